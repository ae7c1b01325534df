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

namespace ipfwtest {

inline std::string hex(const void* buf, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    return out;
}

// One kernel call in the trace form of trelk-ipfw: "set OPTNAME LEN HEX".
inline std::string call_text(const char* dir, int optname, const void* buf, size_t len) {
    const char* n = ipfw_optname_str(optname);
    return std::string(dir) + " " + (n ? n : std::to_string(optname)) + " " +
           std::to_string(len) + " " + (buf ? hex(buf, len) : std::string());
}

// Records each call, then hands it on (to a simulated host, or answers 0 itself).
class RecordingChannel : public KernelChannel {
public:
    explicit RecordingChannel(std::shared_ptr<KernelChannel> inner) : inner_(std::move(inner)) {}
    std::vector<std::string> calls;
    std::vector<std::string> sysctl_writes;  // "name=value"

    int set(int optname, const void* buf, size_t len) override {
        calls.push_back(call_text("set", optname, buf, buf ? len : 0));
        return inner_->set(optname, buf, len);
    }
    int get(int optname, void* buf, socklen_t* len) override {
        calls.push_back(call_text("get", optname, buf, *len));
        return inner_->get(optname, buf, len);
    }
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp,
               size_t newlen) override {
        if (newp != nullptr && newlen == sizeof(int32_t)) {
            int32_t v;
            memcpy(&v, newp, sizeof v);
            sysctl_writes.push_back(std::string(name) + "=" + std::to_string(v));
        }
        return inner_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return inner_->altq_list(out); }
    int altq_enable(bool on) override { return inner_->altq_enable(on); }

private:
    std::shared_ptr<KernelChannel> inner_;
};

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

// "<program>: <message>\n", as a complaint or warning is written.
inline std::string complaint(const std::string& msg) {
    return std::string(ipfw_progname()) + ": " + msg + "\n";
}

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
        std::vector<uint8_t> r(IPFW_RULE_HEADER + 4, 0);
        rec_put<uint16_t>(r.data(), offsetof(ip_fw, act_ofs), 0);
        rec_put<uint16_t>(r.data(), offsetof(ip_fw, cmd_len), 1);
        rec_put<uint16_t>(r.data(), offsetof(ip_fw, rulenum), rulenum);
        r[offsetof(ip_fw, set)] = set;
        r[IPFW_RULE_HEADER] = O_COUNT;
        r[IPFW_RULE_HEADER + 1] = 1;
        socklen_t len = static_cast<socklen_t>(r.size());
        ASSERT_EQ(host->get(IP_FW_ADD, r.data(), &len), 0);
    }

    std::shared_ptr<SimHost> host;
    std::shared_ptr<RecordingChannel> rec;

private:
    std::shared_ptr<KernelChannel> saved_;
};

}  // namespace ipfwtest
