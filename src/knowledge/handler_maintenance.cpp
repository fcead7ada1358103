// Clean-up endpoints of the knowledge handler.
#include <array>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "knowledge/handler.hpp"

namespace tovarin::knowledge {

namespace {

using logging::F;

// Both endpoints use this list when the request names no kinds, and its order is the order in
// which the kinds are analysed and answered.
const std::vector<std::string>& defaultKinds() {
  static const std::vector<std::string> kinds = {"duplicate", "zero_hit", "stale"};
  return kinds;
}

}  // namespace

// Callers check maintenance_repo_ first, because it is used here without a test. An empty list is
// not nullopt: analysis answers an empty one as 0, but leaves the kind out of its answer on
// nullopt.
std::optional<std::vector<std::string>> KnowledgeHandler::candidates(const Context& ctx, const std::string& tenant,
                                                                     const std::string& kind, int64_t min_age_days,
                                                                     int64_t max_age_days,
                                                                     const logging::Logger* log) {
  if (kind == "duplicate") {
    auto groups = maintenance_repo_->AnalyzeDuplicates(ctx, tenant);
    if (!groups) {
      if (log) log->Warn("分析重复候选失败", {logging::Err(groups.error())});
      return std::nullopt;
    }
    std::vector<std::string> ids;
    // The first of each group is its oldest document, which stays.
    for (const auto& g : *groups) {
      // A group of d-old, d-mid and d-new gives d-mid and d-new; a group of one gives nothing.
      for (size_t i = 1; i < g.doc_ids.size(); ++i) ids.push_back(g.doc_ids[i]);
    }
    return ids;
  }
  // Each of these kinds reads one age only: zero_hit the minimum, stale the maximum.
  Result<std::vector<std::string>> ids;
  if (kind == "zero_hit") {
    ids = maintenance_repo_->AnalyzeZeroHit(ctx, tenant, min_age_days > 0 ? min_age_days : 30);
  } else if (kind == "stale") {
    ids = maintenance_repo_->AnalyzeStale(ctx, tenant, max_age_days > 0 ? max_age_days : 180);
  } else {
    return std::nullopt;
  }
  if (!ids) {
    if (log) log->Warn("分析候选失败", {F("kind", kind), logging::Err(ids.error())});
    return std::nullopt;
  }
  return std::move(*ids);
}

void KnowledgeHandler::MaintenanceAnalyze(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = resolveTenant(c);
  analyzeReq req;
  if (!response::BindJSON(c, req, rid)) return;
  const auto& kinds = req.kinds.empty() ? defaultKinds() : req.kinds;
  // Tested after the body, so an unreadable body answers an error even without a repository.
  if (!maintenance_repo_) {
    response::SuccessResponse(
        c, Json{{"duplicate", 0}, {"zero_hit", 0}, {"stale", 0}, {"note", "maintenance repository 未注入"}});
    return;
  }
  const Context ctx = c.Context();
  Json data = Json::object();
  int64_t total = 0;
  for (const auto& kind : kinds) {
    auto ids = candidates(ctx, tenant, kind, req.min_age_days, req.max_age_days, &log);
    if (!ids) continue;
    const auto n = static_cast<int64_t>(ids->size());
    // A kind named twice overwrites its own key but adds to the total again: one zero_hit
    // candidate gives zero_hit 1 and total 2.
    data[kind] = n;
    // The last argument makes CompactDeletes write a log row and delete nothing. A failure here
    // costs that row only; the count is still answered.
    if (req.dry_run && n > 0) {
      if (auto st = maintenance_repo_->CompactDeletes(ctx, tenant, *ids, kind, true); !st) {
        log.Warn("记录 analyze 日志失败", {F("kind", kind), logging::Err(st.error())});
      }
    }
    total += n;
  }
  data["total"] = total;
  data["dry_run"] = req.dry_run;
  response::SuccessResponse(c, std::move(data));
}

void KnowledgeHandler::MaintenanceCompact(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const auto log = logging::WithRequestID(rid);
  const std::string tenant = resolveTenant(c);
  compactReq req;
  if (!response::BindJSON(c, req, rid)) return;
  const auto& kinds = req.kinds.empty() ? defaultKinds() : req.kinds;
  if (!maintenance_repo_) {
    response::SuccessResponse(c, Json{{"deleted", 0}, {"note", "maintenance repository 未注入"}});
    return;
  }
  const Context ctx = c.Context();
  std::vector<std::string> all;
  for (const auto& kind : kinds) {
    // A kind that gives nullopt adds no ids, and the other kinds are still deleted.
    if (auto ids = candidates(ctx, tenant, kind, req.min_age_days, req.max_age_days, nullptr)) {
      all.insert(all.end(), ids->begin(), ids->end());
    }
  }
  // One call covers all kinds, so the log gets a single "mixed" row. An id chosen by two kinds is
  // in the list twice and counts twice in the answer.
  auto deleted = maintenance_repo_->CompactDeletes(ctx, tenant, all, "mixed", false);
  if (!deleted) {
    log.Error("执行整理删除失败", {logging::Err(deleted.error())});
    response::ErrorResponse(c, 500, response::ErrCodeInternalError, "执行整理删除失败");
    return;
  }
  response::SuccessResponse(c, Json{{"deleted", *deleted}});
}

}  // namespace tovarin::knowledge
