// The daemon in secure mode, end to end: the real trelk and trelkctl binaries and the openssl
// command-line client over loopback, with certificates made for each test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_certs.h"
#include "tests/e2e/tls_client.h"
#include "tests/support/trelk_test.h"

using namespace trelk::test;
using testcerts::Identity;

namespace {

const std::string kUnknown = "-ERR\nunkown command or bad syntax\n#END#\n";
const std::string kRefused = "-ERR\n#END#\n";
const std::string kDone = "+OK\n#END#\n";
const std::string kPong = "+OK\npong\n#END#\n";
const std::string kVersion = "+OK\n0.3.11\n#END#\n";
const std::string kBye = "+OK\nGood bye\n#END#\n";
const std::string kAdd = "add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0";
// A failed handshake: its entry names the peer and the library's reason, and no "loaded" follows.
const std::string kAccept = "[ERR] Can't accept secure subsystem from 127.0.0.1: ";

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" is
// found once in "aaa". The text sought must not be empty, or the search would not move on.
size_t count_in(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

class SecureDaemon : public ::testing::Test {
protected:
    SecureDaemon()
        : ca_(testcerts::make_ca("trelk e2e CA")), server_(testcerts::make_leaf(ca_, "localhost")) {}

    // Only prepares files and settings and leaves the daemon stopped, so that a test can still
    // remove a file or change a setting before it starts the daemon.
    void SetUp() override {
        testcerts::write_cert(cert_path(), server_);
        testcerts::write_key(key_path(), server_);
        testcerts::write_cert(ca_path(), ca_);
        d_.set("trelk_secure", "yes");
        d_.set("trelk_cert", cert_path());
        d_.set("trelk_key", key_path());
    }
    // Runs even when an ASSERT ended the test early, so a sanitizer report in the daemon's log
    // fails a test whose replies all looked right.
    void TearDown() override {
        std::string log = d_.log();
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }

    std::string cert_path() const { return d_.dir().file("trelk.crt"); }
    std::string key_path() const { return d_.dir().file("trelk.key"); }
    std::string ca_path() const { return d_.dir().file("ca.pem"); }

    // Starts the daemon and waits until it answers ping over TLS.
    bool start(const TlsClient::Options& o = {}) {
        if (!d_.start(false)) return false;
        // Each try takes a new client, as a failed connection cannot be used again. A daemon that
        // has exited ends the loop at once instead of using up the whole wait. The options let the
        // probe present a certificate when the daemon demands one. The probe that succeeds is
        // itself a secure session, and its closing entry may reach the log after this returns.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline && d_.running()) {
            TlsClient c;
            if (c.connect(d_.port(), o) && c.command("ping") == kPong) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits until every secure session but `open` has logged its end, so that the entries a
    // test waits for next cannot be cut into by those of an earlier session.
    void settle(size_t open = 0) {
        // Balanced means loaded equals unloaded plus open. Right after start() the log may show 1
        // loaded and 0 unloaded, so settle() waits for the second count to reach 1, while
        // settle(1) would return at once. Sessions whose handshake failed count as well, because
        // they log both entries. Running out of time is not reported here; the caller's next log
        // check has to show it.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline &&
               d_.count_log("[DEBUG] Secure subsystem loaded.\n") !=
                   d_.count_log("[DEBUG] Secure subsystem unloaded.\n") + open) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // The daemon is still there and serves a new secure session.
    bool serving() {
        TlsClient c;
        return d_.running() && c.connect(d_.port()) && c.command("ping") == kPong;
    }
    std::string trelkctl(const std::string& args) {
        // Builds a shell command with the arguments unquoted, so callers can pass several options
        // in one string and add redirections or pipes around it.
        return bin_path("trelkctl") + " -H 127.0.0.1 -p " + std::to_string(d_.port()) + " " + args;
    }
    std::vector<std::string> s_client(const std::vector<std::string>& extra) {
        // Run without a shell, so each option is an element of its own. With -quiet, s_client
        // prints no session details, which leaves only the daemon's bytes on stdout, and does not
        // take input lines starting with Q as its own commands.
        std::vector<std::string> argv = {"openssl", "s_client", "-quiet", "-connect",
                                         "127.0.0.1:" + std::to_string(d_.port())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Must stay declared before server_: members are initialised in this order, and the server's
    // certificate is signed with ca_.
    Identity ca_;
    Identity server_;
    Daemon d_;
};

struct Exchange {
    std::string line;
    std::string reply;
};

// The cases share one connection and depend on their order: "show 7 1" is refused, kAdd creates
// the entry, "del 7 2" leaves it alone, "del 7 1" removes it, and "show 7 1" is refused again. The
// near misses show that matching is exact: capitals or a trailing space make ping unknown.
TEST_F(SecureDaemon, AnswersWithThePlainReplies) {
    ASSERT_TRUE(start()) << d_.log();
    // The readiness session must have logged its end, or its entry could land between the two that
    // are awaited as one text at the end.
    settle();
    const std::vector<Exchange> cases = {
        {"ping", kPong},        {"PING", kUnknown},         {"ping ", kUnknown},
        {"sh ver", kVersion},   {"show version", kVersion}, {"show ver", kUnknown},
        {"", kUnknown},         {"show 7 1", kRefused},     {kAdd, kDone},
        {"del 7 2", kRefused},  {"del 7", kUnknown},        {"del 7 1", kDone},
        {"show 7 1", kRefused}, {"exit", kUnknown},
    };
    TlsClient c;
    ASSERT_TRUE(c.connect(d_.port()));
    for (const Exchange& e : cases) EXPECT_EQ(c.command(e.line), e.reply) << "line: " << e.line;
    std::string help = c.command("help");
    EXPECT_EQ(help.rfind("+OK\nAvailable commands:\n", 0), 0u) << help;
    EXPECT_EQ(c.command("quit"), kBye);
    std::string rest;
    // An empty rest proves that nothing followed the farewell before the connection closed.
    EXPECT_TRUE(c.wait_closed(&rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(d_.wait_log("[DEBUG] Quit connection\n[DEBUG] Secure subsystem unloaded.\n")) << d_.log();
}

// The daemon takes each write as one command and drops its last byte without looking at it. So "sh
// verX" is read as "sh ver", "ping\r\n" as "ping\r", and a lone "\n" as an empty command, which is
// unknown.
TEST_F(SecureDaemon, FramingFollowsTheFrontEndsWrites) {
    ASSERT_TRUE(start()) << d_.log();
    const std::vector<Exchange> cases = {
        {"ping\r\n", kUnknown},      // the carriage return stays in the line
        {"ping\nping\n", kUnknown},  // two lines in one write are one line
        {"ping", kUnknown},          // arrives as "pin"
        {"pingX", kPong},            // the last byte is cut, whatever it is
        {"sh verX", kVersion},      {"\n", kUnknown}, {"ping\n", kPong},
    };
    TlsClient c;
    ASSERT_TRUE(c.connect(d_.port()));
    for (const Exchange& e : cases) {
        // Uses send() and reply() directly, because command() would add a line feed and change the
        // framing under test.
        ASSERT_TRUE(c.send(e.line));
        EXPECT_EQ(c.reply().value_or("(none)"), e.reply) << "write: " << e.line;
    }
    // Exactly one reply per write: nothing else is waiting behind the last one.
    EXPECT_EQ(c.command("sh ver"), kVersion);
}

TEST_F(SecureDaemon, OpensslSClientIsServed) {
    ASSERT_TRUE(start()) << d_.log();
    {
        Child s(s_client({}));
        ASSERT_TRUE(s.write("ping\n"));
        EXPECT_EQ(s.read_until("#END#\n"), kPong);
        ASSERT_TRUE(s.write("sh ver\n"));
        EXPECT_EQ(s.read_until("#END#\n"), kVersion);
        ASSERT_TRUE(s.write("quit\n"));
        EXPECT_EQ(s.read_until("#END#\n"), kBye);
        std::string rest;
        // Status 0 means that s_client ended by itself; a failed exec would give 127 and a kill by
        // signal 137.
        EXPECT_EQ(s.finish(&rest), 0);  // the daemon closed the connection
        EXPECT_EQ(rest, "");
    }
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // No quit is sent here: the destructor kills the client at the end of each pass, so the
        // daemon also meets peers that just vanish.
        Child s(s_client({version}));
        ASSERT_TRUE(s.write("ping\n"));
        EXPECT_EQ(s.read_until("#END#\n"), kPong) << version;
    }
    {
        // -crlf sends the line feed as CR LF, and the carriage return stays in the line.
        Child s(s_client({"-crlf"}));
        ASSERT_TRUE(s.write("ping\n"));
        EXPECT_EQ(s.read_until("#END#\n"), kUnknown);
    }
}

TEST_F(SecureDaemon, TrelkctlSpeaksTls) {
    ASSERT_TRUE(start()) << d_.log();
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    const std::string stranger = d_.dir().file("stranger.pem");
    testcerts::write_cert(stranger, testcerts::make_ca("stranger CA"));
    const std::vector<Case> cases = {
        {"--tls --insecure ping", 0, "pong\n"},
        {"--tls --insecure sh ver", 0, "0.3.11\n"},
        {"--tls --insecure show 7 1", 1, ""},
        {"--tls --insecure bogus", 1, "unkown command or bad syntax\n"},
        {"--tls ping", 2, ""},  // the test CA is not in the system's CA store
        {"--tls --insecure --cafile " + ca_path() + " ping", 2, ""},  // a check asked for and skipped
        {"--tls --cafile " + ca_path() + " ping", 0, "pong\n"},
        {"--tls --cafile " + stranger + " ping", 2, ""},  // the daemon's certificate does not verify
        {"ping", 2, ""},                                  // plain text to a secure daemon
        {"--cafile " + ca_path() + " ping", 2, ""},       // TLS options without --tls
    };
    for (const Case& c : cases) {
        auto [status, out] = run(trelkctl(c.args) + " 2>/dev/null");
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }
    // Each line of standard input is one command, each sent as its own write.
    auto [status, out] =
        run("printf 'ping\\nsh ver\\n" + kAdd + "\\nshow 7 1\\nquit\\n' | " + trelkctl("--tls --insecure"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("pong\n0.3.11\n", 0), 0u) << out;
    EXPECT_NE(out.find("Good bye\n"), std::string::npos) << out;
    // Without --cafile the system's CA store is what the daemon's certificate is checked against,
    // and the failure says so.
    auto [unknown, why] = run(trelkctl("--tls ping") + " 2>&1");
    EXPECT_EQ(unknown, 2);
    EXPECT_NE(why.find("TLS handshake with 127.0.0.1:" + std::to_string(d_.port()) + " failed: "), std::string::npos)
        << why;
    EXPECT_NE(why.find("checked against the system's CA store; --cafile names the CA that signed it, --insecure "
                       "skips the check"),
              std::string::npos)
        << why;
    // The whole TLS setup from the environment, or from the settings file.
    const std::string conf = d_.dir().file("trelkctl.conf");
    ASSERT_TRUE(write_file(conf, "tls = yes\ntls_cafile = \"" + ca_path() + "\"\n"));
    const std::string bare = bin_path("trelkctl") + " -H 127.0.0.1 -p " + std::to_string(d_.port());
    EXPECT_EQ(run("TRELK_TLS=yes TRELK_TLS_CAFILE=" + ca_path() + " " + bare + " ping"), std::make_pair(0, std::string("pong\n")));
    EXPECT_EQ(run(bare + " --config " + conf + " ping"), std::make_pair(0, std::string("pong\n")));
    EXPECT_EQ(run("TRELK_TLS_INSECURE=yes " + bare + " --config " + conf + " ping 2>/dev/null").first, 2);
    EXPECT_EQ(run("TRELK_TLS=yes TRELK_TLS_INSECURE=yes " + bare + " ping"), std::make_pair(0, std::string("pong\n")));
    EXPECT_TRUE(serving());
}

TEST_F(SecureDaemon, PlainTextClientIsRefusedAndTheDaemonKeepsServing) {
    ASSERT_TRUE(start()) << d_.log();
    for (int round = 0; round < 3; round++) {
        settle();
        size_t from = d_.log_size();
        Client plain;
        ASSERT_TRUE(plain.connect(d_.port()));
        ASSERT_TRUE(plain.send("ping\n"));
        std::string rest;
        EXPECT_TRUE(plain.wait_closed(kWait, &rest));
        EXPECT_EQ(rest.find("+OK"), std::string::npos);
        EXPECT_TRUE(d_.wait_log(kAccept + "not a TLS handshake (first byte 0x70).\n", kWait, from)) << d_.log();
        EXPECT_TRUE(serving()) << d_.log();
        // The failed session left nothing else: the ping of serving() is the one session loaded.
        const std::string since = d_.log().substr(from);
        EXPECT_EQ(count_in(since, "Secure subsystem loaded."), 1u) << since;
        EXPECT_LT(since.find(kAccept), since.find("Secure subsystem loaded.")) << since;
    }
}

// A peer that connects and never starts its handshake holds its session for the handshake's
// deadline only, and front ends are served meanwhile.
TEST_F(SecureDaemon, APeerThatNeverShakesHandsIsClosedAtTheDeadline) {
    ASSERT_TRUE(start()) << d_.log();
    settle();
    size_t from = d_.log_size();
    Client silent;
    ASSERT_TRUE(silent.connect(d_.port()));
    EXPECT_TRUE(serving()) << d_.log();
    std::string rest;
    EXPECT_TRUE(silent.wait_closed(30s, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(d_.wait_log("[WRN] Control session from 127.0.0.1 closed: no TLS handshake within 10 seconds.\n",
                            kWait, from))
        << d_.log();
    EXPECT_TRUE(serving()) << d_.log();
}

TEST_F(SecureDaemon, BadCertificateOrKeyEndsOnlyThatSession) {
    ASSERT_TRUE(start()) << d_.log();
    TlsClient first;
    ASSERT_TRUE(first.connect(d_.port()));
    ASSERT_EQ(first.command(kAdd), kDone);

    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"key file removed", [&] { unlink(key_path().c_str()); },
         "Can't read secure key file " + key_path() + ": " + strerror(ENOENT)},
        {"certificate file removed", [&] { unlink(cert_path().c_str()); },
         "Can't read secure certificate file " + cert_path() + ": " + strerror(ENOENT)},
        {"certificate not PEM", [&] { testcerts::write_file(cert_path(), "garbage\n"); },
         "Can't read secure certificate file " + cert_path() + ": not a PEM certificate"},
        {"key of another certificate",
         [&] { testcerts::write_key(key_path(), testcerts::make_leaf(ca_, "other")); },
         "Private key does not match the certificate public key."},
        {"key of another type", [&] { testcerts::write_key(key_path(), testcerts::make_rsa_key()); },
         "Private key does not match the certificate public key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        size_t from = d_.log_size();
        TlsClient peer;
        EXPECT_FALSE(peer.connect(d_.port()));
        EXPECT_TRUE(d_.wait_log(std::string("[ERR] ") + c.message + "\n", kWait, from)) << d_.log();
        EXPECT_TRUE(d_.running());
        // The session already open goes on, and so does shaping: the client is still there.
        EXPECT_EQ(first.command("ping"), kPong);
        testcerts::write_cert(cert_path(), server_);
        testcerts::write_key(key_path(), server_);
        TlsClient next;
        ASSERT_TRUE(next.connect(d_.port()));
        EXPECT_EQ(next.command("show 7 1").rfind("+OK\n", 0), 0u);
    }
}

TEST_F(SecureDaemon, StartsWithoutItsKeyAndServesOnceItIsThere) {
    unlink(key_path().c_str());
    ASSERT_TRUE(d_.start(false));
    ASSERT_TRUE(d_.wait_log("[INF] Starting Trelk server.\n")) << d_.log();
    // The port opens just after that entry: try until a connection gets as far as the key.
    bool reached = false;
    for (int i = 0; i < 500 && !reached; i++) {
        TlsClient c;
        EXPECT_FALSE(c.connect(d_.port()));
        reached = d_.count_log("[ERR] Can't read secure key file " + key_path() + ": " + strerror(ENOENT) + "\n") > 0;
        if (!reached) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reached) << d_.log();
    EXPECT_TRUE(d_.running());
    testcerts::write_key(key_path(), server_);
    EXPECT_TRUE(serving()) << d_.log();
}

TEST_F(SecureDaemon, ClientCertificateMustVerifyAgainstTrelkCafile) {
    d_.set("trelk_cafile", ca_path());
    Identity good = testcerts::make_leaf(ca_, "frontend");
    Identity foreign = testcerts::make_leaf(testcerts::make_ca("stranger CA"), "frontend");
    Identity self = testcerts::make_ca("frontend");
    ASSERT_TRUE(start({&good, 0})) << d_.log();
    struct Case {
        const char* name;
        const Identity* id;
        int version;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"signed by the CA, TLS 1.3", &good, TLS1_3_VERSION, true},
        {"signed by the CA, TLS 1.2", &good, TLS1_2_VERSION, true},
        {"no certificate, TLS 1.3", nullptr, TLS1_3_VERSION, false},
        {"no certificate, TLS 1.2", nullptr, TLS1_2_VERSION, false},
        {"signed by another CA", &foreign, 0, false},
        {"self-signed", &self, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        size_t from = d_.log_size();
        TlsClient peer;
        bool shook = peer.connect(d_.port(), {c.id, c.version});
        if (c.accepted) {
            ASSERT_TRUE(shook);
            EXPECT_EQ(peer.command("ping"), kPong);
        } else {
            // Under TLS 1.3 the client finishes before the server has judged its certificate;
            // either way no command gets through and the session ends.
            if (shook) {
                EXPECT_EQ(peer.command("ping"), "");
            }
            EXPECT_TRUE(peer.wait_closed());
            EXPECT_TRUE(d_.wait_log(kAccept, kWait, from)) << d_.log();
        }
    }
    testcerts::write_cert(d_.dir().file("fe.crt"), good);
    testcerts::write_key(d_.dir().file("fe.key"), good);
    auto [ok, out] = run(trelkctl("--tls --cafile " + ca_path() + " --cert " + d_.dir().file("fe.crt") +
                                  " --key " + d_.dir().file("fe.key") + " ping"));
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(out, "pong\n");
    {
        Child s(s_client({"-cert", d_.dir().file("fe.crt"), "-key", d_.dir().file("fe.key")}));
        ASSERT_TRUE(s.write("ping\n"));
        EXPECT_EQ(s.read_until("#END#\n"), kPong);
    }
    auto [refused, none] = run(trelkctl("--tls --cafile " + ca_path() + " ping") + " 2>/dev/null");
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(none, "");
    EXPECT_TRUE(d_.running());
}

// Starts in plain mode, overriding what SetUp chose, then switches to secure and back. Clients
// opened before each switch are kept and asked again, which shows that the mode is fixed when a
// session begins.
TEST_F(SecureDaemon, ReloadChangesTheModeOfNewSessionsOnly) {
    d_.set("trelk_secure", "no");
    ASSERT_TRUE(d_.start()) << d_.log();
    Client plain;
    ASSERT_TRUE(plain.connect(d_.port()));
    ASSERT_EQ(plain.command("ping"), kPong);

    auto reload = [&](const char* secure, const char* setting) {
        d_.set("trelk_secure", secure);
        ASSERT_TRUE(d_.write_config());
        // Noted before the signal is sent, so that only the entry of this reload counts. Waiting
        // for it matters: a client that connected earlier could still get the old mode.
        size_t from = d_.log_size();
        d_.hup();
        ASSERT_TRUE(d_.wait_log(std::string("trelk_secure=") + setting, kWait, from)) << d_.log();
    };
    reload("yes", "1");
    EXPECT_EQ(plain.command("ping"), kPong) << "a session keeps the mode it started with";
    TlsClient secure;
    ASSERT_TRUE(secure.connect(d_.port()));
    EXPECT_EQ(secure.command("sh ver"), kVersion);
    // The secure client stays open, so one loaded entry has no counterpart; settle() without an
    // argument would wait in vain until its deadline.
    settle(1);
    size_t from = d_.log_size();
    // Connects in plain text after the switch and is refused, while the older plain session keeps
    // working.
    Client late;
    ASSERT_TRUE(late.connect(d_.port()));
    ASSERT_TRUE(late.send("ping\n"));
    EXPECT_TRUE(late.wait_closed());
    EXPECT_TRUE(d_.wait_log(kAccept, kWait, from)) << d_.log();

    reload("no", "0");
    // Both older sessions are asked after the switch back: the secure one goes on over TLS
    // although new sessions are plain again.
    EXPECT_EQ(secure.command("ping"), kPong);
    EXPECT_EQ(plain.command("ping"), kPong);
    Client again;
    ASSERT_TRUE(again.connect(d_.port()));
    EXPECT_EQ(again.command("ping"), kPong);
}

TEST_F(SecureDaemon, ManySecureSessionsAtOnce) {
    ASSERT_TRUE(start()) << d_.log();
    constexpr int kSessions = 40;
    const std::string loaded = "[DEBUG] Secure subsystem loaded.\n";
    const std::string unloaded = "[DEBUG] Secure subsystem unloaded.\n";
    // The readiness session's entries come through the pipe too: its ping entry follows its
    // "loaded" entry, so once the ping is in, the count below is settled.
    ASSERT_TRUE(d_.wait_log("[DEBUG] ping\n"));
    // A baseline instead of a fixed number, since start() may need more than one session before it
    // gets its ping through.
    size_t loaded_before = d_.count_log(loaded);
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < kSessions; i++) {
        clients.push_back(std::make_unique<TlsClient>());
        // All connections are made before the first thread exists, so a failed ASSERT can leave
        // the test without destroying a running thread.
        ASSERT_TRUE(clients.back()->connect(d_.port())) << "session " << i;
    }
    // All are open at once; now every one works at the same time.
    std::vector<std::string> failed(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; i++) {
        threads.emplace_back([&, i] {
            TlsClient& c = *clients[static_cast<size_t>(i)];
            std::string& why = failed[static_cast<size_t>(i)];
            auto expect = [&](const std::string& line, const std::string& want, bool prefix = false) {
                // Keeps the first failure and skips the later steps, which would only report its
                // consequences.
                if (!why.empty()) return;
                std::string got = c.command(line);
                if (prefix ? got.rfind(want, 0) != 0 : got != want) why = line + " -> " + got;
            };
            std::string id = std::to_string(100 + i);
            expect("add " + id + " user" + id + " 10.1.0." + std::to_string(i + 1) + " 1 1 256 512 0 1 0 0 0",
                   kDone);
            for (int r = 0; r < 10; r++) {
                expect("ping", kPong);
                expect("sh ver", kVersion);
            }
            expect("show " + id + " 1", "+OK\n", true);
            expect("del " + id + " 1", kDone);
            expect("quit", kBye);
            if (why.empty() && !c.wait_closed()) why = "not closed after quit";
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kSessions; i++) EXPECT_EQ(failed[static_cast<size_t>(i)], "") << "session " << i;
    // The log reaches us through a pipe: wait for the entries rather than count them at once.
    auto reaches = [&](const std::string& what, size_t n) {
        // Waits up to 15 seconds (750 times 20 ms) and returns the count it ends with, so the
        // caller's comparison reports the real number, including one that is too high.
        for (int i = 0; i < 750 && d_.count_log(what) < n; i++) std::this_thread::sleep_for(20ms);
        return d_.count_log(what);
    };
    EXPECT_EQ(reaches(loaded, loaded_before + kSessions), loaded_before + kSessions);
    EXPECT_GE(reaches(unloaded, loaded_before + kSessions), loaded_before + kSessions);
    // Checked once the closing entries are in, so an error logged before them is not missed.
    EXPECT_EQ(count_in(d_.log(), "[ERR]"), 0u) << d_.log();
    EXPECT_TRUE(serving());
    // The session made by serving() adds exactly one: with a baseline of 1, the count goes from 41
    // to 42.
    EXPECT_EQ(reaches(loaded, loaded_before + kSessions + 1), loaded_before + kSessions + 1);
}

}  // namespace

namespace {

// One s_client session over the protocol and suites named (blank-separated options): whether
// its ping was answered.
bool s_client_pong(int port, const std::string& options) {
    std::vector<std::string> argv = {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)};
    for (size_t at = 0; at < options.size();) {
        size_t end = options.find(' ', at);
        if (end == std::string::npos) end = options.size();
        argv.push_back(options.substr(at, end - at));
        at = end + 1;
    }
    Child s(argv);
    return s.write("ping\n") && s.read_until("#END#\n").find(kPong) != std::string::npos;
}

}  // namespace

// A revoked front-end certificate is refused whether its list comes from trelk_crlfile or from
// the CA file; one that is not revoked gets in, under either protocol version.
TEST_F(SecureDaemon, RevokedClientCertificatesAreRefused) {
    Identity kept = testcerts::make_leaf(ca_, "frontend");
    Identity revoked = testcerts::make_leaf(ca_, "old frontend");
    const std::string crl = testcerts::make_crl(ca_, {&revoked});
    const std::string crl_path = d_.dir().file("revoked.crl");
    d_.set("trelk_cafile", ca_path());
    for (bool in_ca_file : {false, true}) {
        SCOPED_TRACE(in_ca_file ? "the list in the CA file" : "the list in trelk_crlfile");
        if (in_ca_file) {
            testcerts::write_file(ca_path(), testcerts::cert_pem(ca_) + crl);
            d_.unset("trelk_crlfile");
        } else {
            testcerts::write_cert(ca_path(), ca_);
            testcerts::write_file(crl_path, crl);
            d_.set("trelk_crlfile", crl_path);
        }
        ASSERT_TRUE(start({&kept, 0})) << d_.log();
        for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
            TlsClient good;
            ASSERT_TRUE(good.connect(d_.port(), {&kept, version}));
            EXPECT_EQ(good.command("ping"), kPong);
            TlsClient bad;
            // Under TLS 1.3 the client may finish before the server has judged its certificate.
            if (bad.connect(d_.port(), {&revoked, version})) {
                EXPECT_EQ(bad.command("ping"), "");
            }
            EXPECT_TRUE(bad.wait_closed());
        }
        TlsClient after;
        EXPECT_TRUE(after.connect(d_.port(), {&kept, 0}) && after.command("ping") == kPong);
        d_.stop();
    }
}

// TLS 1.2 offers only suites with forward secrecy and authenticated encryption; TLS 1.3 is
// served as before.
TEST_F(SecureDaemon, Tls12OffersOnlyForwardSecretAeadSuites) {
    ASSERT_TRUE(start()) << d_.log();
    struct Case {
        const char* options;
        bool accepted;
    } cases[] = {
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false},  // CBC
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", false},     // CBC with SHA-1
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM", false},     // neither AES-GCM nor ChaCha20
        {"-tls1_3", true},
        {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true},
    };
    for (const Case& c : cases) EXPECT_EQ(s_client_pong(d_.port(), c.options), c.accepted) << c.options;
    EXPECT_TRUE(serving());
}

// trelk_ciphers replaces the TLS 1.2 list (TLS 1.3 keeps its own), takes effect at a reload, and
// one that names no suite is refused by trelk -t and fails the sessions rather than opening them.
TEST_F(SecureDaemon, TrelkCiphersReplacesTheTls12List) {
    d_.set("trelk_ciphers", "ECDHE-ECDSA-AES128-SHA256");
    ASSERT_TRUE(start()) << d_.log();
    EXPECT_TRUE(s_client_pong(d_.port(), "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256"));
    EXPECT_FALSE(s_client_pong(d_.port(), "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"));
    EXPECT_TRUE(s_client_pong(d_.port(), "-tls1_3"));
    auto [ok, said] = run(bin_path("trelk") + " -t -f " + d_.conf_path() + " 2>&1");
    EXPECT_EQ(ok, 0) << said;

    d_.set("trelk_ciphers", "NO-SUCH-SUITE");
    ASSERT_TRUE(d_.write_config());
    size_t from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("[DEBUG] Settings:", kWait, from));
    EXPECT_FALSE(s_client_pong(d_.port(), "-tls1_3"));
    EXPECT_TRUE(d_.wait_log("[ERR] Can't use trelk_ciphers as a cipher list.\n", kWait, from)) << d_.log();
    auto [refused, why] = run(bin_path("trelk") + " -t -f " + d_.conf_path() + " 2>&1");
    EXPECT_EQ(refused, 1);
    EXPECT_NE(why.find("trelk: Can't use trelk_ciphers as a cipher list.\n"), std::string::npos) << why;
    EXPECT_TRUE(d_.running());
}

// What trelk -t refuses in the secure settings though the files can be read: a key others may
// read, a revocation list that cannot be read or that checks nothing. The daemon started on the
// same settings warns of the first and the last.
TEST_F(SecureDaemon, CheckRefusesAnExposedKeyAndAnUnusableRevocationList) {
    const std::string crl_path = d_.dir().file("revoked.crl");
    testcerts::write_file(crl_path, testcerts::make_crl(ca_, {}));
    const std::string exposed = "The TLS key " + key_path() + " can be read by other users (mode 0644)";
    const std::string unchecked = "trelk_crlfile is set without trelk_cafile";
    struct Case {
        const char* name;
        mode_t key_mode;
        std::string cafile;
        std::string crlfile;
        std::string complaint;  // empty: the check passes
    } cases[] = {
        {"the key the owner's alone", 0600, ca_path(), crl_path, ""},
        {"the key readable by the group", 0640, ca_path(), crl_path, ""},
        {"the key readable by all", 0644, "", "", exposed},
        {"a list that cannot be read", 0600, ca_path(), d_.dir().file("missing.crl"), "Can't read secure CRL file."},
        {"a list with no CA file", 0600, "", crl_path, unchecked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(key_path().c_str(), c.key_mode), 0);
        d_.set("trelk_cafile", c.cafile);
        d_.set("trelk_crlfile", c.crlfile);
        ASSERT_TRUE(d_.write_config());
        auto [rc, said] = run(bin_path("trelk") + " -t -f " + d_.conf_path() + " 2>&1");
        EXPECT_EQ(rc, c.complaint.empty() ? 0 : 1) << said;
        if (!c.complaint.empty()) {
            EXPECT_NE(said.find("trelk: " + c.complaint), std::string::npos) << said;
        }
        // The daemon itself: it serves, and says what is wrong.
        if (c.cafile.empty()) {
            const size_t from = d_.log_size();
            ASSERT_TRUE(start()) << d_.log();
            const std::string log = d_.log().substr(from);
            EXPECT_EQ(log.find("[WRN] " + exposed) != std::string::npos, c.key_mode == 0644) << log;
            EXPECT_EQ(log.find("[WRN] " + unchecked) != std::string::npos, !c.crlfile.empty()) << log;
            d_.stop();
        }
    }
}
