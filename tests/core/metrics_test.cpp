// The daemon's counters: commands counted from many threads, the pass histogram's buckets, the
// per-client counters and how they follow the client table, and the escaping of label values.
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace trelk;

namespace {

TEST(MetricsCounters, CommandsFromManyThreadsAddUp) {
    const uint64_t ok0 = metrics_commands(MetricCommand::Ping, true);
    const uint64_t err0 = metrics_commands(MetricCommand::Add, false);
    std::vector<std::thread> ts;
    for (int t = 0; t < 24; ++t)
        ts.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                metrics_command(MetricCommand::Ping, true);
                if (i % 10 == 0) metrics_command(MetricCommand::Add, false);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(metrics_commands(MetricCommand::Ping, true) - ok0, 24000u);
    EXPECT_EQ(metrics_commands(MetricCommand::Add, false) - err0, 2400u);
    EXPECT_EQ(metrics_commands(MetricCommand::Ping, false), 0u);
}

TEST(MetricsCounters, KindsHaveTheirNames) {
    const std::pair<MetricCommand, const char*> cases[] = {
        {MetricCommand::Help, "help"},
        {MetricCommand::Version, "version"},
        {MetricCommand::ShowClient, "show_client"},
        {MetricCommand::ShowStatistics, "show_statistics"},
        {MetricCommand::Quit, "quit"},
        {MetricCommand::Unknown, "unknown"},
    };
    for (const auto& [k, name] : cases) EXPECT_STREQ(metric_command_name(k), name);
}

TEST(MetricsHistogram, EachPassCountsInEveryBucketAtOrAboveIt) {
    const PassHistogram before = metrics_pass_histogram();
    const double passes[] = {0.0005, 0.001, 0.003, 0.7, 45};
    for (double d : passes) metrics_pass_duration(d);
    const PassHistogram after = metrics_pass_histogram();
    EXPECT_EQ(after.count - before.count, 5u);
    EXPECT_NEAR(after.sum - before.sum, 0.0005 + 0.001 + 0.003 + 0.7 + 45, 1e-9);
    for (size_t i = 0; i < METRIC_PASS_BUCKET_COUNT; ++i) {
        uint64_t want = 0;
        for (double d : passes)
            if (d <= METRIC_PASS_BUCKETS[i]) ++want;
        EXPECT_EQ(after.buckets[i] - before.buckets[i], want) << "le " << METRIC_PASS_BUCKETS[i];
    }
    {
        MetricsPassTimer timer;  // the accounting pass times itself so
    }
    const PassHistogram timed = metrics_pass_histogram();
    EXPECT_EQ(timed.count - after.count, 1u);
    EXPECT_GE(timed.sum, after.sum);
}

TEST(MetricsClients, CountersGrowAndLeaveWithTheirClient) {
    metrics_clients_enable(true);
    metrics_client_bytes(7, 3, 100, 1000);
    metrics_client_bytes(7, 3, 5, 0);
    metrics_client_bytes(8, 1, 70, 7);
    metrics_client_bytes(7, 4, 1, 1);  // another product of the same client is another series
    auto snap = metrics_client_snapshot({{7, 3}, {8, 1}, {9, 9}});
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0].up, 105u);
    EXPECT_EQ(snap[0].down, 1000u);
    EXPECT_EQ(snap[1].client_id, 8u);
    EXPECT_EQ(snap[1].up, 70u);
    EXPECT_EQ(snap[2].client_id, 9u);  // in the table, not counted yet
    EXPECT_EQ(snap[2].up, 0u);
    // (7, 4) was not in the table: dropped; it starts again from nothing.
    metrics_client_bytes(7, 4, 2, 2);
    snap = metrics_client_snapshot({{7, 4}});
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].up, 2u);
    // Switched off, nothing is kept, and switched on again it starts afresh.
    metrics_clients_enable(false);
    metrics_client_bytes(7, 4, 50, 50);
    metrics_clients_enable(true);
    snap = metrics_client_snapshot({{7, 4}});
    EXPECT_EQ(snap[0].up, 0u);
    metrics_clients_enable(false);
}

TEST(MetricsText, LabelValuesAreEscaped) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(metrics_label_value(in), out) << in;
}

}  // namespace
