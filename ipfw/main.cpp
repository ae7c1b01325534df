// The interpreter's front end: the two entry points, word splitting, the option scanner, the
// dispatcher, the kernel channel and the keyword matchers. Complaints are ipfw_fatal
// exceptions; only ipfw_exec and ipfw_counter catch them (see ipfw_int.h).
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "core/misc.h"
#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace trelk {

int do_pipe;
int use_set;
int do_force;
int do_quiet;
int test_only;

void ipfw_reset_flags() {
    do_pipe = use_set = do_force = do_quiet = test_only = 0;
    altq_forget();
}

// ---------------------------------------------------------------------------------------------
// Complaints.

namespace {

constexpr int kMaxWords = 32;  // word vector slots, the line's first word included
constexpr int kWordBuf = 48;   // bytes per word buffer, the terminating NUL included

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// One write per line, so a complaint is never interleaved with another writer's output.
void write_line(const std::string& text) {
    std::string line = std::string(ipfw_progname()) + ": " + text + "\n";
    fflush(stdout);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace

const char* ipfw_progname() {
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "ipfw";
}

void ipfw_errx(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw ipfw_fatal{status, std::move(msg)};
}

void ipfw_err(int status, const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    msg += ": ";
    msg += strerror(saved);
    throw ipfw_fatal{status, std::move(msg)};
}

void ipfw_exit(int status) { throw ipfw_fatal{status, std::string(), true}; }

void ipfw_warnx(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    write_line(msg);
}

void ipfw_warn(const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    msg += ": ";
    msg += strerror(saved);
    write_line(msg);
    errno = saved;
}

// ---------------------------------------------------------------------------------------------
// Keyword matchers.

int match_token(const _s_x* table, const char* string) {
    size_t i = strlen(string);
    if (i == 0) return -1;
    for (const _s_x* pt = table; pt->s != nullptr; pt++)
        if (strlen(pt->s) == i && memcmp(string, pt->s, i) == 0) return pt->x;
    return -1;
}

const char* match_value(const _s_x* p, int value) {
    for (; p->s != nullptr; p++)
        if (p->x == value) return p->s;
    return nullptr;
}

int _substrcmp(const char* str1, const char* str2) {
    if (strncmp(str1, str2, strlen(str1)) != 0) return 1;
    if (strlen(str1) != strlen(str2)) ipfw_warnx("DEPRECATED: '%s' matched '%s' as a sub-string", str1, str2);
    return 0;
}

int _substrcmp2(const char* str1, const char* str2, const char* str3) {
    if (strncmp(str1, str2, strlen(str2)) != 0) return 1;
    if (strcmp(str1, str3) != 0) ipfw_warnx("DEPRECATED: '%s' matched '%s'", str1, str3);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Kernel channel.

int do_cmd(int optname, void* optval, uintptr_t optlen) {
    if (test_only) {
        // Nothing reaches the kernel and nothing is written into optval; a read answers
        // "no bytes", so a reader never mistakes its untouched buffer for a full answer.
        if (ipfw_option_is_get(optname) && optlen != 0) *reinterpret_cast<socklen_t*>(optlen) = 0;
        return 0;
    }
    KernelChannel& k = platform_kernel();
    if (ipfw_option_is_get(optname)) return k.get(optname, optval, reinterpret_cast<socklen_t*>(optlen));
    return k.set(optname, optval, static_cast<size_t>(optlen));
}

int ipfw_sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    return platform_kernel().sysctl(name, oldp, oldlenp, newp, newlen);
}

// An unsigned number as a 32-bit strtoul reads it: base prefix by strtoul's rules, saturating
// at 2^32-1, *end behind the digits used.
uint32_t ipfw_strtoul(const char* s, char** end, int base) {
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool neg = *p == '-';
    errno = 0;
    unsigned long long v = strtoull(s, end, base);
    if (errno == ERANGE) return UINT32_MAX;
    if (neg) {
        // strtoul negates in its own width: "-5" is 2^32-5, a magnitude past 2^32-1 saturates.
        unsigned long long magnitude = 0ULL - v;
        if (magnitude > UINT32_MAX) return UINT32_MAX;
        return 0u - static_cast<uint32_t>(magnitude);
    }
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

int lookup_host(char* host, struct in_addr* ipaddr) {
    if (inet_aton(host, ipaddr)) return 0;
    struct hostent* he = gethostbyname(host);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) return -1;
    memcpy(ipaddr, he->h_addr_list[0], sizeof *ipaddr);
    return 0;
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
ScanResult scan_options(int ac, char** av, int* first, int* do_acct) {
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
                do_force = 1;
                break;
            case 'h':
                return ScanResult::refused;  // there is no help text
            case 'n':
                test_only = 1;
                break;
            case 'q':
                do_quiet = 1;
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

}  // namespace

int ipfw_main(int oldac, char** oldav, counter_request* req) {
    // A set prefix speaks for its own line only.
    use_set = 0;
    if (oldac == 0) return 1;

    ArgsOwner owner;
    if (oldac == 1)
        build_from_one(oldav[0], owner);
    else
        build_from_many(oldac, oldav, owner);
    if (owner.ac == 0) return 1;

    int ac = owner.ac;
    char** av = owner.av;

    if (!do_force && !isatty(STDIN_FILENO)) do_force = 1;

    int do_acct = 0;
    int first = 0;
    if (scan_options(ac, av, &first, &do_acct) == ScanResult::refused) return 1;
    ac -= first;
    av += first;
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "bad arguments, for usage summary ``ipfw''");

    if (ac > 1 && begins_with_digit(av[0])) std::swap(av[0], av[1]);

    do_pipe = 0;
    if (prefix_of(av[0], "pipe")) {
        do_pipe = 1;
    } else if (_substrcmp(av[0], "queue") == 0) {
        do_pipe = 2;
    } else if (prefix_of(av[0], "set") && ac > 1 && begins_with_digit(av[1])) {
        int set;
        if (!parse_set_number(av[1], &set)) ipfw_errx(EX_IPFW_DATAERR, "invalid set number %s\n", av[1]);
        ac -= 2;
        av += 2;
        use_set = set + 1;
    }

    if (do_pipe) {
        ac--;
        av++;
    }
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "missing command");

    if (do_pipe && ac > 1 && begins_with_digit(av[0])) std::swap(av[0], av[1]);

    bool try_next = false;
    if (!use_set && _substrcmp(av[0], "add") == 0)
        add(ac, av);
    else if (!use_set && do_pipe && _substrcmp(av[0], "config") == 0)
        config_pipe(ac, av);
    else if (!use_set && _substrcmp(av[0], "set") == 0)
        sets_handler(ac, av);
    else if (!use_set && _substrcmp(av[0], "table") == 0)
        table_handler(ac, av);
    else if (!use_set && _substrcmp(av[0], "enable") == 0)
        sysctl_handler(ac, av, 1);
    else if (!use_set && _substrcmp(av[0], "disable") == 0)
        sysctl_handler(ac, av, 0);
    else
        try_next = true;

    if (try_next) {
        if (_substrcmp(av[0], "delete") == 0)
            delete_handler(ac, av);
        else if (_substrcmp(av[0], "flush") == 0)
            flush(do_force);
        else if (_substrcmp(av[0], "zero") == 0)
            zero(ac, av, IP_FW_ZERO);
        else if (_substrcmp(av[0], "resetlog") == 0)
            zero(ac, av, IP_FW_RESETLOG);
        else if (_substrcmp(av[0], "print") == 0 || _substrcmp(av[0], "list") == 0)
            list(ac, av, do_acct, req);
        else if (_substrcmp(av[0], "show") == 0)
            list(ac, av, 1, req);
        else
            ipfw_errx(EX_IPFW_USAGE, "bad command `%s'", av[0]);
    }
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
            write_line(f.message);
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
        write_line(e.what());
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
        return ipfw_main(ac - 1, words->av + 1, req);
    });
}

// The readouts by range take their numbers as values, not as words of a line.
int range_readout(int lo, int hi, bool take, bool remove, std::vector<ipfw_rule_count>* out) {
    if (out == nullptr) return 1;
    out->clear();
    return guarded([&]() -> int {
        if (lo < 0 || hi > 65535 || lo > hi) ipfw_errx(EX_IPFW_DATAERR, "invalid rule range %d-%d", lo, hi);
        range_counters(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), take, remove, out);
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

}  // namespace trelk
