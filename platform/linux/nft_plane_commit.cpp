// The Linux data plane: its commits.
//
// Every change is one batch that the kernel applies whole or not at all, built against the
// generation this plane last saw (require_generation): when another writer changed the ruleset in
// between, the kernel refuses it (ERESTART) and the model hears EAGAIN, reloads and tries again.
// The plane keeps a cache of what the table holds (rule order, handles, runs) so that a change is
// a few messages; the cache is rebuilt from the kernel by load(), and any batch that fails leaves
// it marked stale until then.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include "core/log.h"

#include <cerrno>
#include <cstring>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

int NftDataPlane::check_fresh() {
    if (stale_) return EAGAIN;
    if (broken_.empty()) return 0;
    Plan p(s_);
    std::set<uint16_t> segs;
    for (uint16_t seg : broken_)
        if (segs_.count(seg)) segs.insert(seg);
    broken_.clear();
    if (int e = rebuild_segments(p, segs)) return e;
    syslog_fmt(LOG_TYPE_WRN, "rules of table %s were missing from their chains and were made again",
               s_.table().c_str());
    return commit(p);
}

int NftDataPlane::commit(Plan& p) {
    id_index_ = 0;
    // An entry names its run's first member: written once per batch, however often it changed.
    for (uint32_t rid : p.entries) {
        auto f = runs_.find(rid);
        if (f == runs_.end() || f->second.entry == 0) continue;
        write_entry(p, f->second, Position{Where::replace, f->second.entry});
    }
    p.entries.clear();
    if (p.b.size() == 0) return 0;
    p.b.require_generation(cache_gen_);
    BatchResult r = p.b.commit();
    if (r.error) {
        stale_ = true;
        if (r.error != ERESTART)
            syslog_fmt(LOG_TYPE_ERR, "nftables refused a change of table %s: %s%s%s", s_.table().c_str(),
                       strerror(r.error), r.message.empty() ? "" : ": ", r.message.c_str());
        return r.error == ERESTART ? EAGAIN : r.error;
    }
    for (auto& [i, sink] : p.sinks) {
        if (i >= r.handles.size() || r.handles[i] == 0) stale_ = true;  // an echo was lost
        if (i < r.handles.size()) sink(r.handles[i]);
    }
    uint32_t expected = cache_gen_ + 1;
    if (expected == 0) expected = 1;
    cache_gen_ = expected;
    ++vgen_;
    just_committed_ = r.generation == expected;
    return 0;
}

RuleId NftDataPlane::next_id() {
    uint32_t g = cache_gen_ + 1;
    if (g == 0) g = 1;
    return (uint64_t(g) << 16) | (id_index_++ & 0xffff);
}

}  // namespace trelk
