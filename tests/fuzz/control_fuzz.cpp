// Fuzz target: the control line dispatcher. Each input is a session: its lines go to
// process_command one by one, cut and cleaned as the line transport hands them over (carriage
// returns dropped, 255 characters kept), against a client table of 8 slots and a fresh
// in-process simulated host. Harness lines (fuzz_support.h) refuse kernel calls, pass traffic
// and plant neighbours between commands; besides them:
//   !pass        one accounting pass
//   !break N     the front end's connection fails after N more writes
//   !staticarp   trelk_staticarp on for the rest of the session
// What must hold after every line: the reply is framed ("+OK\n" or "-ERR\n" first, "#END#\n"
// last) unless the connection failed, and the table's count is the number of its used slots.
// TRELK_FUZZ_RESOLVER=abort makes a host-name look-up a finding: no command of the daemon
// may ever make the interpreter ask the resolver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/command.h"
#include "core/conf.h"
#include "registry/robot.h"
#include "registry/usertable.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

class CollectingTransport final : public Transport {
public:
    int puts(const char* text) override {
        if (fail_after_ == 0) {
            broken_ = true;
            return 0;
        }
        if (fail_after_ > 0) --fail_after_;
        reply_ += text;
        return 1;
    }
    int gets(char*, int) override { return -1; }
    void break_after(int n) { fail_after_ = n; }
    bool broken() const { return broken_; }
    std::string take() {
        std::string r;
        r.swap(reply_);
        return r;
    }

private:
    std::string reply_;
    int fail_after_ = -1;  // < 0: never fails
    bool broken_ = false;
};

void finding(const char* what, const std::string& line, const std::string& reply) {
    fprintf(stderr, "fuzz_control: %s\nline: \"%s\"\nreply: \"%s\"\n", what, line.c_str(), reply.c_str());
    abort();
}

bool framed(const std::string& r) {
    bool head = r.rfind("+OK\n", 0) == 0 || r.rfind("-ERR\n", 0) == 0;
    return head && r.size() >= 6 && r.compare(r.size() - 6, 6, "#END#\n") == 0;
}

void check_table(const std::string& line) {
    int used = 0;
    for (int i = 0; i < MaxUsers; ++i)
        if (utable[i].client_id != 0) ++used;
    if (used != CurrentUsers || CurrentUsers < 0 || CurrentUsers > MaxUsers) {
        char what[96];
        snprintf(what, sizeof what, "table count %d, used slots %d of %d", CurrentUsers, used, MaxUsers);
        finding(what, line, "");
    }
}

void fresh_settings() {
    cfgMaxUsers = 8;
    cfgFwStart = 100;
    cfgFwRuleset = 2;
    cfgFwQueueStart = 1000;
    cfgFwQueuePipeStart = 1000;
    cfgAggregationType = 1;
    cfgStaticArp = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    fuzz_watch_std_exceptions();
    const char* r = getenv("TRELK_FUZZ_RESOLVER");
    fuzz_resolver_fatal(r != nullptr && strcmp(r, "abort") == 0);
    fresh_settings();
    create_user_table(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fresh_settings();
    fuzz_fresh_host();
    ut_destroy();
    create_user_table(1);
    CollectingTransport t;
    for (std::string& raw : fuzz_lines(data, size)) {
        if (fuzz_harness_line(raw)) continue;
        if (raw == "!pass") {
            ut_account();
            continue;
        }
        if (raw.rfind("!break ", 0) == 0) {
            t.break_after(atoi(raw.c_str() + 7) & 7);
            continue;
        }
        if (raw == "!staticarp") {
            cfgStaticArp = 1;
            continue;
        }
        // The transport's framing: carriage returns vanish, the rest past 255 is dropped, and
        // the line is a C string.
        std::string line;
        for (char c : raw)
            if (c != '\r' && line.size() < CMD_LINE_MAX) line.push_back(c);
        char buf[CMD_LINE_MAX + 1];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        fuzz_watch_line(buf);
        int quit = process_command(buf, t);
        std::string reply = t.take();
        if (!t.broken() && !framed(reply)) finding("reply not framed", buf, reply);
        check_table(buf);
        if (quit) break;
    }
    return 0;
}
