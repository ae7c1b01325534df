// The accounting thread: every cfgAccountPeriod seconds (30 by default) one pass over a client
// table refreshes each record's MAC and adds its rules' byte counters to its totals, the rules
// zeroed in the same kernel operation that reads them. It holds the table's LockUTable for a
// slice of records, or a range of rules, at a time, so commands are served between the slices
// however large the table (ClientTable::refresh_macs, take_counters). The thread runs ten nice
// steps above the daemon's other threads where the system allows it, so that a busy control
// port does not stretch a pass. A pass ends with a DEBUG entry "Accounting pass over N records
// took S s.".
#pragma once

namespace trelk {

class ClientTable;
class SettingsCell;

// Starts the detached thread over table, pausing by the period that settings hold at each
// second; both must outlive the process's last pass (the daemon's own never end). 1 when it
// runs; 0 when it could not be created, after the ERR "Cannot create trel_robot thread." (the
// caller ends the daemon with status 1).
int start_trel_robot(ClientTable& table, const SettingsCell& settings);
// One pass over the table.
void ut_account(ClientTable& table);

}  // namespace trelk
