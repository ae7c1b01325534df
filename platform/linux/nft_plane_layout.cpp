// The Linux data plane: the table's fixed part (base chains, switches, the byte-pair sets), and
// where the parts of a rule go: its segment, its set's guard, what its translation is told.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>

#include <cinttypes>
#include <cstdio>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// The table's fixed part.

void NftDataPlane::skeleton(Plan& p) {
    Batch& b = p.b;
    b.add_table();
    // With policy accept, a packet that comes back undecided from the segments, or never enters
    // them, passes.
    for (Hook h : {Hook::forward, Hook::input, Hook::output})
        b.add_base_chain(h == Hook::forward ? "forward"
                         : h == Hook::input ? "input"
                                            : "output",
                         h, 0, Policy::accept);
    b.add_chain(kCtChain);
    b.add_chain(seg_chain(0));
    b.add_set({kSetsOn, MapData::none, 32});
    b.add_set({kEnabled, MapData::none, 1});
    b.add_set({kConfig, MapData::value32, 4});
    SetSpec states{kStates, MapData::verdict};
    b.add_set(states);
    SetSpec tu{kTcpUdp};
    tu.key_len = 1;
    b.add_set(tu);
    SetSpec lt{kLt8};
    lt.key_len = 8;
    SetSpec eq{kEq8};
    eq.key_len = 8;
    b.add_set(lt);
    b.add_set(eq);
    std::vector<Element> on;
    // A set's number is a key while its bit in disabled_ is clear, so disabled_ = 6 leaves out 1
    // and 2. read_switches() turns the keys back into the mask.
    for (uint32_t n = 0; n <= RESVD_SET; ++n)
        if (!(disabled_ & (1u << n))) on.push_back(key_elem(be32(n)));
    p.elements(kSetsOn, MapData::none, on);
    // Enabled means that key 1 is present; without it the lookup in the base chains fails before
    // their jump.
    if (enabled_) p.elements(kEnabled, MapData::none, {key_elem(be32(1))});
    Element op;
    op.key = be32(kConfigOnePass);
    op.value = one_pass_ ? 1 : 0;
    p.elements(kConfig, MapData::value32, {op});
    p.elements(kTcpUdp, MapData::none, {key_elem(u8(IPPROTO_TCP)), key_elem(u8(IPPROTO_UDP))});
    // Byte pairs as 8-byte keys, each byte widened to four: kEq8 gets the 256 equal pairs, kLt8
    // the 32640 whose first is smaller. So (2, 5) is in kLt8 and (5, 2) in neither.
    std::vector<Element> lts, eqs;
    for (uint32_t a = 0; a < 256; ++a) {
        Bytes k = be32(a);
        Bytes kk = k;
        kk.insert(kk.end(), k.begin(), k.end());
        eqs.push_back(key_elem(kk));
        for (uint32_t c = a + 1; c < 256; ++c) {
            Bytes x = k, y = be32(c);
            x.insert(x.end(), y.begin(), y.end());
            lts.push_back(key_elem(x));
        }
    }
    p.elements(kLt8, MapData::none, lts);
    p.elements(kEq8, MapData::none, eqs);
    // Connection tracking on in the namespace: an expression that needs it, never evaluated.
    b.add_rule(kCtChain, std::vector<Expr>{ct(CtKey::state, Reg::r1)});
    const std::vector<Expr> enter = {immediate(Reg::r1, be32(1)), lookup(Reg::r1, kEnabled),
                                     jump(seg_chain(0))};
    for (const char* c : {"forward", "input", "output"}) b.add_rule(c, enter);
    segs_[0] = Segment{};
    have_table_ = true;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the layout.

uint16_t NftDataPlane::segment_of(uint16_t num) const {
    // The greatest segment start not above num: with starts 0, 100 and 500, number 99 gives 0 and
    // 100 gives 100.
    auto it = segs_.upper_bound(num);
    return it == segs_.begin() ? 0 : std::prev(it)->first;
}

std::vector<Expr> NftDataPlane::guard(uint8_t set) const {
    // read_switches() never counts RESVD_SET as disabled, so its rules carry no test. For other
    // sets a failed lookup ends the rule, so one element of kSetsOn switches them whole.
    if (set == RESVD_SET) return {};
    return {immediate(Reg::r1, be32(set)), lookup(Reg::r1, kSetsOn)};
}

nftplane::RuleContext NftDataPlane::context(const Rec& r) const {
    nftplane::RuleContext c;
    c.counter = counter_name(r.id);
    char pre[32];
    // drop_record() rebuilds the set names from this same format plus an index, so the two must
    // stay alike.
    snprintf(pre, sizeof pre, "r%016" PRIx64 "_", r.id);
    c.set_prefix = pre;
    c.one_pass = one_pass_;
    c.state_tag = r.tag;
    c.states_map = kStates;
    c.segment_chain = [this](uint16_t n) { return seg_chain(n); };
    c.table_map = [](uint16_t t) { return table_map_name(t); };
    c.guard = guard(r.set);
    return c;
}

std::vector<Expr> NftDataPlane::never(uint8_t set) const {
    // A rule that matches nothing still holds its place, so the layout can be read back.
    std::vector<Expr> e = guard(set);
    // The handle of this rule keeps exec non-empty, by which read_runs() tells a linear record
    // from a run's member.
    e.push_back(immediate(Reg::r1, be32(0)));
    e.push_back(cmp(Reg::r1, CmpOp::eq, be32(1)));
    return e;
}

uint64_t NftDataPlane::anchor_before(It it, uint16_t seg) const {
    while (it != order_.begin()) {
        // A run counts by its one entry rule, a linear record by its last rule, and a record with
        // neither is passed over. The walk stops at the segment's edge because a handle is a
        // position in one chain only; 0 makes place_linear() prepend.
        --it;
        if (segment_of(it->num) != seg) return 0;
        if (it->run) return runs_.at(it->run).entry;
        if (!it->exec.empty()) return it->exec.back();
    }
    return 0;
}

void NftDataPlane::ensure_chain(Plan& p, const std::string& name) {
    if (chains_.insert(name).second) p.b.add_chain(name);
}

void NftDataPlane::ensure_table_map(Plan& p, uint16_t tbl) {
    // table_maps_ keeps the map from being added twice, also after load(), which refills it from
    // the kernel's sets.
    if (table_maps_.count(tbl)) return;
    SetSpec s{table_map_name(tbl), MapData::value32};
    s.interval = true;
    p.b.add_set(s);
    table_maps_.insert(tbl);
}

}  // namespace trelk
