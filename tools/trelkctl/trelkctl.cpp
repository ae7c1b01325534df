// trelkctl: the front end a person uses on the control port. Sends one command (the words after
// the options), or each line of standard input, or, with a terminal and no command, the lines
// typed at an interactive prompt; prints each reply's body lines (with --json, the structured
// replies as JSON). A reply is framed by its "#END#" line; --timeout bounds every wait for it.
//
// Exit status: 0 when every reply was "+OK", 1 when one was "-ERR", 2 when the connection
// failed, timed out or a reply broke the framing, and for bad usage.
//
// With --tls the session runs under TLS (1.2 or later). The daemon frames a secure command by
// the peer's writes, so each command goes out as one write ending in its line feed. --cafile
// verifies the daemon's certificate (and its name against the host); --cert and --key present
// a client certificate, which a daemon with trelk_cafile set requires.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#ifdef TRELKCTL_HAVE_EDITLINE
#include <editline/readline.h>
#endif

#include "core/version.h"
#include "tools/trelkctl/connection.h"
#include "tools/trelkctl/replies.h"

namespace trelk {

namespace {

using trelkctl::Connection;
using trelkctl::IoResult;

constexpr const char* kPrompt = "trelk> ";

int fail(const std::string& msg) {
    std::cerr << "trelkctl: " << msg << "\n";
    return 2;
}

// Sends one command and prints its reply body. Returns 0 (+OK), 1 (-ERR) or 2 (failure).
int run_command(Connection& c, const std::string& command, bool json) {
    if (c.secure() && command.size() > trelkctl::kSecureLineMax) {
        // The daemon would take it as two lines; the first might even be a valid command.
        return fail("a command over TLS is at most " + std::to_string(trelkctl::kSecureLineMax) +
                    " characters");
    }
    std::string err;
    IoResult r = c.send_line(command, &err);
    if (r != IoResult::Ok)
        return fail(r == IoResult::Closed ? "connection lost while sending" : "sending: " + err);
    // The whole reply, status line to terminator, is due within one time-out.
    const Connection::Clock::time_point until = c.deadline();
    std::string status;
    r = c.read_line(&status, until, &err);
    if (r == IoResult::Closed) return fail("connection closed before the reply");
    if (r != IoResult::Ok) return fail(r == IoResult::TimedOut ? "no reply: " + err : err);
    if (status != "+OK" && status != "-ERR") return fail("unexpected status line: " + status);
    std::vector<std::string> body;
    std::string line;
    for (;;) {
        r = c.read_line(&line, until, &err);
        if (r == IoResult::Closed) return fail("connection closed before the end of the reply");
        if (r != IoResult::Ok) return fail(r == IoResult::TimedOut ? "reply cut short: " + err : err);
        if (line == "#END#") break;
        body.push_back(line);
    }
    trelkctl::ReplyKind kind = trelkctl::reply_kind(command);
    if (json && status == "+OK" && kind != trelkctl::ReplyKind::Text) {
        auto doc = trelkctl::reply_json(kind, body, &err);
        if (!doc) return fail(err);
        std::cout << doc->dump() << "\n";
    } else {
        for (const std::string& l : body) std::cout << l << "\n";
    }
    std::cout.flush();
    return status == "+OK" ? 0 : 1;
}

// Lines a script or a person may use for layout: nothing but blanks, or a "#" comment.
bool skipped(const std::string& line) {
    size_t p = line.find_first_not_of(" \t\r");
    return p == std::string::npos || line[p] == '#';
}

std::string trimmed(const std::string& line) {
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
}

// One line from the person at the terminal; false at end of input (Ctrl-D).
bool prompt_line(std::string* line) {
#ifdef TRELKCTL_HAVE_EDITLINE
    char* text = readline(kPrompt);
    if (text == nullptr) return false;
    *line = text;
    free(text);
    if (!skipped(*line)) add_history(line->c_str());
    return true;
#else
    std::cout << kPrompt << std::flush;
    return static_cast<bool>(std::getline(std::cin, *line));
#endif
}

std::string history_path() {
    const char* home = getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/.trelkctl_history" : std::string();
}

// The prompt: each line typed is one command; "quit" or "exit" (or Ctrl-D) ends the session.
int interactive(Connection& c, bool json) {
#ifdef TRELKCTL_HAVE_EDITLINE
    using_history();
    stifle_history(1000);
    const std::string history = history_path();
    if (!history.empty()) read_history(history.c_str());
#endif
    int worst = 0;
    std::string line;
    for (;;) {
        if (!prompt_line(&line)) {
            std::cout << "\n";
            line = "quit";
        }
        if (skipped(line)) continue;
        // A person's stray blanks would only earn a syntax error from the daemon.
        std::string command = trimmed(line);
        if (command == "quit" || command == "exit") {
            // Saying goodbye lets the daemon's log show where the session ended; the reply is
            // not worth printing.
            std::string err, reply;
            if (c.send_line("quit", &err) == IoResult::Ok) {
                const Connection::Clock::time_point until = c.deadline();
                while (c.read_line(&reply, until, &err) == IoResult::Ok && reply != "#END#") {
                }
            }
            break;
        }
        int rc = run_command(c, command, json);
        worst = std::max(worst, rc);
        if (rc == 2) break;
    }
#ifdef TRELKCTL_HAVE_EDITLINE
    if (!history.empty()) write_history(history.c_str());
#endif
    return worst;
}

int batch(Connection& c, bool json) {
    int worst = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (skipped(line)) continue;
        int rc = run_command(c, line, json);
        worst = std::max(worst, rc);
        if (rc == 2) break;
    }
    return worst;
}

}  // namespace

}  // namespace trelk

using namespace trelk;

int main(int argc, char** argv) {
    CLI::App app{"trelkctl: talk to the trelk control port"};
    std::string host = "127.0.0.1";
    int port = 9876;
    double timeout = 10;
    bool json = false;
    bool version = false;
    // A later -H, -p or --timeout overrides an earlier one, so a wrapper's defaults can be
    // overridden by the words it passes on.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("-H,--host", host, "daemon host")->capture_default_str();
    app.add_option("-p,--port", port, "control port")->capture_default_str()->check(CLI::Range(1, 65535));
    app.add_option("--timeout", timeout,
                   "seconds to wait for the connection and for each reply; 0 waits forever")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--json", json, "print the replies of show, show N P, info, sh stats and sh conf as JSON");
    trelkctl::TlsOptions tls;
    app.add_flag("--tls", tls.on, "run the session under TLS (1.2 or later)");
    app.add_option("--cafile", tls.cafile,
                   "verify the daemon's certificate against this CA (PEM); "
                   "without it the certificate is not checked");
    auto* cert = app.add_option("--cert", tls.cert, "client certificate (PEM) to present");
    auto* key = app.add_option("--key", tls.key, "private key (PEM) of --cert");
    cert->needs(key);
    key->needs(cert);
    app.add_flag("-V,--version", version, "print the version and exit");
    app.prefix_command();
    app.footer(
        "COMMAND: the words of one control command, e.g. \"ping\" or \"sh ver\";\n"
        "without one, each line of standard input is sent as a command, or, when standard\n"
        "input is a terminal, each line typed at the prompt (\"quit\" ends it).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    if (version) {
        std::cout << "trelkctl " << TRELK_VERSION << "\n";
        return 0;
    }
    std::vector<std::string> words = app.remaining();
    // The option parser stops at the first word it does not know, so an unknown option would
    // otherwise be sent to the daemon as a command.
    if (!words.empty() && words.front() == "--") {
        words.erase(words.begin());
    } else if (!words.empty() && words.front().size() > 1 && words.front()[0] == '-') {
        std::cerr << "trelkctl: unknown option " << words.front() << "\n"
                  << "Run with --help for more information.\n";
        return 2;
    }
    if (!tls.on && (!tls.cafile.empty() || !tls.cert.empty()))
        return fail("--cafile, --cert and --key need --tls");
    // A daemon that has gone must fail the write, not end this program.
    signal(SIGPIPE, SIG_IGN);

    auto wait = std::chrono::milliseconds(std::llround(timeout * 1000));
    if (timeout > 0 && wait.count() == 0) wait = std::chrono::milliseconds(1);
    Connection c(wait);
    std::string err;
    if (c.open(host, port, &err) != IoResult::Ok) return fail(err);
    if (tls.on && c.start_tls(host, tls, &err) != IoResult::Ok) return fail(err);

    if (!words.empty()) {
        std::string command;
        for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
        return run_command(c, command, json);
    }
    return isatty(STDIN_FILENO) ? interactive(c, json) : batch(c, json);
}
