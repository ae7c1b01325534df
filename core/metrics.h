// The daemon's counters for its metrics endpoint. Fed where things happen, from any thread: the
// dispatcher counts commands, the sessions themselves, the accounting pass its duration and the
// bytes it adds to each client's totals, the interpreter the lines it runs. Each feed is a few
// atomic additions (commands: on a counter of the calling thread's own), so the request path
// pays nothing it would notice. The per-client byte counters sit behind a mutex of their own,
// taken by the accounting pass (one client at a time, under its LockUTable) and by the
// exporter. Read by the exporter (control/exporter), which renders them as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

// What a command line was, for the count of commands by kind.
enum class MetricCommand {
    Help,
    Version,
    Add,
    Del,
    Mod,
    Show,
    ShowClient,
    Info,
    ShowConfig,
    ShowCurclients,
    ShowStatistics,
    Ping,
    ShowMaxclients,
    Quit,
    Why,
    Prefix,
    Unprefix,
    ShowPrefixes,
    Unknown,
};
inline constexpr int METRIC_COMMAND_KINDS = static_cast<int>(MetricCommand::Unknown) + 1;
// The label a kind is shown with ("add", "show_client", ...).
const char* metric_command_name(MetricCommand kind);

// One command answered: ok for "+OK", false for "-ERR".
void metrics_command(MetricCommand kind, bool ok);
uint64_t metrics_commands(MetricCommand kind, bool ok);

// A control session began (its transport is up) or ended; a connection from outside
// trelk_allow was closed at once.
void metrics_session_opened();
void metrics_session_closed();
void metrics_connection_refused();
uint64_t metrics_sessions_total();
uint64_t metrics_sessions_open();
uint64_t metrics_connections_refused();

// One command line run by the interpreter, with its exit status (0: done).
void metrics_firewall_line(int status);
uint64_t metrics_firewall_lines();
uint64_t metrics_firewall_lines_failed();

// The accounting pass: its duration, kept as a histogram with these upper bounds (seconds).
inline constexpr double METRIC_PASS_BUCKETS[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,    1,     2.5,  5,     10,   30};
inline constexpr size_t METRIC_PASS_BUCKET_COUNT = sizeof METRIC_PASS_BUCKETS / sizeof METRIC_PASS_BUCKETS[0];
void metrics_pass_duration(double seconds);
struct PassHistogram {
    uint64_t buckets[METRIC_PASS_BUCKET_COUNT];  // passes at or below each bound (cumulative)
    uint64_t count;                              // every pass (the +Inf bucket)
    double sum;                                  // seconds, all passes together
};
PassHistogram metrics_pass_histogram();

// The state (trelk_statedir): the clients restored at the last start and the bytes of an info
// left unfinished by the daemon before it (handed over again), the writes that failed, and the
// time each write took (a histogram with these upper bounds, seconds).
inline constexpr double METRIC_STATE_BUCKETS[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                  0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
static_assert(sizeof METRIC_STATE_BUCKETS == sizeof METRIC_PASS_BUCKETS, "one histogram shape serves both");
void metrics_state_restored(int clients, uint64_t window_bytes);
void metrics_state_write(double seconds, bool ok);
struct StateMetrics {
    uint64_t restored = 0;
    uint64_t window_bytes = 0;
    uint64_t failed = 0;
    PassHistogram writes{};
};
StateMetrics metrics_state();

// A kernel object of a client found gone and put back by the daemon.
void metrics_repair();
uint64_t metrics_repairs();

// Times one accounting pass, from its construction to the end of its scope.
class MetricsPassTimer {
public:
    MetricsPassTimer();
    ~MetricsPassTimer();
    MetricsPassTimer(const MetricsPassTimer&) = delete;
    MetricsPassTimer& operator=(const MetricsPassTimer&) = delete;

private:
    int64_t start_ns_;
};

// The per-client byte counters (trelk_metrics_clients). Off, nothing is kept.
void metrics_clients_enable(bool on);
bool metrics_clients_enabled();
// The accounting pass has added up and down bytes to this client's totals. The counters kept
// here only grow: the handover of info, which resets the totals, does not touch them.
void metrics_client_bytes(uint32_t client_id, uint32_t product, uint64_t up, uint64_t down);

struct ClientBytes {
    uint32_t client_id;
    uint32_t product;
    uint64_t up;
    uint64_t down;
};
// The counters of the clients in `present` (client id, product), in that order, 0 for one that
// no pass has counted yet; the counters of every other client are dropped (it left the table).
std::vector<ClientBytes> metrics_client_snapshot(const std::vector<std::pair<uint32_t, uint32_t>>& present);

// Text of the Prometheus exposition format: a label value with \, " and newline escaped.
std::string metrics_label_value(const std::string& text);

}  // namespace trelk
