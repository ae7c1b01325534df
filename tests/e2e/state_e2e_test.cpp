// The daemon with trelk_statedir, as an operator runs it: the real trelk on a simulated host
// that trelk-sim serves (a kernel that outlives the daemon, as Linux's does), restarted by
// SIGKILL and SIGTERM, started on state files it must refuse, and cleaned up by --remove.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/served_host.h"
#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

class StateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.up());
        statedir_ = d_.dir().file("state");
        ASSERT_EQ(mkdir(statedir_.c_str(), 0700), 0);
        d_.set("trelk_platform", "sim:" + host_.socket());
        d_.set("trelk_statedir", statedir_);
        d_.set("trelk_account_period", "1");
    }

    // A client line's field (0-based) of client `id` in a show or info reply; -1 when absent.
    static long long field(const std::string& reply, int id, int index) {
        size_t at = 0;
        const std::string head = std::to_string(id) + "|";
        while ((at = reply.find(head, at)) != std::string::npos) {
            if (at == 0 || reply[at - 1] == '\n') {
                std::string line = reply.substr(at, reply.find('\n', at) - at);
                size_t p = 0;
                for (int i = 0; i < index; ++i) p = line.find('|', p) + 1;
                return std::stoll(line.substr(p, line.find('|', p) - p));
            }
            at += head.size();
        }
        return -1;
    }
    // The client lines of a reply without the totals and the activity time: what a restart keeps.
    static std::string without_totals(const std::string& reply) {
        std::string out;
        size_t p = 0;
        while (p < reply.size()) {
            size_t e = reply.find('\n', p);
            std::string line = reply.substr(p, e - p);
            std::vector<std::string> f;
            for (size_t s = 0, b; (b = line.find('|', s)) != std::string::npos || s <= line.size(); s = b + 1) {
                f.push_back(line.substr(s, b == std::string::npos ? std::string::npos : b - s));
                if (b == std::string::npos) break;
            }
            if (f.size() == 15) {
                f[9] = f[10] = f[14] = "";
                for (const auto& x : f) out += x + "|";
                out += "\n";
            }
            p = e == std::string::npos ? reply.size() : e + 1;
        }
        return out;
    }
    void inject(const std::string& src, const std::string& dst, int bytes) {
        auto [rc, out] = host_.sim("inject --src " + src + " --dst " + dst + " --bytes " + std::to_string(bytes));
        ASSERT_EQ(rc, 0) << out;
    }
    std::string kernel() { return host_.ipfw("--list").second + host_.ipfw("--list-pipes").second; }
    void wait_pass(size_t from) { ASSERT_TRUE(d_.wait_log("Accounting pass over", kWait, from)); }

    ServedHost host_;
    Daemon d_;
    std::string statedir_;
};

const char* const CLIENTS[] = {
    "add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4",  // own pipes
    "add 8 u8 10.0.0.6 4 2 256 256 0 1 0 0 0",        // two sharing a queue
    "add 9 u9 10.0.0.7 4 2 256 256 0 1 0 0 0",
};

// kill -9 with totals not yet handed over, traffic while no daemon runs, then a start: the table
// comes back as it was, the kernel's objects are adopted untouched, and the following infos
// hand every byte over exactly once.
TEST_F(StateE2E, KillNineLosesNoByteAndNoClient) {
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    for (const char* line : CLIENTS) ASSERT_EQ(c.command(line), "+OK\n#END#\n") << line;
    inject("10.0.0.5", "192.0.2.1", 1000);
    inject("192.0.2.1", "10.0.0.6", 300);
    size_t mark = d_.log_size();
    wait_pass(mark);
    wait_pass(d_.log_size());  // a whole pass after the traffic
    const std::string before = c.command("show");
    ASSERT_EQ(field(before, 7, 9), 1000) << before;
    const std::string pipes_before = host_.ipfw("--list-pipes").second;
    c.close();

    d_.signal(SIGKILL);
    ASSERT_TRUE(d_.wait_exit().has_value());
    inject("10.0.0.5", "192.0.2.1", 500);  // counted by the kernel while no daemon runs
    // Both infos below run before any pass: the bytes of the start's readout stand alone.
    d_.set("trelk_account_period", "3600");
    ASSERT_TRUE(d_.start()) << d_.log();
    EXPECT_TRUE(d_.wait_log("Restored 3 clients from the state (the kernel's objects adopted; ")) << d_.log();

    Client c2;
    ASSERT_TRUE(c2.connect(d_.port()));
    const std::string after = c2.command("show");
    EXPECT_EQ(without_totals(after), without_totals(before));
    const std::string info = c2.command("info");
    EXPECT_EQ(field(info, 7, 9), 1500) << info;
    EXPECT_EQ(field(info, 8, 10), 300) << info;
    const std::string again = c2.command("info");
    EXPECT_EQ(field(again, 7, 9), 0) << again;
    EXPECT_EQ(field(again, 8, 10), 0) << again;
    // The pipes and queues the kernel kept are the ones it has now.
    EXPECT_EQ(host_.ipfw("--list-pipes").second, pipes_before);
}

// SIGTERM with state leaves the kernel shaping: the rules stay, and the next start restores.
TEST_F(StateE2E, StopLeavesTheKernelAndTheStartAdoptsIt) {
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    for (const char* line : CLIENTS) ASSERT_EQ(c.command(line), "+OK\n#END#\n") << line;
    ASSERT_EQ(c.command("del 9 4"), "+OK\n#END#\n");
    ASSERT_EQ(c.command("mod 7 3 5 1 1024 4096"), "+OK\n#END#\n");
    const std::string show = c.command("show");
    c.close();
    const std::string kernel_before = kernel();
    d_.stop();
    EXPECT_EQ(kernel(), kernel_before) << "the stop left the kernel as it was";
    // What a change the process did not live to write leaves behind (a mod's new rule and pipe)
    // goes at the start; the site's own pipes beyond the clients' numbering stay.
    for (const char* line : {"ipfw add 120 set 2 pipe 20 ip from 10.0.0.5 to any", "ipfw pipe 20 config bw 64Kbit/s",
                             "ipfw pipe 60000 config bw 64Kbit/s"}) {
        auto [rc, out] = host_.ipfw("'" + std::string(line) + "'");
        ASSERT_EQ(rc, 0) << line << ": " << out;
    }
    const std::string site = host_.ipfw("--list-pipes").second;
    ASSERT_NE(site.find("pipe 20 config"), std::string::npos) << site;
    ASSERT_TRUE(d_.start()) << d_.log();
    EXPECT_TRUE(d_.wait_log("Restored 2 clients from the state")) << d_.log();
    const std::string pipes = host_.ipfw("--list-pipes").second;
    EXPECT_EQ(pipes.find("pipe 20 config"), std::string::npos) << pipes;
    EXPECT_NE(pipes.find("pipe 60000 config"), std::string::npos) << pipes;
    ASSERT_EQ(host_.ipfw("'ipfw pipe 60000 delete'").first, 0);
    Client c2;
    ASSERT_TRUE(c2.connect(d_.port()));
    EXPECT_EQ(without_totals(c2.command("show")), without_totals(show));
    EXPECT_EQ(kernel(), kernel_before);
}

// A state the daemon cannot use ends the start before anything in the kernel changes, names
// the file, and is left as it was; trelk -t says the same.
TEST_F(StateE2E, BadStateEndsTheStartAndChangesNothing) {
    ASSERT_TRUE(d_.start()) << d_.log();
    {
        Client c;
        ASSERT_TRUE(c.connect(d_.port()));
        ASSERT_EQ(c.command(CLIENTS[0]), "+OK\n#END#\n");
    }
    d_.stop();
    const std::string db = statedir_ + "/state.db";
    struct Case {
        const char* name;
        std::string spoil;  // a shell command that spoils the state
        std::string said;  // what the refusal says
    };
    const Case cases[] = {
        {"not a database", "printf 'not a database at all, not even close to one........' > " + db,
         "state.db: file is not a database"},
        {"another schema version", "sqlite3 " + db + " 'PRAGMA user_version = 9'",
         "state.db: schema version 9, this trelk reads version 2"},
        {"no directory", "rm -rf " + statedir_, "state directory " + statedir_ + ": No such file or directory"},
    };
    const std::string kernel_before = kernel();
    ASSERT_NE(kernel_before.find("10.0.0.5"), std::string::npos);
    // The stop closed the database: the whole state is in its one file.
    struct stat st{};
    ASSERT_NE(stat((db + "-wal").c_str(), &st), 0) << "a stop leaves no write-ahead log behind";
    const std::string good = read_file(db);
    ASSERT_FALSE(good.empty());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(mkdir(statedir_.c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_TRUE(write_file(db, good));
        auto [rc, out] = run(k.spoil + " 2>&1");
        ASSERT_EQ(rc, 0) << out;
        const std::string bytes = read_file(db);
        EXPECT_FALSE(d_.start());
        EXPECT_EQ(d_.wait_exit(), std::optional<int>(1));
        EXPECT_NE(d_.log().find(k.said), std::string::npos) << d_.log();
        EXPECT_EQ(kernel(), kernel_before);
        EXPECT_EQ(read_file(db), bytes) << "the state file was changed";
        auto [trc, tout] = run(bin_path("trelk") + " -t -f " + d_.conf_path() + " 2>&1");
        EXPECT_EQ(trc, 1) << tout;
        EXPECT_NE(tout.find(k.said), std::string::npos) << tout;
    }
}

// trelk --remove takes away what a stop with state left: rules, pipes, queues and the state.
TEST_F(StateE2E, RemoveTakesAwayWhatAStopLeft) {
    ASSERT_TRUE(d_.start()) << d_.log();
    {
        Client c;
        ASSERT_TRUE(c.connect(d_.port()));
        for (const char* line : CLIENTS) ASSERT_EQ(c.command(line), "+OK\n#END#\n") << line;
    }
    auto [busy, busy_out] = run(bin_path("trelk") + " --remove -f " + d_.conf_path() + " 2>&1");
    EXPECT_EQ(busy, 1) << "refused while the daemon runs: " << busy_out;
    d_.stop();
    ASSERT_NE(kernel().find("10.0.0.6"), std::string::npos);
    auto [rc, out] = run(bin_path("trelk") + " --remove -f " + d_.conf_path() + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(host_.ipfw("--list").second, "65535 0 0 set 31 allow ip from any to any\n");
    EXPECT_EQ(host_.ipfw("--list-pipes").second, "");
    struct stat st{};
    EXPECT_NE(stat((statedir_ + "/state.db").c_str(), &st), 0);
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    EXPECT_EQ(c.command("sh curclients"), "+OK\n0\n#END#\n");
}

}  // namespace

namespace {

// Rules taken away behind the daemon's back (one rule, the whole set, every rule) are put back
// by the next pass, each with a WRN naming its client, and count again; with or without state.
TEST_F(StateE2E, APassPutsBackRulesTakenBehindItsBack) {
    d_.unset("trelk_statedir");
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    for (const char* line : CLIENTS) ASSERT_EQ(c.command(line), "+OK\n#END#\n") << line;
    const std::string rules = host_.ipfw("--list").second;
    struct Case {
        const char* line;
        int gone;  // rules of the daemon's clients the line takes away
    };
    const Case cases[] = {{"ipfw delete 101", 1}, {"ipfw delete set 2", 6}, {"ipfw -q -f flush", 6}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        const size_t warned = d_.count_log("was gone from the kernel; it is put back.");
        auto [rc, out] = host_.ipfw("'" + std::string(k.line) + "'");
        ASSERT_EQ(rc, 0) << out;
        ASSERT_NE(host_.ipfw("--list").second, rules);
        const size_t mark = d_.log_size();
        wait_pass(mark);
        EXPECT_EQ(d_.count_log("was gone from the kernel; it is put back."), warned + k.gone);
        EXPECT_EQ(host_.ipfw("--list").second, rules) << "every rule back, in its place";
    }
    EXPECT_NE(d_.log().find("Rule 101 (download) of client 7 product 3 (10.0.0.5) was gone"), std::string::npos);
    // The same for the shaping: a pipe gone or at another rate, and the shared queue's pipes and
    // queues, are configured again as the table plans them.
    const std::string pipes = host_.ipfw("--list-pipes").second;
    const Case shaping[] = {{"ipfw pipe 1 delete", 1}, {"ipfw pipe 2 config bw 1Kbit/s", 1}, {"ipfw pipe flush", 3}};
    for (const Case& k : shaping) {
        SCOPED_TRACE(k.line);
        const size_t warned = d_.count_log("; it is configured again");
        auto [rc, out] = host_.ipfw("'" + std::string(k.line) + "'");
        ASSERT_EQ(rc, 0) << out;
        ASSERT_NE(host_.ipfw("--list-pipes").second, pipes);
        wait_pass(d_.log_size());
        EXPECT_EQ(d_.count_log("; it is configured again"), warned + k.gone) << d_.log();
        EXPECT_EQ(host_.ipfw("--list-pipes").second, pipes) << "every pipe and queue back, at its rate";
    }
    EXPECT_NE(d_.log().find("Pipe 2 (download) of client 7 product 3 (10.0.0.5) was at 1 Kbit/s in the kernel; it is "
                            "configured again at 2048 Kbit/s."),
              std::string::npos);
    // And they count: bytes after the repair reach the totals.
    c.command("info");
    inject("10.0.0.5", "192.0.2.1", 400);
    wait_pass(d_.log_size());
    wait_pass(d_.log_size());
    EXPECT_EQ(field(c.command("info"), 7, 9), 400);
}

}  // namespace

namespace {

// The state on a file system that fills up while clients are added: an add whose record cannot
// be written is refused and leaves nothing in the kernel, every "+OK" survives a restart, and
// once there is room again adds succeed. Needs a small tmpfs of its own (root); skipped without.
TEST_F(StateE2E, AFullDiskRefusesTrulyAndRecovers) {
    const std::string mnt = d_.dir().file("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (run("mount -t tmpfs -o size=256k tmpfs " + mnt + " 2>&1").first != 0) GTEST_SKIP() << "no tmpfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { run("umount -l " + at + " 2>&1"); }
    } unmount{mnt};
    const std::string dir = mnt + "/state";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    d_.set("trelk_statedir", dir);
    d_.set("trelk_maxusers", "2000");
    d_.set("trelk_firstqueue", "5000");
    ASSERT_TRUE(d_.start()) << d_.log();
    // What is left of the file system after the state is made: a little room (dd stops, and
    // fails, when the file system is full).
    run("dd if=/dev/zero of=" + mnt + "/filler bs=1k count=1000 2>/dev/null; sync");
    struct stat filled{};
    ASSERT_EQ(stat((mnt + "/filler").c_str(), &filled), 0);
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    std::vector<int> ok, refused;
    for (int i = 1; i <= 1500 && refused.size() < 5; ++i) {
        const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const std::string r =
            c.command("add " + std::to_string(i) + " user" + std::to_string(i) + " " + ip + " 1 1 64 64 0 1 0 0 0");
        (r == "+OK\n#END#\n" ? ok : refused).push_back(i);
    }
    ASSERT_FALSE(refused.empty()) << "the file system never filled up";
    EXPECT_NE(d_.log().find("refused: the state could not be written."), std::string::npos);
    const std::string kernel_full = kernel();
    for (int i : refused) {
        const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        EXPECT_EQ(kernel_full.find(" " + ip + " "), std::string::npos) << "a refused add left rules: " << ip;
        EXPECT_EQ(kernel_full.find(" " + ip + "\n"), std::string::npos) << "a refused add left rules: " << ip;
    }
    // Room again: the next add is taken, and a restart keeps every client that was answered +OK.
    ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
    const int next = 1600;
    EXPECT_EQ(c.command("add " + std::to_string(next) + " late 10.9.9.9 1 1 64 64 0 1 0 0 0"), "+OK\n#END#\n");
    ok.push_back(next);
    c.close();
    d_.signal(SIGKILL);
    ASSERT_TRUE(d_.wait_exit().has_value());
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c2;
    ASSERT_TRUE(c2.connect(d_.port()));
    EXPECT_EQ(c2.command("sh curclients"), "+OK\n" + std::to_string(ok.size()) + "\n#END#\n");
    const std::string show = c2.command("show");
    for (int i : ok) EXPECT_NE(field(show, i, 0), -1) << "client " << i << " was answered +OK and is gone";
    for (int i : refused) EXPECT_EQ(field(show, i, 0), -1) << "client " << i << " was refused and is there";
    c2.close();
    d_.stop();
}

}  // namespace
