#include "control/command.h"

#include <regex.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/reports.h"
#include "core/metrics.h"
#include "core/log.h"
#include "core/misc.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

// The reason of a session's last refusal, for "sh why". A session is one thread, so the reason is
// the thread's; it is kept with the transport it was given on, so that a thread serving another
// session would start afresh.
struct LastRefusal {
    const Transport* session = nullptr;
    std::string reason;
};

LastRefusal& last_refusal() {
    thread_local LastRefusal r;
    return r;
}

const std::string* session_refusal(const Transport& t) {
    const LastRefusal& r = last_refusal();
    return r.session == &t ? &r.reason : nullptr;
}


constexpr const char* ADD_PATTERN =
    "^add [0-9]+ ([a-z0-9A-Z]+)([.A-Za-z0-9_-]*)([A-Za-z0-9]+) "
    "(([0-9]|([1-9][0-9])|(1?[0-9][0-9])|(2[0-4][0-9])|(25[0-4]))\\."
    "([0-9]|([1-9][0-9])|(1?[0-9][0-9])|(2[0-4][0-9])|(25[0-4]))\\."
    "([0-9]|([1-9][0-9])|(1?[0-9][0-9])|(2[0-4][0-9])|(25[0-4]))\\."
    "([0-9]|([1-9][0-9])|(1?[0-9][0-9])|(2[0-4][0-9])|(25[0-4]))) "
    "[0-9]+ [0-9]+ [0-9]+ [0-9]+ [01] [01] [0-9]+ [0-9]+ [0-9]+$";

struct Pattern {
    const char* re;
    int code;
    // Every line the pattern matches starts with this text. Lines that do not are not run
    // through the pattern at all, which cannot change any result and keeps most lines to one
    // regexec.
    const char* prefix;
    // For a pattern that is nothing but an alternation of fixed texts, those texts: a line
    // matches exactly when it is one of them, so a comparison answers what the regular
    // expression would, without running it (ping is the front ends' keep-alive).
    const char* literals[3] = {};
};

// Tested in this order; the first match decides.
constexpr Pattern patterns[] = {
    {"^help$", CMD_HELP, "help", {"help"}},
    {"^((sh ver)|(show version))$", CMD_VERSION, "sh", {"sh ver", "show version"}},
    {ADD_PATTERN, CMD_ADD, "add "},
    {"^del [0-9]+ [0-9]+$", CMD_DEL, "del "},
    {"^mod [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$", CMD_MOD, "mod "},
    {"^((show)|(sh))$", CMD_SHOW_ALL, "sh", {"show", "sh"}},
    {"^((show [0-9]+ [0-9]+)|(sh [0-9]+ [0-9]+))$", CMD_SHOW_ONE, "sh"},
    {"^((info)|(inf))$", CMD_INFO, "inf", {"info", "inf"}},
    {"^((show config)|(sh conf))$", CMD_SHOW_CONFIG, "sh", {"show config", "sh conf"}},
    {"^((show curclients)|(sh curclients))$",
     CMD_SHOW_CURCLIENTS,
     "sh",
     {"show curclients", "sh curclients"}},
    {"^((show statistics)|(sh stats))$", CMD_SHOW_STATISTICS, "sh", {"show statistics", "sh stats"}},
    {"^(ping)$", CMD_PING, "ping", {"ping"}},
    {"^((show maxclients)|(sh maxclients))$",
     CMD_SHOW_MAXCLIENTS,
     "sh",
     {"show maxclients", "sh maxclients"}},
    {"^quit$", CMD_QUIT, "quit", {"quit"}},
    {"^((show why)|(sh why))$", CMD_SHOW_WHY, "sh", {"show why", "sh why"}},
    // The prefix word is taken whole, whatever it holds: the table says why one is malformed.
    {"^prefix [0-9]+ [0-9]+ [^ ]+$", CMD_PREFIX, "prefix "},
    {"^unprefix [0-9]+ [0-9]+ [^ ]+$", CMD_UNPREFIX, "unprefix "},
    {"^((show prefixes)|(sh prefixes))$", CMD_SHOW_PREFIXES, "sh", {"show prefixes", "sh prefixes"}},
    {"^((show prefixes [0-9]+ [0-9]+)|(sh prefixes [0-9]+ [0-9]+))$", CMD_SHOW_PREFIXES_ONE, "sh"},
};
constexpr int PATTERN_COUNT = sizeof patterns / sizeof patterns[0];

// The patterns are compiled once for the process, with the flags strmatch uses, and shared by
// every session: a compiled pattern is never changed after regcomp, and regexec may be called on
// it from several threads at once (glibc serialises the callers of one pattern for the few
// microseconds a line takes). A session therefore costs no compiled set of its own.
struct CompiledPatterns {
    regex_t re[PATTERN_COUNT];
    bool ok[PATTERN_COUNT];
    CompiledPatterns() {
        for (int i = 0; i < PATTERN_COUNT; ++i)
            ok[i] = regcomp(&re[i], patterns[i].re, REG_EXTENDED | REG_NOSUB) == 0;
    }
    CompiledPatterns(const CompiledPatterns&) = delete;
    CompiledPatterns& operator=(const CompiledPatterns&) = delete;
    bool match(int i, const char* s) const {
        if (patterns[i].literals[0] != nullptr) {
            for (const char* l : patterns[i].literals)
                if (l != nullptr && strcmp(s, l) == 0) return ok[i];
            return false;
        }
        return ok[i] && regexec(&re[i], s, 0, nullptr, 0) == 0;
    }
};

// Never destroyed: detached session threads may still be matching while the process exits.
const CompiledPatterns& compiled() {
    static const CompiledPatterns* set = new CompiledPatterns;
    return *set;
}

constexpr const char* HELP_REPLY =
    "+OK\nAvailable commands:\n  sh ver\tprint version of me\n  help\t\tprint this message\n"
    "  quit\t\tclose connection\n  add\t\tadd client to firewall\n  del\t\tdelete client from firewall\n"
    "  mod\t\tmodify client in firewall\n#END#\n";
constexpr const char* UNKNOWN_REPLY = "-ERR\nunkown command or bad syntax\n#END#\n";
constexpr const char* OK_REPLY = "+OK\n#END#\n";
constexpr const char* ERR_REPLY = "-ERR\n#END#\n";

// The fields of the commands that take them, by name, for the reasons of their refusals.
constexpr const char* ADD_FIELDS[] = {"client", "login", "ip",   "product",  "aggregation", "up",
                                      "down",   "nat",   "loginflag", "ap",  "hotspot",     "network"};
constexpr const char* DEL_FIELDS[] = {"client", "product"};
constexpr const char* MOD_FIELDS[] = {"client", "old product", "new product", "aggregation", "up", "down"};
constexpr const char* SHOW_FIELDS[] = {"client", "product"};

bool all_digits(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}

// What is wrong with one field of a command that did not match its pattern: "" when it has the
// field's form.
std::string field_fault(const char* command, const char* name, const std::string& value) {
    const std::string field = std::string("field ") + name + " of " + command;
    if (strcmp(name, "login") == 0) {
        static const char* const re = "^[a-z0-9A-Z]+[.A-Za-z0-9_-]*[A-Za-z0-9]+$";
        if (strmatch(value.c_str(), re)) return "";
        return field + " is malformed: " + value +
               " (2 to 99 letters, digits, '.', '_' or '-', the first and the last a letter or a digit).";
    }
    if (strcmp(name, "ip") == 0) {
        static const char* const octet = "([0-9]|([1-9][0-9])|(1?[0-9][0-9])|(2[0-4][0-9])|(25[0-4]))";
        static const std::string re = std::string("^") + octet + "\\." + octet + "\\." + octet + "\\." + octet + "$";
        if (strmatch(value.c_str(), re.c_str())) return "";
        return field + " is not a dotted IPv4 address with octets 0 to 254: " + value + ".";
    }
    if (strcmp(name, "nat") == 0 || strcmp(name, "loginflag") == 0) {
        if (value == "0" || value == "1") return "";
        return field + " must be 0 or 1: " + value + ".";
    }
    if (all_digits(value)) return "";
    return field + " is not a number of decimal digits: " + value + ".";
}

// Why a line that no pattern matched was not understood.
std::string syntax_reason(const char* line) {
    const std::string l(line);
    if (l.empty()) return "the line is empty.";
    if (l.front() == ' ' || l.back() == ' ' || l.find("  ") != std::string::npos)
        return "words must be separated by single blanks, with none at the start or the end.";
    std::vector<std::string> w;
    for (size_t p = 0; p <= l.size();) {
        size_t e = l.find(' ', p);
        if (e == std::string::npos) e = l.size();
        w.push_back(l.substr(p, e - p));
        p = e + 1;
    }
    struct Fields {
        const char* command;
        const char* const* names;
        size_t count;
    };
    const Fields with_fields[] = {{"add", ADD_FIELDS, std::size(ADD_FIELDS)},
                                  {"del", DEL_FIELDS, std::size(DEL_FIELDS)},
                                  {"mod", MOD_FIELDS, std::size(MOD_FIELDS)}};
    for (const Fields& f : with_fields) {
        if (w[0] != f.command) continue;
        if (w.size() - 1 != f.count)
            return std::string(f.command) + " takes " + std::to_string(f.count) + " fields, the line has " +
                   std::to_string(w.size() - 1) + ".";
        for (size_t i = 0; i < f.count; ++i) {
            std::string fault = field_fault(f.command, f.names[i], w[i + 1]);
            if (!fault.empty()) return fault;
        }
        return std::string("the line does not have the form of ") + f.command + ".";
    }
    if ((w[0] == "sh" || w[0] == "show") && w.size() == 2 && all_digits(w[1]))
        return w[0] + " takes a client and a product, or nothing.";
    if ((w[0] == "sh" || w[0] == "show") && w.size() == 3 && (all_digits(w[1]) || all_digits(w[2]))) {
        for (size_t i = 0; i < 2; ++i) {
            std::string fault = field_fault(w[0].c_str(), SHOW_FIELDS[i], w[i + 1]);
            if (!fault.empty()) return fault;
        }
    }
    std::string lower = l;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower != l) {
        for (const Pattern& p : patterns)
            for (const char* lit : p.literals)
                if (lit != nullptr && lower == lit) return "commands are written in lower case.";
    }
    const std::string shown = w[0] == "sh" || w[0] == "show" ? (w.size() > 1 ? w[0] + " " + w[1] : w[0]) : w[0];
    return "unknown command: " + shown + ".";
}

// Why a recognised line with a number beyond the signed 32-bit range was refused.
std::string range_reason(const char* command, const char* const* names, const CommandArray& w, int first, int n) {
    int v;
    for (int i = 0; i < n; ++i)
        if (!command_number(w.word[first + i], &v))
            return std::string("field ") + names[i] + " of " + command + " does not fit a signed 32-bit number: " +
                   w.word[first + i] + ".";
    return std::string("a field of ") + command + " does not fit a signed 32-bit number.";
}

// The table's own reason for a refusal, or a general one when it logged none.
std::string table_reason() {
    std::string why = ut_take_refusal();
    return why.empty() ? "the client table refused it (the log says why)." : why;
}

// Converts words[first..first+n-1]; false when one of them does not fit an int.
bool numbers(const CommandArray& w, int first, int n, int* out) {
    for (int i = 0; i < n; ++i)
        if (!command_number(w.word[first + i], &out[i])) return false;
    return true;
}

// The reason of a show that found no record.
std::string not_in_table(int client, int product) {
    return "no such client: client " + std::to_string(client) + " with product " + std::to_string(product) +
           " is not in the table.";
}

// A change of the table (del, mod, prefix, unprefix) with the numbers of words 1..count: "+OK",
// or "-ERR" with the session's reason (the table's, or the field that does not fit); true when
// done.
template <class Change>
bool table_change(Transport& t, const CommandArray& w, int* n, const char* command, const char* const* fields,
                  int count, Change change) {
    const bool parsed = numbers(w, 1, count, n);
    ut_take_refusal();
    const int r = parsed ? change() : 0;
    if (!r) set_refusal(t, parsed ? table_reason() : range_reason(command, fields, w, 1, count));
    t.puts(r ? OK_REPLY : ERR_REPLY);
    return r != 0;
}

// The kind a command is counted under in the metrics.
MetricCommand metric_kind(int code) {
    switch (code) {
    case CMD_HELP:
        return MetricCommand::Help;
    case CMD_VERSION:
        return MetricCommand::Version;
    case CMD_ADD:
        return MetricCommand::Add;
    case CMD_DEL:
        return MetricCommand::Del;
    case CMD_MOD:
        return MetricCommand::Mod;
    case CMD_SHOW_ALL:
        return MetricCommand::Show;
    case CMD_SHOW_ONE:
        return MetricCommand::ShowClient;
    case CMD_INFO:
        return MetricCommand::Info;
    case CMD_SHOW_CONFIG:
        return MetricCommand::ShowConfig;
    case CMD_SHOW_CURCLIENTS:
        return MetricCommand::ShowCurclients;
    case CMD_SHOW_STATISTICS:
        return MetricCommand::ShowStatistics;
    case CMD_PING:
        return MetricCommand::Ping;
    case CMD_SHOW_MAXCLIENTS:
        return MetricCommand::ShowMaxclients;
    case CMD_QUIT:
        return MetricCommand::Quit;
    case CMD_SHOW_WHY:
        return MetricCommand::Why;
    case CMD_PREFIX:
        return MetricCommand::Prefix;
    case CMD_UNPREFIX:
        return MetricCommand::Unprefix;
    case CMD_SHOW_PREFIXES:
    case CMD_SHOW_PREFIXES_ONE:
        return MetricCommand::ShowPrefixes;
    default:
        return MetricCommand::Unknown;
    }
}

}  // namespace

void set_refusal(const Transport& t, std::string reason) {
    // One line whatever the refused line held.
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    LastRefusal& r = last_refusal();
    r.session = &t;
    r.reason = std::move(reason);
}

int command_number(const char* word, int* out) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(word, &end, 10);
    if (end == word || *end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
    *out = static_cast<int>(v);
    return 1;
}

void load_command_array(const char* command, CommandArray* words) {
    int slot = 0;
    const char* p = command;
    while (*p != '\0' && slot < CMD_WORDS) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char* e = p;
        while (*e != '\0' && *e != ' ') ++e;
        size_t n = static_cast<size_t>(e - p);
        if (n >= CMD_WORD_SIZE) n = CMD_WORD_SIZE - 1;
        memcpy(words->word[slot], p, n);
        words->word[slot][n] = '\0';
        ++slot;
        p = e;
    }
}

int parse_command(const char* command, CommandArray* words) {
    const CompiledPatterns& c = compiled();
    int code = CMD_UNKNOWN;
    for (int i = 0; i < PATTERN_COUNT; ++i) {
        if (strncmp(command, patterns[i].prefix, strlen(patterns[i].prefix)) != 0) continue;
        if (c.match(i, command)) {
            code = patterns[i].code;
            break;
        }
    }
    switch (code) {
    case CMD_HELP:
    case CMD_VERSION:
        break;
    case CMD_ADD:
        syslog_msg(LOG_TYPE_DEBUG, command);
        load_command_array(command, words);
        break;
    case CMD_DEL:
    case CMD_MOD:
    case CMD_SHOW_ONE:
    case CMD_INFO:
    case CMD_PREFIX:
    case CMD_UNPREFIX:
    case CMD_SHOW_PREFIXES_ONE:
        load_command_array(command, words);
        syslog_msg(LOG_TYPE_DEBUG, words->word[0]);
        break;
    case CMD_QUIT:
        syslog_msg(LOG_TYPE_DEBUG, "Quit connection");
        break;
    case CMD_UNKNOWN:
        syslog_msg(LOG_TYPE_DEBUG, "Bad command");
        break;
    default:
        syslog_msg(LOG_TYPE_DEBUG, command);
        break;
    }
    return code;
}

void process_refused_line(Transport& t) {
    syslog_msg(LOG_TYPE_DEBUG, "Bad command");
    set_refusal(t, "the line is longer than 255 characters or holds a NUL byte; nothing of it was carried out.");
    t.puts(ERR_REPLY);
    metrics_command(MetricCommand::Unknown, false);
}

int process_command(const char* buffer, Transport& t, const ControlContext& ctx) {
    // The words of one line, on the session's stack: no word is longer than the line.
    CommandArray words_buf;
    CommandArray* words = &words_buf;
    for (auto& word : words->word) word[0] = '\0';
    // The reports that fill out (settings and counts) write a few short lines, whatever the
    // table's size, so a fixed buffer serves them; the others write through the transport.
    char out[2048];
    out[0] = '\0';
    const CommandArray& w = *words;
    int n[12];
    int result = 0;

    // Every reply but the refusals is "+OK"; a refusal clears ok.
    bool ok = true;
    const int code = parse_command(buffer, words);
    switch (code) {
    case CMD_HELP:
        t.puts(HELP_REPLY);
        break;
    case CMD_VERSION: {
        char reply[64];
        snprintf(reply, sizeof reply, "+OK\n%s\n#END#\n", TRELK_VERSION);
        t.puts(reply);
        break;
    }
    case CMD_ADD: {
        // Words 1, 4..12 are numbers; 2 (login) and 3 (address) are text.
        bool parsed = command_number(w.word[1], &n[0]) && numbers(w, 4, 9, &n[3]);
        ut_take_refusal();
        int r = parsed ? ctx.table.ut_add(n[0], w.word[2], w.word[3], n[3], n[4], n[5], n[6], n[7], n[8], n[9],
                                          n[10], n[11])
                       : 0;
        if (!r) {
            const char* const numbered[] = {"client", "product", "aggregation", "up",      "down",
                                            "nat",    "loginflag", "ap",        "hotspot", "network"};
            if (!command_number(w.word[1], &n[0]))
                set_refusal(t, range_reason("add", numbered, w, 1, 1));
            else
                set_refusal(t, parsed ? table_reason() : range_reason("add", numbered + 1, w, 4, 9));
        }
        t.puts(r ? OK_REPLY : ERR_REPLY);
        ok = r != 0;
        break;
    }
    case CMD_DEL:
        ok = table_change(t, w, n, "del", DEL_FIELDS, 2, [&] { return ctx.table.ut_del(n[0], n[1]); });
        break;
    case CMD_MOD:
        ok = table_change(t, w, n, "mod", MOD_FIELDS, 6,
                          [&] { return ctx.table.ut_mod(n[0], n[1], n[2], n[3], n[4], n[5]); });
        break;
    case CMD_PREFIX:
        ok = table_change(t, w, n, "prefix", DEL_FIELDS, 2,
                          [&] { return ctx.table.ut_prefix(n[0], n[1], w.word[3]); });
        break;
    case CMD_UNPREFIX:
        ok = table_change(t, w, n, "unprefix", DEL_FIELDS, 2,
                          [&] { return ctx.table.ut_unprefix(n[0], n[1], w.word[3]); });
        break;
    case CMD_SHOW_PREFIXES:
        showprefixes(ctx.table, t);
        break;
    case CMD_SHOW_PREFIXES_ONE: {
        const bool parsed = numbers(w, 2, 2, n);
        int r = parsed ? showprefixes(ctx.table, n[0], n[1], t) : 0;
        if (!r) {
            set_refusal(t, parsed ? not_in_table(n[0], n[1]) : range_reason("sh prefixes", DEL_FIELDS, w, 2, 2));
            t.puts(ERR_REPLY);
        }
        ok = r != 0;
        break;
    }
    case CMD_SHOW_ALL:
        showusers(ctx.table, t);
        break;
    case CMD_SHOW_ONE: {
        const bool parsed = numbers(w, 1, 2, n);
        int r = parsed ? showuser(ctx.table, n[0], n[1], t) : 0;
        if (!r) {
            set_refusal(t, parsed ? not_in_table(n[0], n[1]) : range_reason("show", SHOW_FIELDS, w, 1, 2));
            t.puts(ERR_REPLY);
        }
        ok = r != 0;
        break;
    }
    case CMD_INFO:
        infousers(ctx.table, t);
        break;
    case CMD_SHOW_CONFIG:
        showconfig(ctx.table, *ctx.settings.get(), out, sizeof out);
        t.puts(out);
        break;
    case CMD_SHOW_CURCLIENTS:
        showcurclients(ctx.table, out, sizeof out);
        t.puts(out);
        break;
    case CMD_SHOW_STATISTICS:
        showstatistics(ctx.table, t);
        break;
    case CMD_PING:
        t.puts("+OK\npong\n#END#\n");
        break;
    case CMD_SHOW_MAXCLIENTS:
        showmaxclients(ctx.table, out, sizeof out);
        t.puts(out);
        break;
    case CMD_QUIT:
        t.puts("+OK\nGood bye\n#END#\n");
        result = 1;
        break;
    case CMD_SHOW_WHY: {
        const std::string* why = session_refusal(t);
        t.puts(why == nullptr ? OK_REPLY : ("+OK\n" + *why + "\n#END#\n").c_str());
        break;
    }
    default:
        set_refusal(t, syntax_reason(buffer));
        t.puts(UNKNOWN_REPLY);
        ok = false;
        break;
    }
    metrics_command(metric_kind(code), ok);
    return result;
}

}  // namespace trelk
