// The accounting thread: every cfgAccountPeriod seconds (30 by default) one pass over the
// client table refreshes each record's MAC and adds its rules' byte counters to its totals, the
// rules zeroed in the same kernel operation that reads them. The MAC refresh holds LockUTable for
// one record at a time, so commands are served between records; the counters of the whole block
// of the daemon's rules are taken under one short hold. A pass ends with a DEBUG entry
// "Accounting pass over N records took S s.".
#pragma once

namespace trelk {

// Starts the detached thread: 1 when it runs; 0 when it could not be created, after the ERR
// "Cannot create trel_robot thread." (the caller ends the daemon with status 1).
int start_trel_robot();
// Thread body: sleep a period, one pass, forever.
void* trel_robot(void* unused);
// One pass over the table.
void ut_account();

}  // namespace trelk
