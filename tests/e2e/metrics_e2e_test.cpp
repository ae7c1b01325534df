// The metrics endpoint end to end: the real daemon on a served simulated host, traffic injected
// through trelk-sim, the page scraped with curl and read with a strict parser of the text
// format; the HTTP server probed with what a stranger might send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/prom_text.h"
#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

// Runs the daemon as a child process and compares its metrics page with what the tests made it do.
// A test drives it over the control session, injects packets through the simulated host, waits for
// accounting to read the kernel counters, then scrapes and looks up samples by name and labels.
// Settings go in before the daemon starts; later ones need the config file written again and a
// hangup signal. Raw sockets cover requests curl would not send. The last two tests stand apart:
// one checks which settings the daemon accepts, the other checks the page parser itself.
const std::string kOk = "+OK\n#END#\n";

// Wraps a path for the shell that run() hands the command to. The string must hold no single
// quote, which would end the quoting early.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// A raw TCP exchange with the endpoint: sends bytes, returns all it answers until it closes.
std::string raw_http(int port, const std::string& bytes, bool half_close = true) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With this limit a server that neither answers nor closes makes recv fail after 15 seconds of
    // silence, so the test ends with what has arrived instead of hanging.
    timeval tv{15, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A failed connect gives the same empty string as a server that closes without a word; a
    // caller that needs an answer has to check for its text.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    // send may take only part of a long request, so the loop goes on from the offset. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would kill the
    // test program. A failed send still leads on to the read, because the server may have answered
    // before taking all of the request.
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // Ends the sending side only, so the server sees the end of an unfinished request while its
    // answer can still come back.
    if (half_close) shutdown(s, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(s);
    return out;
}

// The fixture sets the daemon up but leaves starting it to the test through start(), so a test can
// first change a setting or occupy the port. GoogleTest builds a new fixture, and so a new daemon,
// for each test.
class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        metrics_port_ = free_port();
        d_.set("trelk_metrics", "127.0.0.1:" + std::to_string(metrics_port_));
        d_.set("trelk_metrics_clients", "yes");
        // The shortest period used in these tests, since wait_pass() sits through up to two
        // passes.
        d_.set("trelk_account_period", "1");
    }
    void TearDown() override {
        // A daemon that died during the test fails it here, even if the test's own checks had all
        // passed before that. The two log searches catch reports of the address and
        // undefined-behaviour sanitizers, which need not stop the process.
        EXPECT_TRUE(d_.running());
        EXPECT_EQ(d_.log().find("AddressSanitizer"), std::string::npos) << d_.log();
        EXPECT_EQ(d_.log().find("runtime error"), std::string::npos);
    }
    void start() {
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
    }
    std::string url(const std::string& path = "/metrics") const {
        return "http://127.0.0.1:" + std::to_string(metrics_port_) + path;
    }
    // The page as curl gets it, parsed; the test fails on a page that breaks the format.
    PromText scrape() {
        // Without -f curl also exits 0 on an HTTP error status, so rc shows only that the transfer
        // completed; it is the parser that rejects a body which is not a metrics page.
        auto [rc, body] = run("curl -sS --max-time 10 " + url());
        EXPECT_EQ(rc, 0) << body;
        PromText p;
        EXPECT_TRUE(p.parse(body)) << p.error() << "\n" << body;
        return p;
    }
    double value(const PromText& p, const std::string& name,
                 const std::map<std::string, std::string>& labels = {}) {
        auto v = p.value(name, labels);
        // A missing sample is a non-fatal failure, and the caller goes on with -1, a value none of
        // the tests expects.
        EXPECT_TRUE(v.has_value()) << name;
        return v.value_or(-1);
    }
    static std::map<std::string, std::string> client(int id, int product) {
        // These label values identify a client's series. Both are needed, since one client id may
        // be present under several products.
        return {{"client", std::to_string(id)}, {"product", std::to_string(product)}};
    }
    // Adds bytes times count to the counter of one direction: a client address as src is its
    // upload, as dst its download. The page shows it only after an accounting pass.
    void inject(const std::string& src, const std::string& dst, int bytes, int count = 1) {
        auto [rc, out] =
            run(bin_path("trelk-sim") + " --socket " + quote(d_.host_socket()) + " inject --src " + src +
                " --dst " + dst + " --bytes " + std::to_string(bytes) + " --count " + std::to_string(count));
        ASSERT_EQ(rc, 0) << out;
    }
    // Waits for a whole accounting pass that begins after this call: the pass's own entry, logged
    // at its end, twice (the first may end a pass that began before the call).
    void wait_pass() {
        static const std::string kEnd = "[DEBUG] Accounting pass over ";
        // Taken before waiting, so end entries already in the log don't count. If a pass is half
        // done at this point, its end satisfies the first wait, and the second wait then covers a
        // pass that started later and saw all traffic injected before the call.
        size_t from = d_.log_size();
        ASSERT_TRUE(d_.wait_log(kEnd, kWait, from)) << d_.log().substr(from);
        // One past the start of the first match, so the second wait can't find the same entry
        // again.
        from = d_.log().find(kEnd, from) + 1;
        ASSERT_TRUE(d_.wait_log(kEnd, kWait, from)) << d_.log().substr(from);
    }
    // Read by url() at each call, so a test that moves the endpoint changes this field and later
    // scrapes follow.
    int metrics_port_ = 0;
    Daemon d_;
    Client c_;
};

TEST_F(Metrics, CountersFollowTrafficAndSurviveTheHandover) {
    start();
    ASSERT_EQ(c_.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    ASSERT_EQ(c_.command("add 8 user08 10.0.0.6 3 1 512 2048 0 1 12 1 4"), kOk);
    // Client 8 with product 3 is already there, so this add is refused. It gives the count of 1
    // under result err below, next to 2 under ok.
    EXPECT_EQ(c_.command("add 8 user08 10.0.0.6 3 1 512 2048 0 1 12 1 4"), "-ERR\n#END#\n");
    EXPECT_EQ(c_.command("ping"), "+OK\npong\n#END#\n");
    EXPECT_EQ(c_.command("bogus"), "-ERR\nunkown command or bad syntax\n#END#\n");

    // Before any pass the clients are there with nothing counted.
    PromText p = scrape();
    EXPECT_EQ(value(p, "trelk_clients"), 2);
    EXPECT_EQ(value(p, "trelk_clients_capacity"), 64);
    EXPECT_EQ(value(p, "trelk_commands_total", {{"command", "add"}, {"result", "ok"}}), 2);
    EXPECT_EQ(value(p, "trelk_commands_total", {{"command", "add"}, {"result", "err"}}), 1);
    // The fixture's readiness pings are counted too.
    EXPECT_GE(value(p, "trelk_commands_total", {{"command", "ping"}, {"result", "ok"}}), 2);
    // An unrecognised word is counted under the fixed label "unknown", not under "bogus", so
    // arbitrary input creates no new series.
    EXPECT_EQ(value(p, "trelk_commands_total", {{"command", "unknown"}, {"result", "err"}}), 1);
    // Only c_ is still connected. The total is at least 2 because the readiness check had a
    // session of its own before it.
    EXPECT_EQ(value(p, "trelk_sessions_open"), 1);
    EXPECT_GE(value(p, "trelk_sessions_total"), 2);
    // The value is a constant 1 and the information is in the label. The version is the one "sh
    // ver" answers, so a version change has to be made here too.
    EXPECT_EQ(value(p, "trelk_build_info", {{"version", "0.3.11"}}), 1);
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"trelk_clients", "gauge"},
             {"trelk_commands_total", "counter"},
             {"trelk_accounting_pass_duration_seconds", "histogram"},
             {"trelk_firewall_lines_failed_total", "counter"},
             {"trelk_log_queue_waits_total", "counter"},
             {"trelk_client_upload_bytes_total", "counter"},
             {"trelk_client_download_bytes_total", "counter"}}) {
        // The families must be declared with their type even while nothing has happened to count,
        // such as failed firewall lines. The null check is fatal because f is dereferenced next.
        const PromFamily* f = p.family(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->type, type) << name;
    }

    wait_pass();  // whatever the first pass saw is behind us
    PromText base = scrape();
    // Baselines for client 7, so the later checks are about growth: 3 packets of 100 bytes add 300
    // up, 2 of 1000 add 2000 down. Client 8 has had no traffic yet and is checked against a plain
    // 70.
    const double up7 = value(base, "trelk_client_upload_bytes_total", client(7, 3));
    const double down7 = value(base, "trelk_client_download_bytes_total", client(7, 3));
    const double passes = value(base, "trelk_accounting_pass_duration_seconds_count");
    EXPECT_GE(passes, 1);

    inject("10.0.0.5", "192.0.2.1", 100, 3);
    inject("192.0.2.1", "10.0.0.5", 1000, 2);
    inject("10.0.0.6", "192.0.2.1", 70);
    wait_pass();
    p = scrape();
    EXPECT_EQ(value(p, "trelk_client_upload_bytes_total", client(7, 3)), up7 + 300);
    EXPECT_EQ(value(p, "trelk_client_download_bytes_total", client(7, 3)), down7 + 2000);
    EXPECT_EQ(value(p, "trelk_client_upload_bytes_total", client(8, 3)), 70);
    EXPECT_GT(value(p, "trelk_accounting_pass_duration_seconds_count"), passes);

    // info hands the totals over and starts new ones; the counters keep growing.
    std::string info = c_.command("info");
    // Upload and download stand next to each other in a client's line of the report.
    EXPECT_NE(info.find("|300|2000|"), std::string::npos) << info;
    inject("10.0.0.5", "192.0.2.1", 5);
    wait_pass();
    PromText after = scrape();
    // The 5 new bytes come on top of the 300 already handed over, giving 305 here, while the next
    // info reports just 5. A counter taken straight from the info totals would fall back to 5.
    EXPECT_EQ(value(after, "trelk_client_upload_bytes_total", client(7, 3)), up7 + 305);
    EXPECT_EQ(value(after, "trelk_client_download_bytes_total", client(7, 3)), down7 + 2000);
    EXPECT_EQ(value(after, "trelk_client_upload_bytes_total", client(8, 3)), 70);
    info = c_.command("info");
    EXPECT_NE(info.find("|5|0|"), std::string::npos) << info;
    // This page was scraped between the two info commands, so it counts one of them.
    EXPECT_EQ(value(after, "trelk_commands_total", {{"command", "info"}, {"result", "ok"}}), 1);
    // No counter of the page went down between the two scrapes.
    for (const PromFamily& f : p.families()) {
        if (f.type != "counter") continue;
        for (const PromSample& s : f.samples) {
            auto now = after.value(s.name, s.labels);
            ASSERT_TRUE(now.has_value()) << s.name;
            EXPECT_GE(*now, s.value) << s.name;
        }
    }

    // A client that leaves takes its series with it.
    ASSERT_EQ(c_.command("del 8 3"), kOk);
    p = scrape();
    EXPECT_FALSE(p.value("trelk_client_upload_bytes_total", client(8, 3)).has_value());
    EXPECT_TRUE(p.value("trelk_client_upload_bytes_total", client(7, 3)).has_value());
    EXPECT_EQ(value(p, "trelk_clients"), 1);
}

TEST_F(Metrics, RefusedFirewallLinesAreCounted) {
    start();
    PromText before = scrape();
    const double failed = value(before, "trelk_firewall_lines_failed_total");
    const double lines = value(before, "trelk_firewall_lines_total");
    auto [rc, out] =
        run(bin_path("trelk-sim") + " --socket " + quote(d_.host_socket()) + " fault refuse IP_FW_ADD 2");
    ASSERT_EQ(rc, 0) << out;
    // The add stops at the first refused line and undoes what it did (all or nothing).
    EXPECT_EQ(c_.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), "-ERR\n#END#\n");
    // The log arrives through a pipe and can lag behind the reply, so the entry is waited for.
    ASSERT_TRUE(d_.wait_log("[ERR] Firewall command failed (status 69)")) << d_.log();
    PromText after = scrape();
    EXPECT_EQ(value(after, "trelk_firewall_lines_failed_total"), failed + 1);
    // The two pipe lines and the refused rule line are followed by those that undo the pipes. The
    // bound is a minimum, so the exact number of undo lines is left open.
    EXPECT_GE(value(after, "trelk_firewall_lines_total"), lines + 4);
}

TEST_F(Metrics, PerClientSeriesOnlyWhenAskedFor) {
    // Overrides the "yes" from SetUp and has to come before start(). Both families must then be
    // absent altogether, not just empty, while the total number of clients stays on the page.
    d_.set("trelk_metrics_clients", "no");
    start();
    ASSERT_EQ(c_.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), kOk);
    PromText p = scrape();
    EXPECT_EQ(p.family("trelk_client_upload_bytes_total"), nullptr);
    EXPECT_EQ(p.family("trelk_client_download_bytes_total"), nullptr);
    EXPECT_EQ(value(p, "trelk_clients"), 1);
}

TEST_F(Metrics, OnlyGetOfMetricsIsServed) {
    start();
    // The status is compared as a prefix of the answer. The rows fix that a query string is
    // ignored, the path must match exactly, and oversized input gets 431 whether or not it looks
    // like HTTP or ever ends its headers. The row with an empty status accepts whatever comes
    // back; it matters for the checks after the loop.
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {std::string("GET /metrics HTTP/1.1\r\nX: ") + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {std::string(9000, 'x'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {std::string(9000, '\0'), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"", ""},  // a connection that says nothing and leaves
    };
    for (const Case& c : cases) {
        std::string r = raw_http(metrics_port_, c.request);
        EXPECT_EQ(r.substr(0, c.status.size()), c.status) << c.request.substr(0, 60) << "\n"
                                                          << r.substr(0, 200);
        if (c.request.rfind("HEAD", 0) == 0)
            EXPECT_EQ(r.find("\r\n\r\n") + 4, r.size()) << "a HEAD has no body";
        // raw_http() reads until the server closes, so the announced close is also what ends each
        // exchange.
        if (!c.status.empty()) EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    }
    // curl's view of the same, and the daemon still serving its control port.
    auto [rc, code] = run("curl -s -o /dev/null -w '%{http_code}' " + url("/nothing"));
    EXPECT_EQ(code, "404");
    EXPECT_EQ(c_.command("ping"), "+OK\npong\n#END#\n");
}

// Connections that never finish their request do not keep a scrape out.
TEST_F(Metrics, SilentConnectionsDoNotBlockAScrape) {
    start();
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(metrics_port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Eight bytes, an unfinished request line. The sockets stay open until the scrape is over,
        // and curl's limit of 10 seconds turns a blocked server into a failure.
        send(s, "GET /met", 8, MSG_NOSIGNAL);
        idle.push_back(s);
    }
    PromText p = scrape();
    EXPECT_TRUE(p.family("trelk_clients") != nullptr);
    for (int s : idle) close(s);
}

TEST_F(Metrics, AReloadMovesTheEndpoint) {
    start();
    EXPECT_FALSE(scrape().families().empty());
    const int old_port = metrics_port_;
    metrics_port_ = free_port();
    d_.set("trelk_metrics", "127.0.0.1:" + std::to_string(metrics_port_));
    ASSERT_TRUE(d_.write_config());
    // Noted before the signal, so a quick reload can't log its entries ahead of the search start,
    // and entries from startup don't match.
    size_t from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("[DEBUG] Settings:", kWait, from));
    EXPECT_TRUE(d_.wait_log("Unlocking user table", kWait, from));
    PromText p = scrape();
    EXPECT_TRUE(p.family("trelk_clients") != nullptr);
    auto [rc, out] = run("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(old_port) + "/metrics");
    // curl would exit 0 even on an error page, so a non-zero status means no HTTP answer came from
    // the old port.
    EXPECT_NE(rc, 0) << "the old endpoint still answers";
    // Switched off by a reload.
    d_.set("trelk_metrics", "");
    ASSERT_TRUE(d_.write_config());
    from = d_.log_size();
    d_.hup();
    ASSERT_TRUE(d_.wait_log("[DEBUG] Settings:", kWait, from));
    auto [rc2, out2] = run("curl -s --max-time 5 " + url());
    // An empty setting means no endpoint. TearDown then checks that the daemon itself is still
    // running.
    EXPECT_NE(rc2, 0);
}

TEST_F(Metrics, AnEndpointThatCannotBeBoundIsAnError) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(metrics_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is taken before the daemon starts and held until the end. The daemon must log the
    // failed bind and carry on, so start() still succeeds and the control port answers.
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    start();
    EXPECT_TRUE(d_.wait_log("[ERR] Can't serve metrics on 127.0.0.1:" + std::to_string(metrics_port_) + ": " +
                            strerror(EADDRINUSE) + ".\n"))
        << d_.log();
    EXPECT_EQ(c_.command("ping"), "+OK\npong\n#END#\n");
    close(busy);
}

// The port must be 1 to 65535, so 0 and 65536 are refused, as are host names, a missing part and
// IPv6. The empty value passes because it switches the endpoint off.
TEST(MetricsSetting, OnlyAnAddressAndPortIsAccepted) {
    struct Case {
        const char* value;
        int status;
    } cases[] = {{"127.0.0.1:9877", 0},  {"0.0.0.0:1", 0}, {"", 0},
                 {"localhost:9877", 1},  {"127.0.0.1", 1}, {"127.0.0.1:0", 1},
                 {"127.0.0.1:65536", 1}, {":9877", 1},     {"127.0.0.1:98x7", 1},
                 {"[::1]:9877", 1}};
    for (const Case& c : cases) {
        Daemon d;
        d.set("trelk_metrics", c.value);
        ASSERT_TRUE(d.write_config());
        // With -t the daemon exits by itself, and its exit status is the verdict: 0 for accepted,
        // 1 for refused.
        d.set_args({"-t", "-f", d.conf_path()});
        ASSERT_TRUE(d.start(false));
        EXPECT_EQ(d.wait_exit(), c.status) << c.value << "\n" << d.log();
        if (c.status != 0) EXPECT_TRUE(d.wait_log("refused for trelk_metrics")) << d.log();
    }
}

// The parser the tests above read the page with refuses what a scraper would.
TEST(PromTextParser, RefusesMalformedText) {
    const std::string ok = "# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"1\"} 3\n";
    PromText p;
    // The good text goes first and shares its header lines with most of the bad ones, so their
    // refusal is down to the defect and not to the header.
    ASSERT_TRUE(p.parse(ok)) << p.error();
    EXPECT_EQ(p.value("a_total", {{"x", "1"}}), 3);
    // Of the histograms, the first has buckets that fall from 2 to 1 though they are cumulative,
    // and the last has a +Inf bucket of 2 against a count of 1.
    const std::string bad[] = {
        "# HELP a_total A.\n# TYPE a_total counter\na_total 3",               // no final newline
        "a_total 3\n",                                                        // no HELP/TYPE
        "# HELP a_total A.\n# TYPE a_total counter\nb_total 3\n",             // outside its family
        "# HELP a_total A.\n# TYPE a_total counter\na_total 3\na_total 4\n",  // twice
        "# HELP a_total A.\n# TYPE a_total counter\na_total{x=1} 3\n",        // unquoted
        "# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"\\q\"} 3\n",  // bad escape
        "# HELP a_total A.\n# TYPE a_total counter\na_total three\n",         // not a number
        "# HELP a_total A.\n# TYPE a_total counter\na_total -1\n",            // counter below 0
        "# HELP a_total A.\n# TYPE a_total countr\na_total 1\n",              // bad type
        "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count "
        "1\n",
        "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // no +Inf
        "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",
        "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n# HELP b B.\n# TYPE b gauge\nb 1\n"
        "# HELP a_total A.\n",                                       // a family split in two
        "# HELP a_total A.\n# TYPE a_total counter\n\na_total 1\n",  // empty line
    };
    for (const std::string& t : bad) EXPECT_FALSE(p.parse(t)) << t;
}

}  // namespace
