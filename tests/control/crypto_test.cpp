// The secure transport driven through its public calls: a TLS server session on one end of a
// socket pair, an ordinary OpenSSL client on the other, certificates made for each test.
#include "control/crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "core/log.h"
#include "tests/support/test_certs.h"
#include "tests/support/temp_dir.h"

using namespace trelk;

using testcerts::Identity;

namespace {

void set_path(std::string* dst, const std::string& path) { *dst = path; }

// Collects the daemon's log entries, which go to standard error as well when asked to.
class LogCapture {
public:
    // Points descriptor 2 at the file, so whatever is written to standard error lands there until
    // the destructor runs. The first flush sends text already buffered to the old target. After
    // dup2, descriptor 2 holds the file open by itself and fd can be closed.
    explicit LogCapture(const std::string& path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 2);
        close(fd);
        log_set_stderr(true);
    }
    // Flushes before switching back, otherwise entries still in the buffer would appear on the
    // real standard error instead of in the file.
    ~LogCapture() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    // Returns everything logged since construction, not just what is new. It reads through a
    // separate stream, so the write position of descriptor 2 stays where it is. Tests that want
    // one session's entries remember the length beforehand and cut there.
    std::string text() const {
        fflush(stderr);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
    int saved_;
};

// A version of 0 leaves the library's own limit in place. The identity is borrowed and must live
// until the Client has been constructed. Tests fill these fields by position, so their order
// matters.
struct ClientOptions {
    int min_version = 0;
    int max_version = 0;
    bool legacy = false;  // lets the client offer protocols the library now hides
    const Identity* id = nullptr;
};

// A plain OpenSSL client on one end of the pair.
class Client {
public:
    // Takes over fd, which the destructor closes. No verify mode is set, and an OpenSSL client
    // then carries on even if the server's certificate can't be verified, which lets it accept
    // leaves of the test CA without loading that CA.
    Client(int fd, const ClientOptions& o) : fd_(fd) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Current OpenSSL refuses TLS 1.0 and 1.1 above security level 0, so without this the
        // old-version cases would fail inside the client and prove nothing about the server. It
        // has to come before SSL_new, which copies the context's settings.
        if (o.legacy) SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
        if (o.min_version) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
        if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
        if (o.id != nullptr) {
            SSL_CTX_use_certificate(ctx_, o.id->cert.get());
            SSL_CTX_use_PrivateKey(ctx_, o.id->key.get());
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
    }
    // SSL_set_fd leaves the descriptor to its owner, so SSL_free does not close it and it is
    // closed here. After drop() the value is -1, which prevents a second close of a number that
    // may already be in use elsewhere.
    ~Client() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    bool handshake() { return SSL_connect(ssl_) == 1; }
    // One call sends one TLS record for texts of this size, and the framing cases depend on that.
    // The assertion returns from this helper alone; the calling test body goes on.
    void write(const std::string& s) {
        ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    }
    // Everything until the server closes; false if the connection failed rather than ended.
    std::string read_all(bool* clean = nullptr) {
        std::string out;
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        // SSL_get_error judges the result of the last SSL_read, so no other OpenSSL call may come
        // between the loop and this line. SSL_ERROR_ZERO_RETURN means a close notification
        // arrived; a bare end of the socket gives a different code.
        if (clean) *clean = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        return out;
    }
    // Returns as soon as len bytes have arrived, so it can be used while the session stays open,
    // where read_all would wait for the close. The cap on each read leaves bytes of a later reply
    // unread. If the connection ends early the result is shorter than len.
    std::string read_exact(size_t len) {
        std::string out;
        char buf[4096];
        while (out.size() < len) {
            int n = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, len - out.size())));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // The single call sends the close notification without waiting for the peer's, so read_all can
    // still collect what the server sends afterwards.
    void shutdown() { SSL_shutdown(ssl_); }
    // Closes the socket with no TLS close notification, as a client that dies would. The SSL
    // object still holds the old descriptor number, so nothing may be read or written through it
    // afterwards.
    void drop() {
        close(fd_);
        fd_ = -1;
    }
    SSL* ssl() { return ssl_; }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

class SecureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_ = testcerts::make_ca("trelk test CA");
        install_server(testcerts::make_leaf(ca_, "localhost"));
        cfg_.cfgCafile.clear();
        log_ = std::make_unique<LogCapture>(dir_.file("log"));
    }
    void TearDown() override {
        log_.reset();
        ERR_clear_error();
    }
    void install_server(const Identity& id) {
        testcerts::write_cert(dir_.file("server.crt"), id);
        testcerts::write_key(dir_.file("server.key"), id);
        set_path(&cfg_.cfgCert, dir_.file("server.crt"));
        set_path(&cfg_.cfgKey, dir_.file("server.key"));
    }
    std::string log() const { return log_->text(); }
    // The settings the sessions start with: the certificate, key and CA file under test.
    Settings cfg_;

    // Runs body on the server end in its own thread while test runs the client end.
    void session(const std::function<void(int)>& server, const std::function<void(int)>& client) {
        // Each end belongs to the body that receives it, and this function closes neither. A read
        // on one side ends when the other body, or an object in it, closes its descriptor.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread t(server, sv[0]);  // started before the mask below: the server side sees SIGPIPE
        {
            // The test's own client may write to a server that has already closed.
            sigset_t pipe, old;
            // A SIGPIPE caused by a write is sent to the writing thread. Blocked here, it stays
            // pending instead of ending the process, while the server thread keeps the default
            // behaviour under test.
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, &old);
            client(sv[1]);
            timespec now{};
            // With a zero timeout this polls: it takes a pending SIGPIPE and stops when there is
            // none. Without it the signal would be delivered the moment the old mask is restored.
            while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        // Once joined, the server body has finished, so callers can read the variables it captured
        // by reference without a lock.
        t.join();
    }

    trelk::test::TempDir dir_;
    Identity ca_;
    std::unique_ptr<LogCapture> log_;
};

// What one secure_sock_gets call gives. The count includes the byte cut from the end, so the text
// is one shorter: "ping\n" gives 5 and "ping", and a lone line feed gives 1 and an empty text.
struct Read {
    int count;
    std::string text;
};

struct FramingCase {
    const char* name;
    std::vector<std::string> writes;
    std::vector<Read> reads;
};

TEST_F(SecureTest, EachReadIsOneLineWithItsLastByteCut) {
    const std::string longline(300, 'a');
    const std::vector<FramingCase> cases = {
        {"line feed cut", {"ping\n"}, {{5, "ping"}}},
        {"carriage return kept", {"ping\r\n"}, {{6, "ping\r"}}},
        {"two lines in one write", {"ping\nsh ver\n"}, {{12, "ping\nsh ver"}}},
        {"no line feed loses a character", {"ping"}, {{4, "pin"}}},
        {"empty line", {"\n"}, {{1, ""}}},
        {"two writes are two lines", {"ping\n", "sh ver\n"}, {{5, "ping"}, {7, "sh ver"}}},
        {"a record split in two is two lines", {"pi", "ng\n"}, {{2, "p"}, {3, "ng"}}},
        {"254 bytes is the longest record", {std::string(253, 'a') + "\n"}, {{254, std::string(253, 'a')}}},
        // A longer record is refused whole: nothing of it runs, neither cut to 253 characters
        // nor its rest as a line of its own, and the next record is the next line.
        {"255 bytes is refused", {std::string(254, 'a') + "\n", "ping\n"}, {{LINE_REFUSED, ""}, {5, "ping"}}},
        {"a 258-byte add is refused, the next command answered",
         {"add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 " + std::string(218, '0') + "\n", "ping\n"},
         {{LINE_REFUSED, ""}, {5, "ping"}}},
        {"a long record without a line feed does not swallow the next",
         {longline, std::string(600, 'b') + "\n", "ping\n"},
         {{LINE_REFUSED, ""}, {LINE_REFUSED, ""}, {5, "ping"}}},
        {"a NUL refuses the record", {std::string("del 60001 1\0 and more\n", 22), "ping\n"},
         {{LINE_REFUSED, ""}, {5, "ping"}}},
        {"the cut last byte may be anything", {std::string("ping\0", 5)}, {{5, "ping"}}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Read> got;
        int after = -1;
        session(
            [&](int fd) {
                SSL* ssl;
                SSL_CTX* ctx;
                ASSERT_EQ(secure_init(&ssl, &ctx, fd, cfg_), 1);
                for (size_t i = 0; i < c.reads.size(); i++) {
                    char str[SECURE_LINE_MAX + 1] = {};
                    int n = secure_sock_gets(ssl, str);
                    got.push_back({n, str});
                }
                char str[SECURE_LINE_MAX + 1] = {};
                after = secure_sock_gets(ssl, str);
                secure_destroy(ssl, ctx, fd);
            },
            [&](int fd) {
                Client cl(fd, {});
                ASSERT_TRUE(cl.handshake());
                for (const std::string& w : c.writes) cl.write(w);
                cl.shutdown();
                cl.read_all();
            });
        ASSERT_EQ(got.size(), c.reads.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].count, c.reads[i].count) << "read " << i;
            EXPECT_EQ(got[i].text, c.reads[i].text) << "read " << i;
        }
        EXPECT_EQ(after, 0) << "the peer's close must read as 0";
    }
}

TEST_F(SecureTest, TransportCarriesLinesAndRepliesAndLogsItsLife) {
    std::vector<std::pair<int, std::string>> lines;
    int put = -1;
    session(
        [&](int fd) {
            std::unique_ptr<SecureTransport> t = SecureTransport::open(fd, cfg_);
            ASSERT_NE(t, nullptr);
            for (int i = 0; i < 3; i++) {
                char buf[256];
                int n = t->gets(buf, sizeof buf);
                lines.emplace_back(n, n >= 0 ? buf : "");
                if (i == 0) put = t->puts("+OK\npong\n#END#\n");
            }
        },
        [&](int fd) {
            Client cl(fd, {});
            ASSERT_TRUE(cl.handshake());
            cl.write("ping\n");
            EXPECT_EQ(cl.read_exact(15), "+OK\npong\n#END#\n");
            cl.write("\n");
            cl.shutdown();
            bool clean = false;
            EXPECT_EQ(cl.read_all(&clean), "");
            EXPECT_TRUE(clean) << "the server sends its close notification";
        });
    EXPECT_EQ(put, 1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(4, std::string("ping")));
    EXPECT_EQ(lines[1], std::make_pair(0, std::string("")));
    EXPECT_EQ(lines[2].first, -1);
    std::string l = log();
    size_t loaded = l.find("[DEBUG] Secure subsystem loaded.\n");
    size_t unloaded = l.find("[DEBUG] Secure subsystem unloaded.\n");
    ASSERT_NE(loaded, std::string::npos) << l;
    ASSERT_NE(unloaded, std::string::npos) << l;
    EXPECT_LT(loaded, unloaded);
    EXPECT_EQ(l.find("[ERR]"), std::string::npos) << l;
}

TEST_F(SecureTest, WritingToAGonePeerFailsWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end this test process
    int puts_len = -1, last_put = 1, read_after = 0;
    bool pending = true;
    std::promise<void> gone1, gone2;
    session(
        [&](int fd) {
            SSL* ssl;
            SSL_CTX* ctx;
            ASSERT_EQ(secure_init(&ssl, &ctx, fd, cfg_), 1);
            char str[SECURE_LINE_MAX + 1] = {};
            ASSERT_EQ(secure_sock_gets(ssl, str), 5);
            gone1.get_future().wait();
            puts_len = secure_sock_puts(ssl, "+OK\npong\n#END#\n");
            secure_sock_puts(ssl, "+OK\npong\n#END#\n");
            secure_destroy(ssl, ctx, fd);
            sigset_t p;
            sigpending(&p);
            pending = sigismember(&p, SIGPIPE) == 1;
        },
        [&](int fd) {
            Client cl(fd, {});
            ASSERT_TRUE(cl.handshake());
            cl.write("ping\n");
            cl.drop();
            gone1.set_value();
        });
    EXPECT_EQ(puts_len, 15);
    EXPECT_FALSE(pending);

    session(
        [&](int fd) {
            std::unique_ptr<SecureTransport> t = SecureTransport::open(fd, cfg_);
            ASSERT_NE(t, nullptr);
            char buf[256];
            ASSERT_EQ(t->gets(buf, sizeof buf), 4);
            gone2.get_future().wait();
            for (int i = 0; i < 4 && last_put == 1; i++) last_put = t->puts("+OK\npong\n#END#\n");
            read_after = t->gets(buf, sizeof buf);
        },
        [&](int fd) {
            Client cl(fd, {});
            ASSERT_TRUE(cl.handshake());
            cl.write("ping\n");
            cl.drop();
            gone2.set_value();
        });
    EXPECT_EQ(last_put, 0);
    EXPECT_EQ(read_after, -1);
}

class SecureSetupTest : public SecureTest {
public:
    void cert_at(const std::string& p) { set_path(&cfg_.cfgCert, p); }
    void key_at(const std::string& p) { set_path(&cfg_.cfgKey, p); }
    void ca_at(const std::string& p) { set_path(&cfg_.cfgCafile, p); }
    std::string file(const std::string& n) { return dir_.file(n); }
    const Identity& ca() { return ca_; }
};

TEST_F(SecureSetupTest, SetUpFailureEndsOnlyTheSessionWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"certificate missing",
         [&] { cert_at(file("absent.crt")); },
         "Can't read secure certificate file " + file("absent.crt") + ": " + strerror(ENOENT)},
        {"certificate not PEM",
         [&] {
             testcerts::write_file(file("junk.crt"), "this is not a certificate\n");
             cert_at(file("junk.crt"));
         },
         "Can't read secure certificate file " + file("junk.crt") + ": not a PEM certificate"},
        {"key missing",
         [&] { key_at(file("absent.key")); },
         "Can't read secure key file " + file("absent.key") + ": " + strerror(ENOENT)},
        {"key under a pass phrase",
         [&] {
             // The key of the installed certificate, so only the pass phrase stands in the way.
             Identity id = testcerts::make_leaf(ca(), "localhost");
             testcerts::write_cert(file("locked.crt"), id);
             testcerts::write_key(file("locked.key"), id, "secret");
             cert_at(file("locked.crt"));
             key_at(file("locked.key"));
         },
         "Can't read secure key file " + file("locked.key") + ": not a PEM private key without a pass phrase"},
        {"key of another certificate",
         [&] {
             Identity other = testcerts::make_leaf(ca(), "other");
             testcerts::write_key(file("other.key"), other);
             key_at(file("other.key"));
         },
         "Private key does not match the certificate public key."},
        {"key of another type",
         [&] {
             testcerts::write_key(file("rsa.key"), testcerts::make_rsa_key());
             key_at(file("rsa.key"));
         },
         "Private key does not match the certificate public key."},
        {"CA file missing",
         [&] { ca_at(file("absent-ca.pem")); },
         "Can't read secure CA file " + file("absent-ca.pem") + ": " + strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string good_cert = cfg_.cfgCert, good_key = cfg_.cfgKey;
        c.spoil();
        int rc = -1;
        bool open_after = false;
        SSL* ssl = reinterpret_cast<SSL*>(1);
        SSL_CTX* ctx = reinterpret_cast<SSL_CTX*>(1);
        size_t log_from = log().size();
        session(
            [&](int fd) {
                rc = secure_init(&ssl, &ctx, fd, cfg_);
                open_after = fcntl(fd, F_GETFD) != -1;
                close(fd);
            },
            [&](int fd) {
                Client cl(fd, {});
                EXPECT_FALSE(cl.handshake());
            });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ssl, nullptr);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(open_after) << "the caller closes the socket";
        std::string l = log().substr(log_from);
        EXPECT_EQ(l, std::string("[ERR] ") + c.message + "\n");

        // The next session with sound files is served as usual.
        cert_at(good_cert);
        key_at(good_key);
        cfg_.cfgCafile.clear();
        int line = -1;
        session(
            [&](int fd) {
                auto t = SecureTransport::open(fd, cfg_);
                ASSERT_NE(t, nullptr);
                char buf[256];
                line = t->gets(buf, sizeof buf);
            },
            [&](int fd) {
                Client cl(fd, {});
                ASSERT_TRUE(cl.handshake());
                cl.write("ping\n");
                cl.shutdown();
                cl.read_all();
            });
        EXPECT_EQ(line, 4);
    }
}

TEST_F(SecureTest, PlainTextPeerFailsTheHandshakeAndReadsNothing) {
    int rc = -1, first = -1;
    std::string seen;
    session(
        [&](int fd) {
            SSL* ssl;
            SSL_CTX* ctx;
            rc = secure_init(&ssl, &ctx, fd, cfg_);
            char str[SECURE_LINE_MAX + 1] = {};
            first = secure_sock_gets(ssl, str);
            secure_sock_puts(ssl, "+OK\n#END#\n");  // nothing may reach a peer that never shook hands
            secure_destroy(ssl, ctx, fd);
        },
        [&](int fd) {
            ASSERT_EQ(write(fd, "ping\n", 5), 5);
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
            close(fd);
        });
    EXPECT_EQ(rc, 0) << "no session for a peer that opens no handshake";
    EXPECT_EQ(first, 0);
    EXPECT_EQ(seen.find("+OK"), std::string::npos);
    // The peer (a socket pair has no address) and why; a session that never shook hands was
    // never loaded, so neither "loaded" nor "unloaded" follows. Plain text opens no handshake
    // record, and is turned away before any context is built.
    EXPECT_EQ(log(), "[ERR] Can't accept secure subsystem from local: not a TLS handshake (first byte 0x70).\n");
}

TEST_F(SecureTest, OffersTls12AndTls13Only) {
    struct Case {
        const char* name;
        ClientOptions opts;
        int version;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION}, TLS1_3_VERSION},
        {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION}, TLS1_2_VERSION},
        {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, true}, 0},
        {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int line = -1, version = -1;
        unsigned long reason = 0;
        session(
            [&](int fd) {
                SSL* ssl;
                SSL_CTX* ctx;
                ASSERT_EQ(secure_init(&ssl, &ctx, fd, cfg_), 1);
                char str[SECURE_LINE_MAX + 1] = {};
                line = secure_sock_gets(ssl, str);
                secure_destroy(ssl, ctx, fd);
            },
            [&](int fd) {
                Client cl(fd, c.opts);
                ERR_clear_error();
                if (cl.handshake()) {
                    version = SSL_version(cl.ssl());
                    cl.write("ping\n");
                    cl.shutdown();
                    cl.read_all();
                } else {
                    version = 0;
                    reason = ERR_GET_REASON(ERR_peek_last_error());
                }
            });
        EXPECT_EQ(version, c.version);
        if (c.version == 0) {
            // The server saw the hello and refused the version, not the client giving up.
            EXPECT_EQ(reason, static_cast<unsigned long>(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION));
            EXPECT_EQ(line, 0);
        } else {
            EXPECT_EQ(line, 5);
        }
    }
}

TEST_F(SecureTest, CertificateAndKeyAreReadForEverySession) {
    std::vector<std::string> names;
    for (const char* cn : {"first.example", "second.example"}) {
        install_server(testcerts::make_leaf(ca_, cn));
        session(
            [&](int fd) {
                auto t = SecureTransport::open(fd, cfg_);
                ASSERT_NE(t, nullptr);
                char buf[256];
                t->gets(buf, sizeof buf);
            },
            [&](int fd) {
                Client cl(fd, {});
                ASSERT_TRUE(cl.handshake());
                X509* peer = SSL_get1_peer_certificate(cl.ssl());
                ASSERT_NE(peer, nullptr);
                names.push_back(testcerts::common_name(peer));
                X509_free(peer);
                cl.shutdown();
                cl.read_all();
            });
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first.example", "second.example"}));
}

TEST_F(SecureTest, ClientCertificateMustVerifyAgainstTheCaFile) {
    testcerts::write_cert(dir_.file("ca.pem"), ca_);
    set_path(&cfg_.cfgCafile, dir_.file("ca.pem"));
    Identity stranger_ca = testcerts::make_ca("stranger CA");
    Identity good = testcerts::make_leaf(ca_, "frontend");
    Identity foreign = testcerts::make_leaf(stranger_ca, "frontend");
    Identity self = testcerts::make_ca("frontend");
    struct Case {
        const char* name;
        const Identity* id;
        int tls;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"signed by the CA, TLS 1.3", &good, TLS1_3_VERSION, true},
        {"signed by the CA, TLS 1.2", &good, TLS1_2_VERSION, true},
        {"no certificate, TLS 1.3", nullptr, TLS1_3_VERSION, false},
        {"no certificate, TLS 1.2", nullptr, TLS1_2_VERSION, false},
        {"signed by another CA", &foreign, TLS1_3_VERSION, false},
        {"self-signed", &self, TLS1_2_VERSION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t log_from = log().size();
        int line = -1;
        std::string reply;
        std::string asked_for;
        session(
            [&](int fd) {
                auto t = SecureTransport::open(fd, cfg_);
                ASSERT_NE(t, nullptr);
                char buf[256];
                line = t->gets(buf, sizeof buf);
                if (line >= 0) t->puts("+OK\npong\n#END#\n");
            },
            [&](int fd) {
                ClientOptions o;
                o.min_version = o.max_version = c.tls;
                o.id = c.id;
                Client cl(fd, o);
                if (cl.handshake()) {
                    STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(cl.ssl());
                    if (names != nullptr && sk_X509_NAME_num(names) > 0) {
                        char buf[256];
                        X509_NAME_oneline(sk_X509_NAME_value(names, 0), buf, sizeof buf);
                        asked_for = buf;
                    }
                    SSL_write(cl.ssl(), "ping\n", 5);
                    reply = cl.read_all();
                }
            });
        std::string l = log().substr(log_from);
        if (c.accepted) {
            EXPECT_EQ(line, 4);
            EXPECT_EQ(reply, "+OK\npong\n#END#\n");
            EXPECT_EQ(asked_for, "/CN=trelk test CA");
            EXPECT_EQ(l.find("[ERR]"), std::string::npos) << l;
        } else {
            EXPECT_EQ(line, -1);
            EXPECT_EQ(reply, "");
            EXPECT_EQ(l.find("[ERR] Can't accept secure subsystem from local: "), 0u) << l;
            EXPECT_EQ(l.find("Secure subsystem loaded."), std::string::npos) << l;
        }
    }
}

}  // namespace
