// The daemon on trelk_platform "linux", end to end: started in a gateway of private namespaces,
// driven over its control port as a front end drives it, with real packets from a client: its
// rules count what the client sent and received, info hands the IP bytes over once, del stops
// the counting, the site script's rules work in order with the daemon's, another process lists
// the daemon's rules with live counters, and a killed daemon's rules are gone at the next start.
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/linux/gateway.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trelk_test.h"

using linuxtest::sh;
using linuxtest::sh_out;
using namespace std::chrono_literals;

namespace {

// The fields of the first client line of a reply.
std::vector<std::string> fields(const std::string& reply) {
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line))
        if (line.find('|') != std::string::npos) break;
    std::vector<std::string> f;
    std::istringstream l(line);
    for (std::string x; std::getline(l, x, '|');) f.push_back(x);
    return f;
}

class DaemonOnLinux : public linuxtest::Gateway {
protected:
    void SetUp() override {
        Gateway::SetUp();
        if (HasFatalFailure()) return;
        ipfw_ = trelk::test::bin_path("trelk-ipfw") + " --platform linux ";
        // The site's own rule, below the daemon's, counts every packet of the clients' network.
        script_ = d_.dir().file("site.sh");
        ASSERT_TRUE(trelk::test::write_file(
            script_,
            "#!/bin/sh\n" + ipfw_ + "'ipfw -q add 50 set 1 count ip from 10.77.1.0/24 to any' >/dev/null\n"));
        sh("chmod +x " + script_);
        configure(d_);
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
    }
    void TearDown() override {
        c_.close();
        d_.stop();
        Gateway::TearDown();
    }
    void configure(trelk::test::Daemon& d) {
        d.set("trelk_platform", "linux");
        d.set("trelk_fwscript", script_);
        d.set("trelk_account_period", "1");
        d.set("trelk_staticarp", "no");
    }
    // Until an accounting pass has collected what is to be collected.
    std::vector<std::string> show_when(const std::string& cmd, const std::string& up) {
        std::vector<std::string> f;
        for (int i = 0; i < 50; ++i) {
            f = fields(c_.command(cmd));
            if (f.size() == 15 && f[9] == up) break;
            std::this_thread::sleep_for(100ms);
        }
        return f;
    }
    trelk::test::Daemon d_;
    trelk::test::Client c_;
    std::string ipfw_, script_;
};

TEST_F(DaemonOnLinux, ClientsAreCountedHandedOverOnceAndGoWithDel) {
    // Only the simulated platforms warn that they shape nothing real.
    EXPECT_TRUE(d_.wait_log("[INF] Starting Trelk server.\n")) << d_.log();
    EXPECT_EQ(d_.log().find("is the simulated host"), std::string::npos) << d_.log();
    ASSERT_NE(c_.command("add 1 one 10.77.1.10 3 1 512 2048 0 1 0 0 0").find("+OK"), std::string::npos);
    ASSERT_NE(c_.command("add 2 two 10.77.1.11 3 1 512 2048 0 1 0 0 0").find("+OK"), std::string::npos);
    const std::string rules = sh_out(ipfw_ + "--list");
    EXPECT_NE(rules.find("00050 0 0 set 1 count ip from 10.77.1.0/24 to any"), std::string::npos) << rules;
    EXPECT_NE(rules.find("00100 0 0 set 2 pipe 1 ip from 10.77.1.10 to any"), std::string::npos) << rules;
    EXPECT_NE(rules.find("00103 0 0 set 2 pipe 4 ip from any to 10.77.1.11"), std::string::npos) << rules;

    const uint64_t one = ping(in_a(), "10.77.2.2", 5, 100, "10.77.1.10");
    const uint64_t two = ping(in_a(), "10.77.2.2", 3, 200, "10.77.1.11");
    const std::string up1 = std::to_string(5 * one), up2 = std::to_string(3 * two);
    auto f = show_when("show 1 3", up1);
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[9], up1);   // upload: the echo requests, IP bytes
    EXPECT_EQ(f[10], up1);  // download: the replies
    EXPECT_EQ(show_when("show 2 3", up2)[10], up2);
    // The site's rule counted the requests of both, in order before the daemon's rules.
    EXPECT_NE(sh_out(ipfw_ + "--list 50").find("00050 8 " + std::to_string(5 * one + 3 * two)),
              std::string::npos)
        << sh_out(ipfw_ + "--list 50");

    // info hands the totals over once.
    std::string info = c_.command("info");
    EXPECT_NE(info.find("|" + up1 + "|" + up1 + "|"), std::string::npos) << info;
    EXPECT_NE(info.find("|" + up2 + "|" + up2 + "|"), std::string::npos) << info;
    info = c_.command("info");
    EXPECT_EQ(info.find("|" + up1 + "|"), std::string::npos) << info;
    EXPECT_NE(info.find("|0|0|"), std::string::npos) << info;

    // del: the client's rules go, its packets are no longer counted by the daemon.
    ASSERT_NE(c_.command("del 1 3").find("+OK"), std::string::npos);
    const std::string after = sh_out(ipfw_ + "--list");
    EXPECT_EQ(after.find(" from 10.77.1.10 "), std::string::npos) << after;
    EXPECT_EQ(after.find(" to 10.77.1.10"), std::string::npos) << after;
    EXPECT_NE(after.find("00102 "), std::string::npos) << after;
}

TEST_F(DaemonOnLinux, AKilledDaemonsRulesAreGoneAtTheNextStart) {
    ASSERT_NE(c_.command("add 1 one 10.77.1.10 3 1 512 2048 0 1 0 0 0").find("+OK"), std::string::npos);
    // The pass (every second here) zeroes the rule's counters, so the packets show in the totals.
    const uint64_t bytes = ping(in_a(), "10.77.2.2", 2, 100, "10.77.1.10");
    const std::vector<std::string> f = show_when("show 1 3", std::to_string(2 * bytes));
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[9], std::to_string(2 * bytes));
    c_.close();
    d_.signal(SIGKILL);
    d_.wait_exit();
    // What it left is still in the kernel, and another process sees it.
    EXPECT_NE(sh_out(ipfw_ + "--list 100").find("set 2 pipe 1 ip from 10.77.1.10 to any"), std::string::npos);
    trelk::test::Daemon again;
    configure(again);
    ASSERT_TRUE(again.start()) << again.log();
    const std::string rules = sh_out(ipfw_ + "--list");
    EXPECT_EQ(rules.find(" set 2 "), std::string::npos) << rules;
    EXPECT_EQ(sh_out(ipfw_ + "--list-pipes"), "");
    EXPECT_EQ(again.log().find("[ERR]"), std::string::npos) << again.log();
    again.stop();
}

// Without CAP_NET_ADMIN the start ends at once: one line saying what is missing, status 1,
// nothing made in the kernel and no PID file left.
TEST(DaemonOnLinuxStart, WithoutTheRightToChangeTheKernelTheStartEndsAtOnce) {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    if (sh("command -v capsh") != 0) GTEST_SKIP() << "capsh is not installed";
    trelk::test::TempDir dir;
    const std::string conf = dir.file("trelk.conf"), pid = dir.file("trelk.pid");
    ASSERT_TRUE(trelk::test::write_file(
        conf, "trelk_mode = \"ttys\"\ntrelk_port = \"" + std::to_string(trelk::test::free_port()) +
                  "\"\ntrelk_pidfile = \"" + pid +
                  "\"\ntrelk_platform = \"linux\"\ntrelk_fwscript = \"/bin/true\"\n"));
    auto [rc, out] = trelk::test::run("capsh --drop=cap_net_admin -- -c '" + trelk::test::bin_path("trelk") +
                                      " -f " + conf + "' 2>&1");
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(out,
              "trelk: linux: the Linux platform changes the kernel's firewall and neighbour table and needs "
              "CAP_NET_ADMIN: run as root\n");
    EXPECT_EQ(sh_out("nft list tables"), "");
    EXPECT_NE(access(pid.c_str(), F_OK), 0);
}

}  // namespace
