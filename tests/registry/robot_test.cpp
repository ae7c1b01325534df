#include "registry/robot.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/reports.h"
#include "core/conf.h"
#include "registry/firewall.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/registry/fake_transport.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

using Accounting = RegistryTest;

TEST_F(Accounting, EmptyTableIssuesNothing) {
    EXPECT_TRUE(fw_lines([&] { ut_account(table()); }).empty());
}

TEST_F(Accounting, TotalsGrowPassAfterPassUntilInfo) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
    inject("10.0.0.1", "192.0.2.1", 100);
    inject("192.0.2.1", "10.0.0.1", 1000);
    inject("10.0.0.2", "192.0.2.1", 40);
    std::vector<std::string> lines = fw_lines([&] { ut_account(table()); });
    // One kernel call for the table's whole block of rules, the top firewall id's included.
    EXPECT_EQ(lines, (std::vector<std::string>{"read and zero the counters of rules 100-229"}));
    std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].counter_up, 100u);
    EXPECT_EQ(recs[0].counter_down, 1000u);
    EXPECT_EQ(recs[1].counter_up, 40u);
    const nlohmann::json st = state();
    for (const auto& r : st["rules"]) {
        if (r["set"].get<int>() == 2) {
            EXPECT_EQ(r["bcnt"].get<uint64_t>(), 0u) << r.dump();
        }
    }
    inject("10.0.0.1", "192.0.2.1", 5);
    ut_account(table());
    recs = table().records();
    EXPECT_EQ(recs[0].counter_up, 105u);
    EXPECT_EQ(recs[0].counter_down, 1000u);

    RecordingTransport t;
    infousers(table(), t);
    recs = table().records();
    EXPECT_EQ(recs[0].counter_up + recs[0].counter_down + recs[1].counter_up, 0u);
    ut_account(table());
    EXPECT_EQ(table().records()[0].counter_up, 0u);
}

TEST_F(Accounting, RulesDeletedBehindTheDaemonKeepTheTotalsAndThePassGoesOn) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    inject("10.0.0.1", "192.0.2.1", 77);
    inject("192.0.2.1", "10.0.0.1", 88);
    ut_account(table());
    run_line("ipfw delete 100 101");
    inject("10.0.0.1", "192.0.2.1", 9);
    inject("10.0.0.2", "192.0.2.1", 250);
    std::vector<std::string> lines = capture([&] { ut_account(table()); });
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].counter_up, 77u);
    EXPECT_EQ(recs[0].counter_down, 88u);
    EXPECT_EQ(recs[1].counter_up, 250u);
    // A rule that is not there counted nothing: there is nothing to refuse.
    EXPECT_TRUE(err_lines(lines).empty()) << testing::PrintToString(err_lines(lines));
    EXPECT_EQ(table().current_users(), 2);
}

TEST_F(Accounting, StaticArpPinsOnceWhenTheEntryAppears) {
    struct Case {
        int staticarp;
        bool pinned;
    } cases[] = {{0, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staticarp);
        reset_host();
        rebuild([&c](Settings& s) { s.cfgStaticArp = c.staticarp; });
        ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
        EXPECT_STREQ(table().records()[0].mac_addr, "FF:FF:FF:FF:FF:FF");
        ut_account(table());
        SimNeighbour n;
        n.ip = "10.0.0.1";
        n.mac = "00:11:22:33:44:55";
        ASSERT_EQ(platform_sim()->arp_add(n), 0);
        ut_account(table());
        EXPECT_STREQ(table().records()[0].mac_addr, "00:11:22:33:44:55");
        std::vector<SimNeighbour> ns;
        ASSERT_EQ(platform_sim()->arp_list(&ns), 0);
        ASSERT_EQ(ns.size(), 1u);
        EXPECT_EQ(ns[0].is_static, c.pinned);
        // A further pass does not pin again (a second pin would be refused and warned about).
        std::vector<std::string> lines = capture([&] { ut_account(table()); });
        for (const auto& l : lines) EXPECT_EQ(l.find("routing socket"), std::string::npos) << l;
        // Deleting the client unpins it when static ARP is on.
        ASSERT_EQ(table().ut_del(1, 1), 1);
        ASSERT_EQ(platform_sim()->arp_list(&ns), 0);
        EXPECT_EQ(ns.empty(), c.pinned);
    }
}

using Totals = std::vector<std::pair<uint64_t, uint64_t>>;

// The readout the pass made before it took the whole block at once: for each record, its two
// counters read one by one and then the two rules zeroed. What it read, record by record in index
// order; the table's totals are left alone.
Totals per_client_pass(const ClientTable& table) {
    Totals out;
    for (const utableuser& u : table.records()) {
        uint64_t up = 0, down = 0;
        get_counters(table.numbers(), static_cast<int>(u.firewall_id), &up, &down);
        clear_counters(table.numbers(), static_cast<int>(u.firewall_id));
        out.emplace_back(up, down);
    }
    return out;
}

Totals totals(const ClientTable& table) {
    Totals out;
    for (const utableuser& u : table.records()) out.emplace_back(u.counter_up, u.counter_down);
    return out;
}

TEST_F(Accounting, OneCallForTheWholeBlockGivesWhatThePerClientReadoutGave) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 6; });
    ASSERT_EQ(add(1, "own", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "shared", "10.0.0.2", 1, 4), 1);
    ASSERT_EQ(add(3, "shared", "10.0.0.3", 1, 4), 1);
    ASSERT_EQ(add(4, "pair", "10.0.0.4", 2, 1, 64, 64, 0), 1);
    ASSERT_EQ(add(4, "pair", "10.0.0.5", 2, 1, 64, 64, 0), 1);
    ASSERT_EQ(add(6, "full", "10.0.0.6"), 1);
    // A tariff change on the full table gives client 6 the top id, 12: rules 112 and 113.
    ASSERT_EQ(table().ut_mod(6, 1, 3, 1, 128, 128), 1);
    ASSERT_EQ(table().records().at(5).firewall_id, 12u);
    // Rule 101 twice: the readout of 101 takes the later one, which counts other traffic.
    run_line("ipfw -q add 101 set 3 count ip from any to 10.9.9.9");
    auto traffic = [] {
        const char* clients[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
        uint32_t n = 10;
        for (const char* c : clients) {
            inject(c, "192.0.2.1", n);
            inject("192.0.2.1", c, 3 * n);
            n += 7;
        }
        inject("192.0.2.1", "10.9.9.9", 55);
    };
    traffic();
    const Totals before = per_client_pass(table());
    EXPECT_EQ(totals(table()), Totals(6, {0, 0})) << "the per-client readout is handed to no total";
    traffic();
    ut_account(table());
    const Totals now = totals(table());
    EXPECT_EQ(now, before);
    uint64_t sum = 0;
    for (const auto& [up, down] : now) sum += up + down;
    EXPECT_GT(sum, 0u);
    EXPECT_EQ(before[0].second, 55u) << "client 1 is given what the later rule 101 counted";
    EXPECT_EQ(before[5], (std::pair<uint64_t, uint64_t>{45, 135}));
}

// Each refusal the pass may meet: the bytes are handed to the totals once, never twice, never
// lost. (A zero that is refused after the read would count the same bytes again next time; a
// read that is refused before the zero would zero bytes nobody read.)
TEST_F(Accounting, ARefusedKernelCallNeitherLosesNorRepeatsBytes) {
    for (const char* fault : {"IP_FW_ZERO", "IP_FW_GET", "IP_FW_GET_RANGE", "IP_FW_GET_ZERO_RANGE"}) {
        SCOPED_TRACE(fault);
        reset_host();
        rebuild();
        ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
        ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
        inject("10.0.0.1", "192.0.2.1", 100);
        inject("192.0.2.1", "10.0.0.2", 300);
        ASSERT_EQ(platform_sim()->fault_refuse(fault, 1), 0);
        capture([&] { ut_account(table()); });
        capture([&] { ut_account(table()); });
        std::vector<utableuser> recs = table().records();
        EXPECT_EQ(recs[0].counter_up, 100u);
        EXPECT_EQ(recs[0].counter_down, 0u);
        EXPECT_EQ(recs[1].counter_down, 300u);
        inject("10.0.0.1", "192.0.2.1", 1);
        ut_account(table());
        EXPECT_EQ(table().records()[0].counter_up, 101u);
        const nlohmann::json st = state();
        for (const auto& r : st["rules"])
            if (r["set"] == table().numbers().ruleset) {
                EXPECT_EQ(r["bcnt"].get<uint64_t>(), 0u) << r.dump();
            }
    }
}

// A tariff change hands what the old rules counted since the last pass to the totals before they
// go, and the client is never without rules: the new ones exist before the old ones are removed.
TEST_F(Accounting, ModHandsOverWhatTheOldRulesCounted) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 2), 1);
    inject("10.0.0.1", "192.0.2.1", 100);
    inject("192.0.2.1", "10.0.0.1", 200);
    inject("10.0.0.2", "192.0.2.1", 40);
    ut_account(table());
    inject("10.0.0.1", "192.0.2.1", 5);
    inject("192.0.2.1", "10.0.0.2", 7);
    ASSERT_EQ(table().ut_mod(1, 1, 2, 1, 64, 64), 1);
    const std::vector<std::string> lines = fw_lines([&] { ASSERT_EQ(table().ut_mod(2, 1, 3, 2, 64, 64), 1); });
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].counter_up, 105u);
    EXPECT_EQ(recs[0].counter_down, 200u);
    EXPECT_EQ(recs[1].counter_up, 40u);
    EXPECT_EQ(recs[1].counter_down, 7u);
    // Client 2 leaves its queue 1001 only after its new queue and rules exist.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ipfw -q pipe 1501 config bw 64Kbps queue 16Kbytes",
                         "ipfw -q pipe 1502 config bw 64Kbps queue 16Kbytes",
                         "ipfw -q queue 1501 config pipe 1501 mask src-ip 0xffffffff queue 16Kbytes",
                         "ipfw -q queue 1502 config pipe 1502 mask dst-ip 0xffffffff queue 16Kbytes",
                         "ipfw -q add 100 set 2 queue 1501 ip from 10.0.0.2 to any",
                         "ipfw -q add 101 set 2 queue 1502 ip from any to 10.0.0.2",
                         "ipfw delete 102 103",
                         "ipfw -q pipe delete 1001",
                         "ipfw -q pipe delete 1002",
                         "ipfw -q queue delete 1001",
                         "ipfw -q queue delete 1002",
                     }));
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 104, 105}));
    EXPECT_EQ(queues(), (std::vector<int>{1501, 1502}));
    inject("10.0.0.2", "192.0.2.1", 1);
    ut_account(table());
    EXPECT_EQ(table().records()[1].counter_up, 41u);
}

// A big table's pass takes its block range by range, each under a hold of its own, with commands
// served between them: tariff changes that move rules across the ranges while passes run neither
// lose a byte nor give one to another record.
TEST_F(Accounting, TariffChangesBetweenTheRangesOfAPassNeitherLoseNorMisplaceBytes) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 700; });
    constexpr int kClients = 600;  // 1,200 rules: more than one range
    auto ip = [](int k) { return "10.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1); };
    for (int k = 0; k < kClients; ++k)
        ASSERT_EQ(add(k + 1, "u", ip(k).c_str()), 1) << k;
    const std::vector<std::string> lines = fw_lines([&] { ut_account(table()); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "read and zero the counters of rules 100-355", "read and zero the counters of rules 356-611",
                         "read and zero the counters of rules 612-867", "read and zero the counters of rules 868-1123",
                         "read and zero the counters of rules 1124-1379",
                         "read and zero the counters of rules 1380-1501"}));

    std::vector<uint64_t> sent(kClients, 0);
    std::vector<int> product(kClients, 1);
    std::atomic<bool> run{true};
    std::atomic<int> passes{0};
    testing::internal::CaptureStderr();
    std::thread robot([&] {
        while (run) {
            ut_account(table());
            passes++;
        }
    });
    for (int round = 0; round < 6 || passes < 3; ++round) {
        for (int k = round % 7; k < kClients; k += 7) {
            const uint32_t bytes = static_cast<uint32_t>(100 + k);
            inject(ip(k), "192.0.2.1", bytes);
            sent[static_cast<size_t>(k)] += bytes;
            // Its rules move to the lowest free ids, in another range as often as not.
            ASSERT_EQ(table().ut_mod(k + 1, product[static_cast<size_t>(k)], product[static_cast<size_t>(k)] + 1, 1,
                                     64 + round, 64),
                      1);
            product[static_cast<size_t>(k)]++;
            inject(ip(k), "192.0.2.1", 7);
            sent[static_cast<size_t>(k)] += 7;
        }
    }
    run = false;
    robot.join();
    testing::internal::GetCapturedStderr();
    ut_account(table());
    for (int k = 0; k < kClients; ++k) {
        const std::optional<utableuser> u = find(k + 1, product[static_cast<size_t>(k)]);
        ASSERT_TRUE(u.has_value()) << k;
        EXPECT_EQ(u->counter_up, sent[static_cast<size_t>(k)]) << "client " << k + 1;
    }
}

}  // namespace
