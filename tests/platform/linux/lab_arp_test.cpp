// Static ARP in the lab (scripts/lab under a private prefix): the gateway namespace's neighbour
// table, with clients that really talk to the gateway, so the entries to be pinned are the ones
// the gateway's kernel learnt itself.
//
// Two ways in. The client table, the accounting pass and the ARP manager of this build, run in
// this process inside the gateway namespace on the Linux neighbour table (the kernel channel is
// the in-process simulated one: the firewall lines are not what is under test here). And the
// real daemon, started by "make lab-run" as a person starts it with "make lab", driven with
// trelkctl, with the two lines the target prints run as they stand. A daemon that refuses
// trelk_platform "linux" has that part skipped, saying so.
//
// Each test makes its own lab, and a guardian process removes it when the test ends or this
// process dies, whatever happened.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arp/arp.h"
#include "core/conf.h"
#include "core/log.h"
#include "platform/linux/neighbours.h"
#include "registry/robot.h"
#include "registry/usertable.h"
#include "tests/platform/linux/lab.h"
#include "tests/platform/linux/neigh_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trelk_test.h"

using namespace trelk;

using linuxtest::sh;
using linuxtest::sh_out;
using namespace std::chrono_literals;

namespace {

const std::string kSource = TRELK_SOURCE_DIR;
const std::string kLab = kSource + "/scripts/lab";

std::vector<std::string> g_errors;
void sink(int type, const char* msg) {
    if (type == LOG_TYPE_ERR) g_errors.push_back(msg);
}

using linuxtest::InNamespace;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return f();
}

class Lab : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        prefix_ = "tarp" + std::to_string(getpid()) + "x" + std::to_string(n++);
        setenv("TRELK_LAB_PREFIX", prefix_.c_str(), 1);
        // A daemon whose make is killed becomes this process's child, to be collected.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        lab_.emplace(prefix_, kLab);
        ASSERT_TRUE(lab_->ok()) << lab_->why();
        cl_mac_ = linuxtest::dev_mac("eth0", "ip netns exec " + ns("cl") + " ");
        ASSERT_FALSE(cl_mac_.empty());
    }
    void TearDown() override {
        stop_make();
        lab_.reset();
        EXPECT_EQ(sh("ip netns list | grep -q '^" + prefix_ + "-'"), 1) << "namespaces left behind";
        unsetenv("TRELK_LAB_PREFIX");
    }

    std::string ns(const std::string& role) const { return prefix_ + "-" + role; }
    // The gateway's entry for one address, as "ip neigh" shows it ("" when none).
    std::string gw_neigh(const std::string& addr) const {
        std::string s = sh_out("ip -n " + ns("gw") + " -4 neigh show " + addr);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    std::string pinned(const std::string& addr) const {
        return addr + " dev lan0 lladdr " + cl_mac_ + " PERMANENT proto 203";
    }
    bool learnt(const std::string& addr) const {
        std::string s = gw_neigh(addr);
        return s.find("lladdr " + cl_mac_) != std::string::npos && s.find("PERMANENT") == std::string::npos;
    }
    // A client address talks to the gateway, which learns it.
    void client_pings_gateway(const std::string& from) {
        ASSERT_EQ(sh("ip netns exec " + ns("cl") + " ping -n -q -c 1 -W 2 -I " + from + " 10.77.1.1"), 0)
            << from;
    }
    void plant_leftovers() {
        // What a daemon that ended without its del left (its pins, which bear trelk's mark), and
        // what an administrator made.
        const std::string n = "ip -n " + ns("gw") + " neigh add ";
        ASSERT_EQ(sh(n + "10.77.1.14 lladdr 02:00:5e:77:00:14 dev lan0 nud permanent protocol 203"), 0);
        ASSERT_EQ(sh(n + "10.77.2.8 lladdr 02:00:5e:77:00:08 dev wan0 nud permanent protocol 203"), 0);
        ASSERT_EQ(sh(n + "10.77.1.13 lladdr 02:00:5e:77:00:13 dev lan0 nud permanent"), 0);
        ASSERT_EQ(sh(n + "proxy 10.77.1.50 dev lan0"), 0);
        ASSERT_EQ(sh(n + "10.77.2.9 lladdr 02:00:5e:77:00:09 dev wan0 nud stale"), 0);
    }
    std::string gw_entries() const {
        return sh_out("ip -n " + ns("gw") + " -4 neigh show; ip -n " + ns("gw") + " -4 neigh show proxy");
    }
    // No entry of trelk's is left, and the administrator's are as they were planted (a learnt one
    // in whatever state the kernel moved it to).
    bool gw_holds_only_the_hosts_entries() const {
        const std::string all = sh_out("ip -n " + ns("gw") + " -4 neigh show");
        return all.find("proto 203") == std::string::npos &&
               gw_neigh("10.77.1.13") == "10.77.1.13 dev lan0 lladdr 02:00:5e:77:00:13 PERMANENT" &&
               sh_out("ip -n " + ns("gw") + " -4 neigh show proxy") == "10.77.1.50 dev lan0 proxy \n" &&
               gw_neigh("10.77.2.9").rfind("10.77.2.9 dev wan0 lladdr 02:00:5e:77:00:09 ", 0) == 0;
    }

    // "make lab-run" in the background, in a process group of its own; its output in a file.
    void start_make(const std::string& conf) {
        make_out_ = dir_.file("make.out");
        make_ = fork();
        ASSERT_GE(make_, 0);
        if (make_ == 0) {
            setpgid(0, 0);
            int out = open(make_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            if (chdir(kSource.c_str()) != 0) _exit(126);
            std::string build = std::string("BUILD=") + TRELK_BIN_DIR;
            std::string lab_conf = "LAB_CONF=" + conf;
            execlp("make", "make", "-s", "--no-print-directory", "lab-run", build.c_str(), lab_conf.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(make_, make_);
    }
    bool make_running() {
        if (make_ <= 0) return false;
        int st = 0;
        pid_t r = waitpid(make_, &st, WNOHANG);
        if (r == 0) return true;
        make_ = -1;
        return false;
    }
    void stop_make(int sig = SIGTERM) {
        if (make_ <= 0) return;
        kill(-make_, sig);
        waitpid(make_, nullptr, 0);
        make_ = -1;
        // The daemon outlived make by a moment; as the subreaper this process collects it, so
        // that its PID no longer answers when the next start checks the PID file.
        std::string text = trelk::test::read_file(dir_.file("trelk.pid"));
        pid_t daemon = static_cast<pid_t>(std::atoi(text.c_str()));
        if (daemon > 0) waitpid(daemon, nullptr, 0);
    }
    std::string make_output() const { return trelk::test::read_file(make_out_); }
    // The daemon of make lab-run answers on 127.0.0.1:9876 of the gateway namespace, or it has
    // ended (false).
    bool daemon_ready() {
        InNamespace in(ns("gw"));
        return eventually([&] {
                   if (!make_running()) return true;
                   trelk::test::Client c;
                   return c.connect(9876) && c.command("ping") == "+OK\npong\n#END#\n";
               }) &&
               make_running();
    }
    // The lab configuration as make lab uses it, with its PID file moved into this test's
    // directory and passes every second.
    std::string lab_conf() {
        std::ifstream in(kSource + "/examples/lab.conf");
        std::ostringstream out;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("trelk_pidfile", 0) == 0) l = "trelk_pidfile = \"" + dir_.file("trelk.pid") + "\"";
            if (l.rfind("trelk_account_period", 0) == 0) l = "trelk_account_period = \"1\"";
            out << l << "\n";
        }
        std::string path = dir_.file("lab.conf");
        EXPECT_TRUE(trelk::test::write_file(path, out.str()));
        return path;
    }
    // A line the target printed, after "what: ", without its trailing remark.
    std::string printed(const std::string& what) const {
        std::istringstream in(make_output());
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(what + ": ", 0) != 0) continue;
            l = l.substr(what.size() + 2);
            size_t remark = l.find("    (");
            return remark == std::string::npos ? l : l.substr(0, remark);
        }
        return "";
    }
    std::pair<int, std::string> trelkctl(const std::string& command) {
        return trelk::test::run("ip netns exec " + ns("gw") + " " + trelk::test::bin_path("trelkctl") + " " +
                                command);
    }

    std::string prefix_;
    std::string cl_mac_;
    std::optional<linuxtest::LabUp> lab_;  // whatever becomes of this process, the lab goes
    pid_t make_ = -1;
    std::string make_out_;
    trelk::test::TempDir dir_;
};

// The client table of this build on the gateway's own neighbour table: pinned at add when the
// gateway knows the client, by the first pass after the client's first packet otherwise,
// unpinned at del; the start-up flush clears what a previous run left.
TEST_F(Lab, TheClientTablePinsOnTheGatewaysNeighbourTable) {
    plant_leftovers();
    InNamespace in(ns("gw"));
    ASSERT_TRUE(in.ok());
    std::string err;
    auto table = linux_neighbour_table(&err);
    ASSERT_NE(table, nullptr) << err;
    // The ARP manager on this table, its complaints kept, until the test ends however it ends.
    struct Using {
        explicit Using(NeighbourTable* t) {
            arp_set_table(t);
            log_set_syslog(false);
            log_set_sink(sink);
            g_errors.clear();
            ::testing::internal::CaptureStderr();
        }
        ~Using() {
            if (!taken) ::testing::internal::GetCapturedStderr();
            log_set_sink(nullptr);
            arp_set_table(nullptr);
        }
        std::string err() {
            taken = true;
            return ::testing::internal::GetCapturedStderr();
        }
        bool taken = false;
    } using_table(table.get());

    EXPECT_EQ(arp_flush(), 0);
    EXPECT_TRUE(gw_holds_only_the_hosts_entries()) << gw_entries();

    Settings s;  // the defaults, with static ARP
    s.cfgMaxUsers = 8;
    s.cfgStaticArp = 1;
    SettingsCell settings(s);
    // The table goes before the ARP manager lets go of the gateway's neighbour table.
    auto clients = std::make_unique<ClientTable>(settings);
    ASSERT_EQ(clients->create_user_table(1), 1);

    client_pings_gateway("10.77.1.10");
    ASSERT_TRUE(learnt("10.77.1.10")) << gw_neigh("10.77.1.10");
    ASSERT_EQ(clients->ut_add(1, "one", "10.77.1.10", 3, 1, 512, 2048, 0, 1, 0, 0, 0), 1);
    EXPECT_EQ(gw_neigh("10.77.1.10"), pinned("10.77.1.10"));
    utableuser u{};
    ASSERT_TRUE(clients->lookup(1, 3, &u));
    EXPECT_EQ(std::string(u.mac_addr), cl_mac_);

    // Not heard of yet: nothing to pin until the pass after its first packet.
    ASSERT_EQ(clients->ut_add(2, "two", "10.77.1.11", 3, 1, 512, 2048, 0, 1, 0, 0, 0), 1);
    EXPECT_EQ(gw_neigh("10.77.1.11"), "");
    ASSERT_TRUE(clients->lookup(2, 3, &u));
    EXPECT_STREQ(u.mac_addr, UT_NO_MAC);
    client_pings_gateway("10.77.1.11");
    ASSERT_TRUE(learnt("10.77.1.11")) << gw_neigh("10.77.1.11");
    ut_account(*clients);
    EXPECT_EQ(gw_neigh("10.77.1.11"), pinned("10.77.1.11"));
    ASSERT_TRUE(clients->lookup(2, 3, &u));
    EXPECT_EQ(std::string(u.mac_addr), cl_mac_);

    ASSERT_EQ(clients->ut_del(1, 3), 1);
    ASSERT_EQ(clients->ut_del(2, 3), 1);
    EXPECT_EQ(gw_neigh("10.77.1.10"), "");
    EXPECT_EQ(gw_neigh("10.77.1.11"), "");
    // The client's next packet: learnt afresh, not pinned.
    client_pings_gateway("10.77.1.10");
    EXPECT_TRUE(learnt("10.77.1.10")) << gw_neigh("10.77.1.10");

    // A run that ended with a client still pinned: the next start-up flush clears it.
    ASSERT_EQ(clients->ut_add(1, "one", "10.77.1.10", 3, 1, 512, 2048, 0, 1, 0, 0, 0), 1);
    EXPECT_EQ(gw_neigh("10.77.1.10"), pinned("10.77.1.10"));
    clients.reset();
    EXPECT_EQ(gw_neigh("10.77.1.10"), pinned("10.77.1.10")) << "the table's end unpins nothing";
    EXPECT_EQ(arp_flush(), 0);
    EXPECT_TRUE(gw_holds_only_the_hosts_entries()) << gw_entries();

    EXPECT_EQ(using_table.err(), "");
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
}

// The daemon as make lab starts it, driven with trelkctl and the lines the target prints.
TEST_F(Lab, MakeLabRunsTheDaemonThatPinsOnTheGateway) {
    plant_leftovers();
    start_make(lab_conf());
    if (!daemon_ready()) {
        const std::string out = make_output();
        if (out.find("trelk: linux: ") != std::string::npos)
            GTEST_SKIP() << "the daemon refuses trelk_platform \"linux\" on this build: "
                         << out.substr(out.find("trelk: linux: "));
        FAIL() << "the daemon of make lab-run did not come up:\n" << out;
    }
    // The start-up flush took what the previous run left.
    EXPECT_TRUE(gw_holds_only_the_hosts_entries()) << gw_entries();

    // The two lines, as a person would paste them.
    const std::string traffic = printed("traffic"), clients = printed("clients");
    ASSERT_NE(traffic, "") << make_output();
    ASSERT_NE(clients, "") << make_output();
    auto [prc, pout] = trelk::test::run("cd " + kSource + " && " + traffic);
    EXPECT_EQ(prc, 0) << traffic << "\n" << pout;
    ASSERT_TRUE(learnt("10.77.1.10")) << gw_neigh("10.77.1.10");
    auto [arc, aout] = trelk::test::run("cd " + kSource + " && " + clients);
    EXPECT_EQ(arc, 0) << clients << "\n" << aout;
    EXPECT_EQ(gw_neigh("10.77.1.10"), pinned("10.77.1.10"));

    auto [rc2, out2] = trelkctl("add 2 two 10.77.1.11 3 1 512 2048 0 1 0 0 0");
    EXPECT_EQ(rc2, 0) << out2;
    EXPECT_EQ(gw_neigh("10.77.1.11"), "");
    client_pings_gateway("10.77.1.11");
    EXPECT_TRUE(eventually([&] { return gw_neigh("10.77.1.11") == pinned("10.77.1.11"); }))
        << gw_neigh("10.77.1.11");

    EXPECT_EQ(trelkctl("del 1 3").first, 0);
    EXPECT_EQ(trelkctl("del 2 3").first, 0);
    EXPECT_EQ(gw_neigh("10.77.1.10"), "");
    EXPECT_EQ(gw_neigh("10.77.1.11"), "");

    // Killed with a client pinned; the next start clears the pin.
    EXPECT_EQ(trelkctl("add 1 one 10.77.1.10 3 1 512 2048 0 1 0 0 0").first, 0);
    client_pings_gateway("10.77.1.10");
    EXPECT_TRUE(eventually([&] { return gw_neigh("10.77.1.10") == pinned("10.77.1.10"); }));
    stop_make(SIGKILL);
    EXPECT_EQ(gw_neigh("10.77.1.10"), pinned("10.77.1.10"));
    start_make(lab_conf());
    ASSERT_TRUE(daemon_ready()) << make_output();
    EXPECT_TRUE(gw_holds_only_the_hosts_entries()) << gw_entries();
    EXPECT_EQ(make_output().find("[ERR]"), std::string::npos) << make_output();

    // A stop that takes the rules away (no state here) takes the pins with them.
    client_pings_gateway("10.77.1.10");
    EXPECT_EQ(trelkctl("add 1 one 10.77.1.10 3 1 512 2048 0 1 0 0 0").first, 0);
    EXPECT_EQ(gw_neigh("10.77.1.10"), pinned("10.77.1.10"));
    stop_make(SIGTERM);
    EXPECT_EQ(gw_neigh("10.77.1.10"), "");
    EXPECT_TRUE(gw_holds_only_the_hosts_entries()) << gw_entries();
}

}  // namespace
