#include "control/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "control/command.h"
#include "control/crypto.h"
#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/metrics.h"
#include "core/log.h"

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
        if (stored < count) str[stored++] = c;
    }
    if (count > 0) str[stored > 0 ? stored : 0] = '\0';
    return stored;
}

PlainTransport::~PlainTransport() {
    if (fd_ >= 0) close(fd_);
}

int PlainTransport::puts(const char* text) {
    size_t len = strlen(text);
    if (deadline_.arm(fd_) && sock_write(fd_, text, len) == static_cast<ssize_t>(len)) return 1;
    session_write_failed(fd_);
    return 0;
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

void ReplyDeadline::start(int fd) {
    deadline_ms_ = now_ms() + SESSION_SEND_TIMEOUT * 1000LL;
    if (armed_ms_ != SESSION_SEND_TIMEOUT * 1000LL) {
        armed_ms_ = SESSION_SEND_TIMEOUT * 1000LL;
        set_send_timeout(fd, armed_ms_);
    }
}

bool ReplyDeadline::arm(int fd) {
    if (deadline_ms_ == 0) return true;  // not yet a reply: the socket's own time-out holds
    const long long left = deadline_ms_ - now_ms();
    if (left <= 0) {
        errno = EAGAIN;
        return false;
    }
    // Set again only once it has run down by a second, so a long reply costs few system calls.
    if (left < armed_ms_ - 1000) {
        armed_ms_ = left;
        set_send_timeout(fd, armed_ms_);
    }
    return true;
}

int PlainTransport::gets(char* str, int size) {
    int count = size - 1;
    int stored = 0;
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
        if (stored < count) str[stored++] = c;
    }
    if (count >= 0) str[stored > 0 ? stored : 0] = '\0';
    if (stored >= 0) deadline_.start(fd_);
    return stored;
}

std::unique_ptr<Transport> session_transport(int sess, const Settings& cfg) {
    if (cfg.cfgSecureMode == 1) {
        // A set-up failure (certificate, key, CA file, handle) ends this session only, after
        // its ERR message; the gateway keeps shaping every client.
        std::unique_ptr<Transport> t = SecureTransport::open(sess, cfg);
        if (t == nullptr) close(sess);
        return t;
    }
    return std::make_unique<PlainTransport>(sess);
}

void* process_session(void* connection) {
    std::unique_ptr<SessionRecord> record(static_cast<SessionRecord*>(connection));
    const int sess = record->fd;
    const ControlContext& ctx = *record->ctx;
    record.reset();
    std::unique_ptr<Transport> t = session_transport(sess, *ctx.settings.get());
    if (t == nullptr) return nullptr;
    metrics_session_opened();
    struct Closed {
        ~Closed() { metrics_session_closed(); }
    } closed;
    char buf[CMD_LINE_MAX + 1];
    int quit = 0;
    while (quit == 0) {
        buf[0] = '\0';
        int nbytes = t->gets(buf, sizeof buf);
        if (nbytes == -1) {
            quit = 1;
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
    pthread_attr_init(&session_attr);
    pthread_attr_setdetachstate(&session_attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&session_attr, 1024 * 1024);
    session_attr_ready = true;
}

int start_session(int sess, const ControlContext& ctx) {
    session_attr_init();
    auto record = std::make_unique<SessionRecord>(SessionRecord{sess, &ctx});
    pthread_t tid;
    int rc = starter(&tid, &session_attr, process_session, record.get());
    if (rc != 0) {
        close(sess);
        syslog_fmt(LOG_TYPE_ERR, "Can't start session thread: %s.", strerror(rc));
        return 0;
    }
    // The thread owns the record from here on.
    (void)record.release();
    return 1;
}

bool accept_connection(int lsock, const ControlContext& ctx) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int s = accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (s < 0) return false;
    if (!ctx.settings.get()->allow_address(peer.sin_addr.s_addr)) {
        char a[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, a, sizeof a);
        close(s);
        metrics_connection_refused();
        syslog_fmt(LOG_TYPE_INF, "Refused control connection from %s.", a);
        return true;
    }
    fcntl(s, F_SETFL, 0);
    // Replies are short lines written one by one: without this, Nagle holds each one back for
    // the peer's delayed acknowledgement and pipelined commands crawl.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops reading must not hold a session (and whatever it waits on) for ever.
    set_send_timeout(s, SESSION_SEND_TIMEOUT * 1000LL);
    start_session(s, ctx);
    return true;
}

void accept_queued(int lsock, const ControlContext& ctx) {
    while (accept_connection(lsock, ctx)) {
    }
}

void session_write_failed(int fd) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    char a[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, a, sizeof a);
    syslog_fmt(LOG_TYPE_ERR, "Control session from %s closed: it took no reply for %d seconds.", a,
               SESSION_SEND_TIMEOUT);
    // The session's next read ends at once, and the thread with it.
    shutdown(fd, SHUT_RDWR);
}

}  // namespace trelk
