#include "core/log.h"

#include "core/mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <regex.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace trelk {

namespace {

struct TypeInfo {
    int level;  // syslog priority
    const char* tag;
    int rank;   // compared with the level in force: Debug 0 .. Error 3
    int index;  // into the per-type counters
};

bool type_info(int type, TypeInfo* t) {
    switch (type) {
    case LOG_TYPE_ERR:
        *t = {LOG_ERR, "ERR", 3, 0};
        return true;
    case LOG_TYPE_INF:
        *t = {LOG_INFO, "INF", 1, 1};
        return true;
    case LOG_TYPE_FW:
        *t = {LOG_INFO, "FW", 1, 2};
        return true;
    case LOG_TYPE_DEBUG:
        *t = {LOG_DEBUG, "DEBUG", 0, 3};
        return true;
    case LOG_TYPE_WRN:
        *t = {LOG_WARNING, "WRN", 2, 4};
        return true;
    default:
        return false;
    }
}

std::atomic<bool> log_stderr{false};
std::atomic<log_sink> sink{nullptr};
std::atomic<bool> log_syslog{true};
std::atomic<int> min_rank{0};
std::atomic<uint64_t> queue_waits{0};
std::atomic<uint64_t> write_failures{0};
std::atomic<uint64_t> written_by_type[5];

// One queued entry. Whether it may go to the system log, and whether it was also written on
// standard error (which decides the console fallback), is fixed when it is logged.
struct Entry {
    int type;
    bool mirrored;
    bool to_syslog;
    timespec when;
    size_t len;
    char text[LOG_MESSAGE_MAX];
};

// The queue between the callers and the writer: a ring of LOG_QUEUE_SIZE slots that takes no
// lock, so a caller that the scheduler stops in the middle of its entry holds up nobody else.
// An entry takes one slot per SLOT_TEXT characters (one for most). Its caller draws as many
// consecutive tickets; ticket n is slot n % LOG_QUEUE_SIZE. A slot's state says whose it is:
// free for ticket n, then holding ticket n's part, then (written) free for ticket
// n + LOG_QUEUE_SIZE. A caller whose slot still holds a part of the previous round waits for the
// writer: that is the queue being full. The writer takes the tickets in order.
//
// Everything here is static storage of trivially destructible objects that are never torn down:
// detached threads may still log while the process exits, and a forked child starts afresh.
struct Slot {
    // The slot's state, counted relative to its index so that zeroed storage is the state at
    // start: ticket n's slot is free at (n - index), ready at (n - index + 1), written at
    // (n - index + LOG_QUEUE_SIZE), all modulo 2^32.
    std::atomic<uint32_t> state;
    uint8_t type;    // first part: the entry's type
    bool mirrored;   // first part: see Entry
    bool to_syslog;  // first part: see Entry
    uint16_t parts;  // first part: how many slots the entry takes
    uint16_t len;    // characters of the text in this slot
    timespec when;   // first part
    char text[LOG_SLOT_SIZE - 32];
};
static_assert(sizeof(Slot) == LOG_SLOT_SIZE, "a slot is a whole number of cache lines");
constexpr size_t SLOT_TEXT = sizeof(Slot::text);
static_assert((LOG_MESSAGE_MAX + SLOT_TEXT - 1) / SLOT_TEXT < LOG_QUEUE_SIZE, "an entry fits the ring");
Slot slots[LOG_QUEUE_SIZE];

uint32_t slot_free(uint64_t n) { return static_cast<uint32_t>(n - n % LOG_QUEUE_SIZE); }
uint32_t slot_ready(uint64_t n) { return slot_free(n) + 1; }
uint32_t slot_written(uint64_t n) { return slot_free(n) + static_cast<uint32_t>(LOG_QUEUE_SIZE); }

std::atomic<uint64_t> tickets{0};  // tickets drawn
std::atomic<uint64_t> done{0};     // entries written: every ticket below has been handled
std::atomic<int> slot_waiters{0};  // callers waiting for their slot to be written
std::atomic<bool> writer_asleep{false};
std::atomic<uint32_t> writer_bell{0};  // rung (changed) to wake a sleeping writer
std::atomic<bool> writer_running{false};
std::atomic<bool> writer_stop{false};
Mutex start_mu;  // starting the writer
pthread_t writer_thread GUARDED_BY(start_mu);
std::atomic<int> flushers{0};
pthread_mutex_t flush_mu = PTHREAD_MUTEX_INITIALIZER;  // with flushed: log_flush waits on `done`
pthread_cond_t flushed = PTHREAD_COND_INITIALIZER;
bool hooks_installed GUARDED_BY(start_mu) = false;

// Held by whoever writes entries out (the writer, or a caller when no writer could be started)
// and by log_set_file while it swaps the file.
Mutex out_mu;
int file_fd GUARDED_BY(out_mu) = -1;
int log_options GUARDED_BY(out_mu) = -1;  // the options the system log is open with; -1 before it is

// How long the writer waits for more entries after a batch before it sleeps until woken: far
// less than the queue takes to fill at any rate the control port reaches.
constexpr long WRITER_NAP_NS = 200 * 1000;

bool write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_failures.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Collects whole lines and writes them in as few calls as it can.
class LineBuffer {
public:
    explicit LineBuffer(int fd) : fd_(fd) {}
    ~LineBuffer() { flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    // Room for a line of up to n bytes (n is far below the buffer's size).
    char* reserve(size_t n) {
        if (len_ + n > sizeof buf_) flush();
        return buf_ + len_;
    }
    void commit(size_t n) { len_ += n; }
    void flush() {
        if (len_ > 0) write_all(fd_, buf_, len_);
        len_ = 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    size_t len_ = 0;
    char buf_[65536];
};

// "2026-12-01T14:02:03.123456+01:00": the local time of the entry, made once a second.
class Stamp {
public:
    size_t format(const timespec& when, char* out) {
        if (when.tv_sec != sec_) {
            sec_ = when.tv_sec;
            tm t{};
            localtime_r(&sec_, &t);
            strftime(date_, sizeof date_, "%Y-%m-%dT%H:%M:%S", &t);
            char z[16] = "";
            strftime(z, sizeof z, "%z", &t);  // +0100
            snprintf(zone_, sizeof zone_, "%.3s:%.2s", z, z[0] != '\0' ? z + 3 : "");
        }
        return static_cast<size_t>(
            snprintf(out, 64, "%s.%06ld%s", date_, static_cast<long>(when.tv_nsec / 1000), zone_));
    }

private:
    time_t sec_ = -1;
    char date_[32] = "";
    char zone_[16] = "";
};

Stamp stamp GUARDED_BY(out_mu);

// Writes one entry to the log file or the system log.
void write_one(const Entry& e, LineBuffer& file) REQUIRES(out_mu) {
    TypeInfo t;
    if (!type_info(e.type, &t)) return;
    const int msglen = static_cast<int>(e.len);
    if (file.fd() >= 0) {
        const size_t need = 64 + strlen(t.tag) + e.len + 4;
        char* p = file.reserve(need);  // never null: the limit is far above an entry
        size_t k = stamp.format(e.when, p);
        k += static_cast<size_t>(snprintf(p + k, need - k, " [%s] %.*s\n", t.tag, msglen, e.text));
        file.commit(k);
    } else if (e.to_syslog) {
        // The log is opened once and kept open: the C library reconnects when the logger
        // restarts. It is opened again only when the console fallback changes: with the log
        // mirrored on standard error the entry is already visible, so the console (which would
        // be sprayed when no logger listens) is not used.
        int options = e.mirrored ? 0 : LOG_CONS;
        if (log_options != options) {
            openlog("trelk", options, LOG_DAEMON);
            log_options = options;
        }
        syslog(t.level, "[%s] %.*s", t.tag, msglen, e.text);
    }
    written_by_type[t.index].fetch_add(1, std::memory_order_relaxed);
}

// Rings the writer's bell if it sleeps. Called after an entry was made ready.
void wake_writer() {
    if (writer_asleep.load() && writer_asleep.exchange(false)) {
        writer_bell.fetch_add(1);
        writer_bell.notify_one();
    }
}

bool part_ready(uint64_t n) { return slots[n % LOG_QUEUE_SIZE].state.load() == slot_ready(n); }

// Whether the whole entry whose first ticket is n has been queued (false: the writer is to
// wait for it).
bool entry_ready(uint64_t n) {
    if (!part_ready(n)) return false;
    const uint64_t parts = slots[n % LOG_QUEUE_SIZE].parts;
    for (uint64_t j = 1; j < parts; ++j)
        if (!part_ready(n + j)) return false;
    return true;
}

void* writer_main(void*) {
    uint64_t next = done.load();
    for (;;) {
        if (!entry_ready(next) && writer_stop.load()) return nullptr;
        if (!entry_ready(next)) {
            // Before it sleeps, the writer naps a moment without saying so: the entries that
            // come meanwhile are taken as one batch, and their callers, who find no sleeping
            // writer, make no call to wake it. Under a steady stream of entries the writer is
            // woken once, not once per entry.
            if (flushers.load() == 0) {
                timespec nap{0, WRITER_NAP_NS};
                nanosleep(&nap, nullptr);
            }
            while (!entry_ready(next) && !writer_stop.load()) {
                const uint32_t bell = writer_bell.load();
                writer_asleep.store(true);
                if (entry_ready(next) || writer_stop.load()) {
                    writer_asleep.store(false);
                    break;
                }
                writer_bell.wait(bell);
            }
            if (!entry_ready(next)) continue;
        }
        out_mu.lock();
        {
            LineBuffer file(file_fd);
            // A slot is given back as soon as its entry has been copied out; the file's buffer is
            // written when it is full and after the last ready entry.
            static Entry e;  // the writer's own
            while (entry_ready(next)) {
                const Slot& first = slots[next % LOG_QUEUE_SIZE];
                e.type = first.type;
                e.mirrored = first.mirrored;
                e.to_syslog = first.to_syslog;
                e.when = first.when;
                e.len = 0;
                const uint64_t parts = first.parts;
                for (uint64_t j = 0; j < parts; ++j, ++next) {
                    Slot& s = slots[next % LOG_QUEUE_SIZE];
                    memcpy(e.text + e.len, s.text, s.len);
                    e.len += s.len;
                    s.state.store(slot_written(next));
                    if (slot_waiters.load() > 0) s.state.notify_all();
                }
                write_one(e, file);
            }
        }
        out_mu.unlock();
        done.store(next);
        if (flushers.load() > 0) {
            pthread_mutex_lock(&flush_mu);
            pthread_cond_broadcast(&flushed);
            pthread_mutex_unlock(&flush_mu);
        }
    }
    return nullptr;
}

// Waits until every ticket drawn before the call has been written, or until the deadline
// (none: as long as it takes).
void wait_written(const timespec* deadline) {
    const uint64_t target = tickets.load();
    pthread_mutex_lock(&flush_mu);
    flushers.fetch_add(1);
    while (writer_running.load() && done.load() < target) {
        if (deadline == nullptr)
            pthread_cond_wait(&flushed, &flush_mu);
        else if (pthread_cond_timedwait(&flushed, &flush_mu, deadline) == ETIMEDOUT)
            break;
    }
    flushers.fetch_sub(1);
    pthread_mutex_unlock(&flush_mu);
}

// At exit the queue is written out, so the entry that explains a fatal end is not lost; a
// logger that no longer takes entries holds the exit up for a few seconds at most.
void flush_at_exit() {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    wait_written(&deadline);
}

// The child of a fork has no writer, and entries in the middle of being queued by threads it
// does not have: it starts afresh with its next entry, and leaves the entries already queued
// to the parent's writer.
void after_fork_child() {
    for (Slot& s : slots) s.state.store(0, std::memory_order_relaxed);
    tickets.store(0);
    done.store(0);
    slot_waiters.store(0);
    writer_asleep.store(false);
    writer_running.store(false);
    writer_stop.store(false);
    flushers.store(0);
    start_mu.reset_after_fork();
    pthread_mutex_init(&flush_mu, nullptr);
    pthread_cond_init(&flushed, nullptr);
    out_mu.reset_after_fork();
}

// False when no thread could be started: the caller writes its entry itself.
bool start_writer() {
    start_mu.lock();
    if (!hooks_installed) {
        pthread_atfork(nullptr, nullptr, after_fork_child);
        atexit(flush_at_exit);
        hooks_installed = true;
    }
    if (!writer_running.load() && pthread_create(&writer_thread, nullptr, writer_main, nullptr) == 0)
        writer_running.store(true);
    start_mu.unlock();
    return writer_running.load();
}

void enqueue(int type, const char* msg, bool mirrored) {
    timespec when{};
    clock_gettime(CLOCK_REALTIME, &when);
    const size_t len = strnlen(msg, LOG_MESSAGE_MAX);
    const bool to_syslog = log_syslog.load(std::memory_order_relaxed);
    if (!writer_running.load(std::memory_order_acquire) && !start_writer()) {
        // No thread to hand it to: written here and now, as it always was.
        Entry alone;
        alone.type = type;
        alone.mirrored = mirrored;
        alone.to_syslog = to_syslog;
        alone.when = when;
        alone.len = len;
        memcpy(alone.text, msg, len);
        out_mu.lock();
        {
            LineBuffer file(file_fd);
            write_one(alone, file);
        }
        out_mu.unlock();
        return;
    }
    const uint64_t parts = len == 0 ? 1 : (len + SLOT_TEXT - 1) / SLOT_TEXT;
    const uint64_t first = tickets.fetch_add(parts);
    // Each part is made ready in turn; the writer takes the entry once all of them are.
    for (uint64_t j = 0; j < parts; ++j) {
        const uint64_t n = first + j;
        Slot& s = slots[n % LOG_QUEUE_SIZE];
        uint32_t state = s.state.load(std::memory_order_acquire);
        if (state != slot_free(n)) {
            queue_waits.fetch_add(1, std::memory_order_relaxed);
            slot_waiters.fetch_add(1);
            while ((state = s.state.load()) != slot_free(n)) s.state.wait(state);
            slot_waiters.fetch_sub(1);
        }
        const size_t off = j * SLOT_TEXT;
        const size_t here = len - off < SLOT_TEXT ? len - off : SLOT_TEXT;
        s.type = static_cast<uint8_t>(type);
        s.mirrored = mirrored;
        s.to_syslog = to_syslog;
        s.parts = static_cast<uint16_t>(parts);
        s.len = static_cast<uint16_t>(here);
        s.when = when;
        memcpy(s.text, msg + off, here);
        s.state.store(slot_ready(n));
    }
    wake_writer();
}

}  // namespace

void log_set_stderr(bool on) { log_stderr = on; }

void log_set_sink(log_sink s) { sink = s; }

void log_set_syslog(bool on) { log_syslog = on; }

void log_set_level(LogLevel level) { min_rank = static_cast<int>(level); }

LogLevel log_level() { return static_cast<LogLevel>(min_rank.load()); }

bool log_enabled(int type) {
    TypeInfo t;
    return type_info(type, &t) && t.rank >= min_rank.load(std::memory_order_relaxed);
}

void log_flush() { wait_written(nullptr); }

void log_stop_writer() {
    start_mu.lock();
    if (writer_running.load()) {
        wait_written(nullptr);
        writer_stop.store(true);
        writer_asleep.store(false);
        writer_bell.fetch_add(1);
        writer_bell.notify_one();
        pthread_join(writer_thread, nullptr);
        writer_running.store(false);
        writer_stop.store(false);
    }
    start_mu.unlock();
}

bool log_set_file(const char* path, std::string* err) {
    int fd = -1;
    bool ok = true;
    if (path != nullptr && *path != '\0') {
        // Never through a symbolic link: one planted where the file is to be (a directory others
        // may write to) would have the daemon append to whatever it points at. The same at every
        // reopen, as the PID file is made.
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0640);
        if (fd < 0) {
            ok = false;
            if (err != nullptr) *err = strerror(errno);
        }
    }
    // What was logged before goes where it was meant to go.
    log_flush();
    out_mu.lock();
    int old = file_fd;
    file_fd = fd;
    out_mu.unlock();
    if (old >= 0) close(old);
    return ok;
}

uint64_t log_queue_waits() { return queue_waits.load(); }

uint64_t log_entries_written(int type) {
    TypeInfo t;
    return type_info(type, &t) ? written_by_type[t.index].load() : 0;
}

uint64_t log_write_failures() { return write_failures.load(); }

void syslog_msg(int type, const char* msg) {
    TypeInfo t;
    if (!type_info(type, &t)) return;
    // The level is the first thing looked at: an entry the operator does not want costs the
    // request path one comparison.
    if (t.rank < min_rank.load(std::memory_order_relaxed)) return;
    if (msg == nullptr) msg = "";
    if (log_sink s = sink.load()) s(type, msg);
    const bool mirrored = log_stderr.load(std::memory_order_relaxed);
    if (mirrored) {
        // Written by the caller, in one write(2): standard error is for a person at a terminal
        // and for tests, who read each entry in the order the program's other messages there
        // came, and entries from concurrent threads never cut into one another.
        char line[LOG_MESSAGE_MAX + 16];
        int n = snprintf(line, sizeof line, "[%s] %.*s\n", t.tag,
                         static_cast<int>(strnlen(msg, LOG_MESSAGE_MAX)), msg);
        if (n > 0) write_all(2, line, static_cast<size_t>(n));
    }
    enqueue(type, msg, mirrored);
}

void syslog_fmt(int type, const char* fmt, ...) {
    if (!log_enabled(type)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog_msg(type, buf);
}

}  // namespace trelk
