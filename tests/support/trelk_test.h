// Shared fixtures for tests that run the real daemon: a temporary directory, a free port, a
// configuration file written for the test, the trelk binary started in ttys mode with its log
// on standard error (collected here), and TCP clients that read framed replies.
//
//   trelk::test::Daemon d;                 // temp dir, free port, default settings
//   d.set("trelk_maxusers", "10");         // any key, written as  key = "value"
//   ASSERT_TRUE(d.start());                // waits for the control port to answer
//   trelk::test::Client c;
//   ASSERT_TRUE(c.connect(d.port()));
//   EXPECT_EQ(c.command("ping"), "+OK\npong\n#END#\n");
//   EXPECT_TRUE(d.wait_log("[DEBUG] ping"));
//
// The binaries are found in TRELK_BIN_DIR (the build root), which linking trelk_testsupport
// defines. Every wait has a generous time-out that only guards against a hung test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace trelk::test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 15s;

// Path of a binary built by this tree ("trelk", "trelkctl", "trelk-sim", ...).
std::string bin_path(const std::string& name);

// A TCP port that was free on every address a moment ago (bound, then released), below the
// kernel's ephemeral range so that no outgoing connection takes it meanwhile.
int free_port();

// Writes text to path (replacing it); returns false on failure.
bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Runs a command line through the shell, with stdin from /dev/null; returns its exit status and
// its standard output.
std::pair<int, std::string> run(const std::string& command);

// The daemon under test. The default configuration:
//   trelk_mode "ttys", trelk_port <free port>, trelk_logstderr "yes",
//   trelk_pidfile "<dir>/trelk.pid", trelk_platform "sim:<dir>/host.sock",
//   trelk_fwscript "<dir>/firewall.sh" (a script that does nothing).
class Daemon {
public:
    Daemon();
    ~Daemon();  // stops the daemon (SIGKILL) if it still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Sets (or replaces) one key of the configuration; written at start() / write_config().
    void set(const std::string& key, const std::string& value);
    // Removes a key, so the daemon's own default applies.
    void unset(const std::string& key);
    // Appends a line as it stands (for malformed-line cases).
    void add_raw_line(const std::string& line);
    // Replaces the whole configuration text; set()/unset() no longer apply.
    void set_raw_config(const std::string& text);
    std::string config_text() const;
    bool write_config() const;

    // Writes the configuration and starts "trelk -f <conf>". With wait_ready, waits until the
    // control port accepts a connection and answers ping (false if it never does or the
    // process ended first). A daemon that has ended may be started again (false while it runs).
    bool start(bool wait_ready = true);
    // Waits until a TCP connection to port() succeeds and ping is answered.
    bool wait_ready(std::chrono::milliseconds timeout = kWait) const;

    // Exit status of the started process: its code, or 128 + signal; nullopt if still running
    // when the time-out passes.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait);
    bool running();
    void signal(int sig) const;
    void hup() const;
    // SIGTERM, then SIGKILL if needed; also ends the forked daemon of daemon mode (the PID in
    // the PID file, if it is a child of ours or carries our configuration).
    void stop();

    int port() const { return port_; }
    void set_port(int p) {
        port_ = p;
        set("trelk_port", std::to_string(p));
    }
    pid_t pid() const { return pid_; }
    const TempDir& dir() const { return dir_; }
    std::string conf_path() const { return dir_.file("trelk.conf"); }
    std::string pid_path() const { return dir_.file("trelk.pid"); }
    std::string host_socket() const { return dir_.file("host.sock"); }
    // The PID written in the PID file, or -1.
    pid_t pidfile_pid() const;

    // Everything the daemon wrote on standard error so far.
    std::string log() const;
    // Waits until the log holds text at or after byte offset from; returns whether it did.
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = kWait, size_t from = 0) const;
    // Number of occurrences of text in the log.
    size_t count_log(const std::string& text) const;
    size_t log_size() const;

    // With false, the daemon's standard error goes to /dev/null instead of being collected
    // (benchmarks that would otherwise gather millions of entries). Set before start().
    void set_capture_log(bool on) { capture_log_ = on; }

    // Extra arguments instead of "-f <conf>" (for command-line cases); empty restores it.
    void set_args(std::vector<std::string> args) { args_ = std::move(args); }

private:
    void reader(int fd);

    TempDir dir_;
    int port_;
    std::vector<std::pair<std::string, std::string>> settings_;
    std::vector<std::string> raw_lines_;
    std::optional<std::string> raw_config_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    bool capture_log_ = true;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string log_;
    bool log_closed_ = false;
};

// A TCP client of the control port.
class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(int port, const std::string& host = "127.0.0.1");
    // Sends raw bytes as one write.
    bool send(std::string_view bytes);
    // Reads up to and including the next "#END#\n" line; nullopt if the connection ended (or
    // the time-out passed) first. Bytes after it are kept for the next call.
    std::optional<std::string> reply(std::chrono::milliseconds timeout = kWait);
    // Sends line + "\n" and returns the reply ("" when none came).
    std::string command(const std::string& line, std::chrono::milliseconds timeout = kWait);
    // True when the daemon closes the connection within the time-out; the bytes it still sent
    // are appended to *rest.
    bool wait_closed(std::chrono::milliseconds timeout = kWait, std::string* rest = nullptr);
    // Bytes received but not yet returned.
    const std::string& pending() const { return buf_; }
    void close();
    int fd() const { return fd_; }

private:
    // Reads once into buf_; 1 data, 0 closed, -1 time-out or error.
    int fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buf_;
};

}  // namespace trelk::test
