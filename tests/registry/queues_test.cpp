#include "registry/queues.h"

#include <memory>
#include <string>

#include "core/conf.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

// A queue-group table of its own beside the fixture's host, built as a client table of
// `capacity` clients builds it (queue numbers from trelk_fwqueuestart, 1000).
class QueueGroups : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        build(64);
    }
    void build(int capacity) {
        groups_ = std::make_unique<QueueTable>();
        ASSERT_EQ(groups_->create_queues_table(1, capacity, 0, 1000), 1);
    }
    QueueTable& groups() { return *groups_; }
    qtable snapshot() const { return groups_->snapshot(); }

    // Places a client of the test key; by_ap as trelk_aggregation "ap" asks.
    int place(int client, int aggregation = 4, int product = 1, int ap = 0, bool by_ap = false) {
        return groups_->qt_add(client, product, aggregation, 1024, 4096, ap, by_ap);
    }
    void leave(int client, int product = 1) { groups_->qt_del(client, product); }

private:
    std::unique_ptr<QueueTable> groups_;
};

// Neighbouring rows such as 10 and 11 or 258 and 259 pin the points where the group count changes.
// With 250 queues the last number sits at offset 2 * 249 + 2 = 500, just before the next group's
// first.
TEST(QueueDimensions, BandTable) {
    struct Row {
        int m, groups, queues;
    } rows[] = {
        {1, 5, 5},      {10, 5, 5},       {11, 20, 10},     {64, 20, 10},      {65, 65, 23},  {100, 65, 25},
        {258, 65, 32},  {259, 90, 52},    {260, 75, 55},    {500, 75, 60},     {999, 75, 69}, {1000, 90, 61},
        {2000, 90, 72}, {18089, 90, 250}, {18090, 90, 250}, {100000, 90, 250},
    };
    for (const auto& r : rows) {
        int g = 0, q = 0;
        qt_dimensions(r.m, &g, &q);
        EXPECT_EQ(g, r.groups) << r.m;
        EXPECT_EQ(q, r.queues) << r.m;
        // The highest number of a group stays inside its own block of 500.
        EXPECT_LE(2 * (q - 1) + 2, 500) << r.m;
    }
}

TEST_F(QueueGroups, OpensJoinsAndOpensTheNext) {
    std::vector<std::string> lines = fw_lines([&] { EXPECT_EQ(place(1), 1001); });
    const std::vector<std::string> want = {
        "ipfw -q pipe 1001 config bw 1024Kbps queue 16Kbytes",
        "ipfw -q pipe 1002 config bw 4096Kbps queue 16Kbytes",
        "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes",
        "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes",
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(pipes(), (std::vector<int>{1001, 1002}));
    EXPECT_EQ(queues(), (std::vector<int>{1001, 1002}));
    lines = fw_lines([&] {
        for (int c = 2; c <= 4; ++c) EXPECT_EQ(place(c), 1001);
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(place(5), 1003);
    const qtable t = snapshot();
    EXPECT_EQ(t.queues, 2u);
    EXPECT_EQ(t.groups, 1u);
    EXPECT_EQ(t.qtable[0].clients, 5u);
    const QueueFigures f = groups().figures();
    EXPECT_EQ(f.queues, 2u);
    EXPECT_EQ(f.groups, 1u);
}

TEST_F(QueueGroups, JoinsTheQueueWithMostFreePlaces) {
    for (int c = 1; c <= 5; ++c) place(c);  // 1001: 1..4, 1003: 5
    leave(4);                               // 1001 holds three, 1003 one
    EXPECT_EQ(place(6), 1003);
    leave(3);  // both hold two
    EXPECT_EQ(place(7), 1001);
}

TEST_F(QueueGroups, LastClientClosesQueueAndFreesGroup) {
    place(1);
    place(2, 4, 2);  // a second key opens group 1
    EXPECT_EQ(snapshot().qtable[1].queues[0].queue_id, 1501u);
    std::vector<std::string> lines = fw_lines([&] { leave(1); });
    EXPECT_EQ(lines, (std::vector<std::string>{"ipfw -q pipe delete 1001", "ipfw -q pipe delete 1002",
                                               "ipfw -q queue delete 1001", "ipfw -q queue delete 1002"}));
    const qtable t = snapshot();
    EXPECT_EQ(t.groups, 1u);
    EXPECT_EQ(t.qtable[0].group_id, 0u);
    EXPECT_EQ(t.qtable[0].product, 0u);
    EXPECT_EQ(pipes(), (std::vector<int>{1501, 1502}));
    // A new key reuses the freed group and its numbers.
    EXPECT_EQ(place(3, 2, 3), 1001);
}

TEST_F(QueueGroups, AccessPointModeSplitsGroups) {
    struct Case {
        int type;
        int second;
    } cases[] = {{1, 1001}, {2, 1501}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        reset_host();
        build(64);
        EXPECT_EQ(place(1, 4, 1, 10, c.type == 2), 1001);
        EXPECT_EQ(place(2, 4, 1, 20, c.type == 2), c.second);
        // A client table reads the mode from its settings.
        reset_host();
        rebuild([&c](Settings& s) { s.cfgAggregationType = c.type; });
        ASSERT_EQ(add(1, "aa", "10.0.0.1", 1, 4, 1024, 4096, 1, 10), 1);
        ASSERT_EQ(add(2, "bb", "10.0.0.2", 1, 4, 1024, 4096, 1, 20), 1);
        ASSERT_TRUE(find(2, 1).has_value());
        EXPECT_EQ(find(2, 1)->queue, static_cast<uint32_t>(c.second));
    }
}

TEST_F(QueueGroups, FullGroupAndFullTableGiveMinusOne) {
    build(5);  // 5 groups of 5 queues
    for (int c = 1; c <= 10; ++c) ASSERT_GT(place(c, 2), 0);
    EXPECT_EQ(snapshot().qtable[0].qnumber, 5u);
    EXPECT_EQ(place(11, 2), -1);  // its key's group is full, though others are free
    for (int p = 2; p <= 5; ++p) ASSERT_GT(place(100 + p, 2, p), 0);
    EXPECT_EQ(place(200, 2, 6), -1);  // every group is held by another key
}

TEST_F(QueueGroups, PlacesNeverExceedTheAggregation) {
    build(5000);
    for (int c = 1; c <= 40; ++c) ASSERT_GT(place(c, 4), 0);
    for (int c = 1; c <= 40; c += 3) leave(c);
    for (int c = 41; c <= 60; ++c) ASSERT_GT(place(c, 4), 0);
    size_t places = 0;
    const qtable t = snapshot();
    for (const auto& g : t.qtable) {
        for (const auto& q : g.queues) {
            EXPECT_LE(q.clients.size(), 4u);
            if (q.queue_id == 0) {
                EXPECT_EQ(q.clients.capacity(), 0u);
            }
            places += q.clients.size();
        }
    }
    EXPECT_LE(places, 4u * t.queues);
}

TEST_F(QueueGroups, ReloadAcrossABandStepKeepsEveryQueue) {
    build(259);  // 90 groups of 52
    ASSERT_EQ(groups().figures().max_groups, 90);
    ASSERT_EQ(groups().figures().max_queues, 52);
    // Open a queue in the last group and the last queue of a group.
    for (int p = 1; p <= 90; ++p) ASSERT_GT(place(p, 2, p), 0);
    for (int c = 0; c < 103; ++c) ASSERT_GT(place(1000 + c, 2, 90), 0);
    const qgrouptable last = snapshot().qtable[89];
    ASSERT_EQ(last.qnumber, 52u);
    EXPECT_EQ(last.queues[51].queue_id, static_cast<uint32_t>(1000 + 500 * 89 + 2 * 51 + 1));

    // 75 groups of 55 by the band table
    ASSERT_EQ(groups().create_queues_table(2, 260, 259), 1);
    const QueueFigures f = groups().figures();
    EXPECT_EQ(f.max_groups, 90);
    EXPECT_EQ(f.max_queues, 55);
    EXPECT_EQ(groups().queue_start(), 1000);
    const qtable t = snapshot();
    EXPECT_EQ(t.groups, 90u);
    EXPECT_EQ(t.qtable.size(), 90u);
    EXPECT_EQ(t.qtable[89].queues[51].queue_id, static_cast<uint32_t>(1000 + 500 * 89 + 2 * 51 + 1));
    EXPECT_EQ(t.qtable[89].queues.size(), 55u);
    // The grown group takes three more queues.
    EXPECT_EQ(place(5000, 2, 90), 1000 + 500 * 89 + 2 * 52 + 1);
}

}  // namespace
