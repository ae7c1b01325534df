// The client registry end to end: the real daemon on a served simulated host, driven by
// trelkctl and raw control sessions; the kernel is read back through trelk-sim and the firewall
// lines through the daemon's log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trelk_test.h"

using namespace trelk::test;
using nlohmann::json;

namespace {

const std::string kOk = "+OK\n#END#\n";
const std::string kRefused = "-ERR\n#END#\n";

std::string quote(const std::string& s) { return "'" + s + "'"; }

class Registry : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(d_.log().find("AddressSanitizer"), std::string::npos) << d_.log();
        EXPECT_EQ(d_.log().find("runtime error"), std::string::npos);
    }

    void start() {
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
    }

    // trelkctl with one command; its exit status.
    int ctl(const std::string& command) {
        auto [rc, out] = run(bin_path("trelkctl") + " -p " + std::to_string(d_.port()) + " " + command);
        return rc;
    }

    std::pair<int, std::string> sim(const std::string& args) {
        return run(bin_path("trelk-sim") + " --socket " + quote(d_.host_socket()) + " " + args);
    }

    json state() {
        auto [rc, out] = sim("state");
        EXPECT_EQ(rc, 0) << out;
        return json::parse(out);
    }
    std::vector<int> numbers(const char* what, const char* key, int set = -1) {
        std::vector<int> out;
        const json st = state();
        for (const auto& r : st[what]) {
            if (set >= 0 && r["set"].get<int>() != set) continue;
            out.push_back(r[key].get<int>());
        }
        return out;
    }
    std::vector<int> rules() { return numbers("rules", "rulenum", 2); }
    std::vector<int> pipes() { return numbers("pipes", "pipe_nr"); }
    std::vector<int> queues() { return numbers("queues", "fs_nr"); }

    void inject(const std::string& src, const std::string& dst, int bytes, int count = 1) {
        auto [rc, out] = sim("inject --src " + src + " --dst " + dst + " --bytes " + std::to_string(bytes) +
                             " --count " + std::to_string(count));
        ASSERT_EQ(rc, 0) << out;
    }

    // The firewall lines logged from byte offset from on, in order.
    std::vector<std::string> fw_lines(size_t from = 0) {
        std::vector<std::string> out;
        std::istringstream in(d_.log().substr(from));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("[FW] ", 0) == 0) out.push_back(l.substr(5));
        return out;
    }

    // Changes the accounting period by a reload and waits until it is in force and no pass is
    // under way, so traffic injected next is counted by a later pass as a whole.
    void set_period(int seconds) {
        d_.set("trelk_account_period", std::to_string(seconds));
        ASSERT_TRUE(d_.write_config());
        size_t from = d_.log_size();
        d_.hup();
        ASSERT_TRUE(d_.wait_log("trelk_account_period=" + std::to_string(seconds), kWait, from));
        std::this_thread::sleep_for(1500ms);
    }

    // Waits for a pass to end, so that the next one is a period away.
    void after_pass() {
        size_t from = d_.log_size();
        ASSERT_TRUE(d_.wait_log(kPassEnd, kWait, from)) << d_.log().substr(from);
    }
    // Waits until a whole pass has run after now.
    void whole_pass() {
        after_pass();
        after_pass();
    }
    static constexpr const char* kPassEnd = "[DEBUG] Accounting pass over ";

    // Plants a refusal of the next call of a kernel option.
    void refuse(const std::string& option, int count = 1) {
        auto [rc, out] = sim("fault refuse " + option + " " + std::to_string(count));
        ASSERT_EQ(rc, 0) << out;
    }

    // The table, the rules, pipes and queues as they stand.
    std::string world() {
        const json st = state();
        return c_.command("show") + st["rules"].dump() + st["pipes"].dump() + st["queues"].dump();
    }

    // The sum of the upload and download totals of the client lines of a report.
    static uint64_t bytes_of(const std::string& reply) {
        uint64_t sum = 0;
        for (const auto& f : client_lines(reply))
            if (f.size() >= 11) sum += std::stoull(f[9]) + std::stoull(f[10]);
        return sum;
    }

    // Parses an info/show reply into its client lines' fields.
    static std::vector<std::vector<std::string>> client_lines(const std::string& reply) {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(reply);
        for (std::string l; std::getline(in, l);) {
            if (l == "+OK" || l == "#END#") continue;
            std::vector<std::string> f;
            std::istringstream fs(l);
            for (std::string w; std::getline(fs, w, '|');) f.push_back(w);
            out.push_back(f);
        }
        return out;
    }

    Daemon d_;
    Client c_;
};

TEST_F(Registry, AddModDelIssueTheDocumentedLines) {
    start();
    size_t from = d_.log_size();
    EXPECT_EQ(ctl("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), 0);
    EXPECT_EQ(ctl("add 8 user08 10.0.0.6 3 4 1024 4096 0 1 12 1 4"), 0);
    const std::vector<std::string> added = {
        "ipfw -q pipe 1 config bw 512Kbit/s",
        "ipfw -q pipe 2 config bw 2048Kbit/s",
        "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
        "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
        "ipfw -q pipe 1001 config bw 1024Kbps queue 16Kbytes",
        "ipfw -q pipe 1002 config bw 4096Kbps queue 16Kbytes",
        "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes",
        "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes",
        "ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.6 to any",
        "ipfw -q add 103 set 2 queue 1002 ip from any to 10.0.0.6",
    };
    EXPECT_EQ(fw_lines(from), added);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(pipes(), (std::vector<int>{1, 2, 1001, 1002}));
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002}));

    from = d_.log_size();
    EXPECT_EQ(ctl("mod 7 3 5 1 256 1024"), 0);
    EXPECT_EQ(fw_lines(from), (std::vector<std::string>{
                                  "ipfw -q pipe 5 config bw 256Kbit/s",
                                  "ipfw -q pipe 6 config bw 1024Kbit/s",
                                  "ipfw -q add 104 set 2 pipe 5 ip from 10.0.0.5 to any",
                                  "ipfw -q add 105 set 2 pipe 6 ip from any to 10.0.0.5",
                                  "ipfw delete 100 101",
                                  "ipfw pipe delete 1",
                                  "ipfw pipe delete 2",
                              }));
    from = d_.log_size();
    EXPECT_EQ(ctl("del 8 3"), 0);
    EXPECT_EQ(ctl("del 7 5"), 0);
    EXPECT_EQ(fw_lines(from), (std::vector<std::string>{
                                  "ipfw delete 102 103",
                                  "ipfw -q pipe delete 1001",
                                  "ipfw -q pipe delete 1002",
                                  "ipfw -q queue delete 1001",
                                  "ipfw -q queue delete 1002",
                                  "ipfw delete 104 105",
                                  "ipfw pipe delete 5",
                                  "ipfw pipe delete 6",
                              }));
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pipes().empty());
    EXPECT_TRUE(queues().empty());
    EXPECT_EQ(ctl("del 7 5"), 1);
}

TEST_F(Registry, AcceptancesAndRefusals) {
    d_.set("trelk_maxusers", "3");
    start();
    const std::string long_login(100, 'a');
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"add 7 user07 10.0.0.5 1 1 512 2048 0 1 0 0 0", kOk},
        {"add 9 other 10.0.0.5 2 1 512 2048 0 1 0 0 0", kRefused},   // address taken
        {"add 7 user07 10.0.0.6 1 1 512 2048 0 1 0 0 0", kRefused},  // pair present, login 1
        {"add 0 zero 10.0.0.7 1 1 512 2048 0 1 0 0 0", kRefused},    // client id 0
        {"add 8 " + long_login + " 10.0.0.8 1 1 512 2048 0 1 0 0 0", kRefused},
        {"add 7 user07 10.0.0.6 1 1 512 2048 0 0 0 0 0", kOk},       // pair present, login 0
        {"add 7 user07 10.0.0.9 2 1 512 2048 0 1 0 0 0", kOk},       // other product
        {"add 10 full 10.0.0.10 1 1 512 2048 0 1 0 0 0", kRefused},  // table full
        {"del 7 9", kRefused},
        {"mod 7 9 1 1 1 1", kRefused},
        {"show 7 9", kRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(c_.command(c.line), c.reply) << c.line;
    EXPECT_EQ(c_.command("show curclients"), "+OK\n3\n#END#\n");
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(c_.command("del 7 1"), kOk);
    EXPECT_EQ(c_.command("show curclients"), "+OK\n1\n#END#\n");
    EXPECT_EQ(rules(), (std::vector<int>{104, 105}));
}

TEST_F(Registry, QueuesOpenAndCloseWithTheirClients) {
    d_.set("trelk_maxusers", "20");
    start();
    for (int i = 1; i <= 3; ++i) {
        std::string line = "add " + std::to_string(i) + " user" + std::to_string(i) + " 10.0.1." +
                           std::to_string(i) + " 1 2 1024 4096 0 1 0 0 0";
        ASSERT_EQ(c_.command(line), kOk);
    }
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002, 1003, 1004}));
    // Client 3 alone in 1003; client 4 of the key takes the free place there.
    ASSERT_EQ(c_.command("add 4 user4 10.0.1.4 1 2 1024 4096 0 1 0 0 0"), kOk);
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002, 1003, 1004}));
    ASSERT_EQ(c_.command("del 1 1"), kOk);
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002, 1003, 1004}));
    ASSERT_EQ(c_.command("del 2 1"), kOk);
    EXPECT_EQ(queues(), (std::vector<int>{1003, 1004}));
    EXPECT_EQ(pipes(), (std::vector<int>{1003, 1004}));
    std::string stats = c_.command("show statistics");
    EXPECT_EQ(stats.rfind(
                  "+OK\nNumber of group: 1\tNumber of queues: 1\t Number of clients: 2\nMax groups: 20\t Max "
                  "queues: 10\t MaxClients: 20\nUptime:",
                  0),
              0u)
        << stats;
}

TEST_F(Registry, ReportsByteForByte) {
    start();
    EXPECT_EQ(c_.command("show"), "+OK\n#END#\n");
    EXPECT_EQ(c_.command("info"), "+OK\n#END#\n");
    ASSERT_EQ(c_.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    std::string show = c_.command("sh");
    auto lines = client_lines(show);
    ASSERT_EQ(lines.size(), 1u) << show;
    const std::string prefix = "+OK\n7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|12|1|4|";
    EXPECT_EQ(show.rfind(prefix, 0), 0u) << show;
    EXPECT_EQ(c_.command("show 7 3"), show);
    ASSERT_EQ(sim("arp add 10.0.0.5 00:11:22:33:44:55").first, 0);
    EXPECT_EQ(c_.command("show 7 3"), "+OK\n7|user07|10.0.0.5|00:11:22:33:44:55|3|512|2048|0|1|0|0|12|1|4|" +
                                          lines[0][14] + "\n#END#\n");
    EXPECT_EQ(c_.command("show config"), "+OK\ntrelk_port=" + std::to_string(d_.port()) +
                                             "\ntrelk_maxusers=64\ntrelk_mode=2\ntrelk_staticarp=0\n#END#\n");
    EXPECT_EQ(c_.command("sh curclients"), "+OK\n1\n#END#\n");
    EXPECT_EQ(c_.command("sh maxclients"), "+OK\n64\n#END#\n");
    std::string stats = c_.command("sh stats");
    EXPECT_EQ(stats.rfind(
                  "+OK\nNumber of group: 0\tNumber of queues: 0\t Number of clients: 1\nMax groups: 20\t Max "
                  "queues: 10\t MaxClients: 64\nUptime:0d:0h:0m:",
                  0),
              0u)
        << stats;
}

TEST_F(Registry, TotalsGrowWithTrafficAndAreHandedOverOnce) {
    d_.set("trelk_account_period", "1");
    start();
    ASSERT_EQ(c_.command("add 1 aa 10.0.0.1 1 1 512 2048 0 1 0 0 0"), kOk);
    ASSERT_EQ(c_.command("add 2 bb 10.0.0.2 1 4 512 2048 0 1 0 0 0"), kOk);
    after_pass();
    inject("10.0.0.1", "192.0.2.1", 100, 3);
    inject("192.0.2.1", "10.0.0.1", 1000, 2);
    inject("10.0.0.2", "192.0.2.1", 70);
    after_pass();
    inject("10.0.0.1", "192.0.2.1", 5);
    after_pass();
    auto lines = client_lines(c_.command("show"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][9], "305");
    EXPECT_EQ(lines[0][10], "2000");
    EXPECT_EQ(lines[1][9], "70");
    // show leaves the totals; info hands them over and starts new ones.
    lines = client_lines(c_.command("info"));
    EXPECT_EQ(lines[0][9], "305");
    EXPECT_EQ(lines[0][10], "2000");
    lines = client_lines(c_.command("info"));
    EXPECT_EQ(lines[0][9], "0");
    EXPECT_EQ(lines[1][9], "0");
    after_pass();
    inject("192.0.2.1", "10.0.0.2", 40);
    after_pass();
    lines = client_lines(c_.command("inf"));
    EXPECT_EQ(lines[1][10], "40");
    EXPECT_EQ(lines[0][9], "0");
}

TEST_F(Registry, RulesRemovedBehindTheDaemonKeepTheTotals) {
    d_.set("trelk_account_period", "1");
    start();
    ASSERT_EQ(c_.command("add 1 aa 10.0.0.1 1 1 512 2048 0 1 0 0 0"), kOk);
    ASSERT_EQ(c_.command("add 2 bb 10.0.0.2 1 1 512 2048 0 1 0 0 0"), kOk);
    after_pass();
    inject("10.0.0.1", "192.0.2.1", 100);
    after_pass();
    auto [rc, out] =
        run(bin_path("trelk-ipfw") + " --platform sim:" + d_.host_socket() + " 'ipfw delete 100 101'");
    ASSERT_EQ(rc, 0) << out;
    inject("10.0.0.2", "192.0.2.1", 60);
    size_t from = d_.log_size();
    whole_pass();
    EXPECT_TRUE(d_.running());
    // The rules that are not there counted nothing; the pass has nothing to refuse.
    std::string log = d_.log().substr(from);
    EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
    auto lines = client_lines(c_.command("info"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][9], "100");
    EXPECT_EQ(lines[1][9], "60");
}

TEST_F(Registry, ReloadGrowsTheTables) {
    d_.set("trelk_maxusers", "10");
    start();
    ASSERT_EQ(c_.command("add 1 aa 10.0.0.1 1 2 512 2048 0 1 0 0 0"), kOk);
    ASSERT_EQ(c_.command("add 2 bb 10.0.0.2 1 1 512 2048 0 1 0 0 0"), kOk);
    std::string before = c_.command("show");
    d_.set("trelk_maxusers", "300");
    ASSERT_TRUE(d_.write_config());
    size_t from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("SIGHUP received", kWait, from));
    ASSERT_TRUE(d_.wait_ready());
    Client c2;
    ASSERT_TRUE(c2.connect(d_.port()));
    EXPECT_EQ(c2.command("show maxclients"), "+OK\n300\n#END#\n");
    EXPECT_EQ(c2.command("show"), before);
    std::string stats = c2.command("show statistics");
    // 10 clients gave 5 groups of 5 queues, 300 give 75 of 56.
    EXPECT_NE(
        stats.find("Number of group: 1\tNumber of queues: 1\t Number of clients: 2\nMax groups: 75\t Max "
                   "queues: 56\t MaxClients: 300\n"),
        std::string::npos)
        << stats;
    for (int i = 3; i <= 200; ++i) {
        std::string line = "add " + std::to_string(i) + " u" + std::to_string(i) + " 10.0." +
                           std::to_string(i / 200) + "." + std::to_string(i % 200 + 10) +
                           " 1 1 512 2048 0 1 0 0 0";
        ASSERT_EQ(c2.command(line), kOk) << line;
    }
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002}));
    d_.set("trelk_maxusers", "50");
    ASSERT_TRUE(d_.write_config());
    from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("Decreasing trelk_maxusers option on the fly is not supported.", kWait, from));
    EXPECT_EQ(c2.command("sh maxclients"), "+OK\n300\n#END#\n");
    EXPECT_EQ(c2.command("sh curclients"), "+OK\n200\n#END#\n");
}

TEST_F(Registry, SeveralFrontEndsWhileThePassRuns) {
    d_.set("trelk_account_period", "1");
    d_.set("trelk_maxusers", "400");
    start();
    constexpr int kFrontEnds = 4;
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int f = 0; f < kFrontEnds; ++f) {
        threads.emplace_back([&, f] {
            Client c;
            if (!c.connect(d_.port())) {
                failures++;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                int id = f * 100 + i + 1;
                std::string line = "add " + std::to_string(id) + " u" + std::to_string(id) + " 10.0." +
                                   std::to_string(f + 1) + "." + std::to_string(i + 1) + " " +
                                   std::to_string(f + 1) + " " + std::to_string(i % 2 ? 1 : 4) +
                                   " 512 2048 0 1 0 0 0";
                if (c.command(line) != kOk) failures++;
                if (i % 10 == 9 && c.command("info").rfind("+OK\n", 0) != 0) failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(c_.command("sh curclients"), "+OK\n160\n#END#\n");
    // With the pass held off, traffic for every client, then every total handed over at once.
    set_period(1000);
    ASSERT_EQ(c_.command("info").rfind("+OK\n", 0), 0u);
    for (int f = 0; f < kFrontEnds; ++f)
        for (int i = 0; i < kEach; i += 8)
            inject("10.0." + std::to_string(f + 1) + "." + std::to_string(i + 1), "192.0.2.1", 10);
    // Passes again, while several front ends collect the totals at the same time.
    set_period(1);
    std::atomic<uint64_t> total{0};
    threads.clear();
    for (int f = 0; f < kFrontEnds; ++f) {
        threads.emplace_back([&] {
            Client c;
            if (!c.connect(d_.port())) return;
            for (int k = 0; k < 15; ++k) {
                std::string r = c.command("info");
                for (const auto& l : client_lines(r)) total += std::stoull(l[9]);
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    for (auto& t : threads) t.join();
    // One more whole pass, then the last handover.
    whole_pass();
    for (const auto& l : client_lines(c_.command("info"))) total += std::stoull(l[9]);
    EXPECT_EQ(total.load(), static_cast<uint64_t>(kFrontEnds * 5 * 10));
    EXPECT_TRUE(d_.running());
}

// The kernel refuses one call of the pass: the bytes reach info once, neither twice (a refused
// zero after the read) nor never (a refused read before the zero).
class RefusedPass : public Registry, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedPass, NeitherLosesNorRepeatsBytes) {
    d_.set("trelk_account_period", "1");
    start();
    ASSERT_EQ(c_.command("add 1 aa 10.0.0.1 1 1 512 2048 0 1 0 0 0"), kOk);
    ASSERT_EQ(c_.command("add 2 bb 10.0.0.2 1 4 512 2048 0 1 0 0 0"), kOk);
    after_pass();
    inject("10.0.0.1", "192.0.2.1", 100);
    inject("192.0.2.1", "10.0.0.2", 300);
    refuse(GetParam());
    whole_pass();
    whole_pass();
    auto lines = client_lines(c_.command("info"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][9], "100");
    EXPECT_EQ(lines[1][10], "300");
    EXPECT_EQ(bytes_of(c_.command("info")), 0u);
    EXPECT_TRUE(state()["faults"].empty()) << "the refusal was met";
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedPass,
                         ::testing::Values("IP_FW_ZERO", "IP_FW_GET", "IP_FW_GET_ZERO_RANGE"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A line the kernel refuses makes add, mod and del answer -ERR and leave the table and the kernel
// as they were; the ERR entry names the line.
struct AtomicCase {
    const char* name;
    std::vector<std::string> setup;
    const char* option;  // refused once
    std::string command;
    std::string line;  // the line the ERR entry names
};

class RefusedLine : public Registry, public ::testing::WithParamInterface<AtomicCase> {};

TEST_P(RefusedLine, LeavesTheTableAndTheKernelAsTheyWere) {
    const AtomicCase& c = GetParam();
    start();
    for (const auto& l : c.setup) ASSERT_EQ(c_.command(l), kOk) << l;
    const std::string before = world();
    refuse(c.option);
    size_t from = d_.log_size();
    EXPECT_EQ(c_.command(c.command), kRefused);
    EXPECT_EQ(world(), before);
    ASSERT_TRUE(d_.wait_log(" refused: a firewall line was refused.\n", kWait, from))
        << d_.log().substr(from);
    const std::string log = d_.log().substr(from);
    EXPECT_NE(log.find("Firewall command failed (status "), std::string::npos) << log;
    EXPECT_NE(log.find("): " + c.line + "\n"), std::string::npos) << log;
    // Nothing was left behind: the command goes through once the kernel takes it.
    EXPECT_EQ(c_.command(c.command), kOk);
}

const std::string kAdd7 = "add 7 user07 10.0.0.5 1 1 512 2048 0 1 0 0 0";

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedLine,
    ::testing::Values(
        AtomicCase{
            "AddUploadRule", {}, "IP_FW_ADD", kAdd7, "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any"},
        AtomicCase{"AddNewSharedQueue",
                   {},
                   "IP_DUMMYNET_CONFIGURE",
                   "add 7 user07 10.0.0.5 1 4 512 2048 0 1 0 0 0",
                   "ipfw -q pipe 1001 config bw 512Kbps queue 16Kbytes"},
        AtomicCase{"ModOldRules", {kAdd7}, "IP_FW_DEL", "mod 7 1 2 1 256 256", "ipfw delete 100 101"},
        AtomicCase{"ModNewRule",
                   {kAdd7},
                   "IP_FW_ADD",
                   "mod 7 1 2 4 256 256",
                   "ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.5 to any"},
        AtomicCase{"DelRule", {kAdd7}, "IP_FW_DEL", "del 7 1", "ipfw delete 100 101"}),
    [](const ::testing::TestParamInfo<AtomicCase>& i) { return std::string(i.param.name); });

TEST_F(Registry, AClientWhoseRulesWentBehindTheDaemonsBackCanStillBeDeleted) {
    start();
    ASSERT_EQ(c_.command("add 7 user07 10.0.0.5 1 1 512 2048 0 1 0 0 0"), kOk);
    auto [rc, out] =
        run(bin_path("trelk-ipfw") + " --platform sim:" + d_.host_socket() + " 'ipfw delete 100 101'");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(c_.command("del 7 1"), kOk);
    EXPECT_EQ(c_.command("show curclients"), "+OK\n0\n#END#\n");
    EXPECT_TRUE(pipes().empty());
}

// The address as the firewall reads it: 01.2.3.4 is 1.2.3.4, so it is the same client address,
// and the lines carry the dotted quad; the reports show what the front end wrote.
TEST_F(Registry, AddressesAreComparedByValue) {
    start();
    size_t from = d_.log_size();
    ASSERT_EQ(c_.command("add 7 user07 01.2.3.4 1 1 512 2048 0 1 0 0 0"), kOk);
    EXPECT_EQ(c_.command("add 8 user08 1.2.3.4 1 1 512 2048 0 1 0 0 0"), kRefused);
    EXPECT_EQ(c_.command("add 9 user09 1.2.3.04 1 1 512 2048 0 1 0 0 0"), kRefused);
    // The log reaches the test through a pipe: wait for the last entry before reading it.
    ASSERT_TRUE(
        d_.wait_log("[INF] Add of client 9 product 1 refused: address 1.2.3.04 is in use.", kWait, from));
    auto lines = fw_lines(from);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "ipfw -q add 100 set 2 pipe 1 ip from 1.2.3.4 to any");
    EXPECT_EQ(lines[3], "ipfw -q add 101 set 2 pipe 2 ip from any to 1.2.3.4");
    EXPECT_EQ(client_lines(c_.command("show"))[0][2], "01.2.3.4");
    EXPECT_NE(d_.log().find("[INF] Add of client 8 product 1 refused: address 1.2.3.4 is in use.", from),
              std::string::npos);
}

// A front end that asks for reports and never reads them: once its socket buffers are full, its
// session waits on the socket. Meanwhile every other front end is served and the passes run; after
// the send time-out the stuck session is closed and logged, and every byte it was not handed whole
// reaches the next info.
TEST_F(Registry, AFrontEndThatReadsNothingHoldsUpNoOne) {
    constexpr int kClients = 400;
    d_.set("trelk_maxusers", "500");
    d_.set("trelk_account_period", "1");
    start();
    std::string adds;
    for (int i = 1; i <= kClients; ++i)
        adds += "add " + std::to_string(i) + " u" + std::to_string(i) + " 10.0." +
                std::to_string(i / 200 + 1) + "." + std::to_string(i % 200 + 1) + " 1 1 512 2048 0 1 0 0 0\n";
    ASSERT_TRUE(c_.send(adds));
    for (int i = 0; i < kClients; ++i) ASSERT_EQ(c_.reply(), kOk) << i;
    uint64_t injected = 0;
    for (int i = 1; i <= 50; ++i) {
        inject("10.0." + std::to_string(i / 200 + 1) + "." + std::to_string(i % 200 + 1), "192.0.2.1", i);
        injected += static_cast<uint64_t>(i);
    }
    whole_pass();

    // The stuck front end: a small receive buffer, many reports asked for, nothing read.
    int stuck = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stuck, 0);
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(d_.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string infos;
    for (int i = 0; i < 300; ++i) infos += "info\n";
    ASSERT_EQ(send(stuck, infos.data(), infos.size(), MSG_NOSIGNAL), static_cast<ssize_t>(infos.size()));
    // It is stuck once the daemon stops taking its commands.
    size_t seen = 0;
    for (int still = 0; still < 20;) {
        std::this_thread::sleep_for(100ms);
        size_t now = d_.count_log("[DEBUG] info\n");
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    ASSERT_LT(seen, 300u) << "the reports did not fill the socket buffers";
    const size_t stuck_at = d_.log_size();
    const std::string closed =
        "[ERR] Control session from 127.0.0.1 closed: it took no reply for 30 seconds.";

    EXPECT_EQ(c_.command("add 1000 late 10.0.9.1 1 1 512 2048 0 1 0 0 0"), kOk);
    EXPECT_EQ(c_.command("show 1000 1").rfind("+OK\n1000|late|10.0.9.1|", 0), 0u);
    EXPECT_EQ(c_.command("show").rfind("+OK\n", 0), 0u);
    whole_pass();
    EXPECT_EQ(d_.log().find(closed, stuck_at), std::string::npos) << "all of it while the session was stuck";

    ASSERT_TRUE(d_.wait_log(closed, 45s, stuck_at));
    // What reached the stuck front end whole, it was handed; the rest goes to the next info.
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{stuck, POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0) break;
        ssize_t n = recv(stuck, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(stuck);
    got.erase(got.rfind('\n') + 1);  // a line cut short was not handed over
    const uint64_t handed = bytes_of(got);
    EXPECT_EQ(handed + bytes_of(c_.command("info")), injected);
    EXPECT_TRUE(d_.running());
}

}  // namespace
