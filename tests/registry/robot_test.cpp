#include "registry/robot.h"

#include <string>

#include "control/reports.h"
#include "core/conf.h"
#include "platform/platform.h"
#include "tests/registry/fake_transport.h"
#include "tests/registry/registry_fixture.h"

namespace {

using Accounting = RegistryTest;

TEST_F(Accounting, EmptyTableIssuesNothing) {
    EXPECT_TRUE(fw_lines([] { ut_account(); }).empty());
}

TEST_F(Accounting, TotalsGrowPassAfterPassUntilInfo) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
    inject("10.0.0.1", "192.0.2.1", 100);
    inject("192.0.2.1", "10.0.0.1", 1000);
    inject("10.0.0.2", "192.0.2.1", 40);
    std::vector<std::string> lines = fw_lines([] { ut_account(); });
    EXPECT_EQ(lines, (std::vector<std::string>{"ipfw zero 100 101", "ipfw zero 102 103"}));
    EXPECT_EQ(utable[0].counter_up, 100u);
    EXPECT_EQ(utable[0].counter_down, 1000u);
    EXPECT_EQ(utable[1].counter_up, 40u);
    const nlohmann::json st = state();
    for (const auto& r : st["rules"]) {
        if (r["set"].get<int>() == 2) EXPECT_EQ(r["bcnt"].get<uint64_t>(), 0u) << r.dump();
    }
    inject("10.0.0.1", "192.0.2.1", 5);
    ut_account();
    EXPECT_EQ(utable[0].counter_up, 105u);
    EXPECT_EQ(utable[0].counter_down, 1000u);

    RecordingTransport t;
    infousers(t);
    EXPECT_EQ(utable[0].counter_up + utable[0].counter_down + utable[1].counter_up, 0u);
    ut_account();
    EXPECT_EQ(utable[0].counter_up, 0u);
}

TEST_F(Accounting, RulesDeletedBehindTheDaemonKeepTheTotalsAndThePassGoesOn) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    utable[0].counter_up = 77;
    utable[0].counter_down = 88;
    run_line("ipfw delete 100 101");
    inject("10.0.0.2", "192.0.2.1", 250);
    std::vector<std::string> lines = capture([] { ut_account(); });
    EXPECT_EQ(utable[0].counter_up, 77u);
    EXPECT_EQ(utable[0].counter_down, 88u);
    EXPECT_EQ(utable[1].counter_up, 250u);
    bool named = false;
    for (const auto& e : err_lines(lines)) named |= e.find("ipfw zero 100 101") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_EQ(CurrentUsers, 2);
}

TEST_F(Accounting, StaticArpPinsOnceWhenTheEntryAppears) {
    struct Case {
        int staticarp;
        bool pinned;
    } cases[] = {{0, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staticarp);
        cfgStaticArp = c.staticarp;
        ut_destroy();
        create_user_table(1);
        reset_host();
        ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
        EXPECT_STREQ(utable[0].mac_addr, "FF:FF:FF:FF:FF:FF");
        ut_account();
        SimNeighbour n;
        n.ip = "10.0.0.1";
        n.mac = "00:11:22:33:44:55";
        ASSERT_EQ(platform_sim()->arp_add(n), 0);
        ut_account();
        EXPECT_STREQ(utable[0].mac_addr, "00:11:22:33:44:55");
        std::vector<SimNeighbour> ns;
        ASSERT_EQ(platform_sim()->arp_list(&ns), 0);
        ASSERT_EQ(ns.size(), 1u);
        EXPECT_EQ(ns[0].is_static, c.pinned);
        // A further pass does not pin again (a second pin would be refused and warned about).
        std::vector<std::string> lines = capture([] { ut_account(); });
        for (const auto& l : lines) EXPECT_EQ(l.find("routing socket"), std::string::npos) << l;
        // Deleting the client unpins it when static ARP is on.
        ASSERT_EQ(ut_del(1, 1), 1);
        ASSERT_EQ(platform_sim()->arp_list(&ns), 0);
        EXPECT_EQ(ns.empty(), c.pinned);
    }
}

}  // namespace
