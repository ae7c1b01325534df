// The Linux data plane: lookup tables, each an interval map cut so that every address finds the
// value of its longest prefix; their entries kept as records in the tbl chains.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include <algorithm>
#include <cstring>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// Lookup tables.

int NftDataPlane::refill_table(Plan& p, uint16_t tbl) {
    ensure_table_map(p, tbl);
    p.b.flush_set(table_map_name(tbl));
    auto t = tables_.find(tbl);
    if (t == tables_.end() || t->second.empty()) return 0;
    // Longest prefix first, as the kernel's radix tree answers: the address space cut at every
    // entry's bounds, each piece given the value of the longest entry that covers it.
    const auto& entries = t->second;
    std::vector<uint64_t> points;
    for (const auto& [key, v] : entries) {
        uint64_t lo = key.first, hi = uint64_t(key.first) | (~prefix_mask(key.second) & 0xffffffffu);
        points.push_back(lo);
        points.push_back(hi + 1);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<Element> els;
    for (size_t i = 0; i < points.size() && points[i] <= 0xffffffffu; ++i) {
        uint32_t a = static_cast<uint32_t>(points[i]);
        const TableValue* best = nullptr;
        for (int ml = 32; ml >= 0 && !best; --ml) {
            auto e = entries.find({a & prefix_mask(ml), static_cast<uint8_t>(ml)});
            if (e != entries.end()) best = &e->second;
        }
        if (!best) continue;
        Element s;
        s.key = be32(a);
        s.value = best->value;
        els.push_back(s);
        uint64_t end = i + 1 < points.size() ? points[i + 1] : uint64_t(1) << 32;
        if (end <= 0xffffffffu) {
            Element e;
            e.key = be32(static_cast<uint32_t>(end));
            e.flags = kElemIntervalEnd;
            els.push_back(e);
        }
    }
    p.elements(table_map_name(tbl), MapData::value32, els);
    return 0;
}

int NftDataPlane::table_add(const TableEntry& e) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    if (!have_table_) skeleton(p);
    auto& slot = tables_[e.tbl][{e.addr, e.masklen}];
    slot.value = e.value;
    uint8_t raw[11];
    std::memcpy(raw, &e.tbl, 2);
    raw[2] = e.masklen;
    std::memcpy(raw + 3, &e.addr, 4);
    std::memcpy(raw + 7, &e.value, 4);
    for (uint64_t h : slot.blob.handles) p.b.del_rule(tbl_chain(e.tbl), h);
    put_blob(p, tbl_chain(e.tbl), kMetaTable, e.tbl, raw, sizeof raw, slot.blob);
    refill_table(p, e.tbl);
    return commit(p);
}

int NftDataPlane::table_delete(const TableEntry& e) {
    if (int c = check_fresh()) return c;
    auto t = tables_.find(e.tbl);
    if (t == tables_.end() || !t->second.count({e.addr, e.masklen})) return 0;
    Plan p(s_);
    for (uint64_t h : t->second[{e.addr, e.masklen}].blob.handles) p.b.del_rule(tbl_chain(e.tbl), h);
    t->second.erase({e.addr, e.masklen});
    refill_table(p, e.tbl);
    if (t->second.empty()) tables_.erase(t);
    return commit(p);
}

int NftDataPlane::table_flush(uint16_t tbl) {
    if (int c = check_fresh()) return c;
    auto t = tables_.find(tbl);
    if (t == tables_.end()) return 0;
    Plan p(s_);
    for (auto& [k, v] : t->second)
        for (uint64_t h : v.blob.handles) p.b.del_rule(tbl_chain(tbl), h);
    tables_.erase(t);
    refill_table(p, tbl);
    return commit(p);
}

}  // namespace trelk
