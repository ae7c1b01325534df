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
#include <optional>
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

template <size_t N>
const char* name_of(const Named (&t)[N], uint16_t v) {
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
    case O_IP_DST_MASK: {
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
    case O_IP_SRC_SET:
    case O_IP_DST_SET: {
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
        for (unsigned k = 0; k < 32 * (in.operand_words() - 1); ++k) {
            auto bit = [&](unsigned i) { return (in.u32(1 + i / 32) >> (i % 32)) & 1; };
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

// An option instruction as its option words, negation aside; proto is the compiler's protocol
// byte, which "proto" sets and "flow-id" needs.
std::optional<std::string> option_text(const RuleInsn& in, uint8_t& proto, Text& t) {
    auto plain = [&](const char* word) -> std::optional<std::string> {
        if (in.len != 1) return std::nullopt;
        if (in.arg1 != 0) t.exact = false;
        return word;
    };
    auto with = [](const char* word, const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return std::string(word) + " " + *v;
    };
    switch (in.opcode) {
    case O_IN:
        if (in.len != 1) return std::nullopt;
        if (in.arg1 != 0) t.exact = false;
        return in.negated() ? "out" : "in";
    case O_LAYER2:
        return plain("layer2");
    case O_FRAG:
        return plain("frag");
    case O_ESTAB:
        return plain("established");
    case O_VERREVPATH:
        return plain("verrevpath");
    case O_VERSRCREACH:
        return plain("versrcreach");
    case O_ANTISPOOF:
        return plain("antispoof");
    case O_IPSEC:
        return plain("ipsec");
    case O_IP4:
        return plain("ip4");
    case O_IP6:
        // "proto ip6" also sets the protocol byte a later "flow-id" needs; plain "ip6" would not.
        proto = IPPROTO_IPV6;
        if (in.len != 1) return std::nullopt;
        if (in.arg1 != 0) t.exact = false;
        return "proto ip6";
    case O_PROTO: {
        auto p = proto_text(in, t);
        if (p) proto = proto_byte(in);
        return with("proto", p);
    }
    case O_DIVERTED:
        if (in.len != 1) return std::nullopt;
        if (in.arg1 == 1) return "diverted-loopback";
        if (in.arg1 == 2) return "diverted-output";
        if (in.arg1 == 3) return "diverted";
        return std::nullopt;
    case O_TCPFLAGS:
        if (in.len == 1 && in.arg1 == SETUP_FLAGS) return "setup";
        return with("tcpflags", flags_text(in, f_tcpflags, std::size(f_tcpflags)));
    case O_TCPOPTS:
        return with("tcpoptions", flags_text(in, f_tcpopts, std::size(f_tcpopts)));
    case O_IPOPT:
        return with("ipoptions", flags_text(in, f_ipopts, std::size(f_ipopts)));
    case O_IPTOS:
        return with("iptos", flags_text(in, f_iptos, std::size(f_iptos)));
    case O_RECV:
        return with("recv", iface_text(in, t));
    case O_XMIT:
        return with("xmit", iface_text(in, t));
    case O_VIA:
        return with("via", iface_text(in, t));
    case O_UID:
    case O_GID:
        if (in.len != 2) return std::nullopt;
        // The compiler looks the id up; one this system does not know does not compile.
        if (!user_exists(in.u32(0), in.opcode == O_GID)) t.exact = false;
        return std::string(in.opcode == O_UID ? "uid " : "gid ") + num(in.u32(0));
    case O_JAIL:
        if (in.len != 2) return std::nullopt;
        return "jail " + num(in.u32(0));
    case O_IPLEN:
    case O_IPID:
    case O_IPTTL:
    case O_TCPDATALEN:
    case O_TAGGED: {
        const char* w = in.opcode == O_IPLEN        ? "iplen"
                        : in.opcode == O_IPID       ? "ipid"
                        : in.opcode == O_IPTTL      ? "ipttl"
                        : in.opcode == O_TCPDATALEN ? "tcpdatalen"
                                                    : "tagged";
        if (in.len == 1) {
            if (in.opcode == O_TAGGED) {
                if (in.arg1 == IP_FW_TABLEARG) return "tagged tablearg";
                if (in.arg1 == 0) t.exact = false;
            }
            return std::string(w) + " " + num(in.arg1);
        }
        return with(w, pairs_text(in, false, true));
    }
    case O_IPPRECEDENCE:
        if (in.len != 1) return std::nullopt;
        if ((in.arg1 & 0x1f) != 0 || in.arg1 > 0xe0) t.exact = false;
        return "ipprecedence " + num(in.arg1 >> 5);
    case O_IPVER:
        if (in.len != 1) return std::nullopt;
        return "ipversion " + num(in.arg1);
    case O_TCPWIN:
        if (in.len != 1) return std::nullopt;
        return "tcpwin " + num(ntohs(in.arg1));
    case O_TCPSEQ:
    case O_TCPACK:
        if (in.len != 2) return std::nullopt;
        if (in.arg1 != 0) t.exact = false;
        return std::string(in.opcode == O_TCPSEQ ? "tcpseq " : "tcpack ") + num(ntohl(in.u32(0)));
    case O_ICMPTYPE:
        if (in.len != 2 || in.u32(0) == 0) return std::nullopt;
        return "icmptypes " + bit_list(in, 1);
    case O_ICMP6TYPE: {
        if (in.len != F_INSN_SIZE(ipfw_insn_icmp6)) return std::nullopt;
        std::string l = bit_list(in, in.operand_words());
        if (l.empty()) return std::nullopt;
        for (unsigned b = IPFW_ICMP6_MAXTYPE + 1; b < 32 * in.operand_words(); ++b)
            if ((in.u32(b / 32) >> (b % 32)) & 1) t.exact = false;  // beyond the types a list may name
        return "icmp6types " + l;
    }
    case O_EXT_HDR: {
        if (in.len != 1 || in.arg1 == 0) return std::nullopt;
        std::vector<std::string> items;
        uint16_t left = in.arg1;
        for (const Named& r : ext6hdr_codes)
            if (left & r.value) {
                items.push_back(r.name);
                left &= static_cast<uint16_t>(~r.value);
            }
        if (left != 0) return std::nullopt;
        return "ext6hdr " + join_list(items);
    }
    case O_FLOW6ID: {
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
        return "flow-id " + join_list(items);
    }
    case O_MACADDR2: {
        auto m = in.as<ipfw_insn_mac>();
        if (!m || in.len != F_INSN_SIZE(ipfw_insn_mac)) return std::nullopt;
        return "MAC " + mac_operand(m->addr, m->mask, t) + " " + mac_operand(m->addr + 6, m->mask + 6, t);
    }
    case O_MAC_TYPE:
        return with("mac-type", pairs_text(in, true, false));
    case O_IP_SRCPORT:
        return with("src-port", pairs_text(in, false, false));
    case O_IP_DSTPORT:
        return with("dst-port", pairs_text(in, false, false));
    default:
        if (is_ip4_src(in.opcode)) return with("src-ip", ip4_text(in, t));
        if (is_ip4_dst(in.opcode)) return with("dst-ip", ip4_text(in, t));
        if (is_ip6_src(in.opcode)) return with("src-ip6", ip6_text(in, t));
        if (is_ip6_dst(in.opcode)) return with("dst-ip6", ip6_text(in, t));
        return std::nullopt;
    }
}

// An action argument: 1 to 65534, or the lookup table's.
std::string action_arg(uint16_t v, Text& t) {
    if (v == IP_FW_TABLEARG) return "tablearg";
    if (v == 0) t.exact = false;
    return num(v);
}

std::optional<std::string> action_text(const RuleInsn& in, Text& t) {
    auto word = [&](const char* w) -> std::optional<std::string> {
        if (in.arg1 != 0) t.exact = false;
        return w;
    };
    auto numbered = [&](const char* w) -> std::optional<std::string> {
        return std::string(w) + " " + action_arg(in.arg1, t);
    };
    if (!opcode_len_ok(in.opcode, in.len, in.arg1)) return std::nullopt;
    switch (in.opcode) {
    case O_ACCEPT:
        return word("allow");
    case O_DENY:
        return word("deny");
    case O_COUNT:
        return word("count");
    case O_CHECK_STATE:
        return word("check-state");
    case O_PIPE:
        return numbered("pipe");
    case O_QUEUE:
        return numbered("queue");
    case O_DIVERT:
        return numbered("divert");
    case O_TEE:
        return numbered("tee");
    case O_NETGRAPH:
        return numbered("netgraph");
    case O_NGTEE:
        return numbered("ngtee");
    case O_SKIPTO:
        return numbered("skipto");
    case O_REJECT:
        if (in.arg1 == 1) return "reject";
        if (in.arg1 == REJECT_RST) return "reset";
        if (in.arg1 > 255) return std::nullopt;
        if (const char* n = name_of(icmp_codes, in.arg1)) return std::string("unreach ") + n;
        return "unreach " + num(in.arg1);
    case O_UNREACH6:
        if (in.arg1 == REJECT_RST) return "reset6";
        if (in.arg1 > 255) return std::nullopt;
        if (const char* n = name_of(icmp6_codes, in.arg1)) return std::string("unreach6 ") + n;
        return "unreach6 " + num(in.arg1);
    case O_NAT:
        if (in.u32(0) != 0) t.exact = false;  // a kernel pointer: never from a command
        return "nat " + num(in.arg1);
    case O_FORWARD_IP: {
        auto f = in.as<ipfw_insn_sa>();
        if (!f) return std::nullopt;
        if (f->sa.sin_len != sizeof(ipfw_sockaddr_in) || f->sa.sin_family != AF_INET || in.arg1 != 0)
            t.exact = false;
        for (uint8_t z : f->sa.sin_zero)
            if (z != 0) t.exact = false;
        std::string a = f->sa.sin_addr == 0 ? "tablearg" : ip4(f->sa.sin_addr);
        if (f->sa.sin_port != 0) a += "," + num(f->sa.sin_port);
        return "fwd " + a;
    }
    default:
        return std::nullopt;
    }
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

}  // namespace

std::string rule_text(const RuleView& v, const RuleTextOptions& o, bool* exact) {
    Text t;
    std::vector<RuleInsn> all = v.insns();
    if (!v.ok()) t.exact = false;

    // Sort the instructions into the compiler's sections; a second one of a kind is a match
    // instruction the printer cannot write, and shows bracketed.
    constexpr size_t none = SIZE_MAX;
    size_t prob = none, probe = none, state = none, log = none, altq = none, tag = none, comment = none,
           action = none;
    std::vector<size_t> match;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t* slot = nullptr;
        switch (all[i].opcode) {
        case O_PROB:
            slot = &prob;
            break;
        case O_PROBE_STATE:
            slot = &probe;
            break;
        case O_KEEP_STATE:
        case O_LIMIT:
            slot = &state;
            break;
        case O_LOG:
            slot = &log;
            break;
        case O_ALTQ:
            slot = &altq;
            break;
        case O_TAG:
            slot = &tag;
            break;
        case O_NOP:
            if (all[i].len > 1) slot = &comment;
            break;
        default:
            if (all[i].is_action()) slot = &action;
            break;
        }
        if (slot != nullptr && *slot == none)
            *slot = i;
        else
            match.push_back(i);
    }
    if (probe != none && state == none) {  // a probe the compiler only writes for a state option
        match.insert(match.begin(), probe);
        probe = none;
    }

    // The compiler's order of the assembled rule; any other order does not come back.
    std::vector<size_t> order;
    for (size_t i : {prob, probe}) order.push_back(i);
    order.insert(order.end(), match.begin(), match.end());
    for (size_t i : {comment, state}) order.push_back(i);
    size_t act_words = 0;
    for (size_t i : order)
        if (i != none) act_words += all[i].len;
    for (size_t i : {log, altq, tag, action}) order.push_back(i);
    std::erase(order, none);
    for (size_t k = 0; k < order.size(); ++k)
        if (order[k] != k) t.exact = false;
    if (act_words != v.header.act_ofs) t.exact = false;
    for (const RuleInsn& in : all)
        if (in.arg1 != 0 && !arg1_carried(in)) t.exact = false;
    // Only a match instruction (or-blocks), a state option, a comment ("not // text") and untag
    // carry the length byte's flags; "not" before a state option is kept by the compiler, "or" is
    // not allowed there.
    for (size_t i : {prob, probe, log, altq, action})
        if (i != none && all[i].flags != 0) t.exact = false;
    if (comment != none && all[comment].ored()) t.exact = false;
    if (tag != none && all[tag].ored()) t.exact = false;

    t.word("set " + num(v.header.set));
    if (v.header.set > RESVD_SET) t.exact = false;
    if (prob != none) {
        const RuleInsn& p = all[prob];
        std::string f = p.len == 2 ? fraction(static_cast<int32_t>(p.u32(0)), 2147483647.0) : "";
        // A probability of 1 is no O_PROB at all.
        if (f.empty() || f == "1" || p.arg1 != 0)
            t.word(raw(p, t));
        else
            t.word("prob " + f);
    }

    bool check_state = false;
    if (action == none) {
        t.exact = false;
        t.word("[no action]");
    } else if (auto a = action_text(all[action], t)) {
        t.word(*a);
        check_state = all[action].opcode == O_CHECK_STATE;
    } else {
        t.word(raw(all[action], t));
    }

    if (log != none) {
        auto l = all[log].as<ipfw_insn_log>();
        if (!l || all[log].len != F_INSN_SIZE(ipfw_insn_log))
            t.word(raw(all[log], t));
        else {
            // "logamount" is read as a signed int.
            if (l->max_log > 0x7fffffffu) t.exact = false;
            t.word(l->max_log == 0 ? std::string("log") : "log logamount " + num(l->max_log));
        }
        // log_left is the kernel's running budget, not part of what was configured.
    }
    if (altq != none) {
        const RuleInsn& q = all[altq];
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
    if (tag != none) {
        const RuleInsn& g = all[tag];
        if (g.len != 1) {
            t.word(raw(g, t));
        } else {
            if (g.arg1 == 0) t.exact = false;
            t.word(std::string(g.negated() ? "untag " : "tag ") +
                   (g.arg1 == IP_FW_TABLEARG ? std::string("tablearg") : num(g.arg1)));
        }
    }

    std::vector<RuleInsn> m;
    for (size_t i : match) m.push_back(all[i]);
    bool options = !m.empty() || state != none || comment != none;
    if (check_state) {
        // The compiler reads nothing after check-state and its parameters.
        if (options || v.header.pad != 0) t.exact = false;
        if (!options && v.ok()) {
            if (exact != nullptr) *exact = t.exact && fits_line(t.s);
            return t.s;
        }
    }

    // The body: the longest run of leading instructions that its sections can write. A rule
    // the compiler marked as having no body gets none.
    uint8_t proto = 0;
    size_t i = 0, n = 0;
    std::string sproto = "ip", src = "any", sports, dst = "any", dports;
    if (v.header.pad == 0 && !check_state) {
        auto ports = [&](uint8_t op, std::string* out) {
            if (i < m.size() && m[i].opcode == op && !m[i].ored()) {
                if (auto p = pairs_text(m[i], false, false)) {
                    *out = (m[i].negated() ? "not " : "") + *p;
                    i++;
                }
            }
        };
        auto addr = [&](bool source) {
            return [&proto, source](const RuleInsn& in, Text& pt) -> std::optional<std::string> {
                // With the IPv6 protocol byte every address goes down the IPv6 path.
                if ((source ? is_ip4_src(in.opcode) : is_ip4_dst(in.opcode)) && proto != IPPROTO_IPV6)
                    return ip4_text(in, pt);
                if (source ? is_ip6_src(in.opcode) : is_ip6_dst(in.opcode)) return ip6_text(in, pt);
                return std::nullopt;
            };
        };
        auto protos = [&](const RuleInsn& in, Text& pt) -> std::optional<std::string> {
            if (!is_proto_kind(in.opcode)) return std::nullopt;
            return proto_text(in, pt);
        };
        if (auto p = chain_text(m, i, &n, protos, t)) {
            sproto = *p;
            proto = proto_byte(m[i + n - 1]);
            i += n;
        }
        if (auto s = chain_text(m, i, &n, addr(true), t)) {
            src = *s;
            i += n;
        }
        ports(O_IP_SRCPORT, &sports);
        if (auto d = chain_text(m, i, &n, addr(false), t)) {
            dst = *d;
            i += n;
        }
        ports(O_IP_DSTPORT, &dports);
    }
    bool body = i > 0;
    if (!check_state) {
        t.word(sproto);
        t.word("from " + src);
        if (!sports.empty()) t.word(sports);
        t.word("to " + dst);
        if (!dports.empty()) t.word(dports);
    }

    // The options, with or-blocks in braces.
    bool open = false;
    for (; i < m.size(); ++i) {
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

    if (state != none) {
        const RuleInsn& s = all[state];
        std::string not_ = s.negated() ? "not " : "";
        if (s.ored()) t.exact = false;
        if (s.opcode == O_KEEP_STATE && s.len == 1) {
            if (s.arg1 != 0) t.exact = false;
            t.word(not_ + "keep-state");
        } else if (auto l = s.as<ipfw_insn_limit>(); l && s.opcode == O_LIMIT && s.len == 2) {
            std::string w = not_ + "limit";
            uint8_t mask = l->limit_mask;
            if (mask == (DYN_SRC_ADDR | DYN_SRC_PORT | DYN_DST_ADDR | DYN_DST_PORT)) {
                w += " all";
            } else {
                for (const Named& r : limit_masks)
                    if (mask & r.value) w += std::string(" ") + r.name;
            }
            if ((mask & ~0x0fu) != 0 || mask == 0 || l->_pad != 0 || s.arg1 != 0) t.exact = false;
            w += " " + (l->conn_limit == IP_FW_TABLEARG ? std::string("tablearg") : num(l->conn_limit));
            if (l->conn_limit == 0) t.exact = false;
            t.word(w);
        } else {
            t.word(raw(s, t));
        }
    }

    if (comment != none) {
        const RuleInsn& c = all[comment];
        std::string text(reinterpret_cast<const char*>(c.operand.data()), c.operand.size());
        size_t end = text.find('\0');
        std::string shown = text.substr(0, end);
        // The compiler writes the words with single blanks, a NUL, and zeros to the word's end.
        bool tail_zero = end != std::string::npos && text.find_first_not_of('\0', end) == std::string::npos;
        if (!tail_zero || shown.empty() || c.len != 1 + (shown.size() + 1 + 3) / 4 || c.arg1 != 0 || c.ored())
            t.exact = false;
        bool printable = true;
        for (size_t k = 0; k < shown.size(); ++k) {
            unsigned char ch = static_cast<unsigned char>(shown[k]);
            if (ch < 0x20 || ch == 0x7f) printable = false;
            // The interpreter joins a word that ends in "," to the next one.
            if (ch == ',' && k + 1 < shown.size() && shown[k + 1] == ' ') t.exact = false;
        }
        if (!shown.empty() &&
            (shown.front() == ' ' || shown.back() == ' ' || shown.find("  ") != std::string::npos))
            t.exact = false;
        if (!printable) {
            t.exact = false;
            for (char& ch : shown)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
        }
        // "not // text" is a line the compiler takes, and it keeps the negation.
        if (c.negated()) t.word("not");
        t.word("// " + shown);
    }

    if (!v.ok()) t.word(std::string("[") + rule_fault_text(v.fault) + "]");

    // The compiler marks a rule that has options but no body; the text must say the same.
    if (!check_state && v.header.pad != ((!body && options) ? 1 : 0)) t.exact = false;
    if (exact != nullptr) *exact = t.exact && fits_line(t.s);
    return t.s;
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

// The words every flow set shares: queue size, loss rate, buckets, mask, RED and noerror.
void flowset_words(const dn_flow_set& fs, Text& t) {
    if (fs.flags_fs & DN_QSIZE_IS_BYTES) {
        if (fs.qsize > 0 && fs.qsize % 1024 == 0)
            t.word("queue " + num(fs.qsize / 1024) + "Kbytes");
        else
            t.word("queue " + std::to_string(fs.qsize) + "bytes");
    } else {
        t.word("queue " + std::to_string(fs.qsize));
    }
    if (fs.plr != 0) {
        std::string p = fraction(fs.plr, 2147483647.0);
        t.word("plr " + (p.empty() ? std::to_string(fs.plr) : p));
    }
    if (fs.rq_size != 0) t.word("buckets " + std::to_string(fs.rq_size));

    const ipfw_flow_id& m = fs.flow_mask;
    auto all6 = [](const ipfw_in6_addr& a) {
        for (uint8_t b : a.octets)
            if (b != 0xff) return false;
        return true;
    };
    bool all = m.dst_ip == 0xffffffffu && m.src_ip == 0xffffffffu && m.dst_port == 0xffff &&
               m.src_port == 0xffff && m.proto == 0xff && m.flow_id6 == 0xffffffffu && all6(m.dst_ip6) &&
               all6(m.src_ip6);
    std::string mask;
    if (all) {
        mask = " all";
    } else {
        if (m.dst_ip) mask += " dst-ip " + hexnum(m.dst_ip, 8);
        if (m.src_ip) mask += " src-ip " + hexnum(m.src_ip, 8);
        if (m.dst_port) mask += " dst-port " + hexnum(m.dst_port, 4);
        if (m.src_port) mask += " src-port " + hexnum(m.src_port, 4);
        if (m.proto) mask += " proto " + hexnum(m.proto, 2);
        if (m.flow_id6) mask += " flow-id " + hexnum(m.flow_id6, 5);
        int d6 = prefix_len(m.dst_ip6.octets, 16), s6 = prefix_len(m.src_ip6.octets, 16);
        if (d6 != 0) mask += " dst-ip6 /" + (d6 > 0 ? num(d6) : ip6(m.dst_ip6.octets));
        if (s6 != 0) mask += " src-ip6 /" + (s6 > 0 ? num(s6) : ip6(m.src_ip6.octets));
    }
    if (!mask.empty()) t.word("mask" + mask);

    if (fs.flags_fs & DN_IS_RED) {
        std::string wq = fraction(fs.w_q, 65536.0), mp = fraction(fs.max_p, 65536.0);
        if (wq.empty()) wq = std::to_string(fs.w_q) + "/65536";
        if (mp.empty()) mp = std::to_string(fs.max_p) + "/65536";
        t.word(std::string(fs.flags_fs & DN_IS_GENTLE_RED ? "gred " : "red ") + wq + "/" +
               std::to_string(fs.min_th) + "/" + std::to_string(fs.max_th) + "/" + mp);
    }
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
