// The daemon's shaping on trelk_platform "linux", end to end in the lab (scripts/lab under a
// prefix of this process's own): the built daemon in the gateway namespace, driven over its
// control port as a front end drives it, iperf3 between the clients and the server. A client's own
// pipes hold it to its rates, two clients of one shared queue share its pipe, a tariff change
// under running traffic takes the new rate and loses no byte of the totals info hands over, the
// last del and a stop leave nothing of the shaping behind, and make lab-demo measures every one
// of its clients and takes them away again. The rates are checked loosely (a pipe within 15 %, a
// share between 30 and 70 % of its pipe); the exact figures are the benchmarks'.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/linux/lab.h"
#include "tests/support/trelk_test.h"

using linuxtest::client_lines;
using linuxtest::reply_ok;
using linuxtest::sh;
using linuxtest::sh_out;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServer = "10.77.2.2";
constexpr const char* kServer6 = "fd77:2::2";

// One iperf3 TCP run between a client address and the server, as the receiving side saw it.
struct Transfer {
    bool ok = false;
    double bps = 0;  // the receiver's bytes over its seconds, bits per second
    struct Interval {
        double start, end, bps;
    };
    std::vector<Interval> intervals;  // the receiver's, one a second
    std::string out;

    // The mean rate of the intervals that lie within [from, to] seconds of the run.
    double bps_between(double from, double to) const {
        double bits = 0, secs = 0;
        for (const auto& i : intervals)
            if (i.start >= from - 0.05 && i.end <= to + 0.05) {
                bits += i.bps * (i.end - i.start);
                secs += i.end - i.start;
            }
        return secs > 0 ? bits / secs : 0;
    }
};

// download: the server sends. omit: seconds of slow start left out of the run's figure. Each run
// has a one-off server of its own on a port of its own (which reports the receiver's side of an
// upload to the client); every process of the run is bounded by a time-out.
Transfer iperf(const linuxtest::LabUp& lab, const std::string& client, bool download, int seconds,
               int omit = 1, const std::string& server = kServer) {
    static std::atomic<int> next{0};
    const std::string port = std::to_string(5201 + next++ % 500);
    const std::string bound = std::to_string(seconds + omit + 20);
    Transfer r;
    sh(lab.in("srv") + "timeout " + bound + " iperf3 -s -1 -J -p " + port + " >/dev/null 2>&1 &");
    for (int i = 0; i < 100; ++i) {
        if (sh_out(lab.in("srv") + "ss -Hltn sport = :" + port).find("LISTEN") != std::string::npos) break;
        usleep(20000);
    }
    r.out = sh_out(lab.in("cl") + "timeout " + bound + " iperf3 -J --get-server-output -c " + server +
                   " -p " + port + " -B " + client + " -t " + std::to_string(seconds) + " -O " +
                   std::to_string(omit) + (download ? " -R" : ""));
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) return r;
    const auto& sum = j["end"]["sum_received"];
    r.bps = sum.value("bits_per_second", 0.0);
    const auto& side = download ? j : j.value("server_output_json", nlohmann::json::object());
    for (const auto& i : side.value("intervals", nlohmann::json::array())) {
        const auto& s = i["sum"];
        if (!s.value("omitted", false))
            r.intervals.push_back(
                {s.value("start", 0.0), s.value("end", 0.0), s.value("bits_per_second", 0.0)});
    }
    r.ok = r.bps > 0 && !r.intervals.empty();
    return r;
}


// The lab with the daemon in its gateway: a fresh lab for each test, the daemon started in the
// gateway namespace (this thread stays there, so the control connection and the daemon's kernel
// are the gateway's), passes every second.
class DaemonShapes : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("for t in iperf3 nft tc ss python3; do command -v $t || exit 1; done") != 0)
            GTEST_SKIP() << "iperf3, nft, tc, ss or python3 missing (scripts/install-deps)";
        static int n = 0;
        lab_ = std::make_unique<linuxtest::LabUp>(
            "tdsh" + std::to_string(getpid()) + "x" + std::to_string(n++), TRELK_LAB_SCRIPT);
        ASSERT_TRUE(lab_->ok()) << lab_->why();
        in_gw_ = std::make_unique<linuxtest::InNamespace>(lab_->ns("gw"));
        ASSERT_TRUE(in_gw_->ok());
        qdiscs_before_ = gw("tc qdisc show");
        d_.set("trelk_platform", "linux");
        d_.set("trelk_interfaces", "lan0 wan0");
        d_.set("trelk_account_period", "1");
        d_.set("trelk_staticarp", "no");
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
    }
    void TearDown() override {
        c_.close();
        d_.stop();
        in_gw_.reset();
        linuxtest::take_down(lab_);
    }

    std::string gw(const std::string& cmd) const { return sh_out(lab_->in("gw") + cmd); }
    std::string add(const std::string& id, const std::string& addr, const std::string& product,
                    const std::string& aggregation, int up, int down) {
        return c_.command("add " + id + " u" + id + " " + addr + " " + product + " " + aggregation + " " +
                          std::to_string(up) + " " + std::to_string(down) + " 0 0 0 0 0");
    }
    bool pings(const std::string& from) const {
        return sh(lab_->in("cl") + "ping -n -q -c 3 -i 0.2 -W 1 -I " + from + " " + kServer) == 0;
    }
    // A named counter's field in one of the lab's namespaces (nft -j).
    uint64_t nft_counter(const std::string& role, const std::string& name, const char* what) const {
        const auto j = nlohmann::json::parse(sh_out(lab_->in(role) + "nft -j list counter " + name), nullptr, false);
        if (!j.is_discarded())
            for (const auto& o : j.value("nftables", nlohmann::json::array()))
                if (o.contains("counter")) return o["counter"].value(what, uint64_t{0});
        ADD_FAILURE() << "no counter " << name << " in " << role;
        return 0;
    }

    std::unique_ptr<linuxtest::LabUp> lab_;
    std::unique_ptr<linuxtest::InNamespace> in_gw_;
    std::string qdiscs_before_;
    trelk::test::Daemon d_;
    trelk::test::Client c_;
};

// A client's own pipes hold it to its rates each way; two clients of a shared queue (aggregation
// 2), busy together, each get a share of its pipe.
TEST_F(DaemonShapes, OwnPipesHoldTheRateAndASharedQueueIsShared) {
    ASSERT_TRUE(reply_ok(add("1", "10.77.1.10", "3", "1", 2000, 5000)));
    ASSERT_TRUE(reply_ok(add("2", "10.77.1.11", "5", "2", 4000, 10000)));
    ASSERT_TRUE(reply_ok(add("3", "10.77.1.12", "5", "2", 4000, 10000)));
    const std::string stats = c_.command("sh stats");
    ASSERT_NE(stats.find("Number of group: 1\tNumber of queues: 1\t"), std::string::npos) << stats;

    struct Own {
        bool download;
        double rate;
    } own[] = {{false, 2000e3}, {true, 5000e3}};
    for (const auto& r : own) {
        const Transfer got = iperf(*lab_, "10.77.1.10", r.download, 3);
        ASSERT_TRUE(got.ok) << got.out;
        EXPECT_GT(got.bps, r.rate * 0.85) << (r.download ? "download" : "upload");
        EXPECT_LT(got.bps, r.rate * 1.15) << (r.download ? "download" : "upload");
    }

    struct Shared {
        bool download;
        double pipe;
    } shared[] = {{false, 4000e3}, {true, 10000e3}};
    for (const auto& r : shared) {
        Transfer a, b;
        std::thread t([&] { b = iperf(*lab_, "10.77.1.12", r.download, 4); });
        a = iperf(*lab_, "10.77.1.11", r.download, 4);
        t.join();
        ASSERT_TRUE(a.ok) << a.out;
        ASSERT_TRUE(b.ok) << b.out;
        const char* dir = r.download ? "download" : "upload";
        for (double bps : {a.bps, b.bps}) {
            EXPECT_GT(bps, r.pipe * 0.3) << dir << ": " << a.bps << " " << b.bps;
            EXPECT_LT(bps, r.pipe * 0.7) << dir << ": " << a.bps << " " << b.bps;
        }
        EXPECT_LT(a.bps + b.bps, r.pipe * 1.15) << dir << ": together they are held to the pipe";
    }
}

// A tariff change under running traffic, each way: own pipes to a shared queue (alone in it, the
// client takes its whole pipe), and back to own pipes at other rates. The rate after the mod is
// the new tariff's; every byte the client sent and received is in the totals info handed over,
// compared with counters of the client's IP bytes where they leave the client and the server.
TEST_F(DaemonShapes, AModUnderTrafficTakesTheNewRateAndLosesNoByte) {
    const std::string client = "10.77.1.13";
    // TCP hands the IP layer runs of segments as one packet (software GSO, on even with the
    // offloads off), and the output hook counts such a run with one IP header; one segment per
    // packet makes what the reference counters count the IP bytes that reach the wire.
    for (const char* role : {"cl", "srv"})
        ASSERT_EQ(sh("ip -n " + lab_->ns(role) + " link set dev eth0 gso_max_segs 1"), 0);
    ASSERT_EQ(
        sh("printf '%s\\n' 'table ip ref { counter c {}; chain out { type filter hook output priority 0; "
           "ip saddr " +
           client + " counter name c; }; }' | " + lab_->in("cl") + "nft -f -"),
        0);
    ASSERT_EQ(
        sh("printf '%s\\n' 'table ip ref { counter c {}; chain out { type filter hook output priority 0; "
           "ip daddr " +
           client + " counter name c; }; }' | " + lab_->in("srv") + "nft -f -"),
        0);
    // In the gateway, after its rules: the client's packets that would leave with no class of the
    // shaper's (the shaper's trees are majors fe00 to feff), which must be none, mod or not.
    ASSERT_EQ(
        sh("printf '%s\\n' 'table inet unshaped { counter u {}; chain post { type filter hook "
           "postrouting priority 100; ip saddr " +
           client + " meta priority != fe00:0000-feff:ffff counter name u; ip daddr " + client +
           " meta priority != fe00:0000-feff:ffff counter name u; }; }' | " + lab_->in("gw") + "nft -f -"),
        0);
    auto counter = [&](const std::string& role, const std::string& name, const char* what) {
        return nft_counter(role, name, what);
    };
    auto reference = [&](const std::string& role) { return counter(role, "ip ref c", "bytes"); };
    uint64_t up = 0, down = 0;  // what info handed over, summed
    auto collect = [&] {
        const auto m = client_lines(c_.command("info"));
        auto f = m.find("4");
        if (f == m.end()) return;
        up += std::stoull(f->second[9]);
        down += std::stoull(f->second[10]);
    };

    ASSERT_TRUE(reply_ok(add("4", client, "7", "1", 1000, 2000)));
    struct Step {
        bool download;
        const char* mod;
        double rate;  // the new tariff's, in the run's direction
    } steps[] = {
        {true, "mod 4 7 8 2 4000 8000", 8000e3},
        {false, "mod 4 8 9 1 2000 4000", 2000e3},
    };
    for (const auto& s : steps) {
        Transfer run;
        std::thread t([&] { run = iperf(*lab_, client, s.download, 9, 0); });
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(reply_ok(c_.command(s.mod))) << s.mod << "\n" << d_.log();
        collect();
        t.join();
        ASSERT_TRUE(run.ok) << run.out;
        // From two seconds after the mod on (the run began after the thread did).
        const double after = run.bps_between(5, 9);
        EXPECT_GT(after, s.rate * 0.85) << s.mod;
        EXPECT_LT(after, s.rate * 1.15) << s.mod;
        collect();
    }
    const auto shown = client_lines(c_.command("show 4 9"));
    ASSERT_EQ(shown.count("4"), 1u);
    EXPECT_EQ(shown.at("4")[5] + "/" + shown.at("4")[6], "2000/4000");

    // The traffic has stopped (a moment for the last of the connections' closing): the next passes
    // bring the last bytes in, and then nothing more.
    std::this_thread::sleep_for(1s);
    const uint64_t ref_up = reference("cl"), ref_down = reference("srv");
    ASSERT_GT(ref_up, 1000000u);
    ASSERT_GT(ref_down, 1000000u);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         (up < ref_up || down < ref_down) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(300ms);
        collect();
    }
    std::this_thread::sleep_for(1500ms);
    collect();
    EXPECT_EQ(up, ref_up) << "upload: info against the bytes the client sent";
    EXPECT_EQ(down, ref_down) << "download: info against the bytes the server sent the client";
    EXPECT_EQ(reference("cl"), ref_up) << "nothing moved after the runs";
    EXPECT_EQ(reference("srv"), ref_down) << "nothing moved after the runs";
    EXPECT_EQ(counter("gw", "inet unshaped u", "packets"), 0u) << "packets of the client left unshaped";
}

// Nothing of the shaper is left once the last client is deleted, nor after a stop (SIGTERM) with
// a client still shaped: no IFB device, filter, class or qdisc of ours. A pipe the kernel cannot
// carry out (delay) is refused by another process on the same kernel, saying why.
TEST_F(DaemonShapes, TheLastDelAndAStopLeaveNothingBehindAndDelayIsRefused) {
    auto nothing_left = [&](const char* when) {
        EXPECT_EQ(gw("ip link show").find("trelk-ifb"), std::string::npos) << when << "\n"
                                                                           << gw("ip link show");
        for (const char* dev : {"lan0", "wan0"}) {
            EXPECT_EQ(gw(std::string("tc filter show dev ") + dev + " egress"), "") << when << ": " << dev;
            EXPECT_EQ(gw(std::string("tc filter show dev ") + dev + " ingress"), "") << when << ": " << dev;
            EXPECT_EQ(gw(std::string("tc class show dev ") + dev), "") << when << ": " << dev;
        }
        EXPECT_EQ(gw("tc qdisc show"), qdiscs_before_) << when;
        for (const char* a : {"10.77.1.10", "10.77.1.11"})
            EXPECT_TRUE(pings(a)) << when << ": " << a << ": nothing holds or drops";
    };
    auto shaping = [&](const char* when) {
        EXPECT_NE(gw("ip link show").find("trelk-ifb"), std::string::npos) << when << "\n"
                                                                           << gw("ip link show");
        EXPECT_NE(gw("tc qdisc show"), qdiscs_before_) << when;
    };

    ASSERT_TRUE(reply_ok(add("1", "10.77.1.10", "3", "1", 2000, 5000)));
    ASSERT_TRUE(reply_ok(add("2", "10.77.1.11", "5", "2", 4000, 10000)));
    ASSERT_TRUE(reply_ok(add("3", "10.77.1.12", "5", "2", 4000, 10000)));
    for (const char* a : {"10.77.1.10", "10.77.1.11", "10.77.1.12"}) EXPECT_TRUE(pings(a)) << a;
    shaping("three clients");

    const std::string ipfw = trelk::test::bin_path("trelk-ipfw") + " --platform linux ";
    auto [rc, out] = trelk::test::run(ipfw + "'ipfw pipe 9 config bw 1Mbit/s delay 10' 2>&1");
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(out,
              "trelk-ipfw: pipe 9: delay is not supported on the linux platform\n"
              "trelk-ipfw: setsockopt(IP_DUMMYNET_CONFIGURE): Invalid argument\n");
    const std::string pipes = sh_out(ipfw + "--list-pipes");
    EXPECT_EQ(pipes.find("pipe 9 "), std::string::npos) << pipes;

    for (const char* cmd : {"del 1 3", "del 2 5"}) EXPECT_TRUE(reply_ok(c_.command(cmd))) << cmd;
    shaping("one client left");
    EXPECT_TRUE(reply_ok(c_.command("del 3 5")));
    nothing_left("after the last del");

    ASSERT_TRUE(reply_ok(add("1", "10.77.1.10", "3", "1", 2000, 5000)));
    EXPECT_TRUE(pings("10.77.1.10"));
    shaping("a client again");
    c_.close();
    d_.signal(SIGTERM);
    EXPECT_EQ(d_.wait_exit(), 0) << d_.log();
    nothing_left("after the stop");
    EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
}

// A dual-stack client of own pipes: its IPv6 traffic alone is held to the pipe, and its IPv4 and
// IPv6 traffic together are held to the same pipe, each way. Two TCP runs at 512 Kbit/s share a
// pipe unevenly and each reports over a time of its own, so the pair is measured where it
// arrives: the receiving namespace's counter of the client's IP bytes of both families, read
// twice a few seconds apart while both runs are under way.
TEST_F(DaemonShapes, DualStackOwnPipesHoldBothFamiliesTogether) {
    ASSERT_TRUE(reply_ok(add("1", "10.77.1.10", "3", "1", 512, 2048)));
    ASSERT_TRUE(reply_ok(c_.command("prefix 1 3 fd77:1::10/128")));
    EXPECT_EQ(sh(lab_->in("cl") + "ping -6 -n -q -c 2 -i 0.2 -W 3 -I fd77:1::10 " + kServer6), 0);
    // In the server, what arrives from the client; in the client, what arrives for it.
    for (const auto& [role, dir] : {std::pair{"srv", "saddr"}, std::pair{"cl", "daddr"}})
        ASSERT_EQ(sh(std::string("printf '%s\\n' 'table inet rx { counter c {}; chain in { type filter hook input "
                                 "priority 0; ip ") +
                     dir + " 10.77.1.10 counter name c; ip6 " + dir + " fd77:1::10 counter name c; }; }' | " +
                     lab_->in(role) + "nft -f -"),
                  0);
    // The rate at which the client's IP bytes arrive while the runs from these addresses go on.
    auto through = [&](bool download, const std::vector<std::pair<std::string, std::string>>& runs) {
        std::vector<Transfer> got(runs.size());
        std::vector<std::thread> ts;
        for (size_t k = 0; k < runs.size(); ++k)
            ts.emplace_back([&, k] { got[k] = iperf(*lab_, runs[k].first, download, 10, 0, runs[k].second); });
        std::this_thread::sleep_for(4s);
        const std::string role = download ? "cl" : "srv";
        const uint64_t b0 = nft_counter(role, "inet rx c", "bytes");
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(4s);
        const uint64_t b1 = nft_counter(role, "inet rx c", "bytes");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto& t : ts) t.join();
        for (const Transfer& g : got) EXPECT_TRUE(g.ok) << g.out;
        return 8.0 * static_cast<double>(b1 - b0) / secs;
    };
    for (const auto& [download, rate] : {std::pair{false, 512e3}, std::pair{true, 2048e3}}) {
        const char* dir = download ? "download" : "upload";
        const double alone = through(download, {{"fd77:1::10", kServer6}});
        EXPECT_GT(alone, rate * 0.85) << dir << ", IPv6 alone";
        EXPECT_LT(alone, rate * 1.15) << dir << ", IPv6 alone";
        const double both = through(download, {{"fd77:1::10", kServer6}, {"10.77.1.10", kServer}});
        EXPECT_GT(both, rate * 0.85) << dir << ", IPv4 and IPv6 at once";
        EXPECT_LT(both, rate * 1.15) << dir << ", IPv4 and IPv6 at once";
    }
}

// Two clients of one shared queue, one IPv4 only and one sending on IPv4 and IPv6 at once: the
// dual-stack client has one share of the pipe, not one per family.
TEST_F(DaemonShapes, ADualStackClientHasOneShareOfASharedQueue) {
    ASSERT_TRUE(reply_ok(add("2", "10.77.1.11", "5", "2", 4000, 10000)));
    ASSERT_TRUE(reply_ok(add("3", "10.77.1.12", "5", "2", 4000, 10000)));
    ASSERT_TRUE(reply_ok(c_.command("prefix 3 5 fd77:1::12/128"))) << d_.log();
    // The IPv6 neighbours learnt before the runs, so that none of them starts late.
    EXPECT_EQ(sh(lab_->in("cl") + "ping -6 -n -q -c 2 -i 0.2 -W 3 -I fd77:1::12 " + kServer6), 0);
    for (const auto& [download, pipe] : {std::pair{false, 4000e3}, std::pair{true, 10000e3}}) {
        const char* dir = download ? "download" : "upload";
        Transfer only4, dual4, dual6;
        std::thread t1([&] { dual4 = iperf(*lab_, "10.77.1.12", download, 5); });
        std::thread t2([&] { dual6 = iperf(*lab_, "fd77:1::12", download, 5, 1, kServer6); });
        only4 = iperf(*lab_, "10.77.1.11", download, 5);
        t1.join();
        t2.join();
        ASSERT_TRUE(only4.ok && dual4.ok && dual6.ok) << only4.out << dual4.out << dual6.out;
        const double dual = dual4.bps + dual6.bps;
        for (double bps : {only4.bps, dual}) {
            EXPECT_GT(bps, pipe * 0.3) << dir << ": IPv4 only " << only4.bps << ", dual " << dual4.bps << " + "
                                       << dual6.bps;
            EXPECT_LT(bps, pipe * 0.7) << dir << ": IPv4 only " << only4.bps << ", dual " << dual4.bps << " + "
                                       << dual6.bps;
        }
        EXPECT_LT(only4.bps + dual, pipe * 1.15) << dir;
    }
}

// info hands over the IPv4 and IPv6 bytes of a dual-stack client as the reference counters in the
// client and the server counted them, once, across a mod under IPv6 traffic; after unprefix its
// IPv6 traffic is neither shaped nor counted.
TEST_F(DaemonShapes, InfoHandsOverBothFamiliesAndUnprefixStopsThem) {
    const std::string v4 = "10.77.1.13", v6 = "fd77:1::13";
    for (const char* role : {"cl", "srv"})
        ASSERT_EQ(sh("ip -n " + lab_->ns(role) + " link set dev eth0 gso_max_segs 1"), 0);
    ASSERT_EQ(sh("printf '%s\\n' 'table inet ref { counter c {}; chain out { type filter hook output priority 0; "
                 "ip saddr " + v4 + " counter name c; icmpv6 type 133-137 accept; ip6 saddr " + v6 +
                 " counter name c; }; }' | " +
                 lab_->in("cl") + "nft -f -"),
              0);
    ASSERT_EQ(sh("printf '%s\\n' 'table inet ref { counter c {}; chain out { type filter hook output priority 0; "
                 "ip daddr " + v4 + " counter name c; icmpv6 type 133-137 accept; ip6 daddr " + v6 +
                 " counter name c; }; }' | " +
                 lab_->in("srv") + "nft -f -"),
              0);
    // Neighbour discovery is no one's traffic (the prefix's rules let it pass uncounted), so the
    // references leave it out.
    auto reference = [&](const std::string& role) { return nft_counter(role, "inet ref c", "bytes"); };
    uint64_t up = 0, down = 0;
    auto collect = [&] {
        const auto m = client_lines(c_.command("info"));
        auto f = m.find("4");
        if (f == m.end()) return;
        up += std::stoull(f->second[9]);
        down += std::stoull(f->second[10]);
    };
    ASSERT_TRUE(reply_ok(add("4", v4, "7", "1", 1000, 2000)));
    ASSERT_TRUE(reply_ok(c_.command("prefix 4 7 " + v6 + "/128")));
    {
        Transfer run;
        std::thread t([&] { run = iperf(*lab_, v6, true, 7, 0, kServer6); });
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(reply_ok(c_.command("mod 4 7 8 1 2000 4000"))) << d_.log();
        collect();
        t.join();
        ASSERT_TRUE(run.ok) << run.out;
        const double after = run.bps_between(5, 7);
        EXPECT_GT(after, 4000e3 * 0.85) << "the new download rate, over IPv6";
        EXPECT_LT(after, 4000e3 * 1.15) << "the new download rate, over IPv6";
    }
    {
        Transfer a, b;
        std::thread t([&] { b = iperf(*lab_, v6, false, 3, 0, kServer6); });
        a = iperf(*lab_, v4, false, 3, 0);
        t.join();
        ASSERT_TRUE(a.ok && b.ok) << a.out << b.out;
    }
    std::this_thread::sleep_for(1s);
    const uint64_t ref_up = reference("cl"), ref_down = reference("srv");
    ASSERT_GT(ref_up, 500000u);
    ASSERT_GT(ref_down, 1000000u);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         (up < ref_up || down < ref_down) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(300ms);
        collect();
    }
    std::this_thread::sleep_for(1500ms);
    collect();
    // To the byte: neighbour discovery between the gateway and the client passes the prefix's
    // rules uncounted, as ARP does.
    EXPECT_EQ(up, ref_up) << "upload: info against the bytes the client sent";
    EXPECT_EQ(down, ref_down) << "download: info against the bytes the server sent the client";

    ASSERT_TRUE(reply_ok(c_.command("unprefix 4 8 " + v6 + "/128")));
    collect();
    const uint64_t handed = up;
    const Transfer free6 = iperf(*lab_, v6, false, 2, 0, kServer6);
    ASSERT_TRUE(free6.ok) << free6.out;
    EXPECT_GT(free6.bps, 2000e3 * 3) << "unshaped once the prefix is gone";
    std::this_thread::sleep_for(2500ms);
    collect();
    EXPECT_EQ(up, handed) << "nothing of the prefix counted after unprefix";
    EXPECT_TRUE(reply_ok(c_.command("del 4 8")));
}

// make lab-demo against this daemon, with runs of a second: a row for each of its clients and the
// pair in each direction, every one measured, and afterwards none of its clients and none of its
// iperf3 processes left.
TEST_F(DaemonShapes, TheLabDemoMeasuresEveryClientAndTakesItsClientsAway) {
    auto [rc, out] = trelk::test::run("BUILD=" + std::string(TRELK_BIN_DIR) + " LAB_CONF=" + d_.conf_path() +
                                      " TRELK_LAB_PREFIX=" + lab_->prefix() + " DEMO_SECONDS=1 " +
                                      TRELK_LAB_DEMO + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    const std::regex row(R"(^(10\.77\.1\.1[012]|both) +.+ +(up|down) +(\d+) +(\d+) +(\d+\.\d\d)$)");
    std::map<std::string, int> rows;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, row)) ++rows[m[1].str() + " " + m[2].str()];
    }
    for (const char* who : {"10.77.1.10", "10.77.1.11", "10.77.1.12", "both"})
        for (const char* dir : {"up", "down"})
            EXPECT_EQ(rows[std::string(who) + " " + dir], 1) << who << " " << dir << "\n" << out;
    EXPECT_EQ(c_.command("show"), "+OK\n#END#\n");
    EXPECT_EQ(sh_out("ip netns pids " + lab_->ns("srv")) + sh_out("ip netns pids " + lab_->ns("cl")), "");
}

}  // namespace
