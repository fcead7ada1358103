/*
 * Pins down how recorded requests turn into counters, that the default statistics object can be
 * swapped, and that an exception from a panic reporter does not reach the caller. The default
 * statistics and the reporter are shared by the whole program, so a test that sets one puts it
 * back or clears it.
 */
#include "foundation/stats.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovarin {
namespace {

using std::chrono::milliseconds;

TEST(StatsTest, RecordRequestCountsErrorsByStatus) {
  metrics::RuntimeStats stats;
  // 399 sits just below the errors, while 404, 404 and 500 make three; 2500 µs counts as 2 ms, so
  // the sum comes to 22.
  const std::pair<int, std::chrono::nanoseconds> requests[] = {
      {200, milliseconds(10)}, {304, milliseconds(5)}, {404, milliseconds(1)},
      {404, milliseconds(2)},  {500, milliseconds(-7)}, {399, std::chrono::microseconds(2500)}};
  for (auto [status, latency] : requests) metrics::RecordRequest(&stats, status, latency, "/p");
  metrics::RecordRequest(&stats, 200, std::chrono::microseconds(2500), "/p");
  auto s = stats.Read();
  EXPECT_EQ(s.total_requests, 7);
  EXPECT_EQ(s.total_errors, 3);
  EXPECT_EQ(s.errors_by_status, (std::map<int, int64_t>{{404, 2}, {500, 1}}));
  EXPECT_EQ(s.req_latency_sum_ms, 10 + 5 + 1 + 2 + 0 + 2 + 2);  // negative counts 0, whole milliseconds
  EXPECT_EQ(s.req_latency_count, 7);

  metrics::RecordRequest(nullptr, 500, milliseconds(1), "/p");  // absent statistics: nothing
}

TEST(StatsTest, DefaultStatsIsSetByTheApplication) {
  auto previous = metrics::DefaultStats();
  auto stats = std::make_shared<metrics::RuntimeStats>();
  metrics::SetDefaultStats(stats);
  EXPECT_EQ(metrics::DefaultStats(), stats);
  metrics::SetDefaultStats(previous);
}

TEST(StatsTest, ReportPanicNeverFailsItsCaller) {
  crashreport::ReportPanic("r0", "boom", "");  // no reporter: nothing
  std::vector<std::string> got;
  crashreport::SetReporter([&](const std::string& rid, const std::string& failure, const std::string& stack) {
    got = {rid, failure, stack};
    throw std::runtime_error("reporter broke");
  });
  EXPECT_NO_THROW(crashreport::ReportPanic("r1", "boom", "frame"));
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "boom", "frame"}));
  // The reporter refers to got, a local of this test, so it has to be removed before got goes
  // away.
  crashreport::SetReporter(nullptr);
}

}  // namespace
}  // namespace tovarin
