// A kernel channel for the interpreter and compiler tests: it records every call as it is handed
// to the kernel, then passes it on (to a simulated host, say). It can also refuse IP_FW_ADD or
// the sysctls, for the paths where the kernel says no. Header only: link trelk_ipfw for the
// option names and the program name.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/kernel.h"
#include "platform/records.h"

using namespace trelk;

namespace recording {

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
    return std::string(dir) + " " + (n ? n : std::to_string(optname)) + " " + std::to_string(len) + " " +
           (buf ? hex(buf, len) : std::string());
}

// "<program>: <message>\n", the form of every complaint and warning.
inline std::string complaint(const std::string& message) {
    return std::string(ipfw_progname()) + ": " + message + "\n";
}

class RecordingChannel : public KernelChannel {
public:
    struct Call {
        bool is_get;
        int optname;
        // The length handed over: of the buffer for set (0 without one), *len for get.
        size_t len;
        bool has_buf;
        std::vector<uint8_t> buf;  // its bytes as they went to the kernel

        std::string text() const {
            return call_text(is_get ? "get" : "set", optname, has_buf ? buf.data() : nullptr, len);
        }
    };

    explicit RecordingChannel(std::shared_ptr<KernelChannel> inner) : inner_(std::move(inner)) {}

    int set(int optname, const void* buf, size_t len) override {
        record(false, optname, buf, buf ? len : 0);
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
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override {
        if (refuse_sysctl) {
            errno = ENOENT;
            return -1;
        }
        if (newp != nullptr && newlen == sizeof(int32_t)) {
            int32_t v;
            memcpy(&v, newp, sizeof v);
            sysctl_writes.push_back(std::string(name) + "=" + std::to_string(v));
        }
        return inner_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return inner_->altq_list(out); }
    int altq_enable(bool on) override { return inner_->altq_enable(on); }
    int repair(std::vector<std::string>* repaired) override { return inner_->repair(repaired); }

    // Every call so far in the trace form.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.text());
        return out;
    }

    // The records handed over with IP_FW_ADD, in hex.
    std::vector<std::string> adds() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.optname == IP_FW_ADD) out.push_back(hex(c.buf.data(), c.buf.size()));
        return out;
    }

    std::vector<Call> calls;
    std::vector<std::string> sysctl_writes;  // "name=value", for the 32-bit values written
    bool refuse_add = false;
    // Takes every rule without asking the inner channel, whose simulated kernel refuses some
    // instructions the compiler may build (a port list of more than 30 pairs, say): for the
    // compiler's own limits.
    bool accept_any_add = false;
    bool refuse_sysctl = false;

private:
    void record(bool is_get, int optname, const void* buf, size_t len) {
        Call c{is_get, optname, len, buf != nullptr, {}};
        if (buf != nullptr) {
            const auto* p = static_cast<const uint8_t*>(buf);
            c.buf.assign(p, p + len);
        }
        calls.push_back(std::move(c));
    }
    std::shared_ptr<KernelChannel> inner_;
};

}  // namespace recording
