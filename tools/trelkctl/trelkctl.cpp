// trelkctl: the front end a person uses on the control port. Sends one command (the words after
// the options), or each line of standard input, or, with a terminal and no command, the lines
// typed at an interactive prompt; prints each reply's body lines (with --json, every reply as
// JSON). A reply is framed by its "#END#" line; --timeout bounds every wait for it. After every
// "-ERR" it asks the daemon why ("sh why") and prints "refused: REASON" on standard error.
//
// Exit status: 0 when every reply was "+OK", 1 when one was "-ERR", 2 when the connection
// failed, timed out or a reply broke the framing, and for bad usage.
//
// Settings come from the command line, the environment and /etc/trelk/trelkctl.conf, in that
// order (tools/trelkctl/settings.h). With TLS the session runs under TLS (1.2 or later). The
// daemon frames a secure command by the peer's writes, so each command goes out as one write
// ending in its line feed. The daemon's certificate is verified against the CA file, or the
// system's CA store without one, and its name against the host (--insecure: not at all); a
// client certificate and key are presented when given, which a daemon with trelk_cafile set
// requires. The interactive prompt connects again when the daemon closed the connection (a
// restart), saying so.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef TRELKCTL_HAVE_EDITLINE
#include <editline/readline.h>
#endif

#include "core/version.h"
#include "tools/trelkctl/connection.h"
#include "tools/trelkctl/replies.h"
#include "tools/trelkctl/settings.h"

namespace trelk {

namespace {

using trelkctl::Connection;
using trelkctl::IoResult;

constexpr const char* kPrompt = "trelk> ";

// Where the daemon is and how to talk to it, and the connection while there is one.
struct Session {
    std::string host;
    int port = 0;
    std::chrono::milliseconds wait{0};
    trelkctl::TlsOptions tls;
    bool json = false;
    std::unique_ptr<Connection> c;

    std::string target() const { return trelkctl::target_text(host, port); }
    // A new connection (and handshake): "" or why not.
    std::string connect() {
        c = std::make_unique<Connection>(wait);
        std::string err;
        if (c->open(host, port, &err) != IoResult::Ok || (tls.on && c->start_tls(host, tls, &err) != IoResult::Ok)) {
            c.reset();
            return err;
        }
        return "";
    }
};

// A failure of trelkctl's own, on standard error (and, with --json, as a document).
int fail(const std::string& msg, bool json = false) {
    std::cerr << "trelkctl: " << msg << "\n";
    if (json) std::cout << trelkctl::refusal_json(msg).dump() << "\n" << std::flush;
    return 2;
}

// Sends one line and reads its whole reply (due within one time-out): 0 with the status and the
// body, or 2 after the failure was reported.
int exchange(Session& s, const std::string& command, std::string* status, std::vector<std::string>* body) {
    Connection& c = *s.c;
    std::string err;
    IoResult r = c.send_line(command, &err);
    if (r != IoResult::Ok)
        return fail(r == IoResult::Closed ? "the connection to " + s.target() + " was lost while sending"
                                          : "sending to " + s.target() + ": " + err,
                    s.json);
    const Connection::Clock::time_point until = c.deadline();
    r = c.read_line(status, until, &err);
    if (r == IoResult::Closed) return fail(s.target() + " closed the connection before the reply", s.json);
    if (r != IoResult::Ok)
        return fail(r == IoResult::TimedOut ? "no reply from " + s.target() + ": " + err : s.target() + ": " + err,
                    s.json);
    if (*status != "+OK" && *status != "-ERR") return fail("unexpected status line from " + s.target() + ": " + *status, s.json);
    body->clear();
    std::string line;
    for (;;) {
        r = c.read_line(&line, until, &err);
        if (r == IoResult::Closed)
            return fail(s.target() + " closed the connection before the end of the reply", s.json);
        if (r != IoResult::Ok)
            return fail(r == IoResult::TimedOut ? "reply from " + s.target() + " cut short: " + err
                                                : s.target() + ": " + err,
                        s.json);
        if (line == "#END#") break;
        body->push_back(line);
    }
    return 0;
}

// Sends one command and prints its reply body. Returns 0 (+OK), 1 (-ERR) or 2 (failure).
int run_command(Session& s, const std::string& command) {
    if (s.c->secure() && command.size() > trelkctl::kSecureLineMax) {
        // The daemon would take it as two lines; the first might even be a valid command.
        return fail("a command over TLS is at most " + std::to_string(trelkctl::kSecureLineMax) + " characters",
                    s.json);
    }
    std::string status, err;
    std::vector<std::string> body;
    if (int rc = exchange(s, command, &status, &body)) return rc;
    if (status == "-ERR") {
        // The daemon keeps the reason of the session's last refusal.
        std::string why_status;
        std::vector<std::string> why;
        if (int rc = exchange(s, "sh why", &why_status, &why)) return rc;
        const std::string reason = why_status == "+OK" && why.size() == 1 ? why[0] : "";
        if (s.json) {
            std::cout << trelkctl::refusal_json(reason).dump() << "\n";
        } else {
            for (const std::string& l : body) std::cout << l << "\n";
        }
        std::cout.flush();
        std::cerr << "refused: " << (reason.empty() ? "the daemon gave no reason" : reason) << "\n";
        return 1;
    }
    if (s.json) {
        auto doc = trelkctl::reply_json(trelkctl::reply_kind(command), body, &err);
        if (!doc) return fail(err, true);
        std::cout << doc->dump() << "\n";
    } else {
        for (const std::string& l : body) std::cout << l << "\n";
    }
    std::cout.flush();
    return 0;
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

// The prompt: each line typed is one command; "quit" or "exit" (or Ctrl-D) ends the session. A
// failed command costs the connection, not the prompt: the next command connects again, and so
// does a command after the daemon closed the connection (it was restarted).
int interactive(Session& s) {
#ifdef TRELKCTL_HAVE_EDITLINE
    using_history();
    stifle_history(1000);
    const std::string history = history_path();
    if (!history.empty()) read_history(history.c_str());
#endif
    int worst = 0;
    bool lost = false;  // the session had a connection that is gone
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
            if (s.c && !s.c->idle_readable() && s.c->send_line("quit", &err) == IoResult::Ok) {
                const Connection::Clock::time_point until = s.c->deadline();
                while (s.c->read_line(&reply, until, &err) == IoResult::Ok && reply != "#END#") {
                }
            }
            break;
        }
        if (!s.c || s.c->idle_readable()) {
            if (s.c) std::cerr << "trelkctl: " << s.target() << " closed the connection\n";
            lost = lost || s.c != nullptr;
            const std::string err = s.connect();
            if (!err.empty()) {
                worst = std::max(worst, fail(err, s.json));
                continue;
            }
            if (lost) std::cerr << "trelkctl: connected to " << s.target() << " again\n";
            lost = false;
        }
        int rc = run_command(s, command);
        worst = std::max(worst, rc);
        if (rc == 2) {
            lost = true;
            s.c.reset();
        }
    }
#ifdef TRELKCTL_HAVE_EDITLINE
    if (!history.empty()) write_history(history.c_str());
#endif
    return worst;
}

int batch(Session& s) {
    int worst = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (skipped(line)) continue;
        int rc = run_command(s, line);
        worst = std::max(worst, rc);
        if (rc == 2) break;
    }
    return worst;
}

// The settings in force, each from the first source that gives it; false after the message.
struct Resolved {
    std::map<std::string, trelkctl::Given> cmd, env, file;
    const trelkctl::Given* get(const std::string& name) const {
        for (const auto* m : {&cmd, &env, &file}) {
            auto it = m->find(name);
            if (it != m->end()) return &it->second;
        }
        return nullptr;
    }
};

bool read_settings_file(const std::string& path, bool named, std::map<std::string, trelkctl::Given>* out) {
    std::ifstream in(path);
    if (!in) {
        // The default file is there only where someone made it.
        if (!named && errno == ENOENT) return true;
        std::cerr << "trelkctl: " << path << ": " << strerror(errno) << "\n";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string err;
    if (!trelkctl::read_settings_text(text.str(), path, out, &err)) {
        std::cerr << "trelkctl: " << err << "\n";
        return false;
    }
    return true;
}

bool bad_value(const trelkctl::Given& g, const std::string& name) {
    std::cerr << "trelkctl: " << g.source << ": \"" << g.value << "\" is not " << trelkctl::expected_of(name)
              << "\n";
    return false;
}

bool resolve(const Resolved& r, Session* s) {
    s->host = "127.0.0.1";
    s->port = 9876;
    s->wait = std::chrono::milliseconds(10000);
    if (const auto* g = r.get("host")) s->host = g->value;
    if (const auto* g = r.get("port")) {
        auto p = trelkctl::parse_port(g->value);
        if (!p) return bad_value(*g, "port");
        s->port = *p;
    }
    if (const auto* g = r.get("timeout")) {
        auto t = trelkctl::parse_timeout(g->value);
        if (!t) return bad_value(*g, "timeout");
        s->wait = *t;
    }
    for (const char* name : {"tls", "tls_insecure"}) {
        const auto* g = r.get(name);
        if (g == nullptr) continue;
        auto v = trelkctl::parse_switch(g->value);
        if (!v) return bad_value(*g, name);
        (std::string(name) == "tls" ? s->tls.on : s->tls.insecure) = *v;
    }
    const auto* cafile = r.get("tls_cafile");
    const auto* cert = r.get("tls_cert");
    const auto* key = r.get("tls_key");
    if (cafile) s->tls.cafile = cafile->value;
    if (cert) s->tls.cert = cert->value;
    if (key) s->tls.key = key->value;
    if (!s->tls.on) {
        // A setting of TLS without TLS would otherwise go unheard over a plain connection.
        for (const auto* g : {cafile, cert, key, r.get("tls_insecure")})
            if (g != nullptr) {
                std::cerr << "trelkctl: " << g->source << ": a TLS setting, but TLS is not on (--tls, TRELK_TLS=yes or "
                          << "tls = yes)\n";
                return false;
            }
    }
    if ((cert == nullptr) != (key == nullptr)) {
        const auto* g = cert != nullptr ? cert : key;
        std::cerr << "trelkctl: " << g->source << ": a client certificate and its key go together\n";
        return false;
    }
    if (s->tls.insecure && cafile != nullptr) {
        std::cerr << "trelkctl: " << cafile->source << ": a CA file to check against, but the check is off ("
                  << r.get("tls_insecure")->source << ")\n";
        return false;
    }
    return true;
}

}  // namespace

}  // namespace trelk

using namespace trelk;

int main(int argc, char** argv) {
    CLI::App app{"trelkctl: talk to the trelk control port"};
    std::string host, port, timeout, config, cafile, cert, keyfile;
    bool json = false, version = false, tls = false, insecure = false;
    // A later -H, -p or --timeout overrides an earlier one, so a wrapper's defaults can be
    // overridden by the words it passes on.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("-H,--host", host, "daemon host (TRELK_HOST; default 127.0.0.1)");
    app.add_option("-p,--port", port, "control port, 1 to 65535 (TRELK_PORT; default 9876)");
    app.add_option("--timeout", timeout,
                   "seconds to wait for the connection and for each reply, 0 or more; 0 waits without end "
                   "(TRELK_TIMEOUT; default 10)");
    app.add_option("--config", config,
                   std::string("settings file (default ") + trelkctl::kDefaultConfig + ", when it exists)");
    app.add_flag("--json", json, "print every reply, and every failure, as one JSON document");
    app.add_flag("--tls", tls, "run the session under TLS, 1.2 or later (TRELK_TLS=yes)");
    app.add_option("--cafile", cafile,
                   "verify the daemon's certificate against this CA (PEM) instead of the system's CA store "
                   "(TRELK_TLS_CAFILE)");
    app.add_flag("--insecure", insecure, "do not verify the daemon's certificate at all (TRELK_TLS_INSECURE=yes)");
    auto* certopt = app.add_option("--cert", cert, "client certificate (PEM) to present (TRELK_TLS_CERT)");
    auto* keyopt = app.add_option("--key", keyfile, "private key (PEM) of --cert (TRELK_TLS_KEY)");
    certopt->needs(keyopt);
    keyopt->needs(certopt);
    app.add_flag("-V,--version", version, "print the version and exit");
    app.prefix_command();
    app.footer(
        "COMMAND: the words of one control command, e.g. \"ping\" or \"sh ver\";\n"
        "without one, each line of standard input is sent as a command, or, when standard\n"
        "input is a terminal, each line typed at the prompt (\"quit\" ends it).\n"
        "Settings not given here come from the environment, then from the settings file.");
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
    if (!tls && (!cafile.empty() || !cert.empty() || insecure))
        return fail("--cafile, --cert, --key and --insecure need --tls", json);

    Resolved r;
    auto given = [&](const char* opt, const char* name, const std::string& value) {
        if (app.count(opt) > 0) r.cmd[name] = trelkctl::Given{value, opt};
    };
    given("--host", "host", host);
    given("--port", "port", port);
    given("--timeout", "timeout", timeout);
    given("--cafile", "tls_cafile", cafile);
    given("--cert", "tls_cert", cert);
    given("--key", "tls_key", keyfile);
    if (tls) r.cmd["tls"] = trelkctl::Given{"yes", "--tls"};
    if (insecure) r.cmd["tls_insecure"] = trelkctl::Given{"yes", "--insecure"};
    r.env = trelkctl::environment_settings([](const char* n) { return getenv(n); });
    const bool named = app.count("--config") > 0;
    if (!read_settings_file(named ? config : trelkctl::kDefaultConfig, named, &r.file)) return 2;
    Session s;
    s.json = json;
    if (!resolve(r, &s)) return 2;

    // A daemon that has gone must fail the write, not end this program.
    signal(SIGPIPE, SIG_IGN);

    if (std::string err = s.connect(); !err.empty()) return fail(err, json);
    if (!words.empty()) {
        std::string command;
        for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
        return run_command(s, command);
    }
    return isatty(STDIN_FILENO) ? interactive(s) : batch(s);
}
