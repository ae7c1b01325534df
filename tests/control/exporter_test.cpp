// The metrics endpoint's reading of what a peer and an operator hand it: the request head, the
// basic authentication against bcrypt hashes, and the web configuration file.
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/exporter.h"

using namespace trelk;

namespace {

// A bcrypt hash of password made here by the C library (cost 4, the cheapest).
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
    // With null random bytes the library draws its own, so two calls with the same password give
    // different hashes. A test that compares hashes must keep the string it was given.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt), nullptr);
    // make_unique zeroes the work area, and h points into it. The return statement copies the hash
    // into a string before data is freed; handing out h itself would dangle.
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    EXPECT_NE(h, nullptr);
    // A std::string must not be built from a null pointer, so a failed hash becomes an empty one;
    // the expectation above has already failed the test.
    return h != nullptr ? h : "";
}

// Builds an Authorization value by base64: three bytes are packed into 24 bits and written as four
// 6-bit digits. For "u:p" the bytes 75 3A 70 (hex) split into 29, 19, 41 and 48, which gives
// "dTpw".
std::string basic(const std::string& user_colon_password) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const std::string& s = user_colon_password;
    for (size_t i = 0; i < s.size(); i += 3) {
        // The cast through uint8_t matters where char is signed: a byte above 127 would otherwise
        // spread its sign bits over the rest of v.
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
        if (i + 2 < s.size()) v |= uint32_t(uint8_t(s[i + 2]));
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        // A short last group is padded: one byte left gives two digits and "==", two bytes give
        // three digits and "=". The 17 bytes of "prometheus:s3cret" leave two over, hence a single
        // "=".
        out += i + 1 < s.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? digits[v & 63] : '=';
    }
    // The prefix is six characters long, which is why the authentication cases use substr(6) to
    // get the bare credentials.
    return "Basic " + out;
}

}  // namespace

TEST(ExporterRequest, HeadsAreReadAsWrittenAndNothingElse) {
    // The size cases pin the limit from both sides: EXPORTER_REQUEST_MAX bytes with no blank line
    // are TooLarge, one byte fewer is still Incomplete. The case with a NUL passes its length, 33,
    // because a plain literal would end at the NUL and test something else.
    struct Case {
        std::string in;
        HeadStatus status;
        std::string method, path, authorization;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::Whole, "GET", "/metrics", ""},
        {"GET /metrics?x=1 HTTP/1.0\n\n", HeadStatus::Whole, "GET", "/metrics", ""},
        {"HEAD /metrics HTTP/1.1\r\nauthorization:  Basic dTpw \r\n\r\n", HeadStatus::Whole, "HEAD", "/metrics",
         "Basic dTpw"},
        {"GET /metrics HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n", HeadStatus::Whole, "GET", "/metrics", ""},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadStatus::Incomplete, "", "", ""},
        {"", HeadStatus::Incomplete, "", "", ""},
        {"garbage\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {"\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {" /metrics HTTP/1.1\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {"GET /metrics FTP/1.1\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {"GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {"GET /metrics HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {"GET /metrics HTTP/1.1\r\nBad Name: a\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {"GET /metrics HTTP/1.1\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n", HeadStatus::Bad, "", "", ""},
        {std::string("GET /metrics HTTP/1.1\r\nX: a\0b\r\n\r\n", 33), HeadStatus::Bad, "", "", ""},
        {std::string(EXPORTER_REQUEST_MAX, 'x'), HeadStatus::TooLarge, "", "", ""},
        {std::string(EXPORTER_REQUEST_MAX - 1, 'x'), HeadStatus::Incomplete, "", "", ""},
        {"GET / HTTP/1.1\r\nX: " + std::string(EXPORTER_REQUEST_MAX, 'a') + "\r\n\r\n", HeadStatus::TooLarge, "", "",
         ""},
    };
    for (const Case& c : cases) {
        // Some inputs are as long as the request limit, so a failure shows just their first 60
        // characters.
        SCOPED_TRACE(c.in.substr(0, 60));
        HttpRequest r;
        EXPECT_EQ(parse_request_head(c.in, &r), c.status);
        // The parsed fields are compared for a Whole head alone; the empty strings in the other
        // cases are fillers, not expectations.
        if (c.status != HeadStatus::Whole) continue;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.authorization, c.authorization);
    }
}

TEST(ExporterAuth, OnlyAUsersOwnPasswordGetsIn) {
    WebConfig web;
    // The two users carry different bcrypt prefixes, so both spellings have to verify. The second
    // password contains a colon, which a split at the last colon would get wrong.
    web.users = {{"prometheus", bcrypt("s3cret")}, {"grafana", bcrypt("other:pass", "$2y$")}};
    // The credentials with an embedded NUL are 19 bytes long. crypt takes a C string, so a
    // password passed on unexamined would be cut to "s3cret" and match; it must be refused.
    struct Case {
        std::string authorization;
        bool admitted;
    } cases[] = {
        {basic("prometheus:s3cret"), true},
        {"basic  " + basic("prometheus:s3cret").substr(6), true},
        {basic("grafana:other:pass"), true},  // the password is all after the first colon
        {basic("prometheus:S3cret"), false},
        {basic("prometheus:s3cret "), false},
        {basic("prometheus:"), false},
        {basic("grafana:s3cret"), false},
        {basic("nobody:s3cret"), false},
        {basic("prometheus"), false},
        {basic(std::string("prometheus:s3cret\0x", 19)), false},
        {"", false},
        {"Bearer " + basic("prometheus:s3cret").substr(6), false},
        {"Basic", false},
        {"Basic !!!!", false},
        {"Basic cHJvbWV0aGV1czpzM2NyZXQ", false},  // the padding left out
        {"Basic cHJvbWV0aGV1czpzM2NyZXQ==", false},
        // Found by the fuzz target: a last digit with bits the padding drops ("R" for "Q")
        // spells the same bytes a second way.
        {"Basic cHJvbWV0aGV1czpzM2NyZXR=", false},
        {"Basic cHJvbWV0aGV1czpzM2NyZXQ=", true},
        {basic("grafana:other:pas"), false},
        {"Basic Z3JhZmFuYTpvdGhlcjpwYXNz", true},  // the same, no padding needed
    };
    for (const Case& c : cases) EXPECT_EQ(basic_auth_admits(web, c.authorization), c.admitted) << c.authorization;
    // The same empty header is refused in the table above, where users are configured; an empty
    // user list is what turns authentication off.
    EXPECT_TRUE(basic_auth_admits(WebConfig{}, "")) << "no users: everyone";
}

TEST(ExporterAuth, TheResponseFollowsTheVerdict) {
    WebConfig web;
    web.users = {{"prometheus", bcrypt("s3cret")}};
    auto page = [] { return std::string("the page\n"); };
    // Without valid credentials /other gets 401, just like /metrics, and becomes 404 once the user
    // is verified: authentication is decided before the path. A malformed head is answered 400
    // before either.
    struct Case {
        std::string request;
        std::string status_line;
        bool body;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n", false},
        {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n", false},
        {"GET /metrics HTTP/1.1\r\nAuthorization: " + basic("prometheus:wrong") + "\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n", false},
        {"GET /metrics HTTP/1.1\r\nAuthorization: " + basic("prometheus:s3cret") + "\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         true},
        {"GET /other HTTP/1.1\r\nAuthorization: " + basic("prometheus:s3cret") + "\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n", false},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        HeadStatus st = parse_request_head(c.request, &r);
        // No verdict callback is passed here, so the answer rests on web and the request's own
        // header; the gate test below supplies the callback.
        std::string out = exporter_response(st, r, web, page);
        EXPECT_EQ(out.substr(0, c.status_line.size()), c.status_line) << c.request;
        EXPECT_EQ(out.find("the page\n") != std::string::npos, c.body) << c.request;
        // Both sides are booleans, so the challenge header must be present with a 401 and absent
        // from every other answer.
        EXPECT_EQ(out.find("WWW-Authenticate: Basic realm=\"trelk\"") != std::string::npos,
                  c.status_line.find("401") != std::string::npos)
            << c.request;
    }
}

TEST(ExporterWebConfig, TheExportersFormIsRead) {
    // Each hash is made once and kept, since hashing again would use a new salt and could not
    // equal what was parsed.
    const std::string h1 = bcrypt("a"), h2 = bcrypt("b", "$2y$");
    WebConfig w;
    std::string why;
    ASSERT_TRUE(parse_web_config("# the endpoint's TLS and users\n"
                                 "tls_server_config:\n"
                                 "  cert_file: metrics.crt\n"
                                 "  key_file: \"/etc/trelk/metrics.key\"   # absolute\n"
                                 "\n"
                                 "basic_auth_users:\n"
                                 "  prometheus: " +
                                     h1 + "\n    grafana: '" + h2 + "'\n",
                                 "/etc/trelk", &w, &why))
        << why;
    // The relative name is joined to the directory passed in. The absolute one below stays as it
    // is, without its quotes and trailing comment.
    EXPECT_EQ(w.cert_file, "/etc/trelk/metrics.crt");
    EXPECT_EQ(w.key_file, "/etc/trelk/metrics.key");
    // An assertion rather than an expectation, because the lines below index the vector.
    ASSERT_EQ(w.users.size(), 2u);
    EXPECT_EQ(w.users[0], std::make_pair(std::string("prometheus"), h1));
    EXPECT_EQ(w.users[1], std::make_pair(std::string("grafana"), h2));

    // w still holds the first file's settings, so this also checks that a parse replaces the old
    // contents: the certificate path must be gone, and after the empty text below the users too.
    ASSERT_TRUE(parse_web_config("---\nbasic_auth_users:\n  u: " + h1 + "\n", ".", &w, &why)) << why;
    EXPECT_TRUE(w.cert_file.empty());
    ASSERT_TRUE(parse_web_config("", ".", &w, &why)) << why;
    EXPECT_EQ(w, WebConfig{});
}

TEST(ExporterWebConfig, WhatItWouldNotDoIsRefusedWithItsLine) {
    const std::string h = bcrypt("a");
    // Messages are compared whole, with lines counted from 1. A repeated user is reported where it
    // appears the second time; a missing half of the certificate pair belongs to no single line
    // and carries no number.
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {"tls_server_config:\n  cert_file: a.crt\n", "tls_server_config needs both cert_file and key_file"},
        {"tls_server_config:\n  key_file: a.key\n", "tls_server_config needs both cert_file and key_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
         "line 4: tls_server_config: client_ca_file is not understood (only cert_file and key_file)"},
        {"http_server_config:\n  http2: false\n",
         "line 1: http_server_config is not understood (only tls_server_config and basic_auth_users)"},
        {"basic_auth_users:\n  u: plaintext\n", "line 2: the password of u is not a bcrypt hash ($2y$...)"},
        {"basic_auth_users:\n  u: $1$abc$def\n", "line 2: the password of u is not a bcrypt hash ($2y$...)"},
        {"basic_auth_users:\n  u: " + h + "\n  u: " + h + "\n", "line 3: user u is named twice"},
        {"basic_auth_users:\n  u:\n", "line 2: u has no value"},
        {"  u: " + h + "\n", "line 1: an indented line outside a section"},
        {"basic_auth_users: u\n", "line 1: basic_auth_users takes its settings on the lines below it"},
        {"basic_auth_users:\n  just words\n", "line 2: not of the form key: value"},
        {"basic_auth_users:\n  u: '" + h + "\n", "line 2: the value of u is not one value"},
    };
    for (const Case& c : cases) {
        WebConfig w;
        std::string why;
        EXPECT_FALSE(parse_web_config(c.text, ".", &w, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// Wrong passwords in a stream are hashed only while the last second's hashing stays within
// AUTH_HASH_MS_PER_SECOND, the rest answered TooMany unhashed; a credential that verified gets
// in without the hash, however busy the gate; a reset forgets it. The gate's clock here moves
// 100 ms with every reading taken across a hash, and as the test says between them.
TEST(ExporterAuth, TheGateHashesForABoundedTimeAndRemembersWhoGotIn) {
    WebConfig web;
    web.users = {{"prometheus", bcrypt("s3cret")}};
    const std::string good = basic("prometheus:s3cret"), bad = basic("prometheus:guess");
    int64_t now = 1000;
    bool after = false;  // every second reading is the one after a hash
    // A check that hashes reads the clock twice, before and after, and sees 100 ms pass. A check
    // answered TooMany takes just the first reading and leaves after set, so the test clears it
    // before the next hash.
    AuthGate gate([&] {
        if (after) now += 100;
        after = !after;
        return now;
    });
    // 250 ms of hashing a second, 100 ms a hash: the third hash overdraws, the fourth waits.
    EXPECT_EQ(gate.check(web, good), AuthVerdict::Admitted);
    // A hash may start while any budget is left, even if it costs more: 250 falls to 150, 50 and
    // then -50 ms, and the next check is turned away.
    EXPECT_EQ(gate.check(web, bad), AuthVerdict::Refused);
    EXPECT_EQ(gate.check(web, bad), AuthVerdict::Refused);
    EXPECT_EQ(gate.check(web, bad), AuthVerdict::TooMany);
    after = false;
    // A password not tried before is turned away as well: the budget is shared, not kept per
    // credential.
    EXPECT_EQ(gate.check(web, basic("prometheus:other")), AuthVerdict::TooMany);
    after = false;
    EXPECT_EQ(gate.check(web, good), AuthVerdict::Admitted) << "remembered, so not hashed";
    // Half a second gives 125 ms back: one hash, and the budget is overdrawn again.
    now += 500;
    EXPECT_EQ(gate.check(web, bad), AuthVerdict::Refused);
    EXPECT_EQ(gate.check(web, bad), AuthVerdict::TooMany);
    after = false;
    // A long pause refills the budget, no more than it holds.
    now += 60000;
    // A minute at 250 ms a second would earn 15000 ms; that the fourth check is TooMany again
    // shows the refill stops at 250.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.check(web, bad), AuthVerdict::Refused);
    EXPECT_EQ(gate.check(web, bad), AuthVerdict::TooMany);
    after = false;
    // Reset (a new web configuration): the good one is hashed again, and with its user gone it
    // is refused.
    gate.reset();
    WebConfig other;
    // The same password under another name: a gate that still remembered the credential, or
    // matched the password without its user, would admit it. The clock has not moved since the
    // last TooMany, yet the answer expected is Refused.
    other.users = {{"grafana", bcrypt("s3cret")}};
    EXPECT_EQ(gate.check(other, good), AuthVerdict::Refused);
    EXPECT_EQ(gate.check(WebConfig{}, ""), AuthVerdict::Admitted) << "no users: everyone";

    // The response to each verdict.
    HttpRequest r;
    // This request carries no credentials, so the 200 below can come from the callback's verdict
    // alone.
    ASSERT_EQ(parse_request_head("GET /metrics HTTP/1.1\r\n\r\n", &r), HeadStatus::Whole);
    auto page = [] { return std::string("the page\n"); };
    const std::pair<AuthVerdict, std::string> verdicts[] = {
        {AuthVerdict::Admitted, "HTTP/1.1 200 OK\r\n"},
        {AuthVerdict::Refused, "HTTP/1.1 401 Unauthorized\r\n"},
        {AuthVerdict::TooMany, "HTTP/1.1 429 Too Many Requests\r\n"},
    };
    for (const auto& [v, status] : verdicts) {
        // The callback ignores the header it is given and returns the verdict under test, which
        // needs neither hashing nor a clock.
        std::string out = exporter_response(HeadStatus::Whole, r, web, page, [&](const std::string&) { return v; });
        EXPECT_EQ(out.substr(0, status.size()), status);
    }
}
