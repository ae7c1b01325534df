// The secure control transport: one TLS server connection per control session.
//
// Owns, per session, the TLS context and connection handle; nothing outlives the session and
// nothing is shared between sessions but the library, which is set up once per process and is
// safe for concurrent use. Called only from session threads (and the tests); takes no lock.
//
// Every session builds its own context and reads the certificate (cfgCert) and key (cfgKey) of
// the settings it started with again, so a replaced certificate takes effect with the next
// session without a reload. With cfgCafile set, the peer must present a certificate that verifies against that CA.
//
// TLS 1.2 is the oldest protocol offered; SSL 3.0 and TLS 1.0/1.1 are refused. TLS 1.2 offers
// SECURE_TLS12_CIPHERS (or trelk_ciphers); with cfgCafile, the front end's certificate is also
// checked against the revocation lists of cfgCrlfile and of the CA file, when there are any.
//
// Framing: a secure command line is one TLS record (the front end's write) of at most 254
// bytes whose last byte is cut (the front end's line feed). Carriage returns are kept; two
// lines in one write are one line. A longer record, and one whose text holds a NUL, is
// refused whole; the next record is the next line.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "control/transport.h"
#include "core/conf.h"

namespace trelk {

// Longest text one secure read delivers; the caller's buffer holds this plus a terminator.
inline constexpr int SECURE_LINE_MAX = 254;

// The suites TLS 1.2 offers without trelk_ciphers: ECDHE key exchange (forward secrecy) with
// AES-GCM or ChaCha20-Poly1305 (authenticated encryption), for ECDSA and RSA certificates.
inline constexpr const char* SECURE_TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sets the library up once for the process; secure_init calls it, so calling it is optional.
void secure_library_init();

// Builds the session's context and handle on the accepted, blocking socket sock, and runs the
// server handshake. Returns 1 when the session may go on, and 0 after a set-up failure
// (context, certificate, key, key/certificate mismatch, CA file, handle): its ERR message is
// logged, everything made here is freed, *ssl and *ctx are null, and sock is left open for
// the caller to close. A connection that ends before its first byte (the peer left, or the
// handshake deadline shut it), and one whose first byte opens no TLS handshake (a plain-text
// peer), is answered the same way, after its rate-limited ERR entry.
// A failed handshake is not a set-up failure: it is logged (rate limited,
// with the peer's address and the library's reason), 1 is returned, and the session's first
// read answers 0.
int secure_init(SSL** ssl, SSL_CTX** ctx, int sock, const Settings& cfg);

// Whether a secure session could start now: the certificate and key (and the CA file and CRL
// file, when set) are readable, the key belongs to the certificate, the cipher list is usable,
// and nothing of secure_setting_complaints applies. 1, or 0 with the message the log would
// carry (or the first complaint) in *why. For "trelk -t"; changes nothing.
int secure_check_files(const Settings& cfg, std::string* why);

// What is wrong with the secure settings though sessions would start: a key file others may
// read (key_file_exposed), a CRL file with no CA file to ask for certificates. The daemon
// logs each as a WRN at start and at every reload in secure mode; "trelk -t" fails on them.
std::vector<std::string> secure_setting_complaints(const Settings& cfg);

// The complaint about a private key file at path that other users may read or write (mode
// bits of "others"); empty when they may not, or when it cannot be looked at.
std::string key_file_exposed(const std::string& path);

// Sends one close notification (when the connection is still sound), closes sock, frees both
// handles. Either handle may be null.
void secure_destroy(SSL* ssl, SSL_CTX* ctx, int sock);

// Writes the whole text in one TLS write. Returns the text's length whatever the write did.
int secure_sock_puts(SSL* ssl, const char* str);

// Reads one command line into str (room for SECURE_LINE_MAX characters plus a terminator,
// empty on entry). Returns the number of bytes received, of which the stored text holds all
// but the last; LINE_REFUSED (str empty) for a record longer than SECURE_LINE_MAX bytes,
// whose rest has been dropped, or one whose text holds a NUL; or 0 when the connection has
// ended or failed.
int secure_sock_gets(SSL* ssl, char* str);

// The same with room for at most room characters (room <= SECURE_LINE_MAX): a record longer
// than room bytes is refused. Over any connection the handle has, a memory BIO pair included.
int secure_read_line(SSL* ssl, char* str, int room);

// A control session's transport over TLS. Owns the handles and the socket: the destructor is
// secure_destroy.
class SecureTransport : public Transport {
public:
    // Runs secure_init on sock. Returns null after a set-up failure; sock is then still open
    // and belongs to the caller.
    static std::unique_ptr<SecureTransport> open(int sock, const Settings& cfg);
    ~SecureTransport() override;
    SecureTransport(const SecureTransport&) = delete;
    SecureTransport& operator=(const SecureTransport&) = delete;

    // 1 when the TLS write took the whole text, 0 otherwise.
    int puts(const char* text) override;
    // Characters stored (the read less its last byte), or -1 when nothing could be read.
    int gets(char* buf, int size) override;

    SSL* handle() const { return ssl_; }

private:
    struct Handles {
        SSL* ssl;
        SSL_CTX* ctx;
        int sock;
    };

public:
    // Made by open() only: the handles come from a successful secure_init.
    explicit SecureTransport(Handles h) : ssl_(h.ssl), ctx_(h.ctx), sock_(h.sock) {}

private:
    SSL* ssl_;
    SSL_CTX* ctx_;
    int sock_;
    bool failed_ = false;  // a write failed: the session is over
    ReplyDeadline deadline_;
};

}  // namespace trelk
