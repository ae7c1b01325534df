// Fuzz target: the control line dispatcher. Each input is a session: its lines go to
// process_command one by one, cleaned as the line transport hands them over (carriage returns
// dropped; a line of more than 255 characters, or with a NUL, refused whole), against a client table of 8 slots and a fresh
// in-process simulated host. Harness lines (fuzz_support.h) refuse kernel calls, pass traffic
// and plant neighbours between commands; besides them:
//   !pass        one accounting pass
//   !break N     the front end's connection fails after N more writes
//   !staticarp   trelk_staticarp on for the rest of the session
// What must hold after every line: the reply is framed ("+OK\n" or "-ERR\n" first, "#END#\n"
// last) unless the connection failed, and the table's count is the number of its used slots. Each
// input gets a client table of its own, over settings of its own.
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

void check_table(const ClientTable& table, const std::string& line) {
    const TableFigures f = table.figures();
    int used = 0;
    bool free_slot_walked = false;
    table.visit([&](const utableuser& u) {
        ++used;
        free_slot_walked |= u.client_id == 0;
    });
    if (used != f.current || f.current < 0 || f.current > f.max || free_slot_walked ||
        static_cast<int>(table.records().size()) != used) {
        char what[96];
        snprintf(what, sizeof what, "table count %d, used slots %d of %d", f.current, used, f.max);
        finding(what, line, "");
    }
    // Every prefix listed belongs to a record, and the count the metrics show is the list's.
    const std::vector<PrefixLine> prefixes = table.prefix_lines();
    if (static_cast<int>(prefixes.size()) != f.prefixes) finding("prefix count differs from the list", line, "");
    for (const PrefixLine& p : prefixes) {
        std::vector<PrefixLine> own;
        if (!table.prefix_lines(static_cast<int>(p.client_id), static_cast<int>(p.product), &own) || own.empty())
            finding("a prefix of no record", line, p.prefix);
    }
}

// The defaults, with a table small enough that an input fills it.
Settings fresh_settings() {
    Settings s;
    s.cfgMaxUsers = 8;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    fuzz_watch_std_exceptions();
    const char* r = getenv("TRELK_FUZZ_RESOLVER");
    fuzz_resolver_fatal(r != nullptr && strcmp(r, "abort") == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_fresh_host();
    Settings settings = fresh_settings();
    SettingsCell cell(settings);
    ClientTable table(cell);
    if (table.create_user_table(1) != 1) finding("the table could not be built", "", "");
    const ControlContext ctx{table, cell};
    CollectingTransport t;
    for (std::string& raw : fuzz_lines(data, size)) {
        if (fuzz_harness_line(raw)) continue;
        if (raw == "!pass") {
            ut_account(table);
            continue;
        }
        if (raw.rfind("!break ", 0) == 0) {
            t.break_after(atoi(raw.c_str() + 7) & 7);
            continue;
        }
        if (raw == "!staticarp") {
            settings.cfgStaticArp = 1;
            cell.publish(settings);
            continue;
        }
        // The transport's framing: carriage returns vanish; a longer line, or one with a NUL,
        // is refused whole and answered "-ERR" without running.
        std::string line;
        for (char c : raw)
            if (c != '\r') line.push_back(c);
        if (line.size() > static_cast<size_t>(CMD_LINE_MAX) || line.find('\0') != std::string::npos) {
            process_refused_line(t);
            std::string reply = t.take();
            if (!t.broken() && reply != "-ERR\n#END#\n") finding("refused line not answered -ERR", line, reply);
            check_table(table, "(refused line)");
            continue;
        }
        char buf[CMD_LINE_MAX + 1];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        fuzz_watch_line(buf);
        int quit = process_command(buf, t, ctx);
        std::string reply = t.take();
        if (!t.broken() && !framed(reply)) finding("reply not framed", buf, reply);
        check_table(table, buf);
        if (quit) break;
    }
    return 0;
}
