// Fuzz target: the interpreter's command lines, every handler (add, delete, pipe and queue
// configuration, set, table, zero, resetlog, show and list, enable/disable, flush ...). Each
// input is a run of lines against a fresh in-process simulated host, so a line meets rules,
// pipes and tables made by the lines before it. Harness lines (fuzz_support.h) refuse kernel
// calls and pass packets between lines; besides them:
//   !counter LINE   LINE through ipfw_exec_counter, as the accounting readout runs it
// A line is at most 1023 characters. Host names are looked up by the stubbed resolver of
// fuzz_support.cpp, which refuses every name at once: no line can send a query.
// What must hold: every line returns one of the documented statuses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipfw/ipfw.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

constexpr size_t kLineMax = 1023;

bool documented(int rc) {
    switch (rc) {
    case 0:
    case 1:
    case 64:
    case 65:
    case 68:
    case 69:
    case 71:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    fuzz_watch_std_exceptions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_fresh_host();
    for (std::string& raw : fuzz_lines(data, size)) {
        if (fuzz_harness_line(raw)) continue;
        bool counter = raw.rfind("!counter ", 0) == 0;
        std::string text = counter ? raw.substr(9) : raw;
        char line[kLineMax + 1];
        snprintf(line, sizeof line, "%s", text.c_str());
        fuzz_watch_line(text);
        int rc;
        if (counter) {
            uint64_t value = 0;
            bool stored = false;
            rc = ipfw_exec_counter(line, &value, &stored);
        } else {
            rc = ipfw_exec(line);
        }
        if (!documented(rc)) {
            fprintf(stderr, "fuzz_ipfw: status %d for \"%s\"\n", rc, text.c_str());
            abort();
        }
    }
    return 0;
}
