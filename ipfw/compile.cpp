// The rule compiler: "add" reads the words of one ipfw(8) rule and hands the kernel one
// ip_fw record (header, match instructions, action part) with IP_FW_ADD.
//
// The rule is built in three process-wide word buffers, cleared at every call: the match
// instructions in the order of the command (cmdbuf), the action (actbuf), and the record the
// kernel gets (rulebuf). Not reentrant; the interpreter's callers serialise every call.
// Every refusal is a fatal complaint thrown before the kernel is touched, so a refused line
// leaves the firewall as it was.
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipfw/ipfw_int.h"
#include "ipfw/operands_int.h"
#include "platform/records.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Keyword tables, in their documented order: the first matching row wins.

const _s_x f_tcpflags[] = {
    {"syn", 0x02}, {"fin", 0x01}, {"ack", 0x10},   {"psh", 0x08},
    {"rst", 0x04}, {"urg", 0x20}, {"tcp flag", 0}, {nullptr, 0},
};

const _s_x f_tcpopts[] = {
    {"mss", 0x01},       {"maxseg", 0x01}, {"window", 0x02},  {"sack", 0x04}, {"ts", 0x08},
    {"timestamp", 0x08}, {"cc", 0x10},     {"tcp option", 0}, {nullptr, 0},
};

const _s_x f_ipopts[] = {
    {"ssrr", 0x02}, {"lsrr", 0x01}, {"rr", 0x04}, {"ts", 0x08}, {"ip option", 0}, {nullptr, 0},
};

const _s_x f_iptos[] = {
    {"lowdelay", 0x10},   {"throughput", 0x08},   {"reliability", 0x04}, {"mincost", 0x02},
    {"congestion", 0x01}, {"ecntransport", 0x02}, {"ip tos option", 0},  {nullptr, 0},
};

const _s_x limit_masks[] = {
    {"all", DYN_SRC_ADDR | DYN_SRC_PORT | DYN_DST_ADDR | DYN_DST_PORT},
    {"src-addr", DYN_SRC_ADDR},
    {"src-port", DYN_SRC_PORT},
    {"dst-addr", DYN_DST_ADDR},
    {"dst-port", DYN_DST_PORT},
    {nullptr, 0},
};

const _s_x icmpcodes[] = {
    {"net", 0},      {"host", 1},           {"protocol", 2},         {"port", 3},
    {"needfrag", 4}, {"srcfail", 5},        {"net-unknown", 6},      {"host-unknown", 7},
    {"isolated", 8}, {"net-prohib", 9},     {"host-prohib", 10},     {"tosnet", 11},
    {"toshost", 12}, {"filter-prohib", 13}, {"host-precedence", 14}, {"precedence-cutoff", 15},
    {nullptr, 0},
};

const _s_x icmp6codes[] = {
    {"no-route", 0}, {"admin-prohib", 1}, {"address", 3}, {"port", 4}, {nullptr, 0},
};

const _s_x ext6hdrcodes[] = {
    {"frag", 0x01}, {"hopopt", 0x02}, {"route", 0x04},  {"dstopt", 0x20}, {"ah", 0x08},
    {"esp", 0x10},  {"rthdr0", 0x40}, {"rthdr2", 0x80}, {nullptr, 0},
};

const _s_x rule_actions[] = {
    {"accept", TOK_ACCEPT},
    {"pass", TOK_ACCEPT},
    {"allow", TOK_ACCEPT},
    {"permit", TOK_ACCEPT},
    {"count", TOK_COUNT},
    {"pipe", TOK_PIPE},
    {"queue", TOK_QUEUE},
    {"divert", TOK_DIVERT},
    {"tee", TOK_TEE},
    {"netgraph", TOK_NETGRAPH},
    {"ngtee", TOK_NGTEE},
    {"fwd", TOK_FORWARD},
    {"forward", TOK_FORWARD},
    {"skipto", TOK_SKIPTO},
    {"deny", TOK_DENY},
    {"drop", TOK_DENY},
    {"reject", TOK_REJECT},
    {"reset6", TOK_RESET6},
    {"reset", TOK_RESET},
    {"unreach6", TOK_UNREACH6},
    {"unreach", TOK_UNREACH},
    {"check-state", TOK_CHECKSTATE},
    {"//", TOK_COMMENT},
    {"nat", TOK_NAT},
    {nullptr, 0},
};

const _s_x rule_action_params[] = {
    {"altq", TOK_ALTQ}, {"log", TOK_LOG}, {"tag", TOK_TAG}, {"untag", TOK_UNTAG}, {nullptr, 0},
};

const _s_x rule_options[] = {
    {"tagged", TOK_TAGGED},
    {"uid", TOK_UID},
    {"gid", TOK_GID},
    {"jail", TOK_JAIL},
    {"in", TOK_IN},
    {"limit", TOK_LIMIT},
    {"keep-state", TOK_KEEPSTATE},
    {"bridged", TOK_LAYER2},
    {"layer2", TOK_LAYER2},
    {"out", TOK_OUT},
    {"diverted", TOK_DIVERTED},
    {"diverted-loopback", TOK_DIVERTEDLOOPBACK},
    {"diverted-output", TOK_DIVERTEDOUTPUT},
    {"xmit", TOK_XMIT},
    {"recv", TOK_RECV},
    {"via", TOK_VIA},
    {"fragment", TOK_FRAG},
    {"frag", TOK_FRAG},
    {"ipoptions", TOK_IPOPTS},
    {"ipopts", TOK_IPOPTS},
    {"iplen", TOK_IPLEN},
    {"ipid", TOK_IPID},
    {"ipprecedence", TOK_IPPRECEDENCE},
    {"iptos", TOK_IPTOS},
    {"ipttl", TOK_IPTTL},
    {"ipversion", TOK_IPVER},
    {"ipver", TOK_IPVER},
    {"estab", TOK_ESTAB},
    {"established", TOK_ESTAB},
    {"setup", TOK_SETUP},
    {"tcpdatalen", TOK_TCPDATALEN},
    {"tcpflags", TOK_TCPFLAGS},
    {"tcpflgs", TOK_TCPFLAGS},
    {"tcpoptions", TOK_TCPOPTS},
    {"tcpopts", TOK_TCPOPTS},
    {"tcpseq", TOK_TCPSEQ},
    {"tcpack", TOK_TCPACK},
    {"tcpwin", TOK_TCPWIN},
    {"icmptype", TOK_ICMPTYPES},
    {"icmptypes", TOK_ICMPTYPES},
    {"dst-ip", TOK_DSTIP},
    {"src-ip", TOK_SRCIP},
    {"dst-port", TOK_DSTPORT},
    {"src-port", TOK_SRCPORT},
    {"proto", TOK_PROTO},
    {"MAC", TOK_MAC},
    {"mac", TOK_MAC},
    {"mac-type", TOK_MACTYPE},
    {"verrevpath", TOK_VERREVPATH},
    {"versrcreach", TOK_VERSRCREACH},
    {"antispoof", TOK_ANTISPOOF},
    {"ipsec", TOK_IPSEC},
    {"icmp6type", TOK_ICMP6TYPES},
    {"icmp6types", TOK_ICMP6TYPES},
    {"ext6hdr", TOK_EXT6HDR},
    {"flow-id", TOK_FLOWID},
    {"ipv6", TOK_IPV6},
    {"ip6", TOK_IPV6},
    {"ipv4", TOK_IPV4},
    {"ip4", TOK_IPV4},
    {"dst-ipv6", TOK_DSTIP6},
    {"dst-ip6", TOK_DSTIP6},
    {"src-ipv6", TOK_SRCIP6},
    {"src-ip6", TOK_SRCIP6},
    {"//", TOK_COMMENT},
    {"not", TOK_NOT},
    {"!", TOK_NOT},
    {"or", TOK_OR},
    {"|", TOK_OR},
    {"{", TOK_STARTBRACE},
    {"(", TOK_STARTBRACE},
    {"}", TOK_ENDBRACE},
    {")", TOK_ENDBRACE},
    {nullptr, 0},
};

// ---------------------------------------------------------------------------------------------
// The word buffers. Each holds 255 words for the rule; a rule that needs more is refused.
// Behind the 255 words each keeps room for one more instruction (at most 63 words), so an
// operand written at the very end is refused after it was parsed, never written past memory.

constexpr int RULE_WORDS = 255;
constexpr int HEADER_WORDS = sizeof(ip_fw) / 4;
constexpr int SLACK_WORDS = IPFW_INSN_MAXLEN + 1;

alignas(8) uint32_t rulebuf[RULE_WORDS + SLACK_WORDS];
alignas(8) uint32_t cmdbuf[RULE_WORDS + SLACK_WORDS];
alignas(8) uint32_t actbuf[RULE_WORDS + SLACK_WORDS];

ipfw_insn* const cmdbuf_start = reinterpret_cast<ipfw_insn*>(cmdbuf);

inline void set_len(ipfw_insn* cmd, unsigned words) {
    cmd->len = static_cast<uint8_t>((cmd->len & (F_NOT | F_OR)) | (words & F_LEN_MASK));
}

// ---------------------------------------------------------------------------------------------
// Numbers of actions and options.

// Action argument of pipe, queue, divert, tee, netgraph, ngtee and skipto; `word` is the
// action's own word, for the messages.
uint16_t action_argument(int ac, char** av, const char* word, bool divert_port) {
    if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing argument for %s", word);
    const char* arg = av[0];
    if (isdigit(static_cast<unsigned char>(arg[0]))) {
        unsigned long n = strtoul(arg, nullptr, 10);
        if (n < 1 || n > 65534) ipfw_errx(EX_IPFW_DATAERR, "illegal argument for %s", word);
        return static_cast<uint16_t>(n);
    }
    if (_substrcmp(arg, "tablearg") == 0) return IP_FW_TABLEARG;
    if (divert_port) {
        setservent(1);
        struct servent* s = getservbyname(arg, "divert");
        if (s == nullptr) ipfw_errx(EX_IPFW_DATAERR, "illegal divert/tee port");
        return ntohs(static_cast<uint16_t>(s->s_port));
    }
    ipfw_errx(EX_IPFW_DATAERR, "illegal argument for %s", word);
}

// Value of tag, untag, limit and tagged: 1..65534, or tablearg.
uint16_t tag_value(int ac, char** av, const char* keyword) {
    if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "%s: missing argument", keyword);
    const char* arg = av[0];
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
// Option operands.

void fill_flags(ipfw_insn* cmd, int opcode, const _s_x* flags, char* p) {
    uint8_t set = 0;
    uint8_t clear = 0;
    while (p != nullptr && *p != '\0') {
        char* q = strchr(p, ',');
        if (q != nullptr) *q++ = '\0';
        uint8_t* which = &set;
        if (*p == '!') {
            p++;
            which = &clear;
        }
        int val = match_token(flags, p);
        if (val <= 0) ipfw_errx(EX_IPFW_DATAERR, "invalid flag %s", p);
        *which |= static_cast<uint8_t>(val);
        p = q;
    }
    cmd->opcode = static_cast<uint8_t>(opcode);
    set_len(cmd, 1);
    cmd->arg1 = static_cast<uint16_t>(set | (clear << 8));
}

void fill_iface(ipfw_insn* cmd, char* arg) {
    auto* ifc = reinterpret_cast<ipfw_insn_if*>(cmd);
    set_len(cmd, F_INSN_SIZE(ipfw_insn_if));
    ifc->p.ip = 0;
    memset(ifc->name, 0, sizeof ifc->name);
    if (strcmp(arg, "any") == 0) {
        cmd->len = 0;
    } else if (isdigit(static_cast<unsigned char>(arg[0]))) {
        struct in_addr a;
        if (!inet_aton(arg, &a)) ipfw_errx(EX_IPFW_DATAERR, "bad ip address ``%s''", arg);
        ifc->p.ip = a.s_addr;
    } else {
        strncpy(ifc->name, arg, sizeof ifc->name - 1);
        ifc->p.glob = strpbrk(arg, "*?[") != nullptr ? 1 : 0;
    }
}

void fill_code(uint16_t* codep, const char* str, const _s_x* table, const char* what) {
    char* end;
    unsigned long v = strtoul(str, &end, 0);
    int code;
    if (end != str && *end == '\0' && v < 0x100)
        code = static_cast<int>(v);
    else
        code = match_token(table, str);
    if (code == -1) ipfw_errx(EX_IPFW_DATAERR, "unknown %s unreachable code ``%s''", what, str);
    *codep = static_cast<uint16_t>(code);
}

void fill_reject_code(uint16_t* codep, const char* str) { fill_code(codep, str, icmpcodes, "ICMP"); }

void fill_unreach6_code(uint16_t* codep, const char* str) { fill_code(codep, str, icmp6codes, "ICMPv6"); }

// A ","-separated list of ICMP (or ICMPv6) types as bits of `words` data words.
void fill_type_bits(uint32_t* d, const char* av, unsigned max, const char* invalid, const char* range) {
    const char* p = av;
    while (*p != '\0') {
        char* end;
        unsigned long n = strtoul(p, &end, 0);
        if (*end != ',' && *end != '\0') ipfw_errx(EX_IPFW_DATAERR, "%s", invalid);
        uint8_t type = static_cast<uint8_t>(n);
        if (type > max) ipfw_errx(EX_IPFW_DATAERR, "%s", range);
        d[type / 32] |= 1u << (type % 32);
        p = *end == ',' ? end + 1 : end;
    }
}

void fill_icmptypes(ipfw_insn* cmd, char* av) {
    auto* c = reinterpret_cast<ipfw_insn_u32*>(cmd);
    c->d[0] = 0;
    fill_type_bits(c->d, av, 31, "invalid ICMP type", "ICMP type out of range");
    cmd->opcode = O_ICMPTYPE;
    set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
}

void fill_icmp6types(ipfw_insn* cmd, char* av) {
    auto* c = reinterpret_cast<ipfw_insn_icmp6*>(cmd);
    // The type map is cleared whole; a "not" written before the option stays.
    uint8_t neg = cmd->len & F_NOT;
    memset(c, 0, sizeof *c);
    cmd->len = neg;
    fill_type_bits(c->d, av, IPFW_ICMP6_MAXTYPE, "invalid ICMP6 type", "ICMP6 type out of range");
    cmd->opcode = O_ICMP6TYPE;
    set_len(cmd, F_INSN_SIZE(ipfw_insn_icmp6));
}

int fill_ext6hdr(ipfw_insn* cmd, char* av) {
    cmd->arg1 = 0;
    char* item = av;
    while (item != nullptr) {
        char* comma = strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        int v = match_token(ext6hdrcodes, item);
        if (v == -1) ipfw_errx(EX_IPFW_DATAERR, "invalid option for ipv6 exten header");
        cmd->arg1 |= static_cast<uint16_t>(v);
        item = comma != nullptr ? comma + 1 : nullptr;
    }
    if (cmd->arg1 == 0) return 0;
    cmd->opcode = O_EXT_HDR;
    set_len(cmd, F_INSN_SIZE(ipfw_insn));
    return 1;
}

void fill_comment(ipfw_insn* cmd, int ac, char** av) {
    cmd->opcode = O_NOP;
    cmd->len &= ~F_LEN_MASK;
    size_t l = 0;
    for (int i = 0; i < ac; i++) l += strlen(av[i]) + 1;
    if (l == 0) return;
    if (l > 84) ipfw_errx(EX_IPFW_DATAERR, "comment too long (max 80 chars)");
    unsigned words = static_cast<unsigned>((l + 3) / 4);
    char* p = reinterpret_cast<char*>(cmd + 1);
    memset(p, 0, 4 * words);
    for (int i = 0; i < ac; i++) {
        size_t n = strlen(av[i]);
        memcpy(p, av[i], n);
        p += n;
        *p++ = ' ';
    }
    *(p - 1) = '\0';
    set_len(cmd, 1 + words);
}

// Copies one instruction and answers the position behind it.
uint32_t* copy_insn(uint32_t* dst, const ipfw_insn* src) {
    unsigned n = F_LEN(src->len);
    memcpy(dst, src, 4 * n);
    return dst + n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ipfw_insn* next_cmd(ipfw_insn* cmd) {
    cmd += F_LEN(cmd->len);
    auto at = reinterpret_cast<uintptr_t>(cmd);
    auto base = reinterpret_cast<uintptr_t>(cmdbuf);
    if (at >= base && at < base + sizeof cmdbuf && at > base + 4 * RULE_WORDS)
        ipfw_errx(EX_IPFW_DATAERR, "rule too long");
    memset(cmd, 0, sizeof *cmd);
    return cmd;
}

void fill_cmd(ipfw_insn* cmd, int opcode, int flags, uint16_t arg) {
    cmd->opcode = static_cast<uint8_t>(opcode);
    cmd->len = static_cast<uint8_t>(((cmd->len | flags) & (F_NOT | F_OR)) | 1);
    cmd->arg1 = arg;
}

void add(int ac, char** caller_av) {
    // The block start may step past a brace glued to its word; it does so on a copy of the
    // word pointers, so the caller frees exactly the words it allocated.
    // Lines hold at most 32 words, so the copy lives on the stack; only a caller with more
    // words than that costs an allocation.
    char* local_words[64];
    std::vector<char*> more_words;
    char** av = local_words;
    if (ac < 0) ac = 0;
    if (static_cast<size_t>(ac) < sizeof local_words / sizeof local_words[0]) {
        std::copy(caller_av, caller_av + ac, local_words);
        local_words[ac] = nullptr;
    } else {
        more_words.assign(caller_av, caller_av + ac);
        more_words.push_back(nullptr);
        av = more_words.data();
    }

    memset(rulebuf, 0, sizeof rulebuf);
    memset(cmdbuf, 0, sizeof cmdbuf);
    memset(actbuf, 0, sizeof actbuf);

    auto* rule = reinterpret_cast<ip_fw*>(rulebuf);
    ipfw_insn* cmd = cmdbuf_start;
    ipfw_insn* action = reinterpret_cast<ipfw_insn*>(actbuf);
    ipfw_insn* prev = nullptr;
    ipfw_insn* first_cmd = nullptr;
    ipfw_insn* have_state = nullptr;
    ipfw_insn* have_log = nullptr;
    ipfw_insn* have_altq = nullptr;
    ipfw_insn* have_tag = nullptr;
    int open_par = 0;
    uint8_t proto = 0;
    double match_prob = 1;

    if (ac > 0) {  // the command word itself
        av++;
        ac--;
    }

    // Rule number. The record's field is 16 bits; a larger number would land on another rule.
    if (ac > 0 && isdigit(static_cast<unsigned char>(**av))) {
        errno = 0;
        unsigned long n = strtoul(*av, nullptr, 10);
        if (errno == ERANGE || n > 65535) ipfw_errx(EX_IPFW_DATAERR, "illegal rule number %s", *av);
        rule->rulenum = static_cast<uint16_t>(n);
        av++;
        ac--;
    }

    if (ac > 1 && _substrcmp(*av, "set") == 0) {
        unsigned long set = strtoul(av[1], nullptr, 10);
        if (set > RESVD_SET) ipfw_errx(EX_IPFW_DATAERR, "illegal set %s", av[1]);
        rule->set = static_cast<uint8_t>(set);
        av += 2;
        ac -= 2;
    }

    if (ac > 1 && _substrcmp(*av, "prob") == 0) {
        match_prob = strtod(av[1], nullptr);
        // Written so that a NaN, which compares false both ways, is refused too.
        if (!(match_prob > 0 && match_prob <= 1)) ipfw_errx(EX_IPFW_DATAERR, "illegal match prob. %s", av[1]);
        av += 2;
        ac -= 2;
    }

    // Action.
    if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing action");
    int tok = match_token(rule_actions, *av);
    const char* action_word = *av;
    ac--;
    av++;
    action->len = 1;
    switch (tok) {
    case TOK_CHECKSTATE:
        have_state = action;
        action->opcode = O_CHECK_STATE;
        break;
    case TOK_ACCEPT:
        action->opcode = O_ACCEPT;
        break;
    case TOK_DENY:
        action->opcode = O_DENY;
        action->arg1 = 0;
        break;
    case TOK_REJECT:
        action->opcode = O_REJECT;
        action->arg1 = 1;  // host unreachable
        break;
    case TOK_RESET:
        action->opcode = O_REJECT;
        action->arg1 = 0x100;  // answer with a TCP reset
        break;
    case TOK_RESET6:
        action->opcode = O_UNREACH6;
        action->arg1 = 0x100;
        break;
    case TOK_UNREACH:
        action->opcode = O_REJECT;
        if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing reject code");
        fill_reject_code(&action->arg1, *av);
        ac--;
        av++;
        break;
    case TOK_UNREACH6:
        action->opcode = O_UNREACH6;
        if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing unreach code");
        fill_unreach6_code(&action->arg1, *av);
        ac--;
        av++;
        break;
    case TOK_COUNT:
        action->opcode = O_COUNT;
        break;
    case TOK_NAT:
        action->opcode = O_NAT;
        action->len = F_INSN_SIZE(ipfw_insn_nat);
        if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing nat number");
        action->arg1 = static_cast<uint16_t>(strtoul(*av, nullptr, 10));
        ac--;
        av++;
        break;
    case TOK_QUEUE:
    case TOK_PIPE:
    case TOK_DIVERT:
    case TOK_TEE:
    case TOK_NETGRAPH:
    case TOK_NGTEE:
    case TOK_SKIPTO: {
        static const struct {
            int tok;
            uint8_t opcode;
        } ops[] = {{TOK_QUEUE, O_QUEUE},       {TOK_PIPE, O_PIPE},   {TOK_DIVERT, O_DIVERT}, {TOK_TEE, O_TEE},
                   {TOK_NETGRAPH, O_NETGRAPH}, {TOK_NGTEE, O_NGTEE}, {TOK_SKIPTO, O_SKIPTO}};
        for (const auto& o : ops)
            if (o.tok == tok) action->opcode = o.opcode;
        action->arg1 = action_argument(ac, av, action_word, tok == TOK_DIVERT || tok == TOK_TEE);
        ac--;
        av++;
        break;
    }
    case TOK_FORWARD: {
        auto* p = reinterpret_cast<ipfw_insn_sa*>(action);
        if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing forward address[:port]");
        action->opcode = O_FORWARD_IP;
        action->len = F_INSN_SIZE(ipfw_insn_sa);
        p->sa.sin_len = sizeof(ipfw_sockaddr_in);
        p->sa.sin_family = AF_INET;
        p->sa.sin_port = 0;
        char* s = *av;
        char* s1 = strchr(s, ':');
        if (s1 == nullptr) s1 = strchr(s, ',');
        if (s1 != nullptr) {
            *s1++ = '\0';
            char* end;
            int port = strtoport(s1, &end, 0, 0);
            if (end == s1) ipfw_errx(EX_IPFW_DATAERR, "illegal forwarding port ``%s''", s1);
            p->sa.sin_port = static_cast<uint16_t>(port);
        }
        if (_substrcmp(s, "tablearg") == 0) {
            p->sa.sin_addr = INADDR_ANY;
        } else {
            struct in_addr a;
            if (lookup_host(s, &a) != 0) ipfw_errx(EX_IPFW_NOHOST, "hostname ``%s'' unknown", s);
            p->sa.sin_addr = a.s_addr;
        }
        ac--;
        av++;
        break;
    }
    case TOK_COMMENT:
        // The "//" is read again as the comment option.
        ac++;
        av--;
        action->opcode = O_COUNT;
        break;
    default:
        ipfw_errx(EX_IPFW_DATAERR, "invalid action %s\n", av[-1]);
    }

    // Action parameters: log, altq, tag, untag, in any order.
    while (ac > 0) {
        tok = match_token(rule_action_params, *av);
        if (tok == -1) break;
        ac--;
        av++;
        switch (tok) {
        case TOK_LOG: {
            auto* c = reinterpret_cast<ipfw_insn_log*>(cmd);
            if (have_log) ipfw_errx(EX_IPFW_DATAERR, "log cannot be specified more than once");
            have_log = cmd;
            cmd->len = F_INSN_SIZE(ipfw_insn_log);
            cmd->opcode = O_LOG;
            // A second "log" is a second log, not an abbreviation of "logamount".
            if (ac > 0 && strcmp(*av, "log") != 0 && _substrcmp(*av, "logamount") == 0) {
                ac--;
                av++;
                if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "logamount requires argument");
                int l = atoi(*av);
                if (l < 0) ipfw_errx(EX_IPFW_DATAERR, "logamount must be positive");
                c->max_log = static_cast<uint32_t>(l);
                ac--;
                av++;
            } else {
                int v = 0;
                size_t len = sizeof v;
                if (ipfw_sysctlbyname("net.inet.ip.fw.verbose_limit", &v, &len, nullptr, 0) == -1)
                    ipfw_errx(1, "sysctlbyname(\"%s\")", "net.inet.ip.fw.verbose_limit");
                c->max_log = static_cast<uint32_t>(v);
            }
            break;
        }
        case TOK_ALTQ: {
            auto* a = reinterpret_cast<ipfw_insn_altq*>(cmd);
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing altq queue name");
            if (have_altq) ipfw_errx(EX_IPFW_DATAERR, "altq cannot be specified more than once");
            have_altq = cmd;
            cmd->len = F_INSN_SIZE(ipfw_insn_altq);
            cmd->opcode = O_ALTQ;
            fill_altq_qid(&a->qid, *av);
            ac--;
            av++;
            break;
        }
        case TOK_TAG:
        case TOK_UNTAG: {
            if (have_tag) ipfw_errx(EX_IPFW_USAGE, "tag and untag cannot be specified more than once");
            uint16_t tag = tag_value(ac, av, match_value(rule_action_params, tok));
            have_tag = cmd;
            fill_cmd(cmd, O_TAG, tok == TOK_UNTAG ? F_NOT : 0, tag);
            ac--;
            av++;
            break;
        }
        default:
            break;
        }
        cmd = next_cmd(cmd);
    }

    if (have_state == action) goto done;  // check-state: the rest is not read

        // The rule body. An operand that leaves its slot empty places no condition, and a
        // negation written before it goes with it.
#define KEEP_OR_LAPSE()             \
    do {                            \
        if (F_LEN(cmd->len) != 0) { \
            prev = cmd;             \
            cmd = next_cmd(cmd);    \
        } else {                    \
            cmd->len = 0;           \
        }                           \
    } while (0)

#define OR_START(target)                                                      \
    if (ac > 0 && (*av[0] == '(' || *av[0] == '{')) {                         \
        if (open_par) ipfw_errx(EX_IPFW_USAGE, "nested \"(\" not allowed\n"); \
        prev = nullptr;                                                       \
        open_par = 1;                                                         \
        if ((av[0])[1] == '\0') {                                             \
            ac--;                                                             \
            av++;                                                             \
        } else {                                                              \
            (*av)++;                                                          \
        }                                                                     \
    }                                                                         \
    target:

#define CLOSE_PAR                                                         \
    if (open_par) {                                                       \
        if (ac > 0 && (strcmp(*av, ")") == 0 || strcmp(*av, "}") == 0)) { \
            prev = nullptr;                                               \
            open_par = 0;                                                 \
            ac--;                                                         \
            av++;                                                         \
        } else {                                                          \
            ipfw_errx(EX_IPFW_USAGE, "missing \")\"\n");                  \
        }                                                                 \
    }

#define NOT_BLOCK                                                                       \
    if (ac > 0 && _substrcmp(*av, "not") == 0) {                                        \
        if (cmd->len & F_NOT) ipfw_errx(EX_IPFW_USAGE, "double \"not\" not allowed\n"); \
        cmd->len |= F_NOT;                                                              \
        av++;                                                                           \
        ac--;                                                                           \
    }

#define OR_BLOCK(target)                                                                      \
    if (ac > 0 && _substrcmp(*av, "or") == 0) {                                               \
        if (prev == nullptr || open_par == 0) ipfw_errx(EX_IPFW_DATAERR, "invalid OR block"); \
        prev->len |= F_OR;                                                                    \
        av++;                                                                                 \
        ac--;                                                                                 \
        goto target;                                                                          \
    }                                                                                         \
    CLOSE_PAR;

    first_cmd = cmd;

    // Protocol.
    OR_START(get_proto);
    NOT_BLOCK;
    if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing protocol");
    if (add_proto_compat(cmd, *av, &proto) != nullptr) {
        av++;
        ac--;
        KEEP_OR_LAPSE();
    } else if (first_cmd != cmd) {
        ipfw_errx(EX_IPFW_DATAERR, "invalid protocol ``%s''", *av);
    } else {
        goto read_options;
    }
    OR_BLOCK(get_proto);

    // The two ends of the rule, "from" and then "to": an address (an or-block of them may
    // stand in braces), then its ports if any.
    struct End {
        const char* keyword;
        const char* missing_keyword;
        const char* missing_address;
        const char* name;
        ipfw_insn* (*add_address)(ipfw_insn*, char*, uint8_t);
        int port_opcode;
    };
    static const End ends[] = {
        {"from", "missing ``from''", "missing source address", "source", add_src, O_IP_SRCPORT},
        {"to", "missing ``to''", "missing dst address", "destination", add_dst, O_IP_DSTPORT},
    };
    for (const End& end : ends) {
        if (ac == 0 || _substrcmp(*av, end.keyword) != 0) ipfw_errx(EX_IPFW_USAGE, "%s", end.missing_keyword);
        ac--;
        av++;

        OR_START(address);
        NOT_BLOCK;
        if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "%s", end.missing_address);
        if (end.add_address(cmd, *av, proto) == nullptr)
            ipfw_errx(EX_IPFW_USAGE, "bad %s address %s", end.name, *av);
        ac--;
        av++;
        KEEP_OR_LAPSE();
        OR_BLOCK(address);

        NOT_BLOCK;
        if (ac > 0 && (_substrcmp(*av, "any") == 0 || add_ports(cmd, *av, proto, end.port_opcode))) {
            ac--;
            av++;
            if (F_LEN(cmd->len) != 0)
                cmd = next_cmd(cmd);
            else
                cmd->len = 0;
        }
    }

read_options:
    if (ac > 0 && first_cmd == cmd) rule->_pad = 1;  // options only: noted for the listing
    prev = nullptr;

    while (ac > 0) {
        char* s = *av;
        auto* cmd32 = reinterpret_cast<ipfw_insn_u32*>(cmd);

        if (*s == '!') {  // "!opt" is "not opt"
            if (cmd->len & F_NOT) ipfw_errx(EX_IPFW_USAGE, "double \"not\" not allowed\n");
            cmd->len = F_NOT;
            s++;
        }
        tok = match_token(rule_options, s);
        ac--;
        av++;
        bool structural = false;  // not, or and the braces are no operands
        switch (tok) {
        case TOK_NOT:
            if (cmd->len & F_NOT) ipfw_errx(EX_IPFW_USAGE, "double \"not\" not allowed\n");
            cmd->len = F_NOT;
            structural = true;
            break;

        case TOK_OR:
            if (open_par == 0 || prev == nullptr) ipfw_errx(EX_IPFW_USAGE, "invalid \"or\" block\n");
            prev->len |= F_OR;
            structural = true;
            break;

        case TOK_STARTBRACE:
            if (open_par) ipfw_errx(EX_IPFW_USAGE, "+nested \"(\" not allowed\n");
            open_par = 1;
            structural = true;
            break;

        case TOK_ENDBRACE:
            if (!open_par) ipfw_errx(EX_IPFW_USAGE, "+missing \")\"\n");
            open_par = 0;
            prev = nullptr;
            structural = true;
            break;

        case TOK_IN:
            fill_cmd(cmd, O_IN, 0, 0);
            break;

        case TOK_OUT:
            cmd->len ^= F_NOT;  // "out" is "not in"
            fill_cmd(cmd, O_IN, 0, 0);
            break;

        case TOK_DIVERTED:
            fill_cmd(cmd, O_DIVERTED, 0, 3);
            break;

        case TOK_DIVERTEDLOOPBACK:
            fill_cmd(cmd, O_DIVERTED, 0, 1);
            break;

        case TOK_DIVERTEDOUTPUT:
            fill_cmd(cmd, O_DIVERTED, 0, 2);
            break;

        case TOK_FRAG:
            fill_cmd(cmd, O_FRAG, 0, 0);
            break;

        case TOK_LAYER2:
            fill_cmd(cmd, O_LAYER2, 0, 0);
            break;

        case TOK_XMIT:
        case TOK_RECV:
        case TOK_VIA:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "recv, xmit, via require interface name or address");
            fill_iface(cmd, av[0]);
            ac--;
            av++;
            if (F_LEN(cmd->len) == 0) break;  // "any": no condition
            cmd->opcode = tok == TOK_VIA ? O_VIA : tok == TOK_RECV ? O_RECV : O_XMIT;
            break;

        case TOK_ICMPTYPES:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "icmptypes requires list of types");
            fill_icmptypes(cmd, *av);
            av++;
            ac--;
            break;

        case TOK_ICMP6TYPES:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "icmptypes requires list of types");
            fill_icmp6types(cmd, *av);
            av++;
            ac--;
            break;

        case TOK_IPTTL:
        case TOK_IPID:
        case TOK_IPLEN:
        case TOK_TCPDATALEN: {
            static const struct {
                int tok;
                uint8_t opcode;
                const char* missing;
                const char* invalid;  // followed by the word
            } rows[] = {
                {TOK_IPTTL, O_IPTTL, "ipttl requires TTL", "invalid ipttl"},
                {TOK_IPID, O_IPID, "ipid requires id", "invalid ipid"},
                {TOK_IPLEN, O_IPLEN, "iplen requires length", "invalid ip len"},
                {TOK_TCPDATALEN, O_TCPDATALEN, "tcpdatalen requires length", "invalid tcpdata len"},
            };
            const auto* r = &rows[0];
            for (const auto& row : rows)
                if (row.tok == tok) r = &row;
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "%s", r->missing);
            if (strpbrk(*av, "-,")) {
                if (!add_ports(cmd, *av, 0, r->opcode)) ipfw_errx(EX_IPFW_DATAERR, "%s %s", r->invalid, *av);
            } else {
                fill_cmd(cmd, r->opcode, 0, static_cast<uint16_t>(strtoul(*av, nullptr, 0)));
            }
            ac--;
            av++;
            break;
        }

        case TOK_IPVER:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "ipver requires version");
            fill_cmd(cmd, O_IPVER, 0, static_cast<uint16_t>(strtoul(*av, nullptr, 0)));
            ac--;
            av++;
            break;

        case TOK_IPPRECEDENCE:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "ipprecedence requires value");
            fill_cmd(cmd, O_IPPRECEDENCE, 0, static_cast<uint16_t>((strtoul(*av, nullptr, 0) & 7) << 5));
            ac--;
            av++;
            break;

        case TOK_IPOPTS:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing argument for ipoptions");
            fill_flags(cmd, O_IPOPT, f_ipopts, *av);
            ac--;
            av++;
            break;

        case TOK_IPTOS:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing argument for iptos");
            fill_flags(cmd, O_IPTOS, f_iptos, *av);
            ac--;
            av++;
            break;

        case TOK_UID:
        case TOK_GID: {
            bool is_uid = tok == TOK_UID;
            const char* name = is_uid ? "uid" : "gid";
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "%s requires argument", name);
            char* end;
            unsigned long id = strtoul(*av, &end, 0);
            bool numeric = **av != '\0' && *end == '\0';
            bool found = false;
            uint32_t value = 0;
            if (is_uid) {
                struct passwd* pw = numeric ? getpwuid(static_cast<uid_t>(id)) : getpwnam(*av);
                if (pw != nullptr) found = true, value = pw->pw_uid;
            } else {
                struct group* gr = numeric ? getgrgid(static_cast<gid_t>(id)) : getgrnam(*av);
                if (gr != nullptr) found = true, value = gr->gr_gid;
            }
            if (!found) ipfw_errx(EX_IPFW_DATAERR, "%s \"%s\" nonexistent", name, *av);
            cmd->opcode = is_uid ? O_UID : O_GID;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            cmd32->d[0] = value;
            ac--;
            av++;
            break;
        }

        case TOK_JAIL: {
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "jail requires argument");
            char* end;
            long jid = strtol(*av, &end, 0);
            if (**av == '\0' || *end != '\0' || jid < 0)
                ipfw_errx(EX_IPFW_DATAERR, "jail requires prison ID");
            cmd->opcode = O_JAIL;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            cmd32->d[0] = static_cast<uint32_t>(jid);
            ac--;
            av++;
            break;
        }

        case TOK_ESTAB:
            fill_cmd(cmd, O_ESTAB, 0, 0);
            break;

        case TOK_SETUP:
            fill_cmd(cmd, O_TCPFLAGS, 0, 0x02 | (0x10 << 8));  // SYN set, ACK clear
            break;

        case TOK_TCPOPTS:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing argument for tcpoptions");
            fill_flags(cmd, O_TCPOPTS, f_tcpopts, *av);
            ac--;
            av++;
            break;

        case TOK_TCPSEQ:
        case TOK_TCPACK:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "tcpseq/tcpack requires argument");
            set_len(cmd, F_INSN_SIZE(ipfw_insn_u32));
            cmd->opcode = tok == TOK_TCPSEQ ? O_TCPSEQ : O_TCPACK;
            cmd32->d[0] = htonl(static_cast<uint32_t>(strtoul(*av, nullptr, 0)));
            ac--;
            av++;
            break;

        case TOK_TCPWIN:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "tcpwin requires length");
            fill_cmd(cmd, O_TCPWIN, 0, htons(static_cast<uint16_t>(strtoul(*av, nullptr, 0))));
            ac--;
            av++;
            break;

        case TOK_TCPFLAGS:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing argument for tcpflags");
            fill_flags(cmd, O_TCPFLAGS, f_tcpflags, *av);
            ac--;
            av++;
            break;

        case TOK_KEEPSTATE:
            if (open_par) ipfw_errx(EX_IPFW_USAGE, "keep-state cannot be part of an or block");
            if (have_state) ipfw_errx(EX_IPFW_USAGE, "only one of keep-state and limit is allowed");
            have_state = cmd;
            fill_cmd(cmd, O_KEEP_STATE, 0, 0);
            break;

        case TOK_LIMIT: {
            auto* c = reinterpret_cast<ipfw_insn_limit*>(cmd);
            if (open_par) ipfw_errx(EX_IPFW_USAGE, "limit cannot be part of an or block");
            if (have_state) ipfw_errx(EX_IPFW_USAGE, "only one of keep-state and limit is allowed");
            have_state = cmd;
            set_len(cmd, F_INSN_SIZE(ipfw_insn_limit));
            cmd->opcode = O_LIMIT;
            c->_pad = 0;
            c->limit_mask = 0;
            c->conn_limit = 0;
            while (ac > 0) {
                int val = match_token(limit_masks, *av);
                if (val <= 0) break;
                c->limit_mask |= static_cast<uint8_t>(val);
                ac--;
                av++;
            }
            if (c->limit_mask == 0) ipfw_errx(EX_IPFW_USAGE, "limit: missing limit mask");
            c->conn_limit = tag_value(ac, av, match_value(rule_options, TOK_LIMIT));
            ac--;
            av++;
            break;
        }

        case TOK_PROTO:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing protocol");
            if (add_proto(cmd, *av, &proto) == nullptr)
                ipfw_errx(EX_IPFW_DATAERR, "invalid protocol ``%s''", *av);
            ac--;
            av++;
            break;

        case TOK_SRCIP:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing source IP");
            add_srcip(cmd, *av);
            ac--;
            av++;
            break;

        case TOK_DSTIP:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing destination IP");
            add_dstip(cmd, *av);
            ac--;
            av++;
            break;

        case TOK_SRCIP6:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing source IP6");
            add_srcip6(cmd, *av);
            ac--;
            av++;
            break;

        case TOK_DSTIP6:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing destination IP6");
            add_dstip6(cmd, *av);
            ac--;
            av++;
            break;

        case TOK_SRCPORT:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing source port");
            if (_substrcmp(*av, "any") != 0 && add_ports(cmd, *av, proto, O_IP_SRCPORT) == nullptr)
                ipfw_errx(EX_IPFW_DATAERR, "invalid source port %s", *av);
            ac--;
            av++;
            break;

        case TOK_DSTPORT:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing destination port");
            if (_substrcmp(*av, "any") != 0 && add_ports(cmd, *av, proto, O_IP_DSTPORT) == nullptr)
                ipfw_errx(EX_IPFW_DATAERR, "invalid destination port %s", *av);
            ac--;
            av++;
            break;

        case TOK_MAC:
            add_mac(cmd, ac, av);
            ac -= 2;
            av += 2;
            break;

        case TOK_MACTYPE:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "missing mac type");
            // "any" places no condition on the type, as it does for ports and addresses.
            if (strcmp(*av, "any") != 0 && add_mactype(cmd, ac, *av) == nullptr)
                ipfw_errx(EX_IPFW_DATAERR, "invalid mac type %s", *av);
            ac--;
            av++;
            break;

        case TOK_VERREVPATH:
            fill_cmd(cmd, O_VERREVPATH, 0, 0);
            break;

        case TOK_VERSRCREACH:
            fill_cmd(cmd, O_VERSRCREACH, 0, 0);
            break;

        case TOK_ANTISPOOF:
            fill_cmd(cmd, O_ANTISPOOF, 0, 0);
            break;

        case TOK_IPSEC:
            fill_cmd(cmd, O_IPSEC, 0, 0);
            break;

        case TOK_IPV6:
            fill_cmd(cmd, O_IP6, 0, 0);
            break;

        case TOK_IPV4:
            fill_cmd(cmd, O_IP4, 0, 0);
            break;

        case TOK_EXT6HDR:
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "ext6hdr requires argument");
            fill_ext6hdr(cmd, *av);
            ac--;
            av++;
            break;

        case TOK_FLOWID:
            if (proto != IPPROTO_IPV6)
                ipfw_errx(EX_IPFW_USAGE, "flow-id filter is active only for ipv6 protocol\n");
            if (ac == 0) ipfw_errx(EX_IPFW_USAGE, "flow-id requires argument");
            fill_flow6(cmd, *av);
            ac--;
            av++;
            break;

        case TOK_COMMENT:
            fill_comment(cmd, ac, av);
            av += ac;
            ac = 0;
            break;

        case TOK_TAGGED:
            if (ac > 0 && strpbrk(*av, "-,")) {
                if (add_ports(cmd, *av, 0, O_TAGGED) == nullptr)
                    ipfw_errx(EX_IPFW_DATAERR, "tagged: invalid tag list: %s", *av);
            } else {
                uint16_t tag = tag_value(ac, av, match_value(rule_options, TOK_TAGGED));
                fill_cmd(cmd, O_TAGGED, 0, tag);
            }
            ac--;
            av++;
            break;

        default:
            ipfw_errx(EX_IPFW_USAGE, "unrecognised option [%d] %s\n", tok, s);
        }
        if (F_LEN(cmd->len) > 0) {
            prev = cmd;
            cmd = next_cmd(cmd);
        } else if (!structural) {
            cmd->len = 0;  // the option placed no condition; a negation before it lapses
        }
    }
    // A block the options opened must be closed as one in the body must.
    if (open_par) ipfw_errx(EX_IPFW_USAGE, "missing \")\"\n");

done : {
    // Assembly: probability, state probe, match instructions, state, then the action part
    // (log, altq, tag, the action). Count first, so that a rule too long for its buffer is
    // refused before anything is copied.
    const bool real_state = have_state != nullptr && have_state != action;
    unsigned total = 0;
    if (match_prob != 1) total += F_INSN_SIZE(ipfw_insn_u32);
    if (real_state) total += 1;
    for (ipfw_insn* src = cmdbuf_start; src < cmd; src += F_LEN(src->len)) total += F_LEN(src->len);
    total += F_LEN(action->len);
    if (total > RULE_WORDS - HEADER_WORDS) ipfw_errx(EX_IPFW_DATAERR, "rule too long");

    uint32_t* const start = rulebuf + HEADER_WORDS;
    uint32_t* dst = start;
    if (match_prob != 1) {
        auto* p = reinterpret_cast<ipfw_insn_u32*>(dst);
        p->o.opcode = O_PROB;
        p->o.len = F_INSN_SIZE(ipfw_insn_u32);
        p->d[0] = static_cast<uint32_t>(static_cast<int32_t>(match_prob * 0x7fffffff));
        dst += F_INSN_SIZE(ipfw_insn_u32);
    }
    if (real_state) {
        auto* p = reinterpret_cast<ipfw_insn*>(dst);
        p->opcode = O_PROBE_STATE;
        p->len = 1;
        p->arg1 = 0;
        dst += 1;
    }
    for (ipfw_insn* src = cmdbuf_start; src < cmd; src += F_LEN(src->len)) {
        switch (src->opcode) {
        case O_LOG:
        case O_KEEP_STATE:
        case O_LIMIT:
        case O_ALTQ:
        case O_TAG:
            break;
        default:
            dst = copy_insn(dst, src);
        }
    }
    if (real_state) dst = copy_insn(dst, have_state);
    rule->act_ofs = static_cast<uint16_t>(dst - start);
    if (have_log) dst = copy_insn(dst, have_log);
    if (have_altq) dst = copy_insn(dst, have_altq);
    if (have_tag) dst = copy_insn(dst, have_tag);
    dst = copy_insn(dst, action);
    rule->cmd_len = static_cast<uint16_t>(dst - start);

    socklen_t len = static_cast<socklen_t>(reinterpret_cast<char*>(dst) - reinterpret_cast<char*>(rule));
    if (do_cmd(IP_FW_ADD, rule, reinterpret_cast<uintptr_t>(&len)) == -1)
        ipfw_err(EX_IPFW_UNAVAILABLE, "getsockopt(%s)", "IP_FW_ADD");
}
#undef KEEP_OR_LAPSE
#undef OR_START
#undef CLOSE_PAR
#undef NOT_BLOCK
#undef OR_BLOCK
}
