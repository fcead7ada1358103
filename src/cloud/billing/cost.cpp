/*
 * Answers three cost queries for the request's tenant, each with a success response even when the
 * database handle is null or the query fails; a failed query also logs a warning. The trend passes
 * from ParseTrendDays through the SQL and fillMissingDates to PointsJson, or from genMockTrend
 * when there is no data source. Totals and ranking take their month and day limits from SQLite's
 * 'now', which is UTC, while the series takes its dates from the handler's clock in local time.
 */
#include "cloud/billing/cost.hpp"

#include <map>

#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::cloud::billing {

using logging::Err;
using logging::F;

namespace {

// Zero padding matters: the text must equal the dates that strftime('%Y-%m-%d') returns, because
// fillMissingDates looks rows up by it.
std::string DateText(const Time& t) {
  const auto f = t.Civil();
  return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

Json PointsJson(const std::vector<trendPoint>& points) {
  // Starting from an explicit array makes an empty series come out as [] and not as null.
  Json items = Json::array();
  for (const auto& p : points) items.push_back(Json{{"date", p.date}, {"cost", p.cost}});
  return items;
}

}  // namespace

// A null clock is replaced by the system clock, so GetTrend can use clock_ without a check.
BillingHandler::BillingHandler(storage::DBPtr db, logging::Logger log, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), log_(std::move(log)), clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<BillingHandler> NewBillingHandler(storage::DBPtr db, logging::Logger log) {
  return std::make_shared<BillingHandler>(std::move(db), std::move(log));
}

std::vector<trendPoint> fillMissingDates(const std::vector<trendPoint>& rows, int days, const Time& now) {
  std::map<std::string, double> by_date;
  for (const auto& r : rows) by_date[r.date] = r.cost;
  std::vector<trendPoint> out;
  const Time local = now.Local();
  // Counts down so that the oldest date comes first: with 3 days on 2025-03-03 the offsets -2, -1
  // and 0 give 03-01, 03-02 and 03-03. A count of zero or less gives an empty series.
  for (int i = days - 1; i >= 0; --i) {
    const std::string d = DateText(local.AddDate(0, 0, -i));
    auto it = by_date.find(d);
    out.push_back({d, it == by_date.end() ? 0.0 : it->second});
  }
  return out;
}

std::vector<trendPoint> genMockTrend(int days, const Time& now) {
  std::vector<trendPoint> out;
  const Time local = now.Local();
  for (int i = days - 1; i >= 0; --i) {
    const Time t = local.AddDate(0, 0, -i);
    const int day = t.Civil().day;
    // For 2025-03-07 as the last day, i is 0 and the digits are 0 and 7: 21 mod 45 + 15 = 36. The
    // modulo keeps each value between 15 and 59.
    out.push_back({DateText(t), static_cast<double>(((7 * (day / 10) + 3 * (day % 10) + i) % 45) + 15)});
  }
  return out;
}

int ParseTrendDays(const std::string& value) {
  if (value.empty()) return 30;
  // Signs, spaces and letters are turned away before ParseInt sees them, so "+7" gives 30 and not
  // 7.
  for (char ch : value) {
    if (ch < '0' || ch > '9') return 30;
  }
  auto n = ParseInt(value);
  return n && *n >= 1 && *n <= 90 ? static_cast<int>(*n) : 30;
}

void BillingHandler::GetSummary(net::Request& c) {
  const std::string tenant = middleware::GetTenantID(c);
  // The money fields are written as 0.0 so that they stay floating-point numbers in the fallback,
  // as they are in a real answer.
  Json zero{{"llm_tokens", 0}, {"month_total", 0.0}, {"sandbox_minutes", 0}, {"today_total", 0.0}};
  if (!db_) {
    response::SuccessResponse(c, zero);
    return;
  }
  // One pass over the tenant's rows yields month cost, today's cost, month tokens and month
  // sandbox minutes, in that order. COALESCE is needed because SUM gives NULL when no row matches.
  // Hours are compared as text, so they must be stored as "YYYY-MM-DD HH:MM:SS".
  auto row = db_->QueryRow(
      c.Context(),
      "SELECT COALESCE(SUM(CASE WHEN hour >= strftime('%Y-%m-01 00:00:00', 'now') THEN cost END), 0), "
      "COALESCE(SUM(CASE WHEN hour >= strftime('%Y-%m-%d 00:00:00', 'now') THEN cost END), 0), "
      "COALESCE(SUM(CASE WHEN hour >= strftime('%Y-%m-01 00:00:00', 'now') AND item IN ('llm.token.input', "
      "'llm.token.output') THEN quantity END), 0), "
      "COALESCE(SUM(CASE WHEN hour >= strftime('%Y-%m-01 00:00:00', 'now') AND item = 'sandbox.minute' THEN quantity "
      "END), 0) FROM hourly_costs WHERE tenant_id = ?",
      {tenant});
  if (!row) {
    logging::WithRequestID(middleware::GetRequestID(c))
        .Warn("查询成本汇总失败（降级返回零值）", {F("tenant_id", tenant), Err(row.error())});
    response::SuccessResponse(c, zero);
    return;
  }
  // The query succeeded but returned no row; this must be checked before the double dereference
  // below.
  if (!*row) {
    response::SuccessResponse(c, zero);
    return;
  }
  const storage::Row& r = **row;
  // Columns are read by position, so a change to the order of the SELECT has to be repeated here.
  response::SuccessResponse(c, Json{{"llm_tokens", r.Int(size_t{2})},
                                    {"month_total", r.Real(size_t{0})},
                                    {"sandbox_minutes", r.Int(size_t{3})},
                                    {"today_total", r.Real(size_t{1})}});
}

void BillingHandler::GetDepartmentRanking(net::Request& c) {
  const std::string tenant = middleware::GetTenantID(c);
  const Json empty{{"items", Json::array()}, {"total", 0}};
  if (!db_) {
    response::SuccessResponse(c, empty);
    return;
  }
  // Costs without a department are reported under an empty id, since COALESCE turns NULL into ''.
  auto rows = db_->Query(c.Context(),
                         "SELECT COALESCE(department_id, '') AS department_id, SUM(cost) AS cost FROM hourly_costs "
                         "WHERE tenant_id = ? AND hour >= strftime('%Y-%m-01 00:00:00', 'now') "
                         "GROUP BY department_id ORDER BY cost DESC LIMIT 20",
                         {tenant});
  if (!rows) {
    logging::WithRequestID(middleware::GetRequestID(c))
        .Warn("查询部门成本排行失败（降级返回空列表）", {F("tenant_id", tenant), Err(rows.error())});
    response::SuccessResponse(c, empty);
    return;
  }
  Json items = Json::array();
  for (const auto& r : *rows) items.push_back(Json{{"department_id", r.Text(size_t{0})}, {"cost", r.Real(size_t{1})}});
  // Taken before items is moved from. It counts the rows returned, at most 20, not all departments
  // of the tenant.
  const auto n = items.size();
  response::SuccessResponse(c, Json{{"items", std::move(items)}, {"total", n}});
}

void BillingHandler::GetTrend(net::Request& c) {
  const std::string tenant = middleware::GetTenantID(c);
  const int days = ParseTrendDays(c.Query("days"));
  const Time now = clock_->Now();
  auto answer = [&](const std::vector<trendPoint>& points, bool mock) {
    response::SuccessResponse(c, Json{{"items", PointsJson(points)}, {"days", days}, {"mock", mock}});
  };
  if (!db_) {
    answer(genMockTrend(days, now), true);
    return;
  }
  // The bound value is joined with ' days', so 30 becomes '-30 days'. This reaches one date
  // further back than the days - 1 steps of the series; fillMissingDates drops what falls outside.
  auto rows = db_->Query(c.Context(),
                         "SELECT strftime('%Y-%m-%d', hour) AS date, COALESCE(SUM(cost), 0) AS cost FROM hourly_costs "
                         "WHERE tenant_id = ? AND hour >= date('now', ?||' days') GROUP BY date ORDER BY date ASC",
                         {tenant, -days});
  if (!rows) {
    log_.Warn("query billing trend failed, fallback to mock", {F("tenant_id", tenant), Err(rows.error())});
    answer(genMockTrend(days, now), true);
    return;
  }
  std::vector<trendPoint> points;
  for (const auto& r : *rows) points.push_back({r.Text(size_t{0}), r.Real(size_t{1})});
  // The grouped rows skip dates without costs, so the gaps are filled before answering.
  answer(fillMissingDates(points, days, now), false);
}

}  // namespace tovarin::cloud::billing
