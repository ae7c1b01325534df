// The Linux data plane: rules added, deleted and moved to another set, each change one batch.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include "core/log.h"

#include <algorithm>
#include <cerrno>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// Rules.

int NftDataPlane::rule_add(const uint8_t* recp, size_t size, RuleId after, RuleId before, RuleId* id) {
    if (int c = check_fresh()) return c;
    Rec r;
    r.rec.assign(recp, recp + size);
    r.num = rec_get<uint16_t>(recp, offsetof(ip_fw, rulenum));
    r.set = recp[offsetof(ip_fw, set)];
    r.fold = nftplane::fold_form(r.rec);
    {
        std::string why;
        if (int e = shape_of(r, &why)) {
            syslog_fmt(LOG_TYPE_ERR, "%s", why.c_str());
            return e;
        }
    }
    // A flow handed out for this rule goes again when the rule is not made.
    struct Unheld {
        NftDataPlane* self;
        uint16_t queue;
        bool flow;
        uint32_t addr;
        bool armed = true;
        ~Unheld() {
            if (armed && queue) self->release_shape(queue, flow, addr, false);
        }
    } unheld{this, r.queue, r.flow, r.flow_addr};
    const bool keep = has_opcode(r.rec, O_KEEP_STATE);
    std::optional<uint16_t> skip;
    if (!r.fold)
        if (int e = probe_linear(r, &skip)) return e;
    It pos;
    if (int e = position_of(after, before, &pos)) return e;
    Plan p(s_);
    if (!have_table_) skeleton(p);
    r.id = next_id();
    if (keep) r.tag = next_tag_++;
    It it = order_.insert(pos, std::move(r));
    by_id_[it->id] = it;
    Rec& x = *it;
    // Its record goes after the one before it, when that one is kept in the same chain.
    uint64_t rec_after = 0;
    if (it != order_.begin() && rec_chain(std::prev(it)->num) == rec_chain(x.num))
        rec_after = std::prev(it)->rec_handles.back();
    p.b.add_counter(counter_name(x.id));

    int e = place_new(p, it, skip);
    if (e == 0) add_record(p, x, rec_after, rec_after == 0);
    if (e == 0) e = commit(p);
    if (e != 0) {
        stale_ = true;
        return e;
    }
    unheld.armed = false;
    hold_shape(x);
    *id = x.id;
    return 0;
}

int NftDataPlane::probe_linear(const Rec& r, std::optional<uint16_t>* skip) {
    // Refused before anything changes, with the platform's complaint.
    Rec probe = r;
    probe.id = 1;
    probe.tag = 1;
    nftplane::RuleTranslation t;
    std::string why;
    if (nftplane::translate_rule(probe.rec, context(probe), prio_of(probe), &t, &why) != 0) {
        syslog_fmt(LOG_TYPE_ERR, "%s is not supported on the linux platform", why.c_str());
        return EINVAL;
    }
    *skip = t.skip_to;
    return 0;
}

int NftDataPlane::position_of(RuleId after, RuleId before, It* pos) {
    *pos = order_.begin();
    if (after != NO_RULE) {
        auto a = by_id_.find(after);
        if (a == by_id_.end()) return EAGAIN;
        *pos = std::next(a->second);
    } else if (before != NO_RULE) {
        auto b = by_id_.find(before);
        if (b == by_id_.end()) return EAGAIN;
        *pos = b->second;
    }
    return 0;
}

int NftDataPlane::place_new(Plan& p, It it, std::optional<uint16_t> skip) {
    Rec& x = *it;
    const uint16_t seg = segment_of(x.num);
    It prev = it == order_.begin() ? order_.end() : std::prev(it);
    It next = std::next(it);
    auto in_seg = [&](It q) { return q != order_.end() && segment_of(q->num) == seg; };
    const bool between_one_run = in_seg(prev) && in_seg(next) && prev->run && prev->run == next->run;
    if (skip && *skip > x.num && !segs_.count(*skip)) {
        // A new segment begins at the target: the segment that held it is laid out again, and
        // the rule's own sets are made with it.
        const uint16_t old = segment_of(*skip);
        make_segment(p, *skip);
        make_own_objects(p, x);
        std::set<uint16_t> segs{old, *skip, seg};
        return rebuild_segments(p, segs);
    }
    if (x.fold) {
        if (in_seg(prev) && prev->run && can_join(runs_.at(prev->run), x)) {
            join_run(p, runs_.at(prev->run), x);
        } else if (!between_one_run && in_seg(next) && next->run && can_join(runs_.at(next->run), x)) {
            join_run(p, runs_.at(next->run), x);
        } else if (between_one_run) {
            return rebuild_segments(p, {seg});
        } else {
            new_run(p, it);
        }
        return 0;
    }
    if (between_one_run) {
        // Its own sets first, then the segment laid out again around it.
        make_own_objects(p, x);
        return rebuild_segments(p, {seg});
    }
    return place_linear(p, x, it, true);
}

int NftDataPlane::rules_delete(std::span<const RuleId> ids) { return remove_rules(ids, false); }

int NftDataPlane::remove_rules(std::span<const RuleId> ids, bool keep_counters) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    // Runs that go whole are deleted whole, not entry by entry.
    std::map<uint32_t, size_t> leaving;
    for (RuleId id : ids) {
        auto f = by_id_.find(id);
        if (f == by_id_.end()) return EAGAIN;
        if (f->second->run) ++leaving[f->second->run];
    }
    for (auto& [rid, n] : leaving) {
        Run& run = runs_.at(rid);
        if (n != run.members.size()) continue;
        delete_run(p, run);
        for (auto& [rank, mid] : run.members) by_id_.at(mid)->run = 0;
        runs_.erase(rid);
    }
    for (RuleId id : ids) {
        It it = by_id_.at(id);
        Rec& r = *it;
        if (r.run)
            leave_run(p, runs_.at(r.run), r);
        else
            unplace_linear(p, r);
        drop_record(p, r, keep_counters);
    }
    drop_emptied_record_chains(p, ids);
    struct Held {
        uint16_t queue;
        bool flow;
        uint32_t addr;
    };
    std::vector<Held> held;
    size_t shaping = 0;
    for (RuleId id : ids) {
        auto f = by_id_.find(id);
        if (f->second->prio) ++shaping;
        if (f->second->queue) held.push_back({f->second->queue, f->second->flow, f->second->flow_addr});
        order_.erase(f->second);
        by_id_.erase(f);
    }
    if (int e = commit(p)) return e;
    // No rule writes their classes any more: flows no rule names go.
    for (const Held& h : held) release_shape(h.queue, h.flow, h.addr, true);
    shaping_rules_ -= std::min(shaping_rules_, shaping);
    if (shaping) maybe_unshape();
    return 0;
}

void NftDataPlane::drop_emptied_record_chains(Plan& p, std::span<const RuleId> ids) {
    // A record chain whose last record goes goes with it: the table then holds what it would if
    // the rules had never been added. The order is by number, so a chain's records are one
    // stretch of it; the chain keeps some when, past the records that go, a neighbour of one of
    // them is in it.
    const std::set<RuleId> going(ids.begin(), ids.end());
    std::set<std::string> seen;
    for (RuleId id : ids) {
        const It it = by_id_.at(id);
        const std::string chain = rec_chain(it->num);
        if (!seen.insert(chain).second) continue;
        bool kept = false;
        for (It f = std::next(it); f != order_.end() && !kept; ++f) {
            if (going.count(f->id)) continue;
            kept = rec_chain(f->num) == chain;
            break;
        }
        for (It b = it; b != order_.begin() && !kept;) {
            --b;
            if (going.count(b->id)) continue;
            kept = rec_chain(b->num) == chain;
            break;
        }
        if (kept || chains_.erase(chain) == 0) continue;
        p.b.del_chain(chain);
    }
}

int NftDataPlane::rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    std::map<uint32_t, std::vector<std::pair<Rec*, uint8_t>>> by_run;
    std::vector<std::pair<Rec*, uint8_t>> linear;
    for (const auto& [id, set] : moves) {
        auto f = by_id_.find(id);
        if (f == by_id_.end()) return EAGAIN;
        Rec& r = *f->second;
        if (r.set == set) continue;
        (r.run ? by_run[r.run] : linear).emplace_back(&r, set);
    }
    std::set<uint16_t> rebuild;
    for (auto& [rid, ms] : by_run) {
        Run& run = runs_.at(rid);
        const uint8_t first = ms[0].second;
        bool whole = ms.size() == run.members.size() &&
                     std::all_of(ms.begin(), ms.end(), [first](const auto& m) { return m.second == first; });
        if (whole) {
            run.set = ms[0].second;
            put_entry(p, run, 0, true);
        } else {
            rebuild.insert(run.seg);
        }
    }
    std::vector<Rec*> changed;
    auto move = [&changed](Rec* r, uint8_t set) {
        r->set = set;
        r->rec[offsetof(ip_fw, set)] = set;
        changed.push_back(r);
    };
    for (auto& [rid, ms] : by_run)
        for (auto& [r, set] : ms) move(r, set);
    for (auto& [r, set] : linear) {
        move(r, set);
        // The same rules with the new set's guard, each in the place of the old one.
        const uint16_t seg = segment_of(r->num);
        if (!rebuild.count(seg) && !replace_linear(p, *r)) rebuild.insert(seg);
    }
    // The records carry the set: each part rewritten in its place.
    for (Rec* r : changed) rewrite_record(p, *r);
    if (!rebuild.empty())
        if (int e = rebuild_segments(p, rebuild)) {
            stale_ = true;
            return e;
        }
    return commit(p);
}

}  // namespace trelk
