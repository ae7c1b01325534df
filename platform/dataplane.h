// The data plane: the half of a platform that carries the firewall and the shaper out (moves
// packets and counts them), told by the kernel model what the kernel holds.
//
// The kernel model (platform/model/kernel_model.h) decides what every socket option means and
// hands the outcome to a DataPlane, one change per call; the data plane never sees a socket
// option and the model never sees a packet. The simulated host's matcher is one data plane; the
// Linux platform's nftables and tc programming is another.
//
// The model calls a data plane under the model's own mutex, one call at a time. A data plane
// that other threads reach as well (the simulator passing packets) guards its own state; it never
// calls back into the model.
//
// Every change answers 0 or an errno. The model changes its own state only after the data plane
// has taken the change, so a refusal leaves both as they were and the socket option answers -1
// with that errno (a data plane that cannot carry a rule out refuses it, it does not approximate
// it). EAGAIN is kept for one meaning: the kernel was changed by another writer since the model
// last looked (see generation()), and the model reloads and runs the call again.
//
// Counters are the data plane's: the model asks for them (counters_read) whenever it answers a
// dump and hands zeroing down (counters_zero, and counters_take for the read-and-zero), so a dump
// reports what the kernel counted, not what the model remembers.
#pragma once

#include "platform/records.h"
#include "platform/rule_view.h"  // ipfw_rule_log_offset

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace trelk {

// The data plane's name for one rule. It names a rule for as long as the rule exists and never
// names another one afterwards; 0 (NO_RULE) never names a rule. The data plane gives the names,
// because only it can keep them unique when other processes add rules to the same kernel.
using RuleId = uint64_t;
inline constexpr RuleId NO_RULE = 0;

// What the data plane counted for one rule.
struct RuleCounters {
    uint64_t pcnt = 0;       // packets
    uint64_t bcnt = 0;       // bytes
    uint32_t timestamp = 0;  // seconds (time(2)) of the last match, 0 never
    // What is left of the budget of the rule's log instruction (ipfw_rule_log_offset); a rule
    // without one answers 0 and nobody reads it.
    uint32_t log_left = 0;
};

// One entry of a lookup table: addr/masklen (host byte order, the bits beyond masklen clear)
// with its value.
struct TableEntry {
    uint16_t tbl = 0;
    uint8_t masklen = 0;
    uint32_t addr = 0;
    uint32_t value = 0;
};

// Everything a data plane holds that the model keeps too, as load() reports it.
struct KernelImage {
    struct Rule {
        RuleId id = NO_RULE;
        std::vector<uint8_t> rec;  // the whole record, header and instructions
    };
    std::vector<Rule> rules;  // kernel order: by number, then in the order they were added
    uint32_t disabled_sets = 0;
    std::vector<dn_pipe> pipes;             // in pipe-number order, as configured
    std::vector<dn_flow_set> queues;        // in flow-set-number order, parent_nr set
    std::vector<TableEntry> table_entries;  // by table, then address, then mask length
};

// What went through one pipe, or one flow of a queue, since it was made: the traffic part of
// IP_DUMMYNET_GET (the flow queues after each pipe and flow set).
struct FlowStats {
    bool queue = false;  // a flow of queue nr; else pipe nr itself
    int32_t nr = 0;
    uint32_t src = 0, dst = 0;  // network order: the flow's address in the field of its mask
    uint16_t bucket = 0;        // a hashed queue's bucket
    uint64_t packets = 0, bytes = 0;
    uint32_t drops = 0, backlog_packets = 0, backlog_bytes = 0;
};

class DataPlane {
public:
    virtual ~DataPlane() = default;

    // A number that moves whenever what load() would report changes, by whatever writer. The
    // model compares it with the value it saw after its own last change before every socket
    // option, and reloads when they differ.
    virtual uint64_t generation() = 0;
    // Everything the kernel holds, for the model to rebuild itself from. 0 or an errno.
    virtual int load(KernelImage* out) = 0;

    // Rules. The record handed to rule_add is the record as the kernel keeps it: its number
    // given, pointers and counters zero, a log instruction's budget full. It goes between
    // `after` and `before` (NO_RULE: the chain's head, resp. its end); *id receives its name.
    virtual int rule_add(const uint8_t* rec, size_t size, RuleId after, RuleId before, RuleId* id) = 0;
    virtual int rules_delete(std::span<const RuleId> ids) = 0;
    // New set numbers for rules (a set moved, rules moved to a set, two sets swapped).
    virtual int rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) = 0;
    // The mask of disabled sets (bit n: set n); the reserved set's bit is never in it.
    virtual int sets_disable(uint32_t mask) = 0;
    // Zeroes packets, bytes and timestamp of the rules (unless log_only) and refills the budget
    // of their log instructions.
    virtual int counters_zero(std::span<const RuleId> ids, bool log_only) = 0;
    // The counters of the rules, out[i] for ids[i]; out holds ids.size() elements.
    virtual int counters_read(std::span<const RuleId> ids, RuleCounters* out) = 0;
    // Reads the counters of the rules into out (as counters_read) and zeroes them (as
    // counters_zero with log_only false) in one step, so that no packet is counted between the
    // read and the zero: every packet is in what is read or in what is counted afterwards. With
    // remove the rules go in the same step (as rules_delete), so no packet is counted on them
    // after the read. This is what lets the accounting hand every byte over exactly once.
    virtual int counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) = 0;

    // Dummynet. A pipe is handed over whole, its kernel pointers zero and if_name terminated;
    // a flow set with its parent pipe resolved. Numbers name pipes and flow sets.
    virtual int pipe_configure(const dn_pipe& p) = 0;
    virtual int pipe_delete(int32_t pipe_nr) = 0;
    virtual int queue_configure(const dn_flow_set& fs) = 0;
    virtual int queue_delete(uint16_t fs_nr) = 0;
    // Every pipe and flow set goes.
    virtual int shaper_flush() = 0;
    // Every pipe's and queue flow's traffic; a data plane that does not shape has none.
    virtual int flow_stats(std::vector<FlowStats>* out) {
        out->clear();
        return 0;
    }

    // Lookup tables.
    virtual int table_add(const TableEntry& e) = 0;
    virtual int table_delete(const TableEntry& e) = 0;  // value unused
    virtual int table_flush(uint16_t tbl) = 0;

    // An integer sysctl took a value: every one once when the model starts, then each write.
    // A data plane looks only at those that change what it does (net.inet.ip.fw.enable,
    // net.inet.ip.fw.one_pass) and answers 0 for the others.
    virtual int sysctl_changed(const std::string& name, int value) = 0;

    // KernelChannel::repair: a data plane whose shaping needs no plumbing of its own has none.
    virtual int repair(std::vector<std::string>* repaired) {
        repaired->clear();
        return 0;
    }
    // KernelChannel::retire: a data plane with nothing that outlives the process has nothing to do.
    virtual int retire() { return 0; }
};

}  // namespace trelk
