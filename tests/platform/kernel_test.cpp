// The simulated kernel's socket options, sysctls, ALTQ list and faults, through its public
// calls, with the errno of every refusal.
#include "platform/sim/host.h"
#include "tests/platform/records_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

using namespace trelk;

using namespace rec;
using NumSet = std::vector<std::pair<int, int>>;

namespace {

int set_word(SimHost& h, int opt, uint32_t w) { return h.set(opt, &w, sizeof w); }

// Packs a command into one word: the command in the top byte, a set in the next, a rule or set
// number in the low 16 bits. del_word(5, 2, 100) gives 0x05020064. ZERO and RESETLOG take words of
// the same layout, so their tests use it too.
uint32_t del_word(uint8_t cmd, uint8_t set, uint16_t num) {
    return uint32_t(cmd) << 24 | uint32_t(set) << 16 | num;
}

// len goes in as the room behind v. The null new value makes this a pure read, so the setting
// can't change.
int get_int(SimHost& h, const char* name, int* v) {
    size_t len = sizeof *v;
    return h.sysctl(name, v, &len, nullptr, 0);
}

// EXPECT rather than ASSERT, since an ASSERT can only return from a void function. If the call
// fails and leaves s empty, the parse throws and the test still fails.
nlohmann::json state(SimHost& h) {
    std::string s;
    EXPECT_EQ(h.state(&s), 0);
    return nlohmann::json::parse(s);
}

// The packet count is left at the struct's default; a test that wants several packets from one
// inject sets count itself.
SimPacket packet(const char* src, const char* dst = "192.0.2.1", uint32_t bytes = 100) {
    SimPacket p;
    p.src = src;
    p.dst = dst;
    p.bytes = bytes;
    return p;
}

}  // namespace

TEST(SimKernel, FreshHostHasOnlyTheAcceptingDefaultRuleAndTheDocumentedSysctls) {
    SimHost h;
    std::vector<uint8_t> buf(1024);
    socklen_t len = 1024;
    ASSERT_EQ(h.get(IP_FW_GET, buf.data(), &len), 0);
    // A record is a 36-byte header followed by 4-byte instruction words, so 40 bytes is one rule
    // with one instruction and its opcode sits at byte 36. The header holds the instruction length
    // in words at byte 10, the number at 12 and the set at 14.
    ASSERT_EQ(len, 40u);
    EXPECT_EQ(rec_get<uint16_t>(buf.data(), 12), 65535);
    EXPECT_EQ(buf[14], 31);
    EXPECT_EQ(rec_get<uint16_t>(buf.data(), 10), 1);
    EXPECT_EQ(buf[36], O_ACCEPT);

    struct {
        const char* name;
        int value;
    } want[] = {
        {"net.inet.ip.fw.verbose_limit", 0},
        {"net.inet.ip.dummynet.red_lookup_depth", 256},
        {"net.inet.ip.dummynet.red_avg_pkt_size", 512},
        {"net.inet.ip.fw.enable", 1},
        {"net.inet.ip.fw.one_pass", 1},
        {"net.inet.ip.fw.autoinc_step", 100},
    };
    for (const auto& w : want) {
        int v = -1;
        ASSERT_EQ(get_int(h, w.name, &v), 0) << w.name;
        EXPECT_EQ(v, w.value) << w.name;
    }
    clockinfo ci{};
    size_t cl = sizeof ci;
    ASSERT_EQ(h.sysctl("kern.clockrate", &ci, &cl, nullptr, 0), 0);
    EXPECT_EQ(ci.hz, 1000);
    // The list starts with a leftover entry, so a call that returned 0 without touching it, or
    // only appended to it, would fail the emptiness check.
    std::vector<AltqQueue> q{{"x", 1}};
    ASSERT_EQ(h.altq_list(q), 0);
    EXPECT_TRUE(q.empty());
}

TEST(SimKernel, AddStoresTheRecordAsSentAndWritesItBack) {
    SimHost h;
    auto r = pipe_from(100, 2, 1, "10.0.0.5");
    // add can write to the record it is given, as auto-numbering shows, so a copy is kept. A rule
    // that already has a number must come back unchanged.
    auto sent = r;
    ASSERT_EQ(add(h, r), 0);
    EXPECT_EQ(r, sent);
    auto s = state(h);
    ASSERT_EQ(s["rules"].size(), 2u);
    EXPECT_EQ(s["rules"][0]["record"],
              "000000000000000002000300640002000000000000000000000000000000000000000000"
              "010200000a00000532010100");
    EXPECT_EQ(s["rules"][0]["rulenum"], 100);
    EXPECT_EQ(s["rules"][0]["set"], 2);
}

// Number 0 asks the kernel to choose. With 50, 1000 and 300 present and a step of 100 the result
// is 1100, whatever the order of arrival. The default rule doesn't count as the highest, so an
// empty list gives 0 + 100 = 100. 65434 + 100 = 65534 still fits, while 65435 + 100 would be
// 65535, so the new rule shares number 65435.
TEST(SimKernel, AutoNumberingTakesTheHighestNumberPlusTheStep) {
    struct Case {
        std::vector<uint16_t> existing;
        int step;
        uint16_t want;
    } cases[] = {
        {{}, 100, 100},        {{100}, 100, 200},     {{50, 1000, 300}, 100, 1100},
        {{65434}, 100, 65534}, {{65435}, 100, 65435},  // the step would reach the default rule: number stays
        {{65500}, 100, 65500}, {{700}, 10, 710},
    };
    for (const auto& c : cases) {
        SimHost h;
        int step = c.step;
        ASSERT_EQ(h.sysctl("net.inet.ip.fw.autoinc_step", nullptr, nullptr, &step, sizeof step), 0);
        for (uint16_t n : c.existing) ASSERT_EQ(add(h, count_all(n)), 0);
        auto r = count_all(0);
        ASSERT_EQ(add(h, r), 0);
        EXPECT_EQ(rec_get<uint16_t>(r.data(), 12), c.want) << "written back";
        auto n = numbers(h);
        size_t found = std::count(n.begin(), n.end(), std::make_pair(int(c.want), 0));
        // Where the number stays, old and new rule share it: with 65435 present the count is 1 + 1
        // = 2. Where the step applies, no earlier rule has the number and the count is 0 + 1.
        EXPECT_EQ(found, std::count(c.existing.begin(), c.existing.end(), c.want) + 1);
    }
}

// Sets play no part in the order. The last rule added, 100 in set 3, goes behind the other two
// 100s but ahead of 200 and 300, which arrived before it.
TEST(SimKernel, RulesKeepNumberOrderAndSameNumbersKeepArrivalOrder) {
    SimHost h;
    ASSERT_EQ(add(h, count_all(300, 1)), 0);
    ASSERT_EQ(add(h, count_all(100, 1)), 0);
    ASSERT_EQ(add(h, count_all(100, 2)), 0);
    ASSERT_EQ(add(h, count_all(200, 3)), 0);
    ASSERT_EQ(add(h, count_all(100, 3)), 0);
    EXPECT_EQ(numbers(h), (NumSet{{100, 1}, {100, 2}, {100, 3}, {200, 3}, {300, 1}, {65535, 31}}));
}

TEST(SimKernel, AddRefusesMalformedRulesWithEinvalAndStoresNothing) {
    auto wrong_size = pipe_from(100, 0, 1, "10.0.0.1");
    // One stray byte makes the record longer than its header and instruction words account for.
    wrong_size.push_back(0);
    // pipe_from's rule with the action part put past its three words.
    auto bad_act_ofs = rule(100, 0, 3, {insn(O_IP_SRC, 2), ip("10.0.0.1"), insn(O_PIPE, 1, 1)});
    std::vector<uint8_t> cases[] = {
        wrong_size,
        bad_act_ofs,
        rule(0, 0, 0, {}),                                                           // no instruction
        count_all(65535),                                                            // the default's number
        rule(100, 0, 0, {insn(O_IP_SRC, 2), ip("10.0.0.1")}),                        // no action
        rule(100, 0, 0, {insn(O_ACCEPT, 1), insn(O_IP_SRC, 2), ip("1.2.3.4")}),      // action not last
        rule(100, 0, 0, {insn(O_COUNT, 1), insn(O_ACCEPT, 1)}),                      // two actions
        rule(100, 0, 0, {insn(O_IP_SRC, 3), ip("10.0.0.1"), 0, insn(O_ACCEPT, 1)}),  // wrong length
        rule(100, 0, 0, {insn(O_IP_SRC, 0), insn(O_ACCEPT, 1)}),                     // zero length
        rule(100, 0, 0, {insn(O_IP_SRC, 9), insn(O_ACCEPT, 1)}),                     // runs past the rule
        rule(100, 0, 0, {insn(200, 1), insn(O_ACCEPT, 1)}),                          // unknown opcode
        rule(100, 0, 0, {insn(O_FORWARD_MAC, 1)}),
        rule(100, 0, 0, {insn(O_IP_SRC_LOOKUP, 1, 128), insn(O_ACCEPT, 1)}),  // no table 128
        rule(100, 0, 0, {insn(O_IP_SRC_SET, 3, 257), 0, 0, insn(O_ACCEPT, 1)}),
    };
    // Each case gets its own host, so a malformed rule that slipped in would show in its own case
    // and not in the later ones.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SimHost h;
        // Cleared first, so an EINVAL left by the previous case can't pass for this one.
        errno = 0;
        EXPECT_EQ(add(h, cases[i]), -1) << "case " << i;
        EXPECT_EQ(errno, EINVAL) << "case " << i;
        EXPECT_EQ(numbers(h), (NumSet{{65535, 31}})) << "case " << i;
    }
}

// Command 0 deletes a number in all sets, 1 deletes a set, 2 moves a number to a set, 3 moves one
// set into another, 4 swaps two sets and 5 deletes a number within one set. An empty set is no
// error (set 7), nor is command 5 when the number exists only in other sets (100 in set 3). A
// number that no rule has is refused, and so is a set above 31, even for command 0, which doesn't
// otherwise use it.
TEST(SimKernel, DeleteCommandsActOnNumbersAndSets) {
    struct Case {
        uint32_t word;
        int rc;
        NumSet after;
    } cases[] = {
        {del_word(0, 0, 100), 0, {{200, 1}, {300, 3}, {65535, 31}}},
        {del_word(0, 0, 150), -1, {}},
        {del_word(0, 0, 65535), -1, {}},
        {del_word(1, 0, 1), 0, {{100, 2}, {300, 3}, {65535, 31}}},
        {del_word(1, 0, 7), 0, {{100, 1}, {100, 2}, {200, 1}, {300, 3}, {65535, 31}}},
        {del_word(1, 0, 32), -1, {}},
        {del_word(2, 5, 200), 0, {{100, 1}, {100, 2}, {200, 5}, {300, 3}, {65535, 31}}},
        {del_word(3, 4, 1), 0, {{100, 4}, {100, 2}, {200, 4}, {300, 3}, {65535, 31}}},
        {del_word(4, 3, 1), 0, {{100, 3}, {100, 2}, {200, 3}, {300, 1}, {65535, 31}}},
        {del_word(5, 2, 100), 0, {{100, 1}, {200, 1}, {300, 3}, {65535, 31}}},
        {del_word(5, 3, 100), 0, {{100, 1}, {100, 2}, {200, 1}, {300, 3}, {65535, 31}}},
        {del_word(5, 2, 150), -1, {}},
        {del_word(6, 0, 100), -1, {}},
        {del_word(0, 32, 100), -1, {}},
    };
    for (const auto& c : cases) {
        SimHost h;
        ASSERT_EQ(add(h, count_all(100, 1)), 0);
        ASSERT_EQ(add(h, count_all(100, 2)), 0);
        ASSERT_EQ(add(h, count_all(200, 1)), 0);
        ASSERT_EQ(add(h, count_all(300, 3)), 0);
        // Refused cases leave their after list empty and are compared with this snapshot instead,
        // which proves that a refusal changes nothing.
        NumSet before = numbers(h);
        errno = 0;
        EXPECT_EQ(set_word(h, IP_FW_DEL, c.word), c.rc) << std::hex << c.word;
        if (c.rc == 0) {
            EXPECT_EQ(numbers(h), c.after) << std::hex << c.word;
        } else {
            EXPECT_EQ(errno, EINVAL) << std::hex << c.word;
            EXPECT_EQ(numbers(h), before) << std::hex << c.word;
        }
    }
}

TEST(SimKernel, SetMasksDisableAndEnableSetsAndTheDumpCarriesTheMask) {
    SimHost h;
    ASSERT_EQ(add(h, count_all(100, 1)), 0);
    // The argument's size selects the meaning: 4 bytes is a command word, 8 bytes a pair of masks,
    // the first to disable and the second to enable. Bit n stands for set n. The 6 bytes tried at
    // the end are neither and get EINVAL.
    uint32_t masks[2] = {(1u << 1) | (1u << 2) | (1u << 31), 0};
    ASSERT_EQ(h.set(IP_FW_DEL, masks, sizeof masks), 0);
    // The dump reuses each record's next_rule field to carry the mask of disabled sets. Bits 1, 2
    // and 31 were asked for, but only 1 and 2 come back.
    for (const auto& e : dump(h))
        EXPECT_EQ(e.next_rule, (1u << 1) | (1u << 2)) << "the reserved set is never disabled";
    uint32_t enable[2] = {0, 1u << 2};
    ASSERT_EQ(h.set(IP_FW_DEL, enable, sizeof enable), 0);
    EXPECT_EQ(dump(h).front().next_rule, 1u << 1);
    // The value is a mask, not a count: 2 is bit 1, so set 1 is still disabled after set 2 was
    // enabled again.
    EXPECT_EQ(state(h)["disabled_sets"], 2);
    uint8_t odd[6] = {};
    errno = 0;
    EXPECT_EQ(h.set(IP_FW_DEL, odd, sizeof odd), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SimKernel, ZeroAndResetlogByWholeNumberAndSet) {
    // Rule 100 set 1 and 100 set 2 (both count with a log of limit 5), 200 set 1.
    auto logged = [](uint8_t set) { return rule(100, set, 0, {insn(O_LOG, 3), 5, 0, insn(O_COUNT, 1)}); };
    struct Case {
        int opt;
        bool whole;
        uint32_t word;
        std::vector<uint64_t> pcnt;  // 100/1, 100/2, 200/1, 65535
        std::vector<uint32_t> log_left;
    } cases[] = {
        {IP_FW_ZERO, true, 0, {0, 0, 0, 0}, {5, 5}},
        {IP_FW_ZERO, false, 100, {0, 0, 1, 1}, {5, 5}},
        {IP_FW_ZERO, false, 0, {0, 0, 0, 0}, {5, 5}},
        {IP_FW_ZERO, false, del_word(1, 2, 100), {1, 0, 1, 1}, {4, 5}},
        {IP_FW_ZERO, false, del_word(1, 1, 0), {0, 1, 0, 1}, {5, 4}},
        {IP_FW_RESETLOG, true, 0, {1, 1, 1, 1}, {5, 5}},
        {IP_FW_RESETLOG, false, del_word(1, 2, 100), {1, 1, 1, 1}, {4, 5}},
    };
    // One packet passes all four rules, because a count rule lets it go on, so every counter
    // starts at 1 and both logs at 4. Command 1 narrows the call to a set: (1, 2, 100) touches
    // only 100 in set 2, and (1, 1, 0), with no number, touches all of set 1. ZERO clears counters
    // and refills logs; RESETLOG refills logs and leaves the counters.
    for (const auto& c : cases) {
        SimHost h;
        ASSERT_EQ(add(h, logged(1)), 0);
        ASSERT_EQ(add(h, logged(2)), 0);
        ASSERT_EQ(add(h, count_all(200, 1)), 0);
        std::string v;
        ASSERT_EQ(h.inject(packet("10.0.0.1"), &v), 0);
        auto s0 = state(h);
        // Checks the starting point. Were the counters already 0, the zeroing cases would pass
        // without proving anything.
        ASSERT_EQ(s0["rules"][0]["pcnt"], 1);
        ASSERT_EQ(s0["rules"][0]["insns"][0]["args"]["log_left"], 4);
        int rc = c.whole ? h.set(c.opt, nullptr, 0) : set_word(h, c.opt, c.word);
        ASSERT_EQ(rc, 0);
        auto s = state(h);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s["rules"][i]["pcnt"], c.pcnt[i]) << "rule index " << i;
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(s["rules"][i]["insns"][0]["args"]["log_left"], c.log_left[i]) << "log " << i;
    }
    SimHost h;
    ASSERT_EQ(add(h, count_all(100)), 0);
    errno = 0;
    // Three refusals: a number that no rule has, a command other than 0 or 1, and an argument too
    // short to be a word.
    EXPECT_EQ(set_word(h, IP_FW_ZERO, 101), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(set_word(h, IP_FW_RESETLOG, del_word(2, 0, 100)), -1);
    uint8_t shortarg[2] = {};
    EXPECT_EQ(h.set(IP_FW_ZERO, shortarg, sizeof shortarg), -1);
}

// Two rules survive: the default, which lives in set 31 itself, and the user's rule 200 put in
// that set. Rules in other sets go, set 0 included.
TEST(SimKernel, FlushKeepsTheReservedSet) {
    SimHost h;
    ASSERT_EQ(add(h, count_all(100, 1)), 0);
    ASSERT_EQ(add(h, count_all(200, 31)), 0);
    ASSERT_EQ(add(h, count_all(300, 0)), 0);
    ASSERT_EQ(h.set(IP_FW_FLUSH, nullptr, 0), 0);
    EXPECT_EQ(numbers(h), (NumSet{{200, 31}, {65535, 31}}));
}

TEST(SimKernel, DumpThatDoesNotFitFillsTheBufferWithItsFirstBytes) {
    SimHost h;
    for (uint16_t n = 1; n <= 60; ++n) ASSERT_EQ(add(h, pipe_from(n, 0, 1, "10.0.0.1")), 0);
    std::vector<uint8_t> full(8192);
    socklen_t flen = 8192;
    ASSERT_EQ(h.get(IP_FW_GET, full.data(), &flen), 0);
    // Each pipe rule takes 36 + 3 * 4 = 48 bytes and the default rule 40, so the whole dump is
    // 2920 bytes.
    ASSERT_EQ(flen, 60u * 48 + 40);
    // None of these sizes ends on a record boundary: 1024 holds 21 rules (1008 bytes) and 16 bytes
    // of the next. The call still returns 0 and reports a full buffer, so a caller must treat a
    // length equal to its capacity as possibly cut short and must not walk the last record
    // blindly.
    for (socklen_t cap : {1024u, 1030u, 2248u}) {
        std::vector<uint8_t> buf(cap);
        socklen_t len = cap;
        ASSERT_EQ(h.get(IP_FW_GET, buf.data(), &len), 0);
        EXPECT_EQ(len, cap);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), full.begin())) << cap;
    }
}

// Both bounds are inclusive and duplicates are all returned. A range without rules is an empty
// answer, even above 65535, while a range whose low end exceeds its high end is EINVAL.
TEST(SimKernel, RangedDumpAnswersOnlyTheRulesInTheRange) {
    SimHost h;
    for (uint16_t n : {100, 101, 101, 105, 200}) ASSERT_EQ(add(h, count_all(n)), 0);
    struct Case {
        uint32_t lo, hi;
        std::vector<int> want;
    } cases[] = {
        {101, 101, {101, 101}}, {100, 150, {100, 101, 101, 105}}, {102, 104, {}}, {200, 65535, {200, 65535}},
        {65536, 70000, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(4096);
        // The buffer works both ways: the bounds go in through its first eight bytes and the
        // records overwrite them, so they must be written again before each call.
        rec_put<uint32_t>(buf.data(), 0, c.lo);
        rec_put<uint32_t>(buf.data(), 4, c.hi);
        socklen_t len = 4096;
        ASSERT_EQ(h.get(IP_FW_GET_RANGE, buf.data(), &len), 0);
        std::vector<int> got;
        for (const auto& e : walk(buf.data(), len)) got.push_back(e.rulenum);
        EXPECT_EQ(got, c.want) << c.lo << "-" << c.hi;
    }
    uint32_t backwards[2] = {10, 5};
    socklen_t len = sizeof backwards;
    EXPECT_EQ(h.get(IP_FW_GET_RANGE, backwards, &len), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SimKernel, LookupTablesAddDeleteListAndRefuse) {
    SimHost h;
    auto entry = [](uint16_t tbl, const char* a, uint8_t ml, uint32_t v) {
        ipfw_table_entry e{};
        e.tbl = tbl;
        e.addr = inet_addr(a);
        e.masklen = ml;
        e.value = v;
        return e;
    };
    auto e1 = entry(1, "10.1.2.3", 8, 200), e2 = entry(1, "10.0.0.1", 32, 7);
    ASSERT_EQ(h.set(IP_FW_TABLE_ADD, &e1, sizeof e1), 0);
    ASSERT_EQ(h.set(IP_FW_TABLE_ADD, &e2, sizeof e2), 0);
    auto dup = entry(1, "10.9.9.9", 8, 1);  // same prefix once masked
    EXPECT_EQ(h.set(IP_FW_TABLE_ADD, &dup, sizeof dup), -1);
    EXPECT_EQ(errno, EEXIST);
    auto bad = entry(128, "10.0.0.1", 32, 0);
    EXPECT_EQ(h.set(IP_FW_TABLE_ADD, &bad, sizeof bad), -1);
    EXPECT_EQ(errno, EINVAL);
    auto wide = entry(1, "10.0.0.1", 33, 0);
    EXPECT_EQ(h.set(IP_FW_TABLE_ADD, &wide, sizeof wide), -1);
    EXPECT_EQ(errno, EINVAL);

    // n goes in as the table number and comes out as the number of entries, so it is set back to 1
    // before the second query. Without that the second call would ask for table 2.
    uint32_t n = 1;
    socklen_t nl = sizeof n;
    ASSERT_EQ(h.get(IP_FW_TABLE_GETSIZE, &n, &nl), 0);
    EXPECT_EQ(n, 2u);
    std::vector<uint8_t> buf(sizeof(ipfw_table) + 2 * sizeof(ipfw_table_entry));
    // The table number goes in at byte 8. The entry count comes back at byte 4 and the entries
    // start at byte 12.
    rec_put<uint16_t>(buf.data(), 8, 1);
    socklen_t bl = static_cast<socklen_t>(buf.size());
    ASSERT_EQ(h.get(IP_FW_TABLE_LIST, buf.data(), &bl), 0);
    EXPECT_EQ(rec_get<uint32_t>(buf.data(), 4), 2u);
    auto first = rec_get<ipfw_table_entry>(buf.data(), 12);
    EXPECT_EQ(first.addr, inet_addr("10.0.0.0"));
    EXPECT_EQ(first.masklen, 8);
    EXPECT_EQ(first.value, 200u);

    auto gone = entry(1, "10.0.0.2", 32, 0);
    EXPECT_EQ(h.set(IP_FW_TABLE_DEL, &gone, sizeof gone), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(h.set(IP_FW_TABLE_DEL, &e2, sizeof e2), 0);
    uint16_t t = 1;
    ASSERT_EQ(h.set(IP_FW_TABLE_FLUSH, &t, sizeof t), 0);
    nl = sizeof n;
    n = 1;
    ASSERT_EQ(h.get(IP_FW_TABLE_GETSIZE, &n, &nl), 0);
    EXPECT_EQ(n, 0u);
}

// One struct configures both kinds: pipe_nr set and fs_nr zero means a pipe, the reverse means a
// queue attached to parent_nr. Both set or neither set is refused, as the both and none records
// check.
TEST(SimKernel, DummynetConfiguresDeletesAndDumpsPipesAndQueues) {
    SimHost h;
    dn_pipe p{};
    p.pipe_nr = 5;
    p.bandwidth = 1000000;
    p.fs.qsize = 16384;
    p.fs.flags_fs = DN_QSIZE_IS_BYTES;
    ASSERT_EQ(h.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    p.bandwidth = 2000000;  // reconfiguring replaces the parameters
    ASSERT_EQ(h.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    dn_pipe q{};
    q.fs.fs_nr = 1001;
    q.fs.parent_nr = 5;
    q.fs.flow_mask.src_ip = 0xffffffff;
    q.fs.flags_fs = DN_HAVE_FLOW_MASK | DN_QSIZE_IS_BYTES;
    ASSERT_EQ(h.set(IP_DUMMYNET_CONFIGURE, &q, sizeof q), 0);

    dn_pipe orphan{};
    orphan.fs.fs_nr = 7;  // a new queue needs a parent pipe number
    dn_pipe moved = q;
    moved.fs.parent_nr = 6;  // a queue cannot change its pipe
    dn_pipe both = p;
    both.fs.fs_nr = 3;
    dn_pipe none{};
    for (const dn_pipe* bad : {&orphan, &moved, &both, &none}) {
        errno = 0;
        EXPECT_EQ(h.set(IP_DUMMYNET_CONFIGURE, bad, sizeof *bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(h.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p - 1), -1);

    auto s = state(h);
    ASSERT_EQ(s["pipes"].size(), 1u);
    EXPECT_EQ(s["pipes"][0]["pipe_nr"], 5);
    EXPECT_EQ(s["pipes"][0]["bandwidth"], 2000000);
    EXPECT_EQ(s["pipes"][0]["qsize"], 16384);
    ASSERT_EQ(s["queues"].size(), 1u);
    EXPECT_EQ(s["queues"][0]["fs_nr"], 1001);
    EXPECT_EQ(s["queues"][0]["parent_nr"], 5);
    EXPECT_EQ(s["queues"][0]["flow_mask"]["src_ip"], 0xffffffffu);
    // The flags are stored as sent: DN_HAVE_FLOW_MASK and DN_QSIZE_IS_BYTES together make 9.
    EXPECT_EQ(s["queues"][0]["flags_fs"], 9);

    std::vector<uint8_t> buf(1024);
    socklen_t len = 1024;
    ASSERT_EQ(h.get(IP_DUMMYNET_GET, buf.data(), &len), 0);
    // Pipes come first as whole dn_pipe records, then queues as the smaller dn_flow_set. The first
    // word of a record tells which it is, so a reader must check it before stepping by a size.
    ASSERT_EQ(len, sizeof(dn_pipe) + sizeof(dn_flow_set));
    EXPECT_EQ(rec_get<uint32_t>(buf.data(), 0), DN_IS_PIPE);
    EXPECT_EQ(rec_get<int32_t>(buf.data(), 4), 5);
    EXPECT_EQ(rec_get<uint32_t>(buf.data(), sizeof(dn_pipe)), DN_IS_QUEUE);
    EXPECT_EQ(rec_get<uint16_t>(buf.data(), sizeof(dn_pipe) + 4), 1001);
    // As with the rule dump, a short buffer is filled and reported full, with no error.
    len = 100;
    ASSERT_EQ(h.get(IP_DUMMYNET_GET, buf.data(), &len), 0);
    EXPECT_EQ(len, 100u);

    dn_pipe del{};
    del.pipe_nr = 6;
    EXPECT_EQ(h.set(IP_DUMMYNET_DEL, &del, sizeof del), -1);
    EXPECT_EQ(errno, ENOENT);
    // Deleting follows the same rule as configuring: pipe_nr must go back to 0 before fs_nr can
    // name a queue. The second delete of that queue then finds nothing and gives ENOENT.
    del.pipe_nr = 0;
    del.fs.fs_nr = 1001;
    EXPECT_EQ(h.set(IP_DUMMYNET_DEL, &del, sizeof del), 0);
    EXPECT_EQ(h.set(IP_DUMMYNET_DEL, &del, sizeof del), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(h.set(IP_DUMMYNET_FLUSH, nullptr, 0), 0);
    EXPECT_TRUE(state(h)["pipes"].empty());
}

// A size mismatch fails differently by direction: reading an int into 2 bytes is ENOMEM, writing
// one from 2 bytes is EINVAL. An unknown name is ENOENT and writing a read-only one is EPERM.
TEST(SimKernel, SysctlsReadWriteAndRefuseAsTheKernelDoes) {
    SimHost h;
    int v = 0;
    size_t len = sizeof v;
    EXPECT_EQ(h.sysctl("net.inet.ip.fw.nosuch", &v, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    uint16_t small = 0;
    len = sizeof small;
    EXPECT_EQ(h.sysctl("net.inet.ip.fw.enable", &small, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    // A null buffer with a length pointer asks only for the size, even though len is 0 on entry.
    len = 0;
    ASSERT_EQ(h.sysctl("net.inet.ip.fw.enable", nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, sizeof(int));
    int off = 0;
    ASSERT_EQ(h.sysctl("net.inet.ip.fw.enable", nullptr, nullptr, &off, sizeof off), 0);
    ASSERT_EQ(get_int(h, "net.inet.ip.fw.enable", &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(h.sysctl("net.inet.ip.fw.one_pass", nullptr, nullptr, &small, sizeof small), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(h.sysctl("net.inet.ip.fw.static_count", nullptr, nullptr, &off, sizeof off), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(h.sysctl("kern.clockrate", nullptr, nullptr, &off, sizeof off), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(add(h, count_all(10)), 0);
    ASSERT_EQ(get_int(h, "net.inet.ip.fw.static_count", &v), 0);
    // The default rule is counted along with the one just added.
    EXPECT_EQ(v, 2);
}

// A fault is a counter kept under an option or sysctl name. Each refused call uses up one, and
// once it reaches zero the call works again, which is why the third add succeeds.
TEST(SimKernel, FaultsRefuseTheNamedCallsThenStop) {
    SimHost h;
    ASSERT_EQ(h.fault_refuse("IP_FW_ADD", 2), 0);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(add(h, count_all(100)), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(add(h, count_all(100)), 0);
    ASSERT_EQ(h.fault_refuse("IP_DUMMYNET_FLUSH", 5), 0);
    ASSERT_EQ(h.fault_refuse("net.inet.ip.dummynet.red_lookup_depth", 1), 0);
    EXPECT_EQ(state(h)["faults"]["IP_DUMMYNET_FLUSH"], 5);
    EXPECT_EQ(h.set(IP_DUMMYNET_FLUSH, nullptr, 0), -1);
    int v;
    EXPECT_EQ(get_int(h, "net.inet.ip.dummynet.red_lookup_depth", &v), -1);
    EXPECT_EQ(get_int(h, "net.inet.ip.dummynet.red_lookup_depth", &v), 0);
    // Four of the five planted flush refusals are still pending here; clearing drops them, so the
    // next flush goes through.
    ASSERT_EQ(h.fault_clear(), 0);
    EXPECT_EQ(h.set(IP_DUMMYNET_FLUSH, nullptr, 0), 0);
    std::string err;
    EXPECT_EQ(h.fault_refuse("IP_FW_NOSUCH", 1, &err), -1);
    EXPECT_NE(err.find("IP_FW_NOSUCH"), std::string::npos);
}

TEST(SimKernel, AltqQueuesAndTheirSwitch) {
    SimHost h;
    ASSERT_EQ(h.altq_add("q_up", 7), 0);
    std::vector<AltqQueue> l;
    ASSERT_EQ(h.altq_list(l), 0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].name, "q_up");
    EXPECT_EQ(l[0].qid, 7u);
    // The switch starts off, and adding a queue doesn't turn it on. Asking for the state it is
    // already in is an error: ENOENT when off, EEXIST when on.
    EXPECT_EQ(h.altq_enable(false), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(h.altq_enable(true), 0);
    EXPECT_EQ(h.altq_enable(true), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(h.altq_add("", 1), -1);
}

// Options have a direction: a read option passed to set and a write option passed to get are both
// refused, and so are an unknown number and the NAT configuration option.
TEST(SimKernel, OptionsOfTheWrongDirectionOrUnknownAreRefused) {
    SimHost h;
    std::vector<uint8_t> buf(64);
    socklen_t len = 64;
    EXPECT_EQ(h.set(IP_FW_GET, buf.data(), 64), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(h.get(IP_FW_FLUSH, buf.data(), &len), -1);
    EXPECT_EQ(h.set(IP_FW_NAT_CFG, buf.data(), 64), -1);
    EXPECT_EQ(h.set(999, nullptr, 0), -1);
    EXPECT_EQ(numbers(h), (NumSet{{65535, 31}}));
}

namespace {

// IP_FW_GET_ZERO_RANGE over [lo, hi]: the records it answered (empty on a refusal, *rc -1).
std::vector<Entry> take(SimHost& h, uint32_t lo, uint32_t hi, uint32_t flags = 0, int* rc = nullptr,
                        std::vector<uint8_t>* raw = nullptr) {
    // Low bound, high bound and flags go in through the first 12 bytes, and the answer overwrites
    // them. 65536 bytes leave ample room for the few small rules these tests take.
    std::vector<uint8_t> buf(1 << 16);
    rec_put<uint32_t>(buf.data(), 0, lo);
    rec_put<uint32_t>(buf.data(), 4, hi);
    rec_put<uint32_t>(buf.data(), 8, flags);
    socklen_t len = static_cast<socklen_t>(buf.size());
    int r = h.get(IP_FW_GET_ZERO_RANGE, buf.data(), &len);
    if (rc != nullptr) *rc = r;
    if (r != 0) return {};
    if (raw != nullptr) raw->assign(buf.begin(), buf.begin() + len);
    return walk(buf.data(), len);
}

}  // namespace

TEST(SimKernel, TakeReadsAndZeroesAsZeroDoesAndRefillsTheLogBudget) {
    SimHost h;
    // 100 logs with a budget of 2, then counts and goes on; 101 sends to a pipe.
    ASSERT_EQ(add(h, rule(100, 2, 0, {insn(O_LOG, 3), 2, 0, insn(O_COUNT, 1)})), 0);
    ASSERT_EQ(add(h, pipe_from(101, 2, 1, "10.0.0.5")), 0);
    std::string v;
    SimPacket p = packet("10.0.0.5");
    // One inject stands for three packets of 100 bytes, so each rule counts 3 packets and 300
    // bytes. Three packets also exceed the log budget of 2 and leave it at 0.
    p.count = 3;
    ASSERT_EQ(h.inject(p, &v), 0);
    ASSERT_EQ(v, "pipe 1");
    auto st = state(h);
    // Makes sure that the packets set a timestamp; otherwise finding 0 after the take would prove
    // nothing.
    ASSERT_GT(st["rules"][0]["timestamp"].get<uint32_t>(), 0u);
    std::vector<uint8_t> raw;
    auto got = take(h, 100, 101, 0, nullptr, &raw);
    EXPECT_EQ(got, (std::vector<Entry>{{100, 2, 3, 300, 0}, {101, 2, 3, 300, 0}}));
    // The log is rule 100's first instruction and rule 100 the first record, so its budget lies
    // right behind one header.
    EXPECT_EQ(rec_get<uint32_t>(raw.data(), IPFW_RULE_HEADER + offsetof(ipfw_insn_log, log_left)), 0u)
        << "the answer carries the budget as it was: spent";
    st = state(h);
    for (int i : {0, 1}) {
        EXPECT_EQ(st["rules"][i]["pcnt"], 0);
        EXPECT_EQ(st["rules"][i]["bcnt"], 0);
        EXPECT_EQ(st["rules"][i]["timestamp"], 0);
    }
    got = take(h, 100, 100);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bcnt, 0u);
    // The budget is back to its limit, as after "ipfw zero".
    std::vector<uint8_t> d(4096);
    socklen_t len = 4096;
    ASSERT_EQ(h.get(IP_FW_GET, d.data(), &len), 0);
    EXPECT_EQ(rec_get<uint32_t>(d.data(), IPFW_RULE_HEADER + offsetof(ipfw_insn_log, log_left)), 2u);
}

// Packets pass while the counters are taken over and over: every byte is in exactly one answer.
// A read followed by a separate zero would lose the bytes counted between the two.
TEST(SimKernel, NoPacketFallsBetweenTheReadAndTheZero) {
    SimHost h;
    ASSERT_EQ(add(h, pipe_from(100, 2, 1, "10.0.0.5")), 0);
    ASSERT_EQ(add(h, count_all(101, 2)), 0);
    constexpr int kPackets = 20000;
    std::atomic<bool> sent{false};
    std::thread sender([&h, &sent] {
        // The packets end at the pipe in rule 100 and never reach rule 101, so each byte is
        // counted once although both rules are summed. 20000 packets of 7 bytes make 140000.
        SimPacket p = packet("10.0.0.5", "192.0.2.1", 7);
        std::string v;
        for (int i = 0; i < kPackets; ++i) h.inject(p, &v);
        sent = true;
    });
    uint64_t taken = 0;
    int takes = 0;
    while (!sent) {
        for (const auto& e : take(h, 100, 101)) taken += e.bcnt;
        ++takes;
    }
    sender.join();
    // Collects what was counted after the loop's last take. It must follow the join, when no more
    // packets can arrive; without it the sum could fall short.
    for (const auto& e : take(h, 100, 101)) taken += e.bcnt;
    // With a single take the two threads might hardly have overlapped, and the total would say
    // little about the gap between read and zero.
    EXPECT_GT(takes, 1);
    EXPECT_EQ(taken, uint64_t(kPackets) * 7);
}

TEST(SimKernel, TakeWithTheDeleteFlagRemovesWhatItRead) {
    SimHost h;
    for (uint16_t n : {100, 101, 102}) ASSERT_EQ(add(h, pipe_from(n, 2, 1, "10.0.0.5")), 0);
    std::string v;
    ASSERT_EQ(h.inject(packet("10.0.0.5"), &v), 0);
    // The packet leaves at rule 100's pipe, so 101 is answered with zero counters. It is deleted
    // all the same: the range decides, not the traffic.
    EXPECT_EQ(take(h, 100, 101, IP_FW_TAKE_DELETE),
              (std::vector<Entry>{{100, 2, 1, 100, 0}, {101, 2, 0, 0, 0}}));
    EXPECT_EQ(numbers(h), (NumSet{{102, 2}, {65535, 31}}));
    EXPECT_TRUE(take(h, 100, 101, IP_FW_TAKE_DELETE).empty());
    int rc = 0;
    // The range includes 65535, so the whole call is refused. Rule 102 stays too, though it could
    // have been deleted by itself.
    take(h, 102, 65535, IP_FW_TAKE_DELETE, &rc);
    EXPECT_EQ(rc, -1) << "the default rule is never deleted";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(numbers(h), (NumSet{{102, 2}, {65535, 31}}));
}

// A refusal planted for what the take stands for (the read, the zero, with the flag the delete)
// refuses it, and the refused take reads, zeroes and deletes nothing.
TEST(SimKernel, TakeIsRefusedByItsOwnFaultAndByThoseOfTheCallsItStandsFor) {
    // A take without the flag deletes nothing, so a fault on IP_FW_DEL refuses it only when the
    // flag is set. IP_FW_ADD is the control: a fault on an unrelated call must not matter.
    struct Case {
        const char* fault;
        uint32_t flags;
        bool refused;
    } cases[] = {
        {"IP_FW_GET_ZERO_RANGE", 0, true}, {"IP_FW_GET_RANGE", 0, true},           {"IP_FW_GET", 0, true},
        {"IP_FW_ZERO", 0, true},           {"IP_FW_DEL", IP_FW_TAKE_DELETE, true}, {"IP_FW_DEL", 0, false},
        {"IP_FW_ADD", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.flags ? " with delete" : ""));
        SimHost h;
        ASSERT_EQ(add(h, pipe_from(100, 2, 1, "10.0.0.5")), 0);
        std::string v;
        ASSERT_EQ(h.inject(packet("10.0.0.5"), &v), 0);
        ASSERT_EQ(h.fault_refuse(c.fault, 1), 0);
        int rc = 0;
        auto got = take(h, 100, 100, c.flags, &rc);
        EXPECT_EQ(rc, c.refused ? -1 : 0);
        if (c.refused) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(dump(h)[0], (Entry{100, 2, 1, 100, 0})) << "nothing zeroed, nothing deleted";
            got = take(h, 100, 100, c.flags, &rc);
            EXPECT_EQ(rc, 0) << "the refusal was used up";
        }
        // Holds on both paths: got comes from the first take if it went through, otherwise from
        // the repeat. The repeat still finds 1 packet and 100 bytes, so the refused take lost
        // nothing.
        EXPECT_EQ(got, (std::vector<Entry>{{100, 2, 1, 100, 0}}));
    }
}
