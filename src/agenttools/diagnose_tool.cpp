/*
 * One tool entry point picks one of eight handlers by the "action" argument, falling back to
 * diagnosis when none is given. The handlers are built together from the injected dependencies,
 * and each answers with JSON. Where a needed watchdog, runner, deployer or record list is absent,
 * the answer is a normal result with status "degraded", while bad arguments and failed runs come
 * back as errors. Creating a restore point and rolling back share one in-memory table, so a point
 * has to be created before its id can be used. The three writing actions pass a write-boundary
 * check before their handler is looked up.
 */
#include "agenttools/diagnose_tool.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "agenttools/schema.hpp"
#include "safety/write_boundary.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

using Handler = fc::mcp::ToolHandler;

// Used when "limit" is absent, unusable, zero or negative; they are not upper bounds, so a caller
// may ask for more.
constexpr int64_t kHistoryDefaultLimit = 20;
constexpr int64_t kIncidentsDefaultLimit = 50;

// Holds only a version label, not a copy of any state: rolling back to a point means deploying its
// version again.
struct restorePoint {
  std::string id;
  std::string version;
  Time created_at;
};

// The restore points of one tool: shared by restore and rollback, never
// pruned, lost with the process.
struct restorePointTable {
  // Guards restorePoints. Handlers may run at the same time, so every access to the map takes this
  // lock first.
  std::mutex rpMu;
  // Keyed by the same text as restorePoint::id, which is what the create action hands to the
  // caller.
  std::map<std::string, restorePoint> restorePoints;
};

std::string nowText() { return FormatRFC3339(Time::Now().Local()); }

// A positive whole number from the argument, else the default.
int64_t positiveIntArg(const SortedJson& args, std::string_view key, int64_t fallback) {
  // A missing key, a value that does not convert, zero and negatives all end in the fallback, so
  // limit=0 yields the default count rather than an empty list. The result stays positive as long
  // as the fallback is, which lets callers cast it to size_t.
  const SortedJson* v = tools::FindArg(args, key);
  const std::optional<int64_t> n = v ? tools::toInt(*v) : std::nullopt;
  return n && *n > 0 ? *n : fallback;
}

// Shared by repair, history and rollback so that their steps have the same shape for the client.
Json stepJson(int64_t step, const std::string& name, bool success, const std::string& detail) {
  return Json{{"step", step}, {"name", name}, {"success", success}, {"detail", detail}};
}

// Scores the metrics passed in by the caller; nothing is measured here, and a metric left out
// counts as 0. The watchdog is taken out of deps first because deps is a reference that is gone by
// the time the handler runs; the other factories do the same.
Handler makeSystemDiagnose(const DiagnoseToolDeps& deps) {
  auto watchdog = deps.watchdog;
  return [watchdog](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!watchdog) return degradedResult("诊断组件未配置：watchdog 未注入");
    // Derived from the call's context, unlike repair and rollback, so a diagnosis may stop with
    // its call. One deadline covers both checks below.
    auto [ctx, cancel] = WithTimeout(call_ctx, kDiagnoseCheckLimit);
    CancelGuard release(cancel);
    evolution::SystemMetrics metrics;
    metrics.error_rate = toFloatOr(tools::FindArg(args, "error_rate"), 0);
    metrics.p99_latency = toFloatOr(tools::FindArg(args, "p99_latency"), 0);
    metrics.cpu_usage = toFloatOr(tools::FindArg(args, "cpu_usage"), 0);
    metrics.memory_usage = toFloatOr(tools::FindArg(args, "memory_usage"), 0);
    auto check = watchdog->Check(ctx, &metrics);
    if (!check) return Fail(Wrap(check.error(), "watchdog check failed"));
    auto redlines = watchdog->CheckRedLines(ctx);
    if (!redlines) return Fail(Wrap(redlines.error(), "redline check failed"));

    // Deductions add up: two exceeded metrics, an automatic rollback and one red-line violation
    // give 100 - 30 - 20 - 20 = 30. The sum can drop below zero, for example with seven exceeded
    // metrics (100 - 105 = -5), and is clamped to 0 only in the answer.
    int64_t score = 100;
    std::vector<std::string> alerts;
    for (const auto& metric : check->exceeded_metrics) {
      alerts.push_back("阈值超标: " + metric);
      score -= 15;
    }
    // This reports the watchdog's verdict; the handler itself starts no rollback. A rollback needs
    // a separate call.
    if (check->auto_rollback) {
      alerts.push_back("严重超标，触发自动回滚");
      score -= 20;
    }
    for (const auto& violation : redlines->violations) {
      alerts.push_back("红线违规: " + violation);
      score -= 20;
    }
    // Unlike alerts, which become null when empty, this list always has at least one entry,
    // because the "all normal" text is added when no condition applies.
    std::vector<std::string> actions;
    if (check->auto_rollback) actions.push_back("立即回滚到上一稳定版本");
    if (!check->exceeded_metrics.empty()) actions.push_back("排查超标指标根因并扩容或优化");
    if (!redlines->passed) actions.push_back("审查红线违规并修复合规性问题");
    if (actions.empty()) actions.push_back("系统正常，无需操作");
    return Json{{"health_score", score < 0 ? 0 : score},
                {"alerts", alerts.empty() ? Json(nullptr) : Json(alerts)},
                {"suggested_actions", actions},
                {"thresholds_ok", check->thresholds_ok},
                {"auto_rollback", check->auto_rollback},
                {"redline_passed", redlines->passed},
                {"checked_at", nowText()}};
  };
}

// Reads the configured limits without running a check, so it takes no arguments and says nothing
// about the present state.
Handler makeHealthCheck(const DiagnoseToolDeps& deps) {
  auto watchdog = deps.watchdog;
  return [watchdog](const Context&, const SortedJson&) -> Result<Json> {
    if (!watchdog) return degradedResult("诊断组件未配置：watchdog 未注入");
    const auto& t = watchdog->Thresholds();
    return Json{{"thresholds",
                 {{"error_rate", t.error_rate},
                  {"p99_latency", t.p99_latency},
                  {"cpu_usage", t.cpu_usage},
                  {"memory_usage", t.memory_usage}}},
                {"checked_at", nowText()}};
  };
}

Handler makeRepairExecute(const DiagnoseToolDeps& deps) {
  auto runner = deps.heal_runner;
  return [runner](const Context&, const SortedJson& args) -> Result<Json> {
    if (!runner) return degradedResult("诊断组件未配置：自愈执行器未注入");
    const std::string error_type = tools::getString(args, "error_type");
    if (error_type.empty()) return Fail("error_type required");
    const int64_t count = positiveIntArg(args, "count", 1);
    // One clock reading serves both ids and the timestamp, so "err-N" and "repair-N" of one run
    // carry the same N and can be matched.
    const Time now = Time::Now();
    auto record = std::make_shared<evolution::ErrorRecord>();
    record->id = fmt::format("err-{}", now.UnixNano());
    record->timestamp = now;
    record->error_type = error_type;
    record->message = tools::getString(args, "message");
    record->source = tools::getString(args, "source");
    record->count = count;
    evolution::FixPlan plan;
    plan.task_id = fmt::format("repair-{}", now.UnixNano());
    plan.error_record = record;
    // The run must not end with the call: a context of its own.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRepairRunLimit);
    CancelGuard release(cancel);
    // An error here means the run could not deliver a result. A run that finishes with
    // success=false is still a normal answer, so the client sees which steps failed.
    auto result = runner->Run(ctx, &plan);
    if (!result) return Fail(Wrap(result.error(), "self-healing run failed"));
    Json steps = Json::array();
    for (const auto& s : result->steps) steps.push_back(stepJson(s.step, s.name, s.success, s.detail));
    return Json{{"task_id", result->task_id}, {"success", result->success}, {"steps", std::move(steps)},
                {"patch", result->patch},     {"test_passed", result->test_passed}, {"merged", result->merged}};
  };
}

Handler makeRepairHistory(const DiagnoseToolDeps& deps) {
  auto history = deps.healing_history;
  return [history](const Context&, const SortedJson& args) -> Result<Json> {
    if (history.empty()) return degradedResult("诊断组件未配置：暂无修复历史记录");
    const int64_t limit = positiveIntArg(args, "limit", kHistoryDefaultLimit);
    // Takes the first n entries in stored order. With 50 entries and no limit, "total" is 50 and
    // "returned" is 20, which tells the client that more exist.
    const size_t n = std::min(history.size(), static_cast<size_t>(limit));
    Json items = Json::array();
    for (size_t i = 0; i < n; ++i) {
      // A null entry becomes a default-constructed step instead of being skipped, so the number of
      // items always equals "returned".
      const evolution::HealingStep step = history[i] ? *history[i] : evolution::HealingStep{};
      items.push_back(stepJson(step.step, step.name, step.success, step.detail));
    }
    return Json{{"total", history.size()}, {"returned", n}, {"items", std::move(items)}};
  };
}

Handler makeIncidentList(const DiagnoseToolDeps& deps) {
  auto records = deps.error_records;
  return [records](const Context&, const SortedJson& args) -> Result<Json> {
    // An empty list is reported as degraded, not as a list with zero items, so clients must look
    // at "status" before reading "items".
    if (records.empty()) return degradedResult("诊断组件未配置：暂无故障事件记录");
    const int64_t limit = positiveIntArg(args, "limit", kIncidentsDefaultLimit);
    const size_t n = std::min(records.size(), static_cast<size_t>(limit));
    Json items = Json::array();
    for (size_t i = 0; i < n; ++i) {
      // As in the history, null entries turn into default records to keep the item count equal to
      // n.
      const evolution::ErrorRecord r = records[i] ? *records[i] : evolution::ErrorRecord{};
      items.push_back(Json{{"id", r.id},
                           {"timestamp", FormatRFC3339(r.timestamp)},
                           {"error_type", r.error_type},
                           {"message", r.message},
                           {"source", r.source},
                           {"count", r.count}});
    }
    return Json{{"total", records.size()}, {"returned", n}, {"items", std::move(items)}};
  };
}

Handler makeRestoreCreate(std::shared_ptr<restorePointTable> table) {
  return [table](const Context&, const SortedJson& args) -> Result<Json> {
    std::string version = tools::getString(args, "version");
    // Every stored point thus has a non-empty version, so a rollback by id never fails for lack of
    // a target.
    if (version.empty()) version = "unknown";
    const Time now = Time::Now();
    restorePoint rp{fmt::format("rp-{}", now.UnixNano()), version, now};
    {
      // The lock covers only the insertion; the answer is built from the local copy afterwards.
      std::lock_guard lock(table->rpMu);
      table->restorePoints[rp.id] = rp;
    }
    return Json{{"restore_point_id", rp.id},
                {"version", rp.version},
                {"created_at", FormatRFC3339(now.Local())},
                {"status", "created"}};
  };
}

Handler makeRestoreRollback(const DiagnoseToolDeps& deps, std::shared_ptr<restorePointTable> table) {
  auto deployer = deps.deployer;
  return [deployer, table](const Context&, const SortedJson& args) -> Result<Json> {
    if (!deployer) return degradedResult("诊断组件未配置：蓝绿部署器未注入");
    const std::string rp_id = tools::getString(args, "restore_point_id");
    std::string target = tools::getString(args, "target_version");
    std::string current = tools::getString(args, "current_version");
    // A restore point id outranks target_version: if the point holds "1.4" and the call also names
    // "1.2", "1.4" is deployed. An unknown id fails the call even when target_version is given.
    if (!rp_id.empty()) {
      // Released at the end of this block, before the deployment, so a long rollback does not hold
      // up other users of the table. The version is copied out for that reason.
      std::lock_guard lock(table->rpMu);
      auto it = table->restorePoints.find(rp_id);
      if (it == table->restorePoints.end()) return Fail(fmt::format("还原点 {} 不存在", rp_id));
      target = it->second.version;
    }
    if (target.empty()) return Fail("restore_point_id 或 target_version 必填其一");
    if (current.empty()) current = "current";
    // A switch in progress must not stop because the call ended.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRollbackDeployLimit);
    CancelGuard release(cancel);
    auto [result, st] = deployer->Deploy(ctx, current, target);
    // Only a deployer error fails the call; a deployment reporting success=false is returned with
    // its steps.
    if (!st) return Fail(Wrap(st.error(), "回滚部署失败"));
    Json steps = Json::array();
    for (const auto& s : result.steps) steps.push_back(stepJson(s.step, s.name, s.success, s.detail));
    return Json{{"success", result.success},          {"from_version", result.from_version},
                {"to_version", result.to_version},    {"rolled_back", result.rolled_back},
                {"steps", std::move(steps)},          {"restored_at", nowText()}};
  };
}

}  // namespace

// Handlers return this as a success value, so the call itself does not fail and the client learns
// of the gap from "status".
Json degradedResult(const std::string& message) { return Json{{"status", "degraded"}, {"message", message}}; }

// Accepts the null pointer that an absent argument yields, and also falls back when the value is
// not convertible to a number.
double toFloatOr(const SortedJson* value, double fallback) {
  if (!value) return fallback;
  return tools::toFloat(*value).value_or(fallback);
}

SortedJson diagnoseUnifiedSchema() {
  SortedJson action = schemaProp("string",
                                 "diagnose(系统诊断,默认) | health(告警阈值) | repair(自愈修复,写) | history(修复历史) | "
                                 "restore(创建还原点,写) | rollback(回滚,写) | incidents(故障事件) | doctor(markdown 报告)");
  // These names must match the keys of the handler map in makeDiagnoseTool and the list in its
  // error text; a new action has to be added in all three.
  action["enum"] = {"diagnose", "health", "repair", "history", "restore", "rollback", "incidents", "doctor"};
  return SortedJson{{"type", "object"},
                    {"properties",
                     {{"action", action},
                      {"error_rate", schemaProp("number", "diagnose：错误率(0-1)")},
                      {"p99_latency", schemaProp("number", "diagnose：P99 延迟(秒)")},
                      {"cpu_usage", schemaProp("number", "diagnose：CPU(0-1)")},
                      {"memory_usage", schemaProp("number", "diagnose：内存(0-1)")},
                      {"error_type", schemaProp("string", "repair：错误类型")},
                      {"message", schemaProp("string", "repair：错误消息")},
                      {"source", schemaProp("string", "repair：错误来源")},
                      {"count", schemaProp("integer", "repair：出现次数")},
                      {"limit", schemaProp("integer", "history/incidents：返回条数限制")},
                      {"version", schemaProp("string", "restore：版本号")},
                      {"description", schemaProp("string", "restore：还原点描述")},
                      {"restore_point_id", schemaProp("string", "rollback：还原点 ID")},
                      {"target_version", schemaProp("string", "rollback：目标版本")},
                      {"current_version", schemaProp("string", "rollback：当前版本")}}},
                    {"required", {"action"}}};
}

fc::mcp::ToolHandler makeDiagnoseTool(DiagnoseToolDeps deps) {
  // Created once per tool and held by both restore handlers. Two tools built by separate calls do
  // not see each other's points.
  auto table = std::make_shared<restorePointTable>();
  const std::map<std::string, Handler> handlers = {
      {"diagnose", makeSystemDiagnose(deps)},
      {"health", makeHealthCheck(deps)},
      {"repair", makeRepairExecute(deps)},
      {"history", makeRepairHistory(deps)},
      {"restore", makeRestoreCreate(table)},
      {"rollback", makeRestoreRollback(deps, table)},
      {"incidents", makeIncidentList(deps)},
      {"doctor", makeDoctorReport(deps.db_pinger, deps.redis_pinger, deps.llm_pinger, deps.working_dir,
                                  deps.error_log_provider, deps.doctor_env)}};
  return [handlers](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    // The default is set before the write check and the lookup, so both see the final action name.
    if (action.empty()) action = "diagnose";
    // A new action that changes state must be added to this condition, or it would reach its
    // handler without the check.
    if (action == "repair" || action == "restore" || action == "rollback") {
      TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "diagnose", action));
    }
    // The match is exact and case-sensitive, so "Repair" is unknown.
    auto it = handlers.find(action);
    if (it == handlers.end()) {
      return Fail(fmt::format(
          "unknown action: {} (supported: diagnose|health|repair|history|restore|rollback|incidents|doctor)", action));
    }
    return it->second(ctx, args);
  };
}

void RegisterDiagnoseTools(fc::mcp::ToolRegistry& reg, const DiagnoseToolDeps& deps) {
  reg.RegisterTool("diagnose",
                   "自诊断统一工具(P0 admin): action=diagnose(系统诊断,默认)|health(告警阈值)|repair(自愈修复)|history("
                   "修复历史)|restore(创建还原点)|rollback(回滚)|incidents(故障事件)|doctor(markdown 报告)",
                   makeDiagnoseTool(deps), diagnoseUnifiedSchema());
}

}  // namespace tovarin::agenttools
