// The ARP table manager: looks up, pins (makes static), deletes and flushes ARP entries
// through the platform's NeighbourTable (the routing sysctl and the routing socket).
//
// The message buffer, the routing socket, the sequence counter and the destination record are
// process-wide: arp_search, arp_snapshot, arp_static, arp_delete, arp_flush and arp_set_table
// serialise themselves on one mutex, so the accounting pass reads the whole table without the
// client table's lock. getaddr and rtmsg, beneath them, are not serialised: they are for the
// manager itself and single-threaded tests.
//
// Complaints: warnings ("writing to routing socket: ...", "read from routing socket: ...",
// "<host>: <resolver error>") go to standard error in the err(3) form and the operation
// returns its failure value. The stops that would end the process on the original platform
// ("route-sysctl-estimate", "could not reallocate memory", "actual retrieval of routing
// table", "socket", "internal wrong cmd") are written to standard error the same way, logged
// as an ERR message, and end only the operation, with its failure value; start-up decides
// that a failed arp_flush ends the daemon.
#pragma once

#include "platform/neighbour.h"

#include <cstdint>
#include <unordered_map>

namespace trelk {

// The text that stands for "no MAC address"; callers compare it case-insensitively.
inline constexpr const char* ARP_NO_MAC = "FF:FF:FF:FF:FF:FF";

// 1 when the table has a complete entry for host (dotted address or name), with its MAC text
// written into mac (18 bytes). 0 otherwise: mac receives ARP_NO_MAC when host is no address or
// its entry is still incomplete; it is left as it was when no entry matches, the table is
// empty or the table cannot be read. For 0.0.0.0 every entry is visited and the answer is 0.
// pinned, when given, says whether the entry found is a static one (false when none is).
int arp_search(const char* host, char* mac, bool* pinned = nullptr);

// What the table says of one address: what arp_search answers for it (found, its MAC text or
// ARP_NO_MAC, whether the entry is static).
struct ArpAnswer {
    bool found = false;
    bool pinned = false;
    char mac[18] = {};
};
// Every entry of the table in one read, by address (network order), each as arp_search would
// answer for its address; an address with no entry is not in it. False when the table could not
// be read (after the warning), with out empty.
bool arp_snapshot(std::unordered_map<uint32_t, ArpAnswer>* out);

// Makes the entry of ip_addr a static one bearing mac_addr ("a:b:c:d:e:f"). 0 on success, 1 on
// any failure (no address, malformed MAC, no entry ARP can carry, refused by the kernel).
int arp_static(const char* ip_addr, const char* mac_addr);

// Deletes the entry of host (a published one when there is no plain one). 0 if deleted, 1
// otherwise.
int arp_delete(const char* host);

// Deletes every entry of the ARP table; on a table that tells the entries trelk made from the
// others (NeighbourTable::flush_own: the Linux platform's), those alone. 0 when done (an empty
// table is nothing to do), 1 when the table could not be read or a stop ended the flush.
int arp_flush();

// Deletes the entries trelk made, on a table that tells them from the others: 0 done, 1 failed
// (after the warning), 2 the table cannot tell them apart and nothing was done.
int arp_flush_own();

// The shared destination record filled for host (sin_len 16, FAMILY_INET, sin_other 0), or
// null when host is neither a dotted IPv4 address nor a name that resolves (after the warning
// "<host>: <resolver error>").
sockaddr_inarp* getaddr(const char* host);

// 1 for the interface types that carry ARP entries, 0 for every other.
int valid_type(int type);

// Sends one routing message (RTM_GET, RTM_ADD with the gateway sdl, or RTM_DELETE, which sends
// back the answer to the RTM_GET before it) about dst and returns the kernel's answer, which
// lies in the shared message buffer; null when the write failed (after the warning). An
// unknown cmd is the stop "internal wrong cmd".
rt_msghdr_fb* rtmsg(int cmd, sockaddr_inarp* dst, sockaddr_dl* sdl);

class NeighbourTable;
// The table every call reaches: the one set here, or, while none is set, the platform's
// (platform_neighbours()). Tests and tools set their own; null returns to the platform's.
void arp_set_table(NeighbourTable* table);

}  // namespace trelk
