// The Linux neighbour store answering routing messages and the routing sysctl's dump, against
// the running kernel: the cases of the simulated table, and what only this kernel has (entries
// it makes without ARP, proxy entries answered with the interface's MAC, routes through a
// router, interface types, privilege).
#include <linux/neighbour.h>
#include <net/if_arp.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/platform/linux/neigh_fixture.h"
#include "tests/support/neighbour_cases.h"

using namespace trelk;
using namespace trelk::test;

using linuxtest::ip;
using linuxtest::neigh_line;
using linuxtest::proxy_line;
using linuxtest::sh;

namespace {

class LinuxStore : public linuxtest::NeighTest {};

TEST(LinuxIftype, DevicesMapToTheTypesArpKnows) {
    struct Case {
        uint16_t arphrd;
        const char* kind;
        uint8_t want;
    } cases[] = {
        {ARPHRD_ETHER, "", IFT_ETHER},
        {ARPHRD_ETHER, "veth", IFT_ETHER},
        {ARPHRD_ETHER, "bond", IFT_ETHER},
        {ARPHRD_ETHER, "vlan", IFT_L2VLAN},
        {ARPHRD_ETHER, "bridge", IFT_BRIDGE},
        {ARPHRD_IEEE802_TR, "", IFT_ISO88025},
        {ARPHRD_FDDI, "", IFT_FDDI},
        {ARPHRD_LOOPBACK, "", IFT_LOOP},
        {ARPHRD_PPP, "ppp", IFT_PPP},
        {ARPHRD_NONE, "tun", IFT_TUNNEL},
        {ARPHRD_NONE, "wireguard", IFT_TUNNEL},
        {ARPHRD_IPGRE, "gre", IFT_TUNNEL},
        {ARPHRD_INFINIBAND, "", IFT_INFINIBAND},
        {ARPHRD_IEEE80211_RADIOTAP, "", IFT_IEEE80211},
        {ARPHRD_CAN, "vcan", IFT_OTHER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linux_iftype(c.arphrd, c.kind), c.want) << c.arphrd << " " << c.kind;
}

TEST_F(LinuxStore, InterfaceTypesOfThisKernelsDevices) {
    ASSERT_EQ(sh("ip tuntap add mode tun tun0"), 0);
    struct Case {
        const char* dev;
        uint8_t want;
    } cases[] = {{"lo", IFT_LOOP}, {"tv0", IFT_ETHER}, {"br0", IFT_BRIDGE}, {"tun0", IFT_TUNNEL}};
    for (const auto& c : cases) {
        uint8_t type = 0;
        ASSERT_EQ(table.interface_type(static_cast<uint16_t>(if_nametoindex(c.dev)), &type), 0) << c.dev;
        EXPECT_EQ(type, c.want) << c.dev;
    }
    uint8_t type = 0;
    EXPECT_EQ(table.interface_type(9999, &type), ENXIO);
}

TEST_F(LinuxStore, QueriesAnswerTheHostEntryElseTheCoveringRoute) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud reachable");
    plant("10.88.0.6 dev tv0 nud incomplete");
    plant("10.88.0.8 lladdr 02:00:5e:10:00:08 dev tv0 nud permanent");
    plant("proxy 10.88.0.7 dev tv0");
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");
    plant("10.88.0.10 lladdr 02:00:5e:10:00:0a dev tv2 nud stale");     // not where its route goes
    plant("192.0.2.5 lladdr 02:00:5e:10:00:25 dev tv0 nud permanent");  // no route at all
    ASSERT_EQ(sh("ip route add blackhole 10.44.0.0/16"), 0);
    const uint32_t m24 = ip("255.255.255.0");
    const test::QueryCase cases[] = {
        {"10.88.0.5", 0, 0, "10.88.0.5", 0, kLearnt, tv0, "02:00:5e:10:00:05", 0},
        {"10.88.0.6", 0, 0, "10.88.0.6", 0, kLearnt, tv0, "", 0},
        {"10.88.0.8", 0, 0, "10.88.0.8", 0, kStatic, tv0, "02:00:5e:10:00:08", 0},
        // A published entry answers only a query that asks for one, with the interface's MAC.
        {"10.88.0.7", 0, 0, "10.88.0.0", 0, kNetwork, tv0, "", m24},
        {"10.88.0.7", SIN_PROXY, 0, "10.88.0.7", SIN_PROXY, kStatic | RTFLAG_ANNOUNCE, tv0, tv0_mac, 0},
        {"10.88.0.5", SIN_PROXY, 0, "10.88.0.0", 0, kNetwork, tv0, "", m24},
        // The kernel's own NOARP entry is no ARP entry.
        {"10.88.0.9", 0, 0, "10.88.0.0", 0, kNetwork, tv0, "", m24},
        {"10.88.0.10", 0, 0, "10.88.0.10", 0, kLearnt, tv2, "02:00:5e:10:00:0a", 0},
        {"192.0.2.5", 0, 0, "192.0.2.5", 0, kStatic, tv0, "02:00:5e:10:00:25", 0},
        {"10.88.0.77", 0, 0, "10.88.0.0", 0, kNetwork, tv0, "", m24},
        {"10.89.0.77", 0, 0, "10.89.0.0", 0, kNetwork, tv2, "", m24},
        // Through a router: the route, no more an ARP entry than a network.
        {"10.99.3.4", 0, 0, "10.99.0.0", 0, kNetwork, tv0, "", ip("255.255.0.0")},
        // The gateway's own address: its host route in the local table.
        {"10.88.0.1", 0, 0, "10.88.0.1", 0, kNetwork | RTFLAG_HOST, tv0, "", 0},
        {"192.0.2.6", 0, -1, nullptr, 0, 0, 0, "", 0},
        {"10.44.0.1", 0, -1, nullptr, 0, 0, 0, "", 0},
    };
    for (const auto& c : cases) test::expect_query(table, c);
}

TEST_F(LinuxStore, AddReplacesALearntEntryAndRefusesASecondStaticOne) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud reachable");
    // A new entry on a known interface (the bridge's type comes from the kernel); none on an
    // unknown one, and none without a link address.
    test::add_replaces_a_learnt_entry_and_refuses_a_second_static_one(
        table,
        {"10.88.0.5", link(tv0, IFT_ETHER, "02:00:5e:10:00:05"), "10.87.0.15",
         link(br0, 0, "02:00:5e:10:00:15"), "10.88.0.10", link(9999, IFT_ETHER, "02:00:5e:10:00:05")},
        [&] { EXPECT_EQ(neigh_line("10.88.0.5"), "10.88.0.5 dev tv0 lladdr 02:00:5e:10:00:05 PERMANENT proto 203"); });
    // Every entry the store makes bears trelk's mark.
    EXPECT_EQ(neigh_line("10.87.0.15"), "10.87.0.15 dev br0 lladdr 02:00:5e:10:00:15 PERMANENT proto 203");
    const int flags = RTFLAG_HOST | RTFLAG_STATIC;
    sockaddr_dl no_mac = link(tv0, IFT_ETHER, "");
    Answer r = send(table, RTM_ADD, "10.88.0.11", 0, flags, &no_mac);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(neigh_line("10.88.0.10"), "");
    EXPECT_EQ(neigh_line("10.88.0.11"), "");

    // Without RTFLAG_STATIC the entry is planted as one the kernel learnt, for it to confirm.
    sockaddr_dl learnt = link(tv0, IFT_ETHER, "02:00:5e:10:00:0c");
    EXPECT_EQ(send(table, RTM_ADD, "10.88.0.12", 0, RTFLAG_HOST, &learnt).rc, 0);
    EXPECT_EQ(neigh_line("10.88.0.12"), "10.88.0.12 dev tv0 lladdr 02:00:5e:10:00:0c STALE proto 203");
}

TEST_F(LinuxStore, PublishedEntriesAreProxyEntriesAnsweredWithTheInterfacesMac) {
    const int flags = RTFLAG_HOST | RTFLAG_STATIC;
    sockaddr_dl own = link(tv0, IFT_ETHER, tv0_mac);
    EXPECT_EQ(send(table, RTM_ADD, "10.88.0.20", SIN_PROXY, flags, &own).rc, 0);
    sockaddr_dl bare = link(tv0, IFT_ETHER, "");
    EXPECT_EQ(send(table, RTM_ADD, "10.88.0.21", SIN_PROXY, flags, &bare).rc, 0);
    EXPECT_EQ(proxy_line("10.88.0.20"), "10.88.0.20 dev tv0 proxy");
    EXPECT_EQ(proxy_line("10.88.0.21"), "10.88.0.21 dev tv0 proxy");
    EXPECT_EQ(send(table, RTM_ADD, "10.88.0.20", SIN_PROXY, flags, &own).err, EEXIST);
    // What this kernel cannot publish: another MAC than the interface's, or an entry that is to
    // be learnt.
    sockaddr_dl other = link(tv0, IFT_ETHER, "02:00:5e:10:00:22");
    Answer r = send(table, RTM_ADD, "10.88.0.22", SIN_PROXY, flags, &other);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EINVAL);
    r = send(table, RTM_ADD, "10.88.0.23", SIN_PROXY, RTFLAG_HOST, &own);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(proxy_line("10.88.0.22"), "");
    EXPECT_EQ(proxy_line("10.88.0.23"), "");
    Answer a = send(table, RTM_GET, "10.88.0.21", SIN_PROXY);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(mac_text(a.gw), tv0_mac);
    EXPECT_EQ(a.h.rtm_flags & RTFLAG_ANNOUNCE, RTFLAG_ANNOUNCE);
}

TEST_F(LinuxStore, DeleteRemovesTheNamedEntryOnly) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud stale");
    plant("proxy 10.88.0.5 dev tv0");
    test::delete_removes_the_named_entry_only(table, "10.88.0.5", [&] {
        EXPECT_EQ(neigh_line("10.88.0.5"), "");
        EXPECT_EQ(proxy_line("10.88.0.5"), "10.88.0.5 dev tv0 proxy");
    });
    EXPECT_EQ(proxy_line("10.88.0.5"), "");

    // An entry away from its route's interface, and one without a route, are found and go.
    plant("10.88.0.6 lladdr 02:00:5e:10:00:06 dev tv2 nud permanent protocol 203");
    plant("192.0.2.5 lladdr 02:00:5e:10:00:25 dev tv0 nud permanent protocol 203");
    EXPECT_EQ(send(table, RTM_DELETE, "10.88.0.6", 0, RTFLAG_HOST).rc, 0);
    EXPECT_EQ(send(table, RTM_DELETE, "192.0.2.5", 0, RTFLAG_HOST).rc, 0);
    EXPECT_EQ(neigh_line("10.88.0.6"), "");
    EXPECT_EQ(neigh_line("192.0.2.5"), "");

    // A PERMANENT entry without trelk's mark is the administrator's, and stays.
    plant("10.88.0.7 lladdr 02:00:5e:10:00:07 dev tv0 nud permanent");
    EXPECT_EQ(send(table, RTM_DELETE, "10.88.0.7", 0, RTFLAG_HOST).err, ESRCH);
    EXPECT_EQ(neigh_line("10.88.0.7"), "10.88.0.7 dev tv0 lladdr 02:00:5e:10:00:07 PERMANENT");

    // The kernel's own NOARP entries are not the ARP table's to remove; nor are routes.
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");
    EXPECT_EQ(send(table, RTM_DELETE, "10.88.0.9", 0, RTFLAG_HOST).err, ESRCH);
    EXPECT_EQ(neigh_line("10.88.0.9"), "10.88.0.9 dev tv0 lladdr 02:00:5e:10:00:09 NOARP");
    const uint32_t m24 = ip("255.255.255.0");
    EXPECT_EQ(send(table, RTM_DELETE, "10.88.0.0", 0, 0, nullptr, &m24).err, EOPNOTSUPP);
    EXPECT_EQ(sh("ip route show 10.88.0.0/24 | grep -q tv0"), 0);
}

TEST_F(LinuxStore, MalformedMessagesAreRefused) { test::malformed_messages_are_refused(table); }

TEST_F(LinuxStore, DumpIsOneMessagePerArpEntry) {
    size_t len = 99;
    ASSERT_EQ(table.dump(nullptr, &len), 0);
    EXPECT_EQ(len, 0u) << "a fresh namespace has no ARP entries";
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud permanent");
    plant("10.88.0.6 dev tv0 nud incomplete");
    plant("proxy 10.87.0.7 dev br0");
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");  // not listed
    ASSERT_EQ(sh("ip tuntap add mode tun tun0 && ip link set tun0 up"), 0);
    plant("10.66.0.5 dev tun0 nud permanent");  // keyed 0.0.0.0 on a point-to-point device: not listed
    // Neighbours in the kernel's order (the two here are in one hash chain order or the other),
    // then the proxy table.
    test::expect_dump(
        table,
        {{"10.88.0.5", 0, kStatic, tv0, IFT_ETHER, "02:00:5e:10:00:05"},
         {"10.88.0.6", 0, kLearnt, tv0, IFT_ETHER, ""},
         {"10.87.0.7", SIN_PROXY, kStatic | RTFLAG_ANNOUNCE, br0, IFT_BRIDGE, linuxtest::dev_mac("br0")}},
        DumpOrder::PublishedLast);
}

TEST_F(LinuxStore, DumpOfOneAddressIsTheWholeDumpKeptToIt) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud stale");
    plant("10.88.0.8 lladdr 02:00:5e:10:00:08 dev tv0 nud stale");
    plant("10.88.0.6 dev tv0 nud incomplete");
    plant("proxy 10.88.0.8 dev tv0");
    plant("10.88.0.10 lladdr 02:00:5e:10:00:0a dev tv2 nud permanent");  // away from its route
    size_t all = 0;
    ASSERT_EQ(table.dump(nullptr, &all), 0);
    std::vector<uint8_t> whole(all);
    ASSERT_EQ(table.dump(whole.data(), &all), 0);
    for (const char* a : {"10.88.0.5", "10.88.0.8", "10.88.0.6", "10.88.0.10", "10.88.0.99", "192.0.2.1"}) {
        SCOPED_TRACE(a);
        std::vector<uint8_t> kept;
        for (size_t off = 0; off + 164 <= whole.size(); off += 164) {
            sockaddr_inarp d;
            std::memcpy(&d, whole.data() + off + 92, sizeof d);
            if (d.sin_addr == ip(a)) kept.insert(kept.end(), whole.begin() + off, whole.begin() + off + 164);
        }
        size_t one = 0;
        ASSERT_EQ(table.dump_host(ip(a), nullptr, &one), 0);
        std::vector<uint8_t> part(one);
        ASSERT_EQ(table.dump_host(ip(a), part.data(), &one), 0);
        EXPECT_EQ(part, kept);
    }
}

// Without the right to change the kernel's tables, reading still works and every change is
// refused as the routing socket refuses it.
TEST_F(LinuxStore, AnUnprivilegedProcessReadsButChangesNothing) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud stale");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        LinuxNeighbours t;
        if (t.open() != 0) _exit(11);
        Answer g = send(t, RTM_GET, "10.88.0.5");
        if (g.rc != 0 || mac_text(g.gw) != "02:00:5e:10:00:05") _exit(12);
        sockaddr_dl gw = link(tv0, IFT_ETHER, "02:00:5e:10:00:05");
        Answer a = send(t, RTM_ADD, "10.88.0.5", 0, RTFLAG_HOST | RTFLAG_STATIC, &gw);
        if (a.rc != -1 || a.err != EPERM) _exit(13);
        Answer d = send(t, RTM_DELETE, "10.88.0.5", 0, RTFLAG_HOST);
        if (d.rc != -1 || d.err != EPERM) _exit(14);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(neigh_line("10.88.0.5"), "10.88.0.5 dev tv0 lladdr 02:00:5e:10:00:05 STALE");
}

TEST_F(LinuxStore, TheTableCannotBeMadeWithoutARtnetlinkSocket) {
    std::string err;
    auto t = linux_neighbour_table(&err);
    ASSERT_NE(t, nullptr) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(t->open_socket(), 0);
    EXPECT_EQ(send(*t, RTM_GET, "10.88.0.77").rc, 0);

    // Out of descriptors.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Once with descriptors, so that the sanitizers' type checks have seen the table's type
        // before they, too, have to do without.
        if (linux_neighbour_table(nullptr) == nullptr) _exit(9);
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(10);
        std::string why;
        auto u = linux_neighbour_table(&why);
        if (u != nullptr) _exit(11);
        if (why != "the neighbour table cannot be reached: no rtnetlink socket (Too many open files)")
            _exit(12);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

namespace {

// The store keeps what it read of the interfaces until the kernel announces a change; a change
// made behind its back is seen at the next call.
TEST_F(LinuxStore, InterfacesChangedBehindTheStoreAreSeen) {
    plant("proxy 10.88.0.7 dev tv0");
    Answer a = send(table, RTM_GET, "10.88.0.7", SIN_PROXY);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(mac_text(a.gw), tv0_mac);
    ASSERT_EQ(sh("ip link set tv0 address 02:00:5e:10:77:77"), 0);
    a = send(table, RTM_GET, "10.88.0.7", SIN_PROXY);
    EXPECT_EQ(mac_text(a.gw), "02:00:5e:10:77:77");

    ASSERT_EQ(sh("ip link add tv4 type bridge && ip addr add 10.86.0.1/24 dev tv4 && ip link set tv4 up"), 0);
    plant("10.86.0.5 lladdr 02:00:5e:10:00:05 dev tv4 nud stale");
    const uint16_t tv4 = static_cast<uint16_t>(if_nametoindex("tv4"));
    a = send(table, RTM_GET, "10.86.0.5");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.gw.sdl_index, tv4);
    EXPECT_EQ(a.gw.sdl_type, IFT_BRIDGE);
    // An entry away from its route, on the new interface, is found by the scan of every one.
    plant("10.88.0.40 lladdr 02:00:5e:10:00:40 dev tv4 nud stale");
    a = send(table, RTM_GET, "10.88.0.40");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.gw.sdl_index, tv4);
    ASSERT_EQ(sh("ip link del tv4"), 0);
    a = send(table, RTM_GET, "10.86.0.5");
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, ESRCH);
}

// A search measures the dump of one address and then fetches it; the fetch may be answered
// from what the measure read, but never across a change made through the table itself.
TEST_F(LinuxStore, AChangeThroughTheTableBetweenMeasureAndFetchIsSeen) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud stale");
    size_t len = 0;
    ASSERT_EQ(table.dump_host(ip("10.88.0.5"), nullptr, &len), 0);
    ASSERT_EQ(len, 164u);
    sockaddr_dl own = link(tv0, IFT_ETHER, tv0_mac);
    ASSERT_EQ(send(table, RTM_ADD, "10.88.0.5", SIN_PROXY, RTFLAG_HOST | RTFLAG_STATIC, &own).rc, 0);
    std::vector<uint8_t> buf(len);
    EXPECT_EQ(table.dump_host(ip("10.88.0.5"), buf.data(), &len), -1);
    EXPECT_EQ(errno, ENOMEM) << "the table has grown by the published entry";
    len = 0;
    ASSERT_EQ(table.dump_host(ip("10.88.0.5"), nullptr, &len), 0);
    EXPECT_EQ(len, 2 * 164u);
}

}  // namespace
