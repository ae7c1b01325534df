// Settings: reading the file into pairs and applying the pairs to a settings value.
#include "core/conf.h"
#include "core/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/trelk_test.h"

using namespace trelk;

namespace {

// No system logger here: keep the entries off the console.
const bool quiet_log = (log_set_syslog(false), true);

class Conf : public ::testing::Test {
protected:
    int read(const std::string& text) {
        trelk::test::write_file(path_, text);
        return conf_read(path_.c_str(), &s_, start_, &pairs_);
    }
    // The value the readings apply to, starting at the defaults, and the pairs of the last one.
    Settings s_;
    confArray pairs_;
    StartSettings start_ = StartSettings::Open;
    trelk::test::TempDir dir_;
    std::string path_ = dir_.file("trelk.conf");
};

TEST_F(Conf, DocumentedDefaults) {
    EXPECT_EQ(s_.cfgServerPort, 9876);
    EXPECT_EQ(s_.cfgMaxUsers, 64);
    EXPECT_EQ(s_.cfgRunMode, 1);
    EXPECT_EQ(s_.cfgSecureMode, 0);
    EXPECT_EQ(s_.cfgAggregationType, 1);
    EXPECT_EQ(s_.cfgStaticArp, 0);
    EXPECT_EQ(s_.cfgFwQueueStart, 1000);
    EXPECT_EQ(s_.cfgFwQueuePipeStart, 1000);
    EXPECT_EQ(s_.cfgFwStart, 100);
    EXPECT_EQ(s_.cfgFwRuleset, 2);
    EXPECT_STREQ(s_.cfgPidfile.c_str(), "/var/run/trelk.pid");
    EXPECT_STREQ(s_.cfgCert.c_str(), "/mnt/flashcard/trelk.crt");
    EXPECT_STREQ(s_.cfgKey.c_str(), "/mnt/flashcard/trelk.key");
    EXPECT_STREQ(s_.cfgCafile.c_str(), "");
    EXPECT_STREQ(s_.cfgFwScript.c_str(), "/usr/local/etc/rc.d/10.firewall.sh");
    EXPECT_STREQ(s_.cfgListen.c_str(), "0.0.0.0");
    EXPECT_STREQ(s_.cfgAllow.c_str(), "");
    EXPECT_STREQ(s_.cfgPlatform.c_str(), "sim");
    EXPECT_STREQ(s_.cfgInterfaces.c_str(), "");
    EXPECT_TRUE(s_.interfaces().empty());
    EXPECT_EQ(s_.cfgAccountPeriod, 30);
    EXPECT_EQ(s_.cfgLogStderr, 0);
    EXPECT_EQ(s_.cfgSessionTimeout, 900);
    EXPECT_EQ(s_.cfgMaxSessions, 1024);
    EXPECT_STREQ(CONF_DEFAULT_FILE, "/etc/trelk/trelk.conf");  // the file the package installs
}

struct PortCase {
    const char* text;
    int port;
};

TEST_F(Conf, PortLines) {
    const PortCase cases[] = {
        {"trelk_port = 9999\n", 9876},
        {"trelk_port = \"9999\"\n", 9999},
        {"trelk_port=\"9999\"", 9999},  // no final newline
        {" \t trelk_port \t=\t \"9999\" \t\n", 9999},
        {"#trelk_port = \"9999\"\n", 9876},
        {"//trelk_port = \"9999\"\n", 9876},
        {" #trelk_port = \"9999\"\n", 9876},
        {" //trelk_port = \"9999\"\n", 9876},
        {"TRELK_PORT = \"9999\"\n", 9876},
        {"trelk_port = \"0\"\n", 9876},
        {"trelk_port = \"-5\"\n", 9876},
        {"trelk_port = \"abc\"\n", 9876},
        {"trelk_port = \"\"\n", 9876},
        {"trelk_port = \"12abc\"\n", 12},
        {"trelk_port = \"  42\"\n", 42},
        {"trelk_port = \"+43\"\n", 43},
        {"trelk_port = \"9999\" x\n", 9999},
        {"trelk_port = \"9999\ntrelk_port = \"1\"\n", 1},
        {"trelk_port = \"99\"9\"\n", 9876},
        {"trelk_port \"9999\" =\n", 9876},  // the first quote before the first "="
        {"trelk_port = \"1\"\ntrelk_port = \"2\"\n", 1},
        {"trelk_port = \"99999999999\"\n", 9876},  // does not fit an int: refused, not wrapped
        {"trelk_port = \"70000\"\n", 9876},        // beyond 16 bits: refused, never bound as its low bits
    };
    for (const PortCase& c : cases) {
        s_.cfgServerPort = 9876;
        EXPECT_EQ(read(c.text), 1);
        EXPECT_EQ(s_.cfgServerPort, c.port) << c.text;
    }
}

TEST_F(Conf, ValuePartOddities) {
    // A "#" comment after the closing quote goes, a quote in it too; the value is what stood
    // between the quotes.
    read("trelk_secure = \"yes\" #c\n");
    EXPECT_STREQ(get_conf_value(pairs_, "trelk_secure"), "yes");
    EXPECT_EQ(s_.cfgSecureMode, 1);
    read("trelk_pidfile = \"/run/x.pid\" # pid file\n");
    EXPECT_STREQ(s_.cfgPidfile.c_str(), "/run/x.pid");
    read("trelk_cert = \"/c.pem\"\t# the \"new\" one\n");
    EXPECT_STREQ(s_.cfgCert.c_str(), "/c.pem");
    read("trelk_key = \"/k#1.pem\" #\n");  // a "#" between the quotes is part of the value
    EXPECT_STREQ(s_.cfgKey.c_str(), "/k#1.pem");
    // Other text after the closing quote keeps the quote and loses its last character.
    read("trelk_port = \"9999\" x\n");
    EXPECT_STREQ(get_conf_value(pairs_, "trelk_port"), "9999\" ");
    read("a = \"one\" \"two\"\n");  // four quotes
    EXPECT_EQ(get_conf_value(pairs_, "a"), nullptr);
    read("a = x\"y\"z\n");
    EXPECT_STREQ(get_conf_value(pairs_, "a"), "\"y\"");
    read("name with blanks = \"v = w\"\n");
    EXPECT_STREQ(get_conf_value(pairs_, "name with blanks"), "v = w");
}

struct WordCase {
    const char* key;
    const char* word;
    int Settings::*global;
    int start;
    int expect;
};

TEST_F(Conf, WordKeys) {
    const WordCase cases[] = {
        {"trelk_mode", "daemon", &Settings::cfgRunMode, 2, 1},
        {"trelk_mode", "DAEMON", &Settings::cfgRunMode, 2, 1},
        {"trelk_mode", "ttys", &Settings::cfgRunMode, 1, 2},
        {"trelk_mode", "TtYs", &Settings::cfgRunMode, 1, 2},
        {"trelk_mode", "tty", &Settings::cfgRunMode, 1, 1},
        {"trelk_mode", "", &Settings::cfgRunMode, 2, 2},
        {"trelk_secure", "yes", &Settings::cfgSecureMode, 0, 1},
        {"trelk_secure", "NO", &Settings::cfgSecureMode, 1, 0},
        {"trelk_secure", "1", &Settings::cfgSecureMode, 0, 0},
        {"trelk_aggregation", "ap", &Settings::cfgAggregationType, 1, 2},
        {"trelk_aggregation", "Router", &Settings::cfgAggregationType, 2, 1},
        {"trelk_aggregation", "bridge", &Settings::cfgAggregationType, 2, 2},
        {"trelk_staticarp", "yes", &Settings::cfgStaticArp, 0, 1},
        {"trelk_staticarp", "no", &Settings::cfgStaticArp, 1, 0},
        {"trelk_logstderr", "yes", &Settings::cfgLogStderr, 0, 1},
        {"trelk_logstderr", "maybe", &Settings::cfgLogStderr, 0, 0},
    };
    for (const WordCase& c : cases) {
        s_.*c.global = c.start;
        read(std::string(c.key) + " = \"" + c.word + "\"\n");
        EXPECT_EQ(s_.*c.global, c.expect) << c.key << "=" << c.word;
    }
    s_.cfgLogStderr = 0;
    conf_use(confArray{}, &s_);  // leave stderr logging off for the other tests
}

TEST_F(Conf, IntegerKeys) {
    read(
        "trelk_maxusers = \"10\"\ntrelk_firstqueue = \"2000\"\ntrelk_firstpipe = \"3000\"\n"
        "trelk_firstrule = \"500\"\ntrelk_account_period = \"1\"\n");
    EXPECT_EQ(s_.cfgMaxUsers, 10);
    EXPECT_EQ(s_.cfgFwQueueStart, 2000);
    EXPECT_EQ(s_.cfgFwQueuePipeStart, 3000);
    EXPECT_EQ(s_.cfgFwStart, 500);
    EXPECT_EQ(s_.cfgAccountPeriod, 1);
    read("trelk_maxusers = \"0\"\ntrelk_firstrule = \"-1\"\ntrelk_account_period = \"x\"\n");
    EXPECT_EQ(s_.cfgMaxUsers, 10);
    EXPECT_EQ(s_.cfgFwStart, 500);
    EXPECT_EQ(s_.cfgAccountPeriod, 1);
}

// trelk_session_timeout takes 0 (no limit) as written, and nothing that merely reads as 0;
// trelk_maxsessions must be above 0.
TEST_F(Conf, SessionLimits) {
    struct Case {
        const char* text;
        int timeout;
        int cap;
    };
    const Case cases[] = {
        {"trelk_session_timeout = \"60\"\ntrelk_maxsessions = \"8\"\n", 60, 8},
        {"trelk_session_timeout = \"0\"\n", 0, 8},
        {"trelk_session_timeout = \"00\"\n", 0, 8},
        {"trelk_session_timeout = \"120\"\n", 120, 8},
        {"trelk_session_timeout = \"x\"\ntrelk_maxsessions = \"0\"\n", 120, 8},
        {"trelk_session_timeout = \"-5\"\ntrelk_maxsessions = \"-1\"\n", 120, 8},
        {"trelk_maxsessions = \"x\"\n", 120, 8},
        {"trelk_maxsessions = \"2\"\n", 120, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        read(c.text);
        EXPECT_EQ(s_.cfgSessionTimeout, c.timeout);
        EXPECT_EQ(s_.cfgMaxSessions, c.cap);
    }
}

TEST_F(Conf, SecureAloneLeavesOthers) {
    read("trelk_secure = \"yes\"\n");
    EXPECT_EQ(s_.cfgSecureMode, 1);
    EXPECT_EQ(s_.cfgAggregationType, 1);
    EXPECT_EQ(s_.cfgStaticArp, 0);
}

TEST_F(Conf, TextKeys) {
    read(
        "trelk_pidfile = \"/tmp/x.pid\"\ntrelk_cert = \"/c\"\ntrelk_key = \"/k\"\ntrelk_cafile = \"/ca\"\n"
        "trelk_fwscript = \"/fw\"\ntrelk_listen = \"127.0.0.1\"\ntrelk_platform = \"sim:/tmp/h\"\n"
        "trelk_allow = \"10.0.0.0/8\"\n");
    EXPECT_STREQ(s_.cfgPidfile.c_str(), "/tmp/x.pid");
    EXPECT_STREQ(s_.cfgCert.c_str(), "/c");
    EXPECT_STREQ(s_.cfgKey.c_str(), "/k");
    EXPECT_STREQ(s_.cfgCafile.c_str(), "/ca");
    EXPECT_STREQ(s_.cfgFwScript.c_str(), "/fw");
    EXPECT_STREQ(s_.cfgListen.c_str(), "127.0.0.1");
    EXPECT_STREQ(s_.cfgPlatform.c_str(), "sim:/tmp/h");
    EXPECT_STREQ(s_.cfgAllow.c_str(), "10.0.0.0/8");
    // Empty switches the optional features off; the paths never become empty.
    read("trelk_cafile = \"\"\ntrelk_allow = \"\"\ntrelk_pidfile = \"\"\ntrelk_listen = \"\"\n");
    EXPECT_STREQ(s_.cfgCafile.c_str(), "");
    EXPECT_STREQ(s_.cfgAllow.c_str(), "");
    EXPECT_STREQ(s_.cfgPidfile.c_str(), "/tmp/x.pid");
    EXPECT_STREQ(s_.cfgListen.c_str(), "127.0.0.1");
    // A bad listen address and a path too long for its buffer are refused, not cut.
    read("trelk_listen = \"localhost\"\ntrelk_pidfile = \"/" + std::string(300, 'p') + "\"\n");
    EXPECT_STREQ(s_.cfgListen.c_str(), "127.0.0.1");
    EXPECT_STREQ(s_.cfgPidfile.c_str(), "/tmp/x.pid");
}

TEST_F(Conf, MissingFileKeepsEverythingAndEmptiesTable) {
    read("trelk_port = \"1234\"\ntrelk_mode = \"ttys\"\n");
    ASSERT_EQ(pairs_.count(), 2);
    EXPECT_EQ(conf_read(dir_.file("gone.conf").c_str(), &s_, start_, &pairs_), 0);
    EXPECT_EQ(pairs_.count(), 0);
    EXPECT_EQ(s_.cfgServerPort, 1234);
    EXPECT_EQ(s_.cfgRunMode, 2);
}

TEST_F(Conf, RemovedKeyKeepsItsLastValue) {
    read("trelk_port = \"1234\"\n");
    read("trelk_maxusers = \"5\"\n");
    EXPECT_EQ(s_.cfgServerPort, 1234);
    EXPECT_EQ(s_.cfgMaxUsers, 5);
}

// Entries of the WRN type logged while a test reads its file.
std::vector<std::string> g_warnings;
// The sink is a plain function and cannot carry state, hence the list at namespace scope. Each
// message is copied into a string. There is no lock, so a test using this must not log from
// several threads at once.
void keep_warnings(int type, const char* msg) {
    if (type == LOG_TYPE_WRN) g_warnings.emplace_back(msg);
}

// Collects warnings for the length of a scope. The destructor takes the sink away even when a
// failed ASSERT leaves the test early. It sets no sink rather than the previous one, so two of
// these cannot be nested.
struct Warned {
    Warned() {
        g_warnings.clear();
        log_set_sink(keep_warnings);
    }
    ~Warned() { log_set_sink(nullptr); }
};

TEST_F(Conf, TheTailOfAnOverLongLineIsDroppedNotReadAsALine) {
    // 511 characters of a comment, then what looks like a setting: the tail used to be read as
    // a line of its own and set the port.
    Warned w;
    std::string comment = "#" + std::string(510, 'j');
    read(comment + "trelk_port = \"4321\"\ntrelk_maxusers = \"80\"\n");
    EXPECT_EQ(s_.cfgServerPort, 9876);
    EXPECT_EQ(s_.cfgMaxUsers, 80);  // the next physical line is read as usual
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], "Configuration line 1 is longer than 511 characters; the rest is dropped.");
}

TEST_F(Conf, EveryIgnoredLineAndRefusedValueIsNamed) {
    struct Case {
        const char* text;
        const char* warning;  // nullptr: no warning
    } cases[] = {
        {"trelk_prot = \"9999\"", "Configuration line 1: unknown key trelk_prot ignored."},
        {"TRELK_PORT = \"9999\"", "Configuration line 1: unknown key TRELK_PORT ignored."},
        {"trelk_port = \"65536\"",
         "Configuration line 1: value \"65536\" refused for trelk_port; the setting stays as it was."},
        {"trelk_port = \"0\"",
         "Configuration line 1: value \"0\" refused for trelk_port; the setting stays as it was."},
        {"trelk_mode = \"dæmon\"",
         "Configuration line 1: value \"dæmon\" refused for trelk_mode; the setting stays as it was."},
        {"trelk_interfaces = \"eth1 eth2/x\"",
         "Configuration line 1: value \"eth1 eth2/x\" refused for trelk_interfaces: \"eth2/x\" is not an "
         "interface name; the setting stays as it was."},
        {"trelk_port = 9999", "Configuration line 1 ignored: not of the form name = \"value\"."},
        {"trelk_port = \"99\"99\"",
         "Configuration line 1 ignored: the value of trelk_port needs exactly two quotes."},
        {"# trelk_port = \"9999\"", nullptr},
        {"", nullptr},
        {" \t ", nullptr},
        {"a line of prose", "Configuration line 1 ignored: not of the form name = \"value\"."},
        {"trelk_port 9999", "Configuration line 1 ignored: not of the form name = \"value\"."},
        {"trelk_port \"9999\"", "Configuration line 1 ignored: not of the form name = \"value\"."},
        {"trelk_port = \"12abc\"",
         "Configuration line 1: value \"12abc\" for trelk_port read as 12; only its leading digits count."},
        {"trelk_maxusers = \"10 clients\"",
         "Configuration line 1: value \"10 clients\" for trelk_maxusers read as 10; only its leading digits "
         "count."},
        {"trelk_pidfile = \"/run/x.pid\" 8",
         "Configuration line 1: text after the closing quote of trelk_pidfile is not a \"#\" comment; the value "
         "is read as \"/run/x.pid\" \"."},
        {"trelk_pidfile = \"/run/x.pid\" # pid file", nullptr},
        {"trelk_port = \" 42 \"", nullptr},
        {"trelk_interfaces = \"\"", nullptr},
        {"trelk_port = \"65535\"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        s_ = Settings{};
        Warned w;
        read(std::string("\n") + c.text + "\n");
        for (std::string& m : g_warnings) {
            // The case stands on the file's second line.
            size_t at = m.find("line 2");
            if (at != std::string::npos) m.replace(at, 6, "line 1");
        }
        if (c.warning == nullptr) {
            EXPECT_TRUE(g_warnings.empty()) << g_warnings[0];
        } else {
            ASSERT_EQ(g_warnings.size(), 1u);
            EXPECT_EQ(g_warnings[0], c.warning);
        }
    }
    EXPECT_EQ(s_.cfgServerPort, 65535);
}

TEST_F(Conf, AKeyGivenAgainIsNamedWithBothLinesAndTheFirstWins) {
    struct Case {
        const char* text;
        int port;
        std::vector<std::string> warnings;
    } cases[] = {
        {"trelk_port = \"1001\"\ntrelk_port = \"1002\"\n",
         1001,
         {"Configuration line 2: trelk_port given again; line 1, the first, is the one in force."}},
        {"trelk_port = \"1001\"\n\ntrelk_mode = \"ttys\"\ntrelk_port = \"1002\"\ntrelk_port = \"1003\"\n",
         1001,
         {"Configuration line 4: trelk_port given again; line 1, the first, is the one in force.",
          "Configuration line 5: trelk_port given again; line 1, the first, is the one in force."}},
        // A first value that is refused still wins: the setting stays as it was.
        {"trelk_port = \"0\"\ntrelk_port = \"1002\"\n",
         9876,
         {"Configuration line 2: trelk_port given again; line 1, the first, is the one in force.",
          "Configuration line 1: value \"0\" refused for trelk_port; the setting stays as it was."}},
        {"trelk_port = \"1001\"\ntrelk_maxusers = \"10\"\n", 1001, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        s_ = Settings{};
        Warned w;
        read(c.text);
        EXPECT_EQ(s_.cfgServerPort, c.port);
        EXPECT_EQ(g_warnings, c.warnings);
    }
}

// The notes of a reading come after its own log settings are in force, so that a file asking for
// trelk_logstderr has them on standard error; given a list, the reading leaves them to the caller.
TEST_F(Conf, NotesComeAfterTheReadingsLogSettingsOrGoToTheCaller) {
    std::vector<ConfNote> notes;
    trelk::test::write_file(path_, "trelk_loglevel = \"error\"\ntrelk_prot = \"1\"\n");
    {
        Warned w;
        ASSERT_EQ(conf_read(path_.c_str(), &s_, start_, &pairs_, &notes), 1);
        EXPECT_TRUE(g_warnings.empty());  // not logged: handed over
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, LOG_TYPE_WRN);
    EXPECT_EQ(notes[0].text, "Configuration line 2: unknown key trelk_prot ignored.");
    {
        // Logged by the reading itself: at the level the file set, which drops warnings.
        Warned w;
        read("trelk_loglevel = \"error\"\ntrelk_prot = \"1\"\n");
        EXPECT_TRUE(g_warnings.empty());
        read("trelk_loglevel = \"warning\"\ntrelk_prot = \"1\"\n");
        EXPECT_EQ(g_warnings, std::vector<std::string>{"Configuration line 2: unknown key trelk_prot ignored."});
    }
    read("trelk_loglevel = \"debug\"\n");
}

TEST_F(Conf, MaxUsersMustFitSixteenBitNumbers) {
    // With the first rule at 100, 32,717 clients use rules up to 65,534 and pipes up to 65,434.
    EXPECT_EQ(conf_largest_maxusers(100), 32717);
    EXPECT_EQ(conf_largest_maxusers(1), 32767);  // then the pipes bind
    EXPECT_EQ(conf_largest_maxusers(65534), 0);
    // The refusal says what fits: the largest trelk_maxusers, and the largest first rule for as
    // many clients as asked.
    EXPECT_EQ(conf_capacity_refusal(64, 65534),
              "trelk_maxusers 64 does not fit the 16-bit rule and pipe numbers with trelk_firstrule 65534: no "
              "client has rule numbers above that first rule; trelk_firstrule 65407 or less fits 64 clients");
    EXPECT_EQ(conf_capacity_refusal(32718, 100),
              "trelk_maxusers 32718 does not fit the 16-bit rule and pipe numbers with trelk_firstrule 100; the "
              "largest value that fits is 32717; trelk_firstrule 99 or less fits 32718 clients");
    EXPECT_EQ(conf_capacity_refusal(40000, 100),
              "trelk_maxusers 40000 does not fit the 16-bit rule and pipe numbers with trelk_firstrule 100; the "
              "largest value that fits is 32717");
    read("trelk_maxusers = \"32717\"\n");
    EXPECT_FALSE(s_.cfgCapacityRefused);
    EXPECT_EQ(s_.cfgMaxUsers, 32717);
    // One more would have been answered "+OK" and given no rule at all.
    read("trelk_maxusers = \"32718\"\n");
    EXPECT_TRUE(s_.cfgCapacityRefused);
    EXPECT_EQ(s_.cfgMaxUsers, 32717);  // the value in force stays
    read("trelk_maxusers = \"100\"\ntrelk_firstrule = \"65400\"\n");
    EXPECT_TRUE(s_.cfgCapacityRefused);
    EXPECT_EQ(s_.cfgMaxUsers, 67);
}

TEST_F(Conf, OwnPipesThatReachTheSharedQueuesAreNamed) {
    Warned w;
    read("trelk_maxusers = \"500\"\n");
    EXPECT_TRUE(g_warnings.empty());  // own pipes up to 1000, shared ones from 1001
    // Two pipes for each client put the last own pipe at 2 * 501 = 1002, beyond the start of the
    // shared ones. This gives a warning only.
    read("trelk_maxusers = \"501\"\n");
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0],
              "trelk_maxusers 501 numbers own pipes up to 1002, past trelk_firstqueue 1000 where the shared "
              "queues' pipes begin; set trelk_firstqueue to 1002 or more.");
    g_warnings.clear();
    // The shared pipes begin one above trelk_firstqueue, here at 1003, so a value equal to the
    // last own pipe, 1002, is already enough.
    read("trelk_maxusers = \"501\"\ntrelk_firstqueue = \"1002\"\n");
    EXPECT_TRUE(g_warnings.empty());
}

// Entries of the INF type, for the ones that say a setting waits for the next start.
std::vector<std::string> g_infos;
// Entries beginning with "Reading" are left out, because the tests below compare the complete list
// of what remains.
void keep_infos(int type, const char* msg) {
    if (type == LOG_TYPE_INF && strncmp(msg, "Reading", 7) != 0) g_infos.emplace_back(msg);
}

TEST_F(Conf, StartSettingsChangeOnlyAtTheNextStart) {
    read("trelk_firstrule = \"200\"\ntrelk_interfaces = \"lan0 wan0\"\n");
    EXPECT_EQ(s_.cfgFwStart, 200);
    start_ = StartSettings::Frozen;
    g_infos.clear();
    log_set_sink(keep_infos);
    // Spaced differently, the same list: nothing waits.
    read("trelk_firstrule = \"200\"\ntrelk_interfaces = \" lan0\twan0 \"\n");
    EXPECT_TRUE(g_infos.empty()) << g_infos[0];
    read("trelk_firstrule = \"300\"\ntrelk_firstqueue = \"5000\"\ntrelk_interfaces = \"eth9\"\n");
    EXPECT_EQ(s_.cfgFwStart, 200);
    EXPECT_EQ(s_.cfgFwQueueStart, 5000);  // read and kept; the queue table took its copy at start
    EXPECT_EQ(s_.interfaces(), (std::vector<std::string>{"lan0", "wan0"}));
    EXPECT_EQ(g_infos,
              (std::vector<std::string>{
                  "trelk_interfaces \"eth9\" takes effect at the next start; the shaping stays on "
                  "\"lan0 wan0\".",
                  "trelk_firstrule 300 takes effect at the next start; the rules stay numbered from 200.",
              }));
    log_set_sink(nullptr);
    start_ = StartSettings::Open;
    // At a start the value read is the one in force.
    read("trelk_interfaces = \"eth9\"\n");
    EXPECT_EQ(s_.interfaces(), std::vector<std::string>{"eth9"});
    // Back to the default, and from it.
    start_ = StartSettings::Frozen;
    g_infos.clear();
    log_set_sink(keep_infos);
    read("trelk_interfaces = \"\"\n");
    EXPECT_STREQ(s_.cfgInterfaces.c_str(), "eth9");
    start_ = StartSettings::Open;
    read("trelk_interfaces = \"\"\n");
    start_ = StartSettings::Frozen;
    read("trelk_interfaces = \"eth1 eth1\"\n");
    log_set_sink(nullptr);
    start_ = StartSettings::Open;
    EXPECT_STREQ(s_.cfgInterfaces.c_str(), "");
    EXPECT_EQ(g_infos,
              (std::vector<std::string>{
                  "trelk_interfaces \"\" takes effect at the next start; the shaping stays on \"eth9\".",
                  "trelk_interfaces \"eth1\" takes effect at the next start; the shaping stays on every "
                  "interface up and not a loopback at start.",
              }));
}

TEST_F(Conf, InterfaceNamesAreSplitAndChecked) {
    struct Case {
        const char* text;
        std::vector<std::string> names;  // when taken
        const char* bad;                 // nullptr: taken
    } cases[] = {
        {"", {}, nullptr},
        {" \t ", {}, nullptr},
        {"eth1", {"eth1"}, nullptr},
        {"  eth1 \t\teth2  ", {"eth1", "eth2"}, nullptr},
        {"wan0 lan0 wan0", {"wan0", "lan0"}, nullptr},  // a repeat is dropped, the order kept
        {"abcdefghijklmno vlan.10 br-lan@x", {"abcdefghijklmno", "vlan.10", "br-lan@x"}, nullptr},
        {"eth1 abcdefghijklmnop", {}, "abcdefghijklmnop"},  // 16 characters: one past IFNAMSIZ
        {"eth1 eth0:1", {}, "eth0:1"},
        {"a/b eth1", {}, "a/b"},
        {".", {}, "."},
        {"eth1 ..", {}, ".."},
        {"...", {"..."}, nullptr},
        {"eth1\reth2", {}, "eth1\reth2"},  // white space other than blanks and tabs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        std::string bad;
        EXPECT_EQ(parse_interface_list(c.text, &got, &bad), c.bad == nullptr);
        if (c.bad != nullptr) {
            EXPECT_EQ(bad, c.bad);
            continue;
        }
        EXPECT_EQ(got, c.names);
        // Through the file: taken as written, and conf_interfaces gives the same split.
        s_.cfgInterfaces[0] = '\0';
        read(std::string("trelk_interfaces = \"") + c.text + "\"\n");
        EXPECT_STREQ(s_.cfgInterfaces.c_str(), c.text);
        EXPECT_EQ(s_.interfaces(), c.names);
    }
    // A refused list leaves the one in force.
    read("trelk_interfaces = \"lan0 wan0\"\n");
    read("trelk_interfaces = \"lan0 wan0 eth0:1\"\n");
    EXPECT_EQ(s_.interfaces(), (std::vector<std::string>{"lan0", "wan0"}));
}

TEST_F(Conf, AtMost512Pairs) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "k" + std::to_string(i) + " = \"" + std::to_string(i) + "\"\n";
    text += "trelk_port = \"2222\"\n";
    read(text);
    EXPECT_EQ(pairs_.count(), 512);
    EXPECT_STREQ(get_conf_value(pairs_, "k511"), "511");
    EXPECT_EQ(get_conf_value(pairs_, "k512"), nullptr);
    EXPECT_EQ(s_.cfgServerPort, 9876);
}

TEST_F(Conf, PairHelpers) {
    read("");
    EXPECT_EQ(set_cfgpair(&pairs_, nullptr, "v"), 0);
    EXPECT_EQ(set_cfgpair(&pairs_, "n", nullptr), 0);
    EXPECT_EQ(set_cfgpair(&pairs_, "n", "v"), 1);
    EXPECT_EQ(pairs_.count(), 1);
    EXPECT_STREQ(get_conf_value(pairs_, "n"), "v");
    EXPECT_EQ(get_conf_value(pairs_, "N"), nullptr);
    int i = 77;
    set_int_cfgvariable(pairs_, "absent", &i);
    EXPECT_EQ(i, 77);
    set_cfgpair(&pairs_, "num", "-3");
    set_int_cfgvariable(pairs_, "num", &i);
    EXPECT_EQ(i, -3);
    char buf[4] = "abc";
    set_str_cfgvariable(pairs_, "absent", buf, sizeof buf);
    EXPECT_STREQ(buf, "abc");
    set_str_cfgvariable(pairs_, "n", buf, sizeof buf);
    EXPECT_STREQ(buf, "v");

    char v1[] = "\"x\"";
    EXPECT_EQ(prepare_value(v1), 1);
    EXPECT_STREQ(v1, "x");
    char v2[] = "\"x";
    EXPECT_EQ(prepare_value(v2), 0);
    char v3[] = "\"\"";
    EXPECT_EQ(prepare_value(v3), 1);
    EXPECT_STREQ(v3, "");
}

TEST(AllowList, Parsing) {
    std::vector<AllowRule> rules;
    std::string bad;
    // The result is the number of refused entries, so 0 means that the whole list was taken.
    // Blanks after a comma are skipped, and an address without a prefix length gets the full
    // 32-bit mask.
    EXPECT_EQ(parse_allow_list("127.0.0.1, 10.0.0.0/8,192.168.1.0/24", &rules, &bad), 0);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].mask, 0xffffffffu);
    // net and mask are kept in network byte order, the form inet_addr returns, so they compare
    // directly with a socket address.
    EXPECT_EQ(rules[1].net, inet_addr("10.0.0.0"));
    EXPECT_EQ(rules[1].mask, inet_addr("255.0.0.0"));
    EXPECT_EQ(rules[2].mask, inet_addr("255.255.255.0"));
    // Two of the four entries are refused, and bad names the first of them. The vector still held
    // three rules from the call above; a size of 2 shows that it is replaced and not added to.
    EXPECT_EQ(parse_allow_list("10.0.0.1/33,bogus,1.2.3.4,0.0.0.0/0", &rules, &bad), 2);
    EXPECT_EQ(bad, "10.0.0.1/33");
    ASSERT_EQ(rules.size(), 2u);
    // With a prefix length of 0 no bit is compared, so this rule matches every address.
    EXPECT_EQ(rules[1].mask, 0u);
}

std::vector<std::string> g_errors;
void keep_errors(int type, const char* msg) {
    if (type == LOG_TYPE_ERR) g_errors.emplace_back(msg);
}

// Every refused entry of trelk_allow is named, with the line it stands on; the good ones apply.
TEST_F(Conf, EveryBadAllowEntryIsNamedWithItsLine) {
    g_errors.clear();
    log_set_sink(keep_errors);
    read("# control port\ntrelk_port = \"9000\"\ntrelk_allow = \"10.0.0.1/33, 127.0.0.1,bogus , 1.2.3/8,10.1.0.0/16\"\n");
    log_set_sink(nullptr);
    const std::vector<std::string> want = {
        "Configuration line 3: bad entry in trelk_allow: 10.0.0.1/33.",
        "Configuration line 3: bad entry in trelk_allow: bogus.",
        "Configuration line 3: bad entry in trelk_allow: 1.2.3/8.",
    };
    EXPECT_EQ(g_errors, want);
    EXPECT_TRUE(s_.allow_address(inet_addr("127.0.0.1")));
    EXPECT_TRUE(s_.allow_address(inet_addr("10.1.2.3")));
    EXPECT_FALSE(s_.allow_address(inet_addr("10.0.0.1")));
    std::vector<AllowRule> rules;
    std::string first;
    std::vector<std::string> all;
    EXPECT_EQ(parse_allow_list("x,1.2.3.4,y/8", &rules, &first, &all), 2);
    EXPECT_EQ(first, "x");
    EXPECT_EQ(all, (std::vector<std::string>{"x", "y/8"}));
}

TEST_F(Conf, AllowDecisions) {
    read("");
    EXPECT_TRUE(s_.allow_address(inet_addr("203.0.113.9")));  // no list: everyone
    read("trelk_allow = \"127.0.0.1,10.1.0.0/16\"\n");
    EXPECT_TRUE(s_.allow_address(inet_addr("127.0.0.1")));
    EXPECT_TRUE(s_.allow_address(inet_addr("10.1.200.3")));
    EXPECT_FALSE(s_.allow_address(inet_addr("10.2.0.1")));
    EXPECT_FALSE(s_.allow_address(inet_addr("127.0.0.2")));
    read("trelk_allow = \"nonsense\"\n");  // a list with no usable entry lets nobody in
    EXPECT_FALSE(s_.allow_address(inet_addr("127.0.0.1")));
}

}  // namespace
