// The daemon's life against the real binary: PID file, daemon and ttys mode, settings as the
// daemon applies them, the allow list, and reloads on SIGHUP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>
#include <memory>
#include <optional>
#include <atomic>
#include <string>
#include <thread>

#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

// Runs the real trelk binary through its life: PID file, command line, settings, allow list,
// reload, failed starts, stop and service manager notifications. Most tests write a configuration
// through Daemon, start it, and judge it by exit status, log text, files left behind and replies
// on the control port. Where a listener must stay or move, the tests compare the inode of the
// listening socket, which a mere ping could not tell apart. Log checks after a later event start
// from an offset taken before that event, because the same lines may already stand in the log from
// start-up.
const std::string kPong = "+OK\npong\n#END#\n";

// True only when the connection opens and the reply matches byte for byte, so a listener that
// accepts but does not serve counts as down.
bool pings(int port) {
    Client c;
    return c.connect(port) && c.command("ping") == kPong;
}

// The inode of the socket listening on port, from the kernel's table; 0 if none.
unsigned long listening_inode(int port) {
    // The kernel's IPv4 TCP table has one heading line, dropped by the first getline, and then one
    // socket a line with address and port in hexadecimal. Only the port is compared, so a listener
    // that moves to another address on the same port still shows up here, with a new inode.
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    char want[8];
    // Four upper-case hexadecimal digits after a colon, as the kernel prints them: port 8080
    // becomes ":1F90". The leading zeros matter for low ports, since the comparison below is on
    // text.
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        char local[64], remote[64], st[8];
        unsigned long inode = 0;
        // Fields marked with * are skipped and not counted, so a complete line yields exactly 4:
        // local address, remote address, state and inode. The five skipped between state and inode
        // must stay five, or another column would be read as the inode.
        if (sscanf(line.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, st, &inode) !=
            4)
            continue;
        std::string l = local;
        // State 0A is LISTEN. Without that test an accepted session on the same local port could
        // match and give the inode of a connection instead of the listener.
        if (std::string(st) == "0A" && l.size() >= 5 && l.substr(l.size() - 5) == want) return inode;
    }
    return 0;
}

// A socket listening on a free port, so the daemon cannot bind it.
struct Occupied {
    int fd = -1;
    int port = 0;
    Occupied() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 1);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Occupied() { close(fd); }
};

// Looks for the words AddressSanitizer and UndefinedBehaviorSanitizer put in their reports. In a
// build without sanitizers there is nothing to find and both checks pass.
void expect_clean(const Daemon& d) {
    EXPECT_EQ(d.log().find("AddressSanitizer"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("runtime error"), std::string::npos) << d.log();
}

// ---------------------------------------------------------------------------------------------
// PID file

TEST(PidFile, NoFileIsCreated) {
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    // The log tells the two paths apart: "Creating new" when no file was there, "Re-creating" when
    // an old one was replaced. Each test requires its own line and a count of 0 for the other.
    EXPECT_TRUE(d.wait_log("[DEBUG] Creating new pid file.\n"));
    EXPECT_EQ(read_file(d.pid_path()), std::to_string(d.pid()) + "\n");
    EXPECT_EQ(d.count_log("Re-creating"), 0u);
    expect_clean(d);
}

TEST(PidFile, StaleFileIsReplaced) {
    Daemon d;
    // A child that exits at once gives a PID that was real but belongs to no process now. It has
    // to be reaped before its number is used, because an unreaped child still exists as far as
    // kill(pid, 0) can tell.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    write_file(d.pid_path(), std::to_string(gone) + "\n");
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(d.wait_log("[DEBUG] Re-creating pid file.\n"));
    EXPECT_EQ(d.count_log("Creating new pid file."), 0u);
    EXPECT_EQ(read_file(d.pid_path()), std::to_string(d.pid()) + "\n");
}

TEST(PidFile, RunningOrUnreadableContentRefusesToStart) {
    // Empty, zero and non-numeric contents are refused just like the PID of a live process. The
    // last case is the test's own PID, so a running process is enough for refusal even though it
    // is not a trelk.
    const std::string cases[] = {"", "0\n", "x123\n", std::to_string(getpid()) + "\n"};
    for (const std::string& content : cases) {
        Daemon d;
        write_file(d.pid_path(), content);
        // start(false) still succeeds for a daemon that goes on to refuse; the verdict is the exit
        // status and the log.
        ASSERT_TRUE(d.start(false));
        EXPECT_EQ(d.wait_exit(), 1) << content;
        EXPECT_TRUE(d.wait_log("[ERR] Trelk is already running.\n")) << d.log();
        // The refusing daemon must leave the file as it found it, since it may belong to an
        // instance that is running.
        EXPECT_EQ(read_file(d.pid_path()), content);
        EXPECT_EQ(d.count_log("Starting Trelk server."), 0u);
    }
}

TEST(PidFile, SymlinkAtThePathIsNotFollowed) {
    Daemon d;
    std::string victim = d.dir().file("victim");
    write_file(victim, "keep me\n");
    ASSERT_EQ(symlink(victim.c_str(), d.pid_path().c_str()), 0);
    ASSERT_TRUE(d.start()) << d.log();
    // Together with the next line this proves the link was replaced: had it been followed, both
    // reads would return the same text. The start also shows that the target's words were not
    // taken for the content of a PID file, which would have been refused.
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_EQ(read_file(d.pid_path()), std::to_string(d.pid()) + "\n");
}

TEST(PidFile, SecondInstanceRefused) {
    Daemon first;
    ASSERT_TRUE(first.start()) << first.log();
    Daemon second;
    // The second daemon is pointed at the first one's PID file and nothing else of its own is
    // changed, so the refusal comes from that file and not from a clash of ports.
    second.set("trelk_pidfile", first.pid_path());
    ASSERT_TRUE(second.start(false));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(second.wait_log("[ERR] Trelk is already running.\n"));
    EXPECT_TRUE(pings(first.port()));
}

// ---------------------------------------------------------------------------------------------
// Modes

TEST(Modes, TtysStaysInTheForeground) {
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(d.running());
    // The PID in the file is that of the process the test started, so there was no fork on the
    // way.
    EXPECT_EQ(d.pidfile_pid(), d.pid());
    EXPECT_TRUE(d.wait_log("[INF] Starting Trelk server.\n"));
}

TEST(Modes, DaemonForksAndTheChildWritesThePidFile) {
    Daemon d;
    d.set("trelk_mode", "daemon");
    ASSERT_TRUE(d.start(false));
    // Has to come before the checks on the child: in daemon mode the process the test started only
    // launches the one that serves.
    EXPECT_EQ(d.wait_exit(), 0);  // the process we started leaves at once
    ASSERT_TRUE(d.wait_ready()) << d.log();
    ASSERT_TRUE(d.wait_log("Creating new pid file."));
    pid_t child = d.pidfile_pid();
    EXPECT_GT(child, 0);
    EXPECT_NE(child, d.pid());
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(child, 0), 0);
    // Its standard error is still the starter's.
    EXPECT_TRUE(d.wait_log("[INF] Starting Trelk server.\n"));
    // A new session: the child leads its own session now.
    EXPECT_EQ(getsid(child), child);
    d.stop();
    // The serving process is not a direct child of the test, so it cannot be waited for; its PID
    // is probed for up to 2 s (200 times 10 ms) until it is gone.
    for (int i = 0; i < 200 && kill(child, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(kill(child, 0), 0);
}

TEST(Modes, ModeWordIgnoresCase) {
    Daemon d;
    d.set("trelk_mode", "TTYS");
    ASSERT_TRUE(d.start()) << d.log();
    // Still running tells the modes apart: had the word been taken as daemon mode, the started
    // process would leave once its child served.
    EXPECT_TRUE(d.running());
}

// ---------------------------------------------------------------------------------------------
// Command line and start-up failures

TEST(StartUp, UnknownArgumentsAreAUsageError) {
    Daemon d;
    d.set_args({"-x"});
    ASSERT_TRUE(d.start(false));
    // 64 is EX_USAGE of sysexits.h. The tests keep it apart from 1, which stands for a well-formed
    // command line whose start then fails.
    EXPECT_EQ(d.wait_exit(), 64);
    EXPECT_TRUE(d.wait_log("usage: trelk [-f FILE]\n"));
}

TEST(StartUp, BadCommandLinesAreUsageErrors) {
    // In order: an option without its value, the same option given twice, an unknown long option,
    // a stray word, a valid option followed by an unknown one, and an unknown short option. The
    // second and fifth show that a valid first option does not excuse the rest of the line.
    const std::vector<std::vector<std::string>> cases = {
        {"-f"}, {"-f", "a.conf", "-f", "b.conf"}, {"--bogus"}, {"extra"}, {"-t", "-x"}, {"-q"},
    };
    for (const auto& args : cases) {
        Daemon d;
        d.set_args(args);
        ASSERT_TRUE(d.start(false));
        EXPECT_EQ(d.wait_exit(), 64) << args[0];
        // Nothing but the complaint and the usage: no configuration was read.
        EXPECT_TRUE(d.wait_log("usage: trelk [-f FILE]\n")) << d.log();
        EXPECT_EQ(d.log().find("Reading config file."), std::string::npos) << d.log();
    }
}

// The version the command line prints is the one the control port answers, and every tool of
// the tree prints that same version.
TEST(StartUp, VersionIsTheOneShVerAnswers) {
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    Client c;
    ASSERT_TRUE(c.connect(d.port()));
    std::string reply = c.command("sh ver");
    ASSERT_EQ(reply.rfind("+OK\n", 0), 0u) << reply;
    // Takes what stands between the status line and the next newline. In "+OK\n0.3.11\n#END#\n"
    // the text starts at 4 and the newline is at 10, so 6 characters are cut out: "0.3.11".
    const std::string version = reply.substr(4, reply.find('\n', 4) - 4);
    ASSERT_FALSE(version.empty());
    struct Case {
        std::string tool;
        std::string flag;
    } cases[] = {{"trelk", "-V"},    {"trelk", "--version"},      {"trelkctl", "--version"},
                 {"trelkctl", "-V"}, {"trelk-ipfw", "--version"}, {"trelk-sim", "--version"},
                 {"trelk-sim", "-V"}};
    for (const Case& k : cases) {
        // Standard error is merged in, so a stray warning from a tool breaks the exact comparison
        // below as surely as a wrong version does.
        auto [status, out] = run(bin_path(k.tool) + " " + k.flag + " 2>&1");
        EXPECT_EQ(status, 0) << k.tool << " " << k.flag;
        EXPECT_EQ(out, k.tool + " " + version + "\n") << k.tool << " " << k.flag;
    }
}

TEST(StartUp, HelpListsEveryOption) {
    for (const char* flag : {"-h", "--help"}) {
        // Standard error is thrown away, so the help has to arrive on standard output to be found.
        auto [status, out] = run(bin_path("trelk") + " " + flag + " 2>/dev/null");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.rfind("usage: trelk [-f FILE]\n", 0), 0u) << out;
        // Each option is looked for at the start of an indented line and followed by a space, so a
        // mention inside the usage line or inside another option's description does not count.
        for (const char* opt : {"-f FILE", "-t", "-V", "-h"})
            EXPECT_NE(out.find(std::string("\n  ") + opt + " "), std::string::npos) << opt << " in\n" << out;
    }
}

TEST(StartUp, NamedFileThatCannotBeReadIsAnError) {
    Daemon d;
    std::string missing = d.dir().file("absent.conf");
    d.set_args({"-f", missing});
    ASSERT_TRUE(d.start(false));
    EXPECT_EQ(d.wait_exit(), 1);
    // The expected text is built with strerror in the test process, so it follows the wording of
    // the C library in use instead of a fixed English string.
    EXPECT_TRUE(d.wait_log("trelk: " + missing + ": " + strerror(ENOENT) + "\n")) << d.log();
}

// The reason has to reach two places in all four combinations of mode and trelk_logstderr:
// standard error, with the prefix "trelk: ", and the log file, as an [ERR] entry. With
// trelk_logstderr "no" the first cannot come from ordinary logging, and in daemon mode it has to
// come through although it is the child that fails to bind.
TEST(StartUp, PortInUseEndsWithBindErrorNamingAddressAndPortInEveryMode) {
    // The failure used to reach standard error alone (not the log) and named neither.
    for (const char* mode : {"ttys", "daemon"}) {
        for (const char* logstderr : {"yes", "no"}) {
            SCOPED_TRACE(std::string(mode) + " trelk_logstderr " + logstderr);
            Occupied busy;
            Daemon d;
            d.set_port(busy.port);
            d.set("trelk_mode", mode);
            d.set("trelk_logstderr", logstderr);
            d.set("trelk_listen", "127.0.0.1");
            const std::string logfile = d.dir().file("trelk.log");
            d.set("trelk_logfile", logfile);
            ASSERT_TRUE(d.start(false));
            EXPECT_EQ(d.wait_exit(), 1);
            const std::string why = "Can't listen on 127.0.0.1 port " + std::to_string(busy.port) + " (bind: " +
                                    strerror(EADDRINUSE) + ")";
            EXPECT_TRUE(d.wait_log("trelk: " + why + "\n")) << d.log();
            EXPECT_NE(read_file(logfile).find("[ERR] " + why + ".\n"), std::string::npos) << read_file(logfile);
            // -1 means there is no PID file to read: a failed start must leave none, or the next
            // start would have to deal with a stale one.
            EXPECT_EQ(d.pidfile_pid(), -1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Settings as the running daemon applies them (its DEBUG "Settings:" entry and its port)

TEST(Settings, LinesAsTheDaemonReadsThem) {
    Daemon d;
    int port = d.port();
    d.set_raw_config(
        "# a comment\n"
        "// another\n"
        " \t trelk_port \t=\t \"" +
        std::to_string(port) +
        "\" \t\n"
        "trelk_mode = \"ttys\"\n"
        "trelk_logstderr = \"yes\"\n"
        "trelk_pidfile = \"" +
        d.pid_path() +
        "\"\n"
        "trelk_maxusers = \"-5\"\n"
        "trelk_maxusers = \"100\"\n"
        "TRELK_FIRSTRULE = \"7\"\n"
        "trelk_firstqueue = \"12abc\"\n"
        "trelk_firstpipe = 3000\n"
        "trelk_staticarp = \"yes\" #x\n"
        "trelk_aggregation = \"AP\"\n"
        "trelk_account_period = \"0\"\n");
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(
        d.wait_log("[DEBUG] Settings: trelk_port=" + std::to_string(port) +
                   " trelk_maxusers=64 trelk_mode=2 trelk_secure=0 trelk_aggregation=2 trelk_staticarp=1"
                   " trelk_firstqueue=12 trelk_firstpipe=1000 trelk_firstrule=100 trelk_pidfile=" +
                   d.pid_path()))
        << d.log();
    // Every line it did not take as written is named, with its number.
    for (const char* named : {"line 8: trelk_maxusers given again; line 7, the first, is the one in force.",
                              "line 7: value \"-5\" refused for trelk_maxusers",
                              "line 9: unknown key TRELK_FIRSTRULE ignored.",
                              "line 10: value \"12abc\" for trelk_firstqueue read as 12",
                              "line 11 ignored: not of the form name = \"value\".",
                              "line 14: value \"0\" refused for trelk_account_period"})
        EXPECT_EQ(d.count_log(std::string("[WRN] Configuration ") + named), 1u) << named << "\n" << d.log();
    EXPECT_EQ(d.count_log("Configuration line 12"), 0u) << d.log();  // the comment after the quote
}

std::string show_config(int port) {
    Client c;
    // An empty string when the port does not answer matches no expected reply, so a dead daemon
    // fails the comparison.
    return c.connect(port) ? c.command("sh conf") : "";
}

// Builds the complete reply, so a setting added to "sh conf", dropped from it or moved within it
// fails the callers. They all pass mode 2, the number shown for ttys.
std::string config_reply(int port, int maxusers, int mode, int staticarp) {
    return "+OK\ntrelk_port=" + std::to_string(port) + "\ntrelk_maxusers=" + std::to_string(maxusers) +
           "\ntrelk_mode=" + std::to_string(mode) + "\ntrelk_staticarp=" + std::to_string(staticarp) +
           "\n#END#\n";
}

struct ConfigCase {
    const char* lines;  // added after the fixture's own settings
    // The values expected afterwards. 64 and 0 are the defaults, so a case that expects them says
    // the line was ignored or refused.
    int maxusers;
    int staticarp;
};

TEST(Settings, EdgeCasesThroughShowConfig) {
    // Worth noting among the cases: a refused first value still claims its key, so "0" followed by
    // "20" gives 64 and not 20; key names are matched by case but the value "YES" is not; and text
    // after the closing quote does not cost the value, so "12" followed by x gives 12.
    const ConfigCase cases[] = {
        {"trelk_maxusers = 10\n", 64, 0},                 // no quotes
        {" \t trelk_maxusers\t= \t\"10\"  \t\n", 10, 0},  // blanks and tabs
        {"#trelk_maxusers = \"10\"\n//trelk_staticarp = \"yes\"\n", 64, 0},
        {" #trelk_maxusers = \"10\"\n", 64, 0},  // stored under "#trelk..."
        {"TRELK_MAXUSERS = \"10\"\ntrelk_staticarp = \"YES\"\n", 64, 1},
        {"trelk_maxusers = \"0\"\ntrelk_maxusers = \"20\"\n", 64, 0},  // the first line wins
        {"trelk_maxusers = \"-5\"\n", 64, 0},
        {"trelk_maxusers = \"abc\"\n", 64, 0},
        {"trelk_maxusers = \"\"\n", 64, 0},
        {"trelk_maxusers = \"12abc\"\n", 12, 0},
        {"trelk_maxusers = \"12\" x\n", 12, 0},
        {"trelk_staticarp = \"yes\" #no\n", 64, 1},  // a comment after the closing quote
        {"trelk_maxusers = \"12\"\t# clients\n", 12, 0},
        {"trelk_maxusers = \"1\"2\"\n", 64, 0},  // three quotes
        {"trelk_secure = \"no\"\n", 64, 0},
    };
    for (const ConfigCase& c : cases) {
        Daemon d;
        // The lines follow the fixture's own and the first use of a key wins, so a case can only
        // change a key that the fixture does not set itself.
        d.add_raw_line(c.lines);
        ASSERT_TRUE(d.start()) << c.lines << d.log();
        EXPECT_EQ(show_config(d.port()), config_reply(d.port(), c.maxusers, 2, c.staticarp)) << c.lines;
    }
}

// ---------------------------------------------------------------------------------------------
// Allow list

TEST(Allow, OutsidersAreClosedAndLogged) {
    Daemon d;
    d.set("trelk_allow", "10.9.9.9, 192.168.0.0/16");
    ASSERT_TRUE(d.start(false));
    ASSERT_TRUE(d.wait_log("Starting Trelk server.")) << d.log();
    Client c;
    // The port may take a moment to open after the log line.
    bool connected = false;
    for (int i = 0; i < 500 && !(connected = c.connect(d.port())); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(connected);
    // The kernel completes the handshake before the daemon sees who is calling, so connect
    // succeeds even for an outsider. The refusal shows as a close without a single byte of reply
    // to this command.
    c.send("ping\n");
    std::string rest;
    EXPECT_TRUE(c.wait_closed(kWait, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(d.wait_log("[INF] Refused control connection from 127.0.0.1.\n")) << d.log();
}

TEST(Allow, ListedPrefixMayConnect) {
    Daemon d;
    d.set("trelk_allow", "10.9.9.9,127.0.0.0/8");
    // The readiness check is itself a connection from loopback, so a start that succeeds with no
    // refusal in the log proves the prefix let it in.
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.count_log("Refused control connection"), 0u);
}

TEST(Listen, BindsTheConfiguredAddress) {
    Daemon d;
    d.set("trelk_listen", "127.0.0.1");
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(listening_inode(d.port()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Reload

class Reload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(d_.start()) << d_.log(); }
    void TearDown() override { expect_clean(d_); }
    // Sends SIGHUP and waits until the reload has been carried out (the settings entry that
    // follows it); returns the log offset where the reload began.
    size_t reload() {
        // Taken before the signal: start-up has already logged a "Settings:" entry, and a search
        // from the beginning would find that one and return before the reload had happened.
        size_t from = d_.log_size();
        d_.hup();
        EXPECT_TRUE(d_.wait_log("[DEBUG] SIGHUP received - reloading configuration\n", kWait, from))
            << d_.log();
        EXPECT_TRUE(d_.wait_log("[DEBUG] Settings:", kWait, from)) << d_.log();
        return from;
    }
    Daemon d_;
};

TEST_F(Reload, PortChangeMovesTheListenerAndKeepsSessions) {
    int old_port = d_.port();
    Client kept;
    ASSERT_TRUE(kept.connect(old_port));
    ASSERT_EQ(kept.command("ping"), kPong);
    int new_port = free_port();
    // The file is only rewritten by write_config, and the daemon reads it only on SIGHUP, so the
    // order is set, write, reload.
    d_.set_port(new_port);
    d_.write_config();
    reload();
    ASSERT_TRUE(d_.wait_ready()) << d_.log();
    // The session opened on the old port outlives its listener. The version is written out here
    // and in SessionsContinueThroughAReload, so both have to change with it.
    EXPECT_EQ(kept.command("sh ver"), "+OK\n0.3.11\n#END#\n");
    Client old;
    EXPECT_FALSE(old.connect(old_port));
    EXPECT_TRUE(d_.wait_log("[INF] Reading config file.\n"));
}

TEST_F(Reload, UnbindablePortKeepsTheOldListener) {
    int old_port = d_.port();
    unsigned long inode = listening_inode(old_port);
    ASSERT_NE(inode, 0u);
    Occupied busy;
    d_.set("trelk_port", std::to_string(busy.port));
    d_.write_config();
    size_t from = reload();
    // The entry names both the address that failed and the one still served. It is awaited and not
    // just searched for, because the listener is dealt with after the settings entry at which
    // reload() returns.
    EXPECT_TRUE(d_.wait_log("[ERR] Can't listen on 0.0.0.0 port " + std::to_string(busy.port) +
                                " (bind: " + strerror(EADDRINUSE) + "); still listening on 0.0.0.0 port " +
                                std::to_string(old_port) + ".\n",
                            kWait, from))
        << d_.log();
    EXPECT_TRUE(d_.running());
    EXPECT_TRUE(pings(old_port));
    // The same inode means the old socket was never closed. Had it been closed and bound again,
    // the ping above would pass all the same, but clients could have been turned away in between.
    EXPECT_EQ(listening_inode(old_port), inode);
    // Once the port is free again, the next reload moves there.
    int next = free_port();
    d_.set("trelk_port", std::to_string(next));
    d_.write_config();
    reload();
    // The fixture learns the new port only after the reload, so that wait_ready() tries the place
    // the daemon was told to move to.
    d_.set_port(next);
    EXPECT_TRUE(d_.wait_ready());
}

TEST_F(Reload, UnchangedPortKeepsTheSameSocket) {
    unsigned long inode = listening_inode(d_.port());
    ASSERT_NE(inode, 0u);
    d_.set("trelk_maxusers", "128");
    d_.set("trelk_staticarp", "yes");
    d_.write_config();
    reload();
    EXPECT_TRUE(pings(d_.port()));
    EXPECT_EQ(listening_inode(d_.port()), inode);
    // The two changed settings show that the file really was read again, so the unchanged inode is
    // not the result of a reload that did nothing.
    EXPECT_EQ(show_config(d_.port()), config_reply(d_.port(), 128, 2, 1));
}

TEST_F(Reload, SamePortOnAnotherAddressMoves) {
    unsigned long inode = listening_inode(d_.port());
    d_.set("trelk_listen", "127.0.0.1");
    d_.write_config();
    size_t from = reload();
    ASSERT_TRUE(d_.wait_ready()) << d_.log();
    // The settings entry that reload() waits for comes before the socket moves.
    for (int i = 0; i < 500 && listening_inode(d_.port()) == inode; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(listening_inode(d_.port()), inode);
    EXPECT_EQ(d_.log().find("[ERR]", from), std::string::npos) << d_.log();
}

TEST_F(Reload, AddressNotOnThisHostKeepsTheOldListener) {
    unsigned long inode = listening_inode(d_.port());
    d_.set("trelk_listen", "192.0.2.1");  // documentation range, on no interface here
    d_.write_config();
    size_t from = reload();
    // Only the beginning of the entry is matched; the system's reason for refusing the address is
    // left open.
    EXPECT_TRUE(d_.wait_log("[ERR] Can't listen on 192.0.2.1 port " + std::to_string(d_.port()), kWait, from))
        << d_.log();
    EXPECT_TRUE(pings(d_.port()));
    EXPECT_EQ(listening_inode(d_.port()), inode);
}

TEST_F(Reload, MissingFileKeepsEverySetting) {
    ASSERT_EQ(unlink(d_.conf_path().c_str()), 0);
    size_t from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("SIGHUP received", kWait, from));
    // The settings entry is logged even when no file was read, and it must still carry the port in
    // use. The absence of "Reading config file." after the offset then shows that these are the
    // kept values and not new ones.
    ASSERT_TRUE(d_.wait_log("[DEBUG] Settings: trelk_port=" + std::to_string(d_.port()), kWait, from))
        << d_.log();
    EXPECT_EQ(d_.log().find("Reading config file.", from), std::string::npos);
    EXPECT_TRUE(pings(d_.port()));
    EXPECT_EQ(show_config(d_.port()), config_reply(d_.port(), 64, 2, 0));
}

TEST_F(Reload, TwoQuickSignalsGiveOneReload) {
    // Let the main thread settle into its wait after the readiness check's connection.
    std::this_thread::sleep_for(100ms);
    size_t from = d_.log_size();
    d_.hup();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("[DEBUG] Settings:", kWait, from)) << d_.log();
    // Give a second reload, if one were pending, ample time to show up.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(pings(d_.port()));
    std::string log = d_.log().substr(from);
    size_t n = 0;
    // One "SIGHUP received" is logged for each reload, so counting them from the offset taken
    // before the signals gives the number of reloads they caused.
    for (size_t p = log.find("SIGHUP received"); p != std::string::npos;
         p = log.find("SIGHUP received", p + 1))
        ++n;
    EXPECT_EQ(n, 1u) << log;
    EXPECT_NE(log.find("[DEBUG] restarting select.\n"), std::string::npos);
}

TEST_F(Reload, SessionsContinueThroughAReload) {
    Client c;
    ASSERT_TRUE(c.connect(d_.port()));
    // Half a command goes out before the reload and the other half after it. The full answer shows
    // that neither the connection nor the input already received is lost.
    ASSERT_TRUE(c.send("sh "));
    reload();
    ASSERT_TRUE(c.send("ver\n"));
    EXPECT_EQ(c.reply(), "+OK\n0.3.11\n#END#\n");
}

// ---------------------------------------------------------------------------------------------
// A start that fails harms no running gateway; the starter learns the outcome; the stop

// The rules of the daemon's set in the simulated host served at path.
std::string rules_of(const std::string& host) {
    auto [rc, out] = run(bin_path("trelk-sim") + " --socket " + host + " state");
    // The failure text matches no list of rule numbers, so a host that cannot be asked does not
    // pass for one without rules.
    if (rc != 0) return "state failed: " + out;
    std::string rules;
    for (size_t p = out.find("\"rulenum\":"); p != std::string::npos; p = out.find("\"rulenum\":", p + 1)) {
        // Picks the digits after each key out of the JSON text without parsing it, in the order
        // the host reports them: rules 100 and 101 come out as "100 101 ".
        size_t b = out.find_first_of("0123456789", p);
        rules += out.substr(b, out.find_first_not_of("0123456789", b) - b) + " ";
    }
    return rules;
}

TEST(SafeStart, ASecondDaemonThatCannotServeTouchesNothing) {
    Daemon first;
    ASSERT_TRUE(first.start()) << first.log();
    ASSERT_EQ(Client().connect(first.port()), true);
    {
        Client c;
        ASSERT_TRUE(c.connect(first.port()));
        ASSERT_EQ(c.command("add 7 alice 10.0.0.5 1 1 512 2048 0 0 1 1 1"), "+OK\n#END#\n");
    }
    const std::string sim = bin_path("trelk-sim") + " --socket " + first.host_socket();
    // The start-up flush also removes static entries, so if this one is still there afterwards, no
    // flush has run.
    ASSERT_EQ(run(sim + " arp add 10.0.0.9 00:11:22:33:44:55 --static").first, 0);
    const std::string before = rules_of(first.host_socket());
    // Makes sure the client's rules are there to be lost; comparing two empty lists later would
    // prove nothing.
    ASSERT_NE(before.find("100 101"), std::string::npos) << before;
    // Another PID file, the same kernel, the same (taken) port: it used to clear the first
    // daemon's rules and the ARP table before it found the port taken.
    struct Second {
        const char* key;
        std::string value;
        std::string reason;
    } cases[] = {
        {"trelk_pidfile", "", std::string("bind: ") + strerror(EADDRINUSE)},
        {"trelk_maxusers", "40000", "largest value that fits is 32717"},
        // Without a PID file a third daemon would start beside it.
        {"trelk_pidfile", first.dir().file("missing/trelk.pid"),
         "trelk: Can't write PID file " + first.dir().file("missing/trelk.pid") + ": " + strerror(ENOENT) + "\n"},
    };
    for (const Second& c : cases) {
        SCOPED_TRACE(c.key);
        Daemon second;
        // Same simulated host and same port as the first daemon, so whatever the second one did to
        // the firewall or the ARP table would show in the first one's state.
        second.set("trelk_platform", "sim:" + first.host_socket());
        second.set_port(first.port());
        // The first case has no value: it changes nothing more and fails on the taken port alone,
        // its key serving only as the label of the trace.
        if (!c.value.empty()) second.set(c.key, c.value);
        ASSERT_TRUE(second.start(false));
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_TRUE(second.wait_log(c.reason)) << second.log();
        // No firewall command may even have been issued: the refusal has to come before the first
        // one, not be followed by an undo.
        EXPECT_EQ(second.log().find("[FW]"), std::string::npos) << second.log();
        EXPECT_EQ(rules_of(first.host_socket()), before);
        EXPECT_NE(run(sim + " arp list").second.find("10.0.0.9"), std::string::npos);  // not flushed
    }
    Client c;
    ASSERT_TRUE(c.connect(first.port()));
    EXPECT_EQ(c.command("show").rfind("+OK\n7|alice|10.0.0.5|", 0), 0u);
}

TEST(SafeStart, DaemonModeParentExitsOnlyOnceTheChildServes) {
    Daemon d;
    d.set("trelk_mode", "daemon");
    ASSERT_TRUE(d.start(false));
    ASSERT_EQ(d.wait_exit(), 0);
    // No waiting: the port answers the moment the starter has left.
    EXPECT_TRUE(pings(d.port())) << d.log();
    d.stop();
}

TEST(SafeStart, DaemonModeParentReportsAFailedStart) {
    Occupied busy;
    Daemon d;
    d.set("trelk_mode", "daemon");
    d.set_port(busy.port);
    ASSERT_TRUE(d.start(false));
    // The child fails to bind, yet it is the starter's exit status that says so; otherwise whoever
    // started the daemon would see a success.
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_TRUE(d.wait_log("trelk: Can't listen on 0.0.0.0 port " + std::to_string(busy.port) + " (bind: " +
                           strerror(EADDRINUSE) + ")\n"))
        << d.log();
    EXPECT_EQ(d.pidfile_pid(), -1);  // the child removed the file it had written
}

TEST(SafeStart, TtysModeStaysInItsSessionAndStopsOnSigintOrSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Daemon d;
        ASSERT_TRUE(d.start()) << d.log();
        // In the terminal's session, so the terminal's Ctrl-C reaches it.
        EXPECT_EQ(getsid(d.pid()), getsid(0));
        d.signal(sig);
        // Status 0 means the daemon caught the signal and ended on its own, and the entry it logs
        // names the number, 2 for SIGINT and 15 for SIGTERM.
        EXPECT_EQ(d.wait_exit(), 0);
        EXPECT_TRUE(d.wait_log("[INF] Stopping Trelk server (signal " + std::to_string(sig) + ").\n"))
            << d.log();
        EXPECT_EQ(d.pidfile_pid(), -1);
    }
}

// The check is stricter than the daemon. EdgeCasesThroughShowConfig has the daemon run with 12 for
// "12abc" and for text after the closing quote, while here both end with status 1. The case with
// trelk_loglevel "error" shows that the complaint is printed even when the configured level would
// hide a warning.
TEST(CheckConfig, DashTSaysWhatIsWrongAndChangesNothing) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> raw;  // lines added as they stand
        int status;
        std::string says;
    } cases[] = {
        {{}, {}, 0, "configuration OK"},
        {{{"trelk_prot", "9999"}}, {}, 1, "[WRN] Configuration line"},
        {{{"trelk_port", "65536"}}, {}, 1, "refused for trelk_port"},
        {{{"trelk_maxusers", "40000"}}, {}, 1, "the largest value that fits is 32717"},
        {{{"trelk_firstrule", "65534"}}, {}, 1, "trelk_firstrule 65407 or less fits 64 clients"},
        {{{"trelk_secure", "yes"}, {"trelk_cert", "/nonexistent/cert.pem"}},
         {},
         1,
         std::string("trelk: Can't read secure certificate file /nonexistent/cert.pem: ") + strerror(ENOENT) + "\n"},
        // Each of these used to pass the check.
        {{}, {"trelk_maxusers = \"12abc\""}, 1, "for trelk_maxusers read as 12; only its leading digits count."},
        {{}, {"trelk_maxusers = \"10\"", "trelk_maxusers = \"20\""}, 1, "trelk_maxusers given again; line "},
        {{}, {"trelk_maxusers \"10\""}, 1, "ignored: not of the form name = \"value\"."},
        {{}, {"a line without an equals sign"}, 1, "ignored: not of the form name = \"value\"."},
        {{}, {"trelk_maxusers = \"10\" x"}, 1, "text after the closing quote of trelk_maxusers"},
        {{{"trelk_loglevel", "error"}}, {"trelk_maxusers = \"12abc\""}, 1, "only its leading digits count."},
        {{{"trelk_pidfile", "/nonexistent/run/trelk.pid"}},
         {},
         1,
         std::string("trelk: PID file /nonexistent/run/trelk.pid: directory /nonexistent/run/: ") + strerror(ENOENT)},
        {{{"trelk_fwscript", "/nonexistent/firewall.sh"}},
         {},
         1,
         std::string("trelk: site firewall script /nonexistent/firewall.sh cannot be run: ") + strerror(ENOENT)},
        // A comment after the closing quote is fine.
        {{}, {"trelk_maxusers = \"12\" # clients"}, 0, "configuration OK"},
    };
    for (const Case& c : cases) {
        Daemon d;
        for (const auto& [k, v] : c.set) d.set(k, v);
        for (const std::string& l : c.raw) d.add_raw_line(l);
        // The arguments are replaced by the test's own, so the file they name is written
        // explicitly before the start.
        ASSERT_TRUE(d.write_config());
        SCOPED_TRACE(d.config_text());
        d.set_args({"-t", "-f", d.conf_path()});
        ASSERT_TRUE(d.start(false));
        EXPECT_EQ(d.wait_exit(), c.status);
        EXPECT_TRUE(d.wait_log(c.says)) << d.log();
        EXPECT_TRUE(d.wait_log(c.status == 0 ? "configuration OK\n" : "configuration refused\n")) << d.log();
        EXPECT_EQ(d.pidfile_pid(), -1);
        EXPECT_FALSE(std::ifstream(d.host_socket()).good());  // no platform was opened
    }
}

TEST(CheckConfig, AFileThatIsNotThereIsRefused) {
    // Without -f the check reads the file the package installs; either way a missing file is an
    // error, not a daemon on its defaults.
    Daemon d;
    const std::string missing = d.dir().file("absent.conf");
    d.set_args({"-t", "-f", missing});
    ASSERT_TRUE(d.start(false));
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_TRUE(d.wait_log("trelk: " + missing + ": " + strerror(ENOENT) + "\n")) << d.log();
    // Without -f the installed file is read, so on a machine that has one the outcome depends on
    // its content. The half above has already run by then and its failures still count.
    if (access("/etc/trelk/trelk.conf", F_OK) == 0) GTEST_SKIP() << "/etc/trelk/trelk.conf exists here";
    Daemon dflt;
    dflt.set_args({"-t"});
    ASSERT_TRUE(dflt.start(false));
    EXPECT_EQ(dflt.wait_exit(), 1);
    EXPECT_TRUE(dflt.wait_log(std::string("trelk: /etc/trelk/trelk.conf: ") + strerror(ENOENT) + "\n")) << dflt.log();
    EXPECT_TRUE(dflt.wait_log("trelk: /etc/trelk/trelk.conf: configuration refused\n")) << dflt.log();
}

TEST(StartUp, WarningsOfTheReadingReachStandardErrorAndTheLogFile) {
    // They used to be logged before the file's trelk_logstderr and trelk_logfile were in force:
    // to the system log alone.
    Daemon d;
    const std::string logfile = d.dir().file("trelk.log");
    d.set("trelk_logfile", logfile);
    d.add_raw_line("trelk_prot = \"1\"");
    ASSERT_TRUE(d.start()) << d.log();
    // This looks at standard error and the next lines at the log file. The warning arises while
    // the file that names the log is still being read, so it must be held until both destinations
    // are known.
    EXPECT_TRUE(d.wait_log("unknown key trelk_prot ignored.\n")) << d.log();
    EXPECT_NE(read_file(logfile).find("[WRN] Configuration line"), std::string::npos) << read_file(logfile);
    EXPECT_NE(read_file(logfile).find("unknown key trelk_prot ignored.\n"), std::string::npos) << read_file(logfile);
    d.stop();
}

TEST(StartUp, TheSiteScriptsFailureIsAnErrorWithItsStatus) {
    // The last script ends with 0 only if its first argument is "start". Silence in that case
    // therefore proves both that success is not reported and that the argument is passed.
    struct Case {
        std::string script;  // the script's text; empty: no script at that path
        std::string says;    // expected in the log; empty: no entry about the script
    } cases[] = {
        {"", "cannot be run: " + std::string(strerror(ENOENT)) + ".\n"},
        {"#!/bin/sh\nexit 3\n", "start ended with status 3.\n"},
        {"#!/bin/sh\necho half done\nexit 1\n", "start ended with status 1.\n"},
        {"#!/bin/sh\n[ \"$1\" = start ] || exit 9\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Daemon d;
        const std::string path = d.dir().file("site.sh");
        // An empty text leaves the path without a file, which gives the "cannot be run" case; the
        // others need the execute bit to get as far as their exit status.
        if (!c.script.empty()) {
            ASSERT_TRUE(write_file(path, c.script));
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        d.set("trelk_fwscript", path);
        ASSERT_TRUE(d.start()) << d.log();  // the daemon serves all the same
        if (c.says.empty())
            EXPECT_EQ(d.log().find("Site firewall script"), std::string::npos) << d.log();
        else
            EXPECT_TRUE(d.wait_log("[ERR] Site firewall script " + path + " " + c.says)) << d.log();
        d.stop();
    }
}

TEST(StartUp, TheSimulatedPlatformSaysItShapesNothing) {
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(d.wait_log("[WRN] trelk_platform \"sim:" + d.host_socket() +
                           "\" is the simulated host: no real packet is shaped or counted"))
        << d.log();
    d.stop();
}

TEST_F(Reload, AStormOfSignalsNeverKeepsAFrontEndOut) {
    // A reload used to pause the accept loop for a second: a SIGHUP every 0.4 s kept a new
    // front end waiting for seconds.
    std::atomic<bool> done{false};
    // The signals come every 100 ms from a second thread while the main thread connects, so the 20
    // attempts fall at different points of the reloads. Each has 2 s to be answered.
    std::thread storm([&] {
        while (!done) {
            d_.hup();
            std::this_thread::sleep_for(100ms);
        }
    });
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        Client c;
        if (c.connect(d_.port()) && c.command("ping", 2s) == kPong) ++answered;
    }
    // The flag must be set and the thread joined before the test returns, because destroying a
    // joinable std::thread ends the process. That is why no ASSERT, which would return early,
    // stands between start and join.
    done = true;
    storm.join();
    EXPECT_EQ(answered, 20);
}

TEST_F(Reload, FrontEndsQueuedOnAPortThatMovesAreServed) {
    const int old_port = d_.port();
    // Stopped, the daemon accepts nothing: these connections wait in the old port's queue.
    d_.signal(SIGSTOP);
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<Client>());
        // The kernel completes these handshakes on its own and keeps them in the listen queue, so
        // connect succeeds although the daemon is stopped.
        ASSERT_TRUE(queued.back()->connect(old_port));
    }
    d_.set_port(free_port());
    d_.write_config();
    // Sent while the daemon is stopped, the signal stays pending until SIGCONT, so the daemon
    // wakes with the connections and the reload both waiting. Closing the old listener without
    // first accepting its queue would reset these clients.
    d_.hup();
    d_.signal(SIGCONT);
    ASSERT_TRUE(d_.wait_ready()) << d_.log();
    for (auto& c : queued) EXPECT_EQ(c->command("ping"), kPong);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service manager's notifications (Type=notify): a datagram socket stands in for systemd's.

class NotifySocket {
public:
    // Sets NOTIFY_SOCKET in the test's own environment, from which daemons started later inherit
    // it, so the object has to exist before start(). The result of bind is kept for the test to
    // check, since an ASSERT cannot be used in a constructor.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    // The variable has to go with the socket, or daemons of later tests would try to notify a path
    // that is no longer there.
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next datagram; nullopt when none comes within the time-out (a guard against a hang).
    std::optional<std::string> next(std::chrono::milliseconds timeout = kWait) {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 1 when a datagram is waiting, 0 on time-out and -1 on error; the last two
        // both come back as nullopt.
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[4096];
        // One recv on a datagram socket takes exactly one message, so two notifications sent in
        // quick succession are not run together.
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceManager, ReadyOnceServingReloadingAroundAReloadAndNoReadyForAFailedStart) {
    Daemon d;
    // Lives in the daemon's directory, so it is declared after d and destroyed before it.
    NotifySocket sm(d.dir().file("notify.sock"));
    ASSERT_TRUE(sm.bound());
    ASSERT_TRUE(d.start(false));
    std::optional<std::string> m = sm.next();
    ASSERT_TRUE(m.has_value()) << d.log();
    EXPECT_EQ(*m, "READY=1");
    // Ready means serving: the port is bound and the kernel programmed before the word.
    EXPECT_TRUE(pings(d.port())) << d.log();
    EXPECT_TRUE(d.wait_log("[INF] Starting Trelk server.\n")) << d.log();
    EXPECT_NE(d.log().find("[FW] ipfw -q pipe flush"), std::string::npos) << d.log();

    d.hup();
    m = sm.next();
    ASSERT_TRUE(m.has_value()) << d.log();
    // Only the beginning is compared, because the monotonic time that follows differs from run to
    // run. The READY=1 read next tells the service manager that the reload is over.
    EXPECT_EQ(m->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *m;
    m = sm.next();
    ASSERT_TRUE(m.has_value()) << d.log();
    EXPECT_EQ(*m, "READY=1");
    d.stop();

    // A start that fails says why, and never READY=1: systemctl start fails with it.
    Occupied busy;
    Daemon failing;
    failing.set_port(busy.port);
    ASSERT_TRUE(failing.start(false));
    EXPECT_EQ(failing.wait_exit(), 1);
    // Read from the same socket as before, so this also requires that stopping the first daemon
    // left no datagram behind, and that the failing one sent nothing ahead of its reason.
    m = sm.next();
    ASSERT_TRUE(m.has_value()) << failing.log();
    EXPECT_EQ(*m, "STATUS=Can't listen on 0.0.0.0 port " + std::to_string(busy.port) + " (bind: " +
                      strerror(EADDRINUSE) + ")");
    EXPECT_FALSE(sm.next(0ms).has_value());  // the process has ended: nothing more is queued
}
