// The compiler through the real tools, as a person (or the acceptance run) drives them: a
// simulated host served by trelk-sim, rules added by trelk-ipfw --trace, packets injected by
// trelk-sim, and the counter read back by trelk-ipfw --counter.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/trelk_test.h"

namespace {

using trelk::test::bin_path;
using trelk::test::run;

// "trelk-sim serve" on a socket in a temporary directory, for the life of the test.
class ServedHost : public ::testing::Test {
protected:
    void SetUp() override {
        sock_ = dir_.file("host.sock");
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::string sim = bin_path("trelk-sim");
            execl(sim.c_str(), sim.c_str(), "serve", "--socket", sock_.c_str(), nullptr);
            _exit(127);
        }
        struct stat st;
        auto until = std::chrono::steady_clock::now() + trelk::test::kWait;
        while (stat(sock_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(stat(sock_.c_str(), &st), 0) << "trelk-sim did not serve " << sock_;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    std::string ipfw(const std::string& args) {
        return bin_path("trelk-ipfw") + " --platform sim:" + sock_ + " " + args;
    }
    std::string sim(const std::string& args) {
        return bin_path("trelk-sim") + " --socket " + sock_ + " " + args;
    }

    trelk::test::TempDir dir_;
    std::string sock_;
    pid_t pid_ = -1;
};

TEST_F(ServedHost, DaemonRulesTracedInjectedAndCounted) {
    auto [st, out] =
        run(ipfw("--trace 'ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any' "
                 "'ipfw -q add 101 set 2 queue 1001 ip from any to 10.0.0.5'"));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out,
              "get IP_FW_ADD 48 "
              "000000000000000002000300640002000000000000000000000000000000000000000000"
              "010200000a00000532010100\n"
              "get IP_FW_ADD 48 "
              "000000000000000002000300650002000000000000000000000000000000000000000000"
              "050200000a0000053301e903\n");

    auto [st_up, up] = run(sim("inject --src 10.0.0.5 --dst 192.0.2.1 --bytes 700 --count 2"));
    EXPECT_EQ(st_up, 0);
    EXPECT_EQ(up, "pipe 1\n");
    auto [st_down, down] = run(sim("inject --src 192.0.2.1 --dst 10.0.0.5 --proto tcp --dport 80"));
    EXPECT_EQ(st_down, 0);
    EXPECT_EQ(down, "queue 1001\n");

    EXPECT_EQ(run(ipfw("--counter 100")).second, "1400\n");
    EXPECT_EQ(run(ipfw("--counter 101")).second, "100\n");
}

TEST_F(ServedHost, RefusedRuleLeavesTheHostAsItWas) {
    auto [st, out] = run(ipfw("--trace 'ipfw -q add 100 set 2 pipe 65535 ip from 10.0.0.5 to any' 2>&1"));
    EXPECT_EQ(st, 65);
    EXPECT_EQ(out, "trelk-ipfw: illegal argument for pipe\n");
    auto [st_in, verdict] = run(sim("inject --src 10.0.0.5 --dst 192.0.2.1"));
    EXPECT_EQ(st_in, 0);
    EXPECT_EQ(verdict, "accept\n");  // only the default rule is there
}

}  // namespace
