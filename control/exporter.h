// The metrics endpoint (trelk_metrics): a small HTTP server of the daemon's own, on a thread of
// its own, that answers GET (and HEAD) /metrics with the Prometheus text exposition format and
// everything else with 404 (405 for another method on /metrics). One thread serves every
// connection by readiness (epoll). A request head is at most EXPORTER_REQUEST_MAX bytes and must
// arrive (a TLS handshake included) within EXPORTER_REQUEST_TIMEOUT seconds of the connection;
// the whole exchange within EXPORTER_TIMEOUT; every response closes its connection. At most
// EXPORTER_CONNECTIONS connections are open at once: a newcomer beyond that sheds the oldest one
// that has not yet sent its request, so idle connections can never keep a scrape out.
//
// Who may ask: peers outside trelk_metrics_allow (when set) are closed at once; with users in
// the web configuration (trelk_metrics_webconfig) a request without one of their passwords is
// answered 401. The web configuration can also put the endpoint behind TLS.
//
// exporter_configure is called by the main thread alone (start-up and reloads). The page is
// built in the exporter's thread from the counters of core/metrics and the figures of the client
// table it was given, which must outlive the server (the daemon's never ends).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conf.h"

namespace trelk {

class ClientTable;

inline constexpr size_t EXPORTER_REQUEST_MAX = 8192;
inline constexpr int EXPORTER_REQUEST_TIMEOUT = 2;
inline constexpr int EXPORTER_TIMEOUT = 10;
inline constexpr size_t EXPORTER_CONNECTIONS = 1024;

// The web configuration, a file in the manner of the Prometheus exporters' web configuration
// (the part of it the daemon has a use for):
//
//   tls_server_config:
//     cert_file: metrics.crt        # PEM; a relative path is taken from the file's directory
//     key_file: metrics.key
//   basic_auth_users:
//     prometheus: $2y$10$...        # a bcrypt hash, as htpasswd -nbB makes it
//
// Both sections are optional; a key the daemon does not understand refuses the whole file, so
// that a setting it would ignore (a client CA, say) is never taken for one in force.
struct WebConfig {
    std::string cert_file;  // with key_file: the endpoint speaks TLS
    std::string key_file;
    std::vector<std::pair<std::string, std::string>> users;  // name and bcrypt hash, as written
    bool operator==(const WebConfig&) const = default;
};

// Parses the text of a web configuration; relative paths are taken from dir. False with the
// reason ("line N: ...") in *why.
bool parse_web_config(std::string_view text, const std::string& dir, WebConfig* out, std::string* why);
// Reads and parses the file at path; false with the reason in *why.
bool read_web_config(const std::string& path, WebConfig* out, std::string* why);

// A request head as the endpoint reads it: the request line and the one header it looks at.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string path;           // the target up to its query
    std::string authorization;  // the Authorization header's value; empty when there is none
};

enum class HeadStatus {
    Incomplete,  // no blank line yet, and room for more
    Whole,       // a request head, parsed into the request
    TooLarge,    // no blank line within EXPORTER_REQUEST_MAX bytes
    Bad,         // not a request: no "METHOD TARGET HTTP/x" line, a header line without a name
                 // and a colon, a folded line, a NUL byte, a second Authorization header
};

// Reads the bytes received so far (from the connection's first byte) as a request head, which
// ends at the first blank line ("\r\n\r\n" or "\n\n").
HeadStatus parse_request_head(std::string_view in, HttpRequest* req);

// Whether an Authorization header value ("Basic " and base64 of "user:password") names one of
// the users of web with that user's password (crypt(3) against the stored hash). With no users
// at all, everyone is admitted.
bool basic_auth_admits(const WebConfig& web, const std::string& authorization);

// A verdict on a request's credentials.
enum class AuthVerdict { Admitted, Refused, TooMany };

// What the endpoint's thread asks before it hashes a password: a credential that verified
// before (under the same web configuration) gets in without the hash again, and the others are
// hashed only while the hashing of the last second took less than AUTH_HASH_MS_PER_SECOND
// (whatever the hashes' cost); beyond that the answer is TooMany without hashing, so that a
// stream of wrong passwords cannot keep the thread hashing while a scraper waits. clock gives
// milliseconds (CLOCK_MONOTONIC unless a test gives its own). Used by one thread; reset()
// with a new configuration.
inline constexpr int AUTH_HASH_MS_PER_SECOND = 250;
class AuthGate {
public:
    explicit AuthGate(std::function<int64_t()> clock = {});
    AuthVerdict check(const WebConfig& web, const std::string& authorization);
    void reset();

private:
    std::function<int64_t()> clock_;
    std::vector<std::string> verified_;  // SHA-256 of credentials that verified, the newest last
    double budget_ms_ = AUTH_HASH_MS_PER_SECOND;
    int64_t refilled_ = -1;  // ms; -1 before the first hash
};

// The whole response to what parse_request_head made of a request: 400, 431, 401 (with a
// challenge) when web has users and the request names none of them, 429 when check says
// TooMany, 404, 405, or 200 with page() (HEAD: without its body). check is asked only when web
// has users; without one, basic_auth_admits decides. Every response closes its connection.
std::string exporter_response(HeadStatus status, const HttpRequest& req, const WebConfig& web,
                              const std::function<std::string()>& page,
                              const std::function<AuthVerdict(const std::string&)>& check = {});

// Whether the web configuration at path could be served now: read and parsed, its TLS files
// usable, its key file not open to other users. False with the reason in *why. For "trelk -t";
// changes nothing.
bool exporter_check_web_config(const std::string& path, std::string* why);

// Who may use the endpoint, and how.
struct ExporterAccess {
    std::vector<AllowRule> allow;  // trelk_metrics_allow parsed; empty: everyone
    std::string webconfig;         // trelk_metrics_webconfig; empty: plain HTTP, no users
};

// Serves at endpoint ("A.B.C.D:PORT"), or nowhere when it is empty. An unchanged endpoint
// keeps the server (and its connections) and takes the new access rules and web configuration
// for the connections that follow. The new address is bound before the old one is let go; the
// web configuration is read first, and with its TLS files usable: when either fails, false with
// the reason in *err, and the old server (if any) goes on serving as it did. A non-loopback
// address with neither an allow list nor users is a WRN in the log (at every call that serves).
bool exporter_configure(const char* endpoint, std::string* err, const ClientTable& table,
                        const ExporterAccess& access = {});

// The page /metrics answers with.
std::string exporter_page(const ClientTable& table);

}  // namespace trelk
