/*
 * Reads links, IPv4 routes and IPv4 neighbour entries from the kernel over rtnetlink, changes
 * neighbour entries, and reports whether any link changed. A Session must be opened before use;
 * its requests are built in a small stack buffer and pass through talk, which shares one socket,
 * receive buffer and sequence counter between them. Replies are decoded one message at a time by
 * callbacks that fill plain structs. Results are 0 or a positive errno value, and addresses keep
 * network byte order throughout. LinkWatch holds a separate non-blocking socket that is only
 * drained, never asked anything.
 */
#include "platform/linux/rtnl.h"
#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace trelk {

namespace rtnl {
namespace {

using netlink::Attrs;

// 65536 bytes, allocated once for each Session and each LinkWatch and reused for every receive.
constexpr size_t kRecvBuf = 1 << 16;

// Answers 0 when the attribute is absent or is not 4 bytes long, so 0 means "no address";
// Route::connected relies on that for the gateway. The bytes are copied as they stand, which keeps
// network order.
uint32_t attr_addr(const nlattr* a) {
    uint32_t v = 0;
    if (a && mnl_attr_get_payload_len(a) == 4) std::memcpy(&v, mnl_attr_get_payload(a), 4);
    return v;
}

// False means "not an IPv4 neighbour entry, skip it" rather than an error: another message type, a
// message too short for its header, another family, or attributes that do not parse. `out` is
// untouched until all those checks have passed.
bool parse_neigh(const nlmsghdr* nlh, bool proxy, Neighbour& out) {
    if (nlh->nlmsg_type != RTM_NEWNEIGH || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
    auto* nd = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
    if (nd->ndm_family != AF_INET) return false;
    Attrs<NDA_MAX> tb;
    if (mnl_attr_parse(nlh, sizeof(ndmsg), Attrs<NDA_MAX>::cb, &tb) < 0) return false;
    out = Neighbour{};
    out.addr = attr_addr(tb[NDA_DST]);
    if (const nlattr* ll = tb[NDA_LLADDR]) {
        auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(ll));
        out.lladdr.assign(p, p + mnl_attr_get_payload_len(ll));
    }
    out.ifindex = nd->ndm_ifindex;
    out.state = nd->ndm_state;
    out.flags = nd->ndm_flags;
    // An entry counts as a proxy when the caller asked for the proxy table, even if the message
    // itself does not carry the flag.
    out.proxy = proxy || (nd->ndm_flags & NTF_PROXY);
    if (const nlattr* pr = tb[NDA_PROTOCOL]; pr && mnl_attr_get_payload_len(pr) >= 1)
        out.protocol = mnl_attr_get_u8(pr);
    return true;
}

}  // namespace

// Two failures are kept apart: ENOENT for a message that does not describe a link, which the
// callers skip, and EBADMSG for one whose attributes do not parse, which they pass on. `x` is
// reset only after parsing succeeds, so a skipped message leaves an earlier result intact.
int parse_link(const nlmsghdr* m, Interface& x) {
    if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return ENOENT;
    auto* li = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    Attrs<IFLA_MAX> tb;
    if (mnl_attr_parse(m, sizeof(ifinfomsg), Attrs<IFLA_MAX>::cb, &tb) < 0) return EBADMSG;
    x = Interface{};
    x.index = li->ifi_index;
    x.type = li->ifi_type;
    // IFF_UP is the administrative state; it does not say that the link has a carrier.
    x.up = li->ifi_flags & IFF_UP;
    x.loopback = li->ifi_flags & IFF_LOOPBACK;
    if (tb[IFLA_IFNAME]) x.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
    if (tb[IFLA_MTU]) x.mtu = mnl_attr_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_TXQLEN]) x.txqlen = mnl_attr_get_u32(tb[IFLA_TXQLEN]);
    if (const nlattr* a = tb[IFLA_ADDRESS]) {
        auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
        x.lladdr.assign(p, p + mnl_attr_get_payload_len(a));
    }
    // The kind is nested one level down. A link without it, or with a nest that does not parse, is
    // still a valid link and just keeps the default kind.
    if (const nlattr* info = tb[IFLA_LINKINFO]) {
        Attrs<IFLA_INFO_MAX> li_tb;
        if (mnl_attr_parse_nested(info, Attrs<IFLA_INFO_MAX>::cb, &li_tb) >= 0 && li_tb[IFLA_INFO_KIND])
            x.kind = mnl_attr_get_str(li_tb[IFLA_INFO_KIND]);
    }
    return 0;
}

bool Neighbour::permanent() const { return state & NUD_PERMANENT; }
bool Neighbour::incomplete() const { return state & NUD_INCOMPLETE; }
// On-link test: a unicast route out of interface 3 with gateway 0 is connected, while the same
// route through a gateway, or a local or unreachable route, is not.
bool Route::connected() const { return type == RTN_UNICAST && gateway == 0 && ifindex > 0; }

Session::Session() : rbuf_(kRecvBuf) {}
Session::~Session() = default;

int Session::open() {
    if (int e = netlink::open_socket(NETLINK_ROUTE, {}, nl_)) return e;
    seq_ = static_cast<uint32_t>(time(nullptr));
    return 0;
}

// Each request takes the next sequence number. Whether an acknowledgement is expected is read from
// the request's own flags: neigh_change sets NLM_F_ACK, the get and dump requests do not.
// last_message_ is emptied first so that text from an earlier request cannot be taken for this
// one's.
int Session::talk(nlmsghdr* req, const MsgFn& each) {
    if (!nl_) return EBADF;
    last_message_.clear();
    return netlink::exchange(nl_.get(), rbuf_, req, seq_++, (req->nlmsg_flags & NLM_F_ACK) != 0, each,
                             &last_message_);
}

int Session::interfaces(std::vector<Interface>& out) {
    out.clear();
    char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    return talk(nlh, [&](const nlmsghdr* m) {
        Interface x;
        if (int e = parse_link(m, x)) return e == ENOENT ? 0 : e;
        out.push_back(std::move(x));
        return 0;
    });
}

// Without NLM_F_DUMP the index in the header selects a single link.
int Session::interface(int index, Interface& out) {
    if (index <= 0) return ENODEV;
    char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // One interface is asked for often (the type of an entry's interface); its counters are
    // most of the answer and nobody here reads them.
    mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    bool found = false;
    int e = talk(nlh, [&](const nlmsghdr* m) {
        int pe = parse_link(m, out);
        if (pe == 0) found = true;
        return pe == ENOENT ? 0 : pe;
    });
    // An exchange that succeeds without delivering a link is reported as a missing interface.
    if (!e && !found) e = ENODEV;
    return e;
}

// Appends to `out` without clearing it, so that neighbours can gather both tables in one vector;
// callers that want a fresh list clear it themselves.
int Session::neigh_dump(bool proxy, std::vector<Neighbour>& out) {
    char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETNEIGH;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    // The kernel dumps its proxy table instead when the request's flags are exactly NTF_PROXY.
    nd->ndm_flags = proxy ? NTF_PROXY : 0;
    return talk(nlh, [&](const nlmsghdr* m) {
        Neighbour n;
        if (parse_neigh(m, proxy, n)) out.push_back(std::move(n));
        return 0;
    });
}

// Ordinary entries come first, then proxies. EINTR from either dump restarts both, at most four
// attempts in all (0 to 3); without the clear in between, entries already read would appear twice.
int Session::neighbours(std::vector<Neighbour>& out) {
    out.clear();
    for (int attempt = 0;; ++attempt) {
        int e = neigh_dump(false, out);
        if (!e) e = neigh_dump(true, out);
        if (e != EINTR || attempt == 3) return e;
        out.clear();  // the table changed under the dump: read it again
    }
}

int Session::proxies(std::vector<Neighbour>& out) {
    out.clear();
    for (int attempt = 0;; ++attempt) {
        int e = neigh_dump(true, out);
        if (e != EINTR || attempt == 3) return e;
        out.clear();
    }
}

// The key is address, interface and which of the two tables is meant. ENOENT also covers an
// exchange that succeeds but brings no usable entry.
int Session::neigh_get(uint32_t addr, int ifindex, bool proxy, Neighbour& out) {
    char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETNEIGH;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = ifindex;
    nd->ndm_flags = proxy ? NTF_PROXY : 0;
    mnl_attr_put(nlh, NDA_DST, sizeof addr, &addr);
    bool found = false;
    int e = talk(nlh, [&](const nlmsghdr* m) {
        found = parse_neigh(m, proxy, out);
        return 0;
    });
    if (!e && !found) e = ENOENT;
    return e;
}

int Session::route_to(uint32_t addr, Route& out) {
    char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = 32;
    // The matching table entry (prefix and length) rather than the resolved host route.
    rt->rtm_flags = RTM_F_FIB_MATCH;
    mnl_attr_put(nlh, RTA_DST, sizeof addr, &addr);
    bool found = false;
    int e = talk(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return 0;
        auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        Attrs<RTA_MAX> tb;
        if (mnl_attr_parse(m, sizeof(rtmsg), Attrs<RTA_MAX>::cb, &tb) < 0) return EBADMSG;
        out = Route{};
        // A default route carries no RTA_DST, so it reads as dst 0 with dst_len 0.
        out.dst = attr_addr(tb[RTA_DST]);
        out.dst_len = r->rtm_dst_len;
        out.gateway = attr_addr(tb[RTA_GATEWAY]);
        out.type = r->rtm_type;
        out.scope = r->rtm_scope;
        // The header field is one byte wide, so a table such as 1000 fits only in the attribute,
        // which therefore wins when present.
        out.table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : r->rtm_table;
        if (tb[RTA_OIF]) out.ifindex = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
        found = true;
        return 0;
    });
    // The FIB answers "network unreachable" for an address no route covers; so does a route
    // of type unreachable, which for our purposes covers nothing either.
    if (e == ENETUNREACH || e == EHOSTUNREACH || (!e && !found)) return ESRCH;
    return e;
}

// Success does not imply a neighbour: it stays unset when the route goes through a gateway or when
// the address has no entry. An address without a route answers ESRCH from route_to.
int Session::lookup(uint32_t addr, Lookup& out) {
    out = Lookup{};
    if (int e = route_to(addr, out.route)) return e;
    if (!out.route.connected()) return 0;
    Neighbour n;
    int e = neigh_get(addr, out.route.ifindex, false, n);
    if (e == 0) out.neighbour = std::move(n);
    return e == ENOENT ? 0 : e;
}

int Session::get_neighbour(uint32_t addr, int ifindex, Neighbour& out) {
    if (ifindex <= 0) return ENODEV;
    return neigh_get(addr, ifindex, false, out);
}

// An ifindex of 0 or less means any interface: the whole proxy table is read and the first entry
// with this address is taken.
int Session::get_proxy(uint32_t addr, int ifindex, Neighbour& out) {
    if (ifindex > 0) return neigh_get(addr, ifindex, true, out);
    std::vector<Neighbour> all;
    if (int e = neigh_dump(true, all)) return e;
    for (auto& n : all)
        if (n.addr == addr) {
            out = std::move(n);
            return 0;
        }
    return ENOENT;
}

// Shared by every add and delete. An empty lladdr or a protocol of 0 leaves that attribute out of
// the request. The largest request, with a 32-byte lladdr, takes 16 + 12 + 8 + 36 + 8 = 80 bytes
// of the buffer.
int Session::neigh_change(uint16_t type, uint16_t flags, uint32_t addr, int ifindex, bool proxy,
                          uint16_t state, std::span<const uint8_t> lladdr, uint8_t protocol) {
    if (ifindex <= 0) return EINVAL;
    char buf[512];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = ifindex;
    nd->ndm_state = state;
    nd->ndm_flags = proxy ? NTF_PROXY : 0;
    mnl_attr_put(nlh, NDA_DST, sizeof addr, &addr);
    if (!lladdr.empty()) mnl_attr_put(nlh, NDA_LLADDR, lladdr.size(), lladdr.data());
    if (protocol != 0) mnl_attr_put_u8(nlh, NDA_PROTOCOL, protocol);
    return talk(nlh, [](const nlmsghdr*) { return 0; });
}

int Session::add_permanent(uint32_t addr, std::span<const uint8_t> lladdr, int ifindex, AddMode mode) {
    return add_neighbour(addr, lladdr, ifindex, NUD_PERMANENT, mode);
}

int Session::add_neighbour(uint32_t addr, std::span<const uint8_t> lladdr, int ifindex, uint16_t state,
                           AddMode mode, uint8_t protocol) {
    if (lladdr.empty() || lladdr.size() > 32) return EINVAL;
    // With NLM_F_EXCL an existing entry makes the kernel answer EEXIST; with NLM_F_REPLACE it is
    // overwritten.
    const uint16_t flags = NLM_F_CREATE | (mode == AddMode::replace ? NLM_F_REPLACE : NLM_F_EXCL);
    return neigh_change(RTM_NEWNEIGH, flags, addr, ifindex, false, state, lladdr, protocol);
}

int Session::add_proxy(uint32_t addr, int ifindex) {
    return neigh_change(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, addr, ifindex, true, NUD_PERMANENT, {});
}

int Session::del_neighbour(uint32_t addr, int ifindex) {
    return neigh_change(RTM_DELNEIGH, 0, addr, ifindex, false, 0, {});
}

int Session::del_proxy(uint32_t addr, int ifindex) {
    return neigh_change(RTM_DELNEIGH, 0, addr, ifindex, true, 0, {});
}

LinkWatch::LinkWatch() : rbuf_(kRecvBuf) {}
LinkWatch::~LinkWatch() = default;

int LinkWatch::open() {
    netlink::SocketOptions o;
    // The loop in changed() ends when a receive finds nothing waiting, so a blocking socket would
    // hang it there.
    o.nonblocking = true;
    o.groups = RTMGRP_LINK;
    o.acks = false;
    return netlink::open_socket(NETLINK_ROUTE, o, nl_);
}

// Drains all waiting notifications, so a burst of them is reported once and the next call starts
// afresh. Their content is not looked at. Without an open socket the answer is true, which makes
// the caller assume a change rather than miss one.
bool LinkWatch::changed() {
    if (!nl_) return true;
    bool any = false;
    for (;;) {
        ssize_t got = mnl_socket_recvfrom(nl_.get(), rbuf_.data(), rbuf_.size());
        if (got > 0) {
            any = true;
            continue;
        }
        // EAGAIN: nothing more. ENOBUFS: some were dropped, which is a change unseen.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) any = true;
        return any;
    }
}

// Names of the links that are up and not loopback; empty when the kernel cannot be asked. The
// comparison covers the 9 characters of the prefix, so "trelk-ifb0" is left out while "trelk0"
// would stay.
std::vector<std::string> default_shaping_interfaces() {
    std::vector<std::string> out;
    Session s;
    std::vector<Interface> ifs;
    if (s.open() || s.interfaces(ifs)) return out;
    for (const auto& i : ifs)
        if (i.up && !i.loopback && i.name.compare(0, 9, "trelk-ifb") != 0) out.push_back(i.name);
    return out;
}

}  // namespace rtnl

}  // namespace trelk
