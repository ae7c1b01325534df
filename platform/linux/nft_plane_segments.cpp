// The Linux data plane: linear rules (each its own few rules in its segment) and segments, laid
// out again whole when a rule cannot be placed in the middle of one, a skipto target begins a new
// one or their rules were found missing.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include "core/log.h"

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// Linear rules.

int NftDataPlane::translate_linear(Plan& p, const Rec& r, nftplane::RuleTranslation* t) {
    std::string why;
    if (nftplane::translate_rule(r.rec, context(r), prio_of(r), t, &why) != 0) {
        syslog_fmt(LOG_TYPE_ERR, "%s is not supported on the linux platform", why.c_str());
        return EINVAL;
    }
    // Queued here, ahead of the rules that look these maps up.
    for (uint16_t tbl : t->tables) ensure_table_map(p, tbl);
    return 0;
}

std::function<void(uint64_t)> NftDataPlane::exec_sink(RuleId id, size_t k) {
    // The record is looked up when the handle arrives, as by then it may be gone or hold fewer
    // rules.
    return [this, id, k](uint64_t h) {
        auto f = by_id_.find(id);
        if (f != by_id_.end() && k < f->second->exec.size()) f->second->exec[k] = h;
    };
}

int NftDataPlane::place_linear(Plan& p, Rec& r, It it, bool make_sets) {
    nftplane::RuleTranslation t;
    // Translated before anything is queued, so an unsupported rule leaves nothing of its own in
    // the plan.
    if (int e = translate_linear(p, r, &t)) return e;
    if (make_sets) own_objects(p, r, t);
    if (t.rules.empty()) t.rules.push_back(never(r.set));
    const uint16_t seg = segment_of(r.num);
    const uint64_t anchor = anchor_before(it, seg);
    r.run = 0;
    r.exec.assign(t.rules.size(), 0);
    // Every rule takes the same anchor, so the last goes in first: after A, adding 2, 1, 0 gives
    // A, 0, 1, 2.
    for (size_t k = t.rules.size(); k-- > 0;) {
        Position pos = anchor ? Position{Where::after, anchor} : Position{Where::prepend, 0};
        p.rule(seg_chain(seg), t.rules[k], owner_data(kOwnLinear, r.id), pos, exec_sink(r.id, k));
    }
    return 0;
}

bool NftDataPlane::replace_linear(Plan& p, Rec& r) {
    nftplane::RuleTranslation t;
    std::string why;
    nftplane::translate_rule(r.rec, context(r), prio_of(r), &t, &why);
    if (t.rules.empty()) t.rules.push_back(never(r.set));
    // Rules are swapped one for one by handle, so a different count can't be done in place; false
    // comes back with no rule queued.
    if (t.rules.size() != r.exec.size()) return false;
    const uint16_t seg = segment_of(r.num);
    for (size_t k = 0; k < t.rules.size(); ++k)
        p.rule(seg_chain(seg), t.rules[k], owner_data(kOwnLinear, r.id), Position{Where::replace, r.exec[k]},
               exec_sink(r.id, k));
    return true;
}

void NftDataPlane::own_objects(Plan& p, Rec& r, const nftplane::RuleTranslation& t) {
    // What a linear rule has of its own besides its rules, made once when it is added (a rule
    // laid out again keeps them): its sets, and a keep-state rule's state chain.
    for (const auto& s : t.sets) {
        p.b.add_set(s.spec);
        if (!s.elements.empty()) p.elements(s.spec.name, s.spec.data, s.elements);
    }
    // record_part() stores this count, and drop_record() deletes that many sets by name.
    r.nsets = static_cast<uint8_t>(t.sets.size());
    if (t.keep_state) {
        // The chain comes before the map element whose verdict goes to it; drop_record() takes
        // them down the other way round.
        p.b.add_chain(state_chain(r.tag));
        for (const auto& sr : t.state_rules) p.b.add_rule(state_chain(r.tag), sr);
        Element e;
        e.key = host32(r.tag);
        e.verdict = Verdict{VerdictKind::go_to, state_chain(r.tag)};
        p.elements(kStates, MapData::verdict, {e});
    }
}

void NftDataPlane::make_own_objects(Plan& p, Rec& r) {
    nftplane::RuleTranslation t;
    std::string why;
    if (nftplane::translate_rule(r.rec, context(r), prio_of(r), &t, &why) == 0) own_objects(p, r, t);
}

void NftDataPlane::unplace_linear(Plan& p, Rec& r) {
    // This is the segment the number falls in now, so the call must come before segs_ changes
    // under the record. With exec empty, anchor_before() passes over it.
    const uint16_t seg = segment_of(r.num);
    for (uint64_t h : r.exec) p.b.del_rule(seg_chain(seg), h);
    r.exec.clear();
}

// ---------------------------------------------------------------------------------------------
// Segments.

void NftDataPlane::make_segment(Plan& p, uint16_t seg) {
    p.b.add_chain(seg_chain(seg));
    // From here segment_of() assigns the numbers from seg up to the next start to this chain,
    // although rules already laid out stay in their old chain until a rebuild.
    segs_[seg] = Segment{};
}

void NftDataPlane::link_segment(Plan& p, uint16_t seg) {
    // seg must already be in segs_. Starts 0, 100 and 500 are linked 0 to 100 to 500; the last
    // gets no link, and since a goto leaves no return point, its end returns to the base chain.
    auto it = segs_.find(seg);
    auto next = std::next(it);
    it->second.link = 0;
    if (next == segs_.end()) return;
    p.rule(seg_chain(seg), {go_to(seg_chain(next->first))}, owner_data(kOwnLink, seg), Position{},
           [this, seg](uint64_t h) { segs_[seg].link = h; });
}

int NftDataPlane::rebuild_segments(Plan& p, const std::set<uint16_t>& segs) {
    for (uint16_t seg : segs) {
        // The flush goes first because the kernel refuses to delete a chain or map that a rule
        // still refers to.
        p.b.flush_chain(seg_chain(seg));
        // Its runs go whole (their entries went with the flush).
        for (auto it = runs_.begin(); it != runs_.end();) {
            if (it->second.seg != seg) {
                ++it;
                continue;
            }
            drop_run_objects(p, it->first);
            it = runs_.erase(it);
        }
    }
    // Only the placement is forgotten: the records and the sets and state chains of linear rules
    // stay, so they aren't made again below.
    for (auto& r : order_) {
        if (!segs.count(segment_of(r.num))) continue;
        r.exec.clear();
        r.run = 0;
    }
    // Laid out again in order, every unit appended.
    for (uint16_t seg : segs)
        if (int e = lay_out_segment(p, seg)) return e;
    return 0;
}

// One pass over the records gathers neighbours that fold alike into runs and lays out the rest as
// linear rules. A run's map elements are collected and queued together when it closes.
int NftDataPlane::lay_out_segment(Plan& p, uint16_t seg) {
    Run* cur = nullptr;
    std::vector<Element> elems[2][2];  // the run's map elements: [src][counters]
    auto flush_run = [&]() {
        if (!cur) return;
        for (int src = 0; src < 2; ++src) {
            if (!elems[src][0].empty())
                p.elements(run_map(cur->id, src, false), MapData::bytes, elems[src][0]);
            if (!elems[src][1].empty())
                p.elements(run_map(cur->id, src, true), MapData::counter, elems[src][1]);
            elems[src][0].clear();
            elems[src][1].clear();
        }
        cur = nullptr;
    };
    // A member of cur; the lowest rank of each address holds its entries.
    auto join = [&](Rec& r) {
        r.run = cur->id;
        cur->members[r.num] = r.id;
        auto& km = cur->keys[r.fold->src ? 1 : 0][r.fold->addr];
        km[r.num] = r.id;
        // Later members with the same address are only noted in keys: with 100 and 200 on one
        // address, 100 supplies both elements and 200 adds none.
        if (km.size() != 1) return;
        elems[r.fold->src][0].push_back(value_element(*cur, r));
        Element c;
        c.addr = r.fold->addr;
        c.object = counter_name(r.id);
        elems[r.fold->src][1].push_back(c);
    };
    for (Rec& r : order_) {
        if (segment_of(r.num) != seg) continue;
        // Only the run still open can be joined, which keeps the rules' order: 100 and 110 folded,
        // 120 linear and 130 folded give two runs.
        if (r.fold && cur && can_join(*cur, r)) {
            join(r);
            continue;
        }
        flush_run();
        if (r.fold) {
            cur = &open_run(p, r, seg);
            write_entry(p, *cur, Position{});
            join(r);
            continue;
        }
        nftplane::RuleTranslation t;
        if (int e = translate_linear(p, r, &t)) return e;
        if (t.rules.empty()) t.rules.push_back(never(r.set));
        r.exec.assign(t.rules.size(), 0);
        for (size_t k = 0; k < t.rules.size(); ++k)
            p.rule(seg_chain(seg), t.rules[k], owner_data(kOwnLinear, r.id), Position{}, exec_sink(r.id, k));
    }
    // The last run has no following record to close it. The link comes after everything else,
    // since no rule behind a goto is reached.
    flush_run();
    link_segment(p, seg);
    return 0;
}

}  // namespace trelk
