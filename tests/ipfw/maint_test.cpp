// Maintenance commands against the simulated host: what they leave in its state and what
// they print; the flush prompt; the process-wide flags across lines; the ERR log entry.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "core/log.h"
#include "tests/ipfw/ipfw_fixture.h"

using namespace trelk;

using namespace ipfwtest;
using nlohmann::json;

namespace {

// Runs ipfw command lines against a simulated host and compares three views of the result: the
// status and text a line returns, the calls the recording channel saw, and the host's own state as
// JSON. Lines go through run or must to the interpreter and from there through rec to the host,
// while plant_rule and state talk to the host directly and so leave no trace in rec. Calls pile up
// across run but are discarded by must, so a test that checks them depends on which helper ran
// last.
class MaintTest : public IpfwTest {
protected:
    // Asks the host itself, not the channel, so a look at the state never adds to rec->calls. The
    // EXPECT does not stop the test; if the host left the text empty, json::parse would throw.
    json state() {
        std::string s;
        EXPECT_EQ(host->state(&s), 0);
        return json::parse(s);
    }
    // "rulenum/set" of every rule, in kernel order.
    std::vector<std::string> rules() {
        std::vector<std::string> out;
        // The document needs a name of its own: looping over state()["rules"] directly would walk
        // a reference into a temporary that may already be gone.
        json s = state();
        for (const auto& r : s["rules"])
            out.push_back(std::to_string(r["rulenum"].get<int>()) + "/" +
                          std::to_string(r["set"].get<int>()));
        return out;
    }
};

// Feeds standard input from a file for the life of the object.
class Stdin {
public:
    explicit Stdin(const std::string& text) {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char path[] = "/tmp/ipfw-stdin-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        EXPECT_NE(freopen(path, "r", stdin), nullptr);
        // The name can go at once, because stdin holds the file open until it is reopened.
        unlink(path);
    }
    // Back to /dev/null, the state SetUp establishes, so later lines find end of input and not a
    // leftover answer.
    ~Stdin() { EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr); }
};

}  // namespace

TEST_F(MaintTest, DeleteGoesOnPastARefusedNumberAndEndsWith69) {
    plant_rule(100);
    plant_rule(102);
    Result r = run("ipfw delete 101 100");
    EXPECT_EQ(r.status, 69);
    EXPECT_EQ(r.err, complaint("rule 101: setsockopt(IP_FW_DEL): " + std::string(strerror(EINVAL))));
    // 65535/31 is the default rule, in set 31, which a fresh host already has; it turns up in
    // every full rule list here.
    EXPECT_EQ(rules(), (std::vector<std::string>{"102/0", "65535/31"}));
}

TEST_F(MaintTest, SetCommandsMoveAndDeleteBySet) {
    plant_rule(100, 1);
    plant_rule(200, 2);
    plant_rule(300, 2);
    must("ipfw set move rule 100 to 5");
    EXPECT_EQ(rules(), (std::vector<std::string>{"100/5", "200/2", "300/2", "65535/31"}));
    // The line still succeeds, since must demands status 0: a rule of that number in another set
    // is passed over in silence.
    must("ipfw set 5 delete 200");  // rule 200 is not in set 5
    EXPECT_EQ(rules().size(), 4u);
    must("ipfw set swap 2 5");
    // Rule 100 was in set 5 and goes to 2, while 200 and 300 go from 2 to 5, so neither group is
    // merged into the other.
    EXPECT_EQ(rules(), (std::vector<std::string>{"100/2", "200/5", "300/5", "65535/31"}));
    must("ipfw set 5 flush");
    EXPECT_EQ(rules(), (std::vector<std::string>{"100/2", "65535/31"}));
    must("ipfw delete set 2");
    EXPECT_EQ(rules(), (std::vector<std::string>{"65535/31"}));
}

TEST_F(MaintTest, SetShowPrintsDisabledThenEnabledSets) {
    // Only sets 0 to 30 are listed; set 31, which holds the default rule, is never shown.
    std::string all_enabled = "enable";
    for (int i = 0; i <= 30; i++) all_enabled += " " + std::to_string(i);
    Result r = run("ipfw set show");
    EXPECT_EQ(r.out, all_enabled + "\n");

    must("ipfw set disable 1 2");
    // One bit per set: bits 1 and 2 give 2 + 4 = 6.
    EXPECT_EQ(state()["disabled_sets"].get<uint32_t>(), 0x6u);
    std::string want = "disable 1 2 enable 0";
    for (int i = 3; i <= 30; i++) want += " " + std::to_string(i);
    r = run("ipfw set show");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want + "\n");
}

TEST_F(MaintTest, ZeroClearsCountersOfTheNamedRules) {
    plant_rule(100);
    plant_rule(101);
    // A count rule does not end the search, so this one packet adds its 60 bytes to both rules,
    // and only rule 100 may drop back to 0.
    SimPacket p;
    p.src = "10.0.0.1";
    p.dst = "10.0.0.2";
    p.bytes = 60;
    std::string verdict;
    ASSERT_EQ(host->inject(p, &verdict), 0);
    must("ipfw zero 100");
    auto rs = state()["rules"];
    EXPECT_EQ(rs[0]["bcnt"].get<uint64_t>(), 0u);
    EXPECT_EQ(rs[1]["bcnt"].get<uint64_t>(), 60u);
}

TEST_F(MaintTest, TablesListInKernelOrderAndQuietAddReplaces) {
    must("ipfw table 1 add 10.0.0.1 10.0.0.2");
    must("ipfw table 1 add 10.0.0.0/8 200");
    Result r = run("ipfw table 1 list");
    EXPECT_EQ(r.status, 0);
    // The /8 comes first although it was added second, so the order is the kernel's and not that
    // of insertion.
    EXPECT_EQ(r.out, "10.0.0.0/8 200\n10.0.0.1/32 10.0.0.2\n");

    // Without -q an existing entry is an error ...
    r = run("ipfw table 1 add 10.0.0.0/8 300");
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, complaint("setsockopt(IP_FW_TABLE_ADD): " + std::string(strerror(EEXIST))));
    // ... with -q it is replaced, and -q stays in force for the lines after it.
    must("ipfw -q table 1 add 10.0.0.0/8 300");
    Result again = run("ipfw table 1 add 10.0.0.0/8 400");
    EXPECT_EQ(again.status, 0);
    // The must above emptied the record, so these three calls all belong to the one quiet add of
    // 400.
    ASSERT_EQ(rec->calls.size(), 3u);  // refused add, delete, add
    EXPECT_EQ(rec->calls[0].text().substr(0, 20), "set IP_FW_TABLE_ADD ");
    EXPECT_EQ(rec->calls[1].text().substr(0, 20), "set IP_FW_TABLE_DEL ");
    EXPECT_EQ(rec->calls[2].text().substr(0, 20), "set IP_FW_TABLE_ADD ");
    EXPECT_EQ(run("ipfw table 1 list").out, "10.0.0.0/8 400\n10.0.0.1/32 10.0.0.2\n");
    EXPECT_EQ(state()["tables"]["1"].size(), 2u);
    must("ipfw table 1 flush");
    EXPECT_EQ(run("ipfw table 1 list").out, "");
}

TEST_F(MaintTest, SwitchesWriteTheirSysctls) {
    must("ipfw enable firewall");
    must("ipfw disable one_pass");
    must("ipfw enable debug");
    must("ipfw disable verbose");
    must("ipfw enable dyn_keepalive");
    // must clears only rec->calls, so the writes of all five lines are still here, in order.
    EXPECT_EQ(rec->sysctl_writes,
              (std::vector<std::string>{"net.inet.ip.fw.enable=1", "net.inet.ip.fw.one_pass=0",
                                        "net.inet.ip.fw.debug=1", "net.inet.ip.fw.verbose=0",
                                        "net.inet.ip.fw.dyn_keepalive=1"}));
    EXPECT_EQ(state()["sysctls"]["net.inet.ip.fw.enable"].get<int>(), 1);
    // ALTQ started twice: the second start finds it running, which is no error.
    must("ipfw enable altq");
    must("ipfw enable altq");
    must("ipfw disable altq");
    must("ipfw disable altq");
}

TEST_F(MaintTest, AltqNamesResolveOnceAndUnknownNamesAreRefused) {
    ASSERT_EQ(host->altq_add("voice", 7), 0);
    ASSERT_EQ(host->altq_add("bulk", 9), 0);
    uint32_t qid = 0;
    // Both queues have to exist before this first lookup, which fixes the list for all that
    // follow.
    fill_altq_qid(&qid, "bulk");
    EXPECT_EQ(qid, 9u);
    // The list is read once per process: a queue added later is not seen.
    ASSERT_EQ(host->altq_add("late", 11), 0);
    // Called directly, the lookup lets ipfw_fatal reach the caller; through run the same complaint
    // would come back as a status and text.
    try {
        altq_name_to_qid("late");
        ADD_FAILURE() << "no complaint";
    } catch (const ipfw_fatal& f) {
        EXPECT_EQ(f.status, 65);
        EXPECT_EQ(f.message, "altq has no queue named `late'");
    }
    EXPECT_EQ(altq_name_to_qid("voice"), 7u);
}

TEST_F(MaintTest, FlushAsksUnlessForcedOrQuiet) {
    struct Case {
        const char* input;
        bool flushed;
        const char* prompt;
    };
    const Case cases[] = {
        {"n\n", false, "Are you sure? [yn] \n"},
        {"no thanks\n", false, "Are you sure? [yn] \n"},
        {"y\n", true, "Are you sure? [yn] \n"},
        {"what\n\nYes\n", true, "Are you sure? [yn] \n"},  // asked once, answered on line 3
        {"", false, "Are you sure? [yn] "},                // end of input: nothing flushed
        {"x", false, "Are you sure? [yn] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Each case needs its own host, because an earlier "y" has already removed the rules.
        fresh_host();
        plant_rule(100);
        rec->calls.clear();
        Stdin in(c.input);
        Capture out(1);
        // Called directly with a default context, so the question does not depend on how a whole
        // command line sets do_force.
        flush(ipfw_ctx{});
        EXPECT_EQ(out.finish(), c.prompt);
        EXPECT_EQ(rec->calls.size(), c.flushed ? 1u : 0u);
        // One rule left is the default rule alone; two means rule 100 was kept.
        EXPECT_EQ(state()["rules"].size(), c.flushed ? 1u : 2u);
    }
    // Forced: no question at all.
    fresh_host();
    ipfw_ctx forced;
    forced.opt.do_force = 1;
    Capture out(1);
    flush(forced);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(rec->trace(), (std::vector<std::string>{"set IP_FW_FLUSH 0 "}));
}

TEST_F(MaintTest, SetPrefixSpeaksForItsOwnLineOnly) {
    Result a = run("ipfw set 3 delete 100");
    Result b = run("ipfw delete 100");
    EXPECT_EQ(a.status, 69);
    EXPECT_EQ(b.status, 69);
    // With the prefix the word also carries the set: 0x03 in the second byte is set 3 and 0x0064
    // is rule 100. The plain delete sends just 100, so the set did not carry over.
    uint32_t in_set = 0x05030064, plain = 100;
    EXPECT_EQ(rec->trace(), (std::vector<std::string>{call_text("set", IP_FW_DEL, &in_set, 4),
                                                      call_text("set", IP_FW_DEL, &plain, 4)}));
}

TEST_F(MaintTest, TestOnlyStaysOnAndTouchesNothing) {
    must("ipfw -n pipe 1 config bw 1M");
    Result r = run("ipfw pipe 2 config bw 1M");
    EXPECT_EQ(r.status, 0);
    // No rule 100 exists, so without the lingering -n this would end with 69, as in the test
    // above.
    Result s = run("ipfw delete 100");  // would be refused by the kernel
    EXPECT_EQ(s.status, 0);
    EXPECT_TRUE(rec->calls.empty());
    EXPECT_TRUE(state()["pipes"].empty());
}

TEST_F(MaintTest, FatalComplaintIsLoggedAsErrAndReturned) {
    // Sends log entries to standard error, where run captures them behind the complaint itself.
    log_set_stderr(true);
    // 3000000K is 3,000,000,000, more than a signed 32-bit integer holds; the 3000K further down
    // is stored as 3,000,000.
    Result r = run("ipfw pipe 1 config bw 3000000K");
    log_set_stderr(false);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err,
              complaint("bandwidth too large") + "[ERR] " + ipfw_progname() + ": bandwidth too large\n");
    // The interpreter carries on with the next line.
    must("ipfw pipe 1 config bw 3000K");
    EXPECT_EQ(state()["pipes"][0]["bandwidth"].get<int>(), 3000000);
}

TEST_F(MaintTest, KernelRefusalOfAConfigurationIsStatus1) {
    host->fault_refuse("IP_DUMMYNET_CONFIGURE", 1);
    Result r = run("ipfw -q pipe 1001 config bw 512Kbit/s");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, complaint("setsockopt(IP_DUMMYNET_CONFIGURE): " + std::string(strerror(EINVAL))));
    EXPECT_TRUE(state()["pipes"].empty());
}

TEST_F(MaintTest, RedReadsItsSysctlsAndRefusesZeroes) {
    int zero = 0;
    // Set on the host directly; the zero is only noticed when a pipe with red reads it.
    ASSERT_EQ(host->sysctl("net.inet.ip.dummynet.red_lookup_depth", nullptr, nullptr, &zero, sizeof zero), 0);
    Result r = run("ipfw pipe 1 config bw 1M red 0.002/5/15/0.1");
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, complaint("net.inet.ip.dummynet.red_lookup_depth must be greater than zero"));
}

// On a terminal nothing forces the flush: the line asks, and "n" keeps the rules.
TEST_F(MaintTest, FlushOnATerminalAsksAndHonoursNo) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int saved = dup(0);
    dup2(slave, 0);
    // dup2 swaps the descriptor beneath the stream, but an end-of-file mark left from /dev/null
    // would stay and hide the answer.
    clearerr(stdin);
    plant_rule(100);
    rec->calls.clear();
    // The answer is queued in the terminal before the command runs, since run blocks this thread
    // until flush has read it.
    ASSERT_EQ(write(master, "n\n", 2), 2);
    Result r = run("ipfw flush");
    // Standard input is restored before anything is checked, and the mark cleared again below, so
    // the next test does not inherit the terminal.
    dup2(saved, 0);
    close(saved);
    close(slave);
    close(master);
    clearerr(stdin);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Are you sure? [yn] \n");
    EXPECT_TRUE(rec->calls.empty());
    EXPECT_EQ(rules(), (std::vector<std::string>{"100/0", "65535/31"}));
}
