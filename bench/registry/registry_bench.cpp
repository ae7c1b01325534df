// Drives the real daemon (on its simulated host) over loopback: add and del throughput and
// latency for 1,000, 10,000 and 100,000 clients with aggregation 1 and 4, the duration of one
// accounting pass, and the daemon's resident memory.
//
//   bench_registry [--sizes 1000,10000,100000] [--aggregations 1,4] [--trelk PATH]
//                  [--state off,on] [--rounds N] [--platform sim|linux] [--interfaces "IF ..."]
//                  [--show-load N]
//                  [--prefixes on]
//
// --prefixes on: once the table is full, every client is given one IPv6 prefix (a /64 of its
// own), each command timed as the adds are; the line adds "prefix" with its rate and latency
// beside the add's of the same run, and the pass and the dels then run over clients with
// prefixes (the traffic of --state goes from both families).
// --platform linux runs the daemon on the running kernel (root, in a network namespace of the
// caller's: bench/linux/add_state_bench.sh makes one), shaping on --interfaces; the pass then has
// no traffic of the bench's, and each case ends with trelk --remove.
//
// --state takes a list of off and on (default off): each case runs once for each, in the order
// given, and the whole list is run --rounds times (default 1) before the next case, so that the
// runs to compare stand side by side on a noisy host (--state off,on --rounds 2: off, on, off,
// on). With on the daemon keeps its state (trelk_statedir) in a fresh temporary directory of its
// own, removed with the case. As soon as --state is given, each line says "state off" or
// "state on", gives the size of the state file once the table is full (state.db and its -wal,
// in all and per client), and the pass is taken with traffic on every client: one packet from
// each, put through the simulated host before the pass, so that the pass has the totals of every
// record to write (the pass after it, with no new traffic, is given as "idle"; the line says how
// many records have totals in the state file after them). Without --state
// the output is as before.
//
// The pass is timed by the daemon itself: the figure of the DEBUG entry that ends each pass
// ("Accounting pass over N records took S s."), written on standard error (switched on by a
// reload for the pass alone). With --state, a second front end asks "sh curclients" (which takes
// the table's lock) in a loop from before the passes to their end: the line gives what it
// waited during the passes beside the same command outside them; with --show-load N, one more
// pass is taken while N front ends ask "show" in a loop. On Linux the line ends with the time of
// one "nft reset counters" of the daemon's table, the same counters read and zeroed by the tool an
// operator would use. Run it under
// with-syslog-sink.sh on a host without a system logger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/sim/wire.h"
#include "registry/queues.h"

using namespace trelk;

namespace {

using Clock = std::chrono::steady_clock;

// Binding with port zero, as the zeroed address has it, makes the kernel pick an unused loopback
// port. getsockname reads that port back, and the socket is closed so that the daemon can bind the
// number.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

// One blocking connection that carries one command at a time. Bytes that arrive after a reply's
// terminator stay in buf_ for the next command, and the destructor closes the socket.
class Conn {
public:
    bool open(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            // Back to -1 so that the destructor doesn't close the same descriptor number a second
            // time.
            fd_ = -1;
            return false;
        }
        int one = 1;
        // Without this, Nagle's algorithm could hold back a small request while earlier data is
        // unacknowledged, and the wait would be counted as command latency.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    // Sends one line and reads its reply up to "#END#\n".
    std::string command(const std::string& line) {
        std::string data = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Failures give
        // an empty string, which run_case counts as refused because it doesn't begin with "+OK".
        if (send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return "";
        for (;;) {
            // The buffer is searched before recv, since a whole reply may already be there and
            // waiting for more would block. The terminator is 6 bytes long, so end + 6 takes it
            // along with the reply.
            size_t end = buf_.find("#END#\n");
            if (end != std::string::npos) {
                std::string r = buf_.substr(0, end + 6);
                buf_.erase(0, end + 6);
                return r;
            }
            char tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return "";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

std::string g_platform = "sim";
int g_show_load = 0;  // --show-load: front ends asking "show" in a loop during a third pass
bool g_prefixes = false;

std::string prefix_of(int i) {
    char b[64];
    snprintf(b, sizeof b, "2001:db8:%x:%x::/64", (i >> 16) & 0xffff, i & 0xffff);
    return b;
}
std::string g_interfaces;

struct Daemon {
    std::string dir, conf, trelk;
    std::string statedir;  // empty: no state
    int port = 0;
    pid_t pid = -1;
    int errfd = -1;
    std::thread reader;
    std::mutex mu;
    std::vector<std::string> pass_lines;  // the figures of the passes that ended
    std::vector<Clock::time_point> pass_ends;  // when each of them was read
    std::atomic<bool> capture_pass{false};
    std::atomic<long> lines{0};

    // The log goes to standard error only while a pass is timed, so that add and del are
    // measured with the system log alone, as on a gateway.
    void write_conf(int maxusers, int period, bool logstderr = false) {
        std::ofstream f(conf);
        f << "trelk_mode = \"ttys\"\n"
          << "trelk_port = \"" << port << "\"\n"
          << "trelk_maxusers = \"" << maxusers << "\"\n"
          << "trelk_logstderr = \"" << (logstderr ? "yes" : "no") << "\"\n"
          << "trelk_pidfile = \"" << dir << "/trelk.pid\"\n"
          << (g_platform == "linux" ? "trelk_platform = \"linux\"\ntrelk_interfaces = \"" + g_interfaces + "\"\n"
                                    : "trelk_platform = \"sim:" + dir + "/host.sock\"\n")
          << "trelk_fwscript = \"/bin/true\"\n"
          << "trelk_account_period = \"" << period << "\"\n";
        if (!statedir.empty()) f << "trelk_statedir = \"" << statedir << "\"\n";
    }

    bool start(int maxusers, bool with_state) {
        char tmpl[] = "/tmp/trelk-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        conf = dir + "/trelk.conf";
        if (with_state) {
            statedir = dir + "/state";  // fresh with the case's directory, removed with it
            if (mkdir(statedir.c_str(), 0700) != 0) return false;
        }
        port = free_port();
        write_conf(maxusers, 1000000);
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            int null = ::open("/dev/null", 0);
            dup2(null, 0);
            execl(trelk.c_str(), trelk.c_str(), "-f", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        errfd = p[0];
        reader = std::thread([this] { read_log(); });
        for (int i = 0; i < 200; ++i) {
            Conn c;
            if (c.open(port) && c.command("ping").find("pong") != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }

    void read_log() {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = read(errfd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                lines++;
                static const std::string kPass = "[DEBUG] Accounting pass over ";
                if (capture_pass && pending.compare(0, kPass.size(), kPass) == 0) {
                    std::lock_guard<std::mutex> g(mu);
                    pass_lines.push_back(pending.substr(kPass.size(), pos - kPass.size()));
                    pass_ends.push_back(Clock::now());
                }
                pending.erase(0, pos + 1);
            }
        }
    }

    // Resident memory from the kernel's process status; stol skips the blanks after the label and
    // stops at the unit. Gives -1 when there is no such line.
    long rss_kib() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    // The bytes of the state file and of its write-ahead log.
    void state_size(long* db, long* wal) const {
        struct stat st{};
        *db = stat((statedir + "/state.db").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        *wal = stat((statedir + "/state.db-wal").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    }

    // The records whose totals the state holds (read beside the daemon, as WAL allows); -1 when
    // the file cannot be read.
    long state_counted() const {
        sqlite3* db = nullptr;
        long n = -1;
        if (sqlite3_open_v2((statedir + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM clients WHERE counter_up + counter_down > 0", -1, &st,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        if (errfd >= 0) close(errfd);
        // On the running kernel what the daemon made stays after it: taken away for the next case.
        if (g_platform == "linux") {
            const std::string remove = trelk + " --remove -f " + conf + " >/dev/null 2>&1";
            if (system(remove.c_str()) != 0) fprintf(stderr, "trelk --remove failed\n");
        }
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

std::string ip_of(int i) {
    char b[32];
    snprintf(b, sizeof b, "10.%d.%d.%d", i / (254 * 254), (i / 254) % 254, i % 254 + 1);
    return b;
}

struct Stats {
    double per_sec, p50_us, p99_us, max_us;
    int refused;
};

// Sorts the caller's samples in place. A quantile is the sample at index q * size, capped at the
// last: with 1000 samples p99 is index 990. The rate counts refused commands too.
Stats summarize(std::vector<double>& us, double total_s, int refused) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
    };
    return {us.size() / total_s, at(0.50), at(0.99), us.empty() ? 0.0 : us.back(), refused};
}

std::vector<int> parse_list(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string w; std::getline(in, w, ',');) out.push_back(std::stoi(w));
    return out;
}

// One packet from each client's address through the simulated host, so that the next pass finds
// bytes on every record; the number of packets the host took.
int traffic_from_all(const Daemon& d, int n) {
    if (g_platform != "sim") return 0;
    std::string err;
    std::shared_ptr<SimClient> host = SimClient::connect(d.dir + "/host.sock", &err);
    if (!host) {
        fprintf(stderr, "simulated host: %s\n", err.c_str());
        return 0;
    }
    int sent = 0;
    for (int i = 0; i < n; ++i) {
        SimPacket p;
        p.src = ip_of(i);
        p.dst = "192.0.2.1";
        p.bytes = 1000;
        std::string verdict;
        if (host->inject(p, &verdict, &err) == 0) sent++;
        if (!g_prefixes) continue;
        p.src = prefix_of(i).substr(0, prefix_of(i).find("::/")) + "::1";
        p.dst = "2001:db8:ffff:ffff::1";
        if (host->inject(p, &verdict, &err) == 0) sent++;
    }
    return sent;
}

// The figures of the next pass that ends after pass_lines[from]: records and seconds.
bool wait_pass(Daemon& d, size_t from, int* records, double* seconds) {
    auto deadline = Clock::now() + std::chrono::minutes(30);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(d.mu);
            if (d.pass_lines.size() > from)
                return sscanf(d.pass_lines[from].c_str(), "%d records took %lf s.", records, seconds) == 2;
        }
        if (Clock::now() > deadline) return false;
        usleep(20000);
    }
}

// A second front end asking "sh curclients" (a command that takes the table's lock) in a loop,
// each answer's start and time kept: what a command waits for while a pass runs, beside the same
// command while none does.
struct Prober {
    std::atomic<bool> run{true};
    std::vector<std::pair<Clock::time_point, double>> probes;  // start, milliseconds
    std::thread th;
    explicit Prober(int port) {
        th = std::thread([this, port] {
            Conn c;
            if (!c.open(port)) return;
            while (run) {
                const auto a = Clock::now();
                if (c.command("sh curclients").empty()) return;
                probes.emplace_back(a, std::chrono::duration<double, std::milli>(Clock::now() - a).count());
                usleep(200);
            }
        });
    }
    void stop() {
        run = false;
        if (th.joinable()) th.join();
    }
    // p50, p99 and the longest of the probes that started inside [from, to] or outside them all.
    std::string figures(const std::vector<std::pair<Clock::time_point, Clock::time_point>>& windows, bool inside) const {
        std::vector<double> ms;
        for (const auto& [t, d] : probes) {
            bool in = false;
            for (const auto& w : windows) in |= t >= w.first && t <= w.second;
            if (in == inside) ms.push_back(d);
        }
        if (ms.empty()) return "none";
        std::sort(ms.begin(), ms.end());
        char out[128];
        snprintf(out, sizeof out, "p50 %.2f p99 %.2f max %.2f ms (%zu)", ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                 ms.back(), ms.size());
        return out;
    }
};

// mode: -1 without --state (the output as before), 0 state off, 1 state on.
void run_case(const std::string& trelk, int n, int aggregation, int mode) {
    Daemon d;
    d.trelk = trelk;
    if (!d.start(n, mode == 1)) {
        fprintf(stderr, "daemon did not start\n");
        d.stop();
        return;
    }
    Conn c;
    c.open(d.port);
    long rss0 = d.rss_kib();
    int groups = 0, per_key = 0;
    qt_dimensions(n, &groups, &per_key);

    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(n));
    int refused = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // With shared queues a key holds at most MaxQueuesInGroup queues of `aggregation`
        // clients, so the clients are spread over products.
        int product = aggregation >= 2 ? i / (per_key * aggregation) + 1 : 1;
        std::string line = "add " + std::to_string(i + 1) + " user" + std::to_string(i + 1) + " " + ip_of(i) +
                           " " + std::to_string(product) + " " + std::to_string(aggregation) +
                           " 512 2048 0 1 0 0 0";
        auto a = Clock::now();
        std::string r = c.command(line);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        if (r.rfind("+OK", 0) != 0) refused++;
    }
    Stats add = summarize(lat, std::chrono::duration<double>(Clock::now() - t0).count(), refused);
    Stats pre{};
    if (g_prefixes) {
        std::vector<double> plat;
        plat.reserve(static_cast<size_t>(n));
        int prefused = 0;
        auto p0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            int product = aggregation >= 2 ? i / (per_key * aggregation) + 1 : 1;
            std::string line = "prefix " + std::to_string(i + 1) + " " + std::to_string(product) + " " + prefix_of(i);
            auto a = Clock::now();
            std::string r = c.command(line);
            plat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            if (r.rfind("+OK", 0) != 0) prefused++;
        }
        pre = summarize(plat, std::chrono::duration<double>(Clock::now() - p0).count(), prefused);
    }
    long rss_full = d.rss_kib();
    long state_db = 0, state_wal = 0;
    if (mode == 1) d.state_size(&state_db, &state_wal);
    int sent = mode >= 0 ? traffic_from_all(d, n) : 0;

    // One accounting pass: shorten the period by a reload and take the pass's own figure.
    int accounted = n - refused;
    Prober prober(d.port);
    usleep(500000);
    d.capture_pass = true;
    d.write_conf(n, 1, true);
    kill(d.pid, SIGHUP);
    double pass_s = -1, idle_s = -1;
    int records = 0;
    if (!wait_pass(d, 0, &records, &pass_s)) pass_s = -1;
    if (mode >= 0 && !wait_pass(d, 1, &records, &idle_s)) idle_s = -1;
    // With --show-load, the pass after it with that many front ends asking "show" (every record,
    // under the table's lock) in a loop, each on its own connection.
    double loaded_s = -1;
    if (mode >= 0 && g_show_load > 0) {
        std::atomic<bool> loading{true};
        std::vector<std::thread> loaders;
        for (int k = 0; k < g_show_load; ++k)
            loaders.emplace_back([&] {
                Conn c;
                if (!c.open(d.port)) return;
                while (loading)
                    if (c.command("show").empty()) return;
            });
        size_t seen;
        {
            std::lock_guard<std::mutex> g(d.mu);
            seen = d.pass_lines.size();
        }
        if (!wait_pass(d, seen, &records, &loaded_s)) loaded_s = -1;
        loading = false;
        for (auto& t : loaders) t.join();
    }
    d.capture_pass = false;
    prober.stop();
    std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
    {
        std::lock_guard<std::mutex> g(d.mu);
        const double took[2] = {pass_s, idle_s};
        for (size_t k = 0; k < d.pass_ends.size() && k < 2; ++k)
            if (took[k] >= 0)
                windows.emplace_back(d.pass_ends[k] - std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(took[k])),
                                     d.pass_ends[k]);
    }
    const std::string during = prober.figures(windows, true);
    const std::string outside = prober.figures(windows, false);
    // On Linux, what an operator would run instead of the pass: one "nft reset counters" of the
    // daemon's table, which reads and zeroes the same counters (and nothing else).
    double nft_reset_s = -1;
    if (g_platform == "linux") {
        const auto a = Clock::now();
        if (system("nft reset counters table inet trelk > /dev/null") == 0)
            nft_reset_s = std::chrono::duration<double>(Clock::now() - a).count();
    }
    d.write_conf(n, 1000000);
    kill(d.pid, SIGHUP);
    sleep(2);
    long rss_pass = d.rss_kib();
    long counted = mode == 1 ? d.state_counted() : 0;

    lat.clear();
    refused = 0;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        int product = aggregation >= 2 ? i / (per_key * aggregation) + 1 : 1;
        std::string line = "del " + std::to_string(i + 1) + " " + std::to_string(product);
        auto a = Clock::now();
        std::string r = c.command(line);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        if (r.rfind("+OK", 0) != 0) refused++;
    }
    Stats del = summarize(lat, std::chrono::duration<double>(Clock::now() - t0).count(), refused);

    if (mode >= 0) {
        printf(
            "clients %6d aggregation %d state %-3s | add %8.0f/s p50 %7.1f us p99 %7.1f us max %8.1f us refused "
            "%d | del %8.0f/s p50 %7.1f us p99 %7.1f us | pass over %d records, traffic on %d, %.3f s, idle "
            "%.3f s | state file ",
            n, aggregation, mode == 1 ? "on" : "off", add.per_sec, add.p50_us, add.p99_us, add.max_us, add.refused,
            del.per_sec, del.p50_us, del.p99_us, accounted, sent, pass_s, idle_s);
        if (mode == 1)
            printf("%ld B (db %ld + wal %ld), %.0f B/client, totals of %ld records", state_db + state_wal, state_db,
                   state_wal, accounted > 0 ? static_cast<double>(state_db + state_wal) / accounted : 0.0, counted);
        else
            printf("-");
        printf(" | RSS start %ld KiB, full %ld KiB, after pass %ld KiB", rss0, rss_full, rss_pass);
        printf(" | sh curclients during the passes %s, outside them %s", during.c_str(), outside.c_str());
        if (g_show_load > 0) printf(" | pass with %d sessions looping show %.3f s", g_show_load, loaded_s);
        if (nft_reset_s >= 0) printf(" | nft reset counters of the table %.3f s", nft_reset_s);
        if (g_prefixes)
            printf(" | prefix %8.0f/s p50 %7.1f us p99 %7.1f us max %8.1f us refused %d (p99 %.2f x the add's)",
                   pre.per_sec, pre.p50_us, pre.p99_us, pre.max_us, pre.refused,
                   add.p99_us > 0 ? pre.p99_us / add.p99_us : 0.0);
        printf("\n");
        fflush(stdout);
        d.stop();
        return;
    }
    printf(
        "clients %6d aggregation %d | add %8.0f/s p50 %7.1f us p99 %7.1f us max %8.1f us refused %d | "
        "del %8.0f/s p50 %7.1f us p99 %7.1f us | pass over %d records %.3f s | RSS start %ld KiB, full %ld "
        "KiB, "
        "after pass %ld KiB",
        n, aggregation, add.per_sec, add.p50_us, add.p99_us, add.max_us, add.refused, del.per_sec, del.p50_us,
        del.p99_us, accounted, pass_s, rss0, rss_full, rss_pass);
    if (g_prefixes)
        printf(" | prefix %8.0f/s p50 %7.1f us p99 %7.1f us max %8.1f us refused %d (p99 %.2f x the add's)", pre.per_sec,
               pre.p50_us, pre.p99_us, pre.max_us, pre.refused, add.p99_us > 0 ? pre.p99_us / add.p99_us : 0.0);
    printf("\n");
    fflush(stdout);
    d.stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {1000, 10000, 100000};
    std::vector<int> aggregations = {1, 4};
    std::string trelk = std::string(TRELK_BIN_DIR) + "/trelk";
    std::vector<int> modes = {-1};
    int rounds = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--sizes")
            sizes = parse_list(argv[i + 1]);
        else if (k == "--aggregations")
            aggregations = parse_list(argv[i + 1]);
        else if (k == "--trelk")
            trelk = argv[i + 1];
        else if (k == "--platform")
            g_platform = argv[i + 1];
        else if (k == "--interfaces")
            g_interfaces = argv[i + 1];
        else if (k == "--prefixes")
            g_prefixes = std::string(argv[i + 1]) == "on";
        else if (k == "--rounds")
            rounds = std::max(1, std::stoi(argv[i + 1]));
        else if (k == "--show-load")
            g_show_load = std::max(0, std::stoi(argv[i + 1]));
        else if (k == "--state") {
            modes.clear();
            std::stringstream in(argv[i + 1]);
            for (std::string w; std::getline(in, w, ',');) {
                if (w != "off" && w != "on") {
                    fprintf(stderr, "--state takes a list of off and on\n");
                    return 2;
                }
                modes.push_back(w == "on" ? 1 : 0);
            }
        }
    }
    signal(SIGPIPE, SIG_IGN);
    for (int n : sizes)
        for (int a : aggregations)
            for (int r = 0; r < rounds; ++r)
                for (int m : modes) run_case(trelk, n, a, m);
    return 0;
}
