// The control protocol against the real daemon over loopback: replies byte for byte, line
// framing, several sessions, and trelkctl.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

const std::string kUnknown = "-ERR\nunkown command or bad syntax\n#END#\n";
const std::string kRefused = "-ERR\n#END#\n";
const std::string kPong = "+OK\npong\n#END#\n";
const std::string kHelp =
    "+OK\nAvailable commands:\n  sh ver\tprint version of me\n  help\t\tprint this message\n"
    "  quit\t\tclose connection\n  add\t\tadd client to firewall\n  del\t\tdelete client from firewall\n"
    "  mod\t\tmodify client in firewall\n#END#\n";
const std::string kAdd = "add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0";

class Protocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new Daemon();
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(daemon_->log().find("AddressSanitizer"), std::string::npos) << daemon_->log();
        EXPECT_EQ(daemon_->log().find("runtime error"), std::string::npos) << daemon_->log();
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(c_.connect(daemon_->port())); }

    static Daemon* daemon_;
    Client c_;
};
Daemon* Protocol::daemon_ = nullptr;

struct Exact {
    const char* line;
    std::string reply;
};

TEST_F(Protocol, FixedReplies) {
    const Exact cases[] = {
        {"ping", kPong},
        {"PING", kUnknown},
        {"ping ", kUnknown},
        {" ping", kUnknown},
        {"sh ver", "+OK\n0.3.11\n#END#\n"},
        {"show version", "+OK\n0.3.11\n#END#\n"},
        {"sh version", kUnknown},
        {"show ver", kUnknown},
        {"help", kHelp},
        {"", kUnknown},
        {"exit", kUnknown},
        {"sh config", kUnknown},
        {"show conf", kUnknown},
        {"show stats", kUnknown},
        {"sh statistics", kUnknown},
        {"show  version", kUnknown},
        {"del 7", kUnknown},
        {"del 7 1 2", kUnknown},
        {"del -7 1", kUnknown},
        {"mod 1 2 3 4 5", kUnknown},
        {"add 7 a 10.0.0.1 1 1 512 1024 0 1 0 0 0", kUnknown},
        {"add 7 -ab 10.0.0.1 1 1 512 1024 0 1 0 0 0", kUnknown},
        {"add 7 ab- 10.0.0.1 1 1 512 1024 0 1 0 0 0", kUnknown},
        {"add 7 ab 10.0.0.255 1 1 512 1024 0 1 0 0 0", kUnknown},
        {"add 7 ab 10.0.0,1 1 1 512 1024 0 1 0 0 0", kUnknown},
        {"add 7 ab 10.0.0.1 1 1 512 1024 2 1 0 0 0", kUnknown},
        {"ADD 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0", kUnknown},
    };
    for (const Exact& e : cases) EXPECT_EQ(c_.command(e.line), e.reply) << '"' << e.line << '"';
}

// Numbers beyond a signed 32-bit int are refused outright; nothing reaches the table wrapped.
TEST_F(Protocol, OversizedNumbersRefused) {
    const char* cases[] = {
        "add 4294967303 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0",
        "add 7 ab 10.0.0.1 1 1 512 99999999999999999999999 0 1 0 0 0",
        "add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 2147483648",
        "del 2147483648 1",
        "del 1 4294967297",
        "mod 1 1 2 1 512 4294967808",
        "show 4294967303 1",
        "sh 7 99999999999",
    };
    for (const char* line : cases) EXPECT_EQ(c_.command(line), kRefused) << line;
    // Had the first add wrapped to client 7, this would find it.
    EXPECT_EQ(c_.command("show 7 1"), kRefused);
}

TEST_F(Protocol, CommandsReachTheirHandlers) {
    // Recognised lines never get the unknown-command reply, and they are framed.
    const char* recognised[] = {kAdd.c_str(),
                                "add 7 a.b 10.0.0.05 1 1 512 1024 0 1 0 0 0",
                                "del 7 1",
                                "mod 7 1 2 1 256 512",
                                "show",
                                "sh",
                                "show 7 1",
                                "sh 7 1",
                                "info",
                                "inf",
                                "show config",
                                "sh conf",
                                "show curclients",
                                "sh curclients",
                                "show statistics",
                                "sh stats",
                                "show maxclients",
                                "sh maxclients"};
    for (const char* line : recognised) {
        std::string r = c_.command(line);
        EXPECT_NE(r, kUnknown) << line;
        EXPECT_TRUE(r.rfind("+OK\n", 0) == 0 || r.rfind("-ERR\n", 0) == 0) << line << ": " << r;
        EXPECT_TRUE(r.size() >= 6 && r.compare(r.size() - 6, 6, "#END#\n") == 0) << line;
    }
    EXPECT_EQ(c_.command("show 7 1"), kRefused);  // no such client
}

TEST_F(Protocol, DebugEntries) {
    // Entries of earlier lines (the fixture's readiness ping among them) may still be on their
    // way through the pipe, so the entries are read from this test's own add line on, which no
    // other test sends; the first ping after it is this test's.
    const std::string add = "add 7 debugentries 10.0.0.1 1 1 512 1024 0 1 0 0 0";
    size_t from = daemon_->log_size();
    c_.command(add);
    c_.command("del 7 1");
    c_.command("mod 7 1 2 1 256 512");
    c_.command("sh 7 1");
    c_.command("inf");
    c_.command("sh ver");
    c_.command("help");
    c_.command("bogus");
    c_.command("ping");
    ASSERT_TRUE(daemon_->wait_log("[DEBUG] " + add + "\n", kWait, from));
    from = daemon_->log().find("[DEBUG] " + add + "\n", from);
    ASSERT_TRUE(daemon_->wait_log("[DEBUG] ping\n", kWait, from));
    std::string log = daemon_->log().substr(from);
    // Keep only the dispatcher's entries (the table's own lock entries may lie between).
    std::string seen;
    for (size_t p = 0; p < log.size();) {
        size_t e = log.find('\n', p);
        std::string line = log.substr(p, e - p);
        p = e + 1;
        if (line.find("user table") == std::string::npos && line.rfind("[DEBUG] ", 0) == 0)
            seen += line + "\n";
    }
    EXPECT_EQ(seen, "[DEBUG] " + add +
                        "\n[DEBUG] del\n[DEBUG] mod\n[DEBUG] sh\n[DEBUG] inf\n"
                        "[DEBUG] Bad command\n[DEBUG] ping\n")
        << log;
}

TEST_F(Protocol, CarriageReturnsVanishAnywhere) {
    EXPECT_EQ(c_.command("ping\r"), kPong);
    EXPECT_EQ(c_.command("pi\rng"), kPong);
    EXPECT_EQ(c_.command("\r\rsh ver\r"), "+OK\n0.3.11\n#END#\n");
}

TEST_F(Protocol, OverlongLineIsRefusedWhole) {
    // 255 characters are a line; one more and the whole line is refused ("-ERR"), dropped up to
    // its line feed, and the next line stands on its own.
    std::string longest = "sh ver" + std::string(249, 'x');  // exactly 255: read, not recognised
    EXPECT_EQ(c_.command(longest), kUnknown);
    EXPECT_EQ(c_.command(longest + std::string(45, 'y')), kRefused);
    EXPECT_EQ(c_.command("ping"), kPong);
    EXPECT_EQ(c_.command(std::string(300, 'p')), kRefused);
    ASSERT_TRUE(c_.send("ping\n" + std::string(1000, 'z') + "\nping\n"));
    EXPECT_EQ(c_.reply(), kPong);
    EXPECT_EQ(c_.reply(), kRefused);
    EXPECT_EQ(c_.reply(), kPong);
}

TEST_F(Protocol, OverlongLineRunsNothingOfIt) {
    // Its first 255 characters would be a valid command: "show 1 " and 248 digits, refused
    // for the number; a 301-character add of network 0, or a del padded with zeros, would be
    // carried out if the line were cut. Nothing of an over-long line is.
    std::string line = "show 1 " + std::string(248, '1');
    EXPECT_EQ(c_.command(line + "abc"), kRefused);
    std::string add = "add 60002 ab 10.0.0.2 1 1 512 1024 0 1 0 0 ";
    add += std::string(300 - add.size(), '0') + "4";
    EXPECT_EQ(c_.command(add), kRefused);
    EXPECT_EQ(c_.command("show 60002 1"), kRefused) << "the cut add stored nothing";
    EXPECT_EQ(c_.command("add 60003 ab 10.0.0.3 1 1 512 1024 0 1 0 0 0"), "+OK\n#END#\n");
    EXPECT_EQ(c_.command("del 60003 " + std::string(296, '0') + "1"), kRefused);
    EXPECT_EQ(c_.command(std::string("del 60003 1\0 and more", 21)), kRefused) << "a NUL refuses the line";
    EXPECT_EQ(c_.command("show 60003 1").rfind("+OK\n60003|ab|10.0.0.3|", 0), 0u) << "still there";
}

TEST_F(Protocol, SeveralLinesInOneSegment) {
    ASSERT_TRUE(c_.send("ping\nsh ver\nnope\nhelp\n"));
    EXPECT_EQ(c_.reply(), kPong);
    EXPECT_EQ(c_.reply(), "+OK\n0.3.11\n#END#\n");
    EXPECT_EQ(c_.reply(), kUnknown);
    EXPECT_EQ(c_.reply(), kHelp);
}

TEST_F(Protocol, LineSplitAcrossSegments) {
    ASSERT_TRUE(c_.send("pi"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c_.send("ng\n"));
    EXPECT_EQ(c_.reply(), kPong);
}

TEST_F(Protocol, QuitRepliesThenCloses) {
    EXPECT_EQ(c_.command("quit"), "+OK\nGood bye\n#END#\n");
    std::string rest;
    EXPECT_TRUE(c_.wait_closed(kWait, &rest));
    EXPECT_EQ(rest, "");
}

TEST_F(Protocol, QuitStopsReadingFurtherLines) {
    ASSERT_TRUE(c_.send("quit\nping\n"));
    std::string rest;
    EXPECT_TRUE(c_.wait_closed(kWait, &rest));
    EXPECT_EQ(rest, "+OK\nGood bye\n#END#\n");
}

TEST_F(Protocol, PeerLeavingMidLineGetsNoReply) {
    ASSERT_TRUE(c_.send("ping"));
    ASSERT_EQ(shutdown(c_.fd(), SHUT_WR), 0);
    std::string rest;
    EXPECT_TRUE(c_.wait_closed(kWait, &rest));
    EXPECT_EQ(rest, "");
    // The daemon is unharmed.
    Client other;
    ASSERT_TRUE(other.connect(daemon_->port()));
    EXPECT_EQ(other.command("ping"), kPong);
}

TEST_F(Protocol, PeerGoneBeforeReplyDoesNotHurtTheDaemon) {
    // Many replies into a connection nobody reads any more: the writes fail, nothing else.
    for (int i = 0; i < 20; ++i) {
        Client gone;
        ASSERT_TRUE(gone.connect(daemon_->port()));
        std::string burst;
        for (int k = 0; k < 200; ++k) burst += "help\n";
        gone.send(burst);
        // Reset instead of a clean close, so the daemon's next write meets a dead connection.
        linger l{1, 0};
        setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    EXPECT_EQ(c_.command("ping"), kPong);
    EXPECT_TRUE(daemon_->running());
}

TEST_F(Protocol, TwoFrontEndsAtOnce) {
    Client second;
    ASSERT_TRUE(second.connect(daemon_->port()));
    // The first holds a half line; the second is served meanwhile.
    ASSERT_TRUE(c_.send("sh "));
    EXPECT_EQ(second.command("ping"), kPong);
    ASSERT_TRUE(c_.send("ver\n"));
    EXPECT_EQ(c_.reply(), "+OK\n0.3.11\n#END#\n");
    EXPECT_EQ(second.command("quit"), "+OK\nGood bye\n#END#\n");
    EXPECT_EQ(c_.command("ping"), kPong);
}

TEST_F(Protocol, ManySessionsInParallel) {
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            Client c;
            if (!c.connect(daemon_->port())) return;
            bool all = true;
            for (int i = 0; i < 50; ++i)
                all = all && c.command(i % 2 ? "ping" : "sh ver") == (i % 2 ? kPong : "+OK\n0.3.11\n#END#\n");
            if (all) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads);
}

// ---------------------------------------------------------------------------------------------
// trelkctl

class Ctl : public Protocol {};

TEST_F(Ctl, OneCommandFromArguments) {
    std::string ctl = bin_path("trelkctl") + " -p " + std::to_string(daemon_->port());
    EXPECT_EQ(run(ctl + " ping"), std::make_pair(0, std::string("pong\n")));
    EXPECT_EQ(run(ctl + " sh ver"), std::make_pair(0, std::string("0.3.11\n")));
    EXPECT_EQ(run(ctl + " nonsense"), std::make_pair(1, std::string("unkown command or bad syntax\n")));
    EXPECT_EQ(run(ctl + " del 1 99999999999"), std::make_pair(1, std::string("")));
}

TEST_F(Ctl, LinesFromStandardInput) {
    std::string ctl = bin_path("trelkctl") + " -H 127.0.0.1 -p " + std::to_string(daemon_->port());
    EXPECT_EQ(run("printf 'ping\\nsh ver\\n' | " + ctl), std::make_pair(0, std::string("pong\n0.3.11\n")));
    EXPECT_EQ(run("printf 'ping\\nbad\\nping\\n' | " + ctl),
              std::make_pair(1, std::string("pong\nunkown command or bad syntax\npong\n")));
}

TEST(CtlFailures, ConnectionFailuresExitTwo) {
    int port = free_port();  // nothing listens there
    auto r = run(bin_path("trelkctl") + " -p " + std::to_string(port) + " ping 2>/dev/null");
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.second, "");
}

}  // namespace
