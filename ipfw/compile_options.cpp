// The options of a rule: every word after the rule body, to the end of the line.
//
// Most options have one of a few shapes (a keyword alone; a keyword and a number; a keyword
// and a number or a list of ranges; a keyword and a list of flag names; a keyword and one
// operand word), and those are rows of option_rows, read by one routine. The options with a
// grammar of their own (the block words, keep-state, limit, MAC, flow-id, the comment) are
// rows with their own handler. The keywords themselves are rule_options, in their documented
// order; the rows are found by the keyword's token.
#include <grp.h>
#include <pwd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ipfw/compile_int.h"
#include "ipfw/ipfw_int.h"
#include "ipfw/operands_int.h"
#include "ipfw/rule_builder.h"
#include "platform/records.h"

namespace trelk {

namespace {

// ---------------------------------------------------------------------------------------------
// Keyword tables, in their documented order: the first matching row wins.

constexpr _s_x rule_options[] = {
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

const _s_x ext6hdrcodes[] = {
    {"frag", 0x01}, {"hopopt", 0x02}, {"route", 0x04},  {"dstopt", 0x20}, {"ah", 0x08},
    {"esp", 0x10},  {"rthdr0", 0x40}, {"rthdr2", 0x80}, {nullptr, 0},
};

const char* keyword_of(int token) { return match_value(rule_options, token); }

// Length bits replaced, negation and or-flag kept.
inline void set_len(ipfw_insn* cmd, unsigned words) {
    cmd->len = static_cast<uint8_t>((cmd->len & (F_NOT | F_OR)) | (words & F_LEN_MASK));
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
    fill_cmd(cmd, opcode, 0, static_cast<uint16_t>(set | (clear << 8)));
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

// A ","-separated list of ICMP (or ICMPv6) types as bits of the data words at d.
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

// ---------------------------------------------------------------------------------------------
// The option table.

enum class Shape {
    flag,            // no word: a one-word instruction, opcode and arg1 from the row
    number,          // one number (strtoul, base 0) into arg1, as `value` says
    number_or_list,  // a word with "-" or "," is a list of values and ranges, else a number
    flag_list,       // a ","-separated list of names of `flags`, "!" before those that must be clear
    port_list,       // a prefix of "any" (no condition), or a port list of the rule's protocol
    operand,         // one word, handed to `operand`
    special,         // reads what it needs itself
};

// How a number becomes arg1.
enum class Value {
    plain,       // its low 16 bits
    precedence,  // its low 3 bits, in the precedence bits of the TOS byte
    net_order,   // its low 16 bits, in network byte order
    tag,         // 1..65534 or tablearg (tag_number)
};

struct OptionRow;
using OperandFn = void (*)(Compilation& c, const OptionRow& row, char* word);
using SpecialFn = void (*)(Compilation& c, const OptionRow& row);

struct OptionRow {
    int token;
    Shape shape;
    uint8_t opcode = 0;
    uint16_t arg = 0;               // flag: arg1
    bool invert = false;            // flag: the negation in the slot is turned round first
    const char* missing = nullptr;  // no word left (every shape that reads one)
    const char* invalid = nullptr;  // the list is refused: this, a blank and the word
    Value value = Value::plain;     // number, number_or_list
    const _s_x* flags = nullptr;    // flag_list
    OperandFn operand = nullptr;
    SpecialFn special = nullptr;
    // not, or and the braces write no instruction, so an empty slot behind them is no
    // option that placed no condition: a negation in it stays.
    bool structural = false;
};

// An operand parser that needs the slot and the word only.
template <auto parse>
void slot_operand(Compilation& c, const OptionRow&, char* word) {
    parse(c.rule.slot(), word);
}

void interface_operand(Compilation& c, const OptionRow& row, char* word) {
    fill_iface(c.rule.slot(), word);
    if (!c.rule.slot_empty()) c.rule.slot()->opcode = row.opcode;  // "any": no condition
}

void uid_operand(Compilation& c, const OptionRow& row, char* word) {
    char* end;
    unsigned long id = strtoul(word, &end, 0);
    bool numeric = *word != '\0' && *end == '\0';
    struct passwd* pw = numeric ? getpwuid(static_cast<uid_t>(id)) : getpwnam(word);
    if (pw == nullptr) ipfw_errx(EX_IPFW_DATAERR, "uid \"%s\" nonexistent", word);
    c.rule.start(row.opcode, F_INSN_SIZE(ipfw_insn_u32));
    c.rule.slot_as<ipfw_insn_u32>()->d[0] = pw->pw_uid;
}

void gid_operand(Compilation& c, const OptionRow& row, char* word) {
    char* end;
    unsigned long id = strtoul(word, &end, 0);
    bool numeric = *word != '\0' && *end == '\0';
    struct group* gr = numeric ? getgrgid(static_cast<gid_t>(id)) : getgrnam(word);
    if (gr == nullptr) ipfw_errx(EX_IPFW_DATAERR, "gid \"%s\" nonexistent", word);
    c.rule.start(row.opcode, F_INSN_SIZE(ipfw_insn_u32));
    c.rule.slot_as<ipfw_insn_u32>()->d[0] = gr->gr_gid;
}

void jail_operand(Compilation& c, const OptionRow& row, char* word) {
    char* end;
    long jid = strtol(word, &end, 0);
    if (*word == '\0' || *end != '\0' || jid < 0) ipfw_errx(EX_IPFW_DATAERR, "jail requires prison ID");
    c.rule.start(row.opcode, F_INSN_SIZE(ipfw_insn_u32));
    c.rule.slot_as<ipfw_insn_u32>()->d[0] = static_cast<uint32_t>(jid);
}

// tcpseq, tcpack: a 32-bit number in network byte order.
void sequence_operand(Compilation& c, const OptionRow& row, char* word) {
    c.rule.start(row.opcode, F_INSN_SIZE(ipfw_insn_u32));
    c.rule.slot_as<ipfw_insn_u32>()->d[0] = htonl(static_cast<uint32_t>(strtoul(word, nullptr, 0)));
}

void proto_operand(Compilation& c, const OptionRow&, char* word) {
    if (add_proto(c.rule.slot(), word, &c.proto) == nullptr)
        ipfw_errx(EX_IPFW_DATAERR, "invalid protocol ``%s''", word);
}

void mactype_operand(Compilation& c, const OptionRow&, char* word) {
    // "any" places no condition on the type, as it does for ports and addresses.
    if (strcmp(word, "any") != 0 && add_mactype(c.rule.slot(), 1, word) == nullptr)
        ipfw_errx(EX_IPFW_DATAERR, "invalid mac type %s", word);
}

void not_option(Compilation& c, const OptionRow&) { c.rule.negate(); }

void or_option(Compilation& c, const OptionRow&) {
    if (!c.block_open || !c.rule.has_last()) ipfw_errx(EX_IPFW_USAGE, "invalid \"or\" block\n");
    c.rule.join_last_with_next();
}

void open_option(Compilation& c, const OptionRow&) {
    if (c.block_open) ipfw_errx(EX_IPFW_USAGE, "+nested \"(\" not allowed\n");
    c.block_open = true;
}

void close_option(Compilation& c, const OptionRow&) {
    if (!c.block_open) ipfw_errx(EX_IPFW_USAGE, "+missing \")\"\n");
    c.block_open = false;
    c.rule.forget_last();
}

// keep-state and limit: one state instruction per rule, outside any block.
void claim_state(Compilation& c, const char* in_block) {
    if (c.block_open) ipfw_errx(EX_IPFW_USAGE, "%s", in_block);
    if (c.rule.marked(RuleBuilder::Moved::state))
        ipfw_errx(EX_IPFW_USAGE, "only one of keep-state and limit is allowed");
    c.rule.mark(RuleBuilder::Moved::state);
}

void keep_state_option(Compilation& c, const OptionRow&) {
    claim_state(c, "keep-state cannot be part of an or block");
    c.rule.put(O_KEEP_STATE, 0, 0);
}

void limit_option(Compilation& c, const OptionRow& row) {
    Words& w = c.words;
    claim_state(c, "limit cannot be part of an or block");
    c.rule.start(O_LIMIT, F_INSN_SIZE(ipfw_insn_limit));
    auto* limit = c.rule.slot_as<ipfw_insn_limit>();
    limit->_pad = 0;
    limit->limit_mask = 0;
    limit->conn_limit = 0;
    while (!w.empty()) {
        int val = match_token(limit_masks, w.front());
        if (val <= 0) break;
        limit->limit_mask |= static_cast<uint8_t>(val);
        w.skip();
    }
    if (limit->limit_mask == 0) ipfw_errx(EX_IPFW_USAGE, "limit: missing limit mask");
    limit->conn_limit = take_tag_number(w, keyword_of(row.token));
}

void mac_option(Compilation& c, const OptionRow&) {
    add_mac(c.rule.slot(), c.words.left(), c.words.rest());
    c.words.skip(2);
}

void flow_id_option(Compilation& c, const OptionRow&) {
    if (c.proto != IPPROTO_IPV6)
        ipfw_errx(EX_IPFW_USAGE, "flow-id filter is active only for ipv6 protocol\n");
    if (c.words.empty()) ipfw_errx(EX_IPFW_USAGE, "flow-id requires argument");
    fill_flow6(c.rule.slot(), c.words.take());
}

// "//": the rest of the line is the comment.
void comment_option(Compilation& c, const OptionRow&) {
    fill_comment(c.rule.slot(), c.words.left(), c.words.rest());
    c.words.skip(c.words.left());
}

constexpr uint16_t tcp_syn = 0x02;
constexpr uint16_t tcp_ack = 0x10;

// clang-format off
constexpr OptionRow option_rows[] = {
    // A keyword alone.
    {.token = TOK_IN, .shape = Shape::flag, .opcode = O_IN},
    {.token = TOK_OUT, .shape = Shape::flag, .opcode = O_IN, .invert = true},  // "out" is "not in"
    {.token = TOK_LAYER2, .shape = Shape::flag, .opcode = O_LAYER2},
    {.token = TOK_DIVERTED, .shape = Shape::flag, .opcode = O_DIVERTED, .arg = 3},
    {.token = TOK_DIVERTEDLOOPBACK, .shape = Shape::flag, .opcode = O_DIVERTED, .arg = 1},
    {.token = TOK_DIVERTEDOUTPUT, .shape = Shape::flag, .opcode = O_DIVERTED, .arg = 2},
    {.token = TOK_FRAG, .shape = Shape::flag, .opcode = O_FRAG},
    {.token = TOK_ESTAB, .shape = Shape::flag, .opcode = O_ESTAB},
    {.token = TOK_SETUP, .shape = Shape::flag, .opcode = O_TCPFLAGS, .arg = tcp_syn | (tcp_ack << 8)},
    {.token = TOK_VERREVPATH, .shape = Shape::flag, .opcode = O_VERREVPATH},
    {.token = TOK_VERSRCREACH, .shape = Shape::flag, .opcode = O_VERSRCREACH},
    {.token = TOK_ANTISPOOF, .shape = Shape::flag, .opcode = O_ANTISPOOF},
    {.token = TOK_IPSEC, .shape = Shape::flag, .opcode = O_IPSEC},
    {.token = TOK_IPV6, .shape = Shape::flag, .opcode = O_IP6},
    {.token = TOK_IPV4, .shape = Shape::flag, .opcode = O_IP4},

    // A keyword and a number.
    {.token = TOK_IPVER, .shape = Shape::number, .opcode = O_IPVER, .missing = "ipver requires version"},
    {.token = TOK_IPPRECEDENCE, .shape = Shape::number, .opcode = O_IPPRECEDENCE,
     .missing = "ipprecedence requires value", .value = Value::precedence},
    {.token = TOK_TCPWIN, .shape = Shape::number, .opcode = O_TCPWIN, .missing = "tcpwin requires length",
     .value = Value::net_order},

    // A keyword and a number or a list of ranges.
    {.token = TOK_IPLEN, .shape = Shape::number_or_list, .opcode = O_IPLEN, .missing = "iplen requires length",
     .invalid = "invalid ip len"},
    {.token = TOK_IPID, .shape = Shape::number_or_list, .opcode = O_IPID, .missing = "ipid requires id",
     .invalid = "invalid ipid"},
    {.token = TOK_IPTTL, .shape = Shape::number_or_list, .opcode = O_IPTTL, .missing = "ipttl requires TTL",
     .invalid = "invalid ipttl"},
    {.token = TOK_TCPDATALEN, .shape = Shape::number_or_list, .opcode = O_TCPDATALEN,
     .missing = "tcpdatalen requires length", .invalid = "invalid tcpdata len"},
    {.token = TOK_TAGGED, .shape = Shape::number_or_list, .opcode = O_TAGGED, .missing = "tagged: missing argument",
     .invalid = "tagged: invalid tag list:", .value = Value::tag},

    // A keyword and a list of flags.
    {.token = TOK_IPOPTS, .shape = Shape::flag_list, .opcode = O_IPOPT, .missing = "missing argument for ipoptions",
     .flags = f_ipopts},
    {.token = TOK_IPTOS, .shape = Shape::flag_list, .opcode = O_IPTOS, .missing = "missing argument for iptos",
     .flags = f_iptos},
    {.token = TOK_TCPFLAGS, .shape = Shape::flag_list, .opcode = O_TCPFLAGS,
     .missing = "missing argument for tcpflags", .flags = f_tcpflags},
    {.token = TOK_TCPOPTS, .shape = Shape::flag_list, .opcode = O_TCPOPTS,
     .missing = "missing argument for tcpoptions", .flags = f_tcpopts},

    // A keyword and a port list.
    {.token = TOK_SRCPORT, .shape = Shape::port_list, .opcode = O_IP_SRCPORT, .missing = "missing source port",
     .invalid = "invalid source port"},
    {.token = TOK_DSTPORT, .shape = Shape::port_list, .opcode = O_IP_DSTPORT,
     .missing = "missing destination port", .invalid = "invalid destination port"},

    // A keyword and one operand word.
    {.token = TOK_XMIT, .shape = Shape::operand, .opcode = O_XMIT,
     .missing = "recv, xmit, via require interface name or address", .operand = interface_operand},
    {.token = TOK_RECV, .shape = Shape::operand, .opcode = O_RECV,
     .missing = "recv, xmit, via require interface name or address", .operand = interface_operand},
    {.token = TOK_VIA, .shape = Shape::operand, .opcode = O_VIA,
     .missing = "recv, xmit, via require interface name or address", .operand = interface_operand},
    {.token = TOK_UID, .shape = Shape::operand, .opcode = O_UID, .missing = "uid requires argument",
     .operand = uid_operand},
    {.token = TOK_GID, .shape = Shape::operand, .opcode = O_GID, .missing = "gid requires argument",
     .operand = gid_operand},
    {.token = TOK_JAIL, .shape = Shape::operand, .opcode = O_JAIL, .missing = "jail requires argument",
     .operand = jail_operand},
    {.token = TOK_TCPSEQ, .shape = Shape::operand, .opcode = O_TCPSEQ, .missing = "tcpseq/tcpack requires argument",
     .operand = sequence_operand},
    {.token = TOK_TCPACK, .shape = Shape::operand, .opcode = O_TCPACK, .missing = "tcpseq/tcpack requires argument",
     .operand = sequence_operand},
    {.token = TOK_ICMPTYPES, .shape = Shape::operand, .missing = "icmptypes requires list of types",
     .operand = slot_operand<fill_icmptypes>},
    {.token = TOK_ICMP6TYPES, .shape = Shape::operand, .missing = "icmptypes requires list of types",
     .operand = slot_operand<fill_icmp6types>},
    {.token = TOK_EXT6HDR, .shape = Shape::operand, .missing = "ext6hdr requires argument",
     .operand = slot_operand<fill_ext6hdr>},
    {.token = TOK_PROTO, .shape = Shape::operand, .missing = "missing protocol", .operand = proto_operand},
    {.token = TOK_SRCIP, .shape = Shape::operand, .missing = "missing source IP", .operand = slot_operand<add_srcip>},
    {.token = TOK_DSTIP, .shape = Shape::operand, .missing = "missing destination IP",
     .operand = slot_operand<add_dstip>},
    {.token = TOK_SRCIP6, .shape = Shape::operand, .missing = "missing source IP6",
     .operand = slot_operand<add_srcip6>},
    {.token = TOK_DSTIP6, .shape = Shape::operand, .missing = "missing destination IP6",
     .operand = slot_operand<add_dstip6>},
    {.token = TOK_MACTYPE, .shape = Shape::operand, .missing = "missing mac type", .operand = mactype_operand},

    // A grammar of their own.
    {.token = TOK_NOT, .shape = Shape::special, .special = not_option, .structural = true},
    {.token = TOK_OR, .shape = Shape::special, .special = or_option, .structural = true},
    {.token = TOK_STARTBRACE, .shape = Shape::special, .special = open_option, .structural = true},
    {.token = TOK_ENDBRACE, .shape = Shape::special, .special = close_option, .structural = true},
    {.token = TOK_KEEPSTATE, .shape = Shape::special, .special = keep_state_option},
    {.token = TOK_LIMIT, .shape = Shape::special, .special = limit_option},
    {.token = TOK_MAC, .shape = Shape::special, .special = mac_option},
    {.token = TOK_FLOWID, .shape = Shape::special, .special = flow_id_option},
    {.token = TOK_COMMENT, .shape = Shape::special, .special = comment_option},
};
// clang-format on

constexpr auto option_index = index_by_token(option_rows);

static_assert(rows_match_keywords(rule_options, option_rows, option_index));

uint16_t number_value(const OptionRow& row, const char* word) {
    switch (row.value) {
    case Value::tag:
        return tag_number(word, keyword_of(row.token));
    case Value::precedence:
        return static_cast<uint16_t>((strtoul(word, nullptr, 0) & 7) << 5);
    case Value::net_order:
        return htons(static_cast<uint16_t>(strtoul(word, nullptr, 0)));
    case Value::plain:
        break;
    }
    return static_cast<uint16_t>(strtoul(word, nullptr, 0));
}

void run_option(Compilation& c, const OptionRow& row) {
    RuleBuilder& rule = c.rule;
    switch (row.shape) {
    case Shape::flag:
        if (row.invert) rule.flip_negation();
        rule.put(row.opcode, 0, row.arg);
        return;
    case Shape::special:
        row.special(c, row);
        return;
    default:
        break;
    }

    if (c.words.empty()) ipfw_errx(EX_IPFW_USAGE, "%s", row.missing);
    char* word = c.words.take();
    switch (row.shape) {
    case Shape::number:
        rule.put(row.opcode, 0, number_value(row, word));
        break;
    case Shape::number_or_list:
        if (strpbrk(word, "-,") == nullptr)
            rule.put(row.opcode, 0, number_value(row, word));
        else if (add_ports(rule.slot(), word, 0, row.opcode) == nullptr)
            ipfw_errx(EX_IPFW_DATAERR, "%s %s", row.invalid, word);
        break;
    case Shape::flag_list:
        fill_flags(rule.slot(), row.opcode, row.flags, word);
        break;
    case Shape::port_list:
        if (_substrcmp(word, "any") != 0 && add_ports(rule.slot(), word, c.proto, row.opcode) == nullptr)
            ipfw_errx(EX_IPFW_DATAERR, "%s %s", row.invalid, word);
        break;
    case Shape::operand:
        row.operand(c, row, word);
        break;
    case Shape::flag:
    case Shape::special:
        break;
    }
}

}  // namespace

void compile_options(Compilation& c) {
    Words& w = c.words;
    RuleBuilder& rule = c.rule;
    if (!w.empty() && rule.body_empty()) rule.header()._pad = 1;  // options only: noted for the listing
    rule.forget_last();

    while (!w.empty()) {
        char* word = w.take();
        if (*word == '!') {  // "!opt" is "not opt"
            rule.negate();
            word++;
        }
        int token = match_token(rule_options, word);
        const OptionRow* row = row_of(option_index, token);
        if (row == nullptr) ipfw_errx(EX_IPFW_USAGE, "unrecognised option [%d] %s\n", token, word);
        run_option(c, *row);
        if (!rule.slot_empty())
            rule.keep();
        else if (!row->structural)
            rule.lapse();  // the option placed no condition; a negation before it lapses
    }
    // A block the options opened must be closed as one in the body must.
    if (c.block_open) ipfw_errx(EX_IPFW_USAGE, "missing \")\"\n");
}

}  // namespace trelk
