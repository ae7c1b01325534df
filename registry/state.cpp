#include "registry/state.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "core/metrics.h"

namespace trelk {

namespace {

// The columns of a record, in the order put_ binds them (slot first).
constexpr const char* SCHEMA =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE clients ("
    " slot INTEGER PRIMARY KEY, serial INTEGER NOT NULL, client_id INTEGER NOT NULL,"
    " firewall_id INTEGER NOT NULL, login TEXT NOT NULL, ip_addr TEXT NOT NULL, mac_addr TEXT NOT NULL,"
    " product INTEGER NOT NULL, bandwidth_up INTEGER NOT NULL, bandwidth_down INTEGER NOT NULL,"
    " aggregation INTEGER NOT NULL, nat INTEGER NOT NULL, dashboard INTEGER NOT NULL,"
    " activity INTEGER NOT NULL, ap INTEGER NOT NULL, hotspot INTEGER NOT NULL, network INTEGER NOT NULL,"
    " counter_up INTEGER NOT NULL, counter_down INTEGER NOT NULL, queue INTEGER NOT NULL,"
    " handing_up INTEGER NOT NULL, handing_down INTEGER NOT NULL);"
    "INSERT INTO meta VALUES ('last_serial', 0);";
// What version 2 added to version 1: the records' IPv6 prefixes.
constexpr const char* SCHEMA_PREFIXES =
    "CREATE TABLE prefixes (slot INTEGER NOT NULL, prefix TEXT NOT NULL, PRIMARY KEY (slot, prefix));";
constexpr int STATE_SCHEMA_BEFORE_PREFIXES = 1;

constexpr const char* PUT_SQL =
    "INSERT OR REPLACE INTO clients VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,"
    " ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";
constexpr const char* SELECT_SQL =
    "SELECT slot, serial, client_id, firewall_id, login, ip_addr, mac_addr, product, bandwidth_up,"
    " bandwidth_down, aggregation, nat, dashboard, activity, ap, hotspot, network, counter_up, counter_down,"
    " queue, handing_up, handing_down FROM clients ORDER BY slot";
constexpr const char* TOTALS_SQL =
    "UPDATE clients SET counter_up = ?2, counter_down = ?3, handing_up = ?4, handing_down = ?5,"
    " activity = ?6 WHERE slot = ?1 AND serial = ?7";

// SQLite keeps integers signed: the 64-bit totals go in as their bit pattern and come back so.
sqlite3_int64 as_int(uint64_t v) {
    sqlite3_int64 i;
    memcpy(&i, &v, sizeof i);
    return i;
}
uint64_t as_uint(sqlite3_int64 i) {
    uint64_t v;
    memcpy(&v, &i, sizeof v);
    return v;
}

void copy_text(char* dst, size_t size, const unsigned char* src) {
    snprintf(dst, size, "%s", src != nullptr ? reinterpret_cast<const char*>(src) : "");
}

std::string dir_problem(const std::string& dir) {
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) return "state directory " + dir + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "state directory " + dir + ": Not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0) return "state directory " + dir + ": " + strerror(errno);
    return "";
}

// An integrity check and the schema version of an open database; "" when both are ours.
std::string file_problem(sqlite3* db, const std::string& path) {
    sqlite3_stmt* st = nullptr;
    std::string problem;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK) {
        problem = path + ": " + sqlite3_errmsg(db);
    } else if (sqlite3_step(st) != SQLITE_ROW) {
        problem = path + ": " + sqlite3_errmsg(db);
    } else {
        const unsigned char* r = sqlite3_column_text(st, 0);
        if (r == nullptr || strcmp(reinterpret_cast<const char*>(r), "ok") != 0)
            problem = path + ": fails its integrity check (" +
                      std::string(r != nullptr ? reinterpret_cast<const char*>(r) : "?") + ")";
    }
    sqlite3_finalize(st);
    if (!problem.empty()) return problem;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (version != STATE_SCHEMA_VERSION && version != STATE_SCHEMA_BEFORE_PREFIXES)
        return path + ": schema version " + std::to_string(version) + ", this trelk reads version " +
               std::to_string(STATE_SCHEMA_VERSION);
    // A file of the right version but without our tables is someone else's: it must be refused
    // here, before open switches it to WAL (which rewrites its header).
    const char* const ours[] = {SELECT_SQL, "SELECT value FROM meta WHERE key = 'last_serial'",
                                version == STATE_SCHEMA_VERSION ? "SELECT slot, prefix FROM prefixes" : nullptr};
    for (const char* sql : ours) {
        if (sql == nullptr) continue;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
            problem = path + ": not a trelk state (" + sqlite3_errmsg(db) + ")";
        sqlite3_finalize(st);
        st = nullptr;
        if (!problem.empty()) return problem;
    }
    return "";
}

// Makes an empty state of this schema at path, through a file of its own that is renamed into
// place once it is whole. "" or the reason.
std::string make_fresh(const std::string& path) {
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());  // a leftover of a start that ended while making it
    sqlite3* db = nullptr;
    std::string problem;
    if (sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        problem = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be made");
    } else {
        const std::string make = std::string("BEGIN;") + SCHEMA + SCHEMA_PREFIXES + "PRAGMA user_version = " +
                                 std::to_string(STATE_SCHEMA_VERSION) + ";COMMIT;";
        char* msg = nullptr;
        if (sqlite3_exec(db, make.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
            problem = path + ": " + (msg != nullptr ? msg : sqlite3_errmsg(db));
        sqlite3_free(msg);
    }
    sqlite3_close(db);
    if (problem.empty()) {
        const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        if (rename(tmp.c_str(), path.c_str()) != 0) problem = path + ": " + strerror(errno);
    }
    if (!problem.empty()) unlink(tmp.c_str());
    return problem;
}

}  // namespace

StateStore::~StateStore() { close(); }

bool StateStore::exec(const char* sql, std::string* why) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (why != nullptr) *why = path_ + ": " + (msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return false;
}

bool StateStore::migrate(std::string* why) {
    sqlite3_stmt* st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (version == STATE_SCHEMA_VERSION) return true;
    // Version 1 lacks the prefixes only: they are added, and the version written, in one
    // transaction, so the file is of one version or the other and never between.
    const std::string sql = std::string("BEGIN IMMEDIATE;") + SCHEMA_PREFIXES + "PRAGMA user_version = " +
                            std::to_string(STATE_SCHEMA_VERSION) + ";COMMIT;";
    if (exec(sql.c_str(), why)) return true;
    exec("ROLLBACK", nullptr);
    return false;
}

bool StateStore::check(const std::string& dir, std::string* why) {
    std::string problem = dir_problem(dir);
    const std::string path = dir + "/" + STATE_FILE_NAME;
    if (problem.empty() && access(path.c_str(), F_OK) == 0) {
        // A read-only connection to a WAL file makes its -wal and -shm beside it when they are
        // missing, and cannot remove them again. Every open connection keeps the -shm, so without
        // one nobody is writing the file: it is read as immutable, which makes nothing.
        const bool idle = access((path + "-shm").c_str(), F_OK) != 0;
        std::string uri = "file:";
        for (char ch : path) {
            if (ch == '%' || ch == '?' || ch == '#') {
                char esc[4];
                snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(ch));
                uri += esc;
            } else {
                uri += ch;
            }
        }
        if (idle) uri += "?immutable=1";
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
            problem = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
        else
            problem = file_problem(db, path);
        sqlite3_close(db);
    }
    if (!problem.empty() && why != nullptr) *why = problem;
    return problem.empty();
}

std::unique_ptr<StateStore> StateStore::open(const std::string& dir, std::string* why) {
    auto fail = [&](const std::string& problem) {
        if (why != nullptr) *why = problem;
        return std::unique_ptr<StateStore>();
    };
    std::string problem = dir_problem(dir);
    if (!problem.empty()) return fail(problem);
    std::unique_ptr<StateStore> s(new StateStore);
    s->path_ = dir + "/" + STATE_FILE_NAME;
    // A new state is made whole beside its place and then put there, so that a start that ends
    // in the middle leaves no half-made file that every later start would refuse.
    if (access(s->path_.c_str(), F_OK) != 0) {
        problem = make_fresh(s->path_);
        if (!problem.empty()) return fail(problem);
    }
    // The file is opened as it is: nothing is made, and nothing is written to it before it has
    // passed its checks.
    if (sqlite3_open_v2(s->path_.c_str(), &s->db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail(s->path_ + ": " + (s->db_ != nullptr ? sqlite3_errmsg(s->db_) : "cannot be opened"));
    sqlite3_busy_timeout(s->db_, 2000);
    problem = file_problem(s->db_, s->path_);
    if (!problem.empty()) return fail(problem);
    if (!s->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 1048576;",
                 &problem))
        return fail(problem);
    if (!s->migrate(&problem)) return fail(problem);
    // The log is moved into the database by checkpoint(), once a pass, off the commands' path; a
    // burst of commands between two passes moves it itself only past 10,000 pages (40 MB), so
    // that a fill of a big table neither pays for it at every thousandth command nor lets the log
    // grow without end.
    sqlite3_wal_autocheckpoint(s->db_, 10000);
    if (sqlite3_prepare_v2(s->db_, PUT_SQL, -1, &s->put_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "DELETE FROM clients WHERE slot = ?1", -1, &s->del_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, TOTALS_SQL, -1, &s->totals_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "UPDATE meta SET value = ?1 WHERE key = 'last_serial'", -1, &s->serial_,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "INSERT OR REPLACE INTO prefixes VALUES (?1, ?2)", -1, &s->prefix_put_,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "DELETE FROM prefixes WHERE slot = ?1 AND prefix = ?2", -1, &s->prefix_del_,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "DELETE FROM prefixes WHERE slot = ?1", -1, &s->prefix_del_slot_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "BEGIN IMMEDIATE", -1, &s->begin_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "COMMIT", -1, &s->commit_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db_, "ROLLBACK", -1, &s->rollback_, nullptr) != SQLITE_OK)
        return fail(s->path_ + ": " + sqlite3_errmsg(s->db_));
    // The checkpoint's own connection, opened once the file has passed its checks. Without it the
    // pass checkpoints nothing and the writes move the log themselves, as above.
    {
        MutexLock lock(&s->ckpt_mu_);
        if (sqlite3_open_v2(s->path_.c_str(), &s->ckpt_db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            // A connection finds the log when it first reads the database: until then it has none
            // to move.
            sqlite3_exec(s->ckpt_db_, "PRAGMA journal_size_limit = 1048576; SELECT count(*) FROM sqlite_master;",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(s->ckpt_db_);
            s->ckpt_db_ = nullptr;
        }
    }
    return s;
}

bool StateStore::load(std::vector<StateRecord>* out, uint64_t* last_serial, std::string* why) {
    out->clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, SELECT_SQL, -1, &st, nullptr) != SQLITE_OK) {
        if (why != nullptr) *why = path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        StateRecord r;
        utableuser& u = r.u;
        int c = 0;
        r.slot = sqlite3_column_int(st, c++);
        u.serial = as_uint(sqlite3_column_int64(st, c++));
        u.client_id = static_cast<uint32_t>(sqlite3_column_int64(st, c++));
        u.firewall_id = static_cast<uint32_t>(sqlite3_column_int64(st, c++));
        copy_text(u.login, sizeof u.login, sqlite3_column_text(st, c++));
        copy_text(u.ip_addr, sizeof u.ip_addr, sqlite3_column_text(st, c++));
        copy_text(u.mac_addr, sizeof u.mac_addr, sqlite3_column_text(st, c++));
        uint32_t* nums[] = {&u.product, &u.bandwidth_up, &u.bandwidth_down, &u.aggregation, &u.nat,
                            &u.dashboard,  &u.activity, &u.ap, &u.hotspot, &u.network};
        for (uint32_t* n : nums) *n = static_cast<uint32_t>(sqlite3_column_int64(st, c++));
        u.counter_up = as_uint(sqlite3_column_int64(st, c++));
        u.counter_down = as_uint(sqlite3_column_int64(st, c++));
        u.queue = static_cast<uint32_t>(sqlite3_column_int64(st, c++));
        u.handing_up = as_uint(sqlite3_column_int64(st, c++));
        u.handing_down = as_uint(sqlite3_column_int64(st, c++));
        out->push_back(r);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        if (why != nullptr) *why = path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }
    *last_serial = 0;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'last_serial'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        *last_serial = as_uint(sqlite3_column_int64(st, 0));
    for (const StateRecord& r : *out) *last_serial = std::max(*last_serial, r.u.serial);
    sqlite3_finalize(st);
    return true;
}

bool StateStore::load_prefixes(std::vector<StatePrefix>* out, std::string* why) {
    out->clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT slot, prefix FROM prefixes ORDER BY slot, prefix", -1, &st, nullptr) !=
        SQLITE_OK) {
        if (why != nullptr) *why = path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 1);
        out->push_back(StatePrefix{sqlite3_column_int(st, 0), t != nullptr ? reinterpret_cast<const char*>(t) : "", true});
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        if (why != nullptr) *why = path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool StateStore::put_record(const StateRecord& r, std::string* why) {
    const utableuser& u = r.u;
    int c = 1;
    sqlite3_bind_int(put_, c++, r.slot);
    sqlite3_bind_int64(put_, c++, as_int(u.serial));
    sqlite3_bind_int64(put_, c++, u.client_id);
    sqlite3_bind_int64(put_, c++, u.firewall_id);
    sqlite3_bind_text(put_, c++, u.login, -1, SQLITE_STATIC);
    sqlite3_bind_text(put_, c++, u.ip_addr, -1, SQLITE_STATIC);
    sqlite3_bind_text(put_, c++, u.mac_addr, -1, SQLITE_STATIC);
    const uint32_t nums[] = {u.product, u.bandwidth_up, u.bandwidth_down, u.aggregation, u.nat,
                             u.dashboard, u.activity, u.ap, u.hotspot, u.network};
    for (uint32_t n : nums) sqlite3_bind_int64(put_, c++, n);
    sqlite3_bind_int64(put_, c++, as_int(u.counter_up));
    sqlite3_bind_int64(put_, c++, as_int(u.counter_down));
    sqlite3_bind_int64(put_, c++, u.queue);
    sqlite3_bind_int64(put_, c++, as_int(u.handing_up));
    sqlite3_bind_int64(put_, c++, as_int(u.handing_down));
    return step(put_, why);
}

bool StateStore::step(sqlite3_stmt* st, std::string* why) {
    const bool done = sqlite3_step(st) == SQLITE_DONE;
    if (!done && why != nullptr) *why = path_ + ": " + sqlite3_errmsg(db_);
    // Reset at once: a statement takes new bindings only once it is reset.
    sqlite3_reset(st);
    return done;
}

bool StateStore::transaction(std::string* why, const std::function<bool()>& body) {
    const auto started = std::chrono::steady_clock::now();
    const bool ok = step(begin_, why) && body() && step(commit_, why);
    if (!ok) step(rollback_, nullptr);
    metrics_state_write(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), ok);
    return ok;
}

bool StateStore::write(const std::vector<StateRecord>& put, const std::vector<int>& removed, uint64_t last_serial,
                       std::string* why, const std::vector<StatePrefix>& prefixes) {
    return transaction(why, [&] {
        for (const StateRecord& r : put)
            if (!put_record(r, why)) return false;
        for (int slot : removed) {
            sqlite3_bind_int(del_, 1, slot);
            if (!step(del_, why)) return false;
            sqlite3_bind_int(prefix_del_slot_, 1, slot);
            if (!step(prefix_del_slot_, why)) return false;
        }
        for (const StatePrefix& p : prefixes) {
            sqlite3_stmt* st = p.add ? prefix_put_ : prefix_del_;
            sqlite3_bind_int(st, 1, p.slot);
            sqlite3_bind_text(st, 2, p.prefix.c_str(), -1, SQLITE_TRANSIENT);
            if (!step(st, why)) return false;
        }
        // The last serial given is the largest a record holds, unless that record is gone: only
        // then is it written down, so that a serial is never given twice (an add pays for no
        // second row).
        if (removed.empty()) return true;
        sqlite3_bind_int64(serial_, 1, as_int(last_serial));
        return step(serial_, why);
    });
}

void StateStore::checkpoint() {
    MutexLock lock(&ckpt_mu_);
    if (ckpt_db_ != nullptr)
        sqlite3_wal_checkpoint_v2(ckpt_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void StateStore::close() {
    {
        MutexLock lock(&ckpt_mu_);
        sqlite3_close(ckpt_db_);
        ckpt_db_ = nullptr;
    }
    // The last connection to go moves the log into the database and removes it.
    for (sqlite3_stmt** st : {&put_, &del_, &totals_, &serial_, &prefix_put_, &prefix_del_, &prefix_del_slot_, &begin_,
                              &commit_, &rollback_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    sqlite3_close(db_);
    db_ = nullptr;
}

bool StateStore::write_totals(const std::vector<StateRecord>& recs, std::string* why) {
    if (recs.empty()) return true;
    return transaction(why, [&] {
        for (const StateRecord& r : recs) {
            sqlite3_bind_int(totals_, 1, r.slot);
            sqlite3_bind_int64(totals_, 2, as_int(r.u.counter_up));
            sqlite3_bind_int64(totals_, 3, as_int(r.u.counter_down));
            sqlite3_bind_int64(totals_, 4, as_int(r.u.handing_up));
            sqlite3_bind_int64(totals_, 5, as_int(r.u.handing_down));
            sqlite3_bind_int64(totals_, 6, r.u.activity);
            sqlite3_bind_int64(totals_, 7, as_int(r.u.serial));
            if (!step(totals_, why)) return false;
        }
        return true;
    });
}

}  // namespace trelk
