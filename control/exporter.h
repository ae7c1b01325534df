// The metrics endpoint (trelk_metrics): a small HTTP server of the daemon's own, on a thread of
// its own, that answers GET (and HEAD) /metrics with the Prometheus text exposition format and
// everything else with 404 (405 for another method on /metrics). A request head is at most
// EXPORTER_REQUEST_MAX bytes and must arrive within EXPORTER_TIMEOUT seconds; every response
// closes its connection; at most EXPORTER_CONNECTIONS connections are served at once, the
// others wait in the listening queue.
//
// exporter_configure is called by the main thread alone (start-up and reloads). The page is
// built in the exporter's thread from the counters of core/metrics and the figures of the client
// table it was given, which must outlive the server (the daemon's never ends).
#pragma once

#include <string>

namespace trelk {

class ClientTable;

inline constexpr size_t EXPORTER_REQUEST_MAX = 8192;
inline constexpr int EXPORTER_TIMEOUT = 10;
inline constexpr int EXPORTER_CONNECTIONS = 16;

// Serves at endpoint ("A.B.C.D:PORT"), or nowhere when it is empty. An unchanged endpoint
// keeps the server as it is. The new address is bound before the old one is let go: when it
// cannot be bound, false with the reason in *err, and the old one (if any) goes on serving.
bool exporter_configure(const char* endpoint, std::string* err, const ClientTable& table);

// The page /metrics answers with.
std::string exporter_page(const ClientTable& table);

}  // namespace trelk
