/*
 * Turns the query parameters into calls on the reconciler or the repository and answers with the
 * rows as JSON, or with a 500 when the call fails.
 */
#include "cloud/billing/reconcile_routes.hpp"

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::cloud::billing {

namespace {

Json Rows(const std::vector<storage::ReconciliationLog>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(ToJson(r));
  return out;
}

}  // namespace

void MountReconcileRoutes(net::RouterGroup& group, std::shared_ptr<Reconciler> reconciler,
                          std::shared_ptr<storage::ReconcilerRepository> repo) {
  group.POST("/admin/reconcile", [reconciler](net::Request& c) {
    const std::string date = c.Query("date");
    ReconcileRun run = reconciler->Run(c.Context(), date);
    // A run that was cut short can hold both an error and some rows; the answer then carries only
    // the error.
    if (run.error) {
      response::ErrorResponse(c, 500, response::ErrCodeInternalError, "对账失败: " + run.error->message());
      return;
    }
    Json data = Json::object();
    data["date"] = date;
    data["results"] = Rows(run.results);
    data["total"] = static_cast<int64_t>(run.results.size());
    response::SuccessResponse(c, std::move(data));
  });
  group.GET("/admin/reconciliation", [repo](net::Request& c) {
    int64_t days = 7;
    // A missing, unreadable, zero or negative value keeps the default of 7 days.
    if (auto n = ParseInt(c.Query("days")); n && *n > 0) days = *n;
    // The cap keeps the value within int for the cast. The answer repeats the uncapped number: for
    // 200000 the repository is asked for 100000.
    const int asked = days > 100000 ? 100000 : static_cast<int>(days);
    auto rows = repo->ListRecent(c.Context(), asked);
    if (!rows) {
      response::ErrorResponse(c, 500, response::ErrCodeInternalError, "查询对账记录失败: " + rows.error().message());
      return;
    }
    Json data = Json::object();
    data["days"] = days;
    data["items"] = Rows(*rows);
    data["total"] = static_cast<int64_t>(rows->size());
    response::SuccessResponse(c, std::move(data));
  });
}

}  // namespace tovarin::cloud::billing
