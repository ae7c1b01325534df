#include "control/reports.h"

#include "core/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "registry/queues.h"
#include "registry/robot.h"
#include "tests/registry/fake_transport.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

using namespace std::chrono_literals;

class Reports : public RegistryTest {
protected:
    // The totals of the k-th record in index order, handed to the table as a pass would.
    void fill(size_t k, uint64_t up, uint64_t down) {
        const std::vector<utableuser> recs = table().records();
        ASSERT_LT(k, recs.size());
        count(recs[k].firewall_id, up, down);
    }
    uint32_t activity(size_t k) {
        const std::vector<utableuser> recs = table().records();
        EXPECT_LT(k, recs.size());
        return k < recs.size() ? recs[k].activity : 0;
    }
    // Waits until the clock has moved past the second t, so that an activity set now differs
    // from one set at t.
    static void past(uint32_t t) {
        while (static_cast<uint32_t>(time(nullptr)) <= t) std::this_thread::sleep_for(20ms);
    }
};

// Asks for the client table from another thread while the caller waits: whether that thread got
// it within a few seconds, which it does at once unless the caller holds the table (or the queue
// groups, which figures() takes after it). A probe still waiting is kept until the probe object
// goes, by then the caller has let the table go, so nothing is left blocked.
class TableProbe {
public:
    explicit TableProbe(const ClientTable& table) : table_(table) {}
    bool free() {
        std::future<void> f = std::async(std::launch::async, [this] { (void)table_.figures(); });
        const bool got = f.wait_for(3s) == std::future_status::ready;
        pending_.push_back(std::move(f));
        return got;
    }

private:
    const ClientTable& table_;
    std::vector<std::future<void>> pending_;
};

TEST(ClientLine, DocumentedExampleAndWidestLine) {
    utableuser u{};
    u.client_id = 7;
    snprintf(u.login, sizeof u.login, "user07");
    snprintf(u.ip_addr, sizeof u.ip_addr, "10.0.0.5");
    snprintf(u.mac_addr, sizeof u.mac_addr, "FF:FF:FF:FF:FF:FF");
    u.product = 3;
    u.bandwidth_up = 512;
    u.bandwidth_down = 2048;
    u.dashboard = 1;
    u.counter_up = 640;
    u.counter_down = 960;
    u.ap = 12;
    u.hotspot = 1;
    u.network = 4;
    u.activity = 86400;
    char line[REPORT_LINE_SIZE];
    format_client_line(u, line, sizeof line);
    // The 0 after the two bandwidths is nat, which this record leaves unset.
    EXPECT_STREQ(line, "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|640|960|12|1|4|86400\n");

    utableuser w{};
    // 0x80000000 is as wide as a 32-bit value can print: ten digits, or eleven characters with a
    // minus sign. Ten such fields, the login, the address, the MAC, two totals of 20 digits, 14
    // separators and the newline give at most 110 + 99 + 15 + 17 + 40 + 14 + 1 = 296.
    w.client_id = 0x80000000u;
    memset(w.login, 'x', 99);
    snprintf(w.ip_addr, sizeof w.ip_addr, "255.255.255.255");
    snprintf(w.mac_addr, sizeof w.mac_addr, "FF:FF:FF:FF:FF:FF");
    w.product = w.bandwidth_up = w.bandwidth_down = w.nat = w.dashboard = 0x80000000u;
    w.ap = w.hotspot = w.network = w.activity = 0x80000000u;
    w.counter_up = w.counter_down = UINT64_MAX;
    int n = format_client_line(w, line, sizeof line);
    EXPECT_EQ(n, static_cast<int>(strlen(line)));
    EXPECT_EQ(line[n - 1], '\n');
    EXPECT_LE(n, 296);
}

TEST_F(Reports, EmptyTable) {
    RecordingTransport show, info;
    showusers(table(), show);
    infousers(table(), info);
    EXPECT_EQ(show.all(), "+OK\n#END#\n");
    EXPECT_EQ(info.all(), "+OK\n#END#\n");
}

TEST_F(Reports, ShowListsEveryClientInSlotOrder) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "user08", "10.0.0.6", 3), 1);
    fill(0, 640, 960);
    const std::string a0 = std::to_string(activity(0)), a1 = std::to_string(activity(1));
    RecordingTransport t;
    showusers(table(), t);
    EXPECT_EQ(t.all(),
              "+OK\n"
              "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|640|960|0|0|0|" + a0 + "\n"
              "8|user08|10.0.0.6|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|0|0|0|" + a1 + "\n"
              "#END#\n");
    EXPECT_EQ(t.writes.size(), 4u);
    // A show hands nothing over and moves no activity.
    const std::vector<utableuser> recs = table().records();
    EXPECT_EQ(recs[0].counter_up, 640u);
    EXPECT_EQ(recs[0].counter_down, 960u);
    EXPECT_EQ(std::to_string(recs[0].activity), a0);
}

TEST_F(Reports, InfoHandsOverOnceAndMovesActivity) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "user08", "10.0.0.6", 3), 1);
    fill(0, 640, 960);
    const uint32_t added = std::max(activity(0), activity(1));
    const uint32_t idle = activity(1);
    past(added);
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    RecordingTransport first;
    infousers(table(), first);
    ASSERT_EQ(first.writes.size(), 4u);
    EXPECT_EQ(first.writes[0], "+OK\n");
    const std::string prefix = "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|640|960|0|0|0|";
    EXPECT_EQ(first.writes[1].rfind(prefix, 0), 0u) << first.writes[1];
    uint32_t moved = static_cast<uint32_t>(std::stoul(first.writes[1].substr(prefix.size())));
    EXPECT_GE(moved, before);
    EXPECT_EQ(activity(0), moved);
    EXPECT_EQ(first.writes[2],
              "8|user08|10.0.0.6|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|0|0|0|" + std::to_string(idle) + "\n");
    EXPECT_EQ(first.writes[3], "#END#\n");

    past(moved);
    RecordingTransport second;
    infousers(table(), second);
    EXPECT_EQ(second.writes[1], "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|0|0|0|" +
                                    std::to_string(moved) + "\n");
    EXPECT_EQ(activity(0), moved) << "nothing moved since: the activity stays";
    EXPECT_EQ(activity(1), idle);
}

TEST_F(Reports, InfoOverABrokenConnectionKeepsTheTotalsItCouldNotSend) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    for (size_t i = 0; i < 3; ++i) fill(i, 10 * (i + 1), 1);
    RecordingTransport broken(2);  // "+OK" and the first client line get through
    infousers(table(), broken);
    std::vector<utableuser> recs = table().records();
    EXPECT_EQ(recs[0].counter_up, 0u);
    EXPECT_EQ(recs[0].counter_down, 0u);
    EXPECT_EQ(recs[1].counter_up, 20u);
    EXPECT_EQ(recs[2].counter_up, 30u);
    for (const utableuser& u : recs) EXPECT_EQ(u.handing_up + u.handing_down, 0u) << u.client_id;
    RecordingTransport next;
    infousers(table(), next);
    ASSERT_EQ(next.writes.size(), 5u);
    EXPECT_NE(next.writes[1].find("|0|0|"), std::string::npos) << next.writes[1];
    EXPECT_NE(next.writes[2].find("|20|1|"), std::string::npos) << next.writes[2];
    EXPECT_NE(next.writes[3].find("|30|1|"), std::string::npos) << next.writes[3];
    recs = table().records();
    EXPECT_EQ(recs[1].counter_up + recs[2].counter_up, 0u);
}

TEST_F(Reports, ShowOneClient) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5", 3), 1);
    fill(0, 5, 6);
    const std::string a0 = std::to_string(activity(0));
    RecordingTransport miss;
    EXPECT_EQ(showuser(table(), 7, 4, miss), 0);
    EXPECT_TRUE(miss.writes.empty());
    SimNeighbour n;
    n.ip = "10.0.0.5";
    n.mac = "0:a:b:c:d:e";
    ASSERT_EQ(platform_sim()->arp_add(n), 0);
    RecordingTransport hit;
    EXPECT_EQ(showuser(table(), 7, 3, hit), 1);
    ASSERT_EQ(hit.writes.size(), 1u);
    EXPECT_EQ(hit.writes[0],
              "+OK\n7|user07|10.0.0.5|00:0a:0b:0c:0d:0e|3|512|2048|0|1|5|6|0|0|0|" + a0 + "\n#END#\n");
    // The show read the MAC again into the record, and handed no total over.
    const std::vector<utableuser> recs = table().records();
    EXPECT_EQ(recs[0].counter_up, 5u);
    EXPECT_STREQ(recs[0].mac_addr, "00:0a:0b:0c:0d:0e");
}

TEST_F(Reports, SettingsAndCounts) {
    rebuild([](Settings& s) {
        s.cfgServerPort = 9877;
        s.cfgRunMode = 2;
        s.cfgStaticArp = 1;
    });
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    publish([](Settings& s) { s.cfgMaxUsers = 100; });
    ASSERT_EQ(table().create_user_table(2), 1);
    // A reload that asks for fewer keeps the capacity in force, which is what the report shows.
    publish([](Settings& s) { s.cfgMaxUsers = 70; });
    ASSERT_EQ(table().create_user_table(2), 1);
    char out[512];
    showconfig(table(), *settings(), out, sizeof out);
    EXPECT_STREQ(out, "+OK\ntrelk_port=9877\ntrelk_maxusers=100\ntrelk_mode=2\ntrelk_staticarp=1\n#END#\n");
    showcurclients(table(), out, sizeof out);
    EXPECT_STREQ(out, "+OK\n1\n#END#\n");
    showmaxclients(table(), out, sizeof out);
    EXPECT_STREQ(out, "+OK\n100\n#END#\n");
}

TEST_F(Reports, Statistics) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1", 1, 4), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 2, 4), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    sysUptime = static_cast<uint32_t>(time(nullptr)) - (86400 + 3600 + 60 + 1);
    RecordingTransport t;
    showstatistics(table(), t);
    ASSERT_EQ(t.writes.size(), 1u);
    const std::string head =
        "+OK\nNumber of group: 2\tNumber of queues: 2\t Number of clients: 3\nMax groups: 20\t Max queues: "
        "10\t "
        "MaxClients: 64\nUptime:1d:1h:1m:";
    EXPECT_EQ(t.writes[0].rfind(head, 0), 0u) << t.writes[0];
    EXPECT_EQ(t.writes[0].substr(t.writes[0].size() - 8), "s\n#END#\n");
}

// A peer that does not read blocks the write that carries a report to it; no report may hold the
// client table meanwhile, or every add, show and pass would wait for that peer. Before each write
// the transport asks for the table from another thread: were the report holding it, the probe
// would wait out its time.
TEST_F(Reports, NoReportHoldsTheTableWhileItWrites) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
    fill(0, 5, 6);
    const struct {
        const char* name;
        std::function<void(ClientTable&, Transport&)> report;
    } reports[] = {
        {"info", [](ClientTable& c, Transport& t) { infousers(c, t); }},
        {"show", [](ClientTable& c, Transport& t) { showusers(c, t); }},
        {"show one", [](ClientTable& c, Transport& t) { showuser(c, 2, 1, t); }},
        {"statistics", [](ClientTable& c, Transport& t) { showstatistics(c, t); }},
    };
    for (const auto& r : reports) {
        SCOPED_TRACE(r.name);
        TableProbe probe(table());
        HookTransport t;
        int held = 0;
        t.before = [&](int) { held += !probe.free(); };
        r.report(table(), t);
        EXPECT_FALSE(t.inner.writes.empty());
        EXPECT_EQ(held, 0);
    }
}

// The same from within: a peer whose write calls back into the table, as a session of the same
// thread would, finds it free (were it held, the call would never return).
TEST_F(Reports, AWriteMayCallBackIntoTheTable) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    fill(0, 5, 6);
    TableProbe probe(table());
    HookTransport t;
    std::vector<int> seen;
    t.before = [&](int write) {
        if (!probe.free()) {
            ADD_FAILURE() << "the table is held at write " << write;
            return;
        }
        seen.push_back(table().current_users());
    };
    infousers(table(), t);
    showusers(table(), t);
    EXPECT_EQ(showuser(table(), 1, 1, t), 1);
    showstatistics(table(), t);
    EXPECT_EQ(seen, std::vector<int>(t.inner.writes.size(), 1));
    EXPECT_EQ(t.inner.writes.size(), 3u + 3u + 1u + 1u);
}

// While an info's lines travel, the pass adds, another front end collects, a client goes and
// another takes its slot. Afterwards each total has lost exactly what this info handed over for
// that very record, and each byte was handed over once.
TEST_F(Reports, InfoTakesAwayWhatItHandedOverAndNothingElse) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    inject("10.0.0.1", "192.0.2.1", 10);
    inject("10.0.0.2", "192.0.2.1", 20);
    inject("10.0.0.3", "192.0.2.1", 30);
    ut_account(table());
    TableProbe probe(table());
    HookTransport t;
    RecordingTransport other;
    bool went_on = false;
    t.before = [&](int write) {
        if (write != 2) return;  // "+OK" and client 1's line are out
        ASSERT_TRUE(probe.free()) << "the info holds the table while it writes";
        inject("10.0.0.1", "192.0.2.1", 5);
        inject("10.0.0.3", "192.0.2.1", 1);
        ut_account(table());
        ASSERT_EQ(table().ut_del(2, 1), 1);
        ASSERT_EQ(add(4, "dd", "10.0.0.4"), 1);
        ASSERT_EQ(table().records().at(1).client_id, 4u) << "client 4 takes client 2's slot";
        inject("10.0.0.4", "192.0.2.1", 7);
        ut_account(table());
        infousers(table(), other);
        went_on = true;
    };
    infousers(table(), t);
    ASSERT_TRUE(went_on);
    auto ups = [](const RecordingTransport& r) {
        std::vector<std::string> out;
        for (const auto& w : r.writes) {
            if (w == "+OK\n" || w == "#END#\n") continue;
            std::vector<std::string> f;
            std::istringstream in(w);
            for (std::string x; std::getline(in, x, '|');) f.push_back(x);
            out.push_back(f[0] + ":" + f[9]);
        }
        return out;
    };
    EXPECT_EQ(ups(t.inner), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
    EXPECT_EQ(ups(other), (std::vector<std::string>{"1:5", "4:7", "3:1"}));
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 3u);
    for (const utableuser& u : recs) {
        EXPECT_EQ(u.counter_up, 0u) << u.client_id;
        EXPECT_EQ(u.handing_up, 0u) << u.client_id;
    }
    RecordingTransport last;
    infousers(table(), last);
    EXPECT_EQ(ups(last), (std::vector<std::string>{"1:0", "4:0", "3:0"}));
}

}  // namespace
