#include "control/crypto.h"
#include "control/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include "core/conf.h"
#include "core/log.h"

namespace trelk {

namespace {

// OpenSSL writes through write(2), so a peer that has gone would raise SIGPIPE and end the
// whole daemon. While a TLS call runs, SIGPIPE is blocked in this thread; one raised by the
// call is taken back before the mask is restored, so the write simply fails.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec now{};
                sigtimedwait(&pipe_, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

// The daemon supplies no pass phrase: without this the library would prompt on the terminal
// and hold the session thread there. An encrypted key is simply unreadable.
int no_passphrase(char*, int, int, void*) { return 0; }

EVP_PKEY* read_key(const char* path) {
    BIO* in = BIO_new_file(path, "r");
    if (in == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, no_passphrase, nullptr);
    BIO_free(in);
    return key;
}

// "Can't read secure KIND file PATH: REASON": the system's reason when the file cannot be opened,
// else what was wrong with its content.
std::string unreadable(const char* kind, const std::string& path, const char* content_reason) {
    std::string reason = content_reason;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        reason = strerror(errno);
    else
        fclose(f);
    return std::string("Can't read secure ") + kind + " file " + path + ": " + reason;
}

void setup_failed(const char* msg, SSL_CTX* ctx) {
    syslog_msg(LOG_TYPE_ERR, msg);
    SSL_CTX_free(ctx);
    // The reasons stay in this thread's queue otherwise and would be read as the cause of the
    // next failure.
    ERR_clear_error();
}

}  // namespace

int secure_read_line(SSL* ssl, char* str, int room) {
    if (ssl == nullptr || !SSL_is_init_finished(ssl) || room <= 0) return 0;
    unsigned char chunk[SECURE_LINE_MAX + 1] = {};
    room = std::min(room, SECURE_LINE_MAX);
    int count = 0;
    SigpipeBlock guard;
    for (;;) {
        ERR_clear_error();
        int got = SSL_read(ssl, chunk, room);
        if (got > 0) count = got;
        if (count == 0 && SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ) continue;
        break;
    }
    // One read returns at most one record. A record the read could not take whole is an
    // over-long line: the rest of that record is dropped (it is already decrypted, so this
    // never waits on the peer) and the line is refused, so that none of it runs, neither as
    // this command nor as one of its own, and the next record is the next line.
    bool refused = false;
    if (count == room && SSL_pending(ssl) > 0) {
        refused = true;
        while (SSL_pending(ssl) > 0) {
            ERR_clear_error();
            unsigned char rest[SECURE_LINE_MAX + 1];
            if (SSL_read(ssl, rest, std::min(SSL_pending(ssl), static_cast<int>(sizeof rest))) <= 0) break;
        }
    }
    // The last byte is cut (the line feed); a NUL in what is left refuses the line.
    if (count > 0 && memchr(chunk, '\0', static_cast<size_t>(count - 1)) != nullptr) refused = true;
    ERR_clear_error();
    if (refused) {
        str[0] = '\0';
        return LINE_REFUSED;
    }
    if (count > 0) {
        memcpy(str, chunk, static_cast<size_t>(count - 1));
        str[count - 1] = '\0';
    }
    return count;
}

void secure_library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

namespace {

// The server context every secure session uses, with the certificate, key and CA file as the
// settings name them now. Null with the reason (the message the log carries) in *why.
SSL_CTX* secure_context(const Settings& cfg, std::string* why) {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c == nullptr) {
        ERR_print_errors_fp(stderr);
        *why = "Can't initialize secure subsystem.";
        return nullptr;
    }
    auto fail = [&](const std::string& msg) {
        *why = msg;
        SSL_CTX_free(c);
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // TLS 1.2 offers only suites with forward secrecy and authenticated encryption, unless the
    // site names its own list; TLS 1.3 has nothing else.
    const char* ciphers = cfg.cfgCiphers.empty() ? SECURE_TLS12_CIPHERS : cfg.cfgCiphers.c_str();
    if (SSL_CTX_set_cipher_list(c, ciphers) != 1) return fail("Can't use trelk_ciphers as a cipher list.");
    // No session outlives its connection, so nothing is offered for resumption.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);

    // Certificate and key are read afresh for every session, so a replaced pair takes effect
    // with the next connection; the paths are those of the settings the session started with.
    const std::string& certfile = cfg.cfgCert;
    const std::string& keyfile = cfg.cfgKey;
    const std::string& cafile = cfg.cfgCafile;
    if (SSL_CTX_use_certificate_file(c, certfile.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail(unreadable("certificate", certfile, "not a PEM certificate"));
    // The key is read here rather than by the context: the library refuses a key of the
    // certificate's type that does not match it already while loading, which would be
    // reported as an unreadable key file.
    EVP_PKEY* key = read_key(keyfile.c_str());
    if (key == nullptr) return fail(unreadable("key", keyfile, "not a PEM private key without a pass phrase"));
    X509* cert = SSL_CTX_get0_certificate(c);
    bool matches = cert != nullptr && X509_check_private_key(cert, key) == 1;
    bool loaded = !matches || SSL_CTX_use_PrivateKey(c, key) == 1;
    EVP_PKEY_free(key);
    if (!loaded) return fail(unreadable("key", keyfile, "the key cannot be used"));
    if (!matches || SSL_CTX_check_private_key(c) != 1)
        return fail("Private key does not match the certificate public key.");
    if (!cafile.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cafile.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(c, cafile.c_str(), nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fail(unreadable("CA", cafile, "no PEM certificate in it"));
        }
        SSL_CTX_set_client_CA_list(c, names);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Revocation lists: those of trelk_crlfile, read afresh for every session as the
        // certificate is, and any the CA file holds (loaded with its certificates). With one,
        // a front end's certificate is checked against its issuer's list; an issuer without a
        // list then fails the check, as a list that has expired does.
        X509_STORE* store = SSL_CTX_get_cert_store(c);
        if (!cfg.cfgCrlfile.empty()) {
            X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
            if (lookup == nullptr || X509_load_crl_file(lookup, cfg.cfgCrlfile.c_str(), X509_FILETYPE_PEM) <= 0)
                return fail("Can't read secure CRL file.");
        }
        bool crls = false;
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            crls = crls || X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_CRL;
        if (crls) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    return c;
}

}  // namespace

std::vector<std::string> secure_setting_complaints(const Settings& cfg) {
    std::vector<std::string> out;
    std::string exposed = key_file_exposed(cfg.cfgKey);
    if (!exposed.empty()) out.push_back(exposed);
    if (!cfg.cfgCrlfile.empty() && cfg.cfgCafile.empty())
        out.push_back("trelk_crlfile is set without trelk_cafile: no front end is asked for a certificate, "
                      "so none is checked against it.");
    return out;
}

std::string key_file_exposed(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || (st.st_mode & S_IRWXO) == 0) return "";
    char text[600];
    snprintf(text, sizeof text,
             "The TLS key %s can be read by other users (mode %04o); make it readable by the daemon alone "
             "(chmod 600).",
             path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

int secure_check_files(const Settings& cfg, std::string* why) {
    secure_library_init();
    ERR_clear_error();
    SSL_CTX* c = secure_context(cfg, why);
    ERR_clear_error();
    if (c == nullptr) return 0;
    SSL_CTX_free(c);
    std::vector<std::string> complaints = secure_setting_complaints(cfg);
    if (!complaints.empty()) {
        *why = complaints.front();
        return 0;
    }
    return 1;
}

int secure_init(SSL** ssl, SSL_CTX** ctx, int sock, const Settings& cfg) {
    *ssl = nullptr;
    *ctx = nullptr;
    secure_library_init();
    ERR_clear_error();

    // The context is built once the peer has begun its handshake: a peer that connects and
    // sends nothing costs no reading of certificate files, and when the handshake deadline
    // (or the peer) ends the connection first, nothing is built at all.
    pollfd p{sock, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    char first;
    ssize_t peeked;
    while ((peeked = recv(sock, &first, 1, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    if (peeked <= 0) {
        conn_log(ConnLog::Handshake, LOG_TYPE_ERR, "Can't accept secure subsystem from %s: %s.",
                 peer_text(sock).c_str(), peeked == 0 ? "the connection ended before the handshake" : strerror(errno));
        return 0;
    }
    // Every TLS connection opens with a handshake record (content type 22). Anything else, a
    // plain-text front end most often, fails without the cost of a context.
    if (static_cast<unsigned char>(first) != 22) {
        conn_log(ConnLog::Handshake, LOG_TYPE_ERR,
                 "Can't accept secure subsystem from %s: not a TLS handshake (first byte 0x%02x).",
                 peer_text(sock).c_str(), static_cast<unsigned char>(first));
        return 0;
    }

    std::string why;
    SSL_CTX* c = secure_context(cfg, &why);
    if (c == nullptr) {
        syslog_msg(LOG_TYPE_ERR, why.c_str());
        return 0;
    }

    SSL* s = SSL_new(c);
    if (s == nullptr) {
        setup_failed("Can't initialize secure subsystem.", c);
        return 0;
    }
    SSL_set_accept_state(s);
    if (SSL_set_fd(s, sock) != 1) {
        SSL_free(s);
        setup_failed("Can't initialize secure subsystem.", c);
        return 0;
    }
    {
        SigpipeBlock guard;
        ERR_clear_error();
        errno = 0;
        int rc = SSL_accept(s);
        if (rc != 1) {
            // The library's own reason when it has one; else what the socket said (the peer
            // went, or the handshake deadline shut it down).
            const int saved = errno;
            std::string reason;
            unsigned long e = ERR_peek_last_error();
            if (e != 0) {
                const char* r = ERR_reason_error_string(e);
                reason = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
            } else if (SSL_get_error(s, rc) == SSL_ERROR_SYSCALL && saved != 0) {
                reason = strerror(saved);
            } else {
                reason = "the connection ended";
            }
            conn_log(ConnLog::Handshake, LOG_TYPE_ERR, "Can't accept secure subsystem from %s: %s.",
                     peer_text(sock).c_str(), reason.c_str());
        }
    }
    const bool loaded = SSL_is_init_finished(s);
    ERR_clear_error();
    if (loaded) {
        // Remembered on the handle: the library no longer counts a connection it has given up
        // on as set up, and its end is still to be logged.
        SSL_set_app_data(s, s);
        syslog_msg(LOG_TYPE_DEBUG, "Secure subsystem loaded.");
    }
    *ssl = s;
    *ctx = c;
    return 1;
}

void secure_destroy(SSL* ssl, SSL_CTX* ctx, int sock) {
    // A handshake that never finished, or a connection the library has given up on, takes
    // no close notification.
    if (ssl != nullptr && SSL_is_init_finished(ssl)) {
        SigpipeBlock guard;
        SSL_shutdown(ssl);
    }
    // A session that never got past its handshake was never loaded, and leaves no entry.
    const bool loaded = ssl != nullptr && SSL_get_app_data(ssl) != nullptr;
    ERR_clear_error();
    if (sock >= 0) close(sock);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (loaded) syslog_msg(LOG_TYPE_DEBUG, "Secure subsystem unloaded.");
}

int secure_sock_puts(SSL* ssl, const char* str) {
    int len = static_cast<int>(strlen(str));
    if (ssl != nullptr && len > 0 && SSL_is_init_finished(ssl)) {
        SigpipeBlock guard;
        SSL_write(ssl, str, len);
        ERR_clear_error();
    }
    return len;
}

int secure_sock_gets(SSL* ssl, char* str) { return secure_read_line(ssl, str, SECURE_LINE_MAX); }

std::unique_ptr<SecureTransport> SecureTransport::open(int sock, const Settings& cfg) {
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    if (secure_init(&ssl, &ctx, sock, cfg) == 0) return nullptr;
    return std::make_unique<SecureTransport>(Handles{ssl, ctx, sock});
}

SecureTransport::~SecureTransport() { secure_destroy(ssl_, ctx_, sock_); }

int SecureTransport::puts(const char* text) {
    size_t len = strlen(text);
    if (len == 0) return 1;
    if (failed_ || !SSL_is_init_finished(ssl_)) return 0;
    int done = 0;
    int saved = EAGAIN;
    if (deadline_.arm(sock_)) {
        SigpipeBlock guard;
        done = SSL_write(ssl_, text, static_cast<int>(len));
        saved = errno;
        deadline_.wrote();
        ERR_clear_error();
    }
    if (done > 0) return 1;
    // Said once: the rest of the reply, and every later one, fails at once in silence.
    failed_ = true;
    errno = saved;
    session_write_failed(sock_);
    return 0;
}

int SecureTransport::gets(char* buf, int size) {
    if (size < 2 || failed_) return -1;
    buf[0] = '\0';
    int got = secure_read_line(ssl_, buf, size - 1);
    if (got > 0 || got == LINE_REFUSED) deadline_.start(sock_);
    if (got == LINE_REFUSED) return LINE_REFUSED;
    return got > 0 ? got - 1 : -1;
}

}  // namespace trelk
