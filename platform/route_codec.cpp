// Routing messages and the ARP dump, record by record.
#include "platform/route_codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace trelk {

namespace {

// Answers routing messages and ARP dump requests by parsing binary records, asking a
// NeighbourStore and packing the result into records again. route_message checks the header, walks
// the addresses behind it, then hands them to answer_get, do_add or do_delete by message type.
// route_dump skips the parsing and writes one fixed-size record per entry. Both take their
// destination, link and flag fields from the same small builders, so a looked-up entry and a
// dumped one look alike. Inner helpers pass errno values around as plain ints, and fail turns them
// into errno and -1 at the two public functions.
constexpr size_t HDR = sizeof(rt_msghdr_fb);
constexpr size_t DST_SPACE = rt_sa_size(sizeof(sockaddr_inarp));
constexpr size_t GW_SPACE = rt_sa_size(sizeof(sockaddr_dl));
constexpr size_t MASK_LEN = 8;  // a trimmed IPv4 netmask record: len, family, port, address
constexpr size_t MASK_SPACE = rt_sa_size(MASK_LEN);

// Network-order mask for a prefix length of 0 to 32. Length 24 shifts by 8 and gives 0xffffff00
// before htonl; length 0 is split off because shifting a 32-bit value by 32 is undefined.
uint32_t mask_of(int len) { return len == 0 ? 0 : htonl(~uint32_t{0} << (32 - len)); }

sockaddr_inarp make_dst(uint32_t addr, uint16_t other) {
    sockaddr_inarp d{};
    d.sin_len = sizeof(sockaddr_inarp);
    d.sin_family = FAMILY_INET;
    d.sin_addr = addr;
    d.sin_other = other;
    return d;
}

// A null mac leaves sdl_alen at 0, which is how an entry without a known address is shown.
// sdl_nlen stays 0 too, so the MAC starts at the first byte of sdl_data.
sockaddr_dl make_link(uint16_t index, uint8_t type, const std::array<uint8_t, 6>* mac) {
    sockaddr_dl l{};
    l.sdl_len = sizeof(sockaddr_dl);
    l.sdl_family = FAMILY_LINK;
    l.sdl_index = index;
    l.sdl_type = type;
    if (mac) {
        l.sdl_alen = 6;
        std::memcpy(l.sdl_data, mac->data(), 6);
    }
    return l;
}

int entry_flags(const NeighbourEntry& e) {
    int f = RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO;
    // Exactly one of the two is set: an entry that is not static is reported as cloned.
    f |= e.is_static ? RTFLAG_STATIC : RTFLAG_WASCLONED;
    if (e.published) f |= RTFLAG_ANNOUNCE;
    return f;
}

int fail(int e) {
    errno = e;
    return -1;
}

// RTM_GET: the host entry, else the covering interface route; the answer goes to out. Returns
// the length of the answer, or 0 with *err set.
size_t answer_get(NeighbourStore& store, const rt_msghdr_fb& req, const sockaddr_inarp& dst, uint8_t* out,
                  int* err) {
    NeighbourFound f;
    if (int e = store.neighbour_lookup(dst.sin_addr, dst.sin_other == SIN_PROXY, &f)) {
        *err = e;
        return 0;
    }
    // Starting from the request's header lets the fields not set below, such as the message type
    // and version, go back unchanged.
    rt_msghdr_fb h = req;
    h.rtm_errno = 0;
    sockaddr_inarp adst{};
    sockaddr_dl agw{};
    bool mask = false;
    uint32_t amask = 0;
    if (f.is_entry) {
        const NeighbourEntry& e = f.entry;
        adst = make_dst(e.addr, e.published ? SIN_PROXY : 0);
        agw = make_link(e.ifindex, e.iftype, e.mac ? &*e.mac : nullptr);
        h.rtm_flags = entry_flags(e);
        h.rtm_index = e.ifindex;
    } else {
        const NeighbourRoute& r = f.route;
        adst = make_dst(r.prefix, 0);
        agw = make_link(r.ifindex, f.route_iftype, nullptr);
        // A /32 route is reported as a host route and carries no netmask record; any shorter
        // prefix gets one.
        h.rtm_flags = RTFLAG_UP | RTFLAG_CLONING | (r.len == 32 ? RTFLAG_HOST : 0);
        h.rtm_index = r.ifindex;
        mask = r.len != 32;
        amask = mask_of(r.len);
    }
    h.rtm_addrs = RTADDR_DST | RTADDR_GATEWAY | (mask ? RTADDR_NETMASK : 0);
    size_t n = HDR + DST_SPACE + GW_SPACE + (mask ? MASK_SPACE : 0);
    h.rtm_msglen = static_cast<uint16_t>(n);
    // Only the records themselves are written, not the padding between them or bytes 2 and 3 of
    // the mask, so out must arrive zeroed.
    std::memcpy(out, &h, HDR);
    std::memcpy(out + HDR, &adst, sizeof adst);
    std::memcpy(out + HDR + DST_SPACE, &agw, sizeof agw);
    if (mask) {
        uint8_t* mp = out + HDR + DST_SPACE + GW_SPACE;
        mp[0] = MASK_LEN;
        mp[1] = FAMILY_INET;
        std::memcpy(mp + 4, &amask, 4);
    }
    return n;
}

// RTM_ADD of a host entry: 0 or the errno.
int do_add(NeighbourStore& store, const rt_msghdr_fb& req, const sockaddr_inarp& dst, const sockaddr_dl* gw) {
    if (!gw || gw->sdl_family != FAMILY_LINK || !(req.rtm_flags & RTFLAG_HOST)) return EINVAL;
    // The MAC follows the interface name inside sdl_data; both must fit there.
    if (gw->sdl_alen == 6 && gw->sdl_nlen + 6u > sizeof gw->sdl_data) return EINVAL;
    bool published = dst.sin_other == SIN_PROXY;
    // A static entry refuses before the interface is looked at.
    NeighbourFound f;
    // A failed lookup or a mere covering route is no conflict, so both fall through to the add.
    // The published flag is part of the lookup, as it is in answer_get and do_delete.
    if (store.neighbour_lookup(dst.sin_addr, published, &f) == 0 && f.is_entry && f.entry.is_static)
        return EEXIST;
    uint8_t type = 0;
    if (store.interface_type(gw->sdl_index, &type) != 0) return ENETUNREACH;
    NeighbourEntry e;
    e.addr = dst.sin_addr;
    // With any other address length e.mac stays empty and the entry is added without a MAC.
    if (gw->sdl_alen == 6) {
        std::array<uint8_t, 6> mac{};
        // For an interface name of 3 characters the MAC is bytes 3 to 8 of sdl_data.
        std::memcpy(mac.data(), gw->sdl_data + gw->sdl_nlen, 6);
        e.mac = mac;
    }
    e.ifindex = gw->sdl_index;
    // The type given in the request wins; 0 means take the interface's own.
    e.iftype = gw->sdl_type ? gw->sdl_type : type;
    e.is_static = (req.rtm_flags & RTFLAG_STATIC) != 0;
    e.published = published;
    return store.neighbour_add(e);
}

// RTM_DELETE of the entry (host) or interface route its destination names: 0 or the errno.
int do_delete(NeighbourStore& store, const rt_msghdr_fb& req, const sockaddr_inarp& dst, bool have_mask,
              uint32_t netmask) {
    // An interface route is deleted only when the host flag is clear and a netmask was sent;
    // without a mask the request is taken to mean an entry.
    bool host = (req.rtm_flags & RTFLAG_HOST) || !have_mask;
    // The store's refusal as it stands: ESRCH for nothing there, and whatever else the kernel
    // said (no privilege) rather than a pretended absence, which the ARP manager takes as done.
    return host ? store.neighbour_delete(dst.sin_addr, dst.sin_other == SIN_PROXY)
                : store.route_delete(dst.sin_addr, netmask);
}

}  // namespace

int route_dump(NeighbourStore& store, const uint32_t* only, void* buf, size_t* len) {
    std::vector<NeighbourEntry> entries;
    if (int e = store.neighbour_list(only, &entries)) return fail(e);
    const size_t one = HDR + DST_SPACE + GW_SPACE;
    const size_t need = one * entries.size();
    // A null buf is the size query: the caller learns the length and calls again with a buffer.
    if (!buf) {
        *len = need;
        return 0;
    }
    // The list is read afresh on each call, so it may have grown since the size query. On ENOMEM
    // *len is left as it was, and the caller has to ask for the size again.
    if (*len < need) return fail(ENOMEM);
    auto* p = static_cast<uint8_t*>(buf);
    // Clears the padding that the record copies below step over.
    std::memset(p, 0, need);
    for (const auto& e : entries) {
        rt_msghdr_fb h{};
        h.rtm_msglen = static_cast<uint16_t>(one);
        h.rtm_version = RTM_VERSION;
        h.rtm_type = RTM_GET;
        h.rtm_index = e.ifindex;
        h.rtm_flags = entry_flags(e);
        h.rtm_addrs = RTADDR_DST | RTADDR_GATEWAY;
        sockaddr_inarp d = make_dst(e.addr, e.published ? SIN_PROXY : 0);
        sockaddr_dl l = make_link(e.ifindex, e.iftype, e.mac ? &*e.mac : nullptr);
        std::memcpy(p, &h, HDR);
        std::memcpy(p + HDR, &d, sizeof d);
        std::memcpy(p + HDR + DST_SPACE, &l, sizeof l);
        p += one;
    }
    *len = need;
    return 0;
}

int route_message(NeighbourStore& store, const void* msg, size_t len, void* answer, size_t* anslen) {
    rt_msghdr_fb req{};
    // The length is tested before the header is copied, since nothing shorter than a header can be
    // read.
    if (!msg || len < HDR) return fail(EINVAL);
    const auto* m = static_cast<const uint8_t*>(msg);
    std::memcpy(&req, m, HDR);
    if (req.rtm_msglen != len || req.rtm_version != RTM_VERSION || !(req.rtm_addrs & RTADDR_DST))
        return fail(EINVAL);

    // The addresses follow in the order of their bits, each padded.
    size_t off = HDR;
    sockaddr_inarp dst{};
    // The test on off comes first so that m[off], the record's own length byte, is read only
    // inside the message. At least 8 bytes are needed to reach the end of the address.
    if (off + 8 > len || m[off] < 8 || off + m[off] > len) return fail(EINVAL);
    // A shorter record leaves the remaining fields of dst zero, and a longer one is cut to the
    // struct.
    std::memcpy(&dst, m + off, std::min<size_t>(m[off], sizeof dst));
    if (dst.sin_family != FAMILY_INET) return fail(EINVAL);
    // The padded size may carry off past the end of the message; the bounds test of the next
    // record catches that.
    off += rt_sa_size(m[off]);
    sockaddr_dl gw{};
    bool have_gw = false;
    if (req.rtm_addrs & RTADDR_GATEWAY) {
        if (off + 2 > len || m[off] < 8 || off + m[off] > len) return fail(EINVAL);
        std::memcpy(&gw, m + off, std::min<size_t>(m[off], sizeof gw));
        have_gw = true;
        // The netmask is found only by stepping over the gateway, so this advance must stay even
        // for requests that ignore the gateway.
        off += rt_sa_size(m[off]);
    }
    uint32_t netmask = 0;
    bool have_mask = false;
    if (req.rtm_addrs & RTADDR_NETMASK) {
        if (off + 8 > len || m[off] < 8 || off + m[off] > len) return fail(EINVAL);
        // The mask sits at byte 4, where answer_get also writes it, and stays in network order.
        std::memcpy(&netmask, m + off + 4, 4);
        have_mask = true;
    }

    uint8_t out[RT_MSG_SPACE] = {};
    size_t outlen = 0;
    int saved = 0;
    auto echo = [&](int err) {
        // The kernel hands the request back to every routing socket, errno and all.
        size_t n = std::min(len, sizeof out);
        std::memcpy(out, m, n);
        auto* h = reinterpret_cast<rt_msghdr_fb*>(out);
        h->rtm_errno = err;
        // Only a request that succeeded is marked done; a failed one carries its errno instead.
        if (err == 0) h->rtm_flags |= RTFLAG_DONE;
        outlen = n;
    };

    switch (req.rtm_type) {
    case RTM_GET:
        outlen = answer_get(store, req, dst, out, &saved);
        // On failure answer_get has written nothing and returned 0, so the echoed request becomes
        // the answer.
        if (saved) echo(saved);
        break;
    case RTM_ADD:
        saved = do_add(store, req, dst, have_gw ? &gw : nullptr);
        echo(saved);
        break;
    case RTM_DELETE:
        saved = do_delete(store, req, dst, have_mask, netmask);
        echo(saved);
        break;
    default:
        saved = EOPNOTSUPP;
        echo(saved);
        break;
    }

    // The store has already been changed by now, so leaving out answer or anslen drops the reply,
    // not the operation. A small buffer gets a cut answer, and *anslen becomes the number of bytes
    // copied.
    if (answer && anslen) {
        size_t n = std::min(outlen, *anslen);
        std::memcpy(answer, out, n);
        *anslen = n;
    }
    // The failure is reported after the copy, so the caller gets both -1 with errno and the echoed
    // message. Requests rejected during parsing return earlier and leave answer and *anslen
    // untouched.
    if (saved != 0) return fail(saved);
    return 0;
}

}  // namespace trelk
