/*
 * Builds the Prometheus text page of the daemon's metrics and serves it over HTTP or HTTPS from a
 * thread of its own. The main thread calls exporter_configure, which turns the settings into an
 * immutable Access (allow rules, web configuration, TLS context) and starts, re-arms or replaces
 * the one Server. That server's epoll loop takes connections, reads a request head, has
 * exporter_response pick the answer, writes it and drains the peer. Access is the state handed
 * between the two threads, swapped under a mutex; a connection keeps the Access it was accepted
 * with. The text parsers work on plain strings, without sockets.
 */
#include "control/exporter.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "control/crypto.h"
#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/lock.h"
#include "core/metrics.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/version.h"
#include "registry/queues.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

// ---------------------------------------------------------------------------------------------
// The page

void family(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// Writes one sample line for an integer. Labels go in exactly as given and get braces here, so the
// caller passes finished pairs such as command="add",result="ok" with their values already fit for
// quoting. Samples must follow their family header directly.
void sample(std::string* out, const char* name, const std::string& labels, uint64_t value) {
    char v[32];
    snprintf(v, sizeof v, "%" PRIu64, value);
    *out += name;
    // An empty label set gets no braces: name x with value 5 gives "x 5", and with labels a="b" it
    // gives "x{a="b"} 5".
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += ' ';
    *out += v;
    *out += '\n';
}

// The overload for measured values. Nine significant digits keep small durations readable, while
// counters go through the integer overload above and so lose no digit however large they grow.
void sample(std::string* out, const char* name, const std::string& labels, double value) {
    char v[64];
    snprintf(v, sizeof v, "%.9g", value);
    *out += name;
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += ' ';
    *out += v;
    *out += '\n';
}

// A family that consists of a single sample without labels. Families with several samples call
// family once and then sample for each, because the header may appear once per name.
void one(std::string* out, const char* name, const char* type, const char* help, uint64_t value) {
    family(out, name, type, help);
    sample(out, name, "", value);
}

// The text of a histogram bound for its "le" label. %g drops trailing zeros, so 0.50 becomes "0.5"
// and 1.0 becomes "1". The text is part of the series' identity: another format would start new
// series at the scraper.
std::string bound_text(double b) {
    char v[32];
    snprintf(v, sizeof v, "%g", b);
    return v;
}

// A histogram family: a bucket per bound (cumulative), +Inf, the sum and the count.
void histogram(std::string* out, const char* name, const char* help, const double (&bounds)[METRIC_PASS_BUCKET_COUNT],
               const PassHistogram& h) {
    // Both histograms of the page come through here, with bounds arrays of the same length; the
    // reference to an array of fixed size makes the compiler refuse another length.
    family(out, name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    // The bucket counts are written as they come, without adding them up here, so h.buckets must
    // already be cumulative: with passes of 1, 2 and 9 seconds and bounds 1 and 5, the buckets
    // hold 1 and 2.
    for (size_t i = 0; i < METRIC_PASS_BUCKET_COUNT; ++i)
        sample(out, bucket.c_str(), "le=\"" + bound_text(bounds[i]) + "\"", h.buckets[i]);
    // The +Inf bucket takes the total count, which is what the format demands: it must equal the
    // _count sample below. Both come from the same copy of the histogram, so they agree within a
    // page.
    sample(out, bucket.c_str(), "le=\"+Inf\"", h.count);
    sample(out, (std::string(name) + "_sum").c_str(), "", h.sum);
    sample(out, (std::string(name) + "_count").c_str(), "", h.count);
}

// Whether a command can be answered "-ERR" (and "+OK"): the series that can never move are
// left out.
bool can_fail(MetricCommand k) {
    return k == MetricCommand::Add || k == MetricCommand::Del || k == MetricCommand::Mod ||
           k == MetricCommand::ShowClient || k == MetricCommand::Prefix || k == MetricCommand::Unprefix ||
           k == MetricCommand::ShowPrefixes || k == MetricCommand::Unknown;
}
bool can_succeed(MetricCommand k) { return k != MetricCommand::Unknown; }


}  // namespace

// Builds the whole page as one string, in a fixed order of families. The server thread calls it
// for a request that has passed the access checks, and the result has its final length before the
// first byte is sent, as Content-Length needs.
std::string exporter_page(const ClientTable& table) {
    // The table's figures and, when asked for, the clients it holds, in one hold of the lock:
    // the accounting pass feeds the per-client counters under the same lock, so a client never
    // counted between the two looks is dropped as one that left.
    std::vector<ClientBytes> clients;
    // Asked once and remembered, so that the snapshot here and the per-client families at the end
    // of the page go by the same answer even if the setting changes in between.
    const bool per_client = metrics_clients_enabled();
    TableFigures fig;
    if (per_client) {
        std::vector<std::pair<uint32_t, uint32_t>> present;
        table.visit([&](const utableuser& u) { present.emplace_back(u.client_id, u.product); },
                    [&] { clients = metrics_client_snapshot(present); });
    }
    fig = table.figures();
    const int current = fig.current, capacity = fig.max;
    const unsigned groups = fig.queues.groups, queues = fig.queues.queues;

    std::string out;
    // A guess that saves most reallocations: a fixed part plus 160 bytes for the two lines of a
    // client. With 1000 clients that is 4096 + 160000 bytes. The string still grows if the guess
    // is short.
    out.reserve(4096 + clients.size() * 160);
    family(&out, "trelk_build_info", "gauge", "The daemon's version, as sh ver answers it.");
    // The information is in the label and the value is a constant 1. The explicit type is needed:
    // a plain 1 is an int, which converts equally well to both overloads of sample, and the call
    // would be ambiguous.
    sample(&out, "trelk_build_info", "version=\"" + metrics_label_value(TRELK_VERSION) + "\"", uint64_t{1});
    one(&out, "trelk_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.",
        sysUptime);
    one(&out, "trelk_clients", "gauge", "Clients in the client table.", static_cast<uint64_t>(current));
    one(&out, "trelk_clients_capacity", "gauge", "Slots of the client table (trelk_maxusers as grown).",
        static_cast<uint64_t>(capacity));
    one(&out, "trelk_queue_groups", "gauge", "Tariff groups with shared queues.", groups);
    one(&out, "trelk_shared_queues", "gauge", "Shared queues open.", queues);
    one(&out, "trelk_prefixes", "gauge", "IPv6 prefixes attached to the clients.",
        static_cast<uint64_t>(fig.prefixes));

    family(&out, "trelk_commands_total", "counter", "Control commands answered, by kind and result.");
    // Walks the enumeration by number, so the MetricCommand values must run from 0 to
    // METRIC_COMMAND_KINDS - 1 without gaps. A kind added there shows up here by itself, but
    // can_fail must be told when it can be answered "-ERR".
    for (int i = 0; i < METRIC_COMMAND_KINDS; ++i) {
        auto k = static_cast<MetricCommand>(i);
        const std::string kind = std::string("command=\"") + metric_command_name(k) + "\"";
        if (can_succeed(k))
            sample(&out, "trelk_commands_total", kind + ",result=\"ok\"", metrics_commands(k, true));
        if (can_fail(k))
            sample(&out, "trelk_commands_total", kind + ",result=\"err\"", metrics_commands(k, false));
    }
    one(&out, "trelk_sessions_open", "gauge", "Control sessions open now.", metrics_sessions_open());
    one(&out, "trelk_sessions_total", "counter", "Control sessions begun.", metrics_sessions_total());
    one(&out, "trelk_connections_refused_total", "counter",
        "Control connections closed at once: the peer is outside trelk_allow.",
        metrics_connections_refused());

    histogram(&out, "trelk_accounting_pass_duration_seconds", "How long an accounting pass over the client table took.",
              METRIC_PASS_BUCKETS, metrics_pass_histogram());
    // One copy serves the samples below, the write histogram included, so they describe the same
    // moment.
    const StateMetrics st = metrics_state();
    one(&out, "trelk_state_clients_restored", "gauge", "Clients restored from the state at the last start.",
        st.restored);
    one(&out, "trelk_state_handover_window_bytes", "gauge",
        "Bytes an info was handing over when the daemon before this one ended; handed over again.",
        st.window_bytes);
    one(&out, "trelk_state_write_failures_total", "counter",
        "Writes of the state that failed (a change refused, or totals kept for a later write).", st.failed);
    one(&out, "trelk_repairs_total", "counter",
        "Kernel objects of clients found gone and put back (a rule flushed by someone else).", metrics_repairs());
    histogram(&out, "trelk_state_write_duration_seconds", "How long a write of the state took.",
              METRIC_STATE_BUCKETS, st.writes);

    one(&out, "trelk_firewall_lines_total", "counter", "Firewall command lines run by the interpreter.",
        metrics_firewall_lines());
    one(&out, "trelk_firewall_lines_failed_total", "counter",
        "Firewall command lines that failed: refused by the kernel, or by the interpreter.",
        metrics_firewall_lines_failed());

    one(&out, "trelk_log_queue_waits_total", "counter",
        "Times a thread found the log queue full and waited for the log writer.", log_queue_waits());
    family(&out, "trelk_log_entries_total", "counter", "Log entries written, by type.");
    const std::pair<int, const char*> types[] = {{LOG_TYPE_ERR, "ERR"},
                                                 {LOG_TYPE_WRN, "WRN"},
                                                 {LOG_TYPE_INF, "INF"},
                                                 {LOG_TYPE_FW, "FW"},
                                                 {LOG_TYPE_DEBUG, "DEBUG"}};
    for (const auto& [type, tag] : types)
        sample(&out, "trelk_log_entries_total", std::string("type=\"") + tag + "\"",
               log_entries_written(type));
    one(&out, "trelk_log_write_failures_total", "counter",
        "Writes to the log file or to standard error that failed.", log_write_failures());

    // Two loops over the same snapshot instead of one: the text format wants the samples of a
    // family together under its header, so upload and download lines cannot alternate client by
    // client.
    if (per_client) {
        family(&out, "trelk_client_upload_bytes_total", "counter",
               "Bytes from the client, as the accounting passes counted them; info does not reset it.");
        for (const ClientBytes& c : clients)
            sample(&out, "trelk_client_upload_bytes_total",
                   "client=\"" + std::to_string(c.client_id) + "\",product=\"" + std::to_string(c.product) +
                       "\"",
                   c.up);
        family(&out, "trelk_client_download_bytes_total", "counter",
               "Bytes to the client, as the accounting passes counted them; info does not reset it.");
        for (const ClientBytes& c : clients)
            sample(&out, "trelk_client_download_bytes_total",
                   "client=\"" + std::to_string(c.client_id) + "\",product=\"" + std::to_string(c.product) +
                       "\"",
                   c.down);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The web configuration

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs at both ends, and at the back also a carriage return, so a file with CRLF
// line ends reads like one with plain line feeds. The result is a view into the caller's text and
// lives no longer than that text.
std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && (blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

// A scalar as YAML writes one on a line of its own: plain, or in single or double quotes
// (without escapes). A comment is a '#' after a blank, outside quotes. False for anything else.
bool scalar(std::string_view v, std::string* out) {
    v = trim_blanks(v);
    // A quoted value runs to the next quote of the same kind, so a '#' or the other quote inside
    // it is kept. After the closing quote only blanks and a comment may follow: 'a # b' # c gives
    // a # b, while 'a' b is refused.
    if (!v.empty() && (v.front() == '\'' || v.front() == '"')) {
        size_t close = v.find(v.front(), 1);
        if (close == std::string_view::npos) return false;
        std::string_view rest = trim_blanks(v.substr(close + 1));
        if (!rest.empty() && rest.front() != '#') return false;
        *out = std::string(v.substr(1, close - 1));
        return true;
    }
    // In a plain value a '#' starts a comment only at the front or after a blank: "a#b # c" gives
    // "a#b". A value that is nothing but a comment comes out empty, and the caller decides whether
    // empty is allowed.
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == '#' && (i == 0 || blank(v[i - 1]))) {
            v = trim_blanks(v.substr(0, i));
            break;
        }
    *out = std::string(v);
    return true;
}

// Checks the outer form alone: 60 characters that begin with $2a$, $2b$ or $2y$. The cost and the
// characters after it are left to crypt_rn, which yields no match if it cannot use them.
bool bcrypt_hash(const std::string& h) {
    return h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
           h[3] == '$';
}

}  // namespace

// Reads a small subset of YAML line by line: two known sections at the left margin, indented key:
// value lines below them. Anything else is refused with its line number rather than skipped, so a
// misspelt key cannot silently leave the endpoint without a password or TLS. After a false return
// *out may be partly filled and must not be used.
bool parse_web_config(std::string_view text, const std::string& dir, WebConfig* out, std::string* why) {
    *out = WebConfig{};
    enum class Section { None, Tls, Users } section = Section::None;
    int lineno = 0;
    auto refuse = [&](const std::string& what) {
        *why = "line " + std::to_string(lineno) + ": " + what;
        return false;
    };
    // A relative path counts from the directory of the web configuration, not from the daemon's
    // working directory: cert.pem in /etc/trelk/web.yml becomes /etc/trelk/cert.pem. Absolute
    // paths stay as they are, as do all paths when dir is empty.
    auto place = [&](const std::string& path) {
        return path.empty() || path[0] == '/' || dir.empty() ? path : dir + "/" + path;
    };
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a line feed nl is npos and substr takes the rest, so a last line that is not
        // terminated is read like the others. The step after it then empties text, which ends the
        // loop.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineno;
        if (line.find('\0') != std::string_view::npos) return refuse("a NUL byte");
        size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        std::string_view body = trim_blanks(line.substr(indent));
        if (body.empty() || body.front() == '#') continue;
        if (body.find('\t') == 0) return refuse("a tab in the indentation");
        // The document markers of YAML are accepted at the left margin and carry no meaning here.
        if (indent == 0 && (body == "---" || body == "...")) continue;
        // The first colon splits the line, so a value may contain colons itself: "cert_file:
        // /a:b.pem" gives the path /a:b.pem. A line that starts with a colon has no key and is
        // refused.
        size_t colon = body.find(':');
        if (colon == std::string_view::npos || colon == 0) return refuse("not of the form key: value");
        const std::string key(trim_blanks(body.substr(0, colon)));
        std::string value;
        if (!scalar(body.substr(colon + 1), &value)) return refuse("the value of " + key + " is not one value");
        // A line without indentation names a section and must have nothing after its colon, except
        // a comment, which scalar has already removed. A section may be opened again later; its
        // lines then add to what is there.
        if (indent == 0) {
            if (!value.empty()) return refuse(key + " takes its settings on the lines below it");
            if (key == "tls_server_config")
                section = Section::Tls;
            else if (key == "basic_auth_users")
                section = Section::Users;
            else
                return refuse(key + " is not understood (only tls_server_config and basic_auth_users)");
            continue;
        }
        if (section == Section::None) return refuse("an indented line outside a section");
        if (value.empty()) return refuse(key + " has no value");
        if (section == Section::Tls) {
            if (key == "cert_file")
                out->cert_file = place(value);
            else if (key == "key_file")
                out->key_file = place(value);
            else
                return refuse("tls_server_config: " + key + " is not understood (only cert_file and key_file)");
            continue;
        }
        // Plain passwords are turned away here, with a message that names the user but does not
        // repeat the value, since that text would end up in the log.
        if (!bcrypt_hash(value)) return refuse("the password of " + key + " is not a bcrypt hash ($2y$...)");
        for (const auto& u : out->users)
            if (u.first == key) return refuse("user " + key + " is named twice");
        out->users.emplace_back(key, value);
    }
    // A certificate without a key, or the reverse, is refused instead of falling back to plain
    // HTTP. With both empty the endpoint is served without TLS, which is allowed.
    if (out->cert_file.empty() != out->key_file.empty()) {
        lineno = 0;
        *why = "tls_server_config needs both cert_file and key_file";
        return false;
    }
    return true;
}

bool read_web_config(const std::string& path, WebConfig* out, std::string* why) {
    // The "e" in the mode opens the file close-on-exec, so a program started by another thread
    // meanwhile does not inherit it.
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20);) text.append(buf, n);
    fclose(f);
    const size_t slash = path.rfind('/');
    // The directory against which relative certificate paths are resolved: "/etc/web.yml" gives
    // "/etc", "/web.yml" gives "/", and a bare "web.yml" gives ".".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (!parse_web_config(text, dir, out, why)) {
        *why = path + ": " + *why;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// A request

namespace {

// Compares header names and the authentication scheme without regard to case. The lengths must
// match first: a string_view has no terminator, so the size bounds what strncasecmp reads, and
// "Basic" cannot match as a prefix of a longer word.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strict base64 (RFC 4648, with padding, one spelling for each text); false for anything else.
bool base64_decode(std::string_view in, std::string* out) {
    out->clear();
    if (in.empty() || in.size() % 4 != 0) return false;
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (size_t i = 0; i < in.size(); i += 4) {
        // Padding is legal in the last two places of the final group of four. A '=' elsewhere
        // falls through to digit, which rejects it.
        const bool last = i + 4 == in.size();
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=' && last && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            // A digit after padding, as in "QQ=A", is not base64: once a '=' has been seen the
            // rest of the group must be '=' too.
            if (pad > 0) return false;
            d[k] = digit(c);
            if (d[k] < 0) return false;
        }
        // Four digits of six bits make three bytes. "QQ==" has digits 16 and 16, so v is 0x410000
        // and one byte, 'A', comes out. "QR==" gives 0x411000: the low 16 bits are not zero and
        // the text is refused, though a lax decoder would also read it as 'A'.
        uint32_t v = (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
        // Before padding the last digit's unused bits are zero: any other digit there would be
        // a second spelling of the same bytes.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return false;
        out->push_back(static_cast<char>(v >> 16));
        if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) out->push_back(static_cast<char>(v & 0xff));
    }
    return true;
}

}  // namespace

// Looks at everything received so far, from the beginning, so serve can call it again after each
// read until the head is whole. *req is reset on every call and is meaningful only when Whole
// comes back. Bytes after the head are ignored: the answers given here need no request body.
HeadStatus parse_request_head(std::string_view in, HttpRequest* req) {
    *req = HttpRequest{};
    size_t end = in.find("\r\n\r\n");
    size_t lf = in.find("\n\n");
    // Bare line feeds are accepted as well as CRLF, and whichever blank line comes first ends the
    // head. Taking the later one would let part of a body be read as headers.
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) end = lf;
    // Without an end in sight the size decides: below the limit more may come, at or above it the
    // request is given up. This is what bounds the memory a connection can take for its request.
    if (end == std::string_view::npos) return in.size() >= EXPORTER_REQUEST_MAX ? HeadStatus::TooLarge : HeadStatus::Incomplete;
    if (end > EXPORTER_REQUEST_MAX) return HeadStatus::TooLarge;
    std::string_view head = in.substr(0, end);
    if (head.find('\0') != std::string_view::npos) return HeadStatus::Bad;
    bool first = true;
    bool seen_authorization = false;
    // The test of first sends an empty head through the loop once: input that is just a blank line
    // has no request line and must come out as Bad, not as Whole with an empty method.
    while (!head.empty() || first) {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            // The request line is METHOD, one blank, TARGET, one blank, HTTP/version. The version
            // number itself is not looked at, since the answer and the closing of the connection
            // are the same for each.
            size_t sp1 = line.find(' ');
            size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == std::string_view::npos ||
                line.compare(sp2 + 1, 5, "HTTP/") != 0)
                return HeadStatus::Bad;
            req->method = std::string(line.substr(0, sp1));
            req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            // The path is the target without its query: "/metrics?x=1" is served as "/metrics".
            // Without a '?' find gives npos and the whole target is the path.
            req->path = req->target.substr(0, req->target.find('?'));
            continue;
        }
        // A header: a name, a colon, a value. A line that starts with a blank would continue the
        // one before it (obsolete folding): refused, as is a name with blanks in it.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadStatus::Bad;
        std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (blank(c) || c == '\r') return HeadStatus::Bad;
        if (same_word(name, "Authorization")) {
            // Two Authorization headers would leave open which one counts, so the request is
            // refused instead of picking one.
            if (seen_authorization) return HeadStatus::Bad;
            seen_authorization = true;
            req->authorization = std::string(trim_blanks(line.substr(colon + 1)));
        }
    }
    return HeadStatus::Whole;
}

// Says whether an Authorization value names a configured user with the right password. It costs a
// full bcrypt hash for well-formed credentials, so the server reaches it through AuthGate, which
// limits how often that happens. With no users configured everyone is admitted.
bool basic_auth_admits(const WebConfig& web, const std::string& authorization) {
    if (web.users.empty()) return true;
    std::string_view v = authorization;
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos || !same_word(v.substr(0, sp), "Basic")) return false;
    std::string creds;
    if (!base64_decode(trim_blanks(v.substr(sp + 1)), &creds)) return false;
    size_t colon = creds.find(':');
    // A NUL is refused because crypt_rn takes a C string: a password with a NUL in it would be
    // hashed up to that byte only and match a shorter one. The name ends at the first colon, so
    // "a:b:c" is user a with password b:c.
    if (colon == std::string::npos || creds.find('\0') != std::string::npos) return false;
    const std::string user = creds.substr(0, colon);
    const std::string password = creds.substr(colon + 1);
    // An unknown user costs the same hash as a known one, so the time taken names no user.
    const std::string* hash = &web.users.front().second;
    bool known = false;
    for (const auto& u : web.users)
        if (u.first == user) {
            hash = &u.second;
            known = true;
        }
    // crypt_data is a large structure and goes on the heap rather than the thread's stack.
    // crypt_rn keeps its state there and not in static storage, so it does not disturb another
    // thread that hashes.
    auto data = std::make_unique<crypt_data>();
    const char* got = crypt_rn(password.c_str(), hash->c_str(), data.get(), sizeof *data);
    // The stored hash serves as the salt and settings for crypt_rn, so a right password reproduces
    // it exactly. A null result means the hash could not be computed and counts as no match. The
    // lengths are compared first so that the constant-time comparison stays within both strings.
    return known && got != nullptr && strlen(got) == hash->size() && CRYPTO_memcmp(got, hash->data(), hash->size()) == 0;
}

namespace {

// Assembles a complete answer with its headers. extra_headers is either empty or whole header
// lines, each with its own CRLF, because it is placed directly before "Connection: close".
std::string response(int code, const char* reason, const char* extra_headers, const std::string& body,
                     bool head_only, const char* type = "text/plain; charset=utf-8") {
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n", code,
             reason, type, body.size(), extra_headers);
    std::string r = head;
    // For HEAD the body is left out but Content-Length still gives its size, as the same request
    // with GET would have it.
    if (!head_only) r += body;
    return r;
}

}  // namespace

namespace {

int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Without a clock the gate uses the monotonic one, so a change of the system time neither refills
// nor drains its budget. A caller can pass its own to control the time.
AuthGate::AuthGate(std::function<int64_t()> clock) : clock_(clock ? std::move(clock) : monotonic_ms) {}

// Puts two things before the costly hash: a short memory of credentials that were right, and a
// budget of hashing time that refills with the clock. Wrong or new credentials can thus take only
// a share of the server thread, which also serves the other connections. It takes no lock, so one
// thread must own the gate.
AuthVerdict AuthGate::check(const WebConfig& web, const std::string& authorization) {
    if (web.users.empty()) return AuthVerdict::Admitted;
    unsigned char md[32];
    unsigned int len = 0;
    // The digest stands in for the header value, so the memory below does not hold the password
    // itself. It covers the value as written: the same user sent with "basic" instead of "Basic"
    // is a different entry and costs a hash of its own.
    EVP_Digest(authorization.data(), authorization.size(), md, &len, EVP_sha256(), nullptr);
    const std::string digest(reinterpret_cast<const char*>(md), len);
    // Credentials verified before are admitted without touching the budget, so a regular scraper
    // keeps getting in while others use the budget up with wrong passwords.
    for (const std::string& d : verified_)
        if (d == digest) return AuthVerdict::Admitted;
    const int64_t start = clock_();
    // The refill is proportional to the time since the last one and capped at one second's worth.
    // After 250 ms a quarter of AUTH_HASH_MS_PER_SECOND comes back; after an hour, still no more
    // than the full amount. A negative refilled_ means no check has been timed yet.
    if (refilled_ >= 0 && start > refilled_)
        budget_ms_ = std::min<double>(AUTH_HASH_MS_PER_SECOND,
                                      budget_ms_ + double(start - refilled_) * AUTH_HASH_MS_PER_SECOND / 1000.0);
    if (refilled_ < 0 || start > refilled_) refilled_ = start;
    // The budget may go below zero, because a hash is charged after it ran. With 5 ms left, a hash
    // of 60 ms still runs and leaves -55; further unknown credentials are then refused unhashed
    // until the refill has made up for it.
    if (budget_ms_ <= 0) return AuthVerdict::TooMany;
    const bool admitted = basic_auth_admits(web, authorization);
    const int64_t end = clock_();
    // At least 1 ms is charged, so that hashes too quick for the clock's resolution still use up
    // the budget.
    budget_ms_ -= static_cast<double>(std::max<int64_t>(end - start, 1));
    // The next refill counts from the end of the hash. Counting from its start would pay back part
    // of the time just charged.
    refilled_ = std::max(refilled_, end);
    if (!admitted) return AuthVerdict::Refused;
    // Sixteen entries are kept and the oldest makes room. Credentials pushed out still work; they
    // cost one hash again at their next use.
    if (verified_.size() >= 16) verified_.erase(verified_.begin());
    verified_.push_back(digest);
    return AuthVerdict::Admitted;
}

// Forgets the verified credentials and starts with a full budget, as a new gate does. Needed when
// the users change: an entry kept from before could admit someone whose password has since been
// replaced.
void AuthGate::reset() {
    verified_.clear();
    budget_ms_ = AUTH_HASH_MS_PER_SECOND;
    refilled_ = -1;
}

// Chooses the answer for a request whose head is decided. page is called for a 200 alone, so a
// refused request does not cost a look at the client table. Without a check function the
// credentials are tested directly, without a gate.
std::string exporter_response(HeadStatus status, const HttpRequest& req, const WebConfig& web,
                              const std::function<std::string()>& page,
                              const std::function<AuthVerdict(const std::string&)>& check) {
    if (status == HeadStatus::TooLarge)
        return response(431, "Request Header Fields Too Large", "", "request too large\n", false);
    // For a malformed or oversized head the method is not known, so the body is sent in both
    // cases, and the answer is given before any credentials are looked at.
    if (status != HeadStatus::Whole) return response(400, "Bad Request", "", "bad request\n", false);
    const bool head_only = req.method == "HEAD";
    AuthVerdict verdict = AuthVerdict::Admitted;
    // The credentials come before path and method: someone without a password gets the same 401
    // for each path and does not learn which of them exist.
    if (!web.users.empty())
        verdict = check ? check(req.authorization)
                        : (basic_auth_admits(web, req.authorization) ? AuthVerdict::Admitted : AuthVerdict::Refused);
    if (verdict == AuthVerdict::TooMany)
        return response(429, "Too Many Requests", "Retry-After: 1\r\n", "too many password checks; try again\n",
                        head_only);
    if (verdict == AuthVerdict::Refused)
        return response(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"trelk\", charset=\"UTF-8\"\r\n",
                        "unauthorized\n", head_only);
    if (req.path != "/metrics")
        return response(404, "Not Found", "", "not found; the metrics are at /metrics\n", head_only);
    if (req.method != "GET" && req.method != "HEAD")
        return response(405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "only GET and HEAD\n", false);
    // The content type names the version of the text format, which tells the scraper how to parse
    // the page. For HEAD the page is still built, because its length goes into the header.
    return response(200, "OK", "", page(), head_only, "text/plain; version=0.0.4; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

// A connection reads its request, writes its answer, then (its side shut) reads and drops what
// the peer still sends until the peer closes: closing with unread bytes would reset the
// connection and could take the answer with it. Over TLS the handshake is part of the reading.
enum class Phase { Reading, Writing, Draining };

// What a peer may still send after its answer before the connection is closed on it.
constexpr size_t DRAIN_MAX = 1 << 20;

// What the connections that begin from now on are served with.
struct Access {
    // An empty list admits peers from all addresses; otherwise the peer must match a rule. It is
    // checked right after accept, before a byte is read.
    std::vector<AllowRule> allow;
    WebConfig web;
    std::shared_ptr<SSL_CTX> tls;  // null: plain HTTP
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// One accepted connection and its progress. epoll holds its address, so it must not move while it
// is watched: that is why the server keeps these in a list. A negative fd marks one that has ended
// and waits to be swept out.
struct Connection {
    int fd = -1;
    std::unique_ptr<SSL, SslFree> ssl;
    std::shared_ptr<const Access> access;  // as it stood when the connection was taken
    Phase phase = Phase::Reading;
    bool tls_wants_write = false;  // the TLS layer waits for the socket to take bytes
    uint32_t events = 0;           // what epoll watches for it
    std::string in;
    std::string out;
    // How much of out has been taken so far. The answer often goes out in several pieces, and the
    // next write continues from here.
    size_t sent = 0;
    size_t drained = 0;
    int64_t request_due = 0;  // ms: the request head must be whole by then
    int64_t done_due = 0;     // ms: the whole exchange over by then
};

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// A TLS context for the endpoint: the web configuration's certificate and key, the suites of the
// control port. Null with the reason in *why.
std::shared_ptr<SSL_CTX> tls_context(const WebConfig& web, std::string* why) {
    // Run when the endpoint is configured, and the result is shared by its connections. A replaced
    // certificate file therefore takes effect at the next configuration, unlike on the control
    // port, which reads its files for each session.
    secure_library_init();
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> c(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    auto fail = [&](const std::string& what) {
        // The library's last error is added to the message, for example why a PEM file would not
        // parse. The queue is then cleared so that this reason is not reported for a later failure
        // in the same thread.
        unsigned long e = ERR_peek_last_error();
        char reason[256] = "";
        if (e != 0) ERR_error_string_n(e, reason, sizeof reason);
        *why = what + (e != 0 ? std::string(" (") + reason + ")" : std::string());
        ERR_clear_error();
        return nullptr;
    };
    if (c == nullptr) return fail("TLS cannot be set up");
    SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c.get(), SECURE_TLS12_CIPHERS);
    // As on the control port, no session can be resumed: the cache is off, and neither the tickets
    // of TLS 1.2 nor those of TLS 1.3 are given out.
    SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c.get(), 0);
    // The sockets are non-blocking, so a long page rarely fits in one write. Partial writes let
    // transmit report what was taken so that sent can advance; the second flag allows a retry from
    // another buffer address.
    SSL_CTX_set_mode(c.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads a chain: intermediate certificates that follow the server's own in the file are sent
    // along, so peers can verify it up to their root.
    if (SSL_CTX_use_certificate_chain_file(c.get(), web.cert_file.c_str()) != 1)
        return fail("cannot read the certificate " + web.cert_file);
    if (SSL_CTX_use_PrivateKey_file(c.get(), web.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("cannot read the key " + web.key_file);
    if (SSL_CTX_check_private_key(c.get()) != 1) return fail("the key " + web.key_file + " is not the certificate's");
    ERR_clear_error();
    return c;
}

// The endpoint's thread with its listening socket and connections. The thread alone touches the
// connections, the counters and the gate while it runs; other threads reach it through set_access
// and the stop pipe. It owns the listening socket it is given, and the table must outlive it.
class Server {
public:
    Server(int lfd, std::string endpoint, const ClientTable& table, std::shared_ptr<const Access> access)
        : lfd_(lfd), endpoint_(std::move(endpoint)), table_(table), access_(std::move(access)) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
        epoll_event e{};
        e.events = EPOLLIN;
        // The pointer stored with an event tells run what it is for: the address of stop_, the
        // address of lfd_, or else a Connection.
        e.data.ptr = &stop_;
        epoll_ctl(ep_, EPOLL_CTL_ADD, stop_[0], &e);
        e.data.ptr = &lfd_;
        epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &e);
        // Started last, because the thread uses the epoll set, the pipe and the members at once.
        thread_ = std::thread([this] { run(); });
    }
    // Ends the thread first and releases afterwards: run uses the sockets, the connections and the
    // epoll set until it returns. Answers still on their way are cut off, as the server does not
    // wait for its peers here.
    ~Server() {
        if (stop_[1] >= 0) {
            char c = 's';
            ssize_t w = write(stop_[1], &c, 1);
            (void)w;
        }
        if (thread_.joinable()) thread_.join();
        for (Connection& c : conns_) close(c.fd);
        conns_.clear();
        close(lfd_);
        close(ep_);
        if (stop_[0] >= 0) close(stop_[0]);
        if (stop_[1] >= 0) close(stop_[1]);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    const std::string& endpoint() const { return endpoint_; }
    // Swaps the rules for connections accepted from now on. Those already open keep the shared
    // pointer they took, so the old web configuration and TLS context live until the last of them
    // is gone.
    void set_access(std::shared_ptr<const Access> a) EXCLUDES(mu_) {
        MutexLock g(&mu_);
        access_ = std::move(a);
    }

private:
    using Conns = std::list<Connection>;

    std::shared_ptr<const Access> access() const EXCLUDES(mu_) {
        MutexLock g(&mu_);
        return access_;
    }

    void run() {
        // OpenSSL writes with write(2): a peer gone would raise SIGPIPE and end the daemon. This
        // thread never takes it; the write simply fails.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        epoll_event events[64];
        int64_t next_sweep = 0;
        for (;;) {
            // The timeout lets the deadlines be checked even when no socket has anything to
            // report. Events are level-triggered: whatever a round leaves unread or unaccepted is
            // reported again in the next one.
            int n = epoll_wait(ep_, events, 64, 250);
            if (n < 0 && errno != EINTR) return;
            const int64_t now = now_ms();
            // A connection ended during this round stays in the list (its socket closed) until
            // the sweep, so that a later event of the round never points at freed memory.
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                // Leaves in the middle of a round, with connections still open; the destructor,
                // which waits for this thread, closes them.
                if (p == &stop_) return;
                if (p == &lfd_) {
                    accept_new(now);
                    continue;
                }
                auto* c = static_cast<Connection*>(p);
                // An entry whose fd is negative ended earlier in this round, for instance shed to
                // make room for a new peer, and its event is stale.
                if (c->fd >= 0 && !serve(*c)) end(*c);
            }
            sweep_ended();
            // Deadlines are looked at about four times a second and not after each event, so the
            // walk over the connections does not grow with the traffic. A connection may outlive
            // its deadline by a fraction of a second.
            if (now >= next_sweep) {
                expire(now);
                sweep_ended();
                next_sweep = now + 250;
                // Listening resumes after the pause accept_new began when descriptors ran out.
                // Meanwhile new peers wait in the kernel's queue.
                if (accept_paused_ && now >= resume_accept_) {
                    accept_paused_ = false;
                    watch(lfd_, &lfd_, EPOLLIN, EPOLL_CTL_MOD);
                }
            }
        }
    }

    void watch(int fd, void* ptr, uint32_t events, int op) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = ptr;
        epoll_ctl(ep_, op, fd, &e);
    }

    // Marks a connection as done with; its socket is closed at once, its entry goes at the next
    // sweep (an event of the same round may still point at it).
    void end(Connection& c) {
        // A second call for the same connection must do nothing, or open_ would be counted down
        // twice and the limit on connections would no longer hold.
        if (c.fd < 0) return;
        epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        --open_;
    }

    void sweep_ended() {
        conns_.remove_if([](const Connection& c) { return c.fd < 0; });
    }

    void expire(int64_t now) {
        for (Connection& c : conns_) {
            if (c.fd < 0) continue;
            // Two deadlines: the head must arrive by request_due, which stops peers that send a
            // byte now and then, and the exchange, draining included, must be over by done_due.
            if (now >= c.done_due || (c.phase == Phase::Reading && now >= c.request_due)) end(c);
        }
    }

    // The oldest connection still waiting for its request, ended to make room; false when every
    // connection has had its request (their answers are on their way, within EXPORTER_TIMEOUT).
    bool shed_oldest_unheard() {
        // New connections are appended at the end of the list, so the first match is the one that
        // has waited longest.
        for (Connection& c : conns_)
            if (c.fd >= 0 && c.phase == Phase::Reading) {
                end(c);
                return true;
            }
        return false;
    }

    void accept_new(int64_t now) {
        // Taken once for the batch, so the lock is not needed per connection and the peers
        // accepted in this call are served by the same rules.
        const std::shared_ptr<const Access> access_now = access();
        // At most 256 are accepted in one go, so that a flood of new peers cannot keep the open
        // connections waiting. The rest are still in the queue and wake the loop again.
        for (int taken = 0; taken < 256; ++taken) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Non-blocking is essential: a single thread serves the connections, and a read that
            // waited for one peer would stop the others.
            int fd = accept4(lfd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // No descriptor for it: one held by an idle peer is given up, or, with none,
                    // the listening socket rests a moment rather than waking this thread for ever.
                    if (shed_oldest_unheard()) continue;
                    accept_paused_ = true;
                    resume_accept_ = now + 250;
                    watch(lfd_, &lfd_, 0, EPOLL_CTL_MOD);
                }
                return;
            }
            if (!access_now->allow.empty() &&
                (peer.sin_family != AF_INET || !allow_rules_admit(access_now->allow, peer.sin_addr.s_addr))) {
                close(fd);
                continue;
            }
            // At the limit a new peer replaces the oldest one that has not yet sent its request.
            // If all open connections already have theirs, the new one is closed instead.
            if (open_ >= EXPORTER_CONNECTIONS && !shed_oldest_unheard()) {
                close(fd);
                continue;
            }
            Connection& c = conns_.emplace_back();
            c.fd = fd;
            c.access = access_now;
            // The timeouts are in seconds and the clock in milliseconds. Both deadlines count from
            // the accept, so time spent in the TLS handshake is part of them.
            c.request_due = now + EXPORTER_REQUEST_TIMEOUT * 1000;
            c.done_due = now + EXPORTER_TIMEOUT * 1000;
            if (access_now->tls != nullptr) {
                c.ssl.reset(SSL_new(access_now->tls.get()));
                if (c.ssl == nullptr || SSL_set_fd(c.ssl.get(), fd) != 1) {
                    ERR_clear_error();
                    close(fd);
                    // This entry was not yet counted in open_ nor known to epoll, so it can be
                    // removed directly instead of going through end and the sweep.
                    conns_.pop_back();
                    continue;
                }
                SSL_set_accept_state(c.ssl.get());
            }
            ++open_;
            c.events = EPOLLIN;
            watch(fd, &c, c.events, EPOLL_CTL_ADD);
        }
    }

    // Bytes from the peer: >0 read, 0 the peer has closed or failed, -1 nothing yet.
    ssize_t receive(Connection& c, char* buf, size_t size) {
        // While draining, the socket is read raw even on a TLS connection: the bytes are thrown
        // away, so there is no point in decrypting them.
        if (c.ssl == nullptr || c.phase == Phase::Draining) {
            ssize_t n = recv(c.fd, buf, size, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
            return n < 0 ? 0 : n;
        }
        ERR_clear_error();
        // The first calls also carry out the handshake, since the handle is in accept state. It
        // may want to write while the caller is reading, and tls_wants_write passes that on to
        // rewatch.
        int n = SSL_read(c.ssl.get(), buf, static_cast<int>(size));
        if (n > 0) return n;
        int e = SSL_get_error(c.ssl.get(), n);
        ERR_clear_error();
        c.tls_wants_write = e == SSL_ERROR_WANT_WRITE;
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    // Bytes to the peer: >0 taken, 0 failed, -1 not now.
    ssize_t transmit(Connection& c, const char* data, size_t size) {
        if (c.ssl == nullptr) {
            ssize_t n = send(c.fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
            return n < 0 ? 0 : n;
        }
        ERR_clear_error();
        // SSL_write takes an int, so one call is given at most 1 MiB. A return above zero may
        // cover less than that, and serve calls again for the rest.
        int n = SSL_write(c.ssl.get(), data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (n > 0) return n;
        int e = SSL_get_error(c.ssl.get(), n);
        ERR_clear_error();
        c.tls_wants_write = e == SSL_ERROR_WANT_WRITE;
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    // Reads or writes what the connection is ready for; false when it is done with.
    bool serve(Connection& c) {
        char buf[4096];
        if (c.phase == Phase::Draining) {
            // Reads until the peer closes, nothing is left for now, or the limit is reached. The
            // limit stops a peer that goes on sending for as long as its deadline allows.
            for (;;) {
                ssize_t n = receive(c, buf, sizeof buf);
                if (n < 0) return true;
                if (n == 0) return false;
                c.drained += static_cast<size_t>(n);
                if (c.drained >= DRAIN_MAX) return false;
            }
        }
        if (c.phase == Phase::Reading) {
            // Reading goes on until receive has nothing more. Over TLS this matters: bytes already
            // decrypted inside the library do not make the socket readable, and epoll would not
            // report them.
            for (;;) {
                ssize_t n = receive(c, buf, sizeof buf);
                if (n < 0) return rewatch(c);
                if (n == 0) return false;
                c.in.append(buf, static_cast<size_t>(n));
                HttpRequest req;
                HeadStatus st = parse_request_head(c.in, &req);
                if (st == HeadStatus::Incomplete) continue;
                if (gate_for_ != c.access) {
                    // Credentials verified under another web configuration count for nothing.
                    gate_.reset();
                    gate_for_ = c.access;
                }
                // The page is built completely in memory before the first byte goes out. A slow
                // peer therefore holds no lock on the table, and receives figures from one moment
                // however long the transfer takes.
                c.out = exporter_response(
                    st, req, c.access->web, [this] { return exporter_page(table_); },
                    [&](const std::string& authorization) { return gate_.check(c.access->web, authorization); });
                c.phase = Phase::Writing;
                c.in.clear();
                c.in.shrink_to_fit();
                break;
            }
        }
        // A fresh answer is tried at once, without waiting for epoll to report the socket
        // writable; a small page usually goes out in this same call. If the socket is full, the
        // rest follows on a later event.
        while (c.sent < c.out.size()) {
            ssize_t n = transmit(c, c.out.data() + c.sent, c.out.size() - c.sent);
            if (n < 0) return rewatch(c);
            if (n == 0) return false;
            c.sent += static_cast<size_t>(n);
        }
        if (c.ssl != nullptr) {
            SSL_shutdown(c.ssl.get());  // the close notification, once; the peer's is not waited for
            ERR_clear_error();
        }
        // Tells the peer that the answer is complete while the reading side stays open for the
        // draining.
        shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Draining;
        c.tls_wants_write = false;
        c.out.clear();
        c.out.shrink_to_fit();
        return rewatch(c);
    }

    // Watches the connection for what it waits for now.
    bool rewatch(Connection& c) {
        uint32_t want = c.phase == Phase::Writing || c.tls_wants_write ? EPOLLOUT : EPOLLIN;
        if (c.phase == Phase::Draining) want = EPOLLIN;
        // epoll is told only about a change, which saves a system call on most events.
        if (want != c.events) {
            c.events = want;
            watch(c.fd, &c, want, EPOLL_CTL_MOD);
        }
        return true;
    }

    int lfd_;
    int ep_ = -1;
    std::string endpoint_;
    const ClientTable& table_;
    int stop_[2] = {-1, -1};
    // The connections in the order they were taken (the oldest first), and how many are open.
    Conns conns_;
    size_t open_ = 0;
    bool accept_paused_ = false;
    int64_t resume_accept_ = 0;
    AuthGate gate_;
    std::shared_ptr<const Access> gate_for_;  // the access rules gate_ has verified under (held, so
                                              // that no later rules can take its address)
    mutable Mutex mu_;
    std::shared_ptr<const Access> access_ GUARDED_BY(mu_);
    std::thread thread_;
};

// The server in use; replaced and stopped by the main thread alone.
std::unique_ptr<Server> current;

// At exit the server's thread is stopped before anything it reads is torn down (this runs
// before the destructors of the objects made before it was registered).
void stop_at_exit() { current.reset(); }

// A listening socket on addr:port; -1 with the reason in *err (and errno as bind left it).
int listen_on(const std::string& addr, int port, std::string* err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Allows the bind while old connections of the port are still in TIME_WAIT, as after a restart
    // of the daemon.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1024) != 0) {
        // Saved at once because close may overwrite errno, and exporter_configure looks for
        // EADDRINUSE after this returns.
        int saved = errno;
        if (err != nullptr) *err = strerror(saved);
        if (fd >= 0) close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// What the endpoint is to be served with; null with the reason in *err.
std::shared_ptr<const Access> make_access(const ExporterAccess& a, std::string* err) {
    auto out = std::make_shared<Access>();
    out->allow = a.allow;
    if (!a.webconfig.empty()) {
        std::string why;
        if (!read_web_config(a.webconfig, &out->web, &why)) {
            if (err != nullptr) *err = "web configuration " + why;
            return nullptr;
        }
        if (!out->web.cert_file.empty()) {
            out->tls = tls_context(out->web, &why);
            if (out->tls == nullptr) {
                if (err != nullptr) *err = "web configuration " + a.webconfig + ": " + why;
                return nullptr;
            }
            // A key that other users can read is worth a warning here and does not keep the
            // endpoint from starting; exporter_check_web_config treats the same finding as a
            // failure.
            std::string exposed = key_file_exposed(out->web.key_file);
            if (!exposed.empty()) syslog_msg(LOG_TYPE_WRN, exposed.c_str());
        }
    }
    return out;
}

}  // namespace

// Tries the web configuration without serving anything: it is read and, with a certificate named,
// a TLS context is built and dropped again. *why is set only when the result is false.
bool exporter_check_web_config(const std::string& path, std::string* why) {
    WebConfig web;
    std::string reason;
    if (!read_web_config(path, &web, &reason)) {
        *why = "web configuration " + reason;
        return false;
    }
    if (web.cert_file.empty()) return true;
    if (tls_context(web, &reason) == nullptr) {
        *why = "web configuration " + path + ": " + reason;
        return false;
    }
    reason = key_file_exposed(web.key_file);
    if (!reason.empty()) {
        *why = reason;
        return false;
    }
    return true;
}

namespace {

// Anyone who reaches the address may read every client's counters: worth a word at every start
// and reload, as the open control port is.
void warn_if_exposed(const std::string& addr, const std::string& endpoint, const Access& a) {
    in_addr ia{};
    inet_pton(AF_INET, addr.c_str(), &ia);
    const bool loopback = (ntohl(ia.s_addr) >> 24) == 127;
    if (loopback || !a.allow.empty() || !a.web.users.empty()) return;
    syslog_fmt(LOG_TYPE_WRN,
               "The metrics endpoint listens on %s, beyond this host, with no trelk_metrics_allow and no users "
               "in trelk_metrics_webconfig: anyone who reaches this host can read its metrics.",
               endpoint.c_str());
}

}  // namespace

// Brings the endpoint to the given state, at start and at a reload; an empty or null endpoint
// stops it. New rules and a new socket are prepared before the running server is touched, so a
// faulty web configuration leaves the old endpoint serving as before. Call it from the main thread
// only, as current has no lock.
bool exporter_configure(const char* endpoint, std::string* err, const ClientTable& table,
                        const ExporterAccess& access) {
    std::string want = endpoint != nullptr ? endpoint : "";
    std::unique_ptr<Server>& s = current;
    if (want.empty()) {
        s.reset();
        return true;
    }
    std::string addr;
    int port = 0;
    if (!parse_endpoint(want.c_str(), &addr, &port)) {
        if (err != nullptr) *err = "not of the form ADDRESS:PORT";
        return false;
    }
    std::shared_ptr<const Access> rules = make_access(access, err);
    if (rules == nullptr) return false;
    // The same address keeps its socket and its thread, and only the rules are swapped, so a
    // reload drops no connection. The texts are compared, not the addresses they stand for.
    if (s != nullptr && s->endpoint() == want) {
        s->set_access(rules);
        warn_if_exposed(addr, want, *rules);
        return true;
    }
    int fd = listen_on(addr, port, err);
    if (fd < 0 && errno == EADDRINUSE && s != nullptr) {
        // The same port on another address: the old socket itself may be in the way. Let it
        // go, and take it back if the new address cannot be bound either.
        std::string old = s->endpoint();
        std::string old_addr;
        int old_port = 0;
        if (parse_endpoint(old.c_str(), &old_addr, &old_port) && old_port == port) {
            s.reset();
            fd = listen_on(addr, port, err);
            if (fd < 0) {
                int back = listen_on(old_addr, old_port, nullptr);
                if (back >= 0) s = std::make_unique<Server>(back, old, table, rules);
                return false;
            }
        }
    }
    if (fd < 0) return false;
    static bool hooked = false;
    // The exit handler is registered with the first server and stays for the life of the process;
    // it acts on whichever server is current by then.
    if (!hooked) {
        atexit(stop_at_exit);
        hooked = true;
    }
    // The new socket is already bound and listening, so peers that connect to it while the old
    // thread is being stopped wait in its queue and are not refused.
    s.reset();
    s = std::make_unique<Server>(fd, want, table, rules);
    warn_if_exposed(addr, want, *rules);
    return true;
}

}  // namespace trelk
