// The accounting thread: every cfgAccountPeriod seconds (30 by default) one pass over the
// client table adds each record's rule byte counters to its totals and zeroes the rules.
// The pass holds LockUTable for one record at a time, so commands are served between records.
#pragma once

// Starts the detached thread: 1 when it runs; 0 when it could not be created, after the ERR
// "Cannot create trel_robot thread." (the caller ends the daemon with status 1).
int start_trel_robot();
// Thread body: sleep a period, one pass, forever.
void* trel_robot(void* unused);
// One pass over the table.
void ut_account();
