// Small helpers for kernel records in the platform tests: operand words, adding a rule, the
// daemon's rules, and readers of a rule dump.
#pragma once

#include "platform/records.h"
#include "platform/sim/host.h"
#include "tests/support/rule_record.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

using namespace trelk;

namespace rec {

// Records come from the one builder of tests/support.
using rule_record::insn;
using rule_record::rule;
using rule_record::RuleRecord;

// An IPv4 address as the data word that holds it in network order.
inline uint32_t ip(const char* a) { return inet_addr(a); }

// A (lo, hi) pair of a port list word.
inline uint32_t range(uint16_t lo, uint16_t hi) { return uint32_t(lo) | uint32_t(hi) << 16; }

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
        const uint8_t* r = p + off;
        out.push_back({rec_get<uint16_t>(r, IP_FW_OFF_RULENUM), r[IP_FW_OFF_SET],
                       rec_get<uint64_t>(r, IP_FW_OFF_PCNT), rec_get<uint64_t>(r, IP_FW_OFF_BCNT),
                       rec_get<uint32_t>(r, IP_FW_OFF_NEXT_RULE)});
        off += ipfw_rulesize(rec_get<uint16_t>(r, IP_FW_OFF_CMD_LEN));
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
