#include "control/command.h"

#include <regex.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/reports.h"
#include "core/metrics.h"
#include "core/log.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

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

// Converts words[first..first+n-1]; false when one of them does not fit an int.
bool numbers(const CommandArray& w, int first, int n, int* out) {
    for (int i = 0; i < n; ++i)
        if (!command_number(w.word[first + i], &out[i])) return false;
    return true;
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
    default:
        return MetricCommand::Unknown;
    }
}

}  // namespace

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
        int r = parsed ? ctx.table.ut_add(n[0], w.word[2], w.word[3], n[3], n[4], n[5], n[6], n[7], n[8], n[9],
                                          n[10], n[11])
                       : 0;
        t.puts(r ? OK_REPLY : ERR_REPLY);
        ok = r != 0;
        break;
    }
    case CMD_DEL: {
        int r = numbers(w, 1, 2, n) ? ctx.table.ut_del(n[0], n[1]) : 0;
        t.puts(r ? OK_REPLY : ERR_REPLY);
        ok = r != 0;
        break;
    }
    case CMD_MOD: {
        int r = numbers(w, 1, 6, n) ? ctx.table.ut_mod(n[0], n[1], n[2], n[3], n[4], n[5]) : 0;
        t.puts(r ? OK_REPLY : ERR_REPLY);
        ok = r != 0;
        break;
    }
    case CMD_SHOW_ALL:
        showusers(ctx.table, t);
        break;
    case CMD_SHOW_ONE: {
        int r = numbers(w, 1, 2, n) ? showuser(ctx.table, n[0], n[1], t) : 0;
        if (!r) t.puts(ERR_REPLY);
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
    default:
        t.puts(UNKNOWN_REPLY);
        ok = false;
        break;
    }
    metrics_command(metric_kind(code), ok);
    return result;
}

}  // namespace trelk
