// The listings through the real tools: trelk-ipfw --list and --list-pipes, trelk-sim show, on
// a host served by trelk-sim, with traffic passed through it so the counters move; their
// refusals; and a listing run again as command lines making the same rules.
#include "platform/records.h"
#include "tests/support/served_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

using namespace trelk;

using trelk::test::bin_path;
using trelk::test::run;
using trelk::test::ServedHost;

namespace {

// Lines that program the host the way the daemon does, and a few more.
const char* kLines[] = {
    "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
    "ipfw -q add 101 set 2 queue 1001 ip from any to 10.0.0.5",
    "ipfw add 200 set 5 deny log logamount 10 tcp from 10.0.0.0/8 1024-65535 to not me 22 in recv em0 "
    "keep-state",
    "ipfw -q pipe 1 config bw 512Kbit/s",
    "ipfw -q pipe 2 config bw 1000Kbps queue 16Kbytes",
    "ipfw -q queue 1001 config pipe 2 mask dst-ip 0xffffffff queue 16Kbytes",
};

std::string quoted(const char* const* lines, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string(" '") + lines[i] + "'";
    return s;
}

const char* kRules =
    "00100 2 1400 set 2 pipe 1 ip from 10.0.0.5 to any\n"
    "00101 1 100 set 2 queue 1001 ip from any to 10.0.0.5\n"
    "00200 0 0 set 5 deny log logamount 10 tcp from 10.0.0.0/8 1024-65535 to not me 22 in recv em0 "
    "keep-state\n"
    "65535 0 0 set 31 allow ip from any to any\n";

const char* kPipes =
    "pipe 1 config bw 512Kbit/s delay 0 queue 0\n"
    "pipe 2 config bw 1Mbit/s delay 0 queue 16Kbytes\n"
    "queue 1001 config pipe 2 weight 0 queue 16Kbytes mask dst-ip 0xffffffff\n";

class Listings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.up());
        auto [rc, out] = host.ipfw(quoted(kLines, std::size(kLines)));
        ASSERT_EQ(rc, 0) << host.err();
        ASSERT_EQ(host.sim("inject --src 10.0.0.5 --dst 192.0.2.1 --bytes 700 --count 2").second, "pipe 1\n");
        ASSERT_EQ(host.sim("inject --src 192.0.2.1 --dst 10.0.0.5").second, "queue 1001\n");
    }
    ServedHost host;
};

TEST_F(Listings, TrelkIpfwListsTheRulesWithTheirCounters) {
    struct {
        const char* args;
        std::string out;
    } cases[] = {
        {"--list", kRules},
        {"--list 100", "00100 2 1400 set 2 pipe 1 ip from 10.0.0.5 to any\n"},
        {"--list 101-65535", std::string(kRules).substr(std::string(kRules).find("00101"))},
        {"--list 300-400", ""},
    };
    for (const auto& c : cases) {
        auto [rc, out] = host.ipfw(c.args);
        EXPECT_EQ(rc, 0) << c.args << host.err();
        EXPECT_EQ(out, c.out) << c.args;
        EXPECT_EQ(host.err(), "");
    }
}

TEST_F(Listings, TrelkIpfwListsThePipesAndQueues) {
    auto [rc, out] = host.ipfw("--list-pipes");
    EXPECT_EQ(rc, 0) << host.err();
    EXPECT_EQ(out, kPipes);
    // Both at once: the rules first.
    auto [rc2, both] = host.ipfw("--list-pipes --list");
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(both, std::string(kRules) + kPipes);
}

TEST_F(Listings, TrelkSimShowPrintsTheSameRulesAndPipes) {
    auto [rc, out] = host.sim("show");
    EXPECT_EQ(rc, 0) << host.err();
    EXPECT_EQ(out, std::string(kRules) + kPipes);
    // The socket may also follow the command word, as for every trelk-sim command.
    auto [rc2, out2] = run(bin_path("trelk-sim") + " show --socket " + host.socket());
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(out2, out);
}

// Every listed rule and pipe, run again as a command line on an empty host, makes the same
// rules and pipes: the listing is what a person would type.
TEST_F(Listings, TheListingRunAgainMakesTheSameRulesAndPipes) {
    auto [rc, rules] = host.ipfw("--list");
    ASSERT_EQ(rc, 0);
    auto [rc2, pipes] = host.ipfw("--list-pipes");
    ASSERT_EQ(rc2, 0);
    std::string args;
    std::istringstream rl(rules), pl(pipes);
    for (std::string l; std::getline(rl, l);) {
        std::istringstream w(l);
        std::string num, pcnt, bcnt, rest;
        w >> num >> pcnt >> bcnt;
        std::getline(w, rest);
        if (num == "65535") continue;  // the default rule is the kernel's own
        args += " 'ipfw add " + num + rest + "'";
    }
    for (std::string l; std::getline(pl, l);) args += " 'ipfw " + l + "'";

    ServedHost again;
    ASSERT_TRUE(again.up());
    auto [rc3, out] = again.ipfw(args + " --list --list-pipes");
    EXPECT_EQ(rc3, 0) << again.err();
    std::string zeroed = std::string(kRules) + kPipes;
    for (const char* counted : {"00100 2 1400 ", "00101 1 100 "}) {
        std::string c = counted;
        zeroed.replace(zeroed.find(c), c.size(), c.substr(0, 6) + "0 0 ");
    }
    EXPECT_EQ(out, zeroed);
    // And byte for byte: the two hosts hold the same records, counters aside, and the same
    // pipes and queues.
    auto s1 = nlohmann::json::parse(host.sim("state").second);
    auto s2 = nlohmann::json::parse(again.sim("state").second);
    ASSERT_EQ(s1["rules"].size(), 4u);
    ASSERT_EQ(s2["rules"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        std::string r1 = s1["rules"][i]["record"], r2 = s2["rules"][i]["record"];
        // pcnt, bcnt and timestamp, in hex digits
        const size_t counters = 2 * IP_FW_OFF_PCNT, through = 2 * (IP_FW_OFF_TIMESTAMP + sizeof(uint32_t));
        r1.replace(counters, through - counters, through - counters, '0');
        EXPECT_EQ(r1, r2) << i;
    }
    EXPECT_EQ(s1["pipes"], s2["pipes"]);
    EXPECT_EQ(s1["queues"], s2["queues"]);
}

TEST_F(Listings, RefusalsAndBadRanges) {
    struct {
        const char* fault;  // refused once before the run, or null
        const char* args;
        int status;
        const char* err;
    } cases[] = {
        {nullptr, "--list 5-3", 64, "trelk-ipfw: bad rule range ``5-3''\n"},
        {nullptr, "--list 1-2-3", 64, "trelk-ipfw: bad rule range ``1-2-3''\n"},
        {"IP_FW_GET", "--list", 71, "trelk-ipfw: getsockopt(IP_FW_GET): Invalid argument\n"},
        {"IP_FW_GET_RANGE", "--list 100", 71, "trelk-ipfw: getsockopt(IP_FW_GET_RANGE): Invalid argument\n"},
        {"IP_DUMMYNET_GET", "--list-pipes", 71,
         "trelk-ipfw: getsockopt(IP_DUMMYNET_GET): Invalid argument\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        if (c.fault != nullptr) {
            ASSERT_EQ(host.sim(std::string("fault refuse ") + c.fault).first, 0);
        }
        auto [rc, out] = host.ipfw(c.args);
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(out, "");
        EXPECT_EQ(host.err(), c.err);
    }
    ASSERT_EQ(host.sim("fault refuse IP_FW_GET").first, 0);
    auto [rc, out] = host.sim("show");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(host.err(), "trelk-sim: IP_FW_GET: Invalid argument\n");
}

// "--list" takes the word after it as its range only when it is one; a command line stays a
// command line, and runs before the listing.
TEST(ListingTool, ListBeforeACommandLineListsAfterRunningIt) {
    auto [rc, out] = run(bin_path("trelk-ipfw") + " --list 'ipfw add 100 count ip from any to any'");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out,
              "00100 0 0 set 0 count ip from any to any\n"
              "65535 0 0 set 31 allow ip from any to any\n");
}

}  // namespace
