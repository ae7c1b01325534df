// Passing described packets through the simulated rule chain, one pass per packet, the way
// the FreeBSD 7 kernel's ipfw_chk walks it: instruction by instruction, F_NOT inverting the
// outcome, F_OR joining alternatives, the action ending (or, for count and skipto, continuing)
// the walk. Only what the packet's fields decide is evaluated; an instruction that needs
// anything else (sockets, dynamic state, routes, divert ports) stops the pass and is reported,
// and that packet moves no counter.
#include "platform/sim/dataplane.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <span>

namespace trelk {

namespace {

constexpr int PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ICMP6 = 58;
constexpr uint8_t TH_RST = 0x04, TH_ACK = 0x10;
constexpr int ICMP_MAXTYPE = 18;

struct Pkt {
    bool v4 = true;
    uint32_t src = 0, dst = 0;  // network order
    uint8_t src6[16]{}, dst6[16]{};
    int proto = PROTO_UDP;
    uint16_t sport = 0, dport = 0;
    uint32_t bytes = 0;
    bool out = false;
    std::string recv, xmit;
    uint8_t tcpflags = 0;
    int ttl = 64;
    int icmptype = 8;
};

bool flags_match(uint16_t arg1, uint8_t bits) {
    uint8_t want_set = arg1 & 0xff, want_clear = (arg1 >> 8) & 0xff;
    return (want_set & bits) == want_set && (want_clear & bits) == 0;
}

// Whether x lies in one of the (lo, hi) pairs of the instruction's operand.
bool in_ranges(RuleInsn in, uint32_t x) {
    for (size_t k = 0; k < in.operand_words(); ++k)
        if (x >= in.u16(2 * k) && x <= in.u16(2 * k + 1)) return true;
    return false;
}

bool is_loopback6(const uint8_t* a) {
    static const uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, lo, 16) == 0;
}

// How the matcher evaluates each opcode: by one of its functions, most of which serve a family
// of opcodes alike (a source and a destination address, the fields of a header ...). An opcode
// not listed stops the pass as unsupported.
enum class Eval : uint8_t {
    // Tests: the instruction matches or not.
    yes,  // decided without the packet
    no,
    ip4_host,
    ip4_mask,
    ip4_me,
    ip4_set,
    ip4_lookup,
    ip6_host,
    ip6_mask,
    ip6_me,
    port,
    ip_value,
    header,
    iface,
    tagged,
    tag,
    log,
    prob,
    // The rest end the rule, and perhaps the pass.
    check_state,
    action,
    unsupported,
};

struct EvalRow {
    uint8_t opcode;
    Eval eval;
};

constexpr EvalRow kEvalRows[] = {
    // No comment, queue or dynamic rule changes the outcome; a simulated packet is a layer-3
    // one, never diverted, never a fragment.
    {O_NOP, Eval::yes},
    {O_ALTQ, Eval::yes},
    {O_PROBE_STATE, Eval::yes},  // no dynamic rule exists to jump to
    {O_MACADDR2, Eval::no},
    {O_MAC_TYPE, Eval::no},
    {O_LAYER2, Eval::no},
    {O_DIVERTED, Eval::no},
    {O_FRAG, Eval::no},
    {O_IP_SRC, Eval::ip4_host},
    {O_IP_DST, Eval::ip4_host},
    {O_IP_SRC_MASK, Eval::ip4_mask},
    {O_IP_DST_MASK, Eval::ip4_mask},
    {O_IP_SRC_ME, Eval::ip4_me},
    {O_IP_DST_ME, Eval::ip4_me},
    {O_IP_SRC_SET, Eval::ip4_set},
    {O_IP_DST_SET, Eval::ip4_set},
    {O_IP_SRC_LOOKUP, Eval::ip4_lookup},
    {O_IP_DST_LOOKUP, Eval::ip4_lookup},
    {O_IP6_SRC, Eval::ip6_host},
    {O_IP6_DST, Eval::ip6_host},
    {O_IP6_SRC_MASK, Eval::ip6_mask},
    {O_IP6_DST_MASK, Eval::ip6_mask},
    {O_IP6_SRC_ME, Eval::ip6_me},
    {O_IP6_DST_ME, Eval::ip6_me},
    {O_IP_SRCPORT, Eval::port},
    {O_IP_DSTPORT, Eval::port},
    {O_IPLEN, Eval::ip_value},
    {O_IPTTL, Eval::ip_value},
    {O_PROTO, Eval::header},
    {O_IP4, Eval::header},
    {O_IP6, Eval::header},
    {O_IPVER, Eval::header},
    {O_IPPRECEDENCE, Eval::header},
    {O_IPTOS, Eval::header},
    {O_IPOPT, Eval::header},
    {O_ESTAB, Eval::header},
    {O_TCPFLAGS, Eval::header},
    {O_ICMPTYPE, Eval::header},
    {O_ICMP6TYPE, Eval::header},
    {O_IN, Eval::iface},
    {O_RECV, Eval::iface},
    {O_XMIT, Eval::iface},
    {O_VIA, Eval::iface},
    {O_TAGGED, Eval::tagged},
    {O_TAG, Eval::tag},
    {O_LOG, Eval::log},
    {O_PROB, Eval::prob},
    {O_CHECK_STATE, Eval::check_state},
    {O_ACCEPT, Eval::action},
    {O_DENY, Eval::action},
    {O_REJECT, Eval::action},
    {O_UNREACH6, Eval::action},
    {O_PIPE, Eval::action},
    {O_QUEUE, Eval::action},
    {O_COUNT, Eval::action},
    {O_SKIPTO, Eval::action},
};

// By opcode: 256 entries, so an instruction's byte needs no bounds check.
constexpr std::array<Eval, 256> kEval = [] {
    std::array<Eval, 256> e{};
    e.fill(Eval::unsupported);
    for (const EvalRow& r : kEvalRows) e[r.opcode] = r.eval;
    return e;
}();

}  // namespace

struct SimMatcher {
    enum class Kind { Accept, Deny, Reject, Pipe, Queue, Unsupported };
    struct Verdict {
        Kind kind = Kind::Accept;
        unsigned arg = 0;
        uint8_t opcode = 0;
        unsigned rule = 0;
    };

    SimDataPlane& h;
    const Pkt& p;
    bool random_used = false;  // a pass that drew on "prob" may differ for the next packet

    bool me4(uint32_t a) const {
        for (const auto& i : h.ifaces_)
            if (i.addr == a) return true;
        return false;
    }

    // Given the instruction's layout rather than a reference to the instruction: were one to
    // leave the pass, the compiler would keep every instruction the pass reads in memory rather
    // than in registers (in_ranges takes its copy for the same reason).
    bool iface_match(const std::string& ifname, const std::optional<ipfw_insn_if>& cmd) const {
        if (ifname.empty() || !cmd) return false;
        char name[IFNAMSIZ_BSD + 1] = {};
        std::memcpy(name, cmd->name, IFNAMSIZ_BSD);
        if (name[0] != '\0') {
            if (cmd->p.glob != 0) return fnmatch(name, ifname.c_str(), 0) == 0;
            return std::strncmp(ifname.c_str(), name, IFNAMSIZ_BSD) == 0;
        }
        for (const auto& i : h.ifaces_)
            if (i.name == ifname && i.addr == cmd->p.ip) return true;
        return false;
    }

    uint32_t random31() {
        uint64_t x = h.prng_;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        h.prng_ = x;
        return static_cast<uint32_t>(x >> 33);
    }

    // What a pass carries from rule to rule.
    struct Pass {
        std::vector<SimDataPlane::Rule*>& hits;
        std::vector<SimDataPlane::Rule*>& logs;
        std::set<uint32_t>& tags;
        Verdict& pending;
        // The chain does not change during a pass (the data plane's mutex is held).
        const std::span<const SimDataPlane::FlatRule> flat;
        SimDataPlane::Rule* const* const owners;
        const int one_pass;
    };

    // What the pass knows of the rule it is in.
    struct RuleState {
        size_t index;  // in the flat chain
        unsigned rulenum;
        size_t jump;  // the rule the pass goes on with
        uint32_t tablearg = 0;
    };

    // The functions below are written to be inlined into run, the instruction and the rule's
    // state staying in registers; each is one family of opcodes (or one of a family's forms).

    // IPv4 addresses: the host, address/mask pairs, "me", a set, a lookup table.
    [[gnu::always_inline]] bool ip4_host(const RuleInsn& in) const {
        return p.v4 && in.u32(0) == (in.opcode == O_IP_SRC ? p.src : p.dst);
    }

    [[gnu::always_inline]] bool ip4_mask(const RuleInsn& in) const {
        if (!p.v4) return false;
        const uint32_t a = in.opcode == O_IP_SRC_MASK ? p.src : p.dst;
        for (size_t k = 0; k + 1 < in.operand_words(); k += 2)
            if (in.u32(k) == (a & in.u32(k + 1))) return true;
        return false;
    }

    // An IPv6 packet's "me" is the loopback address.
    [[gnu::always_inline]] bool ip4_me(const RuleInsn& in) const {
        const bool src = in.opcode == O_IP_SRC_ME;
        if (p.v4) return me4(src ? p.src : p.dst);
        return is_loopback6(src ? p.src6 : p.dst6);
    }

    // The base address, then one bit per address from it.
    [[gnu::always_inline]] bool ip4_set(const RuleInsn& in) const {
        if (!p.v4) return false;
        uint32_t a = ntohl(in.opcode == O_IP_SRC_SET ? p.src : p.dst);
        const uint32_t base = in.u32(0);
        if (a < base) return false;
        a -= base;
        return a < in.arg1 && (in.u32(1 + (a >> 5)) & (1u << (a & 31)));
    }

    // A table entry for the address; with a value word, that value, else the entry's value
    // becomes the rule's tablearg.
    [[gnu::always_inline]] bool ip4_lookup(const RuleInsn& in, RuleState& r) const {
        uint32_t v = 0;
        if (!p.v4 || !lookup(in.arg1, ntohl(in.opcode == O_IP_DST_LOOKUP ? p.dst : p.src), &v)) return false;
        if (in.operand_words() == 1) return in.u32(0) == v;
        r.tablearg = v;
        return true;
    }

    // IPv6 addresses: the host, address/mask pairs, "me6".
    [[gnu::always_inline]] bool ip6_host(const RuleInsn& in) const {
        return !p.v4 && in.operand.size() >= 16 &&
               std::memcmp(in.operand.data(), in.opcode == O_IP6_SRC ? p.src6 : p.dst6, 16) == 0;
    }

    // Address/mask pairs of 16 bytes each.
    [[gnu::always_inline]] bool ip6_mask(const RuleInsn& in) const {
        if (p.v4) return false;
        const uint8_t* a = in.opcode == O_IP6_SRC_MASK ? p.src6 : p.dst6;
        for (size_t o = 0; o + 32 <= in.operand.size(); o += 32) {
            const uint8_t* addr = in.operand.data() + o;
            const uint8_t* mask = addr + 16;
            bool eq = true;
            for (int k = 0; k < 16 && eq; ++k) eq = (a[k] & mask[k]) == addr[k];
            if (eq) return true;
        }
        return false;
    }

    [[gnu::always_inline]] bool ip6_me(const RuleInsn& in) const {
        return !p.v4 && is_loopback6(in.opcode == O_IP6_SRC_ME ? p.src6 : p.dst6);
    }

    // A port against a list of ranges.
    [[gnu::always_inline]] bool port(const RuleInsn& in) const {
        return (p.proto == PROTO_TCP || p.proto == PROTO_UDP) &&
               in_ranges(in, in.opcode == O_IP_SRCPORT ? p.sport : p.dport);
    }

    // The IP length or TTL against the value in arg1 or a list of ranges.
    [[gnu::always_inline]] bool ip_value(const RuleInsn& in) const {
        if (!p.v4) return false;
        const uint32_t x = in.opcode == O_IPLEN ? (p.bytes & 0xffff) : static_cast<uint32_t>(p.ttl);
        return in.operand_words() == 0 ? in.arg1 == x : in_ranges(in, x);
    }

    // The IP and transport headers' fields.
    [[gnu::always_inline]] bool header(const RuleInsn& in) const {
        const uint16_t arg1 = in.arg1;
        switch (in.opcode) {
        case O_PROTO:
            return p.proto == arg1;
        case O_IP4:
            return p.v4;
        case O_IP6:
            return !p.v4;
        case O_IPVER:
            return p.v4 && arg1 == 4;
        case O_IPPRECEDENCE:
            return p.v4 && arg1 == 0;  // type of service 0
        case O_IPTOS:
        case O_IPOPT:
            return p.v4 && flags_match(arg1, 0);  // no TOS bits, no IP options
        case O_ESTAB:
            return p.proto == PROTO_TCP && (p.tcpflags & (TH_RST | TH_ACK));
        case O_TCPFLAGS:
            return p.proto == PROTO_TCP && flags_match(arg1, p.tcpflags);
        case O_ICMP6TYPE:
            // A bitmap of the types, as many words as the operand has.
            return !p.v4 && p.proto == PROTO_ICMP6 && p.icmptype >= 0 &&
                   static_cast<size_t>(p.icmptype) < 32 * in.operand_words() &&
                   (in.u32(static_cast<size_t>(p.icmptype) / 32) & (1u << (p.icmptype % 32)));
        default:  // O_ICMPTYPE
            return p.proto == PROTO_ICMP && p.icmptype >= 0 && p.icmptype <= ICMP_MAXTYPE &&
                   (in.u32(0) & (1u << p.icmptype));
        }
    }

    // The direction and the interfaces.
    [[gnu::always_inline]] bool iface(const RuleInsn& in) const {
        switch (in.opcode) {
        case O_IN:
            return !p.out;
        case O_RECV:
            return iface_match(p.recv, in.as<ipfw_insn_if>());
        case O_XMIT:
            return p.out && iface_match(p.xmit, in.as<ipfw_insn_if>());
        default:  // O_VIA
            return iface_match(p.out ? p.xmit : p.recv, in.as<ipfw_insn_if>());
        }
    }

    // "tagged": the packet's tags against a tag or a list of ranges.
    [[gnu::always_inline]] static bool tagged(const RuleInsn& in, const RuleState& r,
                                              const std::set<uint32_t>& tags) {
        const uint32_t value = in.arg1 == IP_FW_TABLEARG ? r.tablearg : in.arg1;
        if (in.operand_words() == 0) return tags.count(value) > 0;
        for (uint32_t t : tags)
            if (in_ranges(in, t)) return true;
        return false;
    }

    // "tag" and "untag" change the packet's tags and always go on.
    [[gnu::always_inline]] static bool tag(const RuleInsn& in, const RuleState& r, std::set<uint32_t>& tags) {
        const uint32_t value = in.arg1 == IP_FW_TABLEARG ? r.tablearg : in.arg1;
        if (in.negated())
            tags.erase(value);
        else
            tags.insert(value);
        return !in.negated();  // inverted by the caller: always goes on
    }

    // The budget is that of the log instruction opening the action part. The owner is read only
    // here and at an action: most rules a pass merely looks at.
    [[gnu::always_inline]] static void log(const RuleInsn& in, const RuleState& r, Pass& s) {
        if (in.offset() == s.owners[r.index]->log_off) s.logs.push_back(s.owners[r.index]);
    }

    [[gnu::always_inline]] bool prob(const RuleInsn& in) {
        random_used = true;
        return random31() < in.u32(0);
    }

    // The actions: the rule is counted, and the pass ends (true) or goes on with the next rule.
    [[gnu::always_inline]] static bool action(const RuleInsn& in, RuleState& r, Pass& s) {
        const uint8_t op = in.opcode;
        const uint16_t arg1 = in.arg1;
        s.hits.push_back(s.owners[r.index]);
        switch (op) {
        case O_PIPE:
        case O_QUEUE:
            // Without one_pass the packet comes back from the shaper and goes on with the next
            // rule.
            if (!s.one_pass) return false;
            s.pending.kind = op == O_PIPE ? Kind::Pipe : Kind::Queue;
            s.pending.arg = arg1 == IP_FW_TABLEARG ? r.tablearg : arg1;
            return true;
        case O_COUNT:
            return false;
        case O_SKIPTO:
            skip_to(arg1 == IP_FW_TABLEARG ? r.tablearg : arg1, r, s);
            return false;
        default:  // O_ACCEPT, O_DENY, O_REJECT, O_UNREACH6
            s.pending.kind = op == O_ACCEPT ? Kind::Accept : op == O_DENY ? Kind::Deny : Kind::Reject;
            return true;
        }
    }

    // The first later rule whose number is at least the target.
    [[gnu::always_inline]] static void skip_to(unsigned target, RuleState& r, const Pass& s) {
        if (target <= r.rulenum) return;
        r.jump = static_cast<size_t>(
            std::lower_bound(s.flat.begin(), s.flat.end(), target,
                             [](const SimDataPlane::FlatRule& f, unsigned t) { return f.num < t; }) -
            s.flat.begin());
    }

    // A test instruction, by the function that evaluates its opcode: whether it matches, before
    // F_NOT.
    [[gnu::always_inline]] bool test(const RuleInsn& in, Eval e, RuleState& r, Pass& s) {
        switch (e) {
        case Eval::yes:
            return true;
        case Eval::ip4_host:
            return ip4_host(in);
        case Eval::ip4_mask:
            return ip4_mask(in);
        case Eval::ip4_me:
            return ip4_me(in);
        case Eval::ip4_set:
            return ip4_set(in);
        case Eval::ip4_lookup:
            return ip4_lookup(in, r);
        case Eval::ip6_host:
            return ip6_host(in);
        case Eval::ip6_mask:
            return ip6_mask(in);
        case Eval::ip6_me:
            return ip6_me(in);
        case Eval::port:
            return port(in);
        case Eval::ip_value:
            return ip_value(in);
        case Eval::header:
            return header(in);
        case Eval::iface:
            return iface(in);
        case Eval::tagged:
            return tagged(in, r, s.tags);
        case Eval::tag:
            return tag(in, r, s.tags);
        case Eval::log:
            log(in, r, s);
            return true;
        case Eval::prob:
            return prob(in);
        default:  // Eval::no
            return false;
        }
    }

    // An instruction that ends the rule: true when it ends the pass too, with its verdict in
    // Pass::pending.
    [[gnu::always_inline]] static bool end_rule(const RuleInsn& in, Eval e, RuleState& r, Pass& s) {
        if (e == Eval::check_state) return false;  // no dynamic rule: on to the next rule, uncounted
        if (e == Eval::action) return action(in, r, s);
        s.pending.kind = Kind::Unsupported;
        s.pending.opcode = in.opcode;
        s.pending.rule = r.rulenum;
        return true;
    }

    // One pass. The rules whose action was reached are collected in hits; the caller moves
    // their counters only when the pass ended with a verdict.
    Verdict run(std::vector<SimDataPlane::Rule*>& hits, std::vector<SimDataPlane::Rule*>& logs) {
        std::set<uint32_t> tags;
        Verdict pending;
        Pass s{hits, logs, tags, pending, h.flat_rules_, h.flat_owners_.data(), h.one_pass_};
        // Nor do the disabled sets; read once, they stay in a register.
        const uint32_t disabled = h.set_disable_;
        size_t i = 0;
        while (i < s.flat.size()) {
            const SimDataPlane::FlatRule& f = s.flat[i];
            if (disabled & (1u << f.set)) {
                ++i;
                continue;
            }
            RuleState r{i, f.num, i + 1};
            bool skip_or = false;
            for (const RuleInsn& in : f.insns) {
                if (skip_or) {
                    if (!in.ored()) skip_or = false;
                    continue;
                }
                const Eval e = kEval[in.opcode];
                if (e >= Eval::check_state) {
                    if (end_rule(in, e, r, s)) return pending;
                    break;
                }
                bool match = test(in, e, r, s);
                if (in.negated()) match = !match;
                if (match) {
                    if (in.ored()) skip_or = true;
                } else if (!in.ored()) {
                    break;  // this rule does not match
                }
            }
            i = r.jump;
        }
        // Only a chain without its default rule gets here; the kernel never has one.
        pending.kind = Kind::Deny;
        return pending;
    }

    bool lookup(uint16_t tbl, uint32_t addr_host, uint32_t* value) const {
        auto t = h.tables_.find(tbl);
        if (t == h.tables_.end()) return false;
        // Longest prefix first, as the kernel's radix lookup finds it.
        for (int ml = 32; ml >= 0; --ml) {
            uint32_t mask = ml == 0 ? 0 : ml == 32 ? 0xffffffffu : ~((1u << (32 - ml)) - 1);
            auto e = t->second.find({addr_host & mask, static_cast<uint8_t>(ml)});
            if (e != t->second.end()) {
                *value = e->second;
                return true;
            }
        }
        return false;
    }
};

void SimDataPlane::refresh_flat() {
    if (!flat_dirty_) return;
    flat_.clear();
    flat_rules_.clear();
    flat_owners_.clear();
    flat_.reserve(static_len_);
    flat_rules_.reserve(chain_.size());
    flat_owners_.reserve(chain_.size());
    for (auto& r : chain_) flat_.insert(flat_.end(), r.rec.begin(), r.rec.end());
    // Decoded only once flat_ is whole: the views point into it.
    std::span<const uint8_t> rest(flat_);
    for (auto& r : chain_) {
        RuleView v = rule_view_decode(rest.first(r.rec.size()));
        flat_rules_.push_back({v.instructions(), v.header.rulenum, v.header.set});
        flat_owners_.push_back(&r);
        rest = rest.subspan(r.rec.size());
    }
    flat_dirty_ = false;
}

namespace {

// Fails with the reason in *err when err is given.
int refuse(std::string* err, const std::string& why) {
    if (err) *err = why;
    return -1;
}

// The packet the matcher sees for sp's fields: 0, or -1 for fields no packet has.
int packet_of(const SimPacket& sp, Pkt* p, std::string* err) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, sp.src.c_str(), &a4) == 1) {
        p->v4 = true;
        p->src = a4.s_addr;
        if (inet_pton(AF_INET, sp.dst.c_str(), &a4) != 1)
            return refuse(err, "destination " + sp.dst + " is not an IPv4 address like the source");
        p->dst = a4.s_addr;
    } else if (inet_pton(AF_INET6, sp.src.c_str(), &a6) == 1) {
        p->v4 = false;
        std::memcpy(p->src6, &a6, 16);
        if (inet_pton(AF_INET6, sp.dst.c_str(), &a6) != 1)
            return refuse(err, "destination " + sp.dst + " is not an IPv6 address like the source");
        std::memcpy(p->dst6, &a6, 16);
    } else {
        return refuse(err, "bad source address " + sp.src);
    }
    if (sp.proto < 0 || sp.proto > 255) return refuse(err, "protocol must be 0..255");
    if (sp.ttl < 0 || sp.ttl > 255) return refuse(err, "ttl must be 0..255");
    if (sp.count == 0) return refuse(err, "count must be at least 1");
    p->proto = sp.proto;
    p->sport = sp.sport;
    p->dport = sp.dport;
    p->bytes = sp.bytes;
    p->out = sp.out;
    p->recv = sp.recv;
    p->xmit = sp.xmit;
    p->tcpflags = sp.tcpflags;
    p->ttl = sp.ttl;
    p->icmptype = sp.icmptype;
    return 0;
}

// Moves the counters of the rules a pass reached, for n packets of `bytes` each. (A template
// so that it can take the data plane's rules without naming their private type.)
template <class Rule>
void count_pass(const std::vector<Rule*>& hits, const std::vector<Rule*>& logs, uint32_t n, uint32_t bytes) {
    uint32_t now = static_cast<uint32_t>(::time(nullptr));
    for (Rule* r : hits) {
        r->c.pcnt += n;
        r->c.bcnt += uint64_t(n) * bytes;
        r->c.timestamp = now;
    }
    // Each logged packet spends one entry of a limited log budget.
    for (Rule* r : logs) {
        uint32_t left = r->c.log_left;
        if (r->max_log != 0) r->c.log_left = left > n ? left - n : 0;
    }
}

std::string verdict_text(const SimMatcher::Verdict& v) {
    switch (v.kind) {
    case SimMatcher::Kind::Accept:
        return "accept";
    case SimMatcher::Kind::Deny:
        return "deny";
    case SimMatcher::Kind::Reject:
        return "reject";
    case SimMatcher::Kind::Pipe:
        return "pipe " + std::to_string(v.arg);
    case SimMatcher::Kind::Queue:
        return "queue " + std::to_string(v.arg);
    case SimMatcher::Kind::Unsupported:
        break;
    }
    const char* n = opcode_info(v.opcode).name;
    return std::string("unsupported ") + (n ? n : std::to_string(v.opcode).c_str()) + " at rule " +
           std::to_string(v.rule);
}

}  // namespace

int SimDataPlane::inject(const SimPacket& sp, std::string* verdict, std::string* err) {
    Pkt p;
    if (packet_of(sp, &p, err) != 0) return -1;

    std::lock_guard<std::mutex> g(mu_);
    if (fw_enable_ == 0) {
        *verdict = "accept";  // the firewall is off: nothing is looked at or counted
        return 0;
    }
    refresh_flat();
    SimMatcher m{*this, p};
    SimMatcher::Verdict v;
    std::vector<Rule*> hits;
    std::vector<Rule*> logs;
    for (uint32_t i = 0; i < sp.count;) {
        hits.clear();
        logs.clear();
        m.random_used = false;
        v = m.run(hits, logs);
        if (v.kind == SimMatcher::Kind::Unsupported) break;
        // Without "prob" every remaining packet takes the same path: count them at once, so a
        // large count does not hold the host for long.
        uint32_t n = m.random_used ? 1 : sp.count - i;
        i += n;
        count_pass(hits, logs, n, p.bytes);
    }
    *verdict = verdict_text(v);
    return 0;
}

}  // namespace trelk
