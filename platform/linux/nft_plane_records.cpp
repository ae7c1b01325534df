// The Linux data plane: the records kept in the kernel, in rules' user data of the rec chains
// (rule records, in kernel order) and tbl chains (lookup-table entries); what a process that opens
// the table reads back (nft_plane_load.cpp).
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include <cinttypes>
#include <cstdio>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// Records in the kernel.

// Part k of parts of a rule's record, with what the record is.
nft::UserData NftDataPlane::record_part(const Rec& r, size_t k, size_t parts) {
    Bytes meta{kMetaRule};
    put_u64(meta, r.id);
    meta.push_back(static_cast<uint8_t>(k));
    meta.push_back(static_cast<uint8_t>(parts));
    put_u32(meta, r.tag);
    meta.push_back(r.nsets);
    size_t from = k * kChunk, to = std::min(r.rec.size(), from + kChunk);
    return {UdataItem{kItemChunk, Bytes(r.rec.begin() + from, r.rec.begin() + to)},
            UdataItem{kItemMeta, meta}};
}

std::function<void(uint64_t)> NftDataPlane::record_sink(RuleId id, size_t k) {
    return [this, id, k](uint64_t h) {
        auto f = by_id_.find(id);
        if (f != by_id_.end() && k < f->second->rec_handles.size()) f->second->rec_handles[k] = h;
    };
}

void NftDataPlane::add_record(Plan& p, Rec& r, uint64_t after_handle, bool at_front) {
    ensure_chain(p, rec_chain(r.num));
    const size_t parts = std::max<size_t>(1, (r.rec.size() + kChunk - 1) / kChunk);
    r.rec_handles.assign(parts, 0);
    // Added in reverse, each right after the same anchor, so they end up in order.
    for (size_t k = parts; k-- > 0;) {
        Position pos = at_front || after_handle == 0 ? Position{Where::prepend, 0}
                                                     : Position{Where::after, after_handle};
        p.rule(rec_chain(r.num), {}, record_part(r, k, parts), pos, record_sink(r.id, k));
    }
}

void NftDataPlane::rewrite_record(Plan& p, const Rec& r) {
    const size_t parts = r.rec_handles.size();
    for (size_t k = 0; k < parts; ++k)
        p.rule(rec_chain(r.num), {}, record_part(r, k, parts), Position{Where::replace, r.rec_handles[k]},
               record_sink(r.id, k));
}

void NftDataPlane::drop_record(Plan& p, Rec& r, bool keep_counter) {
    for (uint64_t h : r.rec_handles) p.b.del_rule(rec_chain(r.num), h);
    for (unsigned k = 0; k < r.nsets; ++k) {
        char name[40];
        snprintf(name, sizeof name, "r%016" PRIx64 "_%u", r.id, k);
        p.b.del_set(name);
    }
    if (r.tag) {
        Element e;
        e.key = host32(r.tag);
        p.b.del_elements(kStates, std::span<const Element>(&e, 1));
        p.b.flush_chain(state_chain(r.tag));
        p.b.del_chain(state_chain(r.tag));
    }
    if (!keep_counter) p.b.del_counter(counter_name(r.id));
}

int NftDataPlane::put_blob(Plan& p, const std::string& chain, uint8_t kind, uint32_t key, const void* data,
                           size_t len, Blob& into) {
    ensure_chain(p, chain);
    const auto* d = static_cast<const uint8_t*>(data);
    into.bytes.assign(d, d + len);
    // Records of the shaper are mostly zeros at their end: kept without them, with their length.
    size_t used = len;
    while (used > 0 && d[used - 1] == 0) --used;
    const size_t parts = std::max<size_t>(1, (used + kChunk - 1) / kChunk);
    into.handles.assign(parts, 0);
    for (size_t k = 0; k < parts; ++k) {
        Bytes meta{kind};
        put_u32(meta, key);
        meta.push_back(static_cast<uint8_t>(k));
        meta.push_back(static_cast<uint8_t>(parts));
        meta.push_back(static_cast<uint8_t>(len));
        meta.push_back(static_cast<uint8_t>(len >> 8));
        size_t from = k * kChunk, to = std::min(used, from + kChunk);
        UserData ud{UdataItem{kItemChunk, Bytes(d + from, d + to)}, UdataItem{kItemMeta, meta}};
        uint64_t* slot = &into.handles[k];
        p.rule(chain, {}, ud, Position{}, [slot](uint64_t h) { *slot = h; });
    }
    return 0;
}

}  // namespace trelk
