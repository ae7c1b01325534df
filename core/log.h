// The log writer every module uses.
//
// syslog_msg may be called from any thread. It decides at once whether the entry is written at
// the level in force (trelk_loglevel), hands it to the test sink, and queues it for the one
// writer thread, which writes the entries in the order they were queued, each whole, to the
// system log or to the log file (trelk_logfile). With trelk_logstderr the caller also writes
// the entry on standard error itself, at once (a debugging aid for ttys mode and tests). The
// caller never waits for the log's own write: it waits only when the queue is full, and then
// for room, so no entry is ever dropped. The writer starts with the first entry; at exit (and
// before the daemon-mode start forks) the queue is written out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelk {

// Message types: exactly one is passed per call; anything else writes nothing.
inline constexpr int LOG_TYPE_ERR = 1;
inline constexpr int LOG_TYPE_INF = 2;
inline constexpr int LOG_TYPE_FW = 4;
inline constexpr int LOG_TYPE_DEBUG = 8;
// Something the operator should look at that is not a failure (a misspelt key, a dropped line).
inline constexpr int LOG_TYPE_WRN = 32;

// Slots of the queue. An entry takes one slot per LOG_SLOT_SIZE - 32 characters of its message
// (one, for nearly all); a caller whose slot is still taken waits for the writer.
inline constexpr size_t LOG_QUEUE_SIZE = 8192;
inline constexpr size_t LOG_SLOT_SIZE = 256;
// The longest message kept of one entry; a longer one is cut there.
inline constexpr size_t LOG_MESSAGE_MAX = 2000;

void syslog_msg(int type, const char* msg);

// printf-style convenience over syslog_msg; the formatted text is logged literally. Formats
// nothing when the level in force drops the entry.
void syslog_fmt(int type, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The least severity written (trelk_loglevel). FW entries count as Info, WRN as Warning.
enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };
void log_set_level(LogLevel level);
LogLevel log_level();
// Whether an entry of this type would be written at the level in force.
bool log_enabled(int type);

// When on, every log entry also goes to standard error (trelk_logstderr), written by the
// caller before syslog_msg returns.
void log_set_stderr(bool on);

// Test seam: with false, entries no longer go to the system log (unit tests on machines
// without a logger would otherwise write every entry to the console). A log file, when one is
// set, is written all the same.
void log_set_syslog(bool on);

// Test seam: when set, every entry that would be written is also handed to sink(type, msg),
// in the caller's thread, before syslog_msg returns.
using log_sink = void (*)(int type, const char* msg);
void log_set_sink(log_sink sink);

// trelk_logfile. A path: the entries go to that file from now on (appended, the file made with
// mode 0640 if need be), one line each: a local timestamp with microseconds and its offset, a
// blank, "[TYPE] " and the message. The same path again reopens it, so a file that logrotate
// moved away is followed by a new one. An empty path goes back to the system log. False, with
// the reason in *err, when the file cannot be opened: the entries then go to the system log.
// A symbolic link at path is never followed (the reason is then ELOOP's).
bool log_set_file(const char* path, std::string* err);

// Waits until every entry queued before the call has been written.
void log_flush();

// Writes the queue out and ends the writer thread; the next entry starts a new one. For a
// process about to fork while no other thread logs (the daemon-mode start), so that the fork
// happens with one thread.
void log_stop_writer();

// How many times a caller found the queue full and waited for the writer.
uint64_t log_queue_waits();
// Entries the writer has written, of one type (0 for a type that is not one).
uint64_t log_entries_written(int type);
// Writes to the log file or standard error that failed (a full disk, a closed descriptor).
uint64_t log_write_failures();


}  // namespace trelk
