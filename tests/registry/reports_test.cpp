/*
 * Checks the text reports written to a transport or a buffer: client lists, a single client,
 * settings, counts and statistics. The fake transports record each write, and some cases make
 * writes fail or run code between them. A show leaves the byte totals alone, while an info hands
 * them over and must keep those it could not send. The last cases look at the table or change it
 * in the middle of a report, which needs the table's lock to be free during a write.
 */
#include "control/reports.h"

#include "core/lifecycle.h"

#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/lock.h"
#include "registry/queues.h"
#include "registry/robot.h"
#include "tests/registry/fake_transport.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

using Reports = RegistryTest;

void fill(utableuser& u, uint64_t up, uint64_t down, uint32_t activity) {
    u.counter_up = up;
    u.counter_down = down;
    u.activity = activity;
}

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
    showusers(show);
    infousers(info);
    EXPECT_EQ(show.all(), "+OK\n#END#\n");
    EXPECT_EQ(info.all(), "+OK\n#END#\n");
}

TEST_F(Reports, ShowListsEveryClientInSlotOrder) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "user08", "10.0.0.6", 3), 1);
    fill(utable[0], 640, 960, 86400);
    fill(utable[1], 0, 0, 100);
    RecordingTransport t;
    showusers(t);
    EXPECT_EQ(t.all(),
              "+OK\n"
              "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|640|960|0|0|0|86400\n"
              "8|user08|10.0.0.6|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|0|0|0|100\n"
              "#END#\n");
    EXPECT_EQ(t.writes.size(), 4u);
    EXPECT_EQ(utable[0].counter_up, 640u);
}

TEST_F(Reports, InfoHandsOverOnceAndMovesActivity) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5", 3), 1);
    ASSERT_EQ(add(8, "user08", "10.0.0.6", 3), 1);
    fill(utable[0], 640, 960, 86400);
    fill(utable[1], 0, 0, 100);
    // Only client 7 has bytes to hand over, so only its activity moves to the time of the info,
    // and its line must already carry the new value. The clock is read first to give a lower
    // bound.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    RecordingTransport first;
    infousers(first);
    ASSERT_EQ(first.writes.size(), 4u);
    EXPECT_EQ(first.writes[0], "+OK\n");
    const std::string prefix = "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|640|960|0|0|0|";
    EXPECT_EQ(first.writes[1].rfind(prefix, 0), 0u) << first.writes[1];
    uint32_t activity = static_cast<uint32_t>(std::stoul(first.writes[1].substr(prefix.size())));
    EXPECT_GE(activity, before);
    EXPECT_EQ(utable[0].activity, activity);
    EXPECT_EQ(first.writes[2], "8|user08|10.0.0.6|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|0|0|0|100\n");
    EXPECT_EQ(first.writes[3], "#END#\n");

    // With the totals at zero, a second info must leave the activity alone.
    RecordingTransport second;
    infousers(second);
    EXPECT_EQ(second.writes[1], "7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|0|0|0|" +
                                    std::to_string(activity) + "\n");
    EXPECT_EQ(utable[0].activity, activity);
    EXPECT_EQ(utable[1].activity, 100u);
}

TEST_F(Reports, InfoOverABrokenConnectionKeepsTheTotalsItCouldNotSend) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    for (int i = 0; i < 3; ++i) fill(utable[i], 10 * (i + 1), 1, 1);
    RecordingTransport broken(2);  // "+OK" and the first client line get through
    infousers(broken);
    // Client 1's line went out, so its total is gone. Client 2's line failed, so its total and
    // that of client 3 behind it must wait for the next info.
    EXPECT_EQ(utable[0].counter_up, 0u);
    EXPECT_EQ(utable[1].counter_up, 20u);
    EXPECT_EQ(utable[2].counter_up, 30u);
    RecordingTransport next;
    infousers(next);
    ASSERT_EQ(next.writes.size(), 5u);
    EXPECT_NE(next.writes[2].find("|20|1|"), std::string::npos) << next.writes[2];
    EXPECT_NE(next.writes[3].find("|30|1|"), std::string::npos) << next.writes[3];
    EXPECT_EQ(utable[1].counter_up + utable[2].counter_up, 0u);
}

TEST_F(Reports, ShowOneClient) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5", 3), 1);
    fill(utable[0], 5, 6, 86400);
    RecordingTransport miss;
    EXPECT_EQ(showuser(7, 4, miss), 0);
    // The product is part of the key: a wrong one gives 0 and writes nothing, not even "+OK".
    EXPECT_TRUE(miss.writes.empty());
    SimNeighbour n;
    n.ip = "10.0.0.5";
    // No accounting pass runs here, so the report itself has to pick up this entry, and it pads
    // each part of the MAC to two digits.
    n.mac = "0:a:b:c:d:e";
    ASSERT_EQ(platform_sim()->arp_add(n), 0);
    RecordingTransport hit;
    EXPECT_EQ(showuser(7, 3, hit), 1);
    ASSERT_EQ(hit.writes.size(), 1u);
    EXPECT_EQ(hit.writes[0],
              "+OK\n7|user07|10.0.0.5|00:0a:0b:0c:0d:0e|3|512|2048|0|1|5|6|0|0|0|86400\n#END#\n");
    EXPECT_EQ(utable[0].counter_up, 5u);
}

TEST_F(Reports, SettingsAndCounts) {
    cfgServerPort = 9876;
    cfgRunMode = 2;
    cfgStaticArp = 1;
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    cfgMaxUsers = 100;
    create_user_table(2);
    // A reload with a smaller setting does not shrink the table, so the reports still give 100.
    cfgMaxUsers = 70;
    create_user_table(2);
    char out[512];
    showconfig(out, sizeof out);
    EXPECT_STREQ(out, "+OK\ntrelk_port=9876\ntrelk_maxusers=100\ntrelk_mode=2\ntrelk_staticarp=1\n#END#\n");
    showcurclients(out, sizeof out);
    EXPECT_STREQ(out, "+OK\n1\n#END#\n");
    showmaxclients(out, sizeof out);
    EXPECT_STREQ(out, "+OK\n100\n#END#\n");
}

TEST_F(Reports, Statistics) {
    // Two products with an aggregation of 4 open one group and one queue each. Client 3 has an
    // aggregation of 1 and adds only to the count of clients.
    ASSERT_EQ(add(1, "aa", "10.0.0.1", 1, 4), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 2, 4), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    sysUptime = static_cast<uint32_t>(time(nullptr)) - (86400 + 3600 + 60 + 1);
    RecordingTransport t;
    showstatistics(t);
    ASSERT_EQ(t.writes.size(), 1u);
    // The seconds are left out because the clock may move on before the report is made.
    const std::string head =
        "+OK\nNumber of group: 2\tNumber of queues: 2\t Number of clients: 3\nMax groups: 20\t Max queues: "
        "10\t "
        "MaxClients: 64\nUptime:1d:1h:1m:";
    EXPECT_EQ(t.writes[0].rfind(head, 0), 0u) << t.writes[0];
    EXPECT_EQ(t.writes[0].substr(t.writes[0].size() - 8), "s\n#END#\n");
}

// Whether another thread could take the client table at this moment.
bool table_free() {
    // A blocking lock would hang the test on a table held by the report itself; trylock answers at
    // once.
    if (pthread_mutex_trylock(&LockUTable) != 0) return false;
    pthread_mutex_unlock(&LockUTable);
    return true;
}

// A peer that does not read blocks the write that carries a report to it; no report may hold the
// client table meanwhile, or every add, show and pass would wait for that peer.
TEST_F(Reports, NoReportHoldsTheTableWhileItWrites) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    fill(utable[0], 5, 6, 1);
    const struct {
        const char* name;
        std::function<void(Transport&)> report;
    } reports[] = {
        {"info", [](Transport& t) { infousers(t); }},
        {"show", [](Transport& t) { showusers(t); }},
        {"show one", [](Transport& t) { showuser(2, 1, t); }},
        {"statistics", [](Transport& t) { showstatistics(t); }},
    };
    for (const auto& r : reports) {
        SCOPED_TRACE(r.name);
        HookTransport t;
        int held = 0;
        t.before = [&held](int) { held += !table_free(); };
        r.report(t);
        // A report that wrote nothing would never run the hook and would pass the next check for
        // no reason.
        EXPECT_FALSE(t.inner.writes.empty());
        EXPECT_EQ(held, 0);
    }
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
    ut_account();
    HookTransport t;
    RecordingTransport other;
    t.before = [&](int write) {
        // With the table locked the calls below would hang, so the hook gives up and the
        // comparisons at the end fail instead.
        if (write != 2 || !table_free()) return;  // "+OK" and client 1's line are out
        inject("10.0.0.1", "192.0.2.1", 5);
        inject("10.0.0.3", "192.0.2.1", 1);
        ut_account();
        // Client 2 goes while its line is on the way, so its 20 bytes must not be taken from the 7
        // that client 4 gathers in the same slot.
        ASSERT_EQ(ut_del(2, 1), 1);
        ASSERT_EQ(add(4, "dd", "10.0.0.4"), 1);
        ASSERT_EQ(utable[1].client_id, 4u) << "client 4 takes client 2's slot";
        inject("10.0.0.4", "192.0.2.1", 7);
        ut_account();
        // Client 3 has counted 30 + 1 by now, but the 30 belong to the first info, so this one may
        // give only 1.
        infousers(other);
    };
    infousers(t);
    auto ups = [](const RecordingTransport& r) {
        std::vector<std::string> out;
        for (const auto& w : r.writes) {
            if (w == "+OK\n" || w == "#END#\n") continue;
            std::vector<std::string> f;
            std::istringstream in(w);
            for (std::string x; std::getline(in, x, '|');) f.push_back(x);
            // Field 0 is the client id and field 9 the upload total.
            out.push_back(f[0] + ":" + f[9]);
        }
        return out;
    };
    EXPECT_EQ(ups(t.inner), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
    EXPECT_EQ(ups(other), (std::vector<std::string>{"1:5", "4:7", "3:1"}));
    // Taking the same bytes away twice would wrap these unsigned totals to huge values.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(utable[i].counter_up, 0u) << i;
    RecordingTransport last;
    infousers(last);
    EXPECT_EQ(ups(last), (std::vector<std::string>{"1:0", "4:0", "3:0"}));
}

}  // namespace
