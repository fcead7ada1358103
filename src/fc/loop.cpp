/*
 * Runs one user turn as a sequence of rounds: prepare the message list, call the model, run the
 * tools it asks for, and repeat until some exit forms a result. A LoopRun object holds the state
 * of that single run; its step methods return an empty optional to go on and an outcome to stop.
 * The message list is the shared centre: answers, tool results and reminders are appended in the
 * order the model must read them, and compaction rewrites it in place. Counters and detectors
 * carried across rounds turn lack of progress into a nudge first or straight into an exit.
 */
#include "fc/loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "common/text.hpp"
#include "fc/arg_decoder.hpp"
#include "fc/budget.hpp"
#include "fc/catalogue.hpp"
#include "fc/compactor.hpp"
#include "fc/compression.hpp"
#include "fc/detectors.hpp"
#include "fc/externalizer.hpp"
#include "fc/hooks.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/safety_stop.hpp"
#include "fc/stream_processors.hpp"
#include "fc/suspend_marker.hpp"
#include "fc/text_tool_calls.hpp"
#include "fc/tool_failure.hpp"

namespace tovarin::fc {

// The text goes out under the user role, so it can be added at any point of the conversation;
// PrepareRound's merging of neighbouring system messages never touches it.
FCMessage ReminderMessage(std::string_view text) {
  std::string content;
  content.reserve(kReminderOpen.size() + text.size() + kReminderClose.size());
  content += kReminderOpen;
  content += text;
  content += kReminderClose;
  return FCMessage{.role = "user", .content = std::move(content)};
}

namespace {

// Added after the cut, so a shortened text is longer than its limit by the length of this suffix.
constexpr std::string_view kTruncatedSuffix = "...(truncated)";
constexpr size_t kTurnStartReasonBytes = 120;
constexpr size_t kThoughtBytes = 2000;
constexpr size_t kToolResultBytes = 4000;
// Six calls of one tool in a row pass and the seventh is refused, since AdmitCall compares with
// "greater than".
constexpr int kSameToolLimit = 6;
// The third answer without content or calls ends the run.
constexpr int kPlaceholderLimit = 3;
// Two sandbox failures in a row of one tool are tolerated; the third ends the run.
constexpr int kSandboxStreakLimit = 2;
constexpr std::string_view kCircuitOpenEventMessage =
    "模型服务连续多次调用失败，已启用熔断保护（约 60 秒后自动恢复），可稍后重发或更换模型。";
constexpr std::string_view kDispatchNudge =
    "[系统纠偏] 你刚才声称『任务已派发』并给出了任务号，但**本轮没有任何工具调用**，因此不存在任何已派发的任务。"
    "请不要编造任务号。现在只有两条路：\n1) 确实需要派发 → 立即调用派发类工具（spawn_worker / task_decompose / "
    "spawn_subagent），拿到工具真实返回的 task_id；\n2) 不需要或无法派发 → "
    "如实告诉用户你没有执行，并说明原因；不得再出现『任务号』或『已派发』字样。";
constexpr std::string_view kLoopNudge =
    "[系统提示] 检测到你用完全相同的参数重复调用同一工具，此路径已无进展：请更换工具，或显著修改参数/"
    "策略（如分页、缩小范围、换数据源）后重试；若确认无法达成目标，请直接说明原因并给出已获得的部分结果。";
constexpr std::string_view kIdleNudge =
    "[系统提示] 连续多轮执行完全相同的工具调用且无进展：请更换工具，或显著修改参数/"
    "策略后重试；若确认无法达成目标，请直接说明原因并给出已获得的部分结果。";

// Limits are in bytes, not characters. With a limit of 120, a text of 120 bytes stays whole, and
// one of 121 becomes its first 120 bytes plus the 14 of the suffix.
std::string CutWithSuffix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, max_bytes)) + std::string(kTruncatedSuffix);
}

// Skips empty text, so callers can pass notes that may not exist without leaving stray separators
// behind.
void AppendNote(std::string& notes, std::string_view text) {
  if (text.empty()) return;
  if (!notes.empty()) notes += "; ";
  notes += text;
}

// Builds the warning of a result from optional pieces: "a", "" and "b" give "a; b", and nothing
// but empty pieces gives an empty warning.
std::string JoinParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) AppendNote(out, p);
  return out;
}

// The argument map as the JSON text a tool event carries.
std::string ArgsText(const SortedJson& args) { return args.is_null() ? "null" : Dump(args); }

// One call to run, whether it came from the native field or from the answer's text. The events
// carry this id as it is, while messages and records use its normalised form, which RunCalls works
// out.
struct RoundCall {
  std::string id;  // as the model (or the run) named it
  std::string name;
  SortedJson args;
};

// State of exactly one run. The counters are set where they are declared and not restored by
// SetUp, so an object must not be used for a second run. The retry callbacks capture this, so it
// must not be moved either.
class LoopRun {
 public:
  // Members are initialised in the order they are declared, not in the order of this list: clock_
  // has to stay declared before retry_, and config_ before guard_, because the later ones are
  // built from the earlier ones.
  LoopRun(const Context& ctx, FCToolCaller* llm, FCStreamCaller* stream_llm, ToolRunner* tools, FCLoopConfig config,
          FCLoopOnChunk on_chunk, FCLoopOnToolEvent on_tool_event, const FCLoopEnv& env)
      : ctx_(ctx),
        llm_(llm),
        stream_llm_(stream_llm),
        tools_(tools),
        config_(std::move(config)),
        on_chunk_(std::move(on_chunk)),
        on_tool_event_(std::move(on_tool_event)),
        clock_(env.clock ? env.clock : SystemClock()),
        retry_(LLMRetryConfig{.max_attempts = 3,
                              .base_delay = std::chrono::seconds(1),
                              .cap_delay = std::chrono::seconds(8),
                              .circuit_threshold = 5,
                              .circuit_recovery_ms = 60000},
               clock_),
        loop_detector_(kLoopWindow),
        guard_(NewContextGuard(config_.context_limit)),
        externalizer_(NewToolOutputExternalizer(DefaultToolOutputConfig())),
        frequency_(NewToolFrequencyDetector()),
        stagnation_(NewStagnationDetector()),
        call_limit_(env.single_call_timeout.value_or(fcSingleCallTimeout())) {
    if (env.retry_random) retry_.SetRandomSource(env.retry_random);
  }

  FCLoopOutcome Run(const std::string& system_prompt, const std::vector<FCMessage>& history,
                    const std::string& user_message, const std::vector<FCToolDef>& tool_defs);

 private:
  // ---- set-up and reporting ----
  void SetUp(const std::string& system_prompt, const std::vector<FCMessage>& history, const std::string& user_message,
             const std::vector<FCToolDef>& tool_defs);
  void Record(std::string_view event_type, int64_t round, std::optional<SortedJson> payload);
  bool Recording() const { return recorder_ != nullptr; }
  // Turn events need a session id on top of a recorder; the thought and tool events are written
  // with a recorder alone.
  bool RecordingTurn() const { return recorder_ != nullptr && !config_.session_id.empty(); }
  void SendSSE(const std::string& type, SortedJson data);
  void WriteTurnEnd(const FCLoopOutcome& out);

  // ---- rounds ----
  FCLoopOutcome Rounds();
  void PrepareRound();
  FCCallOutput CallModel();
  std::optional<FCLoopOutcome> HandleFailure(const FCCallOutput& out);
  std::optional<FCLoopOutcome> AfterAnswer(FCCallOutput& out);
  void AccountAnswer(const FCCallOutput& out);
  std::optional<FCLoopOutcome> AnswerExit(const FCCallOutput& out);
  std::vector<RoundCall> TakeNativeCalls(FCCallOutput& out);
  std::vector<RoundCall> TakePlainTextCalls();
  std::optional<FCLoopOutcome> NoCallAnswer();
  // What one round's calls leave for the round's finish.
  struct RoundRun {
    // Index in records_ of the round's first record; FinishRound takes everything from here on as
    // the round's own.
    size_t records_before = 0;
    std::set<std::string> offered;
    // Filled only by calls that were executed. A frequency refusal adds a record and an output but
    // no position, and FinishRound compares the sizes to notice that.
    std::vector<size_t> positions;     // of the results in the messages
    std::vector<std::string> outputs;  // one per record of the round
  };
  // What one executed call hands to AfterCall. The output is the text the model reads and may end
  // in a suffix that rec.result lacks. The hint may be empty, and meta is filled only when no hook
  // chain is in use.
  struct CallOutcome {
    std::string output;
    ToolCallRec rec;
    std::string hint;
    std::shared_ptr<ToolResultMeta> meta;
  };
  std::optional<FCLoopOutcome> RunCalls(const std::vector<RoundCall>& calls);
  std::set<std::string> RoundToolNames() const;
  void ToolMessage(std::string content, const std::string& nid);
  // False when the call is refused before it runs (its tool message added).
  bool AdmitCall(const RoundCall& call, const std::string& nid, const RoundRun& round);
  bool FrequencyBlocked(const RoundCall& call, const std::string& nid, RoundRun& round);
  CallOutcome ExecuteCall(const RoundCall& call);
  std::optional<FCLoopOutcome> AfterCall(const RoundCall& call, const std::string& nid, CallOutcome outcome,
                                         RoundRun& round);
  std::optional<FCLoopOutcome> FinishRound(size_t records_before, const std::vector<size_t>& positions,
                                           const std::vector<RoundCall>& calls,
                                           const std::vector<std::string>& outputs);

  // ---- exits ----
  FCLoopResult Base() const;
  // Leaving out err gives a normal end of the run; truncations and warnings travel inside the
  // result and are not errors.
  FCLoopOutcome Exit(FCLoopResult res, Error err = {}) const { return FCLoopOutcome{std::move(res), std::move(err)}; }
  std::string Completion(std::string_view text) const { return synthesizeCompletionContent(text, records_); }

  // A copy, because SetUp may replace it with a context that carries the recorder.
  Context ctx_;
  // The three callers are borrowed and must outlive the run. A non-null stream_llm_ selects
  // streaming and llm_ is then not used; a null tools_ makes the first answer of a native run
  // final.
  FCToolCaller* llm_;
  FCStreamCaller* stream_llm_;
  ToolRunner* tools_;
  FCLoopConfig config_;
  FCLoopOnChunk on_chunk_;
  FCLoopOnToolEvent on_tool_event_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<storage::TrajectoryRecorder> recorder_;
  std::shared_ptr<FCHookChain> chain_;
  LLMRetryHandler retry_;

  // The steady reading serves durations, the wall-clock reading the budget. SetUp takes both at
  // the same point so that the deadline can be carried from one clock to the other.
  SteadyTime started_steady_{};
  Time started_at_;
  Time deadline_;
  bool has_deadline_ = false;
  bool streamed_ = false;
  // The model gets no tool definitions: the tools are described in the system text and the calls
  // are read out of the answer.
  bool plain_mode_ = false;
  bool budget_applies_ = false;

  std::vector<FCMessage> messages_;
  // End of the caller's history in messages_. It is valid only until the first PrepareRound, which
  // sets it to 0.
  size_t history_end_ = 0;
  // Three stages of the tool list: all definitions of the caller, those sent to the model (none in
  // plain mode), and the copy for the current round, from which the wrap-up may take tools away.
  std::vector<FCToolDef> tool_defs_;
  std::vector<FCToolDef> offered_;
  std::vector<FCToolDef> round_defs_;
  std::optional<AllowedToolNames> allowed_text_names_;
  // Starts at 1 and counts the round in progress, which is why the failure exits report round_ -
  // 1.
  int64_t round_ = 1;

  // Sums over the run, for the bill. The last_ pair below describes only the newest call, which is
  // what the context checks need.
  int64_t total_prompt_ = 0, total_completion_ = 0, total_cache_read_ = 0;
  int64_t last_prompt_ = 0, last_completion_ = 0;
  // The newest answer, kept so that a later failure can still return something.
  std::string last_content_;
  std::string finish_reason_;
  std::vector<ToolCallRec> records_;
  CacheStats cache_stats_;
  TodoTracker todo_;
  LoopDetector loop_detector_;
  ContextGuard guard_;
  ToolOutputExternalizer externalizer_;
  std::shared_ptr<ToolFrequencyDetector> frequency_;
  std::shared_ptr<StagnationDetector> stagnation_;
  Duration call_limit_;
  repeatDetector repeat_;
  // Signature and length of the current row of identical calls. ExecuteCall updates them only
  // without a hook chain; with one the count stays 0.
  std::string idle_sig_;
  int64_t idle_count_ = 0;
  outputConvergenceDetector convergence_;
  danglingToolDetector dangling_;
  DanglingToolCallFixer fixer_;
  // The tool called last and how often in a row. The row runs on across rounds until another tool
  // is called.
  std::string streak_name_;
  int64_t streak_ = 0;
  std::string sandbox_tool_;
  int64_t sandbox_streak_ = 0;
  // Call timeouts since the last good answer; Rounds sets it back to 0.
  int timeouts_ = 0;
  int64_t counted_calls_ = 0;
  int64_t spawns_ = 0;
  int64_t dispatch_nudges_ = 0;
  int64_t placeholders_ = 0;
  // Set once an overflow has led to a successful forced compaction, so that a second overflow ends
  // the run instead of compacting forever.
  bool overflow_tried_ = false;
  // Shared by the loop check and the idle check: the run gets one strategy nudge in total, and the
  // next finding of either kind ends it.
  bool nudged_ = false;
  bool convergence_noted_ = false;
  bool wrap_up_announced_ = false;
  bool wrap_up_now_ = false;  // this round's definitions lack the search tools
  bool context_pressure_ = false;
  int previous_stage_ = 0;
  // Two separate notes for the final warning, because some exits report only the second.
  std::string compaction_notes_;
  std::string run_notes_;

  // The round's assistant message (valid from the answer on).
  FCMessage assistant_;
  // Hints and progress reports of a round: they go after its last result.
  std::vector<FCMessage> after_results_;
};

// ---- set-up ---------------------------------------------------------------------------

void LoopRun::SetUp(const std::string& system_prompt, const std::vector<FCMessage>& history,
                    const std::string& user_message, const std::vector<FCToolDef>& tool_defs) {
  started_steady_ = clock_->SteadyNow();
  started_at_ = clock_->Now();
  // The context's deadline is a steady time, while the budget works in wall time. The distance
  // from now is what carries over: a deadline 30 s ahead becomes started_at_ plus 30 s.
  if (auto dl = ctx_.Deadline()) {
    has_deadline_ = true;
    deadline_ = started_at_.Add(std::chrono::duration_cast<Duration>(*dl - started_steady_));
  }
  recorder_ = config_.trajectory_recorder;
  // Puts the recorder into the context so that whatever receives ctx_ later, such as the tools,
  // can find it there.
  if (recorder_) ctx_ = WithTrajectoryRecorder(ctx_, recorder_);

  // The chain as the caller built it, hooks in its order; a caller that runs
  // turns side by side gives each its own (NewRunFCHookChain).
  chain_ = config_.hook_chain;
  // A chain that served an earlier turn still holds that turn's counts; without this, old calls
  // could block new ones.
  if (chain_) chain_->Reset();
  if (config_.compactor) {
    // The run works on its own copy, so resetting and using the compactor doesn't disturb the
    // caller's object or another run that holds it.
    auto copy = std::make_shared<ContextCompactor>(*config_.compactor);
    copy->Reset();
    config_.compactor = std::move(copy);
  }
  // Has to come before the stream processors, the model settings and the rounds read config_.
  ApplyLoopDefaults(config_);
  streamed_ = stream_llm_ != nullptr;
  // Wraps the client's callback once for the whole run. CallModel's placeholder filter sits in
  // front of this wrapper.
  if (streamed_) on_chunk_ = ApplyStreamProcessors(std::move(on_chunk_), config_.stream_processors);
  if (config_.sse_callback) {
    // Tells the client about each wait between attempts, which would otherwise look like a stall.
    // The reason is cut to 300 bytes.
    retry_.OnRetry = [this](int attempt, int max_attempts, Duration wait, const std::string& reason) {
      SendSSE("llm_retry", SortedJson{{"attempt", attempt},
                                      {"max_attempts", max_attempts},
                                      {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()},
                                      {"reason", CutBytes(reason, 300)}});
    };
    retry_.OnCircuitOpen = [this] { SendSSE("circuit_open", SortedJson{{"message", kCircuitOpenEventMessage}}); };
  }
  todo_.max_reminders = 2;

  // Yields null when there is no router or when it is another kind of router, so the catalogue is
  // optional here.
  const auto* catalogue = dynamic_cast<const ModelRouter*>(config_.model_router.get());
  // An explicit native_fc setting wins; the model lookup decides only without it.
  plain_mode_ = !config_.native_fc && !ModelSupportsNativeFC(config_.model, catalogue);

  tool_defs_ = tool_defs;
  allowed_text_names_ = BuildAllowedToolNames(tool_defs_);
  std::string system_text = system_prompt;
  std::vector<std::string> system_parts;
  for (const auto& m : config_.system_messages) {
    if (!m.content.empty()) system_parts.push_back(m.content);
  }
  // Non-empty system messages replace the system prompt instead of adding to it; the prompt is
  // used only when none of them has text.
  if (!system_parts.empty()) system_text = Join(system_parts, "\n\n");
  bool guidance = false;
  if (plain_mode_ && !tool_defs_.empty()) {
    // The guidance takes the place of the definitions, so offered_ stays empty and none are sent
    // to a model that can't read them.
    system_text = injectToolGuidanceDetailed(system_text, fcToolDefsToToolInfos(tool_defs_));
    guidance = true;
  } else {
    offered_ = tool_defs_;
  }

  messages_.reserve(history.size() + 4);
  // The caller's system messages are kept as they are unless guidance was written. The guidance
  // lives in system_text, so in that case the joined text has to be used as one message.
  if (!config_.system_messages.empty() && !guidance) {
    messages_ = config_.system_messages;
  } else if (!system_text.empty()) {
    messages_.push_back(FCMessage{.role = "system", .content = system_text});
  }
  messages_.insert(messages_.end(), history.begin(), history.end());
  // Taken before the new user message is added, so the clean-up of stale errors in PrepareRound
  // can't reach that message.
  history_end_ = messages_.size();
  messages_.push_back(FCMessage{.role = "user", .content = user_message, .images = config_.user_images});

  if (RecordingTurn()) {
    std::string reason = user_message.empty() ? "(empty)" : CutWithSuffix(user_message, kTurnStartReasonBytes);
    TrajectoryPayloadTurn p{.action = "turn_start", .reason = reason};
    Record(kTrajectoryEventTurn, round_, MarshalPayload(&p));
  }
  // Only sessions whose id begins with "worker:" get budget reminders and the wrap-up.
  budget_applies_ = HasPrefix(config_.session_id, "worker:");
}

void LoopRun::Record(std::string_view event_type, int64_t round, std::optional<SortedJson> payload) {
  if (!recorder_) return;
  storage::TrajectoryEvent ev{.tenant_id = config_.tenant_id,
                              .session_id = config_.session_id,
                              .turn = config_.turn,
                              .round = round,
                              .event_type = std::string(event_type),
                              .payload = std::move(payload)};
  (void)recorder_->Append(ctx_, &ev);  // a lost trajectory event never stops the run
}

// Takes the data by value so that the type can be added without changing the caller's object. The
// callback's answer is dropped: a client that has gone away doesn't stop the run.
void LoopRun::SendSSE(const std::string& type, SortedJson data) {
  if (!config_.sse_callback) return;
  data["type"] = type;
  (void)config_.sse_callback(type, data);
}

// The order of the tests is the order of precedence: an error hides everything else, a safety stop
// comes next, then the finish reason, such as "max_rounds". "completed" and "empty" are left for
// results without a finish reason.
void LoopRun::WriteTurnEnd(const FCLoopOutcome& out) {
  if (!RecordingTurn()) return;
  std::string reason;
  if (!out.err.ok()) {
    reason = "error";
  } else if (HasPrefix(out.res.warning, "[安全终止]")) {
    reason = "safety_blocked";
  } else if (!out.res.finish_reason.empty()) {
    reason = out.res.finish_reason;
  } else if (!out.res.content.empty()) {
    reason = "completed";
  } else {
    reason = "empty";
  }
  TrajectoryPayloadTurn p{.action = "turn_end", .reason = reason};
  // Written with round 0, since the event belongs to the turn as a whole.
  Record(kTrajectoryEventTurn, 0, MarshalPayload(&p));
}

// Snapshot that each exit starts from before it sets its own fields. It copies the records, notes
// and counters as they stand, so anything the result should show has to be updated before this
// call.
FCLoopResult LoopRun::Base() const {
  FCLoopResult r;
  r.tool_calls = records_;
  r.rounds = round_;
  r.total_prompt_tokens = total_prompt_;
  r.total_completion_tokens = total_completion_;
  r.total_tokens = total_prompt_ + total_completion_;
  r.total_cache_read_tokens = total_cache_read_;
  r.last_prompt_tokens = last_prompt_;
  r.last_completion_tokens = last_completion_;
  // Measured on the steady clock, so a change of the system time during the run can't distort it.
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->SteadyNow() - started_steady_).count();
  r.finish_reason = finish_reason_;
  r.context_pressure = context_pressure_;
  r.todo_items = todo_.items;
  r.cache_stats = cache_stats_;
  return r;
}

// ---- rounds ---------------------------------------------------------------------------

void LoopRun::PrepareRound() {
  // The list is worked on in place: a round that changes nothing copies
  // nothing, whatever the length of the conversation.
  auto report = checkAndCompactInPlace(ctx_, &config_, messages_, round_, clock_.get());
  // Only a real change leaves a note; it ends up in the warning of most exits, so the caller can
  // see that messages were condensed.
  if (report && report->compacted) {
    AppendNote(compaction_notes_, fmt::format("context compacted: {}→{} messages, saved ~{} tokens",
                                              report->messages_before, report->messages_after, report->tokens_saved));
  }
  // The caller's history is cleaned once: later rounds only add to the end,
  // and compaction or repairs move the history's boundary.
  if (history_end_ > 0) filterStaleErrorsInPlace(messages_, history_end_);
  history_end_ = 0;

  auto both_system = [](const FCMessage& a, const FCMessage& b) { return a.role == "system" && b.role == "system"; };
  // The list is rebuilt only when two system messages are neighbours. "A" and "B" followed by a
  // user message become one system message "A", blank line, "B", then the user message. Messages
  // are moved out of the old list, which is replaced right after.
  if (std::adjacent_find(messages_.begin(), messages_.end(), both_system) != messages_.end()) {
    std::vector<FCMessage> merged;
    merged.reserve(messages_.size());
    for (auto& m : messages_) {
      if (m.role == "system" && !merged.empty() && merged.back().role == "system") {
        merged.back().content += "\n\n";
        merged.back().content += m.content;
      } else {
        merged.push_back(std::move(m));
      }
    }
    messages_ = std::move(merged);
  }
  // These two run after compaction and merging, so they work on the reshaped list; only reminders
  // are appended behind them.
  externalizer_.ProcessHistoryMessages(messages_);
  fixer_.PatchMessagesInPlace(messages_);

  // Starts from the full offer each round, so tools taken away below are not lost for good.
  round_defs_ = offered_;
  wrap_up_now_ = false;
  if (budget_applies_) {
    auto state = computeFCBudgetState(&config_, round_, started_at_, deadline_, has_deadline_, clock_->Now());
    // A reminder is added when the stage changes, and in the final stage every round. Stages 0, 1,
    // 1 give a single reminder, at the first 1.
    if (state.stage > 0 && (state.stage != previous_stage_ || state.stage == fcBudgetStageFinal)) {
      messages_.push_back(ReminderMessage(state.reminderText()));
    }
    previous_stage_ = state.stage;
    if (state.wrap_up) {
      wrap_up_now_ = true;
      // The announcement is made once, but the tools are withdrawn again in each wrap-up round,
      // because round_defs_ is rebuilt every time.
      if (!wrap_up_announced_) {
        messages_.push_back(ReminderMessage(kWrapUpReminder));
        wrap_up_announced_ = true;
      }
      const auto& excluded = fcWrapUpExcludedTools();
      std::erase_if(round_defs_, [&](const FCToolDef& d) { return excluded.count(d.function.name) > 0; });
    }
  }
  // Instructions that arrived while the turn was running join the conversation here, between
  // rounds, when no tool call is waiting for its result.
  if (auto fetcher = InstructionFetcherFromContext(ctx_)) {
    auto pending = fetcher->FetchPending(ctx_);
    for (const auto& ins : pending) {
      messages_.push_back(ReminderMessage(std::string(kSteeringPrefix) + ins.content));
    }
    if (!pending.empty() && RecordingTurn()) {
      // One event stands for the whole batch: it gives the number of instructions and the task id
      // of the first.
      Record(kTrajectoryEventTaskRedirected, round_,
             SortedJson{{"count", pending.size()}, {"task_id", pending.front().task_id}});
    }
  }
}

FCCallOutput LoopRun::CallModel() {
  const std::string& model = config_.model;
  if (!streamed_) {
    // Reported as an ordinary error, so HandleFailure turns it into a failed outcome.
    if (llm_ == nullptr) return FCCallOutput{.err = Error::New("fc_loop: no model caller")};
    // Marked before and after the call, so a caller watching for progress sees a sign of life on
    // both sides of a long wait.
    if (config_.on_progress_mark) config_.on_progress_mark();
    // The time limit lies inside the retry, so each attempt gets the full limit, and timeouts_ is
    // shared by all attempts.
    FCCallOutput out = retry_.CallWithRetry(ctx_, [&](const Context& c) {
      return withSingleCallTimeout(
          c, &timeouts_, [&](const Context& cc) { return llm_->ChatWithTools(cc, model, messages_, round_defs_); },
          call_limit_);
    });
    if (config_.on_progress_mark) config_.on_progress_mark();
    finish_reason_ = out.finish_reason;
    return out;
  }
  // An ended turn calls the model no more (the retries check it themselves).
  if (Error ended = ctx_.Err(); !ended.ok()) return FCCallOutput{.err = std::move(ended)};
  // Drops content pieces that are only a placeholder, so the client never shows them; other kinds
  // of chunk pass unchanged.
  FCLoopOnChunk filtered = [this](const std::string& type, const std::string& content) {
    if (type == "content" && isFCLoopPlaceholder(content)) return;
    if (on_chunk_) on_chunk_(type, content);
  };
  FCCallOutput first = withSingleCallTimeoutStream(
      ctx_, &timeouts_,
      [&](const Context& c) { return stream_llm_->ChatWithToolsStream(c, model, messages_, round_defs_, filtered); },
      call_limit_);
  // An open circuit is returned at once: further attempts would be pointless, and HandleFailure
  // has its own exit for it.
  if (first.err.ok() || Contains(first.err.message(), "circuit open")) return first;
  // Nothing of a retried answer reaches the client: its pieces would follow
  // those the failed attempt already streamed.
  return retry_.CallWithRetry(ctx_, [&](const Context& c) {
    return withSingleCallTimeoutStream(
        c, &timeouts_,
        [&](const Context& cc) {
          return stream_llm_->ChatWithToolsStream(cc, model, messages_, round_defs_, FCLoopOnChunk{});
        },
        call_limit_);
  });
}

// An empty return means that the loop goes on with another round; an outcome ends it.
std::optional<FCLoopOutcome> LoopRun::HandleFailure(const FCCallOutput& out) {
  const Error& err = out.err;
  // Counts as a single slow call only while the turn's own context is still live. Once the turn
  // has ended, the same error falls through to the error exit.
  if (IsError(err, errFCSingleCallTimeout()) && ctx_.Err().ok()) {
    // Below the limit the next round simply calls the model again. At the limit the run ends
    // without an error and keeps what the earlier rounds produced.
    if (timeouts_ >= fcMaxConsecutiveSingleCallTimeouts) {
      FCLoopResult r = Base();
      r.content = last_content_;
      // The current round brought no answer, so it isn't counted.
      r.rounds = round_ - 1;
      r.truncated = true;
      r.warning = fmt::format("single_call_timeout: 单次 LLM 调用连续 {} 次超时（>{}/次），已保留已完成轮次的产出",
                              timeouts_, FormatDuration(call_limit_));
      r.finish_reason = "single_call_timeout";
      return Exit(std::move(r));
    }
    return std::nullopt;
  }
  // Too long a prompt is answered with a forced compaction and another round. The flag is set only
  // if something was really condensed; otherwise the same prompt would be sent again, so the
  // failure goes on to the exits below.
  if (!overflow_tried_ && isOverflowError(err) && config_.compactor) {
    auto [list, report] = forceCompact(ctx_, &config_, messages_);
    if (report.compacted) {
      messages_ = std::move(list);
      overflow_tried_ = true;
      return std::nullopt;
    }
  }
  // Ends without an error: the content itself tells the user to wait, and had_circuit_open lets
  // the caller tell it from an answer.
  if (Contains(err.message(), "circuit open")) {
    FCLoopResult r = Base();
    r.content = std::string(kCircuitOpenContent);
    r.rounds = round_ - 1;
    r.had_circuit_open = true;
    return Exit(std::move(r));
  }
  FCLoopResult r = Base();
  r.content = last_content_;
  r.rounds = round_ - 1;
  r.had_llm_retry = !streamed_;
  // The original error is wrapped, not replaced, and the prefix names the mode and the round in
  // which it happened.
  return Exit(std::move(r), Wrap(err, fmt::format("{}: LLM chat failed at round {}",
                                                  streamed_ ? "fc_loop_stream" : "fc_loop_native", round_)));
}

// Order matters: the tokens are booked first so that every exit reports them, the forced exits
// come before any tool runs, and only then are calls looked for.
std::optional<FCLoopOutcome> LoopRun::AfterAnswer(FCCallOutput& out) {
  AccountAnswer(out);
  if (auto exit = AnswerExit(out)) return exit;
  assistant_ = FCMessage{.role = "assistant",
                         .content = TrimSpace(out.content).empty() ? std::string(kEmptyAssistantContent) : out.content};

  // A native run without a runner or definitions has nothing to call, so the first answer is the
  // final one.
  if (!plain_mode_ && (tools_ == nullptr || tool_defs_.empty())) {
    FCLoopResult r = Base();
    r.content = assistant_.content;
    r.warning = JoinParts({compaction_notes_, run_notes_, dangling_.danglingWarning()});
    return Exit(std::move(r));
  }

  std::vector<RoundCall> calls = TakeNativeCalls(out);
  // The text is searched only if the native field gave nothing, so one answer can't yield the same
  // call twice.
  if (calls.empty()) calls = TakePlainTextCalls();
  if (calls.empty()) return NoCallAnswer();

  // Has to precede the tool results that refer to its calls. A copy is added because assistant_ is
  // still needed for the suspension and for the closing content.
  messages_.push_back(assistant_);
  // Only the round's first call is compared, by name and arguments. The check comes before
  // RunCalls, so the round that trips it runs no tool.
  repeat_.record(toolCallSignature(calls.front().name, calls.front().args));
  if (repeat_.isRepeating()) {
    FCLoopResult r = Base();
    r.content = Completion(assistant_.content);
    r.truncated = true;
    r.warning = JoinParts({fmt::format("repeat detected: LLM returned identical tool_call for {} consecutive rounds",
                                       maxConsecutiveRepeat),
                           run_notes_, dangling_.danglingWarning()});
    return Exit(std::move(r));
  }
  return RunCalls(calls);
}

// Totals add up, the last_ values are replaced. Answers with 1000+100 and then 1200+50 tokens give
// totals of 2200 and 150, while the context guard weighs 1250.
void LoopRun::AccountAnswer(const FCCallOutput& out) {
  total_prompt_ += out.prompt_tokens;
  total_completion_ += out.completion_tokens;
  total_cache_read_ += out.cache_read_tokens;
  cache_stats_.Accumulate(out.prompt_tokens, out.cache_read_tokens);
  last_prompt_ = out.prompt_tokens;
  last_completion_ = out.completion_tokens;
  last_content_ = out.content;

  if (Recording()) {
    TrajectoryPayloadThought p{.content = CutWithSuffix(out.content, kThoughtBytes),
                               .finish_reason = finish_reason_,
                               .prompt_tokens = out.prompt_tokens,
                               .completion_tokens = out.completion_tokens};
    Record(kTrajectoryEventThought, round_, MarshalPayload(&p));
  }
}

// The exits that don't depend on running the answer's calls, tested from the most serious to the
// least.
std::optional<FCLoopOutcome> LoopRun::AnswerExit(const FCCallOutput& out) {
  if (!streamed_) {
    // Comes before TakeNativeCalls, so calls in an answer that was stopped for safety are never
    // run.
    auto safety = DetectSafetyFinishReason(finish_reason_, static_cast<int64_t>(out.tool_calls.size()));
    if (safety.terminated) {
      std::string text = fmt::format("[安全终止] {}（检测器: {}）", safety.reason, safety.detector_name);
      if (safety.had_tool_calls) text += " 已清除潜在危险的工具调用。";
      SendSSE("safety_termination", SortedJson{{"reason", safety.reason},
                                               {"detector", safety.detector_name},
                                               {"finish_reason", finish_reason_},
                                               {"had_tool_calls", safety.had_tool_calls}});
      FCLoopResult r = Base();
      // The notice replaces the model's text in the content and is repeated as the warning, where
      // WriteTurnEnd recognises it.
      r.content = text;
      r.warning = text;
      return Exit(std::move(r));
    }
  }
  // The guard weighs the conversation as it stands now: the last call's
  // prompt plus its answer, not the sum over every round.
  int64_t current = last_prompt_ + last_completion_;
  std::string verdict = guard_.Check(current);
  if (verdict == "stop") {
    FCLoopResult r = Base();
    r.content = Completion(out.content);
    r.truncated = true;
    r.context_pressure = true;
    r.warning = JoinParts(
        {"context guard: token usage exceeded stop threshold, forced termination", compaction_notes_, run_notes_});
    return Exit(std::move(r));
  }
  if (verdict == "warn") {
    // Stays set for the rest of the run, so later results report it through Base(). The reminder
    // stands before the assistant message, which is added only later.
    context_pressure_ = true;
    messages_.push_back(ReminderMessage(guard_.WarnMessage(current)));
  }
  // Tested after the answer and before its calls: with max_rounds 5, the fifth answer is returned
  // as content and the calls it asks for are not run.
  if (round_ >= config_.max_rounds) {
    FCLoopResult r = Base();
    r.content = Completion(out.content);
    r.truncated = true;
    r.finish_reason = "max_rounds";
    r.warning = JoinParts(
        {fmt::format("max_rounds: FC 循环达到硬上限 {} 轮，强制总结退出（防止 token 跑飞）", config_.max_rounds),
         compaction_notes_, run_notes_});
    return Exit(std::move(r));
  }
  return std::nullopt;
}

// Turns the native field into calls and at the same time fills the assistant message with their
// counterparts, so that each result can be matched to its call. With nothing parsed, neither is
// touched.
std::vector<RoundCall> LoopRun::TakeNativeCalls(FCCallOutput& out) {
  std::vector<RoundCall> calls;
  auto parsed = parseFCToolCalls(out.tool_calls);
  if (parsed.empty()) return calls;
  int64_t now_ns = clock_->Now().UnixNano();
  int synthesized = 0;
  size_t k = 0;
  for (size_t i = 0; i < out.tool_calls.size(); ++i) {
    FCToolCall& c = out.tool_calls[i];
    if (TrimSpace(c.id).empty()) {
      // Built from round, position and time, so two blank ids in one answer stay distinct: the
      // second call of round 2 begins with "call_synth_2_1_".
      c.id = fmt::format("call_synth_{}_{}_{}", round_, i, now_ns);
      ++synthesized;
    }
    if (!c.function.name.empty()) {
      // k moves only for calls with a name. This relies on parseFCToolCalls returning one entry
      // per named call in the same order; i and k drift apart as soon as a nameless one turns up.
      calls.push_back(RoundCall{.id = c.id, .name = c.function.name, .args = std::move(parsed[k].arguments)});
      ++k;
    }
    // Results answer the call under the id the run gives them.
    FCToolCall carried = c;
    // RunCalls normalises the same id in the same way, which keeps the tool messages matched to
    // this entry.
    carried.id = normalizeToolCallID(c.id);
    assistant_.tool_calls.push_back(std::move(carried));
  }
  if (synthesized > 0) {
    AppendNote(run_notes_, fmt::format("tool_call_id synthesized for {} call(s) (round {}): upstream returned empty id",
                                       synthesized, round_));
  }
  return calls;
}

std::vector<RoundCall> LoopRun::TakePlainTextCalls() {
  std::vector<RoundCall> calls;
  // Native runs read only the marked-up dialects: a bare JSON object or a
  // name(...) phrase in an ordinary answer is an example, not a call.
  auto blocks = ParsePlainTextToolCalls(assistant_.content, allowed_text_names_,
                                        PlainTextParseOptions{.tagged_only = !plain_mode_});
  if (blocks.empty()) return calls;
  std::string stripped = StripPlainTextToolCalls(assistant_.content);
  // The calls leave the text and reappear as structured entries below, so the conversation shows
  // them once.
  assistant_.content = stripped.empty() ? std::string(kEmptyAssistantContent) : stripped;
  int64_t now_ns = clock_->Now().UnixNano();
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string id = fmt::format("call_text_{}_{}_{}", round_, i, now_ns);
    assistant_.tool_calls.push_back(FCToolCall{
        .id = id, .type = "function", .function = {.name = blocks[i].name, .arguments = Dump(blocks[i].arguments)}});
    // The same call in two forms: the message carries the arguments as JSON text, the run as a
    // parsed value.
    calls.push_back(RoundCall{.id = id, .name = blocks[i].name, .args = blocks[i].arguments});
  }
  return calls;
}

std::optional<FCLoopOutcome> LoopRun::NoCallAnswer() {
  std::string text = StripPlainTextToolCalls(StripToolCalls(assistant_.content));
  if (text != assistant_.content) assistant_.content = text;
  std::string trimmed = TrimSpace(text);
  bool empty_like = trimmed.empty() || isFCLoopPlaceholder(trimmed);
  // After any recorded tool call even an empty answer counts as final, since Completion can draw
  // on the records. Only an empty answer with no records goes on to the placeholder count.
  if (!empty_like || !records_.empty()) {
    if (todo_.HasPending() && todo_.CanRemind()) {
      messages_.push_back(assistant_);
      messages_.push_back(FCMessage{.role = "user", .content = "[系统提示] " + todo_.Remind()});
      return std::nullopt;
    }
    // A claim of dispatched work can be false only if no tool ran, hence the test on the records.
    // The correction is given once; if the model insists, its answer is returned.
    if (records_.empty() && dispatch_nudges_ == 0 && LooksLikeDispatchClaim(text)) {
      if (Recording()) {
        TrajectoryPayloadThought p{.content = "[BUG-10 假派发纠偏] 零工具调用却声称已派发，已注入纠偏提示",
                                   .finish_reason = "dispatch_claim_nudge"};
        Record(kTrajectoryEventThought, round_, MarshalPayload(&p));
      }
      messages_.push_back(assistant_);
      messages_.push_back(ReminderMessage(kDispatchNudge));
      ++dispatch_nudges_;
      return std::nullopt;
    }
    // The closing text is recorded before the warning is formed, so results it mentions are no
    // longer reported as dangling.
    dangling_.recordRound({}, text);
    FCLoopResult r = Base();
    r.content = Completion(text);
    r.warning = JoinParts({compaction_notes_, run_notes_, dangling_.danglingWarning()});
    return Exit(std::move(r));
  }
  ++placeholders_;
  // Traced: the first empty answer just leads to another round, the second also adds a reminder,
  // and the third ends the run with an explanation for the user.
  if (placeholders_ >= kPlaceholderLimit) {
    FCLoopResult r = Base();
    r.content = fmt::format(
        "抱歉，本轮没有拿到有效回复：模型连续 {} "
        "轮未返回内容。\n常见原因是上游服务异常结束，或该模型在「带工具调用」模式下不稳定。\n可以尝试：① "
        "重新发送一次；② 换一个模型；③ 把问题拆小一些再问。",
        placeholders_);
    r.truncated = true;
    r.no_progress_degraded = true;
    r.warning = JoinParts(
        {fmt::format("no-progress: LLM produced reasoning-only output for {} consecutive rounds without tool_calls or "
                     "content",
                     placeholders_),
         compaction_notes_, run_notes_});
    return Exit(std::move(r));
  }
  messages_.push_back(assistant_);
  if (placeholders_ == 2) messages_.push_back(ReminderMessage(kNoProgressReminder));
  return std::nullopt;
}

// Runs the calls in the order given. Hints and progress reports are held back until the last
// result has been added, so that tool messages follow the assistant message without other text in
// between. An early exit leaves them unsent, as no further model call will read them.
std::optional<FCLoopOutcome> LoopRun::RunCalls(const std::vector<RoundCall>& calls) {
  RoundRun round{.records_before = records_.size(), .offered = RoundToolNames()};
  after_results_.clear();
  for (const auto& call : calls) {
    const std::string nid = normalizeToolCallID(call.id);
    // The order counts: a call refused by AdmitCall never reaches the frequency detector and
    // doesn't raise its count. Both add a tool message before refusing, so the call still gets an
    // answer.
    if (!AdmitCall(call, nid, round) || FrequencyBlocked(call, nid, round)) continue;
    CallOutcome outcome = ExecuteCall(call);
    if (auto exit = AfterCall(call, nid, std::move(outcome), round)) return exit;
  }
  for (auto& m : after_results_) messages_.push_back(std::move(m));
  after_results_.clear();
  return FinishRound(round.records_before, round.positions, calls, round.outputs);
}

std::set<std::string> LoopRun::RoundToolNames() const {
  // A call may only name a tool the round offered. Plain-text calls were read
  // against every definition (none is sent), so the wrap-up's withdrawal of
  // the search tools is applied to them here.
  std::set<std::string> names;
  for (const auto& d : (plain_mode_ ? tool_defs_ : round_defs_)) names.insert(d.function.name);
  if (plain_mode_ && wrap_up_now_) {
    for (const auto& n : fcWrapUpExcludedTools()) names.erase(n);
  }
  return names;
}

void LoopRun::ToolMessage(std::string content, const std::string& nid) {
  messages_.push_back(FCMessage{.role = "tool", .content = std::move(content), .tool_call_id = nid});
}

// Checks from cheap to specific. A call refused for its name or by the total limit leaves every
// counter as it was; the later checks change counters even when they refuse.
bool LoopRun::AdmitCall(const RoundCall& call, const std::string& nid, const RoundRun& round) {
  const std::string& name = call.name;
  if (round.offered.count(name) == 0) {
    ToolMessage(fmt::format(kUnofferedToolFormat, name), nid);
    return false;
  }
  // A limit of 0 means no limit.
  if (config_.max_tool_calls > 0 && counted_calls_ >= config_.max_tool_calls) {
    ToolMessage(std::string(kToolCallLimitText), nid);
    return false;
  }
  // Counts across rounds. Refused calls beyond the limit lengthen the row as well, so the tool
  // stays refused until another one is called.
  if (name == streak_name_) {
    ++streak_;
  } else {
    streak_name_ = name;
    streak_ = 1;
  }
  if (streak_ > kSameToolLimit) {
    ToolMessage(fmt::format("工具 {} 已被连续调用超过 {} 次，请基于已有信息给出最终回复。", name, kSameToolLimit), nid);
    return false;
  }
  // Raised before the spawn check, so a refused subagent call still uses up one of the allowed
  // tool calls.
  ++counted_calls_;
  if (config_.max_subagent_spawns > 0 && name == "spawn_subagent") {
    if (spawns_ >= config_.max_subagent_spawns) {
      ToolMessage(
          fmt::format("## 子代理派发已达上限（{}次）。请直接在主会话完成后续任务。", config_.max_subagent_spawns), nid);
      return false;
    }
    ++spawns_;
  }
  return true;
}

// Does more than its name says: it counts the call, writes record, output and message for a
// refusal, and queues a hint for a mere warning, in which case the call still runs.
bool LoopRun::FrequencyBlocked(const RoundCall& call, const std::string& nid, RoundRun& round) {
  const std::string& name = call.name;
  auto freq = frequency_->RecordAndCheck(name);
  if (freq.block) {
    // The suffix is meant for the model alone; the record keeps the bare reason.
    std::string output = freq.reason + std::string(kFinalAnswerSuffix);
    records_.push_back(ToolCallRec{.id = nid,
                                   .name = name,
                                   .args = call.args,
                                   .result = freq.reason,
                                   .success = false,
                                   .error = "tool frequency limit exceeded"});
    round.outputs.push_back(output);
    if (config_.on_tool_result) config_.on_tool_result(name, output, false, "tool frequency limit exceeded");
    ToolMessage(output, nid);
    after_results_.push_back(FCMessage{.role = "user", .content = std::string(kProgressHintPrefix) + freq.reason});
    return true;
  }
  if (freq.warn) {
    after_results_.push_back(FCMessage{.role = "user", .content = std::string(kProgressHintPrefix) + freq.reason});
  }
  return false;
}

// Runs one admitted call, through the hook chain if there is one and directly otherwise. Start and
// end events surround both ways, so a call blocked by a hook is reported as started and ended too.
LoopRun::CallOutcome LoopRun::ExecuteCall(const RoundCall& call) {
  const std::string& name = call.name;
  if (on_tool_event_) on_tool_event_("tool_start", call.id, name, ArgsText(call.args), "");
  if (Recording()) {
    TrajectoryPayloadToolCall p{.name = name, .args = call.args, .call_id = call.id, .round = round_};
    Record(kTrajectoryEventToolCall, round_, MarshalPayload(&p));
  }

  CallOutcome o;
  if (chain_) {
    // The chain wants only the text and success, so the recovery's own hint, error and meta stay
    // behind here. With a chain the hints come from its post-hooks instead.
    auto executor = [this](const Context& c, const std::string& n, const SortedJson& a) {
      auto rr = ExecuteToolWithRecovery(c, tools_, n, a, stagnation_.get(), clock_.get());
      return ToolExecResult{.result = std::move(rr.tool_result), .success = rr.rec.success};
    };
    FCHookResult hr = chain_->Execute(ctx_, name, call.args, executor);
    if (hr.blocked) {
      // As with frequency refusals, only the text for the model gets the suffix.
      o.output = hr.result + std::string(kFinalAnswerSuffix);
      o.rec = ToolCallRec{
          .name = name, .args = call.args, .result = hr.result, .success = false, .error = "blocked by hook"};
    } else {
      o.output = hr.result;
      o.rec = ToolCallRec{.name = name, .args = call.args, .result = hr.result, .success = hr.success};
      // Joined into one message in the order the post-hooks gave them.
      o.hint = Join(hr.hints, "\n");
    }
  } else {
    auto rr = ExecuteToolWithRecovery(ctx_, tools_, name, call.args, stagnation_.get(), clock_.get());
    o.output = std::move(rr.tool_result);
    o.rec = std::move(rr.rec);
    o.hint = std::move(rr.hint);
    o.meta = std::move(rr.meta);
  }

  if (on_tool_event_) on_tool_event_("tool_end", call.id, name, "", o.output);
  if (Recording()) {
    TrajectoryPayloadToolResult p{.name = name,
                                  .call_id = call.id,
                                  .result = CutWithSuffix(o.output, kToolResultBytes),
                                  .success = o.rec.success,
                                  .error = o.rec.error,
                                  .round = round_};
    Record(kTrajectoryEventToolResult, round_, MarshalPayload(&p));
  }
  // With a chain this count is left alone. It follows successive calls: A, A, B gives 1, 2, 1.
  if (!chain_) {
    std::string sig = toolCallSignature(name, call.args);
    if (sig == idle_sig_) {
      ++idle_count_;
    } else {
      idle_sig_ = sig;
      idle_count_ = 1;
    }
  }
  return o;
}

// Books the result of an executed call. Record and notification come first, so that they happen
// even when the call ends the run by suspending it.
std::optional<FCLoopOutcome> LoopRun::AfterCall(const RoundCall& call, const std::string& nid, CallOutcome o,
                                                RoundRun& round) {
  const std::string& name = call.name;
  o.rec.id = nid;
  records_.push_back(o.rec);
  round.outputs.push_back(o.output);
  if (config_.on_tool_result) config_.on_tool_result(name, o.output, o.rec.success, o.rec.error);

  // Three things must hold: the tool is marked as asynchronous, the output is longer than 17
  // bytes, and it starts with the marker. Text that merely looks like a marker from another tool
  // is therefore treated as normal output.
  auto async = config_.async_tool_names.find(name);
  if (async != config_.async_tool_names.end() && async->second && o.output.size() > 17 &&
      HasPrefix(o.output, kAsyncSuspendPrefix)) {
    auto marker = ParseAsyncSuspendMarker(o.output);
    FCLoopResult r = Base();
    r.suspended = true;
    r.suspended_tool_call_id = nid;
    // Without a task id in the marker the call's own id stands in, so the caller always has
    // something to resume by.
    r.suspended_task_id = marker.result.task_id.empty() ? nid : marker.result.task_id;
    // The run stops before a tool message is added: the real result is still to come, and the
    // caller needs this message to continue the conversation with it.
    r.suspended_assistant_msg = assistant_;
    return Exit(std::move(r));
  }
  ToolMessage(o.output, nid);
  // Remembers where the message went, so that FinishRound can replace its text.
  round.positions.push_back(messages_.size() - 1);
  if (!o.hint.empty()) after_results_.push_back(FCMessage{.role = "user", .content = o.hint});

  if (o.meta && IsSandboxFailure(*o.meta)) {
    // A failure of another tool begins a new row at 1, and any other result clears it. Three
    // sandbox failures in a row of one tool give 1, 2, 3, and the third is over the limit.
    if (sandbox_tool_ != name) sandbox_streak_ = 0;
    ++sandbox_streak_;
    sandbox_tool_ = name;
  } else {
    sandbox_streak_ = 0;
    sandbox_tool_.clear();
  }
  if (sandbox_streak_ > kSandboxStreakLimit) {
    FCLoopResult r = Base();
    r.content = Completion(assistant_.content);
    r.truncated = true;
    r.warning = JoinParts(
        {"sandbox block meltdown: LLM repeatedly violated sandbox restrictions", compaction_notes_, run_notes_});
    return Exit(std::move(r));
  }
  for (auto& m : buildProgressInjectionMessages(extractProgressMessages(o.output))) {
    after_results_.push_back(std::move(m));
  }
  return std::nullopt;
}

// Closes a round after all its results are in: repairs and shortens them, looks for lack of
// progress, compresses the conversation and checks the token budget. An empty return starts the
// next round.
std::optional<FCLoopOutcome> LoopRun::FinishRound(size_t records_before, const std::vector<size_t>& positions,
                                                  const std::vector<RoundCall>& calls,
                                                  const std::vector<std::string>& outputs) {
  std::vector<ToolCallRec> round_recs(records_.begin() + static_cast<std::ptrdiff_t>(records_before), records_.end());
  // The loop below pairs record i with position i. After a frequency refusal the sizes differ and
  // the pairing no longer holds, so the whole rewrite is skipped for that round.
  if (!round_recs.empty() && positions.size() == round_recs.size()) {
    std::vector<std::string> before;
    for (const auto& r : round_recs) before.push_back(r.result);
    if (fixer_.Fix(round_recs, &outputs)) AppendNote(run_notes_, "DanglingToolCallFixer: 修复了格式瑕疵的 tool call 结果");
    externalizer_.Process(round_recs);
    for (size_t i = 0; i < round_recs.size(); ++i) {
      records_[records_before + i] = round_recs[i];
      // Compared with the earlier record, not with the message, because a message may carry a
      // suffix the record lacks. Unchanged results keep their message text.
      if (round_recs[i].result != before[i]) messages_[positions[i]].content = round_recs[i].result;
    }
  }
  todo_.ParseTodoCalls(round_recs);
  // The first finding costs a reminder and one more round; the nudge returns early, so compression
  // waits for a later round. A second finding ends the run.
  if (loop_detector_.Check(round_recs)) {
    if (!nudged_) {
      messages_.push_back(ReminderMessage(kLoopNudge));
      AppendNote(run_notes_, "repeat nudge: strategy-switch reminder injected before truncation");
      nudged_ = true;
      return std::nullopt;
    }
    FCLoopResult r = Base();
    r.content = Completion(assistant_.content);
    r.truncated = true;
    r.warning = JoinParts({"loop detected: identical tool_call repeated for consecutive rounds", run_notes_,
                           dangling_.danglingWarning()});
    return Exit(std::move(r));
  }
  convergence_.record(outputs);
  std::vector<std::string> names;
  // Names of all calls the model made this round, including refused ones.
  for (const auto& c : calls) names.push_back(c.name);
  dangling_.recordRound(names, assistant_.content);
  // Noted once per run, as a warning in the result; it doesn't stop the loop.
  if (convergence_.isConverged() && !convergence_noted_) {
    run_notes_ = "output convergence, tool not making progress";
    convergence_noted_ = true;
  }
  // Bytes of message content, used only to tell whether compression shortened anything.
  auto total_len = [this] {
    size_t n = 0;
    for (const auto& m : messages_) n += m.content.size();
    return n;
  };
  size_t len_before = total_len();
  int64_t current = last_prompt_ + last_completion_;
  const auto& strat = config_.chat_strategy;
  // Without a strategy both steps are on. With one, summarising also needs truncation to be
  // enabled, because it is nested inside.
  if (!strat || strat->ToolOutputTruncateEnabled) {
    compressHistoryInPlace(messages_, current, 0);
    if (!strat || strat->LLMSummarizeEnabled) summarizeEarlyRoundsInPlace(messages_, current, 0);
  }
  if (size_t len_after = total_len(); len_after < len_before) {
    AppendNote(run_notes_, fmt::format("progressive compression applied: {} -> {} chars", len_before, len_after));
  }
  // The usual way out of a round: no idle row, and an empty budget text means carry on. A
  // non-empty one ends the run as truncated.
  if (idle_count_ < maxIdleRepeat) {
    std::string w = tokenBudgetWarning(current, 0);
    if (w.empty()) return std::nullopt;
    FCLoopResult r = Base();
    r.content = Completion(assistant_.content);
    r.truncated = true;
    r.warning = JoinParts({w, run_notes_, dangling_.danglingWarning()});
    return Exit(std::move(r));
  }
  // If the loop check has already used the nudge, an idle row ends the run at once. After a nudge
  // here, a different call brings the count back to 1 and the run goes on.
  if (!nudged_) {
    messages_.push_back(ReminderMessage(kIdleNudge));
    AppendNote(run_notes_, "idle nudge: strategy-switch reminder injected before truncation");
    nudged_ = true;
    return std::nullopt;
  }
  FCLoopResult r = Base();
  r.content = Completion(assistant_.content);
  r.truncated = true;
  r.warning =
      JoinParts({fmt::format("idle detected: identical tool_call executed for {} consecutive rounds", maxIdleRepeat),
                 run_notes_, dangling_.danglingWarning()});
  return Exit(std::move(r));
}

FCLoopOutcome LoopRun::Run(const std::string& system_prompt, const std::vector<FCMessage>& history,
                           const std::string& user_message, const std::vector<FCToolDef>& tool_defs) {
  SetUp(system_prompt, history, user_message, tool_defs);
  FCLoopOutcome out;
  // "turn_end" goes out on every way out of the rounds, after the result is formed.
  struct TurnEndGuard {
    LoopRun* run;
    const FCLoopOutcome* out;
    ~TurnEndGuard() { run->WriteTurnEnd(*out); }
  } guard{this, &out};
  out = Rounds();
  return FCLoopOutcome(out);  // a copy: the guard still reads out
}

FCLoopOutcome LoopRun::Rounds() {
  // Each pass takes a new round number, also after a failed call that HandleFailure lets go on.
  // The loop has no limit of its own: it ends only through an outcome from one of the two
  // handlers.
  for (;; ++round_) {
    PrepareRound();
    FCCallOutput out = CallModel();
    if (!out.err.ok()) {
      if (auto exit = HandleFailure(out)) return *std::move(exit);
      continue;
    }
    // Any good answer ends the row of timeouts, so only consecutive ones add up to the limit.
    timeouts_ = 0;
    if (auto exit = AfterAnswer(out)) return *std::move(exit);
  }
}

}  // namespace

// Builds a new LoopRun for each call, so nothing of its own carries over from turn to turn; only
// objects the caller shares through the config, such as the hook chain, live on.
FCLoopOutcome RunFCLoopNativeFC(const Context& ctx, FCToolCaller* llm, FCStreamCaller* stream_llm, ToolRunner* tools,
                                const std::string& system_prompt, const std::vector<FCMessage>& history,
                                const std::string& user_message, const std::vector<FCToolDef>& tool_defs,
                                FCLoopConfig config, FCLoopOnChunk on_chunk, FCLoopOnToolEvent on_tool_event,
                                const FCLoopEnv& env) {
  LoopRun run(ctx, llm, stream_llm, tools, std::move(config), std::move(on_chunk), std::move(on_tool_event), env);
  return run.Run(system_prompt, history, user_message, tool_defs);
}

}  // namespace tovarin::fc
