// The accounting thread: every cfgAccountPeriod seconds (30 by default) one pass over the
// client table adds each record's rule byte counters to its totals and zeroes the rules.
// The pass holds LockUTable for one record at a time, so commands are served between records.
#pragma once

// Starts the detached thread; a failure logs and ends the daemon with status 1.
void start_trel_robot();
// Thread body: sleep a period, one pass, forever.
void* trel_robot(void* unused);
// One pass over the table.
void ut_account();
