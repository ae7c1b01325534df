// A TLS client of the daemon's control port for end-to-end tests, and a child process with
// its standard input and output on pipes (for openssl s_client). Every read has a generous
// time-out that only guards against a hung test.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_certs.h"

namespace trelk::test {

class TlsClient {
public:
    struct Options {
        const testcerts::Identity* id = nullptr;  // client certificate to present
        int version = 0;                          // pin one protocol version
    };
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // TCP connection and client handshake; false if either fails.
    bool connect(int port, const Options& o);
    bool connect(int port) { return connect(port, Options{}); }
    // Sends the bytes as one TLS write (one record).
    bool send(std::string_view bytes);
    // Reads up to and including the next "#END#\n"; nullopt if the connection ended first.
    std::optional<std::string> reply();
    // Sends line + "\n" as one write and returns the reply ("" when none came).
    std::string command(const std::string& line);
    // True when the daemon ends the connection; what it still sent goes to *rest.
    bool wait_closed(std::string* rest = nullptr);
    SSL* ssl() const { return ssl_; }

private:
    int fill();
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
    int last_error_ = SSL_ERROR_NONE;
};

// A child process (argv[0] looked up in PATH) with stdin and stdout on pipes; stderr is
// discarded.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool write(std::string_view bytes);
    // Reads stdout until it holds text (returns everything read so far, text included), or
    // until it closes.
    std::string read_until(const std::string& text);
    // Closes stdin and waits for the exit status; what stdout still carried goes to *rest.
    int finish(std::string* rest = nullptr);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

}  // namespace trelk::test
