// The real daemon on trelk_platform "linux" in a lab of its own (scripts/lab under a prefix of
// this process's), with six clients (four with pipes of their own, two in one shared queue) that
// run iperf3 through the gateway, and the counters that judge it:
//
//   the ledger   counters of each client's IP bytes where they leave the client namespace
//                (upload) and the server namespace (download), against what the infos hand over
//                (collect()). With one TCP segment per packet (gso_max_segs 1 on both ends) they
//                count exactly the packets the gateway's rules count.
//   unshaped()   a counter in the gateway after the daemon's rules, of a client's packets that
//                leave without a class of the shaper's (its trees are majors fe00 to feff).
//
// A test sets what it needs in configure() (trelk_statedir, trelk_staticarp, ...) before the
// start; SetUp adds the six clients.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/linux/lab.h"
#include "tests/support/trelk_test.h"

namespace linuxtest {

inline constexpr const char* kServer = "10.77.2.2";

struct LabClient {
    const char* id;
    const char* addr;
    const char* product;
    const char* aggregation;  // 1: pipes of its own; 2: a place in the product's shared queue
    int up, down;             // Kbit/s
    bool download;            // the direction of its run
};

// The lab gives the client namespace four addresses; the last two are added by the fixture, so
// that four own pipes and a shared queue run side by side.
inline const LabClient kLabClients[] = {
    {"1", "10.77.1.10", "3", "1", 2000, 4000, false}, {"2", "10.77.1.11", "3", "1", 3000, 6000, true},
    {"3", "10.77.1.12", "4", "1", 1500, 3000, false}, {"4", "10.77.1.13", "4", "1", 2500, 5000, true},
    {"5", "10.77.1.14", "5", "2", 4000, 8000, true},  {"6", "10.77.1.15", "5", "2", 4000, 8000, true},
};
inline constexpr int kSharedQueueKbit = 8000;  // the download pipe of product 5's queue

// One iperf3 TCP run between a client address and the server, as the receiving side saw it.
struct Transfer {
    bool ok = false;
    double bps = 0;  // the receiver's bytes over its seconds, bits per second
    std::string out;
};

// download: the server sends. Each run has a one-off server of its own on a port of its own
// (which reports the receiver's side of an upload to the client); every process of the run is
// bounded by a time-out. paced_kbit: the sender keeps to that rate by itself (0: as fast as the
// path lets it).
inline Transfer iperf(const LabUp& lab, const std::string& client, bool download, int seconds, int paced_kbit = 0) {
    static std::atomic<int> next{0};
    const std::string port = std::to_string(5201 + next++ % 500);
    const std::string bound = std::to_string(seconds + 20);
    Transfer r;
    sh(lab.in("srv") + "timeout " + bound + " iperf3 -s -1 -J -p " + port + " >/dev/null 2>&1 &");
    for (int i = 0; i < 100; ++i) {
        if (sh_out(lab.in("srv") + "ss -Hltn sport = :" + port).find("LISTEN") != std::string::npos) break;
        usleep(20000);
    }
    r.out = sh_out(lab.in("cl") + "timeout " + bound + " iperf3 -J -c " + kServer + " -p " + port + " -B " + client +
                   " -t " + std::to_string(seconds) + (download ? " -R" : "") +
                   (paced_kbit > 0 ? " -b " + std::to_string(paced_kbit) + "K" : ""));
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) return r;
    r.bps = j["end"]["sum_received"].value("bits_per_second", 0.0);
    r.ok = r.bps > 0;
    return r;
}

class TrafficLab : public ::testing::Test {
protected:
    // Settings of the test's own, on top of the platform, the interfaces and a 1 s period.
    virtual void configure() {}

    void SetUp() override {
        if (sh("for t in iperf3 nft tc ss; do command -v $t || exit 1; done") != 0)
            GTEST_SKIP() << "iperf3, nft, tc or ss missing (scripts/install-deps)";
        static int n = 0;
        lab_ = std::make_unique<LabUp>("trtl" + std::to_string(getpid()) + "x" + std::to_string(n++), TRELK_LAB_SCRIPT);
        ASSERT_TRUE(lab_->ok()) << lab_->why();
        in_gw_ = std::make_unique<InNamespace>(lab_->ns("gw"));
        ASSERT_TRUE(in_gw_->ok());
        ASSERT_NO_FATAL_FAILURE(client_side());
        qdiscs_before_ = gw("tc qdisc show");
        std::string up = "table ip ref {", down = "table ip ref {";
        for (const LabClient& c : kLabClients) {
            up += " counter c" + std::string(c.id) + " {};";
            down += " counter c" + std::string(c.id) + " {};";
        }
        up += " chain out { type filter hook output priority 0;";
        down += " chain out { type filter hook output priority 0;";
        for (const LabClient& c : kLabClients) {
            up += std::string(" ip saddr ") + c.addr + " counter name c" + c.id + ";";
            down += std::string(" ip daddr ") + c.addr + " counter name c" + c.id + ";";
        }
        up += " }; }";
        down += " }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + up + "' | " + lab_->in("cl") + "nft -f -"), 0) << up;
        ASSERT_EQ(sh("printf '%s\\n' '" + down + "' | " + lab_->in("srv") + "nft -f -"), 0) << down;
        ASSERT_NO_FATAL_FAILURE(watch_unshaped());

        d_.set("trelk_platform", "linux");
        d_.set("trelk_interfaces", "lan0 wan0");
        d_.set("trelk_account_period", "1");
        d_.set("trelk_staticarp", "no");
        ASSERT_NO_FATAL_FAILURE(configure());
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
        for (const LabClient& c : kLabClients)
            ASSERT_TRUE(reply_ok(c_.command(std::string("add ") + c.id + " u" + c.id + " " + c.addr + " " + c.product +
                                            " " + c.aggregation + " " + std::to_string(c.up) + " " +
                                            std::to_string(c.down) + " 0 0 0 0 0")))
                << c.id << "\n"
                << d_.log();
        const std::string stats = c_.command("sh stats");
        ASSERT_NE(stats.find("Number of group: 1\tNumber of queues: 1\t"), std::string::npos) << stats;
    }

    void TearDown() override {
        c_.close();
        d_.stop();
        in_gw_.reset();
        take_down(lab_);
    }

    // The client namespace's side of the lab beyond what scripts/lab makes: the two extra
    // addresses, and one TCP segment per packet on both ends (TCP hands the IP layer runs of
    // segments as one packet, software GSO, on even with the offloads off, and the output hook
    // counts such a run with one IP header). Again after the link was made anew.
    void client_side() {
        for (const char* a : {"10.77.1.14", "10.77.1.15"})
            ASSERT_EQ(sh("ip -n " + lab_->ns("cl") + " addr replace " + a + "/24 dev eth0"), 0);
        for (const char* role : {"cl", "srv"})
            ASSERT_EQ(sh("ip -n " + lab_->ns(role) + " link set dev eth0 gso_max_segs 1"), 0);
    }

    // The gateway's counter of packets that leave without a class (again after a flush of the
    // whole ruleset took it away; it counts from zero then).
    void watch_unshaped() {
        std::string all;
        for (const LabClient& c : kLabClients) all += std::string(all.empty() ? "" : ", ") + c.addr;
        const std::string post =
            "table inet unshaped { counter u {}; chain post { type filter hook postrouting priority 100; "
            "ip saddr { " + all + " } meta priority != fe00:0000-feff:ffff counter name u; ip daddr { " + all +
            " } meta priority != fe00:0000-feff:ffff counter name u; }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + post + "' | " + lab_->in("gw") + "nft -f -"), 0) << post;
    }

    std::string gw(const std::string& cmd) const { return sh_out(lab_->in("gw") + cmd); }

    // A few pings from the client's address to the server through the gateway; true when they
    // were answered.
    bool ping(const LabClient& c, int count = 2) const {
        return sh(lab_->in("cl") + "ping -n -q -c " + std::to_string(count) + " -i 0.2 -W 1 -I " + c.addr + " " +
                  kServer) == 0;
    }

    uint64_t counter(const std::string& role, const std::string& name, const char* what) const {
        const auto j = nlohmann::json::parse(sh_out(lab_->in(role) + "nft -j list counter " + name), nullptr, false);
        if (!j.is_discarded())
            for (const auto& o : j.value("nftables", nlohmann::json::array()))
                if (o.contains("counter")) return o["counter"].value(what, uint64_t{0});
        ADD_FAILURE() << "no counter " << name << " in " << role;
        return 0;
    }
    uint64_t unshaped() const { return counter("gw", "inet unshaped u", "packets"); }
    // The reference counters of a client: [0] what it sent, [1] what the server sent it.
    std::array<uint64_t, 2> sent(const LabClient& c) const {
        return {counter("cl", std::string("ip ref c") + c.id, "bytes"),
                counter("srv", std::string("ip ref c") + c.id, "bytes")};
    }

    // What the infos handed over, summed by client id: [0] upload, [1] download.
    void collect() {
        const std::string reply = c_.command("info");
        const std::string log = d_.log();
        EXPECT_TRUE(reply_ok(reply)) << reply << "\nthe daemon's log ends:\n"
                                     << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        for (const auto& [id, f] : client_lines(reply)) {
            handed_[id][0] += std::stoull(f[9]);
            handed_[id][1] += std::stoull(f[10]);
        }
    }

    // Every client's run of `seconds`, with `during` called `after` into them; waits for all of
    // them (each bounded by its time-out), whatever `during` did. paced: each sender keeps to its
    // pipe's rate by itself, so that a moment without shaping does not turn into a burst.
    std::vector<Transfer> run_all(int seconds, std::chrono::milliseconds after, const std::function<void()>& during,
                                  bool paced = false) {
        std::vector<Transfer> runs(std::size(kLabClients));
        std::vector<std::thread> threads;
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{threads};
        for (size_t i = 0; i < std::size(kLabClients); ++i)
            threads.emplace_back(
                [&, i] {
                    const LabClient& c = kLabClients[i];
                    const int rate = std::string(c.aggregation) == "2" ? (c.download ? c.down : c.up) / 2
                                                                       : (c.download ? c.down : c.up);
                    runs[i] = iperf(*lab_, c.addr, c.download, seconds, paced ? rate : 0);
                });
        std::this_thread::sleep_for(after);
        during();
        return runs;
    }

    // The runs kept to their pipes' rates (the shared queue's two together to its pipe's), and
    // none stalled.
    void at_their_rates(const std::vector<Transfer>& runs, const char* when) const {
        double shared = 0;
        for (size_t i = 0; i < std::size(kLabClients); ++i) {
            const LabClient& c = kLabClients[i];
            ASSERT_TRUE(runs[i].ok) << when << ": " << c.addr << ": " << runs[i].out;
            const double rate = (c.download ? c.down : c.up) * 1e3;
            if (std::string(c.aggregation) == "2") {
                shared += runs[i].bps;
                EXPECT_GT(runs[i].bps, rate * 0.2) << when << ": " << c.addr << ": its share of the queue";
                continue;
            }
            EXPECT_GT(runs[i].bps, rate * 0.7) << when << ": " << c.addr;
            EXPECT_LT(runs[i].bps, rate * 1.15) << when << ": " << c.addr;
        }
        EXPECT_GT(shared, kSharedQueueKbit * 1e3 * 0.7) << when << ": the shared queue's pipe";
        EXPECT_LT(shared, kSharedQueueKbit * 1e3 * 1.15) << when << ": the shared queue's pipe";
    }

    // Once the traffic has stopped: the reference counters, after the infos have handed over at
    // least as much as they say for every client (or 10 s passed; not waited for when bytes are
    // known to be lost), and one more info after another pass.
    std::map<std::string, std::array<uint64_t, 2>> settle(bool wait_for_all = true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the last of the connections' closing
        std::map<std::string, std::array<uint64_t, 2>> ref;
        for (const LabClient& c : kLabClients) ref[c.id] = sent(c);
        auto short_of = [&] {
            for (const LabClient& c : kLabClients)
                if (handed_[c.id][0] < ref[c.id][0] || handed_[c.id][1] < ref[c.id][1]) return true;
            return false;
        };
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             wait_for_all && short_of() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            collect();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        collect();
        for (const LabClient& c : kLabClients)
            EXPECT_EQ(sent(c), ref[c.id]) << c.addr << ": nothing moved after the runs";
        return ref;
    }

    std::unique_ptr<LabUp> lab_;
    std::unique_ptr<InNamespace> in_gw_;
    std::string qdiscs_before_;
    trelk::test::Daemon d_;
    trelk::test::Client c_;
    std::map<std::string, std::array<uint64_t, 2>> handed_;
};

}  // namespace linuxtest
