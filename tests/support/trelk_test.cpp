/*
 * Runs the trelk binary as a child process, collects its standard error and talks to its control
 * port. Daemon::start writes the configuration, forks, and gives the read end of a pipe to a
 * thread; that thread appends to a log which the log methods read under the same mutex. A Client
 * gathers the TCP stream in a buffer and cuts replies from it at the terminator line, and Daemon
 * uses one itself to learn when the port answers. The daemon process is reaped in wait_exit alone,
 * so start, running and stop all go through it.
 */
#include "tests/support/trelk_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#ifndef TRELK_BIN_DIR
#error "TRELK_BIN_DIR must name the build root"
#endif

namespace trelk::test {

namespace {
// A deadline already passed gives 0, since a negative time-out would make poll wait for ever.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

std::string bin_path(const std::string& name) { return std::string(TRELK_BIN_DIR) + "/" + name; }

int free_port() {
    // Below the kernel's ephemeral range (32768 and up by default): a port handed out by bind(0)
    // is one that the next outgoing connection of any process may take as its local port before
    // the daemon binds it, which on a busy machine ended starts with "Address already in use".
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr))};
    // Ports run from 10000 to 32767. The counter starts from the PID and the clock, so that test
    // processes running side by side tend to begin at different ports, and the remainder wraps it:
    // 22770 % 22768 is 2, hence port 10002.
    constexpr unsigned kLow = 10000, kCount = 32768 - kLow;
    for (unsigned tries = 0; tries < kCount; ++tries) {
        const int port = static_cast<int>(kLow + next++ % kCount);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Bound on every address, so a port in use on just one of them, such as loopback, counts
        // as taken.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return port;
    }
    perror("free_port");
    abort();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// A file that cannot be opened reads as "", the same as an empty one; pidfile_pid relies on this
// when there is no PID file yet.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The parentheses make the redirection cover the whole command line, even several commands joined
// by ";" or "|". Standard error is not captured unless the command itself redirects it.
std::pair<int, std::string> run(const std::string& command) {
    std::string full = "( " + command + " ) </dev/null";
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal is reported as 128 + signal, so SIGKILL (9) gives 137. -1 means
    // that there is no status, as when popen fails.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1);
    return {code, out};
}

// ---------------------------------------------------------------------------------------------

Daemon::Daemon() : port_(free_port()) {
    write_file(dir_.file("firewall.sh"), "#!/bin/sh\nexit 0\n");
    chmod(dir_.file("firewall.sh").c_str(), 0755);
    settings_ = {
        {"trelk_mode", "ttys"},
        {"trelk_port", std::to_string(port_)},
        {"trelk_logstderr", "yes"},
        {"trelk_pidfile", pid_path()},
        {"trelk_platform", "sim:" + host_socket()},
        {"trelk_fwscript", dir_.file("firewall.sh")},
    };
}

Daemon::~Daemon() { stop(); }

// Replacing in place leaves one line per key, at the position where it was first set.
void Daemon::set(const std::string& key, const std::string& value) {
    for (auto& kv : settings_) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    settings_.emplace_back(key, value);
}

void Daemon::unset(const std::string& key) {
    std::erase_if(settings_, [&](const auto& kv) { return kv.first == key; });
}

void Daemon::add_raw_line(const std::string& line) { raw_lines_.push_back(line); }

void Daemon::set_raw_config(const std::string& text) { raw_config_ = text; }

// A raw configuration wins even when it is empty, because the optional tells "set to nothing" from
// "not set". Otherwise the raw lines come before the keyed settings, whatever the order of the
// calls. Values are quoted without escaping, so a quote inside one reaches the file as it is.
std::string Daemon::config_text() const {
    if (raw_config_) return *raw_config_;
    std::string text;
    for (const auto& line : raw_lines_) text += line + "\n";
    for (const auto& kv : settings_) text += kv.first + " = \"" + kv.second + "\"\n";
    return text;
}

bool Daemon::write_config() const { return write_file(conf_path(), config_text()); }

bool Daemon::start(bool wait) {
    // A daemon that has ended may be started again on the same files (a restart); its log goes
    // on after what the first one wrote.
    if (pid_ > 0 && !wait_exit(0ms)) return false;
    // The old thread must be joined before reader_ is assigned again: assigning to a joinable
    // std::thread terminates the program.
    if (reader_.joinable()) reader_.join();
    pid_ = -1;
    // A status left from the previous run would be returned by wait_exit as that of the new
    // process.
    status_.reset();
    {
        std::lock_guard<std::mutex> g(mu_);
        // Left true, this would make wait_ready and wait_log give up before the new process has
        // written anything.
        log_closed_ = false;
    }
    if (!write_config()) return false;
    int p[2];
    // Close-on-exec removes both pipe ends from the child at exec, leaving just the copy that dup2
    // puts on descriptor 2. End of file then means that every process holding that standard error
    // has gone.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::string bin = bin_path("trelk");
    std::vector<std::string> args = args_.empty() ? std::vector<std::string>{"-f", conf_path()} : args_;
    // Built before the fork, because the child of a program with several threads should not
    // allocate memory before exec. The pointers refer into bin and args, which must stay unchanged
    // until then.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        // The condition groups as (capture_log_ || devnull < 0), so the pipe also serves when
        // /dev/null cannot be opened.
        dup2(capture_log_ || devnull < 0 ? p[1] : devnull, 2);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        // The daemon starts in its own process group, so signals meant for the test runner's
        // group never reach it and its own group can be told apart.
        setpgid(0, 0);
        execv(bin.c_str(), argv.data());
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test runner.
        _exit(127);
    }
    pid_ = pid;
    // While the parent held a write end, the reader would never see end of file and joining it
    // would hang.
    close(p[1]);
    reader_ = std::thread(&Daemon::reader, this, p[0]);
    return wait ? wait_ready() : true;
}

// Runs on the reader_ thread and owns fd. The lock is taken after each read, not across it, so a
// silent daemon does not block log() and the other readers.
void Daemon::reader(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mu_);
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> g(mu_);
    log_closed_ = true;
    cv_.notify_all();
}

// Each attempt uses a new Client that is closed before the sleep, so probing leaves no connection
// open. The deadline is checked between attempts, so one that connects but gets no answer can run
// about 2 seconds past it.
bool Daemon::wait_ready(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            Client c;
            if (c.connect(port_) && c.command("ping", 2s) == "+OK\npong\n#END#\n") return true;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            // Without capture the child normally keeps no copy of the pipe, which then closes at
            // exec, so log_closed_ says nothing about the process.
            if (log_closed_ && capture_log_) {
                // stderr closed: the process (and any child holding it) is gone.
                return false;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Polls because waitpid has no time-out of its own; a time-out of 0 still looks once. The status
// is kept, since a child can be reaped only once and later calls must give the same answer.
// SIGTERM (15) reads as 143.
std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Not const, because looking may reap the process and record its status.
bool Daemon::running() { return pid_ > 0 && !wait_exit(0ms).has_value(); }

void Daemon::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

void Daemon::hup() const { signal(SIGHUP); }

pid_t Daemon::pidfile_pid() const {
    std::string t = read_file(pid_path());
    // Requiring a leading digit turns away an empty file and a sign: "1234\n" gives 1234, "-5"
    // gives -1.
    if (t.empty() || t[0] < '0' || t[0] > '9') return -1;
    return static_cast<pid_t>(atol(t.c_str()));
}

void Daemon::stop() {
    if (pid_ > 0) {
        // Once the status is known the PID has been reaped and may belong to another process, so
        // it gets no more signals. This also lets the destructor call stop() again after a test
        // has done so.
        if (!status_) {
            kill(pid_, SIGTERM);
            if (!wait_exit(5s)) {
                kill(pid_, SIGKILL);
                wait_exit(5s);
            }
        }
        // In daemon mode the process we started has exited and its forked child serves. It is
        // ours to end when the PID file names a process running our own configuration.
        pid_t child = pidfile_pid();
        if (child > 0 && child != pid_) {
            // The configuration path lies in this object's own temporary directory, so a stale PID
            // now used by an unrelated process does not match.
            std::string cmdline = read_file("/proc/" + std::to_string(child) + "/cmdline");
            if (cmdline.find(conf_path()) != std::string::npos) kill(child, SIGKILL);
        }
    }
    // Joined last, because the pipe stays open while a forked daemon still holds it.
    if (reader_.joinable()) reader_.join();
}

std::string Daemon::log() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

size_t Daemon::log_size() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_.size();
}

// The wait also ends when the log closes, so the search is repeated to tell a match from an ended
// process. To ignore earlier entries, take log_size() before the action and pass it as from.
bool Daemon::wait_log(const std::string& text, std::chrono::milliseconds timeout, size_t from) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout,
                        [&] {
                            return (from <= log_.size() && log_.find(text, from) != std::string::npos) ||
                                   log_closed_;
                        }) &&
           from <= log_.size() && log_.find(text, from) != std::string::npos;
}

size_t Daemon::count_log(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    // Matches do not overlap: "aa" counts twice in "aaaaa". The text must not be empty, or the
    // search would never advance.
    for (size_t p = log_.find(text); p != std::string::npos; p = log_.find(text, p + text.size())) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------

Client::~Client() { close(); }

// Dropping the buffer keeps bytes of an old connection out of the first reply on the next one.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

bool Client::connect(int port, const std::string& host) {
    close();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes dotted IPv4 addresses and resolves no names, so "localhost" gives false.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return false;
    }
    fd_ = s;
    return true;
}

bool Client::send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a connection closed by the daemon an error here, where SIGPIPE would
        // end the test runner. The loop carries on after a partial send.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int Client::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) return -1;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as closed: TCP reports one when the peer closes with input still unread.
    if (n < 0) return errno == ECONNRESET ? 0 : -1;
    if (n == 0) return 0;
    buf_.append(tmp, static_cast<size_t>(n));
    return 1;
}

std::optional<std::string> Client::reply(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The terminator is a whole line: at the very start or after a line feed.
        size_t p = 0;
        // In "x #END#\n" the match at 2 follows a blank, so it is passed over and the search
        // resumes at 3.
        for (;;) {
            p = buf_.find("#END#\n", p);
            if (p == std::string::npos || p == 0 || buf_[p - 1] == '\n') break;
            ++p;
        }
        if (p != std::string::npos) {
            // 6 is the length of "#END#\n". With "+OK\npong\n#END#\n+OK" p is 9, so 15 bytes are
            // returned and "+OK" waits for the next call.
            std::string r = buf_.substr(0, p + 6);
            buf_.erase(0, p + 6);
            return r;
        }
        if (fill(deadline) <= 0) return std::nullopt;
    }
}

// A failed send and a missing reply both give "", which no real reply can be, as it ends with the
// terminator.
std::string Client::command(const std::string& line, std::chrono::milliseconds timeout) {
    if (!send(line + "\n")) return "";
    return reply(timeout).value_or("");
}

// Data keeps gathering in buf_ until the close, so *rest also receives bytes that were pending
// before the call. After a time-out they stay in buf_, where reply() can still find them.
bool Client::wait_closed(std::chrono::milliseconds timeout, std::string* rest) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int r = fill(deadline);
        if (r == 0) {
            if (rest) *rest += buf_;
            buf_.clear();
            return true;
        }
        if (r < 0) return false;
    }
}

}  // namespace trelk::test
