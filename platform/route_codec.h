// The routing-message codec: what the routing socket's RTM_GET, RTM_ADD and RTM_DELETE messages
// mean and how the routing sysctl dumps the ARP entries, carried out on a NeighbourStore
// (platform/neighbour_store.h). It parses the request records, asks the store, and builds the
// answer records byte for byte as the FreeBSD 7 kernel does, so that every platform's neighbour
// table gives the ARP manager (arp/, through the NeighbourTable seam) the same records and
// results. Stateless; the store serialises itself.
#pragma once

#include "platform/neighbour.h"
#include "platform/neighbour_store.h"

#include <cstddef>
#include <cstdint>

namespace trelk {

// NeighbourTable::route on a store: one routing message answered.
int route_message(NeighbourStore& store, const void* msg, size_t len, void* answer, size_t* anslen);

// NeighbourTable::dump (only null) or dump_host (*only the address) on a store.
int route_dump(NeighbourStore& store, const uint32_t* only, void* buf, size_t* len);

// A neighbour table whose routing socket and routing sysctl are answered by the codec over the
// store it also is. Its routing socket needs no opening (open_socket 0, close_socket nothing);
// a platform whose socket does overrides those two.
class StoreNeighbourTable : public NeighbourTable, public NeighbourStore {
public:
    int dump(void* buf, size_t* len) override { return route_dump(*this, nullptr, buf, len); }
    int dump_host(uint32_t addr, void* buf, size_t* len) override {
        return route_dump(*this, &addr, buf, len);
    }
    int open_socket() override { return 0; }
    int route(const void* msg, size_t len, void* answer, size_t* anslen) override {
        return route_message(*this, msg, len, answer, anslen);
    }
    void close_socket() override {}
};

}  // namespace trelk
