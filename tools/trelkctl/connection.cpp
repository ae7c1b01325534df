/*
 * Carries text lines to and from a daemon over a non-blocking socket, in plain TCP or under TLS.
 * open comes first, since it sets the descriptor and the target text that start_tls relies on;
 * start_tls then sets ssl_, and a non-null ssl_ switches send_line and read_line from send and
 * recv to the library's calls. An operation that cannot proceed at once goes through wait, which
 * polls the socket against a deadline. Received bytes pass through buf_, where pos_ and len_ bound
 * the part not yet handed out, so leftovers of one read_line serve the next.
 */
#include "tools/trelkctl/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trelk {

namespace trelkctl {

namespace {

// The library's reasons for the last failure, for the error message.
std::string tls_errors() {
    std::string text;
    unsigned long e;
    // ERR_get_error removes the entry it returns, oldest first, so the loop empties the queue and
    // a second call would not find these reasons again.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "connection closed" : text;
}

}  // namespace

std::string target_text(const std::string& host, int port) {
    // A colon marks an IPv6 address, whose own colons would otherwise run into the one before the
    // port.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    char buf[64];
    long long ms = timeout.count();
    // Whole seconds print as integers, so 1000 gives "1 second"; the rest gets three significant
    // digits, so 12345 gives "12.3 seconds".
    if (ms % 1000 == 0)
        snprintf(buf, sizeof buf, "%lld second%s", ms / 1000, ms == 1000 ? "" : "s");
    else
        snprintf(buf, sizeof buf, "%.3g seconds", static_cast<double>(ms) / 1000.0);
    return buf;
}

Connection::~Connection() {
    // The session is released before the descriptor is closed, because the close notification
    // still travels over fd_. SSL_set_fd leaves the descriptor to its caller, hence the separate
    // close at the end.
    if (ssl_ != nullptr) {
        // A close notification that cannot go out at once is not waited for.
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
}

Connection::Clock::time_point Connection::deadline() const {
    // time_point::max stands for no deadline, and wait tests for exactly that value. Adding a
    // time-out of zero to the present would instead give a deadline already reached.
    return timeout_.count() > 0 ? Clock::now() + timeout_ : Clock::time_point::max();
}

// Each pass works out the time left afresh, so interruptions by signals do not extend the wait. A
// poll that returns 0 has no branch of its own: the loop goes round and the deadline test reports
// the time-out.
IoResult Connection::wait(short events, Clock::time_point until, std::string* err) const {
    for (;;) {
        int ms = -1;
        if (until != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                *err = "no answer within " + timeout_text(timeout_);
                return IoResult::TimedOut;
            }
            // Rounded up, so a wait never ends a moment before its deadline and spins.
            ms = static_cast<int>(left) + 1;
        }
        pollfd p{fd_, events, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *err = std::string("poll: ") + strerror(errno);
            return IoResult::Failed;
        }
        if (r > 0) return IoResult::Ok;  // readiness, hang-up and errors all show in the next call
    }
}

// Repeats f until it returns a positive number, fails for good or runs out of time. f must make
// the same call with the same arguments on each pass. *err is written only when *r is not Ok.
template <typename F>
int Connection::tls_call(F f, Clock::time_point until, IoResult* r, std::string* err) {
    for (;;) {
        // SSL_get_error looks at the thread's error queue as well as at n, so an entry left by an
        // earlier call could make a mere need to wait look like a failure.
        ERR_clear_error();
        // With errno cleared first, a zero after SSL_ERROR_SYSCALL means the stream ended without
        // a system error.
        errno = 0;
        int n = f();
        if (n > 0) {
            *r = IoResult::Ok;
            return n;
        }
        int e = SSL_get_error(ssl_, n);
        // The event to poll for follows the library's answer, not the kind of call: a read may
        // first have to write protocol data, and a write may first have to read some.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            *r = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, err);
            if (*r != IoResult::Ok) return n;
            continue;
        }
        // An orderly TLS close, a bare end of stream and a reset all become Closed, so callers see
        // one outcome for a peer that has gone.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET))) {
            *r = IoResult::Closed;
            *err = "connection closed";
        } else {
            *r = IoResult::Failed;
            *err = e == SSL_ERROR_SYSCALL ? std::string(strerror(errno)) : tls_errors();
        }
        return n;
    }
}

// Tries the addresses in the order getaddrinfo lists them and keeps the first that connects. A
// failed socket is closed and fd_ put back to -1, so at the end fd_ alone tells whether there is a
// connection.
IoResult Connection::open(const std::string& host, int port, std::string* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    target_ = target_text(host, port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        *err = "connect " + target_ + ": " + gai_strerror(rc);
        return IoResult::Failed;
    }
    // One deadline for the whole attempt, whatever number of addresses the name has.
    const Clock::time_point until = deadline();
    IoResult result = IoResult::Failed;
    for (addrinfo* a = res; a != nullptr && fd_ < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) continue;
        // Stored before the outcome is known because wait polls fd_; both failure paths below undo
        // it.
        fd_ = s;
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on, and
            // its end shows as the socket becoming writable.
            if (errno != EINPROGRESS) {
                *err = "connect " + target_ + ": " + strerror(errno);
                close(s);
                fd_ = -1;
                continue;
            }
            std::string why;
            result = wait(POLLOUT, until, &why);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // A failed attempt makes the socket writable too, so SO_ERROR has to tell a refusal
            // from a connection.
            if (result == IoResult::Ok && getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 &&
                soerr != 0) {
                result = IoResult::Failed;
                why = strerror(soerr);
            }
            if (result != IoResult::Ok) {
                *err = "connect " + target_ + ": " + why;
                close(s);
                fd_ = -1;
                // The deadline is shared, so the next address would have no time left.
                if (result == IoResult::TimedOut) break;
                continue;
            }
        }
        result = IoResult::Ok;
    }
    freeaddrinfo(res);
    return fd_ >= 0 ? IoResult::Ok : result;
}

// Needs the socket from open. The order matters: SSL_new takes its settings from the context, so
// those come first, and the name to check must be set before the handshake, which judges the
// certificate.
IoResult Connection::start_tls(const std::string& host, const TlsOptions& o, std::string* err) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        *err = "TLS: " + tls_errors();
        return IoResult::Failed;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    const bool verify = !o.insecure;
    if (verify && !o.cafile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, o.cafile.c_str(), nullptr) != 1) {
            *err = o.cafile + ": cannot read CA file: " + tls_errors();
            return IoResult::Failed;
        }
    } else if (verify && SSL_CTX_set_default_verify_paths(ctx_) != 1) {
        *err = "TLS: cannot read the system's CA store: " + tls_errors();
        return IoResult::Failed;
    }
    // A client's default mode completes the handshake even when the certificate does not verify;
    // this makes that a handshake failure.
    if (verify) SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!o.cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx_, o.cert.c_str()) != 1) {
            *err = o.cert + ": cannot read certificate: " + tls_errors();
            return IoResult::Failed;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1) {
            *err = o.key + ": cannot use key: " + tls_errors();
            return IoResult::Failed;
        }
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        *err = "TLS: " + tls_errors();
        return IoResult::Failed;
    }
    in6_addr a6;
    in_addr a4;
    bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (!literal) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        if (ok != 1) {
            *err = "TLS: cannot check the name " + host;
            return IoResult::Failed;
        }
    }
    IoResult r;
    std::string why;
    if (tls_call([&] { return SSL_connect(ssl_); }, deadline(), &r, &why) != 1) {
        // The verification result survives the failed handshake and is more precise than the
        // library's general text. It is used only with Failed, so a time-out or a close keeps its
        // own message.
        long v = SSL_get_verify_result(ssl_);
        const bool unverified = r == IoResult::Failed && v != X509_V_OK;
        *err = "TLS handshake with " + target_ + " failed: " +
               (unverified ? std::string(X509_verify_cert_error_string(v)) : why);
        if (unverified)
            *err += o.cafile.empty() ? " (the daemon's certificate was checked against the system's CA store; "
                                       "--cafile names the CA that signed it, --insecure skips the check)"
                                     : " (the daemon's certificate was checked against " + o.cafile + ")";
        // With ssl_ null again, secure() is false and the destructor has no session left to shut
        // down.
        SSL_free(ssl_);
        ssl_ = nullptr;
        return r == IoResult::Ok ? IoResult::Failed : r;
    }
    return IoResult::Ok;
}

bool Connection::idle_readable() {
    // The layers are asked from the top: bytes in buf_, then bytes the library has already
    // decrypted, then the socket. poll sees neither of the first two. Having no socket counts as
    // true as well.
    if (fd_ < 0 || pos_ < len_) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // A wait of 0 makes this a check that does not block; a failure of poll itself also counts as
    // true.
    return poll(&p, 1, 0) != 0;
}

IoResult Connection::send_line(const std::string& line, std::string* err) {
    std::string data = line + "\n";
    // Taken once, so a line that goes out in several pieces still has a single time-out.
    const Clock::time_point until = deadline();
    if (ssl_ != nullptr) {
        // One write: the daemon reads a secure command line as exactly one record. A write
        // that has to wait is repeated with the same buffer, as the library requires.
        IoResult r;
        tls_call([&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }, until, &r, err);
        return r;
    }
    size_t done = 0;
    while (done < data.size()) {
        // The kernel may accept part of the data, hence the offset. MSG_NOSIGNAL turns the SIGPIPE
        // of a closed peer into EPIPE, handled below.
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IoResult r = wait(POLLOUT, until, err);
            if (r != IoResult::Ok) return r;
            continue;
        }
        if (n <= 0) {
            int e = n == 0 ? EPIPE : errno;
            *err =
                e == EPIPE || e == ECONNRESET ? std::string("connection closed") : std::string(strerror(e));
            return e == EPIPE || e == ECONNRESET ? IoResult::Closed : IoResult::Failed;
        }
        done += static_cast<size_t>(n);
    }
    return IoResult::Ok;
}

// If one recv brings "a\nb\n", the first call returns "a" with pos_ 2 and len_ 4, and the second
// returns "b" without touching the socket. After a time-out the part already read is in *line
// only, and the next call clears it, so the line cannot be resumed.
IoResult Connection::read_line(std::string* line, Clock::time_point until, std::string* err) {
    line->clear();
    for (;;) {
        if (pos_ == len_) {
            ssize_t n;
            if (ssl_ != nullptr) {
                IoResult r;
                n = tls_call([&] { return SSL_read(ssl_, buf_, sizeof buf_); }, until, &r, err);
                if (r != IoResult::Ok) return r;
            } else {
                n = recv(fd_, buf_, sizeof buf_, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    IoResult r = wait(POLLIN, until, err);
                    if (r != IoResult::Ok) return r;
                    continue;
                }
                if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                    *err = "connection closed";
                    return IoResult::Closed;
                }
                if (n < 0) {
                    *err = strerror(errno);
                    return IoResult::Failed;
                }
            }
            // Both branches arrive here with n above 0, so the next byte taken from buf_ is one
            // that was received.
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        char c = buf_[pos_++];
        if (c == '\n') return IoResult::Ok;
        line->push_back(c);
    }
}

}  // namespace trelkctl

}  // namespace trelk
