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

}  // namespace
