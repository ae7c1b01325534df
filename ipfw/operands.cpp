// Operand parsers of the rule compiler: addresses (IPv4, IPv6, sets, lookup tables), ports
// and other value lists, protocols, MAC addresses and types, tags, IPv6 flow labels, and the
// service and protocol lookups behind them (the host look-ups are addresses.cpp's). See
// operands_int.h for the slot contract.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ipfw/ipfw_int.h"
#include "ipfw/operands_int.h"
#include "platform/records.h"

namespace trelk {

namespace {

// Length bits replaced, negation and or-flag kept.
inline void set_len(ipfw_insn* cmd, unsigned words) {
    cmd->len = static_cast<uint8_t>((cmd->len & (F_NOT | F_OR)) | (words & F_LEN_MASK));
}

inline uint32_t* data_words(ipfw_insn* cmd) { return reinterpret_cast<ipfw_insn_u32*>(cmd)->d; }

}  // namespace

const _s_x ether_types[] = {
    // Values in host order, as the kernel compares them with the frame's type field.
    {"ip", 0x0800},         {"ipv4", 0x0800},     {"ipv6", 0x86DD},     {"arp", 0x0806},
    {"rarp", 0x8035},       {"vlan", 0x8100},     {"loop", 0x9000},     {"trail", 0x1000},
    {"at", 0x809B},         {"atalk", 0x809B},    {"aarp", 0x80F3},     {"pppoe_disc", 0x8863},
    {"pppoe_sess", 0x8864}, {"ipx_8022", 0x00E0}, {"ipx_8023", 0x0000}, {"ipx_ii", 0x8137},
    {"ipx_snap", 0x8137},   {"ipx", 0x8137},      {"ns", 0x0600},       {nullptr, 0},
};

// ---------------------------------------------------------------------------------------------
// Masks.

int contigmask(const uint8_t* p, int len) {
    int i;
    for (i = 0; i < len; i++)
        if ((p[i / 8] & (0x80 >> (i % 8))) == 0) break;
    for (int n = i + 1; n < len; n++)
        if ((p[n / 8] & (0x80 >> (n % 8))) != 0) return -1;
    return i;
}

// ---------------------------------------------------------------------------------------------
// IPv4.

namespace {

// The list of an address set: numbers and x-y ranges between "{" and "}", each inside
// [low, high]; sets bit (n - low) of the map. `p` points behind the "{".
void fill_ip_set_list(const char* p, uint32_t* map, int low, int high) {
    int range_start = -1;  // a "-" has been read and waits for its upper end
    bool range_done = false;
    for (;;) {
        char* end;
        long n = strtol(p, &end, 0);
        if (end == p) {
            if (*p != '}') ipfw_errx(EX_IPFW_DATAERR, "set not closed\n");
            if (range_start != -1) ipfw_errx(EX_IPFW_DATAERR, "incomplete range %d-", range_start);
            return;
        }
        if (n < low || n > high)
            ipfw_errx(EX_IPFW_DATAERR, "addr %d out of range [%d-%d]\n", static_cast<int>(n), low, high);
        int from = static_cast<int>(n);
        range_done = false;
        if (range_start != -1) {
            if (range_start > n) ipfw_errx(EX_IPFW_DATAERR, "invalid range %d-%d", range_start, from);
            from = range_start;
            range_done = true;
        }
        for (int k = from - low; k <= n - low; k++) map[k / 32] |= 1u << (k % 32);
        range_start = -1;
        switch (*end) {
        case ',':
            break;
        case '-':
            if (range_done) ipfw_errx(EX_IPFW_DATAERR, "double '-' in range");
            range_start = static_cast<int>(n);
            break;
        case '}':
            return;
        default:
            ipfw_errx(EX_IPFW_DATAERR, "set not closed\n");
        }
        p = end + 1;
    }
}

// Turns the instruction into an address set whose base (already masked) is d[0], network
// order, and whose width comes from d[1]; `p` points at the "{".
void fill_ip_set(ipfw_insn* cmd, const char* p) {
    uint32_t* d = data_words(cmd);
    int w = contigmask(reinterpret_cast<const uint8_t*>(&d[1]), 32);
    if (w < 24 || w > 31) ipfw_errx(EX_IPFW_DATAERR, "invalid set with mask %d\n", w);
    int n = 1 << (32 - w);
    uint32_t base = ntohl(d[0]);
    cmd->arg1 = static_cast<uint16_t>(n);
    cmd->opcode = O_IP_DST_SET;
    d[0] = base;
    int map_words = (n + 31) / 32;
    memset(&d[1], 0, sizeof(uint32_t) * map_words);
    set_len(cmd, 2 + map_words);
    int low = static_cast<int>(base & 0xff);
    fill_ip_set_list(p + 1, &d[1], low, low + n - 1);
}

// any, me and table(N[,V]): true when the word is one of them, and the instruction is written.
bool fill_ip_keyword(ipfw_insn* cmd, char* av) {
    if (_substrcmp(av, "any") == 0) {
        if (cmd->len & F_NOT) ipfw_errx(EX_IPFW_DATAERR, "not any never matches");
        return true;
    }
    if (_substrcmp(av, "me") == 0) {
        set_len(cmd, F_INSN_SIZE(ipfw_insn));
        return true;
    }
    if (strncmp(av, "table(", 6) == 0) {
        char* p = strchr(av + 6, ',');
        if (p != nullptr) *p++ = '\0';
        cmd->opcode = O_IP_DST_LOOKUP;
        cmd->arg1 = static_cast<uint16_t>(strtoul(av + 6, nullptr, 0));
        if (p != nullptr) {
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            data_words(cmd)[0] = static_cast<uint32_t>(strtoul(p, nullptr, 0));
        } else {
            set_len(cmd, F_INSN_SIZE(ipfw_insn));
        }
        return true;
    }
    return false;
}

// The mask written behind an address: a dotted mask after ":" (md), a width after "/". `p` is
// what follows md; it is cut at the "," or "{" that ends it for the reading and mended after,
// and *next is left there (null when the word ends).
uint32_t read_ip_mask(char md, char* p, char** next) {
    char* mend = strpbrk(p, ",{");
    char saved = '\0';
    if (mend != nullptr) {
        saved = *mend;
        *mend = '\0';
    }
    uint32_t mask;
    if (md == ':') {
        struct in_addr m;
        if (!inet_aton(p, &m)) ipfw_errx(EX_IPFW_DATAERR, "bad netmask ``%s''", p);
        mask = m.s_addr;
    } else {
        int width = atoi(p);
        if (width == 0)
            mask = 0;
        else if (width < 0 || width > 32)
            ipfw_errx(EX_IPFW_DATAERR, "bad width ``%s''", p);
        else
            mask = htonl(~0u << (32 - width));
    }
    if (mend != nullptr) *mend = saved;
    *next = mend;
    return mask;
}

// One entry of an IPv4 list: the address (already masked) and its mask, and where reading goes
// on: the "," or "{" behind the entry, or null at the end of the word.
struct IpEntry {
    uint32_t addr;
    uint32_t mask;
    char* next;
};

IpEntry read_ip_entry(char* entry) {
    char* sep = strpbrk(entry, "/:,{");
    char md = '\0';
    if (sep != nullptr) {
        md = *sep;
        *sep = '\0';
    }
    struct in_addr ia;
    if (lookup_host(entry, &ia) != 0) ipfw_errx(EX_IPFW_NOHOST, "hostname ``%s'' unknown", entry);
    IpEntry e{ia.s_addr, ~0u, nullptr};
    switch (md) {
    case ':':
    case '/':
        e.mask = read_ip_mask(md, sep + 1, &e.next);
        break;
    case '{':
        e.mask = htonl(~0u << 8);
        *sep = '{';
        e.next = sep;
        break;
    case ',':
        *sep = ',';  // the "," is passed over by the caller
        e.next = sep;
        break;
    default:
        break;
    }
    e.addr &= e.mask;
    return e;
}

}  // namespace

void fill_ip(ipfw_insn* cmd, char* av) {
    uint32_t* d = data_words(cmd);
    cmd->len &= ~F_LEN_MASK;
    // The callers choose the opcode from what is left here; a stale one must not decide.
    cmd->opcode = O_NOP;
    if (fill_ip_keyword(cmd, av)) return;

    int len = 0;  // data words kept so far
    char* entry = av;
    while (entry != nullptr && *entry != '\0') {
        IpEntry e = read_ip_entry(entry);
        if (e.next != nullptr && *e.next == '{') {
            if (len > 0) ipfw_errx(EX_IPFW_DATAERR, "address set cannot be in a list");
            d[0] = e.addr;
            d[1] = e.mask;
            fill_ip_set(cmd, e.next);
            return;
        }
        char* after = (e.next != nullptr && *e.next == ',') ? e.next + 1 : nullptr;
        bool only = len == 0 && (after == nullptr || *after == '\0');

        if (e.mask == 0) {
            // One entry that matches every address makes the whole list match every address.
            if ((cmd->len & F_NOT) && only) ipfw_errx(EX_IPFW_DATAERR, "not any never matches");
            cmd->len &= ~F_LEN_MASK;
            return;
        }
        if (e.mask == ~0u && only) {
            d[0] = e.addr;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            return;
        }
        // The instruction holds at most 63 words: 31 pairs behind its header.
        if (len + 2 + 1 > IPFW_INSN_MAXLEN) ipfw_errx(EX_IPFW_DATAERR, "address list too long");
        d[len] = e.addr;
        d[len + 1] = e.mask;
        len += 2;
        entry = after;
    }
    set_len(cmd, len + 1);
}

// ---------------------------------------------------------------------------------------------
// IPv6.

int fill_ip6(ipfw_insn* cmd, char* av) {
    auto* ip6 = reinterpret_cast<ipfw_insn_ip6*>(cmd);
    cmd->len &= ~F_LEN_MASK;

    if (strcmp(av, "any") == 0) {
        if (cmd->len & F_NOT) ipfw_errx(EX_IPFW_DATAERR, "not any never matches");
        return 1;
    }
    if (strcmp(av, "me") == 0 || strcmp(av, "me6") == 0) {
        set_len(cmd, F_INSN_SIZE(ipfw_insn));
        return 1;
    }

    // Each pair takes 8 data words behind the header; the words are written through a byte
    // pointer because pairs are not ipfw_insn_ip6 records after the first.
    uint8_t* out = reinterpret_cast<uint8_t*>(&ip6->addr6);
    int nwords = 0;
    char* entry = av;
    while (entry != nullptr && *entry != '\0') {
        char* comma = strchr(entry, ',');
        if (comma != nullptr) *comma = '\0';
        char* after = comma != nullptr ? comma + 1 : nullptr;
        char* slash = strchr(entry, '/');
        if (slash != nullptr) *slash = '\0';

        struct in6_addr addr;
        if (lookup_host6(entry, &addr) != 0) ipfw_errx(EX_IPFW_DATAERR, "bad address \"%s\"", entry);
        int width = 128;
        if (slash != nullptr) {
            width = atoi(slash + 1);
            if (width < 0 || width > 128) ipfw_errx(EX_IPFW_DATAERR, "bad width \"%s''", slash + 1);
        }
        struct in6_addr mask;
        n2mask(&mask, width);
        for (int k = 0; k < 16; k++) addr.s6_addr[k] &= mask.s6_addr[k];

        bool only = nwords == 0 && (after == nullptr || *after == '\0');
        if (width == 0) {
            if ((cmd->len & F_NOT) && only) ipfw_errx(EX_IPFW_DATAERR, "not any never matches");
            cmd->len &= ~F_LEN_MASK;
            return 1;
        }
        if (width == 128 && only) {
            memcpy(out, &addr, 16);
            set_len(cmd, F_INSN_SIZE(ipfw_insn) + 4);
            return 1;
        }
        // The instruction holds at most 63 words: 7 pairs behind its header.
        if (nwords + 8 + 1 > IPFW_INSN_MAXLEN) ipfw_errx(EX_IPFW_DATAERR, "address list too long");
        memcpy(out + 4 * nwords, &addr, 16);
        memcpy(out + 4 * nwords + 16, &mask, 16);
        nwords += 8;
        entry = after;
    }
    set_len(cmd, nwords + 1);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Choosing IPv4 or IPv6.

namespace {

bool is_ip6(const char* text) {
    struct in6_addr a;
    return inet_pton(AF_INET6, text, &a) == 1;
}

// IPv6 when the protocol byte is 41, the word is "me6", or the word without its last width
// is an IPv6 address. A list whose first entry is an IPv6 address is IPv6 too: no IPv4 list
// can begin so, and the IPv4 parser would only look its pieces up as host names.
// -1 when the word cannot be copied.
int wants_ip6(const char* av, uint8_t proto) {
    if (proto == IPPROTO_IPV6 || strcmp(av, "me6") == 0) return 1;
    // Words are short; the copy goes on the stack unless one is not.
    char local[64];
    size_t n = strlen(av);
    char* host = n < sizeof local ? local : strdup(av);
    if (host == nullptr) return -1;
    if (host == local) memcpy(local, av, n + 1);
    char* slash = strrchr(host, '/');
    if (slash != nullptr) *slash = '\0';
    bool v6 = is_ip6(host);
    if (!v6) {
        char* comma = strchr(host, ',');
        if (comma != nullptr) {
            *comma = '\0';
            char* w = strchr(host, '/');
            if (w != nullptr) *w = '\0';
            v6 = is_ip6(host);
        }
    }
    if (host != local) free(host);
    return v6 ? 1 : 0;
}

}  // namespace

ipfw_insn* add_srcip(ipfw_insn* cmd, char* av) {
    fill_ip(cmd, av);
    if (cmd->opcode == O_IP_DST_SET)
        cmd->opcode = O_IP_SRC_SET;
    else if (cmd->opcode == O_IP_DST_LOOKUP)
        cmd->opcode = O_IP_SRC_LOOKUP;
    else if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = O_IP_SRC_ME;
    else if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn_u32))
        cmd->opcode = O_IP_SRC;
    else
        cmd->opcode = O_IP_SRC_MASK;
    return cmd;
}

ipfw_insn* add_dstip(ipfw_insn* cmd, char* av) {
    fill_ip(cmd, av);
    if (cmd->opcode == O_IP_DST_SET || cmd->opcode == O_IP_DST_LOOKUP)
        ;  // fill_ip chose them
    else if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = O_IP_DST_ME;
    else if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn_u32))
        cmd->opcode = O_IP_DST;
    else
        cmd->opcode = O_IP_DST_MASK;
    return cmd;
}

ipfw_insn* add_srcip6(ipfw_insn* cmd, char* av) {
    fill_ip6(cmd, av);
    if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = O_IP6_SRC_ME;
    else if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn) + 4)
        cmd->opcode = O_IP6_SRC;
    else
        cmd->opcode = O_IP6_SRC_MASK;
    return cmd;
}

ipfw_insn* add_dstip6(ipfw_insn* cmd, char* av) {
    fill_ip6(cmd, av);
    if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn))
        cmd->opcode = O_IP6_DST_ME;
    else if (F_LEN(cmd->len) == F_INSN_SIZE(ipfw_insn) + 4)
        cmd->opcode = O_IP6_DST;
    else
        cmd->opcode = O_IP6_DST_MASK;
    return cmd;
}

ipfw_insn* add_src(ipfw_insn* cmd, char* av, uint8_t proto) {
    int v6 = wants_ip6(av, proto);
    if (v6 < 0) return nullptr;
    return v6 ? add_srcip6(cmd, av) : add_srcip(cmd, av);
}

ipfw_insn* add_dst(ipfw_insn* cmd, char* av, uint8_t proto) {
    int v6 = wants_ip6(av, proto);
    if (v6 < 0) return nullptr;
    return v6 ? add_dstip6(cmd, av) : add_dstip(cmd, av);
}

// ---------------------------------------------------------------------------------------------
// Ports, services and value lists.

namespace {
// The services database, asked once per name and protocol for the life of the process. The
// C library reads the whole file again for every question, and every rule the daemon adds asks
// it once (for the word after the source address), so this keeps an add from rereading
// /etc/services each time. Names that are not services are remembered too (as -1). The
// interpreter is not reentrant, so the cache needs no lock of its own.
int service_port(const std::string& name, const char* pname) {
    static std::map<std::pair<std::string, std::string>, int> known;
    auto key = std::make_pair(name, std::string(pname != nullptr ? pname : ""));
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    setservent(1);
    struct servent* se = getservbyname(name.c_str(), pname);
    int port = se == nullptr ? -1 : ntohs(static_cast<uint16_t>(se->s_port));
    if (known.size() >= 1024) known.clear();  // a bound, whatever words the lines carry
    known.emplace(std::move(key), port);
    return port;
}
}  // namespace

int strtoport(char* s, char** end, int base, int proto) {
    *end = s;
    if (*s == '\0') return 0;
    if (isdigit(static_cast<unsigned char>(*s))) return static_cast<int>(strtol(s, end, base));

    // A name: letters and digits; a backslash takes the next character into the name (so a
    // name may hold "-" or ","), and is itself dropped.
    std::string name;
    char* p = s;
    while (*p != '\0') {
        if (*p == '\\') {
            if (p[1] != '\0') {
                name += p[1];
                p += 2;
            } else {
                p++;
            }
        } else if (isalnum(static_cast<unsigned char>(*p))) {
            name += *p++;
        } else {
            break;
        }
    }
    if (name.empty()) return 0;

    if (proto == IPFW_PROTO_ETHERTYPE) {
        int v = match_token(ether_types, name.c_str());
        if (v == -1) return 0;
        *end = p;
        return v;
    }
    const char* pname = nullptr;
    if (proto != 0) {
        struct protoent* pe = getprotobynumber(proto);
        if (pe != nullptr) pname = pe->p_name;
    }
    int port = service_port(name, pname);
    if (port < 0) return 0;
    *end = p;
    return port;
}

int fill_newports(ipfw_insn* cmd, char* av, int proto) {
    auto* ports = reinterpret_cast<ipfw_insn_u16*>(cmd)->ports;
    // Items beyond what the instruction can hold are still read, so that a bad item later in
    // the list is answered as "not a list" exactly as for a short one; only the count decides.
    const int max_items = IPFW_INSN_MAXLEN - 1;
    int items = 0;
    char* s = av;
    for (;;) {
        char* end;
        int a = strtoport(s, &end, 0, proto);
        if (end == s) return 0;
        int b = a;
        if (*end == '-') {
            char* s2 = end + 1;
            b = strtoport(s2, &end, 0, proto);
            if (end == s2) return 0;
            if (*end != ',' && *end != '\0') return 0;
        } else if (*end != ',' && *end != '\0') {
            ipfw_warnx("port list: invalid separator <%c> in <%s>", *end, s);
            return 0;
        }
        if (items < max_items) {
            ports[2 * items] = static_cast<uint16_t>(a);
            ports[2 * items + 1] = static_cast<uint16_t>(b);
        }
        items++;
        if (*end == '\0') break;
        s = end + 1;
    }
    if (items + 1 > IPFW_INSN_MAXLEN) ipfw_errx(EX_IPFW_DATAERR, "too many ports/ranges\n");
    set_len(cmd, items + 1);
    return items;
}

ipfw_insn* add_ports(ipfw_insn* cmd, char* av, uint8_t proto, int opcode) {
    if (_substrcmp(av, "any") == 0) return nullptr;
    if (fill_newports(cmd, av, proto) == 0) return nullptr;
    cmd->opcode = static_cast<uint8_t>(opcode);
    return cmd;
}

// ---------------------------------------------------------------------------------------------
// Protocols.

ipfw_insn* add_proto0(ipfw_insn* cmd, char* av, uint8_t* protop) {
    char* end;
    long proto = strtol(av, &end, 10);
    if (*av == '\0' || *end != '\0' || proto <= 0) {
        struct protoent* pe = getprotobyname(av);
        if (pe == nullptr) return nullptr;
        proto = pe->p_proto;
    }
    fill_cmd(cmd, O_PROTO, 0, static_cast<uint16_t>(proto));
    *protop = static_cast<uint8_t>(proto);
    return cmd;
}

ipfw_insn* add_proto_compat(ipfw_insn* cmd, char* av, uint8_t* protop) {
    if (strcmp(av, "ip") == 0 || _substrcmp(av, "all") == 0) {
        *protop = 0;
        return cmd;
    }
    if (strcmp(av, "ipv4") == 0 || strcmp(av, "ip4") == 0) {
        fill_cmd(cmd, O_IP4, 0, 0);
        *protop = 0;
        return cmd;
    }
    if (strcmp(av, "ipv6") == 0 || strcmp(av, "ip6") == 0) {
        fill_cmd(cmd, O_IP6, 0, 0);
        *protop = IPPROTO_IPV6;
        return cmd;
    }
    return add_proto0(cmd, av, protop);
}

ipfw_insn* add_proto(ipfw_insn* cmd, char* av, uint8_t* protop) {
    if (strcmp(av, "ip") == 0 || _substrcmp(av, "all") == 0) {
        *protop = 0;
        return cmd;
    }
    if (strcmp(av, "ip4") == 0) {
        fill_cmd(cmd, O_IP4, 0, 0);
        *protop = 0;
        return cmd;
    }
    if (strcmp(av, "ip6") == 0) {
        fill_cmd(cmd, O_IP6, 0, 0);
        *protop = IPPROTO_IPV6;
        return cmd;
    }
    return add_proto0(cmd, av, protop);
}

// ---------------------------------------------------------------------------------------------
// MAC addresses and types.

namespace {

// Six hexadecimal bytes of one or two digits separated by ":", and nothing else.
bool parse_ether(const char* s, uint8_t* out) {
    for (int i = 0; i < 6; i++) {
        int digits = 0;
        unsigned v = 0;
        while (digits < 2 && isxdigit(static_cast<unsigned char>(*s))) {
            char c = static_cast<char>(tolower(static_cast<unsigned char>(*s++)));
            v = v * 16 + (isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
            digits++;
        }
        if (digits == 0) return false;
        out[i] = static_cast<uint8_t>(v);
        if (i < 5) {
            if (*s != ':') return false;
            s++;
        }
    }
    return *s == '\0';
}

bool mac_chars_ok(const char* s) { return strspn(s, "0123456789abcdefABCDEF:") == strlen(s); }

}  // namespace

void get_mac_addr_mask(const char* p, uint8_t* addr, uint8_t* mask) {
    if (strcmp(p, "any") == 0) {
        memset(addr, 0, 6);
        memset(mask, 0, 6);
        return;
    }
    std::string word(p);
    std::string::size_type cut = word.find_first_of("/&");
    char md = '\0';
    std::string rest;
    if (cut != std::string::npos) {
        md = word[cut];
        rest = word.substr(cut + 1);
        word.resize(cut);
    }
    if (word.empty() || !mac_chars_ok(word.c_str()) || !parse_ether(word.c_str(), addr))
        ipfw_errx(EX_IPFW_DATAERR, "Incorrect MAC address");

    if (md == '&') {
        if (!mac_chars_ok(rest.c_str()) || !parse_ether(rest.c_str(), mask))
            ipfw_errx(EX_IPFW_DATAERR, "Incorrect mask");
    } else if (md == '/') {
        char* end = nullptr;
        long width = rest.empty() || !isdigit(static_cast<unsigned char>(rest[0]))
                         ? -1
                         : strtol(rest.c_str(), &end, 10);
        if (width < 0 || width > 48 || *end != '\0') ipfw_errx(EX_IPFW_DATAERR, "Incorrect mask length");
        for (int i = 0; i < 6; i++) {
            int bits = width > 8 ? 8 : static_cast<int>(width);
            mask[i] = static_cast<uint8_t>(0xff00 >> bits);
            width -= bits;
        }
    } else {
        memset(mask, 0xff, 6);
    }
    for (int i = 0; i < 6; i++) addr[i] &= mask[i];
}

ipfw_insn* add_mac(ipfw_insn* cmd, int ac, char** av) {
    if (ac < 2) ipfw_errx(EX_IPFW_USAGE, "MAC dst src");
    auto* mac = reinterpret_cast<ipfw_insn_mac*>(cmd);
    cmd->opcode = O_MACADDR2;
    set_len(cmd, F_INSN_SIZE(ipfw_insn_mac));
    get_mac_addr_mask(av[0], mac->addr, mac->mask);
    get_mac_addr_mask(av[1], &mac->addr[6], &mac->mask[6]);
    return cmd;
}

ipfw_insn* add_mactype(ipfw_insn* cmd, int ac, char* av) {
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "missing MAC type");
    if (strcmp(av, "any") == 0) return nullptr;
    if (fill_newports(cmd, av, IPFW_PROTO_ETHERTYPE) == 0) return nullptr;
    cmd->opcode = O_MAC_TYPE;
    return cmd;
}

// ---------------------------------------------------------------------------------------------
// Tags.

uint16_t tag_number(const char* arg, const char* keyword) {
    if (_substrcmp(arg, "tablearg") == 0) return IP_FW_TABLEARG;
    char* end;
    errno = 0;
    long v = strtol(arg, &end, 10);
    if (!isdigit(static_cast<unsigned char>(arg[0])) || *end != '\0')
        ipfw_errx(EX_IPFW_DATAERR, "%s: invalid argument: %s", keyword, arg);
    if (errno == ERANGE || v < 1 || v > 65534)
        ipfw_errx(EX_IPFW_DATAERR, "%s: argument is out of range (%u..%u): %s", keyword, 1u, 65534u, arg);
    return static_cast<uint16_t>(v);
}

// ---------------------------------------------------------------------------------------------
// IPv6 flow labels.

void fill_flow6(ipfw_insn* cmd, char* av) {
    uint32_t* d = data_words(cmd);
    // The header, the labels and one trailing word must fit the length field.
    const int max_labels = IPFW_INSN_MAXLEN - 2;
    int n = 0;
    char* item = av;
    while (item != nullptr) {
        char* comma = strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        char* end;
        unsigned long v = strtoul(item, &end, 0);
        if (*end != '\0') ipfw_errx(EX_IPFW_DATAERR, "invalid ipv6 flow number %s", end);
        if (v > 0xFFFFF) ipfw_errx(EX_IPFW_DATAERR, "flow number out of range %s", item);
        if (n >= max_labels) ipfw_errx(EX_IPFW_DATAERR, "flow-id list too long");
        d[n++] = static_cast<uint32_t>(v);
        item = comma != nullptr ? comma + 1 : nullptr;
    }
    d[n] = 0;
    cmd->opcode = O_FLOW6ID;
    cmd->arg1 = static_cast<uint16_t>(n);
    set_len(cmd, 2 + n);
}

}  // namespace trelk
