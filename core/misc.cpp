#include "core/misc.h"

#include <regex.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<bool> log_stderr{false};
std::atomic<log_sink> sink{nullptr};
std::atomic<bool> log_syslog{true};
std::atomic<int> log_options{-1};  // the options the log is open with; -1 before it is
}  // namespace

void log_set_stderr(bool on) { log_stderr = on; }

void log_set_sink(log_sink s) { sink = s; }

void log_set_syslog(bool on) { log_syslog = on; }

void syslog_msg(int type, const char* msg) {
    int level;
    const char* tag;
    switch (type) {
    case LOG_TYPE_ERR:
        level = LOG_ERR;
        tag = "ERR";
        break;
    case LOG_TYPE_INF:
        level = LOG_INFO;
        tag = "INF";
        break;
    case LOG_TYPE_FW:
        level = LOG_INFO;
        tag = "FW";
        break;
    case LOG_TYPE_DEBUG:
        level = LOG_DEBUG;
        tag = "DEBUG";
        break;
    case LOG_TYPE_WRN:
        level = LOG_WARNING;
        tag = "WRN";
        break;
    default:
        return;
    }
    if (msg == nullptr) msg = "";
    if (log_sink s = sink.load()) s(type, msg);
    // With the log mirrored on standard error the entry is already visible, so the console
    // fallback (which would spray the machine's console when no logger listens) is not used.
    if (log_syslog) {
        // The log is opened once and kept open: the C library serialises entries under its
        // own lock and reconnects when the logger restarts, so an open and close around every
        // entry would buy nothing but a socket, a connect and a close each time. It is opened
        // again only when the console fallback changes.
        int options = log_stderr ? 0 : LOG_CONS;
        if (log_options.exchange(options) != options) openlog("trelk", options, LOG_DAEMON);
        syslog(level, "[%s] %s", tag, msg);
    }
    if (log_stderr) {
        // One write(2) per entry: entries from concurrent threads never cut into one another,
        // and no stdio lock is shared between the threads.
        char line[2048];
        int n = snprintf(line, sizeof line, "[%s] %s\n", tag, msg);
        if (n > 0) {
            size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
            line[len - 1] = '\n';
            ssize_t w = write(2, line, len);
            (void)w;
        }
    }
}

void syslog_fmt(int type, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog_msg(type, buf);
}

void sysexec(const char* command, char* output, size_t outsize) {
    FILE* p = popen(command, "r");
    if (p == nullptr) {
        syslog_msg(LOG_TYPE_ERR, "Can not run system command.");
        return;
    }
    char piece[1024];
    size_t used = output != nullptr && outsize > 0 ? strnlen(output, outsize - 1) : 0;
    while (fgets(piece, sizeof piece, p) != nullptr) {
        if (output == nullptr || outsize == 0) continue;
        // What does not fit is read and dropped, so the command never blocks on a full pipe.
        size_t n = strlen(piece);
        size_t room = outsize - 1 - used;
        if (n > room) n = room;
        memcpy(output + used, piece, n);
        used += n;
        output[used] = '\0';
    }
    pclose(p);
}

void trim(char* str) {
    // Works in place, so a text of any length keeps all of its inner characters.
    if (str == nullptr) return;
    const char* b = str;
    while (*b == ' ' || *b == '\t') ++b;
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\t')) --n;
    memmove(str, b, n);
    str[n] = '\0';
}

int strpos(const char* where, const char* what) {
    const char* p = strstr(where, what);
    return p == nullptr ? -1 : static_cast<int>(p - where);
}

namespace {
int regex_test(const char* string, const char* pattern, int flags) {
    regex_t re;
    if (regcomp(&re, pattern, flags | REG_EXTENDED | REG_NOSUB) != 0) return 0;
    int r = regexec(&re, string, 0, nullptr, 0);
    regfree(&re);
    return r == 0 ? 1 : 0;
}
}  // namespace

int strmatch(const char* string, const char* pattern) { return regex_test(string, pattern, 0); }

int strimatch(const char* string, const char* pattern) { return regex_test(string, pattern, REG_ICASE); }
