// Fixture of the rule compiler's tests: a fresh simulated host per test behind a recording
// kernel channel, a fresh interpreter state, and helpers that run one command line the way
// the daemon does (ipfw_exec) and collect its status, its standard error and the records it
// handed to the kernel.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/sim/host.h"
#include "tests/support/recording_channel.h"

using namespace trelk;

namespace compile_test {

using recording::complaint;
using recording::RecordingChannel;

// Drops the blanks that group the hex of a table row into instructions.
inline std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

struct Outcome {
    int status;
    std::string err;  // standard error, warnings included
};

class CompileTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new simulated host (default rule only) and a fresh interpreter state.
    void fresh() {
        host = std::make_shared<SimHost>();
        channel = std::make_shared<RecordingChannel>(sim_kernel_channel(host));
        platform_set_kernel(channel);
        ipfw_reset_flags();
    }
    void TearDown() override { ipfw_reset_flags(); }

    Outcome run(const std::string& line) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        ::testing::internal::CaptureStderr();
        int status = ipfw_exec(buf.data());
        std::string err = ::testing::internal::GetCapturedStderr();
        return {status, err};
    }

    // Byte counter of one rule as the accounting pass reads it.
    uint64_t bytes_of(int rulenum) {
        uint64_t v = 0;
        EXPECT_EQ(ipfw_counter(rulenum, &v), 0);
        return v;
    }

    std::string inject(SimPacket p) {
        std::string verdict, err;
        EXPECT_EQ(host->inject(p, &verdict, &err), 0) << err;
        return verdict;
    }

    std::shared_ptr<SimHost> host;
    std::shared_ptr<RecordingChannel> channel;
};

}  // namespace compile_test
