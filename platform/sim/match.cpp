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
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <span>

namespace trelk {

namespace {

constexpr int PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17;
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

    // One pass. The rules whose action was reached are collected in hits; the caller moves
    // their counters only when the pass ended with a verdict.
    Verdict run(std::vector<SimDataPlane::Rule*>& hits, std::vector<SimDataPlane::Rule*>& logs) {
        std::set<uint32_t> tags;
        int one_pass = h.one_pass_;
        bool pipe_seen = false;
        Verdict pending;
        // Neither the chain nor the disabled sets change during a pass (the data plane's mutex
        // is held); read once, they stay in registers.
        const std::span<const SimDataPlane::FlatRule> flat(h.flat_rules_);
        SimDataPlane::Rule* const* const owners = h.flat_owners_.data();
        const uint32_t disabled = h.set_disable_;
        size_t i = 0;
        while (i < flat.size()) {
            const SimDataPlane::FlatRule& f = flat[i];
            // Read only when the pass reaches an action or a log: most rules it merely looks at.
            auto owner = [owners, i] { return owners[i]; };
            unsigned rulenum = f.num;
            if (disabled & (1u << f.set)) {
                ++i;
                continue;
            }
            uint32_t tablearg = 0;
            bool skip_or = false, next_rule = false;
            size_t jump = i + 1;
            for (const RuleInsn& in : f.insns) {
                const uint8_t op = in.opcode;
                const uint16_t arg1 = in.arg1;
                if (skip_or) {
                    if (!in.ored()) skip_or = false;
                    continue;
                }
                bool match = false;
                switch (op) {
                case O_NOP:
                    match = true;
                    break;
                case O_IP_SRC:
                case O_IP_DST:
                    match = p.v4 && in.u32(0) == (op == O_IP_SRC ? p.src : p.dst);
                    break;
                case O_IP_SRC_MASK:
                case O_IP_DST_MASK:
                    if (p.v4) {
                        uint32_t a = op == O_IP_SRC_MASK ? p.src : p.dst;
                        for (size_t k = 0; !match && k + 1 < in.operand_words(); k += 2)
                            match = in.u32(k) == (a & in.u32(k + 1));
                    }
                    break;
                case O_IP_SRC_ME:
                case O_IP_DST_ME:
                    if (p.v4)
                        match = me4(op == O_IP_SRC_ME ? p.src : p.dst);
                    else
                        match = is_loopback6(op == O_IP_SRC_ME ? p.src6 : p.dst6);
                    break;
                case O_IP_SRC_SET:
                case O_IP_DST_SET:
                    if (p.v4) {
                        // The base address, then one bit per address from it.
                        uint32_t a = ntohl(op == O_IP_SRC_SET ? p.src : p.dst);
                        uint32_t base = in.u32(0);
                        if (a >= base) {
                            a -= base;
                            match = a < arg1 && (in.u32(1 + (a >> 5)) & (1u << (a & 31)));
                        }
                    }
                    break;
                case O_IP_SRC_LOOKUP:
                case O_IP_DST_LOOKUP:
                    if (p.v4) {
                        uint32_t v = 0;
                        match = lookup(arg1, ntohl(op == O_IP_DST_LOOKUP ? p.dst : p.src), &v);
                        if (match) {
                            if (in.operand_words() == 1)
                                match = in.u32(0) == v;
                            else
                                tablearg = v;
                        }
                    }
                    break;
                case O_IP_SRCPORT:
                case O_IP_DSTPORT:
                    if (p.proto == PROTO_TCP || p.proto == PROTO_UDP)
                        match = in_ranges(in, op == O_IP_SRCPORT ? p.sport : p.dport);
                    break;
                case O_PROTO:
                    match = p.proto == arg1;
                    break;
                case O_MACADDR2:
                case O_MAC_TYPE:
                case O_LAYER2:
                case O_DIVERTED:
                case O_FRAG:
                    match = false;  // a layer-3 packet, never diverted, never a fragment
                    break;
                case O_IN:
                    match = !p.out;
                    break;
                case O_RECV:
                    match = iface_match(p.recv, in.as<ipfw_insn_if>());
                    break;
                case O_XMIT:
                    match = p.out && iface_match(p.xmit, in.as<ipfw_insn_if>());
                    break;
                case O_VIA:
                    match = iface_match(p.out ? p.xmit : p.recv, in.as<ipfw_insn_if>());
                    break;
                case O_IPLEN:
                case O_IPTTL:
                    if (p.v4) {
                        uint32_t x = op == O_IPLEN ? (p.bytes & 0xffff) : static_cast<uint32_t>(p.ttl);
                        match = in.operand_words() == 0 ? arg1 == x : in_ranges(in, x);
                    }
                    break;
                case O_IPPRECEDENCE:
                    match = p.v4 && arg1 == 0;  // type of service 0
                    break;
                case O_IPTOS:
                case O_IPOPT:
                    match = p.v4 && flags_match(arg1, 0);  // no TOS bits, no IP options
                    break;
                case O_IPVER:
                    match = p.v4 && arg1 == 4;
                    break;
                case O_ESTAB:
                    match = p.proto == PROTO_TCP && (p.tcpflags & (TH_RST | TH_ACK));
                    break;
                case O_TCPFLAGS:
                    match = p.proto == PROTO_TCP && flags_match(arg1, p.tcpflags);
                    break;
                case O_ICMPTYPE:
                    match = p.proto == PROTO_ICMP && p.icmptype >= 0 && p.icmptype <= ICMP_MAXTYPE &&
                            (in.u32(0) & (1u << p.icmptype));
                    break;
                case O_IP4:
                    match = p.v4;
                    break;
                case O_IP6:
                    match = !p.v4;
                    break;
                case O_IP6_SRC:
                case O_IP6_DST:
                    match = !p.v4 && in.operand.size() >= 16 &&
                            std::memcmp(in.operand.data(), op == O_IP6_SRC ? p.src6 : p.dst6, 16) == 0;
                    break;
                case O_IP6_SRC_MASK:
                case O_IP6_DST_MASK:
                    if (!p.v4) {
                        // Address/mask pairs of 16 bytes each.
                        const uint8_t* a = op == O_IP6_SRC_MASK ? p.src6 : p.dst6;
                        for (size_t o = 0; !match && o + 32 <= in.operand.size(); o += 32) {
                            const uint8_t* addr = in.operand.data() + o;
                            const uint8_t* mask = addr + 16;
                            bool eq = true;
                            for (int k = 0; k < 16 && eq; ++k) eq = (a[k] & mask[k]) == addr[k];
                            match = eq;
                        }
                    }
                    break;
                case O_IP6_SRC_ME:
                case O_IP6_DST_ME:
                    match = !p.v4 && is_loopback6(op == O_IP6_SRC_ME ? p.src6 : p.dst6);
                    break;
                case O_TAGGED: {
                    uint32_t tag = arg1 == IP_FW_TABLEARG ? tablearg : arg1;
                    if (in.operand_words() == 0) {
                        match = tags.count(tag) > 0;
                    } else {
                        for (uint32_t t : tags)
                            if ((match = in_ranges(in, t))) break;
                    }
                    break;
                }
                case O_TAG: {
                    uint32_t tag = arg1 == IP_FW_TABLEARG ? tablearg : arg1;
                    if (in.negated())
                        tags.erase(tag);
                    else
                        tags.insert(tag);
                    match = !in.negated();  // inverted below: always goes on
                    break;
                }
                case O_LOG:
                    // The budget is that of the log instruction opening the action part.
                    if (in.offset() == owner()->log_off) logs.push_back(owner());
                    match = true;
                    break;
                case O_ALTQ:
                    match = true;
                    break;
                case O_PROB:
                    random_used = true;
                    match = random31() < in.u32(0);
                    break;
                case O_PROBE_STATE:
                    match = true;  // no dynamic rule exists to jump to
                    break;
                case O_CHECK_STATE:
                    next_rule = true;  // no dynamic rule: on to the next rule, uncounted
                    break;
                // Actions.
                case O_ACCEPT:
                case O_DENY:
                case O_REJECT:
                case O_UNREACH6:
                    hits.push_back(owner());
                    pending.kind = op == O_ACCEPT ? Kind::Accept : op == O_DENY ? Kind::Deny : Kind::Reject;
                    return pending;
                case O_PIPE:
                case O_QUEUE:
                    hits.push_back(owner());
                    if (one_pass) {
                        pending.kind = op == O_PIPE ? Kind::Pipe : Kind::Queue;
                        pending.arg = arg1 == IP_FW_TABLEARG ? tablearg : arg1;
                        return pending;
                    }
                    // Without one_pass the packet comes back from the shaper and goes on with
                    // the next rule.
                    pipe_seen = true;
                    next_rule = true;
                    break;
                case O_COUNT:
                    hits.push_back(owner());
                    next_rule = true;
                    break;
                case O_SKIPTO: {
                    hits.push_back(owner());
                    unsigned target = arg1 == IP_FW_TABLEARG ? tablearg : arg1;
                    // The first later rule whose number is at least the target.
                    if (target > rulenum)
                        jump = static_cast<size_t>(std::lower_bound(flat.begin(), flat.end(), target,
                                                                    [](const SimDataPlane::FlatRule& f,
                                                                       unsigned t) { return f.num < t; }) -
                                                   flat.begin());
                    next_rule = true;
                    break;
                }
                default:
                    pending.kind = Kind::Unsupported;
                    pending.opcode = op;
                    pending.rule = rulenum;
                    return pending;
                }
                if (next_rule) break;
                if (in.negated()) match = !match;
                if (match) {
                    if (in.ored()) skip_or = true;
                } else if (!in.ored()) {
                    break;  // this rule does not match
                }
            }
            i = jump;
        }
        (void)pipe_seen;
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

int SimDataPlane::inject(const SimPacket& sp, std::string* verdict, std::string* err) {
    auto bad = [err](const std::string& m) {
        if (err) *err = m;
        return -1;
    };
    Pkt p;
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, sp.src.c_str(), &a4) == 1) {
        p.v4 = true;
        p.src = a4.s_addr;
        if (inet_pton(AF_INET, sp.dst.c_str(), &a4) != 1)
            return bad("destination " + sp.dst + " is not an IPv4 address like the source");
        p.dst = a4.s_addr;
    } else if (inet_pton(AF_INET6, sp.src.c_str(), &a6) == 1) {
        p.v4 = false;
        std::memcpy(p.src6, &a6, 16);
        if (inet_pton(AF_INET6, sp.dst.c_str(), &a6) != 1)
            return bad("destination " + sp.dst + " is not an IPv6 address like the source");
        std::memcpy(p.dst6, &a6, 16);
    } else {
        return bad("bad source address " + sp.src);
    }
    if (sp.proto < 0 || sp.proto > 255) return bad("protocol must be 0..255");
    if (sp.ttl < 0 || sp.ttl > 255) return bad("ttl must be 0..255");
    if (sp.count == 0) return bad("count must be at least 1");
    p.proto = sp.proto;
    p.sport = sp.sport;
    p.dport = sp.dport;
    p.bytes = sp.bytes;
    p.out = sp.out;
    p.recv = sp.recv;
    p.xmit = sp.xmit;
    p.tcpflags = sp.tcpflags;
    p.ttl = sp.ttl;
    p.icmptype = sp.icmptype;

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
        uint32_t now = static_cast<uint32_t>(::time(nullptr));
        for (Rule* r : hits) {
            r->c.pcnt += n;
            r->c.bcnt += uint64_t(n) * p.bytes;
            r->c.timestamp = now;
        }
        // Each logged packet spends one entry of a limited log budget.
        for (Rule* r : logs) {
            uint32_t left = r->c.log_left;
            if (r->max_log != 0) r->c.log_left = left > n ? left - n : 0;
        }
    }
    switch (v.kind) {
    case SimMatcher::Kind::Accept:
        *verdict = "accept";
        break;
    case SimMatcher::Kind::Deny:
        *verdict = "deny";
        break;
    case SimMatcher::Kind::Reject:
        *verdict = "reject";
        break;
    case SimMatcher::Kind::Pipe:
        *verdict = "pipe " + std::to_string(v.arg);
        break;
    case SimMatcher::Kind::Queue:
        *verdict = "queue " + std::to_string(v.arg);
        break;
    case SimMatcher::Kind::Unsupported: {
        const char* n = opcode_info(v.opcode).name;
        *verdict = std::string("unsupported ") + (n ? n : std::to_string(v.opcode).c_str()) + " at rule " +
                   std::to_string(v.rule);
        break;
    }
    }
    return 0;
}

}  // namespace trelk
