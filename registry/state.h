// The daemon's state on disk (trelk_statedir): one SQLite database, DIR/state.db, in WAL mode.
// It holds every record of the client table as the front end gave it, with what the daemon chose
// for it (slot, serial, firewall id, shared queue), its IPv6 prefixes, the totals not yet handed over and what an
// info under way is handing over, the last serial given, and the schema version (the database's
// user_version). Owned by the client table, which calls it under its LockUTable, through one
// connection; the accounting pass's checkpoint alone runs outside that lock, on a second
// connection of its own, so that moving the log into the database never holds up a command.
//
// Durability: synchronous NORMAL in WAL mode. A committed change survives a crash of the process
// at any moment; a power cut may lose the transactions of the last moments before it, never
// tear one (docs/man/trelk.conf.5 says so to the operator).
//
// Results: true done, false refused, with the reason in *why where one is asked for; a refused
// write leaves the file as it was (its transaction is rolled back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "registry/usertable.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trelk {

// The schema this build writes. A file of version 1 (before IPv6 prefixes) is brought to it in
// one transaction when opened; a file of any other version is refused, never rewritten.
inline constexpr int STATE_SCHEMA_VERSION = 2;
inline constexpr const char* STATE_FILE_NAME = "state.db";

// One record as the state holds it: the record and the slot it stands in.
struct StateRecord {
    int slot = 0;
    utableuser u{};
};

class StateStore {
public:
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Opens DIR/state.db, making it (and its schema) when it does not exist yet. Null, with the
    // reason naming the file, when the directory cannot be written, the file is not a database
    // or fails its integrity check, or its schema version is not this build's; the file is then
    // left exactly as it was.
    static std::unique_ptr<StateStore> open(const std::string& dir, std::string* why);
    // What open would say, without making or changing anything (trelk -t): true when a start
    // could use DIR (a missing file is fine if DIR is writable).
    static bool check(const std::string& dir, std::string* why);

    const std::string& path() const { return path_; }

    // Every record, by slot, and the last serial given: the largest a record holds, or the one
    // written with a removal when that is larger.
    bool load(std::vector<StateRecord>* out, uint64_t* last_serial, std::string* why);

    // Every prefix, by slot.
    bool load_prefixes(std::vector<StatePrefix>* out, std::string* why);

    // A change of the table: the records written (whole) and the slots emptied (their prefixes
    // with them), the prefixes attached or taken off, in one transaction; with slots emptied the
    // last serial given is written down too.
    bool write(const std::vector<StateRecord>& put, const std::vector<int>& removed, uint64_t last_serial,
               std::string* why = nullptr, const std::vector<StatePrefix>& prefixes = {});
    // The totals and handover fields of the records given (an accounting pass, a handover), in one
    // transaction; the other fields stay as they are.
    bool write_totals(const std::vector<StateRecord>& recs, std::string* why = nullptr);
    // Moves what the write-ahead log holds into the database, as far as no reader or writer
    // stands in the way, and keeps the log's file small. The accounting pass calls it once a
    // pass, without the table's lock: it has a connection of its own, and writes go on beside it.
    // The writes do it themselves only when a burst between two passes has made the log large.
    // Does nothing once close() has run.
    void checkpoint() EXCLUDES(ckpt_mu_);
    // Closes both connections (waiting for a checkpoint under way), leaving the database whole in
    // its one file; nothing may be written after it. The store's owner calls it under the lock
    // it calls the writes under; the store's end does it too.
    void close() EXCLUDES(ckpt_mu_);

private:
    StateStore() = default;
    bool exec(const char* sql, std::string* why);
    // Brings a file of version 1 to this schema; true when it is (or was already) of it.
    bool migrate(std::string* why);
    // Runs a prepared statement (its bindings kept) to its end.
    bool step(sqlite3_stmt* st, std::string* why);
    // BEGIN, body, COMMIT, or ROLLBACK when any of them failed; timed for the metrics.
    bool transaction(std::string* why, const std::function<bool()>& body);
    bool put_record(const StateRecord& r, std::string* why);

    sqlite3* db_ = nullptr;
    Mutex ckpt_mu_;
    sqlite3* ckpt_db_ GUARDED_BY(ckpt_mu_) = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* del_ = nullptr;
    sqlite3_stmt* totals_ = nullptr;
    sqlite3_stmt* serial_ = nullptr;
    sqlite3_stmt* prefix_put_ = nullptr;
    sqlite3_stmt* prefix_del_ = nullptr;
    sqlite3_stmt* prefix_del_slot_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    std::string path_;
};

}  // namespace trelk
