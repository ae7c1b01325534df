// The rule record while one "add" line is compiled: the rule header, the action part, and the
// instruction words of the rule body in the order the line gives them; the or-joins and
// negations between them; the size limit; and the assembly into the order the kernel checks
// a rule in. The rule compiler (compile.cpp, compile_options.cpp) is its only user; the
// operand parsers (operands_int.h) write into the slot it hands them.
//
// One builder per "add" line, made by add and gone with it: nothing of one rule is left for the
// next.
//
// The slot is where the next instruction goes. A parser writes an instruction there (opcode,
// length bits, arg1, data words); a slot whose length bits are 0 holds none, and the next
// operand writes into the same place. Moving on clears only the next slot's header word: the
// data words behind it are whatever the buffers were cleared to at reset, or what an operand
// that was then left out wrote there. The records are built on that, so keep it.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/records.h"

namespace trelk {

// A one-word instruction in `cmd`: a negation or or-flag already in the slot, or in `flags`,
// survives.
void fill_cmd(ipfw_insn* cmd, int opcode, int flags, uint16_t arg);

class RuleBuilder {
public:
    RuleBuilder() = default;
    // The slot and the marks point into the builder's own buffers.
    RuleBuilder(const RuleBuilder&) = delete;
    RuleBuilder& operator=(const RuleBuilder&) = delete;

    // A rule holds at most this many words, header included.
    static constexpr int rule_words = 255;
    static constexpr int header_words = sizeof(ip_fw) / 4;

    // Instructions the line may give among the others that the kernel wants at fixed places:
    // the state instruction (keep-state, limit) last among the matches, behind a state probe
    // at the start; log, altq and tag in the action part, in this order.
    enum class Moved { state, log, altq, tag };

    // Starts a new rule: header, body and action cleared, nothing kept or moved, probability 1.
    void reset();

    ip_fw& header() { return *reinterpret_cast<ip_fw*>(record_); }
    void set_match_prob(double p) { match_prob_ = p; }

    // The action, written in place by the action stage.
    ipfw_insn* action() { return reinterpret_cast<ipfw_insn*>(action_); }

    // ---- The slot.
    ipfw_insn* slot() const { return slot_; }
    template <class T>
    T* slot_as() const {
        return reinterpret_cast<T*>(slot_);
    }
    bool slot_empty() const { return F_LEN(slot_->len) == 0; }

    // A one-word instruction in the slot (fill_cmd).
    void put(int opcode, int flags, uint16_t arg) { fill_cmd(slot_, opcode, flags, arg); }
    // An instruction of `words` words in the slot; its data words are the caller's to write.
    // F_NOT and F_OR stay as they are.
    void start(int opcode, unsigned words) {
        slot_->opcode = static_cast<uint8_t>(opcode);
        slot_->len = static_cast<uint8_t>((slot_->len & (F_NOT | F_OR)) | (words & F_LEN_MASK));
    }

    // ---- Negation and or-blocks.
    // "not": the instruction written next into the slot is negated. Fatal 64 when the slot
    // is negated already.
    void negate();
    // "out" is "not in": the negation the slot has is turned round.
    void flip_negation() { slot_->len ^= F_NOT; }
    // The last instruction kept, to which an "or" applies; none when a block opens or
    // closes, and when the options begin.
    bool has_last() const { return last_ != nullptr; }
    void join_last_with_next() { last_->len |= F_OR; }
    void forget_last() { last_ = nullptr; }

    // ---- Moving on.
    // Behind the slot's instruction: it becomes the one "or" applies to.
    void keep() {
        last_ = slot_;
        advance();
    }
    // Behind the slot's instruction without making it the one "or" applies to. Fatal 65
    // "rule too long" when the body would leave its buffer.
    void advance();
    // No instruction in the slot: a negation written before it lapses with it.
    void lapse() { slot_->len = 0; }
    void keep_or_lapse() {
        if (!slot_empty())
            keep();
        else
            lapse();
    }

    // The slot holds one of the moved instructions.
    void mark(Moved which) { moved_[static_cast<int>(which)] = slot_; }
    bool marked(Moved which) const { return moved_[static_cast<int>(which)] != nullptr; }

    // Where the rule body begins, and whether anything was kept since.
    void begin_body() { body_start_ = slot_; }
    bool body_empty() const { return slot_ == body_start_; }

    // ---- Assembly.
    struct Record {
        ip_fw* rule;
        socklen_t len;  // bytes: the header and cmd_len words
    };
    // The record in the kernel's order: probability, state probe, the matches, the state
    // instruction (act_ofs ends here), log, altq, tag, the action. Fatal 65 "rule too long"
    // when it needs more than rule_words words; nothing is written then.
    Record assemble();

private:
    // Behind its rule_words words the body keeps room for one more instruction (at most 63
    // words), so an operand written at the very end is refused after it was parsed, never
    // written past memory.
    static constexpr int slack_words = F_LEN_MASK + 1;

    ipfw_insn* body_begin() { return reinterpret_cast<ipfw_insn*>(body_); }

    // The longest action is a forward address.
    static constexpr int action_words = 8;
    static_assert(F_INSN_SIZE(ipfw_insn_sa) <= action_words);

    alignas(8) uint32_t record_[rule_words] = {};
    alignas(8) uint32_t body_[rule_words + slack_words] = {};
    alignas(8) uint32_t action_[action_words] = {};

    ipfw_insn* slot_ = nullptr;
    ipfw_insn* last_ = nullptr;
    ipfw_insn* body_start_ = nullptr;
    ipfw_insn* moved_[4] = {};
    double match_prob_ = 1;
};

}  // namespace trelk
