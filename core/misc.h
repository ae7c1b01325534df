// Logging and the small string helpers every module uses.
// syslog_msg may be called from any thread: each entry is written whole, under the C library's
// syslog lock, to a log opened once for the process. sysexec runs only in the main thread.
#pragma once

#include <cstddef>

// Message types: exactly one is passed per call; anything else writes nothing.
inline constexpr int LOG_TYPE_ERR = 1;
inline constexpr int LOG_TYPE_INF = 2;
inline constexpr int LOG_TYPE_FW = 4;
inline constexpr int LOG_TYPE_DEBUG = 8;
// Something the operator should look at that is not a failure (a misspelt key, a dropped line).
inline constexpr int LOG_TYPE_WRN = 32;

void syslog_msg(int type, const char* msg);

// printf-style convenience over syslog_msg; the formatted text is logged literally.
void syslog_fmt(int type, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// When on, every log entry is also written to standard error (trelk_logstderr).
void log_set_stderr(bool on);

// Test seam: with false, entries no longer go to the system log (unit tests on machines
// without a logger would otherwise write every entry to the console).
void log_set_syslog(bool on);

// Test seam: when set, every entry that would be written is also handed to sink(type, msg).
using log_sink = void (*)(int type, const char* msg);
void log_set_sink(log_sink sink);

void sysexec(const char* command, char* output, size_t outsize);
void trim(char* str);
int strpos(const char* where, const char* what);
int strmatch(const char* string, const char* pattern);
int strimatch(const char* string, const char* pattern);
