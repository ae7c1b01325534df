// The routing-message codec over a neighbour store of the test's own: what each message asks of
// the store, and that the store's refusals come back as the routing socket's.
#include "platform/route_codec.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace trelk;

namespace {

uint32_t ip(const char* s) { return inet_addr(s); }

// A store that answers from fixed entries and one interface route, and writes down what it is
// asked to change.
class FakeStore : public StoreNeighbourTable {
public:
    std::vector<NeighbourEntry> entries;
    NeighbourRoute route{ip("192.168.0.0"), 16, 4};
    std::vector<std::pair<uint16_t, uint8_t>> ifaces{{1, IFT_ETHER}, {4, IFT_L2VLAN}};
    std::vector<std::string> calls;
    std::vector<NeighbourEntry> added;
    int list_error = 0;

    int neighbour_lookup(uint32_t addr, bool published, NeighbourFound* out) override {
        calls.push_back(std::string("lookup") + (published ? " published" : ""));
        for (const auto& e : entries)
            if (e.addr == addr && e.published == published) {
                out->is_entry = true;
                out->entry = e;
                return 0;
            }
        if ((addr & htonl(0xffff0000)) == route.prefix) {
            out->is_entry = false;
            out->route = route;
            out->route_iftype = IFT_L2VLAN;
            return 0;
        }
        return ESRCH;
    }
    int neighbour_add(const NeighbourEntry& e) override {
        calls.push_back("add");
        added.push_back(e);
        return 0;
    }
    // The answer depends on the address alone, and entries is left untouched. The published
    // argument shows up only in the call log, and a deleted entry still appears in later listings.
    int neighbour_delete(uint32_t addr, bool published) override {
        calls.push_back(std::string("delete ") + (published ? "published" : "plain"));
        return addr == ip("10.0.0.5") ? 0 : ESRCH;
    }
    // The netmask arrives as an address word in network order, not as a prefix length, so the /16
    // is compared as 255.255.0.0.
    int route_delete(uint32_t prefix, uint32_t netmask) override {
        calls.push_back("route delete");
        return prefix == route.prefix && netmask == htonl(0xffff0000) ? 0 : ESRCH;
    }
    // A null only lists every entry. A set list_error returns before the call is logged and before
    // out is touched.
    int neighbour_list(const uint32_t* only, std::vector<NeighbourEntry>* out) override {
        if (list_error) return list_error;
        calls.push_back(only ? "list one" : "list all");
        for (const auto& e : entries)
            if (!only || e.addr == *only) out->push_back(e);
        return 0;
    }
    // An unknown index gives ENXIO here, and the codec is expected to report it to the sender as
    // ENETUNREACH.
    int interface_type(uint16_t ifindex, uint8_t* type) override {
        calls.push_back("interface " + std::to_string(ifindex));
        for (auto [i, t] : ifaces)
            if (i == ifindex) {
                *type = t;
                return 0;
            }
        return ENXIO;
    }
};

// err is errno as it stood after the call and means something only when rc is not 0. h is a copy
// of the header at the front of bytes.
struct Reply {
    int rc;
    int err;
    rt_msghdr_fb h;
    std::vector<uint8_t> bytes;
};

// One message: destination (and a gateway, or a netmask) sent to the table.
Reply send(NeighbourTable& t, int type, const char* addr, int flags, uint16_t other = 0,
           const sockaddr_dl* gw = nullptr, const char* mask = nullptr) {
    // Room for the header is kept first and filled in last, because rtm_msglen is known only once
    // all addresses have been appended.
    std::vector<uint8_t> msg(sizeof(rt_msghdr_fb));
    rt_msghdr_fb h{};
    h.rtm_version = RTM_VERSION;
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_flags = flags;
    // The bits must name exactly the addresses appended below, in the order destination, gateway,
    // netmask, since a routing message carries its addresses in the order of their bits.
    h.rtm_addrs = RTADDR_DST | (gw ? RTADDR_GATEWAY : 0) | (mask ? RTADDR_NETMASK : 0);
    h.rtm_seq = 3;
    sockaddr_inarp d{};
    d.sin_len = sizeof d;
    d.sin_family = FAMILY_INET;
    d.sin_addr = ip(addr);
    d.sin_other = other;
    // Grows the message by the padded size but copies only n bytes, so the padding is zero. The
    // write position is kept as an offset because resize may move the buffer.
    auto append = [&msg](const void* p, size_t n, size_t space) {
        size_t at = msg.size();
        msg.resize(at + space);
        std::memcpy(msg.data() + at, p, n);
    };
    append(&d, sizeof d, rt_sa_size(sizeof d));
    if (gw) append(gw, sizeof *gw, rt_sa_size(sizeof *gw));
    if (mask) {
        // A shortened address of 8 bytes: its own length, the family, two zero bytes where a port
        // would be, then the mask at offset 4.
        uint8_t m[8] = {8, FAMILY_INET};
        uint32_t a = ip(mask);
        std::memcpy(m + 4, &a, 4);
        append(m, sizeof m, rt_sa_size(sizeof m));
    }
    h.rtm_msglen = static_cast<uint16_t>(msg.size());
    std::memcpy(msg.data(), &h, sizeof h);
    Reply r{};
    // n goes in as the room available and comes back as the length of the reply, to which bytes is
    // then cut.
    r.bytes.resize(RT_MSG_SPACE);
    size_t n = r.bytes.size();
    errno = 0;
    r.rc = t.route(msg.data(), msg.size(), r.bytes.data(), &n);
    // errno is saved before the resize and copy below, which could disturb it. It was cleared
    // before the call, so a value left by an earlier request can't pass for this one's.
    r.err = errno;
    r.bytes.resize(n);
    // A reply shorter than a header fills only the front of h, and the rest stays zero from the
    // initialisation of r.
    std::memcpy(&r.h, r.bytes.data(), std::min(n, sizeof r.h));
    return r;
}

// A type of 0 leaves the choice to the interface's own type, and any other value is kept. The MAC
// goes at the very front of sdl_data, with no interface name before it.
sockaddr_dl link(uint16_t index, uint8_t type, bool with_mac) {
    sockaddr_dl l{};
    l.sdl_len = sizeof l;
    l.sdl_family = FAMILY_LINK;
    l.sdl_index = index;
    l.sdl_type = type;
    if (with_mac) {
        const uint8_t mac[6] = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        l.sdl_alen = 6;
        std::memcpy(l.sdl_data, mac, 6);
    }
    return l;
}

// published keeps its default, so these entries are found by a plain lookup and not by a published
// one.
NeighbourEntry entry(const char* addr, bool is_static) {
    NeighbourEntry e;
    e.addr = ip(addr);
    e.mac = std::array<uint8_t, 6>{0, 1, 2, 3, 4, 5};
    e.is_static = is_static;
    return e;
}

}  // namespace

TEST(RouteCodec, AnAddAsksTheStoreOnlyWhenNoStaticEntryIsThereAndTheInterfaceIsKnown) {
    const int flags = RTFLAG_HOST | RTFLAG_STATIC;
    struct Case {
        const char* addr;
        uint16_t other;
        uint16_t ifindex;
        uint8_t sdl_type;
        int rc, err;
        std::vector<std::string> calls;
        // Index 4 with link type 0 takes IFT_L2VLAN from the store, while IFT_FDDI sent for index
        // 1 stands although the store says IFT_ETHER.
        uint8_t want_type;  // of the entry handed to the store
    } cases[] = {
        {"10.0.0.7", 0, 1, 0, -1, EEXIST, {"lookup"}, 0},
        {"10.0.0.8", 0, 9, 0, -1, ENETUNREACH, {"lookup", "interface 9"}, 0},
        {"10.0.0.8", 0, 4, 0, 0, 0, {"lookup", "interface 4", "add"}, IFT_L2VLAN},
        {"10.0.0.8", SIN_PROXY, 1, IFT_FDDI, 0, 0, {"lookup published", "interface 1", "add"}, IFT_FDDI},
        {"10.0.0.9", 0, 1, 0, 0, 0, {"lookup", "interface 1", "add"}, IFT_ETHER},  // a learnt one gives way
    };
    for (const auto& c : cases) {
        FakeStore s;
        s.entries = {entry("10.0.0.7", true), entry("10.0.0.9", false)};
        sockaddr_dl gw = link(c.ifindex, c.sdl_type, true);
        Reply r = send(s, RTM_ADD, c.addr, flags, c.other, &gw);
        EXPECT_EQ(r.rc, c.rc) << c.addr;
        if (c.rc) {
            EXPECT_EQ(r.err, c.err) << c.addr;
        }
        EXPECT_EQ(s.calls, c.calls) << c.addr;
        EXPECT_EQ(r.h.rtm_errno, c.err) << "the request comes back with its errno";
        EXPECT_EQ(bool(r.h.rtm_flags & RTFLAG_DONE), c.rc == 0);
        // A refused add must not reach the store. The call list above has already shown that, so
        // the checks below are for accepted ones.
        if (c.rc != 0) continue;
        ASSERT_EQ(s.added.size(), 1u);
        const NeighbourEntry& e = s.added[0];
        EXPECT_EQ(e.addr, ip(c.addr));
        EXPECT_EQ(e.iftype, c.want_type);
        EXPECT_EQ(e.ifindex, c.ifindex);
        EXPECT_TRUE(e.is_static);
        EXPECT_EQ(e.published, c.other == SIN_PROXY);
        ASSERT_TRUE(e.mac.has_value());
        EXPECT_EQ((*e.mac)[5], 0x5e);
    }
}

TEST(RouteCodec, QueriesDeletesAndDumpsCarryTheStoresAnswers) {
    // One store serves the whole test and its log keeps growing, so the order of the requests is
    // part of what is checked.
    FakeStore s;
    s.entries = {entry("10.0.0.5", true), entry("10.0.0.6", false)};

    Reply got = send(s, RTM_GET, "192.168.7.7", 0);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.h.rtm_flags, RTFLAG_UP | RTFLAG_CLONING) << "an interface route, no link info";
    EXPECT_EQ(got.h.rtm_index, 4);
    EXPECT_EQ(got.h.rtm_addrs, RTADDR_DST | RTADDR_GATEWAY | RTADDR_NETMASK);
    Reply none = send(s, RTM_GET, "172.16.0.1", 0);
    EXPECT_EQ(none.rc, -1);
    EXPECT_EQ(none.err, ESRCH);
    EXPECT_EQ(none.h.rtm_errno, ESRCH);

    // SIN_PROXY in the destination is what turns this into a published delete. The next one leaves
    // it out and is logged as plain.
    Reply del = send(s, RTM_DELETE, "10.0.0.5", RTFLAG_HOST, SIN_PROXY);
    EXPECT_EQ(del.rc, 0);
    Reply gone = send(s, RTM_DELETE, "10.0.0.99", RTFLAG_HOST);
    EXPECT_EQ(gone.rc, -1);
    EXPECT_EQ(gone.err, ESRCH);
    EXPECT_EQ(gone.bytes.size(), gone.h.rtm_msglen) << "a refused delete still echoes the request";
    // Without RTFLAG_HOST and with a netmask, the delete is aimed at a route instead of a
    // neighbour.
    Reply route = send(s, RTM_DELETE, "192.168.0.0", 0, 0, nullptr, "255.255.0.0");
    EXPECT_EQ(route.rc, 0);
    // The two lookups come from the two RTM_GETs, so a delete goes to the store without looking
    // first. This must be checked before the dumps, which add list calls to the log.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"lookup", "lookup", "delete published", "delete plain",
                                                 "route delete"}));

    size_t len = 0;
    ASSERT_EQ(s.dump(nullptr, &len), 0);
    EXPECT_EQ(len, 2 * (sizeof(rt_msghdr_fb) + rt_sa_size(sizeof(sockaddr_inarp)) +
                        rt_sa_size(sizeof(sockaddr_dl))));
    std::vector<uint8_t> buf(len);
    // len goes in as the size of the buffer and comes out as the bytes used: one entry of two, so
    // half.
    ASSERT_EQ(s.dump_host(ip("10.0.0.6"), buf.data(), &len), 0);
    EXPECT_EQ(len, buf.size() / 2);
    s.list_error = EIO;
    errno = 0;
    EXPECT_EQ(s.dump(buf.data(), &len), -1);
    EXPECT_EQ(errno, EIO);
}
