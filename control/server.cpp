#include "control/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "control/command.h"
#include "control/crypto.h"
#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/metrics.h"
#include "core/log.h"
#include "core/mutex.h"

namespace trelk {

namespace {

pthread_attr_t session_attr;
bool session_attr_ready = false;

thread_starter starter = pthread_create;

// What perror would print, kept as text so the caller decides where it goes.
std::string sys_error(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

void set_thread_starter(thread_starter s) { starter = s != nullptr ? s : pthread_create; }

int open_server_socket(const char* addr, int port, std::string* err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (addr == nullptr || *addr == '\0') addr = "0.0.0.0";
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        if (err) *err = std::string("bind: bad listen address ") + addr;
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (err) *err = sys_error("socket");
        return -1;
    }
    if (fcntl(s, F_SETFL, O_NONBLOCK) < 0) {
        if (err) *err = sys_error("fcntl(F_SETFL)");
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int saved = errno;  // the reload tells "address in use" apart by it
        if (err) *err = sys_error("bind");
        close(s);
        errno = saved;
        return -1;
    }
    // The system's own maximum (the kernel caps the request at net.core.somaxconn): with a
    // short queue a burst of front ends sees one connect in several stall for a second.
    listen(s, INT_MAX);
    return s;
}

int create_server_socket(const Settings& cfg) {
    std::string err;
    int s = open_server_socket(cfg.cfgListen.c_str(), cfg.cfgServerPort, &err);
    if (s < 0) fprintf(stderr, "%s\n", err.c_str());
    return s;
}

ssize_t sock_write(int sockfd, const char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = send(sockfd, buf + done, count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}

ssize_t sock_puts(int sockfd, const char* str) { return sock_write(sockfd, str, strlen(str)); }

int sock_gets(int sockfd, char* str, int count) {
    int stored = 0;
    bool refused = false;
    for (;;) {
        char c;
        ssize_t n = recvfrom(sockfd, &c, 1, 0, nullptr, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stored = -1;
            break;
        }
        if (c == '\n') break;
        if (c == '\r') continue;
        if (c == '\0' || stored >= count) refused = true;
        if (!refused) str[stored++] = c;
    }
    if (stored >= 0 && refused) stored = LINE_REFUSED;
    if (count >= 0) str[stored > 0 ? stored : 0] = '\0';
    return stored;
}

PlainTransport::~PlainTransport() {
    if (fd_ >= 0) close(fd_);
}

namespace {
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_send_timeout(int fd, long long ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

int PlainTransport::puts(const char* text) {
    if (failed_) return 0;
    const size_t len = strlen(text);
    size_t done = 0;
    // Each send is armed with what is left of the reply's time: a peer that takes a byte now
    // and then cannot stretch one write's time-out over and over.
    while (done < len) {
        if (!deadline_.arm(fd_)) break;
        ssize_t n = send(fd_, text + done, len - done, MSG_NOSIGNAL);
        int saved = errno;
        deadline_.wrote();
        errno = saved;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == len) return 1;
    failed_ = true;
    session_write_failed(fd_);
    return 0;
}

void ReplyDeadline::start(int) {
    spent_ms_ = 0;
    began_ms_ = 0;
    reply_ = true;
}

bool ReplyDeadline::arm(int fd) {
    const long long budget = budget_ms_;
    if (!reply_) return true;  // not yet a reply: the socket's own time-out holds
    const long long left = budget - spent_ms_;
    if (left <= 0) {
        errno = EAGAIN;
        return false;
    }
    // Set again only when it differs by a second or more, so a long reply costs few system
    // calls; a new reply sets the whole time again.
    if (armed_ms_ == 0 || left < armed_ms_ - 1000 || left > armed_ms_ + 1000) {
        armed_ms_ = left;
        set_send_timeout(fd, armed_ms_);
    }
    began_ms_ = now_ms();
    return true;
}

void ReplyDeadline::wrote() {
    if (began_ms_ == 0) return;
    spent_ms_ += now_ms() - began_ms_;
    began_ms_ = 0;
}

int PlainTransport::gets(char* str, int size) {
    if (failed_) return -1;
    int count = size - 1;
    int stored = 0;
    bool refused = false;
    for (;;) {
        if (pos_ == len_) {
            ssize_t n = recv(fd_, in_, sizeof in_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stored = -1;
                break;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        char c = in_[pos_++];
        if (c == '\n') break;
        if (c == '\r') continue;
        // A NUL or a character past the room refuses the whole line; the rest of it is read
        // and dropped up to its line feed, and nothing of it is handed on.
        if (c == '\0' || stored >= count) refused = true;
        if (!refused) str[stored++] = c;
    }
    if (stored >= 0 && refused) stored = LINE_REFUSED;
    if (count >= 0) str[stored > 0 ? stored : 0] = '\0';
    if (stored != -1) deadline_.start(fd_);
    return stored;
}

std::unique_ptr<Transport> session_transport(int sess, const Settings& cfg) {
    if (cfg.cfgSecureMode == 1) {
        // A set-up failure (certificate, key, CA file, handle) ends this session only, after
        // its ERR message; the gateway keeps shaping every client.
        return SecureTransport::open(sess, cfg);
    }
    return std::make_unique<PlainTransport>(sess);
}

std::string peer_text(int fd) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    char a[INET_ADDRSTRLEN] = "local";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.sin_family == AF_INET)
        inet_ntop(AF_INET, &peer.sin_addr, a, sizeof a);
    return a;
}

// ---- The rate limit of per-connection log entries ----

namespace {

constexpr int CONN_LOG_INTERVAL = 10;  // seconds

struct ConnLogKind {
    const char* what;  // for the count: "N more entries of WHAT were suppressed ..."
    int per_interval;  // entries written in full per interval
};

// In the order of ConnLog.
constexpr ConnLogKind conn_log_kinds[] = {
    {"refused control connections", 10},
    {"failed TLS handshakes", 10},
    {"control sessions shed or refused for room", 10},
    {"control sessions closed for idleness", 10},
    {"control sessions that took no reply", 10},
    {"control connections shed for want of descriptors", 1},
};
constexpr int CONN_LOG_KINDS = sizeof conn_log_kinds / sizeof conn_log_kinds[0];

class ConnLogLimit {
public:
    // Whether an entry of kind k is written now; counts it otherwise.
    bool admit(int k) EXCLUDES(mu_) {
        MutexLock g(&mu_);
        const long long now = now_ms();
        State& st = state_[k];
        roll(k, st, now);
        if (st.began == 0) st.began = now;
        if (st.written < conn_log_kinds[k].per_interval) {
            ++st.written;
            return true;
        }
        ++st.suppressed;
        return false;
    }
    void flush(bool end_now) EXCLUDES(mu_) {
        MutexLock g(&mu_);
        const long long now = now_ms();
        for (int k = 0; k < CONN_LOG_KINDS; ++k) roll(k, state_[k], end_now ? LLONG_MAX / 2 : now);
    }

private:
    struct State {
        long long began = 0;
        int written = 0;
        long long suppressed = 0;
    };
    // An interval that has ended writes its count; the next entry opens a new one.
    void roll(int k, State& st, long long now) REQUIRES(mu_) {
        if (st.began != 0 && now - st.began < CONN_LOG_INTERVAL * 1000LL) return;
        if (st.suppressed > 0)
            syslog_fmt(LOG_TYPE_WRN, "%lld more entries of %s were suppressed in the last %d seconds.",
                       st.suppressed, conn_log_kinds[k].what, CONN_LOG_INTERVAL);
        st = State{};
    }
    Mutex mu_;  // taken before the log writer's own locks, never after
    State state_[CONN_LOG_KINDS] GUARDED_BY(mu_);
};

ConnLogLimit& conn_log_limit() {
    static ConnLogLimit* l = new ConnLogLimit;  // never destroyed: detached threads log to it
    return *l;
}

}  // namespace

void conn_log(ConnLog kind, int type, const char* fmt, ...) {
    if (!conn_log_limit().admit(static_cast<int>(kind))) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog_msg(type, text);
}

void conn_log_flush(bool end_now) { conn_log_limit().flush(end_now); }

// ---- The book of sessions ----

struct SessionSlot {
    int fd;
    std::string peer;
    int idle_limit_s;  // trelk_session_timeout as the session started; 0: none
    std::atomic<int> stage{static_cast<int>(SessionStage::Waiting)};
    std::atomic<long long> since_ms{0};  // when the stage began
    std::atomic<bool> proven{false};     // a line has been read
    bool shut = false;                   // the book has shut its socket down (under the book's lock)
};

namespace {

// Descriptors the process keeps for everything but the sessions: the log, the PID file, the
// listening sockets, the metrics endpoint's slots, the kernel's sockets, the state store.
constexpr int FD_KEPT = 64;

class SessionBook {
public:
    SessionBook() { reserve_open(); }

    int cap(const Settings& cfg) const {
        rlimit rl{};
        long nofile = 1024;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
            nofile = rl.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(rl.rlim_cur);
        long room = nofile > 2 * FD_KEPT ? nofile - FD_KEPT : nofile / 2;
        // A TLS session reads its certificate, key and CA file while it sets up: one file more
        // open at a time, beside its socket.
        if (cfg.cfgSecureMode == 1) room /= 2;
        return static_cast<int>(std::max(1L, std::min<long>(cfg.cfgMaxSessions, room)));
    }

    // Admits fd into the book, making room as the header says. Null when there is none.
    SessionSlot* admit(int fd, const std::string& peer, const Settings& cfg) EXCLUDES(mu_) {
        start_warden();
        const int limit = cap(cfg);
        auto slot = std::make_unique<SessionSlot>();
        slot->fd = fd;
        slot->peer = peer;
        slot->idle_limit_s = cfg.cfgSessionTimeout;
        slot->since_ms = now_ms();
        MutexLock g(&mu_);
        int open = 0;
        for (SessionSlot* s : slots_) open += s->shut ? 0 : 1;
        // Sessions shut down but still ending hold their descriptors a little longer: when too
        // many are, the newcomer waits outside (it is closed, and may come again) rather than
        // the process running out of descriptors.
        const int ending = static_cast<int>(slots_.size()) - open;
        if (open >= limit && ending >= std::max(8, limit / 4)) {
            conn_log(ConnLog::Shed, LOG_TYPE_WRN,
                     "Control connection from %s refused: %d sessions (trelk_maxsessions) are open and %d "
                     "more still closing.",
                     peer.c_str(), limit, ending);
            return nullptr;
        }
        if (open >= limit) {
            SessionSlot* victim = nullptr;
            for (SessionSlot* s : slots_) {
                if (s->shut || s->stage.load() == static_cast<int>(SessionStage::Busy)) continue;
                if (victim == nullptr || before(*s, *victim)) victim = s;
            }
            if (victim == nullptr) {
                conn_log(ConnLog::Shed, LOG_TYPE_WRN,
                         "Control connection from %s refused: all %d sessions (trelk_maxsessions) are "
                         "carrying out commands.",
                         peer.c_str(), limit);
                return nullptr;
            }
            const long long waited = (now_ms() - victim->since_ms.load()) / 1000;
            conn_log(ConnLog::Shed, LOG_TYPE_WRN,
                     "Control session from %s shed to make room for %s: %d sessions (trelk_maxsessions) "
                     "are open; it had waited %lld seconds %s.",
                     victim->peer.c_str(), peer.c_str(), limit, waited,
                     victim->stage.load() == static_cast<int>(SessionStage::Handshake) ? "in its TLS handshake"
                     : victim->proven.load()                                           ? "for its next line"
                                                                                       : "for its first line");
            shut_down(victim);
        }
        slots_.push_back(slot.get());
        return slot.release();
    }

    void leave(SessionSlot* slot) EXCLUDES(mu_) {
        {
            MutexLock g(&mu_);
            auto it = std::find(slots_.begin(), slots_.end(), slot);
            if (it != slots_.end()) slots_.erase(it);
        }
        delete slot;
    }

    int count() EXCLUDES(mu_) {
        MutexLock g(&mu_);
        return static_cast<int>(slots_.size());
    }

    // One round of the warden: every session past its deadline is shut down.
    void watch() EXCLUDES(mu_) {
        const long long now = now_ms();
        MutexLock g(&mu_);
        for (SessionSlot* s : slots_) {
            if (s->shut) continue;
            const int stage = s->stage.load();
            const long long waited = now - s->since_ms.load();
            if (stage == static_cast<int>(SessionStage::Handshake) &&
                waited >= SECURE_HANDSHAKE_TIMEOUT * 1000LL) {
                conn_log(ConnLog::Handshake, LOG_TYPE_WRN,
                         "Control session from %s closed: no TLS handshake within %d seconds.", s->peer.c_str(),
                         SECURE_HANDSHAKE_TIMEOUT);
                shut_down(s);
            } else if (stage == static_cast<int>(SessionStage::Waiting) && s->idle_limit_s > 0 &&
                       waited >= s->idle_limit_s * 1000LL) {
                conn_log(ConnLog::Idle, LOG_TYPE_INF,
                         "Control session from %s closed: no command for %d seconds (trelk_session_timeout).",
                         s->peer.c_str(), s->idle_limit_s);
                shut_down(s);
            }
        }
    }

    // Sessions that have ended leave what their replies took in the allocator's free lists,
    // spread over the threads' arenas; once many have gone, it goes back to the system, so the
    // daemon's memory returns to what it was before a crowd of sessions (or attackers) came.
    void give_back_memory() EXCLUDES(mu_) {
        const int n = count();
        if (n < last_) trim_due_ = true;
        last_ = n;
        // At most once a second, however many sessions come and go.
        const long long now = now_ms();
        if (!trim_due_ || now - trimmed_ms_ < 1000) return;
        malloc_trim(0);
        trimmed_ms_ = now;
        trim_due_ = false;
    }

    // The reserve descriptor: given up for a moment when the process is out of descriptors, so
    // that the newest connection can be taken off the queue and closed.
    int reserve_take() {
        int r = reserve_;
        reserve_ = -1;
        return r;
    }
    void reserve_open() {
        if (reserve_ < 0) reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    // Which of two waiting sessions goes first: one without a line before one with, then the
    // one that has waited longer.
    static bool before(const SessionSlot& a, const SessionSlot& b) {
        const bool ap = a.proven.load(), bp = b.proven.load();
        if (ap != bp) return !ap;
        return a.since_ms.load() < b.since_ms.load();
    }
    // The session's read (or handshake) ends at once; the thread then leaves the book and
    // closes the socket. The socket is still the session's: it leaves the book before closing.
    void shut_down(SessionSlot* s) REQUIRES(mu_) {
        s->shut = true;
        shutdown(s->fd, SHUT_RDWR);
    }
    void start_warden() {
        std::call_once(warden_once_, [this] {
            std::thread([this] {
                for (;;) {
                    timespec tick{0, 250 * 1000000L};
                    nanosleep(&tick, nullptr);
                    watch();
                    give_back_memory();
                    conn_log_flush();
                }
            }).detach();
        });
    }

    Mutex mu_;  // leaf but for the log writer's locks (conn_log)
    std::vector<SessionSlot*> slots_ GUARDED_BY(mu_);
    std::once_flag warden_once_;
    // The warden's alone: sessions open at its last round, whether some have ended since memory
    // was last given back, and when that was.
    int last_ = 0;
    bool trim_due_ = false;
    long long trimmed_ms_ = 0;
    int reserve_ = -1;  // the main thread's alone
};

// The process as the sessions need it, set before main, while it has one thread only:
//  - The soft descriptor limit is raised to the hard one: the cap is then what
//    trelk_maxsessions says wherever the operator allowed it (the unit's LimitNOFILE).
//  - The kernel grows a process's descriptor table as descriptors are taken, and once the
//    process has threads each growth waits for an RCU grace period (a few hundred ms, seconds
//    under load): the accept loop would stall in accept4 just when connections pour in. The
//    table is grown here, where that costs nothing, by taking a high descriptor for a moment.
//  - The allocator: each thread that allocates would otherwise get an arena of its own (up to
//    eight per core), and glibc gives the free memory of those arenas back to the system poorly:
//    after a crowd of sessions tens of MiB would stay behind for good. With one arena (the
//    per-thread caches take most of the sessions' allocations) and fixed thresholds (glibc
//    raises both after the first large block is freed, and then keeps that much at the top of
//    the heap), a report's large buffers come from and go back to the system, and the warden's
//    trim gives back what the free lists hold.
[[maybe_unused]] const bool process_tuned = [] {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 65536)
                                                        : std::min<rlim_t>(rl.rlim_max, 1 << 20);
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        const int top = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 8192)) - 1;
        const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (any >= 0 && top > any && fcntl(top, F_GETFD) < 0 && errno == EBADF && dup2(any, top) == top)
            close(top);
        if (any >= 0) close(any);
    }
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    return true;
}();

SessionBook& book() {
    static SessionBook* b = new SessionBook;  // never destroyed: detached sessions leave it
    return *b;
}

}  // namespace

void session_stage(SessionSlot* slot, SessionStage stage) {
    if (slot == nullptr) return;
    if (stage == SessionStage::Busy) slot->proven = true;
    slot->since_ms = now_ms();
    slot->stage = static_cast<int>(stage);
}

void session_leave(SessionSlot* slot) {
    if (slot != nullptr) book().leave(slot);
}

int sessions_open() { return book().count(); }

int session_cap(const Settings& cfg) { return book().cap(cfg); }

void* process_session(void* connection) {
    std::unique_ptr<SessionRecord> record(static_cast<SessionRecord*>(connection));
    const int sess = record->fd;
    const ControlContext& ctx = *record->ctx;
    SessionSlot* slot = record->slot;
    record.reset();
    const std::shared_ptr<const Settings> cfg = ctx.settings.get();
    session_stage(slot, cfg->cfgSecureMode == 1 ? SessionStage::Handshake : SessionStage::Waiting);
    std::unique_ptr<Transport> t = session_transport(sess, *cfg);
    if (t == nullptr) {
        session_leave(slot);
        close(sess);
        return nullptr;
    }
    metrics_session_opened();
    // Declared after the transport, so the session leaves the book before the transport's
    // destructor closes the socket.
    struct Closed {
        SessionSlot* slot;
        ~Closed() {
            session_leave(slot);
            metrics_session_closed();
        }
    } closed{slot};
    char buf[CMD_LINE_MAX + 1];
    int quit = 0;
    while (quit == 0) {
        buf[0] = '\0';
        session_stage(slot, SessionStage::Waiting);
        int nbytes = t->gets(buf, sizeof buf);
        session_stage(slot, SessionStage::Busy);
        if (nbytes == -1) {
            quit = 1;
        } else if (nbytes == LINE_REFUSED) {
            process_refused_line(*t);
        } else {
            quit = process_command(buf, *t, ctx);
            // The line could not be handled for lack of memory (logged): the daemon ends, and
            // the main thread is the one that ends it.
            if (quit < 0) request_exit(1);
        }
    }
    return nullptr;
}

void session_attr_init() {
    if (session_attr_ready) return;
    (void)book();  // its reserve descriptor, taken at start
    pthread_attr_init(&session_attr);
    pthread_attr_setdetachstate(&session_attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&session_attr, 1024 * 1024);
    session_attr_ready = true;
}

int start_session(int sess, const ControlContext& ctx, SessionSlot* slot) {
    session_attr_init();
    auto record = std::make_unique<SessionRecord>(SessionRecord{sess, &ctx, slot});
    pthread_t tid;
    int rc = starter(&tid, &session_attr, process_session, record.get());
    if (rc != 0) {
        session_leave(slot);
        close(sess);
        syslog_fmt(LOG_TYPE_ERR, "Can't start session thread: %s.", strerror(rc));
        return 0;
    }
    // The thread owns the record from here on.
    (void)record.release();
    return 1;
}

namespace {

// The process is out of descriptors: the newest connection is taken in on the reserve
// descriptor and closed. False (after a short sleep) when even that could not be done.
bool shed_for_descriptors(int lsock, int err) {
    SessionBook& b = book();
    int reserve = b.reserve_take();
    bool shed = false;
    std::string peer = "?";
    if (reserve >= 0) {
        close(reserve);
        int s = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            peer = peer_text(s);
            close(s);
            shed = true;
        }
        b.reserve_open();
    }
    conn_log(ConnLog::Descriptors, LOG_TYPE_ERR,
             "Control connection from %s shed: the process is out of descriptors (%s).", peer.c_str(),
             strerror(err));
    if (!shed) {
        // Nothing could be taken off the queue: the listening socket stays readable, and the
        // accept loop waits a moment rather than spin on it.
        timespec pause{0, 100 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return shed;
}

}  // namespace

bool accept_connection(int lsock, const ControlContext& ctx) {
    SessionBook& b = book();
    b.reserve_open();
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int s = accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (s < 0) {
        if (errno == EMFILE || errno == ENFILE) return shed_for_descriptors(lsock, errno);
        // A connection that was reset while queued is gone; the next may be waiting.
        return errno == ECONNABORTED || errno == EINTR;
    }
    char a[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, a, sizeof a);
    const std::shared_ptr<const Settings> cfg = ctx.settings.get();
    if (!cfg->allow_address(peer.sin_addr.s_addr)) {
        close(s);
        metrics_connection_refused();
        conn_log(ConnLog::Refused, LOG_TYPE_INF, "Refused control connection from %s.", a);
        return true;
    }
    SessionSlot* slot = b.admit(s, a, *cfg);
    if (slot == nullptr) {
        close(s);
        return true;
    }
    fcntl(s, F_SETFL, 0);
    // Replies are short lines written one by one: without this, Nagle holds each one back for
    // the peer's delayed acknowledgement and pipelined commands crawl.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops reading must not hold a session (and whatever it waits on) for ever.
    set_send_timeout(s, SESSION_SEND_TIMEOUT * 1000LL);
    start_session(s, ctx, slot);
    return true;
}

void accept_queued(int lsock, const ControlContext& ctx) {
    while (accept_connection(lsock, ctx)) {
    }
}

void session_write_failed(int fd) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    conn_log(ConnLog::NoReply, LOG_TYPE_ERR, "Control session from %s closed: it took no reply for %d seconds.",
             peer_text(fd).c_str(), SESSION_SEND_TIMEOUT);
    // The session's next read ends at once, and the thread with it.
    shutdown(fd, SHUT_RDWR);
}

}  // namespace trelk
