// The cost overview of the current tenant, read from "hourly_costs": month
// and day totals, departments ranked by cost, and a daily series. Nothing in
// the backend fills that table; while it is missing every answer is its
// fallback (zeros, an empty ranking, a sample series marked "mock").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "storage/db.hpp"

namespace tovarin::cloud::billing {

struct trendPoint {
  std::string date;  // "YYYY-MM-DD"
  double cost = 0;
};

class BillingHandler {
 public:
  // db may be null. clock gives "now" for the local dates of the series.
  BillingHandler(storage::DBPtr db, logging::Logger log, std::shared_ptr<Clock> clock = SystemClock());

  void GetSummary(net::Request& c);
  void GetDepartmentRanking(net::Request& c);
  void GetTrend(net::Request& c);

 private:
  storage::DBPtr db_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<BillingHandler> NewBillingHandler(storage::DBPtr db, logging::Logger log);

// Exactly days points, oldest first: the local dates of now minus
// days-1 .. 0 days, each with its row's cost (the later of two rows of one
// date) or 0. Rows of other dates are dropped.
std::vector<trendPoint> fillMissingDates(const std::vector<trendPoint>& rows, int days, const Time& now);
// A sample series of days points: ((7*D1 + 3*D2 + i) mod 45) + 15 for the
// tens and units digits D1, D2 of each date's day of the month.
std::vector<trendPoint> genMockTrend(int days, const Time& now);
// The "days" query value: 1 to 90 in plain digits, else 30.
int ParseTrendDays(const std::string& value);

}  // namespace tovarin::cloud::billing
