// The firewall command interpreter: ipfw(8) command lines in, kernel records out.
// Not reentrant: the option flags that lines give stay for the process, and so do its caches of
// kernel and system databases, so callers serialise every call (the daemon holds LockUTable
// around each one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

// Runs one command line (split in place, so the buffer is altered). Returns 0 when the command
// ran to its end, 1 when there was nothing to run or an option was refused, or the exit status
// of a fatal complaint (64, 65, 68, 69, 71 or 1), which has been written to standard error and
// logged as an ERR message.
int ipfw_exec(char* line);

// Reads the byte counter of one rule into *data through "ipfw show N"; *data is left as it was
// when no rule has that number. Returns as ipfw_exec does.
int ipfw_counter(int rulenum, uint64_t* data);

// Runs one command line as ipfw_exec does, with `data` as the listing's counter destination
// (what ipfw_counter does for "ipfw show N", for any line). *stored, when given, tells whether
// the listing stored into *data.
int ipfw_exec_counter(char* line, uint64_t* data, bool* stored);

// One rule's counters, as a ranged readout answers them, in kernel order.
struct ipfw_rule_count {
    uint16_t rulenum = 0;
    uint8_t set = 0;
    uint64_t pcnt = 0;
    uint64_t bcnt = 0;
};

// The counters of every rule numbered lo..hi, in kernel order, read and zeroed in one kernel
// operation (our channel's IP_FW_GET_ZERO_RANGE), so that no byte is counted between the read and
// the zero; with remove the rules are deleted in that same operation instead. *out is replaced.
// Returns 0, or the status of a complaint as ipfw_exec does, after which nothing was read, zeroed
// or deleted: 65 a range outside 0..65535 or backwards, 69 the kernel refused, 71 no memory.
int ipfw_take_counters(int lo, int hi, bool remove, std::vector<ipfw_rule_count>* out);

// The same readout without zeroing (IP_FW_GET_RANGE): which rules numbered lo..hi the kernel
// holds, with their counters. Returns 0, 65 for a bad range, 71 when the kernel refused.
int ipfw_read_counters(int lo, int hi, std::vector<ipfw_rule_count>* out);

// One pipe or flow set the shaper holds, as its dump answers: a pipe's number and rate, or a
// flow set's number and the pipe it feeds.
struct ipfw_pipe_info {
    bool queue = false;  // a flow set ("queue N"); else a pipe
    int nr = 0;
    int bandwidth = 0;  // a pipe's rate, bits per second
    int parent = 0;     // a flow set's pipe
};

// Every pipe and flow set the shaper holds, in the dump's order (IP_DUMMYNET_GET). Returns 0, or
// 71 when the kernel refused (the complaint written as ipfw_exec writes it).
int ipfw_read_pipes(std::vector<ipfw_pipe_info>* out);
// The same for the pipes and flow sets numbered lo..hi only; 65 for a range that is backwards or
// below 0.
int ipfw_read_pipes(int lo, int hi, std::vector<ipfw_pipe_info>* out);

}  // namespace trelk
