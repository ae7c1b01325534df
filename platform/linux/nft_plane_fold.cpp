// The Linux data plane: runs of one-address rules folded into maps (nft_plane.h says how a run
// decides which of its rules acts first): a run's chain and maps, its entry in its segment, rules
// joining and leaving it.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

namespace trelk {

using namespace nft;
using namespace nft_plane_int;
using nftplane::FoldKind;

// ---------------------------------------------------------------------------------------------
// Runs.

namespace {

// The expressions of a run's rules. The values of an entry, [priority, rank's high byte, rank's
// low byte], are read into reg32(4..6) for the source entry and reg32(8..10) for the destination
// entry.
class RunRules {
public:
    RunRules(uint32_t run, FoldKind kind, bool one_pass)
        : s_(run_map(run, true, false)),
          d_(run_map(run, false, false)),
          sc_(run_map(run, true, true)),
          dc_(run_map(run, false, true)),
          kind_(kind),
          one_pass_(one_pass) {}

    // The entry's counter, the class it sets (shape) and the run's verdict.
    std::vector<Expr> act(bool src) const {
        std::vector<Expr> e{src ? saddr() : daddr(), counter_map(Reg::r1, src ? sc_ : dc_)};
        if (kind_ == FoldKind::shape) e.push_back(meta_set(MetaKey::priority, src ? reg32(4) : reg32(8)));
        auto v = verdict();
        e.insert(e.end(), v.begin(), v.end());
        return e;
    }
    // "first before second" for the ranks at reg32(a+1, a+2) and reg32(b+1, b+2).
    std::vector<Expr> before(unsigned a, unsigned b, bool by_low) const {
        std::vector<Expr> e = both();
        e.push_back(copy(reg32(a + 1), reg32(12), 4));
        e.push_back(copy(reg32(b + 1), reg32(13), 4));
        if (!by_low) {
            e.push_back(lookup(reg32(12), kLt8));
        } else {
            e.push_back(lookup(reg32(12), kEq8));
            e.push_back(copy(reg32(a + 2), reg32(14), 4));
            e.push_back(copy(reg32(b + 2), reg32(15), 4));
            e.push_back(lookup(reg32(14), kLt8));
        }
        return e;
    }
    // The source (or destination) entry's values read into reg32(4..6) (or 8..10), then its action.
    std::vector<Expr> found_then_act(bool src) const {
        std::vector<Expr> e{src ? saddr() : daddr(), map_lookup(Reg::r1, src ? s_ : d_, reg32(src ? 4 : 8))};
        auto a = act(src);
        e.insert(e.end(), a.begin(), a.end());
        return e;
    }

private:
    static Expr saddr() { return ip_saddr(Reg::r1); }
    static Expr daddr() { return ip_daddr(Reg::r1); }
    std::vector<Expr> both() const {
        return std::vector<Expr>{saddr(), map_lookup(Reg::r1, s_, reg32(4)), daddr(),
                                 map_lookup(Reg::r1, d_, reg32(8))};
    }
    std::vector<Expr> verdict() const {
        switch (kind_) {
        case FoldKind::allow:
            return {accept()};
        case FoldKind::deny:
            return {drop()};
        case FoldKind::shape:
            return one_pass_ ? std::vector<Expr>{accept()} : std::vector<Expr>{};
        case FoldKind::count:
            return {};
        }
        return {};
    }

    const std::string s_, d_, sc_, dc_;
    const FoldKind kind_;
    const bool one_pass_;
};

}  // namespace

bool NftDataPlane::terminal(FoldKind k) const {
    return k == FoldKind::allow || k == FoldKind::deny || (k == FoldKind::shape && one_pass_);
}

bool NftDataPlane::can_join(const Run& run, const Rec& r) const {
    if (!r.fold || r.fold->kind != run.kind || r.set != run.set || segment_of(r.num) != run.seg) return false;
    if (run.members.count(r.num)) return false;
    if (terminal(run.kind)) return true;
    return run.keys[r.fold->src ? 1 : 0].count(r.fold->addr) == 0;
}

void NftDataPlane::fold_rules(Plan& p, const Run& run) {
    const std::string ch = run_chain(run.id);
    const RunRules e(run.id, run.kind, one_pass_);
    const bool shape = run.kind == FoldKind::shape;
    auto add = [&](std::vector<Expr> x) { p.b.add_rule(ch, x); };
    auto then = [](std::vector<Expr> x, const std::vector<Expr>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    if (terminal(run.kind)) {
        // Only the first match acts: the source entry when both match and it ranks first, else
        // the destination entry when it matches, else the source entry.
        for (bool by_low : {false, true}) add(then(e.before(4, 8, by_low), e.act(true)));
        if (shape) {
            add(e.found_then_act(false));
            add(e.found_then_act(true));
        } else {
            add(e.act(false));
            add(e.act(true));
        }
        return;
    }
    // Both entries act, in rank order; order only matters for the class, which the later one
    // sets.
    if (shape) {
        add(e.found_then_act(true));
        add(e.found_then_act(false));
        for (bool by_low : {false, true}) {
            // The destination entry ranked first: the source entry's class is the last one set.
            std::vector<Expr> f = e.before(8, 4, by_low);
            f.push_back(meta_set(MetaKey::priority, reg32(4)));
            add(f);
        }
    } else {
        add(e.act(true));
        add(e.act(false));
    }
}

nft::Element NftDataPlane::value_element(const Run& run, const Rec& r) const {
    // [class, rank's high byte, rank's low byte]: what the run's rules read at reg32(4..6) or
    // reg32(8..10).
    Element v;
    v.addr = r.fold->addr;
    uint32_t prio = run.kind == FoldKind::shape ? r.prio : 0;
    v.data = host32(prio);
    Bytes hi = be32(r.num >> 8), lo = be32(r.num & 0xff);
    v.data.insert(v.data.end(), hi.begin(), hi.end());
    v.data.insert(v.data.end(), lo.begin(), lo.end());
    return v;
}

void NftDataPlane::effective_elements(Plan& p, Run& run, bool src, uint32_t addr, bool add) {
    const std::string m = run_map(run.id, src, false), mc = run_map(run.id, src, true);
    Element k;
    k.addr = addr;
    if (!add) {
        p.b.del_elements(m, std::span<const Element>(&k, 1));
        p.b.del_elements(mc, std::span<const Element>(&k, 1));
        return;
    }
    const auto& km = run.keys[src ? 1 : 0].at(addr);
    const Rec& r = *by_id_.at(km.begin()->second);
    Element v = value_element(run, r);
    p.b.add_elements(m, MapData::bytes, std::span<const Element>(&v, 1));
    Element c = k;
    c.object = counter_name(r.id);
    p.b.add_elements(mc, MapData::counter, std::span<const Element>(&c, 1));
}

void NftDataPlane::write_entry(Plan& p, Run& run, Position pos) {
    std::vector<Expr> e = guard(run.set);
    auto v4 = is_ipv4();
    e.insert(e.end(), v4.begin(), v4.end());
    e.push_back(jump(run_chain(run.id)));
    Bytes extra{static_cast<uint8_t>(run.kind), run.set};
    put_u64(extra, run.first);
    const uint32_t id = run.id;
    p.rule(seg_chain(run.seg), e, owner_data(kOwnEntry, run.id, extra), pos, [this, id](uint64_t h) {
        auto f = runs_.find(id);
        if (f != runs_.end()) f->second.entry = h;
    });
}

void NftDataPlane::put_entry(Plan& p, Run& run, uint64_t anchor, bool replace) {
    if (replace) {
        p.entries.insert(run.id);
        return;
    }
    write_entry(p, run, anchor ? Position{Where::after, anchor} : Position{Where::prepend, 0});
}

void NftDataPlane::join_run(Plan& p, Run& run, Rec& r) {
    r.run = run.id;
    run.members[r.num] = r.id;
    const bool src = r.fold->src;
    auto& km = run.keys[src ? 1 : 0][r.fold->addr];
    const bool had = !km.empty();
    km[r.num] = r.id;
    if (km.begin()->second == r.id) {
        if (had) effective_elements(p, run, src, r.fold->addr, false);  // it takes over the key
        effective_elements(p, run, src, r.fold->addr, true);
    }
    if (run.members.begin()->second == r.id && run.first != r.id && run.entry) {
        run.first = r.id;
        put_entry(p, run, 0, true);
    }
}

void NftDataPlane::leave_run(Plan& p, Run& run, Rec& r) {
    const bool src = r.fold->src;
    auto& keys = run.keys[src ? 1 : 0];
    auto& km = keys[r.fold->addr];
    const bool was = !km.empty() && km.begin()->second == r.id;
    if (was) effective_elements(p, run, src, r.fold->addr, false);
    km.erase(r.num);
    if (km.empty())
        keys.erase(r.fold->addr);
    else if (was)
        effective_elements(p, run, src, r.fold->addr, true);
    run.members.erase(r.num);
    r.run = 0;
    if (run.members.empty()) {
        delete_run(p, run);
        runs_.erase(run.id);
        return;
    }
    if (run.first == r.id) {
        run.first = run.members.begin()->second;
        put_entry(p, run, 0, true);
    }
}

void NftDataPlane::delete_run(Plan& p, Run& run) {
    if (run.entry) p.b.del_rule(seg_chain(run.seg), run.entry);
    drop_run_objects(p, run.id);
}

void NftDataPlane::drop_run_objects(Plan& p, uint32_t id) {
    p.b.flush_chain(run_chain(id));
    p.b.del_chain(run_chain(id));
    for (bool src : {true, false})
        for (bool c : {false, true}) p.b.del_set(run_map(id, src, c));
}

void NftDataPlane::make_run_objects(Plan& p, const Run& run) {
    p.b.add_chain(run_chain(run.id));
    for (bool src : {true, false}) {
        SetSpec m{run_map(run.id, src, false), MapData::bytes};
        m.data_len = 12;
        p.b.add_set(m);
        p.b.add_set(SetSpec{run_map(run.id, src, true), MapData::counter});
    }
    fold_rules(p, run);
}

NftDataPlane::Run& NftDataPlane::open_run(Plan& p, const Rec& r, uint16_t seg) {
    Run run;
    run.id = next_run_++;
    run.kind = r.fold->kind;
    run.set = r.set;
    run.seg = seg;
    run.first = r.id;
    make_run_objects(p, run);
    return runs_[run.id] = std::move(run);
}

void NftDataPlane::new_run(Plan& p, It it) {
    Rec& r = *it;
    const uint16_t seg = segment_of(r.num);
    const uint64_t anchor = anchor_before(it, seg);
    Run& run = open_run(p, r, seg);
    put_entry(p, run, anchor, false);
    join_run(p, run, r);
}

}  // namespace trelk
