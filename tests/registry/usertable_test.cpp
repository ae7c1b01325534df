#include "registry/usertable.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "registry/firewall.h"
#include "control/reports.h"
#include "registry/robot.h"
#include "registry/queues.h"
#include "tests/registry/fake_transport.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

using UserTable = RegistryTest;

// One add tried against the table described below. The login field is the flag passed with this
// add, and expect is both its return value and the number of records it adds.
struct AcceptCase {
    const char* name;
    int client;
    const char* ip;
    int product;
    int login;
    int expect;
};

// The table holds client 7, product 1 at 10.0.0.5, added with the login flag set.
TEST_F(UserTable, AcceptanceRules) {
    const AcceptCase cases[] = {
        {"same address, other client", 8, "10.0.0.5", 2, 1, 0},
        {"same address, same pair", 7, "10.0.0.5", 1, 0, 0},
        {"pair present, login 1", 7, "10.0.0.6", 1, 1, 0},
        {"pair present, login 0", 7, "10.0.0.7", 1, 0, 1},
        {"same client, other product", 7, "10.0.0.8", 2, 1, 1},
        {"new client", 9, "10.0.0.9", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        ASSERT_EQ(add(7, "user07", "10.0.0.5"), 1);
        EXPECT_EQ(add(c.client, "other", c.ip, c.product, 1, 512, 2048, c.login), c.expect);
        EXPECT_EQ(table().current_users(), 1 + c.expect);
        EXPECT_EQ(table().records().size(), static_cast<size_t>(1 + c.expect));
    }
}

TEST_F(UserTable, BadFieldsAreRefusedWithoutARecord) {
    const std::string longest(99, 'a');
    const std::string too_long(100, 'a');
    struct Case {
        const char* name;
        int client;
        std::string login;
        int expect;
    } cases[] = {
        {"99-character login", 5, longest, 1},
        {"100-character login", 6, too_long, 0},
        {"client id 0", 0, "zero", 0},
    };
    int current = 0;
    int ip = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string addr = "10.0.1." + std::to_string(ip++);
        std::vector<std::string> lines =
            fw_lines([&] { EXPECT_EQ(add(c.client, c.login.c_str(), addr.c_str()), c.expect); });
        current += c.expect;
        EXPECT_EQ(table().current_users(), current);
        EXPECT_EQ(lines.size(), c.expect ? 4u : 0u);
    }
    const std::optional<utableuser> u = find(5, 1);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(std::string(u->login), longest);
    // The refused adds left every other slot free and held no firewall id.
    EXPECT_EQ(table().records().size(), 1u);
    EXPECT_EQ(table().ut_lowest_free_fwid(), 2);
    // A del or mod of client 0 never reaches the free slots.
    EXPECT_EQ(table().ut_del(0, 0), 0);
    EXPECT_EQ(table().ut_mod(0, 0, 1, 1, 1, 1), 0);
    EXPECT_EQ(table().current_users(), 1);
    // The next add takes the second slot and the next id, with nothing of the refused ones in it.
    ASSERT_EQ(add(8, "next", "10.0.1.9"), 1);
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].client_id, 8u);
    EXPECT_EQ(recs[1].firewall_id, 2u);
    EXPECT_STREQ(recs[1].login, "next");
    EXPECT_STREQ(recs[1].ip_addr, "10.0.1.9");
}

TEST_F(UserTable, FullTableRefusesEvenKnownClients) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 3; });
    EXPECT_EQ(add(1, "aa", "10.0.0.1"), 1);
    EXPECT_EQ(add(2, "bb", "10.0.0.2"), 1);
    EXPECT_EQ(add(3, "cc", "10.0.0.3"), 1);
    EXPECT_EQ(add(1, "aa", "10.0.0.4", 2), 0);
    EXPECT_EQ(add(4, "dd", "10.0.0.5"), 0);
    EXPECT_EQ(table().current_users(), 3);
    EXPECT_EQ(table().records().size(), 3u);
}

TEST_F(UserTable, OwnPipeLinesAndKernelState) {
    std::vector<std::string> lines = fw_lines([&] { ASSERT_EQ(add(7, "user07", "10.0.0.5"), 1); });
    const std::vector<std::string> want = {
        "ipfw -q pipe 1 config bw 512Kbit/s",
        "ipfw -q pipe 2 config bw 2048Kbit/s",
        "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
        "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101}));
    EXPECT_EQ(pipes(), (std::vector<int>{1, 2}));
    const std::optional<utableuser> u = find(7, 1);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->firewall_id, 0u);
    EXPECT_STREQ(u->mac_addr, "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(u->counter_up + u->counter_down, 0u);
    EXPECT_GT(u->activity, 0u);

    lines = fw_lines([&] { ASSERT_EQ(table().ut_del(7, 1), 1); });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"ipfw delete 100 101", "ipfw pipe delete 1", "ipfw pipe delete 2"}));
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pipes().empty());
    EXPECT_EQ(table().current_users(), 0);
    EXPECT_TRUE(table().records().empty());
    EXPECT_EQ(table().ut_lowest_free_fwid(), 0) << "the id went with the record";
}

TEST_F(UserTable, FirewallIdsAndSlotsAreReusedLowestFirst) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    EXPECT_EQ(find(1, 1)->firewall_id, 0u);
    EXPECT_EQ(find(2, 1)->firewall_id, 2u);
    EXPECT_EQ(find(3, 1)->firewall_id, 4u);
    ASSERT_EQ(table().ut_del(2, 1), 1);
    EXPECT_EQ(table().ut_del(2, 1), 0);
    EXPECT_EQ(table().ut_lowest_free_fwid(), 2);
    ASSERT_EQ(add(4, "dd", "10.0.0.4"), 1);
    // Client 4 sits between clients 1 and 3: it took the second slot, and client 2's id.
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].client_id, 1u);
    EXPECT_EQ(recs[1].client_id, 4u);
    EXPECT_EQ(recs[1].firewall_id, 2u);
    EXPECT_EQ(recs[2].client_id, 3u);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 102, 103, 104, 105}));
}

TEST_F(UserTable, DelRemovesEveryRecordOfThePair) {
    ASSERT_EQ(add(7, "aa", "10.0.0.1", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(7, "aa", "10.0.0.2", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(7, "aa", "10.0.0.3", 2), 1);
    EXPECT_EQ(table().ut_del(7, 1), 1);
    EXPECT_EQ(table().current_users(), 1);
    EXPECT_FALSE(find(7, 1).has_value());
    EXPECT_TRUE(find(7, 2).has_value());
    EXPECT_EQ(rules(), (std::vector<int>{104, 105}));
}

TEST_F(UserTable, ModMovesToANewIdAndKeepsTheRest) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    count(2, 11, 22);  // what client 2's rules counted, handed over by a pass
    std::vector<std::string> lines = fw_lines([&] { ASSERT_EQ(table().ut_mod(2, 1, 5, 1, 100, 200), 1); });
    const std::vector<std::string> want = {
        "ipfw -q pipe 5 config bw 100Kbit/s",
        "ipfw -q pipe 6 config bw 200Kbit/s",
        "ipfw -q add 104 set 2 pipe 5 ip from 10.0.0.2 to any",
        "ipfw -q add 105 set 2 pipe 6 ip from any to 10.0.0.2",
        "ipfw delete 102 103",
        "ipfw pipe delete 3",
        "ipfw pipe delete 4",
    };
    EXPECT_EQ(lines, want);
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    const utableuser& u = recs[1];
    EXPECT_EQ(u.client_id, 2u);
    EXPECT_EQ(u.firewall_id, 4u);
    EXPECT_EQ(u.product, 5u);
    EXPECT_EQ(u.bandwidth_up, 100u);
    EXPECT_EQ(u.counter_up, 11u);
    EXPECT_EQ(u.counter_down, 22u);
    EXPECT_STREQ(u.ip_addr, "10.0.0.2");
    EXPECT_EQ(table().ut_mod(2, 1, 5, 1, 1, 1), 0);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 104, 105}));
}

TEST_F(UserTable, ModOnAFullTableTakesTheTopId) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 2; });
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(table().ut_mod(1, 1, 1, 1, 64, 64), 1);
    EXPECT_EQ(table().records()[0].firewall_id, 4u);
    EXPECT_EQ(rules(), (std::vector<int>{102, 103, 104, 105}));
}

// Both records of the pair need a new id while they still hold their old ones; a full table has
// only the top id to spare, so they move one after the other.
TEST_F(UserTable, ModOfAPairOnAFullTableMovesEveryRecord) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 2; });
    ASSERT_EQ(add(1, "aa", "10.0.0.1", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(1, "aa", "10.0.0.2", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(table().ut_mod(1, 1, 2, 1, 64, 64), 1);
    const std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].firewall_id, 4u);
    EXPECT_EQ(recs[0].product, 2u);
    EXPECT_EQ(recs[1].firewall_id, 0u);
    EXPECT_EQ(recs[1].product, 2u);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 104, 105}));
    EXPECT_EQ(inject("10.0.0.2", "192.0.2.1", 1), "pipe 1");
    EXPECT_EQ(inject("10.0.0.1", "192.0.2.1", 1), "pipe 5");
}

TEST_F(UserTable, ModKeepingTheProductKeepsEveryRecordQueued) {
    ASSERT_EQ(add(7, "aa", "10.0.0.1", 1, 4, 1024, 4096, 0), 1);
    ASSERT_EQ(add(7, "aa", "10.0.0.2", 1, 4, 1024, 4096, 0), 1);
    ASSERT_EQ(table().ut_mod(7, 1, 1, 4, 1024, 4096), 1);
    // Both records still hold a place, so the shared queue they use stays open.
    const qtable groups = table().queues().snapshot();
    EXPECT_EQ(groups.qtable[0].clients, 2u);
    EXPECT_EQ(groups.qtable[0].queues[0].free_slots, 2u);
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002}));
}

TEST_F(UserTable, FailedPlacementLeavesTheSlotFree) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 10; });  // 5 groups of 5 queues
    for (int p = 1; p <= 5; ++p) {
        std::string ip = "10.0.2." + std::to_string(p);
        ASSERT_EQ(add(p, "aa", ip.c_str(), p, 2), 1);
    }
    ASSERT_EQ(add(6, "ff", "10.0.2.6", 1, 2), 1);
    std::vector<std::string> lines = capture([&] { EXPECT_EQ(add(9, "zz", "10.0.2.9", 9, 2), 0); });
    EXPECT_EQ(err_lines(lines),
              (std::vector<std::string>{"No available group of queue (MaxGroupOfQueue reached)."}));
    EXPECT_EQ(table().current_users(), 6);
    EXPECT_EQ(table().records().size(), 6u);
    EXPECT_EQ(table().ut_is_in_table(9, 9, "10.0.2.9"), -1);
    EXPECT_EQ(table().ut_lowest_free_fwid(), 12) << "the refused add holds no id";
    // A tariff change that finds no queue falls back to own pipes and still answers 1.
    ASSERT_EQ(table().ut_mod(6, 1, 9, 2, 64, 128), 1);
    const std::optional<utableuser> u = find(6, 9);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->aggregation, 2u);
    std::vector<int> p = pipes();
    EXPECT_NE(std::find(p.begin(), p.end(), static_cast<int>(u->firewall_id) + 1), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), static_cast<int>(u->firewall_id) + 2), p.end());
}

TEST_F(UserTable, ReloadGrowsAndKeepsRecords) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
    count(0, 42, 0);
    publish([](Settings& s) { s.cfgMaxUsers = 200; });
    ASSERT_EQ(table().create_user_table(2), 1);
    const TableFigures grown = table().figures();
    EXPECT_EQ(grown.max, 200);
    EXPECT_EQ(table().max_users(), 200);
    EXPECT_EQ(grown.queues.max_groups, 65);
    EXPECT_EQ(grown.queues.max_queues, 30);
    std::vector<utableuser> recs = table().records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].client_id, 1u);
    EXPECT_EQ(recs[0].counter_up, 42u);
    EXPECT_EQ(recs[1].firewall_id, 2u);
    EXPECT_EQ(grown.current, 2);
    EXPECT_EQ(table().ut_lowest_free_fwid(), 4);
    const qtable groups = table().queues().snapshot();
    EXPECT_EQ(groups.queues, 1u);
    EXPECT_EQ(groups.qtable.size(), 65u);
    EXPECT_EQ(groups.qtable[0].queues[0].queue_id, 1001u);
    for (int i = 3; i < 150; ++i) {
        std::string ip = "10.0.3." + std::to_string(i);
        ASSERT_EQ(add(i, "cc", ip.c_str()), 1) << i;
    }
    EXPECT_EQ(table().current_users(), 149);
    // The new slots came after the old ones, the ids in order.
    recs = table().records();
    ASSERT_EQ(recs.size(), 149u);
    for (size_t k = 0; k < recs.size(); ++k) EXPECT_EQ(recs[k].firewall_id, 2 * k) << k;

    publish([](Settings& s) { s.cfgMaxUsers = 10; });
    std::vector<std::string> lines = capture([&] { EXPECT_EQ(table().create_user_table(2), 1); });
    EXPECT_EQ(err_lines(lines),
              (std::vector<std::string>{"Decreasing trelk_maxusers option on the fly is not supported."}));
    EXPECT_EQ(table().max_users(), 200);
    EXPECT_EQ(table().current_users(), 149);
}

// The indexes beside the table must answer exactly what a walk of the used slots answers.
TEST_F(UserTable, IndexesAgreeWithScansThroughAddDelModAndGrowth) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 12; });
    uint32_t seed = 12345;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
    };
    for (int step = 0; step < 400; ++step) {
        if (step == 200) {
            publish([](Settings& s) { s.cfgMaxUsers = 30; });
            ASSERT_EQ(table().create_user_table(2), 1);
        }
        int client = next(8) + 1, product = next(3) + 1;
        std::string ip = "10.0.5." + std::to_string(next(40) + 1);
        switch (next(4)) {
        case 0:
        case 1:
            add(client, "ab", ip.c_str(), product, next(2) ? 1 : 3, 64, 64, next(2));
            break;
        case 2:
            table().ut_del(client, product);
            break;
        default:
            table().ut_mod(client, product, next(3) + 1, next(2) ? 1 : 2, 32, 32);
            break;
        }
        SCOPED_TRACE(step);
        const std::vector<utableuser> recs = table().records();
        const int max = table().max_users();
        std::vector<bool> held(static_cast<size_t>(max) + 1, false);
        std::set<uint32_t> addrs;
        for (const utableuser& u : recs) {
            ASSERT_NE(u.client_id, 0u);
            ASSERT_NE(u.firewall_id, UT_NO_FWID);
            ASSERT_EQ(u.firewall_id % 2, 0u);
            ASSERT_LE(u.firewall_id / 2, static_cast<uint32_t>(max));
            ASSERT_FALSE(held[u.firewall_id / 2]) << "two records share id " << u.firewall_id;
            held[u.firewall_id / 2] = true;
            ASSERT_TRUE(addrs.insert(u.addr).second) << "two records share " << u.ip_addr;
            ASSERT_EQ(table().ut_is_in_table(static_cast<int>(u.client_id) + 100, 9, u.ip_addr), 1);
            ASSERT_EQ(table().ut_is_in_table(static_cast<int>(u.client_id), static_cast<int>(u.product),
                                             "10.9.9.9"),
                      0);
        }
        ASSERT_EQ(static_cast<int>(recs.size()), table().current_users());
        // An address no record holds is in no slot, and a pair no record holds is not found.
        for (int a = 1; a <= 40; ++a) {
            const std::string other = "10.0.5." + std::to_string(a);
            uint32_t addr = 0;
            ASSERT_TRUE(ut_parse_addr(other.c_str(), &addr));
            if (addrs.count(addr) == 0) {
                ASSERT_EQ(table().ut_is_in_table(999, 9, other.c_str()), -1) << other;
            }
        }
        for (int c = 1; c <= 8; ++c) {
            for (int p = 1; p <= 3; ++p) {
                const auto first = std::find_if(recs.begin(), recs.end(), [&](const utableuser& u) {
                    return u.client_id == static_cast<uint32_t>(c) && u.product == static_cast<uint32_t>(p);
                });
                const std::optional<utableuser> found = find(c, p);
                ASSERT_EQ(found.has_value(), first != recs.end()) << c << "/" << p;
                if (found) {
                    ASSERT_EQ(found->serial, first->serial) << c << "/" << p;
                }
            }
        }
        int lowest = 2 * max;
        for (int m = 0; m < max; ++m) {
            if (!held[static_cast<size_t>(m)]) {
                lowest = 2 * m;
                break;
            }
        }
        ASSERT_EQ(table().ut_lowest_free_fwid(), lowest);
    }
}

// The readers answer what a walk of the used slots in index order answers: visit and records()
// hand out the same records in the same order, `then` runs after the last of them, and the
// look-up gives the first record of the pair.
TEST_F(UserTable, ReadersWalkTheUsedSlotsAndFindTheFirstOfAPair) {
    rebuild([](Settings& s) { s.cfgMaxUsers = 10; });
    auto check = [this] {
        std::vector<utableuser> visited;
        size_t seen_by_then = 0;
        int thens = 0;
        table().visit([&](const utableuser& u) { visited.push_back(u); },
                      [&] {
                          seen_by_then = visited.size();
                          ++thens;
                      });
        const std::vector<utableuser> recs = table().records();
        EXPECT_EQ(thens, 1);
        EXPECT_EQ(seen_by_then, recs.size());
        ASSERT_EQ(visited.size(), recs.size());
        EXPECT_EQ(static_cast<int>(recs.size()), table().current_users());
        std::set<uint64_t> serials;
        for (size_t k = 0; k < recs.size(); ++k) {
            EXPECT_EQ(visited[k].serial, recs[k].serial) << k;
            EXPECT_STREQ(visited[k].ip_addr, recs[k].ip_addr) << k;
            EXPECT_NE(recs[k].serial, 0u) << k;
            EXPECT_TRUE(serials.insert(recs[k].serial).second) << "serial given twice: " << recs[k].serial;
        }
        for (int client = 0; client <= 4; ++client) {
            for (int product = 1; product <= 3; ++product) {
                int first = -1;
                for (size_t k = 0; k < recs.size() && first < 0; ++k)
                    if (recs[k].client_id == static_cast<uint32_t>(client) &&
                        recs[k].product == static_cast<uint32_t>(product))
                        first = static_cast<int>(k);
                SCOPED_TRACE("client " + std::to_string(client) + " product " + std::to_string(product));
                const std::optional<utableuser> u = find(client, product);
                EXPECT_EQ(u.has_value(), first >= 0);
                if (u && first >= 0) {
                    EXPECT_EQ(u->serial, recs[static_cast<size_t>(first)].serial);
                    EXPECT_STREQ(u->ip_addr, recs[static_cast<size_t>(first)].ip_addr);
                }
            }
        }
    };
    auto clients = [this] {
        std::vector<uint32_t> out;
        for (const utableuser& u : table().records()) out.push_back(u.client_id);
        return out;
    };
    check();  // empty table: nothing to walk, nothing found
    // Client 2 holds product 1 twice (login flag 0), in the second and the fourth slot.
    ASSERT_EQ(add(1, "a", "10.0.6.1"), 1);
    ASSERT_EQ(add(2, "b", "10.0.6.2", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(3, "c", "10.0.6.3", 2), 1);
    ASSERT_EQ(add(2, "b", "10.0.6.4", 1, 1, 512, 2048, 0), 1);
    check();
    EXPECT_EQ(clients(), (std::vector<uint32_t>{1, 2, 3, 2}));
    ASSERT_TRUE(find(2, 1).has_value());
    EXPECT_STREQ(find(2, 1)->ip_addr, "10.0.6.2");
    ASSERT_EQ(table().ut_del(1, 1), 1);  // the first slot becomes free: the walk starts at the second
    check();
    EXPECT_EQ(clients(), (std::vector<uint32_t>{2, 3, 2}));
    ASSERT_EQ(table().ut_mod(2, 1, 3, 1, 64, 64), 1);  // both records of the pair move to product 3
    check();
    EXPECT_FALSE(find(2, 1).has_value());
    ASSERT_TRUE(find(2, 3).has_value());
    EXPECT_STREQ(find(2, 3)->ip_addr, "10.0.6.2");
    EXPECT_EQ(clients(), (std::vector<uint32_t>{2, 3, 2}));
    ASSERT_EQ(add(4, "d", "10.0.6.5"), 1);  // takes the lowest free slot, the first
    EXPECT_EQ(clients(), (std::vector<uint32_t>{4, 2, 3, 2}));
    publish([](Settings& s) { s.cfgMaxUsers = 20; });
    ASSERT_EQ(table().create_user_table(2), 1);
    check();
    EXPECT_EQ(clients(), (std::vector<uint32_t>{4, 2, 3, 2}));
}

// Two tables live side by side in one process: each reads its own settings, numbers its rules
// from its own first rule and its queues from its own queue start, and neither sees the other's
// records, capacity, counters or totals. (They share the one simulated host here, so table B
// keeps its clients in shared queues: own pipes are numbered by firewall id alone.)
TEST_F(UserTable, TwoTablesInOneProcessAreIndependent) {
    Settings sa = registry_settings();
    sa.cfgMaxUsers = 4;
    sa.cfgFwStart = 100;
    sa.cfgFwQueueStart = 1000;
    Settings sb = registry_settings();
    sb.cfgMaxUsers = 8;
    sb.cfgFwStart = 3000;
    sb.cfgFwQueueStart = 20000;
    SettingsCell cell_a(sa), cell_b(sb);
    ClientTable a(cell_a), b(cell_b);
    ASSERT_EQ(a.create_user_table(1), 1);
    ASSERT_EQ(b.create_user_table(1), 1);
    EXPECT_EQ(a.numbers().start, 100);
    EXPECT_EQ(b.numbers().start, 3000);
    EXPECT_EQ(a.max_users(), 4);
    EXPECT_EQ(b.max_users(), 8);
    EXPECT_EQ(a.queues().queue_start(), 1000);
    EXPECT_EQ(b.queues().queue_start(), 20000);

    // The same client and product in both: neither refuses it as a duplicate.
    ASSERT_EQ(a.ut_add(1, "alpha", "10.1.0.1", 1, 1, 512, 2048, 0, 1, 0, 0, 0), 1);
    EXPECT_EQ(b.ut_is_in_table(1, 1, "10.1.0.1"), -1) << "b sees a's add";
    ASSERT_EQ(b.ut_add(1, "beta", "10.2.0.1", 1, 2, 256, 1024, 0, 1, 0, 0, 0), 1);
    EXPECT_EQ(a.ut_is_in_table(1, 1, "10.2.0.1"), 0) << "a holds its own pair, not b's address";
    EXPECT_EQ(a.ut_is_in_table(9, 9, "10.2.0.1"), -1);
    utableuser ua{}, ub{};
    ASSERT_TRUE(a.lookup(1, 1, &ua));
    ASSERT_TRUE(b.lookup(1, 1, &ub));
    EXPECT_STREQ(ua.login, "alpha");
    EXPECT_STREQ(ub.login, "beta");
    EXPECT_EQ(ua.firewall_id, 0u);
    EXPECT_EQ(ub.firewall_id, 0u) << "each table hands out its ids from 0";
    EXPECT_EQ(ub.queue, 20001u);
    EXPECT_EQ(a.queues().figures().queues, 0u);
    EXPECT_EQ(b.queues().figures().queues, 1u);

    std::vector<int> in_set;
    const nlohmann::json st = state();
    for (const auto& r : st["rules"])
        if (r["set"].get<int>() == 2) in_set.push_back(r["rulenum"].get<int>());
    EXPECT_EQ(in_set, (std::vector<int>{100, 101, 3000, 3001}));
    EXPECT_EQ(inject("10.1.0.1", "192.0.2.1", 100), "pipe 1");
    EXPECT_EQ(inject("10.2.0.1", "192.0.2.1", 30), "queue 20001");
    EXPECT_EQ(inject("192.0.2.1", "10.2.0.1", 70), "queue 20002");

    // A's pass takes a's block of rules only: b's bytes wait in b's rules for b's pass.
    ut_account(a);
    ASSERT_TRUE(a.lookup(1, 1, &ua));
    ASSERT_TRUE(b.lookup(1, 1, &ub));
    EXPECT_EQ(ua.counter_up, 100u);
    EXPECT_EQ(ub.counter_up + ub.counter_down, 0u);
    ut_account(b);
    ASSERT_TRUE(a.lookup(1, 1, &ua));
    ASSERT_TRUE(b.lookup(1, 1, &ub));
    EXPECT_EQ(ua.counter_up, 100u);
    EXPECT_EQ(ub.counter_up, 30u);
    EXPECT_EQ(ub.counter_down, 70u);
    // Counts handed to one table count for its own rules only.
    b.account({rule_count(100, 5), rule_count(3000, 9)});
    ASSERT_TRUE(a.lookup(1, 1, &ua));
    ASSERT_TRUE(b.lookup(1, 1, &ub));
    EXPECT_EQ(ua.counter_up, 100u);
    EXPECT_EQ(ub.counter_up, 39u);

    // Each is full at its own capacity.
    for (int c = 2; c <= 5; ++c) {
        const std::string ip_a = "10.1.0." + std::to_string(c), ip_b = "10.2.0." + std::to_string(c);
        EXPECT_EQ(a.ut_add(c, "alpha", ip_a.c_str(), 1, 1, 512, 2048, 0, 1, 0, 0, 0), c <= 4 ? 1 : 0) << c;
        EXPECT_EQ(b.ut_add(c, "beta", ip_b.c_str(), 1, 2, 256, 1024, 0, 1, 0, 0, 0), 1) << c;
    }
    EXPECT_EQ(a.current_users(), 4);
    EXPECT_EQ(b.current_users(), 5);

    // A del in one leaves the other's record of the same pair, and its rules.
    ASSERT_EQ(a.ut_del(1, 1), 1);
    EXPECT_FALSE(a.lookup(1, 1, &ua));
    ASSERT_TRUE(b.lookup(1, 1, &ub));
    EXPECT_STREQ(ub.login, "beta");
    EXPECT_EQ(inject("10.2.0.1", "192.0.2.1", 1), "queue 20001");

    // A reload of one table's settings grows that table alone.
    sa.cfgMaxUsers = 6;
    cell_a.publish(sa);
    ASSERT_EQ(a.create_user_table(2), 1);
    ASSERT_EQ(b.create_user_table(2), 1);
    EXPECT_EQ(a.max_users(), 6);
    EXPECT_EQ(b.max_users(), 8);
    EXPECT_EQ(a.records().size(), 3u);
    EXPECT_EQ(b.records().size(), 5u);
}

// The address is read as the firewall reads it (inet_aton: a leading 0 means octal), compared by
// value, and written into the firewall lines as the dotted quad of that value; the reports keep
// the text the front end gave.
TEST_F(UserTable, AddressesAreReadAsTheFirewallReadsThem) {
    std::vector<std::string> lines = fw_lines([&] { ASSERT_EQ(add(1, "aa", "01.2.3.4"), 1); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ipfw -q pipe 1 config bw 512Kbit/s",
                         "ipfw -q pipe 2 config bw 2048Kbit/s",
                         "ipfw -q add 100 set 2 pipe 1 ip from 1.2.3.4 to any",
                         "ipfw -q add 101 set 2 pipe 2 ip from any to 1.2.3.4",
                     }));
    lines = fw_lines([&] { ASSERT_EQ(add(2, "bb", "10.0.07.1"), 1); });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "ipfw -q add 102 set 2 pipe 3 ip from 10.0.7.1 to any");
    struct Case {
        const char* ip;
        int expect;
    } cases[] = {
        {"1.2.3.4", 0}, {"001.002.003.004", 0}, {"10.0.7.1", 0}, {"10.0.7.01", 0}, {"10.0.0.7", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(add(10, "cc", c.ip, 7), c.expect);
    }
    EXPECT_EQ(table().ut_is_in_table(99, 99, "1.2.3.4"), 1);
    EXPECT_EQ(table().ut_is_in_table(99, 99, "10.0.0.07"), 1);
    EXPECT_EQ(inject("1.2.3.4", "192.0.2.1", 10), "pipe 1");
    RecordingTransport t;
    showusers(table(), t);
    ASSERT_EQ(t.writes.size(), 5u);
    EXPECT_EQ(t.writes[1].rfind("1|aa|01.2.3.4|", 0), 0u) << t.writes[1];
    EXPECT_EQ(t.writes[2].rfind("2|bb|10.0.07.1|", 0), 0u) << t.writes[2];
    // A del finds the record whatever text it was added with, and removes its rules.
    ASSERT_EQ(table().ut_del(1, 1), 1);
    EXPECT_EQ(add(11, "dd", "1.2.3.4"), 1);
}

// What does not parse as an address is refused before anything is done. Were it handed to the
// interpreter, its operand parser would take it for a host name and ask the resolver, so this
// runs in a private network namespace, where no query can leave the machine.
bool private_network() { return unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0; }

// Tries it in a child process, because unshare would change the network of the test process itself
// for good. The child leaves with _exit, so it runs none of the parent's exit handlers.
bool can_have_private_network() {
    pid_t p = fork();
    if (p == 0) _exit(private_network() ? 0 : 1);
    int st = 0;
    return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// What f writes on standard error, line by line, without gtest's capture (a death test holds it).
std::vector<std::string> capture_fd2(const std::function<void()>& f) {
    // Text still buffered belongs to the old target and must leave before descriptor 2 is switched
    // over.
    fflush(stderr);
    FILE* tmp = tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    // Flushed again before switching back, or the last output of f would land on the real standard
    // error instead of in the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The writes through descriptor 2 moved the file position that tmp shares with it, so reading
    // has to go back to the start.
    rewind(tmp);
    std::vector<std::string> lines;
    // A line of more than 1023 characters comes back as several entries.
    char buf[1024];
    while (fgets(buf, sizeof buf, tmp) != nullptr) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    fclose(tmp);
    return lines;
}

TEST_F(UserTable, AnAddressThatDoesNotParseIsRefusedBeforeAnythingIsDone) {
    if (!can_have_private_network()) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EXIT(
        {
            if (!private_network()) _exit(2);
            int code = 0;
            for (const char* ip : {"08.1.2.3", "1.2.3.09", "1.2.3.256", "1.2.3.4.5", "gateway"}) {
                std::vector<std::string> lines = capture_fd2([&] {
                    if (add(1, "aa", ip) != 0) code = 3;
                });
                for (const auto& l : lines) {
                    fprintf(stderr, "%s: %s\n", ip, l.c_str());
                    if (l.rfind("[FW] ", 0) == 0 || l.find("hostname") != std::string::npos) code = 4;
                }
                std::vector<std::string> inf = inf_lines(lines);
                const std::string why =
                    std::string("Add of client 1 product 1 refused: ") + ip + " is not an IPv4 address.";
                if (inf.size() != 1 || inf[0] != why) code = 5;
            }
            if (table().current_users() != 0 || !rules().empty()) code = 6;
            _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UserTable, RefusalsSayWhyInOneInfEntry) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<int()> command;
        std::string why;
    };
    const std::string long_login(100, 'a');
    const Case cases[] = {
        {"address in use", [this] { add(7, "user07", "10.0.0.5"); }, [this] { return add(8, "x", "10.0.0.5"); },
         "Add of client 8 product 1 refused: address 10.0.0.5 is in use."},
        {"same address written otherwise", [this] { add(7, "user07", "10.0.0.5"); },
         [this] { return add(8, "x", "10.0.0.05"); },
         "Add of client 8 product 1 refused: address 10.0.0.05 is in use."},
        {"duplicate client", [this] { add(7, "user07", "10.0.0.5"); },
         [this] { return add(7, "user07", "10.0.0.6"); },
         "Add of client 7 product 1 refused: the client holds a record for the product and the login flag is "
         "set."},
        {"table full",
         [this] {
             for (int i = 1; i <= 3; ++i) add(i, "x", ("10.0.1." + std::to_string(i)).c_str());
         },
         [this] { return add(9, "x", "10.0.1.9"); },
         "Add of client 9 product 1 refused: the client table is full (3 clients)."},
        {"client id 0", [] {}, [this] { return add(0, "x", "10.0.0.5"); },
         "Add of client 0 product 1 refused: client id 0 marks a free slot."},
        {"login too long", [] {}, [this, &long_login] { return add(4, long_login.c_str(), "10.0.0.5"); },
         "Add of client 4 product 1 refused: the login is longer than 99 characters."},
        {"no shared queue",
         [this] {
             for (int p = 1; p <= 5; ++p) add(p, "x", ("10.0.2." + std::to_string(p)).c_str(), p, 2);
         },
         [this] { return add(9, "x", "10.0.2.9", 9, 2); },
         "Add of client 9 product 9 refused: no shared queue is available for its tariff."},
        {"del of no such client", [] {}, [this] { return table().ut_del(5, 6); },
         "Del of client 5 product 6 refused: no such client."},
        {"mod of no such client", [] {}, [this] { return table().ut_mod(5, 6, 7, 1, 64, 64); },
         "Mod of client 5 product 6 refused: no such client."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 5 groups of 5 queues for the shared-queue case, three slots for the others.
        const int capacity = std::string(c.name) == "no shared queue" ? 10 : 3;
        reset_host();
        rebuild([capacity](Settings& s) { s.cfgMaxUsers = capacity; });
        c.setup();
        const int current = table().current_users();
        std::vector<std::string> lines = capture([&] { EXPECT_EQ(c.command(), 0); });
        EXPECT_EQ(inf_lines(lines), (std::vector<std::string>{c.why}));
        EXPECT_EQ(table().current_users(), current);
    }
}

}  // namespace
