// The one builder of rule records for tests and benchmarks: a number, a set, the other header
// fields a test cares about and the instruction words, laid out as platform/records.h says a
// record is (the 36-byte header, then cmd_len words), so that no test writes header offsets of
// its own. Instructions come either as words (insn() gives the header word, so a test can also
// write one of a length its opcode does not allow) or one by one through add(), whose length
// follows from the operand words given.
//
// Plain values and pure functions, header only.
#pragma once

#include "platform/records.h"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

using namespace trelk;

namespace rule_record {

// An instruction's header word: opcode, length byte (words, header included, and F_NOT / F_OR)
// and arg1, as they lie in a record.
constexpr uint32_t insn(uint8_t opcode, uint8_t len, uint16_t arg1 = 0) {
    return uint32_t(opcode) | uint32_t(len) << 8 | uint32_t(arg1) << 16;
}

struct RuleRecord {
    uint16_t rulenum = 0;
    uint8_t set = 0;
    uint16_t act_ofs = 0;  // words before the action part
    uint8_t pad = 0;
    uint64_t pcnt = 0;
    uint64_t bcnt = 0;
    uint32_t timestamp = 0;
    uint32_t next_rule = 0;
    std::vector<uint32_t> words;  // the instruction words as stored; cmd_len is their number

    // Appends an instruction of 1 + operand.size() words.
    RuleRecord& add(uint8_t opcode, uint16_t arg1 = 0, std::initializer_list<uint32_t> operand = {},
                    uint8_t flags = 0) {
        words.push_back(insn(opcode, static_cast<uint8_t>((1 + operand.size()) | flags), arg1));
        words.insert(words.end(), operand);
        return *this;
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> r(ipfw_rulesize(static_cast<uint16_t>(words.size())), 0);
        rec_put<uint32_t>(r.data(), IP_FW_OFF_NEXT_RULE, next_rule);
        rec_put<uint16_t>(r.data(), IP_FW_OFF_ACT_OFS, act_ofs);
        rec_put<uint16_t>(r.data(), IP_FW_OFF_CMD_LEN, static_cast<uint16_t>(words.size()));
        rec_put<uint16_t>(r.data(), IP_FW_OFF_RULENUM, rulenum);
        r[IP_FW_OFF_SET] = set;
        r[IP_FW_OFF_PAD] = pad;
        rec_put<uint64_t>(r.data(), IP_FW_OFF_PCNT, pcnt);
        rec_put<uint64_t>(r.data(), IP_FW_OFF_BCNT, bcnt);
        rec_put<uint32_t>(r.data(), IP_FW_OFF_TIMESTAMP, timestamp);
        for (size_t i = 0; i < words.size(); ++i)
            rec_put<uint32_t>(r.data(), IPFW_RULE_HEADER + 4 * i, words[i]);
        return r;
    }
};

// The shape most tests want: number, set, act_ofs and the words.
inline std::vector<uint8_t> rule(uint16_t rulenum, uint8_t set, uint16_t act_ofs,
                                 std::vector<uint32_t> words) {
    RuleRecord r;
    r.rulenum = rulenum;
    r.set = set;
    r.act_ofs = act_ofs;
    r.words = std::move(words);
    return r.bytes();
}

// A pipe's record as the kernel model hands it to a data plane: its number, bw in bit/s, and a
// queue size in slots (or, with bytes, in bytes).
inline dn_pipe pipe_record(int32_t nr, int32_t bw, int32_t qsize = 0, bool bytes = false) {
    dn_pipe p{};
    p.pipe_nr = nr;
    p.bandwidth = bw;
    p.fs.qsize = qsize;
    if (bytes) p.fs.flags_fs |= DN_QSIZE_IS_BYTES;
    return p;
}

// Instruction words from the bytes of a record's instruction part (a golden row's hex, decoded),
// four to a word in record order.
inline std::vector<uint32_t> words_of(const std::vector<uint8_t>& insn_bytes) {
    std::vector<uint32_t> w(insn_bytes.size() / 4);
    for (size_t i = 0; i < w.size(); ++i) w[i] = rec_get<uint32_t>(insn_bytes.data(), 4 * i);
    return w;
}

}  // namespace rule_record
