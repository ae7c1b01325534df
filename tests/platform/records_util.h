// Small builders for kernel records in the platform tests: rules from instruction words,
// and readers of a rule dump.
#pragma once

#include "platform/records.h"
#include "platform/sim/host.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace rec {

// An instruction's header word.
inline uint32_t insn(uint8_t op, uint8_t len, uint16_t arg1 = 0) {
    return uint32_t(op) | uint32_t(len) << 8 | uint32_t(arg1) << 16;
}

// An IPv4 address as the data word that holds it in network order.
inline uint32_t ip(const char* a) { return inet_addr(a); }

// A (lo, hi) pair of a port list word.
inline uint32_t range(uint16_t lo, uint16_t hi) { return uint32_t(lo) | uint32_t(hi) << 16; }

// A rule record: the 36-byte header with these fields, then the words.
inline std::vector<uint8_t> rule(uint16_t num, uint8_t set, uint16_t act_ofs,
                                 std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> r(IPFW_RULE_HEADER + 4 * words.size(), 0);
    rec_put<uint16_t>(r.data(), 8, act_ofs);
    rec_put<uint16_t>(r.data(), 10, static_cast<uint16_t>(words.size()));
    rec_put<uint16_t>(r.data(), 12, num);
    r[14] = set;
    size_t off = IPFW_RULE_HEADER;
    for (uint32_t w : words) {
        rec_put<uint32_t>(r.data(), off, w);
        off += 4;
    }
    return r;
}

// IP_FW_ADD; the record is updated with what the kernel wrote back. K is anything with the
// kernel channel's calls: a SimHost, a KernelModel.
template <class K>
int add(K& h, std::vector<uint8_t>& r) {
    socklen_t len = static_cast<socklen_t>(r.size());
    return h.get(IP_FW_ADD, r.data(), &len);
}

template <class K>
int add(K& h, std::vector<uint8_t>&& r) {
    return add(h, r);
}

struct Entry {
    uint16_t rulenum;
    uint8_t set;
    uint64_t pcnt;
    uint64_t bcnt;
    uint32_t next_rule;
    bool operator==(const Entry&) const = default;
};

// Walks a dump of len bytes into its records.
inline std::vector<Entry> walk(const uint8_t* p, size_t len) {
    std::vector<Entry> out;
    size_t off = 0;
    while (off + IPFW_RULE_HEADER <= len) {
        uint16_t cmd_len = rec_get<uint16_t>(p, off + 10);
        out.push_back({rec_get<uint16_t>(p, off + 12), p[off + 14], rec_get<uint64_t>(p, off + 16),
                       rec_get<uint64_t>(p, off + 24), rec_get<uint32_t>(p, off + 4)});
        off += ipfw_rulesize(cmd_len);
    }
    return out;
}

// The whole static rule list through IP_FW_GET.
template <class K>
std::vector<Entry> dump(K& h) {
    std::vector<uint8_t> buf(1 << 20);
    socklen_t len = static_cast<socklen_t>(buf.size());
    if (h.get(IP_FW_GET, buf.data(), &len) != 0) return {};
    return walk(buf.data(), len);
}

// (rulenum, set) of every rule in kernel order.
template <class K>
std::vector<std::pair<int, int>> numbers(K& h) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : dump(h)) out.emplace_back(e.rulenum, e.set);
    return out;
}

// The daemon's rule "add N set S pipe P ip from A to any".
inline std::vector<uint8_t> pipe_from(uint16_t num, uint8_t set, uint16_t pipe, const char* a) {
    return rule(num, set, 2, {insn(O_IP_SRC, 2), ip(a), insn(O_PIPE, 1, pipe)});
}

inline std::vector<uint8_t> count_all(uint16_t num, uint8_t set = 0) {
    return rule(num, set, 0, {insn(O_COUNT, 1)});
}

}  // namespace rec
