/*
 * Drives a repeating check of agent runs. StartHeartbeat loops over Heartbeat, which lists the
 * runs, lets applyRules fill the result's two lists, counts them in buildSummary, starts an L1
 * agent for the suspicious runs, carries out the actions and saves a record. That order matters:
 * the summary reads the lists the rules produced, and the record goes last so that it holds the L1
 * outcome and the duration. Only a failed listing makes a beat fail; errors from L1, from single
 * actions and from saving are logged and the beat goes on.
 */
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/record.hpp"

namespace tovarin::supervisor {

namespace {

// A5's waiting limit is fixed, not a setting.
constexpr Duration kQueueWaitLimit = std::chrono::minutes(10);
constexpr std::string_view kL1Title = "监督决策：分析心跳发现的可疑 Agent Run";

// Stands in for a missing logger, so that log() can return a reference and callers need no null
// check.
class discardLogger final : public Logger {
 public:
  void Error(std::string_view, const KeyValues&) override {}
  void Info(std::string_view, const KeyValues&) override {}
  void Warn(std::string_view, const KeyValues&) override {}
};

// Rounds towards zero: 15m59s gives 15.
int64_t wholeMinutes(Duration d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

// A JSON array of records, or null for none, as the table stores it.
template <class T>
std::string encodeList(const std::optional<std::vector<T>>& items) {
  // An empty list is written like an absent one, so the column never holds "[]".
  if (!items || items->empty()) return "null";
  Json arr = Json::array();
  for (const auto& item : *items) arr.push_back(ToJson(item));
  return Dump(arr, DumpOptions{.escape_html = true});
}

}  // namespace

// Only the interval can change; the other limits keep their struct defaults. "90s" gives a beat
// every 90 seconds, "-5m" warns and keeps 5 minutes, "soon" keeps 5 minutes without a word.
SupervisorConfig DefaultSupervisorConfig(Logger* log) {
  SupervisorConfig cfg;
  const std::string raw = Getenv(kSupervisorIntervalEnv);
  if (raw.empty()) return cfg;
  auto d = ParseDuration(raw);
  if (!d) return cfg;
  if (*d <= Duration::zero()) {
    // A ticker needs a positive period: keep the default.
    if (log) {
      log->Warn("TOVARIN_SUPERVISOR_INTERVAL 非正数，沿用默认心跳间隔",
                {"value", raw, "interval", FormatDuration(cfg.heartbeat_interval)});
    }
    return cfg;
  }
  cfg.heartbeat_interval = *d;
  return cfg;
}

// The list is built once and lives as long as the program, so the reference may be kept.
// buildL1Prompt spells out the same ten names by hand; a change here needs one there.
const std::vector<std::string>& GetSupervisorToolNames() {
  static const std::vector<std::string> names = {
      "agent_run_list",    "agent_run_status", "agent_run_stop", "agent_run_pause",   "agent_run_resume",
      "agent_run_events",  "billing_summary",  "usage_stats",    "notification_send", "notification_list"};
  return names;
}

std::string truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // With max 10, a 12-byte text becomes its first 7 bytes plus "...", 10 in all. The test for max
  // >= 3 keeps the unsigned subtraction from wrapping; below 3 the result is just "...".
  return std::string(s.substr(0, max >= 3 ? max - 3 : 0)) + "...";
}

// Fixed instructions come first, then one numbered block per run, then the request to decide.
// Lines whose value is zero or empty are left out of a block; items from applyRules carry no last
// tool or error count, so those lines do not appear for them.
std::string buildL1Prompt(const std::vector<SuspiciousItem>& items) {
  std::string sb;
  sb += "你是 Tovarin 监督智能体（L1），负责分析心跳扫描发现的可疑 Agent Run 并做出决策。\n\n";
  sb += "## 决策原则\n";
  sb += "1. 优先观察：无法确定时选择『继续观察』，不要误杀正常 Agent\n";
  sb += "2. 果断止损：确定死循环/卡死时立即停止，不要拖延\n";
  sb += "3. 降级处理：系统资源紧张时暂停非关键 Agent，保留核心\n";
  sb += "4. 升级上报：超出处理能力时用 notification_send 上报\n\n";
  sb += "## 可用工具\n";
  sb += "- agent_run_list / agent_run_status / agent_run_events：查看详情\n";
  sb += "  （agent_run_status 和 agent_run_events 需传 run_id，从可疑项列表中直接取 AgentRun ID）\n";
  sb += "- agent_run_stop / agent_run_pause / agent_run_resume：执行决策\n";
  // The text demands the role "supervisor" for the three tools that change a run; triggerL1 puts
  // the same value in the spawned run's metadata.
  sb += "  \u26A0\uFE0F 以上三个高权限工具必须传 _caller_role: \"supervisor\"，否则权限拒绝\n";
  sb += "- billing_summary / usage_stats：查看用量\n";
  sb += "- notification_send / notification_list：发通知\n\n";
  sb += "## 心跳发现的可疑项\n\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    // Numbering starts at 1. The id is printed whole because the agent has to pass it back as
    // run_id.
    sb += fmt::format("{}. AgentRun#{}\n", i + 1, it.id);
    // Goals are cut to 80 bytes and tool arguments to 100, which bounds their share of the prompt;
    // the reason is not cut.
    sb += fmt::format("   目标: {}\n", truncate(it.agent_name, 80));
    sb += fmt::format("   状态: {}\n", it.status);
    if (it.stall_minutes > 0) sb += fmt::format("   卡死时长: {} 分钟\n", it.stall_minutes);
    if (it.fc_rounds > 0) sb += fmt::format("   FC 轮次: {}\n", it.fc_rounds);
    if (!it.last_tool.empty()) {
      std::string args;
      if (!it.last_tool_args.empty()) args = "(" + truncate(it.last_tool_args, 100) + ")";
      sb += fmt::format("   最后工具: {}{}\n", it.last_tool, args);
    }
    if (it.error_count > 0) sb += fmt::format("   错误次数: {}\n", it.error_count);
    sb += fmt::format("   原因: {}\n\n", it.suspicion_reason);
  }
  sb += "## 请逐一分析并决策\n";
  sb += "对每个可疑项，使用 agent_run_status 查看详情后决定：\n";
  sb += "- 继续观察（可疑但不确定）\n";
  sb += "- 暂停（agent_run_pause）\n";
  sb += "- 停止（agent_run_stop）\n";
  sb += "- 升级上报（notification_send）\n";
  return sb;
}

// Only assembles the object; no beat runs until StartHeartbeat or Heartbeat is called.
std::shared_ptr<Supervisor> NewSupervisor(std::shared_ptr<AgentRunStore> runs, std::shared_ptr<BillingStore> billing,
                                          std::shared_ptr<SchedulerControl> scheduler,
                                          std::shared_ptr<Notifier> notifier, std::shared_ptr<HeartbeatRepo> repo,
                                          SupervisorConfig config, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<Supervisor>();
  s->run_store = std::move(runs);
  s->billing_store = std::move(billing);
  s->scheduler_control = std::move(scheduler);
  s->notifier = std::move(notifier);
  s->heartbeat_repo = std::move(repo);
  s->config = std::move(config);
  s->logger = std::move(logger);
  // The clock is used without a null check in every beat, so a null one is replaced here.
  s->clock = clock ? std::move(clock) : SystemClock();
  return s;
}

Logger& Supervisor::log() {
  // One shared static object serves all supervisors that have no logger.
  static discardLogger discard;
  return logger ? *logger : discard;
}

void Supervisor::StartHeartbeat(const Context& ctx, Duration interval) {
  // A zero or negative interval would never carry next past the current time, and the catch-up
  // loop below would not end. The fallback is the struct default of 5 minutes, not this object's
  // configured interval.
  if (interval <= Duration::zero()) {
    log().Warn("supervisor 心跳间隔非正数，改用默认值", {"interval", FormatDuration(interval)});
    interval = SupervisorConfig{}.heartbeat_interval;
  }
  log().Info("supervisor heartbeat 启动", {"interval", FormatDuration(interval)});
  // A failed first beat is logged and the loop still starts.
  if (auto [_, st] = Heartbeat(ctx); !st) log().Error("supervisor 初始心跳失败", {"error", st.error()});
  // The schedule counts from the end of the first beat: if that ends at 12:01 with a 5-minute
  // interval, the next is due at 12:06.
  Time next = clock->Now().Add(interval);
  for (;;) {
    // A true result from Sleep ends the loop; the context is also asked directly, in case it ended
    // while the sleep finished normally.
    if (clock->Sleep(ctx, next.Sub(clock->Now())) || ctx.Done()) {
      log().Info("supervisor heartbeat 退出（ctx 取消）");
      return;
    }
    if (auto [_, st] = Heartbeat(ctx); !st) log().Error("supervisor 心跳失败", {"error", st.error()});
    // Ticks that passed during a slow beat are dropped.
    next = next.Add(interval);
    // With a 5-minute interval, a beat due at 12:05 that ends at 12:17 has next moved to 12:10
    // above, then to 12:15 and 12:20 here. Later beats thus stay on the original grid, and a tick
    // equal to now is skipped too.
    const Time now = clock->Now();
    while (!next.After(now)) next = next.Add(interval);
  }
}

std::pair<HeartbeatResult, Status> Supervisor::Heartbeat(const Context& ctx) {
  HeartbeatResult result;
  result.timestamp = clock->Now();
  // The duration comes from the steady clock, so setting the wall clock during a beat does not
  // distort it. The timestamp and the ages of runs use wall time.
  const SteadyTime started = clock->SteadyNow();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->SteadyNow() - started).count();
  };

  if (!run_store) {
    // buildSummary is not reached on this path, so the healthy flag is set by hand; its default is
    // false.
    result.summary.system_healthy = true;
    result.duration_ms = elapsed_ms();
    saveHeartbeatRecord(ctx, result);
    log().Info("supervisor heartbeat skipped (agentRunStore nil, L1 degraded)", {"duration_ms", result.duration_ms});
    return {std::move(result), Ok()};
  }

  auto runs = run_store->ListAll(ctx);
  // The result carries only its timestamp here, and no record is saved for this beat.
  if (!runs) return {std::move(result), Fail(Wrap(runs.error(), "ListAll 失败"))};

  // The beat's own timestamp serves as now, so every rule judges by the same moment that is
  // stored.
  applyRules(*runs, result.timestamp, result);
  result.summary = buildSummary(*runs, result);

  // This comes before the actions, so a run that breaks both A1 and A2 is first handed to L1 and
  // then stopped.
  if (result.suspicious && !result.suspicious->empty()) {
    auto id = triggerL1(ctx, *result.suspicious);
    if (!id) {
      log().Warn("L1 触发失败", {"error", id.error()});
    } else {
      result.l1_triggered = true;
      result.l1_run_id = *id;
    }
  }
  if (result.l0_actions) executeActions(ctx, *result.l0_actions);

  // Covers the L1 start and the actions, but not the saving of the record that contains it.
  result.duration_ms = elapsed_ms();
  saveHeartbeatRecord(ctx, result);
  const int64_t actions = result.l0_actions ? static_cast<int64_t>(result.l0_actions->size()) : 0;
  log().Info("supervisor heartbeat completed",
             {"running", result.summary.total_running, "suspicious", result.summary.l0_suspicious, "actions", actions,
              "healthy", result.summary.system_healthy, "duration_ms", result.duration_ms});
  return {std::move(result), Ok()};
}

// Each rule makes its own pass, so findings are ordered by rule and then by the store's order, and
// one run may appear under several rules. Nothing is carried out here. The lists in result should
// be absent on entry, since a rule pass that finds nothing leaves them as they were.
void Supervisor::applyRules(const std::vector<SupervisedRun>& runs, Time now, HeartbeatResult& result) const {
  std::vector<L0Action> actions;
  std::vector<SuspiciousItem> suspicious;
  const auto running = [](const SupervisedRun& r) { return r.state == storage::supervisor::kRunStateRunning; };

  // A1: running longer than allowed since creation.
  for (const auto& r : runs) {
    if (!running(r)) continue;
    const Duration elapsed = now.Sub(r.created_at);
    // The limit itself is still allowed: with the default, exactly 30 minutes passes and anything
    // longer is stopped.
    if (elapsed > config.max_agent_runtime) {
      actions.push_back(L0Action{.type = "force_stop",
                                 .target = r.id,
                                 .reason = fmt::format("A1 超时: runtime {} > {}", FormatDuration(elapsed),
                                                       FormatDuration(config.max_agent_runtime)),
                                 .rule_id = "A1"});
    }
  }
  // A2: running without an update for too long.
  for (const auto& r : runs) {
    if (!running(r)) continue;
    const Duration elapsed = now.Sub(r.updated_at);
    // Also strict. With the default of 15 minutes, a run silent for 16m30s is listed with
    // stall_minutes 16.
    if (elapsed > config.stall_threshold) {
      suspicious.push_back(SuspiciousItem{.id = r.id,
                                          .agent_name = r.goal,
                                          .status = r.state,
                                          .stall_minutes = wholeMinutes(elapsed),
                                          .fc_rounds = r.run_count,
                                          .suspicion_reason = fmt::format("A2 卡死: {} 未更新（阈值 {}）",
                                                                          FormatDuration(elapsed),
                                                                          FormatDuration(config.stall_threshold))});
    }
  }
  // A3: failed runs counted per goal (in the order goals first appear).
  std::vector<std::string> goals;
  std::map<std::string, int64_t> failures;
  for (const auto& r : runs) {
    // Counts the failed runs of a goal anywhere in the list; runs in other states between them do
    // not reset the count.
    if (r.state != storage::supervisor::kRunStateFailed) continue;
    // The old count is 0 only on the first failure, so each goal is noted once. The map sorts its
    // keys, hence the separate vector for order.
    if (failures[r.goal]++ == 0) goals.push_back(r.goal);
  }
  for (const auto& goal : goals) {
    const int64_t n = failures[goal];
    // Unlike the other limits this one is inclusive: with the default of 3, the third failure
    // marks the goal. The target is the goal text, not a run id.
    if (n >= config.max_consecutive_errors) {
      actions.push_back(L0Action{
          .type = "fault_mark",
          .target = goal,
          .reason = fmt::format("A3 连续失败 {} 次（阈值 {}）", n, config.max_consecutive_errors),
          .rule_id = "A3"});
    }
  }
  // A4: too many runs at once.
  int64_t running_count = 0;
  for (const auto& r : runs) running_count += running(r) ? 1 : 0;
  // With the default of 5, the sixth running run triggers this. However many there are, a single
  // action with the target "global" results.
  if (running_count > config.max_child_agents) {
    actions.push_back(
        L0Action{.type = "reject_spawn",
                 .target = "global",
                 .reason = fmt::format("A4 派发失控: {} running > {}", running_count, config.max_child_agents),
                 .rule_id = "A4"});
  }
  // A5: queued too long.
  for (const auto& r : runs) {
    // Idle is the queued state, and the wait is measured from creation. The round count stays 0,
    // so the prompt has no line for it.
    if (r.state != storage::supervisor::kRunStateIdle) continue;
    const Duration elapsed = now.Sub(r.created_at);
    if (elapsed > kQueueWaitLimit) {
      suspicious.push_back(SuspiciousItem{.id = r.id,
                                          .agent_name = r.goal,
                                          .status = r.state,
                                          .stall_minutes = wholeMinutes(elapsed),
                                          .suspicion_reason = fmt::format("A5 排队超时: {} 等待中（阈值 {}）",
                                                                          FormatDuration(elapsed),
                                                                          FormatDuration(kQueueWaitLimit))});
    }
  }
  if (!actions.empty()) result.l0_actions = std::move(actions);
  if (!suspicious.empty()) result.suspicious = std::move(suspicious);
}

// Must follow applyRules, whose lists it counts. The terminated and paused numbers are decisions,
// taken before executeActions runs, so a stop that later fails is still included.
HeartbeatSummary Supervisor::buildSummary(const std::vector<SupervisedRun>& runs, const HeartbeatResult& result) {
  HeartbeatSummary s;
  for (const auto& r : runs) {
    if (r.state == storage::supervisor::kRunStateIdle) ++s.total_queued;
    if (r.state == storage::supervisor::kRunStateRunning) ++s.total_running;
  }
  const size_t n_actions = result.l0_actions ? result.l0_actions->size() : 0;
  if (result.l0_actions) {
    for (const auto& a : *result.l0_actions) {
      if (a.type == "force_stop") ++s.l0_terminated;
      if (a.type == "force_pause") ++s.l0_paused;
    }
  }
  s.l0_suspicious = result.suspicious ? static_cast<int64_t>(result.suspicious->size()) : 0;
  // Any action at all makes the system unhealthy, even a lone fault mark. Without actions, two
  // suspicious runs still pass as healthy and three do not.
  s.system_healthy = n_actions == 0 && s.l0_suspicious < 3;
  return s;
}

// An empty id without an error means no scheduler, an L1 already active, or a spawn that gave back
// no run. Only a failed spawn is an error.
Result<std::string> Supervisor::triggerL1(const Context& ctx, const std::vector<SuspiciousItem>& items) {
  if (!scheduler_control) return std::string();
  auto busy = scheduler_control->HasRunningL1(ctx);
  if (!busy) {
    // When the scheduler cannot say whether an L1 is active, one is started anyway, so a failing
    // query does not block the analysis; two may then run side by side.
    log().Warn("HasRunningL1 查询失败，继续触发", {"error", busy.error()});
  } else if (*busy) {
    log().Info("L1 已在运行，跳过本次触发（防惊群）");
    return std::string();
  }
  const std::string prompt = buildL1Prompt(items);
  auto run = scheduler_control->Spawn(ctx, std::string(kL1Title), prompt, config.l1_model, GetSupervisorToolNames(),
                                      config.l1_max_runtime, {{"role", Json("supervisor")}});
  if (!run) return Fail(Wrap(run.error(), "spawn L1 失败"));
  std::string id = *run ? (*run)->id : "";
  log().Info("L1 监督智能体已触发", {"suspicious_count", static_cast<int64_t>(items.size()), "model", config.l1_model,
                                     "max_runtime", FormatDuration(config.l1_max_runtime), "l1_run_id", id});
  return id;
}

// Actions run in list order, and a failed one is logged without holding back the rest. For
// fault_mark and reject_spawn the log line is the whole effect; an unknown type is passed over.
void Supervisor::executeActions(const Context& ctx, const std::vector<L0Action>& actions) {
  for (const auto& a : actions) {
    const KeyValues kv = {"rule", a.rule_id, "target", a.target, "reason", a.reason};
    if (a.type == "fault_mark") {
      log().Info("L0 故障标记", kv);
    } else if (a.type == "force_stop") {
      log().Warn("L0 强制停止运行实体", kv);
      // Without a scheduler the warning above is still logged, but no run is stopped.
      if (scheduler_control) {
        if (auto st = scheduler_control->Stop(ctx, a.target, a.reason); !st) {
          log().Error("L0 Stop 失败", {"target", a.target, "error", st.error()});
        }
      }
    } else if (a.type == "force_pause") {
      log().Warn("L0 强制暂停运行实体", kv);
      if (scheduler_control) {
        if (auto st = scheduler_control->Pause(ctx, a.target); !st) {
          log().Error("L0 Pause 失败", {"target", a.target, "error", st.error()});
        }
      }
    } else if (a.type == "reject_spawn") {
      log().Info("L0 拒绝派发", kv);
    }
  }
}

// Copies the lists, the L1 outcome and the duration into the record; the counts and the healthy
// flag of result.summary are not part of it.
void Supervisor::saveHeartbeatRecord(const Context& ctx, const HeartbeatResult& result) {
  if (!heartbeat_repo) return;
  HeartbeatRecord rec;
  rec.heartbeat_at = result.timestamp;
  rec.suspicious_items = encodeList(result.suspicious);
  rec.l1_triggered = result.l1_triggered;
  rec.l1_run_id = result.l1_run_id;
  rec.actions_taken = encodeList(result.l0_actions);
  rec.duration_ms = result.duration_ms;
  // A failed save is only logged, so the beat still returns success to its caller.
  if (auto st = heartbeat_repo->Save(ctx, &rec); !st) log().Error("保存心跳记录失败", {"error", st.error()});
}

}  // namespace tovarin::supervisor
