// The client table: one record per client address, in a fixed array of MaxUsers slots.
// Owns utable, MaxUsers and CurrentUsers. Every reader and writer holds LockUTable: the
// session threads (ut_add, ut_del, ut_mod, the reports), the accounting thread (one record
// per hold) and the main thread (creation at start, growth on reload). ut_add/ut_del/ut_mod
// and create_user_table(2) take the lock themselves; ut_is_in_table, ut_init, the readers
// (ut_next_used, ut_record, ut_find), genFwId and get_macaddr expect it held. Other modules
// read the records through the readers, never by indexing utable themselves.
// Results: 1 done, 0 refused or not found; every refusal of ut_add, ut_del and ut_mod is logged
// as one INF entry that says why.
//
// ut_add, ut_del and ut_mod are all or nothing: when the kernel refuses one of their firewall
// lines, what they had already done (rules, pipes, a shared queue opened or joined, an ARP pin)
// is undone in reverse, the table is as it was and the answer is 0. Their point of no return is
// the removal of old rules: del and mod remove the rules of every record first, and once they
// are gone, a refusal to remove what is left (own pipes, a place in a queue) is logged and the
// command holds.
//
// A client's address is read as the firewall reads it (inet_aton: a leading 0 means octal) and
// compared by that value; the firewall lines and ARP calls get it as a dotted quad (ip_fw), so
// the interpreter never takes it for a host name; the reports show ip_addr as the front end gave
// it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelk {

inline constexpr size_t UT_LOGIN_SIZE = 100;  // 99 characters and the terminator
inline constexpr size_t UT_IP_SIZE = 16;
inline constexpr size_t UT_MAC_SIZE = 18;
inline constexpr uint32_t UT_NO_FWID = 0xffffffffu;
inline constexpr const char* UT_NO_MAC = "FF:FF:FF:FF:FF:FF";

struct utableuser {
    uint32_t client_id;    // 0: free slot
    uint32_t firewall_id;  // even; UT_NO_FWID in a free slot
    char login[UT_LOGIN_SIZE];
    char ip_addr[UT_IP_SIZE];
    char mac_addr[UT_MAC_SIZE];
    uint32_t product;
    uint32_t bandwidth_up;
    uint32_t bandwidth_down;
    uint32_t aggregation;
    uint32_t nat;
    uint32_t dashboard;
    uint32_t activity;
    uint32_t ap;
    uint32_t hotspot;
    uint32_t network;
    uint64_t counter_up;
    uint64_t counter_down;
    // Beyond the documented fields: what keeps the table and the kernel in step.
    uint64_t serial;         // given at add and never again: names the record across two holds
    uint32_t addr;           // ip_addr as the firewall reads it, network byte order
    char ip_fw[UT_IP_SIZE];  // addr as a dotted quad: the text of every firewall line and ARP call
    uint32_t queue;          // the shared queue the rules send to; 0 for the record's own pipes
    uint64_t handing_up;     // the part of counter_up an info under way is handing over
    uint64_t handing_down;   // the same of counter_down
};

extern utableuser* utable;
extern int MaxUsers;
extern int CurrentUsers;

// attr 1: build the client and queue-group tables at start (no other thread runs yet).
// attr 2: grow both on reload when cfgMaxUsers rose; takes LockUTable, then LockQTable.
// 1 when done (or nothing was to be done); 0 after an allocation failure, which has been
// logged as an ERR and which the caller answers by ending the daemon with status 1. A failed
// growth leaves the table as it was.
int create_user_table(int attr);
// flag 1: every slot free; flag 2: every free slot cleared, used slots untouched.
void ut_init(int flag);
// 1: the address is in the table (compared by value); 0: the (client, product) pair is; -1:
// neither. An address that does not parse is in no slot.
int ut_is_in_table(int client_id, int product_id, const char* ipaddr);
// Reads text as the firewall reads an address (inet_aton): the value in network byte order into
// *addr and true, or false when it is no address.
bool ut_parse_addr(const char* text, uint32_t* addr);

int ut_add(int client_id, const char* loginname, const char* ip, int product, int aggregation,
           int bandwidth_up, int bandwidth_down, int nat, int login, int ap, int hotspot, int network);
int ut_del(int client_id, int product_id);
int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int bandwidth_up,
           int bandwidth_down);

// Reading the table. Every call below expects LockUTable held, and what it answers holds only
// until the lock is released: a slot index or a record reference must not be kept across two
// holds (the array may be replaced by a reload in between).
//
// The index of the first used slot at or after `from`, in index order; -1 when there is none
// (also for a negative `from` or one at or past MaxUsers). Walk the table with
//     for (int i = ut_next_used(0); i >= 0; i = ut_next_used(i + 1)) ...
int ut_next_used(int from);
// The record in slot `slot`, which ut_next_used or ut_find gave under the same hold. The caller
// may change its totals, activity and MAC text; the client, product, address and firewall id
// are keys of the table's index and change only through ut_add, ut_del and ut_mod.
utableuser& ut_record(int slot);
// The first used slot, in index order, holding the pair (client_id, product_id); -1 when none.
// A lookup in the table's index, not a scan.
int ut_find(int client_id, int product_id);
// The record in slot `slot` if it is still the one whose serial is `serial` (a slot and serial
// taken under an earlier hold); null when that record was deleted meanwhile or the slot now holds
// another one.
utableuser* ut_record_if(int slot, uint64_t serial);

// The lowest even firewall id no record holds, 2*MaxUsers when every lower one is held (the
// allocator behind genFwId). The caller holds LockUTable.
int ut_lowest_free_fwid();
// A firewall id for a record about to get rules: ut_lowest_free_fwid(). The id counts as held
// once it is stored in the record, so a tariff change, which asks while the old id is still
// held, never gets the old one back. The caller holds LockUTable.
int genFwId();

// Writes the MAC text the ARP table holds for ip, or the placeholder UT_NO_MAC, into mac
// (UT_MAC_SIZE bytes); returns the ARP lookup's result (not 0: an entry was found). Runs under
// the caller's LockUTable, which also serialises the ARP manager; it does not take the lock.
int get_macaddr(const char* ip, char* mac);

// Frees both tables (tests build a fresh pair per case).
void ut_destroy();

}  // namespace trelk
