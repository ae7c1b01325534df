// Logging, the string helpers, the locks and the PID-file guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lifecycle.h"
#include "core/lock.h"
#include "core/misc.h"
#include "tests/support/trelk_test.h"

namespace {

// No system logger here: keep the entries off the console.
const bool quiet_log = (log_set_syslog(false), true);

std::mutex seen_mu;
std::vector<std::pair<int, std::string>> seen;

void record(int type, const char* msg) {
    std::lock_guard<std::mutex> g(seen_mu);
    seen.emplace_back(type, msg);
}

class Logged : public ::testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        log_set_sink(record);
    }
    void TearDown() override { log_set_sink(nullptr); }
};

// Runs fn with standard error going to a file, and returns what was written there.
template <typename F>
std::string capture_stderr(F fn) {
    trelk::test::TempDir d;
    std::string path = d.file("err");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return trelk::test::read_file(path);
}

TEST_F(Logged, OnlyTheFourTypesWrite) {
    std::string err = capture_stderr([] {
        log_set_stderr(true);
        for (int type : {1, 2, 3, 4, 8, 16, 0, -1, 12}) syslog_msg(type, "m");
        syslog_msg(LOG_TYPE_INF, "100%d done %s");
        log_set_stderr(false);
    });
    EXPECT_EQ(err, "[ERR] m\n[INF] m\n[FW] m\n[DEBUG] m\n[INF] 100%d done %s\n");
    ASSERT_EQ(seen.size(), 5u);
}

TEST_F(Logged, ConcurrentEntriesStayWhole) {
    std::string err = capture_stderr([] {
        log_set_stderr(true);
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([t] {
                std::string m(100, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i) syslog_msg(LOG_TYPE_DEBUG, m.c_str());
            });
        for (auto& t : ts) t.join();
        log_set_stderr(false);
    });
    size_t lines = 0;
    for (size_t p = 0; p < err.size();) {
        size_t e = err.find('\n', p);
        ASSERT_NE(e, std::string::npos);
        std::string line = err.substr(p, e - p);
        ASSERT_EQ(line.size(), 108u) << line;
        EXPECT_EQ(line.substr(8), std::string(100, line[8]));
        ++lines;
        p = e + 1;
    }
    EXPECT_EQ(lines, 400u);
}

TEST_F(Logged, LockMessagesComeBeforeLockAndUnlock) {
    {
        LockGuard g(&LockUTable);
        // Held: another thread cannot take it.
        EXPECT_EQ(pthread_mutex_trylock(&LockUTable), EBUSY);
        LockGuard q(&LockQTable);
    }
    EXPECT_EQ(pthread_mutex_trylock(&LockUTable), 0);
    pthread_mutex_unlock(&LockUTable);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(LOG_TYPE_DEBUG, std::string("Locking user table")));
    EXPECT_EQ(seen[1], std::make_pair(LOG_TYPE_DEBUG, std::string("Locking user table")));
    EXPECT_EQ(seen[2], std::make_pair(LOG_TYPE_DEBUG, std::string("Unlocking user table")));
    EXPECT_EQ(seen[3], std::make_pair(LOG_TYPE_DEBUG, std::string("Unlocking user table")));
}

TEST(Trim, Cases) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"   ", ""}, {"\t", ""}, {"a b", "a b"}, {"", ""}, {" \ta\t b \t", "a\t b"}, {"x", "x"}};
    for (auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        trim(buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
    std::string big = "  " + std::string(600, 'q') + "  ";
    std::vector<char> b(big.begin(), big.end());
    b.push_back('\0');
    trim(b.data());
    EXPECT_EQ(std::string(b.data()), std::string(600, 'q'));
}

TEST(Strpos, Cases) {
    EXPECT_EQ(strpos("abc", "c"), 2);
    EXPECT_EQ(strpos("abc", "x"), -1);
    EXPECT_EQ(strpos("abc", ""), 0);
    EXPECT_EQ(strpos("abcabc", "ca"), 2);
}

TEST(Strmatch, Cases) {
    EXPECT_EQ(strimatch("ff:ff:ff:ff:ff:ff", "^FF:FF:FF:FF:FF:FF$"), 1);
    EXPECT_EQ(strmatch("ff:ff:ff:ff:ff:ff", "^FF:FF:FF:FF:FF:FF$"), 0);
    EXPECT_EQ(strmatch("ping\n", "^(ping)$"), 0);
    EXPECT_EQ(strmatch("ping", "^(ping)$"), 1);
    EXPECT_EQ(strmatch("a\nb", "a.b"), 1);  // a newline is an ordinary character
    EXPECT_EQ(strmatch("abc", "(unclosed"), 0);
    EXPECT_EQ(strimatch("abc", "[z-a]"), 0);
}

TEST_F(Logged, Sysexec) {
    char out[16] = "pre:";
    sysexec("printf 'one\\ntwo\\n'", out, sizeof out);
    EXPECT_STREQ(out, "pre:one\ntwo\n");
    char small[8] = "";
    sysexec("printf 'abcdefghijklmnop'; echo more", small, sizeof small);
    EXPECT_STREQ(small, "abcdefg");
    char quiet[8] = "";
    sysexec("exit 3", quiet, sizeof quiet);
    EXPECT_STREQ(quiet, "");
    EXPECT_TRUE(seen.empty());
}

// ---------------------------------------------------------------------------------------------
// PID file

class PidFile : public Logged {
protected:
    std::string path() const { return dir_.file("trelk.pid"); }
    trelk::test::TempDir dir_;
};

pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST_F(PidFile, ContentThatMeansRunning) {
    const std::string cases[] = {
        "", "0\n", "abc\n", "-5\n", "1\n" /* init exists */, std::to_string(getppid()) + "\n"};
    for (const std::string& c : cases) {
        trelk::test::write_file(path(), c);
        EXPECT_EQ(pidfile_check(path().c_str(), getpid()), PidCheck::Running) << c;
        EXPECT_EQ(trelk::test::read_file(path()), c);  // left alone
    }
}

TEST_F(PidFile, StaleFilesAreRecreated) {
    const std::string cases[] = {std::to_string(dead_pid()) + "\n", std::to_string(getpid()) + "\n",
                                 std::to_string(getpid()) + "xyz", "99999999999999999\n"};
    for (const std::string& c : cases) {
        seen.clear();
        trelk::test::write_file(path(), c);
        EXPECT_EQ(pidfile_check(path().c_str(), getpid()), PidCheck::Recreated) << c;
        EXPECT_EQ(trelk::test::read_file(path()), std::to_string(getpid()) + "\n");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].second, "Re-creating pid file.");
        struct stat st {};
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
    }
}

TEST_F(PidFile, NoFileIsCreatedInTheSecondStep) {
    EXPECT_EQ(pidfile_check(path().c_str(), 4242), PidCheck::NotWritten);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(pidfile_create(path().c_str(), 4242));
    EXPECT_EQ(trelk::test::read_file(path()), "4242\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, "Creating new pid file.");
}

TEST_F(PidFile, SymlinkIsReplacedNotFollowed) {
    std::string target = dir_.file("victim");
    trelk::test::write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    EXPECT_EQ(pidfile_check(path().c_str(), 4242), PidCheck::NotWritten);
    EXPECT_TRUE(pidfile_create(path().c_str(), 4242));
    EXPECT_EQ(trelk::test::read_file(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(trelk::test::read_file(path()), "4242\n");
}

TEST_F(PidFile, UnwritablePlaceIsNotFatal) {
    std::string p = dir_.file("no/such/dir/trelk.pid");
    EXPECT_EQ(pidfile_check(p.c_str(), 4242), PidCheck::NotWritten);
    EXPECT_FALSE(pidfile_create(p.c_str(), 4242));
    EXPECT_TRUE(seen.empty());
}

// A thread other than the main one cannot end the daemon itself: it asks, and the main loop,
// woken through the same pipe as for SIGHUP, ends the process with the first status asked for.
TEST(ExitRequest, FirstStatusWinsAndTheMainLoopIsWoken) {
    install_signal_handlers();
    ASSERT_GE(wake_fd(), 0);
    drain_wake();
    EXPECT_EQ(exit_requested(), -1);
    std::thread session([] { request_exit(1); });
    session.join();
    request_exit(7);
    EXPECT_EQ(exit_requested(), 1);
    pollfd p{wake_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    drain_wake();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
