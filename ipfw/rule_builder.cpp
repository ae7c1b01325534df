// The rule record under construction: see rule_builder.h.
#include "ipfw/rule_builder.h"

#include <cstring>

#include "ipfw/ipfw_int.h"

namespace trelk {

void fill_cmd(ipfw_insn* cmd, int opcode, int flags, uint16_t arg) {
    cmd->opcode = static_cast<uint8_t>(opcode);
    cmd->len = static_cast<uint8_t>(((cmd->len | flags) & (F_NOT | F_OR)) | 1);
    cmd->arg1 = arg;
}

void RuleBuilder::reset() {
    // Behind the header the assembly writes every word it sends, so only the header needs
    // clearing.
    memset(record_, 0, 4 * header_words);
    memset(body_, 0, sizeof body_);
    memset(action_, 0, sizeof action_);
    slot_ = body_begin();
    last_ = nullptr;
    body_start_ = slot_;
    for (ipfw_insn*& m : moved_) m = nullptr;
    match_prob_ = 1;
}

void RuleBuilder::negate() {
    if (slot_->len & F_NOT) ipfw_errx(EX_IPFW_USAGE, "double \"not\" not allowed\n");
    slot_->len |= F_NOT;
}

void RuleBuilder::advance() {
    slot_ += F_LEN(slot_->len);
    if (slot_ - body_begin() > rule_words) ipfw_errx(EX_IPFW_DATAERR, "rule too long");
    memset(slot_, 0, sizeof *slot_);
}

namespace {

// Copies one instruction and answers the position behind it.
uint32_t* copy_insn(uint32_t* dst, const ipfw_insn* src) {
    unsigned n = F_LEN(src->len);
    memcpy(dst, src, 4 * n);
    return dst + n;
}

// Instructions of the body that the assembly places itself.
bool is_moved(uint8_t opcode) {
    switch (opcode) {
    case O_LOG:
    case O_KEEP_STATE:
    case O_LIMIT:
    case O_ALTQ:
    case O_TAG:
        return true;
    default:
        return false;
    }
}

}  // namespace

RuleBuilder::Record RuleBuilder::assemble() {
    ipfw_insn* const state = moved_[static_cast<int>(Moved::state)];
    const bool with_prob = match_prob_ != 1;

    // Counted first, so that a rule too long for its buffer is refused before anything is
    // copied.
    unsigned total = 0;
    if (with_prob) total += F_INSN_SIZE(ipfw_insn_u32);
    if (state != nullptr) total += 1;
    for (ipfw_insn* src = body_begin(); src < slot_; src += F_LEN(src->len)) total += F_LEN(src->len);
    total += F_LEN(action()->len);
    if (total > rule_words - header_words) ipfw_errx(EX_IPFW_DATAERR, "rule too long");

    uint32_t* const start = record_ + header_words;
    uint32_t* dst = start;
    if (with_prob) {
        auto* p = reinterpret_cast<ipfw_insn_u32*>(dst);
        p->o.opcode = O_PROB;
        p->o.len = F_INSN_SIZE(ipfw_insn_u32);
        p->d[0] = static_cast<uint32_t>(static_cast<int32_t>(match_prob_ * 0x7fffffff));
        dst += F_INSN_SIZE(ipfw_insn_u32);
    }
    if (state != nullptr) {
        auto* p = reinterpret_cast<ipfw_insn*>(dst);
        p->opcode = O_PROBE_STATE;
        p->len = 1;
        p->arg1 = 0;
        dst += 1;
    }
    for (ipfw_insn* src = body_begin(); src < slot_; src += F_LEN(src->len))
        if (!is_moved(src->opcode)) dst = copy_insn(dst, src);
    if (state != nullptr) dst = copy_insn(dst, state);
    header().act_ofs = static_cast<uint16_t>(dst - start);
    for (Moved m : {Moved::log, Moved::altq, Moved::tag})
        if (ipfw_insn* insn = moved_[static_cast<int>(m)]) dst = copy_insn(dst, insn);
    dst = copy_insn(dst, action());
    header().cmd_len = static_cast<uint16_t>(dst - start);

    return {&header(),
            static_cast<socklen_t>(reinterpret_cast<char*>(dst) - reinterpret_cast<char*>(record_))};
}

}  // namespace trelk
