/*
 * Keeps ARP entries, interface routes and interfaces in three vectors behind one mutex, and
 * answers both the routing codec and the simulator's own calls from them. Public methods take the
 * lock, then use private helpers that don't lock, because the mutex is not recursive. Codec calls
 * return an errno value directly, while simulator calls that fail return -1 and set errno.
 * Addresses, prefixes and masks are compared in network byte order throughout. Listings and JSON
 * are built as copies under the lock, so callers never hold pointers into the vectors.
 */
#include "platform/sim/neighbours.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trelk {

namespace {

// Builds a netmask in network byte order: 8 gives 0xff000000 before htonl, which is 255.0.0.0.
// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Callers must keep
// len within 0..32.
uint32_t mask_of(int len) { return len == 0 ? 0 : htonl(~uint32_t{0} << (32 - len)); }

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
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return buf;
}

// Reads six groups from left to right, writing each byte as soon as its group is accepted, so a
// false return can leave mac partly overwritten.
bool sim_parse_mac(const std::string& text, std::array<uint8_t, 6>& mac) {
    size_t i = 0;
    for (int n = 0; n < 6; ++n) {
        if (n > 0) {
            if (i >= text.size() || text[i] != ':') return false;
            ++i;
        }
        unsigned v = 0;
        int digits = 0;
        // Takes up to three digits, so that an overlong group such as "123" is seen and rejected
        // below instead of being split.
        while (i < text.size() && digits < 3 && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            // "1b" becomes 1 * 16 + 11 = 27. Lower-casing first leaves only 0-9 and a-f to tell
            // apart.
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 2) return false;
        mac[static_cast<size_t>(n)] = static_cast<uint8_t>(v);
    }
    // Text left over after the sixth group makes the whole string invalid.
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

// The caller must hold the mutex. The pointer lasts only until ifaces_ next changes, since a
// push_back may move the elements.
const SimNeighbours::Iface* SimNeighbours::find_iface(uint16_t index) const {
    for (const auto& i : ifaces_)
        if (i.index == index) return &i;
    return nullptr;
}

// An interface that already exists keeps its type; the type passed in counts only on creation.
void SimNeighbours::ensure_iface(uint16_t index, uint8_t type) {
    if (!find_iface(index)) ifaces_.push_back({index, type});
}

// Address and published flag together form the key, so one address can have a plain and a
// published entry side by side.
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

// Overwrites even a static entry, unlike neighbour_add.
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

// ---------------------------------------------------------------------------------------------
// NeighbourStore: what the routing-message codec asks of the table.

int SimNeighbours::neighbour_lookup(uint32_t addr, bool published, NeighbourFound* out) {
    std::lock_guard<std::mutex> g(mu_);
    if (const SimNeighbourEntry* e = find_entry(addr, published)) {
        out->is_entry = true;
        out->entry = *e;
        return 0;
    }
    if (const SimNeighbourRoute* r = covering_route(addr)) {
        const Iface* i = find_iface(r->ifindex);
        out->is_entry = false;
        out->route = *r;
        out->route_iftype = i ? i->type : 0;
        return 0;
    }
    return ESRCH;
}

int SimNeighbours::neighbour_add(const NeighbourEntry& e) {
    std::lock_guard<std::mutex> g(mu_);
    SimNeighbourEntry* old = find_entry(e.addr, e.published);
    // The static check precedes the interface check, so a static entry yields EEXIST even when the
    // interface is unknown.
    if (old && old->is_static) return EEXIST;
    // Interfaces are not created here, in contrast to add_entry.
    if (!find_iface(e.ifindex)) return ENETUNREACH;
    if (old)
        *old = e;  // a learnt entry gives way to the one asked for
    else
        entries_.push_back(e);
    return 0;
}

// Removes one kind only. At most one entry can match, because both ways of adding replace or
// refuse an existing key.
int SimNeighbours::neighbour_delete(uint32_t addr, bool published) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const SimNeighbourEntry& e) {
        return e.addr == addr && e.published == published;
    });
    if (it == entries_.end()) return ESRCH;
    entries_.erase(it);
    return 0;
}

// The prefix must match the stored, masked form exactly; an address merely inside the route gives
// ESRCH.
int SimNeighbours::route_delete(uint32_t prefix, uint32_t netmask) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const SimNeighbourRoute& r) {
        return r.prefix == prefix && mask_of(r.len) == netmask;
    });
    if (it == routes_.end()) return ESRCH;
    routes_.erase(it);
    return 0;
}

// A null filter lists everything. A filter that matches nothing still returns 0, with out empty.
int SimNeighbours::neighbour_list(const uint32_t* only, std::vector<NeighbourEntry>* out) {
    std::lock_guard<std::mutex> g(mu_);
    out->clear();
    for (const auto& e : entries_)
        if (!only || e.addr == *only) out->push_back(e);
    return 0;
}

int SimNeighbours::interface_type(uint16_t ifindex, uint8_t* type) {
    std::lock_guard<std::mutex> g(mu_);
    const Iface* i = find_iface(ifindex);
    if (!i) return ENXIO;
    *type = i->type;
    return 0;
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

}  // namespace trelk
