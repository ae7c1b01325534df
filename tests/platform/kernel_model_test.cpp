// The kernel model over a data plane of the test's own: what it hands down for each socket
// option, that dumps carry the data plane's counters, that a refused change leaves the model as
// it was, and that a kernel changed under the model (its generation moved) is read again.
#include "platform/model/kernel_model.h"
#include "platform/sim/dataplane.h"
#include "tests/platform/records_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

using namespace trelk;

using namespace rec;
using NumSet = std::vector<std::pair<int, int>>;

namespace {

// A kernel held in a KernelImage, as another platform's kernel would hold it: every change is
// applied to the image, so that load() gives back what was made, and is written to a log.
class FakeDataPlane : public DataPlane {
public:
    KernelImage image;
    // Moves by one in changed() for the model's own changes; tests bump it by hand to play another
    // writer.
    uint64_t gen = 1;
    int loads = 0;
    // Ids given out here start at 1000, clear of the small ones (7, 8, 9, 77) that tests pick for
    // another writer's rules, so a logged id tells who made the rule.
    RuleId next_id = 1000;
    // Kept apart from the image and keyed by rule id. A rule that no test gave counters reads as
    // zeros, because operator[] makes the missing entry.
    std::map<RuleId, RuleCounters> counters;
    // Methods write here only after gate() has let the change through, so a refused change leaves
    // no line and an empty log means nothing was accepted.
    std::vector<std::string> log;
    // Runs before a change is taken; a non-zero answer refuses the change with it.
    std::function<int()> before_change;

    uint64_t generation() override { return gen; }
    int load(KernelImage* out) override {
        ++loads;
        *out = image;
        return 0;
    }
    // Places the rule right after `after`, or at the front when that is NO_RULE, which the log
    // prints as 0. `before` plays no part in the placement and is only logged, so that tests can
    // check both neighbours the model named. A given `after` must be in the image.
    int rule_add(const uint8_t* rec, size_t size, RuleId after, RuleId before, RuleId* id) override {
        if (int e = gate()) return e;
        // The position is looked up after gate(), because the hook may itself insert into
        // image.rules, and that would invalidate an iterator taken earlier.
        auto pos = image.rules.begin();
        if (after != NO_RULE) pos = std::next(find(after));
        *id = next_id++;
        image.rules.insert(pos, {*id, std::vector<uint8_t>(rec, rec + size)});
        log.push_back("add " + std::to_string(rec_get<uint16_t>(rec, offsetof(ip_fw, rulenum))) + " after " +
                      std::to_string(after) + " before " + std::to_string(before));
        return changed();
    }
    int rules_delete(std::span<const RuleId> ids) override {
        if (int e = gate()) return e;
        std::string l = "delete";
        for (RuleId id : ids) {
            // Looked up afresh for each id, since an erase shifts the vector and invalidates
            // iterators behind it.
            image.rules.erase(find(id));
            l += " " + std::to_string(id);
        }
        log.push_back(l);
        return changed();
    }
    int rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) override {
        if (int e = gate()) return e;
        std::string l = "move";
        for (const auto& [id, set] : moves) {
            // Only the set byte inside the stored record is patched; the rule keeps its id and its
            // place in the order.
            find(id)->rec[offsetof(ip_fw, set)] = set;
            l += " " + std::to_string(id) + ">" + std::to_string(set);
        }
        log.push_back(l);
        return changed();
    }
    int sets_disable(uint32_t mask) override {
        if (int e = gate()) return e;
        image.disabled_sets = mask;
        log.push_back("disable " + std::to_string(mask));
        return changed();
    }
    int counters_zero(std::span<const RuleId> ids, bool log_only) override {
        if (int e = gate()) return e;
        std::string l = log_only ? "resetlog" : "zero";
        for (RuleId id : ids) l += " " + std::to_string(id);
        log.push_back(l);
        // Plain 0 rather than changed(): no rule, pipe or table is different, so the generation
        // stands and the model has no cause to reload.
        return 0;
    }
    // Does not pass through gate(), so dumps still work while a test has changes refused.
    int counters_read(std::span<const RuleId> ids, RuleCounters* out) override {
        for (size_t i = 0; i < ids.size(); ++i) out[i] = counters[ids[i]];
        return 0;
    }
    // Reads, zeroes and, with `remove`, erases in one call behind one gate(), so a refusal comes
    // before the first counter is touched. The generation moves only when rules are erased;
    // zeroing alone leaves it.
    int counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) override {
        if (int e = gate()) return e;
        std::string l = remove ? "take delete" : "take";
        for (size_t i = 0; i < ids.size(); ++i) {
            out[i] = counters[ids[i]];
            counters[ids[i]] = RuleCounters{};
            l += " " + std::to_string(ids[i]);
            if (remove) image.rules.erase(find(ids[i]));
        }
        log.push_back(l);
        return remove ? changed() : 0;
    }
    int pipe_configure(const dn_pipe& p) override {
        if (int e = gate()) return e;
        // Configuring an existing number replaces it: the old pipe goes first, so the image holds
        // one pipe for a number.
        std::erase_if(image.pipes, [&](const dn_pipe& q) { return q.pipe_nr == p.pipe_nr; });
        image.pipes.push_back(p);
        log.push_back("pipe " + std::to_string(p.pipe_nr));
        return changed();
    }
    int pipe_delete(int32_t nr) override {
        if (int e = gate()) return e;
        std::erase_if(image.pipes, [&](const dn_pipe& q) { return q.pipe_nr == nr; });
        log.push_back("pipe delete " + std::to_string(nr));
        return changed();
    }
    int queue_configure(const dn_flow_set& fs) override {
        if (int e = gate()) return e;
        image.queues.push_back(fs);
        log.push_back("queue " + std::to_string(fs.fs_nr) + " on " + std::to_string(fs.parent_nr));
        return changed();
    }
    int queue_delete(uint16_t nr) override {
        if (int e = gate()) return e;
        log.push_back("queue delete " + std::to_string(nr));
        return changed();
    }
    int shaper_flush() override {
        if (int e = gate()) return e;
        image.pipes.clear();
        image.queues.clear();
        log.push_back("shaper flush");
        return changed();
    }
    int table_add(const TableEntry& e) override {
        if (int r = gate()) return r;
        image.table_entries.push_back(e);
        log.push_back("table " + std::to_string(e.tbl) + " add " + std::to_string(e.addr) + "/" +
                      std::to_string(e.masklen) + "=" + std::to_string(e.value));
        return changed();
    }
    int table_delete(const TableEntry& e) override {
        if (int r = gate()) return r;
        log.push_back("table " + std::to_string(e.tbl) + " delete");
        return changed();
    }
    int table_flush(uint16_t tbl) override {
        if (int e = gate()) return e;
        log.push_back("table " + std::to_string(tbl) + " flush");
        return changed();
    }
    // Traffic of the pipes and queues, and how often it was asked for.
    std::vector<FlowStats> flows;
    int flow_reads = 0;
    int flow_stats(std::vector<FlowStats>* out) override {
        // Counted so that a test can prove a dump was answered without asking for traffic.
        ++flow_reads;
        *out = flows;
        return 0;
    }
    int sysctl_changed(const std::string& name, int value) override {
        if (int e = gate()) return e;
        // The gate applies to any sysctl, so any can be refused, but only this one is logged. The
        // generation does not move.
        if (name == "net.inet.ip.fw.one_pass") log.push_back("one_pass " + std::to_string(value));
        return 0;
    }

    // Finds the nth rule with this number, counting from 0 in image order. nth is decremented only
    // on a matching number: with rules 100, 100, 200, id_of(100, 1) passes the first 100 as nth
    // goes from 1 to 0 and returns the second. NO_RULE when there are too few.
    RuleId id_of(uint16_t num, size_t nth = 0) const {
        for (const auto& r : image.rules)
            if (rec_get<uint16_t>(r.rec.data(), offsetof(ip_fw, rulenum)) == num && nth-- == 0) return r.id;
        return NO_RULE;
    }

private:
    // Gives end() for an unknown id. The callers use the result unchecked, so the ids handed down
    // must be in the image.
    std::vector<KernelImage::Rule>::iterator find(RuleId id) {
        return std::find_if(image.rules.begin(), image.rules.end(),
                            [id](const KernelImage::Rule& r) { return r.id == id; });
    }
    // 0 lets the change go on; anything else is the errno value that the calling method returns at
    // once, before it alters the image or the log.
    int gate() { return before_change ? before_change() : 0; }
    int changed() {
        ++gen;
        return 0;
    }
};

// Packs the one-word argument: command in the top byte, set in the next, number in the low 16
// bits. word(5, 2, 100) is 0x05020064.
uint32_t word(uint8_t cmd, uint8_t set, uint16_t num) {
    return uint32_t(cmd) << 24 | uint32_t(set) << 16 | num;
}

int set_word(KernelModel& m, int opt, uint32_t w) { return m.set(opt, &w, sizeof w); }

// Trimmed to the length the call reports, so that two dumps can be compared whole with ==. The 64
// KiB buffer has to be large enough for the test's rules.
std::vector<uint8_t> whole_dump(KernelModel& m) {
    std::vector<uint8_t> buf(1 << 16);
    socklen_t len = static_cast<socklen_t>(buf.size());
    EXPECT_EQ(m.get(IP_FW_GET, buf.data(), &len), 0);
    buf.resize(len);
    return buf;
}

std::string last(const FakeDataPlane& dp) { return dp.log.empty() ? "" : dp.log.back(); }

}  // namespace

TEST(KernelModel, AnEmptyDataPlaneIsGivenTheDefaultRuleAndEveryRuleGoesInKernelOrder) {
    FakeDataPlane dp;
    KernelModel m(dp);
    ASSERT_EQ(dp.image.rules.size(), 1u);
    // The constructor hands down the sysctl value first, then the default rule, which has no
    // neighbour on either side: both are NO_RULE, hence the two zeros.
    EXPECT_EQ(dp.log, (std::vector<std::string>{"one_pass 1", "add 65535 after 0 before 0"}));
    RuleId dflt = dp.id_of(65535);

    ASSERT_EQ(add(m, count_all(200)), 0);
    EXPECT_EQ(last(dp), "add 200 after 0 before " + std::to_string(dflt));
    ASSERT_EQ(add(m, count_all(100)), 0);
    RuleId r200 = dp.id_of(200);
    EXPECT_EQ(last(dp), "add 100 after 0 before " + std::to_string(r200));
    ASSERT_EQ(add(m, count_all(100)), 0);  // a second 100 goes after the first
    EXPECT_EQ(last(dp), "add 100 after " + std::to_string(dp.id_of(100)) + " before " + std::to_string(r200));
    // The default rule sits in set 31, and the two rules numbered 100 keep the order in which they
    // were added.
    EXPECT_EQ(numbers(m), (NumSet{{100, 0}, {100, 0}, {200, 0}, {65535, 31}}));
    // The default rule and three adds took the generation from 1 to 5, yet the one load is the
    // constructor's: the model has to account for the steps its own changes cause.
    EXPECT_EQ(dp.loads, 1) << "the model's own changes never make it reload";
}

TEST(KernelModel, SetCommandsFlushAndZeroingAreHandedDownByRule) {
    // Rules 100/1, 100/2, 200/1, 300/3 and the default rule; each case starts from them.
    struct Case {
        // The option decides how the word is read. For IP_FW_DEL, commands 0 and 5 pick rules by
        // number and by number within a set, 1 picks a set, 2 and 3 move a rule or a set, and 4
        // swaps two sets; 1, 3 and 4 carry a set in the low 16 bits. For IP_FW_ZERO and
        // IP_FW_RESETLOG, command 1 takes the set from the set byte, and number 0 there means any
        // number. Flush spares the default rule, while zeroing without an argument includes it.
        int opt;
        uint32_t arg;      // ~0u: no argument
        std::string want;  // with %100a %100b %200 %300 %dflt for the rules' names
    } cases[] = {
        {IP_FW_DEL, word(0, 0, 100), "delete %100a %100b"},
        {IP_FW_DEL, word(1, 0, 1), "delete %100a %200"},
        {IP_FW_DEL, word(5, 2, 100), "delete %100b"},
        {IP_FW_DEL, word(2, 7, 200), "move %200>7"},
        {IP_FW_DEL, word(3, 5, 1), "move %100a>5 %200>5"},
        {IP_FW_DEL, word(4, 3, 1), "move %100a>3 %200>3 %300>1"},
        {IP_FW_FLUSH, ~0u, "delete %100a %100b %200 %300"},
        {IP_FW_ZERO, ~0u, "zero %100a %100b %200 %300 %dflt"},
        {IP_FW_ZERO, word(0, 0, 100), "zero %100a %100b"},
        {IP_FW_ZERO, word(1, 1, 0), "zero %100a %200"},
        {IP_FW_RESETLOG, word(1, 2, 100), "resetlog %100b"},
    };
    for (const auto& c : cases) {
        // A fresh data plane and model for each case, since most cases delete or move the rules
        // the next one needs.
        FakeDataPlane dp;
        KernelModel m(dp);
        ASSERT_EQ(add(m, count_all(100, 1)), 0);
        ASSERT_EQ(add(m, count_all(100, 2)), 0);
        ASSERT_EQ(add(m, count_all(200, 1)), 0);
        ASSERT_EQ(add(m, count_all(300, 3)), 0);
        // The ids exist only once the rules are added, so the placeholders are filled in here. The
        // replacement is all digits and cannot contain a key again, which ends the inner loop.
        std::string want = c.want;
        for (auto [key, id] : {std::pair<std::string, RuleId>{"%100a", dp.id_of(100)},
                               {"%100b", dp.id_of(100, 1)},
                               {"%200", dp.id_of(200)},
                               {"%300", dp.id_of(300)},
                               {"%dflt", dp.id_of(65535)}})
            for (size_t p; (p = want.find(key)) != std::string::npos;)
                want.replace(p, key.size(), std::to_string(id));
        // The ~0u marker turns into a null pointer with length 0, the form for a call without an
        // argument.
        int rc = c.arg == ~0u ? m.set(c.opt, nullptr, 0) : set_word(m, c.opt, c.arg);
        ASSERT_EQ(rc, 0) << c.want;
        EXPECT_EQ(last(dp), want);
    }
}

TEST(KernelModel, ADumpCarriesTheCountersAndLogBudgetTheDataPlaneCounted) {
    FakeDataPlane dp;
    KernelModel m(dp);
    // The log instruction is three words long: its header, a limit of 10, and a remaining budget
    // of 0 that the dump has to overwrite.
    ASSERT_EQ(add(m, rule(100, 0, 0, {insn(O_LOG, 3), 10, 0, insn(O_COUNT, 1)})), 0);
    // Packets, bytes, time of last match and log budget left, in that order, as the checks below
    // read them back.
    dp.counters[dp.id_of(100)] = {5, 500, 77, 3};
    dp.counters[dp.id_of(65535)] = {9, 900, 78, 0};
    std::vector<uint8_t> d = whole_dump(m);
    auto e = walk(d.data(), d.size());
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].pcnt, 5u);
    EXPECT_EQ(e[0].bcnt, 500u);
    EXPECT_EQ(rec_get<uint32_t>(d.data(), offsetof(ip_fw, timestamp)), 77u);
    // The rule is the first in the dump, so its first instruction starts at IPFW_RULE_HEADER. The
    // limit stays at the configured 10 while the remaining budget is the data plane's 3.
    EXPECT_EQ(rec_get<uint32_t>(d.data(), IPFW_RULE_HEADER + offsetof(ipfw_insn_log, max_log)), 10u);
    EXPECT_EQ(rec_get<uint32_t>(d.data(), IPFW_RULE_HEADER + offsetof(ipfw_insn_log, log_left)), 3u);
    EXPECT_EQ(e[1].pcnt, 9u);
    // Compares a single byte of the packet counter, enough for a count of 9 on a little-endian
    // host.
    EXPECT_EQ(m.snapshot().rules[1][offsetof(ip_fw, pcnt)], 9) << "the readout asks the data plane too";
}

TEST(KernelModel, ARefusedChangeLeavesTheModelAsItWas) {
    FakeDataPlane dp;
    KernelModel m(dp);
    ASSERT_EQ(add(m, count_all(100)), 0);
    auto before = whole_dump(m);
    // Refuses whatever passes through gate(). Loads and counter reads do not, so the dump below
    // can still be compared with the earlier one.
    dp.before_change = [] { return EOPNOTSUPP; };

    // Cleared first, so that a value left over from an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(add(m, count_all(200)), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(set_word(m, IP_FW_DEL, word(0, 0, 100)), -1);
    // Two words instead of one make this a request about whole sets, given as bit masks; bit 4
    // stands for set 4.
    uint32_t masks[2] = {1u << 4, 0};
    EXPECT_EQ(m.set(IP_FW_DEL, masks, sizeof masks), -1);
    EXPECT_EQ(whole_dump(m), before) << "no rule added or deleted, no set disabled";

    dn_pipe p{};
    p.pipe_nr = 3;
    EXPECT_EQ(m.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ipfw_table_entry t{};
    t.tbl = 1;
    t.masklen = 32;
    EXPECT_EQ(m.set(IP_FW_TABLE_ADD, &t, sizeof t), -1);
    int zero = 0;
    EXPECT_EQ(m.sysctl("net.inet.ip.fw.one_pass", nullptr, nullptr, &zero, sizeof zero), -1);

    dp.before_change = nullptr;
    KernelSnapshot s = m.snapshot();
    EXPECT_TRUE(s.pipes.empty());
    EXPECT_TRUE(s.table_entries.empty());
    // Still the value handed down at construction: the refused 0 was not kept.
    EXPECT_EQ(s.sysctls["net.inet.ip.fw.one_pass"], 1);
    // Once the data plane takes changes again, the same calls go through.
    EXPECT_EQ(m.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    EXPECT_EQ(m.set(IP_FW_TABLE_ADD, &t, sizeof t), 0);
    EXPECT_EQ(m.snapshot().pipes.size(), 1u);
}

TEST(KernelModel, AKernelChangedUnderTheModelIsReadAgainBeforeTheNextCall) {
    FakeDataPlane dp;
    KernelModel m(dp);
    ASSERT_EQ(add(m, count_all(100)), 0);
    ASSERT_EQ(dp.loads, 1);

    // Another writer replaces the rules, disables set 2, configures a pipe and fills a table.
    KernelImage other;
    other.rules.push_back({7, rule(300, 2, 0, {insn(O_COUNT, 1)})});
    other.rules.push_back({8, rule(400, 0, 2, {insn(O_IP_SRC, 2), ip("10.0.0.5"), insn(O_PIPE, 1, 3)})});
    // The default rule is last in the image, so back() finds it. It goes in under a new id, 9, as
    // another writer would have made it.
    other.rules.push_back({9, dp.image.rules.back().rec});  // the default rule
    other.disabled_sets = 1u << 2;
    dn_pipe p{};
    p.pipe_nr = 3;
    p.bandwidth = 512000;
    other.pipes.push_back(p);
    other.table_entries.push_back({5, 24, 0x0a000100, 42});
    dp.image = other;
    dp.counters[8] = {4, 400, 0, 0};
    // The replaced image alone tells the model nothing; this step is what makes it load again on
    // the next call.
    ++dp.gen;

    std::vector<uint8_t> d = whole_dump(m);
    auto e = walk(d.data(), d.size());
    EXPECT_EQ(dp.loads, 2);
    ASSERT_EQ(e.size(), 3u);
    // The last field is the mask of disabled sets, and it comes with both rules, also with 400,
    // which is in set 0 and not disabled. Rule 300 shows zeros because only id 8 was given
    // counters.
    EXPECT_EQ(e[0], (Entry{300, 2, 0, 0, 1u << 2}));
    EXPECT_EQ(e[1], (Entry{400, 0, 4, 400, 1u << 2}));
    EXPECT_EQ(e[2].rulenum, 65535);

    // The same word carries the table number in and the entry count out.
    uint32_t tbl = 5;
    socklen_t len = sizeof tbl;
    ASSERT_EQ(m.get(IP_FW_TABLE_GETSIZE, &tbl, &len), 0);
    EXPECT_EQ(tbl, 1u);
    dn_pipe got{};
    len = sizeof got;
    ASSERT_EQ(m.get(IP_DUMMYNET_GET, &got, &len), 0);
    EXPECT_EQ(got.bandwidth, 512000);

    // The model goes on from what it read: rule 350 goes between the other writer's rules, and
    // its own deletion of 400 names the other writer's rule.
    ASSERT_EQ(add(m, count_all(350)), 0);
    EXPECT_EQ(last(dp), "add 350 after 7 before 8");
    ASSERT_EQ(set_word(m, IP_FW_DEL, word(0, 0, 400)), 0);
    EXPECT_EQ(last(dp), "delete 8");
    EXPECT_EQ(numbers(m), (NumSet{{300, 2}, {350, 0}, {65535, 31}}));
    EXPECT_EQ(dp.loads, 2) << "nothing moved since";
}

// The shaper's dump without its traffic: the same pipe and flow-set records, each with no flow
// queue after it, and the data plane is not asked what went through them.
TEST(KernelModel, TheConfigurationDumpIsTheShapersDumpWithoutItsFlowQueues) {
    FakeDataPlane dp;
    KernelModel m(dp);
    dn_pipe p{};
    p.pipe_nr = 3;
    p.bandwidth = 512000;
    ASSERT_EQ(m.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    dn_pipe q{};
    // A pipe and a flow set go through the same option. Here pipe_nr stays 0 and fs.fs_nr is set,
    // which makes it a flow set, attached to pipe 3.
    q.fs.fs_nr = 7;
    q.fs.parent_nr = 3;
    q.fs.weight = 5;
    ASSERT_EQ(m.set(IP_DUMMYNET_CONFIGURE, &q, sizeof q), 0);
    FlowStats pipe_flow;
    pipe_flow.nr = 3;
    pipe_flow.bytes = 1234;
    FlowStats queue_flow;
    queue_flow.queue = true;
    queue_flow.nr = 7;
    queue_flow.src = htonl(0x0a000005);
    queue_flow.packets = 2;
    // One flow for pipe 3 and two for flow set 7; the `queue` flag tells which kind of number `nr`
    // is.
    dp.flows = {pipe_flow, queue_flow, queue_flow};

    auto get = [&](int opt) {
        std::vector<uint8_t> buf(8192);
        socklen_t len = static_cast<socklen_t>(buf.size());
        EXPECT_EQ(m.get(opt, buf.data(), &len), 0);
        buf.resize(len);
        return buf;
    };
    const std::vector<uint8_t> full = get(IP_DUMMYNET_GET);
    EXPECT_EQ(dp.flow_reads, 1);
    // Each configuration record is followed by its own flow queues: the pipe with one, then the
    // flow set with two.
    ASSERT_EQ(full.size(),
              sizeof(dn_pipe) + sizeof(dn_flow_queue) + sizeof(dn_flow_set) + 2 * sizeof(dn_flow_queue));
    const std::vector<uint8_t> conf = get(IP_DUMMYNET_GET_CONFIG);
    EXPECT_EQ(dp.flow_reads, 1) << "the configuration reads no traffic";
    ASSERT_EQ(conf.size(), sizeof(dn_pipe) + sizeof(dn_flow_set));

    // Copied out rather than cast, as the byte buffer promises no alignment for these structs.
    dn_pipe fp, cp;
    std::memcpy(&fp, full.data(), sizeof fp);
    std::memcpy(&cp, conf.data(), sizeof cp);
    EXPECT_EQ(fp.fs.rq_elements, 1);
    EXPECT_EQ(cp.fs.rq_elements, 0);
    // The count of flow queues is the one field meant to differ. Once it is levelled, the rest can
    // be compared byte for byte.
    fp.fs.rq_elements = 0;
    EXPECT_EQ(std::memcmp(&fp, &cp, sizeof fp), 0) << "the pipe's record as the full dump has it";
    dn_flow_set ff, cf;
    // In the full dump the flow set comes after the pipe and the pipe's one flow queue; in the
    // configuration dump it comes straight after the pipe.
    std::memcpy(&ff, full.data() + sizeof(dn_pipe) + sizeof(dn_flow_queue), sizeof ff);
    std::memcpy(&cf, conf.data() + sizeof(dn_pipe), sizeof cf);
    EXPECT_EQ(ff.rq_elements, 2);
    EXPECT_EQ(cf.rq_elements, 0);
    EXPECT_EQ(cf.fs_nr, 7);
    EXPECT_EQ(cf.parent_nr, 3);
    ff.rq_elements = 0;
    EXPECT_EQ(std::memcmp(&ff, &cf, sizeof ff), 0) << "the flow set's record as the full dump has it";

    // Cut short as the full dump is: the buffer is filled, which tells the caller to grow it.
    std::vector<uint8_t> small(sizeof(dn_pipe) - 4);
    socklen_t len = static_cast<socklen_t>(small.size());
    ASSERT_EQ(m.get(IP_DUMMYNET_GET_CONFIG, small.data(), &len), 0);
    // A short buffer is no error here: the call returns 0, and a length equal to the buffer's size
    // is the only sign that there may be more.
    EXPECT_EQ(len, small.size());
}

// The ranged configuration dump: the pipes and flow sets numbered lo..hi, each record as the whole
// configuration dump has it; a malformed request is refused.
TEST(KernelModel, TheRangedConfigurationDumpHoldsOnlyTheNumbersAsked) {
    FakeDataPlane dp;
    KernelModel m(dp);
    for (int nr : {2, 3, 9}) {
        dn_pipe p{};
        p.pipe_nr = nr;
        p.bandwidth = 1000 * nr;
        ASSERT_EQ(m.set(IP_DUMMYNET_CONFIGURE, &p, sizeof p), 0);
    }
    // Flow set 3 shares its number with pipe 3, which shows that the range is applied to both
    // kinds separately.
    for (int nr : {3, 4}) {
        dn_pipe q{};
        q.fs.fs_nr = nr;
        q.fs.parent_nr = 9;
        ASSERT_EQ(m.set(IP_DUMMYNET_CONFIGURE, &q, sizeof q), 0);
    }
    // pipes and flow sets, by number, of an answer.
    auto ranged = [&](uint32_t lo, uint32_t hi, int* rc) {
        std::vector<uint8_t> buf(8192);
        // The request travels in the first eight bytes of the buffer that the answer then
        // overwrites.
        const uint32_t words[2] = {lo, hi};
        std::memcpy(buf.data(), words, sizeof words);
        socklen_t len = static_cast<socklen_t>(buf.size());
        *rc = m.get(IP_DUMMYNET_GET_CONFIG_RANGE, buf.data(), &len);
        std::vector<std::pair<char, int>> out;
        // Steps from record to record, telling the kinds apart by the first word and advancing by
        // that kind's size. A failed call is not walked, because the buffer then holds no answer.
        for (size_t off = 0; *rc == 0 && off + sizeof(uint32_t) <= len;) {
            uint32_t kind;
            std::memcpy(&kind, buf.data() + off, sizeof kind);
            if (kind == DN_IS_PIPE) {
                dn_pipe p;
                std::memcpy(&p, buf.data() + off, sizeof p);
                out.emplace_back('p', p.pipe_nr);
                off += sizeof p;
            } else {
                dn_flow_set f;
                std::memcpy(&f, buf.data() + off, sizeof f);
                out.emplace_back('q', f.fs_nr);
                off += sizeof f;
            }
        }
        return out;
    };
    using Got = std::vector<std::pair<char, int>>;
    int rc = -1;
    EXPECT_EQ(ranged(3, 4, &rc), (Got{{'p', 3}, {'q', 3}, {'q', 4}}));
    EXPECT_EQ(rc, 0);
    // Pipes come first, then flow sets, both in ascending number.
    EXPECT_EQ(ranged(0, 65535, &rc), (Got{{'p', 2}, {'p', 3}, {'p', 9}, {'q', 3}, {'q', 4}}));
    // A range that matches nothing is a success with an empty answer, unlike the reversed range
    // below.
    EXPECT_EQ(ranged(5, 8, &rc), Got{});
    EXPECT_EQ(rc, 0);
    // Flow sets 3 and 4 hang on pipe 9 but are left out: the range looks at a record's own number,
    // not its parent's.
    EXPECT_EQ(ranged(9, 9, &rc), (Got{{'p', 9}}));
    errno = 0;
    ranged(4, 3, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EINVAL) << "lo above hi";
    // Four bytes hold only one of the two range words.
    std::vector<uint8_t> shortbuf(4);
    socklen_t len = static_cast<socklen_t>(shortbuf.size());
    errno = 0;
    EXPECT_EQ(m.get(IP_DUMMYNET_GET_CONFIG_RANGE, shortbuf.data(), &len), -1);
    EXPECT_EQ(errno, EINVAL) << "no room for the range";
    EXPECT_EQ(dp.flow_reads, 0) << "the configuration reads no traffic";
}

TEST(KernelModel, AChangeRefusedBecauseTheKernelMovedIsRunAgainOnWhatItReads) {
    FakeDataPlane dp;
    KernelModel m(dp);
    RuleId dflt = dp.id_of(65535);
    // Between the model's check and its change another writer adds a rule 100 of its own.
    int refusals = 0;
    // Counts the calls of the hook, not only the refusals: the first inserts the foreign rule and
    // answers EAGAIN, the second lets the change through, so the count ends at 2.
    dp.before_change = [&] {
        if (refusals++ > 0) return 0;
        dp.image.rules.insert(dp.image.rules.begin(), {77, count_all(100, 4)});
        // Moves together with the refusal, so that the second try loads the image holding rule 77.
        ++dp.gen;
        return EAGAIN;
    };
    auto r = count_all(100);
    ASSERT_EQ(add(m, r), 0);
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(dp.loads, 2);
    // The neighbours are worked out anew on the second try. Those from the first would have put
    // the rule at the front, ahead of the other writer's 100.
    EXPECT_EQ(last(dp), "add 100 after 77 before " + std::to_string(dflt)) << "after the other writer's 100";
    EXPECT_EQ(numbers(m), (NumSet{{100, 4}, {100, 0}, {65535, 31}}));

    // A kernel that keeps moving: the call gives up with EAGAIN after a few tries.
    dp.before_change = [&] {
        // Each try finds the generation moved once more, so reading again cannot help and the
        // retries have to be bounded.
        ++dp.gen;
        return EAGAIN;
    };
    errno = 0;
    EXPECT_EQ(add(m, count_all(200)), -1);
    EXPECT_EQ(errno, EAGAIN);
    dp.before_change = nullptr;
    EXPECT_EQ(numbers(m), (NumSet{{100, 4}, {100, 0}, {65535, 31}}));
}

TEST(KernelModel, AModelStartedOnAProgrammedDataPlaneFindsItsRulesAndCounters) {
    // As a restarted daemon finds the kernel its predecessor programmed.
    SimDataPlane dp;
    {
        // The first model is gone before the second is built, while the data plane outlives both,
        // so what the second knows can only come from the data plane.
        KernelModel first(dp);
        ASSERT_EQ(add(first, pipe_from(100, 1, 2, "10.0.0.5")), 0);
        ipfw_table_entry t{};
        t.tbl = 3;
        t.addr = ip("10.1.0.0");
        t.masklen = 16;
        t.value = 9;
        ASSERT_EQ(first.set(IP_FW_TABLE_ADD, &t, sizeof t), 0);
        SimPacket p;
        p.src = "10.0.0.5";
        p.dst = "192.0.2.1";
        p.bytes = 60;
        std::string v;
        ASSERT_EQ(dp.inject(p, &v, nullptr), 0);
        ASSERT_EQ(v, "pipe 2");
    }
    KernelModel second(dp);
    auto e = dump(second);
    ASSERT_EQ(e.size(), 2u);
    // Rule 100 in set 1 with the one packet of 60 bytes injected above: the counts were kept by
    // the data plane, not by the first model.
    EXPECT_EQ(e[0], (Entry{100, 1, 1, 60, 0}));
    EXPECT_EQ(e[1].rulenum, 65535) << "the default rule is found, not added again";
    uint32_t tbl = 3;
    socklen_t len = sizeof tbl;
    ASSERT_EQ(second.get(IP_FW_TABLE_GETSIZE, &tbl, &len), 0);
    EXPECT_EQ(tbl, 1u);
}

namespace {

// IP_FW_GET_RANGE or IP_FW_GET_ZERO_RANGE over [lo, hi] into a buffer of cap bytes; the answer.
std::vector<uint8_t> ranged(KernelModel& m, int opt, uint32_t lo, uint32_t hi, uint32_t flags = 0,
                            size_t cap = 4096, int* rc = nullptr) {
    // The request is lo at byte 0, hi at byte 4 and flags at byte 8, so cap must be at least 8;
    // below 12 the flags are left out.
    std::vector<uint8_t> buf(cap);
    rec_put<uint32_t>(buf.data(), 0, lo);
    rec_put<uint32_t>(buf.data(), 4, hi);
    if (cap >= 12) rec_put<uint32_t>(buf.data(), 8, flags);
    socklen_t len = static_cast<socklen_t>(cap);
    int r = m.get(opt, buf.data(), &len);
    if (rc != nullptr) *rc = r;
    // A failed call gives an empty vector, and so does a range without rules; pass rc to tell them
    // apart.
    buf.resize(r == 0 ? len : 0);
    return buf;
}

}  // namespace

TEST(KernelModel, TakeAnswersTheRangedDumpAndZeroesThoseRulesInOneCall) {
    FakeDataPlane dp;
    KernelModel m(dp);
    // 101 is added twice, so the range 100 to 101 covers three rules.
    for (uint16_t n : {100, 101, 101, 102, 300}) ASSERT_EQ(add(m, count_all(n)), 0);
    RuleId r100 = dp.id_of(100), r101a = dp.id_of(101), r101b = dp.id_of(101, 1), r102 = dp.id_of(102);
    dp.counters[r100] = {1, 10, 5, 0};
    dp.counters[r101a] = {2, 20, 6, 0};
    dp.counters[r101b] = {3, 30, 7, 0};
    dp.counters[dp.id_of(300)] = {4, 40, 8, 0};
    // Taken first, while the counters are still there: this dump only reads, so the take that
    // follows must give the same bytes.
    const std::vector<uint8_t> want = ranged(m, IP_FW_GET_RANGE, 100, 101);
    ASSERT_EQ(walk(want.data(), want.size()).size(), 3u);
    dp.log.clear();

    EXPECT_EQ(ranged(m, IP_FW_GET_ZERO_RANGE, 100, 101), want) << "byte for byte what the ranged dump says";
    EXPECT_EQ(dp.log, (std::vector<std::string>{"take " + std::to_string(r100) + " " + std::to_string(r101a) +
                                                " " + std::to_string(r101b)}))
        << "one data-plane call, only the rules in the range";
    auto again = ranged(m, IP_FW_GET_ZERO_RANGE, 100, 101);
    for (const auto& e : walk(again.data(), again.size())) EXPECT_EQ(e.bcnt, 0u) << e.rulenum;
    // Index 4 in the order 100, 101, 101, 102, 300.
    EXPECT_EQ(dump(m)[4].bcnt, 40u) << "rule 300 lies outside the range and keeps its count";
    EXPECT_EQ(numbers(m).size(), 6u) << "nothing deleted without the flag";

    // With the delete flag the rules read leave the model and the data plane in the same call.
    dp.counters[r102] = {9, 90, 9, 0};
    dp.log.clear();
    auto taken = ranged(m, IP_FW_GET_ZERO_RANGE, 102, 299, IP_FW_TAKE_DELETE);
    EXPECT_EQ(walk(taken.data(), taken.size()), (std::vector<Entry>{{102, 0, 9, 90, 0}}));
    EXPECT_EQ(dp.log, (std::vector<std::string>{"take delete " + std::to_string(r102)}));
    EXPECT_EQ(numbers(m), (NumSet{{100, 0}, {101, 0}, {101, 0}, {300, 0}, {65535, 31}}));
    EXPECT_TRUE(ranged(m, IP_FW_GET_ZERO_RANGE, 102, 299, IP_FW_TAKE_DELETE).empty())
        << "a range that holds nothing answers nothing and is no refusal";
}

TEST(KernelModel, TakeIsAllOrNothing) {
    FakeDataPlane dp;
    KernelModel m(dp);
    for (uint16_t n = 100; n < 110; ++n) ASSERT_EQ(add(m, count_all(n)), 0);
    for (const auto& r : dp.image.rules) dp.counters[r.id] = {1, 100, 1, 0};
    struct Case {
        // Ten rules of 40 bytes need 400, so 64 is too small; 8 bytes hold the range but no flags.
        // The last case fails because its range reaches 65535 with the delete flag set.
        const char* name;
        uint32_t lo, hi, flags;
        size_t cap;
        int err;
    } cases[] = {
        {"answer does not fit", 100, 109, 0, 64, ENOMEM},
        {"buffer without a flags word", 100, 109, 0, 8, EINVAL},
        {"lo above hi", 105, 100, 0, 4096, EINVAL},
        {"unknown flag", 100, 109, 2, 4096, EINVAL},
        {"deleting the default rule", 100, 65535, IP_FW_TAKE_DELETE, 4096, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dp.log.clear();
        std::vector<uint8_t> buf(c.cap);
        rec_put<uint32_t>(buf.data(), 0, c.lo);
        rec_put<uint32_t>(buf.data(), 4, c.hi);
        if (c.cap >= 12) rec_put<uint32_t>(buf.data(), 8, c.flags);
        socklen_t len = static_cast<socklen_t>(c.cap);
        errno = 0;
        EXPECT_EQ(m.get(IP_FW_GET_ZERO_RANGE, buf.data(), &len), -1);
        EXPECT_EQ(errno, c.err);
        if (c.err == ENOMEM) {
            // The length is written even though the call fails, so a caller can retry with a
            // buffer of that size.
            EXPECT_EQ(len, 10u * 40) << "the size the answer needs";
        }
        // A take zeroes what it reads, so these checks must come before the data plane is called;
        // otherwise the counts would be gone without having been delivered.
        EXPECT_TRUE(dp.log.empty()) << "nothing handed down";
    }
    // The data plane refusing the take: nothing read is lost, nothing leaves.
    dp.before_change = [] { return EOPNOTSUPP; };
    int rc = 0;
    ranged(m, IP_FW_GET_ZERO_RANGE, 100, 109, IP_FW_TAKE_DELETE, 4096, &rc);
    EXPECT_EQ(rc, -1);
    dp.before_change = nullptr;
    auto all = ranged(m, IP_FW_GET_RANGE, 100, 109);
    auto e = walk(all.data(), all.size());
    ASSERT_EQ(e.size(), 10u);
    // The 100 bytes set at the start are still on all ten rules, after the five failed requests
    // and the refused take.
    for (const auto& r : e) EXPECT_EQ(r.bcnt, 100u) << r.rulenum;
}
