#include "platform/linux/neighbours.h"

#include <linux/neighbour.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trelk {

namespace {

// The kernel's errors in the words of the routing socket.
int routing_errno(int e) {
    switch (e) {
    case ENOENT:
        return ESRCH;  // no such entry
    case ENODEV:
        return ENETUNREACH;  // no such interface
    case EACCES:
        return EPERM;
    default:
        return e;
    }
}

// An entry ARP has a part in. NOARP entries are the kernel's own mapping of an address to a
// link address without asking (multicast, broadcast, loopback, devices with ARP off), and a
// point-to-point device keys its one entry on 0.0.0.0; neither was ever an ARP entry.
bool arp_entry(const rtnl::Neighbour& n) {
    if (n.addr == 0) return false;
    return n.proxy || !(n.state & NUD_NOARP);
}

// The states in which the kernel holds a link address for the entry (its own NUD_VALID).
constexpr uint16_t kNudValid = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// A Linux interface index that fits the routing records' 16 bits.
bool fits(int index) { return index > 0 && index <= 0xffff; }

}  // namespace

uint8_t linux_iftype(uint16_t arphrd, std::string_view kind) {
    switch (arphrd) {
    case ARPHRD_ETHER:
    case ARPHRD_EETHER:
        if (kind == "vlan") return IFT_L2VLAN;
        if (kind == "bridge") return IFT_BRIDGE;
        return IFT_ETHER;
    case ARPHRD_IEEE802:  // 802.2 framing, as token ring drivers announce themselves
    case ARPHRD_IEEE802_TR:
        return IFT_ISO88025;
    case ARPHRD_FDDI:
        return IFT_FDDI;
    case ARPHRD_LOOPBACK:
        return IFT_LOOP;
    case ARPHRD_PPP:
        return IFT_PPP;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return IFT_IEEE80211;  // a monitor interface; a station is framed as Ethernet
    case ARPHRD_INFINIBAND:
        return IFT_INFINIBAND;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun, WireGuard
        return IFT_TUNNEL;
    default:
        return IFT_OTHER;
    }
}

int LinuxNeighbours::open() {
    std::lock_guard<std::mutex> g(mu_);
    // The watch first, so that no change after the first read of the interfaces goes unseen.
    // Without it the interfaces are read afresh every time.
    watch_.open();
    return s_.open();
}

int LinuxNeighbours::open_socket() {
    std::lock_guard<std::mutex> g(mu_);
    if (s_.is_open()) return 0;
    if (int e = s_.open()) {
        errno = e;
        return -1;
    }
    return 0;
}

int LinuxNeighbours::interfaces_now(const std::vector<Iface>** out) {
    if (watch_.changed() || !ifs_valid_) {
        ifs_valid_ = false;
        std::vector<rtnl::Interface> all;
        if (int e = s_.interfaces(all)) return e;
        ifs_.clear();
        for (const auto& x : all) {
            Iface i;
            i.index = x.index;
            i.type = linux_iftype(x.type, x.kind);
            i.loopback = x.loopback;
            if (x.lladdr.size() == 6) {
                i.has_mac = true;
                std::copy(x.lladdr.begin(), x.lladdr.end(), i.mac.begin());
            }
            ifs_.push_back(i);
        }
        std::sort(ifs_.begin(), ifs_.end(), [](const Iface& a, const Iface& b) { return a.index < b.index; });
        ifs_valid_ = true;
    }
    *out = &ifs_;
    return 0;
}

int LinuxNeighbours::iface(int index, Iface* out) {
    const std::vector<Iface>* all = nullptr;
    if (int e = interfaces_now(&all)) return e;
    auto it = std::lower_bound(all->begin(), all->end(), index,
                               [](const Iface& i, int wanted) { return i.index < wanted; });
    if (it == all->end() || it->index != index) return ENODEV;
    *out = *it;
    return 0;
}

bool LinuxNeighbours::to_entry(const rtnl::Neighbour& n, const Iface& i, NeighbourEntry* e) const {
    if (!arp_entry(n)) return false;
    *e = NeighbourEntry{};
    e->addr = n.addr;
    // An index the records cannot hold would name another interface: such an entry is shown
    // on no interface, of no type ARP carries, and so left alone.
    e->ifindex = fits(n.ifindex) ? static_cast<uint16_t>(n.ifindex) : 0;
    e->iftype = fits(n.ifindex) ? i.type : 0;
    if (n.proxy) {
        // The kernel answers for a proxy entry with the MAC of the interface asked on.
        e->published = true;
        e->is_static = true;
        if (e->ifindex != 0 && i.has_mac) e->mac = i.mac;
        return true;
    }
    e->is_static = n.permanent();
    if ((n.state & kNudValid) && n.lladdr.size() == 6) {
        std::array<uint8_t, 6> mac{};
        std::copy(n.lladdr.begin(), n.lladdr.end(), mac.begin());
        e->mac = mac;
    }
    return true;
}

int LinuxNeighbours::find_plain(uint32_t addr, rtnl::Neighbour* found, bool* have, rtnl::Route* route,
                                bool* routed) {
    *have = false;
    *routed = false;
    int e = s_.route_to(addr, *route);
    // A blackhole (EINVAL) or prohibit (EACCES) route leads nowhere either.
    if (e == 0)
        *routed = true;
    else if (e != ESRCH && e != EINVAL && e != EACCES)
        return e;
    int first = *routed && route->ifindex > 0 ? route->ifindex : 0;
    if (first) {
        e = s_.get_neighbour(addr, first, *found);
        if (e == 0 && arp_entry(*found)) return *have = true, 0;
        if (e != 0 && e != ENOENT && e != ENODEV) return e;
    }
    // Not where its traffic goes: an entry planted on another interface is still the address's.
    const std::vector<Iface>* all = nullptr;
    if ((e = interfaces_now(&all))) return e;
    for (const Iface& x : *all) {
        // Every entry on a loopback device is NOARP.
        if (x.index == first || x.loopback) continue;
        e = s_.get_neighbour(addr, x.index, *found);
        if (e == 0 && arp_entry(*found)) return *have = true, 0;
        if (e != 0 && e != ENOENT && e != ENODEV) return e;
    }
    return 0;
}

int LinuxNeighbours::find_proxies(uint32_t addr, std::vector<rtnl::Neighbour>* out) {
    std::vector<rtnl::Neighbour> all;
    if (int e = s_.proxies(all)) return e;
    out->clear();
    for (auto& n : all)
        if (n.addr == addr) out->push_back(std::move(n));
    return 0;
}

int LinuxNeighbours::neighbour_lookup(uint32_t addr, bool published, NeighbourFound* out) {
    std::lock_guard<std::mutex> g(mu_);
    kept_ = Kept{};
    *out = NeighbourFound{};
    rtnl::Route route;
    bool routed = false;
    if (published) {
        std::vector<rtnl::Neighbour> px;
        if (int e = find_proxies(addr, &px)) return routing_errno(e);
        for (const auto& n : px) {
            Iface i;
            if (fits(n.ifindex) && iface(n.ifindex, &i) != 0) i = Iface{};
            if (to_entry(n, i, &out->entry)) {
                out->is_entry = true;
                return 0;
            }
        }
        int e = s_.route_to(addr, route);
        if (e == 0)
            routed = true;
        else if (e != ESRCH && e != EINVAL && e != EACCES)
            return routing_errno(e);
    } else {
        rtnl::Neighbour n;
        bool have = false;
        if (int e = find_plain(addr, &n, &have, &route, &routed)) return routing_errno(e);
        if (have) {
            Iface i;
            if (fits(n.ifindex) && iface(n.ifindex, &i) != 0) i = Iface{};
            out->is_entry = to_entry(n, i, &out->entry);
            return 0;
        }
    }
    if (!routed) return ESRCH;
    // The covering route, as an interface route without link-level information: whether it is
    // on link or through a router, ARP has no entry to offer there.
    out->is_entry = false;
    out->route.prefix = route.dst;
    out->route.len = route.dst_len;
    out->route.ifindex = fits(route.ifindex) ? static_cast<uint16_t>(route.ifindex) : 0;
    Iface i;
    out->route_iftype = fits(route.ifindex) && iface(route.ifindex, &i) == 0 ? i.type : 0;
    return 0;
}

int LinuxNeighbours::neighbour_add(const NeighbourEntry& e) {
    std::lock_guard<std::mutex> g(mu_);
    kept_ = Kept{};
    Iface i;
    if (!fits(e.ifindex) || iface(e.ifindex, &i) != 0) return ENETUNREACH;
    if (e.published) {
        // A proxy entry is the administrator's, never learnt, and answers with the interface's
        // own MAC: another MAC is something this kernel cannot publish.
        if (!e.is_static) return EINVAL;
        if (e.mac && (!i.has_mac || *e.mac != i.mac)) return EINVAL;
        return routing_errno(s_.add_proxy(e.addr, e.ifindex));
    }
    if (!e.mac) return EINVAL;  // the kernel keeps no entry without a link address
    rtnl::Neighbour old;
    int r = s_.get_neighbour(e.addr, e.ifindex, old);
    if (r == 0 && arp_entry(old) && old.permanent()) return EEXIST;
    if (r != 0 && r != ENOENT) return routing_errno(r);
    // A learnt entry is planted stale: the kernel confirms it at its next use, as it would one
    // it had learnt itself.
    const uint16_t state = e.is_static ? NUD_PERMANENT : NUD_STALE;
    return routing_errno(
        s_.add_neighbour(e.addr, *e.mac, e.ifindex, state, rtnl::AddMode::replace, TRELK_NEIGH_PROTOCOL));
}

int LinuxNeighbours::flush_own() {
    std::lock_guard<std::mutex> g(mu_);
    kept_ = Kept{};
    std::vector<rtnl::Neighbour> all;
    if (int e = s_.neighbours(all)) {
        errno = routing_errno(e);
        return -1;
    }
    for (const auto& n : all) {
        if (n.proxy || n.protocol != TRELK_NEIGH_PROTOCOL) continue;
        // Gone meanwhile (its link went down) is as good as deleted.
        int e = s_.del_neighbour(n.addr, n.ifindex);
        if (e != 0 && e != ENOENT && e != ENODEV) {
            errno = routing_errno(e);
            return -1;
        }
    }
    return 0;
}

int LinuxNeighbours::neighbour_delete(uint32_t addr, bool published) {
    std::lock_guard<std::mutex> g(mu_);
    kept_ = Kept{};
    if (published) {
        std::vector<rtnl::Neighbour> px;
        if (int e = find_proxies(addr, &px)) return routing_errno(e);
        if (px.empty()) return ESRCH;
        return routing_errno(s_.del_proxy(addr, px.front().ifindex));
    }
    rtnl::Neighbour n;
    rtnl::Route route;
    bool have = false, routed = false;
    if (int e = find_plain(addr, &n, &have, &route, &routed)) return routing_errno(e);
    if (!have) return ESRCH;
    // A PERMANENT entry without trelk's mark is the administrator's: there is no entry of trelk's
    // to delete. What the kernel learnt goes, to be learnt afresh.
    if (n.permanent() && n.protocol != TRELK_NEIGH_PROTOCOL) return ESRCH;
    return routing_errno(s_.del_neighbour(addr, n.ifindex));
}

int LinuxNeighbours::route_delete(uint32_t, uint32_t) {
    std::lock_guard<std::mutex> g(mu_);
    kept_ = Kept{};
    return EOPNOTSUPP;
}

int LinuxNeighbours::list_one(uint32_t addr, std::vector<NeighbourEntry>* out) {
    rtnl::Neighbour n;
    rtnl::Route route;
    bool have = false, routed = false;
    if (int r = find_plain(addr, &n, &have, &route, &routed)) return r;
    std::vector<rtnl::Neighbour> found;
    if (have) found.push_back(n);
    std::vector<rtnl::Neighbour> px;
    if (int r = find_proxies(addr, &px)) return r;
    found.insert(found.end(), px.begin(), px.end());
    NeighbourEntry e;
    for (const auto& x : found) {
        Iface i;
        if (fits(x.ifindex) && iface(x.ifindex, &i) != 0) i = Iface{};
        if (to_entry(x, i, &e)) out->push_back(e);
    }
    return 0;
}

int LinuxNeighbours::neighbour_list(const uint32_t* only, std::vector<NeighbourEntry>* out) {
    std::lock_guard<std::mutex> g(mu_);
    out->clear();
    Kept kept = std::move(kept_);
    kept_ = Kept{};
    if (only) {
        const auto now = std::chrono::steady_clock::now();
        if (kept.valid && kept.addr == *only && now - kept.at < std::chrono::seconds(1)) {
            *out = std::move(kept.entries);
            return 0;
        }
        if (int r = list_one(*only, out)) return r;
        if (!out->empty()) kept_ = Kept{true, *only, now, *out};
        return 0;
    }
    const std::vector<Iface>* ifs = nullptr;
    if (int r = interfaces_now(&ifs)) return r;
    std::vector<rtnl::Neighbour> all;
    if (int r = s_.neighbours(all)) return r;
    NeighbourEntry e;
    for (const auto& n : all) {
        auto it = std::lower_bound(ifs->begin(), ifs->end(), n.ifindex,
                                   [](const Iface& i, int wanted) { return i.index < wanted; });
        const Iface i = it != ifs->end() && it->index == n.ifindex ? *it : Iface{};
        if (to_entry(n, i, &e)) out->push_back(e);
    }
    return 0;
}

int LinuxNeighbours::interface_type(uint16_t ifindex, uint8_t* type) {
    std::lock_guard<std::mutex> g(mu_);
    kept_ = Kept{};
    Iface i;
    int e = iface(ifindex, &i);
    if (e == ENODEV) return ENXIO;
    if (e) return e;
    *type = i.type;
    return 0;
}

std::unique_ptr<NeighbourTable> linux_neighbour_table(std::string* err) {
    auto t = std::make_unique<LinuxNeighbours>();
    if (int e = t->open()) {
        if (err)
            *err = std::string("the neighbour table cannot be reached: no rtnetlink socket (") + strerror(e) +
                   ")";
        return nullptr;
    }
    return t;
}

}  // namespace trelk
