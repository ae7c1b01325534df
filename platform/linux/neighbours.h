// The Linux platform's neighbour table: a NeighbourStore over the running kernel's IPv4
// neighbour table, reached through rtnetlink (platform/linux/rtnl.h), under the routing-message
// codec (platform/route_codec.h), so the ARP manager (arp/) reads and pins entries on this
// kernel with the records and results it gets from the simulated table.
//
// How the kernel's entries read as ARP entries:
//   a neighbour in NUD_PERMANENT             static, with its link address
//   REACHABLE, STALE, DELAY, PROBE           learnt, with its link address
//   INCOMPLETE, FAILED, NONE                 learnt, no link address yet
//   a proxy entry                            published and static; its link address is the
//                                            MAC of its interface, which is what the kernel
//                                            answers with
//   NUD_NOARP, or keyed 0.0.0.0              no ARP entry (multicast, broadcast, loopback and
//                                            point-to-point devices): neither listed nor found
// An address's entry is the one on the interface of the route that covers it (the one its
// traffic uses); failing that, its entry on any other interface, in index order. A static entry
// is a PERMANENT neighbour, a learnt one (made only by tests and tools) a STALE neighbour, a
// published one a proxy entry on the named interface. Interface routes are the kernel's own:
// this store answers with them and never changes the routing table. Every neighbour entry this
// store makes carries NDA_PROTOCOL TRELK_NEIGH_PROTOCOL ("proto 203" in ip neigh), and flush_own
// deletes those and nothing else: the administrator's entries, the proxy entries and what the
// kernel learnt stay. A delete of a plain entry takes one with the mark or a learnt one; a
// PERMANENT entry without the mark is answered as no entry (ESRCH) and stays.
//
// It owns one rtnetlink session, opened when it is made; the entries live in the kernel of the
// network namespace it was made in. Every call takes the store's own mutex, so it may be
// entered from any thread (the daemon's callers hold LockUTable anyway).
#pragma once

#include "platform/linux/rtnl.h"
#include "platform/route_codec.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

// Interface types beyond the ones ARP carries (platform/neighbour.h), for the devices a Linux
// gateway also has; none of them passes the ARP manager's valid_type.
inline constexpr uint8_t IFT_OTHER = 1;
inline constexpr uint8_t IFT_PPP = 23;
inline constexpr uint8_t IFT_LOOP = 24;
inline constexpr uint8_t IFT_IEEE80211 = 71;
inline constexpr uint8_t IFT_TUNNEL = 131;
inline constexpr uint8_t IFT_INFINIBAND = 199;

// The interface type (IFT_*) of a Linux device of hardware type arphrd (ARPHRD_*) and link kind
// (IFLA_INFO_KIND, "" for none): Ethernet-framed devices are IFT_ETHER, except VLANs
// (IFT_L2VLAN) and bridges (IFT_BRIDGE).
uint8_t linux_iftype(uint16_t arphrd, std::string_view kind);

// The maker's mark (NDA_PROTOCOL) on the neighbour entries trelk makes: a value no routing daemon
// of /etc/iproute2/rt_protos uses.
inline constexpr uint8_t TRELK_NEIGH_PROTOCOL = 203;

class LinuxNeighbours : public StoreNeighbourTable {
public:
    // Opens the rtnetlink session: 0 or an errno.
    int open();

    // NeighbourTable: the session opened with the table serves every message; one that could
    // not be opened is tried again here (-1 with errno when it still cannot).
    int open_socket() override;

    // NeighbourStore
    int neighbour_lookup(uint32_t addr, bool published, NeighbourFound* out) override;
    int neighbour_add(const NeighbourEntry& e) override;
    int neighbour_delete(uint32_t addr, bool published) override;
    // Refused (EOPNOTSUPP): the routing table is not this store's to change.
    int route_delete(uint32_t prefix, uint32_t netmask) override;
    // The whole table: every neighbour entry in the kernel's order, then every proxy entry.
    // One address: its entry (as found above), then its proxy entries.
    int neighbour_list(const uint32_t* only, std::vector<NeighbourEntry>* out) override;
    int interface_type(uint16_t ifindex, uint8_t* type) override;
    // NeighbourTable: every neighbour entry that bears TRELK_NEIGH_PROTOCOL, on every interface.
    int flush_own() override;

private:
    struct Iface {
        int index = 0;
        uint8_t type = 0;
        bool loopback = false;
        bool has_mac = false;
        std::array<uint8_t, 6> mac{};
    };
    // The interfaces, read again whenever the kernel announced a change since the last read:
    // a search needs the type (and, for a proxy entry, the MAC) of an entry's interface, and
    // asking the kernel for one interface costs more than the rest of the search.
    int interfaces_now(const std::vector<Iface>** out);
    int iface(int index, Iface* out);
    // The plain entry of addr, as found above: 0 with *have set or cleared, or an errno; the
    // covering route (if any) in *route and *routed.
    int find_plain(uint32_t addr, rtnl::Neighbour* found, bool* have, rtnl::Route* route, bool* routed);
    int find_proxies(uint32_t addr, std::vector<rtnl::Neighbour>* out);
    int list_one(uint32_t addr, std::vector<NeighbourEntry>* out);
    bool to_entry(const rtnl::Neighbour& n, const Iface& i, NeighbourEntry* e) const;

    std::mutex mu_;
    rtnl::Session s_;
    rtnl::LinkWatch watch_;
    std::vector<Iface> ifs_;  // by index
    bool ifs_valid_ = false;
    // The entries answered for the size of a one-address dump, kept for the fetch the ARP
    // manager makes right after it: the same address, no other call between, within a second.
    // A search thus asks the kernel once, and its fetch sees the table as it was a moment
    // before, as a fetch at the time of the size would have. Empty answers are not kept (the
    // manager fetches nothing then).
    struct Kept {
        bool valid = false;
        uint32_t addr = 0;
        std::chrono::steady_clock::time_point at;
        std::vector<NeighbourEntry> entries;
    } kept_;
};

// The Linux platform's NeighbourTable: a LinuxNeighbours with its session open. Null, with a
// one-line message in *err, when rtnetlink cannot be opened.
std::unique_ptr<NeighbourTable> linux_neighbour_table(std::string* err);

}  // namespace trelk
