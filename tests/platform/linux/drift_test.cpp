// What someone else does to the gateway's kernel while the daemon runs, end to end in the lab
// under the six clients' iperf3 traffic (tests/platform/linux/traffic_lab.h): the whole ruleset
// flushed, the daemon's table deleted, its IFB device deleted, the clsact qdisc of a shaping
// interface deleted, a shaping interface deleted and made again, a link flap that takes the
// ARP pins with it. Each time, within two passes, every client is shaped, counted and pinned
// again and a warning says what was put back:
//
//   - the run the fault falls into (its senders keep to their pipes' rates by themselves) never
//     hands over more than the clients sent, and loses at most what its window can hold: what
//     the kernel counted between the last pass and the fault, and what passed while the daemon's
//     rules were gone, which the kernel's notification of the fault makes a moment;
//   - then a client is deleted and added again, and a second run is handed over to the byte,
//     at its pipes' rates, with no packet leaving the gateway without its class;
//   - with trelk_staticarp every client's pin is in place again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/linux/traffic_lab.h"

using linuxtest::kLabClients;
using linuxtest::LabClient;
using linuxtest::reply_ok;
using linuxtest::sh;
using namespace std::chrono_literals;

namespace {

struct Fault {
    const char* name;
    // A gateway command, or (link) the interface made again by the lab's script.
    const char* command;
    bool under_traffic;      // else between the runs: the fault ends the clients' connections
    const char* warned;      // what the warnings name
    size_t warnings;         // how many at least
    bool loses;              // the daemon's counters go with it
};

const Fault kFaults[] = {
    {"FlushRuleset", "nft flush ruleset", true, "was gone from the kernel; it is put back", 12, true},
    {"DeleteTable", "nft delete table inet trelk", true, "was gone from the kernel; it is put back", 12, true},
    {"DeleteIfb", "ip link del trelk-ifb0", true, "trelk-ifb0", 1, false},
    {"DeleteClsact", "tc qdisc del dev lan0 clsact", true, "lan0", 1, false},
    {"InterfaceMadeAgain", "link", false, "lan0", 1, false},
    // What the server sends while the link is down never reaches the gateway's rules.
    {"LinkFlap", "ip link set lan0 down && sleep 0.3 && ip link set lan0 up", true, "The ARP pin of client", 6, true},
};

class Drift : public linuxtest::TrafficLab, public ::testing::WithParamInterface<Fault> {
protected:
    void configure() override { d_.set("trelk_staticarp", "yes"); }

    // The clients' addresses that the gateway has pinned.
    size_t pinned() const {
        size_t n = 0;
        for (const LabClient& c : kLabClients)
            if (gw(std::string("ip neigh show ") + c.addr + " dev lan0 nud permanent").find(c.addr) != std::string::npos)
                ++n;
        return n;
    }

    void wait_passes(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(d_.wait_log("Accounting pass over", trelk::test::kWait, d_.log_size())) << d_.log();
    }

    void inflict(const Fault& f) {
        if (std::string(f.command) == "link") {
            ASSERT_EQ(sh(lab_->in("gw") + "ip link del lan0"), 0);
            ASSERT_EQ(sh("TRELK_LAB_PREFIX=" + lab_->prefix() + " " + TRELK_LAB_SCRIPT + " up >/dev/null"), 0);
            ASSERT_NO_FATAL_FAILURE(client_side());
        } else {
            ASSERT_EQ(sh(lab_->in("gw") + "sh -c '" + f.command + "'"), 0) << f.command;
        }
        // Our own counter of unshaped packets goes with a flush of the whole ruleset.
        if (std::string(f.command) == "nft flush ruleset") ASSERT_NO_FATAL_FAILURE(watch_unshaped());
    }
};

TEST_P(Drift, WithinTwoPassesEveryClientIsShapedCountedAndPinnedAgain) {
    const Fault& f = GetParam();
    // Every client known to the gateway's neighbour table, and so pinned by the next pass.
    for (const LabClient& c : kLabClients)
        ASSERT_TRUE(ping(c)) << c.addr;
    ASSERT_NO_FATAL_FAILURE(wait_passes(2));
    ASSERT_EQ(pinned(), std::size(kLabClients)) << gw("ip neigh show");

    const size_t warned = d_.count_log(f.warned);
    size_t mark = 0;
    auto fault = [&] {
        mark = d_.log_size();
        ASSERT_NO_FATAL_FAILURE(inflict(f));
        // Put back by the next pass at the latest, and then shaping again.
        ASSERT_NO_FATAL_FAILURE(wait_passes(2));
        EXPECT_GE(d_.count_log(f.warned), warned + f.warnings) << d_.log().substr(mark);
    };
    if (f.under_traffic) {
        run_all(8, 2s, fault, true);
        const auto ref = settle(false);
        for (const LabClient& c : kLabClients) {
            for (int k = 0; k < 2; ++k) {
                EXPECT_LE(handed_[c.id][k], ref.at(c.id)[k]) << c.addr << ": nothing is handed over twice";
                // The fault's window: the pass period before it, and the moment until the
                // repair, at the pace of the senders (which keep to their pipes' rates): four
                // seconds' worth at most. Never repaired, six seconds' worth would be gone.
                const uint64_t window = static_cast<uint64_t>((k == 0 ? c.up : c.down)) * 1000 / 8 * 4;
                if (f.loses)
                    EXPECT_LE(ref.at(c.id)[k] - handed_[c.id][k], window) << c.addr << " direction " << k;
                else
                    EXPECT_EQ(handed_[c.id][k], ref.at(c.id)[k]) << c.addr << " direction " << k;
            }
        }
    } else {
        ASSERT_NO_FATAL_FAILURE(fault());
    }
    const std::string after = d_.log().substr(mark);
    EXPECT_EQ(after.find("[ERR]"), std::string::npos) << after;

    // A del and an add after the fault, and a second run that is all counted and all shaped.
    const LabClient& moved = kLabClients[0];
    collect();
    ASSERT_TRUE(reply_ok(c_.command(std::string("del ") + moved.id + " " + moved.product))) << d_.log();
    ASSERT_TRUE(reply_ok(c_.command(std::string("add ") + moved.id + " u" + moved.id + " " + moved.addr + " " +
                                    moved.product + " " + moved.aggregation + " " + std::to_string(moved.up) + " " +
                                    std::to_string(moved.down) + " 0 0 0 0 0")))
        << d_.log();
    std::map<std::string, std::array<uint64_t, 2>> handed_before, sent_before;
    for (const LabClient& c : kLabClients) {
        handed_before[c.id] = handed_[c.id];
        sent_before[c.id] = sent(c);
    }
    const uint64_t unshaped_before = unshaped();
    const auto runs = run_all(4, 0s, [] {});
    at_their_rates(runs, "after the repair");
    const auto ref = settle();
    for (const LabClient& c : kLabClients)
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(handed_[c.id][k] - handed_before[c.id][k], ref.at(c.id)[k] - sent_before[c.id][k])
                << c.addr << " direction " << k << ": every byte after the repair is handed over once";
    EXPECT_EQ(unshaped(), unshaped_before) << "packets of a client left the gateway unshaped after the repair";
    EXPECT_EQ(pinned(), std::size(kLabClients)) << gw("ip neigh show");
    // Put back once: the passes after it find nothing missing.
    const size_t now = d_.count_log(f.warned);
    ASSERT_NO_FATAL_FAILURE(wait_passes(2));
    EXPECT_EQ(d_.count_log(f.warned), now) << d_.log().substr(mark);
    if (getenv("DRIFT_DEBUG")) fprintf(stderr, "%s", d_.log().c_str());
}

INSTANTIATE_TEST_SUITE_P(Faults, Drift, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

}  // namespace
