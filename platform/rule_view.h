// One typed view of an ipfw2 rule record, and the one table of what each opcode is.
//
// A rule record is the 36-byte header of records.h followed by cmd_len instruction words.
// rule_view_decode reads the header and steps through the instructions without ever reading
// past the bytes it was given; a record that is cut short or holds an instruction of length 0
// or one that runs past its end yields a fault, with the instructions before it still in the
// view. rule_view_check then says whether the FreeBSD 7 kernel would take the record as a new
// rule (IP_FW_ADD): every instruction of the length its opcode allows, exactly one action and
// that one last. Everything that needs to know the shape of an opcode (the kernel model's
// checks, the matcher, the JSON decoder, the text listing, a translator to another firewall)
// reads it from opcode_table, so there is one place to change; everything that reads a record
// reads it through this file (rule_header_read for the header, a view or its RuleInsns range
// for the instructions, rule_dump_each / rule_view_dump for a dump), so there is one decoder.
//
// A view does not own the bytes: it points into the caller's buffer, which must outlive it.
// Plain data and pure functions: no locks, no state, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/records.h"

namespace trelk {

// ---------------------------------------------------------------------------------------------
// The opcode table.

// How long an instruction of an opcode may be, in 32-bit words, its header word included.
enum class LenRule : uint8_t {
    exact,  // exactly min words
    range,  // from min to max words
    check,  // the row's check function decides, from the length and arg1
    never,  // no length: the kernel refuses the opcode in a rule
};

struct OpcodeInfo {
    const char* name;  // "O_IP_SRC"; null for a number that is no opcode
    LenRule rule;
    uint8_t min;                                 // exact: the length; range: the least
    uint8_t max;                                 // exact: the length; range: the most
    bool (*check)(unsigned len, uint16_t arg1);  // LenRule::check only, else null
    bool action;  // ends the rule's evaluation; the kernel wants exactly one, last
};

namespace opcode_rows {
constexpr OpcodeInfo exact(const char* n, uint8_t len, bool action = false) {
    return {n, LenRule::exact, len, len, nullptr, action};
}
constexpr OpcodeInfo range(const char* n, uint8_t lo, uint8_t hi) {
    return {n, LenRule::range, lo, hi, nullptr, false};
}
constexpr OpcodeInfo check(const char* n, bool (*f)(unsigned, uint16_t)) {
    return {n, LenRule::check, 0, 0, f, false};
}
constexpr OpcodeInfo never(const char* n, bool action = false) {
    return {n, LenRule::never, 0, 0, nullptr, action};
}
// Address/mask pairs after the header word, at most 15 of them.
constexpr bool ip_pairs(unsigned len, uint16_t) { return (len & 1) && len <= 31; }
// A set of arg1 addresses: the base word and one bit per address.
constexpr bool ip_set(unsigned len, uint16_t arg1) {
    return arg1 != 0 && arg1 <= 256 && len == 2u + (arg1 + 31u) / 32u;
}
// A lookup table number in arg1, an optional value word.
constexpr bool lookup(unsigned len, uint16_t arg1) {
    return arg1 < IPFW_TABLES_MAX && (len == 1 || len == 2);
}
// IPv6 address/mask pairs, eight words each, at least one.
constexpr bool ip6_pairs(unsigned len, uint16_t) { return (len & 1) && len >= 9; }
// arg1 flow labels, one word each.
constexpr bool flow6(unsigned len, uint16_t arg1) { return len == 2u + arg1; }
}  // namespace opcode_rows

// Indexed by opcode. The lengths are the FreeBSD 7 kernel's: what it accepts in IP_FW_ADD.
inline constexpr std::array<OpcodeInfo, O_LAST_OPCODE> opcode_table = [] {
    using namespace opcode_rows;
    constexpr uint8_t ins_if = F_INSN_SIZE(ipfw_insn_if), ins_mac = F_INSN_SIZE(ipfw_insn_mac);
    return std::array<OpcodeInfo, O_LAST_OPCODE>{{
        range("O_NOP", 1, 31),  // a comment's text in the words after the header
        exact("O_IP_SRC", 2),
        check("O_IP_SRC_MASK", ip_pairs),
        exact("O_IP_SRC_ME", 1),
        check("O_IP_SRC_SET", ip_set),
        exact("O_IP_DST", 2),
        check("O_IP_DST_MASK", ip_pairs),
        exact("O_IP_DST_ME", 1),
        check("O_IP_DST_SET", ip_set),
        range("O_IP_SRCPORT", 2, 31),
        range("O_IP_DSTPORT", 2, 31),
        exact("O_PROTO", 1),
        exact("O_MACADDR2", ins_mac),
        range("O_MAC_TYPE", 2, 31),
        exact("O_LAYER2", 1),
        exact("O_IN", 1),
        exact("O_FRAG", 1),
        exact("O_RECV", ins_if),
        exact("O_XMIT", ins_if),
        exact("O_VIA", ins_if),
        exact("O_IPOPT", 1),
        range("O_IPLEN", 1, 31),  // arg1 alone, or (lo, hi) pairs
        range("O_IPID", 1, 31),
        exact("O_IPTOS", 1),
        exact("O_IPPRECEDENCE", 1),
        range("O_IPTTL", 1, 31),
        exact("O_IPVER", 1),
        exact("O_UID", 2),
        exact("O_GID", 2),
        exact("O_ESTAB", 1),
        exact("O_TCPFLAGS", 1),
        exact("O_TCPWIN", 1),
        exact("O_TCPSEQ", 2),
        exact("O_TCPACK", 2),
        exact("O_ICMPTYPE", 2),
        exact("O_TCPOPTS", 1),
        exact("O_VERREVPATH", 1),
        exact("O_VERSRCREACH", 1),
        exact("O_PROBE_STATE", 1),
        exact("O_KEEP_STATE", 1),
        exact("O_LIMIT", F_INSN_SIZE(ipfw_insn_limit)),
        never("O_LIMIT_PARENT"),  // a kind of dynamic rule, never in a static one
        exact("O_LOG", F_INSN_SIZE(ipfw_insn_log)),
        exact("O_PROB", 2),
        exact("O_CHECK_STATE", 1, true),
        exact("O_ACCEPT", 1, true),
        exact("O_DENY", 1, true),
        exact("O_REJECT", 1, true),
        exact("O_COUNT", 1, true),
        exact("O_SKIPTO", 1, true),
        exact("O_PIPE", 1, true),
        exact("O_QUEUE", 1, true),
        exact("O_DIVERT", 1, true),
        exact("O_TEE", 1, true),
        exact("O_FORWARD_IP", F_INSN_SIZE(ipfw_insn_sa), true),
        never("O_FORWARD_MAC", true),  // an action this kernel does not carry out
        exact("O_NAT", F_INSN_SIZE(ipfw_insn_nat), true),
        exact("O_IPSEC", 1),
        check("O_IP_SRC_LOOKUP", lookup),
        check("O_IP_DST_LOOKUP", lookup),
        exact("O_ANTISPOOF", 1),
        exact("O_JAIL", 2),
        exact("O_ALTQ", F_INSN_SIZE(ipfw_insn_altq)),
        exact("O_DIVERTED", 1),
        range("O_TCPDATALEN", 1, 31),
        exact("O_IP6_SRC", 5),
        exact("O_IP6_SRC_ME", 1),
        check("O_IP6_SRC_MASK", ip6_pairs),
        exact("O_IP6_DST", 5),
        exact("O_IP6_DST_ME", 1),
        check("O_IP6_DST_MASK", ip6_pairs),
        check("O_FLOW6ID", flow6),
        exact("O_ICMP6TYPE", F_INSN_SIZE(ipfw_insn_icmp6)),
        exact("O_EXT_HDR", 1),
        exact("O_IP6", 1),
        exact("O_NETGRAPH", 1, true),
        exact("O_NGTEE", 1, true),
        exact("O_IP4", 1),
        exact("O_UNREACH6", 1, true),
        exact("O_TAG", 1),
        range("O_TAGGED", 1, 31),
        exact("O_SETFIB", 1, true),
        exact("O_FIB", 1),
    }};
}();

// Every opcode has its row.
static_assert([] {
    for (const OpcodeInfo& i : opcode_table)
        if (i.name == nullptr) return false;
    return true;
}());
// And the rows stand in the kernel's order.
static_assert(std::string_view(opcode_table[O_IP_SRC].name) == "O_IP_SRC" &&
              std::string_view(opcode_table[O_LOG].name) == "O_LOG" &&
              std::string_view(opcode_table[O_PIPE].name) == "O_PIPE" &&
              std::string_view(opcode_table[O_IP6_SRC].name) == "O_IP6_SRC" &&
              std::string_view(opcode_table[O_FIB].name) == "O_FIB");

// The row of every number beyond the table: no name, never in a rule.
inline constexpr OpcodeInfo opcode_unknown = opcode_rows::never(nullptr);

constexpr const OpcodeInfo& opcode_info(unsigned op) {
    return op < opcode_table.size() ? opcode_table[op] : opcode_unknown;
}

// Whether the kernel takes an instruction of this opcode, length (words) and arg1.
constexpr bool opcode_len_ok(unsigned op, unsigned len, uint16_t arg1) {
    const OpcodeInfo& i = opcode_info(op);
    switch (i.rule) {
    case LenRule::exact:
        return len == i.min;
    case LenRule::range:
        return len >= i.min && len <= i.max;
    case LenRule::check:
        return i.check(len, arg1);
    case LenRule::never:
        return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The view.

// One instruction as it stands in a record.
struct RuleInsn {
    uint8_t opcode = 0;
    uint8_t flags = 0;  // F_NOT and F_OR as in the length byte
    uint8_t len = 0;    // words, header included
    uint16_t arg1 = 0;
    uint16_t word = 0;                 // words from the first instruction: compare with act_ofs
    std::span<const uint8_t> bytes;    // the whole instruction, header word first
    std::span<const uint8_t> operand;  // the words after the header word

    // Where the instruction starts in its record, in bytes from the record's first byte.
    size_t offset() const { return IPFW_RULE_HEADER + 4u * word; }
    bool negated() const { return (flags & F_NOT) != 0; }
    bool ored() const { return (flags & F_OR) != 0; }
    const OpcodeInfo& info() const { return opcode_info(opcode); }
    const char* name() const { return info().name; }  // null for a number that is no opcode
    bool is_action() const { return info().action; }

    size_t operand_words() const { return operand.size() / 4; }
    // Operand word i (0 is the word after the header), as stored (little-endian); 0 past the end.
    uint32_t u32(size_t i) const {
        return 4 * i + 4 <= operand.size() ? rec_get<uint32_t>(operand.data(), 4 * i) : 0;
    }
    // Operand half-word i (a (lo, hi) pair is u16(2k), u16(2k + 1)); 0 past the end.
    uint16_t u16(size_t i) const {
        return 2 * i + 2 <= operand.size() ? rec_get<uint16_t>(operand.data(), 2 * i) : 0;
    }
    // The whole instruction as one of the layouts of records.h (ipfw_insn_if, ipfw_insn_sa...),
    // when it is at least that long.
    template <class T>
    std::optional<T> as() const {
        if (bytes.size() < sizeof(T)) return std::nullopt;
        T v;
        std::memcpy(&v, bytes.data(), sizeof v);
        return v;
    }
};

struct RuleHeader {
    uint32_t next_rule = 0;  // in a dump: the mask of disabled sets
    uint16_t act_ofs = 0;    // words before the action part
    uint16_t cmd_len = 0;    // instruction words
    uint16_t rulenum = 0;
    uint8_t set = 0;
    uint8_t pad = 0;  // the compiler's mark of a rule given options but no body
    uint64_t pcnt = 0;
    uint64_t bcnt = 0;
    uint32_t timestamp = 0;
};

// What is wrong with a record, first problem first. The first four come from decoding, the
// rest from rule_view_check.
enum class RuleFault : uint8_t {
    none,
    short_header,     // fewer bytes than the header
    short_record,     // fewer bytes than cmd_len words need
    zero_length,      // an instruction of length 0
    overrun,          // an instruction longer than the words left
    size_mismatch,    // (check) more bytes than the header and cmd_len words
    no_instruction,   // (check) cmd_len 0
    act_ofs,          // (check) act_ofs not below cmd_len
    rulenum,          // (check) the default rule's number
    set,              // (check) a set number past the reserved set 31
    bad_length,       // (check) an instruction of a length (or arg1) its opcode does not allow
    no_action,        // (check) no action
    action_not_last,  // (check) an instruction after the action, or a second action
};

const char* rule_fault_text(RuleFault f);  // "instruction of length 0" ...

class RuleView;
RuleView rule_view_decode(std::span<const uint8_t> rec);
inline std::optional<RuleInsn> rule_log(const uint8_t* rec, size_t size);

// Steps through the whole instructions of a decoded record (RuleView and RuleInsns hand them
// out). Inline, and allocating nothing: the matcher reads every instruction of the chain
// through one, per packet.
class RuleInsnIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RuleInsn;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = RuleInsn;

    RuleInsnIterator() = default;
    RuleInsn operator*() const {
        const uint8_t* p = base_ + off_;
        RuleInsn in;
        in.opcode = p[offsetof(ipfw_insn, opcode)];
        in.flags = p[offsetof(ipfw_insn, len)] & (F_NOT | F_OR);
        in.len = static_cast<uint8_t>(F_LEN(p[offsetof(ipfw_insn, len)]));
        in.arg1 = rec_get<uint16_t>(p, offsetof(ipfw_insn, arg1));
        in.word = static_cast<uint16_t>((off_ - IPFW_RULE_HEADER) / 4);
        in.bytes = std::span<const uint8_t>(p, 4u * in.len);
        in.operand = in.bytes.subspan(sizeof(ipfw_insn));
        return in;
    }
    RuleInsnIterator& operator++() {
        off_ += 4u * F_LEN(base_[off_ + offsetof(ipfw_insn, len)]);
        return *this;
    }
    RuleInsnIterator operator++(int) {
        RuleInsnIterator t = *this;
        ++*this;
        return t;
    }
    bool operator==(const RuleInsnIterator& o) const { return off_ == o.off_; }

private:
    friend class RuleView;
    friend class RuleInsns;
    friend RuleView rule_view_decode(std::span<const uint8_t> rec);
    friend std::optional<RuleInsn> rule_log(const uint8_t* rec, size_t size);
    RuleInsnIterator(const uint8_t* base, size_t off) : base_(base), off_(off) {}
    const uint8_t* base_ = nullptr;  // the record's first byte
    size_t off_ = 0;                 // of the instruction, from base_
};

// The whole instructions of a decoded record and nothing else, in two words: what a reader
// keeps that walks many rules many times (the matcher keeps one per rule of its chain). It
// points into the record's bytes, as the view it came from does.
class RuleInsns {
public:
    RuleInsns() = default;
    RuleInsnIterator begin() const { return {rec_, IPFW_RULE_HEADER}; }
    RuleInsnIterator end() const { return {rec_, end_}; }

private:
    friend class RuleView;
    RuleInsns(const uint8_t* rec, uint32_t end) : rec_(rec), end_(end) {}
    const uint8_t* rec_ = nullptr;
    uint32_t end_ = IPFW_RULE_HEADER;  // byte offset behind the last whole instruction
};

class RuleView {
public:
    using iterator = RuleInsnIterator;

    RuleHeader header;
    RuleFault fault = RuleFault::short_header;
    // When an instruction's length is 0 or runs past the end: that instruction, with only its
    // header word in bytes and no operand. Decoding stopped there.
    std::optional<RuleInsn> broken;

    bool ok() const { return fault == RuleFault::none; }
    // The record's bytes as given (not past header and cmd_len words).
    std::span<const uint8_t> record() const { return rec_; }
    // Bytes the record takes in a dump: the header and cmd_len words.
    size_t size() const { return ipfw_rulesize(header.cmd_len); }

    // The whole instructions, in record order (on a fault: those before it).
    iterator begin() const { return iterator(rec_.data(), IPFW_RULE_HEADER); }
    iterator end() const { return iterator(rec_.data(), end_); }
    RuleInsns instructions() const { return {rec_.data(), static_cast<uint32_t>(end_)}; }
    size_t count() const { return count_; }
    std::vector<RuleInsn> insns() const { return {begin(), end()}; }
    // The action part: from the first instruction at or after act_ofs words.
    iterator action_part() const;
    // The last whole instruction when it is an action.
    std::optional<RuleInsn> action() const;
    // The log instruction that opens the action part, whole; its budget is the one zeroing
    // refills and a dump reports. Read where the kernel reads it, act_ofs words in, not walked
    // to.
    std::optional<RuleInsn> log() const;

private:
    friend RuleView rule_view_decode(std::span<const uint8_t> rec);
    std::span<const uint8_t> rec_;
    size_t end_ = IPFW_RULE_HEADER;  // byte offset behind the last whole instruction
    size_t count_ = 0;
    size_t last_ = 0;  // byte offset of the last whole instruction (0: none)
};

// The header of the record at rec, whose first IPFW_RULE_HEADER bytes the caller has made sure
// are there. The one reader of header fields: rule_view_decode starts with it, and readers that
// want the header alone (a walk over a long dump) take it without the instructions.
inline RuleHeader rule_header_read(const uint8_t* rec) {
    RuleHeader h;
    h.next_rule = rec_get<uint32_t>(rec, IP_FW_OFF_NEXT_RULE);
    h.act_ofs = rec_get<uint16_t>(rec, IP_FW_OFF_ACT_OFS);
    h.cmd_len = rec_get<uint16_t>(rec, IP_FW_OFF_CMD_LEN);
    h.rulenum = rec_get<uint16_t>(rec, IP_FW_OFF_RULENUM);
    h.set = rec[IP_FW_OFF_SET];
    h.pad = rec[IP_FW_OFF_PAD];
    h.pcnt = rec_get<uint64_t>(rec, IP_FW_OFF_PCNT);
    h.bcnt = rec_get<uint64_t>(rec, IP_FW_OFF_BCNT);
    h.timestamp = rec_get<uint32_t>(rec, IP_FW_OFF_TIMESTAMP);
    return h;
}

// Decodes one record at the start of rec; bytes after its cmd_len words are not looked at.
RuleView rule_view_decode(std::span<const uint8_t> rec);

// The kernel's checks of a rule handed to IP_FW_ADD in exactly `size` bytes (the view's record
// must be those bytes): none when it would take it, else the first problem.
RuleFault rule_view_check(const RuleView& v, size_t size);

// The log instruction that opens the action part of the record of `size` bytes at rec
// (RuleView::log): the one act_ofs words in, whole. It reads act_ofs and that instruction only,
// inline: the kernel model asks for it for every rule of every dump, the data plane for every
// rule it takes.
inline std::optional<RuleInsn> rule_log(const uint8_t* rec, size_t size) {
    if (size < IPFW_RULE_HEADER) return std::nullopt;
    const size_t off = IPFW_RULE_HEADER + 4u * rule_header_read(rec).act_ofs;
    if (off + sizeof(ipfw_insn_log) > size || rec[off + offsetof(ipfw_insn, opcode)] != O_LOG)
        return std::nullopt;
    RuleInsn in = *RuleInsnIterator(rec, off);
    if (off + in.bytes.size() > size || !in.as<ipfw_insn_log>()) return std::nullopt;
    return in;
}

// Its byte offset in the record, or 0 when the record has none.
inline size_t ipfw_rule_log_offset(const uint8_t* rec, size_t size) {
    std::optional<RuleInsn> log = rule_log(rec, size);
    return log ? log->offset() : 0;
}

// The static rules of an IP_FW_GET or IP_FW_GET_RANGE answer: record after record up to and
// including the default rule, never past the end of dump; a record that does not fit whole
// ends the walk (the dynamic rules that may follow are not rules of this kind). each is called
// with every record's bytes and header in turn, for a reader that wants only a little of each
// (a counter readout of a long chain); rule_view_dump decodes them whole.
template <class F>
void rule_dump_each(std::span<const uint8_t> dump, F&& each) {
    size_t off = 0;
    while (off + IPFW_RULE_HEADER <= dump.size()) {
        const RuleHeader h = rule_header_read(dump.data() + off);
        const size_t size = ipfw_rulesize(h.cmd_len);
        if (size > dump.size() - off) break;
        each(dump.subspan(off, size), h);
        off += size;
        if (h.rulenum == IPFW_DEFAULT_RULE) break;
    }
}
std::vector<RuleView> rule_view_dump(std::span<const uint8_t> dump);

}  // namespace trelk
