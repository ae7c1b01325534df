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

namespace compile_test {

inline std::string to_hex(const void* buf, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    return out;
}

// Drops the blanks that group the hex of a table row into instructions.
inline std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

// Records every call as it is handed to the kernel; can refuse IP_FW_ADD or the sysctls.
class RecordingChannel : public KernelChannel {
public:
    struct Call {
        bool is_get;
        int optname;
        std::vector<uint8_t> buf;
    };

    explicit RecordingChannel(std::shared_ptr<KernelChannel> inner) : inner_(std::move(inner)) {}

    int set(int optname, const void* buf, size_t len) override {
        record(false, optname, buf, len);
        return inner_->set(optname, buf, len);
    }
    int get(int optname, void* buf, socklen_t* len) override {
        record(true, optname, buf, len != nullptr ? *len : 0);
        if (refuse_add && optname == IP_FW_ADD) {
            errno = EINVAL;
            return -1;
        }
        if (accept_any_add && optname == IP_FW_ADD) return 0;
        return inner_->get(optname, buf, len);
    }
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp,
               size_t newlen) override {
        if (refuse_sysctl) {
            errno = ENOENT;
            return -1;
        }
        return inner_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return inner_->altq_list(out); }
    int altq_enable(bool on) override { return inner_->altq_enable(on); }

    // The records handed over with IP_FW_ADD, in hex.
    std::vector<std::string> adds() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.optname == IP_FW_ADD) out.push_back(to_hex(c.buf.data(), c.buf.size()));
        return out;
    }

    std::vector<Call> calls;
    bool refuse_add = false;
    // Takes every rule without asking the simulated kernel, which refuses some instructions
    // the compiler may build (a port list of more than 30 pairs, say): for the compiler's
    // own limits.
    bool accept_any_add = false;
    bool refuse_sysctl = false;

private:
    void record(bool is_get, int optname, const void* buf, size_t len) {
        Call c{is_get, optname, {}};
        if (buf != nullptr) {
            const auto* p = static_cast<const uint8_t*>(buf);
            c.buf.assign(p, p + len);
        }
        calls.push_back(std::move(c));
    }
    std::shared_ptr<KernelChannel> inner_;
};

struct Outcome {
    int status;
    std::string err; // standard error, warnings included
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

    // "<program>: <message>\n", the form of every complaint and warning.
    static std::string complaint(const std::string& message) {
        return std::string(ipfw_progname()) + ": " + message + "\n";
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

} // namespace compile_test
