// trelkctl: the front end a person uses on the control port. Sends one command (the words after
// the options) or each line of standard input, and prints each reply's body lines. A reply is
// framed by its "#END#" line alone, never by a time-out.
//
// Exit status: 0 when every reply was "+OK", 1 when one was "-ERR", 2 when the connection failed
// or a reply broke the framing.
//
// With --tls the session runs under TLS (1.2 or later). The daemon frames a secure command by
// the peer's writes, so each command goes out as one write ending in its line feed. --cafile
// verifies the daemon's certificate (and its name against the host); --cert and --key present
// a client certificate, which a daemon with trelk_cafile set requires.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct TlsOptions {
    bool on = false;
    std::string cafile;
    std::string cert;
    std::string key;
};

// The library's reasons for the last failure, for the error message.
std::string tls_errors() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "connection closed" : text;
}

// A secure command must arrive in one read of at most 254 bytes, its line feed included.
constexpr size_t kSecureLineMax = 253;

class Connection {
public:
    ~Connection() {
        if (ssl_ != nullptr) {
            if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }

    bool secure() const { return ssl_ != nullptr; }

    // Runs the client handshake on the open connection.
    bool start_tls(const std::string& host, const TlsOptions& o, std::string* err) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) {
            *err = "TLS: " + tls_errors();
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (!o.cafile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_, o.cafile.c_str(), nullptr) != 1) {
                *err = o.cafile + ": cannot read CA file: " + tls_errors();
                return false;
            }
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
        if (!o.cert.empty()) {
            if (SSL_CTX_use_certificate_chain_file(ctx_, o.cert.c_str()) != 1) {
                *err = o.cert + ": cannot read certificate: " + tls_errors();
                return false;
            }
            if (SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx_) != 1) {
                *err = o.key + ": cannot use key: " + tls_errors();
                return false;
            }
        }
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            *err = "TLS: " + tls_errors();
            return false;
        }
        in6_addr a6;
        in_addr a4;
        bool literal =
            inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
        if (!literal) SSL_set_tlsext_host_name(ssl_, host.c_str());
        if (!o.cafile.empty()) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
            int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            if (ok != 1) {
                *err = "TLS: cannot check the name " + host;
                return false;
            }
        }
        if (SSL_connect(ssl_) != 1) {
            long v = SSL_get_verify_result(ssl_);
            *err = "TLS handshake failed: " +
                   (v != X509_V_OK ? std::string(X509_verify_cert_error_string(v)) : tls_errors());
            SSL_free(ssl_);
            ssl_ = nullptr;
            return false;
        }
        return true;
    }

    bool open(const std::string& host, int port, std::string* err) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string service = std::to_string(port);
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        if (rc != 0) {
            *err = host + ": " + gai_strerror(rc);
            return false;
        }
        for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
            int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) continue;
            if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = s;
                break;
            }
            *err = std::string("connect: ") + strerror(errno);
            close(s);
        }
        freeaddrinfo(res);
        return fd_ >= 0;
    }

    bool send_line(const std::string& line) {
        std::string data = line + "\n";
        if (ssl_ != nullptr) {
            // One write: the daemon reads a secure command line as exactly one record.
            ERR_clear_error();
            return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
                   static_cast<int>(data.size());
        }
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One reply line without its line feed; false when the connection ended first.
    bool read_line(std::string* line) {
        line->clear();
        for (;;) {
            if (pos_ == len_) {
                ssize_t n;
                if (ssl_ != nullptr) {
                    n = SSL_read(ssl_, buf_, sizeof buf_);
                } else {
                    n = recv(fd_, buf_, sizeof buf_, 0);
                    if (n < 0 && errno == EINTR) continue;
                }
                if (n <= 0) return false;
                pos_ = 0;
                len_ = static_cast<size_t>(n);
            }
            char c = buf_[pos_++];
            if (c == '\n') return true;
            line->push_back(c);
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    char buf_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Sends one command and prints its reply body. Returns 0 (+OK), 1 (-ERR) or 2 (failure).
int run_command(Connection& c, const std::string& command) {
    if (c.secure() && command.size() > kSecureLineMax) {
        // The daemon would take it as two lines; the first might even be a valid command.
        std::cerr << "trelkctl: a command over TLS is at most " << kSecureLineMax << " characters\n";
        return 2;
    }
    if (!c.send_line(command)) {
        std::cerr << "trelkctl: connection lost while sending\n";
        return 2;
    }
    std::string status;
    if (!c.read_line(&status)) {
        std::cerr << "trelkctl: connection closed before the reply\n";
        return 2;
    }
    if (status != "+OK" && status != "-ERR") {
        std::cerr << "trelkctl: unexpected status line: " << status << "\n";
        return 2;
    }
    std::string line;
    for (;;) {
        if (!c.read_line(&line)) {
            std::cerr << "trelkctl: connection closed before the end of the reply\n";
            return 2;
        }
        if (line == "#END#") break;
        std::cout << line << "\n";
    }
    std::cout.flush();
    return status == "+OK" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"trelkctl: talk to the trelk control port"};
    std::string host = "127.0.0.1";
    int port = 9876;
    app.add_option("-H,--host", host, "daemon host")->capture_default_str();
    app.add_option("-p,--port", port, "control port")->capture_default_str()->check(CLI::Range(1, 65535));
    TlsOptions tls;
    app.add_flag("--tls", tls.on, "run the session under TLS (1.2 or later)");
    app.add_option("--cafile", tls.cafile,
                   "verify the daemon's certificate against this CA (PEM); "
                   "without it the certificate is not checked");
    auto* cert = app.add_option("--cert", tls.cert, "client certificate (PEM) to present");
    auto* key = app.add_option("--key", tls.key, "private key (PEM) of --cert");
    cert->needs(key);
    key->needs(cert);
    app.prefix_command();
    app.footer(
        "COMMAND: the words of one control command, e.g. \"ping\" or \"sh ver\";\n"
        "without one, each line of standard input is sent as a command.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    std::vector<std::string> words = app.remaining();
    if (!tls.on && (!tls.cafile.empty() || !tls.cert.empty())) {
        std::cerr << "trelkctl: --cafile, --cert and --key need --tls\n";
        return 2;
    }
    // A daemon that has gone must fail the write, not end this program.
    signal(SIGPIPE, SIG_IGN);

    Connection c;
    std::string err;
    if (!c.open(host, port, &err)) {
        std::cerr << "trelkctl: " << err << "\n";
        return 2;
    }
    if (tls.on && !c.start_tls(host, tls, &err)) {
        std::cerr << "trelkctl: " << err << "\n";
        return 2;
    }

    if (!words.empty()) {
        std::string command;
        for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
        return run_command(c, command);
    }
    int worst = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        int rc = run_command(c, line);
        if (rc > worst) worst = rc;
        if (rc == 2) break;
    }
    return worst;
}
