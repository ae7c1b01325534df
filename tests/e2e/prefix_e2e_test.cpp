// A dual-stack subscriber over the control port, as a front end sees it: the real trelk on a
// simulated host that trelk-sim serves, the prefix commands and their replies byte for byte,
// IPv4 and IPv6 traffic injected and handed over by the same info, and the prefixes kept across
// a reload, a restart and kill -9 with state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/prom_text.h"
#include "tests/support/served_host.h"
#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

const std::string kOk = "+OK\n#END#\n";
const std::string kRefused = "-ERR\n#END#\n";
const std::string kUnknown = "-ERR\nunkown command or bad syntax\n#END#\n";

class PrefixE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.up());
        statedir_ = d_.dir().file("state");
        ASSERT_EQ(mkdir(statedir_.c_str(), 0700), 0);
        d_.set("trelk_platform", "sim:" + host_.socket());
        d_.set("trelk_statedir", statedir_);
        d_.set("trelk_account_period", "3600");
    }
    void inject(const std::string& src, const std::string& dst, int bytes) {
        auto [rc, out] = host_.sim("inject --src " + src + " --dst " + dst + " --bytes " + std::to_string(bytes));
        ASSERT_EQ(rc, 0) << out;
    }
    // Field index (0-based) of client id's line in a show or info reply; -1 when absent.
    static long long field(const std::string& reply, int id, int index) {
        const std::string head = std::to_string(id) + "|";
        for (size_t at = 0; (at = reply.find(head, at)) != std::string::npos; at += head.size()) {
            if (at != 0 && reply[at - 1] != '\n') continue;
            const std::string line = reply.substr(at, reply.find('\n', at) - at);
            size_t p = 0;
            for (int i = 0; i < index; ++i) p = line.find('|', p) + 1;
            return std::stoll(line.substr(p, line.find('|', p) - p));
        }
        return -1;
    }
    std::string kernel() { return host_.ipfw("--list").second + host_.ipfw("--list-pipes").second; }

    ServedHost host_;
    Daemon d_;
    std::string statedir_;
};

TEST_F(PrefixE2E, TheCommandsAnswerAndShowStaysAsItWas) {
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    ASSERT_EQ(c.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    ASSERT_EQ(c.command("add 8 u8 10.0.0.6 4 2 256 256 0 1 0 0 0"), kOk);
    const std::string show = c.command("show");
    const std::string one = c.command("sh 7 3");
    const struct {
        const char* line;
        std::string reply;
    } cases[] = {
        {"sh prefixes", kOk},
        {"prefix 7 3 2001:DB8:7:0::/48", kOk},
        {"prefix 7 3 2001:db8:7::/48", kOk},  // attached already
        {"prefix 8 4 2001:db8:8::1", kOk},
        {"prefix 8 4 2001:db8:7:1::/64", kRefused},   // another client's
        {"prefix 8 4 2001:db8:7::1/48", kRefused},    // host bits
        {"prefix 8 4 10.0.0.9/32", kRefused},         // not IPv6
        {"prefix 9 4 2001:db8:9::/48", kRefused},     // no such record
        {"unprefix 8 4 2001:db8:9::/48", kRefused},   // not attached
        {"prefix 8 4", kUnknown},
        {"prefix 8 4 2001:db8:9::/48 x", kUnknown},
        {"prefix -8 4 2001:db8:9::/48", kUnknown},
        {"sh prefixes 99 1", kRefused},
        {"show prefixes", "+OK\n7|3|2001:db8:7::/48\n8|4|2001:db8:8::1/128\n#END#\n"},
        {"sh prefixes 8 4", "+OK\n8|4|2001:db8:8::1/128\n#END#\n"},
        {"sh prefixes 7 3", "+OK\n7|3|2001:db8:7::/48\n#END#\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.command(k.line), k.reply) << k.line;
    // Front ends split the client lines: they are what they were without prefixes.
    EXPECT_EQ(c.command("show"), show);
    EXPECT_EQ(c.command("sh 7 3"), one);
    // The refusals' reasons are in the log, one entry each.
    for (const char* why : {"Prefix of client 8 product 4 refused: 2001:db8:7:1::/64 overlaps prefix 2001:db8:7::/48 of client 7 product 3.",
                            "Prefix of client 9 product 4 refused: no such client.",
                            "Unprefix of client 8 product 4 refused: 2001:db8:9::/48 is not one of its prefixes.",
                            "Show prefixes of client 99 product 1 refused: no such client."})
        EXPECT_NE(d_.log().find(why), std::string::npos) << why;
    EXPECT_EQ(c.command("unprefix 8 4 2001:db8:8::1/128"), kOk);
    EXPECT_EQ(c.command("sh prefixes 8 4"), kOk);
    EXPECT_EQ(c.command("del 7 3"), kOk);
    EXPECT_EQ(c.command("sh prefixes"), kOk);
}

// One tariff for both families: the bytes of the address and of the prefixes reach the same
// totals, handed over once; a mod under IPv6 traffic loses nothing; unprefix stops the counting.
TEST_F(PrefixE2E, InfoHandsOverBothFamiliesOnce) {
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    ASSERT_EQ(c.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    ASSERT_EQ(c.command("prefix 7 3 2001:db8:7::/48"), kOk);
    inject("10.0.0.5", "192.0.2.1", 1000);
    inject("2001:db8:7::5", "2001:db8:ff::1", 300);
    inject("2001:db8:ff::1", "2001:db8:7:9::5", 4000);
    ASSERT_EQ(c.command("mod 7 3 4 2 256 1024"), kOk);  // no pass in between: the mod takes them
    inject("2001:db8:7::5", "2001:db8:ff::1", 20);
    inject("192.0.2.1", "10.0.0.5", 2);
    ASSERT_EQ(c.command("unprefix 7 4 2001:db8:7::/48"), kOk);
    inject("2001:db8:7::5", "2001:db8:ff::1", 50000);  // no longer the client's
    // No pass has run: the mod and the unprefix took what the rules they replaced had counted.
    const std::string info = c.command("info");
    EXPECT_EQ(field(info, 7, 9), 1320) << info;
    EXPECT_EQ(field(info, 7, 10), 4002) << info;
    const std::string again = c.command("info");
    EXPECT_EQ(field(again, 7, 9), 0) << again;
}

// Reload, SIGTERM and kill -9: the prefixes stay attached, and a start on a kernel that kept them
// adopts their rules as they are.
TEST_F(PrefixE2E, RestartsKeepThem) {
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    ASSERT_EQ(c.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    ASSERT_EQ(c.command("add 8 u8 10.0.0.6 4 2 256 256 0 1 0 0 0"), kOk);
    ASSERT_EQ(c.command("prefix 7 3 2001:db8:7::/48"), kOk);
    ASSERT_EQ(c.command("prefix 8 4 2001:db8:8::/56"), kOk);
    const std::string listed = c.command("sh prefixes");
    const std::string planned = kernel();
    const size_t from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("SIGHUP received - reloading configuration", kWait, from)) << d_.log();
    ASSERT_TRUE(d_.wait_log("[DEBUG] Settings:", kWait, from)) << d_.log();
    EXPECT_EQ(c.command("sh prefixes"), listed);
    EXPECT_EQ(kernel(), planned);
    c.close();
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        d_.signal(sig);
        ASSERT_TRUE(d_.wait_exit().has_value());
        inject("2001:db8:8::5", "2001:db8:ff::1", 70);  // counted while no daemon runs
        ASSERT_TRUE(d_.start()) << d_.log();
        Client c2;
        ASSERT_TRUE(c2.connect(d_.port()));
        EXPECT_EQ(c2.command("sh prefixes"), listed);
        EXPECT_EQ(kernel(), planned);
        const std::string info = c2.command("info");
        EXPECT_EQ(field(info, 8, 9), 70) << info;
        // The session's next reply comes after the info's totals are settled in the state: a kill
        // before then would hand them over again, which is the info's documented window.
        EXPECT_EQ(c2.command("ping"), "+OK\npong\n#END#\n");
    }
}

// The metrics: the prefixes are counted, and a client's byte counters carry both families.
TEST_F(PrefixE2E, MetricsCountPrefixesAndBothFamiliesBytes) {
    const int port = free_port();
    d_.set("trelk_metrics", "127.0.0.1:" + std::to_string(port));
    d_.set("trelk_metrics_clients", "yes");
    ASSERT_TRUE(d_.start()) << d_.log();
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    ASSERT_EQ(c.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    ASSERT_EQ(c.command("prefix 7 3 2001:db8:7::/48"), kOk);
    ASSERT_EQ(c.command("prefix 7 3 2001:db8:70::/48"), kOk);
    ASSERT_EQ(c.command("prefix 7 3 2001:db8:7:1::/64"), kRefused);
    inject("10.0.0.5", "192.0.2.1", 1000);
    inject("2001:db8:70::5", "2001:db8:ff::1", 300);
    ASSERT_EQ(c.command("unprefix 7 3 2001:db8:70::/48"), kOk);  // takes what the old rules counted
    auto [rc, body] = run("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/metrics");
    ASSERT_EQ(rc, 0) << body;
    PromText p;
    ASSERT_TRUE(p.parse(body)) << p.error() << "\n" << body;
    EXPECT_EQ(p.value("trelk_prefixes", {}).value_or(-1), 1);
    EXPECT_EQ(p.value("trelk_client_upload_bytes_total", {{"client", "7"}, {"product", "3"}}).value_or(-1), 1300);
    EXPECT_EQ(p.value("trelk_commands_total", {{"command", "prefix"}, {"result", "ok"}}).value_or(-1), 2);
    EXPECT_EQ(p.value("trelk_commands_total", {{"command", "prefix"}, {"result", "err"}}).value_or(-1), 1);
    EXPECT_EQ(p.value("trelk_commands_total", {{"command", "unprefix"}, {"result", "ok"}}).value_or(-1), 1);
}

}  // namespace
