// The firewall plan: numbering of each client's rules, pipes and shared queues, and the exact
// command lines that realise them. Every line is logged with the FW type and then handed to
// the interpreter (ipfw_exec); a line the kernel refuses is reported as an ERR naming the line
// and the work goes on. Keeps no state of its own and knows nothing of the client table: the
// callers hand it firewall ids, addresses and bandwidths (the ids themselves are allocated by
// the client table, genFwId). Everything but clear_ruleset runs under the caller's LockUTable
// (addFwQueue/delFwQueue also under LockQTable); clear_ruleset runs at start before any other
// thread.
#pragma once

#include <cstdint>

// queue <= 0: the record's own two pipes (f+1, f+2) and its two rules; queue > 0: two rules
// into shared queues queue and queue+1. nat and login take no part in the lines.
void addFwRules(int id, const char* ip, int bandwidth_up, int bandwidth_down, int nat, int login, int queue);
// Deletes the two rules; the two own pipes too when aggregation is exactly 1.
void delFwRules(int id, int aggregation);
// Configures / deletes shared queue N: pipes and queues N (upload) and N+1 (download).
void addFwQueue(int id, int upload, int download);
void delFwQueue(int id);

// Adds the byte counters of the record's upload and download rules to *in and *out.
void get_counters(int client, uint64_t* in, uint64_t* out);
// Zeroes the record's two rules.
void clear_counters(int client);
// At start: deletes the daemon's rule set, flushes every pipe and queue, runs the site script.
void clear_ruleset();

// Formats one command line, logs it with the FW type and runs it. Returns the interpreter's
// result; a failure is logged as an ERR naming the line.
int fw_command(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
