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

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/linux/traffic_lab.h"

using linuxtest::kLabClients;
using linuxtest::kServer;
using linuxtest::LabClient;
using linuxtest::sh;
using linuxtest::sh_out;
using namespace std::chrono_literals;

namespace {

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

class RestartWithState : public linuxtest::TrafficLab {
protected:
    void configure() override {
        statedir_ = d_.dir().file("state");
        ASSERT_EQ(mkdir(statedir_.c_str(), 0700), 0);
        d_.set("trelk_statedir", statedir_);
        d_.set("trelk_maxusers", "128");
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
    // Clients beyond the six, each with pipes of its own (1 Mbit/s each way) and a reference
    // counter of what it sends, and during the runs a UDP upload of its own at 300 Kbit/s.
    void add_extra(int n) {
        std::string up = "table ip ref2 {", down = "table ip ref2 {", up_rules, down_rules;
        for (int i = 0; i < n; ++i) {
            const std::string addr = extra_addr(i), id = std::to_string(100 + i);
            ASSERT_EQ(sh("ip -n " + lab_->ns("cl") + " addr replace " + addr + "/24 dev eth0"), 0);
            up += " counter c" + id + " {};";
            down += " counter c" + id + " {};";
            up_rules += " ip saddr " + addr + " counter name c" + id + ";";
            down_rules += " ip daddr " + addr + " counter name c" + id + ";";
            ASSERT_TRUE(linuxtest::reply_ok(c_.command("add " + id + " x" + id + " " + addr + " 6 1 1000 1000 0 0 0 0 0")))
                << id << "\n" << d_.log();
        }
        up += " chain out { type filter hook output priority 0;" + up_rules + " }; }";
        down += " chain out { type filter hook output priority 0;" + down_rules + " }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + up + "' | " + lab_->in("cl") + "nft -f -"), 0) << up;
        ASSERT_EQ(sh("printf '%s\\n' '" + down + "' | " + lab_->in("srv") + "nft -f -"), 0) << down;
        extra_ = n;
    }
    static std::string extra_addr(int i) { return "10.77.1." + std::to_string(16 + i); }

    void restart_under_traffic(const std::function<void()>& restart) {
        // The extra clients' uploads, each with a one-off server of its own; every process bounded.
        std::vector<std::thread> uploads;
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{uploads};
        for (int i = 0; i < extra_; ++i) {
            const std::string port = std::to_string(7000 + i);
            sh(lab_->in("srv") + "timeout 40 iperf3 -s -1 -p " + port + " >/dev/null 2>&1 &");
        }
        for (int i = 0; i < extra_; ++i)
            uploads.emplace_back([this, i] {
                const std::string port = std::to_string(7000 + i);
                for (int k = 0; k < 100; ++k) {
                    if (sh_out(lab_->in("srv") + "ss -Hltn sport = :" + port).find("LISTEN") != std::string::npos) break;
                    usleep(20000);
                }
                sh(lab_->in("cl") + "timeout 30 iperf3 -u -b 300K -c " + kServer + " -p " + port + " -B " +
                   extra_addr(i) + " -t 8");
            });
        const std::vector<linuxtest::Transfer> runs = run_all(8, 2s, [&] {
            // Some of the totals are handed over before the restart, the rest after it.
            collect();
            EXPECT_EQ(unshaped(), 0u) << "before the restart";
            // Out of the way of an accounting pass: the next one is a second off.
            ASSERT_TRUE(d_.wait_log("Accounting pass over", trelk::test::kWait, d_.log_size())) << d_.log();
            std::this_thread::sleep_for(200ms);
            const size_t mark = d_.log_size();
            restart();
            ASSERT_TRUE(d_.running()) << d_.log();
            const std::string log = d_.log().substr(mark);
            const std::string restored = "Restored " + std::to_string(std::size(kLabClients) + extra_) +
                                         " clients from the state (the kernel's objects adopted; ";
            EXPECT_NE(log.find(restored), std::string::npos) << log;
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
        });
        at_their_rates(runs, "across the restart");
        const auto ref = settle();
        for (const LabClient& c : kLabClients) {
            EXPECT_GT(ref.at(c.id)[0] + ref.at(c.id)[1], 1000000u) << c.addr;
            EXPECT_EQ(handed_[c.id][0], ref.at(c.id)[0]) << c.addr << ": upload, info against the bytes the client sent";
            EXPECT_EQ(handed_[c.id][1], ref.at(c.id)[1])
                << c.addr << ": download, info against the bytes the server sent the client";
        }
        for (auto& t : uploads) t.join();
        for (int i = 0; i < extra_; ++i) {
            const std::string id = std::to_string(100 + i);
            const uint64_t sent = counter("cl", "ip ref2 c" + id, "bytes");
            EXPECT_GT(sent, 100000u) << extra_addr(i) << ": its upload ran";
            EXPECT_EQ(handed_[id][0], sent) << extra_addr(i) << ": upload, info against the bytes the client sent";
            EXPECT_EQ(handed_[id][1], counter("srv", "ip ref2 c" + id, "bytes")) << extra_addr(i) << ": download";
        }
        EXPECT_EQ(unshaped(), 0u) << "packets of a client left the gateway unshaped";
        EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
    }

    // kill -9, a second without a daemon, a start: the kernel's objects stay the same throughout
    // and shape every client.
    void kill_nine_and_start() {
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
    }

    std::string statedir_;
    int extra_ = 0;
};

// kill -9 under traffic, with totals not yet handed over (in the state since the last info, and in
// the kernel's counters since the last pass), and a start while the runs go on.
TEST_F(RestartWithState, KillNineUnderTrafficHandsEveryByteOverOnce) {
    restart_under_traffic([&] { kill_nine_and_start(); });
}

// The same with a hundred clients: the six runs and 94 UDP uploads of clients with pipes of their
// own, every one handed over to the byte across the kill.
TEST_F(RestartWithState, KillNineWithAHundredClientsUnderTraffic) {
    ASSERT_NO_FATAL_FAILURE(add_extra(94));
    restart_under_traffic([&] { kill_nine_and_start(); });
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

// A state the start cannot trust (not a database, of another schema version, in a directory that is
// gone or cannot be written) ends the start before anything in the kernel changes: the rules, IFB
// devices and classes that a stop left keep shaping and counting every client, and the file stays
// byte for byte.
TEST_F(RestartWithState, BadStateEndsTheStartAndTheKernelShapesOn) {
    for (const LabClient& c : kLabClients)
        ASSERT_TRUE(ping(c)) << c.addr;
    c_.close();
    d_.signal(SIGTERM);
    ASSERT_EQ(d_.wait_exit(), 0) << d_.log();
    const KernelObjects before = kernel();
    ASSERT_FALSE(before.rules.empty());
    const std::string db = statedir_ + "/state.db";
    const std::string good = trelk::test::read_file(db);
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        std::string spoil, said, mend;
    };
    const Case cases[] = {
        {"not a database", "printf 'not a database at all, not even close to one........' > " + db,
         "state.db: file is not a database", ""},
        {"another schema version", "sqlite3 " + db + " 'PRAGMA user_version = 9'",
         "state.db: schema version 9, this trelk reads version 2", ""},
        {"a directory that cannot be written", "mount --bind " + statedir_ + " " + statedir_ + " && mount -o remount,bind,ro " + statedir_,
         "state directory " + statedir_ + ": Read-only file system", "umount " + statedir_},
        {"no directory", "rm -rf " + statedir_, "state directory " + statedir_ + ": No such file or directory",
         "mkdir -p " + statedir_},
    };
    // The read-only mount goes whatever happens (a no-op when there is none).
    struct Unmount {
        std::string at;
        ~Unmount() { trelk::test::run("umount " + at + " 2>&1"); }
    } unmount{statedir_};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(trelk::test::write_file(db, good));
        auto [rc, out] = trelk::test::run(k.spoil + " 2>&1");
        ASSERT_EQ(rc, 0) << k.spoil << ": " << out;
        const std::string bytes = trelk::test::read_file(db);
        EXPECT_FALSE(d_.start());
        EXPECT_EQ(d_.wait_exit(), std::optional<int>(1));
        EXPECT_NE(d_.log().find(k.said), std::string::npos) << d_.log();
        EXPECT_EQ(trelk::test::read_file(db), bytes) << "the state file was changed";
        for (const LabClient& c : kLabClients)
            EXPECT_TRUE(ping(c)) << c.addr;
        same_objects(before, k.name);
        EXPECT_EQ(unshaped(), 0u) << "packets of a client left the gateway unshaped";
        if (!k.mend.empty()) ASSERT_EQ(sh(k.mend), 0) << k.mend;
    }
    // With the good state back the start adopts what the kernel kept.
    ASSERT_TRUE(trelk::test::write_file(db, good));
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(c_.connect(d_.port()));
    EXPECT_EQ(linuxtest::client_lines(c_.command("show")).size(), std::size(kLabClients));
    same_objects(before, "after the good start");
}

// The state on a small file system that fills up while clients are added, on the running kernel:
// an add whose record cannot be written is refused and leaves no rule behind, every "+OK" survives
// a kill -9 and a start, and once there is room again adds are taken.
class FullDisk : public RestartWithState {
protected:
    void configure() override {
        const std::string mnt = d_.dir().file("small");
        ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
        ASSERT_EQ(trelk::test::run("mount -t tmpfs -o size=256k tmpfs " + mnt + " 2>&1").first, 0);
        mnt_ = mnt;
        statedir_ = mnt + "/state";
        ASSERT_EQ(mkdir(statedir_.c_str(), 0700), 0);
        d_.set("trelk_statedir", statedir_);
        d_.set("trelk_maxusers", "2000");
        d_.set("trelk_firstqueue", "5000");
    }
    void TearDown() override {
        RestartWithState::TearDown();
        if (!mnt_.empty()) trelk::test::run("umount -l " + mnt_ + " 2>&1");
    }
    // The rules of the daemon's set that name addr, as trelk-ipfw lists them.
    std::string rules_of(const std::string& addr) const {
        std::istringstream in(sh_out(trelk::test::bin_path("trelk-ipfw") + " --platform linux --list"));
        std::string out;
        for (std::string l; std::getline(in, l);)
            if ((l + " ").find(" " + addr + " ") != std::string::npos) out += l + "\n";
        return out;
    }
    std::string mnt_;
};

TEST_F(FullDisk, RefusesTrulyAndRecovers) {
    // What is left of the file system after the state is made: a little room (dd stops, and fails,
    // when the file system is full; then 48 KiB are given back).
    trelk::test::run("dd if=/dev/zero of=" + mnt_ + "/filler bs=1k count=1000 2>/dev/null; sync");
    ASSERT_EQ(trelk::test::run("truncate -s -48K " + mnt_ + "/filler 2>&1").first, 0);
    std::vector<int> ok, refused;
    auto addr = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
    for (int i = 1; i <= 1500 && refused.size() < 5; ++i) {
        const std::string r = c_.command("add " + std::to_string(1000 + i) + " u" + std::to_string(i) + " " +
                                         addr(i) + " 1 1 64 64 0 0 0 0 0");
        (linuxtest::reply_ok(r) ? ok : refused).push_back(i);
    }
    ASSERT_FALSE(refused.empty()) << "the file system never filled up";
    ASSERT_FALSE(ok.empty()) << "no room at all was left";
    EXPECT_NE(d_.log().find("refused: the state could not be written."), std::string::npos);
    for (int i : refused) EXPECT_EQ(rules_of(addr(i)), "") << "a refused add left rules";
    ASSERT_NE(rules_of(addr(ok.back())), "");
    // The clients of before shape on meanwhile.
    for (const LabClient& c : kLabClients)
        EXPECT_TRUE(ping(c)) << c.addr;
    EXPECT_EQ(unshaped(), 0u);
    // Room again: the next add is taken, and a kill -9 and a start keep every client answered +OK.
    ASSERT_EQ(unlink((mnt_ + "/filler").c_str()), 0);
    EXPECT_TRUE(linuxtest::reply_ok(c_.command("add 2999 late 10.9.9.9 1 1 64 64 0 0 0 0 0"))) << d_.log();
    c_.close();
    d_.signal(SIGKILL);
    ASSERT_EQ(d_.wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(c_.connect(d_.port()));
    const auto lines = linuxtest::client_lines(c_.command("show"));
    EXPECT_EQ(lines.size(), std::size(kLabClients) + ok.size() + 1);
    for (int i : ok) EXPECT_EQ(lines.count(std::to_string(1000 + i)), 1u) << "client " << 1000 + i << " was answered +OK";
    for (int i : refused) {
        EXPECT_EQ(lines.count(std::to_string(1000 + i)), 0u) << "client " << 1000 + i << " was refused";
        EXPECT_EQ(rules_of(addr(i)), "") << "a refused client's rules after the start";
    }
    EXPECT_EQ(lines.count("2999"), 1u);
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
    for (const LabClient& c : kLabClients)
        EXPECT_TRUE(ping(c, 3)) << c.addr;
    c_.close();
    d_.signal(SIGTERM);
    ASSERT_EQ(d_.wait_exit(), 0) << d_.log();
    ASSERT_NE(gw("nft list ruleset").find("table inet trelk"), std::string::npos) << "the stop kept the rules";
    ASSERT_NE(gw("ip link show").find("trelk-ifb"), std::string::npos) << "the stop kept the pipes";

    // Every packet so far had its class; from the remove on, none has one.
    EXPECT_EQ(unshaped(), 0u);
    auto [rc, out] = trelk::test::run(remove);
    EXPECT_EQ(rc, 0) << out;
    // Nothing of the table is left either (it held nothing but the default rule): no other table
    // but the one of this test's, and no pin.
    EXPECT_EQ(gw("nft list tables"), "table inet unshaped\n");
    EXPECT_EQ(gw("ip -4 neigh show").find("proto 203"), std::string::npos) << gw("ip -4 neigh show");
    EXPECT_EQ(gw("ip link show").find("trelk-ifb"), std::string::npos) << gw("ip link show");
    for (const char* dev : {"lan0", "wan0"}) {
        EXPECT_EQ(gw(std::string("tc filter show dev ") + dev + " egress"), "") << dev;
        EXPECT_EQ(gw(std::string("tc filter show dev ") + dev + " ingress"), "") << dev;
        EXPECT_EQ(gw(std::string("tc class show dev ") + dev), "") << dev;
    }
    EXPECT_EQ(gw("tc qdisc show"), qdiscs_before_);
    struct stat st{};
    EXPECT_NE(stat((statedir_ + "/state.db").c_str(), &st), 0) << "the state is gone";
    for (const LabClient& c : kLabClients)
        EXPECT_TRUE(ping(c, 3))
            << c.addr << ": nothing holds or drops";

    const size_t mark = d_.log_size();
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(c_.connect(d_.port()));
    EXPECT_EQ(c_.command("show"), "+OK\n#END#\n");
    EXPECT_NE(d_.log().substr(mark).find("Restored 0 clients from the state"), std::string::npos)
        << d_.log().substr(mark);
}

}  // namespace
