// trelk-sim end to end: a host served by the real binary, looked into and driven by it (and by
// trelk-ipfw, which reaches the same host through "sim:PATH").
#include "tests/support/trelk_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using trelk::test::bin_path;
using trelk::test::run;

namespace {

// A completed connect shows that a listener stands behind the path, which the mere existence of
// the socket file would not. The address is zeroed and at most size minus one bytes are copied, so
// sun_path stays terminated, and a longer path would be cut short.
bool answers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Each test gets its own temporary directory and its own server process, so rules, counters,
// faults and neighbours never carry over from one test to the next. The tools run as separate
// processes, so whatever they change has to live in the server.
class TrelkSim : public ::testing::Test {
protected:
    void SetUp() override {
        sock_ = dir_.file("host.sock");
        pid_ = ::fork();
        // The child becomes the server. If the exec fails it leaves through _exit, so the copied
        // test process runs no exit handlers and does not flush the parent's buffered output a
        // second time.
        if (pid_ == 0) {
            std::string b = bin_path("trelk-sim");
            ::execl(b.c_str(), b.c_str(), "serve", "--socket", sock_.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        auto until = std::chrono::steady_clock::now() + trelk::test::kWait;
        // The server binds its socket some time after the fork, so the path is probed every 20 ms
        // until kWait has passed. The assertion that follows probes once more, and on a timeout it
        // stops the test before its body runs.
        while (!answers(sock_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(answers(sock_));
    }
    void TearDown() override {
        // pid_ stays -1 when there is no child, and kill(-1, ...) would signal every process the
        // user may signal. Waiting for the child also means the server is gone before dir_ is
        // removed with the fixture.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    // Returns the exit code and standard output. The arguments are pasted in unquoted, so the
    // shell splits them into words. Standard error replaces the contents of "err" on every call.
    std::pair<int, std::string> sim(const std::string& args) {
        return run(bin_path("trelk-sim") + " --socket " + sock_ + " " + args + " 2>" + dir_.file("err"));
    }
    // Holds the messages of the latest sim(), ipfw() or state() call only, so read it before
    // making another one.
    std::string err() { return trelk::test::read_file(dir_.file("err")); }
    // The whole ipfw command goes in single quotes to reach the tool as one argument, so the line
    // itself must not contain a single quote.
    std::pair<int, std::string> ipfw(const std::string& line) {
        return run(bin_path("trelk-ipfw") + " --platform sim:" + sock_ + " '" + line + "' 2>" +
                   dir_.file("err"));
    }
    // Runs the tool once more and so overwrites the text that err() returns. Output that is not
    // JSON makes parse throw, which fails the test.
    nlohmann::json state() {
        auto [rc, out] = sim("state");
        EXPECT_EQ(rc, 0);
        return nlohmann::json::parse(out);
    }

    trelk::test::TempDir dir_;
    std::string sock_;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(TrelkSim, StateOfAFreshHost) {
    auto s = state();
    // A host starts with the default rule alone, in set 31. Later tests count from this: one added
    // rule makes two, and a refused one leaves one.
    ASSERT_EQ(s["rules"].size(), 1u);
    EXPECT_EQ(s["rules"][0]["rulenum"], 65535);
    EXPECT_EQ(s["rules"][0]["set"], 31);
    EXPECT_EQ(s["rules"][0]["insns"][0]["opcode"], "O_ACCEPT");
    EXPECT_EQ(s["sysctls"]["net.inet.ip.fw.verbose_limit"], 0);
    EXPECT_EQ(s["sysctls"]["net.inet.ip.dummynet.red_lookup_depth"], 256);
    EXPECT_EQ(s["sysctls"]["net.inet.ip.dummynet.red_avg_pkt_size"], 512);
    EXPECT_EQ(s["disabled_sets"], 0);
    EXPECT_TRUE(s["pipes"].empty());
    EXPECT_TRUE(s["altq"].empty());
    EXPECT_EQ(s["routes"][0]["prefix"], "10.0.0.0/8");
    // The socket may also be named after the command words.
    auto [rc, out] = run(bin_path("trelk-sim") + " state --socket " + sock_);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nlohmann::json::parse(out), s);
}

TEST_F(TrelkSim, InjectThroughRulesTheInterpreterInstalled) {
    // The two rules differ only in direction, so a packet from the host takes pipe 1 and one
    // towards it takes pipe 2. Traffic that matches neither falls through to the default accept
    // rule.
    ASSERT_EQ(ipfw("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any").first, 0) << err();
    ASSERT_EQ(ipfw("ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5").first, 0) << err();
    struct {
        const char* args;
        const char* want;
    } cases[] = {
        {"--src 10.0.0.5 --dst 8.8.8.8 --bytes 1500 --count 2", "pipe 1\n"},
        {"--src 8.8.8.8 --dst 10.0.0.5", "pipe 2\n"},
        {"--src 8.8.8.8 --dst 8.8.4.4 --proto tcp --dport 80 --tcpflags syn,ack --ttl 3 --out --xmit em0",
         "accept\n"},
    };
    for (const auto& c : cases) {
        auto [rc, out] = sim(std::string("inject ") + c.args);
        EXPECT_EQ(rc, 0) << c.args << err();
        EXPECT_EQ(out, c.want) << c.args;
    }
    auto s = state();
    // Rules are listed by number: index 0 is rule 100, 1 is 101 and 2 is the default. Two packets
    // of 1500 bytes give 3000, while the cases without --bytes add 100 each.
    EXPECT_EQ(s["rules"][0]["pcnt"], 2);
    EXPECT_EQ(s["rules"][0]["bcnt"], 3000);
    EXPECT_EQ(s["rules"][1]["bcnt"], 100);
    EXPECT_EQ(s["rules"][2]["bcnt"], 100);
    // The readout the accounting pass uses sees the same counter.
    auto [rc, out] = run(bin_path("trelk-ipfw") + " --platform sim:" + sock_ + " --counter 100");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "3000\n");
}

TEST_F(TrelkSim, FaultsMakeTheInterpreterFailUntilCleared) {
    // Arms two refusals. Reading the state does not use one up, and the clear below drops what is
    // left, so the same add then succeeds.
    ASSERT_EQ(sim("fault refuse IP_FW_ADD 2").first, 0) << err();
    EXPECT_EQ(state()["faults"]["IP_FW_ADD"], 2);
    EXPECT_EQ(ipfw("ipfw -q add 100 count ip from any to any").first, 69);
    // The message names getsockopt because an add goes through the get call, which lets the kernel
    // hand the numbered rule back.
    EXPECT_NE(err().find("getsockopt(IP_FW_ADD)"), std::string::npos) << err();
    ASSERT_EQ(sim("fault clear").first, 0);
    EXPECT_EQ(ipfw("ipfw -q add 100 count ip from any to any").first, 0) << err();
    EXPECT_EQ(sim("fault refuse IP_FW_BOGUS").first, 1);
    EXPECT_NE(err().find("IP_FW_BOGUS"), std::string::npos);
}

TEST_F(TrelkSim, AltqArpAndRouteCommands) {
    ASSERT_EQ(sim("altq add q_up 7").first, 0) << err();
    ASSERT_EQ(sim("arp add 10.0.0.5 00:11:22:33:44:55 --static").first, 0) << err();
    ASSERT_EQ(sim("arp add 10.0.0.6 incomplete --ifindex 2 --iftype 135 --published").first, 0) << err();
    ASSERT_EQ(sim("route add 192.168.0.0/16 2").first, 0) << err();
    auto [rc, out] = sim("arp list");
    EXPECT_EQ(rc, 0);
    // The first entry was added without --ifindex or --iftype and shows their defaults, 1 and 6.
    EXPECT_EQ(out,
              "10.0.0.5 00:11:22:33:44:55 ifindex 1 iftype 6 static\n"
              "10.0.0.6 incomplete ifindex 2 iftype 135 published\n");
    auto s = state();
    EXPECT_EQ(s["altq"][0]["name"], "q_up");
    EXPECT_EQ(s["altq"][0]["qid"], 7);
    // An entry without a resolved address prints as "incomplete" in the list but is null in the
    // JSON state.
    EXPECT_EQ(s["neighbours"][1]["mac"], nullptr);
    EXPECT_EQ(s["neighbours"][1]["iftype"], 135);
    EXPECT_EQ(s["routes"][1]["prefix"], "192.168.0.0/16");
    ASSERT_EQ(sim("arp del 10.0.0.5").first, 0);
    EXPECT_EQ(sim("arp del 10.0.0.5").first, 1);
    EXPECT_EQ(state()["neighbours"].size(), 1u);
}

TEST_F(TrelkSim, RawRecordsArePlantedAndRefusedAsTheKernelDoes) {
    // "count ip from any to any" without a number: the kernel numbers it 100.
    const std::string count =
        "000000000000000000000100000000000000000000000000000000000000000000000000"
        "30010000";
    auto [rc, out] = sim("rule add " + count);
    EXPECT_EQ(rc, 0) << err();
    EXPECT_EQ(out, "100\n");
    // Two words, both actions: the kernel refuses the rule.
    std::tie(rc, out) =
        sim("rule add " + count.substr(0, 20) + "0200" + count.substr(24, 48) + "2d0100002d010000");
    EXPECT_EQ(rc, 1) << "two actions";
    EXPECT_NE(err().find("Invalid argument"), std::string::npos);
    // Text that is not hexadecimal ends with 2, as bad usage does, while a record the kernel
    // refuses ends with 1.
    EXPECT_EQ(sim("rule add 0g").first, 2);
    auto s = state();
    ASSERT_EQ(s["rules"].size(), 2u);
    // The stored record differs from the one sent only in bytes 12 and 13, the rule number: 0x64
    // is 100, low byte first.
    EXPECT_EQ(s["rules"][0]["record"], count.substr(0, 24) + "6400" + count.substr(28));
}

TEST_F(TrelkSim, BadUsageAndRefusals) {
    struct {
        const char* args;
        int rc;
    } cases[] = {
        {"inject --dst 1.1.1.1", 2},
        {"inject --src 1.1.1.1 --dst 2.2.2.2 --sport 70000", 2},
        {"inject --src 1.1.1.1 --dst 2.2.2.2 --proto nosuchproto", 2},
        {"inject --src 1.1.1.1 --dst 2.2.2.2 --tcpflags syn,bogus", 2},
        {"inject --src 1.1.1.1 --dst 2.2.2.2 --count 0", 2},
        {"inject --src 1.1.1.1 --dst ::1", 1},
        {"arp add 10.0.0.9 00:11:22 ", 1},
        {"arp add 10.0.0.9 00:11:22:33:44:55 --ifindex 0", 2},
        {"route add 10.1.0.0 1", 2},
        {"altq add q x", 2},
        {"fault refuse IP_FW_ADD -1", 2},
        {"nosuchcommand", 2},
    };
    // Malformed options and commands end with 2. An IPv6 destination and a MAC address that is too
    // short end with 1.
    for (const auto& c : cases) EXPECT_EQ(sim(c.args).first, c.rc) << c.args;
    auto [rc, out] =
        run(bin_path("trelk-sim") + " --socket " + dir_.file("nobody.sock") + " state 2>/dev/null");
    EXPECT_EQ(rc, 1);
    // The server survived all the bad calls, and none of them left a rule behind.
    EXPECT_EQ(state()["rules"].size(), 1u);
}
