// trelkctl as an operator uses it, against the real daemon: --json replies parsed, batch input
// with blank and comment lines, unknown options refused before anything is sent, --timeout
// against a listener that never answers, and the interactive prompt driven through tmux.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trelk_test.h"

using namespace trelk::test;
// Members in the order trelkctl wrote them.
using json = nlohmann::ordered_json;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A socket that listens and never accepts: connections complete in its backlog, and nothing is
// ever read or answered.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }
    // Whether a connection is waiting in the backlog.
    bool connected_to() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// trelkctl with a guard against a hang (status 124 if it had to be ended).
std::pair<int, std::string> ctl(int port, const std::string& args) {
    return run("timeout 60 " + bin_path("trelkctl") + " -p " + std::to_string(port) + " " + args);
}

std::vector<json> json_lines(const std::string& out) {
    std::vector<json> docs;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) docs.push_back(json::parse(l));
    return docs;
}

// ---------------------------------------------------------------------------------------------

TEST(CtlOptions, UnknownOptionsAreRefusedAndNothingIsSent) {
    SilentListener l;
    const char* cases[] = {
        "--bogus ping",       "-x ping",           "--json --bogus show", "--timeout",
        "--timeout abc ping", "--timeout -1 ping", "-p 0 ping",           "--cert c.pem ping"};
    for (const char* args : cases) {
        auto [rc, out] = ctl(l.port(), std::string(args) + " 2>&1");
        EXPECT_EQ(rc, 2) << args << ": " << out;
        EXPECT_FALSE(out.empty()) << args;  // a reason on standard error
        EXPECT_FALSE(l.connected_to()) << args << ": a connection was made";
    }
    auto [rc, out] = ctl(l.port(), "--bogus ping 2>&1");
    EXPECT_NE(out.find("unknown option --bogus"), std::string::npos) << out;
}

// A bad value says what was expected, naming where it came from.
TEST(CtlOptions, BadValuesSayWhatWasExpected) {
    SilentListener l;
    TempDir dir;
    const std::string conf = dir.file("trelkctl.conf");
    ASSERT_TRUE(write_file(conf, "# ours\ntimeout = 2s\n"));
    const std::pair<std::string, std::string> cases[] = {
        {"--timeout abc ping",
         "trelkctl: --timeout: \"abc\" is not a number of seconds, 0 or more (e.g. 2 or 0.5; 0 waits without end)\n"},
        {"--timeout -1 ping",
         "trelkctl: --timeout: \"-1\" is not a number of seconds, 0 or more (e.g. 2 or 0.5; 0 waits without end)\n"},
        {"-p 0 ping", "trelkctl: --port: \"0\" is not a port number, 1 to 65535\n"},
        {"--config " + conf + " ping",
         "trelkctl: " + conf + ":2: \"2s\" is not a number of seconds, 0 or more (e.g. 2 or 0.5; 0 waits without end)\n"},
        {"--config " + dir.file("none.conf") + " ping", "trelkctl: " + dir.file("none.conf") + ": No such file or directory\n"},
    };
    for (const auto& [args, message] : cases) {
        auto [rc, out] = ctl(l.port(), args + " 2>&1");
        EXPECT_EQ(rc, 2) << args;
        EXPECT_EQ(out, message) << args;
        EXPECT_FALSE(l.connected_to()) << args;
    }
    const std::pair<std::string, std::string> env[] = {
        {"TRELK_PORT=99999", "trelkctl: TRELK_PORT: \"99999\" is not a port number, 1 to 65535\n"},
        {"TRELK_TIMEOUT=soon", "trelkctl: TRELK_TIMEOUT: \"soon\" is not a number of seconds, 0 or more (e.g. 2 or 0.5; 0 waits without end)\n"},
        {"TRELK_TLS=maybe", "trelkctl: TRELK_TLS: \"maybe\" is not yes or no\n"},
        {"TRELK_TLS_CAFILE=/ca.pem",
         "trelkctl: TRELK_TLS_CAFILE: a TLS setting, but TLS is not on (--tls, TRELK_TLS=yes or tls = yes)\n"},
        {"TRELK_TLS=yes TRELK_TLS_CERT=/fe.crt", "trelkctl: TRELK_TLS_CERT: a client certificate and its key go together\n"},
    };
    for (const auto& [vars, message] : env) {
        // The command line's -p would take the place of TRELK_PORT.
        const std::string port = vars.rfind("TRELK_PORT", 0) == 0 ? "" : " -p " + std::to_string(l.port());
        auto [rc, out] = run(vars + " timeout 60 " + bin_path("trelkctl") + port + " ping 2>&1");
        EXPECT_EQ(rc, 2) << vars;
        EXPECT_EQ(out, message) << vars;
        EXPECT_FALSE(l.connected_to()) << vars;
    }
}

// Every failure names the daemon it was about; with --json it is a document as well.
TEST(CtlErrors, FailuresNameTheTarget) {
    const int port = free_port();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    auto [rc, out] = ctl(port, "ping 2>&1");
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(out, "trelkctl: connect " + target + ": Connection refused\n");
    auto [jrc, jout] = ctl(port, "--json ping 2>/dev/null");
    EXPECT_EQ(jrc, 2);
    EXPECT_EQ(jout, "{\"ok\":false,\"reason\":\"connect " + target + ": Connection refused\"}\n");
    auto [hrc, hout] = run("timeout 60 " + bin_path("trelkctl") + " -H no-such-host.invalid ping 2>&1");
    EXPECT_EQ(hrc, 2);
    EXPECT_EQ(hout.rfind("trelkctl: connect no-such-host.invalid:9876: ", 0), 0u) << hout;
}

TEST(CtlOptions, VersionAndHelp) {
    SilentListener l;
    auto [vrc, version] = ctl(l.port(), "--version");
    EXPECT_EQ(vrc, 0);
    EXPECT_EQ(version, "trelkctl 0.3.11\n");
    auto [hrc, help] = ctl(l.port(), "--help");
    EXPECT_EQ(hrc, 0);
    for (const char* opt :
         {"--host", "--port", "--timeout", "--json", "--tls", "--cafile", "--cert", "--key", "--insecure", "--config",
          "TRELK_HOST", "TRELK_TLS_CAFILE"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    EXPECT_FALSE(l.connected_to());
}

TEST(CtlTimeout, ListenerThatNeverAnswers) {
    SilentListener l;
    // The connection is made (the backlog takes it), the reply never comes.
    auto [rc, out] = ctl(l.port(), "--timeout 0.5 ping 2>&1");
    EXPECT_EQ(rc, 2) << out;
    const std::string target = "127.0.0.1:" + std::to_string(l.port());
    EXPECT_EQ(out, "trelkctl: no reply from " + target + ": no answer within 0.5 seconds\n");
    // Under TLS the handshake is what never ends.
    auto [trc, tout] = ctl(l.port(), "--timeout 0.5 --tls ping 2>&1");
    EXPECT_EQ(trc, 2) << tout;
    EXPECT_EQ(tout, "trelkctl: TLS handshake with " + target + " failed: no answer within 0.5 seconds\n");
    // Batch input ends at the first time-out.
    auto [brc, bout] = run("printf 'ping\\nping\\n' | timeout 60 " + bin_path("trelkctl") + " -p " +
                           std::to_string(l.port()) + " --timeout 0.5 2>&1");
    EXPECT_EQ(brc, 2);
    EXPECT_EQ(bout, "trelkctl: no reply from " + target + ": no answer within 0.5 seconds\n");
}

// ---------------------------------------------------------------------------------------------

class CtlDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(d_.start()) << d_.log(); }
    void TearDown() override {
        EXPECT_EQ(d_.log().find("AddressSanitizer"), std::string::npos) << d_.log();
        EXPECT_EQ(d_.log().find("runtime error"), std::string::npos);
    }
    std::pair<int, std::string> ctl(const std::string& args) { return ::ctl(d_.port(), args); }
    std::pair<int, std::string> batch(const std::string& input, const std::string& args = "") {
        return run("printf " + quote(input) + " | timeout 60 " + bin_path("trelkctl") + " -p " +
                   std::to_string(d_.port()) + " " + args);
    }
    Daemon d_;
};

TEST_F(CtlDaemon, JsonReplies) {
    ASSERT_EQ(ctl("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4").first, 0);
    ASSERT_EQ(ctl("add 8 user08 10.0.0.6 3 4 1024 4096 1 0 12 1 4").first, 0);

    auto [rc, out] = ctl("--json show");
    ASSERT_EQ(rc, 0) << out;
    std::vector<json> docs = json_lines(out);
    ASSERT_EQ(docs.size(), 1u) << out;
    const json& all = docs[0];
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 2u);
    // The members in the order of the client line, with their types.
    std::vector<std::string> names;
    for (auto it = all[0].begin(); it != all[0].end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names,
              (std::vector<std::string>{"client_id", "login", "ip_addr", "mac_addr", "product",
                                        "bandwidth_up", "bandwidth_down", "nat", "dashboard", "counter_up",
                                        "counter_down", "ap", "hotspot", "network", "activity"}));
    EXPECT_EQ(all[0]["client_id"], 7);
    EXPECT_EQ(all[0]["login"], "user07");
    EXPECT_EQ(all[0]["ip_addr"], "10.0.0.5");
    EXPECT_EQ(all[0]["mac_addr"], "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(all[0]["bandwidth_down"], 2048);
    EXPECT_EQ(all[0]["dashboard"], 1);
    EXPECT_EQ(all[1]["client_id"], 8);
    EXPECT_EQ(all[1]["nat"], 1);
    EXPECT_TRUE(all[1]["activity"].is_number_integer());

    // The same record as the plain line says, field by field.
    auto [prc, plain] = ctl("show 8 3");
    ASSERT_EQ(prc, 0);
    auto [orc, one] = ctl("--json sh 8 3");
    ASSERT_EQ(orc, 0);
    json o = json::parse(one);
    std::string rebuilt;
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!rebuilt.empty()) rebuilt += '|';
        rebuilt += it->is_string() ? it->get<std::string>() : it->dump();
    }
    EXPECT_EQ(rebuilt + "\n", plain);

    auto [irc, info] = ctl("--json info");
    ASSERT_EQ(irc, 0);
    EXPECT_EQ(json::parse(info).size(), 2u);

    auto [src, stats] = ctl("--json sh stats");
    ASSERT_EQ(src, 0) << stats;
    json s = json::parse(stats);
    EXPECT_EQ(s["clients"], 2);
    EXPECT_EQ(s["groups"], 1);
    EXPECT_EQ(s["queues"], 1);
    EXPECT_EQ(s["max_clients"], 64);
    EXPECT_TRUE(s["uptime"].is_string());
    EXPECT_GE(s["uptime_seconds"].get<long long>(), 0);

    auto [crc, conf] = ctl("--json show config");
    ASSERT_EQ(crc, 0) << conf;
    EXPECT_EQ(json::parse(conf),
              json::parse("{\"trelk_port\":" + std::to_string(d_.port()) +
                          ",\"trelk_maxusers\":64,\"trelk_mode\":2,\"trelk_staticarp\":0}"));

    // Every other reply, and every refusal, is a document too.
    const std::pair<std::string, std::pair<int, std::string>> others[] = {
        {"ping", {0, R"({"ok":true,"lines":["pong"]})"}},
        {"sh ver", {0, R"({"ok":true,"version":"0.3.11"})"}},
        {"show curclients", {0, R"({"ok":true,"clients":2})"}},
        {"sh maxclients", {0, R"({"ok":true,"max_clients":64})"}},
        {"sh why", {0, R"({"ok":true,"reason":null})"}},
        {"add 9 user09 10.0.0.9 3 1 512 2048 0 1 12 1 4", {0, R"({"ok":true})"}},
        {"del 9 3", {0, R"({"ok":true})"}},
        {"show 9 9", {1, R"({"ok":false,"reason":"no such client: client 9 with product 9 is not in the table."})"}},
        {"bogus", {1, R"({"ok":false,"reason":"unknown command: bogus."})"}},
        {"add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4", {1, R"({"ok":false,"reason":"address 10.0.0.5 is in use."})"}},
        {"quit", {0, R"({"ok":true,"lines":["Good bye"]})"}},
    };
    for (const auto& [command, expected] : others) {
        auto [orc, oout] = ctl("--json " + command + " 2>/dev/null");
        EXPECT_EQ(orc, expected.first) << command;
        EXPECT_EQ(oout, expected.second + "\n") << command;
        EXPECT_NO_THROW((void)json::parse(oout)) << command;
    }

    // A batch gives one document per structured reply, in order.
    auto [brc, lines] = batch("sh curclients\nshow\nsh 7 3\n", "--json");
    ASSERT_EQ(brc, 0) << lines;
    std::istringstream in(lines);
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    EXPECT_EQ(first, R"({"ok":true,"clients":2})");
    EXPECT_EQ(json::parse(second).size(), 2u);
    EXPECT_EQ(json::parse(third)["login"], "user07");
}

TEST_F(CtlDaemon, BatchSkipsBlankAndCommentLines) {
    size_t from = d_.log_size();
    auto r = batch("# a batch file\n\nping\n   \n\t# indented comment\nsh ver\n\n");
    EXPECT_EQ(r, std::make_pair(0, std::string("pong\n0.3.11\n")));
    // Nothing of the skipped lines reached the daemon.
    ASSERT_TRUE(d_.wait_log("[DEBUG] ping\n", kWait, from));
    EXPECT_EQ(d_.log().find("Bad command", from), std::string::npos) << d_.log().substr(from);
    // A line with text is sent as it stands, blanks and all.
    EXPECT_EQ(batch(" ping\n"), std::make_pair(1, std::string("unkown command or bad syntax\n")));
}

// After every -ERR the reason, on standard error, in each mode; standard output is as it was.
TEST_F(CtlDaemon, RefusalsSayWhy) {
    ASSERT_EQ(ctl("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4").first, 0);
    const std::string err = d_.dir().file("stderr");
    struct Case {
        std::string args;
        int rc;
        std::string out, err;
    };
    const Case cases[] = {
        {"del 9 9", 1, "", "refused: no such client.\n"},
        {"show 9 3", 1, "", "refused: no such client: client 9 with product 3 is not in the table.\n"},
        {"add 8 user08 10.0.0.5 3 1 512 2048 0 1 12 1 4", 1, "", "refused: address 10.0.0.5 is in use.\n"},
        {"add 8 user08 10.0.0.6 3 1 512 2048 0 2 12 1 4", 1, "unkown command or bad syntax\n",
         "refused: field loginflag of add must be 0 or 1: 2.\n"},
        {"bogus", 1, "unkown command or bad syntax\n", "refused: unknown command: bogus.\n"},
        {"ping", 0, "pong\n", ""},
    };
    for (const Case& c : cases) {
        auto [rc, out] = ctl(c.args + " 2>" + quote(err));
        EXPECT_EQ(rc, c.rc) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
        EXPECT_EQ(read_file(err), c.err) << c.args;
    }
    // A batch: one reason after each refusal, in order; the replies as they were.
    auto [rc, out] = batch("del 9 9\nping\nPING\nshow 7 3\nmod 9 3 4 1 1 1\n", "2>" + quote(err));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.substr(0, 5), "pong\n") << out;
    EXPECT_EQ(read_file(err),
              "refused: no such client.\nrefused: commands are written in lower case.\nrefused: no such client.\n");
    // The question is the daemon's own command, and a person may ask it too.
    EXPECT_EQ(batch("del 9 9\nsh why\n", "2>/dev/null"), std::make_pair(1, std::string("no such client.\n")));
}

// The daemon's address and port from the environment or the settings file, the command line first,
// then the environment, then the file.
TEST_F(CtlDaemon, SettingsFromTheEnvironmentAndTheFile) {
    const std::string port = std::to_string(d_.port()), dead = std::to_string(free_port());
    const std::string file = d_.dir().file("trelkctl.conf"), dead_file = d_.dir().file("dead.conf");
    ASSERT_TRUE(write_file(file, "# the lab's daemon\nhost = \"127.0.0.1\"\nport = " + port + "\n"));
    ASSERT_TRUE(write_file(dead_file, "port = " + dead + "\ntimeout = 3\n"));
    const std::string ctl_bin = "timeout 60 " + bin_path("trelkctl");
    const std::pair<std::string, int> cases[] = {
        {"TRELK_PORT=" + port + " " + ctl_bin + " ping", 0},
        {"TRELK_HOST=127.0.0.1 TRELK_PORT=" + port + " " + ctl_bin + " --config " + dead_file + " ping", 0},
        {ctl_bin + " --config " + file + " ping", 0},
        {"TRELK_PORT=" + dead + " " + ctl_bin + " --config " + file + " ping", 2},
        {"TRELK_PORT=" + dead + " " + ctl_bin + " -p " + port + " ping", 0},
        {ctl_bin + " --config " + dead_file + " -p " + port + " ping", 0},
        {ctl_bin + " --config " + dead_file + " ping", 2},
    };
    for (const auto& [command, rc] : cases) {
        auto [got, out] = run(command + " 2>&1");
        EXPECT_EQ(got, rc) << command << ": " << out;
        EXPECT_EQ(out, rc == 0 ? "pong\n" : "trelkctl: connect 127.0.0.1:" + dead + ": Connection refused\n")
            << command;
    }
}

// ---------------------------------------------------------------------------------------------
// The interactive prompt, in a terminal that tmux provides.

class Tmux {
public:
    explicit Tmux(const TempDir& dir) : sock_(dir.file("tmux.sock")) {}
    ~Tmux() {
        if (started_) run(tmux("kill-server") + " 2>/dev/null");
    }
    bool start(const std::string& command) {
        started_ = run(tmux("new-session -d -x 160 -y 50 " + quote(command)) + " 2>/dev/null").first == 0;
        return started_;
    }
    void keys(const std::string& keys) { run(tmux("send-keys -t 0 " + keys)); }
    std::string screen() { return run(tmux("capture-pane -p -t 0") + " 2>/dev/null").second; }
    // Waits until the screen holds text at least n times.
    bool wait_screen(const std::string& text, size_t n = 1) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string s = screen();
            size_t count = 0;
            for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + text.size())) ++count;
            if (count >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::string tmux(const std::string& args) const {
        return "tmux -S " + quote(sock_) + " -f /dev/null " + args;
    }
    std::string sock_;
    bool started_ = false;
};

TEST_F(CtlDaemon, InteractivePromptWithEditingAndHistory) {
    if (run("command -v tmux").first != 0) GTEST_SKIP() << "no tmux here";
    const std::string exit_file = d_.dir().file("exit");
    Tmux t(d_.dir());
    const std::string command = "HOME=" + quote(d_.dir().path()) + " " + bin_path("trelkctl") + " -p " +
                                std::to_string(d_.port()) + "; echo EXIT=$? > " + quote(exit_file);
    if (!t.start(command)) GTEST_SKIP() << "tmux cannot start a session here";
    // capture-pane drops the blank that ends the prompt.
    ASSERT_TRUE(t.wait_screen("trelk>")) << t.screen();

    t.keys("ping Enter");
    ASSERT_TRUE(t.wait_screen("pong")) << t.screen();
    // The previous line comes back from the history.
    t.keys("Up Enter");
    ASSERT_TRUE(t.wait_screen("pong", 2)) << t.screen();
    // Editing: a character rubbed out, and one put in at the start of the line.
    t.keys("'sh verX' BSpace Enter");
    ASSERT_TRUE(t.wait_screen("0.3.11")) << t.screen();
    t.keys("ing C-a p Enter");
    ASSERT_TRUE(t.wait_screen("pong", 3)) << t.screen();
    // Comments, blank lines and blanks around a command are a person's layout, not commands.
    t.keys("'# just a note' Enter Enter '  sh ver  ' Enter");
    ASSERT_TRUE(t.wait_screen("0.3.11", 2)) << t.screen();
    t.keys("'show 99 1' Enter");
    ASSERT_TRUE(t.wait_screen("trelk> show 99 1\nrefused: no such client: client 99 with product 1 is not in the table.\n"
                              "trelk>"))
        << t.screen();
    t.keys("quit Enter");
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (read_file(exit_file).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // One refusal (show 99 1) makes the session's status 1, as in a batch.
    EXPECT_EQ(read_file(exit_file), "EXIT=1\n") << t.screen();
    EXPECT_EQ(d_.log().find("Bad command"), std::string::npos) << d_.log();
    EXPECT_TRUE(d_.wait_log("[DEBUG] Quit connection\n"));
    // The history outlives the session.
    std::string history = read_file(d_.dir().file(".trelkctl_history"));
    EXPECT_NE(history.find("ping"), std::string::npos) << history;
    EXPECT_EQ(history.find("just a note"), std::string::npos) << history;
}

// The daemon restarted under the prompt: the next command connects again, saying so; while the
// daemon is down each command says what failed, and the prompt stays.
TEST_F(CtlDaemon, ThePromptConnectsAgainAfterARestart) {
    if (run("command -v tmux").first != 0) GTEST_SKIP() << "no tmux here";
    const std::string exit_file = d_.dir().file("exit");
    Tmux t(d_.dir());
    const std::string target = "127.0.0.1:" + std::to_string(d_.port());
    const std::string command = "HOME=" + quote(d_.dir().path()) + " " + bin_path("trelkctl") + " -p " +
                                std::to_string(d_.port()) + "; echo EXIT=$? > " + quote(exit_file);
    if (!t.start(command)) GTEST_SKIP() << "tmux cannot start a session here";
    ASSERT_TRUE(t.wait_screen("trelk>")) << t.screen();
    t.keys("ping Enter");
    ASSERT_TRUE(t.wait_screen("pong")) << t.screen();

    d_.stop();
    t.keys("ping Enter");
    ASSERT_TRUE(t.wait_screen("trelkctl: " + target + " closed the connection\ntrelkctl: connect " + target +
                              ": Connection refused\ntrelk>"))
        << t.screen();
    ASSERT_TRUE(d_.start()) << d_.log();
    t.keys("'sh ver' Enter");
    ASSERT_TRUE(t.wait_screen("trelkctl: connected to " + target + " again\n0.3.11\ntrelk>")) << t.screen();

    // Restarted while the prompt waits: found closed before the command goes out.
    d_.stop();
    ASSERT_TRUE(d_.start()) << d_.log();
    t.keys("ping Enter");
    ASSERT_TRUE(t.wait_screen("trelkctl: " + target + " closed the connection\ntrelkctl: connected to " + target +
                              " again\npong\ntrelk>"))
        << t.screen();
    t.keys("quit Enter");
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (read_file(exit_file).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The failed command makes the session's status 2.
    EXPECT_EQ(read_file(exit_file), "EXIT=2\n") << t.screen();
}

}  // namespace
