/*
 * Writes each entry to the system log and, while log_stderr is set, to standard error too;
 * syslog_fmt builds its text first and passes it to syslog_msg.
 */
#include "daemon/misc.h"

#include <regex.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<bool> log_stderr{false};
}

void log_set_stderr(bool on) { log_stderr = on; }

void syslog_msg(int type, const char* msg) {
    int level;
    const char* tag;
    switch (type) {
        case LOG_TYPE_ERR: level = LOG_ERR; tag = "ERR"; break;
        case LOG_TYPE_INF: level = LOG_INFO; tag = "INF"; break;
        case LOG_TYPE_FW: level = LOG_INFO; tag = "FW"; break;
        case LOG_TYPE_DEBUG: level = LOG_DEBUG; tag = "DEBUG"; break;
        default: return;
    }
    if (msg == nullptr) msg = "";
    openlog("trelk", LOG_CONS, LOG_DAEMON);
    // The message is an argument, not the format, so a percent sign in it is logged literally.
    syslog(level, "[%s] %s", tag, msg);
    closelog();
    if (log_stderr) {
        // One write per entry keeps concurrent entries whole on the terminal.
        char line[2048];
        int n = snprintf(line, sizeof line, "[%s] %s\n", tag, msg);
        if (n > 0) {
            size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
            // A cut entry has lost its newline: with n = 3000, len is 2047 and line[2046] is
            // overwritten with one.
            if (len == sizeof line - 1) line[len - 1] = '\n';
            fwrite(line, 1, len, stderr);
            fflush(stderr);
        }
    }
}

void syslog_fmt(int type, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut here, before the tag is added.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog_msg(type, buf);
}
