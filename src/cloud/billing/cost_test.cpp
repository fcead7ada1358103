/*
 * Drives the cost handler through a real engine and an in-memory database, first without the
 * "hourly_costs" table and then with rows for the current month. The date and sample functions are
 * called directly with fixed times, so their results can be checked to the number.
 */
#include "cloud/billing/cost.hpp"

#include <gtest/gtest.h>

#include "net/testing.hpp"

namespace tovarin::cloud::billing {
namespace {

// Noon local time (Asia/Shanghai in the tests) on the given date.
Time LocalNoon(int y, int m, int d) { return Time::Date(y, m, d, 12, 0, 0, 0, 8 * 3600); }

// The database, the log capture and the global logger live for one test, while Get builds a new
// handler and engine for each request. Rows inserted between two calls are therefore seen by the
// second.
class CostEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDB(":memory:");
    ASSERT_TRUE(db);
    db_ = *db;
  }
  net::testing::Answer Get(const std::string& target) {
    BillingHandler h(db_, logging::NewCaptureLogger(logs_));
    net::Engine e;
    // Sets the tenant that the handlers read from the request. Next must be called to pass control
    // on to the route.
    e.Use([](net::Request& c) {
      c.Set("tenant_id", std::string("t1"));
      c.Next();
    });
    e.GET("/api/v1/billing/summary", [&h](net::Request& c) { h.GetSummary(c); });
    e.GET("/api/v1/billing/departments", [&h](net::Request& c) { h.GetDepartmentRanking(c); });
    e.GET("/api/v1/billing/trend", [&h](net::Request& c) { h.GetTrend(c); });
    return net::testing::Serve(e, {.method = "GET", .target = target});
  }

  storage::DBPtr db_;
  // Declared before global_, whose initializer uses it. Both the handler's logger and the global
  // one write to this capture, because the trend warns through the former and the other two
  // endpoints do not.
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger global_{logging::NewCaptureLogger(logs_)};
};

TEST_F(CostEndpoints, WithoutTableEveryAnswerIsItsFallback) {
  auto sum = Get("/api/v1/billing/summary");
  EXPECT_EQ(sum.status, 200);
  // Comparing the dumped text also fixes the number types: 0.0 for money, 0 for counts.
  EXPECT_EQ(sum.JSON()["data"].dump(), R"({"llm_tokens":0,"month_total":0.0,"sandbox_minutes":0,"today_total":0.0})");
  auto rank = Get("/api/v1/billing/departments");
  EXPECT_EQ(rank.JSON()["data"].dump(), R"({"items":[],"total":0})");
  auto trend = Get("/api/v1/billing/trend");
  EXPECT_EQ(trend.JSON()["data"]["mock"], true);
  EXPECT_EQ(trend.JSON()["data"]["days"], 30);
  EXPECT_EQ(trend.JSON()["data"]["items"].size(), 30u);
  EXPECT_TRUE(logs_->Contains("查询成本汇总失败（降级返回零值）"));
  EXPECT_TRUE(logs_->Contains("查询部门成本排行失败（降级返回空列表）"));
  EXPECT_TRUE(logs_->Contains("query billing trend failed, fallback to mock"));
}

TEST_F(CostEndpoints, SumsAndRankingOfThisMonth) {
  const Context ctx;
  ASSERT_TRUE(db_->Exec(ctx,
                        "CREATE TABLE hourly_costs (tenant_id text, department_id text, hour text, item text, "
                        "quantity integer, cost real)"));
  // This is SQL text pasted into the statements, not a bound value, so SQLite evaluates it and the
  // rows fall in the same UTC month and day that the handler asks for.
  const std::string now = "strftime('%Y-%m-%d %H:00:00', 'now')";
  // Costs run from 1 for d0 to 21 for d20. That is one department more than the ranking returns.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO hourly_costs VALUES ('t1', ?, " + now + ", 'llm.token.input', 10, ?)",
                          {fmt::format("d{}", i), 1.0 + i}));
  }
  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO hourly_costs VALUES ('t1', NULL, " + now + ", 'sandbox.minute', 3, 0.5)"));
  // Another tenant's row with large numbers, which would stand out in the sums and lead the
  // ranking.
  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO hourly_costs VALUES ('t2', 'x', " + now + ", 'sandbox.minute', 99, 99)"));
  auto sum = Get("/api/v1/billing/summary").JSON()["data"];
  // 21 rows of 10 tokens each; the sandbox row is a different item and adds nothing.
  EXPECT_EQ(sum["llm_tokens"], 210);
  EXPECT_EQ(sum["sandbox_minutes"], 3);
  // 1 + 2 + ... + 21 = 231, plus 0.5 from the row without department.
  EXPECT_DOUBLE_EQ(sum["today_total"].get<double>(), 231.5);
  auto rank = Get("/api/v1/billing/departments").JSON()["data"];
  EXPECT_EQ(rank["total"], 20);
  EXPECT_EQ(rank["items"][0]["department_id"], "d20");
  // With 22 groups and a limit of 20, d0 at 1.0 and the group without department at 0.5 are cut
  // off.
  EXPECT_EQ(rank["items"][19]["department_id"], "d1");
  auto trend = Get("/api/v1/billing/trend?days=1").JSON()["data"];
  EXPECT_EQ(trend["mock"], false);
  ASSERT_EQ(trend["items"].size(), 1u);
}

TEST(CostTrend, DaysValues) {
  // Values out of range fall back to 30 and are not clamped: 91 does not become 90.
  for (const auto& [in, want] : std::vector<std::pair<std::string, int>>{
           {"", 30}, {"90", 90}, {"91", 30}, {"0", 30}, {"7x", 30}, {"+7", 30}, {"-7", 30}, {" 7", 30}, {"1", 1},
           {"99999999999999999999", 30}}) {
    EXPECT_EQ(ParseTrendDays(in), want) << in;
  }
}

TEST(CostTrend, SampleSeriesAndGaps) {
  auto mock = genMockTrend(1, LocalNoon(2025, 3, 7));
  ASSERT_EQ(mock.size(), 1u);
  EXPECT_EQ(mock[0].date, "2025-03-07");
  EXPECT_EQ(mock[0].cost, 36);
  auto later = genMockTrend(3, LocalNoon(2025, 4, 2));
  EXPECT_EQ(later[0].date, "2025-03-31");
  // March 31 is two days back, so i is 2: 7*3 + 3*1 + 2 = 26, plus 15 is 41.
  EXPECT_EQ(later[0].cost, 41);
  for (const auto& p : genMockTrend(90, LocalNoon(2025, 4, 2))) {
    EXPECT_GE(p.cost, 15);
    EXPECT_LE(p.cost, 59);
  }

  // Covers the three cases at once: 02-28 lies before the window and is dropped, 03-02 has no row
  // and becomes 0, and the second row of 03-03 replaces the first.
  auto filled = fillMissingDates({{"2025-02-28", 9}, {"2025-03-01", 1}, {"2025-03-03", 2}, {"2025-03-03", 3}}, 3,
                                 LocalNoon(2025, 3, 3));
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[0].date, "2025-03-01");
  EXPECT_EQ(filled[0].cost, 1);
  EXPECT_EQ(filled[1].cost, 0);
  EXPECT_EQ(filled[2].cost, 3);
}

}  // namespace
}  // namespace tovarin::cloud::billing
