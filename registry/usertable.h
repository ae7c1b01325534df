// The client table: one record per client address, in a fixed array of MaxUsers slots, with the
// address index, the queue groups (registry/queues.h), the serials that name records across two
// holds and the totals not yet handed over. One ClientTable is built by the daemon (or a test) and
// handed to whoever needs it; nothing reaches it through a global, so two tables can live in one
// process (each then drives the same kernel: tests give each its own simulated host).
//
// The table is the only writer of its records' totals: the accounting pass adds to them through
// account(), an info hands them over with begin_handover() and settle(); the reports and the
// metrics endpoint only format what visit() and the figures hand them.
//
// Locks: LockUTable guards the records and everything done on their behalf (every firewall line,
// counter readout and ARP operation, since the interpreter and the ARP manager are not
// reentrant); the queue groups' LockQTable is taken after it, never before. Every public
// operation takes LockUTable itself and releases it before it returns, except release_ruleset,
// which keeps it for good (the daemon ends next). The clang build checks this (-Wthread-safety).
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "arp/arp.h"
#include "core/conf.h"
#include "core/lock.h"
#include "ipfw/ipfw.h"
#include "registry/firewall.h"
#include "registry/prefix6.h"
#include "registry/queues.h"

namespace trelk {

inline constexpr size_t UT_LOGIN_SIZE = 100;  // 99 characters and the terminator
inline constexpr size_t UT_IP_SIZE = 16;
inline constexpr size_t UT_MAC_SIZE = 18;
inline constexpr uint32_t UT_NO_FWID = 0xffffffffu;
inline constexpr const char* UT_NO_MAC = "FF:FF:FF:FF:FF:FF";

// The reason of the last refusal of ut_add, ut_del or ut_mod made on the calling thread (the text
// of its INF entry after "refused: "), taken: the next call answers "" until another refusal.
std::string ut_take_refusal();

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

// Reads text as the firewall reads an address (inet_aton): the value in network byte order into
// *addr and true, or false when it is no address.
bool ut_parse_addr(const char* text, uint32_t* addr);
// addr (network byte order) as the dotted quad the firewall lines and ARP calls get, into out
// (UT_IP_SIZE bytes).
void ut_format_addr(uint32_t addr, char* out);

// Writes the MAC text the ARP table holds for ip, or the placeholder UT_NO_MAC, into mac
// (UT_MAC_SIZE bytes); returns the ARP lookup's result (not 0: an entry was found). The ARP
// manager is not reentrant: the caller serialises it (a client table holds its LockUTable).
int get_macaddr(const char* ip, char* mac);

// The figures of the table the reports show.
struct TableFigures {
    int current = 0;  // CurrentUsers
    int max = 0;      // MaxUsers
    QueueFigures queues;
    int prefixes = 0;  // IPv6 prefixes attached, over all records
};

// One IPv6 prefix of a record, as "sh prefixes" lists it.
struct PrefixLine {
    uint32_t client_id;
    uint32_t product;
    std::string prefix;  // canonical
};

// What one info hands over: for each record, the totals it shows and the record as its line
// shows it. Made by begin_handover, given back to settle.
struct Handover {
    struct Line {
        int slot;
        uint64_t serial;
        uint64_t up;
        uint64_t down;
        utableuser shown;  // the record with the totals handed over
    };
    std::vector<Line> lines;
};

class StateStore;
struct StateRecord;

// One IPv6 prefix of the record in slot (canonical text) as the state keeps it: attached (add)
// or taken off (registry/state.h).
struct StatePrefix {
    int slot = 0;
    std::string prefix;
    bool add = true;
};

class ClientTable {
public:
    // The settings are read afresh by every operation (a reload publishes new ones), but for
    // trelk_firstrule, fixed when the table is made, and trelk_firstqueue, fixed when it is built
    // (create_user_table(1)). A table that goes away leaves the kernel as it is: its rules, pipes
    // and pins stay until someone removes them (release_ruleset, the next start's flush).
    explicit ClientTable(const SettingsCell& settings);
    ~ClientTable();
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    // attr 1: build the client and queue-group tables at start (before any session or pass).
    // attr 2: grow both on reload when cfgMaxUsers rose; takes LockUTable, then LockQTable.
    // 1 when done (or nothing was to be done); 0 after an allocation failure, which has been
    // logged as an ERR and which the caller answers by ending the daemon with status 1. A failed
    // growth leaves the table as it was.
    int create_user_table(int attr) EXCLUDES(LockUTable);

    int ut_add(int client_id, const char* loginname, const char* ip, int product, int aggregation,
               int bandwidth_up, int bandwidth_down, int nat, int login, int ap, int hotspot, int network)
        EXCLUDES(LockUTable);
    int ut_del(int client_id, int product_id) EXCLUDES(LockUTable);
    int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int bandwidth_up,
               int bandwidth_down) EXCLUDES(LockUTable);

    // A record's IPv6 prefixes (registry/prefix6.h): shaped and counted with its IPv4 address,
    // under its own two rule numbers, into its own pipes or its place in a shared queue, and
    // carried by ut_del (they go), ut_mod (they move with the rules, make before break) and the
    // state. The record is the first of (client_id, product_id) in index order, as "show ID
    // PRODUCT" shows it.
    // ut_prefix: 1 once the prefix's rules are in the kernel and in the state (or it was
    // attached already), 0 refused with nothing changed: a malformed prefix, no such record, one
    // overlapping a prefix of any record, more than trelk_maxprefixes, a refused line or write.
    // ut_unprefix: 1 once the prefix's rules are gone; the record moves to new numbers without
    // them (the number's rules go only together), new rules before the old ones go, as ut_mod
    // moves it, keeping its place in a shared queue. Each refusal is one INF entry saying why.
    int ut_prefix(int client_id, int product_id, const char* prefix) EXCLUDES(LockUTable);
    int ut_unprefix(int client_id, int product_id, const char* prefix) EXCLUDES(LockUTable);
    // Every prefix, by record in index order, each record's by address; with a pair, those of the
    // pair's records (false when there is none). ut_unprefix likewise takes a prefix of any record
    // of the pair (the first record of a pair of several may change under a prefix).
    std::vector<PrefixLine> prefix_lines() const EXCLUDES(LockUTable);
    bool prefix_lines(int client_id, int product_id, std::vector<PrefixLine>* out) const EXCLUDES(LockUTable);

    // 1: the address is in the table (compared by value); 0: the (client, product) pair is; -1:
    // neither. An address that does not parse is in no slot.
    int ut_is_in_table(int client_id, int product_id, const char* ipaddr) const EXCLUDES(LockUTable);

    // Calls fn for every record in index order, then `then`, under one hold of LockUTable: neither
    // may call back into the table, and what fn is given holds only while it runs. (The analysis
    // cannot follow the callbacks; they touch nothing of the table but what they are given.)
    void visit(const std::function<void(const utableuser&)>& fn, const std::function<void()>& then = {}) const
        EXCLUDES(LockUTable);
    // Copies of the records in index order.
    std::vector<utableuser> records() const EXCLUDES(LockUTable);
    // The first record, in index order, of (client_id, product_id), into *out; false when none.
    // With refresh_mac its MAC text is first read again from the ARP table (what "show ID
    // PRODUCT" does).
    bool lookup(int client_id, int product_id, utableuser* out, bool refresh_mac = false) EXCLUDES(LockUTable);
    TableFigures figures() const EXCLUDES(LockUTable);
    int max_users() const EXCLUDES(LockUTable);
    int current_users() const EXCLUDES(LockUTable);

    // Handing the totals over (info). begin_handover sets aside, in each record, what it hands
    // over (so that an info running at the same time hands over only the bytes counted since) and
    // marks records that moved bytes active at `now`. settle gives back to each record what was
    // set aside and takes from its totals what reached the peer (delivered[k] for h.lines[k]):
    // never a reset, since the pass may have added meanwhile. A record deleted in between is
    // skipped.
    Handover begin_handover(uint32_t now) EXCLUDES(LockUTable);
    void settle(const Handover& h, const std::vector<bool>& delivered) EXCLUDES(LockUTable);

    // The accounting pass. It takes the table's lock in short holds, each a bounded amount of
    // work, so that commands are answered between them however large the table.
    //
    // refresh_macs refreshes the MACs of the used slots from *next on (pinning a record with
    // trelk_staticarp when it had none, or when its pin was gone), a slice of them under one hold,
    // and moves *next past them; it answers how many it refreshed, 0 when no used slot is left.
    // An ARP table read once for the whole pass (arp_table), and the last serial of a record at
    // that moment.
    struct ArpView {
        std::unordered_map<uint32_t, ArpAnswer> entries;
        uint64_t serial = 0;
    };
    // With a view, the MAC of a record older than the view is taken from it rather than looked up
    // (a record added since is looked up: the view may predate its entry); null: looked up.
    int refresh_macs(int* next, const ArpView* arp = nullptr) EXCLUDES(LockUTable);
    // The ARP table in one read (the ARP manager serialises itself; the table's lock is only held
    // to note the serial); false when it cannot be read.
    bool arp_table(ArpView* out) EXCLUDES(LockUTable);
    // take_counters reads and zeroes the counters of the daemon's block of rules and adds them to
    // the totals, a range of rules at a time: each range is read and zeroed in one kernel
    // operation, mapped to its records, repaired where the kernel lacks a record's rule or pipe,
    // and its totals committed to the state, all under one hold, so no command moves a rule
    // between the readout and its record, and a crash loses at most one range's commit. The
    // shaping plumbing and the shared queues are checked first, in a hold of their own.
    void take_counters() EXCLUDES(LockUTable);
    // Adds counts (rule number and bytes, as the kernel's readout gives them) to the totals of
    // the records whose rules they are; where several rules share a number (a record's prefixes
    // beside its address), the bytes of every one of them count.
    void account(const std::vector<ipfw_rule_count>& counts) EXCLUDES(LockUTable);

    // Where this table's rules are numbered.
    FwNumbers numbers() const { return fw_; }
    // The lowest even firewall id no record holds (what the next add gets).
    int ut_lowest_free_fwid() const EXCLUDES(LockUTable);
    // The queue groups, for the tests and tools that look inside.
    const QueueTable& queues() const { return qt_; }

    // The state (trelk_statedir, registry/state.h). With a store attached, ut_add, ut_del and ut_mod
    // write their record in the same all-or-nothing step as their kernel change (a write that
    // fails is a refusal, with the kernel change undone), and every pass and every handover
    // writes the totals it changed; a pass whose totals cannot be written keeps them and writes
    // them with a later one. Attached once, before the table serves.
    void attach_state(std::unique_ptr<StateStore> store) EXCLUDES(LockUTable);
    // Puts the records the attached store holds back into the built table, as they were: slots,
    // serials, firewall ids, shared-queue places, fields, activity times and totals; the kernel is
    // not touched. What an info was handing over when the process ended may or may not have
    // reached the front end: it stays in the totals and is handed over again (counted twice rather
    // than lost); its bytes are added to *in_window. The number of records restored, or -1 with
    // the reason in *why (a record that does not fit this table's capacity, numbering or queues).
    int restore(uint64_t* in_window, std::string* why) EXCLUDES(LockUTable);
    // Makes the kernel hold what the restored table plans. On a fresh kernel every queue, pipe and
    // rule is programmed as the adds made them. On a kernel that kept the daemon's objects
    // (kernel_kept), what the rules counted meanwhile is read and zeroed into the totals first,
    // then only what differs is changed: a missing rule is added, a rule of no record is removed,
    // a pipe or queue that is missing or at another rate is configured. With trelk_staticarp the
    // pins of records with a known MAC are made again. The number of changes made (logged), or -1
    // when a line was refused (logged as an ERR naming it).
    int program(bool kernel_kept) EXCLUDES(LockUTable);
    // Writes every total not yet written. False when the write failed (logged); they stay marked.
    bool flush_state() EXCLUDES(LockUTable);
    // A stop with state: what flush_state writes is written and the store is closed (the database
    // left whole in its one file). The lock is never given back, so no command can be answered
    // after it: the daemon ends right after. False when the write failed (logged).
    bool close_state() ACQUIRE(LockUTable);

    // A stop on a kernel that outlives the process: the daemon's rule set, every pipe and queue
    // and its ARP pins go, once no session or pass is inside the kernel, and then the table when
    // nothing else is left in it (KernelChannel::retire). The lock is never given back: the daemon
    // ends right after.
    void release_ruleset() ACQUIRE(LockUTable);

private:
    struct Index;

    void ut_init(int flag) REQUIRES(LockUTable);
    int genFwId() REQUIRES(LockUTable);
    int find_locked(int client_id, int product_id) const REQUIRES(LockUTable);
    int is_in_table_locked(int client_id, int product_id, const char* ipaddr) const REQUIRES(LockUTable);
    // same_place: the records keep their shared queue (a move to the same tariff, as unprefix
    // makes); prefix_edits go into the state in the move's own write.
    bool move_records(const std::vector<int>& slots, int client_id, int oldproduct_id, int newproduct_id,
                      int aggregation, int bandwidth_up, int bandwidth_down, bool by_ap, bool* state_refused,
                      bool same_place = false, const std::vector<StatePrefix>& prefix_edits = {})
        REQUIRES(LockUTable);
    // Puts back the rules of the record in slot (its address's and its prefixes') under id.
    void restore_rules(int slot) REQUIRES(LockUTable);
    // The record's prefix rules under id; 0, or the status of the refused line (what was added
    // before it stays: the caller takes the number's rules whole).
    int add_prefix_rules(int slot, int id, uint32_t queue) REQUIRES(LockUTable);
    // Moves the record in slot to new numbers with the prefixes it holds now, keeping its tariff
    // and place: how one prefix's rules leave. False after a refusal, with everything as it was.
    bool rebuild_record(int slot, const std::vector<StatePrefix>& prefix_edits, bool* state_refused)
        REQUIRES(LockUTable);
    // Whether a prefix of the table's shares an address with p: which, and its slot.
    bool overlapping(const Prefix6& p, Prefix6* found, int* slot) const REQUIRES(LockUTable);
    void attach_prefix(int slot, const Prefix6& p) REQUIRES(LockUTable);
    void detach_prefix(int slot, const Prefix6& p) REQUIRES(LockUTable);
    void forget_prefixes(int slot) REQUIRES(LockUTable);
    // The counts of the rules numbered lo..hi to their records.
    void account_locked(int lo, int hi, const std::vector<ipfw_rule_count>& counts) REQUIRES(LockUTable);
    // The pass's parts, each under one hold: what carries every record's shaping (the platform's
    // plumbing); the shared queues numbered from `from` on, a range of them (the number of the
    // next open queue past it is answered, -1 when none is); one range of rules, lo..hi, read and
    // zeroed into the totals, with the rules and own pipes of its records that the kernel lacks
    // put back. Each repair is a WRN naming what it put back and whose it was, and is counted.
    struct KernelView;
    void repair_plumbing() REQUIRES(LockUTable);
    int repair_queues(int from) REQUIRES(LockUTable);
    void take_range(int lo, int hi) REQUIRES(LockUTable);
    int next_used(int from) const REQUIRES(LockUTable);
    // Between two slices of the pass (each taken with LockGuard::First, so that a stream of
    // commands cannot hold it off): lets the commands that waited in first.
    void pass_gap() EXCLUDES(LockUTable);
    // The state's part of a change: the records written whole, the emptied slots gone, with the
    // last serial. True without a store. A failure is logged as an ERR and makes the change a
    // refusal.
    // The removed slots' prefixes leave with them; prefix_edits add or remove single ones.
    bool persist(const std::vector<StateRecord>& put, const std::vector<int>& removed,
                 const std::vector<StatePrefix>& prefix_edits = {}) REQUIRES(LockUTable);
    // Writes the totals of the dirty slots; on failure keeps them dirty (ERR once a minute).
    void persist_totals() REQUIRES(LockUTable);
    // persist_totals, then whether nothing is left unwritten.
    bool totals_written() REQUIRES(LockUTable);
    // The last rule number of the daemon's block, which begins at fw_.start.
    int block_end() const REQUIRES(LockUTable);
    // How many rules numbered lo..hi of the daemon's set a readout found, by number from lo
    // (saturating at 255).
    std::vector<uint8_t> rules_held(int lo, int hi, const std::vector<ipfw_rule_count>& present) const;
    void mark_dirty(int slot) REQUIRES(LockUTable);
    // program()'s part for one record, and the pass's repair of it: its own pipes where the kernel
    // has them at another rate or not at all, its rules where the kernel lacks them, its pin.
    // Repairing, each change is logged as a WRN and counted. The rules are judged by kernel, the
    // own pipes by *pipes (not at all when null). The changes made, or -1 after a refused line.
    int program_record(int slot, const KernelView& kernel, bool static_arp, bool repairing, const KernelView* pipes)
        REQUIRES(LockUTable);

    const SettingsCell& settings_;
    const FwNumbers fw_;  // trelk_firstrule as it stood when the table was made
    mutable Mutex LockUTable;
    std::vector<utableuser> utable GUARDED_BY(LockUTable);
    int MaxUsers GUARDED_BY(LockUTable) = 0;
    int CurrentUsers GUARDED_BY(LockUTable) = 0;
    uint64_t last_serial GUARDED_BY(LockUTable) = 0;  // 0 names no record
    std::unique_ptr<Index> index_ PT_GUARDED_BY(LockUTable);
    // Shared with the pass's checkpoint, which runs outside the lock (StateStore::checkpoint).
    std::shared_ptr<StateStore> state_ GUARDED_BY(LockUTable);
    std::vector<uint8_t> dirty_ GUARDED_BY(LockUTable);  // per slot: totals not yet written
    long last_state_error_ GUARDED_BY(LockUTable) = 0;  // monotonic second of the last ERR for it
    std::atomic<long> pass_hold_ns_{0};  // how long the pass's last slice held LockUTable
    // The IPv6 prefixes, per used slot (kept by address), and every one of them by its network
    // with its slot: an overlap is found without a scan.
    std::unordered_map<int, std::vector<Prefix6>> prefixes_ GUARDED_BY(LockUTable);
    std::map<std::array<uint8_t, 16>, std::pair<int, int>> by_prefix_ GUARDED_BY(LockUTable);  // net -> (slot, len)
    int prefix_count_ GUARDED_BY(LockUTable) = 0;
    QueueTable qt_;  // its LockQTable is taken after LockUTable
};

}  // namespace trelk
