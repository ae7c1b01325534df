// The rule compiler: "add" reads the words of one ipfw(8) rule and hands the kernel one
// ip_fw record (header, match instructions, action part) with IP_FW_ADD.
//
// The line is read in the stages of an "add" command: the header and the action (this
// file), the rule body (this file), the options (compile_options.cpp); the record grows in
// the line's own RuleBuilder, which assembles it in the kernel's order at the end. Every
// refusal is a fatal complaint thrown before the kernel is touched, so a refused line leaves
// the firewall as it was.
#include <netdb.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipfw/compile_int.h"
#include "ipfw/ipfw_int.h"
#include "ipfw/operands_int.h"
#include "ipfw/rule_builder.h"
#include "platform/records.h"

namespace trelk {

namespace {

// ---------------------------------------------------------------------------------------------
// Keyword tables, in their documented order: the first matching row wins.

constexpr _s_x rule_actions[] = {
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

// ---------------------------------------------------------------------------------------------
// The actions: the instruction each writes, and what it reads after its word.

enum class ActionArg {
    none,
    number,         // pipe, queue, netgraph, ngtee, skipto: 1..65534 or tablearg
    divert_port,    // the same, or a name of the services database under "divert"
    icmp_code,      // unreach: an ICMP unreachable code
    icmp6_code,     // unreach6: an ICMPv6 unreachable code
    nat_number,     // nat: any number, no range
    forward,        // fwd: address[:port]
    comment_again,  // "//": a count rule whose "//" is read again as the comment option
};

struct ActionRow {
    int token;
    uint8_t opcode;
    uint16_t arg1;  // unless the argument gives it
    ActionArg argument;
};

constexpr uint16_t icmp_host_unreachable = 1;
constexpr uint16_t answer_with_reset = 0x100;

constexpr ActionRow action_rows[] = {
    {TOK_ACCEPT, O_ACCEPT, 0, ActionArg::none},
    {TOK_COUNT, O_COUNT, 0, ActionArg::none},
    {TOK_PIPE, O_PIPE, 0, ActionArg::number},
    {TOK_QUEUE, O_QUEUE, 0, ActionArg::number},
    {TOK_DIVERT, O_DIVERT, 0, ActionArg::divert_port},
    {TOK_TEE, O_TEE, 0, ActionArg::divert_port},
    {TOK_NETGRAPH, O_NETGRAPH, 0, ActionArg::number},
    {TOK_NGTEE, O_NGTEE, 0, ActionArg::number},
    {TOK_FORWARD, O_FORWARD_IP, 0, ActionArg::forward},
    {TOK_SKIPTO, O_SKIPTO, 0, ActionArg::number},
    {TOK_DENY, O_DENY, 0, ActionArg::none},
    {TOK_REJECT, O_REJECT, icmp_host_unreachable, ActionArg::none},
    {TOK_RESET, O_REJECT, answer_with_reset, ActionArg::none},
    {TOK_UNREACH, O_REJECT, 0, ActionArg::icmp_code},
    {TOK_RESET6, O_UNREACH6, answer_with_reset, ActionArg::none},
    {TOK_UNREACH6, O_UNREACH6, 0, ActionArg::icmp6_code},
    {TOK_CHECKSTATE, O_CHECK_STATE, 0, ActionArg::none},
    {TOK_COMMENT, O_COUNT, 0, ActionArg::comment_again},
    {TOK_NAT, O_NAT, 0, ActionArg::nat_number},
};

constexpr auto action_index = index_by_token(action_rows);
static_assert(rows_match_keywords(rule_actions, action_rows, action_index));

// The argument of pipe, queue, divert, tee, netgraph, ngtee and skipto; `word` is the
// action's own word, for the messages.
uint16_t take_action_number(Words& w, const char* word, bool divert_port) {
    if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing argument for %s", word);
    const char* arg = w.take();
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

// An unreachable code: a number below 256, or a name of the table.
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

// address[:port] (or address,port) of fwd; a prefix of "tablearg" as the address leaves it
// to the lookup table.
void fill_forward(ipfw_insn* action, char* s) {
    auto* p = reinterpret_cast<ipfw_insn_sa*>(action);
    action->len = F_INSN_SIZE(ipfw_insn_sa);
    p->sa.sin_len = sizeof(ipfw_sockaddr_in);
    p->sa.sin_family = AF_INET;
    p->sa.sin_port = 0;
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
}

// ---------------------------------------------------------------------------------------------
// Header and action.

void read_rule_number(Compilation& c) {
    Words& w = c.words;
    if (w.empty() || !isdigit(static_cast<unsigned char>(w.front()[0]))) return;
    // The record's field is 16 bits; a larger number would land on another rule.
    errno = 0;
    unsigned long n = strtoul(w.front(), nullptr, 10);
    if (errno == ERANGE || n > 65535) ipfw_errx(EX_IPFW_DATAERR, "illegal rule number %s", w.front());
    c.rule.header().rulenum = static_cast<uint16_t>(n);
    w.skip();
}

void read_set(Compilation& c) {
    Words& w = c.words;
    if (w.left() < 2 || _substrcmp(w.front(), "set") != 0) return;
    const char* arg = w.rest()[1];
    unsigned long set = strtoul(arg, nullptr, 10);
    if (set > RESVD_SET) ipfw_errx(EX_IPFW_DATAERR, "illegal set %s", arg);
    c.rule.header().set = static_cast<uint8_t>(set);
    w.skip(2);
}

void read_prob(Compilation& c) {
    Words& w = c.words;
    if (w.left() < 2 || _substrcmp(w.front(), "prob") != 0) return;
    const char* arg = w.rest()[1];
    double p = strtod(arg, nullptr);
    // Written so that a NaN, which compares false both ways, is refused too.
    if (!(p > 0 && p <= 1)) ipfw_errx(EX_IPFW_DATAERR, "illegal match prob. %s", arg);
    c.rule.set_match_prob(p);
    w.skip(2);
}

// The action into the builder's action part. False for check-state.
bool read_action(Compilation& c) {
    Words& w = c.words;
    if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing action");
    char* word = w.take();
    const ActionRow* row = row_of(action_index, match_token(rule_actions, word));
    if (row == nullptr) ipfw_errx(EX_IPFW_DATAERR, "invalid action %s\n", word);

    ipfw_insn* action = c.rule.action();
    action->opcode = row->opcode;
    action->len = 1;
    action->arg1 = row->arg1;
    switch (row->argument) {
    case ActionArg::none:
        break;
    case ActionArg::number:
    case ActionArg::divert_port:
        action->arg1 = take_action_number(w, word, row->argument == ActionArg::divert_port);
        break;
    case ActionArg::icmp_code:
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing reject code");
        fill_reject_code(&action->arg1, w.take());
        break;
    case ActionArg::icmp6_code:
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing unreach code");
        fill_unreach6_code(&action->arg1, w.take());
        break;
    case ActionArg::nat_number:
        action->len = F_INSN_SIZE(ipfw_insn_nat);
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing nat number");
        action->arg1 = static_cast<uint16_t>(strtoul(w.take(), nullptr, 10));
        break;
    case ActionArg::forward:
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing forward address[:port]");
        fill_forward(action, w.take());
        break;
    case ActionArg::comment_again:
        w.unread();
        break;
    }
    return row->token != TOK_CHECKSTATE;
}

// ---------------------------------------------------------------------------------------------
// Action parameters: log, altq, tag and untag, in any order, each written into the body's
// slot; the assembly moves them into the action part.

void read_log(Compilation& c) {
    Words& w = c.words;
    RuleBuilder& rule = c.rule;
    if (rule.marked(RuleBuilder::Moved::log))
        ipfw_errx(EX_IPFW_DATAERR, "log cannot be specified more than once");
    rule.mark(RuleBuilder::Moved::log);
    rule.start(O_LOG, F_INSN_SIZE(ipfw_insn_log));
    auto* log = rule.slot_as<ipfw_insn_log>();
    // A second "log" is a second log, not an abbreviation of "logamount".
    if (!w.empty() && strcmp(w.front(), "log") != 0 && _substrcmp(w.front(), "logamount") == 0) {
        w.skip();
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "logamount requires argument");
        int l = atoi(w.take());
        if (l < 0) ipfw_errx(EX_IPFW_DATAERR, "logamount must be positive");
        log->max_log = static_cast<uint32_t>(l);
    } else {
        int v = 0;
        size_t len = sizeof v;
        if (ipfw_sysctlbyname("net.inet.ip.fw.verbose_limit", &v, &len, nullptr, 0) == -1)
            ipfw_errx(1, "sysctlbyname(\"%s\")", "net.inet.ip.fw.verbose_limit");
        log->max_log = static_cast<uint32_t>(v);
    }
}

void read_altq(Compilation& c) {
    Words& w = c.words;
    RuleBuilder& rule = c.rule;
    if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing altq queue name");
    if (rule.marked(RuleBuilder::Moved::altq))
        ipfw_errx(EX_IPFW_DATAERR, "altq cannot be specified more than once");
    rule.mark(RuleBuilder::Moved::altq);
    rule.start(O_ALTQ, F_INSN_SIZE(ipfw_insn_altq));
    fill_altq_qid(&rule.slot_as<ipfw_insn_altq>()->qid, w.take());
}

void read_tag(Compilation& c, int token) {
    RuleBuilder& rule = c.rule;
    if (rule.marked(RuleBuilder::Moved::tag))
        ipfw_errx(EX_IPFW_USAGE, "tag and untag cannot be specified more than once");
    uint16_t tag = take_tag_number(c.words, match_value(rule_action_params, token));
    rule.mark(RuleBuilder::Moved::tag);
    rule.put(O_TAG, token == TOK_UNTAG ? F_NOT : 0, tag);
}

void read_action_params(Compilation& c) {
    Words& w = c.words;
    while (!w.empty()) {
        int token = match_token(rule_action_params, w.front());
        if (token == -1) break;
        w.skip();
        switch (token) {
        case TOK_LOG:
            read_log(c);
            break;
        case TOK_ALTQ:
            read_altq(c);
            break;
        default:  // TOK_TAG, TOK_UNTAG
            read_tag(c, token);
            break;
        }
        c.rule.advance();
    }
}

// ---------------------------------------------------------------------------------------------
// Rule body. Each section may be a block "( a or b ... )" of its operands; "not" negates the
// operand after it. An operand that leaves its slot empty places no condition, and a
// negation written before it goes with it.

// "(" or "{" at the start of a section opens a block.
void open_block(Compilation& c) {
    Words& w = c.words;
    if (w.empty() || (w.front()[0] != '(' && w.front()[0] != '{')) return;
    if (c.block_open) ipfw_errx(EX_IPFW_USAGE, "nested \"(\" not allowed\n");
    c.rule.forget_last();
    c.block_open = true;
    if (w.front()[1] == '\0')
        w.skip();
    else
        w.drop_first_char();  // the rest of the word is the operand
}

// A block, once opened, ends where its section does.
void close_block(Compilation& c) {
    if (!c.block_open) return;
    Words& w = c.words;
    if (w.empty() || (strcmp(w.front(), ")") != 0 && strcmp(w.front(), "}") != 0))
        ipfw_errx(EX_IPFW_USAGE, "missing \")\"\n");
    c.rule.forget_last();
    c.block_open = false;
    w.skip();
}

void take_not(Compilation& c) {
    if (!c.words.at("not")) return;
    c.rule.negate();
    c.words.skip();
}

// "or" behind a section's operand joins it with another operand of the same section. True
// when one follows.
bool take_or(Compilation& c) {
    if (!c.words.at("or")) return false;
    if (!c.rule.has_last() || !c.block_open) ipfw_errx(EX_IPFW_DATAERR, "invalid OR block");
    c.rule.join_last_with_next();
    c.words.skip();
    return true;
}

// False when the word is no protocol and nothing of the body has been written yet: then
// there is no body, and the words are options.
bool read_protocol(Compilation& c) {
    Words& w = c.words;
    RuleBuilder& rule = c.rule;
    open_block(c);
    do {
        take_not(c);
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "missing protocol");
        if (add_proto_compat(rule.slot(), w.front(), &c.proto) == nullptr) {
            if (!rule.body_empty()) ipfw_errx(EX_IPFW_DATAERR, "invalid protocol ``%s''", w.front());
            return false;
        }
        w.skip();
        rule.keep_or_lapse();
    } while (take_or(c));
    close_block(c);
    return true;
}

// The two ends of the rule, "from" and then "to": an address (an or-block of them may stand
// in braces), then its ports if any.
struct End {
    const char* keyword;
    const char* missing_keyword;
    const char* missing_address;
    const char* name;
    ipfw_insn* (*add_address)(ipfw_insn*, char*, uint8_t);
    int port_opcode;
};

constexpr End ends[] = {
    {"from", "missing ``from''", "missing source address", "source", add_src, O_IP_SRCPORT},
    {"to", "missing ``to''", "missing dst address", "destination", add_dst, O_IP_DSTPORT},
};

void read_end(Compilation& c, const End& end) {
    Words& w = c.words;
    RuleBuilder& rule = c.rule;
    if (!w.at(end.keyword)) ipfw_errx(EX_IPFW_USAGE, "%s", end.missing_keyword);
    w.skip();

    open_block(c);
    do {
        take_not(c);
        if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "%s", end.missing_address);
        if (end.add_address(rule.slot(), w.front(), c.proto) == nullptr)
            ipfw_errx(EX_IPFW_USAGE, "bad %s address %s", end.name, w.front());
        w.skip();
        rule.keep_or_lapse();
    } while (take_or(c));
    close_block(c);

    // Ports: a word that is no port list (normally "to") stays for what follows. Ports are
    // never joined by "or", so they do not become the last instruction kept.
    take_not(c);
    if (!w.empty() &&
        (_substrcmp(w.front(), "any") == 0 || add_ports(rule.slot(), w.front(), c.proto, end.port_opcode))) {
        w.skip();
        if (!rule.slot_empty())
            rule.advance();
        else
            rule.lapse();
    }
}

// ---------------------------------------------------------------------------------------------
// Assembly: the record in the kernel's order, handed over with IP_FW_ADD.

void install(const ipfw_ctx& ctx, RuleBuilder& rule) {
    RuleBuilder::Record r = rule.assemble();
    socklen_t len = r.len;
    if (do_cmd(ctx, IP_FW_ADD, r.rule, reinterpret_cast<uintptr_t>(&len)) == -1)
        ipfw_err(EX_IPFW_UNAVAILABLE, "getsockopt(%s)", "IP_FW_ADD");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool compile_head(Compilation& c) {
    read_rule_number(c);
    read_set(c);
    read_prob(c);
    bool more = read_action(c);
    read_action_params(c);
    return more;
}

void compile_body(Compilation& c) {
    c.rule.begin_body();
    if (!read_protocol(c)) return;
    for (const End& end : ends) read_end(c, end);
}

void add(const ipfw_ctx& ctx, int ac, char** caller_av) {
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

    RuleBuilder builder;
    builder.reset();
    Compilation c{builder, Words(av, ac)};
    if (!c.words.empty()) c.words.skip();  // the command word itself

    if (compile_head(c)) {
        compile_body(c);
        compile_options(c);
    }
    install(ctx, builder);
}

}  // namespace trelk
