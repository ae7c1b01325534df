// The firewall plan: numbering of each client's rules, pipes and shared queues, and the exact
// command lines that realise them. Every line is logged with the FW type and then handed to
// the interpreter (ipfw_exec); a line the kernel refuses is reported as an ERR naming the line.
// Keeps no state of its own and knows nothing of the client table: the callers hand it firewall
// ids, addresses (always as dotted quads, so that the interpreter never takes one for a host name)
// and bandwidths; the ids themselves are allocated by the client table (genFwId). Everything but
// clear_ruleset runs under the caller's LockUTable (addFwQueue/delFwQueue also under LockQTable);
// clear_ruleset runs at start before any other thread. The numbers come from the caller (FwNumbers).
//
// Results: 0 when every line was carried out, otherwise the interpreter's status of the refused
// line. The operations that build (addFwRules, addFwQueue) are all or nothing: when a line is
// refused, the lines they had already carried out are undone in reverse before they answer, so
// the kernel is as it was. The operations that remove try every line and answer the first refusal.
#pragma once

#include <cstdint>
#include <vector>

#include "ipfw/ipfw.h"

namespace trelk {

struct Settings;

// Where the daemon's rules are: the first rule's number (trelk_firstrule, fixed at start) and the
// rule set. Every operation on a record's rules takes them from its client table.
struct FwNumbers {
    int start = 100;
    int ruleset = 2;
};
FwNumbers fw_numbers(const Settings& s);

// queue <= 0: the record's own two pipes (f+1, f+2) and its two rules; queue > 0: two rules
// into shared queues queue and queue+1. nat and login take no part in the lines.
int addFwRules(const FwNumbers& fw, int id, const char* ip, int bandwidth_up, int bandwidth_down, int nat, int login, int queue);
// One of the record's two rules (which 0: upload, rule fw.start+id; 1: download, +1), as
// addFwRules writes it: how a rule that went is put back.
int addFwRule(const FwNumbers& fw, int id, int which, const char* ip, int queue);
// The two rules of one IPv6 prefix of the record (which as for addFwRule; prefix canonical,
// "2001:db8::/48"), under the record's own numbers, after its other rules, into the same pipes
// or shared queue: "ipfw -q add N set S pipe f+1 ip6 from PREFIX to any not icmp6types
// 133,134,135,136,137" and its download twin (neighbour discovery is not the subscriber's
// traffic, as ARP is not).
// A number's rules go only together ("ipfw delete N"), so a prefix leaves by the record moving
// to new numbers without it (the client table's part).
int addFwPrefixRule(const FwNumbers& fw, int id, int which, const char* prefix, int queue);
// The bytes a record is given for one of its rule numbers, fed that number's rules in kernel
// order: the sum of the last run of rules of the daemon's set (its address's and its prefixes'),
// or, where a rule of another set comes last, that rule's bytes, as the per-record readout
// ("ipfw show N") gave them. With one rule of the daemon's set under the number, that is exactly
// what the readout gave.
struct NumberBytes {
    uint64_t bytes = 0;
    bool own_run = false;
    void add(const ipfw_rule_count& c, int ruleset) {
        if (c.set != ruleset) {
            bytes = c.bcnt;
            own_run = false;
            return;
        }
        if (!own_run) bytes = 0;
        own_run = true;
        bytes += c.bcnt;
    }
};
// Deletes the two rules; the two own pipes too when aggregation is exactly 1.
int delFwRules(const FwNumbers& fw, int id, int aggregation);
// Removes the record's two rules with "ipfw delete N N+1". 0 when neither is left in the kernel,
// whether this line removed them or they were gone before (the ranged readout tells which
// rules are still there); otherwise the status of the refused line, after any rule the line did
// remove has been put back: both go or neither. ip and queue are the record's, for putting back.
int removeFwRules(const FwNumbers& fw, int id, const char* ip, int queue);
// Reads what the record's two rules counted and removes them, in one kernel operation
// (ipfw_take_counters with remove), so no packet is counted on them and lost in between. The
// upload bytes are added to *up, the download bytes to *down, each number's as NumberBytes
// gives them (the record's prefixes' rules beside its address's are summed).
// Logged as the line it stands for, "ipfw delete N N+1". 0, or the status of the refusal, after
// which nothing was removed and nothing added.
int takeFwRules(const FwNumbers& fw, int id, uint64_t* up, uint64_t* down);
// "ipfw pipe delete" of the record's own two pipes.
int delFwPipes(int id);
// Configures / deletes shared queue N: pipes and queues N (upload) and N+1 (download).
int addFwQueue(int id, int upload, int download);
int delFwQueue(int id);

// The accounting pass's readout: the counters of every rule numbered lo..hi, read and zeroed in
// one kernel operation (ipfw_take_counters), logged as "read and zero the counters of rules
// LO-HI". 0, or the status of the refusal, after which nothing was read and nothing zeroed.
int takeFwCounters(int lo, int hi, std::vector<ipfw_rule_count>* out);

// The per-record readout: adds the byte counters of the record's upload and download rules to
// *in and *out (two readouts), and zeroes the two rules ("ipfw zero N N+1"). Kept for tools and
// tests that compare the pass with it; the pass itself takes the block a range at a time.
void get_counters(const FwNumbers& fw, int client, uint64_t* in, uint64_t* out);
void clear_counters(const FwNumbers& fw, int client);
// At start: deletes the daemon's rule set, flushes every pipe and queue, runs the site script.
void clear_ruleset(const Settings& s);
// The site script alone ("SCRIPT start"): a start that adopts what the kernel kept.
void run_site_script(const Settings& s);
// What the daemon put into the kernel goes: its rule set, then every pipe and queue (a daemon
// stopping on a kernel that outlives it), and then what holds nothing of anyone's any more (on
// Linux the table, when only the default rule is left in it). Under LockUTable.
void release_ruleset(const FwNumbers& fw);

// Formats one command line, logs it with the FW type and runs it. Returns the interpreter's
// result; a failure is logged as an ERR naming the line.
int fw_command(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trelk
