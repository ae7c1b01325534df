// trelkctl --json: which commands have a structured reply, and how the reply bodies read, on
// the exact texts the daemon writes.
#include "tools/trelkctl/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace trelk;

using trelkctl::ReplyKind;

namespace {

// Long and short words do not mix freely: "show statistics" and "sh stats" are recognised but "sh
// statistics" is not, and likewise "sh ver" but not "sh version". Case and blanks count too, so
// "SHOW", "show " and "sh  why" are plain text. One client takes exactly two numbers without a
// sign, after either "show" or "sh".
TEST(ReplyKind, RecognisedAsTheDaemonRecognisesThem) {
    const std::pair<const char*, ReplyKind> cases[] = {
        {"show", ReplyKind::Clients},
        {"sh", ReplyKind::Clients},
        {"info", ReplyKind::Clients},
        {"inf", ReplyKind::Clients},
        {"show 7 3", ReplyKind::Client},
        {"sh 12 0", ReplyKind::Client},
        {"show statistics", ReplyKind::Statistics},
        {"sh stats", ReplyKind::Statistics},
        {"show config", ReplyKind::Config},
        {"sh conf", ReplyKind::Config},
        {"sh ver", ReplyKind::Version},
        {"show version", ReplyKind::Version},
        {"sh curclients", ReplyKind::CurClients},
        {"show curclients", ReplyKind::CurClients},
        {"sh maxclients", ReplyKind::MaxClients},
        {"show maxclients", ReplyKind::MaxClients},
        {"sh why", ReplyKind::Why},
        {"show why", ReplyKind::Why},
        // Not recognised by the daemon either, or without a structured reply.
        {"show ", ReplyKind::Text},
        {"show 7", ReplyKind::Text},
        {"show 7 3 1", ReplyKind::Text},
        {"show -7 3", ReplyKind::Text},
        {"sh statistics", ReplyKind::Text},
        {"show conf", ReplyKind::Text},
        {"SHOW", ReplyKind::Text},
        {"ping", ReplyKind::Text},
        {"sh version", ReplyKind::Text},
        {"sh  why", ReplyKind::Text},
        {"add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0", ReplyKind::Text},
    };
    // The command is printed with a failure to identify the row, and EXPECT lets the remaining
    // rows run.
    for (const auto& [command, kind] : cases) EXPECT_EQ(trelkctl::reply_kind(command), kind) << command;
}

// Every reply has a document: the short replies, and the refusals.
TEST(ReplyJson, TheRepliesWithoutAStructureOfTheirOwn) {
    // The body holds the reply's lines without the framing, so ping gives just "pong".
    struct Case {
        ReplyKind kind;
        std::vector<std::string> body;
        const char* doc;  // nullptr: refused as not in the documented form
    };
    // An empty body means something different for each kind: a version is refused, a reason
    // becomes null, and plain text leaves out "lines". A second line is refused where a single
    // value is expected, as for MaxClients and Why, while plain text takes it.
    const Case cases[] = {
        {ReplyKind::Version, {"0.3.11"}, R"({"ok":true,"version":"0.3.11"})"},
        {ReplyKind::Version, {}, nullptr},
        {ReplyKind::CurClients, {"2"}, R"({"ok":true,"clients":2})"},
        {ReplyKind::CurClients, {"two"}, nullptr},
        {ReplyKind::MaxClients, {"64"}, R"({"ok":true,"max_clients":64})"},
        {ReplyKind::MaxClients, {"64", "1"}, nullptr},
        {ReplyKind::Why, {"no such client."}, R"({"ok":true,"reason":"no such client."})"},
        {ReplyKind::Why, {}, R"({"ok":true,"reason":null})"},
        {ReplyKind::Why, {"a", "b"}, nullptr},
        {ReplyKind::Text, {}, R"({"ok":true})"},
        {ReplyKind::Text, {"pong"}, R"({"ok":true,"lines":["pong"]})"},
        {ReplyKind::Text, {"Available commands:", "  help"}, R"({"ok":true,"lines":["Available commands:","  help"]})"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so that a message from an earlier refusal cannot satisfy the
        // check for this one.
        std::string err;
        auto doc = trelkctl::reply_json(c.kind, c.body, &err);
        if (c.doc == nullptr) {
            // The streamed part is evaluated only when the expectation fails, which is when doc
            // holds a value to print.
            EXPECT_FALSE(doc) << doc->dump();
            EXPECT_FALSE(err.empty());
        } else {
            // ASSERT leaves the test here on failure, so the next line never dereferences an empty
            // result.
            ASSERT_TRUE(doc) << err;
            // Comparing the dumped text makes the order of the members part of the check, as well
            // as their values.
            EXPECT_EQ(doc->dump(), c.doc);
        }
    }
    EXPECT_EQ(trelkctl::refusal_json("no such client.").dump(), R"({"ok":false,"reason":"no such client."})");
    // An empty refusal gives null rather than "", as an empty reply to "why" does above.
    EXPECT_EQ(trelkctl::refusal_json("").dump(), R"({"ok":false,"reason":null})");
}

TEST(ClientLine, FifteenFieldsInOrderAndType) {
    std::string err;
    // The upload counter is 2^64 - 1, the largest unsigned 64-bit value. A parser going through a
    // signed integer or a double could not give it back exactly.
    auto c = trelkctl::client_json(
        "7|user07|10.0.0.5|00:1a:2b:3c:4d:5e|3|512|2048|0|1|18446744073709551615|3000|12|1|4|"
        "1797819103",
        &err);
    ASSERT_TRUE(c) << err;
    // The members follow the order of the fields in the line. The login and the two addresses stay
    // strings, and the other twelve fields become numbers without quotes.
    EXPECT_EQ(
        c->dump(),
        "{\"client_id\":7,\"login\":\"user07\",\"ip_addr\":\"10.0.0.5\",\"mac_addr\":\"00:1a:2b:3c:4d:5e\","
        "\"product\":3,\"bandwidth_up\":512,\"bandwidth_down\":2048,\"nat\":0,\"dashboard\":1,"
        "\"counter_up\":18446744073709551615,\"counter_down\":3000,\"ap\":12,\"hotspot\":1,\"network\":4,"
        "\"activity\":1797819103}");
}

TEST(ClientLine, LinesOfAnotherFormAreRefused) {
    // Apart from the empty string, each line departs from the valid form in a single place, so a
    // line wrongly accepted points to one rule. Counters have no sign, and a number must fill its
    // whole field, which rules out both the trailing blank and the empty field.
    const char* bad[] = {
        "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|12|1|4",          // 14 fields
        "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|12|1|4|86400|9",  // 16 fields
        "x|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|12|1|4|86400",    // id not a number
        "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|-1|0|12|1|4|86400",   // negative counter
        "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|12|1|4|86400 ",   // trailing blank
        "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3||2048|0|1|0|0|12|1|4|86400",       // empty number
        "",
    };
    for (const char* line : bad) {
        // A fresh string for each line shows that this very refusal set a message.
        std::string err;
        EXPECT_FALSE(trelkctl::client_json(line, &err)) << line;
        EXPECT_FALSE(err.empty()) << line;
    }
}

TEST(Replies, ClientsAndOneClient) {
    std::string err;
    // No clients is a valid answer and gives an empty array, unlike an empty body for a single
    // client, which is refused below.
    auto empty = trelkctl::reply_json(ReplyKind::Clients, {}, &err);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
    const std::vector<std::string> two = {
        "7|a7|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|6000|3000|12|1|4|86400",
        "8|a8|10.0.0.6|FF:FF:FF:FF:FF:FF|3|1|2|1|0|0|0|0|0|0|86401"};
    auto all = trelkctl::reply_json(ReplyKind::Clients, two, &err);
    ASSERT_TRUE(all) << err;
    // The size is asserted first because the lines below index into the array.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0]["counter_up"], 6000);
    EXPECT_EQ((*all)[1]["login"], "a8");
    auto one = trelkctl::reply_json(ReplyKind::Client, {two[0]}, &err);
    ASSERT_TRUE(one) << err;
    EXPECT_EQ((*one)["client_id"], 7);
    // A single client is one object and not an array, so both two lines and none are refused.
    EXPECT_FALSE(trelkctl::reply_json(ReplyKind::Client, two, &err));
    EXPECT_FALSE(trelkctl::reply_json(ReplyKind::Client, {}, &err));
}

TEST(Replies, StatisticsAsTheDaemonWritesThem) {
    // The texts keep the daemon's uneven separators: a lone tab after the first number, a tab and
    // a blank before the later ones. Tidying them would test a form that is not the one expected.
    std::string err;
    // 1d:1h:1m:1s and one of the daemon's hour and minute wraps.
    auto s = trelkctl::reply_json(ReplyKind::Statistics,
                                  {"Number of group: 1\tNumber of queues: 2\t Number of clients: 3",
                                   "Max groups: 20\t Max queues: 10\t MaxClients: 64", "Uptime:1d:1h:1m:1s"},
                                  &err);
    ASSERT_TRUE(s) << err;
    // The uptime appears both as written and in seconds: 86400 + 3600 + 60 + 1 = 90061.
    EXPECT_EQ(
        s->dump(),
        "{\"groups\":1,\"queues\":2,\"clients\":3,\"max_groups\":20,\"max_queues\":10,\"max_clients\":64,"
        "\"uptime\":\"1d:1h:1m:1s\",\"uptime_seconds\":90061}");
    auto wrapped =
        trelkctl::reply_json(ReplyKind::Statistics,
                             {"Number of group: 0\tNumber of queues: 0\t Number of clients: 0",
                              "Max groups: 20\t Max queues: 10\t MaxClients: 64", "Uptime:3d:23h:59m:59s"},
                             &err);
    ASSERT_TRUE(wrapped) << err;
    // 23h, 59m and 59s are the highest values before a wrap: 82800 + 3540 + 59 = 86399, one second
    // short of a fourth full day.
    EXPECT_EQ((*wrapped)["uptime_seconds"], 3 * 86400 + 86399);

    // In turn: the uptime line is absent, a number has a letter after it, and the uptime lacks its
    // seconds.
    const std::vector<std::vector<std::string>> bad = {
        {"Number of group: 1\tNumber of queues: 2\t Number of clients: 3",
         "Max groups: 20\t Max queues: 10\t MaxClients: 64"},
        {"Number of group: 1\tNumber of queues: 2\t Number of clients: 3x",
         "Max groups: 20\t Max queues: 10\t MaxClients: 64", "Uptime:0d:0h:0m:1s"},
        {"Number of group: 1\tNumber of queues: 2\t Number of clients: 3",
         "Max groups: 20\t Max queues: 10\t MaxClients: 64", "Uptime:0d:0h:0m"},
    };
    // err is shared and not cleared between calls here, so only the refusal is checked and not its
    // message.
    for (const auto& body : bad) EXPECT_FALSE(trelkctl::reply_json(ReplyKind::Statistics, body, &err));
}

TEST(Replies, ConfigurationNamesAndNumbers) {
    std::string err;
    auto c = trelkctl::reply_json(
        ReplyKind::Config, {"trelk_port=9876", "trelk_maxusers=64", "trelk_mode=2", "trelk_staticarp=0"},
        &err);
    ASSERT_TRUE(c) << err;
    // The names pass through unchanged and in the order received, and values made of digits become
    // JSON numbers.
    EXPECT_EQ(c->dump(),
              "{\"trelk_port\":9876,\"trelk_maxusers\":64,\"trelk_mode\":2,\"trelk_staticarp\":0}");
    // A value that is not a number is kept as a string, not refused as it would be in a client
    // line's numeric field.
    auto text = trelkctl::reply_json(ReplyKind::Config, {"trelk_platform=sim"}, &err);
    ASSERT_TRUE(text) << err;
    EXPECT_EQ((*text)["trelk_platform"], "sim");
    // A line needs an equals sign with a name in front of it, so "=9876" is refused although its
    // value is a valid number.
    EXPECT_FALSE(trelkctl::reply_json(ReplyKind::Config, {"no equals sign"}, &err));
    EXPECT_FALSE(trelkctl::reply_json(ReplyKind::Config, {"=9876"}, &err));
}

}  // namespace
