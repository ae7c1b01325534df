// The simulated host's state as JSON, with each stored rule decoded into readable
// instructions, so a person can see what a command line compiled to.
#include "platform/sim/host.h"
#include "platform/rule_text.h"
#include "platform/rule_view.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>

namespace trelk {

using nlohmann::json;

// A comment's bytes are whatever the record holds; text that is no UTF-8 is shown with
// replacement characters instead of making the dump throw (and the host's server with it).
constexpr auto kBadUtf8 = json::error_handler_t::replace;

namespace {

std::string ip4(uint32_t net) { return rule_text_ip4(net); }
std::string ip6(const uint8_t* p) { return rule_text_ip6(p); }

// Gives two lower-case digits per byte, high half first: 0x2f gives d[2] and then d[15], "2f". The
// reserve is exact, so the string grows without reallocating.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string mac(const uint8_t* p) {
    // Six pairs of digits, five colons and the closing NUL make 18 bytes.
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return b;
}

// The (lo, hi) pairs of a list instruction, one per operand word.
json ranges(const RuleInsn& in) {
    json r = json::array();
    // Operand word i holds the 16-bit halves 2i and 2i + 1, so two words give the pairs (0, 1) and
    // (2, 3).
    for (size_t i = 0; i < in.operand_words(); ++i) r.push_back({in.u16(2 * i), in.u16(2 * i + 1)});
    return r;
}

// The bit numbers set in nwords operand words from word first on.
json bits(const RuleInsn& in, size_t first, size_t nwords) {
    json r = json::array();
    for (size_t w = 0; w < nwords; ++w) {
        // Bits are numbered from word first, not from the start of the operand: with first 1, bit
        // 3 of operand word 2 has w = 1 and is listed as 32 + 3 = 35.
        uint32_t v = in.u32(first + w);
        for (unsigned b = 0; b < 32; ++b)
            if (v & (1u << b)) r.push_back(32 * w + b);
    }
    return r;
}

// The arguments of an instruction, one decoder per family of opcodes. The length tests are
// looser than the kernel's on purpose: the decoder also shows records the kernel would refuse
// (a trace of a rule being added), as far as they can be read.
using ArgsFn = void (*)(const RuleInsn& in, json& a);

void args_comment(const RuleInsn& in, json& a) {
    // A length of 1 is the instruction's own word alone, with no text after it. The text fills
    // whole words, so it is cut at the first NUL; without a NUL, find gives npos and substr keeps
    // everything.
    if (in.len > 1) {
        std::string c(reinterpret_cast<const char*>(in.operand.data()), in.operand.size());
        a["comment"] = c.substr(0, c.find('\0'));
    }
}

void args_ip4(const RuleInsn& in, json& a) {
    // The operand word is already in network order, as ip4 takes it; compare the base in
    // args_ip4_set, which has to be swapped first.
    if (in.len >= 2) a["addr"] = ip4(in.u32(0));
}

void args_ip4_pairs(const RuleInsn& in, json& a) {
    json pairs = json::array();
    // Takes address and mask words two at a time. A last word without its partner is left out:
    // three words give one pair.
    for (size_t i = 0; i + 1 < in.operand_words(); i += 2)
        pairs.push_back({{"addr", ip4(in.u32(i))}, {"mask", ip4(in.u32(i + 1))}});
    a["pairs"] = pairs;
}

void args_ip4_set(const RuleInsn& in, json& a) {
    const unsigned len = in.len;
    // Word 0 of the operand is the base and the bitmap starts at word 1, so the bitmap has len - 2
    // words: a length of 4 leaves two words, bits 0 to 63. The base is kept in host order, hence
    // the htonl. The members are bit positions, not addresses.
    if (len >= 2) {
        a["base"] = ip4(htonl(in.u32(0)));
        a["size"] = in.arg1;
        a["members"] = bits(in, 1, len - 2);
    }
}

void args_lookup(const RuleInsn& in, json& a) {
    a["table"] = in.arg1;
    // The value word is optional. Without it the key is left out, so a lookup that compares a
    // value can be told from one that does not.
    if (in.len >= 2) a["value"] = in.u32(0);
}

void args_ranges(const RuleInsn& in, json& a) { a["ranges"] = ranges(in); }

void args_value_or_ranges(const RuleInsn& in, json& a) {
    // These opcodes have two forms: a single value sits in arg1 and needs no operand, while a list
    // puts its pairs in the operand words. The length alone tells which form it is.
    if (in.len > 1)
        a["ranges"] = ranges(in);
    else
        a["value"] = in.arg1;
}

void args_proto(const RuleInsn& in, json& a) { a["proto"] = in.arg1; }

void args_mac(const RuleInsn& in, json& a) {
    // Both 12-byte arrays hold the destination in their first six bytes and the source in the last
    // six. Nothing is added when the instruction cannot be read as this type.
    if (auto m = in.as<ipfw_insn_mac>()) {
        a["dst"] = mac(m->addr);
        a["src"] = mac(m->addr + 6);
        a["dst_mask"] = mac(m->mask);
        a["src_mask"] = mac(m->mask + 6);
    }
}

void args_iface(const RuleInsn& in, json& a) {
    if (auto f = in.as<ipfw_insn_if>()) {
        // One byte longer than the field and zeroed, so the name is terminated even when it fills
        // all IFNAMSIZ_BSD bytes.
        char name[IFNAMSIZ_BSD + 1] = {};
        std::memcpy(name, f->name, IFNAMSIZ_BSD);
        // An empty name means the interface is matched by its address; f->p is then read as an
        // address instead of the glob flag.
        if (name[0]) {
            a["name"] = name;
            a["glob"] = f->p.glob;
        } else {
            a["addr"] = ip4(f->p.ip);
        }
    }
}

// Bits to find set and bits to find clear.
void args_flags(const RuleInsn& in, json& a) {
    // The low byte is the set mask and the high byte the clear mask. For TCP flags, 0x1002 gives
    // set 2 (SYN) and clear 16 (ACK).
    a["set"] = in.arg1 & 0xff;
    a["clear"] = in.arg1 >> 8;
}

void args_value(const RuleInsn& in, json& a) { a["value"] = in.arg1; }

// The window is stored in network order, unlike the plain numbers that args_value shows.
void args_tcpwin(const RuleInsn& in, json& a) { a["value"] = ntohs(in.arg1); }

void args_id(const RuleInsn& in, json& a) {
    if (in.len >= 2) a["id"] = in.u32(0);
}

void args_tcpseq(const RuleInsn& in, json& a) {
    if (in.len >= 2) a["value"] = ntohl(in.u32(0));
}

// Reads one word at most, so types 0 to 31; longer operands are not looked at. args_icmp6types
// reads as many words as the instruction has.
void args_icmptypes(const RuleInsn& in, json& a) { a["types"] = bits(in, 0, in.len > 1 ? 1 : 0); }

void args_icmp6types(const RuleInsn& in, json& a) { a["types"] = bits(in, 0, in.len - 1u); }

void args_limit(const RuleInsn& in, json& a) {
    if (auto l = in.as<ipfw_insn_limit>()) {
        a["limit_mask"] = l->limit_mask;
        a["conn_limit"] = l->conn_limit;
    }
}

void args_log(const RuleInsn& in, json& a) {
    if (auto l = in.as<ipfw_insn_log>()) {
        a["max_log"] = l->max_log;
        a["log_left"] = l->log_left;
    }
}

void args_prob(const RuleInsn& in, json& a) {
    // Scales the stored word so that 2147483647, the largest signed 32-bit number, is 1;
    // 1073741823 comes out just under 0.5.
    if (in.len >= 2) a["prob"] = static_cast<double>(in.u32(0)) / 2147483647.0;
}

void args_altq(const RuleInsn& in, json& a) {
    if (in.len >= 2) a["qid"] = in.u32(0);
}

void args_fwd(const RuleInsn& in, json& a) {
    if (auto f = in.as<ipfw_insn_sa>()) {
        // The address is in network order, as ip4 takes it. The port is shown as stored, without a
        // byte swap.
        a["addr"] = ip4(f->sa.sin_addr);
        a["port"] = f->sa.sin_port;
    }
}

void args_ip6(const RuleInsn& in, json& a) {
    // One word for the instruction and four for the 16 address bytes.
    if (in.len >= 5) a["addr"] = ip6(in.operand.data());
}

void args_ip6_pairs(const RuleInsn& in, json& a) {
    const uint8_t* data = in.operand.data();
    json pairs = json::array();
    // A pair takes eight words: 16 bytes of address, then 16 of mask. The second pair has i = 8,
    // so its address starts at byte 32 and its mask at byte 48. An incomplete pair at the end is
    // left out.
    for (size_t i = 0; i + 8 <= in.operand_words(); i += 8)
        pairs.push_back({{"addr", ip6(data + 4 * i)}, {"mask", ip6(data + 4 * i + 16)}});
    a["pairs"] = pairs;
}

// The operand words as numbers.
json words(const RuleInsn& in) {
    json d = json::array();
    for (size_t i = 0; i < in.operand_words(); ++i) d.push_back(in.u32(i));
    return d;
}

void args_flow6(const RuleInsn& in, json& a) { a["labels"] = words(in); }

// An opcode without a decoder of its own: its operand words, if it has any.
void args_data(const RuleInsn& in, json& a) {
    if (in.len > 1) a["data"] = words(in);
}

// Ties an opcode to its decoder. The rows are only the source from which args_decoders is filled
// at compile time.
struct ArgsRow {
    uint8_t opcode;
    ArgsFn fn;
};

// The order of the rows does not matter, as each is stored by its opcode; if an opcode stood here
// twice, the later row would win. An opcode left out still decodes, through args_data.
constexpr ArgsRow args_rows[] = {
    {O_NOP, args_comment},
    {O_IP_SRC, args_ip4},
    {O_IP_DST, args_ip4},
    {O_IP_SRC_MASK, args_ip4_pairs},
    {O_IP_DST_MASK, args_ip4_pairs},
    {O_IP_SRC_SET, args_ip4_set},
    {O_IP_DST_SET, args_ip4_set},
    {O_IP_SRC_LOOKUP, args_lookup},
    {O_IP_DST_LOOKUP, args_lookup},
    {O_IP_SRCPORT, args_ranges},
    {O_IP_DSTPORT, args_ranges},
    {O_MAC_TYPE, args_ranges},
    {O_IPLEN, args_value_or_ranges},
    {O_IPID, args_value_or_ranges},
    {O_IPTTL, args_value_or_ranges},
    {O_TCPDATALEN, args_value_or_ranges},
    {O_TAGGED, args_value_or_ranges},
    {O_PROTO, args_proto},
    {O_MACADDR2, args_mac},
    {O_RECV, args_iface},
    {O_XMIT, args_iface},
    {O_VIA, args_iface},
    {O_IPOPT, args_flags},
    {O_IPTOS, args_flags},
    {O_TCPFLAGS, args_flags},
    {O_TCPOPTS, args_flags},
    {O_IPPRECEDENCE, args_value},
    {O_IPVER, args_value},
    {O_DIVERTED, args_value},
    {O_EXT_HDR, args_value},
    {O_SKIPTO, args_value},
    {O_PIPE, args_value},
    {O_QUEUE, args_value},
    {O_DIVERT, args_value},
    {O_TEE, args_value},
    {O_NETGRAPH, args_value},
    {O_NGTEE, args_value},
    {O_REJECT, args_value},
    {O_UNREACH6, args_value},
    {O_TAG, args_value},
    {O_NAT, args_value},
    {O_SETFIB, args_value},
    {O_FIB, args_value},
    {O_TCPWIN, args_tcpwin},
    {O_UID, args_id},
    {O_GID, args_id},
    {O_JAIL, args_id},
    {O_TCPSEQ, args_tcpseq},
    {O_TCPACK, args_tcpseq},
    {O_ICMPTYPE, args_icmptypes},
    {O_ICMP6TYPE, args_icmp6types},
    {O_LIMIT, args_limit},
    {O_LOG, args_log},
    {O_PROB, args_prob},
    {O_ALTQ, args_altq},
    {O_FORWARD_IP, args_fwd},
    {O_IP6_SRC, args_ip6},
    {O_IP6_DST, args_ip6},
    {O_IP6_SRC_MASK, args_ip6_pairs},
    {O_IP6_DST_MASK, args_ip6_pairs},
    {O_FLOW6ID, args_flow6},
};

// The decoder of each opcode, by number.
constexpr std::array<ArgsFn, 256> args_decoders = [] {
    // Every slot gets the fallback before the rows replace some of them, so none stays null. An
    // opcode is one byte, so 256 slots cover each value and decode_args needs no bounds check.
    std::array<ArgsFn, 256> d{};
    d.fill(args_data);
    for (const ArgsRow& r : args_rows) d[r.opcode] = r.fn;
    return d;
}();

json decode_args(const RuleInsn& in) {
    // Starts as an object so that an instruction whose decoder adds nothing shows {} and not null.
    json a = json::object();
    args_decoders[in.opcode](in, a);
    return a;
}

json insn_json(const RuleInsn& in, json args) {
    json flags = json::array();
    if (in.negated()) flags.push_back("not");
    if (in.ored()) flags.push_back("or");
    // An opcode without a name is shown by its number under "opcode"; "code" is the number in both
    // cases.
    const char* name = in.name();
    return {{"opcode", name ? json(name) : json(in.opcode)},
            {"code", in.opcode},
            {"len", in.len},
            {"flags", flags},
            {"arg1", in.arg1},
            {"args", std::move(args)}};
}

json decode_rule(const RuleView& v) {
    json insns = json::array();
    for (RuleInsn in : v) insns.push_back(insn_json(in, decode_args(in)));
    // A broken length: nothing after it can be read, but what it claims is worth showing.
    if (v.broken) insns.push_back(insn_json(*v.broken, json::object()));
    return insns;
}

// The part that pipes and queues have in common; SimHost::state adds the pipe's own keys to the
// result. The IPv4 addresses of the mask stay plain numbers, while the IPv6 ones become text.
json flowset_json(const dn_flow_set& fs) {
    const ipfw_flow_id& m = fs.flow_mask;
    return {
        {"fs_nr", fs.fs_nr},
        {"parent_nr", fs.parent_nr},
        {"weight", fs.weight},
        {"qsize", fs.qsize},
        {"plr", fs.plr},
        {"rq_size", fs.rq_size},
        {"flags_fs", fs.flags_fs},
        {"w_q", fs.w_q},
        {"min_th", fs.min_th},
        {"max_th", fs.max_th},
        {"max_p", fs.max_p},
        {"lookup_step", fs.lookup_step},
        {"lookup_weight", fs.lookup_weight},
        {"flow_mask",
         {{"dst_ip", m.dst_ip},
          {"src_ip", m.src_ip},
          {"dst_port", m.dst_port},
          {"src_port", m.src_port},
          {"proto", m.proto},
          {"flow_id6", m.flow_id6},
          {"dst_ip6", ip6(m.dst_ip6.octets)},
          {"src_ip6", ip6(m.src_ip6.octets)}}},
    };
}

}  // namespace

std::string sim_decode_rule_json(const uint8_t* rec, size_t size) {
    // An indent of -1 puts the whole array on one line, unlike the indented dump of
    // SimHost::state.
    return decode_rule(rule_view_decode({rec, size})).dump(-1, ' ', false, kBadUtf8);
}

int SimHost::state(std::string* out, std::string* err) {
    // Neighbours, faults and the kernel model are read one after another with no lock held here
    // across them, so a change made meanwhile may show in one part and not in another. The result
    // is 0 and err is left alone.
    json neighbours = neigh_.neighbours_json();
    json routes = neigh_.routes_json();
    json faults = json::object();
    {
        // Held just while the two fault maps are copied, and released before the model is asked
        // for its snapshot, so this function does not hold it during that call.
        std::lock_guard<std::mutex> g(fault_mu_);
        for (const auto& [opt, n] : faults_)
            faults[ipfw_optname_str(opt) ? ipfw_optname_str(opt) : std::to_string(opt)] = n;
        // Option and sysctl faults share one object, told apart by their keys; an option that has
        // no name appears under its number.
        for (const auto& [name, n] : sysctl_faults_) faults[name] = n;
    }
    // Everything from here on is built from this one snapshot, not from the live model.
    KernelSnapshot k = model_.snapshot();

    json rules = json::array();
    for (const auto& r : k.rules) {
        // The header and instructions are decoded from r, and "record" carries the same bytes
        // undecoded, so the two can be compared.
        RuleView v = rule_view_decode(r);
        rules.push_back({
            {"rulenum", v.header.rulenum},
            {"set", v.header.set},
            {"pcnt", v.header.pcnt},
            {"bcnt", v.header.bcnt},
            {"timestamp", v.header.timestamp},
            {"act_ofs", v.header.act_ofs},
            {"cmd_len", v.header.cmd_len},
            {"record", hex(r.data(), r.size())},
            {"insns", decode_rule(v)},
        });
    }
    json pipes = json::array();
    for (const auto& p : k.pipes) {
        // A pipe carries a flow set of its own, so its object starts from those fields and the
        // pipe's are added.
        json j = flowset_json(p.fs);
        char ifn[IFNAMSIZ_BSD + 1] = {};
        std::memcpy(ifn, p.if_name, IFNAMSIZ_BSD);
        j["pipe_nr"] = p.pipe_nr;
        j["bandwidth"] = p.bandwidth;
        j["delay"] = p.delay;
        j["if_name"] = ifn;
        pipes.push_back(j);
    }
    json queues = json::array();
    for (const auto& fs : k.queues) {
        json j = flowset_json(fs);
        // A queue has none of these; the empty values give pipes and queues the same keys, so a
        // reader can treat them alike.
        j["pipe_nr"] = 0;
        j["bandwidth"] = 0;
        j["delay"] = 0;
        j["if_name"] = "";
        queues.push_back(j);
    }
    json tables = json::object();
    // Indexing a new table number makes a null member, which push_back turns into an array. A
    // table without entries therefore does not appear. Entries hold host-order addresses, hence
    // the htonl.
    for (const auto& e : k.table_entries)
        tables[std::to_string(e.tbl)].push_back(
            {{"addr", ip4(htonl(e.addr))}, {"masklen", e.masklen}, {"value", e.value}});
    json sysctls = json::object();
    for (const auto& [name, v] : k.sysctls) sysctls[name] = v;
    // A fixed value, set after the copied ones so that it replaces any entry of the same name.
    sysctls["kern.clockrate.hz"] = 1000;
    json altq = json::array();
    for (const auto& q : k.altq) altq.push_back({{"name", q.name}, {"qid", q.qid}});

    json s = {
        {"rules", rules},
        {"pipes", pipes},
        {"queues", queues},
        {"tables", tables},
        {"disabled_sets", k.disabled_sets},
        {"sysctls", sysctls},
        {"altq", altq},
        {"altq_enabled", k.altq_running},
        {"faults", faults},
        {"neighbours", neighbours},
        {"routes", routes},
    };
    *out = s.dump(2, ' ', false, kBadUtf8);
    return 0;
}

}  // namespace trelk
