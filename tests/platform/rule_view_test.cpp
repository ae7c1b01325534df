// The rule view: the opcode table and the check against an oracle of the kernel's IP_FW_ADD
// written apart from them (and the kernel model's answer, which goes through the check, against
// the same oracle), the decoder on malformed records (built to their exact size, so a read past
// the end is caught by the sanitizer), the header and the action part, the log instruction, and
// the walks over a dump.
#include "platform/rule_view.h"
#include "platform/sim/host.h"
#include "tests/platform/kernel_check_oracle.h"
#include "tests/platform/records_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

using namespace trelk;

using namespace rec;

namespace {

std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

// Hex digits, blanks between groups ignored.
std::vector<uint8_t> unhex(const std::string& spaced) {
    std::string h = squeeze(spaced);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One instruction of the given length (zero data words), then a count action unless it is an
// action itself.
std::vector<uint8_t> lone(unsigned op, unsigned len, uint16_t arg1) {
    std::vector<uint32_t> words{insn(static_cast<uint8_t>(op), static_cast<uint8_t>(len), arg1)};
    words.resize(len, 0);
    if (!opcode_info(op).action) words.push_back(insn(O_COUNT, 1));
    const auto act_ofs = static_cast<uint16_t>(words.size() - 1);
    return rule(0, 0, act_ofs, std::move(words));
}

// What the kernel model answers to IP_FW_ADD: taken, or refused with EINVAL (anything else is
// reported as a failure).
bool kernel_takes(SimHost& h, std::vector<uint8_t> r) {
    errno = 0;
    if (add(h, r) == 0) return true;
    EXPECT_EQ(errno, EINVAL);
    return false;
}

bool oracle_takes(const std::vector<uint8_t>& r) { return kernel_oracle::takes(r.data(), r.size()); }

TEST(RuleView, OpcodeTableAgreesWithTheKernelOnEveryLengthAndArgument) {
    SimHost h;
    size_t taken = 0;
    for (unsigned op = 0; op < 96; ++op)
        for (unsigned len = 1; len <= 40; ++len)
            for (uint16_t arg1 : {0, 1, 2, 5, 31, 32, 33, 127, 128, 255, 256, 257, 65535}) {
                std::vector<uint8_t> r = lone(op, len, arg1);
                RuleView v = rule_view_decode(r);
                bool ours = rule_view_check(v, r.size()) == RuleFault::none;
                bool oracle = oracle_takes(r);
                EXPECT_EQ(ours, oracle) << (opcode_info(op).name ? opcode_info(op).name : "?") << " len "
                                        << len << " arg1 " << arg1;
                EXPECT_EQ(opcode_len_ok(op, len, arg1), oracle) << op << " " << len;
                EXPECT_EQ(kernel_takes(h, r), oracle) << op << " " << len << " " << arg1;
                taken += oracle;
            }
    EXPECT_GT(taken, 1000u);
}

// Records of random instructions, lengths, flags and sizes: rule_view_check passes exactly those
// the kernel takes, and the kernel model refuses the others.
TEST(RuleView, CheckAgreesWithTheKernelOnRandomRecords) {
    SimHost h;
    std::mt19937 rng(20240611);
    size_t taken = 0;
    for (int n = 0; n < 20000; ++n) {
        std::vector<uint32_t> words;
        unsigned cmd_len = rng() % 12;
        // Half the records end in a one-word action, as most rules do.
        bool ends_in_action = cmd_len > 0 && rng() % 2 == 0;
        while (words.size() + (ends_in_action ? 1 : 0) < cmd_len) {
            unsigned op = rng() % 8 == 0 ? O_COUNT + rng() % 6 : rng() % 90;
            unsigned len = rng() % 3 == 0 ? rng() % 12 : 1 + rng() % 2;
            uint8_t flags = (rng() % 4 == 0 ? F_NOT : 0) | (rng() % 6 == 0 ? F_OR : 0);
            words.push_back(insn(static_cast<uint8_t>(op), static_cast<uint8_t>(len | flags),
                                 static_cast<uint16_t>(rng() % 3 == 0 ? rng() : rng() % 300)));
            for (unsigned w = 1; w < len && words.size() < cmd_len; ++w)
                words.push_back(rng() % 2 ? 0 : rng());
        }
        if (ends_in_action) words.push_back(insn(static_cast<uint8_t>(O_CHECK_STATE + rng() % 10), 1));
        cmd_len = static_cast<unsigned>(words.size());
        const auto act_ofs = static_cast<uint16_t>(rng() % (cmd_len + 2));
        const auto rulenum = static_cast<uint16_t>(rng() % 8 == 0 ? 65535 : rng() % 1000);
        std::vector<uint8_t> r = rule(rulenum, 0, act_ofs, std::move(words));
        if (rng() % 8 == 0) r.resize(r.size() + 4);
        if (rng() % 8 == 0 && !r.empty()) r.resize(rng() % r.size());

        RuleView v = rule_view_decode(r);
        bool ours = rule_view_check(v, r.size()) == RuleFault::none;
        bool oracle = oracle_takes(r);
        ASSERT_EQ(ours, oracle) << "record " << n << ": " << rule_fault_text(rule_view_check(v, r.size()));
        ASSERT_EQ(kernel_takes(h, r), oracle) << "record " << n;
        taken += oracle;
    }
    EXPECT_GT(taken, 200u);
}

struct Malformed {
    const char* what;
    std::string hex;  // the whole buffer handed to the decoder
    RuleFault fault;
    size_t whole;       // instructions decoded whole
    int broken_opcode;  // -1: none
    unsigned broken_len;
};

const std::string kHead3 = "0000000000000000 0200 0300 6400 02 00 0000000000000000 0000000000000000 00000000";

TEST(RuleView, MalformedRecordsYieldAFaultAndNeverAReadPastTheEnd) {
    const Malformed rows[] = {
        {"shorter than a header", squeeze(kHead3).substr(0, 2 * (IPFW_RULE_HEADER - 1)),
         RuleFault::short_header, 0, -1, 0},
        {"whole", kHead3 + " 01020000 0a000005 32010100", RuleFault::none, 2, -1, 0},
        {"bytes of the next record after it", kHead3 + " 01020000 0a000005 32010100 ffff", RuleFault::none, 2,
         -1, 0},
        {"cut at an instruction", kHead3 + " 01020000 0a000005", RuleFault::short_record, 1, -1, 0},
        {"cut inside an instruction", kHead3 + " 01020000", RuleFault::short_record, 0, O_IP_SRC, 2},
        {"cut inside a word", kHead3 + " 01020000 0a0000", RuleFault::short_record, 0, O_IP_SRC, 2},
        {"an instruction of length 0", kHead3 + " 01000000 0a000005 32010100", RuleFault::zero_length, 0,
         O_IP_SRC, 0},
        {"an instruction past cmd_len", kHead3 + " 30010000 01050000 0a000005", RuleFault::overrun, 1,
         O_IP_SRC, 5},
        {"flags do not count as length", kHead3 + " 01c20000 0a000005 32010100", RuleFault::none, 2, -1, 0},
    };
    for (const Malformed& m : rows) {
        SCOPED_TRACE(m.what);
        std::vector<uint8_t> buf = unhex(m.hex);
        buf.shrink_to_fit();
        RuleView v = rule_view_decode(buf);
        EXPECT_EQ(v.fault, m.fault) << rule_fault_text(v.fault);
        EXPECT_EQ(v.count(), m.whole);
        EXPECT_EQ(v.insns().size(), m.whole);
        ASSERT_EQ(v.broken.has_value(), m.broken_opcode >= 0);
        if (v.broken) {
            EXPECT_EQ(v.broken->opcode, m.broken_opcode);
            EXPECT_EQ(v.broken->len, m.broken_len);
            EXPECT_TRUE(v.broken->operand.empty());
            EXPECT_EQ(v.broken->u32(0), 0u);  // nothing past the header word is read
        }
        for (RuleInsn in : v) EXPECT_LE(in.bytes.data() + in.bytes.size(), buf.data() + buf.size());
        if (m.fault != RuleFault::none) {
            EXPECT_NE(rule_view_check(v, buf.size()), RuleFault::none);
        }
    }
}

TEST(RuleView, HeaderInstructionsAndTheActionPart) {
    // Rule 100 in set 2 with 7 packets, 0x0102030405060708 bytes and timestamp 9: source
    // 10.0.0.5, logged, piped to 1; the action part (act_ofs 2) is the log and the pipe.
    std::vector<uint8_t> r = unhex(
        "00000000 04000000 0200 0600 6400 02 01 0700000000000000 0807060504030201 09000000"
        "01420000 0a000005 2a030000 05000000 05000000 32010100");
    RuleView v = rule_view_decode(r);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(rule_view_check(v, r.size()), RuleFault::none);
    EXPECT_EQ(v.header.next_rule, 4u);
    EXPECT_EQ(v.header.act_ofs, 2);
    EXPECT_EQ(v.header.cmd_len, 6);
    EXPECT_EQ(v.header.rulenum, 100);
    EXPECT_EQ(v.header.set, 2);
    EXPECT_EQ(v.header.pad, 1);
    EXPECT_EQ(v.header.pcnt, 7u);
    EXPECT_EQ(v.header.bcnt, 0x0102030405060708u);
    EXPECT_EQ(v.header.timestamp, 9u);
    EXPECT_EQ(v.size(), r.size());

    std::vector<RuleInsn> in = v.insns();
    ASSERT_EQ(in.size(), 3u);
    EXPECT_STREQ(in[0].name(), "O_IP_SRC");
    EXPECT_EQ(in[0].len, 2);
    EXPECT_TRUE(in[0].ored());
    EXPECT_FALSE(in[0].negated());
    EXPECT_EQ(in[0].u32(0), ip("10.0.0.5"));
    EXPECT_FALSE(in[0].is_action());
    EXPECT_STREQ(in[1].name(), "O_LOG");
    EXPECT_EQ(in[1].word, 2);
    auto log = in[1].as<ipfw_insn_log>();
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->max_log, 5u);
    EXPECT_FALSE(in[0].as<ipfw_insn_log>().has_value());  // too short for that layout
    EXPECT_STREQ(in[2].name(), "O_PIPE");
    EXPECT_EQ(in[2].arg1, 1);
    EXPECT_TRUE(in[2].is_action());

    auto part = v.action_part();
    ASSERT_NE(part, v.end());
    EXPECT_EQ((*part).opcode, O_LOG);
    EXPECT_EQ((*++part).opcode, O_PIPE);
    ASSERT_TRUE(v.action().has_value());
    EXPECT_EQ(v.action()->opcode, O_PIPE);
}

TEST(RuleView, OpcodeRowsNameEveryOpcodeAndNothingBeyond) {
    EXPECT_STREQ(opcode_info(O_IP_DST_LOOKUP).name, "O_IP_DST_LOOKUP");
    EXPECT_EQ(opcode_info(O_IP_SRC).rule, LenRule::exact);
    EXPECT_EQ(opcode_info(O_IP_SRCPORT).rule, LenRule::range);
    EXPECT_EQ(opcode_info(O_IP_SRC_SET).rule, LenRule::check);
    EXPECT_EQ(opcode_info(O_FORWARD_MAC).rule, LenRule::never);
    EXPECT_EQ(opcode_info(O_LAST_OPCODE).name, nullptr);
    EXPECT_EQ(opcode_info(255).rule, LenRule::never);
    // The address set: arg1 addresses in 1 + 1 + arg1/32 words.
    EXPECT_TRUE(opcode_len_ok(O_IP_DST_SET, 10, 256));
    EXPECT_FALSE(opcode_len_ok(O_IP_DST_SET, 10, 255 + 32));
    EXPECT_TRUE(opcode_len_ok(O_IP_DST_SET, 3, 2));
    EXPECT_FALSE(opcode_len_ok(O_IP_DST_SET, 3, 0));
}

TEST(RuleView, DumpWalkStopsAtTheDefaultRuleOrACutRecord) {
    std::vector<uint8_t> dump;
    for (uint16_t num : {uint16_t{100}, uint16_t{100}, uint16_t{200}, IPFW_DEFAULT_RULE}) {
        auto r = rule(num, 0, 0, {insn(O_COUNT, 1)});
        dump.insert(dump.end(), r.begin(), r.end());
    }
    std::vector<uint8_t> dynamic(sizeof(ipfw_dyn_rule), 0xab);  // follows the static rules
    dump.insert(dump.end(), dynamic.begin(), dynamic.end());
    std::vector<RuleView> all = rule_view_dump(dump);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].header.rulenum, 100);
    EXPECT_EQ(all[3].header.rulenum, IPFW_DEFAULT_RULE);

    std::vector<uint8_t> cut(dump.begin(), dump.begin() + static_cast<long>(2 * ipfw_rulesize(1) + 10));
    EXPECT_EQ(rule_view_dump(cut).size(), 2u);
    EXPECT_TRUE(rule_view_dump({}).empty());
}

// The log instruction whose budget zeroing refills is the one act_ofs words in, as the kernel
// finds it: it goes there, it does not walk there.
TEST(RuleView, TheLogInstructionIsTheOneActOfsWordsIn) {
    struct Row {
        const char* what;
        std::vector<uint8_t> rec;
        size_t size;  // bytes handed over; 0: the whole record
        size_t offset;
    };
    const size_t h = IPFW_RULE_HEADER;
    const Row rows[] = {
        {"a log opening the action part",
         rule(100, 0, 2, {insn(O_IP_SRC, 2), ip("10.0.0.5"), insn(O_LOG, 3), 5, 0, insn(O_COUNT, 1)}), 0,
         h + 8},
        {"a log first of all", rule(100, 0, 0, {insn(O_LOG, 3), 5, 0, insn(O_COUNT, 1)}), 0, h},
        {"no log", pipe_from(100, 0, 1, "10.0.0.5"), 0, 0},
        {"a log before the action part", rule(100, 0, 3, {insn(O_LOG, 3), 5, 0, insn(O_COUNT, 1)}), 0, 0},
        {"act_ofs inside an instruction, on a word that reads as a log",
         rule(100, 0, 1, {insn(O_IP_SRC_MASK, 3), insn(O_LOG, 3), 5, insn(O_COUNT, 1)}), 0, h + 4},
        {"a log cut short", rule(100, 0, 0, {insn(O_LOG, 3), 5, 0, insn(O_COUNT, 1)}), h + 8, 0},
        {"act_ofs past the record", rule(100, 0, 9, {insn(O_LOG, 3), 5, 0, insn(O_COUNT, 1)}), 0, 0},
        {"only a header", rule(100, 0, 0, {}), 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> rec(r.rec.begin(),
                                 r.rec.begin() + static_cast<long>(r.size ? r.size : r.rec.size()));
        rec.shrink_to_fit();
        EXPECT_EQ(ipfw_rule_log_offset(rec.data(), rec.size()), r.offset);
        EXPECT_EQ(rule_log(rec.data(), rec.size()).has_value(), r.offset != 0);
        std::optional<RuleInsn> log = rule_view_decode(rec).log();
        ASSERT_EQ(log.has_value(), r.offset != 0);
        if (log) {
            EXPECT_EQ(log->offset(), r.offset);
            EXPECT_EQ(log->opcode, O_LOG);
            EXPECT_EQ(log->as<ipfw_insn_log>()->max_log, 5u);
        }
    }
    EXPECT_EQ(ipfw_rule_log_offset(nullptr, 0), 0u);
}

// The walk that reads only the headers of a dump finds the records rule_view_dump decodes, with
// their headers read in full.
TEST(RuleView, TheHeaderWalkOfADumpFindsTheSameRecords) {
    std::vector<uint8_t> dump;
    uint64_t bytes = 1000;
    for (uint16_t num : {uint16_t{100}, uint16_t{100}, uint16_t{200}, IPFW_DEFAULT_RULE}) {
        RuleRecord r{
            .rulenum = num, .set = static_cast<uint8_t>(num % 31), .pcnt = bytes / 100, .bcnt = bytes++};
        std::vector<uint8_t> b = r.add(O_IP_SRC, 0, {ip("10.0.0.5")}).add(O_COUNT).bytes();
        dump.insert(dump.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> dynamic(sizeof(ipfw_dyn_rule), 0xab);
    dump.insert(dump.end(), dynamic.begin(), dynamic.end());
    const size_t one = ipfw_rulesize(3);
    for (size_t cut : {dump.size(), 4 * one, 2 * one + 10, one, size_t{0}}) {
        SCOPED_TRACE(cut);
        std::span<const uint8_t> d(dump.data(), cut);
        std::vector<RuleView> views = rule_view_dump(d);
        std::vector<std::pair<std::span<const uint8_t>, RuleHeader>> seen;
        rule_dump_each(
            d, [&seen](std::span<const uint8_t> rec, const RuleHeader& h) { seen.emplace_back(rec, h); });
        EXPECT_EQ(seen.size(), std::min<size_t>(4, cut / one));
        ASSERT_EQ(seen.size(), views.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first.data(), dump.data() + i * one);
            EXPECT_EQ(seen[i].first.size(), one);
            EXPECT_EQ(seen[i].second.rulenum, views[i].header.rulenum);
            EXPECT_EQ(seen[i].second.set, views[i].header.rulenum % 31);
            EXPECT_EQ(seen[i].second.bcnt, 1000 + i);
            EXPECT_EQ(seen[i].second.pcnt, 10u);
            EXPECT_EQ(views[i].count(), 2u);
        }
    }
}

// The two-word range of a view's instructions walks what the view walks, and only that.
TEST(RuleView, TheInstructionsAloneWalkAsTheView) {
    auto whole =
        rule(100, 2, 2, {insn(O_IP_SRC, 2), ip("10.0.0.5"), insn(O_LOG, 3), 5, 0, insn(O_PIPE, 1, 1)});
    auto cut = std::vector<uint8_t>(whole.begin(), whole.end() - 4);
    struct Row {
        const std::vector<uint8_t>* rec;
        std::vector<int> opcodes;
        std::vector<int> words;
    };
    const Row rows[] = {{&whole, {O_IP_SRC, O_LOG, O_PIPE}, {0, 2, 5}}, {&cut, {O_IP_SRC, O_LOG}, {0, 2}}};
    for (const Row& r : rows) {
        RuleView v = rule_view_decode(*r.rec);
        RuleInsns only = v.instructions();
        std::vector<int> opcodes, words;
        for (const RuleInsn& in : only) {
            opcodes.push_back(in.opcode);
            words.push_back(in.word);
        }
        EXPECT_EQ(opcodes, r.opcodes);
        EXPECT_EQ(words, r.words);
        EXPECT_TRUE(only.begin() == v.begin());
        EXPECT_TRUE(only.end() == v.end());
    }
}

}  // namespace

namespace {

// A comment's bytes are the record's; one that is no UTF-8 used to make the state throw, which
// took a served host down with it.
TEST(SimState, ACommentThatIsNoUtf8IsShownWithReplacementCharacters) {
    SimHost h;
    auto r = rule(100, 0, 2, {insn(O_NOP, 2), 0x434241ff, insn(O_COUNT, 1)});
    ASSERT_EQ(add(h, r), 0);
    std::string s;
    ASSERT_EQ(h.state(&s), 0);
    auto j = nlohmann::json::parse(s);
    EXPECT_EQ(j["rules"][0]["insns"][0]["args"]["comment"],
              "\xef\xbf\xbd"
              "ABC");
    std::string one = sim_decode_rule_json(r.data(), r.size());
    EXPECT_NE(one.find("\"comment\":\"\xef\xbf\xbd"
                       "ABC\""),
              std::string::npos)
        << one;
}

}  // namespace
