// Packets through the simulated rule chain: verdicts, counters, and what is not evaluated.
#include "platform/sim/host.h"
#include "tests/platform/records_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace trelk;

using namespace rec;

namespace {

// Feeds packets to an in-memory SimHost and checks the verdict text, the rule counters and the
// decoded state. Rules are assembled as raw instruction words, added to a host, and walked when
// inject is called through the verdict helper; dump then reads the counters in rule order, with
// the default rule last. Counters and settings live in the host and carry over from one packet to
// the next, so a fresh host is made wherever a count must start at zero. A packet built here keeps
// SimPacket's defaults for the rest, among them a count of one and 100 bytes.
SimPacket pkt(const char* src, const char* dst) {
    SimPacket p;
    p.src = src;
    p.dst = dst;
    return p;
}

// Protocol 6 is TCP, and flags is the flag byte of the TCP header: 0x02 is SYN, 0x10 is ACK, and
// 0x12 is both.
SimPacket tcp(const char* src, const char* dst, uint16_t dport, uint8_t flags) {
    SimPacket p = pkt(src, dst);
    p.proto = 6;
    p.dport = dport;
    p.tcpflags = flags;
    return p;
}

// A failed inject is recorded as a test failure but does not stop the caller, which then compares
// whatever is in v. An unsupported opcode is no failure here: inject returns 0 and names the
// opcode in the verdict.
std::string verdict(SimHost& h, const SimPacket& p) {
    std::string v, err;
    EXPECT_EQ(h.inject(p, &v, &err), 0) << err;
    return v;
}

// Returns word i, 0 to 3, of the name in a zero-filled 16-byte field. Copying at most 15
// characters keeps the last byte zero, and memcpy keeps the bytes in memory order. For "em0", word
// 0 holds the three letters and a zero, and the other words are 0.
uint32_t ifname_word(const char* s, int i) {
    char b[16] = {};
    std::strncpy(b, s, 15);
    uint32_t w;
    std::memcpy(&w, b + 4 * i, 4);
    return w;
}

// recv/xmit/via by name: the 6-word interface instruction.
std::vector<uint32_t> iface(uint8_t op, const char* name, bool glob = false, uint8_t flags = 0) {
    // The length shares its byte with the flag bits, so flags are ORed onto the 6: one opcode
    // word, one glob word and four name words.
    return {insn(op, uint8_t(6 | flags)), uint32_t(glob),       ifname_word(name, 0),
            ifname_word(name, 1),         ifname_word(name, 2), ifname_word(name, 3)};
}

// Puts the rule in set 0. The interface cases pass 6 as act_ofs because the six words from iface
// stand before their deny.
std::vector<uint8_t> rule_v(uint16_t num, uint16_t act_ofs, std::vector<uint32_t> words) {
    return rule(num, 0, act_ofs, std::move(words));
}

struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> rules;
    SimPacket packet;
    // Exactly the text inject gives, with the pipe, queue or rule number where there is one;
    // "accept" is also what comes out when only the default rule matches.
    std::string want;
};

}  // namespace

TEST(SimMatch, VerdictsOfTheMatchingOpcodes) {
    const uint8_t N = F_NOT, O = F_OR;
    Case cases[] = {
        {"daemon upload rule", {pipe_from(100, 2, 1, "10.0.0.5")}, pkt("10.0.0.5", "8.8.8.8"), "pipe 1"},
        {"daemon rule, other client", {pipe_from(100, 2, 1, "10.0.0.5")}, pkt("10.0.0.6", "8.8.8.8"), "accept"},
        {"queue to a client",
         {rule(101, 2, 2, {insn(O_IP_DST, 2), ip("10.0.0.5"), insn(O_QUEUE, 1, 1001)})},
         pkt("8.8.8.8", "10.0.0.5"), "queue 1001"},
        {"not source",
         {rule(100, 0, 2, {insn(O_IP_SRC, 2 | N), ip("10.0.0.1"), insn(O_DENY, 1)})},
         pkt("10.0.0.2", "1.1.1.1"), "deny"},
        {"or block second alternative",
         {rule(100, 0, 4, {insn(O_IP_SRC, 2 | O), ip("10.0.0.1"), insn(O_IP_SRC, 2), ip("10.0.0.2"),
                           insn(O_DENY, 1)})},
         pkt("10.0.0.2", "1.1.1.1"), "deny"},
        {"masked list",
         {rule(100, 0, 5, {insn(O_IP_DST_MASK, 5), ip("192.168.0.0"), ip("255.255.0.0"), ip("10.0.0.0"),
                           ip("255.0.0.0"), insn(O_REJECT, 1, 1)})},
         pkt("1.1.1.1", "10.9.8.7"), "reject"},
        {"udp port range",
         {rule(100, 0, 2, {insn(O_IP_DSTPORT, 2), range(50, 60), insn(O_DENY, 1)})},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.dport = 53; return p; }(), "deny"},
        {"ports never match icmp",
         {rule(100, 0, 2, {insn(O_IP_DSTPORT, 2), range(0, 65535), insn(O_DENY, 1)})},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.proto = 1; return p; }(), "accept"},
        {"count goes on", {count_all(50), pipe_from(100, 0, 7, "10.0.0.5")}, pkt("10.0.0.5", "1.1.1.1"), "pipe 7"},
        {"skipto jumps over",
         {rule(100, 0, 0, {insn(O_SKIPTO, 1, 300)}), rule(200, 0, 0, {insn(O_DENY, 1)}),
          rule(300, 0, 0, {insn(O_PIPE, 1, 3)})},
         pkt("1.1.1.1", "2.2.2.2"), "pipe 3"},
        {"address set member",
         {rule(100, 0, 10, {insn(O_IP_SRC_SET, 10, 256), 0x01020300, 0xe2, 0, 0, 0, 0, 0, 0, 0,
                            insn(O_DENY, 1)})},
         pkt("1.2.3.5", "9.9.9.9"), "deny"},
        {"address set non-member",
         {rule(100, 0, 10, {insn(O_IP_SRC_SET, 10, 256), 0x01020300, 0xe2, 0, 0, 0, 0, 0, 0, 0,
                            insn(O_DENY, 1)})},
         pkt("1.2.3.4", "9.9.9.9"), "accept"},
        {"me", {rule(100, 0, 1, {insn(O_IP_DST_ME, 1), insn(O_DENY, 1)})}, pkt("1.1.1.1", "10.0.0.1"), "deny"},
        {"not me", {rule(100, 0, 1, {insn(O_IP_DST_ME, 1), insn(O_DENY, 1)})}, pkt("1.1.1.1", "10.0.0.2"), "accept"},
        {"proto tcp with setup flags",
         {rule(100, 0, 2, {insn(O_PROTO, 1, 6), insn(O_TCPFLAGS, 1, 0x1002), insn(O_DENY, 1)})},
         tcp("1.1.1.1", "2.2.2.2", 80, 0x02), "deny"},
        {"setup refuses syn-ack",
         {rule(100, 0, 2, {insn(O_PROTO, 1, 6), insn(O_TCPFLAGS, 1, 0x1002), insn(O_DENY, 1)})},
         tcp("1.1.1.1", "2.2.2.2", 80, 0x12), "accept"},
        {"established", {rule(100, 0, 1, {insn(O_ESTAB, 1), insn(O_DENY, 1)})},
         tcp("1.1.1.1", "2.2.2.2", 80, 0x10), "deny"},
        {"out", {rule(100, 0, 1, {insn(O_IN, 1 | N), insn(O_DENY, 1)})},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.out = true; return p; }(), "deny"},
        {"in is not out", {rule(100, 0, 1, {insn(O_IN, 1 | N), insn(O_DENY, 1)})}, pkt("1.1.1.1", "2.2.2.2"), "accept"},
        {"recv by glob", {rule_v(100, 6, [] { auto v = iface(O_RECV, "em*", true); v.push_back(insn(O_DENY, 1)); return v; }())},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.recv = "em1"; return p; }(), "deny"},
        {"xmit needs out", {rule_v(100, 6, [] { auto v = iface(O_XMIT, "em0"); v.push_back(insn(O_DENY, 1)); return v; }())},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.xmit = "em0"; return p; }(), "accept"},
        {"via outbound", {rule_v(100, 6, [] { auto v = iface(O_VIA, "em0"); v.push_back(insn(O_DENY, 1)); return v; }())},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.out = true; p.xmit = "em0"; return p; }(), "deny"},
        {"iplen list", {rule(100, 0, 2, {insn(O_IPLEN, 2), range(90, 110), insn(O_DENY, 1)})}, pkt("1.1.1.1", "2.2.2.2"), "deny"},
        {"ipttl single", {rule(100, 0, 1, {insn(O_IPTTL, 1, 1), insn(O_DENY, 1)})},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.ttl = 1; return p; }(), "deny"},
        {"icmp type", {rule(100, 0, 2, {insn(O_ICMPTYPE, 2), 1u << 8, insn(O_DENY, 1)})},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.proto = 1; p.icmptype = 8; return p; }(), "deny"},
        {"icmp other type", {rule(100, 0, 2, {insn(O_ICMPTYPE, 2), 1u << 0, insn(O_DENY, 1)})},
         [] { auto p = pkt("1.1.1.1", "2.2.2.2"); p.proto = 1; p.icmptype = 8; return p; }(), "accept"},
        {"tag then tagged",
         {rule(100, 0, 0, {insn(O_TAG, 1, 5), insn(O_COUNT, 1)}),
          rule(200, 0, 1, {insn(O_TAGGED, 1, 5), insn(O_DENY, 1)})},
         pkt("1.1.1.1", "2.2.2.2"), "deny"},
        {"untagged", {rule(200, 0, 1, {insn(O_TAGGED, 1, 5), insn(O_DENY, 1)})}, pkt("1.1.1.1", "2.2.2.2"), "accept"},
        {"check-state without states goes on",
         {rule(100, 0, 0, {insn(O_CHECK_STATE, 1)}), rule(200, 0, 0, {insn(O_DENY, 1)})},
         pkt("1.1.1.1", "2.2.2.2"), "deny"},
        {"keep-state is not evaluated",
         {rule(100, 0, 2, {insn(O_PROBE_STATE, 1), insn(O_KEEP_STATE, 1), insn(O_ACCEPT, 1)})},
         pkt("1.1.1.1", "2.2.2.2"), "unsupported O_KEEP_STATE at rule 100"},
        {"divert is not evaluated", {rule(300, 0, 0, {insn(O_DIVERT, 1, 8668)})}, pkt("1.1.1.1", "2.2.2.2"),
         "unsupported O_DIVERT at rule 300"},
        {"an unmatched rule's opcode is never reached",
         {rule(100, 0, 2, {insn(O_IP_SRC, 2), ip("9.9.9.9"), insn(O_UID, 2), 0, insn(O_DENY, 1)})},
         pkt("1.1.1.1", "2.2.2.2"), "accept"},
        {"IPv6 source",
         {rule(100, 0, 5, {insn(O_IP6_SRC, 5), htonl(0x20010db8), 0, 0, htonl(1), insn(O_DENY, 1)})},
         pkt("2001:db8::1", "2001:db8::2"), "deny"},
        {"IPv4 address never matches IPv6",
         {rule(100, 0, 1, {insn(O_IP4, 1), insn(O_DENY, 1)})}, pkt("2001:db8::1", "2001:db8::2"), "accept"},
    };
    for (auto& c : cases) {
        // A host per case keeps the rules of one case from deciding the packet of the next.
        SimHost h;
        for (auto& r : c.rules) ASSERT_EQ(add(h, r), 0) << c.name;
        EXPECT_EQ(verdict(h, c.packet), c.want) << c.name;
    }
}

// A count rule lets the packet go on while a pipe rule ends the walk, so the two packets below
// leave different totals on rules 50, 100 and the default.
TEST(SimMatch, MatchingRulesGainPacketsAndBytes) {
    SimHost h;
    ASSERT_EQ(add(h, count_all(50)), 0);
    ASSERT_EQ(add(h, pipe_from(100, 2, 1, "10.0.0.5")), 0);
    ASSERT_EQ(add(h, rule(101, 2, 2, {insn(O_IP_DST, 2), ip("10.0.0.5"), insn(O_PIPE, 1, 2)})), 0);
    SimPacket up = pkt("10.0.0.5", "8.8.8.8");
    // Bytes are per packet, so three packets of 1500 add 4500 to the rules they match.
    up.bytes = 1500;
    up.count = 3;
    EXPECT_EQ(verdict(h, up), "pipe 1");
    SimPacket other = pkt("10.0.0.9", "8.8.8.8");
    EXPECT_EQ(verdict(h, other), "accept");
    auto d = dump(h);
    // Three added rules and the default one.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].pcnt, 4u);
    // Both injections pass rule 50: 3 * 1500 + 1 * 100 = 4600.
    EXPECT_EQ(d[0].bcnt, 4600u);
    EXPECT_EQ(d[1].pcnt, 3u);
    EXPECT_EQ(d[1].bcnt, 4500u);
    EXPECT_EQ(d[2].pcnt, 0u);
    EXPECT_EQ(d[3].pcnt, 1u);  // the default rule took the other packet
    EXPECT_EQ(d[3].bcnt, 100u);
}

TEST(SimMatch, ProbabilityIsDrawnPerPacketAndOtherRulesCountInBulk) {
    SimHost h;
    // prob 0.5 count, then a count rule every packet reaches.
    ASSERT_EQ(add(h, rule(100, 0, 1, {insn(O_PROB, 2), 0x3fffffff, insn(O_COUNT, 1)})), 0);
    ASSERT_EQ(add(h, count_all(200)), 0);
    SimPacket p = pkt("1.1.1.1", "2.2.2.2");
    p.count = 1000;
    EXPECT_EQ(verdict(h, p), "accept");
    auto d = dump(h);
    // The expected count is 500 with a standard deviation of about 16, so random draws will not in
    // practice leave the range 300 to 700. A single draw for the whole injection would give 0 or
    // 1000 and fail.
    EXPECT_GT(d[0].pcnt, 300u);
    EXPECT_LT(d[0].pcnt, 700u);
    // A packet that misses the probability still goes on to the next rule, so the second rule
    // counts all 1000.
    EXPECT_EQ(d[1].pcnt, 1000u);

    SimHost big;
    ASSERT_EQ(add(big, rule(100, 0, 0, {insn(O_LOG, 3), 10, 0, insn(O_COUNT, 1)})), 0);
    // A rule without a probability needs no draw per packet, which is what makes a count this
    // large workable in a test.
    p.count = 100000000;
    EXPECT_EQ(verdict(big, p), "accept");
    d = dump(big);
    EXPECT_EQ(d[0].pcnt, 100000000u);
    // 100000000 packets of 100 bytes are more than 32 bits can hold, so this also checks the width
    // of the byte counter.
    EXPECT_EQ(d[0].bcnt, 10000000000u);
    std::string s;
    ASSERT_EQ(big.state(&s), 0);
    // The log limit is 10 and far more packets matched; what is left must stop at 0 and not wrap
    // around.
    EXPECT_EQ(nlohmann::json::parse(s)["rules"][0]["insns"][0]["args"]["log_left"], 0);
}

// The packet matches rule 50 before it reaches the keep-state rule, yet rule 50 must stay at zero
// too. Counts may therefore only be applied once the whole walk is known to be supported.
TEST(SimMatch, AnUnsupportedOpcodeMovesNoCounter) {
    SimHost h;
    ASSERT_EQ(add(h, count_all(50)), 0);
    ASSERT_EQ(add(h, rule(100, 0, 2, {insn(O_PROBE_STATE, 1), insn(O_KEEP_STATE, 1), insn(O_ACCEPT, 1)})), 0);
    EXPECT_EQ(verdict(h, pkt("1.1.1.1", "2.2.2.2")), "unsupported O_KEEP_STATE at rule 100");
    for (const auto& e : dump(h)) EXPECT_EQ(e.pcnt, 0u) << e.rulenum;
}

TEST(SimMatch, TablesDisabledSetsOnePassAndTheFirewallSwitch) {
    SimHost h;
    ipfw_table_entry e{};
    e.tbl = 3;
    e.addr = inet_addr("10.0.0.0");
    e.masklen = 8;
    e.value = 42;
    ASSERT_EQ(h.set(IP_FW_TABLE_ADD, &e, sizeof e), 0);
    // Rule 100 in set 1 sends table members to the pipe the table names.
    ASSERT_EQ(add(h, rule(100, 1, 1, {insn(O_IP_SRC_LOOKUP, 1, 3), insn(O_PIPE, 1, IP_FW_TABLEARG)})), 0);
    // The two-word form of the lookup also compares the table value. The entry holds 42, not 41,
    // so this deny must never take a packet; if the value were ignored, the disabled-set check
    // below would see "deny".
    ASSERT_EQ(add(h, rule(200, 0, 2, {insn(O_IP_SRC_LOOKUP, 2, 3), 41, insn(O_DENY, 1)})), 0);
    ASSERT_EQ(add(h, rule(300, 0, 0, {insn(O_QUEUE, 1, 9)})), 0);
    EXPECT_EQ(verdict(h, pkt("10.1.1.1", "1.1.1.1")), "pipe 42");
    EXPECT_EQ(verdict(h, pkt("11.1.1.1", "1.1.1.1")), "queue 9");

    // With two words, IP_FW_DEL takes set masks: the first word lists sets to disable, the second
    // sets to enable. Bit 1 turns off set 1, and rule 100 stays in the chain without matching.
    uint32_t masks[2] = {1u << 1, 0};
    ASSERT_EQ(h.set(IP_FW_DEL, masks, sizeof masks), 0);
    EXPECT_EQ(verdict(h, pkt("10.1.1.1", "1.1.1.1")), "queue 9") << "set 1 is disabled";

    int zero = 0;
    ASSERT_EQ(h.sysctl("net.inet.ip.fw.one_pass", nullptr, nullptr, &zero, sizeof zero), 0);
    // This rule can only be reached with one_pass at 0. At 1 the walk would end at the queue of
    // rule 300.
    ASSERT_EQ(add(h, rule(400, 0, 0, {insn(O_DENY, 1)})), 0);
    EXPECT_EQ(verdict(h, pkt("11.1.1.1", "1.1.1.1")), "deny") << "back from the queue, on to rule 400";

    // Taken just before the switch is turned off, so the comparison covers every rule, the default
    // one included.
    auto before = dump(h);
    ASSERT_EQ(h.sysctl("net.inet.ip.fw.enable", nullptr, nullptr, &zero, sizeof zero), 0);
    EXPECT_EQ(verdict(h, pkt("11.1.1.1", "1.1.1.1")), "accept");
    EXPECT_EQ(dump(h), before) << "a disabled firewall counts nothing";
}

TEST(SimMatch, BadPacketsAreRefused) {
    SimHost h;
    // The refused inputs are a malformed source, address families mixed both ways round, a
    // protocol number above the 8-bit maximum of 255, and a count of zero.
    SimPacket cases[] = {pkt("nonsense", "1.1.1.1"), pkt("1.1.1.1", "::1"), pkt("::1", "1.1.1.1"),
                         [] {
                             auto p = pkt("1.1.1.1", "2.2.2.2");
                             p.proto = 256;
                             return p;
                         }(),
                         [] {
                             auto p = pkt("1.1.1.1", "2.2.2.2");
                             p.count = 0;
                             return p;
                         }()};
    for (const auto& p : cases) {
        std::string v, err;
        EXPECT_EQ(h.inject(p, &v, &err), -1) << p.src << " " << p.dst;
        EXPECT_FALSE(err.empty());
    }
    // The same host saw all the bad packets, so one look at its only rule, the default, shows that
    // none of them was counted.
    EXPECT_EQ(dump(h)[0].pcnt, 0u);
}

// Checks the JSON that state gives for a plain rule and for one with a flag, an address pair and a
// log limit.
TEST(SimState, RulesAreDecodedIntoReadableInstructions) {
    SimHost h;
    ASSERT_EQ(add(h, pipe_from(100, 2, 1, "10.0.0.5")), 0);
    ASSERT_EQ(add(h, rule(200, 0, 3,
                          {insn(O_IP_SRC_MASK, 3 | F_NOT), ip("10.0.0.0"), ip("255.0.0.0"), insn(O_LOG, 3),
                           10, 0, insn(O_DENY, 1)})),
              0);
    std::string s;
    ASSERT_EQ(h.state(&s), 0);
    auto j = nlohmann::json::parse(s);
    // The expected object is compared whole, so an extra or missing key fails as well. The length
    // is reported without the flag bits, which get a list of their own.
    EXPECT_EQ(j["rules"][0]["insns"], nlohmann::json::parse(R"([
        {"opcode":"O_IP_SRC","code":1,"len":2,"flags":[],"arg1":0,"args":{"addr":"10.0.0.5"}},
        {"opcode":"O_PIPE","code":50,"len":1,"flags":[],"arg1":1,"args":{"value":1}}])"));
    auto r = j["rules"][1]["insns"];
    // The instruction was written as 3 | F_NOT: one opcode word plus one address and mask pair,
    // inverted.
    EXPECT_EQ(r[0]["flags"], nlohmann::json::parse(R"(["not"])"));
    EXPECT_EQ(r[0]["args"]["pairs"][0]["mask"], "255.0.0.0");
    EXPECT_EQ(r[1]["args"]["max_log"], 10);
    // The record was added with 0 in this word; reading 10 shows that adding the rule starts the
    // remaining count from the limit.
    EXPECT_EQ(r[1]["args"]["log_left"], 10);
    EXPECT_EQ(r[2]["opcode"], "O_DENY");
}
