// trelk-ipfw: runs ipfw(8) command lines through the daemon's own interpreter, against the
// simulated host (in this process, or one served at a socket), so a person can program and
// inspect the firewall exactly as the daemon does.
//
//   trelk-ipfw [--platform sim|sim:PATH|linux] [--trace] [--state] [--counter ARGS]
//              [--list [N|N-M]] [--list-pipes] [LINE...]
//
// Each LINE (or, without LINEs and without --counter, --list or --list-pipes, each line of
// standard input) is one whole command line, its first word included. The exit status is that
// of the last line run. After the lines: the counter, the rule listing, the pipe listing, the
// state, in that order. A listing the kernel refuses ends with status 71, a range that is none
// with 64, as the interpreter's own listing and usage complaints do.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/version.h"
#include "ipfw/ipfw.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/records.h"
#include "platform/rule_text.h"

namespace trelk {

namespace {

std::string hex(const void* buf, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    return out;
}

std::string optname_text(int optname) {
    const char* n = ipfw_optname_str(optname);
    return n != nullptr ? std::string(n) : std::to_string(optname);
}

// Prints every call as it is handed to the kernel, before the kernel answers.
class TracingChannel : public KernelChannel {
public:
    explicit TracingChannel(std::shared_ptr<KernelChannel> inner) : inner_(std::move(inner)) {}

    int set(int optname, const void* buf, size_t len) override {
        print("set", optname, buf, buf != nullptr ? len : 0, len);
        return inner_->set(optname, buf, len);
    }
    int get(int optname, void* buf, socklen_t* len) override {
        size_t n = len != nullptr ? *len : 0;
        print("get", optname, buf, buf != nullptr ? n : 0, n);
        return inner_->get(optname, buf, len);
    }
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override {
        return inner_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return inner_->altq_list(out); }
    int altq_enable(bool on) override { return inner_->altq_enable(on); }
    int repair(std::vector<std::string>* repaired) override { return inner_->repair(repaired); }

private:
    void print(const char* dir, int optname, const void* buf, size_t shown, size_t len) {
        std::string line = std::string(dir) + " " + optname_text(optname) + " " + std::to_string(len) + " " +
                           hex(buf, shown) + "\n";
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }
    std::shared_ptr<KernelChannel> inner_;
};

// "N" or "N-M" (decimal, N <= M); anything else is no range.
bool parse_range(const std::string& w, uint32_t* lo, uint32_t* hi) {
    auto number = [&](size_t& i, uint32_t* out) {
        if (i >= w.size() || !isdigit(static_cast<unsigned char>(w[i]))) return false;
        uint64_t v = 0;
        for (; i < w.size() && isdigit(static_cast<unsigned char>(w[i])); ++i) {
            v = v * 10 + static_cast<uint64_t>(w[i] - '0');
            if (v > UINT32_MAX) return false;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    };
    size_t i = 0;
    if (!number(i, lo)) return false;
    *hi = *lo;
    if (i < w.size() && w[i] == '-') {
        ++i;
        if (!number(i, hi)) return false;
    }
    return i == w.size() && *lo <= *hi;
}

int run(const std::string& text, uint64_t* data, bool* stored) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    if (data != nullptr) return ipfw_exec_counter(buf.data(), data, stored);
    return ipfw_exec(buf.data());
}

}  // namespace

}  // namespace trelk

using namespace trelk;

int main(int argc, char** argv) {
    CLI::App app{"Run ipfw(8) command lines through trelk's firewall interpreter"};
    std::string platform = "sim";
    bool trace = false;
    bool state = false;
    std::string counter;
    std::vector<std::string> lines;
    app.add_option("--platform", platform,
                   "sim, sim:PATH for a host served at PATH, or linux for this kernel");
    app.add_flag("--trace", trace, "print every kernel call");
    app.add_flag("--state", state, "print the simulated host's state as JSON at the end");
    auto* counter_opt =
        app.add_option("--counter", counter, "read the byte counter that \"ipfw show ARGS\" stores");
    std::string list_range;
    bool list_pipes = false;
    auto* list_opt = app.add_option("--list", list_range,
                                    "print the kernel's rules (N or N-M: only those) as ipfw(8) text")
                         ->expected(0, 1);
    app.add_flag("--list-pipes", list_pipes,
                 "print the kernel's pipes and queues as their configuration lines");
    app.add_option("LINE", lines, "command lines (default: standard input)");
    app.set_version_flag("-V,--version", std::string("trelk-ipfw ") + TRELK_VERSION,
                         "print the version and exit");
    CLI11_PARSE(app, argc, argv);

    // "--list" takes the word after it only when that word is a range; any other is a LINE.
    uint32_t list_lo = 0, list_hi = 0;
    bool list_ranged = false;
    if (list_opt->count() != 0 && !list_range.empty()) {
        bool digits = list_range.find_first_not_of("0123456789-") == std::string::npos;
        if (digits) {
            if (!parse_range(list_range, &list_lo, &list_hi)) {
                fprintf(stderr, "trelk-ipfw: bad rule range ``%s''\n", list_range.c_str());
                return 64;
            }
            list_ranged = true;
        } else {
            lines.insert(lines.begin(), list_range);
        }
    }
    bool listing = list_opt->count() != 0 || list_pipes;

    // What the platform says of a refused call (the option it cannot carry out) is for the user
    // at the terminal, beside the interpreter's own complaint.
    // (The interpreter's own complaints, which it logs under its name, it has written already.)
    log_set_sink([](int type, const char* msg) {
        constexpr const char own[] = "trelk-ipfw: ";
        if ((type == LOG_TYPE_ERR || type == LOG_TYPE_WRN) && std::strncmp(msg, own, sizeof own - 1) != 0)
            fprintf(stderr, "%s%s\n", own, msg);
    });
    std::string err;
    if (platform_open(platform.c_str(), &err) != 0) {
        fprintf(stderr, "trelk-ipfw: %s\n", err.c_str());
        return 69;
    }
    if (trace) platform_set_kernel(std::make_shared<TracingChannel>(platform_kernel_ptr()));

    int status = 0;
    if (!lines.empty()) {
        for (const std::string& l : lines) status = run(l, nullptr, nullptr);
    } else if (counter_opt->count() == 0 && !listing) {
        std::string l;
        while (std::getline(std::cin, l)) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            status = run(l, nullptr, nullptr);
        }
    }

    if (counter_opt->count() != 0) {
        uint64_t value = 0;
        bool stored = false;
        std::string line = "ipfw show";
        if (!counter.empty()) line += " " + counter;
        status = run(line, &value, &stored);
        if (stored)
            printf("%llu\n", static_cast<unsigned long long>(value));
        else
            printf("unchanged\n");
        fflush(stdout);
    }

    auto list = [](const char* what, int rc, const std::string& text) {
        if (rc != 0) {
            fprintf(stderr, "trelk-ipfw: getsockopt(%s): %s\n", what, strerror(errno));
            return 71;
        }
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
        return 0;
    };
    if (list_opt->count() != 0) {
        std::string text;
        int rc = listing_rules(platform_kernel(), &text, list_ranged, list_lo, list_hi);
        if (int st = list(list_ranged ? "IP_FW_GET_RANGE" : "IP_FW_GET", rc, text)) return st;
    }
    if (list_pipes) {
        std::string text;
        int rc = listing_pipes(platform_kernel(), &text);
        if (int st = list("IP_DUMMYNET_GET", rc, text)) return st;
    }

    if (state) {
        SimControl* sim = platform_sim();
        std::string json;
        if (sim == nullptr || sim->state(&json, &err) != 0) {
            fprintf(stderr, "trelk-ipfw: no simulated host state%s%s\n", err.empty() ? "" : ": ",
                    err.c_str());
            return status != 0 ? status : 1;
        }
        printf("%s\n", json.c_str());
        fflush(stdout);
    }
    return status;
}
