// A neighbour store: the gateway's ARP entries and the interface routes that cover them, in
// plain terms. The routing-message codec (platform/route_codec.h) turns the routing socket's
// messages and the routing sysctl's dump into calls of a store, so every platform's neighbour
// table answers the ARP manager alike: the simulator's table is one store, rtnetlink's another.
//
// Addresses are IPv4 in network byte order. Results are 0 or an errno. A store serialises its own
// calls (the codec calls it from whichever thread the NeighbourTable is entered on).
#pragma once

#include "platform/neighbour.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace trelk {

struct NeighbourEntry {
    uint32_t addr = 0;                          // IPv4, network byte order
    std::optional<std::array<uint8_t, 6>> mac;  // none: incomplete (still being resolved)
    uint16_t ifindex = 1;
    uint8_t iftype = IFT_ETHER;
    bool is_static = false;  // else learnt
    bool published = false;  // proxy-only: answered for, found only when asked for as such
};

struct NeighbourRoute {
    uint32_t prefix = 0;  // network byte order, host bits clear
    int len = 0;          // 0..32
    uint16_t ifindex = 1;
};

// What a look-up of one address found.
struct NeighbourFound {
    bool is_entry = false;  // the host entry (entry); else the covering interface route (route)
    NeighbourEntry entry;
    NeighbourRoute route;
    uint8_t route_iftype = 0;  // type of the route's interface, 0 unknown
};

class NeighbourStore {
public:
    virtual ~NeighbourStore() = default;

    // The host entry of addr of the kind asked for (published or plain), else the most specific
    // interface route covering addr; ESRCH when there is neither.
    virtual int neighbour_lookup(uint32_t addr, bool published, NeighbourFound* out) = 0;
    // Makes the host entry e, static or learnt, plain or published, on interface e.ifindex
    // (e.iftype its type). A learnt entry of the same address and kind gives way; EEXIST when a
    // static one is there, ENETUNREACH when there is no interface e.ifindex.
    virtual int neighbour_add(const NeighbourEntry& e) = 0;
    // Removes the entry of addr of that kind; ESRCH when there is none, EPERM when the kernel
    // refuses the change.
    virtual int neighbour_delete(uint32_t addr, bool published) = 0;
    // Removes the interface route prefix with that netmask (network byte order); ESRCH when
    // there is none, EOPNOTSUPP from a store that leaves the routing table to the system.
    virtual int route_delete(uint32_t prefix, uint32_t netmask) = 0;
    // The entries in the table's own order: all of them, or those of *only.
    virtual int neighbour_list(const uint32_t* only, std::vector<NeighbourEntry>* out) = 0;
    // The type (IFT_*) of interface ifindex; ENXIO when there is no such interface.
    virtual int interface_type(uint16_t ifindex, uint8_t* type) = 0;
};

}  // namespace trelk
