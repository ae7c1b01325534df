// trelkctl's settings: the settings file read line by line with its mistakes named, the
// environment's names, and the values each setting takes.
#include "tools/trelkctl/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace trelk;

namespace {

TEST(SettingsFile, NamesAndValuesWithTheirLines) {
    std::map<std::string, trelkctl::Given> out;
    std::string err;
    ASSERT_TRUE(trelkctl::read_settings_text("# trelkctl\n\nhost = 192.0.2.1\nport = \"9877\"  # the port\n"
                                             "  tls=yes\ntls_cafile = \"/etc/trelk/ca.pem\"\nhost = 192.0.2.2\n"
                                             "timeout = 2 # seconds\n",
                                             "f.conf", &out, &err))
        << err;
    // Six assignments give five entries because host appears twice. The size is asserted first,
    // since operator[] below would quietly add an empty entry for a missing name.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out["host"].value, "192.0.2.1");  // the first one given counts
    EXPECT_EQ(out["host"].source, "f.conf:3");
    EXPECT_EQ(out["port"].value, "9877");
    EXPECT_EQ(out["port"].source, "f.conf:4");
    EXPECT_EQ(out["tls"].value, "yes");
    EXPECT_EQ(out["tls_cafile"].value, "/etc/trelk/ca.pem");
    EXPECT_EQ(out["timeout"].value, "2");
}

TEST(SettingsFile, EachMistakeIsNamedWithItsLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"host 127.0.0.1\n", "f.conf:1: not a setting (name = value): host 127.0.0.1"},
        {"# c\nhots = x\n", "f.conf:2: unknown setting hots"},
        {"port = 1\ncafile = x\n", "f.conf:2: unknown setting cafile"},
        {"host = \"127.0.0.1\n", "f.conf:1: the value of host has no closing double quote"},
        {"host = \"a\" b\n", "f.conf:1: the value of host has no closing double quote"},
    };
    for (const auto& [text, why] : cases) {
        // A fresh map and error string for each case keep one case's message from satisfying the
        // next.
        std::map<std::string, trelkctl::Given> out;
        std::string err;
        EXPECT_FALSE(trelkctl::read_settings_text(text, "f.conf", &out, &err)) << text;
        EXPECT_EQ(err, why) << text;
    }
}

TEST(SettingsEnvironment, TrelkAndTheNameInUpperCase) {
    const std::map<std::string, std::string> env = {
        {"TRELK_HOST", "192.0.2.9"}, {"TRELK_TLS", "yes"}, {"TRELK_TLS_CAFILE", "/ca.pem"},
        {"TRELK_TLS_CERT", "/fe.crt"}, {"TRELK_TLS_KEY", "/fe.key"}, {"TRELK_TLS_INSECURE", "no"},
        {"TRELK_PORT", "1"}, {"TRELK_TIMEOUT", "0"}, {"TRELK_OTHER", "x"}, {"HOST", "y"}};
    // The lookup answers null for a name that is not set. The pointers it returns stay valid
    // because env outlives the call and is never changed.
    auto out = trelkctl::environment_settings([&](const char* n) -> const char* {
        auto it = env.find(n);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    // Ten variables go in and eight settings come out: TRELK_OTHER names no setting, and HOST
    // lacks the prefix.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out["host"].value, "192.0.2.9");
    EXPECT_EQ(out["host"].source, "TRELK_HOST");
    EXPECT_EQ(out["tls_cafile"].source, "TRELK_TLS_CAFILE");
    EXPECT_EQ(out["tls_insecure"].value, "no");
    EXPECT_EQ(out["timeout"].value, "0");
}

TEST(SettingsValues, TimeoutPortAndSwitches) {
    // Seconds become milliseconds. 0.0001 s is a tenth of a millisecond and comes out as 1, not 0,
    // because 0 means waiting without end.
    const std::pair<const char*, long long> timeouts[] = {
        {"10", 10000}, {"0", 0}, {"0.5", 500}, {"2.25", 2250}, {".5", 500}, {"0.0001", 1}, {"0.000", 0}};
    for (const auto& [text, ms] : timeouts) {
        auto t = trelkctl::parse_timeout(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(t->count(), ms) << text;
    }
    for (const char* bad : {"", "abc", "-1", "+1", "1s", " 1", "1e3", "nan", "inf", "1,5", "99999999999"})
        EXPECT_FALSE(trelkctl::parse_timeout(bad)) << bad;
    EXPECT_EQ(trelkctl::parse_port("9876"), 9876);
    EXPECT_EQ(trelkctl::parse_port("65535"), 65535);
    for (const char* bad : {"0", "65536", "-1", "98x", "", " 1"}) EXPECT_FALSE(trelkctl::parse_port(bad)) << bad;
    for (const char* on : {"yes", "YES", "true", "on", "1"}) EXPECT_EQ(trelkctl::parse_switch(on), true) << on;
    for (const char* off : {"no", "false", "Off", "0"}) EXPECT_EQ(trelkctl::parse_switch(off), false) << off;
    // This checks that no value is returned at all, unlike the words for off above, which return a
    // value that is false.
    EXPECT_FALSE(trelkctl::parse_switch("y"));
    EXPECT_EQ(trelkctl::expected_of("timeout"), "a number of seconds, 0 or more (e.g. 2 or 0.5; 0 waits without end)");
}

}  // namespace
