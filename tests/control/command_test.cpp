// The command language: recognition, splitting, number conversion and the fixed replies,
// through a transport that records what it was given.
#include "control/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "core/log.h"
#include "core/misc.h"
#include "registry/usertable.h"
#include "tests/control/control_context.h"

using namespace trelk;

namespace {

// No system logger here: keep the entries off the console.
const bool quiet_log = (log_set_syslog(false), true);

// Keeps each write as its own element, so a test can check both how many writes a reply took and,
// through all(), the joined text. Lines are handed to process_command as arguments, so gets has
// nothing to deliver and reports -1.
class Recorder : public Transport {
public:
    int puts(const char* text) override {
        writes.emplace_back(text);
        return 1;
    }
    int gets(char*, int) override { return -1; }
    std::string all() const {
        std::string s;
        for (auto& w : writes) s += w;
        return s;
    }
    std::vector<std::string> writes;
};


// The log sink is a plain function without an object to carry state, so the entries gather at file
// scope. A test that installs it clears the list first, or it would count entries left by an
// earlier test.
std::vector<std::pair<int, std::string>> seen;
void record(int type, const char* msg) { seen.emplace_back(type, msg); }

// Thirteen words, the command and its twelve fields, which is as many as a CommandArray has slots.
const char* kAddLine = "add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0";

struct Case {
    const char* line;
    int code;
};

const Case kCases[] = {
    {"help", CMD_HELP},
    {"help ", CMD_UNKNOWN},
    {"sh ver", CMD_VERSION},
    {"show version", CMD_VERSION},
    {"sh version", CMD_UNKNOWN},
    {"show ver", CMD_UNKNOWN},
    {kAddLine, CMD_ADD},
    {"add 7 a.b 10.0.0.05 1 1 512 1024 0 1 0 0 0", CMD_ADD},
    {"add 0 ab 0.0.0.0 1 1 512 1024 1 0 0 0 0", CMD_ADD},
    {"add 7 a_-.9 254.254.254.254 1 1 512 1024 0 1 0 0 0", CMD_ADD},
    {"add 7 a 10.0.0.1 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 -ab 10.0.0.1 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab- 10.0.0.1 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab 10.0.0.255 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab 10.0.0.256 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab 10.0.0.055 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    // docs/protocol.md: a three-digit octet with a leading 0 is no form of the field.
    {"add 7 ab 010.0.0.1 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab 07.0.0.1 1 1 512 1024 0 1 0 0 0", CMD_ADD},
    {"add 7 ab 10.0.0x1 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab 10.0.0.1 1 1 512 1024 0 2 0 0 0", CMD_UNKNOWN},
    {"add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0", CMD_UNKNOWN},
    {"add 7 ab 10.0.0.1 1 1 -512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"add 7 ab  10.0.0.1 1 1 512 1024 0 1 0 0 0", CMD_UNKNOWN},
    {"del 7 1", CMD_DEL},
    {"del 7", CMD_UNKNOWN},
    {"del 7 1 2", CMD_UNKNOWN},
    {"del +7 1", CMD_UNKNOWN},
    {"mod 7 1 2 1 256 512", CMD_MOD},
    {"mod 7 1 2 1 256", CMD_UNKNOWN},
    {"show", CMD_SHOW_ALL},
    {"sh", CMD_SHOW_ALL},
    {"show 7 1", CMD_SHOW_ONE},
    {"sh 7 1", CMD_SHOW_ONE},
    {"show 7", CMD_UNKNOWN},
    {"info", CMD_INFO},
    {"inf", CMD_INFO},
    {"infos", CMD_UNKNOWN},
    {"show config", CMD_SHOW_CONFIG},
    {"sh conf", CMD_SHOW_CONFIG},
    {"sh config", CMD_UNKNOWN},
    {"show conf", CMD_UNKNOWN},
    {"show curclients", CMD_SHOW_CURCLIENTS},
    {"sh curclients", CMD_SHOW_CURCLIENTS},
    {"show statistics", CMD_SHOW_STATISTICS},
    {"sh stats", CMD_SHOW_STATISTICS},
    {"show stats", CMD_UNKNOWN},
    {"sh statistics", CMD_UNKNOWN},
    {"ping", CMD_PING},
    {"PING", CMD_UNKNOWN},
    {"ping\n", CMD_UNKNOWN},
    {"show maxclients", CMD_SHOW_MAXCLIENTS},
    {"sh maxclients", CMD_SHOW_MAXCLIENTS},
    {"quit", CMD_QUIT},
    {"sh why", CMD_SHOW_WHY},
    {"show why", CMD_SHOW_WHY},
    {"sh  why", CMD_UNKNOWN},
    {"show whY", CMD_UNKNOWN},
    {"exit", CMD_UNKNOWN},
    {"", CMD_UNKNOWN},
};

TEST(ParseCommand, Codes) {
    for (const Case& c : kCases) {
        // A zeroed array for each line, so words of an earlier line cannot show through.
        CommandArray w{};
        EXPECT_EQ(parse_command(c.line, &w), c.code) << '"' << c.line << '"';
    }
}

// The patterns are compiled once; matching them must give what compiling them for each test
// (strmatch) gives.
TEST(ParseCommand, SameAsPerCallMatching) {
    // Position matters: patterns[i] goes with codes[i] below, and the null holds the place of the
    // add command. For example "ping" matches patterns[11] and codes[11] is 12.
    const char* patterns[] = {"^help$",
                              "^((sh ver)|(show version))$",
                              nullptr,
                              "^del [0-9]+ [0-9]+$",
                              "^mod [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$",
                              "^((show)|(sh))$",
                              "^((show [0-9]+ [0-9]+)|(sh [0-9]+ [0-9]+))$",
                              "^((info)|(inf))$",
                              "^((show config)|(sh conf))$",
                              "^((show curclients)|(sh curclients))$",
                              "^((show statistics)|(sh stats))$",
                              "^(ping)$",
                              "^((show maxclients)|(sh maxclients))$",
                              "^quit$",
                              "^((show why)|(sh why))$"};
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 99, CMD_SHOW_WHY};
    for (const Case& c : kCases) {
        int expect = 0;
        // Ends at the first match, since expect is then no longer 0; a line that matches nothing
        // keeps 0 and must be unknown to the parser too.
        for (int i = 0; i < 15 && expect == 0; ++i)
            if (patterns[i] != nullptr && strmatch(c.line, patterns[i])) expect = codes[i];
        CommandArray w{};
        int got = parse_command(c.line, &w);
        // With no pattern for add in the list, expect would be 0 for a valid add line and the
        // comparison would fail.
        if (got == CMD_ADD) continue;  // the add pattern is checked by the table above
        EXPECT_EQ(got, expect) << c.line;
    }
}

TEST(ParseCommand, ConcurrentSessionsAgree) {
    // The threads just count mismatches and the main thread checks the sum after joining them, so
    // a fault gives one failure instead of a flood from eight threads.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round)
                for (const Case& c : kCases) {
                    // Each call has its own array, so what the threads share is the parser itself
                    // and the patterns it keeps.
                    CommandArray w{};
                    if (parse_command(c.line, &w) != c.code) ++wrong;
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ParseCommand, SplitsOnlyTheCommandsWithArguments) {
    CommandArray w{};
    parse_command(kAddLine, &w);
    const char* words[] = {"add", "7", "ab", "10.0.0.1", "1", "1", "512", "1024", "0", "1", "0", "0", "0"};
    for (int i = 0; i < 13; ++i) EXPECT_STREQ(w.word[i], words[i]) << i;
    // ping has no arguments and is not split: the array keeps the zeros it was made with, so even
    // the command word is missing from it.
    CommandArray p{};
    parse_command("ping", &p);
    EXPECT_STREQ(p.word[0], "");
    CommandArray d{};
    parse_command("del 7 1", &d);
    EXPECT_STREQ(d.word[0], "del");
    EXPECT_STREQ(d.word[2], "1");
    // Slots past the last word stay empty, which relies on the caller passing a zeroed array.
    EXPECT_STREQ(d.word[3], "");
}

// Seventeen lines give fifteen entries, as help and "sh ver" log nothing. An add is logged as the
// whole line, while other commands with arguments leave just their first word, so "show 7 1" and
// "show" look alike in the log.
TEST(ParseCommand, DebugEntries) {
    seen.clear();
    log_set_sink(record);
    const char* lines[] = {kAddLine,
                           "del 7 1",
                           "mod 7 1 2 1 256 512",
                           "show 7 1",
                           "sh 7 1",
                           "info",
                           "inf",
                           "show",
                           "sh conf",
                           "show curclients",
                           "sh stats",
                           "ping",
                           "sh maxclients",
                           "help",
                           "sh ver",
                           "quit",
                           "what"};
    for (const char* l : lines) {
        CommandArray w{};
        parse_command(l, &w);
    }
    // Taken off before the checks: a failing ASSERT below returns at once and would otherwise
    // leave the sink installed for later tests.
    log_set_sink(nullptr);
    std::vector<std::string> expect = {kAddLine,
                                       "del",
                                       "mod",
                                       "show",
                                       "sh",
                                       "info",
                                       "inf",
                                       "show",
                                       "sh conf",
                                       "show curclients",
                                       "sh stats",
                                       "ping",
                                       "sh maxclients",
                                       "Quit connection",
                                       "Bad command"};
    // Must stop the test on a difference, because the loop indexes both lists with the same i.
    ASSERT_EQ(seen.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(seen[i].first, LOG_TYPE_DEBUG);
        EXPECT_EQ(seen[i].second, expect[i]);
    }
}

// A run of blanks separates words just as one blank does. The splitter is thus more lenient than
// the command patterns, which refuse a line with a double blank.
TEST(LoadCommandArray, SplitsAtBlanks) {
    CommandArray w{};
    load_command_array("a bb  ccc", &w);
    EXPECT_STREQ(w.word[0], "a");
    EXPECT_STREQ(w.word[1], "bb");
    EXPECT_STREQ(w.word[2], "ccc");
    EXPECT_STREQ(w.word[3], "");
    CommandArray many{};
    std::string line;
    // Twenty words for thirteen slots. The last slot must hold "12" alone: the words from 13 on
    // are dropped, not joined to it.
    for (int i = 0; i < 20; ++i) line += std::to_string(i) + " ";
    load_command_array(line.c_str(), &many);  // never more than the 13 slots
    EXPECT_STREQ(many.word[12], "12");
}

// The limit is the largest signed 32-bit number, 2147483647. 4294967303 is 2^32 + 7 and would turn
// into 7 if it were cut to 32 bits instead of refused, and the 23 nines overflow 64 bits as well.
// Leading zeros do not change the base: 007 is 7.
TEST(CommandNumber, Bounds) {
    struct {
        const char* word;
        int ok;
        int value;
    } cases[] = {{"0", 1, 0},          {"007", 1, 7},        {"2147483647", 1, 2147483647},
                 {"2147483648", 0, 0}, {"4294967303", 0, 0}, {"99999999999999999999999", 0, 0},
                 {"", 0, 0},           {"12x", 0, 0}};
    for (auto& c : cases) {
        int v = -1;
        EXPECT_EQ(command_number(c.word, &v), c.ok) << c.word;
        // The output is checked after a success only, so nothing is promised here about its
        // content after a failure.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// result is what process_command returns: 1 for quit, which ends the session, and 0 for the other
// lines, refused ones included.
struct Reply {
    const char* line;
    const char* reply;
    int result;
};

TEST(ProcessCommand, FixedReplies) {
    // A line that no pattern matches gets the text about bad syntax. One that matches but holds a
    // number too large, such as 2147483648, gets the bare -ERR. Replies are compared byte for
    // byte, so their spelling is part of what is fixed here.
    const Reply cases[] = {
        {"ping", "+OK\npong\n#END#\n", 0},
        {"sh ver", "+OK\n0.3.11\n#END#\n", 0},
        {"help",
         "+OK\nAvailable commands:\n  sh ver\tprint version of me\n  help\t\tprint this message\n"
         "  quit\t\tclose connection\n  add\t\tadd client to firewall\n  del\t\tdelete client from firewall\n"
         "  mod\t\tmodify client in firewall\n#END#\n",
         0},
        {"quit", "+OK\nGood bye\n#END#\n", 1},
        {"", "-ERR\nunkown command or bad syntax\n#END#\n", 0},
        {"del 1 2147483648", "-ERR\n#END#\n", 0},
        {"show 2147483648 1", "-ERR\n#END#\n", 0},
        {"mod 1 1 1 1 1 4294967296", "-ERR\n#END#\n", 0},
        {"add 4294967303 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0", "-ERR\n#END#\n", 0},
    };
    for (const Reply& c : cases) {
        Recorder t;
        EXPECT_EQ(process_command(c.line, t, context()), c.result) << c.line;
        ASSERT_EQ(t.writes.size(), 1u) << c.line;  // each of these replies is one write
        EXPECT_EQ(t.writes[0], c.reply) << c.line;
    }
}

// The lines really run, one after another, on the shared table, so whether an add succeeds depends
// on those before it. For that reason either first line is accepted and just the frame is checked.
TEST(ProcessCommand, EveryReplyIsFramed) {
    for (const Case& c : kCases) {
        Recorder t;
        process_command(c.line, t, context());
        std::string r = t.all();
        EXPECT_TRUE(r.rfind("+OK\n", 0) == 0 || r.rfind("-ERR\n", 0) == 0) << c.line;
        // A shorter reply would make size() - 6 wrap around and substr throw, so the test stops
        // here first.
        ASSERT_GE(r.size(), 6u) << c.line;
        EXPECT_EQ(r.substr(r.size() - 6), "#END#\n") << c.line;
        EXPECT_EQ(r.find('\r'), std::string::npos);
    }
}

// The lines reach the table of the context they come with, and the reports read it back.
TEST(ProcessCommand, LinesActOnTheContextsTable) {
    Settings s;
    // Differs from the shared context, as does the port, so that "show maxclients" and "sh conf"
    // prove which settings the reply was read from.
    s.cfgMaxUsers = 3;
    s.cfgServerPort = 9999;
    // Rules and shared queues of its own on the host the other table uses too.
    s.cfgFwStart = 5000;
    s.cfgFwQueueStart = 30000;
    SettingsCell settings(s);
    ClientTable table(settings);
    ASSERT_EQ(table.create_user_table(1), 1);
    const ControlContext ctx{table, settings};
    // The order counts, as the lines build on each other: the same add is refused the second time,
    // mod moves client 21 from product 1 to product 2, and so "del 21 1" finds nothing while "del
    // 21 2" removes the record and brings the count back to 0.
    const Reply cases[] = {
        {"add 21 ab 10.0.9.1 1 2 512 1024 0 1 0 0 0", "+OK\n#END#\n", 0},
        {"add 21 ab 10.0.9.1 1 2 512 1024 0 1 0 0 0", "-ERR\n#END#\n", 0},
        {"show curclients", "+OK\n1\n#END#\n", 0},
        {"show maxclients", "+OK\n3\n#END#\n", 0},
        {"sh conf", "+OK\ntrelk_port=9999\ntrelk_maxusers=3\ntrelk_mode=1\ntrelk_staticarp=0\n#END#\n", 0},
        {"mod 21 1 2 2 256 512", "+OK\n#END#\n", 0},
        {"del 21 1", "-ERR\n#END#\n", 0},
        {"del 21 2", "+OK\n#END#\n", 0},
        {"show curclients", "+OK\n0\n#END#\n", 0},
    };
    for (const Reply& c : cases) {
        Recorder t;
        EXPECT_EQ(process_command(c.line, t, ctx), c.result) << c.line;
        EXPECT_EQ(t.all(), c.reply) << c.line;
    }
    // The table every other test uses saw none of it.
    EXPECT_EQ(context().table.ut_is_in_table(21, 1, "10.0.9.1"), -1);
}

// "sh why" after each refusal of one session: the reply every other front end reads is as it
// was, and the reason is one line naming what was wrong.
TEST(ProcessCommand, EveryRefusalHasItsReason) {
    Settings s;
    // Two places, taken by clients 21 and 23 in the cases below, so that the add of client 24
    // meets a full table.
    s.cfgMaxUsers = 2;
    s.cfgFwStart = 6000;
    s.cfgFwQueueStart = 31000;
    SettingsCell settings(s);
    ClientTable table(settings);
    ASSERT_EQ(table.create_user_table(1), 1);
    const ControlContext ctx{table, settings};
    // An empty reason marks a line that is accepted; the reason expected after it is then the one
    // from the last refusal before it.
    struct Why {
        const char* line;
        const char* reply;  // the reply to the line itself
        const char* reason;  // "sh why" after it
    };
    // The bare form is for lines that were recognised and refused afterwards, by number conversion
    // or by the table; the longer one is for lines that match no command.
    const char* err = "-ERR\n#END#\n";
    const char* unknown = "-ERR\nunkown command or bad syntax\n#END#\n";
    const Why cases[] = {
        {"add 21 ab 10.0.9.1 1 1 512 1024 0 1 0 0 0", "+OK\n#END#\n", ""},
        {"add 22 ab 10.0.9.1 1 1 512 1024 0 1 0 0 0", err, "address 10.0.9.1 is in use."},
        {"add 21 ab 10.0.9.2 1 1 512 1024 0 1 0 0 0", err,
         "the client holds a record for the product and the login flag is set."},
        {"add 0 ab 10.0.9.3 1 1 512 1024 0 1 0 0 0", err, "client id 0 marks a free slot."},
        {"add 23 ab 08.0.9.3 1 1 512 1024 0 1 0 0 0", err, "08.0.9.3 is not an IPv4 address."},
        {"add 23 ab 10.0.9.3 1 1 512 1024 0 1 0 0 0", "+OK\n#END#\n", ""},
        {"add 24 ab 10.0.9.4 1 1 512 1024 0 1 0 0 0", err, "the client table is full (2 clients)."},
        {"del 21 9", err, "no such client."},
        {"mod 99 1 2 1 256 512", err, "no such client."},
        {"show 99 1", err, "no such client: client 99 with product 1 is not in the table."},
        {"del 1 2147483648", err, "field product of del does not fit a signed 32-bit number: 2147483648."},
        {"show 2147483648 1", err, "field client of show does not fit a signed 32-bit number: 2147483648."},
        {"mod 1 1 1 1 1 4294967296", err, "field down of mod does not fit a signed 32-bit number: 4294967296."},
        {"add 4294967303 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0", err,
         "field client of add does not fit a signed 32-bit number: 4294967303."},
        {"add 7 ab 10.0.0.1 1 99999999999 512 1024 0 1 0 0 0", err,
         "field aggregation of add does not fit a signed 32-bit number: 99999999999."},
        {"add 7 a 10.0.0.1 1 1 512 1024 0 1 0 0 0", unknown,
         "field login of add is malformed: a (2 to 99 letters, digits, '.', '_' or '-', the first and the last "
         "a letter or a digit)."},
        {"add 7 ab 10.0.0.255 1 1 512 1024 0 1 0 0 0", unknown,
         "field ip of add is not a dotted IPv4 address with octets 0 to 254: 10.0.0.255."},
        {"add 7 ab 10.0.0.1 1 1 512 1024 0 2 0 0 0", unknown, "field loginflag of add must be 0 or 1: 2."},
        {"add 7 ab 10.0.0.1 1 1 -512 1024 0 1 0 0 0", unknown,
         "field up of add is not a number of decimal digits: -512."},
        {"add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0", unknown, "add takes 12 fields, the line has 11."},
        {"del +7 1", unknown, "field client of del is not a number of decimal digits: +7."},
        {"mod 7 1 2 1 256", unknown, "mod takes 6 fields, the line has 5."},
        {"sh 7 x", unknown, "field product of sh is not a number of decimal digits: x."},
        {"show 7", unknown, "show takes a client and a product, or nothing."},
        {"add 7 ab  10.0.0.1 1 1 512 1024 0 1 0 0 0", unknown,
         "words must be separated by single blanks, with none at the start or the end."},
        {"ping ", unknown, "words must be separated by single blanks, with none at the start or the end."},
        {"PING", unknown, "commands are written in lower case."},
        {"exit", unknown, "unknown command: exit."},
        {"sh version", unknown, "unknown command: sh version."},
        {"", unknown, "the line is empty."},
    };
    Recorder session;
    {
        Recorder t;
        process_command("sh why", t, ctx);
        EXPECT_EQ(t.all(), "+OK\n#END#\n") << "nothing refused yet";
    }
    std::string last;
    for (const Why& c : cases) {
        // Emptied before each command, so that all() returns the reply to that command and not the
        // whole session.
        session.writes.clear();
        process_command(c.line, session, ctx);
        EXPECT_EQ(session.all(), c.reply) << c.line;
        // Carries the last reason forward over accepted lines, which is what the session itself is
        // expected to do.
        if (*c.reason != '\0') last = c.reason;
        session.writes.clear();
        process_command("sh why", session, ctx);
        // A command that was not refused leaves the last refusal's reason as it was.
        EXPECT_EQ(session.all(), last.empty() ? "+OK\n#END#\n" : "+OK\n" + last + "\n#END#\n") << c.line;
        session.writes.clear();
        // Asked a second time, in the long form: reading the reason does not use it up.
        process_command("show why", session, ctx);
        EXPECT_EQ(session.all(), last.empty() ? "+OK\n#END#\n" : "+OK\n" + last + "\n#END#\n") << c.line;
    }
    // Another session (a thread of its own, as each session is) has its own; its refusal is not
    // this one's.
    std::string other_first, other_second;
    // Joined at once, so the two strings are complete before they are read and the thread never
    // runs beside the session above.
    std::thread([&] {
        Recorder other;
        process_command("sh why", other, ctx);
        other_first = other.all();
        // A refusal made in this thread while the outer session still has its own; the two must
        // not overwrite each other.
        process_command("del 5 5", other, ctx);
        other.writes.clear();
        process_command("sh why", other, ctx);
        other_second = other.all();
    }).join();
    EXPECT_EQ(other_first, "+OK\n#END#\n");
    EXPECT_EQ(other_second, "+OK\nno such client.\n#END#\n");
    session.writes.clear();
    process_command("sh why", session, ctx);
    // Still the reason of the last case, the empty line, and not the "no such client." that the
    // other thread has just caused.
    EXPECT_EQ(session.all(), "+OK\n" + last + "\n#END#\n");
}

// Whatever line is refused, "sh why" names a reason on one line that cannot be taken for the
// framing.
TEST(ProcessCommand, EveryRefusedLineOfTheTableHasAReason) {
    for (const Case& c : kCases) {
        Recorder t;
        process_command(c.line, t, context());
        // Accepted lines set no reason of their own, so asking after them would show that of an
        // earlier refusal.
        if (t.all().rfind("-ERR\n", 0) != 0) continue;
        t.writes.clear();
        process_command("sh why", t, context());
        const std::string r = t.all();
        ASSERT_EQ(r.rfind("+OK\n", 0), 0u) << c.line;
        // 4 characters of "+OK\n" and 6 of "#END#\n". Below that the length computed for substr
        // would wrap around.
        ASSERT_GE(r.size(), 4u + 6u) << c.line;
        // What lies between the two frame lines. For "+OK\nno such client.\n#END#\n", 26
        // characters long, that is 16 characters from position 4.
        const std::string body = r.substr(4, r.size() - 4 - 6);
        EXPECT_GT(body.size(), 1u) << c.line;
        // The first newline must also be the last character, so the reason is exactly one line. In
        // the 16-character example it is found at 15.
        EXPECT_EQ(body.find('\n'), body.size() - 1) << c.line << ": " << body;
        EXPECT_NE(body, "#END#\n");
        EXPECT_EQ(r.substr(r.size() - 6), "#END#\n");
    }
}

// A line the transport refused is answered "-ERR" and counted, and nothing else happens.
TEST(RefusedLine, AnsweredErrAndNothingRuns) {
    Recorder r;
    // Taken before the call, as the shared table may already hold clients from other tests; what
    // counts is that the number does not move.
    const int before = context().table.figures().current;
    seen.clear();
    log_set_sink(record);
    process_refused_line(r);
    log_set_sink(nullptr);
    EXPECT_EQ(r.all(), "-ERR\n#END#\n");
    EXPECT_EQ(context().table.figures().current, before);
    ASSERT_EQ(seen.size(), 1u);
    // The same entry that an unknown command leaves, so both kinds of refusal show up alike in the
    // log.
    EXPECT_EQ(seen[0].second, "Bad command");
    r.writes.clear();
    // The line never reached process_command, yet its refusal is the one reported here, so
    // process_refused_line records a reason where "sh why" looks for it.
    process_command("sh why", r, context());
    EXPECT_EQ(r.all(), "+OK\nthe line is longer than 255 characters or holds a NUL byte; nothing of it was carried out.\n#END#\n");
}

}  // namespace
