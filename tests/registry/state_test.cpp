// The state on disk (registry/state.h) and the client table that writes it: what a store keeps and
// gives back, the files it refuses to open (and leaves exactly as they were), and a table whose
// commands, passes and handovers go to the store, then come back into a new table and kernel.
#include "registry/state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "registry/robot.h"
#include "registry/usertable.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/temp_dir.h"

using namespace trelk;

namespace {

constexpr uint64_t TOP_BIT = uint64_t{1} << 63;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every entry under root with the bytes of the regular files: what "left exactly as it was"
// compares, so a journal, WAL or shared-memory file made beside the database counts too.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        out[p] = e.is_regular_file() ? read_file(p) : std::string("<dir>");
    }
    return out;
}

// The entries of two trees that differ, by name: what a failure reports, rather than the bytes.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [p, bytes] : before) {
        auto it = after.find(p);
        if (it == after.end()) out.push_back(p + " removed");
        else if (it->second != bytes) out.push_back(p + " changed");
    }
    for (const auto& [p, bytes] : after)
        if (before.count(p) == 0) out.push_back(p + " made");
    return out;
}

// Runs sql on the database at path with a connection of its own (made when missing).
void run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

// The first column of the first row sql gives, as text, read with a connection of its own.
std::string query(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string out = "<none>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The fields the state keeps of a record (not the address forms derived from ip_addr).
void expect_stored_eq(const utableuser& want, const utableuser& got) {
    EXPECT_EQ(got.client_id, want.client_id);
    EXPECT_EQ(got.firewall_id, want.firewall_id);
    EXPECT_STREQ(got.login, want.login);
    EXPECT_STREQ(got.ip_addr, want.ip_addr);
    EXPECT_STREQ(got.mac_addr, want.mac_addr);
    EXPECT_EQ(got.product, want.product);
    EXPECT_EQ(got.bandwidth_up, want.bandwidth_up);
    EXPECT_EQ(got.bandwidth_down, want.bandwidth_down);
    EXPECT_EQ(got.aggregation, want.aggregation);
    EXPECT_EQ(got.nat, want.nat);
    EXPECT_EQ(got.dashboard, want.dashboard);
    EXPECT_EQ(got.activity, want.activity);
    EXPECT_EQ(got.ap, want.ap);
    EXPECT_EQ(got.hotspot, want.hotspot);
    EXPECT_EQ(got.network, want.network);
    EXPECT_EQ(got.counter_up, want.counter_up);
    EXPECT_EQ(got.counter_down, want.counter_down);
    EXPECT_EQ(got.serial, want.serial);
    EXPECT_EQ(got.queue, want.queue);
    EXPECT_EQ(got.handing_up, want.handing_up);
    EXPECT_EQ(got.handing_down, want.handing_down);
}

// Every field, the derived address forms included: what a restored table must hold.
void expect_record_eq(const utableuser& want, const utableuser& got) {
    expect_stored_eq(want, got);
    EXPECT_EQ(got.addr, want.addr);
    EXPECT_STREQ(got.ip_fw, want.ip_fw);
}

// A record with every field its own value, the 64-bit ones above 2^63 where k asks.
utableuser sample(uint32_t k) {
    utableuser u{};
    u.client_id = 1000 + k;
    u.firewall_id = 2 * k;
    snprintf(u.login, sizeof u.login, "login-%u '\"; DROP TABLE clients; -- %s", k, std::string(40, 'x').c_str());
    snprintf(u.ip_addr, sizeof u.ip_addr, "10.1.%u.%u", k, 200 + k);
    snprintf(u.mac_addr, sizeof u.mac_addr, "00:11:22:33:44:%02X", k);
    u.product = 10 + k;
    u.bandwidth_up = 0xfffffff0u + k;  // above 2^31: read back unsigned
    u.bandwidth_down = 2048 + k;
    u.aggregation = 3 + k;
    u.nat = 1;
    u.dashboard = k % 2;
    u.activity = 0xf0000000u + k;
    u.ap = 40 + k;
    u.hotspot = 50 + k;
    u.network = 60 + k;
    u.counter_up = ~uint64_t{0} - k;
    u.counter_down = TOP_BIT + 5 + k;
    u.serial = TOP_BIT + 100 + k;
    u.queue = 1001 + 2 * k;
    u.handing_up = TOP_BIT + k;
    u.handing_down = 7 + k;
    return u;
}

std::vector<StateRecord> load_all(StateStore& s, uint64_t* last = nullptr) {
    std::vector<StateRecord> recs;
    uint64_t serial = 0;
    std::string why;
    EXPECT_TRUE(s.load(&recs, &serial, &why)) << why;
    if (last != nullptr) *last = serial;
    return recs;
}

class StateStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<StateStore> open_store() {
        std::string why;
        auto s = StateStore::open(dir_.path(), &why);
        EXPECT_NE(s, nullptr) << why;
        return s;
    }
    std::string db() const { return dir_.file(STATE_FILE_NAME); }
    trelk::test::TempDir dir_;
};

TEST_F(StateStoreTest, AFreshDirectoryGetsADatabaseOfThisSchemaVersion) {
    std::string why;
    EXPECT_TRUE(StateStore::check(dir_.path(), &why)) << why;  // a writable directory without a file will do
    EXPECT_FALSE(std::filesystem::exists(db())) << "check makes nothing";
    auto s = open_store();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path(), db());
    EXPECT_EQ(query(db(), "PRAGMA user_version"), std::to_string(STATE_SCHEMA_VERSION));
    EXPECT_EQ(query(db(), "PRAGMA journal_mode"), "wal");
    uint64_t last = 99;
    EXPECT_TRUE(load_all(*s, &last).empty());
    EXPECT_EQ(last, 0u);
    s.reset();
    const auto closed = tree(dir_.path());
    EXPECT_TRUE(StateStore::check(dir_.path(), &why)) << why;
    EXPECT_EQ(changed(closed, tree(dir_.path())), std::vector<std::string>{}) << "check makes nothing";
    // Opened again, the file is taken as it is.
    s = open_store();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(load_all(*s).empty());
}

// The last serial comes back as the largest a record holds, or, where that record is gone, as
// the one written with its removal: a serial is never given twice.
TEST_F(StateStoreTest, RecordsAndLastSerialComeBackAsWritten) {
    const std::vector<StateRecord> put = {{0, sample(0)}, {3, sample(3)}, {63, sample(7)}};
    {
        auto s = open_store();
        ASSERT_NE(s, nullptr);
        std::string why;
        ASSERT_TRUE(s->write(put, {}, sample(7).serial, &why)) << why;
    }
    // Through a new connection, so nothing comes from a cache of the one that wrote.
    auto s = open_store();
    ASSERT_NE(s, nullptr);
    uint64_t last = 0;
    std::vector<StateRecord> got = load_all(*s, &last);
    EXPECT_EQ(last, sample(7).serial);
    ASSERT_EQ(got.size(), put.size());
    for (size_t i = 0; i < put.size(); ++i) {
        SCOPED_TRACE("slot " + std::to_string(put[i].slot));
        EXPECT_EQ(got[i].slot, put[i].slot);
        expect_stored_eq(put[i].u, got[i].u);
    }

    // One change: a record replaced whole, one removed, one added, in one transaction.
    utableuser changed = sample(11);
    ASSERT_TRUE(s->write({{3, changed}, {5, sample(5)}}, {0}, TOP_BIT + 999));
    got = load_all(*s, &last);
    EXPECT_EQ(last, TOP_BIT + 999) << "written with a removal, it stays above every record's";
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].slot, 3);
    expect_stored_eq(changed, got[0].u);
    EXPECT_EQ(got[1].slot, 5);
    expect_stored_eq(sample(5), got[1].u);
    EXPECT_EQ(got[2].slot, 63);
    expect_stored_eq(sample(7), got[2].u);
}

// The pass's checkpoint, on a connection of its own, moves what the log holds into the database
// while the store is open: the database file alone (without its log) holds every record then.
TEST_F(StateStoreTest, ACheckpointMovesTheLogIntoTheDatabase) {
    auto s = open_store();
    ASSERT_NE(s, nullptr);
    std::vector<StateRecord> put;
    for (int i = 0; i < 40; ++i) put.push_back({i, sample(i)});
    for (const StateRecord& r : put) ASSERT_TRUE(s->write({r}, {}, r.u.serial));
    s->checkpoint();
    trelk::test::TempDir copy;
    std::filesystem::copy_file(db(), copy.file(STATE_FILE_NAME));
    std::string why;
    auto alone = StateStore::open(copy.path(), &why);
    ASSERT_NE(alone, nullptr) << why;
    uint64_t last = 0;
    EXPECT_EQ(load_all(*alone, &last).size(), put.size()) << "what the log held is in the database";
}

// write_totals touches the totals, the handover fields and the activity time of the record that
// still holds the slot and serial given, and nothing else.
TEST_F(StateStoreTest, WriteTotalsChangesOnlyTheTotalsOfTheSameRecord) {
    struct Case {
        const char* name;
        int slot;
        uint64_t serial;
        bool applies;
    } cases[] = {
        {"same slot and serial", 3, sample(3).serial, true},
        {"slot now held by a later record", 3, sample(3).serial - 1, false},
        {"serial of the record in another slot", 3, sample(5).serial, false},
        {"empty slot", 4, sample(3).serial, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open_store();
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->write({{3, sample(3)}, {5, sample(5)}}, {}, sample(5).serial));
        // Every field differs from the stored one; only the totals may be taken.
        utableuser u = sample(20);
        u.serial = c.serial;
        u.counter_up = TOP_BIT + 123456789;
        u.counter_down = ~uint64_t{0};
        u.handing_up = TOP_BIT + 1;
        u.handing_down = 0;
        u.activity = 1700000000;
        ASSERT_TRUE(s->write_totals({{c.slot, u}}));
        uint64_t last = 0;
        std::vector<StateRecord> got = load_all(*s, &last);
        EXPECT_EQ(last, sample(5).serial);
        ASSERT_EQ(got.size(), 2u);
        utableuser want3 = sample(3);
        if (c.applies) {
            want3.counter_up = u.counter_up;
            want3.counter_down = u.counter_down;
            want3.handing_up = u.handing_up;
            want3.handing_down = u.handing_down;
            want3.activity = u.activity;
        }
        EXPECT_EQ(got[0].slot, 3);
        expect_stored_eq(want3, got[0].u);
        EXPECT_EQ(got[1].slot, 5);
        expect_stored_eq(sample(5), got[1].u);
        s.reset();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
    }
}

// A state that is not this build's, or a directory that cannot hold one, is never opened and
// never changed: a start refuses it with a reason naming what is wrong, and trelk -t says the same.
TEST_F(StateStoreTest, BadStateIsRefusedAndLeftAsItWas) {
    struct Place {
        std::string dir;
        std::string named;  // what the reason must name
    };
    struct Case {
        const char* name;
        std::function<Place(const std::string& root)> make;
        const char* says;
    } cases[] = {
        {"garbage bytes",
         [](const std::string& root) {
             std::string bytes(8192, '\0');
             for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
             write_file(root + "/state.db", bytes);
             return Place{root, root + "/state.db"};
         },
         "not a database"},
        {"a later schema version",
         [](const std::string& root) {
             {
                 std::string why;
                 auto s = StateStore::open(root, &why);
                 EXPECT_NE(s, nullptr) << why;
                 if (s) {
                     EXPECT_TRUE(s->write({{1, sample(1)}}, {}, 9));
                 }
             }
             run_sql(root + "/state.db", "PRAGMA user_version = " + std::to_string(STATE_SCHEMA_VERSION + 1));
             return Place{root, root + "/state.db"};
         },
         "schema version 3"},
        {"someone else's database",
         [](const std::string& root) {
             run_sql(root + "/state.db", "CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('a');");
             return Place{root, root + "/state.db"};
         },
         "schema version 0"},
        {"someone else's database claiming version 1",
         [](const std::string& root) {
             run_sql(root + "/state.db",
                     "CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('a'); PRAGMA user_version = 1;");
             return Place{root, root + "/state.db"};
         },
         "not a trelk state"},
        {"an empty file",
         [](const std::string& root) {
             write_file(root + "/state.db", "");
             return Place{root, root + "/state.db"};
         },
         "schema version 0"},
        {"directory that does not exist",
         [](const std::string& root) { return Place{root + "/missing", root + "/missing"}; },
         "No such file or directory"},
        {"directory that is a file",
         [](const std::string& root) {
             write_file(root + "/plain", "a file\n");
             return Place{root + "/plain", root + "/plain"};
         },
         "Not a directory"},
        {"directory under a file",
         [](const std::string& root) {
             write_file(root + "/plain", "a file\n");
             return Place{root + "/plain/sub", root + "/plain/sub"};
         },
         "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trelk::test::TempDir root;
        const Place p = c.make(root.path());
        const auto before = tree(root.path());

        std::string why;
        EXPECT_EQ(StateStore::open(p.dir, &why), nullptr);
        EXPECT_NE(why.find(p.named), std::string::npos) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(changed(before, tree(root.path())), std::vector<std::string>{}) << "by open";

        std::string checked;
        EXPECT_FALSE(StateStore::check(p.dir, &checked));
        EXPECT_EQ(checked, why);
        EXPECT_EQ(changed(before, tree(root.path())), std::vector<std::string>{}) << "by check";
    }
}

// A second connection holding the write lock: every write of the store waits its busy timeout
// and is refused, as when another process holds the file.
class WriteBlocker {
public:
    explicit WriteBlocker(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
        sqlite3_free(msg);
    }
    ~WriteBlocker() { release(); }
    WriteBlocker(const WriteBlocker&) = delete;
    WriteBlocker& operator=(const WriteBlocker&) = delete;
    void release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// What the kernel holds of the daemon: its rules (number, set and instructions, not the counters),
// pipes and queues.
struct KernelView {
    nlohmann::json rules, pipes, queues;
    bool operator==(const KernelView&) const = default;
};
std::ostream& operator<<(std::ostream& o, const KernelView& k) {
    return o << "rules " << k.rules.dump() << "\npipes " << k.pipes.dump() << "\nqueues " << k.queues.dump();
}

class StateTable : public RegistryTest {
protected:
    std::unique_ptr<StateStore> open_store() {
        std::string why;
        auto s = StateStore::open(dir_.path(), &why);
        EXPECT_NE(s, nullptr) << why;
        return s;
    }
    void attach() {
        auto s = open_store();
        ASSERT_NE(s, nullptr);
        table().attach_state(std::move(s));
    }
    // What the state holds, read through a connection of its own as the next start reads it.
    std::vector<StateRecord> stored(uint64_t* last = nullptr) {
        auto s = open_store();
        if (s == nullptr) return {};
        return load_all(*s, last);
    }
    // The state holds exactly the table's records, in slot order.
    void expect_state_is_table() {
        uint64_t last = 0;
        const std::vector<StateRecord> got = stored(&last);
        const std::vector<utableuser> want = table().records();
        ASSERT_EQ(got.size(), want.size());
        uint64_t top = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i) + " of client " + std::to_string(want[i].client_id));
            if (i > 0) {
                EXPECT_LT(got[i - 1].slot, got[i].slot);
            }
            expect_stored_eq(want[i], got[i].u);
            top = std::max(top, want[i].serial);
        }
        EXPECT_GE(last, top);
    }
    KernelView kernel() {
        KernelView k;
        const nlohmann::json st = state();
        k.rules = nlohmann::json::array();
        for (const auto& r : st["rules"]) {
            if (r["set"].get<int>() != table().numbers().ruleset) continue;
            k.rules.push_back({{"rulenum", r["rulenum"]}, {"set", r["set"]}, {"insns", r["insns"]}});
        }
        k.pipes = st["pipes"];
        k.queues = st["queues"];
        return k;
    }
    std::string db() const { return dir_.file(STATE_FILE_NAME); }

    trelk::test::TempDir dir_;
};

TEST_F(StateTable, TheStateFollowsEveryCommand) {
    attach();
    struct Step {
        const char* name;
        std::function<int()> run;
    } steps[] = {
        {"add, own pipes", [&] { return add(1, "one", "10.0.0.1"); }},
        {"add, shared queue", [&] { return add(2, "two", "10.0.0.2", 5, 2, 256, 1024); }},
        {"add, same shared queue", [&] { return add(3, "three", "10.0.0.3", 5, 2, 256, 1024); }},
        {"add, second record of a client", [&] { return add(1, "one-b", "10.0.0.11", 1, 1, 512, 2048, 0); }},
        {"mod, own pipes to a shared queue", [&] { return table().ut_mod(1, 1, 6, 2, 128, 512); }},
        {"del, one of a shared queue", [&] { return table().ut_del(2, 5); }},
        {"mod, shared queue to own pipes", [&] { return table().ut_mod(3, 5, 7, 1, 64, 64); }},
        {"add into the freed slot", [&] { return add(4, "four", "10.0.0.4", 6, 2, 128, 512); }},
        {"del, two records", [&] { return table().ut_del(1, 6); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.run(), 1);
        expect_state_is_table();
    }
}

// A table built afresh over the same settings and state holds what the old one held, and
// programs a fresh kernel as the adds did.
TEST_F(StateTable, ARestoredTableIsTheOldOneAndProgramsTheSameKernel) {
    attach();
    ASSERT_EQ(add(1, "one", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "two", "10.0.0.2", 5, 2, 256, 1024), 1);
    ASSERT_EQ(add(3, "three", "10.0.0.3", 5, 2, 256, 1024), 1);
    ASSERT_EQ(add(4, "four", "10.0.0.4", 5, 2, 256, 1024), 1);  // a second queue of the tariff
    ASSERT_EQ(add(5, "five", "010.0.0.5", 2, 1, 100, 200), 1);  // octal: the firewall reads 8.0.0.5
    ASSERT_EQ(add(6, "six", "10.0.0.6", 9, 3, 300, 600, 1, 4), 1);
    // Holes in the slots, firewall ids and queues, which the restored table must keep.
    ASSERT_EQ(table().ut_del(1, 1), 1);
    ASSERT_EQ(table().ut_del(3, 5), 1);
    count(find(2, 5)->firewall_id, TOP_BIT + 10, 20);
    ASSERT_EQ(table().ut_mod(6, 9, 10, 1, 50, 60), 1);

    const std::vector<utableuser> before = table().records();
    const TableFigures figures = table().figures();
    const qtable groups = table().queues().snapshot();
    const KernelView programmed = kernel();
    const int lowest_free = table().ut_lowest_free_fwid();
    ASSERT_EQ(before.size(), 4u);
    ASSERT_GT(programmed.rules.size(), 0u);

    reset_host();
    rebuild();
    attach();
    uint64_t in_window = 0;
    std::string why;
    ASSERT_EQ(table().restore(&in_window, &why), 4) << why;
    EXPECT_EQ(in_window, 0u);
    const std::vector<utableuser> after = table().records();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(before[i].client_id));
        expect_record_eq(before[i], after[i]);
    }
    const TableFigures f = table().figures();
    EXPECT_EQ(f.current, figures.current);
    EXPECT_EQ(f.max, figures.max);
    EXPECT_EQ(f.queues.groups, figures.queues.groups);
    EXPECT_EQ(f.queues.queues, figures.queues.queues);
    const qtable g = table().queues().snapshot();
    ASSERT_EQ(g.qtable.size(), groups.qtable.size());
    for (size_t i = 0; i < g.qtable.size(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        EXPECT_EQ(g.qtable[i].clients, groups.qtable[i].clients);
        EXPECT_EQ(g.qtable[i].qnumber, groups.qtable[i].qnumber);
        EXPECT_EQ(g.qtable[i].product, groups.qtable[i].product);
        for (size_t q = 0; q < g.qtable[i].queues.size(); ++q) {
            EXPECT_EQ(g.qtable[i].queues[q].queue_id, groups.qtable[i].queues[q].queue_id);
            EXPECT_EQ(g.qtable[i].queues[q].free_slots, groups.qtable[i].queues[q].free_slots);
        }
    }
    // Restoring touches no kernel.
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pipes().empty());
    EXPECT_TRUE(queues().empty());

    EXPECT_GT(table().program(false), 0);
    EXPECT_EQ(kernel(), programmed);

    // The restored index answers as the old one did: the address is taken, the lowest free id
    // and the next serial follow on.
    EXPECT_EQ(table().ut_lowest_free_fwid(), lowest_free);
    EXPECT_EQ(add(7, "seven", "8.0.0.5"), 0);
    ASSERT_EQ(add(7, "seven", "10.0.0.7"), 1);
    uint64_t top = 0;
    for (const auto& u : before) top = std::max(top, u.serial);
    EXPECT_EQ(find(7, 1)->serial, top + 1);
    EXPECT_EQ(find(7, 1)->firewall_id, static_cast<uint32_t>(lowest_free));
    expect_state_is_table();
}

// A write the state refuses makes the command a refusal, with the kernel and the table as they
// were; once the state can be written again the same command goes through.
TEST_F(StateTable, ARefusedWriteRefusesTheCommandAndUndoesItsKernelChange) {
    attach();
    ASSERT_EQ(add(1, "one", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "two", "10.0.0.2", 5, 2, 256, 1024), 1);
    ASSERT_EQ(add(3, "three", "10.0.0.3", 5, 2, 256, 1024), 1);
    // Bytes on client 1's rules, not yet read by a pass: a tariff change takes them into the
    // totals, refused or not.
    EXPECT_EQ(inject("10.0.0.1", "192.0.2.1", 700), "pipe 1");
    EXPECT_EQ(inject("192.0.2.1", "10.0.0.1", 900), "pipe 2");

    struct Case {
        const char* name;
        const char* refusal;
        std::function<int()> run;
    } cases[] = {
        {"add", "Add of client 4 product 1 refused: the state could not be written.",
         [&] { return add(4, "four", "10.0.0.4"); }},
        {"del", "Del of client 2 product 5 refused: the state could not be written.",
         [&] { return table().ut_del(2, 5); }},
        {"mod", "Mod of client 1 product 1 refused: the state could not be written.",
         [&] { return table().ut_mod(1, 1, 6, 2, 128, 512); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KernelView k = kernel();
        const std::vector<utableuser> recs = table().records();
        const TableFigures f = table().figures();
        {
            WriteBlocker blocker(db());
            int rc = -1;
            const std::vector<std::string> lines = capture([&] { rc = c.run(); });
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(inf_lines(lines), std::vector<std::string>{c.refusal});
            EXPECT_EQ(err_lines(lines).size(), 1u) << testing::PrintToString(lines);
        }
        EXPECT_EQ(kernel(), k);
        EXPECT_EQ(table().figures().queues.queues, f.queues.queues);
        EXPECT_EQ(table().current_users(), f.current);
        const std::vector<utableuser> now = table().records();
        ASSERT_EQ(now.size(), recs.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            utableuser want = recs[i];
            if (strcmp(c.name, "mod") == 0 && want.client_id == 1) {
                // What the old rules counted went to the totals when they were taken.
                want.counter_up += 700;
                want.counter_down += 900;
            }
            expect_record_eq(want, now[i]);
        }
        // Whatever the refused command moved into the totals reaches the state by the next write.
        EXPECT_TRUE(table().flush_state());
        expect_state_is_table();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", state writable again");
        EXPECT_EQ(c.run(), 1);
        expect_state_is_table();
    }
    EXPECT_EQ(find(1, 6)->counter_up, 700u);
    EXPECT_FALSE(find(2, 5).has_value());
    EXPECT_TRUE(find(4, 1).has_value());
}

TEST_F(StateTable, APassWritesTheTotalsItAdded) {
    attach();
    ASSERT_EQ(add(1, "one", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "two", "10.0.0.2", 5, 2, 256, 1024), 1);
    EXPECT_EQ(inject("10.0.0.1", "192.0.2.1", 1000), "pipe 1");
    EXPECT_EQ(inject("192.0.2.1", "10.0.0.1", 3000), "pipe 2");
    EXPECT_EQ(inject("192.0.2.1", "10.0.0.2", 40), "queue 1002");
    ut_account(table());
    EXPECT_EQ(find(1, 1)->counter_up, 1000u);
    EXPECT_EQ(find(1, 1)->counter_down, 3000u);
    EXPECT_EQ(find(2, 5)->counter_down, 40u);
    expect_state_is_table();
    // A second pass adds to what the first wrote.
    EXPECT_EQ(inject("10.0.0.1", "192.0.2.1", 5), "pipe 1");
    ut_account(table());
    EXPECT_EQ(find(1, 1)->counter_up, 1005u);
    expect_state_is_table();
}

// Totals a pass could not write stay in the table, marked, and go with the next write.
TEST_F(StateTable, TotalsAPassCouldNotWriteGoWithALaterWrite) {
    attach();
    ASSERT_EQ(add(1, "one", "10.0.0.1"), 1);
    const std::vector<StateRecord> before = stored();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(inject("10.0.0.1", "192.0.2.1", 1234), "pipe 1");
    {
        WriteBlocker blocker(db());
        ut_account(table());
    }
    EXPECT_EQ(find(1, 1)->counter_up, 1234u);
    std::vector<StateRecord> now = stored();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].u.counter_up, 0u);
    EXPECT_TRUE(table().flush_state());
    expect_state_is_table();
}

// A handover under way when the process ends may or may not have reached the front end: its
// bytes stay in the totals, are named as in the window, and are handed over again. A settled
// handover takes from the totals what was delivered, never what a pass added meanwhile.
TEST_F(StateTable, AnUnsettledHandoverIsHandedOverAgainAndASettledOneLeavesTheState) {
    struct Case {
        const char* name;
        bool delivered;
    } cases[] = {{"delivered", true}, {"not delivered", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        rebuild();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        attach();
        ASSERT_EQ(add(1, "one", "10.0.0.1"), 1);
        ASSERT_EQ(add(2, "two", "10.0.0.2"), 1);
        const uint32_t id1 = find(1, 1)->firewall_id, id2 = find(2, 1)->firewall_id;
        count(id1, TOP_BIT + 100, 200);
        count(id2, 30, 0);
        const uint32_t then = static_cast<uint32_t>(time(nullptr)) + 1000;
        Handover h = table().begin_handover(then);
        ASSERT_EQ(h.lines.size(), 2u);
        std::vector<StateRecord> st = stored();
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[0].u.handing_up, TOP_BIT + 100);
        EXPECT_EQ(st[0].u.handing_down, 200u);
        EXPECT_EQ(st[0].u.activity, then);
        EXPECT_EQ(st[1].u.handing_up, 30u);

        // The process ends before settle.
        h = Handover{};
        reset_host();
        rebuild();
        attach();
        uint64_t in_window = 0;
        std::string why;
        ASSERT_EQ(table().restore(&in_window, &why), 2) << why;
        EXPECT_EQ(in_window, TOP_BIT + 100 + 200 + 30);
        utableuser u1 = *find(1, 1);
        EXPECT_EQ(u1.counter_up, TOP_BIT + 100);
        EXPECT_EQ(u1.counter_down, 200u);
        EXPECT_EQ(u1.handing_up, 0u);
        EXPECT_EQ(u1.handing_down, 0u);
        EXPECT_EQ(u1.activity, then);
        EXPECT_EQ(find(2, 1)->counter_up, 30u);
        expect_state_is_table();
        ASSERT_GT(table().program(false), 0);

        // Handed over again, with a pass adding while it is under way.
        Handover again = table().begin_handover(then + 1);
        ASSERT_EQ(again.lines.size(), 2u);
        EXPECT_EQ(again.lines[0].up, TOP_BIT + 100);
        count(id1, 7, 8);
        table().settle(again, {c.delivered, c.delivered});
        u1 = *find(1, 1);
        EXPECT_EQ(u1.counter_up, c.delivered ? 7u : TOP_BIT + 107);
        EXPECT_EQ(u1.counter_down, c.delivered ? 8u : 208u);
        EXPECT_EQ(u1.handing_up, 0u);
        EXPECT_EQ(find(2, 1)->counter_up, c.delivered ? 0u : 30u);
        expect_state_is_table();
    }
}

}  // namespace
