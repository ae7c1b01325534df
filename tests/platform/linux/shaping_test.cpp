// Shaping with real traffic in the lab (scripts/lab under a prefix of this process's own): the
// shaper installed on the gateway's two interfaces, nftables setting `meta priority` for a
// client's packets in the forward chain as the data plane does, iperf3 between a client and the
// server. The figures are checked loosely (a pipe holds its rate within 15 %, a share lies between
// 30 and 70 % of the pipe), since a test must not hang on timing; the exact figures are bench/linux's.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/linux/shaper.h"
#include "tests/platform/linux/netns.h"
#include "tests/support/rule_record.h"

using namespace trelk;
using rule_record::pipe_record;

using linuxtest::ip;
using linuxtest::sh;
using linuxtest::sh_out;

namespace {

std::string prefix() { return "tsh" + std::to_string(getpid()); }
std::string lab() { return std::string("TRELK_LAB_PREFIX=") + prefix() + " bash " TRELK_LAB_SCRIPT; }
std::string in(const char* role) { return "ip netns exec " + prefix() + "-" + role + " "; }

struct Iperf {
    double bps = 0;  // what the receiving side got, bits per second
    uint64_t bytes = 0;
    bool ok = false;
    std::string out;
};

// One TCP run between a client address and the server, the first second (slow start) left out.
// reverse: the server sends (the client's download). Each run has a port of its own: the one-off
// server of the run before may still be finishing.
Iperf iperf(const char* client, bool reverse, int seconds) {
    static std::atomic<int> next{0};
    const int port = 5201 + next++ % 500;
    Iperf r;
    if (sh(in("srv") + "iperf3 -s -1 -D -p " + std::to_string(port)) != 0) return r;
    for (int i = 0; i < 50; ++i) {
        if (sh_out(in("srv") + "ss -Hltn sport = :" + std::to_string(port)).find("LISTEN") !=
            std::string::npos)
            break;
        usleep(20000);
    }
    r.out = sh_out(in("cl") + "timeout " + std::to_string(seconds + 10) + " iperf3 -J -O 1 -c 10.77.2.2 -p " +
                   std::to_string(port) + " -B " + client + " -t " + std::to_string(seconds) +
                   (reverse ? " -R" : ""));
    const size_t at = r.out.find("\"sum_received\"");
    if (at == std::string::npos) return r;
    const size_t b = r.out.find("\"bytes\":", at);
    const size_t v = r.out.find("\"bits_per_second\":", at);
    if (b == std::string::npos || v == std::string::npos) return r;
    r.bytes = std::strtoull(r.out.c_str() + b + 8, nullptr, 10);
    r.bps = std::strtod(r.out.c_str() + v + 18, nullptr);
    r.ok = r.bps > 0;
    return r;
}

class ShapingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (sh("command -v iperf3 && command -v nft && command -v ss") != 0) {
            skip_ = "iperf3, nft or ss missing";
            return;
        }
        std::string why;
        if (!bpf::available(&why)) {
            skip_ = why;
            return;
        }
        if (sh(lab() + " up") != 0) skip_ = "the lab cannot be made here";
    }
    static void TearDownTestSuite() { sh(lab() + " down"); }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home_, 0);
        const int gw = ::open(("/run/netns/" + prefix() + "-gw").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(gw, 0);
        ASSERT_EQ(setns(gw, CLONE_NEWNET), 0);
        ::close(gw);
        ASSERT_EQ(s.open({"lan0", "wan0"}), 0) << s.last_message();
    }
    void TearDown() override {
        if (home_ < 0) return;
        EXPECT_EQ(s.flush(), 0) << s.last_message();
        sh(in("gw") + "nft delete table inet trelktest");
        setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    // The forward chain sets each address's priority, upload by source, download by destination.
    void priorities(const std::string& rules) {
        sh(in("gw") + "nft delete table inet trelktest");
        const std::string f =
            "table inet trelktest { chain fw { type filter hook forward priority 0; " + rules + " }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + f + "' | " + in("gw") + "nft -f -"), 0) << f;
    }
    static std::string prio(uint32_t p) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%08x", p);
        return b;
    }
    bool pings(const char* client) {
        return sh(in("cl") + "ping -n -q -c 3 -i 0.2 -W 1 -I " + client + " 10.77.2.2") == 0;
    }

    static inline std::string skip_;
    int home_ = -1;
    shaper::Shaper s;
};

TEST_F(ShapingTest, OwnPipesHoldTheirRateInEachDirection) {
    ASSERT_EQ(s.configure_pipe(pipe_record(1, 2000000)), 0) << s.last_message();
    ASSERT_EQ(s.configure_pipe(pipe_record(2, 5000000)), 0) << s.last_message();
    priorities("ip saddr 10.77.1.10 meta priority set " + prio(shaper::Shaper::priority_for_pipe(1)) +
               "; ip daddr 10.77.1.10 meta priority set " + prio(shaper::Shaper::priority_for_pipe(2)) + ";");
    struct Row {
        bool reverse;
        int32_t pipe;
        double rate;
    } rows[] = {{false, 1, 2e6}, {true, 2, 5e6}};
    for (const auto& r : rows) {
        shaper::Counters before;
        ASSERT_EQ(s.stats(r.pipe, before), 0);
        Iperf got = iperf("10.77.1.10", r.reverse, 3);
        ASSERT_TRUE(got.ok) << got.out;
        EXPECT_GT(got.bps, r.rate * 0.85) << (r.reverse ? "download" : "upload");
        EXPECT_LT(got.bps, r.rate * 1.15) << (r.reverse ? "download" : "upload");
        shaper::Counters after;
        ASSERT_EQ(s.stats(r.pipe, after), 0);
        EXPECT_GE(after.bytes - before.bytes, got.bytes) << "the pipe carried what was received, and more";
    }
    // Another client's traffic names no pipe, and is not held.
    Iperf free_run = iperf("10.77.1.11", true, 2);
    ASSERT_TRUE(free_run.ok) << free_run.out;
    EXPECT_GT(free_run.bps, 20e6);
}

TEST_F(ShapingTest, SharedQueueGivesEachClientItsShare) {
    ASSERT_EQ(s.configure_pipe(pipe_record(1001, 10000000, 16384, true)), 0);
    dn_flow_set q{};
    q.fs_nr = 1001;
    q.parent_nr = 1001;
    q.qsize = 16384;
    q.flags_fs = DN_QSIZE_IS_BYTES | DN_HAVE_FLOW_MASK;
    q.flow_mask.dst_ip = 0xffffffff;
    ASSERT_EQ(s.configure_queue(q), 0) << s.last_message();
    uint32_t f10 = 0, f11 = 0;
    ASSERT_EQ(s.priority_for_queue_flow(1001, ip("10.77.1.10"), f10), 0);
    ASSERT_EQ(s.priority_for_queue_flow(1001, ip("10.77.1.11"), f11), 0);
    priorities("ip daddr 10.77.1.10 meta priority set " + prio(f10) +
               "; ip daddr 10.77.1.11 meta priority set " + prio(f11) + ";");

    Iperf a, b;
    std::thread t([&] { b = iperf("10.77.1.11", true, 4); });
    a = iperf("10.77.1.10", true, 4);
    t.join();
    ASSERT_TRUE(a.ok) << a.out;
    ASSERT_TRUE(b.ok) << b.out;
    // Each gets a share and neither starves; together they are held to the pipe. (A 16 KiB queue
    // per flow costs TCP a retransmission time-out now and then, so the lower bounds are loose.)
    for (double bps : {a.bps, b.bps}) {
        EXPECT_GT(bps, 10e6 * 0.3) << a.bps << " " << b.bps;
        EXPECT_LT(bps, 10e6 * 0.7) << a.bps << " " << b.bps;
    }
    EXPECT_GT(a.bps + b.bps, 10e6 * 0.7);
    EXPECT_LT(a.bps + b.bps, 10e6 * 1.15);
    std::vector<shaper::FlowCounters> flows;
    ASSERT_EQ(s.queue_stats(1001, flows), 0);
    ASSERT_EQ(flows.size(), 2u);
    for (const auto& f : flows) EXPECT_GT(f.counters.bytes, 1000000u) << "each flow its own class";

    // Alone, a client takes the pipe, far beyond its guaranteed third.
    Iperf alone = iperf("10.77.1.10", true, 3);
    ASSERT_TRUE(alone.ok) << alone.out;
    EXPECT_GT(alone.bps, 10e6 * 0.7);
    EXPECT_LT(alone.bps, 10e6 * 1.15);
}

TEST_F(ShapingTest, PacketsForAPipeThatDoesNotExistAreDropped) {
    ASSERT_EQ(s.configure_pipe(pipe_record(1, 1000000)), 0);
    struct Row {
        int32_t pipe;
        bool passes;
        const char* why;
    } rows[] = {
        {1, true, "a pipe that exists"},
        {5, false, "no class in an existing tree: the tree's default class drops"},
        {2000, false, "no tree on an existing device: the device's default class drops"},
        {20000, false, "no device at all: the guard on the interface drops"},
        {1, true, "and back"},
    };
    for (const auto& r : rows) {
        priorities("ip saddr 10.77.1.12 meta priority set " +
                   prio(shaper::Shaper::priority_for_pipe(r.pipe)) + ";");
        EXPECT_EQ(pings("10.77.1.12"), r.passes) << r.why;
    }
}

TEST_F(ShapingTest, FlushLeavesNothingBehind) {
    const std::string tc_before = sh_out(in("gw") + "tc qdisc show");
    const std::string offloads_before = sh_out(in("gw") + "ethtool -k lan0");
    ASSERT_EQ(s.configure_pipe(pipe_record(1, 1000000)), 0);
    ASSERT_EQ(s.configure_pipe(pipe_record(20000, 1000000)), 0);
    priorities("ip saddr 10.77.1.13 meta priority set " + prio(shaper::Shaper::priority_for_pipe(1)) + ";");
    ASSERT_TRUE(pings("10.77.1.13"));
    EXPECT_NE(sh_out(in("gw") + "ip link show").find("trelk-ifb"), std::string::npos);
    ASSERT_EQ(s.flush(), 0) << s.last_message();
    EXPECT_EQ(sh_out(in("gw") + "tc qdisc show"), tc_before);
    EXPECT_EQ(sh_out(in("gw") + "tc class show dev lan0") + sh_out(in("gw") + "tc class show dev wan0"), "");
    EXPECT_EQ(sh_out(in("gw") + "tc filter show dev lan0 egress") +
                  sh_out(in("gw") + "tc filter show dev wan0 egress"),
              "");
    EXPECT_EQ(sh_out(in("gw") + "ip link show").find("trelk-ifb"), std::string::npos);
    shaper::Leftovers l;
    ASSERT_EQ(shaper::leftovers(l), 0);
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(pings("10.77.1.13")) << "nothing installed: nothing held or dropped";
    EXPECT_EQ(sh_out(in("gw") + "ethtool -k lan0"), offloads_before);
}

TEST_F(ShapingTest, DelayIsRefusedWithItsMessage) {
    dn_pipe p = pipe_record(1, 1000000);
    p.delay = 50;
    EXPECT_EQ(s.configure_pipe(p), EINVAL);
    EXPECT_EQ(s.last_message(), "pipe 1: delay is not supported on the linux platform");
    shaper::Leftovers l;
    ASSERT_EQ(shaper::leftovers(l), 0);
    EXPECT_TRUE(l.empty()) << "nothing installed";
    EXPECT_TRUE(pings("10.77.1.10"));
}

}  // namespace
