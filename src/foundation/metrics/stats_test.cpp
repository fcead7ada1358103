/*
 * Checks the arithmetic of the request record, the independence of a snapshot from later
 * recording, and the swap of the process-wide record. The first two tests work on records of their
 * own, and the last puts back what it found.
 */
#include "foundation/metrics/stats.hpp"

#include <gtest/gtest.h>

namespace tovarin::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(StatsTest, RecordRequestCountsErrorsAndWholeMilliseconds) {
  RuntimeStats stats;
  struct Case {
    int status;
    std::chrono::nanoseconds latency;
  };
  const Case requests[] = {
      {200, milliseconds(10)}, {399, microseconds(1900)},  // 1.9 ms adds 1
      {400, microseconds(400)},                            // 0.4 ms adds 0, still a sample
      {503, milliseconds(-7)},                             // negative counts 0
      {503, milliseconds(2)},
  };
  for (const auto& c : requests) RecordRequest(&stats, c.status, c.latency, "/p");
  const auto s = stats.Snapshot();
  EXPECT_EQ(s.total_requests, 5);
  EXPECT_EQ(s.total_errors, 3);  // 399 is a request only
  EXPECT_EQ(s.errors_by_status, (std::map<int, int64_t>{{400, 1}, {503, 2}}));
  EXPECT_EQ(s.req_latency_sum_ms, 10 + 1 + 0 + 0 + 2);
  EXPECT_EQ(s.req_latency_count, 5);
  // The two samples that add 0 still divide the sum, so 13 ms over 5 requests give 2.6.
  EXPECT_DOUBLE_EQ(s.avg_req_latency_ms, 13.0 / 5);
  EXPECT_EQ(s.avg_llm_latency_ms, 0);  // nothing records model calls

  RecordRequest(nullptr, 500, milliseconds(1), "/p");  // absent statistics: nothing
  const auto none = Snapshot(nullptr);
  EXPECT_EQ(none.total_requests, 0);
  EXPECT_TRUE(none.errors_by_status.empty());
}

TEST(StatsTest, FreshRecordAndDetachedSnapshot) {
  const Time before = Time::Now();
  auto stats = NewRuntimeStats();
  const auto fresh = stats->Snapshot();
  // The start time may equal the time taken just before, but must not precede it.
  EXPECT_FALSE(fresh.started_at.Before(before));
  EXPECT_EQ(fresh.avg_req_latency_ms, 0);
  EXPECT_EQ(fresh.avg_llm_latency_ms, 0);
  EXPECT_TRUE(fresh.errors_by_status.empty());

  stats->RecordRequest(404, milliseconds(1), "/a");
  const auto taken = stats->Snapshot();
  stats->RecordRequest(404, milliseconds(1), "/a");
  stats->RecordRequest(500, milliseconds(1), "/a");
  // The map was copied with the snapshot, so the second 404 and the 500 recorded since do not
  // show.
  EXPECT_EQ(taken.errors_by_status, (std::map<int, int64_t>{{404, 1}}));

  stats->RecordLLMCall(milliseconds(300));
  stats->RecordLLMCall(microseconds(100900));
  stats->RecordToolCall();
  stats->RecordConversation();
  const auto later = stats->Snapshot();
  // 100.9 ms is cut to 100, so the mean is (300 + 100) / 2; rounding up to 101 would give 200.5.
  EXPECT_DOUBLE_EQ(later.avg_llm_latency_ms, 200);
  EXPECT_EQ(later.total_tool_calls, 1);
  EXPECT_EQ(later.total_conversations, 1);
}

TEST(StatsTest, DefaultStatsIsSetByTheApplication) {
  // The earlier record, possibly null, is kept so that other tests in the same program find it
  // again.
  auto previous = DefaultStats();
  auto stats = NewRuntimeStats();
  SetDefaultStats(stats);
  EXPECT_EQ(DefaultStats(), stats);
  SetDefaultStats(previous);
}

}  // namespace
}  // namespace tovarin::metrics
