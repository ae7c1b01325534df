// A small routed gateway for the Linux data plane's tests, made afresh for each test in the
// private namespace NetnsTest gives it, which is the gateway itself:
//
//   client A ns  a0 10.77.1.10/24 (also .11, .12) ── ga 10.77.1.1/24 ┐
//   client C ns  c0 10.77.3.10/24                 ── gc 10.77.3.1/24 ├ this namespace, forwarding
//   server B ns  b0 10.77.2.2/24                  ── gb 10.77.2.1/24 ┘
//
// Each peer namespace lives as long as a child process that sits in it (killed when the test
// ends, or with this process), so nothing outlives the test and nothing reaches the host.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/platform/linux/netns.h"

namespace linuxtest {

class Gateway : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(sh("sysctl -qw net.ipv4.ip_forward=1"), 0);
        peer_a_ = peer("ga", "a0", "10.77.1.1/24", "10.77.1.10/24", "10.77.2.0/24 via 10.77.1.1");
        if (HasFatalFailure()) return;
        ASSERT_EQ(sh(in_a() + "ip addr add 10.77.1.11/24 dev a0"), 0);
        ASSERT_EQ(sh(in_a() + "ip addr add 10.77.1.12/24 dev a0"), 0);
        ASSERT_EQ(sh(in_a() + "ip route add 10.77.3.0/24 via 10.77.1.1"), 0);
        peer_b_ = peer("gb", "b0", "10.77.2.1/24", "10.77.2.2/24", "10.77.1.0/24 via 10.77.2.1");
        if (HasFatalFailure()) return;
        ASSERT_EQ(sh(in_b() + "ip route add 10.77.3.0/24 via 10.77.2.1"), 0);
        peer_c_ = peer("gc", "c0", "10.77.3.1/24", "10.77.3.10/24", "10.77.1.0/24 via 10.77.3.1");
        if (HasFatalFailure()) return;
        ASSERT_EQ(sh(in_c() + "ip route add 10.77.2.0/24 via 10.77.3.1"), 0);
        // Nothing of IPv6 moves by itself (router solicitations, DAD) to disturb the counts.
        for (const std::string& p : {std::string(), in_a(), in_b(), in_c()})
            sh(p + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    }
    void TearDown() override {
        for (pid_t p : peers_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        peers_.clear();
    }

    std::string in_a() const { return "nsenter -t " + std::to_string(peer_a_) + " -n "; }
    std::string in_b() const { return "nsenter -t " + std::to_string(peer_b_) + " -n "; }
    std::string in_c() const { return "nsenter -t " + std::to_string(peer_c_) + " -n "; }
    // The process that holds B's namespace (where a veth's peer end goes: "netns PID").
    pid_t pid_b() const { return peer_b_; }

    // count echo requests of `size` data bytes from a namespace (prefix) to an address, answered
    // or not; the IP bytes of one of them.
    static uint64_t ping(const std::string& prefix, const std::string& to, int count, int size,
                         const std::string& from = "") {
        sh(prefix + "ping -q -n -c " + std::to_string(count) + " -i 0.01 -W 1 -s " + std::to_string(size) +
           (from.empty() ? "" : " -I " + from) + " " + to);
        return 20 + 8 + static_cast<uint64_t>(size);
    }

private:
    pid_t peer(const std::string& gw_dev, const std::string& dev, const std::string& gw_addr,
               const std::string& addr, const std::string& route) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 'y');
        peers_.push_back(pid);
        const std::string in = "nsenter -t " + std::to_string(pid) + " -n ";
        EXPECT_EQ(
            sh("ip link add " + gw_dev + " type veth peer name " + dev + " netns " + std::to_string(pid)), 0);
        EXPECT_EQ(sh("ip addr add " + gw_addr + " dev " + gw_dev + " && ip link set " + gw_dev + " up"), 0);
        EXPECT_EQ(sh(in + "ip link set lo up"), 0);
        EXPECT_EQ(sh(in + "ip addr add " + addr + " dev " + dev), 0);
        EXPECT_EQ(sh(in + "ip link set " + dev + " up"), 0);
        EXPECT_EQ(sh(in + "ip route add " + route), 0);
        return pid;
    }
    std::vector<pid_t> peers_;
    pid_t peer_a_ = -1, peer_b_ = -1, peer_c_ = -1;
};

}  // namespace linuxtest
