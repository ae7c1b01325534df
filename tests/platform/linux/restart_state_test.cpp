// Restarts of the daemon with trelk_statedir on trelk_platform "linux", end to end in the lab
// (scripts/lab under a prefix of this process's own), under real traffic: six clients (four with
// pipes of their own, two in one shared queue) each run iperf3 through the gateway while the
// daemon is killed (SIGKILL) or stopped (SIGTERM) and started again.
//
// The ledger: every byte the gateway forwarded for a client is handed over by the infos exactly
// once, compared with counters of the client's IP bytes where they leave the client and the
// server namespaces. The slack is the bytes the daemon itself reports as handed over again (an
// info cut short by the end of the process), which must be none here: the kill never falls inside
// an info or an accounting pass, the kernel reads and zeroes a rule's counter in one operation,
// and with one TCP segment per packet the reference counters count the packets the gateway's
// rules count. So the figures must agree to the byte.
//
// The kernel keeps shaping throughout: a counter after the daemon's rules sees no packet of a
// client leave the gateway without a class of the shaper's, the runs keep to their pipes' rates,
// and the rule set, the IFB devices and the pipes' classes are the same objects (same handles,
// same interface index, class counters that only grow) before a stop, while no daemon runs and
// after the start. trelk --remove then takes all of it away.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

struct Client {
    const char* id;
    const char* addr;
    const char* product;
    const char* aggregation;  // 1: pipes of its own; 2: a place in the product's shared queue
    int up, down;             // Kbit/s
    bool download;            // the direction of its run
};

// The lab gives the client namespace four addresses; the last two are added by the fixture, in
// the lab's own client namespace, so that four own pipes and a shared queue run side by side.
const Client kClients[] = {
    {"1", "10.77.1.10", "3", "1", 2000, 4000, false}, {"2", "10.77.1.11", "3", "1", 3000, 6000, true},
    {"3", "10.77.1.12", "4", "1", 1500, 3000, false}, {"4", "10.77.1.13", "4", "1", 2500, 5000, true},
    {"5", "10.77.1.14", "5", "2", 4000, 8000, true},  {"6", "10.77.1.15", "5", "2", 4000, 8000, true},
};

// One iperf3 TCP run between a client address and the server, as the receiving side saw it.
struct Transfer {
    bool ok = false;
    double bps = 0;  // the receiver's bytes over its seconds, bits per second
    std::string out;
};

// download: the server sends. Each run has a one-off server of its own on a port of its own
// (which reports the receiver's side of an upload to the client); every process of the run is
// bounded by a time-out.
Transfer iperf(const linuxtest::LabUp& lab, const std::string& client, bool download, int seconds) {
    static std::atomic<int> next{0};
    const std::string port = std::to_string(5201 + next++ % 500);
    const std::string bound = std::to_string(seconds + 20);
    Transfer r;
    sh(lab.in("srv") + "timeout " + bound + " iperf3 -s -1 -J -p " + port + " >/dev/null 2>&1 &");
    for (int i = 0; i < 100; ++i) {
        if (sh_out(lab.in("srv") + "ss -Hltn sport = :" + port).find("LISTEN") != std::string::npos) break;
        usleep(20000);
    }
    r.out = sh_out(lab.in("cl") + "timeout " + bound + " iperf3 -J -c " + kServer + " -p " + port + " -B " +
                   client + " -t " + std::to_string(seconds) + (download ? " -R" : ""));
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) return r;
    r.bps = j["end"]["sum_received"].value("bits_per_second", 0.0);
    r.ok = r.bps > 0;
    return r;
}


// What of the daemon's the gateway's kernel holds, as the objects themselves: a rule or a device
// made again would have another handle or index, a class made again would count from zero.
struct KernelObjects {
    std::vector<std::string> rules;  // "handle N" of every rule of table inet trelk, in order
    std::string table;               // the table's own line, with its handle
    std::string devices;             // "index: name" of every IFB device of the shaper's
    std::string classes;             // tc class show of every such device
    std::string filters;             // our filters on the shaping interfaces
    std::map<std::string, uint64_t> sent;  // bytes each class has sent, by device and class id
};

class RestartWithState : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("for t in iperf3 nft tc ss; do command -v $t || exit 1; done") != 0)
            GTEST_SKIP() << "iperf3, nft, tc or ss missing (scripts/install-deps)";
        static int n = 0;
        lab_ = std::make_unique<linuxtest::LabUp>(
            "trst" + std::to_string(getpid()) + "x" + std::to_string(n++), TRELK_LAB_SCRIPT);
        ASSERT_TRUE(lab_->ok()) << lab_->why();
        in_gw_ = std::make_unique<linuxtest::InNamespace>(lab_->ns("gw"));
        ASSERT_TRUE(in_gw_->ok());
        for (const char* a : {"10.77.1.14", "10.77.1.15"})
            ASSERT_EQ(sh("ip -n " + lab_->ns("cl") + " addr replace " + a + "/24 dev eth0"), 0);
        qdiscs_before_ = gw("tc qdisc show");

        // TCP hands the IP layer runs of segments as one packet (software GSO, on even with the
        // offloads off), and the output hook counts such a run with one IP header; one segment per
        // packet makes what the reference counters count the IP bytes that reach the wire.
        for (const char* role : {"cl", "srv"})
            ASSERT_EQ(sh("ip -n " + lab_->ns(role) + " link set dev eth0 gso_max_segs 1"), 0);
        std::string up = "table ip ref {", down = "table ip ref {", unshaped, all;
        for (const Client& c : kClients) {
            up += " counter c" + std::string(c.id) + " {};";
            down += " counter c" + std::string(c.id) + " {};";
            all += std::string(all.empty() ? "" : ", ") + c.addr;
        }
        up += " chain out { type filter hook output priority 0;";
        down += " chain out { type filter hook output priority 0;";
        for (const Client& c : kClients) {
            up += std::string(" ip saddr ") + c.addr + " counter name c" + c.id + ";";
            down += std::string(" ip daddr ") + c.addr + " counter name c" + c.id + ";";
        }
        up += " }; }";
        down += " }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + up + "' | " + lab_->in("cl") + "nft -f -"), 0) << up;
        ASSERT_EQ(sh("printf '%s\\n' '" + down + "' | " + lab_->in("srv") + "nft -f -"), 0) << down;
        // In the gateway, after its rules: a client's packets that would leave with no class of the
        // shaper's (the shaper's trees are majors fe00 to feff), which must be none at any moment.
        const std::string post =
            "table inet unshaped { counter u {}; chain post { type filter hook postrouting priority 100; "
            "ip saddr { " + all + " } meta priority != fe00:0000-feff:ffff counter name u; ip daddr { " + all +
            " } meta priority != fe00:0000-feff:ffff counter name u; }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + post + "' | " + lab_->in("gw") + "nft -f -"), 0) << post;

        statedir_ = d_.dir().file("state");
        ASSERT_EQ(mkdir(statedir_.c_str(), 0700), 0);
        d_.set("trelk_platform", "linux");
        d_.set("trelk_interfaces", "lan0 wan0");
        d_.set("trelk_account_period", "1");
        d_.set("trelk_staticarp", "no");
        d_.set("trelk_statedir", statedir_);
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
        for (const Client& c : kClients)
            ASSERT_TRUE(reply_ok(c_.command(std::string("add ") + c.id + " u" + c.id + " " + c.addr + " " + c.product +
                                      " " + c.aggregation + " " + std::to_string(c.up) + " " +
                                      std::to_string(c.down) + " 0 0 0 0 0")))
                << c.id << "\n" << d_.log();
        const std::string stats = c_.command("sh stats");
        ASSERT_NE(stats.find("Number of group: 1\tNumber of queues: 1\t"), std::string::npos) << stats;
    }
    void TearDown() override {
        c_.close();
        d_.stop();
        in_gw_.reset();
        if (lab_) {
            const std::string prefix = lab_->prefix();
            lab_.reset();
            EXPECT_NE(sh("ip netns list | grep -q '^" + prefix + "-'"), 0) << "namespaces left behind";
        }
    }

    std::string gw(const std::string& cmd) const { return sh_out(lab_->in("gw") + cmd); }

    uint64_t counter(const std::string& role, const std::string& name, const char* what) const {
        const auto j = nlohmann::json::parse(sh_out(lab_->in(role) + "nft -j list counter " + name), nullptr, false);
        if (!j.is_discarded())
            for (const auto& o : j.value("nftables", nlohmann::json::array()))
                if (o.contains("counter")) return o["counter"].value(what, uint64_t{0});
        ADD_FAILURE() << "no counter " << name << " in " << role;
        return 0;
    }
    uint64_t unshaped() const { return counter("gw", "inet unshaped u", "packets"); }

    // What the infos handed over, summed by client id: [0] upload, [1] download.
    void collect() {
        const std::string reply = c_.command("info");
        EXPECT_TRUE(reply_ok(reply)) << reply;
        for (const auto& [id, f] : client_lines(reply)) {
            handed_[id][0] += std::stoull(f[9]);
            handed_[id][1] += std::stoull(f[10]);
        }
    }

    KernelObjects kernel() const {
        KernelObjects k;
        const std::string table = gw("nft -a list table inet trelk");
        std::istringstream in(table);
        const std::regex handle(R"(# handle (\d+)$)");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, handle)) continue;
            const auto first = l.find_first_not_of(" \t");
            const std::string word = l.substr(first, l.find(' ', first) - first);
            if (word == "table")
                k.table = l;
            else if (word != "chain" && word != "set" && word != "map" && word != "counter")
                k.rules.push_back("handle " + m[1].str());
        }
        std::istringstream links(gw("ip -o link show"));
        std::vector<std::string> devs;
        for (std::string l; std::getline(links, l);) {
            const std::regex dev(R"(^(\d+): (trelk-ifb\d+)[:@])");
            std::smatch m;
            if (!std::regex_search(l, m, dev)) continue;
            k.devices += m[1].str() + ": " + m[2].str() + "\n";
            devs.push_back(m[2].str());
        }
        const std::regex cls(R"(^class (\S+) (\S+) )"), sent(R"(^ Sent (\d+) bytes)");
        for (const auto& d : devs) {
            k.classes += d + ":\n" + gw("tc class show dev " + d);
            std::istringstream s(gw("tc -s class show dev " + d));
            std::string at;
            for (std::string l; std::getline(s, l);) {
                std::smatch m;
                if (std::regex_search(l, m, cls))
                    at = d + " " + m[1].str() + " " + m[2].str();
                else if (!at.empty() && std::regex_search(l, m, sent))
                    k.sent[at] = std::stoull(m[1].str());
            }
        }
        for (const char* dev : {"lan0", "wan0"})
            k.filters += gw(std::string("tc filter show dev ") + dev + " egress");
        return k;
    }

    // The kernel holds the same objects as in `before`, and every class has sent at least as much.
    void same_objects(const KernelObjects& before, const char* when) const {
        const KernelObjects now = kernel();
        EXPECT_FALSE(now.table.empty()) << when << ": table inet trelk is gone";
        EXPECT_EQ(now.table, before.table) << when;
        EXPECT_EQ(now.rules.size(), before.rules.size()) << when;
        EXPECT_EQ(now.rules, before.rules) << when << ": a rule was removed or made again";
        EXPECT_EQ(now.devices, before.devices) << when;
        EXPECT_EQ(now.classes, before.classes) << when;
        EXPECT_EQ(now.filters, before.filters) << when;
        for (const auto& [cls, bytes] : before.sent) {
            const auto f = now.sent.find(cls);
            if (f == now.sent.end()) {
                ADD_FAILURE() << when << ": class " << cls << " is gone";
                continue;
            }
            EXPECT_GE(f->second, bytes) << when << ": class " << cls << " counts from zero again";
        }
    }

    // Every client's run, with the daemon restarted by `restart` two to three seconds in; then the
    // ledger and the shaping checked as the file's head says. `restart` leaves a running daemon
    // and a connected c_ behind.
    void restart_under_traffic(const std::function<void()>& restart) {
        constexpr int kSeconds = 8;
        std::vector<Transfer> runs(std::size(kClients));
        std::vector<std::thread> threads;
        // A failed assertion returns early: the runs (each bounded by its time-out) are waited for
        // all the same.
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{threads};
        for (size_t i = 0; i < std::size(kClients); ++i)
            threads.emplace_back([&, i] { runs[i] = iperf(*lab_, kClients[i].addr, kClients[i].download, kSeconds); });
        // Some of the totals are handed over before the restart, the rest after it.
        std::this_thread::sleep_for(2s);
        collect();
        EXPECT_EQ(unshaped(), 0u) << "before the restart";
        // Out of the way of an accounting pass: the next one is a second off.
        ASSERT_TRUE(d_.wait_log("Accounting pass over", trelk::test::kWait, d_.log_size())) << d_.log();
        std::this_thread::sleep_for(200ms);
        const size_t mark = d_.log_size();
        restart();
        ASSERT_TRUE(d_.running()) << d_.log();
        const std::string log = d_.log().substr(mark);
        EXPECT_NE(log.find("Restored 6 clients from the state (the kernel's objects adopted; "), std::string::npos)
            << log;
        // The slack of the ledger, which must be none (the file's head says why).
        const std::regex window(R"(; (\d+) bytes of an unfinished info are handed over again)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, window)) << log;
        EXPECT_EQ(m[1].str(), "0");
        EXPECT_EQ(unshaped(), 0u) << "right after the start";
        // While the runs go on, the restarted daemon hands totals over.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(1s);
            collect();
        }
        for (auto& t : threads) t.join();

        // The runs kept to their pipes' rates across the restart, and none stalled.
        double shared = 0;
        for (size_t i = 0; i < std::size(kClients); ++i) {
            const Client& c = kClients[i];
            ASSERT_TRUE(runs[i].ok) << c.addr << ": " << runs[i].out;
            const double rate = (c.download ? c.down : c.up) * 1e3;
            if (std::string(c.aggregation) == "2") {
                shared += runs[i].bps;
                EXPECT_GT(runs[i].bps, rate * 0.2) << c.addr << ": its share of the queue";
                continue;
            }
            EXPECT_GT(runs[i].bps, rate * 0.7) << c.addr;
            EXPECT_LT(runs[i].bps, rate * 1.15) << c.addr;
        }
        EXPECT_GT(shared, 8000e3 * 0.7) << "the shared queue's pipe";
        EXPECT_LT(shared, 8000e3 * 1.15) << "the shared queue's pipe";

        // The traffic has stopped (a moment for the last of the connections' closing): the next
        // passes bring the last bytes in, and then nothing more.
        std::this_thread::sleep_for(1s);
        std::map<std::string, uint64_t> ref_up, ref_down;
        for (const Client& c : kClients) {
            ref_up[c.id] = counter("cl", std::string("ip ref c") + c.id, "bytes");
            ref_down[c.id] = counter("srv", std::string("ip ref c") + c.id, "bytes");
            EXPECT_GT(ref_up[c.id] + ref_down[c.id], 1000000u) << c.addr;
        }
        auto short_of = [&] {
            for (const Client& c : kClients)
                if (handed_[c.id][0] < ref_up[c.id] || handed_[c.id][1] < ref_down[c.id]) return true;
            return false;
        };
        for (auto until = std::chrono::steady_clock::now() + 10s; short_of() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(300ms);
            collect();
        }
        std::this_thread::sleep_for(1500ms);
        collect();
        for (const Client& c : kClients) {
            EXPECT_EQ(handed_[c.id][0], ref_up[c.id])
                << c.addr << ": upload, info against the bytes the client sent";
            EXPECT_EQ(handed_[c.id][1], ref_down[c.id])
                << c.addr << ": download, info against the bytes the server sent the client";
            EXPECT_EQ(counter("cl", std::string("ip ref c") + c.id, "bytes"), ref_up[c.id]) << "nothing moved after the runs";
            EXPECT_EQ(counter("srv", std::string("ip ref c") + c.id, "bytes"), ref_down[c.id])
                << "nothing moved after the runs";
        }
        EXPECT_EQ(unshaped(), 0u) << "packets of a client left the gateway unshaped";
        EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
    }

    std::unique_ptr<linuxtest::LabUp> lab_;
    std::unique_ptr<linuxtest::InNamespace> in_gw_;
    std::string qdiscs_before_, statedir_;
    trelk::test::Daemon d_;
    trelk::test::Client c_;
    std::map<std::string, uint64_t[2]> handed_;
};

// kill -9 under traffic, with totals not yet handed over (in the state since the last info, and in
// the kernel's counters since the last pass), and a start while the runs go on.
TEST_F(RestartWithState, KillNineUnderTrafficHandsEveryByteOverOnce) {
    restart_under_traffic([&] {
        const KernelObjects before = kernel();
        ASSERT_FALSE(before.rules.empty()) << gw("nft list table inet trelk");
        ASSERT_FALSE(before.devices.empty()) << gw("ip link show");
        ASSERT_FALSE(before.sent.empty()) << before.classes;
        c_.close();
        d_.signal(SIGKILL);
        ASSERT_EQ(d_.wait_exit(), 128 + SIGKILL);
        // No daemon: the kernel goes on shaping and counting, every client with its class.
        std::this_thread::sleep_for(1s);
        same_objects(before, "after the kill");
        EXPECT_EQ(unshaped(), 0u) << "while no daemon runs";
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
        same_objects(before, "after the start");
    });
}

// SIGTERM under traffic writes the totals and leaves the kernel's objects as they are; the start
// adopts them without removing any.
TEST_F(RestartWithState, StopAndStartUnderTrafficKeepTheKernelsObjects) {
    restart_under_traffic([&] {
        const KernelObjects before = kernel();
        ASSERT_FALSE(before.rules.empty()) << gw("nft list table inet trelk");
        ASSERT_FALSE(before.devices.empty()) << gw("ip link show");
        ASSERT_FALSE(before.sent.empty()) << before.classes;
        c_.close();
        d_.signal(SIGTERM);
        ASSERT_EQ(d_.wait_exit(), 0) << d_.log();
        same_objects(before, "right after the stop");
        std::this_thread::sleep_for(1s);
        same_objects(before, "a second after the stop");
        EXPECT_EQ(unshaped(), 0u) << "while no daemon runs";
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
        same_objects(before, "after the start");
    });
}

// trelk --remove after a stop with state: refused while the daemon runs; afterwards nothing of the
// daemon's is left in the firewall or in tc, the state is gone, every client's traffic passes, and
// the next start is a fresh one.
TEST_F(RestartWithState, RemoveAfterAStopLeavesNothingBehind) {
    const std::string remove = trelk::test::bin_path("trelk") + " --remove -f " + d_.conf_path() + " 2>&1";
    auto [busy, busy_out] = trelk::test::run(remove);
    EXPECT_EQ(busy, 1) << "refused while the daemon runs: " << busy_out;
    ASSERT_NE(gw("nft list ruleset").find("table inet trelk"), std::string::npos);
    // Traffic of every client first, so that the shared queue has its flows when the daemon stops.
    for (const Client& c : kClients)
        EXPECT_EQ(sh(lab_->in("cl") + "ping -n -q -c 3 -i 0.2 -W 1 -I " + c.addr + " " + kServer), 0) << c.addr;
    c_.close();
    d_.signal(SIGTERM);
    ASSERT_EQ(d_.wait_exit(), 0) << d_.log();
    ASSERT_NE(gw("nft list ruleset").find("table inet trelk"), std::string::npos) << "the stop kept the rules";
    ASSERT_NE(gw("ip link show").find("trelk-ifb"), std::string::npos) << "the stop kept the pipes";

    // Every packet so far had its class; from the remove on, none has one.
    EXPECT_EQ(unshaped(), 0u);
    auto [rc, out] = trelk::test::run(remove);
    EXPECT_EQ(rc, 0) << out;
    // The table itself is the platform's firewall, which stays as a stop without state leaves it:
    // the default rule 65535 and nothing else, no pipe, no queue, no client address; no other
    // table but the one of this test's.
    const std::string ipfw = trelk::test::bin_path("trelk-ipfw") + " --platform linux ";
    const std::string rules = sh_out(ipfw + "--list");
    EXPECT_TRUE(std::regex_match(rules, std::regex(R"(65535 \d+ \d+ set 31 allow ip from any to any\n)"))) << rules;
    EXPECT_EQ(sh_out(ipfw + "--list-pipes"), "");
    const std::string table = gw("nft list table inet trelk");
    EXPECT_EQ(table.find("10.77."), std::string::npos) << table;
    EXPECT_EQ(gw("nft list tables"), "table inet unshaped\ntable inet trelk\n");
    EXPECT_EQ(gw("ip link show").find("trelk-ifb"), std::string::npos) << gw("ip link show");
    for (const char* dev : {"lan0", "wan0"}) {
        EXPECT_EQ(gw(std::string("tc filter show dev ") + dev + " egress"), "") << dev;
        EXPECT_EQ(gw(std::string("tc filter show dev ") + dev + " ingress"), "") << dev;
        EXPECT_EQ(gw(std::string("tc class show dev ") + dev), "") << dev;
    }
    EXPECT_EQ(gw("tc qdisc show"), qdiscs_before_);
    struct stat st{};
    EXPECT_NE(stat((statedir_ + "/state.db").c_str(), &st), 0) << "the state is gone";
    for (const Client& c : kClients)
        EXPECT_EQ(sh(lab_->in("cl") + "ping -n -q -c 3 -i 0.2 -W 1 -I " + c.addr + " " + kServer), 0)
            << c.addr << ": nothing holds or drops";

    const size_t mark = d_.log_size();
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(c_.connect(d_.port()));
    EXPECT_EQ(c_.command("show"), "+OK\n#END#\n");
    EXPECT_NE(d_.log().substr(mark).find("Restored 0 clients from the state"), std::string::npos)
        << d_.log().substr(mark);
}

}  // namespace
