// Decoding and checking rule records through the opcode table.
#include "platform/rule_view.h"

#include <algorithm>

namespace trelk {

// When act_ofs points inside an instruction, the walk stops at the next one: with instructions at
// words 0, 2 and 3, an act_ofs of 1 gives the one at word 2. It gives end() when no whole
// instruction starts that far in.
RuleView::iterator RuleView::action_part() const {
    auto it = begin();
    while (it != end() && (*it).word < header.act_ofs) ++it;
    return it;
}

// Decoding left the offset of the last whole instruction in last_, so nothing is walked. With no
// instruction last_ is 0, which lies in the header, hence the count test first.
std::optional<RuleInsn> RuleView::action() const {
    if (count_ == 0) return std::nullopt;
    RuleInsn last = *iterator(rec_.data(), last_);
    if (!last.is_action()) return std::nullopt;
    return last;
}

std::optional<RuleInsn> RuleView::log() const { return rule_log(rec_.data(), rec_.size()); }

RuleView rule_view_decode(std::span<const uint8_t> rec) {
    RuleView v;
    if (rec.size() < IPFW_RULE_HEADER) {
        // The header stays zeroed and end_ keeps its initial value, so begin() equals end() and a
        // loop over this view reads nothing.
        v.fault = RuleFault::short_header;
        v.rec_ = rec;
        return v;
    }
    const uint8_t* r = rec.data();
    v.header = rule_header_read(r);
    const RuleHeader& h = v.header;

    const size_t whole = ipfw_rulesize(h.cmd_len);
    const size_t avail = std::min(rec.size(), whole);
    v.rec_ = rec.first(avail);
    v.fault = RuleFault::none;
    size_t off = IPFW_RULE_HEADER;
    // A tail of one to three bytes holds no header word; it ends the loop without setting broken.
    while (off + sizeof(ipfw_insn) <= avail) {
        unsigned len = F_LEN(r[off + offsetof(ipfw_insn, len)]);
        // A length of 0 would leave off where it is and the loop would never end.
        if (len == 0 || off + 4u * len > avail) {
            // With cmd_len 3 the record needs 48 bytes. A two-word instruction at offset 44 would
            // end at 52, an overrun whatever was given; one at 40 fits, but is short_record if
            // only 44 bytes came.
            v.fault = len == 0                 ? RuleFault::zero_length
                      : off + 4u * len > whole ? RuleFault::overrun
                                               : RuleFault::short_record;
            // Only the header word of this one can be read.
            RuleInsn b = *RuleInsnIterator(r, off);
            b.len = static_cast<uint8_t>(len);
            b.bytes = std::span<const uint8_t>(r + off, sizeof(ipfw_insn));
            b.operand = {};
            v.broken = b;
            break;
        }
        v.last_ = off;
        v.count_++;
        off += 4u * len;
    }
    v.end_ = off;
    // A cut between two instructions passes the loop unnoticed and is caught here.
    if (v.fault == RuleFault::none && avail < whole) v.fault = RuleFault::short_record;
    return v;
}

// The order of the tests is the kernel's; every failure is the same refusal there (EINVAL),
// so only whether there is one matters to it.
RuleFault rule_view_check(const RuleView& v, size_t size) {
    if (v.fault == RuleFault::short_header) return RuleFault::short_header;
    const RuleHeader& h = v.header;
    if (size < v.size()) return RuleFault::short_record;
    if (size > v.size()) return RuleFault::size_mismatch;
    if (h.cmd_len == 0) return RuleFault::no_instruction;
    if (h.act_ofs >= h.cmd_len) return RuleFault::act_ofs;
    if (h.rulenum > IPFW_DEFAULT_RULE - 1) return RuleFault::rulenum;
    if (h.set > RESVD_SET) return RuleFault::set;
    bool have_action = false;
    for (RuleInsn in : v) {
        if (!opcode_len_ok(in.opcode, in.len, in.arg1)) return RuleFault::bad_length;
        if (in.is_action()) {
            bool last = IPFW_RULE_HEADER + 4u * (in.word + in.len) == v.size();
            if (have_action || !last) return RuleFault::action_not_last;
            have_action = true;
        }
    }
    // Decoding faults come after the loop, so a bad length in an earlier whole instruction is
    // reported before a zero length behind it.
    if (v.fault != RuleFault::none) return v.fault;
    return have_action ? RuleFault::none : RuleFault::no_action;
}

// The views point into dump, which must outlive them. A record with a broken instruction is still
// listed, with its fault set.
std::vector<RuleView> rule_view_dump(std::span<const uint8_t> dump) {
    std::vector<RuleView> out;
    rule_dump_each(dump, [&out](std::span<const uint8_t> rec, const RuleHeader&) {
        out.push_back(rule_view_decode(rec));
    });
    return out;
}

const char* rule_fault_text(RuleFault f) {
    switch (f) {
    case RuleFault::none:
        return "no fault";
    case RuleFault::short_header:
        return "shorter than a rule header";
    case RuleFault::short_record:
        return "shorter than its instruction words";
    case RuleFault::zero_length:
        return "an instruction of length 0";
    case RuleFault::overrun:
        return "an instruction runs past the end of the rule";
    case RuleFault::size_mismatch:
        return "longer than its instruction words";
    case RuleFault::no_instruction:
        return "no instruction";
    case RuleFault::act_ofs:
        return "the action part begins past the end";
    case RuleFault::rulenum:
        return "the default rule's number";
    case RuleFault::set:
        return "a set past the reserved set";
    case RuleFault::bad_length:
        return "an instruction of a length its opcode does not allow";
    case RuleFault::no_action:
        return "no action";
    case RuleFault::action_not_last:
        return "the action is not the last instruction";
    }
    return "unknown fault";
}

}  // namespace trelk
