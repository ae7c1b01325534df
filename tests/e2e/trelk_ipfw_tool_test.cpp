// trelk-ipfw run as a process: exit statuses, standard error, the trace of kernel calls, the
// state at the end, the counter readout and lines from standard input.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/trelk_test.h"

using trelk::test::TempDir;

namespace {

// Runs the tool through a shell and checks the exit status and both output streams. Each call of
// the helper is a new process with its own scratch directory, so state carries over between calls
// only when they name the same served host, as the last test does. There, one simulator process
// holds the state, later runs connect by its socket path, and the socket must exist before the
// first of them.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// args goes to the shell unescaped, so each ipfw line needs its own single quotes to arrive as one
// argument. Standard error goes to a file to stay apart from out, and is read back before dir is
// destroyed.
Outcome tool(const std::string& args, const std::string& input = "") {
    TempDir dir;
    std::string cmd = trelk::test::bin_path("trelk-ipfw") + " " + args + " 2>" + dir.file("err");
    if (!input.empty()) {
        trelk::test::write_file(dir.file("in"), input);
        // exec with only a redirection changes the shell's own standard input, which the tool then
        // inherits.
        cmd = "exec <" + dir.file("in") + "; " + cmd;
    }
    auto [status, out] = trelk::test::run(cmd);
    return {status, out, trelk::test::read_file(dir.file("err"))};
}

}  // namespace

TEST(TrelkIpfwTool, TracesTheRecordAndShowsTheState) {
    Outcome o = tool("--trace --state 'ipfw -q pipe 1001 config bw 512Kbit/s queue 16Kbytes'");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    size_t nl = o.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string trace = o.out.substr(0, nl);
    // pipe_nr 1001 at offset 4, bandwidth 512000 at 8; the record is 284 bytes.
    EXPECT_EQ(trace.substr(0, 46), "set IP_DUMMYNET_CONFIGURE 284 00000000e9030000");
    EXPECT_EQ(trace.substr(46, 8), "00d00700");
    EXPECT_EQ(trace.size(), std::string("set IP_DUMMYNET_CONFIGURE 284 ").size() + 568);
    auto st = nlohmann::json::parse(o.out.substr(nl + 1));
    ASSERT_EQ(st["pipes"].size(), 1u);
    EXPECT_EQ(st["pipes"][0]["pipe_nr"], 1001);
    EXPECT_EQ(st["pipes"][0]["bandwidth"], 512000);
    // Sizes scale by 1024 (16 * 1024 = 16384), bandwidth by 1000.
    EXPECT_EQ(st["pipes"][0]["qsize"], 16384);
}

TEST(TrelkIpfwTool, ExitStatusIsThatOfTheLastLine) {
    Outcome bad = tool("'ipfw bogus'");
    EXPECT_EQ(bad.status, 64);
    EXPECT_EQ(bad.err, "trelk-ipfw: bad command `bogus'\n");
    Outcome set = tool("'ipfw s 40'");
    EXPECT_EQ(set.status, 65);
    EXPECT_EQ(set.err, "trelk-ipfw: invalid set number 40\n\n");
    // A failed line doesn't stop the run: its message stays, but the later success sets the
    // status.
    Outcome later = tool("'ipfw bogus' 'ipfw -q pipe flush'");
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.err, "trelk-ipfw: bad command `bogus'\n");
    Outcome del = tool("'ipfw delete 100 101'");
    EXPECT_EQ(del.status, 69);
}

TEST(TrelkIpfwTool, ReadsLinesFromStandardInput) {
    Outcome o = tool("", "ipfw table 1 add 10.0.0.1 5\nipfw table 1 add 10.0.0.0/8\nipfw table 1 list\n");
    EXPECT_EQ(o.status, 0) << o.err;
    // The listing isn't in insertion order; a missing mask shows as /32 and a missing value as 0.
    EXPECT_EQ(o.out, "10.0.0.0/8 0\n10.0.0.1/32 5\n");
}

TEST(TrelkIpfwTool, CounterReadsTheDefaultRuleOrSaysUnchanged) {
    Outcome def = tool("--counter 65535");
    EXPECT_EQ(def.status, 0);
    EXPECT_EQ(def.out, "0\n");
    Outcome missing = tool("--counter 100");
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "unchanged\n");
    Outcome traced = tool("--trace --counter 100");
    // 2248 bytes print as 4496 hex digits.
    EXPECT_EQ(traced.out, "get IP_FW_GET 2248 " + std::string(4496, '0') + "\nunchanged\n");
}

TEST(TrelkIpfwTool, ServedHostKeepsItsStateBetweenRunsAndTakesFaults) {
    TempDir dir;
    std::string sock = dir.file("host.sock");
    // The redirections keep the background server from holding the output pipe open. The status is
    // that of echo, so it doesn't prove the server started.
    auto [rc, pid_text] = trelk::test::run(trelk::test::bin_path("trelk-sim") + " serve --socket " + sock +
                                           " >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(rc, 0);
    int pid = std::stoi(pid_text);
    // A failed ASSERT returns early, and the destructor still stops the server, before dir goes.
    struct Stop {
        int pid;
        ~Stop() { kill(pid, SIGTERM); }
    } stop{pid};
    // Polls for about two seconds at most (200 * 10 ms).
    for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0);

    std::string platform = "--platform sim:" + sock + " ";
    EXPECT_EQ(tool(platform + "'ipfw -q pipe 5 config bw 1M' 'ipfw table 1 add 1.2.3.4 9'").status, 0);
    Outcome list = tool(platform + "'ipfw table 1 list'");
    EXPECT_EQ(list.out, "1.2.3.4/32 9\n");
    Outcome counter = tool(platform + "--counter 65535");
    EXPECT_EQ(counter.out, "0\n");

    ASSERT_EQ(
        trelk::test::run(trelk::test::bin_path("trelk-sim") + " --socket " + sock + " fault refuse IP_FW_GET")
            .first,
        0);
    Outcome refused = tool(platform + "--counter 65535");
    // Unlike a missing rule, which also prints unchanged, a refused call gives a nonzero status.
    EXPECT_EQ(refused.status, 71);
    EXPECT_EQ(refused.out, "unchanged\n");
    EXPECT_EQ(refused.err, "trelk-ipfw: getsockopt(IP_FW_GET): " + std::string(strerror(EINVAL)) + "\n");
    Outcome st = tool(platform + "--state");
    auto j = nlohmann::json::parse(st.out);
    EXPECT_EQ(j["pipes"][0]["bandwidth"], 1000000);
}
