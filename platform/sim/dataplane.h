// The simulated data plane: the rule chain as the kernel model hands it down, with the counters
// and log budgets of every rule, the disabled sets, the lookup tables, the pipes and flow sets
// (kept only to be reported back by load()), and a matcher that passes described packets
// through the chain so counters move as under real traffic.
//
// The host's own addresses (what "me" matches) are 10.0.0.1 on em0 and 127.0.0.1 on lo0, and ::1
// for IPv6. "prob" draws from a fixed-seed generator, so runs repeat.
//
// Only its kernel model changes it, so its generation moves only with the model's own changes.
// Every call takes the data plane's own mutex: the model calls it under the model's mutex, the
// host's inject without it. Calls never block on anything else.
#pragma once

#include "platform/dataplane.h"
#include "platform/rule_view.h"
#include "platform/sim/sim.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace trelk {

class SimDataPlane : public DataPlane {
public:
    SimDataPlane();
    ~SimDataPlane() override;

    // DataPlane.
    uint64_t generation() override;
    int load(KernelImage* out) override;
    int rule_add(const uint8_t* rec, size_t size, RuleId after, RuleId before, RuleId* id) override;
    int rules_delete(std::span<const RuleId> ids) override;
    int rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) override;
    int sets_disable(uint32_t mask) override;
    int counters_zero(std::span<const RuleId> ids, bool log_only) override;
    int counters_read(std::span<const RuleId> ids, RuleCounters* out) override;
    int counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) override;
    int pipe_configure(const dn_pipe& p) override;
    int pipe_delete(int32_t pipe_nr) override;
    int queue_configure(const dn_flow_set& fs) override;
    int queue_delete(uint16_t fs_nr) override;
    int shaper_flush() override;
    int table_add(const TableEntry& e) override;
    int table_delete(const TableEntry& e) override;
    int table_flush(uint16_t tbl) override;
    int sysctl_changed(const std::string& name, int value) override;

    // Passes packets through the chain (SimControl::inject semantics).
    int inject(const SimPacket& p, std::string* verdict, std::string* err);

    struct Iface {
        std::string name;
        uint32_t addr;  // network order
    };

private:
    struct Rule {
        RuleId id = NO_RULE;
        std::vector<uint8_t> rec;
        RuleCounters c;
        size_t log_off = 0;  // of the log instruction whose budget c.log_left is; 0 none
        uint32_t max_log = 0;
    };
    using Chain = std::list<Rule>;

    // The chain laid out back to back for the matcher and decoded once, rebuilt after the chain
    // changes, so a pass over many rules reads memory in order and decodes nothing. Of each
    // view only what every pass reads is kept, so that a long chain costs it few cache lines;
    // the rule it came from (where counters and log budgets live) is in flat_owners_, at the
    // same index, for the rules a pass reaches.
    struct FlatRule {
        RuleInsns insns;  // of the record's copy in flat_
        uint16_t num;
        uint8_t set;
    };
    void refresh_flat();
    Rule* find(RuleId id);
    static void clear(Rule& r, bool log_only);
    void erase_locked(std::span<const RuleId> ids);

    friend struct SimMatcher;

    std::mutex mu_;
    std::atomic<uint64_t> generation_{0};  // moved under mu_, read without it
    Chain chain_;                          // kernel order
    std::unordered_map<RuleId, Chain::iterator> index_;
    RuleId next_id_ = 1;
    size_t static_len_ = 0;  // bytes of all records
    uint32_t set_disable_ = 0;
    // table -> (masked address in host order, masklen) -> value
    std::map<uint16_t, std::map<std::pair<uint32_t, uint8_t>, uint32_t>> tables_;
    std::map<int32_t, dn_pipe> pipes_;
    std::map<uint16_t, dn_flow_set> flowsets_;
    int fw_enable_ = 1;
    int one_pass_ = 1;
    std::vector<Iface> ifaces_;
    uint64_t prng_ = 0x9e3779b97f4a7c15ull;  // for "prob": repeatable runs
    std::vector<uint8_t> flat_;
    std::vector<FlatRule> flat_rules_;
    std::vector<Rule*> flat_owners_;
    bool flat_dirty_ = true;
};

}  // namespace trelk
