// The host's files under a daemon run as root: its log file is never reached through a symbolic
// link planted in its place, and what it makes (log file, PID file, the simulated host's socket)
// is its own whatever umask it inherited; the socket is shared with a group only when asked.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

const std::string kPong = "+OK\npong\n#END#\n";

// The umask of the test process for one scope: the daemon and the tools it starts inherit it.
class Umask {
public:
    explicit Umask(mode_t m) : old_(umask(m)) {}
    ~Umask() { umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

gid_t group_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// Whether an unprivileged user (uid and gid 65534, no other groups) can use the simulated host
// at socket: trelk-sim asks it for its state as that user.
bool nobody_reaches(const std::string& socket) {
    auto [rc, out] = run("setpriv --reuid=65534 --regid=65534 --clear-groups " + bin_path("trelk-sim") +
                         " --socket " + socket + " state 2>/dev/null");
    return rc == 0 && out.find("\"rules\"") != std::string::npos;
}

}  // namespace

// A symbolic link where the log file is to be, whether planted before the start or between two
// reopenings: the file it points at (root's own) is never written, and the daemon says why it
// logs to the system log instead.
TEST(HostFiles, TheLogFileIsNeverOpenedThroughASymbolicLink) {
    for (bool before_start : {true, false}) {
        SCOPED_TRACE(before_start ? "planted before the start" : "planted before a reload");
        Daemon d;
        const std::string victim = d.dir().file("root-only");
        const std::string path = d.dir().file("trelk.log");
        ASSERT_TRUE(write_file(victim, "precious\n"));
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        d.set("trelk_logfile", path);
        if (before_start) {
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        }
        ASSERT_TRUE(d.start()) << d.log();
        size_t from = 0;
        if (!before_start) {
            ASSERT_TRUE(d.wait_log("[INF] Starting Trelk server.\n"));
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
            from = d.log_size();
            d.hup();
        }
        EXPECT_TRUE(d.wait_log("[ERR] Can't open log file " + path + ": " + strerror(ELOOP) +
                                   "; logging to the system log.\n",
                               kWait, from))
            << d.log();
        Client c;
        ASSERT_TRUE(c.connect(d.port()));
        EXPECT_EQ(c.command("ping"), kPong);
        d.stop();
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_EQ(mode_of(victim), 0600u);
    }
}

// trelk -t refuses a log file that is a symbolic link, as the daemon would.
TEST(HostFiles, CheckRefusesALogFileThatIsASymbolicLink) {
    Daemon d;
    const std::string path = d.dir().file("trelk.log");
    ASSERT_TRUE(write_file(d.dir().file("elsewhere"), ""));
    ASSERT_EQ(symlink(d.dir().file("elsewhere").c_str(), path.c_str()), 0);
    d.set("trelk_logfile", path);
    ASSERT_TRUE(d.write_config());
    auto [rc, said] = run(bin_path("trelk") + " -t -f " + d.conf_path() + " 2>&1");
    EXPECT_EQ(rc, 1) << said;
    EXPECT_NE(said.find("trelk: log file " + path + " is a symbolic link"), std::string::npos) << said;
}

// With umask 000 inherited, what the daemon makes is still its own: log file and PID file 0600,
// the simulated host's socket 0600, or 0660 and the group's with trelk_sim_group; a user outside
// that group cannot reach the host.
TEST(HostFiles, AnInheritedUmaskOpensNothing) {
    struct group* g = getgrgid(65534);
    ASSERT_NE(g, nullptr) << "a group 65534 (nogroup) is needed";
    const std::string group_name = g->gr_name;
    struct Case {
        std::string group;  // trelk_sim_group
        mode_t socket_mode;
        gid_t socket_group;
        bool nobody_reaches;
    } cases[] = {
        {"", 0600, getegid(), false},
        {"65534", 0660, 65534, true},
        {group_name, 0660, 65534, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("trelk_sim_group \"" + c.group + "\"");
        Umask open_to_all(0);
        Daemon d;
        // The unprivileged user may pass through the test's directory, as through /run.
        ASSERT_EQ(chmod(d.dir().path().c_str(), 0711), 0);
        const std::string log = d.dir().file("trelk.log");
        d.set("trelk_logfile", log);
        if (!c.group.empty()) d.set("trelk_sim_group", c.group);
        ASSERT_TRUE(d.start()) << d.log();
        EXPECT_EQ(mode_of(log), 0600u);
        EXPECT_EQ(mode_of(d.pid_path()), 0600u);
        struct stat st {};
        ASSERT_EQ(lstat(d.host_socket().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.socket_mode);
        EXPECT_EQ(group_of(d.host_socket()), c.socket_group);
        EXPECT_EQ(nobody_reaches(d.host_socket()), c.nobody_reaches);
        Client ctl;
        ASSERT_TRUE(ctl.connect(d.port()));
        EXPECT_EQ(ctl.command("ping"), kPong);
    }
}

// trelk-sim serving a host of its own does the same with its --group.
TEST(HostFiles, TrelkSimServesItsSocketToItsOwnerOrItsGroup) {
    for (const std::string group : {"", "65534"}) {
        SCOPED_TRACE("--group \"" + group + "\"");
        Umask open_to_all(0);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
        const std::string socket = dir.file("host.sock");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string bin = bin_path("trelk-sim");
            if (group.empty())
                execl(bin.c_str(), bin.c_str(), "serve", "--socket", socket.c_str(), static_cast<char*>(nullptr));
            else
                execl(bin.c_str(), bin.c_str(), "serve", "--socket", socket.c_str(), "--group", group.c_str(),
                      static_cast<char*>(nullptr));
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 1500 && !up; ++i) {
            up = run(bin_path("trelk-sim") + " --socket " + socket + " state >/dev/null 2>&1").first == 0;
            if (!up) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(up);
        EXPECT_EQ(mode_of(socket), group.empty() ? 0600u : 0660u);
        EXPECT_EQ(nobody_reaches(socket), !group.empty());
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}
