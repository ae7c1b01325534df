// The plain line transport and the session thread over socket pairs.
#include "control/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "core/log.h"
#include "registry/usertable.h"
#include "tests/control/control_context.h"

using namespace trelk;

namespace {

// No system logger here: keep the entries off the console.
const bool quiet_log = (log_set_syslog(false), true);

// The code under test gets a and the test plays the peer on b. Whoever closes an end or hands it
// over must set it to -1, or the destructor closes that number a second time.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void put(const std::string& s) const {
        ASSERT_EQ(write(b, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Everything the other end writes until it closes.
    std::string drain() const {
        // Waits at most 15 seconds for each piece, so a session that hangs gives a failed
        // comparison instead of a test that never ends.
        std::string all;
        char buf[4096];
        for (;;) {
            pollfd p{b, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0) break;
            ssize_t n = read(b, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
};

// Where a listening socket is bound.
sockaddr_in bound_to(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

// A heap session record over fd, as start_session hands it to the thread.
SessionRecord* session_record(int fd) {
    return std::make_unique<SessionRecord>(SessionRecord{fd, &context()}).release();
}

// sock_gets and the plain transport's block-wise reader frame lines identically.
class LineReaders : public ::testing::TestWithParam<bool> {
protected:
    // The sizes differ because sock_gets is given the number of characters and the transport the
    // size of the buffer with its terminator; both allow 255 characters.
    int gets(int fd, char* buf) {
        if (!GetParam()) return sock_gets(fd, buf, 255);
        // Created once and kept for the whole test: it reads in blocks, and a new one per call
        // would lose lines already taken from the socket. It works on a duplicate, leaving the
        // original descriptor to Pair.
        if (!t_) t_ = std::make_unique<PlainTransport>(dup(fd));
        return t_->gets(buf, 256);
    }
    std::unique_ptr<PlainTransport> t_;
};

TEST_P(LineReaders, LineRules) {
    Pair p;
    const std::string nul_line("del 60001 1\0 and more", 21);
    p.put("ping\r\n"
          "a\rb\n"
          "\n" +
          std::string(300, 'x') + "\nnext\n" + std::string(5000, 'y') + "\n" + nul_line + "\n" +
          std::string(255, 'z') + "\n" + std::string(256, 'w') + "\n" + std::string(255, 'v') + "\r\r\n" +
          std::string(1, '\0') + "\n" + "tail");
    shutdown(p.b, SHUT_WR);
    struct Want {
        int count;
        std::string text;
    };
    const std::vector<Want> wants = {
        {4, "ping"},
        {2, "ab"},
        {0, ""},
        // Longer than 255 characters: refused whole, nothing of it stored, dropped to its line
        // feed; the next line is read as it stands.
        {LINE_REFUSED, ""},
        {4, "next"},
        {LINE_REFUSED, ""},
        // A NUL refuses the line as a whole, whatever follows it.
        {LINE_REFUSED, ""},
        {255, std::string(255, 'z')},
        {LINE_REFUSED, ""},
        // Carriage returns are not characters of the line: 255 and two CRs fit.
        {255, std::string(255, 'v')},
        {LINE_REFUSED, ""},
        // A line the stream ends in is not handed on.
        {-1, ""},
        {-1, ""},
    };
    for (size_t i = 0; i < wants.size(); ++i) {
        char buf[256];
        memset(buf, '#', sizeof buf);
        int got = gets(p.a, buf);
        EXPECT_EQ(got, wants[i].count) << "line " << i;
        EXPECT_EQ(std::string(buf), wants[i].text) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, LineReaders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainTransport" : "sock_gets"; });

TEST(SockWrite, PeerGoneFailsWithoutSignal) {
    // SIGPIPE keeps its default action in this process: a raised signal would end the test.
    Pair p;
    close(p.b);
    p.b = -1;
    // The two layers report failure differently: sock_puts returns -1, the transport's puts 0.
    EXPECT_EQ(sock_puts(p.a, "+OK\n"), -1);
    PlainTransport t(dup(p.a));
    EXPECT_EQ(t.puts("+OK\npong\n#END#\n"), 0);
    char buf[256];
    EXPECT_EQ(t.gets(buf, sizeof buf), -1);
}

TEST(SockWrite, WholeText) {
    Pair p;
    std::string big(200000, 'z');
    std::string got;
    // Has to run before the write: 200000 bytes may not fit in the socket's buffer, and a blocking
    // write would then wait forever. Closing p.a afterwards gives drain its end of stream, so the
    // join comes last.
    std::thread reader([&] { got = p.drain(); });
    EXPECT_EQ(sock_write(p.a, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    close(p.a);
    p.a = -1;
    reader.join();
    EXPECT_EQ(got, big);
}

TEST(Session, RunsUntilQuitAndCloses) {
    Pair p;
    p.put("ping\nsh ver\nquit\nping\n");
    SessionRecord* record = session_record(p.a);
    p.a = -1;  // the session owns it now
    std::thread s(process_session, record);
    std::string out = p.drain();
    s.join();
    EXPECT_EQ(out, "+OK\npong\n#END#\n+OK\n0.3.11\n#END#\n+OK\nGood bye\n#END#\n");
}

TEST(Session, EndsWhenPeerLeaves) {
    Pair p;
    p.put("ping\npin");
    shutdown(p.b, SHUT_WR);
    SessionRecord* record = session_record(p.a);
    p.a = -1;
    std::thread s(process_session, record);
    EXPECT_EQ(p.drain(), "+OK\npong\n#END#\n");
    s.join();
}

// Kept at file scope because the log sink is a plain function and can't carry a context.
std::vector<std::string> errs;
void record_err(int type, const char* msg) {
    if (type == LOG_TYPE_ERR) errs.emplace_back(msg);
}
// Stands in for pthread_create, which returns its error number directly.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(Session, ThreadThatCannotStartClosesTheConnection) {
    Pair p;
    errs.clear();
    log_set_sink(record_err);
    set_thread_starter(refuse_thread);
    EXPECT_EQ(start_session(p.a, context()), 0);
    set_thread_starter(nullptr);
    log_set_sink(nullptr);
    p.a = -1;                  // closed by start_session
    EXPECT_EQ(p.drain(), "");  // end of stream at once
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], std::string("Can't start session thread: ") + strerror(EAGAIN) + ".");
    // The record was freed: the leak checker of the sanitized build would report it otherwise.
}

TEST(Session, DetachedThreadServes) {
    Pair p;
    EXPECT_EQ(start_session(p.a, context()), 1);
    p.a = -1;
    p.put("ping\nquit\n");
    EXPECT_EQ(p.drain(), "+OK\npong\n#END#\n+OK\nGood bye\n#END#\n");
}

TEST(ServerSocket, BindFailureIsReportedNotFatal) {
    std::string err;
    int s = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(s, 0) << err;
    sockaddr_in a = bound_to(s);
    int port = ntohs(a.sin_port);
    int flags = fcntl(s, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_EQ(open_server_socket("127.0.0.1", port, &err), -1);
    EXPECT_EQ(err, std::string("bind: ") + strerror(EADDRINUSE));
    EXPECT_EQ(open_server_socket("not-an-address", port, &err), -1);
    close(s);
}

int g_started_fd = -1;
const ControlContext* g_started_ctx = nullptr;
int keep_session(pthread_t*, const pthread_attr_t*, void* (*)(void*), void* arg) {
    std::unique_ptr<SessionRecord> record(static_cast<SessionRecord*>(arg));
    g_started_fd = record->fd;
    g_started_ctx = record->ctx;
    return 0;
}

TEST(ServerSocket, ListensDeepAndTunesEverySession) {
    std::string err;
    int s = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(s, 0) << err;
    sockaddr_in a = bound_to(s);
    // A listening socket's backlog is what ss shows in its send queue column; with a backlog
    // of 5 a burst of front ends saw one connect in several stall for a second.
    std::string cmd = "ss -Hltn 'sport = :" + std::to_string(ntohs(a.sin_port)) + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr) << cmd;
    pclose(f);
    char state[32];
    long recvq = -1, backlog = -1;
    ASSERT_EQ(sscanf(line, "%31s %ld %ld", state, &recvq, &backlog), 3) << line;
    FILE* m = fopen("/proc/sys/net/core/somaxconn", "r");
    long somax = 0;
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(fscanf(m, "%ld", &somax), 1);
    fclose(m);
    EXPECT_EQ(backlog, somax);

    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pollfd pfd{s, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    set_thread_starter(keep_session);
    EXPECT_TRUE(accept_connection(s, context()));
    set_thread_starter(nullptr);
    ASSERT_GE(g_started_fd, 0);
    EXPECT_EQ(g_started_ctx, &context()) << "the session serves the context it was accepted with";
    int nodelay = 0;
    socklen_t olen = sizeof nodelay;
    ASSERT_EQ(getsockopt(g_started_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen), 0);
    EXPECT_NE(nodelay, 0);
    timeval tv{};
    olen = sizeof tv;
    ASSERT_EQ(getsockopt(g_started_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &olen), 0);
    EXPECT_EQ(tv.tv_sec, SESSION_SEND_TIMEOUT);
    close(g_started_fd);
    close(c);
    close(s);
}

// Who may connect is what the settings of the accepting context allow, read at each accept.
TEST(ServerSocket, AcceptAsksTheContextsSettings) {
    std::string err;
    int s = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(s, 0) << err;
    sockaddr_in a = bound_to(s);
    Settings only_ten;
    only_ten.cfgAllow = "10.0.0.0/8";
    ASSERT_EQ(parse_allow_list(only_ten.cfgAllow.c_str(), &only_ten.cfgAllowRules, &err), 0);
    SettingsCell settings(only_ten);
    ClientTable table(settings);
    const ControlContext ctx{table, settings};
    set_thread_starter(keep_session);
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        if (allowed) settings.publish(Settings{});
        g_started_fd = -1;
        int c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        pollfd pfd{s, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        EXPECT_TRUE(accept_connection(s, ctx));
        if (allowed) {
            ASSERT_GE(g_started_fd, 0);
            EXPECT_EQ(g_started_ctx, &ctx);
            close(g_started_fd);
        } else {
            EXPECT_EQ(g_started_fd, -1) << "no session for a peer outside trelk_allow";
            // The refused connection was closed at once.
            pollfd cp{c, POLLIN, 0};
            ASSERT_EQ(poll(&cp, 1, 5000), 1);
            char b;
            EXPECT_EQ(read(c, &b, 1), 0);
        }
        close(c);
    }
    set_thread_starter(nullptr);
    EXPECT_FALSE(accept_connection(s, ctx)) << "nothing left waiting";
    close(s);
}

// The start-up socket reports a port it cannot bind and leaves the decision to end to main.
TEST(ServerSocket, StartUpSocketPrintsTheErrorAndReturns) {
    std::string err;
    int busy = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(busy, 0) << err;
    sockaddr_in a = bound_to(busy);
    Settings cfg;
    cfg.cfgListen = "127.0.0.1";
    cfg.cfgServerPort = ntohs(a.sin_port);
    testing::internal::CaptureStderr();
    int s = create_server_socket(cfg);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, -1);
    EXPECT_EQ(printed, std::string("bind: ") + strerror(EADDRINUSE) + "\n");
    close(busy);
}

}  // namespace

namespace {

// Log entries of every type, for the tests below; session threads write them too.
std::mutex g_entries_mu;
std::vector<std::pair<int, std::string>> g_entries;
void record_entry(int type, const char* msg) {
    std::lock_guard<std::mutex> g(g_entries_mu);
    g_entries.emplace_back(type, msg);
}
struct Entries {
    Entries() {
        std::lock_guard<std::mutex> g(g_entries_mu);
        g_entries.clear();
        log_set_sink(record_entry);
    }
    ~Entries() { log_set_sink(nullptr); }
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> g(g_entries_mu);
        size_t n = 0;
        for (auto& e : g_entries) n += e.second.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

// A connected loopback client of the listening socket s, accepted into the book.
int connect_and_accept(int s, const ControlContext& ctx) {
    sockaddr_in a = bound_to(s);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pollfd pfd{s, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_TRUE(accept_connection(s, ctx));
    return c;
}

// What the daemon sends until it stops sending for a while, or closes (true then).
bool read_until_closed(int c, std::string* got, int wait_ms = 15000) {
    char buf[4096];
    for (;;) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) return true;
        if (got) got->append(buf, static_cast<size_t>(n));
    }
}

std::string command(int c, const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(c, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    std::string got;
    char buf[4096];
    while (got.find("#END#\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A line the reader refused runs nothing and is answered "-ERR"; the session goes on.
TEST(Session, RefusedLinesRunNothing) {
    Pair p;
    const std::string real = "add 60001 ab 10.0.0.1 1 1 512 1024 0 1 0 0 4";
    // 301 characters whose first 255 are a valid add of network 0.
    std::string longer = "add 60002 ab 10.0.0.2 1 1 512 1024 0 1 0 0 ";
    longer += std::string(300 - longer.size(), '0') + "4";
    ASSERT_EQ(longer.size(), 301u);
    const std::string nul("del 60001 1\0 and more", 21);
    p.put(real + "\n" + nul + "\n" + longer + "\nshow 60002 1\nshow 60001 1\ndel 60001 1\nquit\n");
    SessionRecord* record = session_record(p.a);
    p.a = -1;
    std::thread s(process_session, record);
    std::string out = p.drain();
    s.join();
    const std::string ok = "+OK\n#END#\n", err = "-ERR\n#END#\n";
    const std::string want_head = ok + err + err + err + "+OK\n60001|ab|10.0.0.1|";
    EXPECT_EQ(out.rfind(want_head, 0), 0u) << out;
    EXPECT_NE(out.find("#END#\n" + ok + "+OK\nGood bye\n#END#\n"), std::string::npos) << out;
}

// The cap full of idle peers: a newcomer gets in, and the one that goes is the peer that has
// sent no line, not the front end that has (though it came first). Logged with the address.
TEST(SessionBook, FullCapMakesRoomForANewcomer) {
    std::string err;
    int s = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(s, 0) << err;
    Settings two;
    two.cfgMaxSessions = 2;
    SettingsCell settings(two);
    ClientTable table(settings);
    ASSERT_EQ(table.create_user_table(1), 1);
    const ControlContext ctx{table, settings};
    Entries log;
    int front = connect_and_accept(s, ctx);
    EXPECT_EQ(command(front, "ping"), "+OK\npong\n#END#\n");
    int idle1 = connect_and_accept(s, ctx);
    int idle2 = connect_and_accept(s, ctx);  // the cap is full: idle1 makes room
    EXPECT_TRUE(read_until_closed(idle1, nullptr)) << "the idle peer is shut out";
    int late = connect_and_accept(s, ctx);  // idle2 next, never the front end
    EXPECT_TRUE(read_until_closed(idle2, nullptr));
    EXPECT_EQ(command(front, "ping"), "+OK\npong\n#END#\n");
    EXPECT_EQ(command(late, "ping"), "+OK\npong\n#END#\n");
    EXPECT_EQ(log.count("Control session from 127.0.0.1 shed to make room for 127.0.0.1: 2 sessions "
                        "(trelk_maxsessions) are open;"),
              2u);
    for (int c : {front, idle1, idle2, late}) close(c);
    close(s);
}

// A session waiting for a line longer than trelk_session_timeout is closed, a peer that sent
// half a line included; one sending nothing at all is logged by its address.
TEST(SessionBook, IdleSessionsAreClosed) {
    std::string err;
    int s = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(s, 0) << err;
    Settings quick;
    quick.cfgSessionTimeout = 1;
    SettingsCell settings(quick);
    ClientTable table(settings);
    ASSERT_EQ(table.create_user_table(1), 1);
    const ControlContext ctx{table, settings};
    Entries log;
    int silent = connect_and_accept(s, ctx);
    int partial = connect_and_accept(s, ctx);
    EXPECT_EQ(command(partial, "ping"), "+OK\npong\n#END#\n");
    ASSERT_EQ(write(partial, "pi", 2), 2);
    std::string got;
    EXPECT_TRUE(read_until_closed(silent, &got));
    EXPECT_EQ(got, "");
    got.clear();
    EXPECT_TRUE(read_until_closed(partial, &got));
    EXPECT_EQ(got, "") << "the half line is not carried out";
    EXPECT_EQ(log.count("Control session from 127.0.0.1 closed: no command for 1 seconds (trelk_session_timeout)."),
              2u);
    close(silent);
    close(partial);
    close(s);
}

size_t open_descriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 65536; ++fd) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
}

// Out of descriptors, the accept takes the newest connection in on its reserve and closes it:
// the listening socket does not stay readable, and the loop has something to do each time. It
// says so once per interval, with the count of the rest when the interval ends.
TEST(Accept, OutOfDescriptorsShedsTheNewestAndSaysSoOnce) {
    std::string err;
    int s = open_server_socket("127.0.0.1", 0, &err);
    ASSERT_GE(s, 0) << err;
    EXPECT_FALSE(accept_connection(s, context()));  // the book and its reserve are made
    sockaddr_in a = bound_to(s);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clients.push_back(c);
    }
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = open_descriptors() + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fill;
    for (int fd; (fd = dup(0)) >= 0;) fill.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    Entries log;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(accept_connection(s, context())) << i;
    for (int fd : fill) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    for (int c : clients) {
        std::string got;
        EXPECT_TRUE(read_until_closed(c, &got));
        EXPECT_EQ(got, "");
        close(c);
    }
    ASSERT_EQ(log.count("the process is out of descriptors"), 1u);
    EXPECT_EQ(log.count("Control connection from 127.0.0.1 shed: the process is out of descriptors (" +
                        std::string(strerror(EMFILE)) + ")."),
              1u);
    conn_log_flush(true);
    EXPECT_EQ(log.count("2 more entries of control connections shed for want of descriptors were suppressed"), 1u);
    close(s);
}

// The reply's time is the reader's: a command that takes long to carry out does not eat into
// it, and a reader that takes nothing fails the reply once, in one entry, however much of it
// the reports go on writing.
TEST(PlainTransportDeadline, ASlowCommandIsNotBlamedOnItsReader) {
    Pair p;
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    PlainTransport t(dup(p.a), 400);
    Entries log;
    p.put("info\ninfo\n");
    char buf[256];
    ASSERT_EQ(t.gets(buf, sizeof buf), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the command's own time
    EXPECT_EQ(t.puts("+OK\n#END#\n"), 1);
    char back[64];
    ASSERT_EQ(read(p.b, back, sizeof back), 10);
    ASSERT_EQ(t.gets(buf, sizeof buf), 4);
    const std::string line(1000, 'r');
    int failed = 0, written = 0;
    for (int i = 0; i < 400; ++i) (t.puts((line + "\n").c_str()) == 1 ? written : failed)++;
    EXPECT_GT(failed, 0) << "a reader that takes nothing fails the reply";
    EXPECT_LT(written, 400);
    EXPECT_EQ(log.count("closed: it took no reply"), 1u);
    EXPECT_EQ(t.gets(buf, sizeof buf), -1) << "the session is over";
}

// Per-connection entries: a few per interval, then one entry with the count.
TEST(ConnLogLimit, AFewPerIntervalThenTheCount) {
    conn_log_flush(true);
    Entries log;
    for (int i = 0; i < 25; ++i) conn_log(ConnLog::Refused, LOG_TYPE_INF, "Refused control connection from 10.9.9.%d.", i);
    EXPECT_EQ(log.count("Refused control connection from 10.9.9."), 10u);
    EXPECT_EQ(log.count("Refused control connection from 10.9.9.9."), 1u);
    EXPECT_EQ(log.count("Refused control connection from 10.9.9.10."), 0u);
    conn_log(ConnLog::Handshake, LOG_TYPE_ERR, "other kind");
    EXPECT_EQ(log.count("other kind"), 1u) << "each kind has its own allowance";
    conn_log_flush(true);
    EXPECT_EQ(log.count("15 more entries of refused control connections were suppressed in the last 10 seconds."), 1u);
    EXPECT_EQ(log.count("more entries of failed TLS handshakes"), 0u);
    conn_log(ConnLog::Refused, LOG_TYPE_INF, "a new interval");
    EXPECT_EQ(log.count("a new interval"), 1u);
}

}  // namespace
