/*
 * Keeps the process-wide tallies in variables local to the namespace: callers feed them through
 * small functions, and matching readers return the current figures. Plain counts are relaxed
 * atomics, since each stands alone and orders no other data. Figures made of several fields that
 * must agree, the two histograms and the per-client map, are changed and copied out under a mutex.
 * The counts are running totals that start at zero with the process; the per-client map alone
 * loses entries, when it is switched off or when a snapshot leaves a client out.
 */
#include "core/metrics.h"

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>

namespace trelk {

namespace {

// Commands are counted on one of a few counter sets, chosen once per thread, so that sessions
// on different processors do not pass a cache line to and fro for every command.
constexpr int SHARDS = 16;
// The alignment also rounds the size up to a multiple of 64, so neighbouring shards in the array
// share no 64-byte line. The second index is 0 for a command that succeeded and 1 for one that
// failed.
struct alignas(64) CommandShard {
    std::atomic<uint64_t> n[METRIC_COMMAND_KINDS][2];
};
CommandShard command_shards[SHARDS];
std::atomic<int> next_shard{0};

// Shards are dealt out in turn at a thread's first call: the 17th thread gets shard 0 again. Two
// threads can therefore share one, which is why the counters in it are still atomic.
CommandShard& my_shard() {
    thread_local CommandShard& s =
        command_shards[next_shard.fetch_add(1, std::memory_order_relaxed) % SHARDS];
    return s;
}

std::atomic<uint64_t> sessions_opened{0};
std::atomic<uint64_t> sessions_closed{0};
std::atomic<uint64_t> connections_refused{0};
std::atomic<uint64_t> firewall_lines{0};
std::atomic<uint64_t> firewall_failed{0};

std::mutex pass_mu;  // the histogram is written once a pass and read once a scrape
PassHistogram pass{};

std::atomic<bool> clients_on{false};

// The per-client counters. Never destroyed: the accounting thread, detached, may still count
// while the process exits.
struct ClientStore {
    std::mutex mu;
    // Keyed by client id and product, holding up and down bytes in that order.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> bytes;
};
ClientStore& client_store() {
    static ClientStore* store = new ClientStore;
    return *store;
}

// The monotonic clock, so setting the wall clock cannot distort a duration. Seconds are widened
// before the multiplication: 2 s and 5 ns give 2000000005.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

const char* metric_command_name(MetricCommand kind) {
    // Indexed by the enum's value, so the order must follow MetricCommand. A name too many fails
    // to compile, but one too few leaves a null pointer at the end.
    static const char* const names[METRIC_COMMAND_KINDS] = {"help",
                                                            "version",
                                                            "add",
                                                            "del",
                                                            "mod",
                                                            "show",
                                                            "show_client",
                                                            "info",
                                                            "show_config",
                                                            "show_curclients",
                                                            "show_statistics",
                                                            "ping",
                                                            "show_maxclients",
                                                            "quit",
                                                            "why",
                                                            "prefix",
                                                            "unprefix",
                                                            "show_prefixes",
                                                            "unknown"};
    int i = static_cast<int>(kind);
    return i >= 0 && i < METRIC_COMMAND_KINDS ? names[i] : "unknown";
}

void metrics_command(MetricCommand kind, bool ok) {
    int i = static_cast<int>(kind);
    if (i < 0 || i >= METRIC_COMMAND_KINDS) return;
    my_shard().n[i][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

uint64_t metrics_commands(MetricCommand kind, bool ok) {
    int i = static_cast<int>(kind);
    if (i < 0 || i >= METRIC_COMMAND_KINDS) return 0;
    uint64_t sum = 0;
    // The shards are read one after another while threads go on adding, so the sum is no exact
    // instant.
    for (const CommandShard& s : command_shards) sum += s.n[i][ok ? 0 : 1].load(std::memory_order_relaxed);
    return sum;
}

void metrics_session_opened() { sessions_opened.fetch_add(1, std::memory_order_relaxed); }
void metrics_session_closed() { sessions_closed.fetch_add(1, std::memory_order_relaxed); }
void metrics_connection_refused() { connections_refused.fetch_add(1, std::memory_order_relaxed); }
uint64_t metrics_sessions_total() { return sessions_opened.load(); }
uint64_t metrics_sessions_open() {
    // Closed first: a session that ends between the two reads is then never counted as open
    // twice, nor the figure below zero.
    uint64_t closed = sessions_closed.load();
    uint64_t opened = sessions_opened.load();
    // The relaxed additions to the two counters carry no order between them; the test keeps the
    // unsigned subtraction from wrapping.
    return opened >= closed ? opened - closed : 0;
}
uint64_t metrics_connections_refused() { return connections_refused.load(); }

// A failed line counts in both totals, so the failures are a part of the lines and not an addition
// to them.
void metrics_firewall_line(int status) {
    firewall_lines.fetch_add(1, std::memory_order_relaxed);
    if (status != 0) firewall_failed.fetch_add(1, std::memory_order_relaxed);
}
uint64_t metrics_firewall_lines() { return firewall_lines.load(); }
uint64_t metrics_firewall_lines_failed() { return firewall_failed.load(); }

void metrics_pass_duration(double seconds) {
    std::lock_guard<std::mutex> g(pass_mu);
    // Every bound that is large enough is raised, not just the first: 0.03 s raises the nine
    // buckets from 0.05 to 30. A pass of 40 s raises none and shows only in count and sum.
    for (size_t i = 0; i < METRIC_PASS_BUCKET_COUNT; ++i)
        if (seconds <= METRIC_PASS_BUCKETS[i]) ++pass.buckets[i];
    ++pass.count;
    pass.sum += seconds;
}

// Copied under the lock, so buckets, count and sum describe the same passes.
PassHistogram metrics_pass_histogram() {
    std::lock_guard<std::mutex> g(pass_mu);
    return pass;
}

namespace {
std::atomic<uint64_t> repairs{0};
std::mutex state_mu;
StateMetrics state_figures;
}  // namespace

void metrics_state_restored(int clients, uint64_t window_bytes) {
    std::lock_guard<std::mutex> g(state_mu);
    state_figures.restored = clients > 0 ? static_cast<uint64_t>(clients) : 0;
    state_figures.window_bytes = window_bytes;
}

// A failed write is timed as well, so the histogram's count covers failures too.
void metrics_state_write(double seconds, bool ok) {
    std::lock_guard<std::mutex> g(state_mu);
    if (!ok) ++state_figures.failed;
    PassHistogram& h = state_figures.writes;
    for (size_t i = 0; i < METRIC_PASS_BUCKET_COUNT; ++i)
        if (seconds <= METRIC_STATE_BUCKETS[i]) ++h.buckets[i];
    ++h.count;
    h.sum += seconds;
}

void metrics_repair() { repairs.fetch_add(1, std::memory_order_relaxed); }
uint64_t metrics_repairs() { return repairs.load(); }

StateMetrics metrics_state() {
    std::lock_guard<std::mutex> g(state_mu);
    return state_figures;
}

MetricsPassTimer::MetricsPassTimer() : start_ns_(now_ns()) {}
// Runs on an early return as well, so such a pass is still recorded. Nanoseconds become seconds
// here: 30000000 gives 0.03.
MetricsPassTimer::~MetricsPassTimer() {
    metrics_pass_duration(static_cast<double>(now_ns() - start_ns_) / 1e9);
}

void metrics_clients_enable(bool on) {
    // Lowered before the map is emptied, so that later feeds turn back at the flag. Enabling again
    // while already on, as a reload does, keeps the counters.
    clients_on = on;
    if (!on) {
        ClientStore& s = client_store();
        std::lock_guard<std::mutex> g(s.mu);
        s.bytes.clear();
    }
}

bool metrics_clients_enabled() { return clients_on.load(); }

void metrics_client_bytes(uint32_t client_id, uint32_t product, uint64_t up, uint64_t down) {
    if (!clients_on.load(std::memory_order_relaxed)) return;
    ClientStore& s = client_store();
    std::lock_guard<std::mutex> g(s.mu);
    // A client's first bytes create its entry, with both counters at zero.
    auto& b = s.bytes[{client_id, product}];
    b.first += up;
    b.second += down;
}

// Reading also prunes: a client missing from the list loses its counters and starts again from 0
// if it returns. Lookup and exchange share one hold of the lock, so no bytes added meanwhile are
// lost.
std::vector<ClientBytes> metrics_client_snapshot(const std::vector<std::pair<uint32_t, uint32_t>>& present) {
    ClientStore& s = client_store();
    std::vector<ClientBytes> out;
    out.reserve(present.size());
    std::lock_guard<std::mutex> g(s.mu);
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> kept;
    for (const auto& key : present) {
        auto it = s.bytes.find(key);
        std::pair<uint64_t, uint64_t> b =
            it != s.bytes.end() ? it->second : std::pair<uint64_t, uint64_t>{0, 0};
        // A client not yet counted gets a row of zeros but no entry in the map.
        if (it != s.bytes.end()) kept.emplace(key, b);
        out.push_back(ClientBytes{key.first, key.second, b.first, b.second});
    }
    s.bytes.swap(kept);
    return out;
}

// One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b. Other
// bytes go through unchanged.
std::string metrics_label_value(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace trelk
