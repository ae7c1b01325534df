// The daemon's log as an operator configures it: the level, a log file that follows logrotate,
// the entries that explain an end, and the warning about a control port open to everyone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

const std::string kPong = "+OK\npong\n#END#\n";
const std::string kOpenWarning = "[WRN] The control port listens on every address";

// The entries of a log file without their timestamps; every line must carry one.
std::vector<std::string> file_entries(const std::string& path) {
    static const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d (\[[A-Z]+\] .*)$)");
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        out.push_back(m.size() > 1 ? m[1].str() : l);
    }
    return out;
}

bool has(const std::vector<std::string>& entries, const std::string& prefix) {
    for (const auto& e : entries)
        if (e.rfind(prefix, 0) == 0) return true;
    return false;
}

// Waits until the file holds an entry beginning with prefix.
bool wait_file_entry(const std::string& path, const std::string& prefix) {
    for (int i = 0; i < 1500; ++i) {
        if (has(file_entries(path), prefix)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(LogLevel, DropsTheTypesBelowIt) {
    struct Case {
        const char* level;
        bool debug, info, warning;
    } cases[] = {
        {"debug", true, true, true},
        {"info", false, true, true},
        {"warning", false, false, true},
        {"error", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Daemon d;
        d.set("trelk_loglevel", c.level);
        ASSERT_TRUE(d.start()) << d.log();
        Client cl;
        ASSERT_TRUE(cl.connect(d.port()));
        EXPECT_EQ(cl.command("ping"), kPong);
        // Every entry of the ping is on standard error before its reply left; the stop logs its
        // own entry, and the whole of standard error is read once the process has ended.
        d.stop();
        std::string log = d.log();
        EXPECT_EQ(log.find("[DEBUG] ping\n") != std::string::npos, c.debug) << log;
        EXPECT_EQ(log.find("[INF] Starting Trelk server.\n") != std::string::npos, c.info) << log;
        EXPECT_EQ(log.find("[INF] Stopping Trelk server (signal 15).\n") != std::string::npos, c.info) << log;
        // The warning about the open port comes after the settings have been applied.
        EXPECT_EQ(log.find(kOpenWarning) != std::string::npos, c.warning) << log;
    }
}

TEST(LogFile, EntriesGoToTheFileAndFollowARotation) {
    Daemon d;
    const std::string path = d.dir().file("trelk.log");
    d.set("trelk_logfile", path);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(wait_file_entry(path, "[INF] Starting Trelk server.")) << read_file(path);
    std::vector<std::string> first = file_entries(path);
    EXPECT_TRUE(has(first, "[DEBUG] Settings: trelk_port=")) << read_file(path);

    // logrotate: move the file, then SIGHUP.
    const std::string rotated = path + ".1";
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    Client c;
    ASSERT_TRUE(c.connect(d.port()));
    EXPECT_EQ(c.command("ping"), kPong);
    ASSERT_TRUE(wait_file_entry(rotated, "[DEBUG] ping")) << read_file(rotated);
    d.hup();
    ASSERT_TRUE(wait_file_entry(path, "[DEBUG] Settings: trelk_port=")) << d.log();
    EXPECT_EQ(c.command("sh curclients"), "+OK\n0\n#END#\n");
    ASSERT_TRUE(wait_file_entry(path, "[DEBUG] sh curclients")) << read_file(path);
    // The old file ends where the new one begins: nothing of the reload after the reopening
    // went to the old one, nothing before it to the new one.
    std::vector<std::string> old = file_entries(rotated);
    EXPECT_TRUE(has(old, "[DEBUG] SIGHUP received - reloading configuration")) << read_file(rotated);
    EXPECT_FALSE(has(old, "[DEBUG] sh curclients"));
    EXPECT_FALSE(has(file_entries(path), "[DEBUG] ping"));
    // The file carries what standard error carries, entry for entry.
    d.stop();
    std::vector<std::string> all = old;
    for (const auto& e : file_entries(path)) all.push_back(e);
    std::vector<std::string> err;
    std::istringstream in(d.log());
    for (std::string l; std::getline(in, l);)
        if (l.rfind("[", 0) == 0) err.push_back(l);
    // Standard error has the entries logged before the file was opened too.
    ASSERT_GE(err.size(), all.size());
    EXPECT_EQ(std::vector<std::string>(err.end() - static_cast<long>(all.size()), err.end()), all);
}

// The entry that says why the daemon ends is in the file although the process ends right
// after it.
TEST(LogFile, TheLastEntriesBeforeAnEndAreWritten) {
    {
        Daemon first;
        ASSERT_TRUE(first.start()) << first.log();
        Daemon second;
        const std::string path = second.dir().file("trelk.log");
        second.set("trelk_logfile", path);
        second.set("trelk_pidfile", first.pid_path());
        ASSERT_TRUE(second.start(false));
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_TRUE(has(file_entries(path), "[ERR] Trelk is already running.")) << read_file(path);
    }
    Daemon d;
    const std::string path = d.dir().file("trelk.log");
    d.set("trelk_logfile", path);
    d.set("trelk_logstderr", "no");
    ASSERT_TRUE(d.start()) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    std::vector<std::string> entries = file_entries(path);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "[INF] Stopping Trelk server (signal 15).");
}

TEST(LogFile, OneThatCannotBeOpenedIsAnErrorInTheSystemLog) {
    Daemon d;
    const std::string path = d.dir().file("no/such/dir/trelk.log");
    d.set("trelk_logfile", path);
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(d.wait_log("[ERR] Can't open log file " + path + ": " + strerror(ENOENT) +
                           "; logging to the system log.\n"))
        << d.log();
    Client c;
    ASSERT_TRUE(c.connect(d.port()));
    EXPECT_EQ(c.command("ping"), kPong);
}

TEST(CheckConfig, ALogFileThatCannotBeWrittenIsRefused) {
    struct Case {
        std::string file;
        int status;
    } cases[] = {{"trelk.log", 0}, {"no/such/dir/trelk.log", 1}};
    for (const Case& c : cases) {
        Daemon d;
        const std::string path = d.dir().file(c.file);
        d.set("trelk_logfile", path);
        ASSERT_TRUE(d.write_config());
        d.set_args({"-t", "-f", d.conf_path()});
        ASSERT_TRUE(d.start(false));
        EXPECT_EQ(d.wait_exit(), c.status) << d.log();
        EXPECT_FALSE(std::ifstream(path).good());  // checked, not made
        if (c.status != 0)
            EXPECT_TRUE(d.wait_log("trelk: log file " + path + " cannot be written")) << d.log();
    }
}

TEST(OpenPort, WarnedAtStartUnlessLimited) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        bool warned;
    } cases[] = {
        {{}, true},
        {{{"trelk_listen", "127.0.0.1"}}, false},
        {{{"trelk_allow", "127.0.0.1"}}, false},
        {{{"trelk_listen", "0.0.0.0"}, {"trelk_allow", ""}}, true},
    };
    for (const Case& c : cases) {
        Daemon d;
        for (const auto& [k, v] : c.set) d.set(k, v);
        SCOPED_TRACE(d.config_text());
        ASSERT_TRUE(d.start()) << d.log();
        // The warning comes right after the port is bound, before the start is announced.
        ASSERT_TRUE(d.wait_log("[INF] Starting Trelk server.\n")) << d.log();
        std::string log = d.log();
        size_t warn = log.find(kOpenWarning);
        EXPECT_EQ(warn != std::string::npos, c.warned) << log;
        if (warn != std::string::npos) {
            EXPECT_LT(warn, log.find("[INF] Starting Trelk server.\n"));
            EXPECT_EQ(d.count_log(kOpenWarning), 1u);
        }
    }
}

}  // namespace
