/*
 * Checks the percentile arithmetic, the limit of 100 samples per category and the exchange with a
 * recorder, using an in-memory fake in place of the database. No writer is set, so each sample is
 * stored before Record returns and the tests can read the fake directly.
 */
#include "workflow/execution_stats.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace tovarin::workflow {
namespace {

// Stores without any limit, which lets a test compare what was stored with what the manager kept.
// Setting load_error makes LoadStats fail.
struct FakeRecorder : StatsRecorder {
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> stored;
  std::optional<Error> load_error;
  Result<std::map<std::string, std::vector<int64_t>>> LoadStats(const Context&) override {
    std::lock_guard lk(mu);
    if (load_error) return Fail(*load_error);
    return stored;
  }
  Status RecordStat(const Context&, const std::string& category, int64_t ms) override {
    std::lock_guard lk(mu);
    stored[category].push_back(ms);
    return Ok();
  }
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(ExecutionStats, PercentileAndDefaults) {
  struct Case {
    std::vector<int64_t> samples;
    double p;
    int64_t want;
  };
  // Five samples give ceil(4.5) - 1 = 4, the largest. The last two cases leave the range 0 to 1
  // and must clamp to the smallest and largest sample.
  const Case cases[] = {
      {{}, 0.9, 0},   {{7}, 0.9, 7},  {{5, 1, 4, 2, 3}, 0.9, 5}, {Range(1, 10), 0.9, 9}, {Range(1, 100), 0.9, 90},
      {{3, 1}, 0, 1}, {{3, 1}, 2, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(percentile(c.samples, c.p), c.want);
  ExecutionStatsManager m;
  EXPECT_EQ(m.EstimateNodeDuration("subagent"), 120000);
  EXPECT_EQ(m.EstimateNodeDuration("llm"), 60000);
  EXPECT_EQ(m.EstimateNodeDuration(""), 60000);
}

TEST(ExecutionStats, RecordKeepsTheNewestHundredAndStoresThem) {
  ExecutionStatsManager m;
  auto rec = std::make_shared<FakeRecorder>();
  m.SetRecorder(rec);
  EXPECT_FALSE(m.HasHistory("llm"));
  for (int64_t d = 1; d <= 101; ++d) m.Record("llm", d);
  EXPECT_TRUE(m.HasHistory("llm"));
  // Sample 1 was dropped, so index 89 of 2..101 holds 91.
  EXPECT_EQ(m.EstimateNodeDuration("llm"), 91);  // 2..101
  m.Record("llm", 0);
  m.Record("", 5);
  m.Record("x", -1);
  EXPECT_FALSE(m.HasHistory("x"));
  EXPECT_EQ(rec->stored.size(), 1u);
  // The limit applies to memory only; all 101 samples reached the recorder.
  EXPECT_EQ(rec->stored["llm"].size(), 101u);
}

TEST(ExecutionStats, LoadFromDB) {
  auto rec = std::make_shared<FakeRecorder>();
  rec->stored["llm"] = Range(1, 150);
  ExecutionStatsManager m;
  EXPECT_TRUE(m.LoadFromDB(Context()));  // no recorder yet: nothing
  m.Record("kept", 7);
  m.SetRecorder(rec);
  ASSERT_TRUE(m.LoadFromDB(Context()));
  EXPECT_EQ(m.EstimateNodeDuration("llm"), 140);  // 51..150
  EXPECT_EQ(m.EstimateNodeDuration("kept"), 7);

  rec->load_error = Error::New("boom");
  // Had the failed load been applied, the estimate below would be 1 instead of 140.
  rec->stored["llm"] = {1};
  auto st = m.LoadFromDB(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(m.EstimateNodeDuration("llm"), 140);
}

}  // namespace
}  // namespace tovarin::workflow
