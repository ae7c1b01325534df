// Rules compiled by the interpreter, then packets passed through the simulated kernel: the
// verdicts and the byte counters the accounting pass would read.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/ipfw/compile_fixture.h"

using namespace trelk;

namespace compile_test {
namespace {

// Command lines go through run, which must return status 0 for them, and the rules they leave in
// the simulated kernel then meet packets handed to inject. inject yields the verdict as text, such
// as "pipe 1" or "accept", and moves the counters that bytes_of reads, so counters are checked
// only after the packet has passed. One test follows a pair of pipe rules through counting and
// zeroing; the other walks a table of cases, starting afresh for each. Packets built here default
// to UDP and keep the simulator's own size, which the expectations put at 100 bytes.
SimPacket packet(const char* src, const char* dst, int proto = 17, uint16_t dport = 0) {
    SimPacket p;
    p.src = src;
    p.dst = dst;
    p.proto = proto;
    p.dport = dport;
    return p;
}

TEST_F(CompileTest, DaemonRulesCountTheClientsTraffic) {
    for (const char* line : {"ipfw -q pipe 1 config bw 256Kbit/s", "ipfw -q pipe 2 config bw 512Kbit/s",
                             "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
                             "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5"}) {
        Outcome o = run(line);
        ASSERT_EQ(o.status, 0) << line << "\n" << o.err;
    }
    SimPacket up = packet("10.0.0.5", "192.0.2.1");
    // bytes is the size of one packet and count the number of packets, so this single inject
    // stands for 2 packets of 500 bytes.
    up.bytes = 500;
    up.count = 2;
    EXPECT_EQ(inject(up), "pipe 1");
    SimPacket down = packet("192.0.2.1", "10.0.0.5", 6);
    down.bytes = 1500;
    down.count = 3;
    EXPECT_EQ(inject(down), "pipe 2");
    EXPECT_EQ(inject(packet("10.0.0.6", "192.0.2.1")), "accept");

    // 2 x 500 bytes went up and 3 x 1500 came down. The protocols differ (17 and 6) because "ip"
    // in a rule matches both.
    EXPECT_EQ(bytes_of(100), 1000u);
    EXPECT_EQ(bytes_of(101), 4500u);

    // One line names both rules, and both counters must be back at 0.
    Outcome z = run("ipfw zero 100 101");
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(bytes_of(100), 0u);
    EXPECT_EQ(bytes_of(101), 0u);
}

// One packet against one rule set. The lines run in order, so a table or pipe can be set up before
// the rule that names it.
struct Case {
    const char* what;
    std::vector<const char*> lines;
    SimPacket pkt;
    const char* verdict;
    std::vector<std::pair<int, uint64_t>> bytes;  // rule -> byte counter afterwards
};

TEST_F(CompileTest, CompiledRulesMatchAsTheKernelWould) {
    SimPacket syn = packet("192.0.2.1", "10.0.0.1", 6, 22);
    // 0x02 is SYN alone and 0x12 is SYN with ACK. "setup" matches the first and not the second.
    syn.tcpflags = 0x02;
    SimPacket synack = syn;
    synack.tcpflags = 0x12;
    SimPacket in_em0 = packet("192.0.2.1", "10.0.0.1");
    in_em0.recv = "em0";
    SimPacket out_em0 = packet("10.0.0.1", "192.0.2.1");
    out_em0.out = true;
    out_em0.xmit = "em0";

    const Case cases[] = {
        {"or block, member",
         {"ipfw add 100 allow ip from { 10.0.0.1 or 10.0.0.2 } to any",
          "ipfw add 200 deny ip from any to any"},
         packet("10.0.0.2", "192.0.2.1"),
         "accept",
         {{100, 100}, {200, 0}}},
        {"or block, other",
         {"ipfw add 100 allow ip from { 10.0.0.1 or 10.0.0.2 } to any",
          "ipfw add 200 deny ip from any to any"},
         packet("10.0.0.3", "192.0.2.1"),
         "deny",
         {{100, 0}, {200, 100}}},
        {"not, excluded",
         {"ipfw add 100 deny ip from not 10.0.0.1 to any"},
         packet("10.0.0.1", "192.0.2.1"),
         "accept",
         {{100, 0}}},
        {"not, other",
         {"ipfw add 100 deny ip from not 10.0.0.1 to any"},
         packet("10.0.0.2", "192.0.2.1"),
         "deny",
         {{100, 100}}},
        {"port list",
         {"ipfw add 100 deny tcp from any to any 80,443"},
         packet("192.0.2.1", "10.0.0.1", 6, 443),
         "deny",
         {{100, 100}}},
        {"port list, other port",
         {"ipfw add 100 deny tcp from any to any 80,443"},
         packet("192.0.2.1", "10.0.0.1", 6, 22),
         "accept",
         {{100, 0}}},
        {"port list, other protocol",
         {"ipfw add 100 deny tcp from any to any 80,443"},
         packet("192.0.2.1", "10.0.0.1", 17, 443),
         "accept",
         {{100, 0}}},
        {"address set, member",
         {"ipfw add 100 deny ip from 1.2.3.0/24{1,5-7} to any"},
         packet("1.2.3.6", "10.0.0.1"),
         "deny",
         {{100, 100}}},
        {"address set, other",
         {"ipfw add 100 deny ip from 1.2.3.0/24{1,5-7} to any"},
         packet("1.2.3.4", "10.0.0.1"),
         "accept",
         {{100, 0}}},
        {"mask",
         {"ipfw add 100 reject ip from 10.0.0.0/8 to any"},
         packet("10.9.9.9", "192.0.2.1"),
         "reject",
         {{100, 100}}},
        {"lookup table",
         {"ipfw table 1 add 10.1.0.0/16", "ipfw add 100 deny ip from table(1) to any"},
         packet("10.1.2.3", "192.0.2.1"),
         "deny",
         {{100, 100}}},
        {"lookup table, other",
         {"ipfw table 1 add 10.1.0.0/16", "ipfw add 100 deny ip from table(1) to any"},
         packet("10.2.0.1", "192.0.2.1"),
         "accept",
         {{100, 0}}},
        {"count and skipto go on",
         {"ipfw add 100 count ip from any to any", "ipfw add 110 skipto 300 ip from 10.0.0.1 to any",
          "ipfw add 200 deny ip from any to any", "ipfw add 300 allow ip from any to any"},
         packet("10.0.0.1", "192.0.2.1"),
         "accept",
         {{100, 100}, {110, 100}, {200, 0}, {300, 100}}},
        {"skipto not taken",
         {"ipfw add 100 count ip from any to any", "ipfw add 110 skipto 300 ip from 10.0.0.1 to any",
          "ipfw add 200 deny ip from any to any", "ipfw add 300 allow ip from any to any"},
         packet("10.0.0.2", "192.0.2.1"),
         "deny",
         {{100, 100}, {110, 0}, {200, 100}, {300, 0}}},
        {"setup, syn", {"ipfw add 100 deny tcp from any to any setup"}, syn, "deny", {{100, 100}}},
        {"setup, syn+ack", {"ipfw add 100 deny tcp from any to any setup"}, synack, "accept", {{100, 0}}},
        {"in recv", {"ipfw add 100 deny ip from any to any in recv em0"}, in_em0, "deny", {{100, 100}}},
        {"in recv, outbound",
         {"ipfw add 100 deny ip from any to any in recv em0"},
         out_em0,
         "accept",
         {{100, 0}}},
        {"out xmit", {"ipfw add 100 deny ip from any to any out xmit em0"}, out_em0, "deny", {{100, 100}}},
        {"queue",
         {"ipfw -q pipe 1 config bw 1Mbit/s", "ipfw -q queue 5 config pipe 1",
          "ipfw add 100 queue 5 ip from any to 10.0.0.5"},
         packet("192.0.2.1", "10.0.0.5"),
         "queue 5",
         {{100, 100}}},
        {"options only",
         {"ipfw add 100 deny proto udp dst-port 53"},
         packet("10.0.0.1", "192.0.2.1", 17, 53),
         "deny",
         {{100, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same rule numbers, so rules left from the case before would match
        // first or add to the counters.
        fresh();
        for (const char* line : c.lines) {
            Outcome o = run(line);
            ASSERT_EQ(o.status, 0) << line << "\n" << o.err;
        }
        EXPECT_EQ(inject(c.pkt), c.verdict);
        // The verdict alone can't tell which rule decided: "accept" in the first case could also
        // come from the default rule. The counters settle it, and rules that must not match are
        // listed with 0.
        for (const auto& [rule, bytes] : c.bytes) EXPECT_EQ(bytes_of(rule), bytes) << "rule " << rule;
    }
}

}  // namespace
}  // namespace compile_test
