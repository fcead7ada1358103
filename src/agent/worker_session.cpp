/*
 * Runs one job at a worker level and turns the way it ended into a WorkerResult.
 * ExecuteTaskWithContext checks depth and level, offers a Pro job to the orchestrator, then loads
 * the history and picks the model in two startup phases before handing a SubagentSpec to the
 * executor. mapSubagentOutcome translates the result, and appendHistory saves the exchange for the
 * next job of the same conversation and level. Sessions are guarded by mu_ and configs by
 * configs_mu_; appendHistory needs the session that sessionHistory created earlier in the run.
 */
#include "agent/worker_session.hpp"

#include <fmt/format.h>

#include "agent/context_keys.hpp"
#include "agent/side_effects.hpp"
#include "agent/startup_guard.hpp"
#include "common/text.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"

namespace tovarin::agent {

using logging::F;

namespace {

std::string cut200(const std::string& s) { return TruncateRunes(s, 200, "..."); }

// Level is part of the key, so one conversation keeps separate histories for its lite, pro and
// expert workers: "c1" and "lite" give "c1:lite". With "worker:" in front, it is also the id used
// to read stored messages.
std::string sessionKey(const std::string& conversation_id, const std::string& level) {
  return conversation_id + ":" + level;
}

// Uses the steady clock so that a change of the system time cannot distort a duration. start must
// come from the same clock object.
int64_t millisSince(const std::shared_ptr<Clock>& clock, SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->SteadyNow() - start).count();
}

}  // namespace

// ---- orchestrator holder ----------------------------------------------------------------

void TaskOrchestratorRef::Set(std::shared_ptr<TaskOrchestrator> impl) {
  std::unique_lock lk(mu_);
  impl_ = std::move(impl);
}

std::pair<std::string, bool> TaskOrchestratorRef::Orchestrate(const Context& ctx, const std::string& task,
                                                              const std::string& background) {
  // The pointer is copied under the lock and called after its release. A long Orchestrate call
  // therefore does not hold up Set, and the copy keeps the object alive if Set replaces it
  // meanwhile.
  std::shared_ptr<TaskOrchestrator> impl;
  {
    std::shared_lock lk(mu_);
    impl = impl_;
  }
  // With nothing installed the job counts as not accepted, which sends the caller on to run it
  // itself.
  if (!impl) return {"", false};
  return impl->Orchestrate(ctx, task, background);
}

// ---- manager ----------------------------------------------------------------------------

WorkerSessionManager::WorkerSessionManager(std::map<std::string, WorkerConfig> configs,
                                           std::shared_ptr<SubagentExecutor> executor, logging::Logger logger,
                                           std::shared_ptr<Clock> clock)
    : configs_(std::move(configs)),
      executor_(std::move(executor)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<WorkerSessionManager> NewWorkerSessionManager(std::map<std::string, WorkerConfig> configs,
                                                              std::shared_ptr<SubagentExecutor> executor,
                                                              logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_shared<WorkerSessionManager>(std::move(configs), std::move(executor), std::move(logger),
                                                std::move(clock));
}

void WorkerSessionManager::SetConfig(const std::string& level, WorkerConfig cfg) {
  std::unique_lock lk(configs_mu_);
  configs_[level] = std::move(cfg);
}

// Returns a copy, so a job that has read its config keeps the same limits and tools even if
// SetConfig replaces the entry during the run.
std::optional<WorkerConfig> WorkerSessionManager::GetConfig(const std::string& level) const {
  std::shared_lock lk(configs_mu_);
  auto it = configs_.find(level);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

void WorkerSessionManager::SetMessageRepository(std::shared_ptr<ports::MessageRepository> repo) {
  messageRepo_ = std::move(repo);
}
void WorkerSessionManager::SetMemorySegmentProvider(std::shared_ptr<MemorySegmentProvider> provider) {
  memProvider_ = std::move(provider);
}
void WorkerSessionManager::SetTaskOrchestrator(std::shared_ptr<TaskOrchestrator> orchestrator) {
  orchestrator_ = std::move(orchestrator);
}

size_t WorkerSessionManager::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::string WorkerSessionManager::workerSystemPromptFor(const Context& ctx, const std::string& level,
                                                        const std::string& base) const {
  std::string text = base;
  if (level == kLevelPro) {
    // An empty root name leaves out the whole note, both blocks, and not just the [EXEC] part.
    if (std::string root = workerSandboxRootName(); !root.empty()) text += "\n\n" + SandboxSafetyPrompt(root);
  }
  if ((level == kLevelLite || level == kLevelPro) && memProvider_) {
    auto seg = memProvider_->MemorySegment(ctx);
    // Memory is optional: a failure is logged and the job goes on with the text built so far,
    // which for pro may already hold the sandbox note.
    if (!seg) {
      logger_.Debug("TP58: Worker 记忆段获取失败，跳过注入", {F("level", level), F("error", seg.error())});
      return text;
    }
    if (!seg->empty()) text += "\n\n" + *seg;
  }
  return text;
}

Result<WorkerResult> WorkerSessionManager::ExecuteTask(const Context& ctx, const std::string& level,
                                                       const std::string& task, int parent_depth, int max_depth) {
  // The empty conversation id makes this a one-off job: no history is loaded before it and none is
  // saved after it.
  return ExecuteTaskWithContext(ctx, "", level, task, "", parent_depth, max_depth);
}

std::vector<fc::FCMessage> WorkerSessionManager::sessionHistory(const Context& ctx,
                                                                const std::string& conversation_id,
                                                                const std::string& level, const Time& now) {
  // The lock covers the store read too: two first jobs of one session load
  // it once. The phase limit bounds the read through ctx.
  std::lock_guard lk(mu_);
  // operator[] inserts a null pointer for a new key, so the test below tells a known session from
  // one that still has to be created.
  auto& slot = sessions_[sessionKey(conversation_id, level)];
  if (slot) {
    slot->lastUsed = now;
  } else {
    slot = std::make_shared<workerSession>(workerSession{.level = level, .history = {}, .lastUsed = now});
    if (messageRepo_) {
      // Reads at most workerHistoryCap messages, the same bound appendHistory keeps in memory. A
      // failed read is treated as an empty history and not reported as an error.
      auto stored = messageRepo_->ListBySession(ctx, "worker:" + sessionKey(conversation_id, level),
                                                static_cast<int64_t>(workerHistoryCap), 0);
      if (stored) {
        for (const auto& m : *stored) slot->history.push_back(fc::FCMessage{.role = m.role, .content = m.content});
      }
    }
  }
  // Returned by value, so the caller can use it after the lock is released while another job of
  // the session appends to the original.
  return slot->history;
}

void WorkerSessionManager::appendHistory(const std::string& conversation_id, const std::string& level,
                                         const std::string& task, const std::string& summary) {
  // A run without a summary is not recorded, which avoids a question in the history with no
  // answer. The test is on the summary and not the status, so a partial result is saved as well.
  if (conversation_id.empty() || summary.empty()) return;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionKey(conversation_id, level));
  if (it == sessions_.end()) return;
  auto& h = it->second->history;
  h.push_back(fc::FCMessage{.role = "user", .content = task});
  h.push_back(fc::FCMessage{.role = "assistant", .content = summary});
  // Drops the oldest messages first. The size check must come before the subtraction, because both
  // values are unsigned and a smaller size would wrap round. A session already at the cap loses
  // two messages for the two just added.
  if (h.size() > workerHistoryCap) h.erase(h.begin(), h.begin() + static_cast<ptrdiff_t>(h.size() - workerHistoryCap));
}

// The order of choice is a tier already in the context, then a resolver from the context, then the
// plain session model. A tier fixed by the caller thus wins, and the resolver is not asked again.
std::string WorkerSessionManager::resolveModel(const Context& ctx, const std::string& level) {
  const std::string user_model = UserModelFromContext(ctx);
  // Computed before the branches because it is both the fallback result and the value logged
  // beside the tier-adjusted model.
  const std::string base = llm::agent::ResolveSessionModel(user_model, level);
  if (const auto tier = PeakTierFromContext(ctx); !tier.empty()) {
    std::string resolved = llm::agent::PeakResolveSessionModel(user_model, level, tier);
    logger_.Info("TP-PEAK-ROUTING Worker 峰谷锁档(ctx)",
                 {F("tier", tier), F("base_model", base), F("resolved_model", resolved)});
    return resolved;
  }
  if (auto resolver = PeakResolverFromContext(ctx)) {
    const auto tier = resolver->ResolveTier(ctx);
    std::string resolved = llm::agent::PeakResolveSessionModel(user_model, level, tier);
    logger_.Info("TP-PEAK-ROUTING Worker 峰谷锁档",
                 {F("tier", tier), F("base_model", base), F("resolved_model", resolved)});
    return resolved;
  }
  return base;
}

Result<WorkerResult> WorkerSessionManager::ExecuteTaskWithContext(const Context& ctx,
                                                                  const std::string& conversation_id,
                                                                  const std::string& level, const std::string& task,
                                                                  const std::string& worker_context,
                                                                  int parent_depth, int max_depth) {
  // With max_depth 2, callers at depth 0 and 1 may start a worker and one at depth 2 is refused.
  // This and an unknown level come back as a failed Result; later startup and run errors come back
  // as a WorkerResult with status "error".
  if (parent_depth >= max_depth) {
    return Fail(Errorf("worker: 递归深度已达上限 depth={} max={}, 请简化任务", parent_depth, max_depth));
  }
  const auto cfg = GetConfig(level);
  if (!cfg) return Fail(Errorf("worker: 未知的 level: {}", level));

  const SteadyTime start = clock_->SteadyNow();
  const Time start_time = clock_->Now();
  // The limit counts bytes, and the three dots come on top of it. The cut text goes to both the
  // spec and the history.
  const std::string task_text = task.size() <= workerTaskMaxBytes ? task : task.substr(0, workerTaskMaxBytes) + "...";

  // The worker's own call context.
  const std::string caller_task_id = TaskIDFromContext(ctx);
  // Must be ready before the orchestrator call, which receives this context too. The caller's task
  // id is read from ctx first and becomes the parent id here.
  Context wctx = ContextWithWorkerLevel(ctx, level);
  wctx = WithWorkerSessionID(wctx, "worker:" + conversation_id + ":" + level);
  wctx = WithConversationID(wctx, conversation_id);
  wctx = WithParentWorkerTaskID(wctx, caller_task_id);

  // A Pro job goes to the orchestrator first, whole.
  if (level == kLevelPro && orchestrator_) {
    // Passes the original task rather than task_text, so the orchestrator sees it uncut. Once
    // accepted, the job ends here with no model run and no history entry; dag_task_id is how the
    // caller can refer to it.
    auto [dag_task_id, accepted] = orchestrator_->Orchestrate(wctx, task, worker_context);
    if (accepted) {
      WorkerResult r;
      r.status = "success";
      r.summary = std::string(kOrchestratedSummary);
      r.duration_ms = millisSince(clock_, start);
      r.dag_task_id = dag_task_id;
      return r;
    }
  }

  const auto progress_repo = caller_task_id.empty() ? nullptr : TaskProgressRepoFromContext(ctx);
  // Captures by value because the spec carries this sink into the executor, which may report
  // phases of its own. Progress goes through the caller's ctx and task id, and a failed append is
  // ignored so that reporting cannot stop the job.
  const SubagentOnStartupPhase phase_sink = [this, level, caller_task_id, progress_repo, ctx](const std::string& line) {
    logger_.Info("worker 启动段埋点", {F("level", level), F("summary", line)});
    if (progress_repo) (void)progress_repo->AppendProgress(ctx, caller_task_id, line);
  };

  // Session phase: the stable session and a copy of its history.
  const std::string session_id = conversation_id.empty() ? "" : "worker:" + conversation_id + ":" + level;
  std::vector<fc::FCMessage> history;
  bool has_session = false;
  Status session_phase = runStartupPhase(
      wctx, phase_sink, kPhaseSession, startupSessionTimeout,
      [&](const Context& pctx) -> Status {
        if (conversation_id.empty()) return Ok();
        history = sessionHistory(pctx, conversation_id, level, start_time);
        // Tells whether earlier messages exist, not whether a session object does: the first job
        // of a new conversation creates the session but logs false.
        has_session = !history.empty();
        return Ok();
      },
      clock_);

  // Model phase: the session-model rules, with the pricing tier.
  std::string model;
  Status ticket_phase = runStartupPhase(
      wctx, phase_sink, kPhaseTicket, startupTicketTimeout,
      [&](const Context& pctx) -> Status {
        model = resolveModel(pctx, level);
        return Ok();
      },
      clock_);

  // The model phase runs even if the session phase failed, and both are checked here; if both
  // failed, the session error is the one reported.
  for (const Status* st : {&session_phase, &ticket_phase}) {
    if (!*st) {
      WorkerResult r;
      r.status = "error";
      r.error = st->error().message();
      r.duration_ms = millisSince(clock_, start);
      return r;
    }
  }

  SubagentSpec spec;
  spec.system_prompt = workerSystemPromptFor(wctx, level, cfg->SystemPrompt);
  spec.task = task_text;
  spec.worker_context = worker_context;
  spec.history = history;
  spec.session_id = session_id;
  spec.tools = cfg->ToolDefs;
  spec.max_turns = cfg->MaxTurns;
  spec.timeout = cfg->Timeout;
  spec.model = model;
  spec.task_id = caller_task_id;
  spec.on_startup_phase = phase_sink;
  if (cfg->ToolRunnerFactory) spec.tool_runner = cfg->ToolRunnerFactory();
  if (progress_repo) {
    // Reports each tool call on the caller's task as the tool name plus at most 200 characters of
    // its arguments before the ellipsis.
    spec.on_tool_progress = [progress_repo, caller_task_id, ctx](const std::string& tool, const std::string& args) {
      std::string line = "执行工具 " + tool;
      if (!args.empty()) line += "：" + TruncateRunes(args, 200, "…");
      (void)progress_repo->AppendProgress(ctx, caller_task_id, line);
    };
  }

  // Logged before the run because spec is moved into Run and its tools can no longer be counted
  // afterwards.
  logger_.Info("TP-AGENT-3LAYER Worker 执行",
               {F("level", level), F("model", model), F("user_model", UserModelFromContext(ctx)),
                F("tools_count", static_cast<int64_t>(spec.tools.size())), F("max_turns", cfg->MaxTurns),
                F("history_len", static_cast<int64_t>(history.size())), F("has_session", has_session),
                F("worker_ctx_len", static_cast<int64_t>(worker_context.size()))});

  auto out = executor_->Run(wctx, std::move(spec));
  if (!out) {
    WorkerResult r;
    r.status = "error";
    r.error = out.error().message();
    r.duration_ms = millisSince(clock_, start);
    return r;
  }

  WorkerResult r = mapSubagentOutcome(*out, cfg->MaxTurns);
  r.duration_ms = millisSince(clock_, start);
  // Comes after the outcome is mapped, since the summary chosen there, which may be partial
  // output, becomes the assistant's message in the next job's history.
  appendHistory(conversation_id, level, task_text, r.summary);
  logger_.Info("Worker 执行完成", {F("level", level), F("status", r.status), F("tokens", r.tokens_used),
                                    F("duration_ms", r.duration_ms)});
  return r;
}

// Chooses status, summary and error from the reason the run ended. duration_ms is left for the
// caller to set, so that it covers startup as well as the run itself.
WorkerResult mapSubagentOutcome(const SubagentResult& out, int64_t max_turns) {
  WorkerResult r;
  r.status = "success";
  r.session_id = out.session_id;
  // Only the truncated and max_rounds branches add this text, as the trigger that cut the run
  // short.
  const std::string warning = out.warning.empty() ? "" : "（触发原因：" + cut200(out.warning) + "）";
  if (out.reason == "completed") {
    // Falls back to the raw output, so a completed run that wrote no separate summary still
    // returns its text.
    r.summary = !out.summary.empty() ? out.summary : out.output;
  } else if (out.reason == "timeout") {
    r.status = "error";
    r.error = fmt::format("Worker 超时 ({}ms, turns={}, tokens_in={} tokens_out={}): {}", out.duration_ms,
                          out.completed_turns, out.tokens_in, out.tokens_out,
                          cut200(!out.error.empty() ? out.error : out.partial_result));
  } else if (out.reason == "truncated") {
    r.status = "error";
    r.error = fmt::format("Worker 被安全护栏截断未完成任务（turns={}）：{}", out.completed_turns,
                          cut200(out.partial_result)) +
              warning;
  } else if (out.reason == "max_rounds") {
    r.status = "error";
    r.error = fmt::format("Worker 达到 {} 轮上限仍未完成任务（实际执行 {} 轮），已截断：{}", max_turns,
                          out.completed_turns, cut200(out.partial_result)) +
              warning;
  } else {
    // "error", and a run that ended otherwise (cancelled): never a success.
    r.status = "error";
    r.summary = out.partial_result;
    r.error = out.error;
    // A reason other than "error" that brings no message gets one naming the reason, so a
    // cancelled run does not end with an empty error.
    if (r.error.empty() && out.reason != "error") r.error = "Worker 已取消（reason=" + out.reason + "）";
  }
  // Upgrades an interrupted run that produced something from "error" to "partial". A max_rounds
  // run with partial text "abc" ends as "partial", with summary "abc" and the suffix added to its
  // error. Plain errors and cancelled runs are left out, so they stay "error" even when they have
  // output.
  if (r.status == "error" && r.summary.empty() && !out.partial_result.empty() &&
      (out.reason == "timeout" || out.reason == "max_rounds" || out.reason == "truncated")) {
    r.status = "partial";
    r.summary = out.partial_result;
    if (!r.error.empty()) r.error += std::string(kPartialSuffix);
  }
  r.turns = out.completed_turns;
  r.tokens_in = out.tokens_in;
  r.tokens_out = out.tokens_out;
  r.tokens_used = out.tokens_in + out.tokens_out;
  // Filled whatever the status, so files written before a timeout or an error are still reported
  // to the caller.
  r.delivered_files = WrittenFilesFromToolCalls(out.tool_calls);
  return r;
}

}  // namespace tovarin::agent
