// The simulated host's neighbour table: ARP entries and the interface routes that cover them.
//
// Entries have an address, a MAC or none yet (incomplete: the kernel is still resolving it),
// an interface index and type, and are learnt or static, plain or published (proxy-only: found
// only by a query that asks for a published entry). Interfaces have an index and a type;
// interface routes are prefixes on an interface. A fresh table has interface 1 (Ethernet) and
// the route 10.0.0.0/8 on it, and no entries.
//
// It is a neighbour store (platform/neighbour_store.h), so the routing-message codec answers the
// NeighbourTable calls on it the way that gateway's kernel answers its routing socket and routing
// sysctl; and it offers the simulator's own operations (planting, removing and listing entries,
// adding routes) to trelk-sim and to tests. Every call takes the table's own mutex, so the served
// host may be reached by several clients at once.
#pragma once

#include "platform/route_codec.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace trelk {

using SimNeighbourEntry = NeighbourEntry;
using SimNeighbourRoute = NeighbourRoute;

class SimNeighbours : public StoreNeighbourTable {
public:
    SimNeighbours();

    // NeighbourStore
    int neighbour_lookup(uint32_t addr, bool published, NeighbourFound* out) override;
    int neighbour_add(const NeighbourEntry& e) override;
    int neighbour_delete(uint32_t addr, bool published) override;
    int route_delete(uint32_t prefix, uint32_t netmask) override;
    int neighbour_list(const uint32_t* only, std::vector<NeighbourEntry>* out) override;
    int interface_type(uint16_t ifindex, uint8_t* type) override;

    // Simulator operations. Results are 0, or -1 with errno set.
    // Plants an entry, replacing one of the same address and kind (plain or published); an
    // interface not known yet is created with the entry's type. EINVAL: address 0.0.0.0 or
    // interface index 0.
    int add_entry(const SimNeighbourEntry& e);
    // Removes every entry of the address (plain and published); ESRCH when there is none.
    int del_entry(uint32_t addr);
    std::vector<SimNeighbourEntry> entries() const;
    // Adds (or moves) the route prefix/len to the interface; an interface not known yet is
    // created as Ethernet. EINVAL: len outside 0..32 or interface index 0.
    int add_route(uint32_t prefix, int len, uint16_t ifindex);
    std::vector<SimNeighbourRoute> routes() const;
    // Interface type of an index, 0 when there is no such interface.
    uint8_t iftype(uint16_t ifindex) const;
    // Empties the table and restores the fresh host's interface and route.
    void reset();

    // State as JSON: neighbours as [{ip, mac (text or null), ifindex, iftype, static,
    // published}], routes as [{prefix "A.B.C.D/LEN", ifindex, iftype}].
    nlohmann::json neighbours_json() const;
    nlohmann::json routes_json() const;

private:
    struct Iface {
        uint16_t index;
        uint8_t type;
    };

    SimNeighbourEntry* find_entry(uint32_t addr, bool published);
    const SimNeighbourRoute* covering_route(uint32_t addr) const;
    const Iface* find_iface(uint16_t index) const;
    void ensure_iface(uint16_t index, uint8_t type);

    mutable std::mutex mu_;
    std::vector<SimNeighbourEntry> entries_;  // kept in the order they were made
    std::vector<SimNeighbourRoute> routes_;
    std::vector<Iface> ifaces_;
};

// MAC text as that platform's ether_ntoa writes it: lower-case, two digits per byte.
std::string sim_mac_text(const std::array<uint8_t, 6>& mac);
// Parses "a:b:c:d:e:f" (one or two hex digits each); false when it is not a MAC.
bool sim_parse_mac(const std::string& text, std::array<uint8_t, 6>& mac);

}  // namespace trelk
