// Control-port round trips: many concurrent sessions sending "ping" to the real daemon over
// loopback, beside a plain TCP echo server measured the same way in the same run; then the
// same over TLS, against a second daemon in secure mode, and the cost of a session's set-up:
// plain TCP connections per second beside TLS handshakes per second.
//
//   bench_control [--sessions 1,16,64,256] [--seconds 3] [--port P] [--no-tls]
//
// Without --port the daemons are started from the build tree (ttys mode, temporary
// directories), one per logging configuration, since every ping is logged at DEBUG:
//   trelk               the test fixture's settings: debug, to the system log, and mirrored on
//                       standard error (discarded here)
//   trelk-info          trelk_loglevel "info": the ping's DEBUG entry is not made
//   trelk-debug-file    debug, into trelk_logfile
//   trelk-debug-syslog  debug, into the system log alone
// The secure daemon always is started, with a P-256 certificate made for the run.
// Prints, per server and session count, round trips per second, p50/p99 latency and the rate
// as a multiple of the echo server's.
//
// Run as root with a system logger socket at /dev/log (make bench provides one), it ends with
// one more debug-into-syslog run whose entries are counted as they arrive: in a mount namespace
// of its own the benchmark puts its own receiving socket over /dev/log, and reports how many of
// the entries the pings made reached it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/un.h>

#include "tests/support/test_certs.h"
#include "tests/support/trelk_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// One connection to a server: plain when ssl is null.
struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
};

SSL_CTX* client_ctx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        return c;
    }();
    return ctx;
}

int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Connects, and with tls runs the client handshake. fd is -1 on failure.
Link open_link(int port, bool tls) {
    Link l;
    l.fd = connect_to(port);
    if (l.fd < 0 || !tls) return l;
    l.ssl = SSL_new(client_ctx());
    SSL_set_fd(l.ssl, l.fd);
    if (SSL_connect(l.ssl) != 1) {
        SSL_free(l.ssl);
        close(l.fd);
        return Link{};
    }
    return l;
}

void close_link(Link& l) {
    if (l.ssl != nullptr) {
        SSL_shutdown(l.ssl);
        SSL_free(l.ssl);
    }
    if (l.fd >= 0) close(l.fd);
    l = Link{};
}

// Reads until exactly `want` bytes of reply have arrived (the replies here have a known size).
bool read_exact(int fd, char* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t r = recv(fd, buf + got, want - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The reference: a thread per connection that writes back whatever it reads.
class EchoServer {
public:
    EchoServer() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lfd_, 512);
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = accept(lfd_, nullptr, nullptr);
                if (c < 0) return;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    char buf[4096];
                    for (;;) {
                        ssize_t n = recv(c, buf, sizeof buf, 0);
                        if (n <= 0 || !write_all(c, buf, static_cast<size_t>(n))) break;
                    }
                    close(c);
                }).detach();
            }
        });
    }
    ~EchoServer() {
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        acceptor_.join();
    }
    int port() const { return port_; }

private:
    int lfd_;
    int port_;
    std::thread acceptor_;
};

// A request goes out as one write: the secure daemon frames a command by the peer's writes.
bool write_all(const Link& l, const char* p, size_t n) {
    if (l.ssl == nullptr) return write_all(l.fd, p, n);
    return SSL_write(l.ssl, p, static_cast<int>(n)) == static_cast<int>(n);
}

bool read_exact(const Link& l, char* buf, size_t want) {
    if (l.ssl == nullptr) return read_exact(l.fd, buf, want);
    size_t got = 0;
    while (got < want) {
        int r = SSL_read(l.ssl, buf + got, static_cast<int>(want - got));
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

struct Result {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
    long failures = 0;
    long sent = 0;  // requests written, the sessions' first ones included
};

// Latencies are kept in tenths of a microsecond: 32 bits hold seven minutes of them.
uint32_t tenths_of_us_since(Clock::time_point t0) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 100);
}

// Rate and percentiles over the samples of every thread.
Result summarise(const std::vector<std::vector<uint32_t>>& lat, long failures, double elapsed) {
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Result r;
    r.failures = failures;
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / elapsed;
    r.p50_us = all[all.size() / 2] / 10.0;
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 10.0;
    return r;
}

Result measure(int port, const std::string& request, size_t reply_len, int sessions, double seconds,
               bool tls = false) {
    std::vector<Link> fds;
    // Connect one by one and make each session answer once, so the small listen backlog never
    // drops a connection and every session is running before the clock starts.
    std::vector<char> scratch(reply_len);
    for (int i = 0; i < sessions; ++i) {
        Link l = open_link(port, tls);
        if (l.fd < 0 || !write_all(l, request.data(), request.size()) ||
            !read_exact(l, scratch.data(), reply_len)) {
            fprintf(stderr, "bench_control: session %d could not start\n", i);
            exit(2);
        }
        fds.push_back(l);
    }
    std::atomic<bool> go{false};
    std::atomic<long> failures{0};
    std::atomic<long> sent{sessions};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(sessions));
    auto deadline = std::make_shared<Clock::time_point>();
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            std::vector<char> buf(reply_len);
            auto& mine = lat[static_cast<size_t>(i)];
            mine.reserve(1 << 16);
            while (!go.load()) std::this_thread::yield();
            long mine_sent = 0;
            while (Clock::now() < *deadline) {
                auto t0 = Clock::now();
                bool wrote = write_all(fds[static_cast<size_t>(i)], request.data(), request.size());
                if (wrote) ++mine_sent;
                if (!wrote || !read_exact(fds[static_cast<size_t>(i)], buf.data(), reply_len)) {
                    ++failures;
                    break;
                }
                mine.push_back(tenths_of_us_since(t0));
            }
            sent += mine_sent;
        });
    }
    auto start = Clock::now();
    *deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (Link& l : fds) close_link(l);

    Result r = summarise(lat, failures.load(), elapsed);
    r.sent = sent.load();
    return r;
}

// New sessions per second from `threads` clients in a loop: connect, (TLS handshake,) one ping
// when with_ping, close. Counts only the sessions that did all of it. A plain connection is
// always measured with its ping: without one the clients outrun the accept loop, the backlog of
// 5 overflows and the figure is the kernel's SYN retransmission time.
Result measure_setup(int port, bool tls, bool with_ping, int threads, double seconds) {
    const std::string ping = "ping\n";
    const size_t pong_len = strlen("+OK\npong\n#END#\n");
    std::atomic<bool> go{false};
    std::atomic<long> failures{0};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(threads));
    Clock::time_point deadline;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&, i] {
            std::vector<char> buf(pong_len);
            auto& mine = lat[static_cast<size_t>(i)];
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < deadline) {
                auto t0 = Clock::now();
                Link l = open_link(port, tls);
                bool ok = l.fd >= 0;
                if (ok && with_ping)
                    ok = write_all(l, ping.data(), ping.size()) && read_exact(l, buf.data(), pong_len);
                close_link(l);
                if (!ok) {
                    ++failures;
                    continue;
                }
                mine.push_back(tenths_of_us_since(t0));
            }
        });
    }
    auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : ts) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return summarise(lat, failures.load(), elapsed);
}

// A second daemon in secure mode, with a certificate made for this run. Waits until it answers
// ping over TLS.
std::unique_ptr<trelk::test::Daemon> start_secure_daemon() {
    auto d = std::make_unique<trelk::test::Daemon>();
    testcerts::Identity ca = testcerts::make_ca("bench CA");
    testcerts::Identity server = testcerts::make_leaf(ca, "localhost");
    testcerts::write_cert(d->dir().file("trelk.crt"), server);
    testcerts::write_key(d->dir().file("trelk.key"), server);
    d->set("trelk_secure", "yes");
    d->set("trelk_cert", d->dir().file("trelk.crt"));
    d->set("trelk_key", d->dir().file("trelk.key"));
    if (!d->start(false)) return nullptr;
    const size_t pong_len = strlen("+OK\npong\n#END#\n");
    for (int i = 0; i < 500 && d->running(); ++i) {
        Link l = open_link(d->port(), true);
        char buf[32];
        bool ok = l.fd >= 0 && write_all(l, "ping\n", 5) && read_exact(l, buf, pong_len);
        close_link(l);
        if (ok) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "bench_control: the secure daemon did not start\n%s", d->log().c_str());
    return nullptr;
}

// A daemon with the fixture's settings and the given ones, its standard error discarded (a
// debug run writes millions of entries). Null, after saying why, if it does not start.
std::unique_ptr<trelk::test::Daemon> start_daemon(
    const std::vector<std::pair<std::string, std::string>>& set) {
    auto d = std::make_unique<trelk::test::Daemon>();
    for (const auto& [k, v] : set) d->set(k, v == "@dir" ? d->dir().file("trelk.log") : v);
    d->set_capture_log(false);
    if (!d->start()) {
        fprintf(stderr, "bench_control: a daemon did not start\n%s", d->config_text().c_str());
        return nullptr;
    }
    return d;
}

// The system log as the daemons see it, replaced by a socket of ours: in a mount namespace of
// this process's own (the daemons started from now on inherit it), a datagram socket bound
// over /dev/log. Counts the entries that carry `needle`.
class CountingLogger {
public:
    static std::unique_ptr<CountingLogger> install(const std::string& dir, const char* needle) {
        if (geteuid() != 0 || access("/dev/log", F_OK) != 0) return nullptr;
        auto c = std::unique_ptr<CountingLogger>(new CountingLogger(needle));
        c->path_ = dir + "/log";
        c->fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", c->path_.c_str());
        int big = 16 << 20;
        setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        if (c->fd_ < 0 || bind(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(c->path_.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
            perror("bench_control: the counting logger cannot be put over /dev/log");
            return nullptr;
        }
        c->reader_ = std::thread([p = c.get()] { p->read_all(); });
        return c;
    }
    ~CountingLogger() {
        umount2("/dev/log", MNT_DETACH);
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (reader_.joinable()) reader_.join();
    }
    long count() const { return count_.load(); }

private:
    explicit CountingLogger(const char* needle) : needle_(needle) {}
    void read_all() {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
            if (n <= 0) return;
            buf[n] = '\0';
            if (strstr(buf, needle_) != nullptr) ++count_;
        }
    }
    const char* needle_;
    std::string path_;
    int fd_ = -1;
    std::atomic<long> count_{0};
    std::thread reader_;
};

std::vector<int> parse_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        v.push_back(atoi(p));
        const char* c = strchr(p, ',');
        if (c == nullptr) break;
        p = c + 1;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sessions = {1, 16, 64, 256};
    double seconds = 3;
    int port = 0;
    bool tls = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-tls") {
            tls = false;
            continue;
        }
        if (a == "--sessions" && i + 1 < argc)
            sessions = parse_list(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--port" && i + 1 < argc)
            port = atoi(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: bench_control [--sessions N,N,...] [--seconds S] [--port P] [--no-tls]\n");
            return 64;
        }
    }

    const bool port_given = port != 0;
    // One daemon per logging configuration; with --port, the daemon running there alone.
    struct Server {
        const char* name;
        std::unique_ptr<trelk::test::Daemon> daemon;
        int port;
    };
    std::vector<Server> servers;
    if (port == 0) {
        const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> configs[] = {
            {"trelk", {}},
            {"trelk-info", {{"trelk_loglevel", "info"}, {"trelk_logstderr", "no"}}},
            {"trelk-debug-file", {{"trelk_logfile", "@dir"}, {"trelk_logstderr", "no"}}},
            {"trelk-debug-syslog", {{"trelk_logstderr", "no"}}},
        };
        for (const auto& [name, set] : configs) {
            auto d = start_daemon(set);
            if (d == nullptr) return 2;
            int p = d->port();
            servers.push_back(Server{name, std::move(d), p});
        }
    } else {
        servers.push_back(Server{"trelk", nullptr, port});
    }
    port = servers.front().port;
    EchoServer echo;
    signal(SIGPIPE, SIG_IGN);  // a TLS write to a session the daemon ended must fail, not end the run
    std::unique_ptr<trelk::test::Daemon> secure;
    if (tls) {
        secure = start_secure_daemon();
        if (secure == nullptr) return 2;
    }

    const std::string ping = "ping\n";
    const size_t pong_len = strlen("+OK\npong\n#END#\n");
    printf("%-19s %9s %14s %10s %10s %8s\n", "server", "sessions", "round trips/s", "p50 us", "p99 us",
           "x echo");
    for (int n : sessions) {
        Result e = measure(echo.port(), ping, ping.size(), n, seconds);
        printf("%-19s %9d %14.0f %10.1f %10.1f %8s\n", "echo", n, e.rps, e.p50_us, e.p99_us, "1");
        fflush(stdout);
        for (const Server& srv : servers) {
            Result t = measure(srv.port, ping, pong_len, n, seconds);
            printf("%-19s %9d %14.0f %10.1f %10.1f %8.3f%s\n", srv.name, n, t.rps, t.p50_us, t.p99_us,
                   e.rps > 0 ? t.rps / e.rps : 0.0, t.failures ? "  (sessions failed)" : "");
            fflush(stdout);
            // A debug run writes hundreds of megabytes of log: start each one on an empty file
            // (the daemon appends, so it goes on at the new end).
            if (srv.daemon != nullptr) truncate(srv.daemon->dir().file("trelk.log").c_str(), 0);
        }
        if (secure) {
            Result s = measure(secure->port(), ping, pong_len, n, seconds, true);
            printf("%-19s %9d %14.0f %10.1f %10.1f %8.3f%s\n", "trelk-tls", n, s.rps, s.p50_us, s.p99_us,
                   e.rps > 0 ? s.rps / e.rps : 0.0, s.failures ? "  (sessions failed)" : "");
        }
        fflush(stdout);
    }
    if (secure) {
        // A session's set-up: the secure daemon builds a context and reads its certificate and
        // key for every session, then runs the handshake.
        printf("\n%-28s %8s %12s %10s %10s\n", "session set-up", "clients", "sessions/s", "p50 us", "p99 us");
        for (int clients : {1, 8}) {
            struct Row {
                const char* name;
                int port;
                bool tls;
                bool ping;
            };
            const Row rows[] = {
                {"tcp connect+ping+close", port, false, true},
                {"tls handshake+close", secure->port(), true, false},
                {"tls handshake+ping+close", secure->port(), true, true},
            };
            for (const Row& row : rows) {
                Result r = measure_setup(row.port, row.tls, row.ping, clients, seconds);
                printf("%-28s %8d %12.0f %10.1f %10.1f%s\n", row.name, clients, r.rps, r.p50_us, r.p99_us,
                       r.failures ? "  (some failed)" : "");
                fflush(stdout);
            }
        }
    }
    // Debug into the system log, every entry counted where it arrives.
    if (!port_given) {
        trelk::test::TempDir dir;
        auto logger = CountingLogger::install(dir.path(), "[DEBUG] ping");
        if (logger == nullptr) {
            printf("\nentries counted at the logger: skipped (needs root and a logger at /dev/log)\n");
            return 0;
        }
        auto d = start_daemon({{"trelk_logstderr", "no"}});
        if (d == nullptr) return 2;
        // The writer may still be working through its queue: wait until nothing more comes.
        auto settled = [&] {
            long got = logger->count(), last = -1;
            for (int i = 0; i < 100 && got != last; ++i) {
                last = got;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                got = logger->count();
            }
            return got;
        };
        const long before = settled();  // the pings that found the daemon ready
        const int n = 16;
        Result e = measure(echo.port(), ping, ping.size(), n, seconds);
        Result t = measure(d->port(), ping, pong_len, n, seconds);
        const long got = settled();
        printf("\n%-19s %9s %14s %8s %12s %12s\n", "counted at logger", "sessions", "round trips/s", "x echo",
               "pings sent", "entries in");
        printf("%-19s %9d %14.0f %8.3f %12ld %12ld%s\n", "trelk-debug-syslog", n, t.rps,
               e.rps > 0 ? t.rps / e.rps : 0.0, t.sent, got - before,
               got - before == t.sent ? "  (every entry arrived)" : "  (ENTRIES MISSING)");
    }
    return 0;
}
