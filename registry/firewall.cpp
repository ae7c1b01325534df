#include "registry/firewall.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/conf.h"
#include "core/log.h"
#include "core/misc.h"
#include "ipfw/ipfw.h"
#include "platform/kernel.h"
#include "platform/platform.h"

namespace trelk {

namespace {
// A command line holds 255 characters, as everywhere in the daemon.
constexpr size_t FW_LINE_SIZE = 256;

std::string vformat(const char* fmt, va_list ap) {
    char line[FW_LINE_SIZE];
    vsnprintf(line, sizeof line, fmt, ap);
    return line;
}

// Logs a line with the FW type, runs it through op and reports a refusal as an ERR naming it.
template <class Op>
int logged(const std::string& line, Op op) {
    syslog_msg(LOG_TYPE_FW, line.c_str());
    int rc = op();
    if (rc != 0) syslog_fmt(LOG_TYPE_ERR, "Firewall command failed (status %d): %s", rc, line.c_str());
    return rc;
}

int run(const std::string& line) {
    return logged(line, [&line] {
        // The interpreter splits the buffer in place; the logged text is what a failure names.
        char buf[FW_LINE_SIZE];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        return ipfw_exec(buf);
    });
}

std::string line_of(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// The lines a building operation has carried out, and the lines that undo them, issued in
// reverse when a later line is refused.
class Undo {
public:
    // Runs line; once it is carried out, remembers undo_line. The status of line.
    int step(const std::string& line, std::string undo_line) {
        int rc = run(line);
        if (rc == 0) undo_.push_back(std::move(undo_line));
        return rc;
    }
    // Runs line; on a refusal, undoes what was done before it. The status of line.
    int step_or_undo(const std::string& line, std::string undo_line) {
        int rc = step(line, std::move(undo_line));
        if (rc != 0) undo();
        return rc;
    }
    void undo() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) run(*it);
        undo_.clear();
    }

private:
    std::vector<std::string> undo_;
};

// proto is "ip" for the record's IPv4 address, "ip6" for one of its prefixes: the same numbers,
// the same pipes or queue. tail follows the addresses.
std::string rule_line(const FwNumbers& fw, int id, int which, const char* ip, int queue, const char* proto = "ip",
                      const char* tail = "") {
    const int num = fw.start + id + which;
    const int set = fw.ruleset;
    if (queue <= 0)
        return which == 0 ? line_of("ipfw -q add %d set %d pipe %d %s from %s to any%s", num, set, id + 1, proto, ip, tail)
                          : line_of("ipfw -q add %d set %d pipe %d %s from any to %s%s", num, set, id + 2, proto, ip, tail);
    return which == 0 ? line_of("ipfw -q add %d set %d queue %d %s from %s to any%s", num, set, queue, proto, ip, tail)
                      : line_of("ipfw -q add %d set %d queue %d %s from any to %s%s", num, set, queue + 1, proto, ip, tail);
}

// Neighbour discovery (router and neighbour solicitations and advertisements, redirects) is how
// the gateway and the subscriber find each other's link addresses, IPv6's ARP: it is neither the
// subscriber's traffic nor may it wait behind it in a full pipe (a download that fills the pipe
// would starve the neighbour entries, and the subscriber's IPv6 would stall). So it passes the
// prefix's rules, as ARP passes the address's.
constexpr const char* PREFIX_RULE_TAIL = " not icmp6types 133,134,135,136,137";

}  // namespace

int fw_command(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    return run(line);
}

int addFwRules(const FwNumbers& fw, int id, const char* ip, int bandwidth_up, int bandwidth_down, int nat, int login, int queue) {
    (void)nat;
    (void)login;
    const int start = fw.start;
    Undo u;
    if (queue <= 0) {
        if (int rc = u.step_or_undo(line_of("ipfw -q pipe %d config bw %dKbit/s", id + 1, bandwidth_up),
                                    line_of("ipfw pipe delete %d", id + 1)))
            return rc;
        if (int rc = u.step_or_undo(line_of("ipfw -q pipe %d config bw %dKbit/s", id + 2, bandwidth_down),
                                    line_of("ipfw pipe delete %d", id + 2)))
            return rc;
    }
    if (int rc = u.step_or_undo(rule_line(fw, id, 0, ip, queue), line_of("ipfw delete %d", start + id)))
        return rc;
    return u.step_or_undo(rule_line(fw, id, 1, ip, queue), line_of("ipfw delete %d", start + id + 1));
}

int addFwRule(const FwNumbers& fw, int id, int which, const char* ip, int queue) { return run(rule_line(fw, id, which, ip, queue)); }

int addFwPrefixRule(const FwNumbers& fw, int id, int which, const char* prefix, int queue) {
    return run(rule_line(fw, id, which, prefix, queue, "ip6", PREFIX_RULE_TAIL));
}

int delFwRules(const FwNumbers& fw, int id, int aggregation) {
    const int start = fw.start;
    int rc = fw_command("ipfw delete %d %d", start + id, start + id + 1);
    if (aggregation == 1) {
        int p = delFwPipes(id);
        if (rc == 0) rc = p;
    }
    return rc;
}

int removeFwRules(const FwNumbers& fw, int id, const char* ip, int queue) {
    const int lo = fw.start + id;
    int rc = fw_command("ipfw delete %d %d", lo, lo + 1);
    if (rc == 0) return 0;
    // Refused: the rules may have been deleted behind the daemon's back before (nothing stands in
    // the way then), or the kernel refused to delete one that is still there.
    std::vector<ipfw_rule_count> left;
    if (ipfw_read_counters(lo, lo + 1, &left) != 0) return rc;
    bool up = false, down = false;
    for (const auto& r : left) {
        up |= r.rulenum == lo;
        down |= r.rulenum == lo + 1;
    }
    if (!up && !down) return 0;
    if (!up) addFwRule(fw, id, 0, ip, queue);
    if (!down) addFwRule(fw, id, 1, ip, queue);
    return rc;
}

int takeFwRules(const FwNumbers& fw, int id, uint64_t* up, uint64_t* down) {
    const int lo = fw.start + id;
    std::vector<ipfw_rule_count> got;
    int rc = logged(line_of("ipfw delete %d %d", lo, lo + 1),
                    [&] { return ipfw_take_counters(lo, lo + 1, true, &got); });
    if (rc != 0) return rc;
    NumberBytes u, d;
    for (const auto& r : got) {
        if (r.rulenum == lo) u.add(r, fw.ruleset);
        if (r.rulenum == lo + 1) d.add(r, fw.ruleset);
    }
    *up += u.bytes;
    *down += d.bytes;
    return 0;
}

int delFwPipes(int id) {
    int rc = fw_command("ipfw pipe delete %d", id + 1);
    int rc2 = fw_command("ipfw pipe delete %d", id + 2);
    return rc != 0 ? rc : rc2;
}

int addFwQueue(int id, int upload, int download) {
    Undo u;
    if (int rc = u.step_or_undo(line_of("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id, upload),
                                line_of("ipfw -q pipe delete %d", id)))
        return rc;
    if (int rc = u.step_or_undo(line_of("ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id + 1, download),
                                line_of("ipfw -q pipe delete %d", id + 1)))
        return rc;
    if (int rc = u.step_or_undo(
            line_of("ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", id, id),
            line_of("ipfw -q queue delete %d", id)))
        return rc;
    return u.step_or_undo(
        line_of("ipfw -q queue %d config pipe %d mask dst-ip 0xffffffff queue 16Kbytes", id + 1, id + 1),
        line_of("ipfw -q queue delete %d", id + 1));
}

int delFwQueue(int id) {
    int rc = 0;
    for (const std::string& l :
         {line_of("ipfw -q pipe delete %d", id), line_of("ipfw -q pipe delete %d", id + 1),
          line_of("ipfw -q queue delete %d", id), line_of("ipfw -q queue delete %d", id + 1)}) {
        int r = run(l);
        if (rc == 0) rc = r;
    }
    return rc;
}

int takeFwCounters(int lo, int hi, std::vector<ipfw_rule_count>* out) {
    return logged(line_of("read and zero the counters of rules %d-%d", lo, hi),
                  [&] { return ipfw_take_counters(lo, hi, false, out); });
}

namespace {
// Rule numbers are 16 bits wide: a readout of a number beyond them finds no rule and stores
// nothing, so it is not asked for (it would fetch the whole rule dump to learn that).
void read_counter(int rulenum, uint64_t* value) {
    if (rulenum < 0 || rulenum > 65535) return;
    ipfw_counter(rulenum, value);
}
}  // namespace

void get_counters(const FwNumbers& fw, int client, uint64_t* in, uint64_t* out) {
    uint64_t up = 0;
    uint64_t down = 0;
    const int start = fw.start;
    read_counter(start + client, &up);
    read_counter(start + client + 1, &down);
    *in += up;
    *out += down;
}

void clear_counters(const FwNumbers& fw, int client) {
    const int start = fw.start;
    fw_command("ipfw zero %d %d", start + client, start + client + 1);
}

FwNumbers fw_numbers(const Settings& s) { return FwNumbers{s.cfgFwStart, s.cfgFwRuleset}; }

void clear_ruleset(const Settings& s) {
    fw_command("ipfw delete set %d", s.cfgFwRuleset);
    fw_command("ipfw -q pipe flush");
    run_site_script(s);
}

void run_site_script(const Settings& s) {
    const char* path = s.cfgFwScript.c_str();
    // The shell would only say "not found" (status 127): the reason is named here instead.
    if (access(path, X_OK) != 0) {
        syslog_fmt(LOG_TYPE_ERR, "Site firewall script %s cannot be run: %s.", path, strerror(errno));
        return;
    }
    char script[512];
    snprintf(script, sizeof script, "%s start", path);
    char output[128];
    output[0] = '\0';
    const int status = sysexec(script, output, sizeof output);
    if (status == -1) return;  // logged by sysexec
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        syslog_fmt(LOG_TYPE_ERR, "Site firewall script %s start ended with status %d.", path, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        syslog_fmt(LOG_TYPE_ERR, "Site firewall script %s start ended by signal %d.", path, WTERMSIG(status));
}

void release_ruleset(const FwNumbers& fw) {
    fw_command("ipfw delete set %d", fw.ruleset);
    fw_command("ipfw -q pipe flush");
    if (int e = platform_kernel().retire())
        syslog_fmt(LOG_TYPE_WRN, "What is left of the firewall could not be taken away: %s.", strerror(e));
}

}  // namespace trelk
