// Logging, the string helpers, the locks and the PID-file guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lifecycle.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/misc.h"
#include "tests/support/trelk_test.h"

using namespace trelk;

namespace {

// No system logger here: keep the entries off the console.
const bool quiet_log = (log_set_syslog(false), true);

// Held while record appends, as the sink may be called from several logging threads. The tests
// read seen without it, so they must do so once their own threads are joined.
std::mutex seen_mu;
// What the sink received, in order: the type and the bare message, without the "[ERR] " style
// prefix that the written line has.
std::vector<std::pair<int, std::string>> seen;

void record(int type, const char* msg) {
    std::lock_guard<std::mutex> g(seen_mu);
    seen.emplace_back(type, msg);
}

// Installs record as the log's sink for the length of one test, so a test can check how many
// entries were written and in what order.
class Logged : public ::testing::Test {
protected:
    void SetUp() override {
        // Emptied before the sink goes in, so an entry from an earlier test cannot shift the
        // counts and indexes checked here.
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
    // Text still buffered belongs to the old target and must leave before descriptor 2 is
    // switched.
    fflush(stderr);
    // A duplicate keeps the original standard error open; dup2 below would otherwise close the
    // last way back to it.
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now refers to the same open file, so this second handle is no longer needed.
    close(fd);
    fn();
    // Pushes what fn left in the buffer into the file; after the next dup2 it would land on the
    // real standard error and be missing from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return trelk::test::read_file(path);
}

TEST_F(Logged, OnlyTheFourTypesWrite) {
    std::string err = capture_stderr([] {
        log_set_stderr(true);
        // Nine values go in and four lines are expected back. A sum such as 3 = 1 + 2 must not be
        // taken as both of its bits, or there would be more lines.
        for (int type : {1, 2, 3, 4, 8, 16, 0, -1, 12}) syslog_msg(type, "m");
        // The message is plain text, not a format: its %d and %s must come out unchanged.
        syslog_msg(LOG_TYPE_INF, "100%d done %s");
        log_set_stderr(false);
    });
    EXPECT_EQ(err, "[ERR] m\n[INF] m\n[FW] m\n[DEBUG] m\n[INF] 100%d done %s\n");
    // Four entries from the loop and the one with percent signs; the dropped values must not reach
    // the sink either.
    ASSERT_EQ(seen.size(), 5u);
}

TEST_F(Logged, ConcurrentEntriesStayWhole) {
    std::string err = capture_stderr([] {
        log_set_stderr(true);
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([t] {
                // Each thread repeats its own letter, so a line mixed from two threads shows as
                // two different letters.
                std::string m(100, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i) syslog_msg(LOG_TYPE_DEBUG, m.c_str());
            });
        for (auto& t : ts) t.join();
        log_set_stderr(false);
    });
    size_t lines = 0;
    for (size_t p = 0; p < err.size();) {
        size_t e = err.find('\n', p);
        // A last line without its newline would be a torn entry.
        ASSERT_NE(e, std::string::npos);
        std::string line = err.substr(p, e - p);
        // "[DEBUG] " is 8 characters and the message 100, which gives 108.
        ASSERT_EQ(line.size(), 108u) << line;
        // line[8] is the first letter of the message; the other 99 have to be the same one.
        EXPECT_EQ(line.substr(8), std::string(100, line[8]));
        ++lines;
        p = e + 1;
    }
    // 8 threads with 50 entries each.
    EXPECT_EQ(lines, 400u);
}

TEST_F(Logged, LockMessagesComeBeforeLockAndUnlock) {
    Mutex utable_lock, qtable_lock;
    {
        LockGuard g(&utable_lock);
        // Held: another thread cannot take it.
        bool taken = true;
        // Tried from a second thread, since the question is whether others are kept out. taken
        // starts as true, so the check passes only if try_lock really returned false, and join
        // settles it before it is read.
        std::thread([&] {
            taken = utable_lock.try_lock();
            // If the lock was wrongly granted, it is given back so that the thread does not end
            // holding it.
            if (taken) utable_lock.unlock();
        }).join();
        EXPECT_FALSE(taken);
        LockGuard q(&qtable_lock);
    }
    // Released: it can be taken again. Taken without the guard, a mutex writes nothing.
    ASSERT_TRUE(utable_lock.try_lock());
    utable_lock.unlock();
    {
        MutexLock quiet(&utable_lock);
    }
    // Two guards write two entries each, one on taking and one at the end of the scope. The
    // try_lock calls and MutexLock add nothing, which is why the count is exactly four.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(LOG_TYPE_DEBUG, std::string("Locking user table")));
    EXPECT_EQ(seen[1], std::make_pair(LOG_TYPE_DEBUG, std::string("Locking user table")));
    EXPECT_EQ(seen[2], std::make_pair(LOG_TYPE_DEBUG, std::string("Unlocking user table")));
    EXPECT_EQ(seen[3], std::make_pair(LOG_TYPE_DEBUG, std::string("Unlocking user table")));
}

// ---------------------------------------------------------------------------------------------
// The log level, the log file and the writer behind them

// A log file for one test; the entries go back to the (silenced) system log afterwards.
class LogFile : public Logged {
protected:
    // The base goes first, so the sink is already in place when the file is opened.
    void SetUp() override {
        Logged::SetUp();
        std::string err;
        ASSERT_TRUE(log_set_file(path().c_str(), &err)) << err;
    }
    // Runs before dir_ is destroyed, so the log has left the file by the time its directory goes.
    // The level is shared by the whole process: left at Error, it would drop the debug entries
    // other tests count.
    void TearDown() override {
        log_set_file("", nullptr);
        log_set_level(LogLevel::Debug);
        Logged::TearDown();
    }
    std::string path() const { return dir_.file("trelk.log"); }
    // The lines written so far, once everything logged before has been written.
    std::vector<std::string> lines(const std::string& file = "") const {
        // Entries are queued and written by another thread; without the flush the file could be
        // read before they are in it.
        log_flush();
        std::istringstream in(trelk::test::read_file(file.empty() ? path() : file));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // A line without its timestamp.
    static std::string entry(const std::string& line) {
        // The timestamp contains no space, so the first one ends it. A line with no space at all
        // comes back whole.
        size_t b = line.find(' ');
        return b == std::string::npos ? line : line.substr(b + 1);
    }
    trelk::test::TempDir dir_;
};

TEST_F(LogFile, EachLevelKeepsItsTypes) {
    const std::pair<int, const char*> sent[] = {
        {LOG_TYPE_ERR, "[ERR] e"},     {LOG_TYPE_INF, "[INF] i"}, {LOG_TYPE_FW, "[FW] f"},
        {LOG_TYPE_DEBUG, "[DEBUG] d"}, {LOG_TYPE_WRN, "[WRN] w"},
    };
    struct Case {
        LogLevel level;
        std::vector<int> kept;
    } cases[] = {
        {LogLevel::Debug, {LOG_TYPE_ERR, LOG_TYPE_INF, LOG_TYPE_FW, LOG_TYPE_DEBUG, LOG_TYPE_WRN}},
        {LogLevel::Info, {LOG_TYPE_ERR, LOG_TYPE_INF, LOG_TYPE_FW, LOG_TYPE_WRN}},
        {LogLevel::Warning, {LOG_TYPE_ERR, LOG_TYPE_WRN}},
        {LogLevel::Error, {LOG_TYPE_ERR}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        // Moves the log off the file, removes it and opens it anew, so that the lines read below
        // come from this level alone.
        ASSERT_TRUE(log_set_file("", nullptr));
        unlink(path().c_str());
        ASSERT_TRUE(log_set_file(path().c_str(), nullptr));
        seen.clear();
        log_set_level(c.level);
        EXPECT_EQ(log_level(), c.level);
        std::vector<std::string> want;
        for (const auto& [type, text] : sent) {
            // Skips the prefix to pass only the message. For "[ERR] e" that is 1 + 3 + 2 = 6,
            // which points at "e".
            syslog_msg(type, text + strlen("[") + strcspn(text + 1, "]") + 2);
            // syslog_fmt drops (and formats nothing for) the same types.
            syslog_fmt(type, "%s%d", "n", type);
            bool kept = std::find(c.kept.begin(), c.kept.end(), type) != c.kept.end();
            EXPECT_EQ(log_enabled(type), kept) << text;
            if (kept) {
                want.push_back(text);
                // The syslog_fmt call gives a second line with the same prefix: the first 4 + 2 =
                // 6 characters of "[ERR] e", then "n" and the type's number.
                want.push_back(std::string(text, strcspn(text, "]") + 2) + "n" + std::to_string(type));
            }
        }
        std::vector<std::string> got;
        for (const auto& l : lines()) got.push_back(entry(l));
        // Each kept type gives two lines, in the order sent: 10 at Debug, 8 at Info, 4 at Warning
        // and 2 at Error.
        EXPECT_EQ(got, want);
        // The sink sees what is written, and nothing else.
        EXPECT_EQ(seen.size(), want.size());
    }
    EXPECT_FALSE(log_enabled(3));
    EXPECT_FALSE(log_enabled(16));
}

TEST_F(LogFile, LinesCarryALocalTimestampAndThePrefix) {
    syslog_msg(LOG_TYPE_INF, "100%d done %s");
    // An empty message still makes a line, which then ends in the space after the prefix.
    syslog_msg(LOG_TYPE_WRN, "");
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    // Date and time with six decimals of a second, then the offset from UTC as +hh:mm or -hh:mm;
    // the one group captures everything after the space.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, stamp)) << got[0];
    EXPECT_EQ(m[1], "[INF] 100%d done %s");
    ASSERT_TRUE(std::regex_match(got[1], m, stamp)) << got[1];
    EXPECT_EQ(m[1], "[WRN] ");
    // The date is today's, in local time.
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char today[16];
    strftime(today, sizeof today, "%Y-%m-%d", &t);
    EXPECT_EQ(got[0].substr(0, 10), today);
}

TEST_F(LogFile, ConcurrentEntriesStayWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                syslog_fmt(LOG_TYPE_DEBUG, "t%d %05d %s", t, i, std::string(80, 'x').c_str());
        });
    for (auto& t : ts) t.join();
    // next[t] is the number due from thread t. Lines of different threads may alternate freely,
    // but those of one thread must count 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    size_t n = 0;
    for (const auto& l : lines()) {
        int t = -1, i = -1;
        char tail[128] = "";
        // %127s leaves room for the terminator in tail, and %d reads a padded "00012" as decimal
        // 12.
        ASSERT_EQ(sscanf(entry(l).c_str(), "[DEBUG] t%d %d %127s", &t, &i, tail), 3) << l;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << l;
        EXPECT_EQ(std::string(tail), std::string(80, 'x'));
        ++n;
    }
    EXPECT_EQ(n, static_cast<size_t>(kThreads * kEach));
}

// A long message takes several slots of the queue; it is written whole, and in its place among
// the short ones of other threads. A message beyond LOG_MESSAGE_MAX is cut there.
TEST_F(LogFile, LongEntriesStayWhole) {
    constexpr int kThreads = 4, kEach = 300;
    // The text depends only on t and i, so the reader can build the expected line again. Filler
    // lengths run from 0 to 2299: t = 1, i = 6 gives (2382 + 101) % 2300 = 183.
    auto text = [](int t, int i) {
        size_t n = static_cast<size_t>((i * 397 + t * 101) % 2300);
        return "t" + std::to_string(t) + " " + std::to_string(i) + " " +
               std::string(n, static_cast<char>('a' + t));
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t, &text] {
            for (int i = 0; i < kEach; ++i) syslog_msg(LOG_TYPE_FW, text(t, i).c_str());
        });
    for (auto& t : ts) t.join();
    std::vector<int> next(kThreads, 0);
    size_t n = 0;
    for (const auto& l : lines()) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(entry(l).c_str(), "[FW] t%d %d", &t, &i), 2) << l.substr(0, 80);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
        // The limit applies to the message alone; the prefix comes on top of it.
        EXPECT_EQ(entry(l), "[FW] " + text(t, i).substr(0, LOG_MESSAGE_MAX));
        ++n;
    }
    EXPECT_EQ(n, static_cast<size_t>(kThreads * kEach));
}

// logrotate moves the file away and sends SIGHUP; the daemon then sets the same path again.
TEST_F(LogFile, SettingThePathAgainFollowsARotation) {
    syslog_msg(LOG_TYPE_INF, "before");
    // Makes sure "before" is in the file before the rename, so only the next entry tests writing
    // after it.
    log_flush();
    ASSERT_EQ(rename(path().c_str(), dir_.file("trelk.log.1").c_str()), 0);
    // A rename changes the name, not the open file, so the writer goes on into trelk.log.1 until
    // the path is set again.
    syslog_msg(LOG_TYPE_INF, "still the old file");
    // The entry queued just before must still go to the old file, although nothing flushes it
    // here; only later ones belong in the new file.
    ASSERT_TRUE(log_set_file(path().c_str(), nullptr));
    syslog_msg(LOG_TYPE_INF, "after");
    std::vector<std::string> old = lines(dir_.file("trelk.log.1"));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(entry(old[0]), "[INF] before");
    EXPECT_EQ(entry(old[1]), "[INF] still the old file");
    std::vector<std::string> now = lines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(entry(now[0]), "[INF] after");
}

TEST_F(LogFile, AFileThatCannotBeOpenedLeavesTheSystemLog) {
    std::string err;
    // The parent directories do not exist, so the open fails with ENOENT, and err carries the
    // system's text for it.
    EXPECT_FALSE(log_set_file(dir_.file("no/such/dir/trelk.log").c_str(), &err));
    EXPECT_EQ(err, strerror(ENOENT));
    syslog_msg(LOG_TYPE_INF, "to the system log");
    // lines() reads the file opened in SetUp: the failed call must also have left that one, not
    // carried on writing to it.
    EXPECT_TRUE(lines().empty());
}

// A writer that cannot write (the file is a pipe nobody reads yet) fills the queue; callers then
// wait for room, are counted, and every entry arrives, in order, once the pipe is read.
TEST_F(LogFile, AFullQueueMakesCallersWaitAndLosesNothing) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading with O_NONBLOCK returns at once, without a writer. With a reader
    // present, the log's own open for writing does not have to wait for one.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_TRUE(log_set_file(fifo.c_str(), nullptr));
    // The counter runs on for the whole process, so only its growth from here says anything about
    // this test.
    const uint64_t waits_before = log_queue_waits();
    constexpr int kEntries = static_cast<int>(LOG_QUEUE_SIZE) + 4000;
    std::atomic<int> logged{0};
    std::thread caller([&] {
        for (int i = 0; i < kEntries; ++i) {
            syslog_fmt(LOG_TYPE_INF, "entry %05d %s", i, std::string(100, 'y').c_str());
            ++logged;
        }
    });
    // The pipe takes a few hundred lines and the queue LOG_QUEUE_SIZE more (one slot each): the
    // caller has to wait before it is through.
    while (log_queue_waits() == waits_before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The caller is held inside a syslog_fmt call, so it cannot have counted its last entry yet.
    EXPECT_LT(logged.load(), kEntries);
    // Clears O_NONBLOCK: from here read waits for data instead of failing with EAGAIN whenever the
    // pipe is empty for a moment.
    fcntl(rd, F_SETFL, 0);
    std::string text;
    char buf[65536];
    char last[32];
    snprintf(last, sizeof last, "entry %05d", kEntries - 1);
    // There is no end of file to wait for while the log holds the pipe open, so the number of the
    // last entry marks the end.
    while (text.find(last) == std::string::npos) {
        ssize_t n = read(rd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        text.append(buf, static_cast<size_t>(n));
    }
    caller.join();
    // The log lets go of the pipe before its read end is closed; writing to a pipe with no reader
    // raises SIGPIPE.
    log_set_file("", nullptr);
    close(rd);
    EXPECT_GT(log_queue_waits(), waits_before);
    std::istringstream in(text);
    int i = 0;
    for (std::string l; std::getline(in, l); ++i) {
        char want[32];
        snprintf(want, sizeof want, "[INF] entry %05d ", i);
        // Line i must be entry i, so a lost, repeated or misplaced entry shows at the first line
        // it affects.
        ASSERT_EQ(entry(l), want + std::string(100, 'y'));
    }
    EXPECT_EQ(i, kEntries);
}

// The entry that explains a fatal end is written although the process exits right after it,
// in a child forked after the writer was stopped (as the daemon-mode start does) and in one
// forked while it runs.
TEST_F(LogFile, AnEntryLoggedJustBeforeExitIsWritten) {
    for (bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first);
        ASSERT_TRUE(log_set_file("", nullptr));
        unlink(path().c_str());
        ASSERT_TRUE(log_set_file(path().c_str(), nullptr));
        syslog_msg(LOG_TYPE_INF, "parent");
        if (stop_first)
            log_stop_writer();
        else
            log_flush();  // in the file before the child's entry; the writer runs on
        pid_t pid = fork();
        if (pid == 0) {
            syslog_msg(LOG_TYPE_ERR, "child's last words");
            // exit, unlike _exit, runs the exit handlers. It does not destroy the fixture object,
            // so the child leaves the directory in dir_ to the parent.
            exit(3);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        // Waiting here fixes the order of the file: the child's entry is complete before the
        // parent logs again.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
        // The parent must still be able to log, also in the round where its writer was stopped
        // before the fork.
        syslog_msg(LOG_TYPE_INF, "parent again");
        std::vector<std::string> got;
        for (const auto& l : lines()) got.push_back(entry(l));
        EXPECT_EQ(got, (std::vector<std::string>{"[INF] parent", "[ERR] child's last words",
                                                 "[INF] parent again"}));
    }
}

TEST(Trim, Cases) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"   ", ""}, {"\t", ""}, {"a b", "a b"}, {"", ""}, {" \ta\t b \t", "a\t b"}, {"x", "x"}};
    for (auto& c : cases) {
        // trim changes the text in place, so each literal is copied into a writable buffer first.
        char buf[64];
        strcpy(buf, c.in);
        trim(buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
    // 604 characters, far beyond the short cases, to show that the length is not bounded by a
    // small fixed buffer.
    std::string big = "  " + std::string(600, 'q') + "  ";
    std::vector<char> b(big.begin(), big.end());
    // trim expects a C string, and the range copied from big does not include its terminator.
    b.push_back('\0');
    trim(b.data());
    EXPECT_EQ(std::string(b.data()), std::string(600, 'q'));
}

// Positions count from 0 and -1 means not found; an empty needle is found at 0.
TEST(Strpos, Cases) {
    EXPECT_EQ(strpos("abc", "c"), 2);
    EXPECT_EQ(strpos("abc", "x"), -1);
    EXPECT_EQ(strpos("abc", ""), 0);
    EXPECT_EQ(strpos("abcabc", "ca"), 2);
}

TEST(Strmatch, Cases) {
    EXPECT_EQ(strimatch("ff:ff:ff:ff:ff:ff", "^FF:FF:FF:FF:FF:FF$"), 1);
    EXPECT_EQ(strmatch("ff:ff:ff:ff:ff:ff", "^FF:FF:FF:FF:FF:FF$"), 0);
    // $ matches only at the very end, so a trailing newline is enough to make the match fail.
    EXPECT_EQ(strmatch("ping\n", "^(ping)$"), 0);
    EXPECT_EQ(strmatch("ping", "^(ping)$"), 1);
    EXPECT_EQ(strmatch("a\nb", "a.b"), 1);  // a newline is an ordinary character
    // A pattern that does not compile gives 0, the same answer as no match; the reversed range
    // below does too.
    EXPECT_EQ(strmatch("abc", "(unclosed"), 0);
    EXPECT_EQ(strimatch("abc", "[z-a]"), 0);
}

TEST_F(Logged, Sysexec) {
    char out[16] = "pre:";
    // Output is appended to what the buffer holds, and the size is that of the whole buffer: 4 + 8
    // characters and the terminator fit in 16.
    sysexec("printf 'one\\ntwo\\n'", out, sizeof out);
    EXPECT_STREQ(out, "pre:one\ntwo\n");
    char small[8] = "";
    // Eight bytes hold seven characters and the terminator; the rest of the output is dropped.
    sysexec("printf 'abcdefghijklmnop'; echo more", small, sizeof small);
    EXPECT_STREQ(small, "abcdefg");
    char quiet[8] = "";
    // A command that fails without output leaves the buffer as it was, and none of the three calls
    // logs anything.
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

// Returns the number of a process that has ended. The waitpid matters: an unreaped child still
// exists as a zombie and would count as running. _exit keeps the child from running the test
// program's exit handlers.
pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// Content that is no positive number counts as running too, so a damaged file stops the start
// instead of being overwritten. The parent's number stands for another live process.
TEST_F(PidFile, ContentThatMeansRunning) {
    const std::string cases[] = {
        "", "0\n", "abc\n", "-5\n", "1\n" /* init exists */, std::to_string(getppid()) + "\n"};
    for (const std::string& c : cases) {
        trelk::test::write_file(path(), c);
        EXPECT_EQ(pidfile_check(path().c_str(), getpid()), PidCheck::Running) << c;
        EXPECT_EQ(trelk::test::read_file(path()), c);  // left alone
    }
}

// Stale means a process that is gone, the caller's own number, that number with trailing text, or
// one too large to name a process.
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
        // The mask can only be read by setting it: umask returns the one in force when the file
        // was made and leaves 022 for the next round. A mask of 077 would give 0600 first and 0644
        // after that.
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
    }
}

TEST_F(PidFile, NoFileIsCreatedInTheSecondStep) {
    // With no file there, the check writes and logs nothing; creating the file is left to
    // pidfile_create.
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
    // Had the link been followed, "precious" would count as running, as "abc" does above.
    EXPECT_EQ(pidfile_check(path().c_str(), 4242), PidCheck::NotWritten);
    EXPECT_TRUE(pidfile_create(path().c_str(), 4242));
    EXPECT_EQ(trelk::test::read_file(target), "precious\n");
    struct stat st {};
    // lstat describes the path itself; stat would follow a link left in place and report a regular
    // file all the same.
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(trelk::test::read_file(path()), "4242\n");
}

TEST_F(PidFile, UnwritablePlaceIsNotFatal) {
    std::string p = dir_.file("no/such/dir/trelk.pid");
    // Both steps report the failure through their result only, and neither writes a log entry.
    EXPECT_EQ(pidfile_check(p.c_str(), 4242), PidCheck::NotWritten);
    EXPECT_FALSE(pidfile_create(p.c_str(), 4242));
    EXPECT_TRUE(seen.empty());
}

// A thread other than the main one cannot end the daemon itself: it asks, and the main loop,
// woken through the same pipe as for SIGHUP, ends the process with the first status asked for.
TEST(ExitRequest, FirstStatusWinsAndTheMainLoopIsWoken) {
    // Must come first: the next line expects the wake descriptor to exist after it.
    install_signal_handlers();
    ASSERT_GE(wake_fd(), 0);
    // Removes any earlier wake-up, so what poll finds below comes from the requests made here.
    drain_wake();
    EXPECT_EQ(exit_requested(), -1);
    std::thread session([] { request_exit(1); });
    session.join();
    request_exit(7);
    EXPECT_EQ(exit_requested(), 1);
    pollfd p{wake_fd(), POLLIN, 0};
    // With a timeout of 0, poll only asks whether the pipe is readable now: 1 after the requests,
    // and 0 once a single drain has emptied it.
    EXPECT_EQ(poll(&p, 1, 0), 1);
    drain_wake();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
