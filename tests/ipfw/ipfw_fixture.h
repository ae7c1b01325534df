// Fixture of the interpreter tests: a fresh simulated host per test behind a channel that
// records every call as it is handed to the kernel, a fresh interpreter state, and a runner
// that captures what one line writes on standard output and standard error.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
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
#include "tests/support/rule_record.h"

using namespace trelk;

namespace ipfwtest {

using recording::call_text;
using recording::complaint;
using recording::RecordingChannel;

// Redirects a standard stream into a temporary file for the life of the object.
class Capture {
public:
    explicit Capture(int fd) : fd_(fd) {
        fflush(fd == 1 ? stdout : stderr);
        tmp_ = tmpfile();
        saved_ = dup(fd);
        dup2(fileno(tmp_), fd);
    }
    std::string finish() {
        fflush(fd_ == 1 ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        std::string out;
        rewind(tmp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, tmp_)) > 0) out.append(buf, n);
        fclose(tmp_);
        tmp_ = nullptr;
        return out;
    }
    ~Capture() {
        if (tmp_ != nullptr) finish();
    }

private:
    int fd_;
    int saved_ = -1;
    FILE* tmp_ = nullptr;
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

class IpfwTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Standard input is never a terminal here, as in the daemon: no line waits for an answer.
        ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
        saved_ = platform_kernel_ptr();
        fresh_host();
    }

    // A new simulated host as a FreeBSD 7 kernel starts, and a fresh interpreter.
    void fresh_host() {
        ipfw_reset_flags();
        host = std::make_shared<SimHost>();
        rec = std::make_shared<RecordingChannel>(sim_kernel_channel(host));
        platform_set_kernel(rec);
    }
    void TearDown() override {
        platform_set_kernel(saved_);
        ipfw_reset_flags();
    }

    Result run(const std::string& line, uint64_t* data = nullptr, bool* stored = nullptr) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        Capture out(1), err(2);
        int st = data ? ipfw_exec_counter(buf.data(), data, stored) : ipfw_exec(buf.data());
        std::string e = err.finish();
        std::string o = out.finish();
        return {st, o, e};
    }

    // Runs a line that must succeed silently; its kernel calls are discarded.
    void must(const std::string& line) {
        Result r = run(line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        ASSERT_EQ(r.err, "") << line;
        rec->calls.clear();
    }

    // Plants a rule straight through the kernel record: header with number and set, one
    // count action.
    void plant_rule(uint16_t rulenum, uint8_t set = 0) {
        std::vector<uint8_t> r = rule_record::RuleRecord{.rulenum = rulenum, .set = set}.add(O_COUNT).bytes();
        socklen_t len = static_cast<socklen_t>(r.size());
        ASSERT_EQ(host->get(IP_FW_ADD, r.data(), &len), 0);
    }

    std::shared_ptr<SimHost> host;
    std::shared_ptr<RecordingChannel> rec;

private:
    std::shared_ptr<KernelChannel> saved_;
};

}  // namespace ipfwtest
