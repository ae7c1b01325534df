/*
 * Checks the firewall side of the registry from two ends: the text of the ipfw lines a call emits,
 * and what the simulated kernel then does with a packet or holds as rules. Most tests add records
 * through the fixture, collect the lines in a capture, and compare them with literal text; packets
 * injected afterwards show that the lines took effect. Rule, pipe and queue numbers follow from a
 * record's firewall number and the configured start, so the expected text depends on the order in
 * which records are added.
 */
#include "registry/firewall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/conf.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

using FirewallPlan = RegistryTest;

TEST_F(FirewallPlan, SharedQueueRulesAfterTheQueueLines) {
    // The first record's lines are discarded when lines is assigned again below. It is added to
    // occupy firewall number 0, so the second record gets number 2 and its rules become 100 + 2 =
    // 102 and 103.
    std::vector<std::string> lines = fw_lines([&] { ASSERT_EQ(add(1, "aa", "10.0.0.5"), 1); });
    lines = fw_lines([&] { ASSERT_EQ(add(2, "bb", "10.0.0.6", 3, 4, 1024, 4096), 1); });
    const std::vector<std::string> want = {
        "ipfw -q pipe 1001 config bw 1024Kbps queue 16Kbytes",
        "ipfw -q pipe 1002 config bw 4096Kbps queue 16Kbytes",
        "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes",
        "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes",
        "ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.6 to any",
        "ipfw -q add 103 set 2 queue 1002 ip from any to 10.0.0.6",
    };
    EXPECT_EQ(lines, want);
    // Upload is matched by source address and goes to queue 1001, download by destination and goes
    // to 1002. The last packet shows that the first record still uses its own pipe.
    EXPECT_EQ(inject("10.0.0.6", "192.0.2.1", 100), "queue 1001");
    EXPECT_EQ(inject("192.0.2.1", "10.0.0.6", 100), "queue 1002");
    EXPECT_EQ(inject("10.0.0.5", "192.0.2.1", 100), "pipe 1");
}

TEST_F(FirewallPlan, DeleteLinesByAggregation) {
    // Aggregation 1 is the case with pipes of its own, so deleting it takes two more lines. The
    // other values, 7 included, give the rule line alone.
    struct Case {
        int aggregation;
        size_t lines;
    } cases[] = {{0, 1}, {1, 3}, {2, 1}, {7, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aggregation);
        std::vector<std::string> lines = capture([&] { delFwRules(table().numbers(), 10, c.aggregation); });
        std::vector<std::string> fw;
        // The capture holds other output too; lines starting with the five characters "[FW] " are
        // kept, without that tag.
        for (const auto& l : lines)
            if (l.rfind("[FW] ", 0) == 0) fw.push_back(l.substr(5));
        ASSERT_EQ(fw.size(), c.lines);
        EXPECT_EQ(fw[0], "ipfw delete 110 111");
        if (c.lines == 3) {
            EXPECT_EQ(fw[1], "ipfw pipe delete 11");
            EXPECT_EQ(fw[2], "ipfw pipe delete 12");
        }
    }
}

// The rule numbers come from the numbers handed in, never from anything process-wide.
TEST_F(FirewallPlan, LinesAreNumberedFromTheNumbersHandedIn) {
    // With firewall number 10 the rules are start + 10 and start + 11, so a start of 4000 gives
    // 4010 and 4011. The pipes stay at 10 + 1 and 10 + 2 whatever the start is.
    struct Case {
        int start, ruleset;
        std::vector<std::string> add, del;
    } cases[] = {
        {100, 2,
         {"ipfw -q pipe 11 config bw 64Kbit/s", "ipfw -q pipe 12 config bw 128Kbit/s",
          "ipfw -q add 110 set 2 pipe 11 ip from 10.0.0.7 to any",
          "ipfw -q add 111 set 2 pipe 12 ip from any to 10.0.0.7"},
         {"ipfw delete 110 111"}},
        {4000, 5,
         {"ipfw -q pipe 11 config bw 64Kbit/s", "ipfw -q pipe 12 config bw 128Kbit/s",
          "ipfw -q add 4010 set 5 pipe 11 ip from 10.0.0.7 to any",
          "ipfw -q add 4011 set 5 pipe 12 ip from any to 10.0.0.7"},
         {"ipfw delete 4010 4011"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // Start and ruleset are changed in a copy, so the fixture's own table keeps its numbers
        // and the expected lines can only follow from fw.
        Settings s = registry_settings();
        s.cfgFwStart = c.start;
        s.cfgFwRuleset = c.ruleset;
        const FwNumbers fw = fw_numbers(s);
        EXPECT_EQ(fw.start, c.start);
        EXPECT_EQ(fw.ruleset, c.ruleset);
        EXPECT_EQ(fw_lines([&] { EXPECT_EQ(addFwRules(fw, 10, "10.0.0.7", 64, 128, 0, 1, 0), 0); }), c.add);
        EXPECT_EQ(inject("10.0.0.7", "192.0.2.1", 1), "pipe 11");
        EXPECT_EQ(fw_lines([&] { EXPECT_EQ(delFwRules(fw, 10, 0), 0); }), c.del);
        // Deleting with aggregation 0 left the pipes standing, so they are removed here before the
        // next case configures 11 and 12 again.
        EXPECT_EQ(delFwPipes(10), 0);
    }
}

TEST_F(FirewallPlan, ARefusedLineIsNamedAndWorkGoesOn) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    // The rules go behind the daemon's back; deleting them again is refused by the kernel.
    run_line("ipfw delete 100 101");
    std::vector<std::string> lines = capture([&] { EXPECT_EQ(table().ut_del(1, 1), 1); });
    std::vector<std::string> errs = err_lines(lines);
    bool named = false;
    for (const auto& e : errs) named |= e.find("ipfw delete 100 101") != std::string::npos;
    EXPECT_TRUE(named) << testing::PrintToString(errs);
    // The pipes were still removed and the table is as documented.
    EXPECT_TRUE(pipes().empty());
    EXPECT_EQ(table().current_users(), 0);
    EXPECT_EQ(add(2, "bb", "10.0.0.2"), 1);
}

TEST_F(FirewallPlan, ClearRulesetDeletesTheSetFlushesPipesAndRunsTheScript) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
    run_line("ipfw -q add 500 set 3 count ip from any to any");
    char dir[] = "/tmp/trelk-fw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/site.sh";
    std::string marker = std::string(dir) + "/ran";
    {
        std::ofstream s(script);
        // The script records its first argument in the marker file, then prints 4096 bytes without
        // a newline, so its output is one long unterminated line.
        s << "#!/bin/sh\necho \"$1\" > " << marker << "\nhead -c 4096 /dev/zero | tr '\\0' x\n";
    }
    chmod(script.c_str(), 0755);
    Settings s = *settings();
    s.cfgFwScript = script;
    std::vector<std::string> lines = fw_lines([&] { clear_ruleset(s); });
    EXPECT_EQ(lines, (std::vector<std::string>{"ipfw delete set 2", "ipfw -q pipe flush"}));
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pipes().empty());
    EXPECT_TRUE(queues().empty());
    bool other_set_kept = false;
    // The state is kept in a named local because the loop iterates over a reference into it. Rule
    // 500 is looked up here since rules() is expected to be empty although that rule remains.
    const nlohmann::json st = state();
    for (const auto& r : st["rules"]) other_set_kept |= r["rulenum"].get<int>() == 500;
    EXPECT_TRUE(other_set_kept);
    std::ifstream m(marker);
    std::string arg;
    m >> arg;
    EXPECT_EQ(arg, "start");
    unlink(marker.c_str());
    unlink(script.c_str());
    rmdir(dir);
}

TEST_F(FirewallPlan, CountersAddUpAndAMissingRuleAddsNothing) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    inject("10.0.0.1", "192.0.2.1", 300);
    inject("192.0.2.1", "10.0.0.1", 700);
    const FwNumbers fw = table().numbers();
    // Starting from 5 and 6 instead of zero tells adding from assigning: 5 + 300 = 305 and 6 + 700
    // = 706.
    uint64_t in = 5, out = 6;
    get_counters(fw, 0, &in, &out);
    EXPECT_EQ(in, 305u);
    EXPECT_EQ(out, 706u);
    get_counters(fw, 40, &in, &out);
    EXPECT_EQ(in, 305u);
    EXPECT_EQ(out, 706u);
    // The buffer starts with other text, so the FF address must have been written by the call.
    char mac[UT_MAC_SIZE] = "garbage";
    EXPECT_EQ(get_macaddr("10.0.0.1", mac), 0);
    EXPECT_STREQ(mac, "FF:FF:FF:FF:FF:FF");
    // The readout zeroes nothing: clear_counters does, and the next readout adds nothing.
    get_counters(fw, 0, &in, &out);
    // The same 300 and 700 bytes are added a second time: 305 + 300 = 605 and 706 + 700 = 1406.
    EXPECT_EQ(in, 605u);
    EXPECT_EQ(out, 1406u);
    clear_counters(fw, 0);
    get_counters(fw, 0, &in, &out);
    EXPECT_EQ(in, 605u);
    EXPECT_EQ(out, 1406u);
}

}  // namespace
