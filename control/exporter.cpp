#include "control/exporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/lock.h"
#include "core/metrics.h"
#include "core/log.h"
#include "core/version.h"
#include "registry/queues.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

// ---------------------------------------------------------------------------------------------
// The page

void family(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void sample(std::string* out, const char* name, const std::string& labels, uint64_t value) {
    char v[32];
    snprintf(v, sizeof v, "%" PRIu64, value);
    *out += name;
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += ' ';
    *out += v;
    *out += '\n';
}

void sample(std::string* out, const char* name, const std::string& labels, double value) {
    char v[64];
    snprintf(v, sizeof v, "%.9g", value);
    *out += name;
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += ' ';
    *out += v;
    *out += '\n';
}

void one(std::string* out, const char* name, const char* type, const char* help, uint64_t value) {
    family(out, name, type, help);
    sample(out, name, "", value);
}

std::string bound_text(double b) {
    char v[32];
    snprintf(v, sizeof v, "%g", b);
    return v;
}

// A histogram family: a bucket per bound (cumulative), +Inf, the sum and the count.
void histogram(std::string* out, const char* name, const char* help, const double (&bounds)[METRIC_PASS_BUCKET_COUNT],
               const PassHistogram& h) {
    family(out, name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < METRIC_PASS_BUCKET_COUNT; ++i)
        sample(out, bucket.c_str(), "le=\"" + bound_text(bounds[i]) + "\"", h.buckets[i]);
    sample(out, bucket.c_str(), "le=\"+Inf\"", h.count);
    sample(out, (std::string(name) + "_sum").c_str(), "", h.sum);
    sample(out, (std::string(name) + "_count").c_str(), "", h.count);
}

// Whether a command can be answered "-ERR" (and "+OK"): the series that can never move are
// left out.
bool can_fail(MetricCommand k) {
    return k == MetricCommand::Add || k == MetricCommand::Del || k == MetricCommand::Mod ||
           k == MetricCommand::ShowClient || k == MetricCommand::Prefix || k == MetricCommand::Unprefix ||
           k == MetricCommand::ShowPrefixes || k == MetricCommand::Unknown;
}
bool can_succeed(MetricCommand k) { return k != MetricCommand::Unknown; }


}  // namespace

std::string exporter_page(const ClientTable& table) {
    // The table's figures and, when asked for, the clients it holds, in one hold of the lock:
    // the accounting pass feeds the per-client counters under the same lock, so a client never
    // counted between the two looks is dropped as one that left.
    std::vector<ClientBytes> clients;
    const bool per_client = metrics_clients_enabled();
    TableFigures fig;
    if (per_client) {
        std::vector<std::pair<uint32_t, uint32_t>> present;
        table.visit([&](const utableuser& u) { present.emplace_back(u.client_id, u.product); },
                    [&] { clients = metrics_client_snapshot(present); });
    }
    fig = table.figures();
    const int current = fig.current, capacity = fig.max;
    const unsigned groups = fig.queues.groups, queues = fig.queues.queues;

    std::string out;
    out.reserve(4096 + clients.size() * 160);
    family(&out, "trelk_build_info", "gauge", "The daemon's version, as sh ver answers it.");
    sample(&out, "trelk_build_info", "version=\"" + metrics_label_value(TRELK_VERSION) + "\"", uint64_t{1});
    one(&out, "trelk_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.",
        sysUptime);
    one(&out, "trelk_clients", "gauge", "Clients in the client table.", static_cast<uint64_t>(current));
    one(&out, "trelk_clients_capacity", "gauge", "Slots of the client table (trelk_maxusers as grown).",
        static_cast<uint64_t>(capacity));
    one(&out, "trelk_queue_groups", "gauge", "Tariff groups with shared queues.", groups);
    one(&out, "trelk_shared_queues", "gauge", "Shared queues open.", queues);
    one(&out, "trelk_prefixes", "gauge", "IPv6 prefixes attached to the clients.",
        static_cast<uint64_t>(fig.prefixes));

    family(&out, "trelk_commands_total", "counter", "Control commands answered, by kind and result.");
    for (int i = 0; i < METRIC_COMMAND_KINDS; ++i) {
        auto k = static_cast<MetricCommand>(i);
        const std::string kind = std::string("command=\"") + metric_command_name(k) + "\"";
        if (can_succeed(k))
            sample(&out, "trelk_commands_total", kind + ",result=\"ok\"", metrics_commands(k, true));
        if (can_fail(k))
            sample(&out, "trelk_commands_total", kind + ",result=\"err\"", metrics_commands(k, false));
    }
    one(&out, "trelk_sessions_open", "gauge", "Control sessions open now.", metrics_sessions_open());
    one(&out, "trelk_sessions_total", "counter", "Control sessions begun.", metrics_sessions_total());
    one(&out, "trelk_connections_refused_total", "counter",
        "Control connections closed at once: the peer is outside trelk_allow.",
        metrics_connections_refused());

    histogram(&out, "trelk_accounting_pass_duration_seconds", "How long an accounting pass over the client table took.",
              METRIC_PASS_BUCKETS, metrics_pass_histogram());
    const StateMetrics st = metrics_state();
    one(&out, "trelk_state_clients_restored", "gauge", "Clients restored from the state at the last start.",
        st.restored);
    one(&out, "trelk_state_handover_window_bytes", "gauge",
        "Bytes an info was handing over when the daemon before this one ended; handed over again.",
        st.window_bytes);
    one(&out, "trelk_state_write_failures_total", "counter",
        "Writes of the state that failed (a change refused, or totals kept for a later write).", st.failed);
    one(&out, "trelk_repairs_total", "counter",
        "Kernel objects of clients found gone and put back (a rule flushed by someone else).", metrics_repairs());
    histogram(&out, "trelk_state_write_duration_seconds", "How long a write of the state took.",
              METRIC_STATE_BUCKETS, st.writes);

    one(&out, "trelk_firewall_lines_total", "counter", "Firewall command lines run by the interpreter.",
        metrics_firewall_lines());
    one(&out, "trelk_firewall_lines_failed_total", "counter",
        "Firewall command lines that failed: refused by the kernel, or by the interpreter.",
        metrics_firewall_lines_failed());

    one(&out, "trelk_log_queue_waits_total", "counter",
        "Times a thread found the log queue full and waited for the log writer.", log_queue_waits());
    family(&out, "trelk_log_entries_total", "counter", "Log entries written, by type.");
    const std::pair<int, const char*> types[] = {{LOG_TYPE_ERR, "ERR"},
                                                 {LOG_TYPE_WRN, "WRN"},
                                                 {LOG_TYPE_INF, "INF"},
                                                 {LOG_TYPE_FW, "FW"},
                                                 {LOG_TYPE_DEBUG, "DEBUG"}};
    for (const auto& [type, tag] : types)
        sample(&out, "trelk_log_entries_total", std::string("type=\"") + tag + "\"",
               log_entries_written(type));
    one(&out, "trelk_log_write_failures_total", "counter",
        "Writes to the log file or to standard error that failed.", log_write_failures());

    if (per_client) {
        family(&out, "trelk_client_upload_bytes_total", "counter",
               "Bytes from the client, as the accounting passes counted them; info does not reset it.");
        for (const ClientBytes& c : clients)
            sample(&out, "trelk_client_upload_bytes_total",
                   "client=\"" + std::to_string(c.client_id) + "\",product=\"" + std::to_string(c.product) +
                       "\"",
                   c.up);
        family(&out, "trelk_client_download_bytes_total", "counter",
               "Bytes to the client, as the accounting passes counted them; info does not reset it.");
        for (const ClientBytes& c : clients)
            sample(&out, "trelk_client_download_bytes_total",
                   "client=\"" + std::to_string(c.client_id) + "\",product=\"" + std::to_string(c.product) +
                       "\"",
                   c.down);
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The server

// A connection reads its request, writes its answer, then (its side shut) reads and drops what
// the peer still sends until the peer closes: closing with unread bytes would reset the
// connection and could take the answer with it.
enum class Phase { Reading, Writing, Draining };

// What a peer may still send after its answer before the connection is closed on it.
constexpr size_t DRAIN_MAX = 1 << 20;

struct Connection {
    int fd = -1;
    Phase phase = Phase::Reading;
    std::string in;
    std::string out;
    size_t sent = 0;
    size_t drained = 0;
    time_t deadline = 0;
};

std::string response(int code, const char* reason, const char* extra_headers, const std::string& body,
                     bool head_only, const char* type = "text/plain; charset=utf-8") {
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n", code,
             reason, type, body.size(), extra_headers);
    std::string r = head;
    if (!head_only) r += body;
    return r;
}

// The answer to a whole request head.
std::string answer(const std::string& head, const ClientTable& table) {
    size_t eol = head.find_first_of("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return response(400, "Bad Request", "", "bad request\n", false);
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    bool head_only = method == "HEAD";
    if (path != "/metrics")
        return response(404, "Not Found", "", "not found; the metrics are at /metrics\n", head_only);
    if (method != "GET" && method != "HEAD")
        return response(405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "only GET and HEAD\n", false);
    return response(200, "OK", "", exporter_page(table), head_only, "text/plain; version=0.0.4; charset=utf-8");
}

class Server {
public:
    Server(int lfd, std::string endpoint, const ClientTable& table)
        : lfd_(lfd), endpoint_(std::move(endpoint)), table_(table) {
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        if (stop_[1] >= 0) {
            char c = 's';
            ssize_t w = write(stop_[1], &c, 1);
            (void)w;
        }
        if (thread_.joinable()) thread_.join();
        for (Connection& c : conns_) close(c.fd);
        close(lfd_);
        if (stop_[0] >= 0) close(stop_[0]);
        if (stop_[1] >= 0) close(stop_[1]);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    const std::string& endpoint() const { return endpoint_; }

private:
    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({stop_[0], POLLIN, 0});
            // A full house leaves the rest in the listening queue.
            fds.push_back({lfd_, static_cast<short>(conns_.size() < EXPORTER_CONNECTIONS ? POLLIN : 0), 0});
            for (const Connection& c : conns_)
                fds.push_back({c.fd, static_cast<short>(c.phase == Phase::Writing ? POLLOUT : POLLIN), 0});
            int r = poll(fds.data(), fds.size(), 1000);
            if (r < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            const time_t now = time(nullptr);
            // Each connection first (their indices match fds from 2 on), then new ones.
            std::vector<Connection> kept;
            for (size_t i = 0; i < conns_.size(); ++i) {
                Connection& c = conns_[i];
                if (r > 0 && fds[i + 2].revents != 0 && !serve(c)) {
                    close(c.fd);
                    continue;
                }
                if (now > c.deadline) {
                    close(c.fd);
                    continue;
                }
                kept.push_back(std::move(c));
            }
            conns_.swap(kept);
            if (r > 0 && (fds[1].revents & POLLIN) != 0) accept_new(now);
        }
    }

    void accept_new(time_t now) {
        while (conns_.size() < EXPORTER_CONNECTIONS) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            Connection c;
            c.fd = fd;
            c.deadline = now + EXPORTER_TIMEOUT;
            conns_.push_back(std::move(c));
        }
    }

    // Reads or writes what the connection is ready for; false when it is done with.
    bool serve(Connection& c) {
        char buf[4096];
        if (c.phase == Phase::Draining) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (n <= 0) return false;
            c.drained += static_cast<size_t>(n);
            return c.drained < DRAIN_MAX;
        }
        if (c.phase == Phase::Reading) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (n <= 0) return false;
            c.in.append(buf, static_cast<size_t>(n));
            size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) end = c.in.find("\n\n");
            if (end == std::string::npos && c.in.size() < EXPORTER_REQUEST_MAX) return true;
            if (end == std::string::npos || end > EXPORTER_REQUEST_MAX)
                c.out = response(431, "Request Header Fields Too Large", "", "request too large\n", false);
            else
                c.out = answer(c.in.substr(0, end), table_);
            c.phase = Phase::Writing;
            c.in.clear();
            c.in.shrink_to_fit();
        }
        while (c.sent < c.out.size()) {
            ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (n <= 0) return false;
            c.sent += static_cast<size_t>(n);
        }
        shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Draining;
        c.out.clear();
        c.out.shrink_to_fit();
        return true;
    }

    int lfd_;
    std::string endpoint_;
    const ClientTable& table_;
    int stop_[2] = {-1, -1};
    std::vector<Connection> conns_;
    std::thread thread_;
};

// The server in use; replaced and stopped by the main thread alone.
std::unique_ptr<Server> current;

// At exit the server's thread is stopped before anything it reads is torn down (this runs
// before the destructors of the objects made before it was registered).
void stop_at_exit() { current.reset(); }

// A listening socket on addr:port; -1 with the reason in *err (and errno as bind left it).
int listen_on(const std::string& addr, int port, std::string* err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        int saved = errno;
        if (err != nullptr) *err = strerror(saved);
        if (fd >= 0) close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

bool exporter_configure(const char* endpoint, std::string* err, const ClientTable& table) {
    std::string want = endpoint != nullptr ? endpoint : "";
    std::unique_ptr<Server>& s = current;
    if (s != nullptr && s->endpoint() == want) return true;
    if (want.empty()) {
        s.reset();
        return true;
    }
    std::string addr;
    int port = 0;
    if (!parse_endpoint(want.c_str(), &addr, &port)) {
        if (err != nullptr) *err = "not of the form ADDRESS:PORT";
        return false;
    }
    int fd = listen_on(addr, port, err);
    if (fd < 0 && errno == EADDRINUSE && s != nullptr) {
        // The same port on another address: the old socket itself may be in the way. Let it
        // go, and take it back if the new address cannot be bound either.
        std::string old = s->endpoint();
        std::string old_addr;
        int old_port = 0;
        if (parse_endpoint(old.c_str(), &old_addr, &old_port) && old_port == port) {
            s.reset();
            fd = listen_on(addr, port, err);
            if (fd < 0) {
                int back = listen_on(old_addr, old_port, nullptr);
                if (back >= 0) s = std::make_unique<Server>(back, old, table);
                return false;
            }
        }
    }
    if (fd < 0) return false;
    static bool hooked = false;
    if (!hooked) {
        atexit(stop_at_exit);
        hooked = true;
    }
    s.reset();
    s = std::make_unique<Server>(fd, want, table);
    return true;
}

}  // namespace trelk
