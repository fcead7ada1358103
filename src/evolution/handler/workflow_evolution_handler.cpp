/*
 * Answers the HTTP requests that list workflow blueprints and their versions, activate or archive
 * a version, compare two of them, and show recent execution traces. Most handlers take the same
 * path: check that the store is there, check the parameters, call the store, then send either an
 * error with a matching code or a JSON object. Applying a version also copies its node settings
 * into the per-category overrides when a store for them is set. The analyze endpoint only reads
 * and sums up, so it tolerates missing or failing stores. The handlers keep no state of their own
 * between requests beyond the shared stores and the logger.
 */
#include "evolution/handler/workflow_evolution_handler.hpp"

#include <map>
#include <unordered_map>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::evolution::handler {

using logging::F;
using response::ErrCodeBadRequest;
using response::ErrCodeInternalError;
using response::ErrCodeNotFound;
using response::ErrCodeServiceUnavailable;

namespace {

constexpr const char* kNoVersionStore = "workflow version store not configured";
constexpr const char* kNoTraceStore = "trace store not configured";
constexpr const char* kIDRequired = "version id required (path param :id)";
// Used when the limit parameter is absent, is not a number, or is zero or less.
constexpr int64_t kDefaultTraceLimit = 50;
constexpr int64_t kAnalyzeTraceLimit = 5;

// Sent to clients as the note of an analyze answer. It tells them that the endpoint returns
// blueprint state for display and does not start an analysis itself.
constexpr std::string_view kAnalyzeNote =
    "Phase 1 自动进化已由 DAG 执行后端触发（maybeEvolveWorkflow）。本端点返回蓝图状态供前端展示，不重复触发 "
    "Analyze（无 results/nodeSpecs 数据来源）。";

// The store's own error text becomes part of the message the client receives.
std::string failText(std::string_view prefix, const Error& e) { return std::string(prefix) + e.message(); }

// Lets callers loop without checking for absent specs. It returns a reference, either into v or to
// a static empty list, so v must outlive its use; compareNodeSpecs depends on this when it keeps
// pointers to the elements.
const std::vector<EvoNodeSpec>& specsOf(const BlueprintVersion& v) {
  static const std::vector<EvoNodeSpec> kNone;
  return v.node_specs ? *v.node_specs : kNone;
}

// Starting from an array makes an empty list appear as [] and not as null.
Json listOf(const auto& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(ToJson(i));
  return out;
}

}  // namespace

// The overrides store is not among the arguments, which is why the code that uses overrides_ has
// to check it first.
std::shared_ptr<WorkflowEvolutionHandler> NewWorkflowEvolutionHandler(std::shared_ptr<WorkflowEvolution> evo,
                                                                      std::shared_ptr<WorkflowVersionStore> versions,
                                                                      std::shared_ptr<ExecutionTraceStore> traces,
                                                                      logging::Logger logger) {
  return std::make_shared<WorkflowEvolutionHandler>(std::move(evo), std::move(versions), std::move(traces),
                                                    std::move(logger));
}

void WorkflowEvolutionHandler::ListBlueprints(net::Request& c) {
  if (!versions_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoVersionStore);
  auto list = versions_->ListBlueprints(c.Context());
  // Failures are logged here with their cause as well as sent to the client; the 503 and 400
  // answers are not logged.
  if (!list) {
    log_.Error("ListBlueprints 失败", {logging::Err(list.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("列出蓝图失败: ", list.error()));
  }
  Json data = Json::object();
  data["blueprints"] = listOf(*list);
  data["total"] = list->size();
  response::SuccessResponse(c, data);
}

void WorkflowEvolutionHandler::ListBlueprintVersions(net::Request& c) {
  if (!versions_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoVersionStore);
  const std::string name = c.Param("name");
  if (name.empty()) {
    return response::ErrorResponse(c, ErrCodeBadRequest, "blueprint name required (path param :name)");
  }
  // There is no not-found case: if the store returns an empty list for a name, the client gets a
  // success with total 0.
  auto list = versions_->GetVersions(c.Context(), name);
  if (!list) {
    log_.Error("ListBlueprintVersions 失败", {F("blueprint", name), logging::Err(list.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("获取版本列表失败: ", list.error()));
  }
  Json data = Json::object();
  data["blueprint"] = name;
  data["versions"] = listOf(*list);
  data["total"] = list->size();
  response::SuccessResponse(c, data);
}

// The lookup has two levels. A failed result means the store had an error and gives 500; a
// successful result that holds nothing means the id is unknown and gives 404. Only after both
// checks may the value be dereferenced twice.
void WorkflowEvolutionHandler::GetVersion(net::Request& c) {
  if (!versions_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoVersionStore);
  const std::string id = c.Param("id");
  if (id.empty()) return response::ErrorResponse(c, ErrCodeBadRequest, kIDRequired);
  auto v = versions_->GetVersion(c.Context(), id);
  if (!v) {
    log_.Error("GetVersion 失败", {F("id", id), logging::Err(v.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("获取版本详情失败: ", v.error()));
  }
  if (!*v) return response::ErrorResponse(c, ErrCodeNotFound, "版本不存在: " + id);
  response::SuccessResponse(c, ToJson(**v));
}

// Makes a version the active one of its blueprint. The request carries only the id, so the version
// is loaded first to learn the blueprint name that ActivateVersion needs, and its node specs serve
// the override step afterwards.
void WorkflowEvolutionHandler::ApplyVersion(net::Request& c) {
  if (!versions_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoVersionStore);
  const std::string id = c.Param("id");
  if (id.empty()) return response::ErrorResponse(c, ErrCodeBadRequest, kIDRequired);
  auto found = versions_->GetVersion(c.Context(), id);
  if (!found) {
    log_.Error("ApplyVersion: 查询版本失败", {F("id", id), logging::Err(found.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("查询版本失败: ", found.error()));
  }
  if (!*found) return response::ErrorResponse(c, ErrCodeNotFound, "版本不存在: " + id);
  // Refers into found, which must therefore stay unchanged until the answer has been built.
  const BlueprintVersion& v = **found;
  // A failed activation ends the request here, so the overrides are not written for a version that
  // did not become active.
  if (auto st = versions_->ActivateVersion(c.Context(), v.blueprint_name, id); !st) {
    log_.Error("ApplyVersion 失败", {F("id", id), F("blueprint", v.blueprint_name), logging::Err(st.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("应用版本失败: ", st.error()));
  }
  // Runs only after activation has succeeded. A failure is logged as a warning and the client
  // still gets applied: true, because the activation is not undone.
  if (overrides_) {
    if (auto st = writeCategoryOverrides(c.Context(), &v); !st) {
      log_.Warn("ApplyVersion: 回写类别覆盖失败（非致命）", {F("id", id), logging::Err(st.error())});
    }
  }
  log_.Info("工作流版本已应用", {F("id", id), F("blueprint", v.blueprint_name), F("version", v.version)});
  Json data = Json::object();
  data["applied"] = true;
  data["version_id"] = id;
  data["blueprint"] = v.blueprint_name;
  data["version"] = v.version;
  // Unix seconds from this server's clock, taken after activation rather than read back from the
  // store.
  data["activated_at"] = Time::Now().Unix();
  response::SuccessResponse(c, data);
}

// Loads the version to learn its blueprint, as ApplyVersion does, but the only write is
// ArchiveVersion. Which version is active afterwards, if any, is up to the store.
void WorkflowEvolutionHandler::RevertVersion(net::Request& c) {
  if (!versions_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoVersionStore);
  const std::string id = c.Param("id");
  if (id.empty()) return response::ErrorResponse(c, ErrCodeBadRequest, kIDRequired);
  auto found = versions_->GetVersion(c.Context(), id);
  if (!found) {
    log_.Error("RevertVersion: 查询版本失败", {F("id", id), logging::Err(found.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("查询版本失败: ", found.error()));
  }
  if (!*found) return response::ErrorResponse(c, ErrCodeNotFound, "版本不存在: " + id);
  const BlueprintVersion& v = **found;
  if (auto st = versions_->ArchiveVersion(c.Context(), v.blueprint_name, id); !st) {
    log_.Error("RevertVersion 失败", {F("id", id), F("blueprint", v.blueprint_name), logging::Err(st.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("回退版本失败: ", st.error()));
  }
  log_.Info("工作流版本已回退（归档）", {F("id", id), F("blueprint", v.blueprint_name), F("version", v.version)});
  Json data = Json::object();
  data["reverted"] = true;
  data["version_id"] = id;
  data["blueprint"] = v.blueprint_name;
  data["version"] = v.version;
  response::SuccessResponse(c, data);
}

// The path id is the current side and the base query parameter is the older side of the
// comparison. Base is looked up first, so when both ids are unknown the 404 names the base.
void WorkflowEvolutionHandler::DiffVersions(net::Request& c) {
  if (!versions_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoVersionStore);
  const std::string id = c.Param("id");
  if (id.empty()) return response::ErrorResponse(c, ErrCodeBadRequest, kIDRequired);
  const std::string base_id = c.GetQuery("base").value_or("");
  if (base_id.empty()) {
    return response::ErrorResponse(c, ErrCodeBadRequest, "base version id required (query param ?base=)");
  }
  auto base = versions_->GetVersion(c.Context(), base_id);
  if (!base) {
    log_.Error("DiffVersions: 查询 base 版本失败", {F("base_id", base_id), logging::Err(base.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("查询 base 版本失败: ", base.error()));
  }
  if (!*base) return response::ErrorResponse(c, ErrCodeNotFound, "base 版本不存在: " + base_id);
  auto current = versions_->GetVersion(c.Context(), id);
  if (!current) {
    log_.Error("DiffVersions: 查询 current 版本失败", {F("current_id", id), logging::Err(current.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("查询 current 版本失败: ", current.error()));
  }
  if (!*current) return response::ErrorResponse(c, ErrCodeNotFound, "current 版本不存在: " + id);
  Json diff = compareNodeSpecs(**base, **current);
  Json data = Json::object();
  data["base_id"] = base_id;
  data["current_id"] = id;
  data["base_version"] = (*base)->version;
  data["current_version"] = (*current)->version;
  data["blueprint"] = (*current)->blueprint_name;
  // Has to be read before the next line moves diff away.
  data["changes_count"] = diff.size();
  data["diff"] = std::move(diff);
  response::SuccessResponse(c, data);
}

// Without a blueprint parameter the store is asked with an empty name. The answer repeats the
// blueprint and the limit that were really used, so a client can see when its limit was replaced.
void WorkflowEvolutionHandler::ListTraces(net::Request& c) {
  if (!traces_) return response::ErrorResponse(c, ErrCodeServiceUnavailable, kNoTraceStore);
  const std::string blueprint = c.GetQuery("blueprint").value_or("");
  int64_t limit = kDefaultTraceLimit;
  if (auto raw = c.GetQuery("limit")) {
    // A bad value is ignored rather than refused: abc, 0 and -3 all leave the limit at 50, while
    // 20 sets it to 20.
    if (auto n = ParseInt(*raw); n && *n > 0) limit = *n;
  }
  auto list = traces_->GetRecentTraces(c.Context(), blueprint, limit);
  if (!list) {
    log_.Error("ListTraces 失败", {F("blueprint", blueprint), F("limit", limit), logging::Err(list.error())});
    return response::ErrorResponse(c, ErrCodeInternalError, failText("获取追踪列表失败: ", list.error()));
  }
  Json data = Json::object();
  data["blueprint"] = blueprint;
  data["traces"] = listOf(*list);
  data["total"] = list->size();
  data["limit"] = limit;
  response::SuccessResponse(c, data);
}

// Gathers up to five recent traces and the versions of one blueprint, and adds totals over the
// traces. Only a bad body or a missing blueprint_name is refused. A store that is absent or fails
// just leaves its list empty, so an empty list in the answer does not prove that there is no data.
void WorkflowEvolutionHandler::TriggerAnalyze(net::Request& c) {
  TriggerAnalyzeRequest req;
  auto body = c.ShouldBindJSON();
  // Joins two failures into one status, a body that is not JSON and JSON whose fields do not fit
  // the request, so both get the same 400 message prefix.
  Status decoded = body ? FromJson(*body, req) : Status(Fail(body.error()));
  if (!decoded) {
    return response::ErrorResponse(c, ErrCodeBadRequest, failText("invalid request body: ", decoded.error()));
  }
  if (req.blueprint_name.empty()) return response::ErrorResponse(c, ErrCodeBadRequest, "blueprint_name required");

  std::vector<ExecutionTrace> traces;
  if (traces_) {
    if (auto got = traces_->GetRecentTraces(c.Context(), req.blueprint_name, kAnalyzeTraceLimit)) {
      traces = std::move(*got);
    } else {
      log_.Warn("TriggerAnalyze: 获取 traces 失败", {F("blueprint", req.blueprint_name), logging::Err(got.error())});
    }
  }
  std::vector<BlueprintVersion> versions;
  if (versions_) {
    if (auto got = versions_->GetVersions(c.Context(), req.blueprint_name)) {
      versions = std::move(*got);
    } else {
      log_.Warn("TriggerAnalyze: 获取版本列表失败", {F("blueprint", req.blueprint_name), logging::Err(got.error())});
    }
  }
  // The success rate below is taken over all nodes, not averaged over traces: 3 of 4 nodes in one
  // trace and 1 of 6 in another give 4 / 10 = 0.4, where the mean of the two rates would be about
  // 0.46. With no nodes the division is skipped and the rate is 0.0.
  int64_t total_nodes = 0, total_success = 0, total_failed = 0;
  for (const auto& t : traces) {
    total_nodes += t.num_nodes;
    total_success += t.num_success;
    total_failed += t.num_failed;
  }
  log_.Info("工作流进化手动分析触发",
            {F("blueprint", req.blueprint_name), F("execution_id", req.execution_id),
             F("traces_count", static_cast<int64_t>(traces.size())),
             F("versions_count", static_cast<int64_t>(versions.size()))});
  Json stats = Json::object();
  stats["traces_count"] = traces.size();
  stats["total_nodes"] = total_nodes;
  stats["total_success"] = total_success;
  stats["total_failed"] = total_failed;
  // A float even when it is 0, as clients read it.
  stats["success_rate"] =
      total_nodes > 0 ? static_cast<double>(total_success) / static_cast<double>(total_nodes) : 0.0;
  Json data = Json::object();
  data["blueprint"] = req.blueprint_name;
  data["execution_id"] = req.execution_id;
  data["traces"] = listOf(traces);
  data["versions"] = listOf(versions);
  data["stats"] = std::move(stats);
  // Both lists are always empty here, but the keys are sent so that clients find arrays and not
  // missing fields.
  data["suggestions"] = Json::array();
  data["versions_created"] = Json::array();
  data["note"] = kAnalyzeNote;
  data["analyzed_at"] = Time::Now().Unix();
  response::SuccessResponse(c, data);
}

// Reduces the version's node specs to one override per category, taking the largest timeout and
// the largest retry count separately. Two nodes in one category with 1000 ms and 3 retries, and
// 5000 ms and 1 retry, give 5000 ms and 3 retries, a pair that neither node had. With no version
// or no store there is nothing to do, and that counts as success.
Status WorkflowEvolutionHandler::writeCategoryOverrides(const Context& ctx, const BlueprintVersion* version) {
  if (version == nullptr || !overrides_) return {};
  std::map<std::string, CategoryOverride> by_category;
  for (const auto& s : specsOf(*version)) {
    // A node without a category has no override to feed, so it is left out.
    if (s.category.empty()) continue;
    auto [it, fresh] = by_category.try_emplace(s.category);
    CategoryOverride& o = it->second;
    // The first node of a category sets the values directly, so the defaults of CategoryOverride
    // never take part in the maximum.
    if (fresh) {
      o = CategoryOverride{s.category, s.timeout_ms, s.retry_count, version->version};
      continue;
    }
    o.timeout_ms = std::max(o.timeout_ms, s.timeout_ms);
    o.retry_count = std::max(o.retry_count, s.retry_count);
  }
  // The map yields the categories in name order, and each is written by its own call. An error
  // partway through therefore leaves the earlier categories updated.
  for (const auto& [category, o] : by_category) {
    TOVARIN_TRY(overrides_->UpsertCategoryOverride(ctx, &o));
  }
  log_.Info("TP-WF-EVO: 类别覆盖已回写", {F("blueprint", version->blueprint_name), F("version", version->version),
                                           F("categories", static_cast<int64_t>(by_category.size()))});
  return {};
}

// Looks up each node of the current version by id in the base and lists the differences in the
// current version's node order. A node whose timeout goes from 1000 to 2000 and whose retries go
// from 1 to 3 gives two entries, so the number of entries counts changed fields, not changed
// nodes.
Json compareNodeSpecs(const BlueprintVersion& base, const BlueprintVersion& current) {
  std::unordered_map<std::string, const EvoNodeSpec*> base_by_id;
  // Stores pointers into base's own specs, which stay valid because base outlives this call. If an
  // id occurs twice, the later spec wins.
  for (const auto& s : specsOf(base)) base_by_id[s.id] = &s;
  // The values are taken as Json so that numbers, a whole spec and null all fit the same entry
  // shape.
  auto entry = [](const std::string& node_id, std::string_view field, Json base_value, Json current_value) {
    Json e = Json::object();
    e["node_id"] = node_id;
    e["field"] = field;
    e["base_value"] = std::move(base_value);
    e["current_value"] = std::move(current_value);
    return e;
  };
  Json out = Json::array();
  for (const auto& s : specsOf(current)) {
    auto it = base_by_id.find(s.id);
    if (it == base_by_id.end()) {
      // For a new node the base value is null and the current value is the full spec. The field
      // checks are skipped, as there is nothing to compare with.
      out.push_back(entry(s.id, "node_added", nullptr, ToJson(s)));
      continue;
    }
    const EvoNodeSpec& b = *it->second;
    if (b.timeout_ms != s.timeout_ms) out.push_back(entry(s.id, "timeout_ms", b.timeout_ms, s.timeout_ms));
    if (b.retry_count != s.retry_count) out.push_back(entry(s.id, "retry_count", b.retry_count, s.retry_count));
  }
  return out;
}

// Each lambda holds its own copy of the shared pointer, so the handler lives as long as the routes
// do. The names after the colons must match what the handlers pass to Param; a mismatch would
// leave the id or name empty and end in a 400.
void MountWorkflowEvolutionRoutes(net::RouterGroup& group, const std::shared_ptr<WorkflowEvolutionHandler>& h) {
  group.GET("/blueprints", [h](net::Request& c) { h->ListBlueprints(c); });
  group.GET("/blueprints/:name/versions", [h](net::Request& c) { h->ListBlueprintVersions(c); });
  group.GET("/versions/:id", [h](net::Request& c) { h->GetVersion(c); });
  group.POST("/versions/:id/apply", [h](net::Request& c) { h->ApplyVersion(c); });
  group.POST("/versions/:id/revert", [h](net::Request& c) { h->RevertVersion(c); });
  group.GET("/versions/:id/diff", [h](net::Request& c) { h->DiffVersions(c); });
  group.GET("/traces", [h](net::Request& c) { h->ListTraces(c); });
  group.POST("/analyze", [h](net::Request& c) { h->TriggerAnalyze(c); });
}

}  // namespace tovarin::evolution::handler
