// The simulated neighbour table answering routing messages as that gateway's kernel does.

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/neighbours.h"

using namespace trelk;

namespace {

uint32_t ip(const char* s) { return inet_addr(s); }

struct Answer {
    int rc = 0;
    int err = 0;
    rt_msghdr_fb h{};
    sockaddr_inarp dst{};
    sockaddr_dl gw{};
    uint32_t mask = 0;
    size_t len = 0;
};

// Builds one message (destination, and gateway for an add) and sends it.
Answer send(SimNeighbours& t, int type, const char* addr, uint16_t other = 0, int flags = 0,
            const sockaddr_dl* gw = nullptr) {
    uint8_t msg[RT_MSG_SPACE] = {};
    rt_msghdr_fb h{};
    h.rtm_version = RTM_VERSION;
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_flags = flags;
    h.rtm_addrs = RTADDR_DST | (gw ? RTADDR_GATEWAY : 0);
    h.rtm_seq = 7;
    h.rtm_pid = 42;
    sockaddr_inarp d{};
    d.sin_len = 16;
    d.sin_family = FAMILY_INET;
    d.sin_addr = ip(addr);
    d.sin_other = other;
    size_t len = sizeof h;
    std::memcpy(msg + len, &d, sizeof d);
    len += 16;
    if (gw) {
        std::memcpy(msg + len, gw, sizeof *gw);
        len += 56;
    }
    h.rtm_msglen = static_cast<uint16_t>(len);
    std::memcpy(msg, &h, sizeof h);

    Answer a;
    uint8_t out[RT_MSG_SPACE] = {};
    size_t outlen = sizeof out;
    errno = 0;
    a.rc = t.route(msg, len, out, &outlen);
    a.err = errno;
    a.len = outlen;
    std::memcpy(&a.h, out, sizeof a.h);
    std::memcpy(&a.dst, out + sizeof a.h, sizeof a.dst);
    std::memcpy(&a.gw, out + sizeof a.h + 16, sizeof a.gw);
    if (a.h.rtm_addrs & RTADDR_NETMASK) std::memcpy(&a.mask, out + sizeof a.h + 16 + 56 + 4, 4);
    return a;
}

sockaddr_dl link(uint16_t index, uint8_t type, const char* mac) {
    sockaddr_dl l{};
    l.sdl_len = 54;
    l.sdl_family = FAMILY_LINK;
    l.sdl_index = index;
    l.sdl_type = type;
    std::array<uint8_t, 6> m{};
    if (mac && sim_parse_mac(mac, m)) {
        l.sdl_alen = 6;
        std::memcpy(l.sdl_data, m.data(), 6);
    }
    return l;
}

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
    struct Case {
        const char* addr;
        uint16_t other;
        int rc;
        int err;
        const char* dst;
        uint16_t dst_other;
        int flags;
        uint16_t ifindex;
        uint8_t alen;
        uint32_t mask;
    } cases[] = {
        {"10.0.0.5", 0, 0, 0, "10.0.0.5", 0, RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO | RTFLAG_WASCLONED, 1, 6,
         0},
        {"10.0.0.6", 0, 0, 0, "10.0.0.6", 0, RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO | RTFLAG_WASCLONED, 1, 0,
         0},
        // A published entry answers only a query that asks for one.
        {"10.0.0.7", 0, 0, 0, "10.0.0.0", 0, RTFLAG_UP | RTFLAG_CLONING, 1, 0, ip("255.0.0.0")},
        {"10.0.0.7", SIN_PROXY, 0, 0, "10.0.0.7", SIN_PROXY,
         RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO | RTFLAG_STATIC | RTFLAG_ANNOUNCE, 1, 6, 0},
        {"10.0.0.5", SIN_PROXY, 0, 0, "10.0.0.0", 0, RTFLAG_UP | RTFLAG_CLONING, 1, 0, ip("255.0.0.0")},
        {"10.200.1.1", 0, 0, 0, "10.0.0.0", 0, RTFLAG_UP | RTFLAG_CLONING, 1, 0, ip("255.0.0.0")},
        {"192.168.5.77", 0, 0, 0, "192.168.5.0", 0, RTFLAG_UP | RTFLAG_CLONING, 4, 0, ip("255.255.255.0")},
        {"192.168.6.1", 0, -1, ESRCH, nullptr, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Answer a = send(t, RTM_GET, c.addr, c.other);
        SCOPED_TRACE(c.addr);
        ASSERT_EQ(a.rc, c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(a.err, c.err);
            continue;
        }
        EXPECT_EQ(a.h.rtm_seq, 7);
        EXPECT_EQ(a.h.rtm_pid, 42);
        EXPECT_EQ(a.h.rtm_type, RTM_GET);
        EXPECT_EQ(a.dst.sin_addr, ip(c.dst));
        EXPECT_EQ(a.dst.sin_other, c.dst_other);
        EXPECT_EQ(a.h.rtm_flags, c.flags);
        EXPECT_EQ(a.gw.sdl_family, FAMILY_LINK);
        EXPECT_EQ(a.gw.sdl_index, c.ifindex);
        EXPECT_EQ(a.gw.sdl_type, IFT_ETHER);
        EXPECT_EQ(a.gw.sdl_alen, c.alen);
        EXPECT_EQ(a.mask, c.mask);
        EXPECT_EQ(a.h.rtm_msglen, a.len);
    }
}

TEST(SimNeighbours, AddReplacesALearntEntryAndRefusesASecondStaticOne) {
    SimNeighbours t;
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e")), 0);
    sockaddr_dl gw = link(1, IFT_ETHER, "00:1a:2b:3c:4d:5e");
    const int flags = RTFLAG_HOST | RTFLAG_STATIC;
    EXPECT_EQ(send(t, RTM_ADD, "10.0.0.5", 0, flags, &gw).rc, 0);
    ASSERT_EQ(t.entries().size(), 1u);
    EXPECT_TRUE(t.entries()[0].is_static);

    Answer again = send(t, RTM_ADD, "10.0.0.5", 0, flags, &gw);
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.err, EEXIST);
    EXPECT_EQ(again.h.rtm_errno, EEXIST);

    // A new entry on a known interface; none on an unknown one.
    EXPECT_EQ(send(t, RTM_ADD, "10.0.0.9", 0, flags, &gw).rc, 0);
    sockaddr_dl nowhere = link(9, IFT_ETHER, "00:1a:2b:3c:4d:5e");
    Answer r = send(t, RTM_ADD, "10.0.0.10", 0, flags, &nowhere);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ENETUNREACH);
    EXPECT_EQ(t.entries().size(), 2u);
}

TEST(SimNeighbours, DeleteRemovesTheNamedEntryOnly) {
    SimNeighbours t;
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e")), 0);
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5f", false, true)), 0);
    EXPECT_EQ(send(t, RTM_DELETE, "10.0.0.5", 0, RTFLAG_HOST).rc, 0);
    ASSERT_EQ(t.entries().size(), 1u);
    EXPECT_TRUE(t.entries()[0].published);
    Answer again = send(t, RTM_DELETE, "10.0.0.5", 0, RTFLAG_HOST);
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.err, ESRCH);
    // The kernel still hands the refused request back.
    EXPECT_EQ(again.h.rtm_type, RTM_DELETE);
    EXPECT_EQ(again.h.rtm_seq, 7);
    EXPECT_EQ(send(t, RTM_DELETE, "10.0.0.5", SIN_PROXY, RTFLAG_HOST).rc, 0);
    EXPECT_TRUE(t.entries().empty());
}

TEST(SimNeighbours, MalformedMessagesAreRefused) {
    SimNeighbours t;
    uint8_t msg[RT_MSG_SPACE] = {};
    uint8_t out[RT_MSG_SPACE];
    size_t outlen = sizeof out;
    rt_msghdr_fb h{};
    h.rtm_version = RTM_VERSION;
    h.rtm_type = RTM_GET;
    h.rtm_addrs = RTADDR_DST;
    h.rtm_msglen = 108;
    std::memcpy(msg, &h, sizeof h);
    // No destination record (length 0), a length that disagrees, a short message, another
    // version.
    EXPECT_EQ(t.route(msg, 108, out, &outlen), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(t.route(msg, 100, out, &outlen), -1);
    EXPECT_EQ(t.route(msg, 50, out, &outlen), -1);
    h.rtm_version = 4;
    msg[92] = 16;
    msg[93] = FAMILY_INET;
    std::memcpy(msg, &h, sizeof h);
    EXPECT_EQ(t.route(msg, 108, out, &outlen), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SimNeighbours, DumpIsOneMessagePerEntry) {
    SimNeighbours t;
    size_t len = 99;
    ASSERT_EQ(t.dump(nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(t.add_entry(entry("10.0.0.5", "00:1a:2b:3c:4d:5e", true)), 0);
    ASSERT_EQ(t.add_entry(entry("10.0.0.6", nullptr, false, true)), 0);
    ASSERT_EQ(t.dump(nullptr, &len), 0);
    ASSERT_EQ(len, 2 * 164u);
    std::vector<uint8_t> buf(len);
    size_t small = len - 1;
    EXPECT_EQ(t.dump(buf.data(), &small), -1);
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(t.dump(buf.data(), &len), 0);
    const char* addrs[] = {"10.0.0.5", "10.0.0.6"};
    for (int i = 0; i < 2; ++i) {
        const uint8_t* m = buf.data() + 164 * i;
        rt_msghdr_fb h;
        sockaddr_inarp d;
        sockaddr_dl l;
        std::memcpy(&h, m, sizeof h);
        std::memcpy(&d, m + 92, sizeof d);
        std::memcpy(&l, m + 108, sizeof l);
        EXPECT_EQ(h.rtm_msglen, 164);
        EXPECT_EQ(h.rtm_addrs, RTADDR_DST | RTADDR_GATEWAY);
        EXPECT_TRUE(h.rtm_flags & RTFLAG_LLINFO);
        EXPECT_EQ(d.sin_addr, ip(addrs[i]));
        EXPECT_EQ(d.sin_other, i == 1 ? SIN_PROXY : 0);
        EXPECT_EQ(l.sdl_len, 54);
        EXPECT_EQ(l.sdl_alen, i == 0 ? 6 : 0);
        EXPECT_EQ(bool(h.rtm_flags & RTFLAG_STATIC), i == 0);
    }
}

TEST(SimNeighbours, PlantingListingAndState) {
    SimNeighbours t;
    EXPECT_EQ(t.add_entry(entry("0.0.0.0", nullptr)), -1);
    EXPECT_EQ(errno, EINVAL);
    SimNeighbourEntry e = entry("10.0.0.5", "0:1A:2b:3:4:5e", false, false);
    e.ifindex = 2;
    e.iftype = IFT_L2VLAN;
    ASSERT_EQ(t.add_entry(e), 0);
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
    t.reset();
    EXPECT_TRUE(t.entries().empty());
    EXPECT_EQ(t.routes().size(), 1u);
}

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
        if (c.ok) {
            EXPECT_EQ(sim_mac_text(m), c.norm) << c.text;
        }
    }
}

}  // namespace
