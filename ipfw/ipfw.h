// The firewall command interpreter: ipfw(8) command lines in, kernel records out.
// Not reentrant: its option flags, mode, buffers and caches are process-wide, so callers
// serialise every call (the daemon holds LockUTable around each one).
#pragma once

#include <cstdint>
#include <string>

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
