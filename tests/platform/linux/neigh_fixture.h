// The neighbour store's tests share one small network, made afresh for each test in the private
// namespace NetnsTest gives it:
//
//   tv0 10.88.0.1/24 ── tv1 10.88.0.2/24   tv1 lives in a peer namespace of its own (a child
//                                          process), so an ARP exchange with it is real
//   tv2 10.89.0.1/24 ── tv3                nothing answers there
//   br0 10.87.0.1/24                       a bridge, no ports
//   10.99.0.0/16 via 10.88.0.254           a route through a router
//
// Entries are planted with ip neigh, as the kernel or an administrator would have made them;
// a test that needs the kernel itself to learn one pings the peer.
#pragma once

#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/linux/neighbours.h"
#include "tests/platform/linux/netns.h"

using namespace trelk;

namespace linuxtest {

// The link address of a device of this namespace as text ("" when it has none).
inline std::string dev_mac(const std::string& dev, const std::string& prefix = "") {
    std::istringstream in(sh_out(prefix + "ip -o link show dev " + dev));
    for (std::string w; in >> w;)
        if (w == "link/ether" && in >> w) return w;
    return "";
}

// What ip neigh says of one address ("" when nothing), with the interface and state, the way a
// person would check; proxy entries from the proxy table.
inline std::string neigh_line(const std::string& addr) {
    std::string s = sh_out("ip -4 neigh show " + addr + " nud all");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
inline std::string proxy_line(const std::string& addr) {
    std::string s = sh_out("ip -4 neigh show proxy " + addr);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class NeighTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(sh("ip link add tv0 type veth peer name tv1"), 0);
        ASSERT_EQ(sh("ip addr add 10.88.0.1/24 dev tv0 && ip link set tv0 up"), 0);
        ASSERT_EQ(sh("ip link add tv2 type veth peer name tv3"), 0);
        ASSERT_EQ(sh("ip addr add 10.89.0.1/24 dev tv2 && ip link set tv2 up && ip link set tv3 up"), 0);
        ASSERT_EQ(sh("ip link add br0 type bridge && ip addr add 10.87.0.1/24 dev br0 && ip link set br0 up"),
                  0);
        ASSERT_EQ(sh("ip route add 10.99.0.0/16 via 10.88.0.254 onlink dev tv0"), 0);
        start_peer();
        if (HasFatalFailure()) return;
        tv0 = static_cast<uint16_t>(if_nametoindex("tv0"));
        tv2 = static_cast<uint16_t>(if_nametoindex("tv2"));
        br0 = static_cast<uint16_t>(if_nametoindex("br0"));
        tv0_mac = dev_mac("tv0");
        ASSERT_FALSE(tv0_mac.empty());
        ASSERT_EQ(table.open(), 0);
    }
    void TearDown() override {
        if (peer_ > 0) {
            kill(peer_, SIGKILL);
            waitpid(peer_, nullptr, 0);
        }
    }

    // The peer's namespace lives as long as a child that sits in it; tv1 moves there.
    void start_peer() {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        peer_ = fork();
        ASSERT_GE(peer_, 0);
        if (peer_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        ASSERT_EQ(ok, 'y');
        const std::string in = "nsenter -t " + std::to_string(peer_) + " -n ";
        ASSERT_EQ(sh("ip link set tv1 netns " + std::to_string(peer_)), 0);
        ASSERT_EQ(sh(in + "ip link set lo up"), 0);
        ASSERT_EQ(sh(in + "ip addr add 10.88.0.2/24 dev tv1"), 0);
        ASSERT_EQ(sh(in + "ip link set tv1 up"), 0);
        peer_mac = dev_mac("tv1", in);
        ASSERT_FALSE(peer_mac.empty());
    }
    // The kernel learns the peer: one ping, answered.
    void learn_peer() { ASSERT_EQ(sh("ping -n -q -c 1 -W 2 10.88.0.2"), 0); }

    void plant(const std::string& args) { ASSERT_EQ(sh("ip neigh add " + args), 0) << args; }

    LinuxNeighbours table;
    uint16_t tv0 = 0, tv2 = 0, br0 = 0;
    std::string tv0_mac, peer_mac;

private:
    pid_t peer_ = -1;
};

}  // namespace linuxtest
