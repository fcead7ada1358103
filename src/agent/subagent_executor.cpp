/*
 * Runs one sub-agent job and turns what happened into a SubagentResult. Run attributes the context
 * and picks a path: the tool loop when tools, a caller and a runner are present, plain text turns
 * otherwise. Both paths work under a clock timeout that the task group's stop also ends, and both
 * derive the result's reason from the state of the contexts and the recorded error. The tool loop
 * adds a timed preparation and one of two guards, chosen by whether the reply is streamed. A
 * decorator around an executor puts the memory snapshot into the prompts of parallel tasks, and
 * the cancel-semantics helpers tell cancellations from other failures.
 */
#include "agent/subagent_executor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <fmt/format.h>

#include "common/no_destructor.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "fc/loop.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/round_tools.hpp"
#include "fc/tool_failure.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/agent/model_resolve.hpp"

namespace tovarin::agent {

using logging::F;

// ---- small pieces ---------------------------------------------------------------------

std::string String(SubagentStatus s) {
  switch (s) {
    case SubagentPending: return "pending";
    case SubagentRunning: return "running";
    case SubagentSuccess: return "success";
    case SubagentFailed: return "failed";
    case SubagentTimeout: return "timeout";
  }
  // Reached when the int behind s is none of the enumerators, as after a cast from stored data.
  return "unknown";
}

const Error& ErrCancelSemantic() {
  static const NoDestructor<Error> e(Error::Sentinel("cancel semantic"));
  return *e;
}

// The message stays exactly msg; the match to the sentinel is what lets IsCancelSemanticError
// recognise it without a marker in the text.
Error cancelSemanticError(std::string msg) {
  Error e = Error::New(std::move(msg));
  e.Matches(ErrCancelSemantic());
  return e;
}

const std::vector<std::string>& CancelSemanticMarkers() {
  static const NoDestructor<std::vector<std::string>> m(
      std::vector<std::string>{"cancelled", "已被停止", "已被用户停止", "已取消"});
  return *m;
}

// The sentinel is tried first, and the text search covers errors that carry only a message. Both
// sides are lowered, so "Task CANCELLED" matches the marker "cancelled".
bool IsCancelSemanticError(const Error& err) {
  if (err.ok()) return false;
  if (IsError(err, ErrCancelSemantic())) return true;
  const std::string lower = ToLower(err.message());
  for (const auto& marker : CancelSemanticMarkers()) {
    if (Contains(lower, ToLower(marker))) return true;
  }
  return false;
}

namespace {

// The rules a sub-agent with tools must keep: tools for every real action,
// the sandbox's preferred tools, and stopping once the result is in hand.
constexpr std::string_view kToolRulesBlock =
    "\n\n=== 子 Agent 强制工具调用规则 ===\n"
    "1. 任何计算、文件操作、命令执行或测试，都必须调用对应的工具完成，不得在回复中自行模拟执行过程。\n"
    "2. 工具的真实返回值是唯一的判断依据：成功与否、数值与内容，一律以工具实际返回为准。\n"
    "3. 严禁编造工具结果：没有调用工具，就不得声称已经读取、写入、运行或验证了任何东西。\n"
    "4. 严禁在未调用工具的情况下输出结果表格、统计数字或“通过/失败”之类的判定。\n"
    "5. 多步骤任务必须逐步调用工具：完成一步、确认该步的返回，再进行下一步。\n"
    "6. 某一步工具调用失败时，如实说明失败原因，不得假装该步已经成功。\n"
    "7. 只有在所有步骤都已通过工具实际执行之后，才能给出最终报告。\n"
    "\n=== 沙箱工具优先级（2026-10-25 R1，PF-03 现场教训，必须遵守）===\n"
    "8. 读取、列出、搜索和写入文件一律使用 file 工具；路径相对于沙箱根目录，不要加 \"data/files/\" 前缀；"
    "用户点名的文件直接读取，不要先逐级列目录。\n"
    "9. 需要计算时，先用 file 写出脚本再用 bash_exec 运行，或直接通过 python_exec 运行。\n"
    "10. bash_exec 中不要使用复合 shell 命令（管道、&&、;、重定向），也不要内联解释器代码（如 python -c、node -e），"
    "沙箱命令白名单会拦截这些写法。\n"
    "11. 一旦收到标有 \"[沙箱安全拦截]\" 的拒绝，立即改用允许的工具完成同一目标，不要原样重试。\n"
    "\n=== 够用即停（2026-10-25 A-2c，过度工程实证，必须遵守）===\n"
    "12. 拿到完成任务所需的结果后立即停止调用工具，直接给出答复。\n"
    "13. 工具输出被截断不等于失败：已有的部分足以回答时，不要为了完整输出而反复重试。\n"
    "14. 不要对同一动作做重复的变体检查（换参数、换写法反复验证同一件事）。\n";

int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// The order is the base prompt, the task context, then the tool rules, which are added only when
// the spec lists tools.
std::string buildSystemPrompt(const SubagentSpec& spec) {
  std::string out = spec.system_prompt.empty() ? std::string(kDefaultSubagentSystemPrompt) : spec.system_prompt;
  if (!spec.context.empty()) out += "\n\n任务上下文:\n" + spec.context;
  if (!spec.tools.empty()) out += kToolRulesBlock;
  return out;
}

std::string buildSubagentPrompt(const std::string& task, int64_t turn, const std::string& so_far) {
  // With nothing produced yet there is nothing to continue, so a later turn after empty answers
  // also sends the bare task.
  if (turn == 0 || so_far.empty()) return task;
  return task + "\n\n已完成的内容:\n" + so_far + "\n\n请继续完成任务，输出下一部分。";
}

// The order of the checks sets the precedence. A cancelled parent wins, because the run context
// derives from it; then comes the run's own state, and only then an error or the turn count. A run
// that hits its deadline after 2 of 3 turns is therefore "timeout", even if an error was recorded
// too.
std::string classifySubagentReason(const Context& parent, const Context& run, const Error& run_err, int64_t completed,
                                   int64_t max) {
  if (IsError(parent.Err(), ErrCanceled())) return "cancelled";
  const Error run_state = run.Err();
  if (IsError(run_state, ErrDeadlineExceeded())) return "timeout";
  if (IsError(run_state, ErrCanceled())) return "cancelled";
  if (!run_err.ok()) return "error";
  if (completed >= max) return "completed";
  return "cancelled";
}

// Tells failures of the surroundings from failures the model could have repaired. The literal text
// is checked before the classifier, so it counts as environmental whatever the classifier would
// say.
bool isEnvironmentToolFailure(const std::string& error_text) {
  if (Contains(error_text, "不可用:")) return true;
  const fc::ToolResultMeta meta = fc::ClassifyToolError(error_text);
  // An error the model can recover from counts as its own, even if its type is in the list below.
  if (meta.recoverable_by_model) return false;
  static const NoDestructor<std::vector<std::string>> env_types(std::vector<std::string>{
      "auth", "config", "permission", "rate_limited", "sandbox_memory", "sandbox_blocked", "sandbox_timeout"});
  return std::find(env_types->begin(), env_types->end(), meta.error_type) != env_types->end();
}

// Judges the last call alone: an earlier failure followed by a success counts as recovered. This
// function and envToolDegradeOf split a failed last call between them through
// isEnvironmentToolFailure, so at most one of them reports it.
std::pair<bool, std::string> selfCheckLastToolFailure(const std::vector<fc::ToolCallRec>& calls) {
  if (calls.empty() || calls.back().success) return {false, ""};
  const auto& last = calls.back();
  if (isEnvironmentToolFailure(last.error)) return {false, ""};
  return {true, fmt::format("TP-DAG-SELFCHECK: 末轮工具调用失败 tool={} error={}", last.name, last.error)};
}

std::pair<bool, std::string> envToolDegradeOf(const std::vector<fc::ToolCallRec>& calls) {
  if (calls.empty() || calls.back().success) return {false, ""};
  const auto& last = calls.back();
  if (!isEnvironmentToolFailure(last.error)) return {false, ""};
  const std::string name = last.name.empty() ? "(未知工具)" : last.name;
  return {true, fmt::format("⚠ 该节点存在未恢复的环境失败：工具 {} 不可用（{}）", name, last.error)};
}

// ---- the executor -----------------------------------------------------------------------

subagentExecutorImpl::subagentExecutorImpl(SubagentExecutorDeps deps) : d_(std::move(deps)) {
  // Replacing a null clock here lets the run methods use d_.clock without checking it.
  if (!d_.clock) d_.clock = SystemClock();
}

std::shared_ptr<subagentExecutorImpl> NewSubagentExecutor(SubagentExecutorDeps deps) {
  return std::make_shared<subagentExecutorImpl>(std::move(deps));
}

void subagentExecutorImpl::SetModelFn(ModelFn fn) { d_.model_fn = std::move(fn); }

// While no stream caller is set, a spec with on_chunk still runs, but through the branch guarded
// against stalls.
void subagentExecutorImpl::SetFcStreamCaller(std::shared_ptr<fc::FCStreamCaller> caller) {
  d_.fc_stream_caller = std::move(caller);
}

TaskGroup& subagentExecutorImpl::tasks() const { return d_.tasks ? *d_.tasks : ProcessTasks(); }

// The first non-empty answer wins: the user's model in the context, the spec's, the model
// function's, then the configured default. An empty answer from the function falls through to the
// default.
std::string subagentExecutorImpl::resolveSpecModel(const Context& ctx, const SubagentSpec& spec) const {
  if (auto m = llm::agent::UserModelFromContext(ctx); !m.empty()) return m;
  if (!spec.model.empty()) return spec.model;
  if (d_.model_fn) {
    if (auto m = d_.model_fn(ctx); !m.empty()) return m;
  }
  return d_.model;
}

// The result follows the lister's order, not that of names, and a name the lister does not know is
// dropped without an error. A missing runner, or one that cannot list details, gives an empty
// list.
std::vector<fc::FCToolDef> subagentExecutorImpl::resolveTaskTools(const std::vector<std::string>& names) const {
  std::vector<fc::FCToolDef> out;
  if (names.empty() || !d_.tool_runner) return out;
  fc::ToolDetailLister* lister = fc::AsToolDetailLister(d_.tool_runner.get());
  if (lister == nullptr) return out;
  for (const auto& info : lister->ListToolDetails()) {
    if (std::find(names.begin(), names.end(), info.name) != names.end()) out.push_back(fc::DefFromInfo(info));
  }
  return out;
}

Result<SubagentResult> subagentExecutorImpl::Run(const Context& caller_ctx, SubagentSpec spec) {
  if (spec.task.empty()) return Fail("spec.Task 不能为空");
  const std::string task_id = spec.task_id.empty() ? llmctx::TaskIDFromCtx(caller_ctx) : spec.task_id;
  // Done before the path is chosen, so the calls of either path carry the same task, session and
  // role.
  const Context ctx = llmctx::WithTaskAttribution(caller_ctx, task_id, spec.session_id, spec.role);
  const bool has_runner = spec.tool_runner || d_.tool_runner;
  // All three parts are needed: a spec with tools but no fc_caller, or no runner from either
  // source, goes to runPlainText.
  const bool fc_loop = !spec.tools.empty() && d_.fc_caller && has_runner;
  d_.log.Info("TP-PROD-V4 subagent Run 入口",
              {F("will_fc_loop", fc_loop), F("tools_count", static_cast<int64_t>(spec.tools.size())),
               F("has_fcCaller", d_.fc_caller != nullptr), F("has_toolRunner", d_.tool_runner != nullptr),
               F("spec_toolrunner_override", spec.tool_runner != nullptr), F("role", spec.role),
               F("task_len", static_cast<int64_t>(spec.task.size()))});
  if (fc_loop) return runWithFCLoop(ctx, spec);
  return runPlainText(ctx, spec);
}

Result<std::string> subagentExecutorImpl::callLLM(const Context& ctx, const std::string& system_prompt,
                                                  const std::string& prompt) {
  // The route is set before the model function runs, so the function sees it in the context it is
  // given.
  const Context c = llmctx::WithRoute(ctx, std::string(kSubagentRoute));
  std::string model = d_.model;
  // Unlike resolveSpecModel, this looks at neither the user's model nor the spec's.
  if (d_.model_fn) {
    if (auto m = d_.model_fn(c); !m.empty()) model = std::move(m);
  }
  if (!d_.llm) return Fail("subagent: llm client not configured");
  ports::LLMRequest req;
  req.model = model;
  req.messages = std::vector<ports::LLMMessage>{ports::LLMMessage{.role = "system", .content = system_prompt},
                                                ports::LLMMessage{.role = "user", .content = prompt}};
  req.temperature = kSubagentTemperature;
  auto resp = d_.llm->Complete(c, req);
  if (!resp) return Fail(resp.error());
  return resp->content;
}

// Asks the model up to turns times, each time with the text so far, and joins the answers. The
// turns run as a task of the group while this thread waits. An answer does not end the loop early:
// with the default, three calls are made unless one fails or the context ends.
SubagentResult subagentExecutorImpl::runPlainText(const Context& ctx, const SubagentSpec& spec) {
  const int64_t turns = spec.max_turns > 0 ? spec.max_turns : SubagentDefaultMaxTurns;
  const Duration timeout = spec.timeout > Duration::zero() ? spec.timeout : SubagentDefaultTimeout;
  auto [run_ctx, cancel_run] = WithClockTimeout(ctx, d_.clock, timeout);
  CancelGuard end_run(cancel_run);
  // The orderly stop ends the run through its context.
  DoneRegistration on_stop = tasks().context().OnDone(cancel_run);
  const std::string system_prompt = buildSystemPrompt(spec);

  // Lives on this function's stack and is shared with the task by reference, so the function must
  // not return before done is set.
  struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string text;
    int64_t completed = 0;
    Error err;
  } st;
  const SteadyTime started = d_.clock->SteadyNow();
  const Context rc = run_ctx;
  Status go = tasks().Go("subagent.plain_turns", [&](const Context&) {
    struct Finish {
      Turns& st;
      // Notified under the lock: the waiter owns `st` on its stack and may
      // destroy it as soon as it sees `done`.
      ~Finish() {
        std::lock_guard lk(st.mu);
        st.done = true;
        st.cv.notify_all();
      }
    } finish{st};
    for (int64_t turn = 0; turn < turns && !rc.Done(); ++turn) {
      std::string so_far;
      {
        // The lock covers only the copy, so it is not held during the model call.
        std::lock_guard lk(st.mu);
        so_far = st.text;
      }
      auto answer = callLLM(rc, system_prompt, buildSubagentPrompt(spec.task, turn, so_far));
      if (turn == 0) {
        emitStartupPhase(spec.on_startup_phase, kPhaseFirstCall, answer.has_value(), d_.clock->SteadyNow() - started,
                         "非流式路径：仅计时（无首字节信号，不加硬护栏）");
      }
      if (!answer) {
        // A call that failed because the run ended is not recorded as an error; the reason then
        // comes from the context as "timeout" or "cancelled".
        if (!rc.Done()) {
          std::lock_guard lk(st.mu);
          st.err = answer.error();
          d_.log.Warn("SubagentExecutor LLM 调用失败", {F("turn", turn), logging::Err(answer.error())});
        }
        break;
      }
      {
        std::lock_guard lk(st.mu);
        // The newline goes between parts only: "a" and "b" become "a\nb", with nothing in front of
        // the first.
        if (!st.text.empty()) st.text += "\n";
        st.text += *answer;
        ++st.completed;
      }
      // Called outside the lock with the new part alone, not with the text collected so far.
      if (spec.on_chunk) spec.on_chunk("dag_node_chunk", *answer);
    }
  });
  // If the group refused the task, nobody would set done, so waiting here would hang.
  if (go) {
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.done; });
  }
  SubagentResult r;
  std::lock_guard lk(st.mu);
  r.partial_result = st.text;
  r.completed_turns = st.completed;
  // Evaluated while end_run has not yet cancelled run_ctx; after that cancel, a finished run would
  // read as "cancelled". A refused task passes its own error instead of st.err.
  r.reason = classifySubagentReason(ctx, run_ctx, go ? st.err : go.error(), st.completed, turns);
  return r;
}

void subagentExecutorImpl::persistSubagentMessage(const Context& ctx, const std::string& session_id,
                                                  const std::string& task, const std::string& content) {
  // Without a repository, a tenant or a session there is nowhere to file the messages, and the run
  // goes on without them.
  if (!d_.message_repo || d_.tenant_id.empty() || session_id.empty()) return;
  auto save = [&](const std::string& role, const std::string& text) {
    if (auto id = d_.message_repo->Save(ctx, d_.tenant_id, session_id, role, text); !id) {
      d_.log.Warn("subagent: persist message failed",
                  {F("session_id", session_id), F("role", role), logging::Err(id.error())});
    }
  };
  // The task is saved before the answer to keep the conversation's order. A failed save is logged
  // and does not stop the second one.
  save("user", task);
  if (!content.empty()) save("assistant", content);
}

// Prepares the loop's config under a time limit, runs the loop under a guard, and maps its outcome
// to a result. A failed preparation is the one case that returns an error; loop failures come back
// inside the result.
Result<SubagentResult> subagentExecutorImpl::runWithFCLoop(const Context& ctx, const SubagentSpec& spec) {
  const SteadyTime run_start = d_.clock->SteadyNow();
  const Duration timeout = spec.timeout > Duration::zero() ? spec.timeout : SubagentDefaultTimeout;
  d_.log.Info("TP-PROD-V4 subagent runWithFCLoop 入口",
              {F("tools_count", static_cast<int64_t>(spec.tools.size())), F("max_turns", spec.max_turns),
               F("timeout", timeout), F("task_len", static_cast<int64_t>(spec.task.size())),
               F("has_fcCaller", d_.fc_caller != nullptr), F("spec_toolrunner_override", spec.tool_runner != nullptr)});
  const std::shared_ptr<fc::ToolRunner> runner = spec.tool_runner ? spec.tool_runner : d_.tool_runner;
  const std::string session_id = spec.session_id.empty() ? NewUUID() : spec.session_id;

  fc::FCLoopConfig cfg;
  cfg.max_tool_calls = spec.max_tool_calls > 0 ? spec.max_tool_calls : SubagentDefaultMaxToolCalls;
  // Only a negative value takes the default of 3; 0 is handed on as it is.
  cfg.max_rounds = spec.max_turns < 0 ? SubagentDefaultMaxTurns : spec.max_turns;
  cfg.on_tool_result = spec.on_tool_result;
  if (auto recorder = fc::TrajectoryRecorderFromContext(ctx)) {
    cfg.trajectory_recorder = recorder;
    cfg.session_id = session_id;
    cfg.tenant_id = d_.tenant_id;
  }

  // The run's clock starts before the preparation, so time spent there is taken from the loop: 4 s
  // of a 30 s timeout leave 26 s.
  auto [run_ctx, cancel_run] = WithClockTimeout(ctx, d_.clock, timeout);
  CancelGuard end_run(cancel_run);
  DoneRegistration on_stop = tasks().context().OnDone(cancel_run);

  std::string system_prompt;
  // Runs under ctx, not run_ctx, so this phase is timed by its own 10 s limit.
  Status prepared = runStartupPhase(
      ctx, spec.on_startup_phase, kPhasePrepare, startupPrepareTimeout,
      [&](const Context& phase_ctx) -> Status {
        cfg.model = resolveSpecModel(phase_ctx, spec);
        if (d_.model_router) {
          cfg.model_router = d_.model_router;
          if (fc::ModelSupportsNativeFC(cfg.model, d_.model_router.get())) cfg.native_fc = true;
        }
        system_prompt = buildSystemPrompt(spec);
        return Ok();
      },
      d_.clock);
  // The function above returns Ok on its one path, so an error here means that the phase limit
  // passed.
  if (!prepared) return Fail(prepared.error());

  std::string user_message = spec.task;
  if (!spec.worker_context.empty()) {
    user_message = "[对话上文]\n" + spec.worker_context + "\n\n[当前任务]\n" + spec.task;
  }

  fc::FCLoopOnToolEvent tool_event;
  // The full event callback takes precedence over the progress one. Both adapters drop the call id
  // and skip events without a tool name.
  if (spec.on_tool_event) {
    tool_event = [cb = spec.on_tool_event](const std::string& type, const std::string&, const std::string& name,
                                           const std::string& params, const std::string& result) {
      if (!name.empty()) cb(type, name, params, result);
    };
  } else if (spec.on_tool_progress) {
    tool_event = [cb = spec.on_tool_progress](const std::string& type, const std::string&, const std::string& name,
                                              const std::string& params, const std::string&) {
      // Progress is told about starts alone, so a tool call is reported once and not again when it
      // ends.
      if (type == "tool_start" && !name.empty()) cb(name, params);
    };
  }

  const fc::FCLoopEnv env{.clock = d_.clock};
  fc::FCLoopOutcome outcome;
  Error loop_err;
  if (spec.on_chunk && d_.fc_stream_caller) {
    // The guard's context derives from run_ctx, so the run's timeout still reaches the loop. With
    // the default timeout of 30 s the run ends before the 60 s limit, and the guard stands down
    // without firing.
    auto guard = NewStartupFirstCallGuard(run_ctx, startupFirstCallTimeout, d_.clock, tasks());
    const SteadyTime loop_start = d_.clock->SteadyNow();
    // Shared because the lambda is stored in a std::function, whose copies must all see the same
    // flag.
    auto first = std::make_shared<std::atomic<bool>>(false);
    fc::FCLoopOnChunk on_chunk = [guard, first, loop_start, clock = d_.clock, hook = spec.on_startup_phase,
                                  cb = spec.on_chunk](const std::string& type, const std::string& text) {
      // Marked before the hook and the callback, so time spent in them cannot count as a missing
      // first byte.
      guard->MarkFirstByte();
      if (!first->exchange(true)) emitStartupPhase(hook, kPhaseFirstCall, true, clock->SteadyNow() - loop_start, "");
      cb(type, text);
    };
    outcome = fc::RunFCLoopNativeFC(guard->context(), nullptr, d_.fc_stream_caller.get(), runner.get(), system_prompt,
                                    spec.history, user_message, spec.tools, cfg, on_chunk, tool_event, env);
    // Close waits for the watcher, so the TimedOut check that follows cannot change afterwards.
    guard->Close();
    if (guard->TimedOut()) {
      // Starts from a blank result: a run without a first byte reports no content, tokens or tool
      // calls, and nothing is persisted.
      SubagentResult r;
      r.reason = "error";
      r.error = startupTimeoutText(kPhaseFirstCall, startupFirstCallTimeout);
      r.duration_ms = Millis(d_.clock->SteadyNow() - run_start);
      return r;
    }
    loop_err = outcome.err;
  } else {
    auto guard = NewProgressStallGuard(run_ctx, nonStreamProgressStallTimeout, d_.clock, tasks());
    // Wraps tool_event even when it is empty, because the marks are needed whether or not the
    // caller listens.
    fc::FCLoopOnToolEvent marked_event = [guard, tool_event](const std::string& type, const std::string& id,
                                                             const std::string& name, const std::string& params,
                                                             const std::string& result) {
      guard->MarkProgressStage("tool");
      if (tool_event) tool_event(type, id, name, params, result);
    };
    cfg.on_progress_mark = [guard] { guard->MarkProgressStage("llm"); };
    // Carries the guard's mark function in the context, so code further down the call can name its
    // own stage, such as "backoff".
    const Context loop_ctx = llmctx::WithProgressMarker(
        guard->context(), [guard](const std::string& stage) { guard->MarkProgressStage(stage); });
    const SteadyTime loop_start = d_.clock->SteadyNow();
    outcome = fc::RunFCLoopNativeFC(loop_ctx, d_.fc_caller.get(), nullptr, runner.get(), system_prompt, spec.history,
                                    user_message, spec.tools, cfg, nullptr, marked_event, env);
    guard->Close();
    loop_err = outcome.err;
    // Both conditions count: a loop that finished without an error just as the guard fired keeps
    // its result. Otherwise the loop's error is replaced by the stall text, which says what was
    // being waited for.
    if (!loop_err.ok() && guard->TimedOut()) {
      const StallReport stall = stallReportOf(guard->LastStage(), guard->StalledFor(), guard->limit());
      loop_err = Error::New(stall.text);
      emitStartupPhase(spec.on_startup_phase, stall.phase, false, std::chrono::seconds(stall.seconds), stall.text);
    }
    emitStartupPhase(spec.on_startup_phase, kPhaseFirstCall, loop_err.ok(), d_.clock->SteadyNow() - loop_start,
                     "非流式路径（含工具轮次，未武装首调护栏）");
  }

  const fc::FCLoopResult& res = outcome.res;
  SubagentResult r;
  r.session_id = session_id;
  r.partial_result = res.content;
  r.output = res.content;
  r.completed_turns = res.rounds;
  // Falls back to the total when no prompt count was given: 0 prompt and 900 total tokens are
  // reported as 900 in.
  r.tokens_in = res.total_prompt_tokens < 1 ? res.total_tokens : res.total_prompt_tokens;
  r.tokens_out = res.total_completion_tokens;
  r.no_progress_degraded = res.no_progress_degraded;
  r.tool_calls = res.tool_calls;
  if (!loop_err.ok()) {
    // Looks at run_ctx and not at the guard's context: a stall cancels only the latter, so it
    // reads as "error" while the run's own deadline reads as "timeout".
    r.reason = IsError(run_ctx.Err(), ErrDeadlineExceeded()) ? "timeout" : "error";
    r.error = loop_err.message();
    r.duration_ms = Millis(d_.clock->SteadyNow() - run_start);
    // The self-check only adds a note here; the status stays pending, and the partial content set
    // above is kept.
    auto [failed, note] = selfCheckLastToolFailure(res.tool_calls);
    r.tool_call_failed = failed;
    r.tool_failure_note = note;
    return r;
  }

  // Uses ctx, so a run deadline that passes now does not cut the saves. It comes before the
  // self-check, so a run marked as failed below is stored as well.
  persistSubagentMessage(ctx, session_id, spec.task, res.content);
  if (res.truncated) {
    r.reason = res.finish_reason == "max_rounds" ? "max_rounds" : "truncated";
  } else {
    r.reason = "completed";
  }
  auto [failed, note] = selfCheckLastToolFailure(res.tool_calls);
  if (failed) {
    r.status = SubagentFailed;
    // Overrides the reason chosen above, so a run that hit "max_rounds" on a failed tool call ends
    // as "error".
    r.reason = "error";
    d_.log.Warn("TP-DAG-SELFCHECK: subagent FC loop last tool call failed, marking as failed",
                {F("tool", res.tool_calls.back().name), F("error", res.tool_calls.back().error)});
  } else {
    r.status = SubagentSuccess;
    // Asked only once the self-check has passed: a last call that failed for environmental reasons
    // keeps the success status and is flagged through the degrade fields.
    auto [env_failed, env_note] = envToolDegradeOf(res.tool_calls);
    if (env_failed) {
      r.env_tool_degraded = true;
      r.env_tool_note = env_note;
      d_.log.Warn("R2-DEF-G-01: 末轮工具失败属环境性（工具不可用），不判 failed，保留子智能体自述",
                  {F("tool", res.tool_calls.back().name), F("error", res.tool_calls.back().error)});
    }
  }
  // The note is empty when the self-check passed, which leaves the error empty too, also for a
  // degraded run.
  r.error = note;
  r.tool_call_failed = failed;
  r.tool_failure_note = note;
  // This is the loop's own figure; the error returns above measure from run_start instead and so
  // include the preparation.
  r.duration_ms = res.duration_ms;
  r.warning = res.warning;
  return r;
}

// ---- memory-segment decorator ---------------------------------------------------------

Result<SubagentResult> memorySegmentExecutor::Run(const Context& ctx, SubagentSpec spec) {
  return inner_->Run(ctx, std::move(spec));
}

void memorySegmentExecutor::SetModelFn(ModelFn fn) { inner_->SetModelFn(std::move(fn)); }

// Fetches the segment at most once per batch, and only if some task lists the "memory" tool. If
// the fetch fails or gives an empty text, the batch runs with its prompts unchanged.
Result<ParallelResult> memorySegmentExecutor::RunParallel(const Context& ctx, RunParallelOpts opts) {
  auto lists_memory = [](const RunParallelTask& t) {
    return std::find(t.tools.begin(), t.tools.end(), "memory") != t.tools.end();
  };
  if (provider_ && std::any_of(opts.tasks.begin(), opts.tasks.end(), lists_memory)) {
    auto segment = provider_->MemorySegment(ctx);
    if (!segment) {
      logger_.Debug("TP59: 专家记忆段获取失败，跳过注入", {logging::Err(segment.error())});
    } else if (!segment->empty()) {
      for (auto& t : opts.tasks) {
        // The marker test keeps a prompt that already holds a snapshot from getting a second one.
        // opts was taken by value, so this edits the batch's own copy of the tasks.
        if (lists_memory(t) && !Contains(t.system_prompt, "[MEMORY_SNAPSHOT]")) t.system_prompt += "\n\n" + *segment;
      }
    }
  }
  return inner_->RunParallel(ctx, std::move(opts));
}

}  // namespace tovarin::agent
