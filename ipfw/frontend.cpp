// The interpreter's front end: the entry points, word splitting, the option scanner, the
// mode and the dispatcher. Each call gets an ipfw_ctx of its own, made here and handed down to
// the handlers. Complaints are ipfw_fatal exceptions; only the entry points catch them (see
// ipfw_int.h).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics.h"
#include "core/log.h"
#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/records.h"

namespace trelk {

namespace {

constexpr int kMaxWords = 32;  // word vector slots, the line's first word included
constexpr int kWordBuf = 48;   // bytes per word buffer, the terminating NUL included

// The option flags that the lines run so far have given: the one thing a call leaves to the
// next. They are settings of the process, not of a line (the option flags are never cleared):
// after one line with -q, -f or -n every later line runs as
// if it had given it too (tests/ipfw/maint_test.cpp holds this for -q and -n), and standard
// input, once found not to be a terminal, stands for -f from then on. Only call_context reads
// and writes them.
ipfw_options process_options;

// The context of one call: seeded with the option flags the process holds, and whatever its
// line adds to them is kept for the process when the call ends, however it ends.
class call_context {
public:
    call_context() { ctx.opt = process_options; }
    ~call_context() { process_options = ctx.opt; }
    call_context(const call_context&) = delete;
    call_context& operator=(const call_context&) = delete;

    ipfw_ctx ctx;
};

}  // namespace

void ipfw_reset_flags() {
    process_options = ipfw_options{};
    altq_forget();
}

// ---------------------------------------------------------------------------------------------
// Dispatcher.

void free_args(int ac, char** av) {
    for (int i = 0; i < ac; i++) delete[] av[i];
    delete[] av;
}

namespace {

// Owns the private word copy as it was built, whatever the scanning does to ac and av.
struct ArgsOwner {
    int ac = 0;
    char** av = nullptr;
    ~ArgsOwner() {
        if (av != nullptr) free_args(ac, av);
    }
};

char* dup_word(const char* s, size_t n) {
    char* w = new char[n + 1];
    memcpy(w, s, n);
    w[n] = '\0';
    return w;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r'; }

// A single word is read as a whole command line: comment cut, white space squeezed, then cut
// into words.
void build_from_one(const char* line, ArgsOwner& out) {
    std::string s(line);
    size_t hash = s.find('#');
    if (hash != std::string::npos) s.erase(hash);
    std::string t;
    size_t i = 0;
    while (i < s.size() && is_ws(s[i])) i++;
    for (; i < s.size(); i++) {
        char c = s[i];
        if (is_ws(c)) {
            // Keep the first blank of a run, and none after a comma.
            if (!t.empty() && (is_ws(t.back()) || t.back() == ',')) continue;
            t.push_back(c);
        } else {
            t.push_back(c);
        }
    }
    if (!t.empty() && (is_ws(t.back()) || t.back() == ',')) t.pop_back();
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t j = 0; j <= t.size(); j++) {
        if (j == t.size() || is_ws(t[j])) {
            if (j > start) words.push_back(t.substr(start, j - start));
            start = j + 1;
        }
    }
    if (words.empty()) return;
    out.av = new char*[words.size()]();
    for (const std::string& w : words) {
        out.av[out.ac] = dup_word(w.data(), w.size());
        out.ac++;
    }
}

// Several words: a word ending in "," is joined to the next one.
void build_from_many(int oldac, char** oldav, ArgsOwner& out) {
    std::vector<std::string> words;
    std::string cur;
    bool joining = false;
    for (int i = 0; i < oldac; i++) {
        std::string w(oldav[i]);
        if (joining)
            cur += w;
        else
            cur = w;
        joining = !w.empty() && w.back() == ',' && i + 1 < oldac;
        if (!joining) words.push_back(cur);
    }
    out.av = new char*[words.size()]();
    for (const std::string& w : words) {
        out.av[out.ac] = dup_word(w.data(), w.size());
        out.ac++;
    }
}

constexpr const char* kOptString = "abcdefhnNqs:STtv";

enum class ScanResult { done, refused };

// POSIX getopt conventions over words 0..ac-1, starting afresh at every call. On return
// *first is the index of the first word that is not an option. The letters of the listing's
// formats (-b -c -d -e -N -S -s N -t -T -v) are accepted and change nothing: this listing
// prints nothing.
ScanResult scan_options(ipfw_options& opt, int ac, char** av, int* first, int* do_acct) {
    int idx = 0;
    while (idx < ac) {
        const char* w = av[idx];
        if (w[0] != '-' || w[1] == '\0') break;
        if (strcmp(w, "--") == 0) {
            idx++;
            break;
        }
        for (const char* p = w + 1; *p != '\0'; p++) {
            char c = *p;
            const char* spec = (c == ':') ? nullptr : strchr(kOptString, c);
            if (spec == nullptr) {
                ipfw_warnx("illegal option -- %c", c);
                return ScanResult::refused;
            }
            if (spec[1] == ':') {
                // The value is the rest of this word or the next word; either way it is used up.
                if (p[1] == '\0') {
                    if (idx + 1 >= ac) {
                        ipfw_warnx("option requires an argument -- %c", c);
                        return ScanResult::refused;
                    }
                    idx++;
                }
                break;
            }
            switch (c) {
            case 'a':
                *do_acct = 1;
                break;
            case 'f':
                opt.do_force = 1;
                break;
            case 'h':
                return ScanResult::refused;  // there is no help text
            case 'n':
                opt.test_only = 1;
                break;
            case 'q':
                opt.do_quiet = 1;
                break;
            default:
                break;
            }
        }
        idx++;
    }
    *first = idx;
    return ScanResult::done;
}

bool begins_with_digit(const char* w) { return isdigit(static_cast<unsigned char>(w[0])) != 0; }

bool prefix_of(const char* word, const char* keyword) { return strncmp(word, keyword, strlen(word)) == 0; }

// A set number of the set prefix: the whole word a decimal integer 0..31.
bool parse_set_number(const char* w, int* out) {
    if (*w == '\0') return false;
    long v = 0;
    for (const char* p = w; *p != '\0'; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        v = v * 10 + (*p - '0');
        if (v > 31) return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Drops the mode word or the set prefix at the front of the words and sets the call's mode or
// set from it; a number in front of a pipe or queue command goes behind the command word.
void choose_mode(ipfw_ctx& ctx, int& ac, char**& av) {
    if (prefix_of(av[0], "pipe")) {
        ctx.do_pipe = 1;
    } else if (_substrcmp(av[0], "queue") == 0) {
        ctx.do_pipe = 2;
    } else if (prefix_of(av[0], "set") && ac > 1 && begins_with_digit(av[1])) {
        int set;
        if (!parse_set_number(av[1], &set)) ipfw_errx(EX_IPFW_DATAERR, "invalid set number %s\n", av[1]);
        ac -= 2;
        av += 2;
        ctx.use_set = set + 1;
    }

    if (ctx.do_pipe) {
        ac--;
        av++;
    }
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "missing command");

    if (ctx.do_pipe && ac > 1 && begins_with_digit(av[0])) std::swap(av[0], av[1]);
}

// What the command word's handler is given.
struct command_call {
    const ipfw_ctx& ctx;
    int ac;
    char** av;
    int do_acct;
    counter_request* req;
};

struct command_row {
    const char* keyword;  // matched with _substrcmp: an abbreviation is taken, with its warning
    bool outside_set;     // tried only without a set prefix
    bool pipe_mode;       // tried only in pipe or queue mode
    void (*run)(const command_call& c);
};

// In the order they are tried: the first keyword the word matches wins, so "d" is "disable"
// and "s" is "set".
constexpr command_row commands[] = {
    {"add", true, false, [](const command_call& c) { add(c.ctx, c.ac, c.av); }},
    {"config", true, true, [](const command_call& c) { config_pipe(c.ctx, c.ac, c.av); }},
    {"set", true, false, [](const command_call& c) { sets_handler(c.ctx, c.ac, c.av); }},
    {"table", true, false, [](const command_call& c) { table_handler(c.ctx, c.ac, c.av); }},
    {"enable", true, false, [](const command_call& c) { sysctl_handler(c.ac, c.av, 1); }},
    {"disable", true, false, [](const command_call& c) { sysctl_handler(c.ac, c.av, 0); }},
    {"delete", false, false, [](const command_call& c) { delete_handler(c.ctx, c.ac, c.av); }},
    {"flush", false, false, [](const command_call& c) { flush(c.ctx); }},
    {"zero", false, false, [](const command_call& c) { zero(c.ctx, c.ac, c.av, IP_FW_ZERO); }},
    {"resetlog", false, false, [](const command_call& c) { zero(c.ctx, c.ac, c.av, IP_FW_RESETLOG); }},
    {"print", false, false, [](const command_call& c) { list(c.ctx, c.ac, c.av, c.do_acct, c.req); }},
    {"list", false, false, [](const command_call& c) { list(c.ctx, c.ac, c.av, c.do_acct, c.req); }},
    {"show", false, false, [](const command_call& c) { list(c.ctx, c.ac, c.av, 1, c.req); }},
};

void dispatch(const command_call& call) {
    for (const command_row& row : commands) {
        if (row.outside_set && call.ctx.use_set) continue;
        if (row.pipe_mode && !call.ctx.do_pipe) continue;
        if (_substrcmp(call.av[0], row.keyword) == 0) {
            row.run(call);
            return;
        }
    }
    ipfw_errx(EX_IPFW_USAGE, "bad command `%s'", call.av[0]);
}

}  // namespace

int ipfw_main(ipfw_ctx& ctx, int oldac, char** oldav, counter_request* req) {
    if (oldac == 0) return 1;

    ArgsOwner owner;
    if (oldac == 1)
        build_from_one(oldav[0], owner);
    else
        build_from_many(oldac, oldav, owner);
    if (owner.ac == 0) return 1;

    int ac = owner.ac;
    char** av = owner.av;

    if (!ctx.opt.do_force && !isatty(STDIN_FILENO)) ctx.opt.do_force = 1;

    int do_acct = 0;
    int first = 0;
    if (scan_options(ctx.opt, ac, av, &first, &do_acct) == ScanResult::refused) return 1;
    ac -= first;
    av += first;
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "bad arguments, for usage summary ``ipfw''");

    if (ac > 1 && begins_with_digit(av[0])) std::swap(av[0], av[1]);

    choose_mode(ctx, ac, av);
    dispatch(command_call{ctx, ac, av, do_acct, req});
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Entry points.

namespace {

// Runs f at the interpreter's boundary: a complaint it throws is written to standard error,
// logged as an ERR entry and answered with its status; nothing it does ends the daemon.
template <class F>
int guarded(F body) {
    try {
        return body();
    } catch (const ipfw_fatal& f) {
        if (!f.silent) {
            ipfw_write_complaint(f.message);
            std::string logged = std::string(ipfw_progname()) + ": " + f.message;
            while (!logged.empty() && logged.back() == '\n') logged.pop_back();
            syslog_msg(LOG_TYPE_ERR, logged.c_str());
        }
        return f.status;
    } catch (const std::bad_alloc&) {
        syslog_msg(LOG_TYPE_ERR, "Can't allocate memory for ipfw command.");
        return 1;
    } catch (const std::exception& e) {
        // Nothing a line or the kernel does may end the daemon; report and refuse the line.
        std::string logged = std::string(ipfw_progname()) + ": " + e.what();
        ipfw_write_complaint(e.what());
        syslog_msg(LOG_TYPE_ERR, logged.c_str());
        return 1;
    }
}

// Splits `line` in place at single spaces into the fixed word vector and runs it. Words are
// copied into their own 48-byte buffers, so a line that does not fit them is refused before
// anything runs. `req` (or null) goes to the listing; its answer is cleared first.
int interpret_line(char* line, counter_request* req) {
    if (req != nullptr) req->stored = false;
    return guarded([&]() -> int {
        struct Words {
            char* av[kMaxWords] = {};
            char buf[kMaxWords][kWordBuf] = {};
        };
        auto words = std::make_unique<Words>();
        int ac = 0;
        char* p = line;
        while (p != nullptr) {
            char* w = strsep(&p, " ");
            // Empty words (doubled, leading or trailing blanks) carry nothing; skip them.
            if (*w == '\0') continue;
            if (ac == kMaxWords) ipfw_errx(EX_IPFW_USAGE, "too many words (max %d)", kMaxWords);
            size_t n = strlen(w);
            if (n > kWordBuf - 1) ipfw_errx(EX_IPFW_USAGE, "word too long (max %d chars)", kWordBuf - 1);
            memcpy(words->buf[ac], w, n);
            words->av[ac] = words->buf[ac];
            ac++;
        }
        if (ac == 0) return 1;
        call_context call;
        return ipfw_main(call.ctx, ac - 1, words->av + 1, req);
    });
}

// The readouts by range take their numbers as values, not as words of a line.
int range_readout(int lo, int hi, bool take, bool remove, std::vector<ipfw_rule_count>* out) {
    if (out == nullptr) return 1;
    out->clear();
    return guarded([&]() -> int {
        if (lo < 0 || hi > 65535 || lo > hi) ipfw_errx(EX_IPFW_DATAERR, "invalid rule range %d-%d", lo, hi);
        call_context call;
        range_counters(call.ctx, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), take, remove, out);
        return 0;
    });
}

int pipes_readout(std::vector<ipfw_pipe_info>* out, uint32_t lo, uint32_t hi) {
    if (out == nullptr) return 1;
    out->clear();
    return guarded([&]() -> int {
        call_context call;
        pipe_readout(call.ctx, out, lo, hi);
        return 0;
    });
}

// Every line is counted, with whether it failed, for the daemon's metrics.
int run_line(char* line, counter_request* req) {
    int status = interpret_line(line, req);
    metrics_firewall_line(status);
    return status;
}

}  // namespace

int ipfw_exec(char* line) {
    if (line == nullptr) return 1;
    return run_line(line, nullptr);
}

int ipfw_exec_counter(char* line, uint64_t* data, bool* stored) {
    if (line == nullptr) return 1;
    counter_request req;
    req.data = data;
    int rc = run_line(line, &req);
    if (stored != nullptr) *stored = req.stored;
    return rc;
}

int ipfw_counter(int rulenum, uint64_t* data) {
    char line[128] = {};
    snprintf(line, sizeof line, "ipfw show %d", rulenum);
    // The accounting pass reads two counters per client: asking the kernel for the one rule
    // keeps a pass from costing the square of the rule count.
    counter_request req;
    req.data = data;
    req.ranged = true;
    return run_line(line, &req);
}

int ipfw_take_counters(int lo, int hi, bool remove, std::vector<ipfw_rule_count>* out) {
    return range_readout(lo, hi, true, remove, out);
}

int ipfw_read_counters(int lo, int hi, std::vector<ipfw_rule_count>* out) {
    return range_readout(lo, hi, false, false, out);
}

int ipfw_read_pipes(std::vector<ipfw_pipe_info>* out) { return pipes_readout(out, 1, 0); }

int ipfw_read_pipes(int lo, int hi, std::vector<ipfw_pipe_info>* out) {
    if (lo < 0 || hi < lo) return 65;
    return pipes_readout(out, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
}

}  // namespace trelk
