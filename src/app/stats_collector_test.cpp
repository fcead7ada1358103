/*
 * Runs the statistics collector against a test database, a temporary data directory and a fake
 * clock that stands at 01:30 local time. Messages and schedule runs go in as rows, past days as
 * JSON files, and the results are compared with sums worked out by hand. The order of steps inside
 * a test matters: a day counts towards the lifetime figures only once its file exists, so the same
 * call gives different results before and after a flush. Times are chosen so that grouping by UTC
 * days instead of local ones would give wrong dates or totals.
 */
#include "app/stats_collector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/record.hpp"
#include "common/test_util.hpp"
#include "storage/migrate.hpp"
#include "storage/test_support.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::app {
namespace {

// Local days matter here: the machine's zone is one where a local day and
// a UTC day part at 08:00 (set before any thread starts).
[[maybe_unused]] const bool kStatsZoneSet = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The value itself is unused; initialising it runs the lambda during static initialisation.
  return true;
}();

// Offset in seconds (28800), to be kept equal to the zone set above, since the test times are
// built from it and the expected day names are local.
constexpr int32_t kShanghai = 8 * 3600;

// 01:30 local on 10 March: still 9 March in UTC.
Time FixedNow() { return Time::Date(2026, 3, 10, 1, 30, 0, 0, kShanghai); }

// The temporary stream is closed at the end of the statement, so the text is on disk when this
// returns. The parent directory must exist, as a failed open is not reported.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class StatsCollectorTest : public storage::testing::DBFixture {
 protected:
  // The base fixture is set up first, because the collector is built over its db_ and dir_.
  void SetUp() override {
    storage::testing::DBFixture::SetUp();
    collector_ = NewStatsCollector(db_, logging::NewCaptureLogger(cap_), dir_.File("data"), clock_);
  }

  // Tenant, session and content are fixed, so a row differs only in what the collector is tested
  // on. A failed insert ends this helper but not the calling test.
  void AddMessage(const std::string& role, const Time& at, int64_t tokens = 0, const std::string& model = "") {
    // Static, so ids keep rising (m1, m2, ...) across all tests of the process and never repeat.
    static int n = 0;
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, "
                          "total_tokens, model) VALUES (?, 't', 's', ?, 'x', ?, ?, ?)",
                          {"m" + std::to_string(++n), role, at, tokens, model}));
  }
  std::string StatsFile(const std::string& name) const { return dir_.File("data/stats/" + name); }
  // The text is written as given, so a test can also plant a file that does not parse.
  void WriteDay(const std::string& date, const std::string& json) {
    std::filesystem::create_directories(dir_.File("data/stats"));
    WriteText(StatsFile(date + ".json"), json);
  }

  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FixedNow());
  std::shared_ptr<StatsCollector> collector_;
};

TEST_F(StatsCollectorTest, FirstCollectionWithoutFilesThenAfterAFlush) {
  // Two user messages inside the last 24 hours, one older; a request error.
  AddMessage("user", FixedNow().Add(-std::chrono::hours(1)));
  // 20 hours back is 05:30 on 9 March, the previous local day, yet it is expected in today's live
  // value: that value covers 24 hours, not the calendar day.
  AddMessage("user", FixedNow().Add(-std::chrono::hours(20)));
  AddMessage("user", FixedNow().Add(-std::chrono::hours(30)));
  AddMessage("assistant", FixedNow().Add(-std::chrono::hours(1)));
  // The only recorded request, so the average latency is exactly its 40 ms, and its 503 status is
  // the one error.
  collector_->Stats()->RecordRequest(503, std::chrono::milliseconds(40), "/x");

  auto d = collector_->CollectBriefingData();
  EXPECT_EQ(d.last_7d.conversations, 2);  // today's live value
  EXPECT_EQ(d.last_7d.errors, 1);
  EXPECT_EQ(d.last_7d.avg_latency_ms, 40);
  EXPECT_EQ(d.recent_6h.conversations, 1);
  EXPECT_EQ(d.recent_6h.llm_calls, 1);
  // Lifetime figures come from day files alone, so they stay at zero here although the live value
  // is already 2.
  EXPECT_EQ(d.lifetime_days, 0);
  EXPECT_EQ(d.lifetime.conversations, 0);
  std::ifstream lifetime(StatsFile("lifetime.json"));
  ASSERT_TRUE(lifetime.good());
  // Compares the exact bytes, including the two-space indent and the missing final newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lifetime), {}),
            "{\n  \"first_run_at\": \"\",\n  \"total_days\": 0,\n  \"total_conversations\": 0,\n"
            "  \"total_tool_calls\": 0,\n  \"total_llm_calls\": 0\n}");
  EXPECT_FALSE(d.top_skills.has_value());
  EXPECT_TRUE(d.top_models.has_value());
  EXPECT_TRUE(d.knowledge_type_dist.has_value() && d.knowledge_type_dist->empty());

  // The file is named after the local day, 10 March, while UTC is still on 9 March.
  ASSERT_TRUE(collector_->FlushDaily());
  auto day = collector_->LoadDayFile("2026-03-10");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->date, "2026-03-10");
  EXPECT_EQ(day->conversations, 2);
  EXPECT_EQ(day->llm_calls, 1);
  EXPECT_EQ(day->errors, 1);
  EXPECT_EQ(std::filesystem::status(StatsFile("2026-03-10.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // The second collection finds the flushed file, counts it as one lifetime day and writes
  // lifetime.json again.
  d = collector_->CollectBriefingData();
  EXPECT_EQ(d.lifetime_days, 1);
  EXPECT_EQ(d.lifetime.conversations, 2);
  auto stored = ParseJson(std::string(std::istreambuf_iterator<char>(std::ifstream(StatsFile("lifetime.json")).rdbuf()), {}));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["first_run_at"], "2026-03-10");
  EXPECT_EQ((*stored)["total_days"], 1);
}

TEST_F(StatsCollectorTest, ListsOnlyRealDatesAndSortsThem) {
  std::filesystem::create_directories(dir_.File("data/stats"));
  // Only two names qualify, and they are created with March ahead of February so that the result
  // also shows the sorting.
  for (const char* name : {"notes.json", "2026-13-01.json", "2026-1-01.json", "2026-03-01.json", "2026-02-28.json",
                           "lifetime.json", "2026-03-02.txt"}) {
    WriteText(StatsFile(name), "{}");
  }
  // A directory with a valid day name must not be taken for a day file.
  std::filesystem::create_directories(StatsFile("2026-01-01.json"));
  auto dates = collector_->listDayFiles();
  ASSERT_TRUE(dates) << dates.error().message();
  EXPECT_EQ(*dates, (std::vector<std::string>{"2026-02-28", "2026-03-01"}));

  // A missing directory is an empty list, not an error.
  std::filesystem::remove_all(dir_.File("data"));
  dates = collector_->listDayFiles();
  ASSERT_TRUE(dates);
  EXPECT_TRUE(dates->empty());
}

TEST(StatsDates, IsValidDateString) {
  // The leap-year rule is covered on each side: 2024 divides by 4, 2025 does not, 1900 divides by
  // 100 but not by 400, and year 0 divides by 400.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true},  {"2026-03-10", true},  {"2026/01/01", false}, {"20260101", false},
      {"2026-02-30", false}, {"2025-02-29", false}, {"2026-13-01", false}, {"2026-00-10", false},
      {"2026-1-01", false},  {"2026-01-1a", false}, {"2026-01-01 ", false}, {"0000-02-29", true},
      {"1900-02-29", false}, {"2026-04-31", false}, {"2026-12-31", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(isValidDateString(text), ok) << text;
}

TEST_F(StatsCollectorTest, WindowsSkipZeroLatencyDaysAndBrokenFiles) {
  WriteDay("2026-03-09", R"({"date":"2026-03-09","conversations":3,"tool_calls":1,"llm_calls":2,"errors":1,"avg_latency_ms":100})");
  WriteDay("2026-03-08", R"({"date":"2026-03-08","conversations":4,"avg_latency_ms":0})");
  WriteDay("2026-03-07", R"({"date":"2026-03-07","conversations":5,"avg_latency_ms":200})");
  WriteDay("2026-03-06", "{broken");
  WriteDay("2026-02-01", R"({"conversations":7,"avg_latency_ms":50})");  // outside the week

  const auto week = collector_->aggregateDayFiles(7, collector_->now());
  // 3 + 4 + 5 from 7 to 9 March; the broken file adds nothing and 1 February lies outside the
  // window.
  EXPECT_EQ(week.conversations, 12);
  EXPECT_EQ(week.llm_calls, 2);
  // (100 + 200) / 2: the day with zero latency is left out of the divisor too, otherwise the
  // result would be 100.
  EXPECT_EQ(week.avg_latency_ms, 150);  // today has no latency and no file
  // Counted before the lifetime pass below, which meets the same broken file again.
  EXPECT_EQ(cap_->Find({"读取 day 文件失败", "2026-03-06"}).size(), 1u);

  const auto life = collector_->aggregateLifetime(collector_->now());
  EXPECT_EQ(life.total_days, 5);  // the broken file counts
  // That file's JSON has no date field, so the date has to come from the file name.
  EXPECT_EQ(life.first_run_at, "2026-02-01");
  EXPECT_EQ(life.lifetime.conversations, 19);
  EXPECT_EQ(life.lifetime.avg_latency_ms, (100.0 + 200 + 50) / 3);

  auto [dates, values] = collector_->collectDailyTrend(7);
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08",
                                             "2026-03-09", "2026-03-10"}));
  // Oldest day first, one entry per day; days without a file and the broken 6 March both show as
  // 0.
  EXPECT_EQ(values, (std::vector<int64_t>{0, 0, 0, 5, 4, 3, 0}));
  EXPECT_EQ(collector_->aggregateDayFiles(0, collector_->now()).conversations, 0);
}

TEST_F(StatsCollectorTest, TokenTrendAndModelsOnLocalDays) {
  const Time today_0030 = Time::Date(2026, 3, 10, 0, 30, 0, 0, kShanghai);      // 9 March in UTC
  const Time yesterday_2330 = Time::Date(2026, 3, 9, 23, 30, 0, 0, kShanghai);  // 9 March both ways
  AddMessage("assistant", today_0030, 100, "");
  AddMessage("assistant", yesterday_2330, 10, "m1");
  AddMessage("assistant", Time::Date(2026, 3, 5, 12, 0, 0, 0, kShanghai), 7, "m2");
  // A user row with a large token count: if it were included, the trend, the model ranking and the
  // total would all be visibly off.
  AddMessage("user", today_0030, 1000, "m1");
  // Model x0 gets one call, x1 two, up to x5 with six: 21 rows of one token each, all on 9 March.
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k <= i; ++k) AddMessage("assistant", yesterday_2330, 1, "x" + std::to_string(i));
  }

  auto trend = collector_->collectDailyTokenTrend(7);
  ASSERT_TRUE(trend);
  ASSERT_EQ(trend->first.size(), 7u);
  EXPECT_EQ(trend->first.back(), "2026-03-10");
  // Covers 4 to 10 March. Grouped by UTC days, the 100 tokens of 00:30 would fall on 9 March,
  // giving 131 there and 0 today.
  EXPECT_EQ(trend->second, (std::vector<int64_t>{0, 7, 0, 0, 0, 10 + 21, 100}));

  auto models = collector_->collectTopModels(Time::Zero());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 5u);  // a sixth is never listed
  // Ranking is by calls, not tokens: x5 leads with 6 tokens in 6 calls, ahead of a single call
  // with 100.
  EXPECT_EQ((*models)[0].model, "x5");
  EXPECT_EQ((*models)[0].calls, 6);
  // The start is inclusive: the row stamped exactly today_0030 is still found.
  models = collector_->collectTopModels(today_0030);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].model, "unknown");
  EXPECT_EQ((*models)[0].tokens, 100);

  EXPECT_EQ(collector_->sumTokensSince(Time::Zero()).value(), 100 + 10 + 7 + 21);
}

TEST_F(StatsCollectorTest, ScheduleRateAndCountsWithoutTables) {
  // No table yet: warnings and zeros; then no execution: 0, no division.
  EXPECT_EQ(collector_->collectScheduleStats().success_rate, 0);
  EXPECT_EQ(cap_->Find({"WARN", "查询 scheduler_executions 成功率失败"}).size(), 1u);
  ASSERT_TRUE(storage::AutoMigrateTable(Context(), *db_, storage::tables::SchedulerExecutions(), true));
  // The table now exists but is empty, so the rate has no divisor and must still be 0.
  EXPECT_EQ(collector_->collectScheduleStats().success_rate, 0);
  auto insert = [&](const std::string& sched, const std::string& status, const Time& at) {
    static int n = 0;
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO scheduler_executions (id, schedule_id, status, created_at) VALUES (?, ?, ?, ?)",
                          {"e" + std::to_string(++n), sched, status, at}));
  };
  // The ages of 1, 10, 100 and 200 hours fall on different sides of the two windows checked below.
  insert("a", "success", FixedNow().Add(-std::chrono::hours(1)));
  insert("a", "failed", FixedNow().Add(-std::chrono::hours(10)));
  insert("b", "success", FixedNow().Add(-std::chrono::hours(100)));
  insert("c", "success", FixedNow().Add(-std::chrono::hours(200)));
  const auto s = collector_->collectScheduleStats();
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.recent_exec, 1);
  // The run 200 hours ago is too old for the rate, leaving two successes in three runs; counting
  // it would give 3/4.
  EXPECT_DOUBLE_EQ(s.success_rate, 2.0 / 3);

  // Without a database every step is skipped: zeros and nothing.
  StatsCollector bare(nullptr, logging::Logger(), dir_.File("bare"), clock_);
  const auto d = bare.CollectBriefingData();
  // No value at all, unlike the empty but present distribution that a collector with a database
  // returns.
  EXPECT_FALSE(d.top_models.has_value());
  EXPECT_FALSE(d.knowledge_type_dist.has_value());
  EXPECT_FALSE(bare.collectDailyTokenTrend(7).has_value());
  EXPECT_EQ(d.recent_6h.conversations, 0);
}

}  // namespace
}  // namespace tovarin::app
