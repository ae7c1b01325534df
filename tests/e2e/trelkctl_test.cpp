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

TEST(CtlOptions, VersionAndHelp) {
    SilentListener l;
    auto [vrc, version] = ctl(l.port(), "--version");
    EXPECT_EQ(vrc, 0);
    EXPECT_EQ(version, "trelkctl 0.3.11\n");
    auto [hrc, help] = ctl(l.port(), "--help");
    EXPECT_EQ(hrc, 0);
    for (const char* opt :
         {"--host", "--port", "--timeout", "--json", "--tls", "--cafile", "--cert", "--key"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    EXPECT_FALSE(l.connected_to());
}

TEST(CtlTimeout, ListenerThatNeverAnswers) {
    SilentListener l;
    // The connection is made (the backlog takes it), the reply never comes.
    auto [rc, out] = ctl(l.port(), "--timeout 0.5 ping 2>&1");
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("no reply: no answer within 0.5 seconds"), std::string::npos) << out;
    // Under TLS the handshake is what never ends.
    auto [trc, tout] = ctl(l.port(), "--timeout 0.5 --tls ping 2>&1");
    EXPECT_EQ(trc, 2) << tout;
    EXPECT_NE(tout.find("TLS handshake failed: no answer within 0.5 seconds"), std::string::npos) << tout;
    // Batch input ends at the first time-out.
    auto [brc, bout] = run("printf 'ping\\nping\\n' | timeout 60 " + bin_path("trelkctl") + " -p " +
                           std::to_string(l.port()) + " --timeout 0.5 2>&1");
    EXPECT_EQ(brc, 2);
    EXPECT_EQ(bout, "trelkctl: no reply: no answer within 0.5 seconds\n");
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

    // Replies without a structured form, and refusals, print as they always did.
    EXPECT_EQ(ctl("--json ping"), std::make_pair(0, std::string("pong\n")));
    EXPECT_EQ(ctl("--json show 9 9"), std::make_pair(1, std::string("")));
    EXPECT_EQ(ctl("--json bogus"), std::make_pair(1, std::string("unkown command or bad syntax\n")));

    // A batch gives one document per structured reply, in order.
    auto [brc, lines] = batch("sh curclients\nshow\nsh 7 3\n", "--json");
    ASSERT_EQ(brc, 0) << lines;
    std::istringstream in(lines);
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    EXPECT_EQ(first, "2");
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
    ASSERT_TRUE(t.wait_screen("trelk> show 99 1\ntrelk>")) << t.screen();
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

}  // namespace
