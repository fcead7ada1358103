#include "foundation/metrics/stats.hpp"

#include <gtest/gtest.h>

namespace tovarin::metrics {
namespace {

using std::chrono::milliseconds;

TEST(StatsTest, RecordRequestCountsErrorsByStatus) {
  RuntimeStats stats;
  const std::pair<int, std::chrono::nanoseconds> requests[] = {
      {200, milliseconds(10)}, {304, milliseconds(5)},  {404, milliseconds(1)},
      {404, milliseconds(2)},  {500, milliseconds(-7)}, {399, std::chrono::microseconds(2500)}};
  for (auto [status, latency] : requests) RecordRequest(&stats, status, latency, "/p");
  RecordRequest(&stats, 200, std::chrono::microseconds(2500), "/p");
  auto s = stats.Read();
  EXPECT_EQ(s.total_requests, 7);
  EXPECT_EQ(s.total_errors, 3);
  EXPECT_EQ(s.errors_by_status, (std::map<int, int64_t>{{404, 2}, {500, 1}}));
  EXPECT_EQ(s.req_latency_sum_ms, 10 + 5 + 1 + 2 + 0 + 2 + 2);  // negative counts 0, whole milliseconds
  EXPECT_EQ(s.req_latency_count, 7);

  RecordRequest(nullptr, 500, milliseconds(1), "/p");  // absent statistics: nothing
}

TEST(StatsTest, DefaultStatsIsSetByTheApplication) {
  auto previous = DefaultStats();
  auto stats = std::make_shared<RuntimeStats>();
  SetDefaultStats(stats);
  EXPECT_EQ(DefaultStats(), stats);
  SetDefaultStats(previous);
}

}  // namespace
}  // namespace tovarin::metrics
