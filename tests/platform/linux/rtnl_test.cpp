// The rtnetlink neighbour store against the running kernel, in a private network namespace with
// one veth pair: interfaces, permanent and proxy entries, the one-address lookup (entry, covering
// route, nothing), deletion.
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <array>

#include "platform/linux/rtnl.h"
#include "tests/platform/linux/netns.h"

using namespace trelk;

using linuxtest::ip;
using linuxtest::sh;
using linuxtest::sh_out;

namespace {

// Each test gets the same small topology, built by SetUp, and a session already open on it. Tests
// make a change through the session, then check it by a full dump, by the one-address lookup, or
// by the output of the ip tool, which shares no code with the session.
class RtnlTest : public linuxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone. Without this check
        // the ip commands below would still run, in whatever namespace the process is then in.
        if (HasFatalFailure()) return;
        ASSERT_EQ(sh("ip link add tv0 type veth peer name tv1"), 0);
        ASSERT_EQ(sh("ip addr add 10.88.0.1/24 dev tv0"), 0);
        // A veth end has carrier only while its peer is up too, so both are raised even though the
        // tests work on tv0.
        ASSERT_EQ(sh("ip link set tv0 up && ip link set tv1 up"), 0);
        ASSERT_EQ(sh("ip route add 10.99.0.0/16 via 10.88.0.254"), 0);
        ifindex = static_cast<int>(if_nametoindex("tv0"));
        ASSERT_GT(ifindex, 0);
        ASSERT_EQ(s.open(), 0);
    }
    // Address and kind must both match; the interface is not compared. The result points into the
    // caller's vector, so it is invalid once that vector is filled again.
    const rtnl::Neighbour* find(const std::vector<rtnl::Neighbour>& v, uint32_t addr, bool proxy) {
        auto it = std::find_if(v.begin(), v.end(),
                               [&](const rtnl::Neighbour& n) { return n.addr == addr && n.proxy == proxy; });
        return it == v.end() ? nullptr : &*it;
    }
    rtnl::Session s;
    int ifindex = 0;
};

// The first octet 0x02 marks a locally administered unicast address. The two differ in the last
// octet, which is enough to tell whether a replace took effect.
const std::array<uint8_t, 6> kMac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x05};
const std::array<uint8_t, 6> kMac2 = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x06};

TEST_F(RtnlTest, InterfacesAreListedWithTypeAndState) {
    ASSERT_EQ(sh("ip link add tv2 type veth peer name tv3"), 0);  // left down
    std::vector<rtnl::Interface> ifs;
    ASSERT_EQ(s.interfaces(ifs), 0);
    struct Want {
        const char* name;
        uint16_t type;
        bool up, loopback;
    } want[] = {{"lo", ARPHRD_LOOPBACK, true, true},
                {"tv0", ARPHRD_ETHER, true, false},
                {"tv2", ARPHRD_ETHER, false, false}};
    // lo is expected up although nothing in this fixture raises it, and a new namespace starts
    // with it down; that part rests on the base fixture.
    for (const auto& w : want) {
        auto it =
            std::find_if(ifs.begin(), ifs.end(), [&](const rtnl::Interface& i) { return i.name == w.name; });
        ASSERT_NE(it, ifs.end()) << w.name;
        EXPECT_EQ(it->index, static_cast<int>(if_nametoindex(w.name))) << w.name;
        EXPECT_EQ(it->type, w.type) << w.name;
        EXPECT_EQ(it->up, w.up) << w.name;
        EXPECT_EQ(it->loopback, w.loopback) << w.name;
    }
}

TEST_F(RtnlTest, PermanentEntryIsAddedDumpedReplacedAndDeleted) {
    const uint32_t a = ip("10.88.0.5");
    ASSERT_EQ(s.add_permanent(a, kMac, ifindex), 0);
    EXPECT_EQ(s.add_permanent(a, kMac2, ifindex), EEXIST) << "a second create refuses";
    std::vector<rtnl::Neighbour> all;
    ASSERT_EQ(s.neighbours(all), 0);
    const rtnl::Neighbour* n = find(all, a, false);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->permanent());
    EXPECT_EQ(n->ifindex, ifindex);
    EXPECT_EQ(n->lladdr, std::vector<uint8_t>(kMac.begin(), kMac.end()));
    EXPECT_NE(sh_out("ip neigh show 10.88.0.5").find("02:00:5e:10:00:05 PERMANENT"), std::string::npos);

    // The default mode refused kMac2 above; replace accepts it for the same address, and the
    // lookup then has to show the new link address.
    ASSERT_EQ(s.add_permanent(a, kMac2, ifindex, rtnl::AddMode::replace), 0);
    rtnl::Lookup l;
    ASSERT_EQ(s.lookup(a, l), 0);
    ASSERT_TRUE(l.neighbour.has_value());
    EXPECT_EQ(l.neighbour->lladdr, std::vector<uint8_t>(kMac2.begin(), kMac2.end()));

    ASSERT_EQ(s.del_neighbour(a, ifindex), 0);
    EXPECT_EQ(s.del_neighbour(a, ifindex), ENOENT);
    // The vector still holds the first dump with the entry in it, so this passes only if
    // neighbours() drops old contents. From here on n must not be used.
    ASSERT_EQ(s.neighbours(all), 0);
    EXPECT_EQ(find(all, a, false), nullptr);
}

TEST_F(RtnlTest, ProxyEntryIsAddedFoundAndDeleted) {
    const uint32_t a = ip("10.88.0.6");
    ASSERT_EQ(s.add_proxy(a, ifindex), 0);
    std::vector<rtnl::Neighbour> all;
    ASSERT_EQ(s.neighbours(all), 0);
    const rtnl::Neighbour* n = find(all, a, true);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ifindex, ifindex);
    EXPECT_EQ(find(all, a, false), nullptr) << "a proxy entry is no neighbour entry";
    EXPECT_NE(sh_out("ip neigh show proxy").find("10.88.0.6 dev tv0"), std::string::npos);
    // Interface 0 asks for the proxy entry on whichever interface has it. The answer still names
    // the real one.
    for (int where : {ifindex, 0}) {
        rtnl::Neighbour p;
        ASSERT_EQ(s.get_proxy(a, where, p), 0) << where;
        EXPECT_TRUE(p.proxy);
        EXPECT_EQ(p.ifindex, ifindex);
    }
    ASSERT_EQ(s.del_proxy(a, ifindex), 0);
    rtnl::Neighbour p;
    EXPECT_EQ(s.get_proxy(a, 0, p), ENOENT);
    EXPECT_EQ(s.get_proxy(a, ifindex, p), ENOENT);
    EXPECT_EQ(s.del_proxy(a, ifindex), ENOENT);
}

TEST_F(RtnlTest, LookupAnswersTheEntryOrTheCoveringRouteOrNothing) {
    ASSERT_EQ(s.add_permanent(ip("10.88.0.5"), kMac, ifindex), 0);
    struct Case {
        const char* addr;
        int want;
        bool neighbour;
        const char* route_dst;
        uint8_t route_len;
        const char* gateway;
    } cases[] = {
        {"10.88.0.5", 0, true, "10.88.0.0", 24, nullptr},         // its permanent entry
        {"10.88.0.7", 0, false, "10.88.0.0", 24, nullptr},        // the connected route only
        {"10.99.3.4", 0, false, "10.99.0.0", 16, "10.88.0.254"},  // a gateway route: never an entry
        {"192.0.2.1", ESRCH, false, nullptr, 0, nullptr},         // no route covers it
    };
    for (const auto& c : cases) {
        rtnl::Lookup l;
        ASSERT_EQ(s.lookup(ip(c.addr), l), c.want) << c.addr;
        if (c.want) continue;
        EXPECT_EQ(l.neighbour.has_value(), c.neighbour) << c.addr;
        EXPECT_EQ(l.route.dst, ip(c.route_dst)) << c.addr;
        EXPECT_EQ(l.route.dst_len, c.route_len) << c.addr;
        EXPECT_EQ(l.route.gateway, c.gateway ? ip(c.gateway) : 0u) << c.addr;
        EXPECT_EQ(l.route.connected(), c.gateway == nullptr) << c.addr;
        EXPECT_EQ(l.route.ifindex, ifindex) << c.addr;
    }
}

TEST_F(RtnlTest, AnUnansweredAddressIsDumpedWithoutLinkAddress) {
    // Nothing answers on the other end of the pair, so the kernel's entry never resolves.
    sh("ping -q -n -c 1 -W 1 10.88.0.9");
    std::vector<rtnl::Neighbour> all;
    ASSERT_EQ(s.neighbours(all), 0);
    const rtnl::Neighbour* n = find(all, ip("10.88.0.9"), false);
    ASSERT_NE(n, nullptr);
    // The kernel holds the entry as incomplete while it probes and as failed once it gives up, so
    // timing decides which of the two is seen.
    EXPECT_TRUE(n->state & (NUD_INCOMPLETE | NUD_FAILED)) << n->state;
    EXPECT_FALSE(n->permanent());
    EXPECT_TRUE(n->lladdr.empty());
    rtnl::Lookup l;
    ASSERT_EQ(s.lookup(ip("10.88.0.9"), l), 0);
    ASSERT_TRUE(l.neighbour.has_value());
    EXPECT_EQ(l.neighbour->state, n->state);
}

// Interface 0, which works as a wildcard in get_proxy, is refused for an add. Index 9999 is well
// formed but names no interface here, hence ENODEV and not EINVAL.
TEST_F(RtnlTest, ChangesNeedAnInterface) {
    EXPECT_EQ(s.add_permanent(ip("10.88.0.5"), kMac, 0), EINVAL);
    EXPECT_EQ(s.add_permanent(ip("10.88.0.5"), {}, ifindex), EINVAL);
    EXPECT_EQ(s.add_permanent(ip("10.88.0.5"), kMac, 9999), ENODEV);
}

}  // namespace
