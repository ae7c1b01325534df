// What the source files of the Linux data plane (nft_plane*.cpp) share and no one else sees: the
// names of the table's objects, the items of our own in rules' user data, and the batch being
// built (Plan). The class itself and its contract are in nft_plane.h.
//
// Which file holds what, from the ground up: each calls into files above it in this list only.
//   nft_plane.cpp           opening the plane; the names of the rules' counters
//   nft_plane_layout.cpp    the table's fixed part, and where a rule's parts go (segments, guards)
//   nft_plane_records.cpp   the records kept in the rec and tbl chains
//   nft_plane_fold.cpp      runs: one-address rules folded into maps
//   nft_plane_segments.cpp  linear rules, and segments laid out again
//   nft_plane_commit.cpp    commits, against the generation last seen
//   nft_plane_shape.cpp     pipes and queues: the shaper's, and the classes rules write
//   nft_plane_tables.cpp    lookup tables
//   nft_plane_switches.cpp  enabled sets, the firewall switch, one_pass
//   nft_plane_edit.cpp      rules added, deleted and moved
//   nft_plane_counters.cpp  counters read, taken and zeroed
//   nft_plane_load.cpp      whether the kernel moved under the plane, and reading it back
//
// The same thread and lock as the plane (nft_plane.h): the model's mutex.
#pragma once

#include "platform/linux/nft_plane.h"
#include "platform/rule_view.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelk {

namespace nft_plane_int {

using namespace nft;

// User-data items of our own (nft shows none of them and keeps them).
constexpr uint8_t kItemChunk = kUdataRecord;  // bytes of a record
constexpr uint8_t kItemMeta = 0xc2;           // what the record is: kind, key, part of parts ...
constexpr uint8_t kItemOwner = 0xc3;          // whose execution a rule of a segment is

// Record kinds (kItemMeta) and owner kinds (kItemOwner).
constexpr uint8_t kMetaRule = 1, kMetaTable = 4;  // 2 and 3 were pipe and flow-set records
constexpr uint8_t kOwnLinear = 1, kOwnEntry = 2, kOwnLink = 3;

// A record chunk leaves room in the 256 bytes for the meta item and both item headers.
constexpr size_t kChunk = 232;
constexpr size_t kElems = 512;  // elements per message

// Records are spread over chains of 256 rule numbers each (rec0 ... rec255), table entries one
// chain per table (tbl0...):
// the kernel rewrites the whole of a chain's rules at every commit that touches it, so no chain
// may grow with the number of clients.
inline std::string rec_chain(uint16_t num) { return "rec" + std::to_string(num >> 8); }
inline std::string tbl_chain(uint16_t tbl) { return "tbl" + std::to_string(tbl); }
// The number after a chain name's prefix, or -1.
inline long chain_number(const std::string& name, const char* prefix) {
    const size_t n = strlen(prefix);
    if (name.size() <= n || name.compare(0, n, prefix) != 0) return -1;
    if (!std::all_of(name.begin() + n, name.end(), ::isdigit) || name.size() - n > 6) return -1;
    return std::stol(name.substr(n));
}
constexpr const char* kCtChain = "ct";
constexpr const char* kSetsOn = "sets_on";
constexpr const char* kEnabled = "enabled";
constexpr const char* kConfig = "config";
constexpr const char* kStates = "states";
constexpr const char* kTcpUdp = "tcpudp";
constexpr const char* kLt8 = "lt8";
constexpr const char* kEq8 = "eq8";
constexpr uint32_t kConfigOnePass = 1;

inline void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t get_u64(const Bytes& b, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (off + i < b.size() ? b[off + i] : 0);
    return v;
}
inline uint32_t get_u32(const Bytes& b, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | (off + i < b.size() ? b[off + i] : 0);
    return v;
}

inline std::string run_chain(uint32_t r) { return "fold" + std::to_string(r); }
inline std::string run_map(uint32_t r, bool src, bool counters) {
    return run_chain(r) + (src ? "s" : "d") + (counters ? "c" : "");
}
inline std::string state_chain(uint32_t tag) { return "state" + std::to_string(tag); }
inline std::string table_map_name(uint16_t t) { return "t" + std::to_string(t); }

inline Element key_elem(Bytes k) {
    Element e;
    e.key = std::move(k);
    return e;
}

inline uint32_t prefix_mask(int len) {
    return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1);
}

inline bool has_opcode(const std::vector<uint8_t>& rec, uint8_t op) {
    RuleView v = rule_view_decode(rec);
    for (const RuleInsn& in : v)
        if (in.opcode == op) return true;
    return false;
}

// The user data of a rule of a segment: whose execution it is (kOwnLinear: a rule's, kOwnEntry: a
// run's entry, kOwnLink: the segment's goto to the next).
inline UserData owner_data(uint8_t kind, uint64_t id, const Bytes& extra = {}) {
    Bytes v{kind};
    put_u64(v, id);
    v.insert(v.end(), extra.begin(), extra.end());
    return {UdataItem{kItemOwner, v}};
}

}  // namespace nft_plane_int

// One batch being built, and what to do with the handles the kernel gives its new rules.
class NftDataPlane::Plan {
public:
    explicit Plan(nft::Session& s) : b(s) {}
    nft::Batch b;
    std::vector<std::pair<size_t, std::function<void(uint64_t)>>> sinks;
    std::set<uint32_t> entries;  // runs whose entry rule is written again before the commit

    void rule(std::string_view chain, const std::vector<nft::Expr>& e, const nft::UserData& ud,
              nft::Position pos, std::function<void(uint64_t)> sink) {
        size_t i = b.add_rule(chain, e, ud, pos, static_cast<bool>(sink));
        if (sink) sinks.emplace_back(i, std::move(sink));
    }
    void elements(std::string_view set, nft::MapData data, const std::vector<nft::Element>& els) {
        for (size_t i = 0; i < els.size(); i += nft_plane_int::kElems) {
            std::vector<nft::Element> part(els.begin() + i,
                                           els.begin() + std::min(els.size(), i + nft_plane_int::kElems));
            b.add_elements(set, data, part);
        }
    }
    void del_elements(std::string_view set, const std::vector<nft::Element>& els) {
        for (size_t i = 0; i < els.size(); i += nft_plane_int::kElems) {
            std::vector<nft::Element> part(els.begin() + i,
                                           els.begin() + std::min(els.size(), i + nft_plane_int::kElems));
            b.del_elements(set, std::span<const nft::Element>(part));
        }
    }
};

}  // namespace trelk
