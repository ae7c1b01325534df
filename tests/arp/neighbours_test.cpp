// The simulated neighbour table answering routing messages as that gateway's kernel does.

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/neighbours.h"
#include "tests/support/neighbour_cases.h"

using namespace trelk;
using namespace trelk::test;

namespace {

// Exercises the simulated table both ways it is used: planting, listing and removing entries
// directly, and routing messages and dumps as a client sends them. Each test builds its own table,
// so no state carries over. Much of the checking sits in shared helpers that take the table and
// the expected values; some also take a callback to look at the entries between two messages.
// errno is read right after the refused call, before another call can change it.
uint32_t ip(const char* s) { return inet_addr(s); }

// A null or unreadable mac leaves the entry incomplete. Interface and type keep the defaults of
// the struct, which the JSON further down shows as interface 1, type 6.
SimNeighbourEntry entry(const char* addr, const char* mac, bool is_static = false, bool published = false) {
    SimNeighbourEntry e;
    e.addr = ip(addr);
    std::array<uint8_t, 6> m{};
    if (mac && sim_parse_mac(mac, m)) e.mac = m;
    e.is_static = is_static;
    e.published = published;
    return e;
}

TEST(SimNeighbours, QueriesAnswerTheHostEntryElseTheInterfaceRoute) {
    SimNeighbours t;
    ASSERT_EQ(t.add_route(ip("192.168.5.0"), 24, 4), 0);  // a new interface, Ethernet
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e")), 0);
    ASSERT_EQ(t.add_entry(entry("10.0.0.6", nullptr)), 0);
    ASSERT_EQ(t.add_entry(entry("10.0.0.7", "00:1a:2b:3c:4d:60", true, true)), 0);
    const uint32_t m8 = ip("255.0.0.0");
    // Read across: address and sin_other asked for, result, then the answer's address, sin_other,
    // flags, interface, MAC and mask. Host entries come with mask 0.
    const test::QueryCase cases[] = {
        {"10.0.0.5", 0, 0, "10.0.0.5", 0, kLearnt, 1, "00:1a:2b:3c:4d:5e", 0},
        {"10.0.0.6", 0, 0, "10.0.0.6", 0, kLearnt, 1, "", 0},
        // A published entry answers only a query that asks for one.
        {"10.0.0.7", 0, 0, "10.0.0.0", 0, kNetwork, 1, "", m8},
        {"10.0.0.7", SIN_PROXY, 0, "10.0.0.7", SIN_PROXY, kStatic | RTFLAG_ANNOUNCE, 1, "00:1a:2b:3c:4d:60",
         0},
        {"10.0.0.5", SIN_PROXY, 0, "10.0.0.0", 0, kNetwork, 1, "", m8},
        {"10.200.1.1", 0, 0, "10.0.0.0", 0, kNetwork, 1, "", m8},
        {"192.168.5.77", 0, 0, "192.168.5.0", 0, kNetwork, 4, "", ip("255.255.255.0")},
        {"192.168.6.1", 0, -1, nullptr, 0, 0, 0, "", 0},
    };
    for (const auto& c : cases) test::expect_query(t, c);
}

// An add turns a learnt entry into a static one, but a static entry has to be deleted before
// another can take its place.
TEST(SimNeighbours, AddReplacesALearntEntryAndRefusesASecondStaticOne) {
    SimNeighbours t;
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e")), 0);
    // A new entry on a known interface; none on an unknown one.
    const sockaddr_dl gw = link(1, IFT_ETHER, "00:1a:2b:3c:4d:5e");
    test::add_replaces_a_learnt_entry_and_refuses_a_second_static_one(
        t, {"10.0.0.5", gw, "10.0.0.9", gw, "10.0.0.10", link(9, IFT_ETHER, "00:1a:2b:3c:4d:5e")}, [&] {
            // Still one entry: the learnt one was replaced, not joined by a second.
            ASSERT_EQ(t.entries().size(), 1u);
            EXPECT_TRUE(t.entries()[0].is_static);
        });
    EXPECT_EQ(t.entries().size(), 2u);
}

// One address with an ordinary and a published entry. A delete has to name the kind through
// sin_other, so removing both takes two messages.
TEST(SimNeighbours, DeleteRemovesTheNamedEntryOnly) {
    SimNeighbours t;
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e")), 0);
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5f", false, true)), 0);
    test::delete_removes_the_named_entry_only(t, "10.0.0.5", [&] {
        ASSERT_EQ(t.entries().size(), 1u);
        EXPECT_TRUE(t.entries()[0].published);
    });
    EXPECT_TRUE(t.entries().empty());
}

TEST(SimNeighbours, MalformedMessagesAreRefused) {
    SimNeighbours t;
    test::malformed_messages_are_refused(t);
}

TEST(SimNeighbours, DumpIsOneMessagePerEntry) {
    SimNeighbours t;
    // Starts at a non-zero value so that the 0 below must have been written by dump.
    size_t len = 99;
    ASSERT_EQ(t.dump(nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e", true)), 0);
    ASSERT_EQ(t.add_entry(entry("10.0.0.6", nullptr, false, true)), 0);
    // Published shows up twice in a message, as SIN_PROXY in the address and as RTFLAG_ANNOUNCE in
    // the flags. An incomplete entry is dumped as well, with an empty MAC.
    test::expect_dump(t,
                      {{"10.0.0.5", 0, kStatic, 1, IFT_ETHER, "00:1a:2b:3c:4d:5e"},
                       {"10.0.0.6", SIN_PROXY, kLearnt | RTFLAG_ANNOUNCE, 1, IFT_ETHER, ""}},
                      DumpOrder::AsListed);
}

TEST(SimNeighbours, PlantingListingAndState) {
    SimNeighbours t;
    EXPECT_EQ(t.add_entry(entry("0.0.0.0", nullptr)), -1);
    EXPECT_EQ(errno, EINVAL);
    // Single digits and capitals are accepted when planting.
    SimNeighbourEntry e = entry("10.0.0.5", "0:1A:2b:3:4:5e", false, false);
    e.ifindex = 2;
    e.iftype = IFT_L2VLAN;
    ASSERT_EQ(t.add_entry(e), 0);
    // Planting on an interface not seen before makes that interface known, with the entry's type.
    EXPECT_EQ(t.iftype(2), IFT_L2VLAN);
    ASSERT_EQ(t.add_entry(entry("10.0.0.6", nullptr, true, true)), 0);
    // Planting the same address and kind again replaces the entry in its place.
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:00:00:00:00:01")), 0);
    EXPECT_EQ(
        t.neighbours_json().dump(),
        R"([{"ifindex":1,"iftype":6,"ip":"10.0.0.5","mac":"00:00:00:00:00:01","published":false,"static":false},)"
        R"({"ifindex":1,"iftype":6,"ip":"10.0.0.6","mac":null,"published":true,"static":true}])");
    EXPECT_EQ(t.del_entry(ip("10.0.0.5")), 0);
    EXPECT_EQ(t.del_entry(ip("10.0.0.5")), -1);
    EXPECT_EQ(errno, ESRCH);

    EXPECT_EQ(t.add_route(ip("172.16.9.9"), 12, 3), 0);
    EXPECT_EQ(t.add_route(ip("1.2.3.4"), 33, 3), -1);
    EXPECT_EQ(
        t.routes_json().dump(),
        R"([{"ifindex":1,"iftype":6,"prefix":"10.0.0.0/8"},{"ifindex":3,"iftype":6,"prefix":"172.16.0.0/12"}])");
    // Reset also takes the added route away and leaves a single one.
    t.reset();
    EXPECT_TRUE(t.entries().empty());
    EXPECT_EQ(t.routes().size(), 1u);
}

// Accepted are exactly six groups of one or two hex digits in either case, separated by colons.
// Output is uniform, two lower-case digits per group, so "0:A:b:C:d:E" becomes
// "00:0a:0b:0c:0d:0e".
TEST(SimNeighbours, MacTexts) {
    struct Case {
        const char* text;
        bool ok;
        const char* norm;
    } cases[] = {
        {"00:1a:2b:3c:4d:5e", true, "00:1a:2b:3c:4d:5e"},
        {"0:A:b:C:d:E", true, "00:0a:0b:0c:0d:0e"},
        {"ff:ff:ff:ff:ff:ff", true, "ff:ff:ff:ff:ff:ff"},
        {"", false, nullptr},
        {"00:1a:2b:3c:4d", false, nullptr},
        {"00:1a:2b:3c:4d:5e:6f", false, nullptr},
        {"000:1a:2b:3c:4d:5e", false, nullptr},
        {"00:1a:2b:3c:4d:5g", false, nullptr},
        {"00-1a-2b-3c-4d-5e", false, nullptr},
        {"incomplete", false, nullptr},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 6> m{};
        EXPECT_EQ(sim_parse_mac(c.text, m), c.ok) << c.text;
        // norm is null for the refused texts, and comparing a std::string with a null pointer is
        // undefined.
        if (c.ok) {
            EXPECT_EQ(sim_mac_text(m), c.norm) << c.text;
        }
    }
}

}  // namespace
