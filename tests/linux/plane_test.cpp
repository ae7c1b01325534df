// The Linux kernel channel (the kernel model over the nftables data plane) driven through the
// interpreter exactly as the daemon drives it, on a gateway of private namespaces with real
// packets: the daemon's rule forms and a site script's, counters of IP bytes, zeroing and ranged
// dumps, sets, lookup tables, refusals, another process on the same table, a restart, and the
// first match across folded rules.
#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/misc.h"
#include "ipfw/ipfw.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/rule_text.h"
#include "tests/linux/gateway.h"

using linuxtest::sh;
using linuxtest::sh_out;

namespace {

std::vector<std::string> g_errors;
void sink(int type, const char* msg) {
    if (type == LOG_TYPE_ERR) g_errors.push_back(msg);
}

int run(const std::string& line) {
    std::vector<char> b(line.begin(), line.end());
    b.push_back('\0');
    return ipfw_exec(b.data());
}

std::string listing() {
    std::string t;
    EXPECT_EQ(listing_rules(platform_kernel(), &t), 0);
    return t;
}

struct Count {
    uint64_t packets = 0, bytes = 0;
    bool operator==(const Count&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Count& c) { return o << c.packets << "/" << c.bytes; }

// The counters of every rule by number (the first rule of a number), from the listing.
std::map<int, Count> counters() {
    std::map<int, Count> m;
    std::istringstream in(listing());
    for (std::string l; std::getline(in, l);) {
        int n = 0;
        unsigned long long p = 0, b = 0;
        if (std::sscanf(l.c_str(), "%d %llu %llu", &n, &p, &b) == 3 && !m.count(n)) m[n] = Count{p, b};
    }
    return m;
}

std::string binary(const char* name) { return std::string(TRELK_BINARY_DIR) + "/" + name; }

// A table of the test's own that counts, after the rules, the packets leaving with each class
// (skb priority) the rules gave them.
class ClassProbe {
public:
    explicit ClassProbe(const std::vector<uint32_t>& classes) : classes_(classes) {
        std::string f = "table inet probe {\n";
        for (uint32_t c : classes) f += "counter p" + std::to_string(c) + " {}\n";
        f += "chain post { type filter hook postrouting priority 100;\n";
        for (uint32_t c : classes) {
            char id[32];
            snprintf(id, sizeof id, "%x:%x", c >> 16, c & 0xffff);  // tc writes class ids in hex
            f += std::string("meta priority ") + id + " counter name p" + std::to_string(c) + "\n";
        }
        f += "}\n}\n";
        FILE* p = popen("nft -f -", "w");
        fputs(f.c_str(), p);
        ok = pclose(p) == 0;
    }
    ~ClassProbe() { sh("nft delete table inet probe"); }
    uint64_t packets(uint32_t c) const {
        std::string out = sh_out("nft list counter inet probe p" + std::to_string(c));
        auto at = out.find("packets ");
        return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + 8));
    }
    bool ok = false;

private:
    std::vector<uint32_t> classes_;
};

uint32_t pipe_class(int n) { return 0x10000u | static_cast<uint32_t>(n); }

class PlaneTest : public linuxtest::Gateway {
protected:
    void SetUp() override {
        Gateway::SetUp();
        if (HasFatalFailure()) return;
        log_set_syslog(false);
        log_set_sink(sink);
        g_errors.clear();
        std::string err;
        ASSERT_EQ(platform_open("linux", &err), 0) << err;
    }
    void TearDown() override {
        log_set_sink(nullptr);
        Gateway::TearDown();
    }
    // The two rules and two pipes the daemon makes for one client.
    void client(int f, const std::string& addr, int start = 100) {
        ASSERT_EQ(run("ipfw -q pipe " + std::to_string(f + 1) + " config bw 512Kbit/s"), 0);
        ASSERT_EQ(run("ipfw -q pipe " + std::to_string(f + 2) + " config bw 2048Kbit/s"), 0);
        ASSERT_EQ(run("ipfw -q add " + std::to_string(start + f) + " set 2 pipe " + std::to_string(f + 1) +
                      " ip from " + addr + " to any"),
                  0);
        ASSERT_EQ(run("ipfw -q add " + std::to_string(start + f + 1) + " set 2 pipe " + std::to_string(f + 2) +
                      " ip from any to " + addr),
                  0);
    }
};

TEST_F(PlaneTest, TheDaemonsRulesCountTheIpBytesOfRealPackets) {
    client(0, "10.77.1.10");
    client(2, "10.77.1.11");
    EXPECT_EQ(listing(),
              "00100 0 0 set 2 pipe 1 ip from 10.77.1.10 to any\n"
              "00101 0 0 set 2 pipe 2 ip from any to 10.77.1.10\n"
              "00102 0 0 set 2 pipe 3 ip from 10.77.1.11 to any\n"
              "00103 0 0 set 2 pipe 4 ip from any to 10.77.1.11\n"
              "65535 0 0 set 31 allow ip from any to any\n");
    const uint64_t one = ping(in_a(), "10.77.2.2", 5, 100, "10.77.1.10");
    auto c = counters();
    EXPECT_EQ(c[100], (Count{5, 5 * one}));  // the requests, upload
    EXPECT_EQ(c[101], (Count{5, 5 * one}));  // the replies, download
    EXPECT_EQ(c[102], Count{});
    EXPECT_EQ(c[103], Count{});
    uint64_t bytes = 0;
    EXPECT_EQ(ipfw_counter(100, &bytes), 0);
    EXPECT_EQ(bytes, 5 * one);
    // The second client, and the first one's counters zeroed as the accounting pass does.
    ASSERT_EQ(run("ipfw zero 100 101"), 0);
    const uint64_t two = ping(in_a(), "10.77.2.2", 3, 300, "10.77.1.11");
    c = counters();
    EXPECT_EQ(c[100], Count{});
    EXPECT_EQ(c[101], Count{});
    EXPECT_EQ(c[102], (Count{3, 3 * two}));
    EXPECT_EQ(c[103], (Count{3, 3 * two}));
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

// A client-to-client packet matches one client's source rule and the other's destination rule:
// the lower number acts first, folded or not, whether the two ranks differ in their high byte or
// only in their low byte.
TEST_F(PlaneTest, TheLowerNumberActsFirstAcrossAFoldedRun) {
    struct Case {
        int as, ad, cs, cd;  // A's source and destination rules, C's
    } cases[] = {
        {100, 101, 102, 103},      // the daemon's numbering
        {0x120, 0x121, 0x210, 0x211},  // ranks differ in the high byte
        {0x150, 0x151, 0x130, 0x131},  // only in the low byte
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.as));
        ASSERT_EQ(run("ipfw -q flush"), 0);
        for (auto [n, from, to] : {std::tuple{k.as, "10.77.1.10", "any"}, std::tuple{k.ad, "any", "10.77.1.10"},
                                   std::tuple{k.cs, "10.77.3.10", "any"}, std::tuple{k.cd, "any", "10.77.3.10"}})
            ASSERT_EQ(run("ipfw -q add " + std::to_string(n) + " set 2 pipe " + std::to_string(n) + " ip from " + from +
                          " to " + to),
                      0);
        EXPECT_EQ(sh_out("nft list chain inet trelk seg0 | grep -c 'jump fold'"), "1\n") << "one run";
        ClassProbe probe({pipe_class(k.as), pipe_class(k.ad), pipe_class(k.cs), pipe_class(k.cd)});
        ASSERT_TRUE(probe.ok);
        const uint64_t one = ping(in_a(), "10.77.3.10", 3, 64, "10.77.1.10");
        const int req = std::min(k.as, k.cd), rep = std::min(k.cs, k.ad);  // first match wins
        auto c = counters();
        for (int n : {k.as, k.ad, k.cs, k.cd}) {
            const uint64_t want = (n == req || n == rep) ? 3 : 0;
            EXPECT_EQ(c[n], (Count{want, want * one})) << "rule " << n;
            EXPECT_EQ(probe.packets(pipe_class(n)), want) << "class of rule " << n;
        }
    }
}

// Without one_pass a pipe does not end the pass: both rules count, and the class is the one the
// later rule sets. Count rules fold the same way and always both count.
TEST_F(PlaneTest, WithoutOnePassBothFoldedRulesActInNumberOrder) {
    ASSERT_EQ(run("ipfw disable one_pass"), 0);
    struct Case {
        int as, ad, cs, cd;
    } cases[] = {{100, 101, 102, 103}, {0x150, 0x151, 0x130, 0x131}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.as));
        ASSERT_EQ(run("ipfw -q flush"), 0);
        for (auto [n, from, to] : {std::tuple{k.as, "10.77.1.10", "any"}, std::tuple{k.ad, "any", "10.77.1.10"},
                                   std::tuple{k.cs, "10.77.3.10", "any"}, std::tuple{k.cd, "any", "10.77.3.10"}}) {
            ASSERT_EQ(run("ipfw -q add " + std::to_string(n) + " set 2 pipe " + std::to_string(n) + " ip from " + from +
                          " to " + to),
                      0);
            ASSERT_EQ(run("ipfw -q add " + std::to_string(n + 1000) + " set 3 count ip from " + from + " to " + to), 0);
        }
        ClassProbe probe({pipe_class(k.as), pipe_class(k.ad), pipe_class(k.cs), pipe_class(k.cd)});
        ASSERT_TRUE(probe.ok);
        const uint64_t one = ping(in_a(), "10.77.3.10", 3, 64, "10.77.1.10");
        const int req = std::max(k.as, k.cd), rep = std::max(k.cs, k.ad);  // the later class stays
        auto c = counters();
        for (int n : {k.as, k.ad, k.cs, k.cd}) {
            EXPECT_EQ(c[n], (Count{3, 3 * one})) << "rule " << n;
            EXPECT_EQ(c[n + 1000], (Count{3, 3 * one})) << "rule " << n + 1000;
            EXPECT_EQ(probe.packets(pipe_class(n)), (n == req || n == rep) ? 3u : 0u) << "class of rule " << n;
        }
    }
}

}  // namespace
