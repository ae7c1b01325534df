// The listing writes every rule the compiler makes back as a line that compiles to the same
// record: the whole golden table of accepted lines, decoded from its records, printed, and
// compiled again. And the text itself, for a few rules, as a person reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rule_text.h"
#include "platform/rule_view.h"
#include "tests/ipfw/compile_fixture.h"
#include "tests/ipfw/golden_rows.h"

using namespace trelk;

namespace compile_test {
namespace {

// Reads two digits at a time, so "6400" gives 0x64 and 0x00. Testing i + 1 against the size avoids
// an underflow on an empty string and leaves out a last single digit. std::stoul throws if it can
// read no number in a pair.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Golden lines whose record no line can reproduce, and why.
struct Exception {
    const char* line;
    const char* reason;
};
// Entries are found by their exact text, so each must repeat its golden row letter for letter;
// EveryExceptionIsAGoldenLine fails if that row is changed or dropped.
const Exception kNotReproducible[] = {
    {"ipfw add 100 count ip from any to any mac-type any",
     "\"mac-type any\" writes no instruction; all that is left of it is the header's no-body mark, which "
     "only a "
     "made-up option that writes nothing could set again"},
};

// Compares contents, not pointers, as the two tables hold separate literals. Null means that the
// row has no excuse and its record must come back in full.
const Exception* exception_for(const char* line) {
    for (const Exception& e : kNotReproducible)
        if (std::string(e.line) == line) return &e;
    return nullptr;
}

TEST_F(CompileTest, EveryAcceptedGoldenLineIsListedAsALineThatCompilesToTheSameRecord) {
    for (const auto& row : kAccepted) {
        SCOPED_TRACE(row.line);
        // The row's fields are put together into the full record in hex, which is both the start
        // and the goal of the trip: bytes, view, text, line, and again a record handed to the
        // kernel.
        const std::string want = record(row.rulenum, row.set, row.pad, row.act_ofs, row.insns);
        const std::vector<uint8_t> rec = unhex(want);
        RuleView v = rule_view_decode(rec);
        ASSERT_TRUE(v.ok()) << rule_fault_text(v.fault);
        ASSERT_EQ(rule_view_check(v, rec.size()), RuleFault::none);
        // Starts false, so the claim counts only if rule_text() makes it.
        bool exact = false;
        std::string text = rule_text(v, {}, &exact);
        // The text starts at the set and holds no rule number, so the number is put in front: rule
        // 100 with "set 2 pipe 1 ..." gives "ipfw add 100 set 2 pipe 1 ...".
        std::string line = "ipfw add " + std::to_string(row.rulenum) + " " + text;
        SCOPED_TRACE(line);

        // Without this, adds() would still hold the records of earlier rows and the count of one
        // below would fail.
        channel->calls.clear();
        Outcome o = run(line);
        ASSERT_EQ(o.status, 0) << o.err;
        // The listing must spell words in full: a row that was written with a shortened keyword
        // and drew a DEPRECATED warning has to come back without one.
        EXPECT_EQ(o.err, "");
        auto adds = channel->adds();
        ASSERT_EQ(adds.size(), 1u);

        if (const Exception* e = exception_for(row.line)) {
            SCOPED_TRACE(e->reason);
            EXPECT_FALSE(exact);
            // Everything but the mark comes back.
            std::string got = adds[0];
            // substr() and replace() below need the pad byte to be there, so the test stops if the
            // lengths differ.
            ASSERT_EQ(got.size(), want.size());
            // Two hex digits stand for a byte, so byte n begins at digit 2 * n. The mark must
            // differ here: if it ever comes back, the exception is out of date and this check
            // fails.
            EXPECT_NE(got.substr(2 * IP_FW_OFF_PAD, 2), want.substr(2 * IP_FW_OFF_PAD, 2));
            got.replace(2 * IP_FW_OFF_PAD, 2, want.substr(2 * IP_FW_OFF_PAD, 2));
            EXPECT_EQ(got, want);
            continue;
        }
        EXPECT_TRUE(exact) << text;
        EXPECT_EQ(adds[0], want) << text;
    }
}

TEST_F(CompileTest, EveryExceptionIsAGoldenLine) {
    for (const Exception& e : kNotReproducible) {
        bool found = false;
        for (const auto& row : kAccepted) found = found || std::string(row.line) == e.line;
        EXPECT_TRUE(found) << e.line;
    }
}

// Records next to the golden ones (one instruction negated or joined to the next, an argument,
// an operand byte or a header field changed): whenever the listing says its text is exact, that
// text compiles to the record. The listing may be cautious, never wrong.
TEST_F(CompileTest, TextCalledExactCompilesToTheRecordForRecordsNearTheGoldenOnes) {
    size_t tried = 0, claimed = 0;
    for (const auto& row : kAccepted) {
        const std::vector<uint8_t> base =
            unhex(record(row.rulenum, row.set, row.pad, row.act_ofs, row.insns));
        std::vector<std::vector<uint8_t>> near;
        // Each variant starts from a fresh copy of base, so it carries one change and not those
        // made before it.
        auto with = [&](auto change) {
            std::vector<uint8_t> r = base;
            change(r);
            near.push_back(r);
        };
        with([](std::vector<uint8_t>& r) { r[IP_FW_OFF_PAD] ^= 1; });
        with([](std::vector<uint8_t>& r) { r[IP_FW_OFF_SET] = 31; });
        with([](std::vector<uint8_t>& r) { r[IP_FW_OFF_ACT_OFS] += 1; });
        // An act_ofs of 0 wraps to 255 in this byte; the check of the decoded record further down
        // decides whether such a variant is used.
        with([](std::vector<uint8_t>& r) { r[IP_FW_OFF_ACT_OFS] -= 1; });
        RuleView v = rule_view_decode(base);
        std::vector<RuleInsn> insns = v.insns();
        for (size_t k = 0; k + 1 < insns.size(); ++k) {  // two neighbours swapped
            with([&](std::vector<uint8_t>& r) {
                // The word field counts 4-byte words after the header: word 2 begins 8 bytes past
                // it.
                size_t at = IPFW_RULE_HEADER + 4u * insns[k].word;
                // The two instructions together fill the same bytes in either order, so nothing
                // after them moves even if their lengths differ.
                std::vector<uint8_t> swapped(insns[k + 1].bytes.begin(), insns[k + 1].bytes.end());
                swapped.insert(swapped.end(), insns[k].bytes.begin(), insns[k].bytes.end());
                std::copy(swapped.begin(), swapped.end(), r.begin() + static_cast<long>(at));
            });
        }
        for (RuleInsn in : v) {
            size_t at = IPFW_RULE_HEADER + 4u * in.word;
            // The second byte holds flag bits beside the length: in the golden rows 02 is a
            // two-word instruction and 82 the same one negated.
            with([&](std::vector<uint8_t>& r) { r[at + 1] ^= F_NOT; });
            with([&](std::vector<uint8_t>& r) { r[at + 1] ^= F_OR; });
            for (uint16_t a : {0, 1, 2, 3, 255, 256, 0x1002, 65535})
                with([&](std::vector<uint8_t>& r) { rec_put<uint16_t>(r.data(), at + 2, a); });
            // Operands begin after the first word, so one-word instructions add nothing here. A
            // step of 3 bytes lands on a different place in each word: bytes 4, 7, 10 and 13 are
            // places 0, 3, 2 and 1.
            for (size_t b = 4; b < 4u * in.len; b += 3) {
                with([&](std::vector<uint8_t>& r) { r[at + b] ^= 0x01; });
                with([&](std::vector<uint8_t>& r) { r[at + b] ^= 0x80; });
            }
        }
        for (const auto& rec : near) {
            RuleView m = rule_view_decode(rec);
            // A change may leave a record that is not well formed; such records are left out of
            // both counts.
            if (rule_view_check(m, rec.size()) != RuleFault::none) continue;
            tried++;
            bool exact = false;
            std::string line =
                "ipfw add " + std::to_string(m.header.rulenum) + " " + rule_text(m, {}, &exact);
            // A text that is not called exact makes no promise, so it is not compiled.
            if (!exact) continue;
            claimed++;
            SCOPED_TRACE(line);
            channel->calls.clear();
            Outcome o = run(line);
            EXPECT_EQ(o.status, 0) << o.err;
            auto adds = channel->adds();
            // ASSERT would end the whole test here; this reports the record and goes on, without
            // reading adds[0] from an empty list.
            if (adds.size() != 1u) {
                ADD_FAILURE() << "no record";
                continue;
            }
            // The log budget is the kernel's running state, which a command does not give.
            std::vector<uint8_t> cleared = rec;
            for (RuleInsn in : m)
                if (in.opcode == O_LOG)
                    rec_put<uint32_t>(cleared.data(),
                                      IPFW_RULE_HEADER + 4u * in.word + offsetof(ipfw_insn_log, log_left), 0);
            std::string want;
            for (uint8_t b : cleared) want += "0123456789abcdef"[b >> 4], want += "0123456789abcdef"[b & 15];
            EXPECT_EQ(adds[0], want);
        }
    }
    // The table must have tried something of both kinds.
    EXPECT_GT(claimed, 100u);
    // Fails if every text was called exact, for then no cautious case was met.
    EXPECT_GT(tried, claimed);
}

struct Shown {
    const char* line;
    const char* text;  // what the listing shows after the counters
};

// clang-format off
const Shown kShown[] = {
    {"ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any", "set 2 pipe 1 ip from 10.0.0.5 to any"},
    {"ipfw -q add 30001 set 2 queue 1002 ip from any to 10.0.0.5", "set 2 queue 1002 ip from any to 10.0.0.5"},
    {"ipfw add 100 set 5 prob 0.25 deny log logamount 10 tag 7 tcp from 10.0.0.0/8 1024-65535 to not me 22 in recv em0 keep-state // ssh",
     "set 5 prob 0.25 deny log logamount 10 tag 7 tcp from 10.0.0.0/8 1024-65535 to not me 22 in recv em0 keep-state // ssh"},
    {"ipfw add 100 allow ( tcp or udp ) from any to any", "set 0 allow { tcp or udp } from any to any"},
    {"ipfw add 100 count tcp from any 1-1023,8080 to any ssh", "set 0 count tcp from any 1-1023,8080 to any 22"},
    {"ipfw add 100 count ip from any to any src-ip 10.0.0.1 dst-ip 10.0.0.0/16",
     "set 0 count ip from any to any src-ip 10.0.0.1 dst-ip 10.0.0.0/16"},
    {"ipfw add 100 deny ip from any to any not in", "set 0 deny ip from any to any out"},
    {"ipfw add 100 count ip from any to any { in or out }", "set 0 count ip from any to any { in or out }"},
    {"ipfw add 100 count ip from 1.2.3.0/24{1,5-7} to any", "set 0 count ip from 1.2.3.0/24{1,5-7} to any"},
    {"ipfw add 100 count ip from 10.1.2.3/8 to any", "set 0 count ip from 10.0.0.0/8 to any"},
    {"ipfw add 100 count ip from any to ::1,fe80::1/16", "set 0 count ip from any to ::1/128,fe80::/16"},
    {"ipfw add 100 count ip from localhost to any", "set 0 count ip from 127.0.0.1 to any"},
    {"ipfw add 100 unreach 13 ip from any to any", "set 0 unreach filter-prohib ip from any to any"},
    {"ipfw add 100 fwd 10.0.0.1:0x50 ip from any to any", "set 0 fwd 10.0.0.1,80 ip from any to any"},
    {"ipfw add 100 count tcp from any to any tcpflags syn,!ack tcpoptions mss,!sack",
     "set 0 count tcp from any to any setup tcpoptions mss,!sack"},
    {"ipfw add 100 count ip from any to any uid root gid 0 jail 5", "set 0 count ip from any to any uid 0 gid 0 jail 5"},
    {"ipfw add 100 count ip from any to any MAC 00:11:22:33:44:55/20 any",
     "set 0 count ip from any to any MAC 00:11:20:00:00:00/20 any"},
    {"ipfw add 100 count ip6 from any to any flow-id 1,2", "set 0 count ip6 from any to any flow-id 1,2"},
    {"ipfw add 100 count ip from any to any diverted ipv6", "set 0 count ip from any to any diverted proto ip6"},
    {"ipfw add 100 allow tcp from any to any limit src-addr dst-port 10",
     "set 0 allow tcp from any to any limit src-addr dst-port 10"},
    {"ipfw add 100 // x", "set 0 count ip from any to any // x"},
    {"ipfw add 100 check-state ip from any to any", "set 0 check-state"},
};
// clang-format on

TEST_F(CompileTest, RulesAreShownAsAPersonWritesThem) {
    for (const auto& row : kShown) {
        SCOPED_TRACE(row.line);
        channel->calls.clear();
        ASSERT_EQ(run(row.line).status, 0);
        auto adds = channel->adds();
        ASSERT_EQ(adds.size(), 1u);
        std::vector<uint8_t> rec = unhex(adds[0]);
        // The text names the set even if the line gave none, hence "set 0" in the expected column.
        EXPECT_EQ(rule_text(rule_view_decode(rec)), row.text);
    }
}

}  // namespace
}  // namespace compile_test
