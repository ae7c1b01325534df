// The nftables session against the running kernel: tables, chains and rules with their user
// data, batches and their per-message answers, named counters counted by real packets, maps and
// the generation number, each in a private network namespace.
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/nft.h"
#include "tests/platform/linux/netns.h"

using namespace trelk;

using namespace nft;
using linuxtest::ip;
using linuxtest::sh;
using linuxtest::sh_out;

namespace {

// Fills n bytes from a seed in steps of 7, wrapping at 256: record(4, 1) gives 1, 8, 15, 22. Since
// 7 shares no factor with 256, no byte value repeats within the first 256, so a shifted or
// truncated record shows up in a comparison, and two seeds give two different records.
Bytes record(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Fixture that joins the private namespace to an open nftables session. The session must be opened
// after the namespace is entered, because a netlink socket stays bound to the network namespace it
// was created in.
class NftTest : public linuxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here. Without this the session would be opened in the namespace the process
        // started in, and the tests would change tables there.
        if (HasFatalFailure()) return;
        ASSERT_EQ(s.open(), 0);
    }
    // The table with the three base chains the daemon uses and one regular chain.
    void make_table() {
        // One batch is enough because the kernel handles its messages in order: the table is there
        // by the time the chains naming it are added. The base chains accept by default, so a
        // test's rules can count traffic without stopping it. "rules" has no hook and sees a
        // packet only through a jump.
        Batch b(s);
        b.add_table();
        b.add_base_chain("forward", Hook::forward, 0, Policy::accept);
        b.add_base_chain("input", Hook::input, 0, Policy::accept);
        b.add_base_chain("output", Hook::output, 0, Policy::accept);
        b.add_chain("rules");
        BatchResult r = b.commit();
        ASSERT_EQ(r.error, 0) << r.message;
    }
    // ping over loopback inside the namespace; the IP bytes of the echo requests it sent.
    uint64_t ping(const char* to, int count, int size, const char* from = nullptr) {
        // Numeric output avoids name lookups, the 0.05 s interval keeps the tests short, and -W 1
        // bounds the wait for a reply that never comes.
        std::string cmd =
            "ping -q -n -c " + std::to_string(count) + " -i 0.05 -W 1 -s " + std::to_string(size);
        // An address given to -I becomes the source of the requests, which lets a test choose the
        // saddr its rules will see.
        if (from) cmd += std::string(" -I ") + from;
        sh(cmd + " " + to);
        // The figure is computed from the arguments, not measured: each request is a 20-byte IPv4
        // header, an 8-byte ICMP header and the payload. Five requests of 100 bytes give 5 * 128 =
        // 640. It is returned whatever the command's exit status was.
        return static_cast<uint64_t>(count) * (20 + 8 + size);
    }
    // One session per test, since the framework builds a new fixture object for each. It is opened
    // in SetUp and not on construction, when the test's namespace does not exist yet.
    Session s;
};

// Matches the echo requests sent to `dst`: meta nfproto ipv4, ip daddr, icmp type echo-request.
std::vector<Expr> echo_requests_to(uint32_t dst) {
    // The table is of the inet family and so sees IPv6 as well, hence the family test before any
    // IPv4 field is read. A comparison that fails ends the rule, so whatever a caller appends,
    // such as a counter, runs only for packets that passed all of these. Register r1 is reloaded
    // for each test, so every load must stay directly ahead of its comparison.
    std::vector<Expr> e = is_ipv4();
    e.push_back(meta(MetaKey::l4proto, Reg::r1));
    e.push_back(cmp(Reg::r1, CmpOp::eq, u8(IPPROTO_ICMP)));
    e.push_back(ip_daddr(Reg::r1));
    e.push_back(cmp(Reg::r1, CmpOp::eq, host32(dst)));  // dst is in network order already
    // The first byte of the transport header is the ICMP type only because the protocol was
    // compared above; in a TCP or UDP packet the same byte belongs to a port.
    e.push_back(payload(PayloadBase::transport, 0, 1, Reg::r1));
    e.push_back(cmp(Reg::r1, CmpOp::eq, u8(8)));
    return e;
}

TEST_F(NftTest, TableIsCreatedOnceFoundAndDeleted) {
    // Starts as the opposite of the expected answer, so the check passes only if the call really
    // writes its result.
    bool exists = true;
    ASSERT_EQ(s.table_exists(exists), 0);
    EXPECT_FALSE(exists);
    for (int i = 0; i < 2; ++i) {  // a second add of an existing table is no error
        Batch b(s);
        b.add_table();
        EXPECT_EQ(b.commit().error, 0);
    }
    ASSERT_EQ(s.table_exists(exists), 0);
    EXPECT_TRUE(exists);
    // The nft tool reads the kernel independently of the session under test, which confirms the
    // family and the name as well as the existence.
    EXPECT_NE(sh_out("nft list tables").find("table inet trelk"), std::string::npos);
    {
        Batch b(s);
        b.del_table();
        EXPECT_EQ(b.commit().error, 0);
    }
    ASSERT_EQ(s.table_exists(exists), 0);
    EXPECT_FALSE(exists);
    // Deleting, unlike adding, is not repeatable: with the table already gone the kernel answers
    // ENOENT.
    Batch b(s);
    b.del_table();
    EXPECT_EQ(b.commit().error, ENOENT);
}

TEST_F(NftTest, BaseAndRegularChainsAreListedWithTheirHooks) {
    make_table();
    std::vector<Chain> chains;
    ASSERT_EQ(s.list_chains(chains), 0);
    // The exact count catches extra chains, which the search by name below would not notice.
    ASSERT_EQ(chains.size(), 4u);
    struct Want {
        const char* name;
        std::optional<Hook> hook;
    } want[] = {{"forward", Hook::forward}, {"input", Hook::input}, {"output", Hook::output}, {"rules", {}}};
    for (const auto& w : want) {
        auto it =
            std::find_if(chains.begin(), chains.end(), [&](const Chain& c) { return c.name == w.name; });
        ASSERT_NE(it, chains.end()) << w.name;
        EXPECT_EQ(it->hook, w.hook) << w.name;
        // Holds for "rules" too, although make_table gave it no policy: a chain without one reads
        // back as accept.
        EXPECT_EQ(it->policy, Policy::accept);
    }
}

TEST_F(NftTest, RulesKeepTheirUserDataAndHandles) {
    make_table();
    // Records of several sizes up to the largest one item may hold inside the kernel's limit,
    // alone or beside a comment that nft shows.
    struct Case {
        // Length of the record alone. Each item adds a two-byte header, so 254 fills the 256-byte
        // limit by itself. Beside the comment "ipfw 65534", which takes 11 bytes with its
        // terminator, the record gets 256 - 2 - 11 - 2 = 241, and the two items again end exactly
        // at the limit.
        size_t len;
        const char* comment;
    } cases[] = {{4, nullptr},
                 {36, "ipfw 100"},
                 {100, nullptr},
                 {kUserDataMax - 2 - sizeof("ipfw 65534") - 2, "ipfw 65534"},
                 {254, nullptr}};
    std::vector<UserData> sent;
    Batch b(s);
    std::vector<size_t> idx;
    uint8_t seed = 1;
    for (const auto& c : cases) {
        UserData ud;
        if (c.comment) ud.push_back(udata_comment(c.comment));
        // A new seed for every rule makes the records differ, so user data attached to the wrong
        // rule fails the comparison below.
        ud.push_back({kUdataRecord, record(c.len, seed++)});
        sent.push_back(ud);
        std::vector<Expr> e = {counter(), accept()};
        // add_rule returns the position of its message in the batch, and the commit result keeps
        // its handles under the same positions. The echo is requested so that the kernel sends
        // back the handle it assigned.
        idx.push_back(b.add_rule("rules", e, ud, {}, /*echo=*/true));
    }
    BatchResult r = b.commit();
    ASSERT_EQ(r.error, 0) << r.message;
    std::vector<Rule> rules;
    ASSERT_EQ(s.list_rules("rules", false, rules), 0);
    ASSERT_EQ(rules.size(), sent.size());
    // Rules are appended by default and listed in chain order, so rule i of the listing is the
    // i-th one sent. The item order inside the user data is compared as well.
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].chain, "rules");
        ASSERT_TRUE(rules[i].udata.has_value());
        EXPECT_EQ(*rules[i].udata, sent[i]) << "rule " << i;
        EXPECT_NE(r.handles[idx[i]], 0u);
        EXPECT_EQ(rules[i].handle, r.handles[idx[i]]) << "the echoed handle is the listed one";
        // One entry for the rule's single counter expression, at zero since no packet can reach a
        // chain that nothing jumps to.
        EXPECT_EQ(rules[i].counters, (std::vector<Counts>{{0, 0}}));
    }
    // Another reader of the same kernel (nft itself) sees the comments and the handles.
    const std::string listing = sh_out("nft -a list chain inet trelk rules");
    EXPECT_NE(listing.find("comment \"ipfw 100\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("# handle " + std::to_string(rules[0].handle)), std::string::npos) << listing;
}

TEST_F(NftTest, UserDataBeyondTheKernelLimitIsRefusedBeforeSending) {
    make_table();
    uint32_t gen0 = 0;
    ASSERT_EQ(s.generation(gen0), 0);
    // User data and the answer expected both from encoding it and from committing a rule that
    // carries it. In the third case each item is valid alone, but 202 + 62 = 264 bytes exceed the
    // limit together. In the last the length 256 does not fit the one-byte length field.
    struct Case {
        UserData ud;
        int want;
    } cases[] = {
        {{{kUdataRecord, record(254, 1)}}, 0},       // 256 bytes in all: the limit
        {{{kUdataRecord, record(255, 1)}}, EINVAL},  // 257
        {{{kUdataRecord, record(200, 1)}, {kUdataRecord, record(60, 2)}}, EINVAL},
        {{{kUdataRecord, record(256, 1)}}, EINVAL},  // one item holds at most 255
    };
    for (const auto& c : cases) {
        Bytes raw;
        EXPECT_EQ(udata_encode(c.ud, raw), c.want);
        Batch b(s);
        // add_rule itself reports nothing here; the refusal comes out of commit. A new batch per
        // case keeps one refused rule from affecting the next.
        b.add_rule("rules", std::vector<Expr>{accept()}, c.ud);
        EXPECT_EQ(b.commit().error, c.want);
    }
    std::vector<Rule> rules;
    ASSERT_EQ(s.list_rules("rules", false, rules), 0);
    EXPECT_EQ(rules.size(), 1u) << "only the rule within the limit reached the kernel";
}

TEST_F(NftTest, ForeignUserDataIsKeptRawWhenItIsNoItemList) {
    UserData out;
    const Bytes bad = {kUdataRecord, 10, 1, 2};  // says 10 bytes, holds 2
    EXPECT_EQ(udata_decode(bad, out), EINVAL);
    // Two items in the wire layout of type, length, value: a record holding 1 and 2, then a
    // comment holding only its terminator. The decoder has to step over the first by its length to
    // find the second.
    const Bytes good = {kUdataRecord, 2, 1, 2, kUdataComment, 1, 0};
    ASSERT_EQ(udata_decode(good, out), 0);
    EXPECT_EQ(out, (UserData{{kUdataRecord, {1, 2}}, {kUdataComment, {0}}}));
}

TEST_F(NftTest, ABatchIsAppliedWholeOrNotAtAllAndNamesTheRefusedMessage) {
    make_table();
    // Each `bad` must add exactly one message, because the checks below expect it at position 1 of
    // a batch of three.
    struct Case {
        const char* what;
        std::function<void(Batch&)> bad;
        int want;
    } cases[] = {
        {"rule in a missing chain", [](Batch& b) { b.add_rule("nochain", std::vector<Expr>{accept()}); },
         ENOENT},
        {"jump to a missing chain", [](Batch& b) { b.add_rule("rules", std::vector<Expr>{jump("nochain")}); },
         ENOENT},
        {"lookup in a missing set",
         [](Batch& b) {
             b.add_rule("rules", std::vector<Expr>{ip_saddr(Reg::r1), lookup(Reg::r1, "noset")});
         },
         ENOENT},
        {"delete a missing counter", [](Batch& b) { b.del_counter("nocounter"); }, ENOENT},
        {"delete a missing rule", [](Batch& b) { b.del_rule("rules", 999999); }, ENOENT},
        {"an existing element added exclusively",
         [](Batch& b) {
             // The same address is put in the set before the loop. Only the exclusive flag turns
             // adding it again into an error.
             Element e{ip("10.0.0.1"), {}, {}, 0};
             b.add_elements("addrs", MapData::none, std::span(&e, 1), true);
         },
         EEXIST},
    };
    {
        // Committed on its own ahead of the cases, so that "addrs" and its element survive the
        // rolled-back batches and are there for the last case.
        Batch b(s);
        b.add_set({"addrs", MapData::none, 0});
        Element e{ip("10.0.0.1"), {}, {}, 0};
        b.add_elements("addrs", MapData::none, std::span(&e, 1));
        ASSERT_EQ(b.commit().error, 0);
    }
    for (const auto& c : cases) {
        Batch b(s);
        // A valid message on either side of the bad one shows two things: the earlier one is
        // undone, and the later one is still examined and gets its own answer.
        b.add_counter("before");
        c.bad(b);
        size_t last = b.add_rule("rules", std::vector<Expr>{counter()});
        BatchResult r = b.commit();
        EXPECT_EQ(r.error, c.want) << c.what;
        ASSERT_EQ(r.errors.size(), 3u) << c.what;
        EXPECT_EQ(r.errors[0], 0) << c.what;
        // The error is pinned to the message that caused it, while its neighbours report 0 even
        // though they were not applied either.
        EXPECT_EQ(r.errors[1], c.want) << c.what;
        EXPECT_EQ(r.errors[last], 0) << c.what;
        Counts cnt;
        // The rollback is also what lets every case start from the same state and add "before"
        // afresh.
        EXPECT_EQ(s.get_counter("before", false, cnt), ENOENT) << c.what << ": nothing of the batch applied";
        std::vector<Rule> rules;
        ASSERT_EQ(s.list_rules("rules", false, rules), 0);
        EXPECT_TRUE(rules.empty()) << c.what;
    }
}

TEST_F(NftTest, RulesGoWhereThePositionSays) {
    make_table();
    // A one-byte record serves as the rule's label, as the expressions are identical and could not
    // tell the rules apart.
    auto tagged = [](uint8_t t) { return UserData{{kUdataRecord, {t}}}; };
    // Reads the chain back as a string of labels, one digit per rule, so labels must stay between
    // 0 and 9. Every rule in the chain needs a record as its first item.
    auto order = [&] {
        std::vector<Rule> rules;
        EXPECT_EQ(s.list_rules("rules", false, rules), 0);
        std::string o;
        for (const auto& r : rules) o += static_cast<char>('0' + r.udata->at(0).value.at(0));
        return o;
    };
    const std::vector<Expr> e = {counter()};
    Batch b(s);
    size_t i1 = b.add_rule("rules", e, tagged(1), {}, true);
    size_t i3 = b.add_rule("rules", e, tagged(3), {}, true);
    BatchResult r = b.commit();
    ASSERT_EQ(r.error, 0);
    // The cases build on each other and their order matters. The chain starts as "13"; 2 goes
    // after 1, 0 to the front, 5 to the end, 4 before 5, and finally 7 takes the place of 3,
    // giving "012745". The handles of rules 1 and 3 stay valid throughout, since inserting other
    // rules does not change them.
    struct Case {
        Where where;
        uint64_t handle;
        uint8_t tag;
        const char* want;
    } cases[] = {
        {Where::after, r.handles[i1], 2, "123"},
        {Where::prepend, 0, 0, "0123"},
        {Where::append, 0, 5, "01235"},
        {Where::before, 0, 4, "012345"},  // before the rule tagged 5, found below
        {Where::replace, r.handles[i3], 7, "012745"},
    };
    // Taken by value because one case has its handle filled in during the loop.
    for (auto c : cases) {
        // The rule labelled 5 was added without an echo, so its handle is taken from a listing,
        // where it is the last rule at this point.
        if (c.tag == 4) {
            std::vector<Rule> rules;
            ASSERT_EQ(s.list_rules("rules", false, rules), 0);
            c.handle = rules.back().handle;
        }
        Batch x(s);
        x.add_rule("rules", e, tagged(c.tag), {c.where, c.handle});
        ASSERT_EQ(x.commit().error, 0) << c.want;
        EXPECT_EQ(order(), c.want);
    }
}

TEST_F(NftTest, NamedCounterCountsRealPacketsAndIsReadAndZeroedInOneRequest) {
    make_table();
    const uint32_t dst = ip("127.0.0.1");
    {
        Batch b(s);
        b.add_counter("c1");
        std::vector<Expr> e = echo_requests_to(dst);
        // Both counters follow the whole match, so they see the same packets. One is a named
        // object read by name, the other lives inside the rule and is read by listing rules.
        e.push_back(counter_named("c1"));
        e.push_back(counter());
        b.add_rule("output", e);
        ASSERT_EQ(b.commit().error, 0);
    }
    struct Round {
        int count, size;
    } rounds[] = {{5, 100}, {3, 1000}, {1, 56}};
    // Every round expects only its own traffic, which works because the round before left both
    // counters at zero. The byte totals are 5 * 128 = 640, 3 * 1028 = 3084 and 1 * 84 = 84.
    for (const auto& rd : rounds) {
        const uint64_t sent = ping("127.0.0.1", rd.count, rd.size);
        Counts c;
        ASSERT_EQ(s.get_counter("c1", /*reset=*/true, c), 0);
        EXPECT_EQ(c.packets, static_cast<uint64_t>(rd.count));
        EXPECT_EQ(c.bytes, sent) << "IP bytes of " << rd.count << " requests of " << rd.size;
        ASSERT_EQ(s.get_counter("c1", false, c), 0);
        EXPECT_EQ(c, (Counts{0, 0})) << "the reset read zeroed what it returned";
        // The rule's own counter saw the same packets, and a reset dump of the rules zeroes it.
        std::vector<Rule> rules;
        ASSERT_EQ(s.list_rules("output", /*reset=*/true, rules), 0);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].counters, (std::vector<Counts>{{static_cast<uint64_t>(rd.count), sent}}));
        // The reset dump returned the values from before the reset; only this second listing can
        // show that they were cleared.
        ASSERT_EQ(s.list_rules("output", false, rules), 0);
        EXPECT_EQ(rules[0].counters, (std::vector<Counts>{{0, 0}}));
    }
    // The dump reads the same counter, and with reset zeroes it too.
    const uint64_t sent = ping("127.0.0.1", 2, 200);
    std::vector<NamedCounts> all;
    // Starts true so that the check needs the call to clear it. False means that no change to the
    // ruleset cut across the dump, so the list is consistent.
    bool intr = true;
    ASSERT_EQ(s.dump_counters(true, all, &intr), 0);
    EXPECT_FALSE(intr);
    // Only the named counter is an object; the one inside the rule does not appear in this dump.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "c1");
    EXPECT_EQ(all[0].counts, (Counts{2, sent}));
    ASSERT_EQ(s.dump_counters(false, all), 0);
    EXPECT_EQ(all[0].counts, (Counts{0, 0}));
}

TEST_F(NftTest, PerNameReadsAgreeWithTheDumpAndAnswerEachName) {
    make_table();
    const size_t n = 3000;  // more than one window of requests in flight
    std::vector<std::string> names;
    {
        Batch b(s);
        for (size_t i = 0; i < n; ++i) {
            names.push_back("c" + std::to_string(i));
            // Starting values are derived from the name, so an answer matched to the wrong request
            // is visible: c12 holds 12 packets and 1207 bytes. The added 7 keeps even c0 from
            // being all zero.
            b.add_counter(names.back(), {i, i * 100 + 7});
        }
        BatchResult r = b.commit();
        ASSERT_EQ(r.error, 0) << r.message;
    }
    // An unknown name in the middle tests that the answers after it stay aligned. From here on the
    // position in the list is no longer the counter's number, which is why the number is parsed
    // from the name below.
    names.insert(names.begin() + 1500, "missing");
    std::vector<NamedCounts> got;
    // A missing counter does not fail the call as a whole. Its error is stored in its own entry,
    // and there is one entry for each name, in the order asked.
    ASSERT_EQ(s.get_counters(names, false, got), 0);
    ASSERT_EQ(got.size(), names.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].name, names[k]);
        if (names[k] == "missing") {
            EXPECT_EQ(got[k].error, ENOENT);
            continue;
        }
        const uint64_t i = std::stoull(names[k].substr(1));
        EXPECT_EQ(got[k].error, 0) << names[k];
        EXPECT_EQ(got[k].counts, (Counts{i, i * 100 + 7})) << names[k];
    }
    std::vector<NamedCounts> dumped;
    ASSERT_EQ(s.dump_counters(false, dumped), 0);
    ASSERT_EQ(dumped.size(), n);
    // The dump's order is not relied on; each entry is checked against its own name.
    for (const auto& d : dumped) {
        const uint64_t i = std::stoull(d.name.substr(1));
        EXPECT_EQ(d.counts, (Counts{i, i * 100 + 7})) << d.name;
    }
    // The unknown name is still in the list, so this also shows that it does not stop the reset of
    // the counters after it.
    ASSERT_EQ(s.get_counters(names, true, got), 0);
    ASSERT_EQ(s.dump_counters(false, dumped), 0);
    for (const auto& d : dumped) EXPECT_EQ(d.counts, (Counts{0, 0})) << d.name;
}

TEST_F(NftTest, MapsSteerPacketsByAddress) {
    make_table();
    // ip saddr → counter object; ip daddr → verdict; ip saddr → priority, seen by a later rule.
    std::vector<Element> counters = {{ip("127.0.0.2"), {}, "from2", 0}, {ip("127.0.0.3"), {}, "from3", 0}};
    std::vector<Element> verdicts = {{ip("127.0.0.5"), {VerdictKind::drop, {}}, {}, 0},
                                     {ip("127.0.0.6"), {VerdictKind::jump, "rules"}, {}, 0}};
    std::vector<Element> prios = {{ip("127.0.0.2"), {}, {}, 0x10002}};
    {
        // Order within the batch matters: the counters come before the map elements that name
        // them, and the maps before their elements and the rules that look them up.
        Batch b(s);
        b.add_counter("from2");
        b.add_counter("from3");
        b.add_counter("prio_seen");
        b.add_counter("jumped");
        b.add_set({"ctr", MapData::counter, 0});
        b.add_set({"vm", MapData::verdict, 0});
        b.add_set({"prio", MapData::priority, 0});
        b.add_elements("ctr", MapData::counter, counters);
        b.add_elements("vm", MapData::verdict, verdicts);
        b.add_elements("prio", MapData::priority, prios);
        b.add_rule("rules", std::vector<Expr>{counter_named("jumped")});
        std::vector<Expr> e = echo_requests_to(ip("127.0.0.1"));
        e.push_back(ip_saddr(Reg::r1));
        e.push_back(counter_map(Reg::r1, "ctr"));
        b.add_rule("output", e);
        e = is_ipv4();
        e.push_back(ip_saddr(Reg::r1));
        // An address that is not in the map ends the rule, so packets from other sources keep the
        // priority they had.
        e.push_back(map_lookup(Reg::r1, "prio", Reg::r2));
        e.push_back(meta_set(MetaKey::priority, Reg::r2));
        b.add_rule("output", e);
        e = is_ipv4();
        // The priority belongs to the packet, not to a register, so it carries over from the rule
        // above. This rule must come after the one that sets it.
        e.push_back(meta(MetaKey::priority, Reg::r1));
        e.push_back(cmp(Reg::r1, CmpOp::eq, host32(0x10002)));
        e.push_back(counter_named("prio_seen"));
        b.add_rule("output", e);
        e = is_ipv4();
        e.push_back(ip_daddr(Reg::r1));
        // Loading into the verdict register carries out the verdict found. The rule stands last so
        // that the counting rules before it see a packet even if it is then dropped.
        e.push_back(map_lookup(Reg::r1, "vm", Reg::verdict));
        b.add_rule("output", e);
        BatchResult r = b.commit();
        ASSERT_EQ(r.error, 0) << r.message;
    }
    std::vector<Element> back;
    ASSERT_EQ(s.list_elements("ctr", MapData::counter, back), 0);
    // The kernel may list a set's elements in any order. Sorting goes through ntohl because
    // addresses are stored in network order, and comparing them raw on a little-endian machine
    // would put the last octet first.
    auto by_addr = [](std::vector<Element> v) {
        std::sort(v.begin(), v.end(),
                  [](const Element& a, const Element& b) { return ntohl(a.addr) < ntohl(b.addr); });
        return v;
    };
    EXPECT_EQ(by_addr(back), counters);
    ASSERT_EQ(s.list_elements("vm", MapData::verdict, back), 0);
    EXPECT_EQ(by_addr(back), verdicts);
    ASSERT_EQ(s.list_elements("prio", MapData::priority, back), 0);
    EXPECT_EQ(back, prios);

    // From .2 to .1: the source is in the counter and priority maps, while the destination is not
    // in the verdict map. The expected total is 4 * (20 + 8 + 64) = 368 bytes, all on "from2".
    const uint64_t sent = ping("127.0.0.1", 4, 64, "127.0.0.2");
    Counts c;
    ASSERT_EQ(s.get_counter("from2", true, c), 0);
    EXPECT_EQ(c, (Counts{4, sent}));
    ASSERT_EQ(s.get_counter("from3", true, c), 0);
    EXPECT_EQ(c, (Counts{0, 0}));
    ASSERT_EQ(s.get_counter("prio_seen", true, c), 0);
    // A lower bound, since this rule accepts any IPv4 packet with that priority and not just echo
    // requests.
    EXPECT_GE(c.packets, 4u) << "the priority from the map reached the later rule";
    // The verdict map drops what goes to .5 and sends what goes to .6 through the jump.
    EXPECT_NE(sh("ping -q -n -c 1 -W 1 127.0.0.5"), 0);
    EXPECT_EQ(sh("ping -q -n -c 1 -W 1 127.0.0.1"), 0);
    // Still zero after the pings to .1 and .5, so only the jump element leads into "rules".
    ASSERT_EQ(s.get_counter("jumped", true, c), 0);
    EXPECT_EQ(c.packets, 0u);
    // The ping succeeds because "rules" ends without a verdict: the packet returns to the output
    // chain and its accept policy lets it through.
    EXPECT_EQ(sh("ping -q -n -c 2 -i 0.05 -W 1 127.0.0.6"), 0);
    ASSERT_EQ(s.get_counter("jumped", true, c), 0);
    EXPECT_GE(c.packets, 2u);
}

TEST_F(NftTest, EachExpressionBuilderMatchesWhatItSays) {
    make_table();
    // Three echo requests to 127.0.0.1: the first opens a conntrack entry, the reply to it
    // makes the next two established.
    auto with = [](std::vector<Expr> tail) {
        std::vector<Expr> e = echo_requests_to(ip("127.0.0.1"));
        e.insert(e.end(), tail.begin(), tail.end());
        return e;
    };
    struct Case {
        const char* name;
        std::vector<Expr> exprs;
        uint64_t want;
    } cases[] = {
        {"masked",
         with({ip_daddr(Reg::r2), bitwise(Reg::r2, Reg::r2, be32(0xffffff00), be32(0)),
               cmp(Reg::r2, CmpOp::eq, be32(0x7f000000))}),
         3},
        {"masked_other",
         with({ip_daddr(Reg::r2), bitwise(Reg::r2, Reg::r2, be32(0xffffff00), be32(0)),
               cmp(Reg::r2, CmpOp::eq, be32(0x7f000100))}),
         0},
        {"in_range", with({ip_daddr(Reg::r2), range(Reg::r2, be32(0x7f000000), be32(0x7f0000ff))}), 3},
        {"out_of_range", with({ip_daddr(Reg::r2), range(Reg::r2, be32(0x7f000000), be32(0x7f0000ff), true)}),
         0},
        {"len84", with({meta(MetaKey::len, Reg::r2), cmp(Reg::r2, CmpOp::eq, host32(84))}), 3},
        {"longer", with({meta(MetaKey::len, Reg::r2), cmp(Reg::r2, CmpOp::gt, host32(84))}), 0},
        {"ct_new",
         with({ct(CtKey::state, Reg::r2), bitwise(Reg::r2, Reg::r2, host32(8), host32(0)),
               cmp(Reg::r2, CmpOp::neq, host32(0))}),
         1},
        {"ct_established",
         with({ct(CtKey::state, Reg::r2), bitwise(Reg::r2, Reg::r2, host32(2), host32(0)),
               cmp(Reg::r2, CmpOp::neq, host32(0))}),
         2},
        {"on_lo", with({meta(MetaKey::oifname, Reg::r2), cmp(Reg::r2, CmpOp::eq, ifname("lo"))}), 3},
    };
    Batch b(s);
    // The counter goes at the end of the rule, so it moves only if every expression before it
    // matched. No rule gives a verdict, so each packet runs through all of them and the cases do
    // not disturb each other.
    for (auto& c : cases) {
        b.add_counter(c.name);
        c.exprs.push_back(counter_named(c.name));
        b.add_rule("output", c.exprs);
    }
    // A priority set by one rule is seen by the next.
    b.add_counter("prio");
    // Must stay ahead of the rule that reads the priority, as rules run in the order they were
    // added.
    b.add_rule("output", with(priority_set(0x20005)));
    b.add_rule("output", with({meta(MetaKey::priority, Reg::r2), cmp(Reg::r2, CmpOp::eq, host32(0x20005)),
                               counter_named("prio")}));
    BatchResult r = b.commit();
    ASSERT_EQ(r.error, 0) << r.message;
    // The cases depend on both numbers: 56 bytes of payload make packets of 84, the length
    // compared above, and three requests split into one new and two established.
    ping("127.0.0.1", 3, 56);
    for (const auto& c : cases) {
        Counts got;
        ASSERT_EQ(s.get_counter(c.name, false, got), 0) << c.name;
        EXPECT_EQ(got.packets, c.want) << c.name;
    }
    Counts got;
    ASSERT_EQ(s.get_counter("prio", false, got), 0);
    EXPECT_EQ(got.packets, 3u);
}

TEST_F(NftTest, ElementsAreAddedAndDeletedByKey) {
    make_table();
    std::vector<Element> els;
    // The value equals the last octet of the key, so the values that remain tell which keys were
    // deleted.
    for (int i = 1; i <= 5; ++i)
        els.push_back({ip(("10.1.0." + std::to_string(i)).c_str()), {}, {}, uint32_t(i)});
    {
        Batch b(s);
        b.add_set({"vals", MapData::value32, 16});
        b.add_elements("vals", MapData::value32, els);
        ASSERT_EQ(b.commit().error, 0);
    }
    const uint32_t gone[] = {ip("10.1.0.2"), ip("10.1.0.4")};
    {
        Batch b(s);
        // Keys alone identify the elements; their values are not needed for a delete.
        b.del_elements("vals", gone);
        ASSERT_EQ(b.commit().error, 0);
    }
    std::vector<Element> back;
    ASSERT_EQ(s.list_elements("vals", MapData::value32, back), 0);
    std::vector<uint32_t> vals;
    for (const auto& e : back) vals.push_back(e.value);
    std::sort(vals.begin(), vals.end());
    EXPECT_EQ(vals, (std::vector<uint32_t>{1, 3, 5}));
    // Deleting keys that are already gone is an error, while the flush below works on whatever the
    // set holds. The flush leaves the set itself in place, so it can still be listed, now empty.
    Batch b(s);
    b.del_elements("vals", gone);
    EXPECT_EQ(b.commit().error, ENOENT);
    Batch f(s);
    f.flush_set("vals");
    ASSERT_EQ(f.commit().error, 0);
    ASSERT_EQ(s.list_elements("vals", MapData::value32, back), 0);
    EXPECT_TRUE(back.empty());
}

TEST_F(NftTest, GenerationTellsThatAnotherSocketChangedTheTable) {
    make_table();
    uint32_t g0 = 0, g1 = 0;
    ASSERT_EQ(s.generation(g0), 0);
    // Opened in the same namespace, so it works on the same tables and the same generation number
    // as the fixture's session.
    Session other;
    ASSERT_EQ(other.open(), 0);
    Batch b(other);
    b.add_counter("theirs");
    BatchResult r = b.commit();
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(s.generation(g1), 0);
    EXPECT_NE(g1, g0);
    EXPECT_TRUE(r.generation_exact);
    EXPECT_EQ(r.generation, g1) << "a commit reports the generation it made";
    // A batch built on the old view is refused whole.
    Batch stale(s);
    // The number g0 is outdated since the other session's commit. The kernel compares it before
    // applying anything and answers ERESTART, the sign that the caller should read the state again
    // and rebuild its batch.
    stale.require_generation(g0);
    stale.add_counter("mine");
    EXPECT_EQ(stale.commit().error, ERESTART);
    Counts c;
    EXPECT_EQ(s.get_counter("mine", false, c), ENOENT);
    Batch fresh(s);
    // Accepted only because the refused batch did not move the generation on from g1.
    fresh.require_generation(g1);
    fresh.add_counter("mine");
    EXPECT_EQ(fresh.commit().error, 0);
    EXPECT_EQ(s.get_counter("mine", false, c), 0);
    // A read changes nothing.
    uint32_t g2 = 0, g3 = 0;
    // Read anew, since the commit just above has moved the generation past g1.
    ASSERT_EQ(s.generation(g2), 0);
    std::vector<NamedCounts> all;
    ASSERT_EQ(s.dump_counters(false, all), 0);
    ASSERT_EQ(s.generation(g3), 0);
    EXPECT_EQ(g2, g3);
}

TEST_F(NftTest, FlushingTheTableEmptiesEveryChainButKeepsObjects) {
    make_table();
    {
        Batch b(s);
        b.add_counter("kept");
        // One rule in a base chain and one in a regular chain, so the flush has to reach both
        // kinds.
        b.add_rule("forward", std::vector<Expr>{counter()});
        b.add_rule("rules", std::vector<Expr>{counter()});
        ASSERT_EQ(b.commit().error, 0);
    }
    uint32_t before = 0, after = 0;
    ASSERT_EQ(s.generation(before), 0);
    Batch f(s);
    f.flush_table();
    BatchResult r = f.commit();
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(s.generation(after), 0);
    EXPECT_NE(after, before);
    // Flushing is a change like any other: it moves the generation, and the commit reports the new
    // number.
    EXPECT_EQ(r.generation, after);
    std::vector<Rule> rules;
    ASSERT_EQ(s.list_rules("", false, rules), 0);
    EXPECT_TRUE(rules.empty());
    Counts c;
    // The counter outlives the rules, so its count is not lost when a ruleset is flushed and
    // rebuilt.
    EXPECT_EQ(s.get_counter("kept", false, c), 0);
}

}  // namespace
