// Control-port round trips: many concurrent sessions sending "ping" to the real daemon over
// loopback, beside a plain TCP echo server measured the same way in the same run.
//
//   bench_control [--sessions 1,16,64,256] [--seconds 3] [--port P]
//
// Without --port the daemon is started from the build tree (ttys mode, temporary directory).
// Prints, per server and session count, round trips per second and p50/p99 latency.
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

#include "tests/support/trelk_test.h"

namespace {

using Clock = std::chrono::steady_clock;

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

struct Result {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
    long failures = 0;
};

Result measure(int port, const std::string& request, size_t reply_len, int sessions, double seconds) {
    std::vector<int> fds;
    // Connect one by one and make each session answer once, so the small listen backlog never
    // drops a connection and every session is running before the clock starts.
    std::vector<char> scratch(reply_len);
    for (int i = 0; i < sessions; ++i) {
        int fd = connect_to(port);
        if (fd < 0 || !write_all(fd, request.data(), request.size()) || !read_exact(fd, scratch.data(), reply_len)) {
            fprintf(stderr, "bench_control: session %d could not start\n", i);
            exit(2);
        }
        fds.push_back(fd);
    }
    std::atomic<bool> go{false};
    std::atomic<long> failures{0};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(sessions));
    auto deadline = std::make_shared<Clock::time_point>();
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            std::vector<char> buf(reply_len);
            auto& mine = lat[static_cast<size_t>(i)];
            mine.reserve(1 << 16);
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < *deadline) {
                auto t0 = Clock::now();
                if (!write_all(fds[static_cast<size_t>(i)], request.data(), request.size()) ||
                    !read_exact(fds[static_cast<size_t>(i)], buf.data(), reply_len)) {
                    ++failures;
                    return;
                }
                mine.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 100));
            }
        });
    }
    auto start = Clock::now();
    *deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) close(fd);

    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Result r;
    r.failures = failures.load();
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / elapsed;
    r.p50_us = all[all.size() / 2] / 10.0;
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 10.0;
    return r;
}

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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sessions" && i + 1 < argc) sessions = parse_list(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = atof(argv[++i]);
        else if (a == "--port" && i + 1 < argc) port = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_control [--sessions N,N,...] [--seconds S] [--port P]\n");
            return 64;
        }
    }

    std::unique_ptr<trelk::test::Daemon> daemon;
    if (port == 0) {
        daemon = std::make_unique<trelk::test::Daemon>();
        // Every line is logged at DEBUG. Without a system logger on the machine, entries would
        // fall back to the console and this would measure the console; with the log mirrored
        // on standard error (discarded here) there is no console fallback.
        daemon->set_capture_log(false);
        if (!daemon->start()) {
            fprintf(stderr, "bench_control: the daemon did not start\n%s", daemon->log().c_str());
            return 2;
        }
        port = daemon->port();
    }
    EchoServer echo;

    const std::string ping = "ping\n";
    const size_t pong_len = strlen("+OK\npong\n#END#\n");
    printf("%-10s %9s %14s %10s %10s\n", "server", "sessions", "round trips/s", "p50 us", "p99 us");
    for (int n : sessions) {
        Result e = measure(echo.port(), ping, ping.size(), n, seconds);
        Result t = measure(port, ping, pong_len, n, seconds);
        printf("%-10s %9d %14.0f %10.1f %10.1f\n", "echo", n, e.rps, e.p50_us, e.p99_us);
        printf("%-10s %9d %14.0f %10.1f %10.1f%s\n", "trelk", n, t.rps, t.p50_us, t.p99_us,
               t.failures ? "  (sessions failed)" : "");
        fflush(stdout);
    }
    return 0;
}
