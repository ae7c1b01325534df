// The documents say what the daemon does: the shared-queue dimensions their tables give are the
// ones the queue-group table uses, the configuration file they name is the daemon's default,
// and the front end example does the commands the protocol reference says it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/conf.h"
#include "registry/queues.h"

namespace {

std::string source(const std::string& rel) {
    std::ifstream f(std::string(TRELK_SOURCE_DIR) + "/" + rel);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// One row of a dimensions table: the range of m it covers and its two values, each a number or
// "m/K + C" (", at most N" caps it).
struct Value {
    int divisor = 0;  // 0: a constant
    int constant = 0;
    int cap = 0;
    int of(int m) const {
        int v = divisor == 0 ? constant : m / divisor + constant;
        return cap > 0 && v > cap ? cap : v;
    }
};
struct Row {
    int from = 0, to = 0;
    Value groups, queues;
};

bool parse_range(const std::string& t, int* from, int* to) {
    std::smatch m;
    if (std::regex_match(t, m, std::regex(R"((\d+) or less)"))) {
        *from = 0;
        *to = std::stoi(m[1]);
    } else if (std::regex_match(t, m, std::regex(R"((\d+) or more)"))) {
        *from = std::stoi(m[1]);
        *to = 1 << 30;
    } else if (std::regex_match(t, m, std::regex(R"((\d+) to (\d+))"))) {
        *from = std::stoi(m[1]);
        *to = std::stoi(m[2]);
    } else if (std::regex_match(t, m, std::regex(R"(\d+)"))) {
        *from = *to = std::stoi(t);
    } else {
        return false;
    }
    return true;
}

bool parse_value(const std::string& t, Value* v) {
    std::smatch m;
    if (std::regex_match(t, m, std::regex(R"((\d+))"))) {
        v->constant = std::stoi(m[1]);
        return true;
    }
    if (std::regex_match(t, m, std::regex(R"(m/(\d+) \+ (\d+)(, at most (\d+))?)"))) {
        v->divisor = std::stoi(m[1]);
        v->constant = std::stoi(m[2]);
        if (m[4].matched) v->cap = std::stoi(m[4]);
        return true;
    }
    return false;
}

// The rows of the table whose cells the lines split into by sep.
std::vector<Row> table_rows(const std::string& text, char sep) {
    std::vector<Row> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream ls(line);
        while (std::getline(ls, cell, sep)) cells.push_back(trim(cell));
        if (sep == '|' && !cells.empty() && cells.front().empty()) cells.erase(cells.begin());
        if (cells.size() != 3) continue;
        Row r;
        if (parse_range(cells[0], &r.from, &r.to) && parse_value(cells[1], &r.groups) &&
            parse_value(cells[2], &r.queues))
            rows.push_back(r);
    }
    return rows;
}

void expect_table_agrees(const std::vector<Row>& rows, const char* where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(rows.size(), 6u);
    for (int m = 1; m <= 40000; m += (m < 3000 ? 1 : 97)) {
        int groups = 0, queues = 0;
        trelk::qt_dimensions(m, &groups, &queues);
        int covered = 0;
        for (const Row& r : rows) {
            if (m < r.from || m > r.to) continue;
            ++covered;
            EXPECT_EQ(r.groups.of(m), groups) << "m " << m;
            EXPECT_EQ(r.queues.of(m), queues) << "m " << m;
        }
        EXPECT_EQ(covered, 1) << "m " << m;
    }
}

TEST(DocumentsAgree, SharedQueueDimensionsAreTheQueueTablesOwn) {
    expect_table_agrees(table_rows(source("docs/protocol.md"), '|'), "docs/protocol.md");
    const std::string page = source("docs/man/trelk.conf.5");
    size_t b = page.find(".TS\n"), e = page.find(".TE\n");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    expect_table_agrees(table_rows(page.substr(b, e - b), '\t'), "trelk.conf(5)");
}

TEST(DocumentsAgree, TheConfigurationFileTheyNameIsTheDaemonsDefault) {
    const std::string dflt = trelk::CONF_DEFAULT_FILE;
    const std::string in_roff = "\n.I " + dflt + "\n";
    EXPECT_NE(source("docs/man/trelk.8").find(".SH FILES\n.TP" + in_roff), std::string::npos) << dflt;
    EXPECT_NE(source("docs/man/trelk.conf.5").find(".SH SYNOPSIS" + in_roff), std::string::npos) << dflt;
    EXPECT_NE(source("docs/man/trelk.conf.5").find(".SH FILES\n.TP" + in_roff), std::string::npos) << dflt;
    EXPECT_NE(source("README.md").find("settings from `" + dflt + "`"), std::string::npos) << dflt;
    // No other default file is named anywhere an operator reads.
    for (const char* doc : {"README.md", "docs/man/trelk.8", "docs/man/trelk.conf.5", "docs/protocol.md",
                            "docs/linux.md", "examples/trelk.conf"})
        EXPECT_EQ(source(doc).find("/usr/local/etc/trelk.conf"), std::string::npos) << doc;
}

TEST(DocumentsAgree, TheFrontEndDoesTheCommandsTheReferenceSaysItDoes) {
    const std::string ref = source("docs/protocol.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ref, m, std::regex(R"(drives the clients with ([^;.]*)[;.])")))
        << "docs/protocol.md no longer says what examples/frontend.py does";
    std::vector<std::string> said;
    const std::string list = m[1];
    const std::regex word("`([a-z]+)`");
    for (std::sregex_iterator i(list.begin(), list.end(), word), end; i != end; ++i)
        said.push_back((*i)[1]);
    ASSERT_FALSE(said.empty());
    // The subcommands frontend.py offers, as its --help lists them: "{add,mod,show,info,del}".
    FILE* p = popen(("python3 " + std::string(TRELK_SOURCE_DIR) + "/examples/frontend.py --help").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string help;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) help.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << help;
    ASSERT_TRUE(std::regex_search(help, m, std::regex(R"(\{([a-z,]+)\})"))) << help;
    const std::string offered = "," + std::string(m[1]) + ",";
    for (const std::string& c : said) EXPECT_NE(offered.find("," + c + ","), std::string::npos) << c << " in " << offered;
    // And the client commands of the reference are all among them.
    for (const char* c : {"add", "mod", "del", "show", "info"})
        EXPECT_NE(std::find(said.begin(), said.end(), c), said.end()) << c;
}

}  // namespace
