// The ARP table manager against the simulated neighbour table, in-process. A recording
// wrapper between the two keeps every routing message sent and refuses chosen calls, the way
// the kernel's faults are reached.

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arp/arp.h"
#include "core/log.h"
#include "platform/sim/neighbours.h"
#include "tests/support/neighbour_cases.h"

using namespace trelk;
using namespace trelk::test;

namespace {

// Runs the ARP calls for search, static, delete and flush, and the getaddr and rtmsg below them,
// inside one process, and checks results, warning text and the routing messages that went out. A
// test plants entries straight into the simulation, so these leave no mark in the recorder, then
// calls the ARP code, whose requests pass through the recorder to the simulation. Faults are
// fields of the recorder, set before the call under test; they stay in force until cleared, apart
// from the planned growth, which is used up by one fetch. The tests join the warnings they expect
// and compare them with err() after the calls that cause them.
uint32_t ip(const char* s) { return inet_addr(s); }

// A text that does not parse fails the test, but the function still returns an array: ASSERT
// macros need a function returning void, so EXPECT is used here. Octets may be one digit long, as
// "aa:bb:cc:dd:ee:1" below, which reads back as ending in 01.
std::array<uint8_t, 6> mac_of(const char* s) {
    std::array<uint8_t, 6> m{};
    EXPECT_TRUE(sim_parse_mac(s, m)) << s;
    return m;
}

// The defaults describe a learnt, unpublished entry on Ethernet interface 1, so a test spells out
// just what differs from that.
SimNeighbourEntry entry(const char* addr, const char* mac, bool is_static = false, bool published = false,
                        uint8_t iftype = IFT_ETHER, uint16_t ifindex = 1) {
    SimNeighbourEntry e;
    e.addr = ip(addr);
    // A null mac leaves the field unset, which stands for an entry whose hardware address is not
    // known yet.
    if (mac) e.mac = mac_of(mac);
    e.is_static = is_static;
    e.published = published;
    e.iftype = iftype;
    e.ifindex = ifindex;
    return e;
}

// Faults are tested before a call is passed on, so a refused call leaves the simulation as it was.
// The one exception is read_errno, which acts after the simulation has carried the message out.
// Refusals follow the system call form, -1 with errno set.
class Recorder : public NeighbourTable {
public:
    explicit Recorder(SimNeighbours& s) : sim_(s) {}

    int dump(void* buf, size_t* len) override {
        // A null buffer asks for the size and is noted as 0; otherwise the size offered by the
        // caller is noted. This comes before the faults, so refused calls are in the list too.
        dumps.push_back(buf ? *len : 0);
        if (!buf && estimate_errno) return fail(estimate_errno);
        // SIZE_MAX is reported as a success, so the failure has to arise in the caller, when it
        // tries to get that much memory.
        if (!buf && huge_estimate) {
            *len = SIZE_MAX;
            return 0;
        }
        if (buf && fetch_errno) return fail(fetch_errno);
        // The entry appears after the size was asked for and before the data is copied, which is
        // how a table outgrows its buffer. Resetting it makes the growth happen once; the retries
        // then see a table that stands still.
        if (buf && grow_before_fetch) {
            sim_.add_entry(*grow_before_fetch);
            grow_before_fetch.reset();
        }
        return sim_.dump(buf, len);
    }
    int open_socket() override {
        // Counted before the fault, so a refused attempt to open counts as well.
        ++opens;
        if (open_errno) return fail(open_errno);
        return sim_.open_socket();
    }
    int route(const void* msg, size_t len, void* answer, size_t* anslen) override {
        // Decoded and stored before the call, so a message that the simulation refuses is still on
        // record.
        const Sent s = test::sent_of(msg, len);
        sent.push_back(s);
        // Takes the entry away between the query that found it and the delete that names it.
        if (s.type == RTM_DELETE && vanish_before_delete) sim_.del_entry(s.dst.sin_addr);
        int r = sim_.route(msg, len, answer, anslen);
        if (r == 0 && s.type == RTM_GET && answer_dst)
            std::memcpy(static_cast<uint8_t*>(answer) + sizeof(rt_msghdr_fb) + 4, &answer_dst, 4);
        // The result -2 says that the message was written but its answer could not be read, while
        // -1 says that the write itself was refused. rtmsg warns differently for the two and
        // returns null just for the second.
        if (r == 0 && read_errno) return errno = read_errno, -2;
        return r;
    }
    void close_socket() override {
        ++closes;
        sim_.close_socket();
    }

    std::vector<size_t> dumps;
    std::vector<Sent> sent;
    int opens = 0, closes = 0;
    // Zero means no fault. The first two belong to the two phases of a dump, the size query and
    // the fetch, so either phase can fail alone.
    int estimate_errno = 0, fetch_errno = 0, open_errno = 0, read_errno = 0;
    bool vanish_before_delete = false;
    bool huge_estimate = false;
    uint32_t answer_dst = 0;  // when set, queries are answered about this address instead
    std::optional<SimNeighbourEntry> grow_before_fetch;

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
    SimNeighbours& sim_;
};

class ArpTest : public test::ArpFixture<::testing::Test> {
protected:
    // Puts the recorder, not the bare simulation, in the path of the ARP calls; without it
    // rec.sent and rec.dumps would stay empty.
    NeighbourTable& arp_table() override { return rec; }
    // A failing ASSERT returns from this helper alone and the test body runs on, with the test
    // marked as failed.
    void plant(const SimNeighbourEntry& e) { ASSERT_EQ(sim.add_entry(e), 0); }
    // One address can have a published and an unpublished entry side by side, so both values
    // select the entry. The result is a copy: look it up again after an operation to see what
    // changed.
    std::optional<SimNeighbourEntry> find(const char* addr, bool published = false) {
        for (const auto& e : sim.entries())
            if (e.addr == ip(addr) && e.published == published) return e;
        return std::nullopt;
    }

    // Declared before rec, which keeps a reference to it: members are built in this order and
    // destroyed in reverse, so the reference stays good for the recorder's whole life.
    SimNeighbours sim;
    Recorder rec{sim};
};

TEST(ArpValidType, OnlyTheArpCarryingTypes) {
    // The refused values sit directly beside accepted ones, such as 134 and 136 around 135. 256 +
    // 6 would pass as 6 if the type were cut to eight bits.
    struct Case {
        int type;
        int want;
    } cases[] = {{6, 1},   {7, 1},   {8, 1},   {9, 1},   {15, 1},  {135, 1}, {209, 1},    {0, 0},
                 {1, 0},   {5, 0},   {10, 0},  {14, 0},  {16, 0},  {23, 0},  {24, 0},     {71, 0},
                 {134, 0}, {136, 0}, {208, 0}, {210, 0}, {255, 0}, {-1, 0},  {256 + 6, 0}};
    for (const auto& c : cases) EXPECT_EQ(valid_type(c.type), c.want) << c.type;
}

// getaddr hands out one shared record, so a pointer kept from an earlier call shows the newest
// address. Callers that need two addresses at once must copy the first.
TEST_F(ArpTest, GetaddrFillsTheSharedRecord) {
    sockaddr_inarp* a = getaddr("10.1.2.3");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sin_len, 16);
    EXPECT_EQ(a->sin_family, FAMILY_INET);
    EXPECT_EQ(a->sin_addr, ip("10.1.2.3"));
    // Dirties the record, so that the zero expected after the next call can only come from
    // clearing.
    a->sin_other = SIN_PROXY;
    // The same record, cleared afresh.
    EXPECT_EQ(getaddr("localhost"), a);
    EXPECT_EQ(a->sin_addr, ip("127.0.0.1"));
    EXPECT_EQ(a->sin_other, 0);
    EXPECT_EQ(err(), "");
}

// A name that does not resolve: looked up in a private network namespace, so that no query
// leaves the machine.
bool private_network() { return unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0; }

// Leaving a network namespace cannot simply be undone, so the attempt is made in a child and the
// test process keeps its own. If fork fails, p is -1 and the answer is false without waiting.
bool can_have_private_network() {
    pid_t p = fork();
    // _exit ends the child without running the exit handlers and stream flushing it inherited from
    // the test program.
    if (p == 0) _exit(private_network() ? 0 : 1);
    int st = 0;
    return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(ArpResolve, UnresolvableHostWarnsAndGivesNothing) {
    if (!can_have_private_network()) GTEST_SKIP() << "no private network namespace here";
    // The block runs in a child process, and its exit code from 3 to 7 tells which step went
    // wrong. The pattern needs to match one place in the child's error output and asks for just a
    // letter after the host name, as the resolver's wording varies between systems.
    EXPECT_EXIT(
        {
            if (!private_network()) _exit(3);
            SimNeighbours sim;
            arp_set_table(&sim);
            if (getaddr("no-such-host.invalid") != nullptr) _exit(4);
            char mac[18] = "untouched";
            if (arp_search("no-such-host.invalid", mac) != 0 || std::strcmp(mac, ARP_NO_MAC) != 0) _exit(5);
            if (arp_static("no-such-host.invalid", "00:11:22:33:44:55") != 1) _exit(6);
            if (arp_delete("no-such-host.invalid") != 1) _exit(7);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), ": no-such-host.invalid: [A-Za-z]");
}

// The three outcomes differ in the buffer: a complete entry writes its MAC and returns 1, an
// incomplete one writes the FF form and returns 0, and a missing one returns 0 without touching
// the buffer.
TEST_F(ArpTest, SearchResults) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    plant(entry("10.0.0.6", nullptr));  // still being resolved
    // Two entries share this address. The search does not stop at the first match, so the later,
    // incomplete one overwrites this MAC with the FF form and turns the result into 0.
    plant(entry("10.0.0.8", "0a:0b:0c:0d:0e:0f"));
    plant(entry("10.0.0.8", nullptr, false, true));            // later, incomplete, same address
    plant(entry("10.0.0.7", "aa:bb:cc:dd:ee:1", true, true));  // static published, last entry
    const std::vector<test::SearchCase> cases = {
        {"10.0.0.5", 1, "00:1a:2b:3c:4d:5e"},
        {"10.0.0.6", 0, "FF:FF:FF:FF:FF:FF"},
        {"10.0.0.9", 0, "untouched"},
        {"192.168.7.7", 0, "untouched"},
        {"10.0.0.7", 1, "aa:bb:cc:dd:ee:01"},
        {"10.0.0.8", 0, "FF:FF:FF:FF:FF:FF"},
        // Every entry is visited; the last one writes its MAC, and nothing counts as found.
        {"0.0.0.0", 0, "aa:bb:cc:dd:ee:01"},
    };
    // Through the recorder the whole table is dumped (a table that cannot filter); the
    // simulated table itself answers a search with the entries of the one address. Both must
    // give the same results.
    for (NeighbourTable* t : {static_cast<NeighbourTable*>(&rec), static_cast<NeighbourTable*>(&sim)}) {
        arp_set_table(t);
        test::expect_searches(cases, t == &sim ? " (filtered)" : "");
    }
    // Searching only reads the table.
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(err(), "");
}

TEST_F(ArpTest, DumpOfOneAddressKeepsItsEntriesInOrder) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    plant(entry("10.0.0.8", "0a:0b:0c:0d:0e:0f"));
    plant(entry("10.0.0.6", nullptr));
    plant(entry("10.0.0.8", nullptr, false, true));
    size_t all = 0, one = 0, none = 0;
    ASSERT_EQ(sim.dump(nullptr, &all), 0);
    ASSERT_EQ(sim.dump_host(ip("10.0.0.8"), nullptr, &one), 0);
    ASSERT_EQ(sim.dump_host(ip("10.0.0.9"), nullptr, &none), 0);
    // Two of the four entries have this address and entries take equal room: 2 * 164 = 328 bytes
    // against 656 for the whole table.
    EXPECT_EQ(one * 2, all);
    EXPECT_EQ(none, 0u);
    std::vector<uint8_t> whole(all), part(one);
    ASSERT_EQ(sim.dump(whole.data(), &all), 0);
    ASSERT_EQ(sim.dump_host(ip("10.0.0.8"), part.data(), &one), 0);
    // The 10.0.0.8 entries are the second and fourth of the whole dump, in that order.
    const size_t rec_len = all / 4;
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + rec_len, whole.begin() + rec_len));
    // With entries of 164 bytes the fourth one starts at 3 * 164 = 492 in the whole dump and must
    // equal the second half of the filtered one.
    EXPECT_TRUE(std::equal(part.begin() + rec_len, part.end(), whole.begin() + 3 * rec_len));
    size_t small = one - 1;
    // One byte too few refuses the dump as a whole, with ENOMEM, the same sign by which a caller
    // learns that its buffer must grow.
    EXPECT_EQ(sim.dump_host(ip("10.0.0.8"), part.data(), &small), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(ArpTest, SearchOnAnEmptyTableLeavesTheMac) {
    char mac[18] = "untouched";
    EXPECT_EQ(arp_search("10.0.0.5", mac), 0);
    EXPECT_STREQ(mac, "untouched");
    EXPECT_EQ(rec.dumps.size(), 1u);  // the size alone was asked for
    EXPECT_EQ(err(), "");
}

// Pinning takes two messages: a query that learns the interface of the entry, then an add that
// repeats that interface in its gateway part. Index 3 and the VLAN type differ from the defaults
// of entry(), so they can only have come from the answer.
TEST_F(ArpTest, StaticPinsALearntEntry) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e", false, false, IFT_L2VLAN, 3));
    EXPECT_EQ(arp_static("10.0.0.5", "00:1A:2B:3C:4D:5E"), 0);
    auto e = find("10.0.0.5");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->is_static);
    EXPECT_EQ(sim_mac_text(*e->mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(e->ifindex, 3);
    EXPECT_EQ(e->iftype, IFT_L2VLAN);

    ASSERT_EQ(rec.sent.size(), 2u);
    const Sent& get = rec.sent[0];
    EXPECT_EQ(get.type, RTM_GET);
    // A query is the header and the 16-byte destination: 92 + 16 = 108.
    EXPECT_EQ(get.len, 108u);
    EXPECT_EQ(get.version, RTM_VERSION);
    EXPECT_EQ(get.addrs, RTADDR_DST);
    EXPECT_EQ(get.flags, 0);
    EXPECT_EQ(get.dst.sin_len, 16);
    EXPECT_EQ(get.dst.sin_addr, ip("10.0.0.5"));
    const Sent& add = rec.sent[1];
    EXPECT_EQ(add.type, RTM_ADD);
    // The add also carries the link-level address, 54 bytes long and padded to 56: 92 + 16 + 56 =
    // 164.
    EXPECT_EQ(add.len, 164u);
    EXPECT_EQ(add.addrs, RTADDR_DST | RTADDR_GATEWAY);
    EXPECT_EQ(add.flags, RTFLAG_HOST | RTFLAG_STATIC);
    // The bit marks the expiry as a value this message sets, and the zero below then means that
    // the entry does not expire.
    EXPECT_EQ(add.inits, static_cast<uint32_t>(RTVAL_EXPIRE));
    EXPECT_EQ(add.expire, 0u);
    EXPECT_EQ(add.dst.sin_other, 0);
    EXPECT_EQ(add.gw.sdl_len, 54);
    EXPECT_EQ(add.gw.sdl_family, FAMILY_LINK);
    EXPECT_EQ(add.gw.sdl_index, 3);
    EXPECT_EQ(add.gw.sdl_type, IFT_L2VLAN);
    EXPECT_EQ(add.gw.sdl_nlen, 0);
    EXPECT_EQ(add.gw.sdl_alen, 6);
    EXPECT_EQ(add.seq, get.seq + 1);
    // One socket per message, closed after its answer.
    EXPECT_EQ(rec.opens, 2);
    EXPECT_EQ(rec.closes, 2);
    EXPECT_EQ(err(), "");
}

TEST_F(ArpTest, StaticWithAMalformedMacSendsNothing) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    // The helper is given the list of messages, so it can see that not even the query goes out for
    // a bad MAC.
    test::malformed_macs_send_nothing("10.0.0.5", rec.sent);
    EXPECT_FALSE(find("10.0.0.5")->is_static);
    EXPECT_EQ(err(), "");
}

TEST_F(ArpTest, StaticRefusals) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e", true));                 // already static
    // Type 24 is among those valid_type refuses, so the answer is turned down although it
    // describes a complete entry.
    plant(entry("10.0.0.6", "00:1a:2b:3c:4d:5f", false, false, 24, 2));  // loopback type
    // A query without SIN_PROXY does not find a published entry; the static call asks just that
    // way and gives up.
    plant(entry("10.0.0.7", "00:1a:2b:3c:4d:60", false, true));          // published only
    // The number is the count of messages sent: 2 is a query and an add that was refused, 1 means
    // that the query's answer, or its refusal, ended the call.
    const std::vector<test::RefusalCase> cases = {
        // The kernel refuses a second static host entry.
        {"10.0.0.5", 2, warning("writing to routing socket: File exists")},
        // No entry: the answer is the network route, without link-level information.
        {"10.0.0.9", 1, ""},
        {"10.0.0.6", 1, ""},
        {"10.0.0.7", 1, ""},
        // No route at all.
        {"192.168.1.1", 1, warning("writing to routing socket: No such process")},
    };
    const std::string expected = test::static_refusals(cases, "00:11:22:33:44:55", rec.sent);
    EXPECT_EQ(err(), expected);
    EXPECT_EQ(sim.entries().size(), 3u);
    EXPECT_EQ(sim_mac_text(*find("10.0.0.5")->mac), "00:1a:2b:3c:4d:5e");
    EXPECT_FALSE(find("10.0.0.6")->is_static);
}

TEST_F(ArpTest, DeleteRemovesLearntStaticAndPublished) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    plant(entry("10.0.0.6", "00:1a:2b:3c:4d:5f", true));
    plant(entry("10.0.0.7", "00:1a:2b:3c:4d:60", false, true));
    plant(entry("10.0.0.8", nullptr));
    test::expect_deletes(
        {
            {"10.0.0.5", {RTM_GET, RTM_DELETE}, {0, 0}},
            {"10.0.0.6", {RTM_GET, RTM_DELETE}, {0, 0}},
            {"10.0.0.7", {RTM_GET, RTM_GET, RTM_DELETE}, {0, SIN_PROXY, SIN_PROXY}},
            {"10.0.0.8", {RTM_GET, RTM_DELETE}, {0, 0}},
        },
        rec.sent, [&](const char* host) { EXPECT_FALSE(find(host, false) || find(host, true)) << host; });
    // The delete sends back the answer to the query before it, under the next number.
    EXPECT_EQ(rec.sent.back().len, 164u);
    EXPECT_EQ(rec.sent.back().flags & (RTFLAG_HOST | RTFLAG_LLINFO), RTFLAG_HOST | RTFLAG_LLINFO);
    // The list now holds just the messages for the last host, a query and a delete, which is why
    // entry 0 is the query directly before.
    EXPECT_EQ(rec.sent.back().seq, rec.sent[0].seq + 1);
    EXPECT_TRUE(sim.entries().empty());
    EXPECT_EQ(err(), "");

    // The address's next packet lets the kernel learn it afresh.
    plant(entry("10.0.0.6", "00:1a:2b:3c:4d:5f"));
    char mac[18] = "";
    EXPECT_EQ(arp_search("10.0.0.6", mac), 1);
    EXPECT_FALSE(find("10.0.0.6")->is_static);
}

TEST_F(ArpTest, DeleteRefusals) {
    plant(entry("10.0.0.6", "00:1a:2b:3c:4d:5f", false, false, 24, 2));
    // The lists show the queries made. A usable route without a matching entry leads to a second,
    // published query; a refused write ends the call after the first, with a warning.
    const std::vector<test::DeleteRefusalCase> cases = {
        // Asked twice, the second time for a published entry.
        {"10.0.0.9", {0, SIN_PROXY}, ""},
        {"10.0.0.6", {0, SIN_PROXY}, ""},
        {"192.168.1.1", {0}, warning("writing to routing socket: No such process")},
    };
    const std::string expected = test::delete_refusals(cases, rec.sent);
    EXPECT_EQ(err(), expected);
    EXPECT_TRUE(find("10.0.0.6"));
}

// An answer about another address is not the entry asked for, however ARP-like it is.
TEST_F(ArpTest, DeleteWantsTheAnswerAboutTheAddress) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    // Only the address in the answer is changed. Its flags and interface still look like a proper
    // entry, so the address comparison alone must reject it.
    rec.answer_dst = ip("10.0.0.99");
    EXPECT_EQ(arp_delete("10.0.0.5"), 1);
    // Both messages are queries, plain and then published. No delete follows, as it would be sent
    // for an address nobody named.
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(rec.sent[1].dst.sin_other, SIN_PROXY);
    EXPECT_TRUE(find("10.0.0.5"));
    EXPECT_EQ(err(), "");
}

TEST_F(ArpTest, DeleteOfAnEntryThatVanishedMeanwhileIsDone) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    rec.vanish_before_delete = true;
    // The goal, an address without an entry, is reached either way, so the call reports success
    // and stays silent.
    EXPECT_EQ(arp_delete("10.0.0.5"), 0);
    EXPECT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(err(), "");
}

TEST_F(ArpTest, FlushDeletesEveryEntryArpAccepts) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    plant(entry("10.0.0.6", "00:1a:2b:3c:4d:5f", true));
    // Static and published together: flush must remove it just as it does the learnt and the
    // incomplete entries.
    plant(entry("10.0.0.7", "00:1a:2b:3c:4d:60", true, true));
    plant(entry("10.0.0.8", nullptr));
    plant(entry("10.0.0.9", "00:1a:2b:3c:4d:61", false, false, 24, 2));  // no ARP on that type
    EXPECT_EQ(arp_flush(), 0);
    auto left = sim.entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].addr, ip("10.0.0.9"));
    EXPECT_EQ(err(), "");
    EXPECT_TRUE(g_log.empty());
}

TEST_F(ArpTest, FlushOfAnEmptyTableIsNothingToDo) {
    EXPECT_EQ(arp_flush(), 0);
    EXPECT_TRUE(rec.sent.empty());
    // The size query alone tells that there is nothing to delete, so no socket is opened.
    EXPECT_EQ(rec.opens, 0);
    EXPECT_EQ(err(), "");
    EXPECT_TRUE(g_log.empty());
}

TEST_F(ArpTest, FlushFetchesAgainWhenTheTableGrew) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    plant(entry("10.0.0.6", "00:1a:2b:3c:4d:5f"));
    // The buffer grows by size / 8, rounded down: 328 + 41 = 369, + 46 = 415, + 51 = 466, + 58 =
    // 524. That is the first size to hold 492 bytes. The size is not asked for again in between.
    rec.grow_before_fetch = entry("10.0.0.7", "00:1a:2b:3c:4d:60");
    EXPECT_EQ(arp_flush(), 0);
    EXPECT_TRUE(sim.entries().empty());
    // Asked for the size (two entries of 164 bytes), fetched into that; the table now needs
    // 492, reached by steps of an eighth.
    EXPECT_EQ(rec.dumps, (std::vector<size_t>{0, 328, 369, 415, 466, 524}));
    EXPECT_EQ(err(), "");
}

// The stops end the operation with its failure value, an err(3)-form line and an ERR entry;
// the next call works again.
TEST_F(ArpTest, StopsEndOnlyTheOperation) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    struct Case {
        const char* name;
        // A pointer to member, so one loop can switch on a different fault of the recorder for
        // each case.
        int Recorder::*fault;
        int err;
        const char* text;
    } cases[] = {
        {"estimate", &Recorder::estimate_errno, EPERM, "route-sysctl-estimate: Operation not permitted"},
        {"fetch", &Recorder::fetch_errno, EIO, "actual retrieval of routing table: Input/output error"},
    };
    std::string expected;
    for (const auto& c : cases) {
        rec.*c.fault = c.err;
        char mac[18] = "untouched";
        // Search has no separate failure value: a stop gives 0, the same as not found, and leaves
        // the buffer alone. Flush reports 1.
        EXPECT_EQ(arp_search("10.0.0.5", mac), 0) << c.name;
        EXPECT_STREQ(mac, "untouched") << c.name;
        EXPECT_EQ(arp_flush(), 1) << c.name;
        rec.*c.fault = 0;
        EXPECT_EQ(arp_search("10.0.0.5", mac), 1) << c.name;
        // The text is expected twice because the search and the flush each stopped once; the last
        // search, with the fault cleared, adds nothing.
        expected += warning(c.text) + warning(c.text);
        EXPECT_EQ(g_log, (std::vector<std::string>{c.text, c.text})) << c.name;
        // The log is compared case by case and must be emptied, while the warnings gather in
        // expected until the end of the test.
        g_log.clear();
    }
    EXPECT_EQ(sim.entries().size(), 1u);

    // A size no buffer can be had for.
    rec.huge_estimate = true;
    char mac[18] = "untouched";
    EXPECT_EQ(arp_search("10.0.0.5", mac), 0);
    EXPECT_EQ(arp_flush(), 1);
    rec.huge_estimate = false;
    expected += warning("could not reallocate memory") + warning("could not reallocate memory");
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"could not reallocate memory", "could not reallocate memory"}));
    g_log.clear();

    // No routing socket (out of descriptors).
    rec.open_errno = EMFILE;
    const std::string sock = "socket: Too many open files";
    EXPECT_EQ(arp_static("10.0.0.5", "00:1a:2b:3c:4d:5e"), 1);
    EXPECT_EQ(arp_delete("10.0.0.5"), 1);
    // The dump needs no socket, so flush gets as far as its first delete before it stops.
    EXPECT_EQ(arp_flush(), 1);
    expected += warning(sock) + warning(sock) + warning(sock);
    EXPECT_EQ(g_log, (std::vector<std::string>{sock, sock, sock}));
    EXPECT_TRUE(rec.sent.empty());
    rec.open_errno = 0;
    EXPECT_EQ(arp_static("10.0.0.5", "00:1a:2b:3c:4d:5e"), 0);
    EXPECT_TRUE(find("10.0.0.5")->is_static);
    EXPECT_EQ(err(), expected);
}

TEST_F(ArpTest, RtmsgUnknownCommandIsAStop) {
    sockaddr_inarp* a = getaddr("10.0.0.5");
    // The command is checked before a message is built, so null comes back with nothing sent.
    EXPECT_EQ(rtmsg(0x3, a, nullptr), nullptr);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(err(), warning("internal wrong cmd"));
    EXPECT_EQ(g_log, std::vector<std::string>{"internal wrong cmd"});
}

TEST_F(ArpTest, RtmsgReadFailureWarnsAndStillAnswers) {
    plant(entry("10.0.0.5", "00:1a:2b:3c:4d:5e"));
    rec.read_errno = ECONNRESET;
    sockaddr_inarp* a = getaddr("10.0.0.5");
    // The message was carried out and only reading the answer failed, so the caller still gets a
    // pointer and the socket is closed as after a normal exchange.
    rt_msghdr_fb* m = rtmsg(RTM_GET, a, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rtm_type, RTM_GET);
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(err(), warning("read from routing socket: Connection reset by peer"));
    EXPECT_TRUE(g_log.empty());
}

TEST_F(ArpTest, RtmsgKeepsTheSocketOpenAfterARefusedWrite) {
    sockaddr_inarp* a = getaddr("192.168.1.1");
    // A refused write returns null and skips the close. The next call has to reuse the open
    // socket, or each refusal would cost one more descriptor.
    EXPECT_EQ(rtmsg(RTM_GET, a, nullptr), nullptr);
    EXPECT_EQ(rec.opens, 1);
    EXPECT_EQ(rec.closes, 0);
    a = getaddr("10.0.0.5");
    rt_msghdr_fb* m = rtmsg(RTM_GET, a, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(rec.opens, 1);  // the open socket was used
    EXPECT_EQ(rec.closes, 1);
    // The answer: the network route 10.0.0.0/8 on interface 1, no link-level information.
    EXPECT_EQ(m->rtm_flags & RTFLAG_LLINFO, 0);
    sockaddr_inarp dst;
    std::memcpy(&dst, reinterpret_cast<uint8_t*>(m) + sizeof *m, sizeof dst);
    // The answer names the network, not the host asked about. This is how a caller tells a
    // covering route from an entry of the address itself.
    EXPECT_EQ(dst.sin_addr, ip("10.0.0.0"));
    ASSERT_EQ(rec.sent.size(), 2u);
    // A refused message uses up its sequence number as well, so the next query never repeats it.
    EXPECT_EQ(rec.sent[1].seq, rec.sent[0].seq + 1);
    EXPECT_EQ(m->rtm_seq, rec.sent[1].seq);
    EXPECT_EQ(err(), warning("writing to routing socket: No such process"));
}

}  // namespace
