/*
 * Builds the tool handlers with which a supervising agent inspects and controls runs, and
 * registers them with their JSON schemas. Each handler is a closure over its own copy of the deps
 * that checks its interface and arguments, then calls out under a deadline taken from the call's
 * context. Handlers for a single run load it through getRun, so a failed lookup or a missing run
 * ends the call before anything is changed; stop and pause skip that lookup when there is no run
 * store. The role guard is put around stop, pause and resume at registration, not inside them, so
 * a new handler that changes a run has to be wrapped there too. Handlers keep no state of their
 * own between calls.
 */
#include "agenttools/supervisor_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "agenttools/schema.hpp"
#include "common/text.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

using fc::mcp::ToolHandler;
using storage::supervisor::SupervisedRun;

// The chat's wording, one sentence longer than the supervisor's. The registration test compares it
// as a whole, so an edit here needs the same edit there.
constexpr const char* kListDescriptionChat =
    "列出最近的心跳记录（含可疑项与 L1 决策审计跟踪）。用于排查运行状态异常原因。";
constexpr const char* kListDescription = "列出最近的心跳记录（含可疑项与 L1 决策审计跟踪）。";

// A limit counts only as a JSON number above 0, truncated; else the default.
int64_t limitArg(const SortedJson& args, int64_t fallback) {
  const SortedJson* v = tools::FindArg(args, "limit");
  // A limit sent as the string "5" is not a number and falls back to the default instead of being
  // parsed.
  if (!v || !v->is_number()) return fallback;
  const double d = v->get<double>();
  // Written as a negated comparison so that NaN, which fails every comparison, also takes the
  // default. A fraction such as 0.5 passes and is truncated to 0 below, which the list handlers
  // take as a limit of zero.
  if (!(d > 0)) return fallback;
  // Casting a double outside the int64_t range is undefined behaviour, so large values are
  // saturated first. The maximum, 2^63-1, rounds up to 2^63 as a double, which is why the test is
  // >= and not >.
  if (d >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

int64_t msSince(const Time& t) {
  // A time later than the clock gives a negative count; nothing here clamps it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Time::Now().Sub(t)).count();
}

std::string timeText(const Time& t) { return FormatRFC3339(t); }

// Get under its own deadline, with the not-found answer as an error.
Result<SupervisedRun> getRun(storage::supervisor::AgentRunStore& store, const Context& ctx, const std::string& id) {
  // Three outcomes are told apart: the store failed, the store answered with an empty optional, or
  // a run was found. The first two become errors with different texts, so callers need to handle
  // just one kind of failure and get the run by value.
  auto run = store.Get(ctx, id);
  if (!run) return Fail(Wrap(run.error(), "查询运行实体失败"));
  if (!*run) return Fail(fmt::format("运行实体不存在 (id={})", id));
  return **run;
}

ToolHandler agentRunList(SupervisorToolDeps deps) {
  // Capturing deps by value copies its shared_ptrs, so the interfaces stay alive as long as the
  // registry holds the handler, whatever happens to the struct passed at registration.
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!deps.agent_run_store) return Fail("agent_run_list disabled: AgentRunStore not configured");
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
    CancelGuard release(cancel);
    // The store is asked for the whole list; filtering and cutting happen below, and the runs keep
    // the order in which the store gave them.
    auto runs = deps.agent_run_store->ListAll(ctx);
    if (!runs) return Fail(Wrap(runs.error(), "ListAll 失败"));
    const std::string status = tools::getString(args, "status");
    // An empty word stays empty and turns the filter off. A word that normalizeState does not know
    // is uppercased and simply matches no run in another state, so a mistyped filter gives an
    // empty list and not an error.
    const std::string want = status.empty() ? "" : normalizeState(status);
    int64_t limit = limitArg(args, 50);
    // Larger requests are lowered to the cap without an error: 300 is served as 200.
    if (limit > 200) limit = 200;
    Json out = Json::array();
    for (const auto& r : *runs) {
      // The filter comes before the limit check so that the limit counts matches, not runs looked
      // at. With 210 IDLE runs ahead of a RUNNING one, a filter of "running" still finds it under
      // the default limit of 50.
      if (!want.empty() && r.state != want) continue;
      // Tested before the push, so a limit of 0 yields an empty list.
      if (static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(Json{{"id", r.id},
                         {"goal", truncateStr(r.goal, 80)},
                         {"state", r.state},
                         {"runtime_ms", msSince(r.created_at)},
                         {"run_count", r.run_count},
                         {"created_at", timeText(r.created_at)},
                         {"updated_at", timeText(r.updated_at)}});
    }
    // Read before out is moved into the reply. It is the number of runs returned after filter and
    // limit, so a total equal to the limit can mean that more runs match.
    const size_t total = out.size();
    return Json{{"runs", std::move(out)}, {"total", total}};
  };
}

ToolHandler agentRunStatus(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!deps.agent_run_store) return Fail("agent_run_status disabled: AgentRunStore not configured");
    const std::string id = tools::getString(args, "run_id");
    if (id.empty()) return Fail("run_id required");
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
    CancelGuard release(cancel);
    TOVARIN_ASSIGN_OR_RETURN(SupervisedRun r, getRun(*deps.agent_run_store, ctx, id));
    // Both ages are measured at the time of the call. A run created at 00:00 and last updated at
    // 00:05, queried at 00:07, has runtime_ms 420000 and stall_ms 120000. Unlike the list, the
    // goal is returned uncut.
    return Json{{"id", r.id},
                {"goal", r.goal},
                {"state", r.state},
                {"runtime_ms", msSince(r.created_at)},
                {"stall_ms", msSince(r.updated_at)},
                {"run_count", r.run_count},
                {"created_at", timeText(r.created_at)},
                {"updated_at", timeText(r.updated_at)},
                {"is_terminal", isTerminalState(r.state)}};
  };
}

// Needs the scheduler, while the run store is optional. The returned state is a fixed word set
// once Stop succeeds; it is not read back from the store.
ToolHandler agentRunStop(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!deps.scheduler_ctrl) return Fail("agent_run_stop disabled: SchedulerControl not configured");
    const std::string id = tools::getString(args, "run_id");
    if (id.empty()) return Fail("run_id required");
    std::string reason = tools::getString(args, "reason");
    // One deadline covers the lookup and the stop together, so a slow lookup leaves less time for
    // the scheduler.
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
    CancelGuard release(cancel);
    // With a store, a missing or already finished run is refused before the scheduler hears of it.
    // Without one the id goes straight to the scheduler, whose answer then decides.
    if (deps.agent_run_store) {
      TOVARIN_ASSIGN_OR_RETURN(SupervisedRun r, getRun(*deps.agent_run_store, ctx, id));
      if (isTerminalState(r.state)) return Fail(fmt::format("运行实体已终态 {}，不可停止", r.state));
    }
    // Filled in before the call so that the scheduler and the reply carry the same reason.
    if (reason.empty()) reason = "L1 supervisor 决策停止";
    if (Status st = deps.scheduler_ctrl->Stop(ctx, id, reason); !st) return Fail(Wrap(st.error(), "Stop 失败"));
    return Json{{"run_id", id},
                {"state", "CANCELLED"},
                {"reason", reason},
                {"message", fmt::format("运行实体 {} 已停止（原因：{}）", id, reason)}};
  };
}

// Follows the same path as agentRunStop, but with a narrower precondition: any state other than
// RUNNING is refused, so an IDLE run cannot be paused either.
ToolHandler agentRunPause(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!deps.scheduler_ctrl) return Fail("agent_run_pause disabled: SchedulerControl not configured");
    const std::string id = tools::getString(args, "run_id");
    if (id.empty()) return Fail("run_id required");
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
    CancelGuard release(cancel);
    // The state is checked just when a store can supply it; otherwise the scheduler's own result
    // is the sole check.
    if (deps.agent_run_store) {
      TOVARIN_ASSIGN_OR_RETURN(SupervisedRun r, getRun(*deps.agent_run_store, ctx, id));
      if (r.state != storage::supervisor::kRunStateRunning) {
        return Fail(fmt::format("运行实体状态 {} 不可暂停（仅 RUNNING 可暂停）", r.state));
      }
    }
    if (Status st = deps.scheduler_ctrl->Pause(ctx, id); !st) return Fail(Wrap(st.error(), "Pause 失败"));
    return Json{{"run_id", id}, {"state", "PAUSED"}, {"message", fmt::format("运行实体 {} 已暂停", id)}};
  };
}

ToolHandler agentRunResume(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    // The scheduler's presence is a condition for resuming, but it is not called: the change goes
    // through the run store alone.
    if (!deps.scheduler_ctrl) return Fail("agent_run_resume disabled: SchedulerControl not configured");
    // Resuming only resets the recorded state: without a store nothing
    // would be checked or changed, so it is refused rather than reported done.
    if (!deps.agent_run_store) return Fail("agent_run_resume disabled: AgentRunStore not configured");
    const std::string id = tools::getString(args, "run_id");
    if (id.empty()) return Fail("run_id required");
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
    CancelGuard release(cancel);
    TOVARIN_ASSIGN_OR_RETURN(SupervisedRun r, getRun(*deps.agent_run_store, ctx, id));
    // Limiting this to PAUSED keeps a resume from resetting a RUNNING run, or from bringing a
    // finished one back to IDLE.
    if (r.state != storage::supervisor::kRunStatePaused) {
      return Fail(fmt::format("运行实体状态 {} 不可恢复（仅 PAUSED 可恢复）", r.state));
    }
    // The new state is IDLE, not RUNNING, because nothing is started here; the reply's message
    // tells the caller that the run has to be started again.
    if (Status st = deps.agent_run_store->UpdateState(ctx, id, std::string(storage::supervisor::kRunStateIdle)); !st) {
      return Fail(Wrap(st.error(), "Resume 失败（UpdateState）"));
    }
    return Json{{"run_id", id},
                {"state", "IDLE"},
                {"message", fmt::format("运行实体 {} 状态已重置为 IDLE（需手动重新 Run）", id)}};
  };
}

// Derives the events from the run's current record; there is no event log behind them. The result
// has at most three entries: creation, one summary of the cycles, and the terminal state.
ToolHandler agentRunEvents(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!deps.agent_run_store) return Fail("agent_run_events disabled: AgentRunStore not configured");
    const std::string id = tools::getString(args, "run_id");
    if (id.empty()) return Fail("run_id required");
    // No upper cap is applied, since the derived list cannot grow beyond three entries.
    const int64_t limit = limitArg(args, 20);
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
    CancelGuard release(cancel);
    TOVARIN_ASSIGN_OR_RETURN(SupervisedRun r, getRun(*deps.agent_run_store, ctx, id));
    Json events = Json::array();
    events.push_back(Json{{"type", "created"}, {"timestamp", timeText(r.created_at)}, {"data", {{"goal", r.goal}}}});
    // One event stands for all cycles so far and carries their count: a run_count of 3 gives a
    // single cycle_end, stamped with the last update.
    if (r.run_count > 0) {
      events.push_back(Json{{"type", "cycle_end"},
                            {"timestamp", timeText(r.updated_at)},
                            {"data", {{"run_count", r.run_count}}}});
    }
    // The event's type is the state word itself, such as "COMPLETED". It shares updated_at with
    // cycle_end, so the order in the array, not the timestamp, tells the two apart.
    if (isTerminalState(r.state)) {
      events.push_back(Json{{"type", r.state}, {"timestamp", timeText(r.updated_at)}, {"data", Json::object()}});
    }
    Json kept = Json::array();
    // Cuts from the end: a limit of 1 keeps "created" and drops the later events. The total below
    // counts what is left after the cut.
    for (const auto& e : events) {
      if (static_cast<int64_t>(kept.size()) >= limit) break;
      kept.push_back(e);
    }
    const size_t total = kept.size();
    return Json{{"run_id", id}, {"events", std::move(kept)}, {"total", total}};
  };
}

// The usage of the tenant named by the argument, else by the record.
Result<supervisor::UsageSummary> fetchUsage(const SupervisorToolDeps& deps, const Context& call_ctx,
                                            const SortedJson& args, std::string_view failure) {
  // The billing store must be present here, as it is used without a test; both callers return
  // their "not enabled" answer first.
  std::string tenant = tools::getString(args, "tenant_id");
  if (tenant.empty()) tenant = deps.tenant_id;
  if (tenant.empty()) return Fail("tenant_id required（deps.TenantID 也为空）");
  auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorStoreLimit);
  CancelGuard release(cancel);
  auto usage = deps.billing_store->GetUsage(ctx, tenant);
  // The caller's text is wrapped around the store's error so that the two tools sharing this
  // lookup can be told apart.
  if (!usage) return Fail(Wrap(usage.error(), failure));
  return usage;
}

ToolHandler billingSummary(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    // A missing billing store is a normal configuration, so the answer is a success with enabled
    // set to false. It names the tenant from deps; a tenant_id argument is not read on this path.
    if (!deps.billing_store) {
      return Json{{"tenant_id", deps.tenant_id}, {"message", "billing not configured in lite edition"}, {"enabled", false}};
    }
    TOVARIN_ASSIGN_OR_RETURN(auto usage, fetchUsage(deps, call_ctx, args, "查询计费摘要失败"));
    return Json{{"tenant_id", usage.tenant_id},
                {"token_used", usage.token_used},
                {"token_limit", usage.token_limit},
                {"usage_pct", usage.usage_pct},
                {"enabled", true}};
  };
}

ToolHandler usageStats(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    if (!deps.billing_store) {
      return Json{{"tenant_id", deps.tenant_id}, {"message", "usage stats not available in lite edition"}, {"enabled", false}};
    }
    TOVARIN_ASSIGN_OR_RETURN(auto usage, fetchUsage(deps, call_ctx, args, "查询用量统计失败"));
    // usage_pct is a fraction where 1 means fully used: 0.8 leaves 0.2, and 1.2 is clamped to 0
    // instead of giving -0.2. Without a positive token limit the remainder is reported as 0.
    const double remaining = usage.token_limit > 0 ? std::max(0.0, 1 - usage.usage_pct) : 0.0;
    // The two flags use different fields. Exhaustion compares token counts and needs a positive
    // limit; the warning covers fractions from 0.8 up to but not including 1. So 80 of 100 warns,
    // while 100 of 100 is exhausted without a warning.
    return Json{{"tenant_id", usage.tenant_id},
                {"token_used", usage.token_used},
                {"token_limit", usage.token_limit},
                {"usage_pct", usage.usage_pct},
                {"remaining_pct", remaining},
                {"quota_exhausted", usage.token_limit > 0 && usage.token_used >= usage.token_limit},
                {"quota_warn", usage.usage_pct >= 0.8 && usage.usage_pct < 1}};
  };
}

ToolHandler notificationSend(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    std::string level = tools::getString(args, "level");
    // An absent, empty or non-string level is sent as "info"; other words go to the notifier as
    // given.
    if (level.empty()) level = "info";
    const std::string message = tools::getString(args, "message");
    // Checked ahead of the notifier, so an empty message is reported as such even where no
    // notifier is configured.
    if (message.empty()) return Fail("message required");
    if (!deps.notifier) return Fail("notification_send disabled: Notifier not configured");
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorNotifyLimit);
    CancelGuard release(cancel);
    if (Status st = deps.notifier->Send(ctx, level, message); !st) return Fail(Wrap(st.error(), "通知发送失败"));
    return Json{{"level", level}, {"message", message}, {"sent", true}};
  };
}

ToolHandler notificationList(SupervisorToolDeps deps) {
  return [deps](const Context& call_ctx, const SortedJson& args) -> Result<Json> {
    // Reading without a repository succeeds with an empty list and an explanatory message, whereas
    // sending without a notifier is an error.
    if (!deps.heartbeat_repo) {
      return Json{{"records", Json::array()}, {"total", 0}, {"message", "HeartbeatRepo not configured"}};
    }
    int64_t limit = limitArg(args, 10);
    // Capped before the call because the repository does the cutting; the loop below adds whatever
    // it returns.
    if (limit > 100) limit = 100;
    auto [ctx, cancel] = WithTimeout(call_ctx, kSupervisorNotifyLimit);
    CancelGuard release(cancel);
    auto records = deps.heartbeat_repo->List(ctx, limit);
    if (!records) return Fail(Wrap(records.error(), "查询心跳记录失败"));
    Json out = Json::array();
    for (const auto& r : *records) {
      // Both columns hold JSON as text. Unreadable text becomes an empty array, so one damaged
      // record shows a count of 0 and does not fail the whole list.
      Json suspicious = parseJSONArray(r.suspicious_items);
      Json actions = parseJSONArray(r.actions_taken);
      // The sizes are taken while the arrays are still intact; both are moved into the reply
      // below.
      const size_t suspicious_count = suspicious.size();
      const size_t actions_count = actions.size();
      out.push_back(Json{{"id", r.id},
                         {"heartbeat_at", timeText(r.heartbeat_at)},
                         {"tenant_id", r.tenant_id},
                         {"suspicious_count", suspicious_count},
                         {"actions_count", actions_count},
                         {"l1_triggered", r.l1_triggered},
                         {"l1_run_id", r.l1_run_id},
                         {"l1_decision", r.l1_decision},
                         {"duration_ms", r.duration_ms},
                         {"suspicious_items", std::move(suspicious)},
                         {"actions_taken", std::move(actions)}});
    }
    const size_t total = out.size();
    return Json{{"records", std::move(out)}, {"total", total}};
  };
}

SortedJson objectSchema(SortedJson properties, std::vector<std::string> required = {}) {
  SortedJson s{{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out altogether when no argument is mandatory, as for the two usage tools.
  if (!required.empty()) s["required"] = required;
  return s;
}

SortedJson runIDProp() { return schemaProp("string", "运行实体 ID"); }
SortedJson roleProp() { return schemaProp("string", "调用者角色，固定为 'supervisor'（由 L1 System Prompt 注入）"); }
SortedJson tenantProp() { return schemaProp("string", "租户 ID（不传则用 deps.TenantID）"); }
SortedJson listLimitProp() { return schemaProp("integer", "返回记录上限（默认 10，最大 100）"); }

}  // namespace

std::string normalizeState(std::string_view word) {
  // Built once, on the first call. Keys must be lower case because the lookup uses the lowered
  // word, and several words may share a state: "queued" and "idle" both give IDLE.
  static const std::map<std::string, std::string, std::less<>> words = {
      {"idle", "IDLE"},       {"queued", "IDLE"},           {"running", "RUNNING"},       {"paused", "PAUSED"},
      {"failed", "FAILED"},   {"completed", "COMPLETED"},   {"stopped", "CANCELLED"},     {"canceled", "CANCELLED"},
      {"cancelled", "CANCELLED"}};
  const std::string lower = ToLower(word);
  if (auto it = words.find(lower); it != words.end()) return it->second;
  // Unknown words pass through in upper case, so a state missing from the table can still be used
  // as a filter: "weird" becomes "WEIRD".
  return ToUpper(word);
}

std::string truncateStr(std::string_view s, size_t max) { return supervisor::truncate(s, max); }

bool isTerminalState(std::string_view state) {
  // An exact, case-sensitive match against stored states. A filter word such as "completed" is not
  // terminal until it has gone through normalizeState.
  return state == storage::supervisor::kRunStateCompleted || state == storage::supervisor::kRunStateFailed ||
         state == storage::supervisor::kRunStateCancelled;
}

Json parseJSONArray(std::string_view text) {
  if (text.empty()) return Json::array();
  auto parsed = ParseJson(text);
  // Valid JSON of another kind is turned into an empty array too. Callers use size() as a count of
  // items, and an object would otherwise be counted by its keys.
  if (!parsed || !parsed->is_array()) return Json::array();
  return *parsed;
}

ToolHandler withRoleGuard(ToolHandler handler) {
  return [handler = std::move(handler)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    const std::string role = tools::getString(args, "_caller_role");
    // Runs before the wrapped handler, so a refused caller learns nothing about missing interfaces
    // or arguments. The comparison is exact: "Supervisor" is refused, and an absent role appears
    // as "" in the message.
    if (role != "supervisor") {
      return Fail(fmt::format("permission denied: 此工具仅限 supervisor 角色调用（got role={}）", GoQuote(role)));
    }
    return handler(ctx, args);
  };
}

// Absent interfaces do not prevent registration: the full set of tools is listed whatever deps
// holds, and each handler answers for its own missing interface when called.
void RegisterSupervisorTools(fc::mcp::ToolRegistry& reg, const SupervisorToolDeps& deps) {
  SortedJson status = schemaProp("string", "按状态过滤（不传则返回全部）");
  status["enum"] = {"running", "paused", "queued", "completed", "failed"};
  SortedJson level = schemaProp("string", "通知级别");
  level["enum"] = {"info", "warn", "error"};

  reg.RegisterTool("agent_run_list", "列出所有运行实体。按状态过滤：running/paused/queued/completed/failed。返回 id/name/status/runtime_ms。",
                   agentRunList(deps),
                   objectSchema({{"status", status}, {"limit", schemaProp("integer", "返回上限（默认 50，最大 200）")}}));
  reg.RegisterTool("agent_run_status", "查询单个运行实体详情：含状态、目标、运行时长、轮次、最后更新时间。",
                   agentRunStatus(deps), objectSchema({{"run_id", runIDProp()}}, {"run_id"}));
  // The guard wraps the finished handler, and the schema lists _caller_role as required so that
  // the model knows to send it. The same pairing is used for pause and resume.
  reg.RegisterTool("agent_run_stop", "停止运行实体（高权限，仅 supervisor 角色可调用）。停止后状态变为 CANCELLED，无法恢复。",
                   withRoleGuard(agentRunStop(deps)),
                   objectSchema({{"run_id", runIDProp()},
                                 {"reason", schemaProp("string", "停止原因（记日志）")},
                                 {"_caller_role", roleProp()}},
                                {"run_id", "_caller_role"}));
  reg.RegisterTool("agent_run_pause", "暂停运行实体（高权限，仅 supervisor 角色可调用）。暂停后可通过 agent_run_resume 恢复。",
                   withRoleGuard(agentRunPause(deps)),
                   objectSchema({{"run_id", runIDProp()}, {"_caller_role", roleProp()}}, {"run_id", "_caller_role"}));
  reg.RegisterTool("agent_run_resume", "恢复暂停的运行实体（高权限，仅 supervisor 角色可调用）。",
                   withRoleGuard(agentRunResume(deps)),
                   objectSchema({{"run_id", runIDProp()}, {"_caller_role", roleProp()}}, {"run_id", "_caller_role"}));
  reg.RegisterTool("agent_run_events", "查询运行实体最近事件流（created/cycle_end/terminal）。", agentRunEvents(deps),
                   objectSchema({{"run_id", runIDProp()}, {"limit", schemaProp("integer", "返回事件上限（默认 20）")}},
                                {"run_id"}));
  reg.RegisterTool("billing_summary", "查询租户计费摘要：当前套餐、本月用量、配额、超量费用。", billingSummary(deps),
                   objectSchema({{"tenant_id", tenantProp()}}));
  reg.RegisterTool("usage_stats", "查询用量统计：token 用量、配额、使用率、剩余额度。", usageStats(deps),
                   objectSchema({{"tenant_id", tenantProp()}}));
  reg.RegisterTool("notification_send", "发送通知（升级上报用）。level: info/warn/error。", notificationSend(deps),
                   objectSchema({{"level", level}, {"message", schemaProp("string", "通知内容")}}, {"level", "message"}));
  reg.RegisterTool("notification_list", kListDescription, notificationList(deps),
                   objectSchema({{"limit", listLimitProp()}}));
  // Toolsets are assigned by name after registration, so these names must match the ones above,
  // and a tool added there needs an entry here as well.
  for (const char* name : {"agent_run_list", "agent_run_status", "agent_run_stop", "agent_run_pause", "agent_run_resume",
                           "agent_run_events", "billing_summary", "usage_stats"}) {
    (void)reg.SetToolset(name, "supervisor");
  }
  (void)reg.SetToolset("notification_send", "notification");
  (void)reg.SetToolset("notification_list", "notification");
}

void RegisterSupervisorReadonlyTools(fc::mcp::ToolRegistry& reg, const SupervisorToolDeps& deps) {
  // Uses the same handler as the supervisor's registry, so limits and record format stay alike in
  // both places; the description is what differs.
  reg.RegisterTool("notification_list", kListDescriptionChat, notificationList(deps),
                   objectSchema({{"limit", listLimitProp()}}));
  (void)reg.SetToolset("notification_list", "notification");
}

}  // namespace tovarin::agenttools
