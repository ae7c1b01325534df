// The Linux kernel channel (the kernel model over the nftables data plane) driven through the
// interpreter exactly as the daemon drives it, on a gateway of private namespaces with real
// packets: the daemon's rule forms and a site script's, counters of IP bytes, zeroing and ranged
// dumps, sets, lookup tables, refusals, another process on the same table, a restart, and the
// first match across folded rules.
#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <tuple>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/shaper.h"
#include "core/log.h"
#include "ipfw/ipfw.h"
#include "platform/kernel.h"
#include "platform/linux/nft_plane.h"
#include "platform/model/kernel_model.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/rule_text.h"
#include "tests/platform/linux/gateway.h"

using namespace trelk;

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

uint32_t pipe_class(int n) { return shaper::Shaper::priority_for_pipe(n); }

class PlaneTest : public linuxtest::Gateway {
protected:
    // IPv6 on both sides of the gateway (fd77:1::10 behind ga, fd77:2::2 behind gb), forwarding
    // on; neighbour discovery done, so that the counted packets are answered. What the warming
    // ping said.
    std::string ipv6_up() {
        for (const std::string& p : {std::string(), in_a(), in_b()})
            EXPECT_EQ(sh(p + "sysctl -qw net.ipv6.conf.all.disable_ipv6=0"), 0);
        EXPECT_EQ(sh("sysctl -qw net.ipv6.conf.all.forwarding=1"), 0);
        EXPECT_EQ(sh("ip -6 addr add fd77:1::1/64 dev ga nodad"), 0);
        EXPECT_EQ(sh("ip -6 addr add fd77:2::1/64 dev gb nodad"), 0);
        EXPECT_EQ(sh(in_a() + "ip -6 addr add fd77:1::10/64 dev a0 nodad"), 0);
        EXPECT_EQ(sh(in_a() + "ip -6 route add fd77:2::/64 via fd77:1::1"), 0);
        EXPECT_EQ(sh(in_b() + "ip -6 addr add fd77:2::2/64 dev b0 nodad"), 0);
        EXPECT_EQ(sh(in_b() + "ip -6 route add fd77:1::/64 via fd77:2::1"), 0);
        return sh_out(in_a() + "ping -6 -n -c 2 -W 2 fd77:2::2");
    }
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
        ASSERT_EQ(run("ipfw -q add " + std::to_string(start + f + 1) + " set 2 pipe " +
                      std::to_string(f + 2) + " ip from any to " + addr),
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
        {100, 101, 102, 103},          // the daemon's numbering
        {0x120, 0x121, 0x210, 0x211},  // ranks differ in the high byte
        {0x150, 0x151, 0x130, 0x131},  // only in the low byte
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.as));
        ASSERT_EQ(run("ipfw -q flush"), 0);
        for (auto [n, from, to] :
             {std::tuple{k.as, "10.77.1.10", "any"}, std::tuple{k.ad, "any", "10.77.1.10"},
              std::tuple{k.cs, "10.77.3.10", "any"}, std::tuple{k.cd, "any", "10.77.3.10"}})
            ASSERT_EQ(run("ipfw -q add " + std::to_string(n) + " set 2 pipe " + std::to_string(n) +
                          " ip from " + from + " to " + to),
                      0);
        EXPECT_EQ(sh_out("nft list chain inet trelk seg0 2>/dev/null | grep -c 'jump fold'"), "1\n")
            << "one run";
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
        for (auto [n, from, to] :
             {std::tuple{k.as, "10.77.1.10", "any"}, std::tuple{k.ad, "any", "10.77.1.10"},
              std::tuple{k.cs, "10.77.3.10", "any"}, std::tuple{k.cd, "any", "10.77.3.10"}}) {
            ASSERT_EQ(run("ipfw -q add " + std::to_string(n) + " set 2 pipe " + std::to_string(n) +
                          " ip from " + from + " to " + to),
                      0);
            ASSERT_EQ(
                run("ipfw -q add " + std::to_string(n + 1000) + " set 3 count ip from " + from + " to " + to),
                0);
        }
        ClassProbe probe({pipe_class(k.as), pipe_class(k.ad), pipe_class(k.cs), pipe_class(k.cd)});
        ASSERT_TRUE(probe.ok);
        const uint64_t one = ping(in_a(), "10.77.3.10", 3, 64, "10.77.1.10");
        const int req = std::max(k.as, k.cd), rep = std::max(k.cs, k.ad);  // the later class stays
        auto c = counters();
        for (int n : {k.as, k.ad, k.cs, k.cd}) {
            EXPECT_EQ(c[n], (Count{3, 3 * one})) << "rule " << n;
            EXPECT_EQ(c[n + 1000], (Count{3, 3 * one})) << "rule " << n + 1000;
            EXPECT_EQ(probe.packets(pipe_class(n)), (n == req || n == rep) ? 3u : 0u)
                << "class of rule " << n;
        }
    }
}

// What a site script writes, with the packets that must and must not be counted. Each case runs
// on a table with only its own rules; traffic is a few pings or datagrams through the gateway
// (forward), or the gateway's own (output, input).
TEST_F(PlaneTest, SiteScriptRulesMatchWhatTheySay) {
    auto ping_b = [&](const char* from) { ping(in_a(), "10.77.2.2", 3, 100, from); };
    auto udp_b = [&](int port) {
        sh(in_a() + "sh -c 'echo hello | socat -u - UDP:10.77.2.2:" + std::to_string(port) +
           ",sourceport=4000'");
    };
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        std::function<void()> traffic;
        std::map<int, uint64_t> packets;  // rule -> packets it must have counted
    } cases[] = {
        {"icmptypes: the requests, not the replies",
         {"ipfw add 1000 count icmp from 10.77.1.0/24 to any icmptypes 8",
          "ipfw add 1001 count icmp from any to 10.77.1.0/24 icmptypes 8"},
         [&] { ping_b("10.77.1.10"); },
         {{1000, 3}, {1001, 0}}},
        {"an or-block of addresses and a list",
         {"ipfw add 1000 count ip from { 10.77.1.10 or 10.77.1.11 } to any",
          "ipfw add 1001 count ip from 10.77.1.11,10.77.1.12 to any",
          "ipfw add 1002 count ip from not 10.77.1.10 to 10.77.2.2"},
         [&] {
             ping_b("10.77.1.10");
             ping_b("10.77.1.12");
         },
         {{1000, 3}, {1001, 3}, {1002, 3}}},
        {"ports and port ranges of UDP",
         {"ipfw add 1000 count udp from any to 10.77.2.2 dst-port 5000-5010",
          "ipfw add 1001 count udp from any to 10.77.2.2 6000",
          "ipfw add 1002 count udp from any 4000 to any", "ipfw add 1003 count tcp from any to any 5005"},
         [&] {
             udp_b(5005);
             udp_b(5011);
         },
         {{1000, 1}, {1001, 0}, {1002, 2}, {1003, 0}}},
        {"a forwarded packet: in, recv, xmit and via of both its interfaces; out only the gateway's own",
         {"ipfw add 1000 count ip from any to any in recv ga xmit gb",
          "ipfw add 1001 count ip from any to any in recv gb xmit ga",
          "ipfw add 1002 count ip from any to any out", "ipfw add 1003 count ip from any to any via gb",
          "ipfw add 1004 count ip from any to any out xmit gb", "ipfw add 1005 count ip from me to any",
          "ipfw add 1006 count ip from any to me", "ipfw add 1007 count ip from any to any recv g*"},
         [&] {
             ping_b("10.77.1.10");           // 3 forwarded each way
             ping("", "10.77.2.2", 2, 100);  // 2 of the gateway's own each way
         },
         {{1000, 3}, {1001, 3}, {1002, 2}, {1003, 10}, {1004, 2}, {1005, 2}, {1006, 2}, {1007, 8}}},
        {"iplen, and the TTL as the forward hook sees it (already lowered)",
         {"ipfw add 1000 count icmp from 10.77.1.10 to any iplen 128",
          "ipfw add 1001 count icmp from 10.77.1.10 to any iplen 129-2000",
          "ipfw add 1002 count icmp from 10.77.1.10 to any ipttl 63",
          "ipfw add 1003 count icmp from 10.77.1.10 to any ipttl 64"},
         [&] { ping_b("10.77.1.10"); },
         {{1000, 3}, {1001, 0}, {1002, 3}, {1003, 0}}},
        {"deny ends the pass, the packets are dropped",
         {"ipfw add 1000 deny icmp from 10.77.1.12 to any",
          "ipfw add 1001 count icmp from any to 10.77.1.12"},
         [&] { ping_b("10.77.1.12"); },
         {{1000, 3}, {1001, 0}}},
        {"folded allow and deny: one address each, first match",
         {"ipfw add 1000 allow ip from 10.77.1.11 to any", "ipfw add 1001 deny ip from 10.77.1.12 to any",
          "ipfw add 1002 allow ip from any to 10.77.1.11", "ipfw add 1003 count ip from any to any"},
         [&] {
             ping_b("10.77.1.11");
             ping_b("10.77.1.12");
         },
         {{1000, 3}, {1001, 3}, {1002, 3}, {1003, 0}}},
        {"skipto jumps over the rules before its target",
         {"ipfw add 1000 skipto 1300 ip from 10.77.1.11 to any",
          "ipfw add 1100 count ip from 10.77.1.11 to any", "ipfw add 1200 count ip from 10.77.1.11 to any",
          "ipfw add 1300 count ip from 10.77.1.11 to any",
          "ipfw add 1300 skipto 1000 ip from 10.77.1.11 to any",
          "ipfw add 1400 count ip from 10.77.1.11 to any"},
         [&] { ping_b("10.77.1.11"); },
         {{1000, 3}, {1100, 0}, {1200, 0}, {1300, 3}, {1400, 3}}},
        {"tcpflags and setup on a TCP connection attempt",
         {"ipfw add 1000 count tcp from any to 10.77.2.2 setup",
          "ipfw add 1001 count tcp from any to any tcpflags syn,!ack",
          "ipfw add 1002 count tcp from 10.77.2.2 to any established"},
         [&] { sh(in_a() + "socat -u /dev/null TCP:10.77.2.2:5999,connect-timeout=1"); },
         {{1000, 1}, {1001, 1}, {1002, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(run("ipfw -q flush"), 0);
        for (const auto& r : k.rules) ASSERT_EQ(run(r), 0) << r;
        k.traffic();
        auto c = counters();
        for (auto [n, want] : k.packets) EXPECT_EQ(c[n].packets, want) << "rule " << n;
    }
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

// A site script's set of rules on the Linux channel: each taken (carried out, none refused) and
// listed back from the kernel's records exactly as written.
TEST_F(PlaneTest, ASiteScriptIsTakenAndListedBackAsWritten) {
    struct Row {
        const char* line;
        const char* listed;
    } rows[] = {
        {"ipfw add 1000 allow ip from any to any via lo", "01000 0 0 set 0 allow ip from any to any via lo"},
        {"ipfw add 1100 check-state", "01100 0 0 set 0 check-state"},
        {"ipfw add 1200 allow tcp from 10.77.1.0/24 to any 22,80,443 setup keep-state",
         "01200 0 0 set 0 allow tcp from 10.77.1.0/24 to any 22,80,443 setup keep-state"},
        {"ipfw add 1300 deny log ip from 10.77.9.0:255.255.0.255 to any",
         "01300 0 0 set 0 deny log ip from 10.77.0.0:255.255.0.255 to any"},
        {"ipfw add 1400 count udp from any 53 to 10.77.1.0/24 1024-65535",
         "01400 0 0 set 0 count udp from any 53 to 10.77.1.0/24 1024-65535"},
        {"ipfw add 1500 reset tcp from any to me 23", "01500 0 0 set 0 reset tcp from any to me 23"},
        {"ipfw add 1600 unreach host ip from 192.0.2.0/24,198.51.100.7 to any",
         "01600 0 0 set 0 reject ip from 192.0.2.0/24,198.51.100.7 to any"},
        {"ipfw add 1700 allow icmp from any to any icmptypes 0,3,8,11",
         "01700 0 0 set 0 allow icmp from any to any icmptypes 0,3,8,11"},
        {"ipfw add 1800 skipto 2000 ip from 10.77.1.128/25 to any in recv lan*",
         "01800 0 0 set 0 skipto 2000 ip from 10.77.1.128/25 to any in recv lan*"},
        {"ipfw add 1900 prob 0.25 count ip from any to any out xmit wan0",
         "01900 0 0 set 0 prob 0.25 count ip from any to any out xmit wan0"},
        {"ipfw add 2000 count ip from 10.77.1.0/24{10,11,20-29} to any iplen 0-512",
         "02000 0 0 set 0 count ip from 10.77.1.0/24{10-11,20-29} to any iplen 0-512"},
        {"ipfw add 2100 deny tcp from any to any tcpflags syn,fin",
         "02100 0 0 set 0 deny tcp from any to any tcpflags syn,fin"},
        {"ipfw add 2200 allow ip6 from 2001:db8::/32 to ::1",
         "02200 0 0 set 0 allow ip6 from 2001:db8::/32 to ::1"},
        {"ipfw add 2300 unreach6 port ip6 from any to 2001:db8::5",
         "02300 0 0 set 0 unreach6 port ip6 from any to 2001:db8::5"},
        {"ipfw add 2400 count ip from not me to any ipttl 1-2 iptos lowdelay",
         "02400 0 0 set 0 count ip from not me to any ipttl 1-2 iptos lowdelay"},
        {"ipfw add 2500 allow ip from table(3) to table(4,7)",
         "02500 0 0 set 0 allow ip from table(3) to table(4,7)"},
        {"ipfw add 2700 count tcp from any to any established tcpwin 512",
         "02700 0 0 set 0 count tcp from any to any established tcpwin 512"},
        {"ipfw add 2800 count ip from { 10.77.1.10 or 10.77.1.11 or 10.77.3.0/24 } to any 22,25",
         "02800 0 0 set 0 count ip from { 10.77.1.10 or 10.77.1.11 or 10.77.3.0/24 } to any 22,25"},
        // A record longer than one rule's user data: it goes on in the next rule of its chain.
        {"ipfw add 2900 count ip from 10.9.0.0/24,10.9.1.0/24,10.9.2.0/24, "
         "10.9.3.0/24,10.9.4.0/24,10.9.5.0/24, 10.9.6.0/24,10.9.7.0/24,10.9.8.0/24, "
         "10.9.9.0/24,10.9.10.0/24,10.9.11.0/24, 10.9.12.0/24,10.9.13.0/24,10.9.14.0/24 to "
         "10.8.0.0/24,10.8.1.0/24,10.8.2.0/24, 10.8.3.0/24,10.8.4.0/24,10.8.5.0/24, "
         "10.8.6.0/24,10.8.7.0/24,10.8.8.0/24, 10.8.9.0/24,10.8.10.0/24,10.8.11.0/24, "
         "10.8.12.0/24,10.8.13.0/24,10.8.14.0/24 // a comment of some length that is kept with the rule",
         "02900 0 0 set 0 count ip from 10.9.0.0/24,10.9.1.0/24,10.9.2.0/24, "
         "10.9.3.0/24,10.9.4.0/24,10.9.5.0/24, 10.9.6.0/24,10.9.7.0/24,10.9.8.0/24, "
         "10.9.9.0/24,10.9.10.0/24,10.9.11.0/24, 10.9.12.0/24,10.9.13.0/24,10.9.14.0/24 to "
         "10.8.0.0/24,10.8.1.0/24,10.8.2.0/24, 10.8.3.0/24,10.8.4.0/24,10.8.5.0/24, "
         "10.8.6.0/24,10.8.7.0/24,10.8.8.0/24, 10.8.9.0/24,10.8.10.0/24,10.8.11.0/24, "
         "10.8.12.0/24,10.8.13.0/24,10.8.14.0/24 // a comment of some length that is kept with the rule"},
    };
    std::string want;
    for (const Row& r : rows) {
        EXPECT_EQ(run(r.line), 0) << r.line;
        want += std::string(r.listed) + "\n";
    }
    EXPECT_EQ(listing(), want + "65535 0 0 set 31 allow ip from any to any\n");
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
    EXPECT_EQ(sh_out(binary("trelk-ipfw") + " --platform linux --list"), listing());
}

// The daemon's shared queues: each address its rules name gets a flow of its own in the queue,
// handed out with the first rule for it and given back with the last. A queue rule needs its
// queue, and a queue stays while rules send to it; with nothing left the shaping goes.
TEST_F(PlaneTest, AQueueGivesEachAddressItsOwnFlowWhileRulesNameIt) {
    ASSERT_EQ(run("ipfw -q pipe 1001 config bw 4000Kbit/s queue 16Kbytes"), 0);
    ASSERT_EQ(run("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes"), 0);
    ASSERT_EQ(run("ipfw -q add 100 set 2 queue 1001 ip from 10.77.1.10 to any"), 0);
    ASSERT_EQ(run("ipfw -q add 101 set 2 queue 1001 ip from 10.77.1.11 to any"), 0);
    ASSERT_EQ(run("ipfw -q add 102 set 2 count ip from 10.77.1.11 to any"), 0);
    shaper::Shaper other;  // another process's view of the same shaper
    ASSERT_EQ(other.open({}), 0) << other.last_message();
    auto flows = [&] {
        std::map<std::string, uint32_t> m;
        std::vector<shaper::FlowCounters> v;
        EXPECT_EQ(other.queue_stats(1001, v), 0);
        for (const auto& f : v) m[rule_text_ip4(f.addr)] = f.priority;
        return m;
    };
    auto f = flows();
    ASSERT_EQ(f.size(), 2u);
    ASSERT_NE(f["10.77.1.10"], f["10.77.1.11"]);
    {
        ClassProbe probe({f["10.77.1.10"], f["10.77.1.11"]});
        ASSERT_TRUE(probe.ok);
        ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
        ping(in_a(), "10.77.2.2", 3, 100, "10.77.1.11");
        EXPECT_EQ(probe.packets(f["10.77.1.10"]), 2u);
        EXPECT_EQ(probe.packets(f["10.77.1.11"]), 3u);
    }
    // The flows' traffic, from another process.
    const std::string pipes = sh_out(binary("trelk-ipfw") + " --platform linux --list-pipes");
    EXPECT_NE(pipes.find("queue 1001 config pipe 1001"), std::string::npos) << pipes;
    EXPECT_NE(pipes.find("10.77.1.11/0             0.0.0.0/0        3"), std::string::npos) << pipes;

    struct Refusal {
        const char* line;
        const char* logged;
    } refusals[] = {
        {"ipfw add 200 queue 1500 ip from 10.77.1.12 to any",
         "queue 1500 is not configured: on the linux platform a queue must exist before a rule sends packets to it"},
        {"ipfw add 200 queue 1001 ip from any to 10.77.1.12",
         "queue 1001 has one flow per source address: on the linux platform a rule sends packets to it only for "
         "one source address"},
        {"ipfw queue delete 1001", "queue 1001: rules still send packets to it; on the linux platform delete them first"},
        {"ipfw pipe flush",
         "queue 1001: rules still send packets to it; on the linux platform delete them before the flush"},
    };
    const std::string before = listing();
    for (const Refusal& r : refusals) {
        g_errors.clear();
        testing::internal::CaptureStderr();
        EXPECT_NE(run(r.line), 0) << r.line;
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(g_errors.empty()) << r.line;
        EXPECT_EQ(g_errors.front(), r.logged);
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(flows().size(), 2u);

    // The first address's last rule goes, and its flow with it; the second keeps its own.
    ASSERT_EQ(run("ipfw delete 100"), 0);
    f = flows();
    EXPECT_EQ(f.size(), 1u);
    EXPECT_TRUE(f.count("10.77.1.11"));
    ASSERT_EQ(run("ipfw delete 101"), 0);
    EXPECT_TRUE(flows().empty());
    ASSERT_EQ(run("ipfw queue delete 1001"), 0);
    shaper::Leftovers left;
    ASSERT_EQ(shaper::leftovers(left), 0);
    EXPECT_FALSE(left.empty()) << "pipe 1001 still stands";
    ASSERT_EQ(run("ipfw pipe delete 1001"), 0);
    ASSERT_EQ(shaper::leftovers(left), 0);
    EXPECT_TRUE(left.empty()) << "nothing shapes any more";
}

// A dual-stack client in a queue of one flow per address: its IPv6 rule, under the number of its
// IPv4 rule into the same queue, takes that rule's flow, so both families share one flow; an IPv6
// rule with no such IPv4 rule beside it is refused, and the flow goes with the last rule.
TEST_F(PlaneTest, AnIpv6RuleTakesTheFlowOfTheIpv4RuleUnderItsNumber) {
    const std::string warm = ipv6_up();
    ASSERT_EQ(run("ipfw -q pipe 1001 config bw 4000Kbit/s queue 16Kbytes"), 0);
    ASSERT_EQ(run("ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes"), 0);
    ASSERT_EQ(run("ipfw -q add 100 set 2 queue 1001 ip from 10.77.1.10 to any"), 0);
    ASSERT_EQ(run("ipfw -q add 100 set 2 queue 1001 ip6 from fd77:1::10/128 to any not icmp6types "
                  "133,134,135,136,137"),
              0);
    shaper::Shaper other;
    ASSERT_EQ(other.open({}), 0) << other.last_message();
    auto flows = [&] {
        std::map<std::string, uint32_t> m;
        std::vector<shaper::FlowCounters> v;
        EXPECT_EQ(other.queue_stats(1001, v), 0);
        for (const auto& f : v) m[rule_text_ip4(f.addr)] = f.priority;
        return m;
    };
    auto f = flows();
    ASSERT_EQ(f.size(), 1u) << "one flow for the client's two families";
    {
        ClassProbe probe({f["10.77.1.10"]});
        ASSERT_TRUE(probe.ok);
        ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
        const std::string pinged = sh_out(in_a() + "ping -6 -q -n -c 3 -i 0.05 -W 1 -s 100 fd77:2::2");
        EXPECT_EQ(probe.packets(f["10.77.1.10"]), 5u) << warm << pinged;
    }
    for (const char* line : {"ipfw add 200 set 2 queue 1001 ip6 from fd77:1::11 to any",
                             "ipfw add 100 set 3 queue 1001 ip6 from fd77:1::11 to any",
                             "ipfw add 100 set 2 queue 1001 ip6 from any to fd77:1::11"}) {
        g_errors.clear();
        testing::internal::CaptureStderr();
        EXPECT_NE(run(line), 0) << line;
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(g_errors.empty()) << line;
        EXPECT_EQ(g_errors.front().rfind("queue 1001 has one flow per source address", 0), 0u) << g_errors.front();
    }
    ASSERT_EQ(run("ipfw delete 100"), 0);
    EXPECT_TRUE(flows().empty());
    ASSERT_EQ(run("ipfw queue delete 1001"), 0);
    ASSERT_EQ(run("ipfw pipe delete 1001"), 0);
}

// A queue with any other mask hashes the masked fields into its buckets: here the destination
// port, so datagrams to eight ports spread over the four buckets, and each port keeps to one.
TEST_F(PlaneTest, AHashedQueueSpreadsFlowsOverItsBuckets) {
    ASSERT_EQ(run("ipfw -q pipe 1001 config bw 4000Kbit/s"), 0);
    ASSERT_EQ(run("ipfw -q queue 1002 config pipe 1001 mask dst-port 0xffff buckets 4"), 0);
    ASSERT_EQ(run("ipfw -q add 300 set 2 queue 1002 ip from 10.77.1.12 to any"), 0);
    shaper::Shaper other;
    ASSERT_EQ(other.open({}), 0) << other.last_message();
    std::vector<shaper::FlowCounters> buckets;
    ASSERT_EQ(other.queue_stats(1002, buckets), 0);
    ASSERT_EQ(buckets.size(), 4u);
    std::vector<uint32_t> ids;
    for (const auto& b : buckets) ids.push_back(b.priority);
    ClassProbe probe(ids);
    ASSERT_TRUE(probe.ok);
    auto send = [&](int port, int n) {
        for (int i = 0; i < n; ++i)
            sh(in_a() + "sh -c 'echo x | timeout 2 socat -u - UDP:10.77.2.2:" + std::to_string(port) +
               ",bind=10.77.1.12'");
    };
    std::map<uint32_t, uint64_t> before;
    std::set<uint32_t> used;
    for (int port = 7000; port < 7008; ++port) {
        for (uint32_t c : ids) before[c] = probe.packets(c);
        send(port, 2);
        int moved = 0;
        for (uint32_t c : ids) {
            const uint64_t d = probe.packets(c) - before[c];
            if (d == 0) continue;
            ++moved;
            EXPECT_EQ(d, 2u) << "port " << port << ": both datagrams in one bucket";
            used.insert(c);
        }
        EXPECT_EQ(moved, 1) << "port " << port;
    }
    EXPECT_GE(used.size(), 2u) << "eight ports in one of four buckets";
    // Pings have no ports: they hash as one flow.
    for (uint32_t c : ids) before[c] = probe.packets(c);
    ping(in_a(), "10.77.2.2", 3, 100, "10.77.1.12");
    int moved = 0;
    for (uint32_t c : ids) moved += probe.packets(c) != before[c];
    EXPECT_EQ(moved, 1);
}

// What this platform cannot carry out is refused by the kernel channel (the interpreter's
// complaint, status 69), named in one ERR line, and leaves the kernel as it was.
TEST_F(PlaneTest, WhatCannotBeCarriedOutIsRefusedAndNamed) {
    client(0, "10.77.1.10");
    const std::string before = listing();
    struct Case {
        const char* line;
        const char* named;
    } cases[] = {
        {"ipfw add 300 divert 8668 ip from any to any", "O_DIVERT"},
        {"ipfw add 300 nat 1 ip from any to any", "O_NAT"},
        {"ipfw add 300 fwd 10.77.2.2 ip from any to any", "O_FORWARD_IP"},
        {"ipfw add 300 count ip from any to any uid 0", "O_UID"},
        {"ipfw add 300 count ip from any to any mac any any", "O_MACADDR2"},
        {"ipfw add 300 count ip from any to any ipoptions ssrr", "O_IPOPT"},
        {"ipfw add 300 allow tcp from any to any limit src-addr 2", "O_LIMIT"},
        {"ipfw add 300 count log logamount 10 ip from any to any", "O_LOG with a log limit"},
        {"ipfw add 300 count ip from any to any recv 10.77.1.1", "O_RECV with an interface address"},
        {"ipfw add 300 count ip from any to any xmit g?", "O_XMIT with a pattern other than NAME*"},
        {"ipfw add 300 skipto tablearg ip from table(1) to any", "O_SKIPTO tablearg"},
        {"ipfw add 300 queue tablearg ip from table(1) to any", "O_QUEUE tablearg"},
        {"ipfw add 300 count tag 5 ip from any to any", "O_TAG"},
        {"ipfw add 300 count ip6 from any to any flow-id 5", "O_FLOW6ID"},
        {"ipfw add 300 count ip from any to any layer2", "O_LAYER2"},
        {"ipfw add 300 count tcp from any to any tcpoptions mss", "O_TCPOPTS"},
        {"ipfw add 300 count ip from any to any antispoof", "O_ANTISPOOF"},
    };
    for (const Case& k : cases) {
        g_errors.clear();
        testing::internal::CaptureStderr();
        int st = run(k.line);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, 69) << k.line;
        EXPECT_NE(said.find("getsockopt(IP_FW_ADD): Invalid argument"), std::string::npos) << said;
        ASSERT_FALSE(g_errors.empty()) << k.line;
        EXPECT_EQ(g_errors.front(), std::string(k.named) + " is not supported on the linux platform")
            << k.line;
        EXPECT_EQ(listing(), before) << k.line;
    }
}

// The kernel holds the truth: another process lists the same rules with the same counters,
// deletes one, adds one; this process's channel sees each change at its next call.
TEST_F(PlaneTest, AnotherProcessSeesAndChangesTheSameRules) {
    client(0, "10.77.1.10");
    ASSERT_EQ(run("ipfw add 200 count icmp from any to any"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    const std::string ipfw = binary("trelk-ipfw") + " --platform linux ";
    EXPECT_EQ(sh_out(ipfw + "--list"), listing());
    EXPECT_NE(listing().find("00100 2 256 set 2 pipe 1 ip from 10.77.1.10 to any"), std::string::npos)
        << listing();
    EXPECT_EQ(sh(ipfw + "'ipfw delete 100'"), 0);
    EXPECT_EQ(sh(ipfw + "'ipfw add 300 count ip from 10.77.1.10 to any'"), 0);
    const std::string now = listing();
    EXPECT_EQ(now.find("00100 "), std::string::npos) << now;
    EXPECT_NE(now.find("00300 0 0 set 0 count ip from 10.77.1.10 to any"), std::string::npos) << now;
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    auto c = counters();
    EXPECT_EQ(c[300], (Count{2, 256}));  // the rule the other process made, counting
    EXPECT_EQ(c[101], (Count{4, 512}));
    // 200 saw only the second round's requests: before, 100 and 101 ended every pass.
    EXPECT_EQ(sh_out(ipfw + "--list 101-200"),
              "00101 4 512 set 2 pipe 2 ip from any to 10.77.1.10\n"
              "00200 2 256 set 0 count icmp from any to any\n");
    // The other process's add and this one's, one after the other, each on what the other did.
    EXPECT_EQ(run("ipfw add 301 count ip from any to 10.77.1.10"), 0);
    EXPECT_NE(sh_out(ipfw + "--list 301").find("00301 0 0 set 0 count ip from any to 10.77.1.10"),
              std::string::npos);
}

// A daemon that died left its rules in the kernel: a new channel finds them with their counters,
// and the start's "delete set" and pipe flush leave nothing of them behind.
TEST_F(PlaneTest, ARestartFindsTheOldRulesAndTheStartClearsThem) {
    client(0, "10.77.1.10");
    client(2, "10.77.1.11");
    ASSERT_EQ(run("ipfw add 50 count icmp from any to any"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    const std::string before = listing();
    std::string pipes_before;
    ASSERT_EQ(listing_pipes(platform_kernel(), &pipes_before), 0);
    std::string err;
    ASSERT_EQ(platform_open("linux", &err), 0) << err;  // a fresh model and data plane
    EXPECT_EQ(listing(), before);
    std::string pipes_after;
    ASSERT_EQ(listing_pipes(platform_kernel(), &pipes_after), 0);
    EXPECT_EQ(pipes_after, pipes_before);
    EXPECT_NE(pipes_after.find("pipe 1 config bw 512Kbit/s"), std::string::npos) << pipes_after;
    ASSERT_EQ(run("ipfw delete set 2"), 0);
    ASSERT_EQ(run("ipfw -q pipe flush"), 0);
    EXPECT_EQ(listing(),
              "00050 4 512 set 0 count icmp from any to any\n"
              "65535 0 0 set 31 allow ip from any to any\n");
    // Nothing of the old set is left in the table: two rules, two counters, no run.
    EXPECT_EQ(sh_out("nft list counters table inet trelk 2>/dev/null | grep -c 'counter c'"), "2\n");
    EXPECT_EQ(sh_out("nft list table inet trelk 2>/dev/null | grep -c 'chain fold'"), "0\n");
    client(0, "10.77.1.10");
    ping(in_a(), "10.77.2.2", 1, 100, "10.77.1.10");
    EXPECT_EQ(counters()[100], (Count{1, 128}));
}

// Zeroing by number and all at once, and the dumps of one rule and of a range.
TEST_F(PlaneTest, ZeroingAndRangedDumps) {
    client(0, "10.77.1.10");
    client(2, "10.77.1.11");
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    ping(in_a(), "10.77.2.2", 3, 100, "10.77.1.11");
    std::string range;
    ASSERT_EQ(listing_rules(platform_kernel(), &range, true, 101, 102), 0);
    EXPECT_EQ(range,
              "00101 2 256 set 2 pipe 2 ip from any to 10.77.1.10\n"
              "00102 3 384 set 2 pipe 3 ip from 10.77.1.11 to any\n");
    uint64_t v = 0;
    bool stored = false;
    std::string show = "ipfw show 101-102";
    ASSERT_EQ(ipfw_exec_counter(show.data(), &v, &stored), 0);
    EXPECT_TRUE(stored);
    EXPECT_EQ(v, 384u);  // the highest-numbered rule of the range
    ASSERT_EQ(run("ipfw zero 100"), 0);
    auto c = counters();
    EXPECT_EQ(c[100], Count{});
    EXPECT_EQ(c[101], (Count{2, 256}));
    EXPECT_EQ(c[103], (Count{3, 384}));
    ASSERT_EQ(run("ipfw resetlog"), 0);
    EXPECT_EQ(counters()[101], (Count{2, 256}));  // only log budgets
    ASSERT_EQ(run("ipfw zero"), 0);
    for (auto [n, k] : counters()) EXPECT_EQ(k, Count{}) << n;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("ipfw zero 999"), 69);
    testing::internal::GetCapturedStderr();
}

// Sets go as a whole: disabled rules stay listed (for every process) and do not match;
// enabled again they count again; swapped and moved sets carry their rules along.
TEST_F(PlaneTest, SetsAreDisabledMovedSwappedAndDeletedWhole) {
    client(0, "10.77.1.10");                                             // folded, set 2
    ASSERT_EQ(run("ipfw add 150 set 2 count icmp from any to any"), 0);  // linear, set 2
    ASSERT_EQ(run("ipfw add 160 set 3 count icmp from any to any"), 0);
    auto traffic = [&] {
        EXPECT_EQ(run("ipfw zero"), 0);
        ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
        return counters();
    };
    auto c = traffic();
    EXPECT_EQ(c[100].packets, 2u);
    EXPECT_EQ(c[150].packets, 0u);  // the pipe ended the pass
    EXPECT_EQ(c[160].packets, 0u);
    ASSERT_EQ(run("ipfw set disable 2"), 0);
    const std::string ipfw = binary("trelk-ipfw") + " --platform linux ";
    EXPECT_NE(sh_out(ipfw + "--list").find(" set 2 pipe 1 ip from 10.77.1.10 to any"), std::string::npos);
    c = traffic();
    EXPECT_EQ(c[100].packets, 0u);
    EXPECT_EQ(c[150].packets, 0u);
    EXPECT_EQ(c[160].packets, 4u);
    ASSERT_EQ(run("ipfw set enable 2"), 0);
    ASSERT_EQ(run("ipfw set swap 2 3"), 0);
    EXPECT_NE(listing().find("00100 0 0 set 3 pipe 1 ip from 10.77.1.10 to any"), std::string::npos)
        << listing();
    EXPECT_NE(listing().find(" set 2 count icmp from any to any"), std::string::npos) << listing();
    ASSERT_EQ(run("ipfw set disable 3"), 0);
    c = traffic();
    EXPECT_EQ(c[100].packets, 0u);
    EXPECT_EQ(c[150].packets, 0u);
    EXPECT_EQ(c[160].packets, 4u);
    ASSERT_EQ(run("ipfw set enable 3"), 0);
    // One rule of the run moves alone: the rest keeps folding, the moved one follows its set.
    ASSERT_EQ(run("ipfw set move rule 101 to 5"), 0);
    ASSERT_EQ(run("ipfw set disable 5"), 0);
    c = traffic();
    EXPECT_EQ(c[100].packets, 2u);
    EXPECT_EQ(c[101].packets, 0u);
    EXPECT_EQ(c[150].packets, 2u);  // the replies, no longer taken by 101
    EXPECT_EQ(c[160].packets, 2u);
    ASSERT_EQ(run("ipfw delete set 3"), 0);
    EXPECT_EQ(listing(),
              "00101 0 0 set 5 pipe 2 ip from any to 10.77.1.10\n"
              "00160 2 256 set 2 count icmp from any to any\n"
              "65535 2 256 set 31 allow ip from any to any\n");
}

// Lookup tables are interval maps of the longest prefix; a table's value picks the class of a
// "pipe tablearg" rule and is compared by "table(N,V)".
TEST_F(PlaneTest, LookupTablesAndTablearg) {
    ASSERT_EQ(run("ipfw table 1 add 10.77.1.0/24 7"), 0);
    ASSERT_EQ(run("ipfw table 1 add 10.77.1.11 9"), 0);
    ASSERT_EQ(run("ipfw add 90 count ip from table(1,9) to any"), 0);
    ASSERT_EQ(run("ipfw add 95 count ip from table(1) to any"), 0);
    ASSERT_EQ(run("ipfw add 100 pipe tablearg ip from table(1) to 10.77.2.2"), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(run("ipfw table 1 list"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "10.77.1.0/24 7\n10.77.1.11/32 9\n");
    {
        ClassProbe probe({pipe_class(7), pipe_class(9)});
        ASSERT_TRUE(probe.ok);
        ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
        ping(in_a(), "10.77.2.2", 3, 100, "10.77.1.11");
        auto c = counters();
        EXPECT_EQ(c[90].packets, 3u);
        EXPECT_EQ(c[95].packets, 5u);
        EXPECT_EQ(c[100].packets, 5u);
        EXPECT_EQ(probe.packets(pipe_class(7)), 2u);
        EXPECT_EQ(probe.packets(pipe_class(9)), 3u);
    }
    ASSERT_EQ(run("ipfw table 1 delete 10.77.1.11"), 0);
    ASSERT_EQ(run("ipfw zero"), 0);
    {
        ClassProbe probe({pipe_class(7), pipe_class(9)});
        ping(in_a(), "10.77.2.2", 3, 100, "10.77.1.11");
        EXPECT_EQ(probe.packets(pipe_class(7)), 3u);
        EXPECT_EQ(probe.packets(pipe_class(9)), 0u);
        EXPECT_EQ(counters()[90].packets, 0u);
    }
    ASSERT_EQ(run("ipfw table 1 flush"), 0);
    ASSERT_EQ(run("ipfw zero"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    EXPECT_EQ(counters()[95].packets, 0u);
    // Another process reads the table the kernel holds.
    ASSERT_EQ(run("ipfw table 2 add 10.0.0.0/8 65536"), 0);
    EXPECT_EQ(sh_out(binary("trelk-ipfw") + " --platform linux 'ipfw table 2 list'"), "10.0.0.0/8 0.1.0.0\n");
}

// keep-state and check-state through connection tracking: the connection's other packets take
// the rule's action; without the state the replies are denied. reset and unreach answer.
TEST_F(PlaneTest, KeepStateAndRejections) {
    sh(in_b() + "sh -c 'timeout 20 socat TCP-LISTEN:5600,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &'");
    usleep(300000);
    auto talk = [&](int port) {
        return sh_out(in_a() + "sh -c 'echo hello | timeout 3 socat - TCP:10.77.2.2:" + std::to_string(port) +
                      ",connect-timeout=2 2>&1'");
    };
    ASSERT_EQ(run("ipfw add 100 check-state"), 0);
    ASSERT_EQ(run("ipfw add 200 allow tcp from 10.77.1.10 to 10.77.2.2 5600 setup keep-state"), 0);
    ASSERT_EQ(run("ipfw add 300 deny tcp from any to any"), 0);
    EXPECT_EQ(talk(5600), "hello\n");
    auto c = counters();
    EXPECT_GT(c[200].packets, 4u);  // the SYN, and then both directions through the state
    EXPECT_EQ(c[300].packets, 0u);
    ASSERT_EQ(run("ipfw delete 100 200"), 0);
    ASSERT_EQ(run("ipfw add 200 allow tcp from 10.77.1.10 to 10.77.2.2 5600 setup"), 0);
    EXPECT_NE(talk(5600), "hello\n");  // the answers meet rule 300
    EXPECT_GT(counters()[300].packets, 0u);
    ASSERT_EQ(run("ipfw -q flush"), 0);
    ASSERT_EQ(run("ipfw add 100 reset tcp from any to 10.77.2.2 5601"), 0);
    ASSERT_EQ(run("ipfw add 110 unreach host tcp from any to 10.77.2.2 5602"), 0);
    EXPECT_NE(talk(5601).find("Connection refused"), std::string::npos) << talk(5601);
    EXPECT_NE(talk(5602).find("No route to host"), std::string::npos) << talk(5602);
}

// A tariff change adds the client's new rules before it deletes the old ones: for a moment two
// rules of the run match the same address. The first keeps acting; when it goes, the next takes
// its place. A site rule placed among the daemon's splits the run, and order holds throughout.
TEST_F(PlaneTest, ARunKeepsItsOrderThroughDuplicatesAndARuleInItsMiddle) {
    client(0, "10.77.1.10");
    client(2, "10.77.1.11");
    client(4, "10.77.1.10");  // the same address again, at 104 and 105
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    auto c = counters();
    EXPECT_EQ(c[100].packets, 2u);
    EXPECT_EQ(c[101].packets, 2u);
    EXPECT_EQ(c[104].packets, 0u);
    EXPECT_EQ(c[105].packets, 0u);
    ASSERT_EQ(run("ipfw delete 100 101"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    c = counters();
    EXPECT_EQ(c[104].packets, 2u);
    EXPECT_EQ(c[105].packets, 2u);
    // A rule that cannot fold lands between 102 and 103: it acts between them.
    ASSERT_EQ(run("ipfw add 102 count icmp from any to any icmptypes 0"), 0);
    ASSERT_EQ(run("ipfw zero"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.11");
    c = counters();
    std::string all = listing();
    EXPECT_NE(all.find("00102 2 256 set 2 pipe 3 ip from 10.77.1.11 to any\n"
                       "00102 2 256 set 0 count icmp from any to any icmptypes 0\n"
                       "00103 2 256 set 2 pipe 4 ip from any to 10.77.1.11\n"),
              std::string::npos)
        << all;
    // The table read back by another process is the same, and it counts on.
    EXPECT_EQ(sh_out(binary("trelk-ipfw") + " --platform linux --list"), all);
}

// A skipto whose target falls inside a folded run begins a segment there: the run splits, the
// skipping packets land behind the target, the others keep their first match. The firewall
// switch turns every rule off and on; one_pass cannot go off while a keep-state rule pipes.
TEST_F(PlaneTest, SkiptoIntoARunAndTheSwitches) {
    client(0, "10.77.1.10");
    client(2, "10.77.1.11");
    client(4, "10.77.1.12");
    ASSERT_EQ(run("ipfw add 90 skipto 104 ip from 10.77.1.11 to any"), 0);
    ping(in_a(), "10.77.2.2", 3, 100, "10.77.1.11");
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.12");
    auto c = counters();
    EXPECT_EQ(c[90].packets, 3u);
    EXPECT_EQ(c[102].packets, 0u);  // skipped
    EXPECT_EQ(c[103].packets, 3u);  // the replies: no skipto for them
    EXPECT_EQ(c[104].packets, 2u);
    EXPECT_EQ(c[105].packets, 2u);
    EXPECT_EQ(c[65535].packets, 3u);  // the skipped requests met no rule of theirs after 104
    EXPECT_EQ(sh_out("nft list table inet trelk 2>/dev/null | grep -c 'chain seg104'"), "1\n");
    EXPECT_EQ(sh_out(binary("trelk-ipfw") + " --platform linux --list"), listing());

    ASSERT_EQ(run("ipfw zero"), 0);
    ASSERT_EQ(run("ipfw disable firewall"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    for (auto [n, k] : counters()) EXPECT_EQ(k, Count{}) << n;
    ASSERT_EQ(run("ipfw enable firewall"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    EXPECT_EQ(counters()[100].packets, 2u);

    ASSERT_EQ(run("ipfw add 50 pipe 7 tcp from any to any 5700 keep-state"), 0);
    ASSERT_EQ(run("ipfw add 60 count icmp from any to any"), 0);
    g_errors.clear();
    run("ipfw disable one_pass");
    ASSERT_FALSE(g_errors.empty());
    EXPECT_NE(g_errors.front().find("is not supported on the linux platform"), std::string::npos)
        << g_errors.front();
    ASSERT_EQ(run("ipfw add 110 count icmp from any to any"), 0);
    ASSERT_EQ(run("ipfw zero"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    c = counters();
    EXPECT_EQ(c[100].packets, 2u);
    EXPECT_EQ(c[110].packets, 0u);  // the pipe still ends the pass
}

// IPv6 packets meet the IPv6 instructions and never the IPv4 ones (and the other way round).
TEST_F(PlaneTest, Ipv6PacketsMeetIpv6Rules) {
    const std::string warm = ipv6_up();
    ASSERT_EQ(run("ipfw add 100 count ip6 from fd77:1::10 to fd77:2::2"), 0);
    ASSERT_EQ(run("ipfw add 110 count ip6 from fd77:1::/64 to fd77:2::/64 icmp6types 128"), 0);
    ASSERT_EQ(run("ipfw add 120 count ip from 10.77.1.10 to any"), 0);
    ASSERT_EQ(run("ipfw add 130 count ip6 from not fd77:1::/64 to fd77:1::10"), 0);
    ASSERT_EQ(run("ipfw add 140 count ip from any to 10.77.2.2"), 0);
    ASSERT_EQ(run("ipfw add 150 unreach6 port udp from any to fd77:2::2 7777"), 0);
    const std::string pinged = sh_out(in_a() + "ping -6 -q -n -c 3 -i 0.05 -W 1 -s 100 fd77:2::2");
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    auto c = counters();
    EXPECT_EQ(c[100], (Count{3, 3 * (40 + 8 + 100)}));  // IPv6 header, ICMPv6 echo, data
    EXPECT_EQ(c[110].packets, 3u);
    EXPECT_EQ(c[120].packets, 2u);                                 // only the IPv4 pings
    EXPECT_EQ(c[130].packets, 3u) << warm << pinged << listing();  // the IPv6 replies
    EXPECT_EQ(c[140].packets, 2u);
    const std::string said = sh_out(in_a() +
                                    "sh -c 'echo x | timeout 3 socat - UDP6:[fd77:2::2]:7777 2>&1; echo x | "
                                    "timeout 3 socat - UDP6:[fd77:2::2]:7777 2>&1'");
    EXPECT_EQ(counters()[150].packets, 2u) << said;
}

// Someone empties the chains by hand: the records are still in the kernel, and the next change
// makes their rules again.
TEST_F(PlaneTest, RulesEmptiedByHandAreMadeAgainAtTheNextChange) {
    client(0, "10.77.1.10");
    ASSERT_EQ(run("ipfw add 200 count icmp from any to any"), 0);
    ASSERT_EQ(sh("nft flush chain inet trelk seg0"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    EXPECT_EQ(counters()[100].packets, 0u);  // no rule acts now
    ASSERT_EQ(run("ipfw add 300 count ip from any to any"), 0);
    ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    auto c = counters();
    EXPECT_EQ(c[100].packets, 2u);
    EXPECT_EQ(c[101].packets, 2u);
    EXPECT_EQ(c[200].packets, 0u);
    EXPECT_EQ(c[300].packets, 0u);
}

// A change built on an old view of the table is refused by the kernel (EAGAIN to the model),
// and the generation tells the plane that another writer moved the table.
TEST_F(PlaneTest, AChangeOnAnOldViewIsRefusedAndTheGenerationMoves) {
    client(0, "10.77.1.10");
    std::string err;
    auto plane = NftDataPlane::open(&err);
    ASSERT_TRUE(plane) << err;
    KernelImage img;
    ASSERT_EQ(plane->load(&img), 0);
    ASSERT_EQ(img.rules.size(), 3u);
    const uint64_t g = plane->generation();
    EXPECT_EQ(plane->generation(), g);
    // Another table's commits move the ruleset's generation but not this table: nothing to read.
    ASSERT_EQ(sh("nft add table inet other && nft add chain inet other c"), 0);
    EXPECT_EQ(plane->generation(), g);
    ASSERT_EQ(run("ipfw add 200 count ip from any to any"), 0);  // another writer
    EXPECT_NE(plane->generation(), g);
    // A rule 150 (the record of 101, renumbered) added by the stale plane: refused, nothing made.
    std::vector<uint8_t> rec = img.rules[1].rec;
    rec_put<uint16_t>(rec.data(), offsetof(ip_fw, rulenum), 150);
    RuleId id = NO_RULE;
    EXPECT_EQ(plane->rule_add(rec.data(), rec.size(), img.rules[1].id, img.rules[2].id, &id), EAGAIN);
    EXPECT_EQ(listing().find("00150"), std::string::npos);
    ASSERT_EQ(plane->load(&img), 0);
    ASSERT_EQ(img.rules.size(), 4u);
    EXPECT_EQ(plane->rule_add(rec.data(), rec.size(), img.rules[1].id, img.rules[2].id, &id), 0);
    EXPECT_NE(id, NO_RULE);
    EXPECT_NE(listing().find("00101 0 0 set 2 pipe 2 ip from any to 10.77.1.10\n"
                             "00150 0 0 set 2 pipe 2 ip from any to 10.77.1.10\n"
                             "00200 0 0 set 0 count ip from any to any\n"),
              std::string::npos)
        << listing();
}

// The kernel channel's repair reaches the shaper: an IFB device deleted under the daemon stops
// every shaped client's packets, and the repair through the channel makes it again, says so, and
// the packets are delivered and counted in their pipes' classes again.
TEST_F(PlaneTest, TheChannelsRepairPutsBackTheShapersDevice) {
    client(0, "10.77.1.10");
    std::vector<std::string> lines;
    ASSERT_EQ(platform_kernel().repair(&lines), 0);
    EXPECT_EQ(lines, std::vector<std::string>{}) << "nothing missing";
    auto pipe_packets = [](int n) {
        shaper::Shaper s;
        shaper::Counters c;
        if (s.open({}) != 0 || s.stats(n, c) != 0) return ~0ull;
        return static_cast<unsigned long long>(c.packets);
    };
    ASSERT_EQ(sh("ip link del trelk-ifb0"), 0);
    EXPECT_NE(sh(in_a() + "ping -q -n -c 2 -i 0.2 -W 1 -I 10.77.1.10 10.77.2.2"), 0) << "nothing delivered";
    ASSERT_EQ(platform_kernel().repair(&lines), 0);
    std::vector<std::string> want{"IFB device trelk-ifb0 (pipes 1-16383) was gone; it is made again with 2 pipes"};
    for (const char* dev : {"ga", "gb", "gc"})
        want.push_back(std::string("the redirect of ") + dev +
                       " to trelk-ifb0 led to a device that is gone; it is put back");
    EXPECT_EQ(lines, want);
    EXPECT_EQ(sh(in_a() + "ping -q -n -c 3 -i 0.2 -W 1 -I 10.77.1.10 10.77.2.2"), 0) << "delivered again";
    EXPECT_EQ(pipe_packets(1), 3u) << "the requests in the upload pipe's class";
    EXPECT_EQ(pipe_packets(2), 3u) << "the replies in the download pipe's class";
    ASSERT_EQ(platform_kernel().repair(&lines), 0);
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

// Read and zeroed in one kernel operation per counter, with packets running: the sum of what the
// reads took is every packet, none counted twice, none lost.
TEST_F(PlaneTest, ReadAndZeroLosesNothingWithTrafficRunning) {
    client(0, "10.77.1.10");
    std::string err;
    auto plane = NftDataPlane::open(&err);
    ASSERT_TRUE(plane) << err;
    KernelImage img;
    ASSERT_EQ(plane->load(&img), 0);
    const std::vector<RuleId> ids{img.rules[0].id, img.rules[1].id};
    std::thread flood([&] { sh(in_a() + "ping -q -n -f -c 3000 -s 56 -I 10.77.1.10 10.77.2.2"); });
    uint64_t up = 0, down = 0, up_bytes = 0;
    int takes = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until && up < 3000; ++takes) {
        RuleCounters got[2];
        ASSERT_EQ(plane->counters_take(ids, got, false), 0);
        up += got[0].pcnt;
        up_bytes += got[0].bcnt;
        down += got[1].pcnt;
        usleep(2000);
    }
    flood.join();
    RuleCounters last[2];
    ASSERT_EQ(plane->counters_take(ids, last, false), 0);
    up += last[0].pcnt;
    up_bytes += last[0].bcnt;
    down += last[1].pcnt;
    EXPECT_GT(takes, 3);
    EXPECT_EQ(up, 3000u);
    EXPECT_EQ(up_bytes, 3000u * 84);
    EXPECT_EQ(down, 3000u);
    EXPECT_EQ(counters()[100], Count{});
}

}  // namespace
