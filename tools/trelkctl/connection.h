// trelkctl's connection to the control port, plain or TLS, with a deadline on every wait:
// connecting (TCP and the TLS handshake), sending a line and reading a reply line. Owned by
// the one thread of trelkctl; no locks.
//
// The socket is non-blocking from the start, so no call can wait past its deadline; a
// deadline of zero seconds means "wait as long as it takes".
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

namespace trelk {

namespace trelkctl {

struct TlsOptions {
    bool on = false;
    std::string cafile;  // empty: the system's CA store
    std::string cert;
    std::string key;
    bool insecure = false;  // the daemon's certificate is not checked at all
};

// host:port as the messages name a daemon ("127.0.0.1:9876", "[::1]:9876").
std::string target_text(const std::string& host, int port);

// A secure command must arrive in one read of at most 254 bytes, its line feed included.
inline constexpr size_t kSecureLineMax = 253;

enum class IoResult { Ok, Closed, TimedOut, Failed };

class Connection {
public:
    // timeout: the longest wait of each operation; zero or less waits without end.
    explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool secure() const { return ssl_ != nullptr; }

    // TCP connection to host:port within the time-out; *err says why not, naming the target
    // ("connect 127.0.0.1:9876: Connection refused").
    IoResult open(const std::string& host, int port, std::string* err);
    // Client handshake on the open connection within the time-out. The daemon's certificate is
    // verified against o.cafile, or the system's CA store without one, and its name against host;
    // o.insecure skips both.
    IoResult start_tls(const std::string& host, const TlsOptions& o, std::string* err);
    // Between two exchanges: whether the daemon has closed its end (or sent what no command asked
    // for, which leaves the session out of step all the same).
    bool idle_readable();
    using Clock = std::chrono::steady_clock;
    // The time-out from now: the deadline of one exchange.
    Clock::time_point deadline() const;

    // Sends line and its line feed (one TLS record in a secure session).
    IoResult send_line(const std::string& line, std::string* err);
    // One reply line without its line feed, by the deadline until (one deadline serves all
    // the lines of a reply).
    IoResult read_line(std::string* line, Clock::time_point until, std::string* err);

private:
    // Waits until the socket is ready for events or the deadline passes.
    IoResult wait(short events, Clock::time_point until, std::string* err) const;
    // One TLS call that may want to read or write first; returns its result when done.
    template <typename F>
    int tls_call(F f, Clock::time_point until, IoResult* r, std::string* err);

    std::chrono::milliseconds timeout_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string target_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Text of the time-out for messages ("10 seconds", "1.5 seconds").
std::string timeout_text(std::chrono::milliseconds timeout);

}  // namespace trelkctl

}  // namespace trelk
