// The simulated data plane taking the kernel model's changes. Nothing here refuses: what the
// model decided is what the simulated kernel does.
#include "platform/sim/dataplane.h"

#include <arpa/inet.h>

#include <cerrno>
#include <optional>

namespace trelk {

// Keeps the rule chain as a list, with an index from rule id to list position, and edits both
// together under mu_. Adding, moving or deleting rules marks flat_dirty_, so the next inject
// rebuilds the matcher's flat copy before it walks the chain. Edits of rules, sets, pipes, queues
// and tables move generation_, while counter calls and sysctl_changed leave it alone. Batch calls
// skip ids they do not find; rule_add instead returns ENOENT for an unknown neighbour.
SimDataPlane::SimDataPlane() { ifaces_ = {{"em0", htonl(0x0a000001)}, {"lo0", htonl(0x7f000001)}}; }

SimDataPlane::~SimDataPlane() = default;

uint64_t SimDataPlane::generation() { return generation_.load(); }

int SimDataPlane::load(KernelImage* out) {
    std::lock_guard<std::mutex> g(mu_);
    *out = KernelImage{};
    for (const auto& r : chain_) out->rules.push_back({r.id, r.rec});
    out->disabled_sets = set_disable_;
    for (const auto& [nr, p] : pipes_) out->pipes.push_back(p);
    for (const auto& [nr, fs] : flowsets_) out->queues.push_back(fs);
    // The inner key is (address, masklen), so its halves are swapped to fill the entry.
    for (const auto& [tbl, entries] : tables_)
        for (const auto& [key, value] : entries)
            out->table_entries.push_back({tbl, key.second, key.first, value});
    return 0;
}

// The caller holds mu_. The pointer stays good until that rule is erased, since list nodes do not
// move.
SimDataPlane::Rule* SimDataPlane::find(RuleId id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
}

void SimDataPlane::clear(Rule& r, bool log_only) {
    if (!log_only) {
        r.c.pcnt = 0;
        r.c.bcnt = 0;
        r.c.timestamp = 0;
    }
    // Refills the log budget in both modes. A max_log of 0 leaves log_left at 0, and the matcher
    // then spends nothing from it.
    if (r.log_off) r.c.log_left = r.max_log;
}

int SimDataPlane::rule_add(const uint8_t* rec, size_t size, RuleId after, RuleId before, RuleId* id) {
    std::lock_guard<std::mutex> g(mu_);
    // Placed after `after`; `before` only says the same from the other side.
    Chain::iterator pos = chain_.begin();
    // When both neighbours are given, `before` is not even looked up. With neither, the rule goes
    // to the front.
    if (after != NO_RULE) {
        auto a = index_.find(after);
        if (a == index_.end()) return ENOENT;
        pos = std::next(a->second);
    } else if (before != NO_RULE) {
        auto b = index_.find(before);
        if (b == index_.end()) return ENOENT;
        pos = b->second;
    }
    Rule r;
    // Taken only after the neighbour lookups, so a failed add uses up no id and leaves the chain
    // as it was.
    r.id = next_id_++;
    r.rec.assign(rec, rec + size);
    if (std::optional<RuleInsn> log = rule_log(rec, size)) {
        r.log_off = log->offset();
        r.max_log = log->as<ipfw_insn_log>()->max_log;
    }
    // Must follow the reading of max_log, so that a new rule starts with its full log budget.
    clear(r, false);
    auto it = chain_.insert(pos, std::move(r));
    index_.emplace(it->id, it);
    static_len_ += size;
    *id = it->id;
    flat_dirty_ = true;
    ++generation_;
    return 0;
}

// The caller holds mu_, which is not recursive; that is why counters_take comes here and not to
// rules_delete. A repeated id is skipped the second time, and generation_ moves once per call,
// even for an empty list.
void SimDataPlane::erase_locked(std::span<const RuleId> ids) {
    for (RuleId id : ids) {
        auto it = index_.find(id);
        if (it == index_.end()) continue;
        static_len_ -= it->second->rec.size();
        // The index entry holds the list position, so it has to go last.
        chain_.erase(it->second);
        index_.erase(it);
    }
    flat_dirty_ = true;
    ++generation_;
}

int SimDataPlane::rules_delete(std::span<const RuleId> ids) {
    std::lock_guard<std::mutex> g(mu_);
    erase_locked(ids);
    return 0;
}

int SimDataPlane::rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) {
    std::lock_guard<std::mutex> g(mu_);
    // The set is patched inside the raw record, whose length stays the same, so static_len_ needs
    // no change. The flat copy holds its own decoded set and must be rebuilt.
    for (const auto& [id, set] : moves)
        if (Rule* r = find(id)) r->rec[offsetof(ip_fw, set)] = set;
    flat_dirty_ = true;
    ++generation_;
    return 0;
}

int SimDataPlane::sets_disable(uint32_t mask) {
    std::lock_guard<std::mutex> g(mu_);
    // Bit n disables set n: 0x6 disables sets 1 and 2. The matcher reads the mask afresh on each
    // pass, so the flat copy stays valid.
    set_disable_ = mask;
    ++generation_;
    return 0;
}

int SimDataPlane::counters_zero(std::span<const RuleId> ids, bool log_only) {
    std::lock_guard<std::mutex> g(mu_);
    for (RuleId id : ids)
        if (Rule* r = find(id)) clear(*r, log_only);
    return 0;
}

int SimDataPlane::counters_read(std::span<const RuleId> ids, RuleCounters* out) {
    std::lock_guard<std::mutex> g(mu_);
    // The model asks in kernel order, so the rule asked for is most often the next of the chain.
    Chain::iterator at = chain_.end();
    for (size_t i = 0; i < ids.size(); ++i) {
        // Steps on only from a known rule, so end() is never incremented. With chain 1, 2, 3 and
        // ids 1, 3, the first comes from the index, the step then lands on 2, and 3 is looked up
        // again.
        if (at != chain_.end() && ++at != chain_.end() && at->id == ids[i]) {
            out[i] = at->c;
            continue;
        }
        auto f = index_.find(ids[i]);
        at = f == index_.end() ? chain_.end() : f->second;
        out[i] = at == chain_.end() ? RuleCounters{} : at->c;
    }
    return 0;
}

int SimDataPlane::counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) {
    // One hold of the mutex the matcher counts under: no packet falls between read and zero.
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
        Rule* r = find(ids[i]);
        // An id listed twice gets the already cleared counters in its second slot.
        out[i] = r == nullptr ? RuleCounters{} : r->c;
        if (r != nullptr) clear(*r, false);
    }
    if (remove) erase_locked(ids);
    return 0;
}

int SimDataPlane::pipe_configure(const dn_pipe& p) {
    std::lock_guard<std::mutex> g(mu_);
    // Replaces a pipe of the same number, if there is one.
    pipes_[p.pipe_nr] = p;
    ++generation_;
    return 0;
}

int SimDataPlane::pipe_delete(int32_t pipe_nr) {
    std::lock_guard<std::mutex> g(mu_);
    // Deleting an absent pipe still succeeds and moves the generation.
    pipes_.erase(pipe_nr);
    ++generation_;
    return 0;
}

int SimDataPlane::queue_configure(const dn_flow_set& fs) {
    std::lock_guard<std::mutex> g(mu_);
    flowsets_[fs.fs_nr] = fs;
    ++generation_;
    return 0;
}

int SimDataPlane::queue_delete(uint16_t fs_nr) {
    std::lock_guard<std::mutex> g(mu_);
    flowsets_.erase(fs_nr);
    ++generation_;
    return 0;
}

int SimDataPlane::shaper_flush() {
    std::lock_guard<std::mutex> g(mu_);
    pipes_.clear();
    flowsets_.clear();
    ++generation_;
    return 0;
}

int SimDataPlane::table_add(const TableEntry& e) {
    std::lock_guard<std::mutex> g(mu_);
    tables_[e.tbl][{e.addr, e.masklen}] = e.value;
    ++generation_;
    return 0;
}

int SimDataPlane::table_delete(const TableEntry& e) {
    std::lock_guard<std::mutex> g(mu_);
    auto t = tables_.find(e.tbl);
    if (t != tables_.end()) {
        t->second.erase({e.addr, e.masklen});
        // An emptied table is dropped, leaving the same state as table_flush.
        if (t->second.empty()) tables_.erase(t);
    }
    ++generation_;
    return 0;
}

int SimDataPlane::table_flush(uint16_t tbl) {
    std::lock_guard<std::mutex> g(mu_);
    tables_.erase(tbl);
    ++generation_;
    return 0;
}

int SimDataPlane::sysctl_changed(const std::string& name, int value) {
    std::lock_guard<std::mutex> g(mu_);
    // Other names are accepted and ignored. The two values kept here are read by inject under the
    // same mutex.
    if (name == "net.inet.ip.fw.enable")
        fw_enable_ = value;
    else if (name == "net.inet.ip.fw.one_pass")
        one_pass_ = value;
    return 0;
}

}  // namespace trelk
