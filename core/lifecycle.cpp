#include "core/lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace trelk {

uint32_t sysUptime = 0;
std::atomic<int> reReadConf{0};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers store into these");

namespace {
int wake_pipe[2] = {-1, -1};
std::atomic<int> exit_status{-1};

void wake_main() {
    if (wake_pipe[1] >= 0) {
        char c = 'h';
        // The result can be dropped: when the pipe is full the write fails at once, but the read
        // end is then readable already.
        ssize_t r = write(wake_pipe[1], &c, 1);
        (void)r;
    }
}

// Writes "PID\n" into a file made afresh at path. O_EXCL and O_NOFOLLOW: whatever was left at
// the path (a file, or a link planted to point elsewhere) is removed, never written through.
bool write_pidfile(const char* path, pid_t self) {
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(self));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    return ok;
}
}  // namespace

void sig_hup(int, siginfo_t*, void*) {
    // A handler can run between a failed call and the code that reads its errno, and the write in
    // wake_main may change it.
    int saved = errno;
    reReadConf = 1;
    wake_main();
    errno = saved;
}

namespace {
void sig_stop(int sig) {
    int saved = errno;
    stopSignal = sig;
    wake_main();
    errno = saved;
}
}  // namespace

void request_exit(int status) {
    int none = -1;
    // Stores only over -1, so a later status never replaces the first.
    exit_status.compare_exchange_strong(none, status);
    wake_main();
}

int exit_requested() { return exit_status.load(); }

void install_signal_handlers() {
    // The pipe comes before the handlers, so the first signal finds it; a repeated call keeps the
    // existing one. Non-blocking ends let a handler return when the pipe is full and let
    // drain_wake stop when it is empty.
    if (wake_pipe[0] < 0) {
        if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) wake_pipe[0] = wake_pipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_sigaction = sig_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGHUP, &sa, nullptr);

    struct sigaction stop {};
    stop.sa_handler = sig_stop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

int wake_fd() { return wake_pipe[0]; }

void drain_wake() {
    if (wake_pipe[0] < 0) return;
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

PidCheck pidfile_check(const char* path, pid_t self) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PidCheck::NotWritten;
    char text[20];
    ssize_t n = read(fd, text, 19);
    close(fd);
    if (n < 0) n = 0;
    text[n] = '\0';
    // Leading digits only: a sign would turn the probe below into one of a process group.
    long long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Stops before value can overflow: "99999999999" leaves the loop at 9999999999, above
        // INT_MAX, and the file is then rewritten as stale.
        if (value > INT_MAX) break;
    }
    // An empty file, "0" and "-5" all end here with 0, which must not reach kill, where it means
    // the caller's own process group.
    if (value == 0) return PidCheck::Running;
    // Signal 0 delivers nothing and only probes the PID. A file that names our own PID can't
    // belong to another instance, so it is rewritten.
    if (value <= INT_MAX && value != self && kill(static_cast<pid_t>(value), 0) == 0)
        return PidCheck::Running;
    if (!write_pidfile(path, self)) return PidCheck::NotWritten;
    syslog_msg(LOG_TYPE_DEBUG, "Re-creating pid file.");
    return PidCheck::Recreated;
}

bool pidfile_create(const char* path, pid_t self) {
    if (!write_pidfile(path, self)) return false;
    syslog_msg(LOG_TYPE_DEBUG, "Creating new pid file.");
    return true;
}

}  // namespace trelk
