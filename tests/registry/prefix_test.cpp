// A record's IPv6 prefixes: how a prefix is read and written, what the table refuses and why,
// the rules it puts beside the record's IPv4 rules on the simulated kernel, the pass that sums
// every rule of a number, and how del, mod, unprefix, the repair and the state carry them.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/rule_text.h"
#include "platform/rule_view.h"
#include "registry/prefix6.h"
#include "registry/robot.h"
#include "registry/state.h"
#include "registry/usertable.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/temp_dir.h"

using namespace trelk;

namespace {

TEST(Prefix6, EveryTextFormIsStoredCanonically) {
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"2001:db8::/32", "2001:db8::/32"},
        {"2001:DB8:0000:0000::/48", "2001:db8::/48"},
        {"2001:0db8:00aa:0000:0000:0000:0000:0000/48", "2001:db8:aa::/48"},
        {"2001:db8:1:2:3:4:5:6/128", "2001:db8:1:2:3:4:5:6/128"},
        {"2001:db8::1", "2001:db8::1/128"},  // a bare address is one host
        {"fd00:77:2::/64", "fd00:77:2::/64"},
        {"2001:db8::10.1.2.3/128", "2001:db8::a01:203/128"},
        {"2001:db8:8000::/33", "2001:db8:8000::/33"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Prefix6 p;
        std::string why;
        ASSERT_TRUE(parse_prefix6(c.text, &p, &why)) << why;
        EXPECT_EQ(p.text(), c.canonical);
        Prefix6 again;
        ASSERT_TRUE(parse_prefix6(p.text().c_str(), &again, &why)) << why;
        EXPECT_EQ(again, p);
    }
}

TEST(Prefix6, WhatNoSubscriberHoldsIsRefusedWithItsReason) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"10.0.0.5/32", "is not an IPv6 address"},
        {"2001:db8::/", "has no prefix length"},
        {"2001:db8::/x", "has no prefix length"},
        {"2001:db8::/48/2", "has no prefix length"},
        {"2001:db8::%eth0/64", "is not an IPv6 address"},
        {"2001:db8::g/64", "is not an IPv6 address"},
        {"/64", "is not an IPv6 address"},
        {"2001:db8::/31", "a prefix length is /32 to /128"},
        {"2001:db8::/129", "a prefix length is /32 to /128"},
        {"2001:db8::1/64", "has bits set beyond its length (the prefix is 2001:db8::/64)"},
        {"ff02::/64", "lies in multicast space"},
        {"fe80::/64", "lies in link-local space"},
        {"::ffff:10.0.0.5/128", "lies in IPv4-mapped space"},
        {"::1/128", "is the loopback address"},
        {"::/128", "is not a unicast prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Prefix6 p;
        std::string why;
        EXPECT_FALSE(parse_prefix6(c.text, &p, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST(Prefix6, OverlapIsContainmentEitherWay) {
    // The lambda returns a value, so it checks with EXPECT: an ASSERT would need a bare return,
    // which does not compile here.
    auto pfx = [](const char* t) {
        Prefix6 p;
        std::string why;
        EXPECT_TRUE(parse_prefix6(t, &p, &why)) << why;
        return p;
    };
    EXPECT_TRUE(pfx("2001:db8::/32").overlaps(pfx("2001:db8:5::/48")));
    EXPECT_TRUE(pfx("2001:db8:5::/48").overlaps(pfx("2001:db8::/32")));
    EXPECT_TRUE(pfx("2001:db8:5::/48").overlaps(pfx("2001:db8:5::7/128")));
    EXPECT_FALSE(pfx("2001:db8:5::/48").overlaps(pfx("2001:db8:6::/48")));
    // The two /33 prefixes differ in their 33rd bit alone, the last one that counts, so they are
    // neighbours without a common address.
    EXPECT_FALSE(pfx("2001:db8::/33").overlaps(pfx("2001:db8:8000::/33")));
    // last() is the network with every bit beyond the length set. The other side is parsed as a
    // bare address, a /128, so its net is the address itself.
    EXPECT_EQ(pfx("2001:db8:5::/48").last(), pfx("2001:db8:5:ffff:ffff:ffff:ffff:ffff").net);
}

// Adds to the registry fixture what the prefix tests compare: the table's own list of prefixes,
// the kernel's rules as text, and a record's totals. Table and kernel are read separately, so a
// test can tell when one changed without the other.
class Prefixes : public RegistryTest {
protected:
    int prefix(int client, int product, const char* p) { return table().ut_prefix(client, product, p); }
    int unprefix(int client, int product, const char* p) { return table().ut_unprefix(client, product, p); }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const PrefixLine& l : table().prefix_lines())
            out.push_back(std::to_string(l.client_id) + "|" + std::to_string(l.product) + "|" + l.prefix);
        return out;
    }
    // The kernel's rules of the daemon's set as "NUMBER ACTION" over their listing text, in kernel
    // order: what the prefixes' rules look like beside the address's.
    std::vector<std::string> rule_texts() {
        std::vector<std::string> out;
        // The state is held in a local for the length of the loop, which iterates over a reference
        // into it.
        const nlohmann::json st = state();
        for (const auto& r : st["rules"]) {
            if (r["set"].get<int>() != table().numbers().ruleset) continue;
            const std::string hex = r["record"].get<std::string>();
            // The simulator gives the raw rule as hex digits. Two digits make one byte, and the
            // bytes go through the same decoder and printer as the rules of a real dump.
            std::vector<uint8_t> rec;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                rec.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out.push_back(std::to_string(r["rulenum"].get<int>()) + " " + rule_text(rule_view_decode(rec)));
        }
        return out;
    }
    std::pair<uint64_t, uint64_t> totals(int client, int product) {
        // A missing record fails the test here but still yields zeros, so the caller's comparison
        // goes on without dereferencing nothing.
        auto u = find(client, product);
        EXPECT_TRUE(u.has_value());
        return u ? std::make_pair(u->counter_up, u->counter_down) : std::make_pair(uint64_t{0}, uint64_t{0});
    }
};

// The first record has firewall number 0, hence rules 100 and 101 and pipes 1 and 2; the second
// has number 2, hence rules 102 and 103, and with aggregation 2 it uses the shared queues. Each
// prefix adds one rule per direction under the same number as the address's rule.
TEST_F(Prefixes, ThePrefixRulesStandUnderTheRecordsNumbersIntoItsPipesOrQueue) {
    ASSERT_EQ(add(7, "own", "10.0.0.5", 3, 1, 512, 2048), 1);
    ASSERT_EQ(add(8, "shared", "10.0.0.6", 4, 2, 256, 1024), 1);
    const std::vector<std::string> lines = fw_lines([&] {
        ASSERT_EQ(prefix(7, 3, "2001:DB8:7::/48"), 1);
        ASSERT_EQ(prefix(8, 4, "2001:db8:8::1"), 1);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ipfw -q add 100 set 2 pipe 1 ip6 from 2001:db8:7::/48 to any not icmp6types 133,134,135,136,137",
                         "ipfw -q add 101 set 2 pipe 2 ip6 from any to 2001:db8:7::/48 not icmp6types 133,134,135,136,137",
                         "ipfw -q add 102 set 2 queue 1001 ip6 from 2001:db8:8::1/128 to any not icmp6types 133,134,135,136,137",
                         "ipfw -q add 103 set 2 queue 1002 ip6 from any to 2001:db8:8::1/128 not icmp6types 133,134,135,136,137",
                     }));
    // Every number appears twice, once for the IPv4 address and once for the prefix. Deleting by
    // number therefore takes both families at once.
    EXPECT_EQ(rules(), (std::vector<int>{100, 100, 101, 101, 102, 102, 103, 103}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"7|3|2001:db8:7::/48", "8|4|2001:db8:8::1/128"}));
    // The packets of the prefix go where the address's go.
    EXPECT_EQ(inject("2001:db8:7:1::9", "2001:db8:ff::1", 100), "pipe 1");
    EXPECT_EQ(inject("2001:db8:ff::1", "2001:db8:7::9", 100), "pipe 2");
    EXPECT_EQ(inject("2001:db8:8::1", "2001:db8:ff::1", 100), "queue 1001");
    EXPECT_EQ(inject("2001:db8:ff::1", "2001:db8:8::1", 100), "queue 1002");
    EXPECT_EQ(inject("2001:db8:8::2", "2001:db8:ff::1", 100), "accept") << "a /128 is that address only";
    EXPECT_EQ(table().figures().prefixes, 2);
    // Neighbour discovery passes the rules, as ARP does the address's; other ICMPv6 is the
    // subscriber's.
    for (const auto& [type, verdict] : {std::pair{133, "accept"}, std::pair{135, "accept"}, std::pair{136, "accept"},
                                        std::pair{137, "accept"}, std::pair{128, "pipe 2"}, std::pair{1, "pipe 2"}}) {
        // The packet is built by hand because the type has to be set; protocol 58 is ICMPv6. Types
        // 133 to 137 fall outside the rule and are accepted, while an echo request (128) and
        // destination unreachable (1) go into the download pipe.
        SimPacket p;
        p.src = "2001:db8:ff::1";
        p.dst = "2001:db8:7::9";
        p.proto = 58;
        p.icmptype = type;
        std::string got;
        ASSERT_EQ(platform_sim()->inject(p, &got), 0);
        EXPECT_EQ(got, verdict) << "ICMPv6 type " << type;
    }
}

TEST_F(Prefixes, ThePassHandsOverBothFamiliesInTheSameTotals) {
    ASSERT_EQ(add(7, "own", "10.0.0.5", 3, 1, 512, 2048), 1);
    ASSERT_EQ(add(8, "shared", "10.0.0.6", 4, 2, 256, 1024), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:70::/56"), 1);
    ASSERT_EQ(prefix(8, 4, "2001:db8:8::/64"), 1);
    // The sizes are chosen so that a rule left out or counted twice shows in the sum. Client 7
    // sends 1000 + 300 + 20 = 1320 and receives 4000 + 700 = 4700; client 8 sends 11 + 13 = 24 and
    // receives 17.
    inject("10.0.0.5", "192.0.2.1", 1000);
    inject("2001:db8:7::5", "2001:db8:ff::1", 300);
    inject("2001:db8:70:12::5", "2001:db8:ff::1", 20);
    inject("192.0.2.1", "10.0.0.5", 4000);
    inject("2001:db8:ff::1", "2001:db8:7::5", 700);
    inject("10.0.0.6", "192.0.2.1", 11);
    inject("2001:db8:8::5", "2001:db8:ff::1", 13);
    inject("2001:db8:ff::1", "2001:db8:8::5", 17);
    ut_account(table());
    EXPECT_EQ(totals(7, 3), std::make_pair(uint64_t{1320}, uint64_t{4700}));
    EXPECT_EQ(totals(8, 4), std::make_pair(uint64_t{24}, uint64_t{17}));
    // Handed over once: the next pass adds nothing.
    ut_account(table());
    EXPECT_EQ(totals(7, 3), std::make_pair(uint64_t{1320}, uint64_t{4700}));
}

TEST_F(Prefixes, EachRefusalSaysWhyAndChangesNothing) {
    // The limit of two leaves both clients room for one more prefix during the table of refusals,
    // so none of those cases can fail on the limit instead of its own reason.
    rebuild([](Settings& s) { s.cfgMaxPrefixes = 2; });
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "eight", "10.0.0.6", 3), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    ASSERT_EQ(prefix(8, 3, "2001:db8:8::/48"), 1);
    // The overlaps cover a new prefix inside another client's, around it, and inside the record's
    // own. 2001:db8:8::/47 spans groups 8 and 9 and so contains client 8's /48 but not client 7's.
    // 2001:db8::/32 contains both, and the line names the other client's prefix.
    const struct {
        int client, product;
        const char* prefix;
        const char* says;
    } cases[] = {
        {7, 3, "2001:db8:8:1::/64", "2001:db8:8:1::/64 overlaps prefix 2001:db8:8::/48 of client 8 product 3."},
        {7, 3, "2001:db8:8::/47", "2001:db8:8::/47 overlaps prefix 2001:db8:8::/48 of client 8 product 3."},
        {8, 3, "2001:db8::/32", "2001:db8::/32 overlaps prefix 2001:db8:7::/48 of client 7 product 3."},
        {7, 3, "2001:db8:7:5::1", "2001:db8:7:5::1/128 overlaps its prefix 2001:db8:7::/48."},
        {7, 9, "2001:db8:9::/48", "no such client."},
        {9, 3, "2001:db8:9::/48", "no such client."},
        {7, 3, "2001:db8:7::1/48", "has bits set beyond its length (the prefix is 2001:db8:7::/48)."},
        {7, 3, "10.0.0.9", "10.0.0.9 is not an IPv6 address."},
    };
    // Taken once before the loop: since no case may change the kernel, every one is compared with
    // the same snapshot.
    const std::vector<std::string> kernel = rule_texts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::vector<std::string> lines = capture([&] { EXPECT_EQ(prefix(c.client, c.product, c.prefix), 0); });
        const std::vector<std::string> inf = inf_lines(lines);
        // Stops the test unless there is exactly one line, because inf[0] is read next.
        ASSERT_EQ(inf.size(), 1u);
        EXPECT_EQ(inf[0].rfind("Prefix of client " + std::to_string(c.client) + " product " +
                                   std::to_string(c.product) + " refused: ",
                               0),
                  0u)
            << inf[0];
        EXPECT_NE(inf[0].find(c.says), std::string::npos) << inf[0];
        EXPECT_TRUE(fw_lines([] {}).empty());
        EXPECT_EQ(rule_texts(), kernel);
    }
    // The limit: a second prefix goes, a third is refused.
    ASSERT_EQ(prefix(7, 3, "2001:db8:77::/48"), 1);
    std::vector<std::string> lines = capture([&] { EXPECT_EQ(prefix(7, 3, "2001:db8:78::/48"), 0); });
    ASSERT_EQ(inf_lines(lines).size(), 1u);
    EXPECT_NE(inf_lines(lines)[0].find("the record holds 2 prefixes, as many as trelk_maxprefixes allows."),
              std::string::npos);
    // The same prefix again is attached already: nothing is done and nothing refused.
    EXPECT_TRUE(fw_lines([&] { EXPECT_EQ(prefix(7, 3, "2001:DB8:7::/48"), 1); }).empty());
    // unprefix of one the record does not hold.
    lines = capture([&] { EXPECT_EQ(unprefix(8, 3, "2001:db8:7::/48"), 0); });
    ASSERT_EQ(inf_lines(lines).size(), 1u);
    EXPECT_NE(inf_lines(lines)[0].find("Unprefix of client 8 product 3 refused: 2001:db8:7::/48 is not one of its prefixes."),
              std::string::npos);
    EXPECT_EQ(listed(), (std::vector<std::string>{"7|3|2001:db8:7::/48", "7|3|2001:db8:77::/48", "8|3|2001:db8:8::/48"}));
}

TEST_F(Prefixes, ARefusedLineLeavesNeitherRuleNorPrefix) {
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    const std::vector<std::string> kernel = rule_texts();
    // The first and then the second of the new prefix's two lines refused.
    for (int pass : {0, 1}) {
        SCOPED_TRACE(pass);
        // The pass number is how many rule additions go through before one is refused: with 0
        // nothing gets in, with 1 the upload rule is already in the kernel and has to be taken out
        // again. The refusal lasts as long as this object, to the end of the loop body.
        RefuseAfter refuse(IP_FW_ADD, pass);
        EXPECT_EQ(prefix(7, 3, "2001:db8:70::/48"), 0);
        // Confirms that the call failed on the refused kernel request and not on some earlier
        // check, which would also return 0.
        EXPECT_TRUE(refuse.hit());
        EXPECT_EQ(listed(), std::vector<std::string>{"7|3|2001:db8:7::/48"});
        EXPECT_EQ(inject("2001:db8:70::1", "2001:db8:ff::1", 1), "accept");
        // Compared with "accept" and not with a pipe, because the record may stand under other
        // numbers by now.
        EXPECT_NE(inject("2001:db8:7::1", "2001:db8:ff::1", 1), "accept");
    }
    // After the second, the record had to move to new numbers to lose the line that went in.
    std::vector<std::string> now = rule_texts();
    // Only the number of rules is compared, as the texts start with the rule number and that may
    // have changed. There are four: two for the address and two for the first prefix.
    EXPECT_EQ(now.size(), kernel.size());
}

// mod moves the prefixes with the address, new rules before the old ones go, and what the old
// rules counted since the last pass reaches the totals; unprefix and del stop the counting.
TEST_F(Prefixes, ModCarriesThemAndUnprefixAndDelStopThem) {
    // Client 7 starts on its own pipes, while clients 8 and 9 have the product, aggregation and
    // speeds that client 7 is moved to later. Joining them must lead it to queues 1001 and 1002.
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3, 1, 512, 2048), 1);
    ASSERT_EQ(add(8, "eight", "10.0.0.6", 4, 4, 256, 1024), 1);
    ASSERT_EQ(add(9, "nine", "10.0.0.7", 4, 4, 256, 1024), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:70::/48"), 1);
    ASSERT_EQ(prefix(8, 4, "2001:db8:8::/48"), 1);
    inject("2001:db8:7::5", "2001:db8:ff::1", 300);
    // Own pipes to the shared queue of clients 8 and 9, without a pass in between.
    ASSERT_EQ(table().ut_mod(7, 3, 4, 4, 256, 1024), 1);
    EXPECT_EQ(inject("2001:db8:7::5", "2001:db8:ff::1", 5), "queue 1001");
    EXPECT_EQ(inject("2001:db8:ff::1", "2001:db8:70::5", 6), "queue 1002");
    EXPECT_EQ(listed(), (std::vector<std::string>{"7|4|2001:db8:7::/48", "7|4|2001:db8:70::/48", "8|4|2001:db8:8::/48"}));
    ut_account(table());
    // The upload total is the 300 bytes counted by the old pipe rule plus 5 by the new queue rule;
    // the 6 came down through the second prefix.
    EXPECT_EQ(totals(7, 4), std::make_pair(uint64_t{305}, uint64_t{6}));

    // unprefix: the record keeps its place in the queue and its other prefix.
    const uint32_t queue = find(7, 4)->queue;
    ASSERT_EQ(unprefix(7, 4, "2001:db8:7::/48"), 1);
    EXPECT_EQ(find(7, 4)->queue, queue);
    // These 50 bytes match no rule of the record any more, so they must be absent from the total
    // below.
    EXPECT_EQ(inject("2001:db8:7::5", "2001:db8:ff::1", 50), "accept");
    EXPECT_EQ(inject("2001:db8:70::5", "2001:db8:ff::1", 7), "queue 1001");
    EXPECT_EQ(inject("10.0.0.5", "192.0.2.1", 8), "queue 1001");
    ut_account(table());
    // Upload grows from 305 by 7 from the remaining prefix and 8 from the address, which makes
    // 320.
    EXPECT_EQ(totals(7, 4), std::make_pair(uint64_t{320}, uint64_t{6}));
    // One shared queue is still there after the unprefix: the record was neither put into a second
    // one nor taken out of its own.
    EXPECT_EQ(table().queues().figures().queues, 1u);

    // del: the rules of the address and the prefixes go, and the prefixes with them.
    ASSERT_EQ(table().ut_del(7, 4), 1);
    EXPECT_EQ(inject("2001:db8:70::5", "2001:db8:ff::1", 7), "accept");
    EXPECT_EQ(listed(), std::vector<std::string>{"8|4|2001:db8:8::/48"});
    EXPECT_EQ(table().figures().prefixes, 1);
    // The freed prefix can be attached to another record.
    EXPECT_EQ(prefix(9, 4, "2001:db8:70::/48"), 1);
}

// A pair of several records (login flag 0): the prefix goes to the first, and stays the pair's
// when another record of the pair comes to stand before it.
TEST_F(Prefixes, APairOfSeveralRecordsKeepsItsPrefixesWhicheverRecordIsFirst) {
    // This record is there to hold slot 0, so that the pair's first record lands in slot 1 with
    // firewall number 2. Once it is deleted, the next add takes the free slot and stands before
    // the record that has the prefix.
    ASSERT_EQ(add(2, "two", "10.0.0.2", 1), 1);                       // slot 0
    ASSERT_EQ(add(1, "one-a", "10.0.0.1", 1, 1, 512, 2048, 0), 1);    // slot 1
    ASSERT_EQ(prefix(1, 1, "2001:db8:1::/48"), 1);
    ASSERT_EQ(table().ut_del(2, 1), 1);
    ASSERT_EQ(add(1, "one-b", "10.0.0.3", 1, 1, 512, 2048, 0), 1);    // slot 0: now the first
    std::vector<PrefixLine> lines;
    // Lookup by pair must still find the prefix although it hangs on the record in slot 1 and the
    // search meets slot 0 first.
    ASSERT_TRUE(table().prefix_lines(1, 1, &lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prefix, "2001:db8:1::/48");
    EXPECT_EQ(inject("2001:db8:1::5", "2001:db8:ff::1", 10), "pipe 3") << "one-a's upload pipe (firewall id 2)";
    // Removal has to reach the same record: the packet after it shows that the rules really went,
    // and the empty list that the prefix did.
    ASSERT_EQ(unprefix(1, 1, "2001:db8:1::/48"), 1);
    EXPECT_EQ(inject("2001:db8:1::5", "2001:db8:ff::1", 10), "accept");
    EXPECT_TRUE(listed().empty());
}

// The repair puts the prefixes' rules back with the address's: when the number is gone, and
// when it holds other than what the record plans.
TEST_F(Prefixes, TheRepairPutsTheNumberBackWhole) {
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:70::/48"), 1);
    // Holds six rules, three under 100 and three under 101: the address and two prefixes in each
    // direction. The whole text is compared after each repair, so order within a number counts as
    // well.
    const std::vector<std::string> planned = rule_texts();
    // Deleting by number removes all three upload rules at once. The accounting pass finds the
    // number gone and programs it again.
    run_line("ipfw -q delete 100");
    ut_account(table());
    EXPECT_EQ(rule_texts(), planned);
    // A stray rule under the record's number in the daemon's set: the number is taken (what it
    // counted reaches the totals) and put back as planned.
    run_line("ipfw -q add 101 set 2 count ip from any to any");
    // Traffic that arrives before the repair and is counted by the rules about to be replaced; the
    // pass has to read it first.
    inject("192.0.2.1", "10.0.0.5", 40);
    const std::vector<std::string> lines = capture([&] { ut_account(table()); });
    const std::vector<std::string> wrn = typed_lines(lines, "[WRN] ");
    // Both faults of the number pair are reported in a single warning, which gives the counts for
    // 100 and 101 separately: 3 as planned and 4 with the stray rule.
    ASSERT_EQ(wrn.size(), 1u);
    EXPECT_EQ(wrn[0],
              "Rules 100 and 101 of client 7 product 3 (10.0.0.5 and 2 IPv6 prefixes) held 3 and 4 of their 3 "
              "rules each in the kernel; they are put back whole.");
    EXPECT_EQ(rule_texts(), planned);
    EXPECT_EQ(totals(7, 3).second, 40u);
}

// A rule of another set under a record's number hides the record's before it, as the per-record
// readout did; the record's own rules under one number are summed.
TEST_F(Prefixes, AForeignRuleLastUnderTheNumberStillDecides) {
    // The counts are made up and handed straight to account(), which allows a mix of sets and an
    // exact order without programming the kernel.
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    ipfw_rule_count own4 = rule_count(100, 5), own6 = rule_count(100, 7), foreign = rule_count(101, 9);
    own4.set = own6.set = 2;
    foreign.set = 3;
    ipfw_rule_count own_down = rule_count(101, 11);
    own_down.set = 2;
    // The order matters: the foreign rule comes after the record's own under 101. Upload is 5 + 7
    // = 12, as both rules are in set 2; download is the foreign 9, neither the own 11 nor the sum
    // of 20.
    table().account({own4, own6, own_down, foreign});
    EXPECT_EQ(totals(7, 3), std::make_pair(uint64_t{12}, uint64_t{9}));
}

// Gives the prefix tests a state database in a temporary directory. The file outlives rebuild(),
// so a test can replace the table, attach the same state again and restore from it as a restart
// would.
class PrefixState : public Prefixes {
protected:
    std::unique_ptr<StateStore> open_store() {
        std::string why;
        auto s = StateStore::open(dir_.path(), &why);
        EXPECT_NE(s, nullptr) << why;
        return s;
    }
    // The table takes ownership of the store. A rebuilt table has none, so attach() must be called
    // again before restore().
    void attach() {
        auto s = open_store();
        ASSERT_NE(s, nullptr);
        table().attach_state(std::move(s));
    }
    // Reads the prefixes through a second store opened on the same directory, so the result is
    // what has been written to the database and not what the table holds in memory.
    std::vector<std::string> stored() {
        auto s = open_store();
        std::vector<StatePrefix> ps;
        std::string why;
        EXPECT_TRUE(s && s->load_prefixes(&ps, &why)) << why;
        std::vector<std::string> out;
        for (const auto& p : ps) out.push_back(std::to_string(p.slot) + " " + p.prefix);
        return out;
    }
    std::string db() const { return dir_.file(STATE_FILE_NAME); }
    trelk::test::TempDir dir_;
};

TEST_F(PrefixState, TheStateFollowsThePrefixesAndARestartProgramsThem) {
    attach();
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "eight", "10.0.0.6", 4, 2, 256, 1024), 1);
    ASSERT_EQ(add(9, "nine", "10.0.0.7", 4), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    ASSERT_EQ(prefix(8, 4, "2001:db8:8::/48"), 1);
    ASSERT_EQ(prefix(8, 4, "2001:db8:80::/48"), 1);
    ASSERT_EQ(prefix(9, 4, "2001:db8:9::/48"), 1);
    // The rows come by slot and then by prefix as text, which puts 2001:db8:80:: before
    // 2001:db8:8:: because the character 0 sorts before the colon.
    EXPECT_EQ(stored(), (std::vector<std::string>{"0 2001:db8:7::/48", "1 2001:db8:80::/48", "1 2001:db8:8::/48",
                                                  "2 2001:db8:9::/48"}));
    ASSERT_EQ(unprefix(8, 4, "2001:db8:80::/48"), 1);
    // The change of product keeps the record in slot 0, so its prefix is still stored under 0
    // afterwards. The deletion of client 9 must take the row of slot 2 with it.
    ASSERT_EQ(table().ut_mod(7, 3, 5, 1, 64, 64), 1);
    ASSERT_EQ(table().ut_del(9, 4), 1);
    EXPECT_EQ(stored(), (std::vector<std::string>{"0 2001:db8:7::/48", "1 2001:db8:8::/48"}));

    const std::vector<std::string> planned = rule_texts();
    const std::vector<std::string> lines = listed();
    // Plays a reboot: the kernel is emptied and the table is new, so everything has to come from
    // the file. The second round below leaves out this call, and there program() must return 0.
    reset_host();
    rebuild();
    attach();
    uint64_t in_window = 0;
    std::string why;
    // restore() returns the number of records, two after the deletion, and fills the table without
    // touching the kernel's rules; program() does that next.
    ASSERT_EQ(table().restore(&in_window, &why), 2) << why;
    EXPECT_EQ(listed(), lines);
    EXPECT_GT(table().program(false), 0);
    EXPECT_EQ(rule_texts(), planned);
    // On a kernel that kept them, nothing is added twice.
    rebuild();
    attach();
    ASSERT_EQ(table().restore(&in_window, &why), 2) << why;
    EXPECT_EQ(table().program(true), 0);
    EXPECT_EQ(rule_texts(), planned);
    // The restored index refuses what overlaps.
    EXPECT_EQ(prefix(7, 5, "2001:db8:8:1::/64"), 0);
}

TEST_F(PrefixState, AWriteTheStateRefusesTakesThePrefixOutAgain) {
    attach();
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    const std::vector<std::string> kernel = rule_texts();
    {
        // Another connection holds the write lock: the store's write waits and is refused.
        sqlite3* other = nullptr;
        // The exclusive transaction is held across the call and rolled back before the state is
        // read again, since stored() needs access to the same file.
        ASSERT_EQ(sqlite3_open_v2(db().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(prefix(7, 3, "2001:db8:70::/48"), 0);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    EXPECT_EQ(listed(), std::vector<std::string>{"7|3|2001:db8:7::/48"});
    EXPECT_EQ(inject("2001:db8:70::1", "2001:db8:ff::1", 1), "accept");
    EXPECT_EQ(stored(), std::vector<std::string>{"0 2001:db8:7::/48"});
    EXPECT_EQ(rule_texts().size(), kernel.size());
    // The same prefix goes in once the lock is gone, so the failed attempt left no entry behind
    // that would count as an overlap.
    EXPECT_EQ(prefix(7, 3, "2001:db8:70::/48"), 1);
}

// A file of the schema before prefixes, as that build made it, is taken and brought to this one
// in place; its records come back as they were. A check reads it without changing it.
TEST_F(PrefixState, AFileOfTheSchemaBeforePrefixesIsMigrated) {
    // The local variable hides the fixture's db(), which is why the path is written as this->db()
    // throughout this test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(this->db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // The earlier layout is written out by hand, with user_version 1 and no prefixes table. Its
    // record sits in slot 2 with firewall number 4 and serial 3, and these must come back
    // unchanged.
    const char* v1 =
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "CREATE TABLE clients ("
        " slot INTEGER PRIMARY KEY, serial INTEGER NOT NULL, client_id INTEGER NOT NULL,"
        " firewall_id INTEGER NOT NULL, login TEXT NOT NULL, ip_addr TEXT NOT NULL, mac_addr TEXT NOT NULL,"
        " product INTEGER NOT NULL, bandwidth_up INTEGER NOT NULL, bandwidth_down INTEGER NOT NULL,"
        " aggregation INTEGER NOT NULL, nat INTEGER NOT NULL, dashboard INTEGER NOT NULL,"
        " activity INTEGER NOT NULL, ap INTEGER NOT NULL, hotspot INTEGER NOT NULL, network INTEGER NOT NULL,"
        " counter_up INTEGER NOT NULL, counter_down INTEGER NOT NULL, queue INTEGER NOT NULL,"
        " handing_up INTEGER NOT NULL, handing_down INTEGER NOT NULL);"
        "INSERT INTO meta VALUES ('last_serial', 4);"
        "INSERT INTO clients VALUES (2, 3, 7, 4, 'seven', '10.0.0.5', 'FF:FF:FF:FF:FF:FF', 3, 512, 2048, 1, 0, 1,"
        " 1700000000, 0, 0, 0, 1234, 5678, 0, 0, 0);"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The file is kept byte for byte, so that any write by the check, even one that leaves the
    // same rows, would be noticed.
    const std::string before = [&] {
        std::ifstream in(this->db(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::string why;
    EXPECT_TRUE(StateStore::check(dir_.path(), &why)) << why;
    {
        std::ifstream in(this->db(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "check changes nothing";
    }
    attach();
    uint64_t in_window = 0;
    ASSERT_EQ(table().restore(&in_window, &why), 1) << why;
    auto u = find(7, 3);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->firewall_id, 4u);
    EXPECT_EQ(u->counter_up, 1234u);
    EXPECT_EQ(u->counter_down, 5678u);
    EXPECT_EQ(u->serial, 3u);
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    // A prefix can be stored after the migration, under the restored slot 2, which shows that the
    // new table exists and is usable.
    EXPECT_EQ(stored(), std::vector<std::string>{"2 2001:db8:7::/48"});
    sqlite3* check = nullptr;
    // The version is read over a separate read-only connection, so it is the value in the file
    // itself.
    ASSERT_EQ(sqlite3_open_v2(this->db().c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(check, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), STATE_SCHEMA_VERSION);
    sqlite3_finalize(st);
    sqlite3_close(check);
}

TEST_F(PrefixState, AStateWithAPrefixTheTableCannotTakeIsRefused) {
    attach();
    ASSERT_EQ(add(7, "seven", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "eight", "10.0.0.6", 3), 1);
    ASSERT_EQ(prefix(7, 3, "2001:db8:7::/48"), 1);
    // The rows are inserted with plain SQL, past the checks of ut_prefix. Client 7 is slot 0 and
    // client 8 is slot 1, so the first row overlaps another record's prefix, the second names an
    // empty slot, and the third is a valid prefix spelled in capitals.
    const struct {
        const char* sql;
        const char* says;
    } cases[] = {
        {"INSERT INTO prefixes VALUES (1, '2001:db8:7:1::/64')", "overlaps 2001:db8:7::/48"},
        {"INSERT INTO prefixes VALUES (5, '2001:db8:5::/48')", "belongs to no record"},
        {"INSERT INTO prefixes VALUES (1, '2001:DB8:5::/48')", "is not a prefix in canonical form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(this->db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        rebuild();
        attach();
        uint64_t in_window = 0;
        std::string why;
        // One bad row refuses the whole restore with -1, and the reason must name the defect.
        EXPECT_EQ(table().restore(&in_window, &why), -1);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // Removes the bad row and keeps the valid one of slot 0, so the next case differs from a
        // good state by its own row alone.
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM prefixes WHERE slot != 0", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
}

}  // namespace
