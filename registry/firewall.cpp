#include "registry/firewall.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/conf.h"
#include "core/misc.h"
#include "ipfw/ipfw.h"

namespace {
// A command line holds 255 characters, as everywhere in the daemon.
constexpr size_t FW_LINE_SIZE = 256;
}  // namespace

int fw_command(const char* fmt, ...) {
    char line[FW_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The interpreter splits the buffer in place; the copy is what a failure report names.
    char shown[FW_LINE_SIZE];
    memcpy(shown, line, sizeof shown);
    syslog_msg(LOG_TYPE_FW, line);
    int rc = ipfw_exec(line);
    if (rc != 0) syslog_fmt(LOG_TYPE_ERR, "Firewall command failed (status %d): %s", rc, shown);
    return rc;
}

void addFwRules(int id, const char* ip, int bandwidth_up, int bandwidth_down, int nat, int login, int queue) {
    const int start = cfgFwStart;
    const int set = cfgFwRuleset;
    if (queue <= 0) {
        fw_command("ipfw -q pipe %d config bw %dKbit/s", id + 1, bandwidth_up);
        fw_command("ipfw -q pipe %d config bw %dKbit/s", id + 2, bandwidth_down);
        fw_command("ipfw -q add %d set %d pipe %d ip from %s to any", start + id, set, id + 1, ip);
        fw_command("ipfw -q add %d set %d pipe %d ip from any to %s", start + id + 1, set, id + 2, ip);
    } else {
        fw_command("ipfw -q add %d set %d queue %d ip from %s to any", start + id, set, queue, ip);
        fw_command("ipfw -q add %d set %d queue %d ip from any to %s", start + id + 1, set, queue + 1, ip);
    }
}

void delFwRules(int id, int aggregation) {
    const int start = cfgFwStart;
    fw_command("ipfw delete %d %d", start + id, start + id + 1);
    if (aggregation == 1) {
        fw_command("ipfw pipe delete %d", id + 1);
        fw_command("ipfw pipe delete %d", id + 2);
    }
}

void addFwQueue(int id, int upload, int download) {
    fw_command("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id, upload);
    fw_command("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id + 1, download);
    fw_command("ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", id, id);
    fw_command("ipfw -q queue %d config pipe %d mask dst-ip 0xffffffff queue 16Kbytes", id + 1, id + 1);
}

void delFwQueue(int id) {
    fw_command("ipfw -q pipe delete %d", id);
    fw_command("ipfw -q pipe delete %d", id + 1);
    fw_command("ipfw -q queue delete %d", id);
    fw_command("ipfw -q queue delete %d", id + 1);
}

namespace {
// Rule numbers are 16 bits wide: a readout of a number beyond them finds no rule and stores
// nothing, so it is not asked for (it would fetch the whole rule dump to learn that).
void read_counter(int rulenum, uint64_t* value) {
    if (rulenum < 0 || rulenum > 65535) return;
    ipfw_counter(rulenum, value);
}
}  // namespace

void get_counters(int client, uint64_t* in, uint64_t* out) {
    uint64_t up = 0;
    uint64_t down = 0;
    const int start = cfgFwStart;
    read_counter(start + client, &up);
    read_counter(start + client + 1, &down);
    *in += up;
    *out += down;
}

void clear_counters(int client) {
    const int start = cfgFwStart;
    fw_command("ipfw zero %d %d", start + client, start + client + 1);
}

void clear_ruleset() {
    fw_command("ipfw delete set %d", cfgFwRuleset.load());
    fw_command("ipfw -q pipe flush");
    char script[512];
    snprintf(script, sizeof script, "%s start", cfgFwScript);
    char output[128];
    output[0] = '\0';
    sysexec(script, output, sizeof output);
}
