/*
 * Runs add, del, mod and reload of the client table against a simulated kernel and checks the
 * return value, the firewall lines sent, the kernel state and the records in utable against one
 * another. A record with firewall id f owns rules 100+f and 101+f and, when it has pipes of its
 * own, pipes f+1 and f+2, and most expected numbers follow from that. A changed cfgMaxUsers counts
 * only once the table is built again: ut_destroy and create_user_table(1) start an empty one,
 * while create_user_table(2) grows the present one and keeps its records. The tests hold
 * LockUTable around ut_find, ut_next_used and ut_lowest_free_fwid.
 */
#include "registry/usertable.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/conf.h"
#include "core/lock.h"
#include "registry/firewall.h"
#include "control/reports.h"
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
    // An address in use is refused whatever the flag says, even for the same client and product. A
    // client and product already present are refused only when the new add carries flag 1; the
    // flag the first record was added with does not matter, as the fourth row shows.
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
        ut_destroy();
        create_user_table(1);
        ASSERT_EQ(add(7, "user07", "10.0.0.5"), 1);
        EXPECT_EQ(add(c.client, "other", c.ip, c.product, 1, 512, 2048, c.login), c.expect);
        EXPECT_EQ(CurrentUsers, 1 + c.expect);
    }
}

TEST_F(UserTable, BadFieldsAreRefusedWithoutARecord) {
    const std::string longest(99, 'a');
    // One character more than a login may have. The longest accepted one is read back in full
    // further down, so it must not be cut off either.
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
        // Each row gets an address of its own, so that no add is refused for an address in use.
        std::string addr = "10.0.1." + std::to_string(ip++);
        std::vector<std::string> lines =
            fw_lines([&] { EXPECT_EQ(add(c.client, c.login.c_str(), addr.c_str()), c.expect); });
        current += c.expect;
        EXPECT_EQ(CurrentUsers, current);
        // An accepted add with its own pipes sends two pipe lines and two rule lines. A refused
        // one must send nothing at all, not send lines and take them back.
        EXPECT_EQ(lines.size(), c.expect ? 4u : 0u);
    }
    const utableuser* u = find(5, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(u->login), longest);
    // The refused adds left every other slot free.
    int used = 0;
    for (int i = 0; i < MaxUsers; ++i) used += utable[i].client_id != 0;
    EXPECT_EQ(used, 1);
    // Slot 0 went to client 5, so slot 1 is where a refused add would have left traces.
    EXPECT_EQ(utable[1].firewall_id, UT_NO_FWID);
    EXPECT_EQ(utable[1].login[0], '\0');
    // A del or mod of client 0 never reaches the free slots.
    EXPECT_EQ(ut_del(0, 0), 0);
    EXPECT_EQ(ut_mod(0, 0, 1, 1, 1, 1), 0);
    EXPECT_EQ(CurrentUsers, 1);
}

TEST_F(UserTable, FullTableRefusesEvenKnownClients) {
    // Has to be set before create_user_table, which is what reads it.
    cfgMaxUsers = 3;
    ut_destroy();
    create_user_table(1);
    EXPECT_EQ(add(1, "aa", "10.0.0.1"), 1);
    EXPECT_EQ(add(2, "bb", "10.0.0.2"), 1);
    EXPECT_EQ(add(3, "cc", "10.0.0.3"), 1);
    // Product 2 and the address are both new, so this add would be accepted if there were room.
    // Being known does not get a client past the limit.
    EXPECT_EQ(add(1, "aa", "10.0.0.4", 2), 0);
    EXPECT_EQ(add(4, "dd", "10.0.0.5"), 0);
    EXPECT_EQ(CurrentUsers, 3);
}

TEST_F(UserTable, OwnPipeLinesAndKernelState) {
    // An ASSERT inside a lambda leaves only the lambda. The test goes on, and the comparison of
    // the lines then reports the missing ones.
    std::vector<std::string> lines = fw_lines([] { ASSERT_EQ(add(7, "user07", "10.0.0.5"), 1); });
    const std::vector<std::string> want = {
        "ipfw -q pipe 1 config bw 512Kbit/s",
        "ipfw -q pipe 2 config bw 2048Kbit/s",
        "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
        "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101}));
    EXPECT_EQ(pipes(), (std::vector<int>{1, 2}));
    const utableuser* u = find(7, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->firewall_id, 0u);
    EXPECT_STREQ(u->mac_addr, "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(u->counter_up + u->counter_down, 0u);
    // The add itself stamps the activity, so a new client does not look as if it had been idle
    // since time zero.
    EXPECT_GT(u->activity, 0u);

    lines = fw_lines([] { ASSERT_EQ(ut_del(7, 1), 1); });
    // The rules go first, both in one line, because they point at the pipes that are deleted after
    // them.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"ipfw delete 100 101", "ipfw pipe delete 1", "ipfw pipe delete 2"}));
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pipes().empty());
    EXPECT_EQ(CurrentUsers, 0);
    EXPECT_EQ(utable[0].firewall_id, UT_NO_FWID);
}

TEST_F(UserTable, FirewallIdsAndSlotsAreReusedLowestFirst) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(add(3, "cc", "10.0.0.3"), 1);
    // Ids go up in steps of two because each record takes two rule numbers and two pipe numbers.
    EXPECT_EQ(find(1, 1)->firewall_id, 0u);
    EXPECT_EQ(find(2, 1)->firewall_id, 2u);
    EXPECT_EQ(find(3, 1)->firewall_id, 4u);
    ASSERT_EQ(ut_del(2, 1), 1);
    // The pair is gone after the first del, so a second one finds nothing and answers 0.
    EXPECT_EQ(ut_del(2, 1), 0);
    ASSERT_EQ(add(4, "dd", "10.0.0.4"), 1);
    // Client 4 gets both things client 2 gave up, slot 1 and id 2, and rules 102 and 103 exist
    // again.
    EXPECT_EQ(utable[1].client_id, 4u);
    EXPECT_EQ(utable[1].firewall_id, 2u);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 102, 103, 104, 105}));
}

TEST_F(UserTable, DelRemovesEveryRecordOfThePair) {
    ASSERT_EQ(add(7, "aa", "10.0.0.1", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(7, "aa", "10.0.0.2", 1, 1, 512, 2048, 0), 1);
    // Same client but another product, so it is a different pair and must survive the del. It has
    // id 4, which leaves rules 104 and 105.
    ASSERT_EQ(add(7, "aa", "10.0.0.3", 2), 1);
    EXPECT_EQ(ut_del(7, 1), 1);
    EXPECT_EQ(CurrentUsers, 1);
    EXPECT_EQ(rules(), (std::vector<int>{104, 105}));
}

TEST_F(UserTable, ModMovesToANewIdAndKeepsTheRest) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    // Set by hand so that the test can tell counters carried over by the mod from counters that
    // start again at zero.
    utable[1].counter_up = 11;
    utable[1].counter_down = 22;
    std::vector<std::string> lines = fw_lines([] { ASSERT_EQ(ut_mod(2, 1, 5, 1, 100, 200), 1); });
    // Ids 0 and 2 are held, so the change is built at id 4. The new rules are in place before 102
    // and 103 are deleted, so the address has rules at every step.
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
    const utableuser& u = utable[1];
    EXPECT_EQ(u.firewall_id, 4u);
    EXPECT_EQ(u.product, 5u);
    EXPECT_EQ(u.bandwidth_up, 100u);
    EXPECT_EQ(u.counter_up, 11u);
    EXPECT_EQ(u.counter_down, 22u);
    EXPECT_STREQ(u.ip_addr, "10.0.0.2");
    // The record now belongs to product 5, so the pair of client 2 and product 1 no longer exists.
    EXPECT_EQ(ut_mod(2, 1, 5, 1, 1, 1), 0);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 104, 105}));
}

TEST_F(UserTable, ModOnAFullTableTakesTheTopId) {
    cfgMaxUsers = 2;
    ut_destroy();
    create_user_table(1);
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2"), 1);
    ASSERT_EQ(ut_mod(1, 1, 1, 1, 64, 64), 1);
    // There is one id more than there are slots: with two slots the ids are 0, 2 and 4. That spare
    // lets a mod build the new rules while every record still holds its old id.
    EXPECT_EQ(utable[0].firewall_id, 4u);
    EXPECT_EQ(rules(), (std::vector<int>{102, 103, 104, 105}));
}

// Both records of the pair need a new id while they still hold their old ones; a full table has
// only the top id to spare, so they move one after the other.
TEST_F(UserTable, ModOfAPairOnAFullTableMovesEveryRecord) {
    cfgMaxUsers = 2;
    ut_destroy();
    create_user_table(1);
    ASSERT_EQ(add(1, "aa", "10.0.0.1", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(1, "aa", "10.0.0.2", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(ut_mod(1, 1, 2, 1, 64, 64), 1);
    // The first record moves from 0 to 4, which frees 0, and the second then moves from 2 to 0.
    // Its old id 2 is free at the end, so rules 102 and 103 are missing from the list below.
    EXPECT_EQ(utable[0].firewall_id, 4u);
    EXPECT_EQ(utable[1].firewall_id, 0u);
    EXPECT_EQ(utable[1].product, 2u);
    EXPECT_EQ(rules(), (std::vector<int>{100, 101, 104, 105}));
    // The records swapped order in the kernel: slot 1 now uses pipe 1 and slot 0 uses pipe 5.
    EXPECT_EQ(inject("10.0.0.2", "192.0.2.1", 1), "pipe 1");
    EXPECT_EQ(inject("10.0.0.1", "192.0.2.1", 1), "pipe 5");
}

TEST_F(UserTable, ModKeepingTheProductKeepsEveryRecordQueued) {
    ASSERT_EQ(add(7, "aa", "10.0.0.1", 1, 4, 1024, 4096, 0), 1);
    ASSERT_EQ(add(7, "aa", "10.0.0.2", 1, 4, 1024, 4096, 0), 1);
    ASSERT_EQ(ut_mod(7, 1, 1, 4, 1024, 4096), 1);
    // Both records still hold a place, so the shared queue they use stays open.
    EXPECT_EQ(queuestable->qtable[0].clients, 2u);
    // The queue has room for four clients, the aggregation asked for, and two are in it. A mod
    // that gave back a place too many or too few would change this number or the client count.
    EXPECT_EQ(queuestable->qtable[0].queues[0].free_slots, 2u);
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002}));
}

TEST_F(UserTable, FailedPlacementLeavesTheSlotFree) {
    cfgMaxUsers = 10;  // 5 groups of 5 queues
    ut_destroy();
    create_user_table(1);
    // Five clients with five different products open one group each, which uses up all the groups.
    for (int p = 1; p <= 5; ++p) {
        std::string ip = "10.0.2." + std::to_string(p);
        ASSERT_EQ(add(p, "aa", ip.c_str(), p, 2), 1);
    }
    // Product 1 has a group already, so this client needs no new one. It takes slot 5 and is the
    // one the tariff change below works on.
    ASSERT_EQ(add(6, "ff", "10.0.2.6", 1, 2), 1);
    std::vector<std::string> lines = capture([] { EXPECT_EQ(add(9, "zz", "10.0.2.9", 9, 2), 0); });
    EXPECT_EQ(err_lines(lines),
              (std::vector<std::string>{"No available group of queue (MaxGroupOfQueue reached)."}));
    EXPECT_EQ(CurrentUsers, 6);
    // ut_is_in_table answers 1 when the address is held, 0 when the client and product are, and -1
    // when neither is.
    EXPECT_EQ(ut_is_in_table(9, 9, "10.0.2.9"), -1);
    // Slot 6 is the lowest free one, where the failed add would have put its record.
    EXPECT_EQ(utable[6].firewall_id, UT_NO_FWID);
    EXPECT_EQ(utable[6].ip_addr[0], '\0');
    // A tariff change that finds no queue falls back to own pipes and still answers 1.
    ASSERT_EQ(ut_mod(6, 1, 9, 2, 64, 128), 1);
    const utableuser* u = find(6, 9);
    ASSERT_NE(u, nullptr);
    // The record keeps the aggregation it was asked for although it has pipes of its own, so this
    // field alone does not tell how a client is shaped.
    EXPECT_EQ(u->aggregation, 2u);
    std::vector<int> p = pipes();
    EXPECT_NE(std::find(p.begin(), p.end(), static_cast<int>(u->firewall_id) + 1), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), static_cast<int>(u->firewall_id) + 2), p.end());
}

TEST_F(UserTable, ReloadGrowsAndKeepsRecords) {
    ASSERT_EQ(add(1, "aa", "10.0.0.1"), 1);
    ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4), 1);
    utable[0].counter_up = 42;
    cfgMaxUsers = 200;
    // This is the reload: records, counters, firewall ids and the open shared queue must all come
    // through it.
    create_user_table(2);
    EXPECT_EQ(MaxUsers, 200);
    EXPECT_EQ(MaxGroupsOfQueues, 65);
    EXPECT_EQ(MaxQueuesInGroup, 30);
    EXPECT_EQ(utable[0].client_id, 1u);
    EXPECT_EQ(utable[0].counter_up, 42u);
    EXPECT_EQ(utable[1].firewall_id, 2u);
    // The slots added by growing must carry the free marker as well, not just zeroed bytes.
    EXPECT_EQ(utable[150].firewall_id, UT_NO_FWID);
    EXPECT_EQ(CurrentUsers, 2);
    EXPECT_EQ(queuestable->queues, 1u);
    EXPECT_EQ(queuestable->qtable[0].queues[0].queue_id, 1001u);
    // Adds clients 3 to 149, which is 147 more and makes 149 with the two from before the reload.
    for (int i = 3; i < 150; ++i) {
        std::string ip = "10.0.3." + std::to_string(i);
        ASSERT_EQ(add(i, "cc", ip.c_str()), 1) << i;
    }
    EXPECT_EQ(CurrentUsers, 149);

    cfgMaxUsers = 10;
    std::vector<std::string> lines = capture([] { create_user_table(2); });
    EXPECT_EQ(err_lines(lines),
              (std::vector<std::string>{"Decreasing trelk_maxusers option on the fly is not supported."}));
    // The refused decrease leaves the running table alone: the limit stays at 200 although the
    // setting now says 10.
    EXPECT_EQ(MaxUsers, 200);
    EXPECT_EQ(CurrentUsers, 149);
}

// The indexes beside the table must answer exactly what scans in slot order answer.
TEST_F(UserTable, IndexesAgreeWithScansThroughAddDelModAndGrowth) {
    cfgMaxUsers = 12;
    ut_destroy();
    create_user_table(1);
    // The seed is fixed, so a failing step comes back on the next run. The arithmetic is unsigned
    // and may wrap, and next(n) takes the upper bits and gives 0 to n-1.
    uint32_t seed = 12345;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
    };
    for (int step = 0; step < 400; ++step) {
        if (step == 200) {
            cfgMaxUsers = 30;
            create_user_table(2);
        }
        // The ranges are small on purpose of collisions: 8 clients, 3 products and 40 addresses
        // often hit a pair or an address already held. Commands that are refused belong to the
        // mix, so their return values are not checked.
        int client = next(8) + 1, product = next(3) + 1;
        std::string ip = "10.0.5." + std::to_string(next(40) + 1);
        switch (next(4)) {
        case 0:
        case 1:
            add(client, "ab", ip.c_str(), product, next(2) ? 1 : 3, 64, 64, next(2));
            break;
        case 2:
            ut_del(client, product);
            break;
        default:
            ut_mod(client, product, next(3) + 1, next(2) ? 1 : 2, 32, 32);
            break;
        }
        SCOPED_TRACE(step);
        int used = 0;
        // One place for each possible id, halved: ids run from 0 to 2*MaxUsers, which makes
        // MaxUsers+1 of them.
        std::vector<bool> held(static_cast<size_t>(MaxUsers) + 1, false);
        for (int i = 0; i < MaxUsers; ++i) {
            const utableuser& u = utable[i];
            if (u.client_id == 0) {
                ASSERT_EQ(u.firewall_id, UT_NO_FWID);
                continue;
            }
            ++used;
            ASSERT_FALSE(held[u.firewall_id / 2]) << "two records share id " << u.firewall_id;
            held[u.firewall_id / 2] = true;
            // Client ids here stay below 9, so adding 100 gives a pair nobody holds, and only the
            // address can match. The next check turns this round, with a held pair and an address
            // that is never used.
            ASSERT_EQ(ut_is_in_table(static_cast<int>(u.client_id) + 100, 9, u.ip_addr), 1);
            ASSERT_EQ(ut_is_in_table(static_cast<int>(u.client_id), static_cast<int>(u.product), "10.9.9.9"),
                      0);
        }
        ASSERT_EQ(used, CurrentUsers);
        // The top id is the answer when all lower ones are held. With ids 0, 2 and 6 in use the
        // loop stops at m = 2 and gives 4. At most MaxUsers records share MaxUsers+1 ids, so one
        // is always free.
        int lowest = 2 * MaxUsers;
        for (int m = 0; m < MaxUsers; ++m) {
            if (!held[static_cast<size_t>(m)]) {
                lowest = 2 * m;
                break;
            }
        }
        LockGuard g(&LockUTable);
        ASSERT_EQ(ut_lowest_free_fwid(), lowest);
    }
}

// The readers answer what a scan of the slots in index order answers: the walk visits exactly
// the used slots, and the look-up gives the lowest slot of the pair.
TEST_F(UserTable, ReadersWalkTheUsedSlotsAndFindTheFirstOfAPair) {
    cfgMaxUsers = 10;
    ut_destroy();
    create_user_table(1);
    // Compares the readers with plain scans of the slots. It takes LockUTable itself, so it is
    // called with the lock not held.
    auto check = [] {
        LockGuard g(&LockUTable);
        std::vector<int> walked, scanned;
        // ut_next_used gives the first used slot at or after its argument and -1 when there is
        // none, so the walk has to go on from i + 1.
        for (int i = ut_next_used(0); i >= 0; i = ut_next_used(i + 1)) walked.push_back(i);
        for (int i = 0; i < MaxUsers; ++i)
            if (utable[i].client_id != 0) scanned.push_back(i);
        EXPECT_EQ(walked, scanned);
        // Starts at 0 because free slots carry client id 0: asking for client 0 must find nothing
        // rather than a free slot.
        for (int client = 0; client <= 4; ++client) {
            for (int product = 1; product <= 3; ++product) {
                int first = -1;
                for (int i = 0; i < MaxUsers && first < 0; ++i)
                    if (utable[i].client_id != 0 && utable[i].client_id == static_cast<uint32_t>(client) &&
                        utable[i].product == static_cast<uint32_t>(product))
                        first = i;
                SCOPED_TRACE("client " + std::to_string(client) + " product " + std::to_string(product));
                EXPECT_EQ(ut_find(client, product), first);
                // The addresses are compared, so ut_record has to refer to the slot itself and not
                // to a copy.
                if (first >= 0) EXPECT_EQ(&ut_record(first), &utable[first]);
            }
        }
        // Positions just outside the table, on either side, answer -1 as well.
        EXPECT_EQ(ut_next_used(-1), -1);
        EXPECT_EQ(ut_next_used(MaxUsers), -1);
    };
    check();  // empty table: nothing to walk, nothing found
    // Client 2 holds product 1 twice (login flag 0), in slots 1 and 3.
    ASSERT_EQ(add(1, "a", "10.0.6.1"), 1);
    ASSERT_EQ(add(2, "b", "10.0.6.2", 1, 1, 512, 2048, 0), 1);
    ASSERT_EQ(add(3, "c", "10.0.6.3", 2), 1);
    ASSERT_EQ(add(2, "b", "10.0.6.4", 1, 1, 512, 2048, 0), 1);
    check();
    {
        LockGuard g(&LockUTable);
        EXPECT_EQ(ut_find(2, 1), 1);
        // Slot 2 is in use, and the starting position itself counts.
        EXPECT_EQ(ut_next_used(2), 2);
    }
    ASSERT_EQ(ut_del(1, 1), 1);  // slot 0 becomes free: the walk starts at 1
    check();
    ASSERT_EQ(ut_mod(2, 1, 3, 1, 64, 64), 1);  // both records of the pair move to product 3
    check();
    {
        LockGuard g(&LockUTable);
        EXPECT_EQ(ut_find(2, 1), -1);
        // A mod gives a record a new firewall id but leaves it in its slot, so the lowest slot of
        // the pair is still 1.
        EXPECT_EQ(ut_find(2, 3), 1);
        EXPECT_EQ(ut_next_used(0), 1);
    }
    ASSERT_EQ(add(4, "d", "10.0.6.5"), 1);  // takes the lowest free slot, 0
    // Growing must keep the indexes in step with the enlarged table, which the last check covers.
    cfgMaxUsers = 20;
    create_user_table(2);
    check();
}

// The address is read as the firewall reads it (inet_aton: a leading 0 means octal), compared by
// value, and written into the firewall lines as the dotted quad of that value; the reports keep
// the text the front end gave.
TEST_F(UserTable, AddressesAreReadAsTheFirewallReadsThem) {
    std::vector<std::string> lines = fw_lines([] { ASSERT_EQ(add(1, "aa", "01.2.3.4"), 1); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ipfw -q pipe 1 config bw 512Kbit/s",
                         "ipfw -q pipe 2 config bw 2048Kbit/s",
                         "ipfw -q add 100 set 2 pipe 1 ip from 1.2.3.4 to any",
                         "ipfw -q add 101 set 2 pipe 2 ip from any to 1.2.3.4",
                     }));
    lines = fw_lines([] { ASSERT_EQ(add(2, "bb", "10.0.07.1"), 1); });
    ASSERT_EQ(lines.size(), 4u);
    // The second record has id 2, hence rule 102 and pipe 3. The part written 07 appears as 7.
    EXPECT_EQ(lines[2], "ipfw -q add 102 set 2 pipe 3 ip from 10.0.7.1 to any");
    // The first four rows are other spellings of the two addresses already held. The accepted row
    // stands last, since its record would make later adds of client 10 and product 7 fail for the
    // pair instead of the address.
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
    {
        LockGuard g(&LockUTable);
        EXPECT_EQ(ut_is_in_table(99, 99, "1.2.3.4"), 1);
        EXPECT_EQ(ut_is_in_table(99, 99, "10.0.0.07"), 1);
    }
    EXPECT_EQ(inject("1.2.3.4", "192.0.2.1", 10), "pipe 1");
    RecordingTransport t;
    showusers(t);
    // Three records and two further writes. The first record is in the second write, which is why
    // the checks below start at index 1.
    ASSERT_EQ(t.writes.size(), 5u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(t.writes[1].rfind("1|aa|01.2.3.4|", 0), 0u) << t.writes[1];
    EXPECT_EQ(t.writes[2].rfind("2|bb|10.0.07.1|", 0), 0u) << t.writes[2];
    // A del finds the record whatever text it was added with, and removes its rules.
    ASSERT_EQ(ut_del(1, 1), 1);
    // The address can be taken again, so the del also removed it from what the address check looks
    // at.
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

// EXPECT_EXIT runs the block in a child process, so the result comes back as an exit code: 2 for
// no private network, 3 for an accepted add, 4 for a firewall line or a mention of a hostname, 5
// for a wrong INF entry and 6 for a changed table or kernel. A later failure overwrites an earlier
// code. The addresses fail for different reasons: 8 and 9 are not octal digits, 256 does not fit
// in the last part, five parts are too many, and a name is no number.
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
                    // Written out again on the real standard error, so that the captured lines are
                    // there to read when the exit code is wrong.
                    fprintf(stderr, "%s: %s\n", ip, l.c_str());
                    if (l.rfind("[FW] ", 0) == 0 || l.find("hostname") != std::string::npos) code = 4;
                }
                std::vector<std::string> inf = inf_lines(lines);
                const std::string why =
                    std::string("Add of client 1 product 1 refused: ") + ip + " is not an IPv4 address.";
                if (inf.size() != 1 || inf[0] != why) code = 5;
            }
            if (CurrentUsers != 0 || !rules().empty()) code = 6;
            _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UserTable, RefusalsSayWhyInOneInfEntry) {
    // setup brings the table into the state that makes command fail, and why is the whole text of
    // the one INF entry expected.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<int()> command;
        std::string why;
    };
    // One row's command holds a reference to this string, so it has to outlive the table of cases.
    const std::string long_login(100, 'a');
    const Case cases[] = {
        {"address in use", [] { add(7, "user07", "10.0.0.5"); }, [] { return add(8, "x", "10.0.0.5"); },
         "Add of client 8 product 1 refused: address 10.0.0.5 is in use."},
        {"same address written otherwise", [] { add(7, "user07", "10.0.0.5"); },
         [] { return add(8, "x", "10.0.0.05"); },
         "Add of client 8 product 1 refused: address 10.0.0.05 is in use."},
        {"duplicate client", [] { add(7, "user07", "10.0.0.5"); },
         [] { return add(7, "user07", "10.0.0.6"); },
         "Add of client 7 product 1 refused: the client holds a record for the product and the login flag is "
         "set."},
        {"table full",
         [] {
             // Three clients fill the table, as the limit is set to 3 before each setup. The same
             // number appears in the expected text.
             for (int i = 1; i <= 3; ++i) add(i, "x", ("10.0.1." + std::to_string(i)).c_str());
         },
         [] { return add(9, "x", "10.0.1.9"); },
         "Add of client 9 product 1 refused: the client table is full (3 clients)."},
        {"client id 0", [] {}, [] { return add(0, "x", "10.0.0.5"); },
         "Add of client 0 product 1 refused: client id 0 marks a free slot."},
        {"login too long", [] {}, [&long_login] { return add(4, long_login.c_str(), "10.0.0.5"); },
         "Add of client 4 product 1 refused: the login is longer than 99 characters."},
        {"no shared queue",
         [] {
             // Each product takes a group of its own, so product 9 finds none left. This needs
             // more than three slots, which is why the row gets a larger limit.
             for (int p = 1; p <= 5; ++p) add(p, "x", ("10.0.2." + std::to_string(p)).c_str(), p, 2);
         },
         [] { return add(9, "x", "10.0.2.9", 9, 2); },
         "Add of client 9 product 9 refused: no shared queue is available for its tariff."},
        {"del of no such client", [] {}, [] { return ut_del(5, 6); },
         "Del of client 5 product 6 refused: no such client."},
        {"mod of no such client", [] {}, [] { return ut_mod(5, 6, 7, 1, 64, 64); },
         "Mod of client 5 product 6 refused: no such client."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfgMaxUsers = 3;
        if (std::string(c.name) == "no shared queue") cfgMaxUsers = 10;  // 5 groups of 5 queues
        ut_destroy();
        create_user_table(1);
        reset_host();
        c.setup();
        // Read after setup, whose own adds must not count as a change. Setup also runs outside the
        // capture, so what it logs is not compared.
        const int current = CurrentUsers;
        std::vector<std::string> lines = capture([&] { EXPECT_EQ(c.command(), 0); });
        EXPECT_EQ(inf_lines(lines), (std::vector<std::string>{c.why}));
        EXPECT_EQ(CurrentUsers, current);
    }
}

}  // namespace
