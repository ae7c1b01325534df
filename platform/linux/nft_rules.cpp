// The translation of one ipfw2 rule into nftables rules. Each instruction becomes a formula over
// tests (a load into a register and one comparison that can be inverted); negations and
// or-blocks are worked out here into disjoint conjunctions, one nftables rule each.
#include "platform/linux/nft_rules.h"

#include "platform/records.h"
#include "platform/rule_view.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace trelk {

namespace nftplane {
namespace {

using namespace nft;

// More nftables rules than this for one ipfw rule is refused rather than built.
constexpr size_t kMaxConjunctions = 64;

constexpr uint8_t kNfprotoIpv4 = NFPROTO_IPV4, kNfprotoIpv6 = NFPROTO_IPV6;
constexpr int kIcmpMaxType = 18;        // types above it never match icmptypes, as in the kernel
constexpr uint16_t kRejectRst = 0x100;  // ICMP_REJECT_RST: reject with a TCP reset
// The static set of the two protocols that carry ports.
constexpr const char* kTcpUdpSet = "tcpudp";

// Carries the reason a rule cannot be translated from any depth up to translate_rule(), which
// catches it, clears the result and returns EINVAL.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& what) { throw Refusal(what); }

// Two digits for each byte. Test::identity() and masked() build their keys from this text, so
// different bytes must give different strings.
std::string hexs(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// A negated comparison is written as its opposite: not (x < 5) becomes x >= 5.
CmpOp inverse(CmpOp op) {
    switch (op) {
    case CmpOp::eq:
        return CmpOp::neq;
    case CmpOp::neq:
        return CmpOp::eq;
    case CmpOp::lt:
        return CmpOp::gte;
    case CmpOp::gte:
        return CmpOp::lt;
    case CmpOp::lte:
        return CmpOp::gt;
    case CmpOp::gt:
        return CmpOp::lte;
    }
    return op;
}

// One test: what is loaded (into r1, or r2 for a map's value) and one comparison of it.
struct Test {
    // cmp compares the loaded value with a, range asks whether it lies from a to b, and lookup
    // asks whether it is in the named set.
    enum class Kind { cmp, range, lookup } kind = Kind::cmp;
    std::vector<Expr> load;
    // Tests with the same text here must load the same value, because add_test() draws conclusions
    // between them. A masked load therefore has its mask in the text.
    std::string what;  // identity of the loaded value, for simplification
    Reg reg = Reg::r1;
    CmpOp op = CmpOp::eq;  // cmp: the comparison when not negated
    Bytes a, b;            // cmp data; range bounds
    std::string set;       // lookup
    bool neg = false;
    std::vector<RuleSet> sets;   // named sets the test reads
    // Filled only where the set's content is known, as for TCP and UDP. When it is empty,
    // add_test() concludes nothing from the lookup's content.
    std::vector<Bytes> members;  // lookup in a fixed set of the table: its elements

    // neg is left out, so that a test and its negation have the same identity and add_test() can
    // see that they contradict each other.
    std::string identity() const {
        return what + "|" + std::to_string(static_cast<int>(kind)) + "|" +
               std::to_string(static_cast<int>(op)) + "|" + hexs(a) + "|" + hexs(b) + "|" + set;
    }
    // The two forms add_test() can reason about: a field pinned to one value, and a field barred
    // from one value.
    bool positive_eq() const { return kind == Kind::cmp && op == CmpOp::eq && !neg; }
    bool negative_eq() const { return kind == Kind::cmp && op == CmpOp::eq && neg; }
    // Each test loads its value afresh, even if the one before it loaded the same. That lets tests
    // share registers and be dropped or replaced without harm to their neighbours.
    void emit(std::vector<Expr>& out) const {
        out.insert(out.end(), load.begin(), load.end());
        switch (kind) {
        case Kind::cmp:
            out.push_back(cmp(reg, neg ? inverse(op) : op, a));
            break;
        case Kind::range:
            out.push_back(range(reg, a, b, neg));
            break;
        case Kind::lookup:
            out.push_back(lookup(reg, set, neg));
            break;
        }
    }
};

using Conj = std::vector<Test>;
// A disjunction of pairwise disjoint conjunctions. No conjunction: false; one empty: true.
using Dnf = std::vector<Conj>;

// A conjunction without tests holds for every packet, while a list without conjunctions holds for
// none. emit_rules() writes one nftables rule for the first and nothing for the second, so the two
// must not be confused.
Dnf truth() { return {Conj{}}; }
Dnf falsity() { return {}; }
Dnf single(Test t) { return {Conj{std::move(t)}}; }

// Adds t to c; false when the conjunction can no longer hold.
bool add_test(Conj& c, const Test& t) {
    // Only tests on the same loaded value are compared with each other. The result is either a
    // contradiction, a test that is already implied, a stricter test in place of a looser one, or
    // a plain append.
    const std::string id = t.identity();
    for (auto it = c.begin(); it != c.end(); ++it) {
        if (it->what != t.what) continue;
        if (it->identity() == id) {
            if (it->neg == t.neg) return true;  // said already
            return false;                       // x and not x
        }
        // A field known to equal a value, and a fixed set it is looked up in.
        auto member = [](const Test& eq, const Test& in) {
            return std::find(in.members.begin(), in.members.end(), eq.a) != in.members.end();
        };
        // With l4proto == 6 known, a lookup in {6, 17} adds nothing and is dropped, while the
        // negated lookup makes the conjunction impossible.
        if (it->positive_eq() && t.kind == Test::Kind::lookup && !t.members.empty())
            return member(*it, t) != t.neg;  // implied (dropped), or impossible
        // The same pair in the other order: after a lookup in {6, 17}, l4proto == 6 takes the
        // lookup's place, and l4proto == 1 makes the conjunction impossible.
        if (t.positive_eq() && it->kind == Test::Kind::lookup && !it->members.empty()) {
            if (member(t, *it) == it->neg) return false;
            *it = t;
            return true;
        }
        // Two values of one field.
        if (it->positive_eq() && t.positive_eq()) return false;
        if (it->positive_eq() && t.negative_eq()) return true;  // implied by the equality
        if (it->negative_eq() && t.positive_eq()) {
            *it = t;  // the equality implies the inequality it replaces
            return true;
        }
    }
    // Nothing was concluded, so both tests stay. A contradiction missed here, say between two
    // ranges, costs an nftables rule that never matches but does not change the meaning.
    c.push_back(t);
    return true;
}

void check_size(const Dnf& d) {
    // Conjunctions multiply: two or-blocks of ten alternatives each can give a hundred. Refusing
    // early bounds both the work here and the rules loaded.
    if (d.size() > kMaxConjunctions) refuse("a rule of more than 64 alternatives");
}

// Joins every conjunction of x with every one of y and drops the pairs that contradict. Disjoint
// inputs give a disjoint result; falsity on either side gives falsity.
Dnf conj_and(const Dnf& x, const Dnf& y) {
    Dnf out;
    for (const auto& a : x)
        for (const auto& b : y) {
            Conj c = a;
            bool ok = true;
            for (const auto& t : b)
                if (!(ok = add_test(c, t))) break;
            if (ok) out.push_back(std::move(c));
            // Checked as the list grows, so that a large product stops at the 65th entry and is
            // never built in full.
            if (out.size() > kMaxConjunctions) check_size(out);
        }
    return out;
}

Test negated(Test t) {
    t.neg = !t.neg;
    return t;
}

// not (a1 and ... and an) = not a1, or a1 and not a2, or ...: disjoint by construction.
Dnf neg_conj(const Conj& c) {
    // For A and B this gives two alternatives, [not A] and [A, not B]. An empty conjunction, which
    // is true, gives none, which is false.
    Dnf out;
    Conj prefix;
    for (const auto& t : c) {
        Conj alt = prefix;
        if (add_test(alt, negated(t))) out.push_back(std::move(alt));
        // Later alternatives would all contain this prefix, so once it contradicts itself none of
        // them can hold.
        if (!add_test(prefix, t)) break;
    }
    return out;
}

Dnf neg(const Dnf& d) {
    // The negation of c1 or c2 is not c1 and not c2. Starting from truth makes the negation of
    // falsity come out as truth.
    Dnf out = truth();
    for (const auto& c : d) {
        out = conj_and(out, neg_conj(c));
        check_size(out);
    }
    return out;
}

Dnf disj_or(const Dnf& x, const Dnf& y) {
    // y is added only where x does not hold. If alternatives overlapped, one packet could match
    // several of the nftables rules made from a single ipfw rule and be counted once for each.
    Dnf out = x;
    for (auto& c : conj_and(neg(x), y)) out.push_back(std::move(c));
    check_size(out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tests.

Test meta_eq(MetaKey k, const char* what, Bytes v) {
    Test t;
    t.load = {meta(k, Reg::r1)};
    t.what = what;
    t.a = std::move(v);
    return t;
}

Dnf is_v4() { return single(meta_eq(MetaKey::nfproto, "nfproto", u8(kNfprotoIpv4))); }
Dnf is_v6() { return single(meta_eq(MetaKey::nfproto, "nfproto", u8(kNfprotoIpv6))); }
Dnf l4proto_is(uint8_t p) { return single(meta_eq(MetaKey::l4proto, "l4proto", u8(p))); }

// Uses the same name for the loaded value as l4proto_is(), so in a rule that also says TCP this
// lookup is absorbed by the equality.
Dnf tcp_or_udp() {
    Test t;
    t.kind = Test::Kind::lookup;
    t.load = {meta(MetaKey::l4proto, Reg::r1)};
    t.what = "l4proto";
    t.set = kTcpUdpSet;
    // These must be the very elements of the table's set, since add_test() decides from them
    // without looking at the set.
    t.members = {u8(IPPROTO_TCP), u8(IPPROTO_UDP)};
    return single(t);
}

// The bytes are loaded as they stand in the packet, so whatever is compared with them has to be in
// network order.
Test field(PayloadBase base, uint32_t off, uint32_t len, const std::string& what) {
    Test t;
    t.load = {payload(base, off, len, Reg::r1)};
    t.what = what;
    return t;
}

// (field & mask) compared with value.
Test masked(PayloadBase base, uint32_t off, uint32_t len, Bytes mask, const std::string& what) {
    // With the mask in the name, two masks of one field count as different values, and add_test()
    // never compares them with each other.
    Test t = field(base, off, len, what + "&" + hexs(mask));
    t.load.push_back(bitwise(Reg::r1, Reg::r1, mask, Bytes(mask.size(), 0)));
    return t;
}

// nftables compares registers byte by byte, so less-than, ranges and intervals come out right only
// with the highest byte first: 443 in two bytes is 01 bb.
Bytes be(uint64_t v, size_t len) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[len - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// A field in one of the ranges [lo, hi] (host-order values of len bytes): one comparison, one
// range, or a lookup in a named interval set of the rule.
struct Namer {
    const RuleContext& ctx;
    unsigned next = 0;
    // Names count up from 0 behind the rule's prefix. One Namer has to serve the whole rule: with
    // two, different sets could get one name, and emit_rules() would keep only the first of them.
    std::string name() { return ctx.set_prefix + std::to_string(next++); }
};

Dnf in_ranges(Test base, std::vector<std::pair<uint64_t, uint64_t>> ranges, size_t len, Namer& names) {
    // Bounds given the wrong way round are accepted: 90-80 is read as 80-90.
    for (auto& r : ranges)
        if (r.first > r.second) std::swap(r.first, r.second);
    std::sort(ranges.begin(), ranges.end());
    // An empty list matches nothing, for example an ICMP type list with no bit set.
    if (ranges.empty()) return falsity();
    if (ranges.size() == 1) {
        Test t = base;
        // Port 80 alone becomes an equality, which add_test() can simplify, and 80-90 becomes one
        // range. Only a longer list such as 80,443 needs a set.
        if (ranges[0].first == ranges[0].second) {
            t.a = be(ranges[0].first, len);
        } else {
            t.kind = Test::Kind::range;
            t.a = be(ranges[0].first, len);
            t.b = be(ranges[0].second, len);
        }
        return single(t);
    }
    Test t = base;
    t.kind = Test::Kind::lookup;
    RuleSet s;
    s.spec.name = names.name();
    s.spec.key_len = static_cast<uint32_t>(len);
    s.spec.interval = true;
    s.elements = interval_elements(ranges, len);
    t.set = s.spec.name;
    // The set travels with the test, so it is created only if the test survives into a rule that
    // is written.
    t.sets.push_back(std::move(s));
    return single(t);
}

// The (lo, hi) pairs of a list instruction (ports, lengths, TTLs), or its arg1 alone.
std::vector<std::pair<uint64_t, uint64_t>> pairs_of(const RuleInsn& in) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    if (in.len == 1) {
        r.emplace_back(in.arg1, in.arg1);
        return r;
    }
    // The operand is counted in 16-bit halves and read two at a time; a half without a partner is
    // ignored.
    for (size_t i = 0; i + 1 < in.operand.size() / 2; i += 2) r.emplace_back(in.u16(i), in.u16(i + 1));
    return r;
}

bool contiguous(uint32_t mask_host, int* len) {
    uint32_t inv = ~mask_host;
    if ((inv & (inv + 1)) != 0) return false;
    *len = 32 - __builtin_popcount(inv);
    return true;
}

// The packet's source (or destination) is an address of this host ("me", "me6").
Dnf local_addr(bool src) {
    Test t;
    // The kernel looks the address up in its routing data for each packet, so the rule follows the
    // host's addresses without being rewritten.
    t.load = {fib_addrtype(!src, Reg::r1)};
    t.what = src ? "fib.saddr" : "fib.daddr";
    t.a = host32(RTN_LOCAL);
    return single(t);
}

Dnf ip4_addr(bool src, const RuleInsn& in, Namer& names) {
    const uint32_t off = src ? 12 : 16;
    const char* w = src ? "ip.saddr" : "ip.daddr";
    Dnf addr;
    switch (in.opcode) {
    case O_IP_SRC:
    case O_IP_DST: {
        Test t = field(PayloadBase::network, off, 4, w);
        // The operand already holds the address in network order, so its bytes are copied as they
        // lie in memory.
        uint32_t a = in.u32(0);
        t.a.assign(reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&a) + 4);
        addr = single(t);
        break;
    }
    case O_IP_SRC_MASK:
    case O_IP_DST_MASK: {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;  // network order
        for (size_t i = 0; i + 1 < in.operand_words(); i += 2) pairs.emplace_back(in.u32(i), in.u32(i + 1));
        bool all_prefix = true;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (auto [a, m] : pairs) {
            int l = 0;
            if (!contiguous(ntohl(m), &l)) {
                all_prefix = false;
                break;
            }
            uint32_t lo = ntohl(a) & ntohl(m);
            ranges.emplace_back(lo, lo | ~ntohl(m));
        }
        // Several prefixes share one set lookup, so a long list stays a single alternative. One
        // mask that is not a prefix sends the whole list to the masked tests below, where
        // disj_or() keeps the alternatives disjoint and the limit of 64 applies.
        if (pairs.size() > 1 && all_prefix) {
            addr = in_ranges(field(PayloadBase::network, off, 4, w), ranges, 4, names);
            break;
        }
        addr = falsity();
        for (auto [a, m] : pairs) {
            Test t = masked(
                PayloadBase::network, off, 4,
                Bytes(reinterpret_cast<const uint8_t*>(&m), reinterpret_cast<const uint8_t*>(&m) + 4), w);
            t.a.assign(reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&a) + 4);
            addr = disj_or(addr, single(t));
        }
        break;
    }
    case O_IP_SRC_ME:
    case O_IP_DST_ME:
        addr = local_addr(src);
        break;
    case O_IP_SRC_SET:
    case O_IP_DST_SET: {
        uint32_t base = in.u32(0);  // host order
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (unsigned k = 0; k < in.arg1; ++k)
            if (in.u32(1 + k / 32) & (1u << (k % 32))) ranges.emplace_back(base + k, base + k);
        addr = in_ranges(field(PayloadBase::network, off, 4, w), ranges, 4, names);
        break;
    }
    default:
        refuse(in.name() ? in.name() : "an unknown opcode");
    }
    // The family is tested first, because the same offsets in an IPv6 packet hold other data.
    return conj_and(is_v4(), addr);
}

Dnf ip6_addr(bool src, const RuleInsn& in) {
    const uint32_t off = src ? 8 : 24;
    const char* w = src ? "ip6.saddr" : "ip6.daddr";
    Dnf addr;
    switch (in.opcode) {
    case O_IP6_SRC:
    case O_IP6_DST: {
        Test t = field(PayloadBase::network, off, 16, w);
        t.a.assign(in.operand.begin(), in.operand.begin() + 16);
        addr = single(t);
        break;
    }
    case O_IP6_SRC_MASK:
    case O_IP6_DST_MASK: {
        addr = falsity();
        // Each entry is 16 bytes of address and 16 of mask. There is no interval form here, so
        // every further pair goes through disj_or() and counts towards the limit of 64.
        for (size_t i = 0; i + 32 <= in.operand.size(); i += 32) {
            Bytes a(in.operand.begin() + i, in.operand.begin() + i + 16);
            Bytes m(in.operand.begin() + i + 16, in.operand.begin() + i + 32);
            Test t = masked(PayloadBase::network, off, 16, m, w);
            t.a = a;
            addr = disj_or(addr, single(t));
        }
        break;
    }
    case O_IP6_SRC_ME:
    case O_IP6_DST_ME:
        addr = local_addr(src);
        break;
    default:
        refuse(in.name() ? in.name() : "an unknown opcode");
    }
    return conj_and(is_v6(), addr);
}

Dnf iface(const RuleInsn& in) {
    auto ifc = in.as<ipfw_insn_if>();
    if (!ifc) refuse(in.name());
    // One zeroed byte more than the field, so that a name filling all of it is still terminated.
    char name[IFNAMSIZ_BSD + 1] = {};
    std::memcpy(name, ifc->name, IFNAMSIZ_BSD);
    if (name[0] == '\0') refuse(std::string(in.name()) + " with an interface address");
    std::string n(name);
    size_t cut = n.size();
    if (ifc->p.glob) {
        size_t star = n.find_first_of("*?[");
        if (n[star] != '*' || star + 1 != n.size())
            refuse(std::string(in.name()) + " with a pattern other than NAME*");
        cut = star;
    }
    // For eth0 the comparison takes five bytes, the name and its NUL, so eth01 does not match. For
    // eth* it takes three, and both match.
    auto one = [&](bool out) {
        Test t;
        t.load = {meta(out ? MetaKey::oifname : MetaKey::iifname, Reg::r1)};
        t.what = out ? "oifname" : "iifname";
        Bytes full = nft::ifname(n.substr(0, cut));
        // A name is compared with its terminating NUL; a NAME* pattern with its prefix only.
        t.a.assign(full.begin(), full.begin() + (ifc->p.glob ? cut : std::min<size_t>(cut + 1, full.size())));
        if (t.a.empty()) return truth();  // "*" matches every interface
        return single(t);
    };
    switch (in.opcode) {
    case O_RECV:
        return one(false);
    case O_XMIT:
        return one(true);
    default:
        // The remaining opcode, O_VIA, accepts the name on either side: the incoming interface, or
        // the outgoing one where the incoming does not match.
        return disj_or(one(false), one(true));
    }
}

// ---------------------------------------------------------------------------------------------
// What one instruction of the matching part says about a packet, by family.

// Ports, and ICMP types: a field of the transport header in a list of values or ranges.
Dnf port(const RuleInsn& in, Namer& names) {
    // TCP and UDP both keep their ports at offsets 0 and 2. The protocol test keeps the first
    // bytes of other protocols from being read as ports.
    Test t = field(PayloadBase::transport, in.opcode == O_IP_SRCPORT ? 0 : 2, 2,
                   in.opcode == O_IP_SRCPORT ? "th.sport" : "th.dport");
    return conj_and(tcp_or_udp(), in_ranges(t, pairs_of(in), 2, names));
}

Dnf icmp_types(const RuleInsn& in, Namer& names) {
    std::vector<std::pair<uint64_t, uint64_t>> types;
    // Each set bit stands for the type of that number: 0x101 gives types 0 and 8.
    for (int k = 0; k <= kIcmpMaxType; ++k)
        if (in.u32(0) & (1u << k)) types.emplace_back(k, k);
    return conj_and(l4proto_is(IPPROTO_ICMP),
                    in_ranges(field(PayloadBase::transport, 0, 1, "icmp.type"), types, 1, names));
}

Dnf icmp6_types(const RuleInsn& in, Namer& names) {
    std::vector<std::pair<uint64_t, uint64_t>> types;
    // The bitmap runs over several words: type 128 is bit 0 of word 4.
    for (unsigned k = 0; k < 32u * (in.operand_words()); ++k)
        if (in.u32(k / 32) & (1u << (k % 32))) types.emplace_back(k, k);
    return conj_and(l4proto_is(IPPROTO_ICMPV6),
                    in_ranges(field(PayloadBase::transport, 0, 1, "icmp6.type"), types, 1, names));
}

// TCP: flags set and clear, established, sequence and acknowledgement numbers, window.
Dnf tcp_flags(const RuleInsn& in) {
    // The low byte lists flags that must be set, the high byte flags that must be clear. With 0x02
    // set and 0x10 clear, the mask is 0x12 and the value 0x02: SYN without ACK. Flags in neither
    // byte are ignored.
    uint8_t set = in.arg1 & 0xff, clear = (in.arg1 >> 8) & 0xff;
    Dnf d = l4proto_is(IPPROTO_TCP);
    // With no flag asked for, only the protocol is tested and every TCP packet matches.
    if (set | clear) {
        Test t = masked(PayloadBase::transport, 13, 1, u8(set | clear), "tcp.flags");
        t.a = u8(set);
        d = conj_and(d, single(t));
    }
    return d;
}

Dnf tcp_established() {
    // Asks that the masked bits are not 0, so either flag is enough; comparing them with 0x14
    // would demand both.
    Test t = masked(PayloadBase::transport, 13, 1, u8(0x14), "tcp.flags");  // RST or ACK
    t.a = u8(0);
    t.neg = true;
    return conj_and(l4proto_is(IPPROTO_TCP), single(t));
}

Dnf tcp_seq_ack(const RuleInsn& in) {
    Test t = field(PayloadBase::transport, in.opcode == O_TCPSEQ ? 4 : 8, 4,
                   in.opcode == O_TCPSEQ ? "tcp.seq" : "tcp.ack");
    t.a.assign(in.operand.begin(), in.operand.begin() + 4);  // network order as stored
    return conj_and(l4proto_is(IPPROTO_TCP), single(t));
}

Dnf tcp_window(const RuleInsn& in) {
    Test t = field(PayloadBase::transport, 14, 2, "tcp.win");
    // arg1 holds the window in network order. ntohs() makes a number of it and be16() writes that
    // back in packet order, whatever the host's byte order.
    t.a = be16(ntohs(in.arg1));
    return conj_and(l4proto_is(IPPROTO_TCP), single(t));
}

// The IPv4 header: a field in a list of values or ranges, the type of service, the version,
// fragments.
Dnf ip_field(const RuleInsn& in, uint32_t off, uint32_t len, const char* what, Namer& names) {
    // len is both the size of the header field and the size of the values compared with it, so the
    // two cannot drift apart.
    return conj_and(is_v4(),
                    in_ranges(field(PayloadBase::network, off, len, what), pairs_of(in), len, names));
}

Dnf ip_tos(const RuleInsn& in) {
    uint8_t set = in.arg1 & 0xff, clear = (in.arg1 >> 8) & 0xff;
    // Without bits to test, only the restriction to IPv4 remains.
    if ((set | clear) == 0) return is_v4();
    Test t = masked(PayloadBase::network, 1, 1, u8(set | clear), "ip.tos");
    t.a = u8(set);
    return conj_and(is_v4(), single(t));
}

Dnf ip_precedence(const RuleInsn& in) {
    // Only the top three bits are compared, and arg1 is not shifted here, so it has to carry the
    // precedence in place: 5 is 0xa0.
    Test t = masked(PayloadBase::network, 1, 1, u8(0xe0), "ip.tos");
    t.a = u8(static_cast<uint8_t>(in.arg1));
    return conj_and(is_v4(), single(t));
}

// A version other than 4 or 6 matches no packet.
Dnf ip_version(const RuleInsn& in) { return in.arg1 == 4 ? is_v4() : in.arg1 == 6 ? is_v6() : falsity(); }

Dnf ip_fragment() {
    // The low 13 bits are the fragment offset. The first fragment has offset 0 and does not match;
    // the flag bits above are masked away, so its more-fragments flag makes no difference.
    Test t = masked(PayloadBase::network, 6, 2, be16(0x1fff), "ip.frag");
    t.a = be16(0);
    t.neg = true;
    return conj_and(is_v4(), single(t));
}

// A packet has a receiving interface at the input and forward hooks, none at output.
Dnf incoming() {
    Test t;
    t.load = {meta(MetaKey::iif, Reg::r1)};
    t.what = "iif";
    t.a = host32(0);
    t.neg = true;
    return single(t);
}

Dnf probability(const RuleInsn& in) {
    Test t;
    // Draws a number below 2^31 and matches if it is less than the operand, so 0x40000000 lets
    // half of the packets through. The draw is turned to big-endian because the comparison goes
    // byte by byte from the first.
    t.load = {numgen_random(0x80000000u, Reg::r1), hton(Reg::r1, Reg::r1, 4, 4)};
    t.what = "random";
    t.op = CmpOp::lt;
    t.a = be32(in.u32(0));
    return single(t);
}

// How one instruction of the matching part reads: names gives the rule's own sets their names,
// and *probe is set for O_PROBE_STATE.
using Reading = Dnf (*)(const RuleInsn& in, Namer& names, bool* probe);

// The readings by opcode: every instruction of one row shares its reading. No reading: refused.
const std::array<Reading, 256>& readings() {
    static const std::array<Reading, 256> table = [] {
        // Starts with no reading for any opcode, so one that is not listed below is refused by
        // instruction() and never taken as a match.
        std::array<Reading, 256> t{};
        auto put = [&t](Reading r, std::initializer_list<uint8_t> ops) {
            for (uint8_t op : ops) t[op] = r;
        };
        // O_KEEP_STATE: the state is made by the action part (ct mark set).
        put([](const RuleInsn&, Namer&, bool*) { return truth(); }, {O_NOP, O_KEEP_STATE});
        put([](const RuleInsn& in, Namer& n, bool*) { return ip4_addr(true, in, n); },
            {O_IP_SRC, O_IP_SRC_MASK, O_IP_SRC_ME, O_IP_SRC_SET});
        put([](const RuleInsn& in, Namer& n, bool*) { return ip4_addr(false, in, n); },
            {O_IP_DST, O_IP_DST_MASK, O_IP_DST_ME, O_IP_DST_SET});
        put([](const RuleInsn& in, Namer&, bool*) { return ip6_addr(true, in); },
            {O_IP6_SRC, O_IP6_SRC_MASK, O_IP6_SRC_ME});
        put([](const RuleInsn& in, Namer&, bool*) { return ip6_addr(false, in); },
            {O_IP6_DST, O_IP6_DST_MASK, O_IP6_DST_ME});
        put([](const RuleInsn&, Namer&, bool*) { return is_v4(); }, {O_IP4});
        put([](const RuleInsn&, Namer&, bool*) { return is_v6(); }, {O_IP6});
        put([](const RuleInsn& in, Namer&, bool*) { return l4proto_is(static_cast<uint8_t>(in.arg1)); },
            {O_PROTO});
        put([](const RuleInsn& in, Namer& n, bool*) { return port(in, n); }, {O_IP_SRCPORT, O_IP_DSTPORT});
        put([](const RuleInsn& in, Namer& n, bool*) { return icmp_types(in, n); }, {O_ICMPTYPE});
        put([](const RuleInsn& in, Namer& n, bool*) { return icmp6_types(in, n); }, {O_ICMP6TYPE});
        put([](const RuleInsn& in, Namer&, bool*) { return tcp_flags(in); }, {O_TCPFLAGS});
        put([](const RuleInsn&, Namer&, bool*) { return tcp_established(); }, {O_ESTAB});
        put([](const RuleInsn& in, Namer&, bool*) { return tcp_seq_ack(in); }, {O_TCPSEQ, O_TCPACK});
        put([](const RuleInsn& in, Namer&, bool*) { return tcp_window(in); }, {O_TCPWIN});
        put([](const RuleInsn& in, Namer& n, bool*) { return ip_field(in, 2, 2, "ip.len", n); }, {O_IPLEN});
        put([](const RuleInsn& in, Namer& n, bool*) { return ip_field(in, 4, 2, "ip.id", n); }, {O_IPID});
        put([](const RuleInsn& in, Namer& n, bool*) { return ip_field(in, 8, 1, "ip.ttl", n); }, {O_IPTTL});
        put([](const RuleInsn& in, Namer&, bool*) { return ip_tos(in); }, {O_IPTOS});
        put([](const RuleInsn& in, Namer&, bool*) { return ip_precedence(in); }, {O_IPPRECEDENCE});
        put([](const RuleInsn& in, Namer&, bool*) { return ip_version(in); }, {O_IPVER});
        put([](const RuleInsn&, Namer&, bool*) { return ip_fragment(); }, {O_FRAG});
        put([](const RuleInsn&, Namer&, bool*) { return incoming(); }, {O_IN});
        put([](const RuleInsn& in, Namer&, bool*) { return iface(in); }, {O_RECV, O_XMIT, O_VIA});
        put([](const RuleInsn& in, Namer&, bool*) { return probability(in); }, {O_PROB});
        put(
            [](const RuleInsn&, Namer&, bool* probe) {
                *probe = true;
                return truth();
            },
            {O_PROBE_STATE});
        // Handled by the caller, which knows the table's map.
        put([](const RuleInsn&, Namer&, bool*) -> Dnf { refuse("lookup"); },
            {O_IP_SRC_LOOKUP, O_IP_DST_LOOKUP});
        return t;
    }();
    return table;
}

// What one instruction of the matching part says about a packet.
Dnf instruction(const RuleInsn& in, Namer& names, bool* probe) {
    const Reading r = readings()[in.opcode];
    if (!r) refuse(in.name() ? in.name() : "an unknown opcode");
    return r(in, names, probe);
}

Dnf table_lookup(const RuleInsn& in, const RuleContext& ctx) {
    const bool src = in.opcode == O_IP_SRC_LOOKUP;
    Test member = field(PayloadBase::network, src ? 12 : 16, 4, src ? "ip.saddr" : "ip.daddr");
    member.kind = Test::Kind::lookup;
    member.set = ctx.table_map(in.arg1);
    Dnf d = conj_and(is_v4(), single(member));
    // A second word carries the value the table's entry must have.
    if (in.len == 2) {
        Test value;
        // Looking up a missing key ends the nftables rule without a match. The membership test
        // before it keeps negation right: not (member and value) becomes [not member] or [member,
        // other value], so an address missing from the table still matches.
        value.load = {payload(PayloadBase::network, src ? 12 : 16, 4, Reg::r1),
                      map_lookup(Reg::r1, ctx.table_map(in.arg1), Reg::r2)};
        value.what = std::string("table") + std::to_string(in.arg1) + (src ? ".s" : ".d");
        value.reg = Reg::r2;
        value.a = host32(in.u32(0));
        d = conj_and(d, single(value));
    }
    return d;
}

const char* action_word(uint8_t op) {
    switch (op) {
    case O_ACCEPT:
        return "Accept";
    case O_DENY:
        return "Deny";
    case O_REJECT:
        return "Reject";
    case O_UNREACH6:
        return "Unreach6";
    case O_COUNT:
        return "Count";
    case O_SKIPTO:
        return "SkipTo";
    case O_PIPE:
        return "Pipe";
    case O_QUEUE:
        return "Queue";
    case O_CHECK_STATE:
        return "Check-State";
    default:
        return "";
    }
}

}  // namespace

std::vector<nft::Element> interval_elements(std::vector<std::pair<uint64_t, uint64_t>> ranges,
                                            size_t key_len) {
    // Sorted by lower bound, overlapping ranges end up next to each other and one pass can merge
    // them; nftables does not accept overlapping intervals in such a set.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : ranges) {
        // Ranges that only touch are joined as well: 80-85 and 86-90 become 80-90, written as a
        // start at 80 and an end mark at 91.
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    const uint64_t top = key_len >= 8 ? ~0ull : (1ull << (8 * key_len)) - 1;
    std::vector<nft::Element> out;
    for (const auto& [lo, hi] : merged) {
        nft::Element s;
        s.key = be(lo, key_len);
        out.push_back(std::move(s));
        // The end mark is the first key past the range. A range up to the highest key has no such
        // key and stays open: 0-65535 in two bytes is just the start 0.
        if (hi < top) {
            nft::Element e;
            e.key = be(hi + 1, key_len);
            e.flags = nft::kElemIntervalEnd;
            out.push_back(std::move(e));
        }
    }
    return out;
}

std::optional<FoldForm> fold_form(std::span<const uint8_t> rec) {
    // Finds out whether the rule is plain enough for an address map: one address test and one
    // action, with O_NOP skipped. A log instruction counts as a second one in the action part, so
    // a rule that logs is not folded.
    RuleView v = rule_view_decode(rec);
    if (!v.ok()) return std::nullopt;
    std::optional<RuleInsn> match, act;
    for (const RuleInsn& in : v) {
        if (in.opcode == O_NOP) continue;
        if (in.word < v.header.act_ofs) {
            if (match) return std::nullopt;
            match = in;
        } else {
            if (act) return std::nullopt;
            act = in;
        }
    }
    // Flags mark negation or an or-block, and either would make the rule match more than the one
    // address in f.addr.
    if (!match || !act || match->flags != 0) return std::nullopt;
    if (match->opcode != O_IP_SRC && match->opcode != O_IP_DST) return std::nullopt;
    FoldForm f{};
    f.src = match->opcode == O_IP_SRC;
    // Kept in network order, as the instruction stores it.
    f.addr = match->u32(0);
    switch (act->opcode) {
    case O_PIPE:
    case O_QUEUE:
        if (act->arg1 == IP_FW_TABLEARG) return std::nullopt;
        f.kind = FoldKind::shape;
        f.queue = act->opcode == O_QUEUE;
        f.nr = act->arg1;
        break;
    case O_COUNT:
        f.kind = FoldKind::count;
        break;
    case O_ACCEPT:
        f.kind = FoldKind::allow;
        break;
    case O_DENY:
        f.kind = FoldKind::deny;
        break;
    default:
        return std::nullopt;
    }
    return f;
}

std::vector<const char*> supported_opcodes() {
    // Kept by hand beside readings() and action_variants(): an opcode added there has to be added
    // here too.
    return {"O_NOP",          "O_IP_SRC",        "O_IP_SRC_MASK",   "O_IP_SRC_ME",
            "O_IP_SRC_SET",   "O_IP_DST",        "O_IP_DST_MASK",   "O_IP_DST_ME",
            "O_IP_DST_SET",   "O_IP_SRCPORT",    "O_IP_DSTPORT",    "O_PROTO",
            "O_IN",           "O_FRAG",          "O_RECV",          "O_XMIT",
            "O_VIA",          "O_IPLEN",         "O_IPID",          "O_IPTOS",
            "O_IPPRECEDENCE", "O_IPTTL",         "O_IPVER",         "O_ESTAB",
            "O_TCPFLAGS",     "O_TCPWIN",        "O_TCPSEQ",        "O_TCPACK",
            "O_ICMPTYPE",     "O_PROBE_STATE",   "O_KEEP_STATE",    "O_LOG",
            "O_PROB",         "O_CHECK_STATE",   "O_ACCEPT",        "O_DENY",
            "O_REJECT",       "O_COUNT",         "O_SKIPTO",        "O_PIPE",
            "O_QUEUE",        "O_IP_SRC_LOOKUP", "O_IP_DST_LOOKUP", "O_IP6_SRC",
            "O_IP6_SRC_ME",   "O_IP6_SRC_MASK",  "O_IP6_DST",       "O_IP6_DST_ME",
            "O_IP6_DST_MASK", "O_ICMP6TYPE",     "O_IP6",           "O_IP4",
            "O_UNREACH6"};
}

namespace {

// ---------------------------------------------------------------------------------------------
// A rule: its matching part worked out, its action as variants, the rules they make.

// The instructions of a record read: the matching part as one formula, and what the action part
// needs of it.
struct Match {
    // Starts as truth, so a rule without matching instructions applies to every packet.
    Dnf body = truth();
    bool probe = false, keep = false;
    std::optional<RuleInsn> act, logi, table_arg_source;
};

// One instruction of the matching part; a table lookup is noted with the tables the rule reads,
// and is where tablearg takes its value when it stands alone.
Dnf match_insn(const RuleInsn& in, const RuleContext& ctx, Namer& names, bool in_block, Match& m,
               RuleTranslation* out) {
    if (in.opcode == O_KEEP_STATE) m.keep = true;
    if (in.opcode == O_LIMIT) refuse("O_LIMIT");
    if (in.opcode != O_IP_SRC_LOOKUP && in.opcode != O_IP_DST_LOOKUP) return instruction(in, names, &m.probe);
    Dnf d = table_lookup(in, ctx);
    out->tables.push_back(in.arg1);
    // tablearg needs a lookup that has succeeded whenever the rule matches. A negated one, or one
    // in an or-block, can match with no value found. If several qualify, the last one is used.
    if (!in.negated() && !in.ored() && !in_block && in.len == 1) m.table_arg_source = in;
    return d;
}

Match read_rule(const RuleView& v, const RuleContext& ctx, Namer& names, RuleTranslation* out) {
    Match m;
    // Or-blocks: instructions flagged F_OR join the one after them.
    Dnf block;
    bool in_block = false;
    for (const RuleInsn& in : v) {
        if (in.word >= v.header.act_ofs) {
            if (in.opcode == O_LOG) {
                m.logi = in;
            } else if (in.is_action()) {
                m.act = in;
            } else {
                refuse(in.name() ? in.name() : "an unknown opcode");
            }
            continue;
        }
        Dnf d = match_insn(in, ctx, names, in_block, m, out);
        // Negation covers this one instruction and is worked out before the result joins an
        // or-block.
        if (in.negated()) d = neg(d);
        if (in_block || in.ored()) {
            // For { A or B } C, A carries the flag and opens the block. B has none, so the block
            // becomes A or B, closes, and is joined to the body; C is then joined on its own.
            block = in_block ? disj_or(block, d) : d;
            in_block = in.ored();
            if (!in_block) m.body = conj_and(m.body, block);
        } else {
            m.body = conj_and(m.body, d);
        }
        check_size(m.body);
    }
    // A block whose last instruction still carries the flag is applied too; otherwise its
    // conditions would be lost and the rule would match too much.
    if (in_block) m.body = conj_and(m.body, block);
    if (!m.act) refuse("a rule without an action");
    if (m.logi) {
        auto l = m.logi->as<ipfw_insn_log>();
        // Nothing written here would stop logging after a number of packets, so a rule that asks
        // for it is refused.
        if (!l || l->max_log != 0) refuse("O_LOG with a log limit");
    }
    return m;
}

// The counter (and log) before every action.
std::vector<Expr> action_head(const RuleContext& ctx, uint16_t num, const Match& m) {
    std::vector<Expr> head;
    head.push_back(counter_named(ctx.counter));
    if (m.logi) {
        const uint8_t op = m.act->opcode;
        std::string word = action_word(op);
        if (op == O_PIPE || op == O_QUEUE || op == O_SKIPTO) word += " " + std::to_string(m.act->arg1);
        // For rule 100 denying a packet the prefix is "ipfw: 100 Deny "; pipes, queues and skips
        // add their number after the word.
        head.push_back(log_prefix("ipfw: " + std::to_string(num) + " " + word + " "));
    }
    return head;
}

// The action, as variants: a condition the packet adds and what is done then.
struct Variant {
    // The conditions of one action's variants exclude each other, so a packet gets a single
    // outcome. A variant that is not terminal lets the packet go on to the next rule.
    Dnf when;
    std::vector<Expr> tail;
    bool terminal;
};
using Variants = std::vector<Variant>;

Variants reject_variants(const RuleInsn& act) {
    const std::vector<Expr> drop_tail{drop()};
    // Only TCP can be answered with a reset. Other packets are dropped without an answer, so the
    // rule still ends the pass for them.
    if (act.arg1 == kRejectRst)
        return {{l4proto_is(IPPROTO_TCP), {reject(ex::RejectKind::tcp_reset, 0)}, true},
                {neg(l4proto_is(IPPROTO_TCP)), drop_tail, true}};
    if (act.arg1 >= 256) refuse(std::string(act.name()) + " with code " + std::to_string(act.arg1));
    // O_REJECT answers IPv4 packets and O_UNREACH6 answers IPv6 ones. A packet of the other family
    // is dropped, so it cannot slip past the rule.
    Dnf fam = act.opcode == O_REJECT ? is_v4() : is_v6();
    return {{fam, {reject(ex::RejectKind::icmp, static_cast<uint8_t>(act.arg1))}, true},
            {neg(fam), drop_tail, true}};
}

Variants skipto_variants(const RuleInsn& act, uint16_t num, const RuleContext& ctx, RuleTranslation* out) {
    if (act.arg1 == IP_FW_TABLEARG) refuse("O_SKIPTO tablearg");
    if (act.arg1 <= num) return {{truth(), {}, false}};  // the next rule comes next anyway
    // The chain a goto names has to exist when the rule is loaded, so the target is reported along
    // with the rules.
    out->skip_to = act.arg1;
    return {{truth(), {go_to(ctx.segment_chain(act.arg1))}, true}};
}

// pipe tablearg: pipe v's class is fe00+hi(v):lo(v)01, computed from the table's value in place.
std::vector<Expr> tablearg_priority(const RuleInsn& act, const RuleContext& ctx, const Match& m) {
    if (!m.table_arg_source) refuse(std::string(act.name()) + " tablearg without a table lookup");
    // A queue's flows have class ids handed out one by one, which no value maps to.
    if (act.opcode == O_QUEUE) refuse("O_QUEUE tablearg");
    const bool src = m.table_arg_source->opcode == O_IP_SRC_LOOKUP;
    // Works on the value in r2: 300 is 0x012c, shifted 0x012c00, and with the fixed bits
    // 0xfe012c01, which is class fe01:2c01. The mask cuts away what does not fit in 16 bits.
    return {payload(PayloadBase::network, src ? 12 : 16, 4, Reg::r1),
            map_lookup(Reg::r1, ctx.table_map(m.table_arg_source->arg1), Reg::r2),
            shift_left(Reg::r2, Reg::r2, 4, 8),
            bitwise(Reg::r2, Reg::r2, host32(0x00ffff00u), host32(0xfe000001u)),
            meta_set(MetaKey::priority, Reg::r2)};
}

// A queue hashed by its mask: the masked fields side by side in reg32(8..11): source, destination,
// the ports (TCP and UDP only, as the flow's id has them), protocol; their hash picks the bucket.
Variants hashed_variants(const ShapeTarget& st, const RuleContext& ctx) {
    Variants variants;
    const ipfw_flow_id& m = st.mask;
    // Ports are read only from TCP and UDP packets, which takes two variants with opposite
    // conditions.
    for (bool ports : {true, false}) {
        std::vector<Expr> h;
        auto field = [&](Expr load, unsigned r, Bytes mask) {
            h.push_back(std::move(load));
            h.push_back(bitwise(reg32(r), reg32(r), std::move(mask), Bytes(4, 0)));
        };
        field(payload(PayloadBase::network, 12, 4, reg32(8)), 8, be32(m.src_ip));
        field(payload(PayloadBase::network, 16, 4, reg32(9)), 9, be32(m.dst_ip));
        if (ports) {
            Bytes pm = be16(m.src_port), dp = be16(m.dst_port);
            pm.insert(pm.end(), dp.begin(), dp.end());
            field(payload(PayloadBase::transport, 0, 4, reg32(10)), 10, pm);
        } else {
            // Zeros in place of the ports keep the hashed key at 16 bytes and free of whatever the
            // register held before.
            h.push_back(immediate(reg32(10), Bytes(4, 0)));
        }
        // The protocol is a single byte at the start of the register, so the mask byte comes first
        // and the rest is cleared.
        field(meta(MetaKey::l4proto, reg32(11)), 11, Bytes{m.proto, 0, 0, 0});
        // The result is st.prio plus the hash modulo the number of buckets: with 8 buckets, one of
        // st.prio to st.prio + 7. The fixed seed keeps packets with equal masked fields in one
        // bucket.
        h.push_back(jhash(reg32(8), reg32(12), 16, st.buckets, 0x7472656c, st.prio));
        h.push_back(meta_set(MetaKey::priority, reg32(12)));
        if (ctx.one_pass) h.push_back(accept());
        variants.push_back({ports ? tcp_or_udp() : neg(tcp_or_udp()), h, ctx.one_pass});
    }
    return variants;
}

Variants shape_variants(const RuleInsn& act, const RuleContext& ctx, const PriorityFn& prio, const Match& m) {
    std::vector<Expr> t;
    if (act.arg1 == IP_FW_TABLEARG) {
        t = tablearg_priority(act, ctx, m);
    } else {
        const ShapeTarget st = prio(act.opcode == O_QUEUE, act.arg1);
        if (st.buckets != 0) return hashed_variants(st, ctx);
        t = priority_set(st.prio);
    }
    // With one_pass the shaped packet is accepted at once. Without it the rule only sets the class
    // and the packet goes on, hence the same flag as terminal.
    if (ctx.one_pass) t.push_back(accept());
    return {{truth(), t, ctx.one_pass}};
}

Variants action_variants(const Match& m, uint16_t num, const RuleContext& ctx, const PriorityFn& prio,
                         RuleTranslation* out) {
    const RuleInsn& act = *m.act;
    switch (act.opcode) {
    case O_ACCEPT:
        return {{truth(), {accept()}, true}};
    case O_DENY:
        return {{truth(), {drop()}, true}};
    case O_REJECT:
    case O_UNREACH6:
        return reject_variants(act);
    case O_COUNT:
        return {{truth(), {}, false}};
    case O_SKIPTO:
        return skipto_variants(act, num, ctx, out);
    case O_PIPE:
    case O_QUEUE:
        return shape_variants(act, ctx, prio, m);
    case O_CHECK_STATE:
        // Empty because translate_rule() writes the state lookup itself and returns before the
        // variants are used.
        return {};
    default:
        refuse(act.name() ? act.name() : "an unknown opcode");
    }
}

// One rule for each conjunction of the matching part with each variant's condition.
void emit_rules(const Match& m, const Variants& variants, const std::vector<Expr>& head,
                const RuleContext& ctx, RuleTranslation* out) {
    for (const auto& var : variants) {
        // Variants that contradict the body vanish here. For a rule on UDP only, a reset leaves
        // just the drop: protocol 17 rules out the TCP variant and already implies the other one's
        // condition.
        Dnf full = conj_and(m.body, var.when);
        check_size(full);
        for (const Conj& c : full) {
            // The order matters, since nftables stops a rule at the first test that fails: the
            // guard and the tests come first, then the mark, the counter and log, and last the
            // action, which may end the pass.
            std::vector<Expr> r = ctx.guard;
            for (const Test& t : c) {
                t.emit(r);
                // One test can appear in several conjunctions, so its set is added only if the
                // name is not there yet.
                for (const auto& s : t.sets)
                    if (std::none_of(out->sets.begin(), out->sets.end(),
                                     [&](const RuleSet& x) { return x.spec.name == s.spec.name; }))
                        out->sets.push_back(s);
            }
            if (m.keep) {
                // The mark ties the connection to this rule, so that later packets find its action
                // through the states map. r1 is free by now, as the tests before are done with it.
                r.push_back(immediate(Reg::r1, host32(ctx.state_tag)));
                r.push_back(ct_set(CtKey::mark, Reg::r1));
            }
            r.insert(r.end(), head.begin(), head.end());
            r.insert(r.end(), var.tail.begin(), var.tail.end());
            out->rules.push_back(std::move(r));
        }
    }
}

// A state's packets take the action of the rule that made it: one rule of the state chain per
// variant (disjoint, so exactly one acts).
void emit_state_rules(const Variants& variants, const std::vector<Expr>& head, RuleTranslation* out) {
    for (const auto& var : variants)
        for (const Conj& c : var.when) {
            // Only the variant's own condition is tested, not the rule's body: replies belong to
            // the state but have source and destination swapped and would often fail the body.
            std::vector<Expr> r;
            for (const Test& t : c) t.emit(r);
            r.insert(r.end(), head.begin(), head.end());
            r.insert(r.end(), var.tail.begin(), var.tail.end());
            out->state_rules.push_back(std::move(r));
        }
}

}  // namespace

int translate_rule(std::span<const uint8_t> rec, const RuleContext& ctx, const PriorityFn& prio,
                   RuleTranslation* out, std::string* refused) {
    *out = RuleTranslation{};
    RuleView v = rule_view_decode(rec);
    if (!v.ok()) {
        if (refused) *refused = rule_fault_text(v.fault);
        return EINVAL;
    }
    try {
        // Shared by all instructions of the rule, so that their sets get different names.
        Namer names{ctx};
        const Match m = read_rule(v, ctx, names, out);
        const uint16_t num = v.header.rulenum;
        const std::vector<Expr> head = action_head(ctx, num, m);
        const Variants variants = action_variants(m, num, ctx, prio, out);
        const uint8_t op = m.act->opcode;
        if (op == O_CHECK_STATE || m.probe) {
            // The state lookup goes before the rule's own nftables rules. A mark found in the map
            // gets that state's verdict; any other ends this lookup rule and the packet goes on to
            // the next one.
            std::vector<Expr> r = ctx.guard;
            r.push_back(ct(CtKey::mark, Reg::r1));
            r.push_back(map_lookup(Reg::r1, ctx.states_map, Reg::verdict));
            out->rules.push_back(std::move(r));
            if (op == O_CHECK_STATE) return 0;
        }
        if (m.keep) {
            // A state's packets are finished by its rule's action. One that lets them go on, such
            // as a count, or a pipe without one_pass, cannot be kept as state.
            for (const auto& var : variants)
                if (!var.terminal)
                    refuse(std::string("O_KEEP_STATE with ") + m.act->name() + " that does not end the pass");
            out->keep_state = true;
        }
        emit_rules(m, variants, head, ctx, out);
        if (m.keep) emit_state_rules(variants, head, out);
        return 0;
    } catch (const Refusal& r) {
        // Sets, tables and rules gathered before the refusal are thrown away, so the caller never
        // sees half a translation.
        if (refused) *refused = r.what();
        *out = RuleTranslation{};
        return EINVAL;
    }
}

}  // namespace nftplane

}  // namespace trelk
