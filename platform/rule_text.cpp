// Rules, pipes and queues written back as ipfw(8) command text.
//
// The rule printer follows the compiler's own order of sections (probability, action, its
// parameters, the body, the options, the state option, the comment) and, for each
// instruction, the one form of the command language that yields it. Where the compiler would
// read a word differently from what the record holds (a protocol byte that sends addresses
// down the IPv6 path, a body that would set the no-body mark, a number the compiler scales),
// the printer chooses the form that compiles back, or says the text is not exact.
#include "platform/rule_text.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace trelk {

std::string rule_text_ip4(uint32_t net) {
    char b[INET_ADDRSTRLEN];
    in_addr a{net};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

std::string rule_text_ip6(const uint8_t* p) {
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p, b, sizeof b);
    return b;
}

namespace {

// The compiler's limits on a command line: words per line (its first word included) and
// characters per word.
constexpr size_t kLineWords = 32;
constexpr size_t kWordChars = 47;

struct Named {
    const char* name;
    uint16_t value;
};

// The flag and code tables of the command language, in the compiler's order, so the first
// name of a value is the one written.
constexpr Named f_tcpflags[] = {{"syn", 0x02}, {"fin", 0x01}, {"ack", 0x10},
                                {"psh", 0x08}, {"rst", 0x04}, {"urg", 0x20}};
constexpr Named f_tcpopts[] = {{"mss", 0x01}, {"window", 0x02}, {"sack", 0x04}, {"ts", 0x08}, {"cc", 0x10}};
constexpr Named f_ipopts[] = {{"ssrr", 0x02}, {"lsrr", 0x01}, {"rr", 0x04}, {"ts", 0x08}};
constexpr Named f_iptos[] = {
    {"lowdelay", 0x10}, {"throughput", 0x08}, {"reliability", 0x04}, {"mincost", 0x02}, {"congestion", 0x01}};
constexpr Named ext6hdr_codes[] = {{"frag", 0x01}, {"hopopt", 0x02}, {"route", 0x04},  {"dstopt", 0x20},
                                   {"ah", 0x08},   {"esp", 0x10},    {"rthdr0", 0x40}, {"rthdr2", 0x80}};
constexpr Named limit_masks[] = {{"src-addr", DYN_SRC_ADDR},
                                 {"src-port", DYN_SRC_PORT},
                                 {"dst-addr", DYN_DST_ADDR},
                                 {"dst-port", DYN_DST_PORT}};
constexpr Named icmp_codes[] = {
    {"net", 0},      {"host", 1},           {"protocol", 2},         {"port", 3},
    {"needfrag", 4}, {"srcfail", 5},        {"net-unknown", 6},      {"host-unknown", 7},
    {"isolated", 8}, {"net-prohib", 9},     {"host-prohib", 10},     {"tosnet", 11},
    {"toshost", 12}, {"filter-prohib", 13}, {"host-precedence", 14}, {"precedence-cutoff", 15},
};
constexpr Named icmp6_codes[] = {{"no-route", 0}, {"admin-prohib", 1}, {"address", 3}, {"port", 4}};

constexpr uint16_t REJECT_RST = 0x100;                // O_REJECT / O_UNREACH6: answer with a TCP reset
constexpr uint16_t SETUP_FLAGS = 0x02 | (0x10 << 8);  // SYN set, ACK clear

const char* name_of(std::span<const Named> t, uint16_t v) {
    for (const Named& r : t)
        if (r.value == v) return r.name;
    return nullptr;
}

// Words written so far, and whether they still compile back to the record.
struct Text {
    std::string s;
    bool exact = true;
    void word(std::string_view w) {
        if (!s.empty()) s += ' ';
        s += w;
    }
};

std::string num(uint64_t v) { return std::to_string(v); }

std::string hexnum(unsigned v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*x", digits, v);
    return b;
}

std::string ip4(uint32_t net) { return rule_text_ip4(net); }
std::string ip6(const uint8_t* p) { return rule_text_ip6(p); }

// Leading one bits of a mask, most significant bit of the first byte first; -1 when a one
// follows a zero.
int prefix_len(const uint8_t* p, size_t n) {
    int len = 0;
    bool zero = false;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            bool one = (p[i] >> b) & 1;
            if (one && zero) return -1;
            if (one)
                len++;
            else
                zero = true;
        }
    return len;
}

int prefix_len32(uint32_t net) { return prefix_len(reinterpret_cast<const uint8_t*>(&net), 4); }

// The shortest decimal d in (0, 1] that the compiler scales back to v, (int32)(d * scale) ==
// v; empty when there is none (v outside what a fraction gives).
std::string fraction(int64_t v, double scale) {
    if (v < 0 || v > static_cast<int64_t>(scale)) return {};
    double mid = (static_cast<double>(v) + 0.5) / scale;
    for (int prec = 1; prec <= 17; ++prec) {
        char b[40];
        std::snprintf(b, sizeof b, "%.*g", prec, mid > 1 ? 1.0 : mid);
        double d = std::strtod(b, nullptr);
        if (d > 0 && d <= 1 && static_cast<int64_t>(static_cast<int32_t>(d * scale)) == v) return b;
    }
    return {};
}

// Items joined by ","; a list longer than a word may be is cut after a ",", which the
// interpreter joins back to the word that follows.
std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    size_t piece = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ',';
            piece++;
            if (piece + items[i].size() + (i + 1 < items.size() ? 1 : 0) > kWordChars) {
                out += ' ';
                piece = 0;
            }
        }
        out += items[i];
        piece += items[i].size();
    }
    return out;
}

// A protocol number as the word the compiler reads back to it: the database's name when the
// name leads back to the number and is no word the compiler reads otherwise, else the number.
std::string proto_word(unsigned p) {
    if (p >= 1 && p <= 255) {
        protoent pe{}, pe2{};
        protoent* res = nullptr;
        protoent* res2 = nullptr;
        char buf[1024], buf2[1024];
        if (getprotobynumber_r(static_cast<int>(p), &pe, buf, sizeof buf, &res) == 0 && res != nullptr &&
            res->p_name != nullptr && res->p_name[0] != '\0') {
            std::string n = res->p_name;
            bool special = n == "ip" || n == "ip4" || n == "ipv4" || n == "ip6" || n == "ipv6" ||
                           std::string_view("all").starts_with(n) ||
                           std::isdigit(static_cast<unsigned char>(n[0])) ||
                           n.find_first_of(" ,{}()!") != std::string::npos;
            if (!special && getprotobyname_r(n.c_str(), &pe2, buf2, sizeof buf2, &res2) == 0 &&
                res2 != nullptr && res2->p_proto == static_cast<int>(p))
                return n;
        }
    }
    return num(p);
}

std::string raw(const RuleInsn& in, Text& t) {
    t.exact = false;
    char b[64];
    if (in.name() != nullptr)
        std::snprintf(b, sizeof b, "[%s len %u arg1 %u]", in.name(), in.len, in.arg1);
    else
        std::snprintf(b, sizeof b, "[opcode %u len %u arg1 %u]", in.opcode, in.len, in.arg1);
    return b;
}

bool is_proto_kind(uint8_t op) { return op == O_PROTO || op == O_IP4 || op == O_IP6; }

bool is_ip4_src(uint8_t op) {
    return op == O_IP_SRC || op == O_IP_SRC_MASK || op == O_IP_SRC_ME || op == O_IP_SRC_SET ||
           op == O_IP_SRC_LOOKUP;
}
bool is_ip4_dst(uint8_t op) {
    return op == O_IP_DST || op == O_IP_DST_MASK || op == O_IP_DST_ME || op == O_IP_DST_SET ||
           op == O_IP_DST_LOOKUP;
}
bool is_ip6_src(uint8_t op) { return op == O_IP6_SRC || op == O_IP6_SRC_MASK || op == O_IP6_SRC_ME; }
bool is_ip6_dst(uint8_t op) { return op == O_IP6_DST || op == O_IP6_DST_MASK || op == O_IP6_DST_ME; }

// The protocol byte the compiler keeps after reading a protocol instruction.
uint8_t proto_byte(const RuleInsn& in) {
    if (in.opcode == O_PROTO) return static_cast<uint8_t>(in.arg1);
    if (in.opcode == O_IP6) return IPPROTO_IPV6;
    return 0;
}

// The protocol operand: "tcp", "ip4", "ip6".
std::optional<std::string> proto_text(const RuleInsn& in, Text& t) {
    if (in.len != 1) return std::nullopt;
    switch (in.opcode) {
    case O_PROTO:
        if (in.arg1 == 0) return std::nullopt;
        return proto_word(in.arg1);
    case O_IP4:
    case O_IP6:
        if (in.arg1 != 0) t.exact = false;
        return in.opcode == O_IP4 ? "ip4" : "ip6";
    default:
        return std::nullopt;
    }
}

// "10.0.0.0/24,10.1.0.0:255.255.0.255": address/mask pairs.
std::optional<std::string> ip4_mask_list(const RuleInsn& in, Text& t) {
    size_t pairs = in.operand_words() / 2;
    if (pairs == 0 || in.operand_words() % 2 != 0) return std::nullopt;
    std::vector<std::string> items;
    for (size_t k = 0; k < pairs; ++k) {
        uint32_t a = in.u32(2 * k), m = in.u32(2 * k + 1);
        int w = prefix_len32(m);
        // The compiler masks every address, reads a /0 entry as "any" and writes a lone host
        // in the short form.
        if ((a & m) != a || m == 0 || (pairs == 1 && w == 32)) t.exact = false;
        if (w == 32)
            items.push_back(ip4(a));
        else if (w >= 0)
            items.push_back(ip4(a) + "/" + num(w));
        else
            items.push_back(ip4(a) + ":" + ip4(m));
    }
    return join_list(items);
}

// "1.2.3.0/24{1,5-7}": a base address and one bit per address from it.
std::optional<std::string> ip4_set(const RuleInsn& in, Text& t) {
    if (!opcode_len_ok(in.opcode, in.len, in.arg1)) return std::nullopt;
    unsigned n = in.arg1;
    int width = 32;
    while (width > 0 && (1u << (32 - width)) < n) width--;
    if ((1u << (32 - width)) != n || width < 24 || width > 31) t.exact = false;
    uint32_t base = in.u32(0);  // host order
    uint32_t mask = width == 0 ? 0 : ~0u << (32 - width);
    if ((base & ~mask) != 0) t.exact = false;
    unsigned low = base & 0xff;
    std::vector<std::string> items;
    auto bit = [&](unsigned i) { return (in.u32(1 + i / 32) >> (i % 32)) & 1; };
    for (unsigned k = 0; k < 32 * (in.operand_words() - 1); ++k) {
        if (!bit(k)) continue;
        if (k >= n) {
            t.exact = false;  // a member beyond the set: no list names it
            break;
        }
        unsigned j = k;
        while (j + 1 < n && bit(j + 1)) j++;
        items.push_back(j == k ? num(low + k) : num(low + k) + "-" + num(low + j));
        k = j;
    }
    return ip4(htonl(base)) + "/" + num(width) + "{" + join_list(items) + "}";
}

// An IPv4 address operand: "10.0.0.5", "10.0.0.0/24,10.1.0.0:255.255.0.255", "me",
// "1.2.3.0/24{1,5-7}", "table(3,7)".
std::optional<std::string> ip4_text(const RuleInsn& in, Text& t) {
    switch (in.opcode) {
    case O_IP_SRC:
    case O_IP_DST:
        if (in.len != 2) return std::nullopt;
        return ip4(in.u32(0));
    case O_IP_SRC_ME:
    case O_IP_DST_ME:
        if (in.len != 1) return std::nullopt;
        return "me";
    case O_IP_SRC_LOOKUP:
    case O_IP_DST_LOOKUP:
        if (in.len == 1) return "table(" + num(in.arg1) + ")";
        if (in.len == 2) return "table(" + num(in.arg1) + "," + num(in.u32(0)) + ")";
        return std::nullopt;
    case O_IP_SRC_MASK:
    case O_IP_DST_MASK:
        return ip4_mask_list(in, t);
    case O_IP_SRC_SET:
    case O_IP_DST_SET:
        return ip4_set(in, t);
    default:
        return std::nullopt;
    }
}

// An IPv6 address operand: "::1", "fe80::/64,::1/128", "me6".
std::optional<std::string> ip6_text(const RuleInsn& in, Text& t) {
    switch (in.opcode) {
    case O_IP6_SRC:
    case O_IP6_DST:
        if (in.len != 5) return std::nullopt;
        return ip6(in.operand.data());
    case O_IP6_SRC_ME:
    case O_IP6_DST_ME:
        if (in.len != 1) return std::nullopt;
        return "me6";
    case O_IP6_SRC_MASK:
    case O_IP6_DST_MASK: {
        size_t pairs = in.operand_words() / 8;
        if (pairs == 0 || in.operand_words() % 8 != 0) return std::nullopt;
        std::vector<std::string> items;
        for (size_t k = 0; k < pairs; ++k) {
            const uint8_t* a = in.operand.data() + 32 * k;
            const uint8_t* m = a + 16;
            int w = prefix_len(m, 16);
            bool masked = true;
            for (int i = 0; i < 16; ++i) masked = masked && (a[i] & m[i]) == a[i];
            if (!masked || w <= 0 || (pairs == 1 && w == 128)) t.exact = false;
            items.push_back(ip6(a) + "/" + (w >= 0 ? num(w) : ip6(m)));
        }
        return join_list(items);
    }
    default:
        return std::nullopt;
    }
}

// A list of (lo, hi) pairs: "80", "1-1023,8080"; with single_as_range a list of one single
// value is written "v-v", which the options that take a plain value read as a list.
std::optional<std::string> pairs_text(const RuleInsn& in, bool hex, bool single_as_range) {
    size_t n = in.operand_words();
    if (n == 0) return std::nullopt;
    auto v = [&](uint16_t x) { return hex ? hexnum(x, 4) : num(x); };
    std::vector<std::string> items;
    for (size_t k = 0; k < n; ++k) {
        uint16_t lo = in.u16(2 * k), hi = in.u16(2 * k + 1);
        bool single = lo == hi && !(single_as_range && n == 1);
        items.push_back(single ? v(lo) : v(lo) + "-" + v(hi));
    }
    return join_list(items);
}

// A set/clear flag list: "syn,!ack".
std::optional<std::string> flags_text(const RuleInsn& in, const Named* table, size_t rows) {
    if (in.len != 1 || in.arg1 == 0) return std::nullopt;
    uint8_t set = in.arg1 & 0xff, clear = in.arg1 >> 8;
    std::vector<std::string> items;
    auto take = [&](uint8_t bits, const char* prefix) {
        for (size_t i = 0; i < rows; ++i)
            if (bits & table[i].value) {
                items.push_back(std::string(prefix) + table[i].name);
                bits &= static_cast<uint8_t>(~table[i].value);
            }
        return bits == 0;
    };
    if (!take(set, "") || !take(clear, "!")) return std::nullopt;
    return join_list(items);
}

// Bit numbers set in the operand words: "0,8".
std::string bit_list(const RuleInsn& in, size_t words) {
    std::vector<std::string> items;
    for (size_t w = 0; w < words; ++w)
        for (unsigned b = 0; b < 32; ++b)
            if ((in.u32(w) >> b) & 1) items.push_back(num(32 * w + b));
    return join_list(items);
}

std::string mac(const uint8_t* p) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return b;
}

// One MAC operand: "any", an address, "address/width" or "address&mask".
std::string mac_operand(const uint8_t* a, const uint8_t* m, Text& t) {
    bool masked = true, zero = true, ones = true;
    for (int i = 0; i < 6; ++i) {
        masked = masked && (a[i] & m[i]) == a[i];
        zero = zero && m[i] == 0;
        ones = ones && m[i] == 0xff;
    }
    if (!masked) t.exact = false;
    if (zero) return "any";
    if (ones) return mac(a);
    int w = prefix_len(m, 6);
    return w >= 0 ? mac(a) + "/" + num(w) : mac(a) + "&" + mac(m);
}

// An interface operand: a name (a pattern when it has one of "*?["), or an address.
std::optional<std::string> iface_text(const RuleInsn& in, Text& t) {
    auto f = in.as<ipfw_insn_if>();
    if (!f || in.len != F_INSN_SIZE(ipfw_insn_if)) return std::nullopt;
    std::string name(f->name, strnlen(f->name, IFNAMSIZ_BSD));
    // The compiler clears the name field behind the name.
    for (size_t i = name.size(); i < IFNAMSIZ_BSD; ++i)
        if (f->name[i] != '\0') t.exact = false;
    if (name.empty()) return ip4(f->p.ip);
    bool glob = name.find_first_of("*?[") != std::string::npos;
    // The compiler keeps 15 characters, reads "any" as no interface and a digit as an address.
    if (name.size() >= IFNAMSIZ_BSD || name == "any" || std::isdigit(static_cast<unsigned char>(name[0])) ||
        f->p.glob != (glob ? 1 : 0) || name.find_first_of(" ,") != std::string::npos)
        t.exact = false;
    return name;
}

bool user_exists(uint32_t id, bool is_group) {
    char buf[4096];
    if (is_group) {
        struct group g {
        }, *res = nullptr;
        return getgrgid_r(static_cast<gid_t>(id), &g, buf, sizeof buf, &res) == 0 && res != nullptr;
    }
    passwd p{}, *res = nullptr;
    return getpwuid_r(static_cast<uid_t>(id), &p, buf, sizeof buf, &res) == 0 && res != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The options and the actions: one printer per family of instructions, and one row per opcode
// saying which printer writes it and with what word.

struct InsnRow;
// An instruction as its words (an option's negation aside); proto is the compiler's protocol
// byte, which "proto" sets and "flow-id" needs.
using InsnFn = std::optional<std::string> (*)(const RuleInsn& in, const InsnRow& row, uint8_t& proto,
                                              Text& t);

struct InsnRow {
    uint8_t opcode;
    const char* word;  // the instruction's word, or the first of its words
    InsnFn fn;
    std::span<const Named> names = {};  // the names of a flag family's bits, or of its codes
};

// The row of each opcode, by number; null for an opcode the table does not write.
using RowIndex = std::array<const InsnRow*, 256>;

template <size_t N>
constexpr RowIndex row_index(const InsnRow (&rows)[N]) {
    RowIndex ix{};
    for (const InsnRow& r : rows) ix[r.opcode] = &r;
    return ix;
}

// One row per opcode: a second one would never be read.
template <size_t N>
constexpr bool rows_indexed(const InsnRow (&rows)[N], const RowIndex& ix) {
    for (const InsnRow& r : rows)
        if (ix[r.opcode] != &r) return false;
    return true;
}

std::optional<std::string> print_row(const RowIndex& ix, const RuleInsn& in, uint8_t& proto, Text& t) {
    const InsnRow* row = ix[in.opcode];
    if (row == nullptr) return std::nullopt;
    return row->fn(in, *row, proto, t);
}

std::optional<std::string> prefixed(const char* word, const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::string(word) + " " + *v;
}

// An option that is one word and nothing else: "frag", "established".
std::optional<std::string> opt_keyword(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.len != 1) return std::nullopt;
    if (in.arg1 != 0) t.exact = false;
    return row.word;
}

// "in", or "out" for the negated instruction.
std::optional<std::string> opt_in(const RuleInsn& in, const InsnRow&, uint8_t&, Text& t) {
    if (in.len != 1) return std::nullopt;
    if (in.arg1 != 0) t.exact = false;
    return in.negated() ? "out" : "in";
}

std::optional<std::string> opt_proto_ip6(const RuleInsn& in, const InsnRow&, uint8_t& proto, Text& t) {
    // "proto ip6" also sets the protocol byte a later "flow-id" needs; plain "ip6" would not.
    proto = IPPROTO_IPV6;
    if (in.len != 1) return std::nullopt;
    if (in.arg1 != 0) t.exact = false;
    return "proto ip6";
}

std::optional<std::string> opt_proto(const RuleInsn& in, const InsnRow& row, uint8_t& proto, Text& t) {
    auto p = proto_text(in, t);
    if (p) proto = proto_byte(in);
    return prefixed(row.word, p);
}

std::optional<std::string> opt_diverted(const RuleInsn& in, const InsnRow&, uint8_t&, Text&) {
    if (in.len != 1) return std::nullopt;
    if (in.arg1 == 1) return "diverted-loopback";
    if (in.arg1 == 2) return "diverted-output";
    if (in.arg1 == 3) return "diverted";
    return std::nullopt;
}

// A set/clear flag family: "tcpoptions mss,!sack".
std::optional<std::string> opt_flags(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    return prefixed(row.word, flags_text(in, row.names.data(), row.names.size()));
}

std::optional<std::string> opt_tcpflags(const RuleInsn& in, const InsnRow& row, uint8_t& proto, Text& t) {
    if (in.len == 1 && in.arg1 == SETUP_FLAGS) return "setup";
    return opt_flags(in, row, proto, t);
}

std::optional<std::string> opt_iface(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    return prefixed(row.word, iface_text(in, t));
}

// "uid N", "gid N".
std::optional<std::string> opt_user(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.len != 2) return std::nullopt;
    // The compiler looks the id up; one this system does not know does not compile.
    if (!user_exists(in.u32(0), in.opcode == O_GID)) t.exact = false;
    return std::string(row.word) + " " + num(in.u32(0));
}

std::optional<std::string> opt_jail(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.len != 2) return std::nullopt;
    return std::string(row.word) + " " + num(in.u32(0));
}

// A value in arg1 or a list of ranges: "iplen 100", "ipttl 1-64", "tagged tablearg".
std::optional<std::string> opt_value_or_list(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.len != 1) return prefixed(row.word, pairs_text(in, false, true));
    if (in.opcode == O_TAGGED) {
        if (in.arg1 == IP_FW_TABLEARG) return "tagged tablearg";
        if (in.arg1 == 0) t.exact = false;
    }
    return std::string(row.word) + " " + num(in.arg1);
}

std::optional<std::string> opt_ipprecedence(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.len != 1) return std::nullopt;
    if ((in.arg1 & 0x1f) != 0 || in.arg1 > 0xe0) t.exact = false;
    return std::string(row.word) + " " + num(in.arg1 >> 5);
}

std::optional<std::string> opt_ipversion(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.len != 1) return std::nullopt;
    return std::string(row.word) + " " + num(in.arg1);
}

std::optional<std::string> opt_tcpwin(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.len != 1) return std::nullopt;
    return std::string(row.word) + " " + num(ntohs(in.arg1));
}

// "tcpseq N", "tcpack N": a word in network order.
std::optional<std::string> opt_tcpseq(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.len != 2) return std::nullopt;
    if (in.arg1 != 0) t.exact = false;
    return std::string(row.word) + " " + num(ntohl(in.u32(0)));
}

std::optional<std::string> opt_icmptypes(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.len != 2 || in.u32(0) == 0) return std::nullopt;
    return std::string(row.word) + " " + bit_list(in, 1);
}

std::optional<std::string> opt_icmp6types(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.len != F_INSN_SIZE(ipfw_insn_icmp6)) return std::nullopt;
    std::string l = bit_list(in, in.operand_words());
    if (l.empty()) return std::nullopt;
    for (unsigned b = IPFW_ICMP6_MAXTYPE + 1; b < 32 * in.operand_words(); ++b)
        if ((in.u32(b / 32) >> (b % 32)) & 1) t.exact = false;  // beyond the types a list may name
    return std::string(row.word) + " " + l;
}

// "ext6hdr frag,ah": every bit of arg1 a name.
std::optional<std::string> opt_ext6hdr(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.len != 1 || in.arg1 == 0) return std::nullopt;
    std::vector<std::string> items;
    uint16_t left = in.arg1;
    for (const Named& r : row.names)
        if (left & r.value) {
            items.push_back(r.name);
            left &= static_cast<uint16_t>(~r.value);
        }
    if (left != 0) return std::nullopt;
    return std::string(row.word) + " " + join_list(items);
}

std::optional<std::string> opt_flow6id(const RuleInsn& in, const InsnRow& row, uint8_t& proto, Text& t) {
    if (!opcode_len_ok(in.opcode, in.len, in.arg1) || in.arg1 == 0) return std::nullopt;
    // The compiler takes a flow-id only after an IPv6 protocol.
    if (proto != IPPROTO_IPV6) t.exact = false;
    // arg1 labels, then a word the compiler leaves 0.
    std::vector<std::string> items;
    for (size_t i = 0; i < in.arg1; ++i) {
        if (in.u32(i) > 0xfffff) t.exact = false;
        items.push_back(num(in.u32(i)));
    }
    if (in.u32(in.arg1) != 0) t.exact = false;
    return std::string(row.word) + " " + join_list(items);
}

std::optional<std::string> opt_mac(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    auto m = in.as<ipfw_insn_mac>();
    if (!m || in.len != F_INSN_SIZE(ipfw_insn_mac)) return std::nullopt;
    return std::string(row.word) + " " + mac_operand(m->addr, m->mask, t) + " " +
           mac_operand(m->addr + 6, m->mask + 6, t);
}

// Lists of ranges: ports in decimal, frame types in hexadecimal.
std::optional<std::string> opt_ports(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    return prefixed(row.word, pairs_text(in, false, false));
}

std::optional<std::string> opt_hex_ranges(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    return prefixed(row.word, pairs_text(in, true, false));
}

std::optional<std::string> opt_ip4(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    return prefixed(row.word, ip4_text(in, t));
}

std::optional<std::string> opt_ip6(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    return prefixed(row.word, ip6_text(in, t));
}

constexpr InsnRow option_rows[] = {
    {O_IN, "in", opt_in},
    {O_LAYER2, "layer2", opt_keyword},
    {O_FRAG, "frag", opt_keyword},
    {O_ESTAB, "established", opt_keyword},
    {O_VERREVPATH, "verrevpath", opt_keyword},
    {O_VERSRCREACH, "versrcreach", opt_keyword},
    {O_ANTISPOOF, "antispoof", opt_keyword},
    {O_IPSEC, "ipsec", opt_keyword},
    {O_IP4, "ip4", opt_keyword},
    {O_IP6, "proto", opt_proto_ip6},
    {O_PROTO, "proto", opt_proto},
    {O_DIVERTED, "diverted", opt_diverted},
    {O_TCPFLAGS, "tcpflags", opt_tcpflags, f_tcpflags},
    {O_TCPOPTS, "tcpoptions", opt_flags, f_tcpopts},
    {O_IPOPT, "ipoptions", opt_flags, f_ipopts},
    {O_IPTOS, "iptos", opt_flags, f_iptos},
    {O_RECV, "recv", opt_iface},
    {O_XMIT, "xmit", opt_iface},
    {O_VIA, "via", opt_iface},
    {O_UID, "uid", opt_user},
    {O_GID, "gid", opt_user},
    {O_JAIL, "jail", opt_jail},
    {O_IPLEN, "iplen", opt_value_or_list},
    {O_IPID, "ipid", opt_value_or_list},
    {O_IPTTL, "ipttl", opt_value_or_list},
    {O_TCPDATALEN, "tcpdatalen", opt_value_or_list},
    {O_TAGGED, "tagged", opt_value_or_list},
    {O_IPPRECEDENCE, "ipprecedence", opt_ipprecedence},
    {O_IPVER, "ipversion", opt_ipversion},
    {O_TCPWIN, "tcpwin", opt_tcpwin},
    {O_TCPSEQ, "tcpseq", opt_tcpseq},
    {O_TCPACK, "tcpack", opt_tcpseq},
    {O_ICMPTYPE, "icmptypes", opt_icmptypes},
    {O_ICMP6TYPE, "icmp6types", opt_icmp6types},
    {O_EXT_HDR, "ext6hdr", opt_ext6hdr, ext6hdr_codes},
    {O_FLOW6ID, "flow-id", opt_flow6id},
    {O_MACADDR2, "MAC", opt_mac},
    {O_MAC_TYPE, "mac-type", opt_hex_ranges},
    {O_IP_SRCPORT, "src-port", opt_ports},
    {O_IP_DSTPORT, "dst-port", opt_ports},
    {O_IP_SRC, "src-ip", opt_ip4},
    {O_IP_SRC_MASK, "src-ip", opt_ip4},
    {O_IP_SRC_ME, "src-ip", opt_ip4},
    {O_IP_SRC_SET, "src-ip", opt_ip4},
    {O_IP_SRC_LOOKUP, "src-ip", opt_ip4},
    {O_IP_DST, "dst-ip", opt_ip4},
    {O_IP_DST_MASK, "dst-ip", opt_ip4},
    {O_IP_DST_ME, "dst-ip", opt_ip4},
    {O_IP_DST_SET, "dst-ip", opt_ip4},
    {O_IP_DST_LOOKUP, "dst-ip", opt_ip4},
    {O_IP6_SRC, "src-ip6", opt_ip6},
    {O_IP6_SRC_MASK, "src-ip6", opt_ip6},
    {O_IP6_SRC_ME, "src-ip6", opt_ip6},
    {O_IP6_DST, "dst-ip6", opt_ip6},
    {O_IP6_DST_MASK, "dst-ip6", opt_ip6},
    {O_IP6_DST_ME, "dst-ip6", opt_ip6},
};

constexpr RowIndex option_index = row_index(option_rows);
static_assert(rows_indexed(option_rows, option_index));

std::optional<std::string> option_text(const RuleInsn& in, uint8_t& proto, Text& t) {
    return print_row(option_index, in, proto, t);
}

// An action argument: 1 to 65534, or the lookup table's.
std::string action_arg(uint16_t v, Text& t) {
    if (v == IP_FW_TABLEARG) return "tablearg";
    if (v == 0) t.exact = false;
    return num(v);
}

// The actions, as the options: a printer per family, a row per opcode.
std::optional<std::string> act_word(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.arg1 != 0) t.exact = false;
    return row.word;
}

// "pipe 3", "skipto tablearg".
std::optional<std::string> act_numbered(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    return std::string(row.word) + " " + action_arg(in.arg1, t);
}

// "unreach host", "unreach6 13": a code by its name where it has one.
std::optional<std::string> unreach_code(const RuleInsn& in, const InsnRow& row) {
    if (in.arg1 > 255) return std::nullopt;
    if (const char* n = name_of(row.names, in.arg1)) return std::string(row.word) + " " + n;
    return std::string(row.word) + " " + num(in.arg1);
}

std::optional<std::string> act_reject(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.arg1 == 1) return "reject";
    if (in.arg1 == REJECT_RST) return "reset";
    return unreach_code(in, row);
}

std::optional<std::string> act_unreach6(const RuleInsn& in, const InsnRow& row, uint8_t&, Text&) {
    if (in.arg1 == REJECT_RST) return "reset6";
    return unreach_code(in, row);
}

std::optional<std::string> act_nat(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    if (in.u32(0) != 0) t.exact = false;  // a kernel pointer: never from a command
    return std::string(row.word) + " " + num(in.arg1);
}

std::optional<std::string> act_fwd(const RuleInsn& in, const InsnRow& row, uint8_t&, Text& t) {
    auto f = in.as<ipfw_insn_sa>();
    if (!f) return std::nullopt;
    if (f->sa.sin_len != sizeof(ipfw_sockaddr_in) || f->sa.sin_family != AF_INET || in.arg1 != 0)
        t.exact = false;
    for (uint8_t z : f->sa.sin_zero)
        if (z != 0) t.exact = false;
    std::string a = f->sa.sin_addr == 0 ? "tablearg" : ip4(f->sa.sin_addr);
    if (f->sa.sin_port != 0) a += "," + num(f->sa.sin_port);
    return std::string(row.word) + " " + a;
}

constexpr InsnRow action_rows[] = {
    {O_ACCEPT, "allow", act_word},
    {O_DENY, "deny", act_word},
    {O_COUNT, "count", act_word},
    {O_CHECK_STATE, "check-state", act_word},
    {O_PIPE, "pipe", act_numbered},
    {O_QUEUE, "queue", act_numbered},
    {O_DIVERT, "divert", act_numbered},
    {O_TEE, "tee", act_numbered},
    {O_NETGRAPH, "netgraph", act_numbered},
    {O_NGTEE, "ngtee", act_numbered},
    {O_SKIPTO, "skipto", act_numbered},
    {O_REJECT, "unreach", act_reject, icmp_codes},
    {O_UNREACH6, "unreach6", act_unreach6, icmp6_codes},
    {O_NAT, "nat", act_nat},
    {O_FORWARD_IP, "fwd", act_fwd},
};
constexpr RowIndex action_index = row_index(action_rows);
static_assert(rows_indexed(action_rows, action_index));

std::optional<std::string> action_text(const RuleInsn& in, Text& t) {
    if (!opcode_len_ok(in.opcode, in.len, in.arg1)) return std::nullopt;
    uint8_t proto = 0;  // no action reads it
    return print_row(action_index, in, proto, t);
}

// An operand of the rule body, or of an or-block there: every instruction of the section's
// kind and printable there, as "x" or "{ x or not y }".
template <class Pick>
std::optional<std::string> chain_text(const std::vector<RuleInsn>& m, size_t i, size_t* taken, Pick pick,
                                      Text& t) {
    std::vector<std::string> parts;
    size_t j = i;
    Text probe;  // exactness of the chain; only kept when the chain is taken
    while (j < m.size()) {
        std::optional<std::string> p = pick(m[j], probe);
        if (!p) return std::nullopt;
        parts.push_back((m[j].negated() ? "not " : "") + *p);
        if (!m[j++].ored()) break;
        if (j == m.size()) return std::nullopt;  // an or with nothing after it
    }
    if (parts.empty()) return std::nullopt;
    *taken = j - i;
    if (!probe.exact) t.exact = false;
    if (parts.size() == 1) return parts[0];
    std::string s = "{";
    for (size_t k = 0; k < parts.size(); ++k) s += (k ? " or " : " ") + parts[k];
    return s + " }";
}

// Whether the text of an instruction carries its arg1; every other arg1 the compiler leaves 0.
bool arg1_carried(const RuleInsn& in) {
    switch (in.opcode) {
    case O_PROTO:
    case O_IP_SRC_SET:
    case O_IP_DST_SET:
    case O_IP_SRC_LOOKUP:
    case O_IP_DST_LOOKUP:
    case O_DIVERTED:
    case O_TCPFLAGS:
    case O_TCPOPTS:
    case O_IPOPT:
    case O_IPTOS:
    case O_IPPRECEDENCE:
    case O_IPVER:
    case O_TCPWIN:
    case O_EXT_HDR:
    case O_FLOW6ID:
    case O_TAG:
    case O_REJECT:
    case O_UNREACH6:
    case O_NAT:
    case O_PIPE:
    case O_QUEUE:
    case O_DIVERT:
    case O_TEE:
    case O_NETGRAPH:
    case O_NGTEE:
    case O_SKIPTO:
        return true;
    case O_IPLEN:
    case O_IPID:
    case O_IPTTL:
    case O_TCPDATALEN:
    case O_TAGGED:
        return in.len == 1;  // the value itself; a list is in the operand words
    default:
        return false;
    }
}

// Checks the words against the interpreter's line limits ("ipfw add N" included).
bool fits_line(const std::string& s) {
    size_t words = 3, len = 0;
    for (char c : s) {
        if (c == ' ') {
            if (len > 0) words++;
            len = 0;
        } else if (++len > kWordChars) {
            return false;
        }
    }
    if (len > 0) words++;
    return words <= kLineWords;
}

// ---------------------------------------------------------------------------------------------
// The sections of a rule.

// Where each instruction of a rule stands among the compiler's sections: index into the
// rule's instructions, or none.
constexpr size_t none = SIZE_MAX;
struct Sections {
    size_t prob = none, probe = none, state = none, log = none, altq = none, tag = none, comment = none,
           action = none;
    std::vector<size_t> match;
};

// The section an instruction opens when it is the first of its kind; null for a match
// instruction.
size_t* section_slot(Sections& s, const RuleInsn& in) {
    switch (in.opcode) {
    case O_PROB:
        return &s.prob;
    case O_PROBE_STATE:
        return &s.probe;
    case O_KEEP_STATE:
    case O_LIMIT:
        return &s.state;
    case O_LOG:
        return &s.log;
    case O_ALTQ:
        return &s.altq;
    case O_TAG:
        return &s.tag;
    case O_NOP:
        return in.len > 1 ? &s.comment : nullptr;
    default:
        return in.is_action() ? &s.action : nullptr;
    }
}

// Sorts the instructions into the compiler's sections; a second one of a kind is a match
// instruction the printer cannot write, and shows bracketed.
Sections sort_sections(const std::vector<RuleInsn>& all) {
    Sections s;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t* slot = section_slot(s, all[i]);
        if (slot != nullptr && *slot == none)
            *slot = i;
        else
            s.match.push_back(i);
    }
    if (s.probe != none && s.state == none) {  // a probe the compiler only writes for a state option
        s.match.insert(s.match.begin(), s.probe);
        s.probe = none;
    }
    return s;
}

// Whether the record is laid out as the compiler lays out the sections' instructions.
void check_layout(const RuleView& v, const std::vector<RuleInsn>& all, const Sections& s, Text& t) {
    // The compiler's order of the assembled rule; any other order does not come back.
    std::vector<size_t> order;
    for (size_t i : {s.prob, s.probe}) order.push_back(i);
    order.insert(order.end(), s.match.begin(), s.match.end());
    for (size_t i : {s.comment, s.state}) order.push_back(i);
    size_t act_words = 0;
    for (size_t i : order)
        if (i != none) act_words += all[i].len;
    for (size_t i : {s.log, s.altq, s.tag, s.action}) order.push_back(i);
    std::erase(order, none);
    for (size_t k = 0; k < order.size(); ++k)
        if (order[k] != k) t.exact = false;
    if (act_words != v.header.act_ofs) t.exact = false;
    for (const RuleInsn& in : all)
        if (in.arg1 != 0 && !arg1_carried(in)) t.exact = false;
    // Only a match instruction (or-blocks), a state option, a comment ("not // text") and untag
    // carry the length byte's flags; "not" before a state option is kept by the compiler, "or" is
    // not allowed there.
    for (size_t i : {s.prob, s.probe, s.log, s.altq, s.action})
        if (i != none && all[i].flags != 0) t.exact = false;
    if (s.comment != none && all[s.comment].ored()) t.exact = false;
    if (s.tag != none && all[s.tag].ored()) t.exact = false;
}

void prob_word(const RuleInsn& p, Text& t) {
    std::string f = p.len == 2 ? fraction(static_cast<int32_t>(p.u32(0)), 2147483647.0) : "";
    // A probability of 1 is no O_PROB at all.
    if (f.empty() || f == "1" || p.arg1 != 0)
        t.word(raw(p, t));
    else
        t.word("prob " + f);
}

// The action and its arguments; true for check-state, after which the compiler reads nothing.
bool action_word(const std::vector<RuleInsn>& all, size_t action, Text& t) {
    if (action == none) {
        t.exact = false;
        t.word("[no action]");
        return false;
    }
    if (auto a = action_text(all[action], t)) {
        t.word(*a);
        return all[action].opcode == O_CHECK_STATE;
    }
    t.word(raw(all[action], t));
    return false;
}

void log_word(const RuleInsn& in, Text& t) {
    auto l = in.as<ipfw_insn_log>();
    if (!l || in.len != F_INSN_SIZE(ipfw_insn_log)) {
        t.word(raw(in, t));
        return;
    }
    // "logamount" is read as a signed int.
    if (l->max_log > 0x7fffffffu) t.exact = false;
    t.word(l->max_log == 0 ? std::string("log") : "log logamount " + num(l->max_log));
    // log_left is the kernel's running budget, not part of what was configured.
}

void altq_word(const RuleInsn& q, const RuleTextOptions& o, Text& t) {
    const char* name = nullptr;
    if (o.altq != nullptr && q.len == F_INSN_SIZE(ipfw_insn_altq))
        for (const AltqQueue& a : *o.altq)
            if (a.qid == q.u32(0)) {
                name = a.name.c_str();
                break;
            }
    if (name != nullptr)
        t.word(std::string("altq ") + name);
    else
        t.word(raw(q, t));
}

void tag_word(const RuleInsn& g, Text& t) {
    if (g.len != 1) {
        t.word(raw(g, t));
        return;
    }
    if (g.arg1 == 0) t.exact = false;
    t.word(std::string(g.negated() ? "untag " : "tag ") +
           (g.arg1 == IP_FW_TABLEARG ? std::string("tablearg") : num(g.arg1)));
}

// The body's operands, and how many leading match instructions they took.
struct Body {
    std::string proto = "ip", src = "any", sports, dst = "any", dports;
    size_t taken = 0;
};

// A port list right after an address: "80", "not 1-1023".
void body_ports(const std::vector<RuleInsn>& m, uint8_t op, Body& b, std::string* out) {
    if (b.taken >= m.size() || m[b.taken].opcode != op || m[b.taken].ored()) return;
    if (auto p = pairs_text(m[b.taken], false, false)) {
        *out = (m[b.taken].negated() ? "not " : "") + *p;
        b.taken++;
    }
}

std::optional<std::string> body_proto(const RuleInsn& in, Text& t) {
    if (!is_proto_kind(in.opcode)) return std::nullopt;
    return proto_text(in, t);
}

// The addresses of one side of the body; with the IPv6 protocol byte every address goes down
// the IPv6 path.
struct BodyAddress {
    const uint8_t& proto;
    bool source;
    std::optional<std::string> operator()(const RuleInsn& in, Text& t) const {
        if ((source ? is_ip4_src(in.opcode) : is_ip4_dst(in.opcode)) && proto != IPPROTO_IPV6)
            return ip4_text(in, t);
        if (source ? is_ip6_src(in.opcode) : is_ip6_dst(in.opcode)) return ip6_text(in, t);
        return std::nullopt;
    }
};

// The body: the longest run of leading instructions that its sections can write.
Body read_body(const std::vector<RuleInsn>& m, uint8_t& proto, Text& t) {
    Body b;
    size_t n = 0;
    if (auto p = chain_text(m, b.taken, &n, body_proto, t)) {
        b.proto = *p;
        proto = proto_byte(m[b.taken + n - 1]);
        b.taken += n;
    }
    if (auto s = chain_text(m, b.taken, &n, BodyAddress{proto, true}, t)) {
        b.src = *s;
        b.taken += n;
    }
    body_ports(m, O_IP_SRCPORT, b, &b.sports);
    if (auto d = chain_text(m, b.taken, &n, BodyAddress{proto, false}, t)) {
        b.dst = *d;
        b.taken += n;
    }
    body_ports(m, O_IP_DSTPORT, b, &b.dports);
    return b;
}

void body_words(const Body& b, Text& t) {
    t.word(b.proto);
    t.word("from " + b.src);
    if (!b.sports.empty()) t.word(b.sports);
    t.word("to " + b.dst);
    if (!b.dports.empty()) t.word(b.dports);
}

// The options from m[from] on, with or-blocks in braces.
void option_words(const std::vector<RuleInsn>& m, size_t from, uint8_t& proto, Text& t) {
    bool open = false;
    for (size_t i = from; i < m.size(); ++i) {
        const RuleInsn& in = m[i];
        if (in.ored() && !open) {
            t.word("{");
            open = true;
        }
        std::optional<std::string> w = option_text(in, proto, t);
        if (!w)
            t.word(raw(in, t));
        else
            t.word((in.negated() && in.opcode != O_IN ? "not " : "") + *w);
        if (in.ored()) {
            t.word("or");
        } else if (open) {
            t.word("}");
            open = false;
        }
    }
    if (open) t.word("}");
}

// "limit src-addr dst-port 10" (negation aside).
std::string limit_words(const RuleInsn& s, const ipfw_insn_limit& l, Text& t) {
    std::string w = "limit";
    uint8_t mask = l.limit_mask;
    if (mask == (DYN_SRC_ADDR | DYN_SRC_PORT | DYN_DST_ADDR | DYN_DST_PORT)) {
        w += " all";
    } else {
        for (const Named& r : limit_masks)
            if (mask & r.value) w += std::string(" ") + r.name;
    }
    if ((mask & ~0x0fu) != 0 || mask == 0 || l._pad != 0 || s.arg1 != 0) t.exact = false;
    w += " " + (l.conn_limit == IP_FW_TABLEARG ? std::string("tablearg") : num(l.conn_limit));
    if (l.conn_limit == 0) t.exact = false;
    return w;
}

void state_word(const RuleInsn& s, Text& t) {
    std::string not_ = s.negated() ? "not " : "";
    if (s.ored()) t.exact = false;
    if (s.opcode == O_KEEP_STATE && s.len == 1) {
        if (s.arg1 != 0) t.exact = false;
        t.word(not_ + "keep-state");
    } else if (auto l = s.as<ipfw_insn_limit>(); l && s.opcode == O_LIMIT && s.len == 2) {
        t.word(not_ + limit_words(s, *l, t));
    } else {
        t.word(raw(s, t));
    }
}

// Whether a comment's text comes back from "// text": the interpreter splits the line into
// words at blanks and joins a word that ends in "," to the next one.
bool comment_words_kept(const std::string& shown) {
    for (size_t k = 0; k + 1 < shown.size(); ++k)
        if (shown[k] == ',' && shown[k + 1] == ' ') return false;
    return shown.empty() ||
           (shown.front() != ' ' && shown.back() != ' ' && shown.find("  ") == std::string::npos);
}

void comment_word(const RuleInsn& c, Text& t) {
    std::string text(reinterpret_cast<const char*>(c.operand.data()), c.operand.size());
    size_t end = text.find('\0');
    std::string shown = text.substr(0, end);
    // The compiler writes the words with single blanks, a NUL, and zeros to the word's end.
    bool tail_zero = end != std::string::npos && text.find_first_not_of('\0', end) == std::string::npos;
    if (!tail_zero || shown.empty() || c.len != 1 + (shown.size() + 1 + 3) / 4 || c.arg1 != 0 || c.ored())
        t.exact = false;
    if (!comment_words_kept(shown)) t.exact = false;
    for (char& ch : shown)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            t.exact = false;
            ch = '?';
        }
    // "not // text" is a line the compiler takes, and it keeps the negation.
    if (c.negated()) t.word("not");
    t.word("// " + shown);
}

// The words before the body: the set, the probability, the action and its parameters; true
// for check-state.
bool head_words(const RuleView& v, const std::vector<RuleInsn>& all, const Sections& s,
                const RuleTextOptions& o, Text& t) {
    t.word("set " + num(v.header.set));
    if (v.header.set > RESVD_SET) t.exact = false;
    if (s.prob != none) prob_word(all[s.prob], t);
    const bool check_state = action_word(all, s.action, t);
    if (s.log != none) log_word(all[s.log], t);
    if (s.altq != none) altq_word(all[s.altq], o, t);
    if (s.tag != none) tag_word(all[s.tag], t);
    return check_state;
}

std::string finish(const Text& t, bool* exact) {
    if (exact != nullptr) *exact = t.exact && fits_line(t.s);
    return t.s;
}

}  // namespace

std::string rule_text(const RuleView& v, const RuleTextOptions& o, bool* exact) {
    Text t;
    std::vector<RuleInsn> all = v.insns();
    if (!v.ok()) t.exact = false;
    const Sections s = sort_sections(all);
    check_layout(v, all, s, t);

    const bool check_state = head_words(v, all, s, o, t);

    std::vector<RuleInsn> m;
    for (size_t i : s.match) m.push_back(all[i]);
    const bool options = !m.empty() || s.state != none || s.comment != none;
    if (check_state) {
        // The compiler reads nothing after check-state and its parameters.
        if (options || v.header.pad != 0) t.exact = false;
        if (!options && v.ok()) return finish(t, exact);
    }

    // A rule the compiler marked as having no body gets none.
    uint8_t proto = 0;
    Body b;
    if (v.header.pad == 0 && !check_state) b = read_body(m, proto, t);
    if (!check_state) body_words(b, t);
    option_words(m, b.taken, proto, t);
    if (s.state != none) state_word(all[s.state], t);
    if (s.comment != none) comment_word(all[s.comment], t);
    if (!v.ok()) t.word(std::string("[") + rule_fault_text(v.fault) + "]");

    // The compiler marks a rule that has options but no body; the text must say the same.
    const bool body = b.taken > 0;
    if (!check_state && v.header.pad != ((!body && options) ? 1 : 0)) t.exact = false;
    return finish(t, exact);
}

std::string rule_text_line(const RuleView& v, const RuleTextOptions& o) {
    char head[64];
    std::snprintf(head, sizeof head, "%05u %llu %llu ", v.header.rulenum,
                  static_cast<unsigned long long>(v.header.pcnt),
                  static_cast<unsigned long long>(v.header.bcnt));
    return head + rule_text(v, o);
}

// ---------------------------------------------------------------------------------------------
// Pipes and queues.

namespace {

std::string rate_text(int32_t bw) {
    if (bw > 0 && bw % 1000000 == 0) return num(bw / 1000000) + "Mbit/s";
    if (bw > 0 && bw % 1000 == 0) return num(bw / 1000) + "Kbit/s";
    return std::to_string(bw) + "bit/s";
}

// "queue 50" slots, or "queue 16Kbytes".
std::string queue_size_word(const dn_flow_set& fs) {
    if (!(fs.flags_fs & DN_QSIZE_IS_BYTES)) return "queue " + std::to_string(fs.qsize);
    if (fs.qsize > 0 && fs.qsize % 1024 == 0) return "queue " + num(fs.qsize / 1024) + "Kbytes";
    return "queue " + std::to_string(fs.qsize) + "bytes";
}

bool all_ones6(const ipfw_in6_addr& a) {
    for (uint8_t b : a.octets)
        if (b != 0xff) return false;
    return true;
}

// The mask's words after "mask": " all", " dst-ip 0xffffffff src-port 0xffff"; empty for none.
std::string mask_words(const ipfw_flow_id& m) {
    if (m.dst_ip == 0xffffffffu && m.src_ip == 0xffffffffu && m.dst_port == 0xffff && m.src_port == 0xffff &&
        m.proto == 0xff && m.flow_id6 == 0xffffffffu && all_ones6(m.dst_ip6) && all_ones6(m.src_ip6))
        return " all";
    std::string mask;
    if (m.dst_ip) mask += " dst-ip " + hexnum(m.dst_ip, 8);
    if (m.src_ip) mask += " src-ip " + hexnum(m.src_ip, 8);
    if (m.dst_port) mask += " dst-port " + hexnum(m.dst_port, 4);
    if (m.src_port) mask += " src-port " + hexnum(m.src_port, 4);
    if (m.proto) mask += " proto " + hexnum(m.proto, 2);
    if (m.flow_id6) mask += " flow-id " + hexnum(m.flow_id6, 5);
    int d6 = prefix_len(m.dst_ip6.octets, 16), s6 = prefix_len(m.src_ip6.octets, 16);
    if (d6 != 0) mask += " dst-ip6 /" + (d6 > 0 ? num(d6) : ip6(m.dst_ip6.octets));
    if (s6 != 0) mask += " src-ip6 /" + (s6 > 0 ? num(s6) : ip6(m.src_ip6.octets));
    return mask;
}

// "red 0.002/5/15/0.1", or "gred ...".
std::string red_word(const dn_flow_set& fs) {
    std::string wq = fraction(fs.w_q, 65536.0), mp = fraction(fs.max_p, 65536.0);
    if (wq.empty()) wq = std::to_string(fs.w_q) + "/65536";
    if (mp.empty()) mp = std::to_string(fs.max_p) + "/65536";
    return std::string(fs.flags_fs & DN_IS_GENTLE_RED ? "gred " : "red ") + wq + "/" +
           std::to_string(fs.min_th) + "/" + std::to_string(fs.max_th) + "/" + mp;
}

// The words every flow set shares: queue size, loss rate, buckets, mask, RED and noerror.
void flowset_words(const dn_flow_set& fs, Text& t) {
    t.word(queue_size_word(fs));
    if (fs.plr != 0) {
        std::string p = fraction(fs.plr, 2147483647.0);
        t.word("plr " + (p.empty() ? std::to_string(fs.plr) : p));
    }
    if (fs.rq_size != 0) t.word("buckets " + std::to_string(fs.rq_size));
    if (std::string mask = mask_words(fs.flow_mask); !mask.empty()) t.word("mask" + mask);
    if (fs.flags_fs & DN_IS_RED) t.word(red_word(fs));
    if (fs.flags_fs & DN_NOERROR) t.word("noerror");
}

}  // namespace

std::string pipe_text(const dn_pipe& p) {
    Text t;
    t.word("pipe " + std::to_string(p.pipe_nr) + " config");
    std::string ifname(p.if_name, strnlen(p.if_name, IFNAMSIZ_BSD));
    t.word("bw " + (ifname.empty() ? rate_text(p.bandwidth) : ifname));
    t.word("delay " + std::to_string(p.delay));
    flowset_words(p.fs, t);
    return t.s;
}

std::string queue_text(const dn_flow_set& fs) {
    Text t;
    t.word("queue " + num(fs.fs_nr) + " config");
    t.word("pipe " + num(fs.parent_nr));
    t.word("weight " + std::to_string(fs.weight));
    flowset_words(fs, t);
    return t.s;
}

std::vector<std::string> pipe_text_dump(std::span<const uint8_t> dump) {
    std::vector<std::string> out;
    size_t off = 0;
    while (off + sizeof(uint32_t) <= dump.size()) {
        uint32_t kind = rec_get<uint32_t>(dump.data(), off);
        int32_t queues = 0;
        if (kind == DN_IS_PIPE && off + sizeof(dn_pipe) <= dump.size()) {
            dn_pipe p;
            std::memcpy(&p, dump.data() + off, sizeof p);
            out.push_back(pipe_text(p));
            queues = p.fs.rq_elements;
            off += sizeof p;
        } else if (kind == DN_IS_QUEUE && off + sizeof(dn_flow_set) <= dump.size()) {
            dn_flow_set fs;
            std::memcpy(&fs, dump.data() + off, sizeof fs);
            out.push_back(queue_text(fs));
            queues = fs.rq_elements;
            off += sizeof fs;
        } else {
            break;
        }
        // The flow queues that follow a pipe or a flow set are its traffic: a table under it, one
        // line per flow, as dummynet lists them.
        if (queues < 0 || static_cast<size_t>(queues) > (dump.size() - off) / sizeof(dn_flow_queue)) break;
        if (queues > 0)
            out.push_back(
                "    BKT Prot ___Source IP/port____ ____Dest. IP/port____ Tot_pkt/bytes Pkt/Byte Drp");
        for (int32_t i = 0; i < queues; ++i, off += sizeof(dn_flow_queue)) {
            dn_flow_queue q;
            std::memcpy(&q, dump.data() + off, sizeof q);
            char line[200];
            snprintf(line, sizeof line, "    %3d ip   %15s/%-5u %15s/%-5u %4llu %8llu %2u %4u %3u",
                     q.hash_slot, rule_text_ip4(htonl(q.id.src_ip)).c_str(), q.id.src_port,
                     rule_text_ip4(htonl(q.id.dst_ip)).c_str(), q.id.dst_port,
                     static_cast<unsigned long long>(q.tot_pkts),
                     static_cast<unsigned long long>(q.tot_bytes), q.len, q.len_bytes, q.drops);
            out.push_back(line);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading the kernel.

int listing_fetch(KernelChannel& k, int optname, std::vector<uint8_t>* out, uint32_t lo, uint32_t hi) {
    // Beyond this the next growth step would not fit the kernel's length word.
    constexpr socklen_t max_safe = 0x7fffffff;
    socklen_t cap = 1024, got = cap;
    while (got >= cap) {
        if (cap > (max_safe - 200) / 2) {
            errno = ENOMEM;
            return -1;
        }
        cap = cap * 2 + 200;
        got = cap;
        out->assign(cap, 0);
        if (optname == IP_FW_GET_RANGE) {
            rec_put<uint32_t>(out->data(), 0, lo);
            rec_put<uint32_t>(out->data(), sizeof(uint32_t), hi);
        }
        if (k.get(optname, out->data(), &got) != 0) return -1;
        if (got > cap) got = cap;
    }
    out->resize(got);
    return 0;
}

int listing_rules(KernelChannel& k, std::string* out, bool ranged, uint32_t lo, uint32_t hi) {
    std::vector<uint8_t> dump;
    if (listing_fetch(k, ranged ? IP_FW_GET_RANGE : IP_FW_GET, &dump, lo, hi) != 0) return -1;
    std::vector<AltqQueue> queues;
    RuleTextOptions o;
    int saved = errno;
    if (k.altq_list(queues) == 0) o.altq = &queues;
    errno = saved;
    for (const RuleView& v : rule_view_dump(dump)) *out += rule_text_line(v, o) + "\n";
    return 0;
}

int listing_pipes(KernelChannel& k, std::string* out) {
    std::vector<uint8_t> dump;
    if (listing_fetch(k, IP_DUMMYNET_GET, &dump) != 0) return -1;
    for (const std::string& l : pipe_text_dump(dump)) *out += l + "\n";
    return 0;
}

}  // namespace trelk
