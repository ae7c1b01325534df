#include "platform/sim/neighbours.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t HDR = sizeof(rt_msghdr_fb);
constexpr size_t DST_SPACE = rt_sa_size(sizeof(sockaddr_inarp));
constexpr size_t GW_SPACE = rt_sa_size(sizeof(sockaddr_dl));
constexpr size_t MASK_LEN = 8;  // a trimmed IPv4 netmask record: len, family, port, address
constexpr size_t MASK_SPACE = rt_sa_size(MASK_LEN);

uint32_t mask_of(int len) { return len == 0 ? 0 : htonl(~uint32_t{0} << (32 - len)); }

sockaddr_inarp make_dst(uint32_t addr, uint16_t other) {
    sockaddr_inarp d{};
    d.sin_len = sizeof(sockaddr_inarp);
    d.sin_family = FAMILY_INET;
    d.sin_addr = addr;
    d.sin_other = other;
    return d;
}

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

int entry_flags(const SimNeighbourEntry& e) {
    int f = RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO;
    f |= e.is_static ? RTFLAG_STATIC : RTFLAG_WASCLONED;
    if (e.published) f |= RTFLAG_ANNOUNCE;
    return f;
}

std::string ip_text(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

std::string sim_mac_text(const std::array<uint8_t, 6>& mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return buf;
}

bool sim_parse_mac(const std::string& text, std::array<uint8_t, 6>& mac) {
    size_t i = 0;
    for (int n = 0; n < 6; ++n) {
        if (n > 0) {
            if (i >= text.size() || text[i] != ':') return false;
            ++i;
        }
        unsigned v = 0;
        int digits = 0;
        while (i < text.size() && digits < 3 && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 2) return false;
        mac[static_cast<size_t>(n)] = static_cast<uint8_t>(v);
    }
    return i == text.size();
}

SimNeighbours::SimNeighbours() { reset(); }

void SimNeighbours::reset() {
    std::lock_guard<std::mutex> g(mu_);
    entries_.clear();
    routes_.clear();
    ifaces_.clear();
    ifaces_.push_back({1, IFT_ETHER});
    routes_.push_back({htonl(0x0a000000), 8, 1});
}

const SimNeighbours::Iface* SimNeighbours::find_iface(uint16_t index) const {
    for (const auto& i : ifaces_)
        if (i.index == index) return &i;
    return nullptr;
}

void SimNeighbours::ensure_iface(uint16_t index, uint8_t type) {
    if (!find_iface(index)) ifaces_.push_back({index, type});
}

SimNeighbourEntry* SimNeighbours::find_entry(uint32_t addr, bool published) {
    for (auto& e : entries_)
        if (e.addr == addr && e.published == published) return &e;
    return nullptr;
}

const SimNeighbourRoute* SimNeighbours::covering_route(uint32_t addr) const {
    const SimNeighbourRoute* best = nullptr;
    for (const auto& r : routes_)
        if ((addr & mask_of(r.len)) == r.prefix && (!best || r.len > best->len)) best = &r;
    return best;
}

uint8_t SimNeighbours::iftype(uint16_t ifindex) const {
    std::lock_guard<std::mutex> g(mu_);
    const Iface* i = find_iface(ifindex);
    return i ? i->type : 0;
}

int SimNeighbours::add_entry(const SimNeighbourEntry& e) {
    if (e.addr == 0 || e.ifindex == 0) return fail(EINVAL);
    std::lock_guard<std::mutex> g(mu_);
    ensure_iface(e.ifindex, e.iftype);
    if (SimNeighbourEntry* old = find_entry(e.addr, e.published))
        *old = e;
    else
        entries_.push_back(e);
    return 0;
}

int SimNeighbours::del_entry(uint32_t addr) {
    std::lock_guard<std::mutex> g(mu_);
    auto n = std::erase_if(entries_, [addr](const SimNeighbourEntry& e) { return e.addr == addr; });
    return n ? 0 : fail(ESRCH);
}

std::vector<SimNeighbourEntry> SimNeighbours::entries() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
}

int SimNeighbours::add_route(uint32_t prefix, int len, uint16_t ifindex) {
    if (len < 0 || len > 32 || ifindex == 0) return fail(EINVAL);
    std::lock_guard<std::mutex> g(mu_);
    ensure_iface(ifindex, IFT_ETHER);
    prefix &= mask_of(len);
    for (auto& r : routes_)
        if (r.prefix == prefix && r.len == len) {
            r.ifindex = ifindex;
            return 0;
        }
    routes_.push_back({prefix, len, ifindex});
    return 0;
}

std::vector<SimNeighbourRoute> SimNeighbours::routes() const {
    std::lock_guard<std::mutex> g(mu_);
    return routes_;
}

int SimNeighbours::dump(void* buf, size_t* len) { return dump_entries(nullptr, buf, len); }

int SimNeighbours::dump_host(uint32_t addr, void* buf, size_t* len) { return dump_entries(&addr, buf, len); }

int SimNeighbours::dump_entries(const uint32_t* only, void* buf, size_t* len) {
    std::lock_guard<std::mutex> g(mu_);
    const size_t one = HDR + DST_SPACE + GW_SPACE;
    size_t count = 0;
    for (const auto& e : entries_)
        if (!only || e.addr == *only) ++count;
    const size_t need = one * count;
    if (!buf) {
        *len = need;
        return 0;
    }
    if (*len < need) return fail(ENOMEM);
    auto* p = static_cast<uint8_t*>(buf);
    std::memset(p, 0, need);
    for (const auto& e : entries_) {
        if (only && e.addr != *only) continue;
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

int SimNeighbours::open_socket() { return 0; }

void SimNeighbours::close_socket() {}

int SimNeighbours::route(const void* msg, size_t len, void* answer, size_t* anslen) {
    rt_msghdr_fb req{};
    if (!msg || len < HDR) return fail(EINVAL);
    const auto* m = static_cast<const uint8_t*>(msg);
    std::memcpy(&req, m, HDR);
    if (req.rtm_msglen != len || req.rtm_version != RTM_VERSION || !(req.rtm_addrs & RTADDR_DST))
        return fail(EINVAL);

    // The addresses follow in the order of their bits, each padded.
    size_t off = HDR;
    sockaddr_inarp dst{};
    if (off + 8 > len || m[off] < 8 || off + m[off] > len) return fail(EINVAL);
    std::memcpy(&dst, m + off, std::min<size_t>(m[off], sizeof dst));
    if (dst.sin_family != FAMILY_INET) return fail(EINVAL);
    off += rt_sa_size(m[off]);
    sockaddr_dl gw{};
    bool have_gw = false;
    if (req.rtm_addrs & RTADDR_GATEWAY) {
        if (off + 2 > len || m[off] < 8 || off + m[off] > len) return fail(EINVAL);
        std::memcpy(&gw, m + off, std::min<size_t>(m[off], sizeof gw));
        have_gw = true;
        off += rt_sa_size(m[off]);
    }
    uint32_t netmask = 0;
    bool have_mask = false;
    if (req.rtm_addrs & RTADDR_NETMASK) {
        if (off + 8 > len || m[off] < 8 || off + m[off] > len) return fail(EINVAL);
        std::memcpy(&netmask, m + off + 4, 4);
        have_mask = true;
    }

    std::lock_guard<std::mutex> g(mu_);
    uint8_t out[RT_MSG_SPACE] = {};
    size_t outlen = 0;
    int saved = 0;
    int rc = 0;
    auto echo = [&](int err) {
        // The kernel hands the request back to every routing socket, errno and all.
        size_t n = std::min(len, sizeof out);
        std::memcpy(out, m, n);
        auto* h = reinterpret_cast<rt_msghdr_fb*>(out);
        h->rtm_errno = err;
        if (err == 0) h->rtm_flags |= RTFLAG_DONE;
        outlen = n;
    };

    switch (req.rtm_type) {
    case RTM_GET: {
        rt_msghdr_fb h = req;
        h.rtm_errno = 0;
        sockaddr_inarp adst{};
        sockaddr_dl agw{};
        bool mask = false;
        uint32_t amask = 0;
        if (SimNeighbourEntry* e = find_entry(dst.sin_addr, dst.sin_other == SIN_PROXY)) {
            adst = make_dst(e->addr, e->published ? SIN_PROXY : 0);
            agw = make_link(e->ifindex, e->iftype, e->mac ? &*e->mac : nullptr);
            h.rtm_flags = entry_flags(*e);
            h.rtm_index = e->ifindex;
        } else if (const SimNeighbourRoute* r = covering_route(dst.sin_addr)) {
            const Iface* i = find_iface(r->ifindex);
            adst = make_dst(r->prefix, 0);
            agw = make_link(r->ifindex, i ? i->type : 0, nullptr);
            h.rtm_flags = RTFLAG_UP | RTFLAG_CLONING | (r->len == 32 ? RTFLAG_HOST : 0);
            h.rtm_index = r->ifindex;
            mask = r->len != 32;
            amask = mask_of(r->len);
        } else {
            saved = ESRCH;
            echo(ESRCH);
            rc = -1;
            break;
        }
        h.rtm_addrs = RTADDR_DST | RTADDR_GATEWAY | (mask ? RTADDR_NETMASK : 0);
        size_t n = HDR + DST_SPACE + GW_SPACE + (mask ? MASK_SPACE : 0);
        h.rtm_msglen = static_cast<uint16_t>(n);
        std::memcpy(out, &h, HDR);
        std::memcpy(out + HDR, &adst, sizeof adst);
        std::memcpy(out + HDR + DST_SPACE, &agw, sizeof agw);
        if (mask) {
            uint8_t* mp = out + HDR + DST_SPACE + GW_SPACE;
            mp[0] = MASK_LEN;
            mp[1] = FAMILY_INET;
            std::memcpy(mp + 4, &amask, 4);
        }
        outlen = n;
        break;
    }
    case RTM_ADD: {
        // The MAC follows the interface name inside sdl_data; both must fit there.
        bool mac_fits = gw.sdl_alen != 6 || gw.sdl_nlen + 6u <= sizeof gw.sdl_data;
        if (!have_gw || gw.sdl_family != FAMILY_LINK || !(req.rtm_flags & RTFLAG_HOST) || !mac_fits) {
            saved = EINVAL;
        } else {
            bool published = dst.sin_other == SIN_PROXY;
            SimNeighbourEntry* old = find_entry(dst.sin_addr, published);
            const Iface* i = find_iface(gw.sdl_index);
            if (old && old->is_static)
                saved = EEXIST;
            else if (!i)
                saved = ENETUNREACH;
            else {
                SimNeighbourEntry e;
                e.addr = dst.sin_addr;
                if (gw.sdl_alen == 6) {
                    std::array<uint8_t, 6> mac{};
                    std::memcpy(mac.data(), gw.sdl_data + gw.sdl_nlen, 6);
                    e.mac = mac;
                }
                e.ifindex = gw.sdl_index;
                e.iftype = gw.sdl_type ? gw.sdl_type : i->type;
                e.is_static = (req.rtm_flags & RTFLAG_STATIC) != 0;
                e.published = published;
                if (old)
                    *old = e;  // a learnt entry gives way to the one asked for
                else
                    entries_.push_back(e);
            }
        }
        echo(saved);
        rc = saved ? -1 : 0;
        break;
    }
    case RTM_DELETE: {
        bool host = (req.rtm_flags & RTFLAG_HOST) || !have_mask;
        bool found = false;
        if (host) {
            bool published = dst.sin_other == SIN_PROXY;
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const SimNeighbourEntry& e) {
                return e.addr == dst.sin_addr && e.published == published;
            });
            if (it != entries_.end()) {
                entries_.erase(it);
                found = true;
            }
        } else {
            auto it = std::find_if(routes_.begin(), routes_.end(), [&](const SimNeighbourRoute& r) {
                return r.prefix == dst.sin_addr && mask_of(r.len) == netmask;
            });
            if (it != routes_.end()) {
                routes_.erase(it);
                found = true;
            }
        }
        saved = found ? 0 : ESRCH;
        echo(saved);
        rc = saved ? -1 : 0;
        break;
    }
    default:
        saved = EOPNOTSUPP;
        echo(saved);
        rc = -1;
        break;
    }

    if (answer && anslen) {
        size_t n = std::min(outlen, *anslen);
        std::memcpy(answer, out, n);
        *anslen = n;
    }
    if (rc != 0) errno = saved;
    return rc;
}

nlohmann::json SimNeighbours::neighbours_json() const {
    std::lock_guard<std::mutex> g(mu_);
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : entries_) {
        a.push_back({{"ip", ip_text(e.addr)},
                     {"mac", e.mac ? nlohmann::json(sim_mac_text(*e.mac)) : nlohmann::json(nullptr)},
                     {"ifindex", e.ifindex},
                     {"iftype", e.iftype},
                     {"static", e.is_static},
                     {"published", e.published}});
    }
    return a;
}

nlohmann::json SimNeighbours::routes_json() const {
    std::lock_guard<std::mutex> g(mu_);
    nlohmann::json a = nlohmann::json::array();
    for (const auto& r : routes_) {
        const Iface* i = find_iface(r.ifindex);
        a.push_back({{"prefix", ip_text(r.prefix) + "/" + std::to_string(r.len)},
                     {"ifindex", r.ifindex},
                     {"iftype", i ? i->type : 0}});
    }
    return a;
}
