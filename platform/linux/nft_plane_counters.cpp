// The Linux data plane: the rules' named counters read, taken (read and zeroed in one kernel
// operation) and zeroed.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include <cerrno>
#include <unordered_map>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// Counters.

int NftDataPlane::counters_read(std::span<const RuleId> ids, RuleCounters* out) {
    if (ids.empty()) return 0;
    if (ids.size() > 1000 && order_.size() < kDumpLimit && ids.size() * 2 > order_.size()) {
        std::vector<NamedCounts> all;
        if (int e = s_.dump_counters(false, all)) return e;
        std::unordered_map<std::string, Counts> m;
        m.reserve(all.size());
        for (auto& c : all) m.emplace(std::move(c.name), c.counts);
        for (size_t i = 0; i < ids.size(); ++i) {
            auto f = m.find(counter_name(ids[i]));
            if (f == m.end()) return EAGAIN;
            out[i] = RuleCounters{f->second.packets, f->second.bytes, 0, 0};
        }
        return 0;
    }
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (RuleId id : ids) names.push_back(counter_name(id));
    std::vector<NamedCounts> got;
    if (int e = s_.get_counters(names, false, got)) return e;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (got[i].error) return got[i].error == ENOENT ? EAGAIN : got[i].error;
        out[i] = RuleCounters{got[i].counts.packets, got[i].counts.bytes, 0, 0};
    }
    return 0;
}

int NftDataPlane::counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) {
    if (!remove) return take(ids, out);
    // The rules stop acting first (their counters stay), then the counters are read, then they
    // go: nothing is counted on them after the read.
    if (int e = remove_rules(ids, true)) return e;
    int e = take(ids, out);
    Plan p(s_);
    for (RuleId id : ids) p.b.del_counter(counter_name(id));
    int d = commit(p);
    return e ? e : d;
}

int NftDataPlane::take(std::span<const RuleId> ids, RuleCounters* out) {
    if (ids.empty()) return 0;
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (RuleId id : ids) names.push_back(counter_name(id));
    std::vector<NamedCounts> got;
    if (int e = s_.get_counters(names, true, got)) return e;
    int err = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (got[i].error && !err) err = got[i].error == ENOENT ? EAGAIN : got[i].error;
        if (out) out[i] = RuleCounters{got[i].counts.packets, got[i].counts.bytes, 0, 0};
    }
    return err;
}

int NftDataPlane::counters_zero(std::span<const RuleId> ids, bool log_only) {
    // Log budgets are not kept on this platform (a limited log is refused), so resetting them
    // is nothing to do.
    if (log_only || ids.empty()) return 0;
    if (ids.size() > 1000 && order_.size() < kDumpLimit && ids.size() == order_.size()) {
        std::vector<NamedCounts> all;
        bool intr = false;
        return s_.dump_counters(true, all, &intr);
    }
    return take(ids, nullptr);
}

}  // namespace trelk
