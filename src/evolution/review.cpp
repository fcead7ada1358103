/*
 * Handles the work that follows a chat turn: it counts the turn for its user, passes the turn on
 * to the usage, memory and observer parts, and may start an evolution run in the background. The
 * count comes first because the observer and the trigger both receive it. A failing step is logged
 * and the next one still runs, so a review reports no error to its caller. SemanticTrigger is a
 * trigger that lets most turns pass by a cheap count check and asks a model about the rest; when
 * the model cannot decide, the count alone does.
 */
#include "evolution/review.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "evolution/generator.hpp"

namespace tovarin::evolution {

namespace {

using logging::F;

// The first max bytes of the trimmed text, with "…" when it was longer.
std::string clipBytes(std::string_view text, size_t max) {
  std::string s = TrimSpace(text);
  if (s.size() > max) s = s.substr(0, max) + "…";
  return s;
}

}  // namespace

// Any of the four parts may be null: ReviewTurn skips the step that needs it, and evolution needs
// both the trigger and the engine.
TurnReviewerImpl::TurnReviewerImpl(std::shared_ptr<Observer> observer, std::shared_ptr<MemoryBridge> bridge,
                                   std::shared_ptr<EvolveTrigger> trigger, std::shared_ptr<EvolutionEngine> engine,
                                   logging::Logger logger)
    : observer_(std::move(observer)),
      bridge_(std::move(bridge)),
      trigger_(std::move(trigger)),
      engine_(std::move(engine)),
      logger_(std::move(logger)) {}

std::shared_ptr<TurnReviewerImpl> NewTurnReviewer(std::shared_ptr<Observer> observer,
                                                  std::shared_ptr<MemoryBridge> bridge,
                                                  std::shared_ptr<EvolveTrigger> trigger,
                                                  std::shared_ptr<EvolutionEngine> engine, logging::Logger logger) {
  return std::make_shared<TurnReviewerImpl>(std::move(observer), std::move(bridge), std::move(trigger),
                                            std::move(engine), std::move(logger));
}

// Like the other setters, this writes without taking mu_, and ReviewTurn reads without it, so
// finish the wiring before the first turn is reviewed.
TurnReviewerImpl& TurnReviewerImpl::WithUsageUpdater(std::shared_ptr<UsageUpdater> updater) {
  usage_ = std::move(updater);
  return *this;
}
TurnReviewerImpl& TurnReviewerImpl::WithTurnCountStore(std::shared_ptr<TurnCountStore> store) {
  counts_store_ = std::move(store);
  return *this;
}
TurnReviewerImpl& TurnReviewerImpl::WithClock(std::shared_ptr<Clock> clock) {
  if (clock) clock_ = std::move(clock);
  return *this;
}
// The group is not owned and must outlive the reviews that use it. With null, runs go to the
// process-wide group.
TurnReviewerImpl& TurnReviewerImpl::WithTasks(TaskGroup* tasks) {
  tasks_ = tasks;
  return *this;
}

int64_t TurnReviewerImpl::GetTurnCount(const std::string& user_id) const {
  std::shared_lock lk(mu_);
  auto it = counts_.find(user_id);
  return it == counts_.end() ? 0 : it->second->load();
}

void TurnReviewerImpl::loadCounts(const Context& ctx) {
  auto loaded = counts_store_->LoadTurnCounts(ctx);
  if (!loaded) {
    logger_.Warn("review: load turn counts failed (fail-open)", {logging::Err(loaded.error())});
    return;
  }
  if (loaded->empty()) return;
  {
    std::unique_lock lk(mu_);
    for (const auto& [user, n] : *loaded) {
      // An existing counter is kept, because counter() may already have handed out its pointer and
      // turns counted through it would be lost.
      if (!user.empty() && !counts_.contains(user)) counts_[user] = std::make_shared<std::atomic<int64_t>>(n);
    }
  }
  logger_.Info("review: turn counts restored from store", {F("users", static_cast<int64_t>(loaded->size()))});
}

std::shared_ptr<std::atomic<int64_t>> TurnReviewerImpl::counter(const std::string& user_id) {
  {
    std::shared_lock lk(mu_);
    if (auto it = counts_.find(user_id); it != counts_.end()) return it->second;
  }
  // Another thread may have added the user between the two locks, so the map is looked up again. A
  // null cell means the entry was just created by this lookup.
  std::unique_lock lk(mu_);
  auto& cell = counts_[user_id];
  if (!cell) cell = std::make_shared<std::atomic<int64_t>>(0);
  return cell;
}

void TurnReviewerImpl::ReviewTurn(const Context& ctx, const ReviewInput& in) {
  // Concurrent first reviews wait here for the one load.
  if (counts_store_) std::call_once(load_once_, [&] { loadCounts(ctx); });

  // fetch_add gives the old value, so a user at 4 gets 5 here. Concurrent turns of one user get
  // different numbers, so only one of them lands on a given multiple of the trigger's threshold.
  const int64_t count = counter(in.user_id)->fetch_add(1) + 1;
  if (counts_store_) {
    if (auto st = counts_store_->SaveTurnCount(ctx, in.user_id, count); !st) {
      logger_.Warn("review: save turn count failed (fail-open)", {F("user_id", in.user_id), logging::Err(st.error())});
    }
  }
  logger_.Debug("review turn", {F("user_id", in.user_id), F("turn_count", count)});

  if (usage_ && !in.skill_id.empty()) {
    if (auto st = usage_->UpdateUsage(ctx, in.skill_id); !st) {
      logger_.Warn("review: update skill usage failed", {F("skill_id", in.skill_id), logging::Err(st.error())});
    }
  }
  // Read once, so the stored behavior and the observation of a turn carry the same time.
  const Time now = clock_->Now();
  if (bridge_) {
    BehaviorRecord rec{.user_id = in.user_id,
                       .session_id = in.session_id,
                       .message = in.message,
                       .response = in.response,
                       .tokens = in.tokens,
                       .duration_ms = in.duration_ms,
                       .timestamp = now,
                       .metadata = {}};
    if (auto st = bridge_->StoreBehavior(ctx, in.user_id, rec); !st) {
      logger_.Warn("review: store behavior failed", {F("user_id", in.user_id), logging::Err(st.error())});
    }
  }
  if (observer_) {
    SortedJson values = SortedJson::object();
    values["session_id"] = in.session_id;
    values["tokens"] = in.tokens;
    values["duration"] = in.duration_ms;
    values["turn_count"] = count;
    auto st = observer_->Report(
        ctx, Observation{.user_id = in.user_id, .action = "chat_turn", .context = std::move(values), .timestamp = now});
    if (!st) logger_.Warn("review: observer report failed", {F("user_id", in.user_id), logging::Err(st.error())});
  }

  // The null checks come first, so no model is asked about a turn when there is no engine to run.
  if (!trigger_ || !engine_ || !trigger_->ShouldEvolve(ctx, in, count)) return;
  logger_.Info("evolution triggered by turn review", {F("user_id", in.user_id), F("turn_count", count)});
  // The run keeps the review's values but not its end: the chat service
  // cancels the review's context as soon as this returns. The group's
  // context (the ordered stop) ends it instead.
  TaskGroup& group = tasks_ ? *tasks_ : ProcessTasks();
  // Everything is captured by value, and this is not captured: the run may start after ReviewTurn
  // has returned, when in is no longer valid.
  auto run = [engine = engine_, logger = logger_, values = ctx, user = in.user_id](const Context& group_ctx) {
    auto r = engine->Evolve(Context::Merge(group_ctx, values));
    if (!r) logger.Warn("review: evolve failed", {F("user_id", user), logging::Err(r.error())});
  };
  if (auto st = group.Go("evolution-review-evolve", std::move(run)); !st) {
    logger_.Warn("review: evolve failed", {F("user_id", in.user_id), logging::Err(st.error())});
  }
}

// parseSemanticVerdict reads only the start of the reply, so the demand that yes or no come first
// must stay in step with it.
std::string semanticTriggerSystemPrompt() {
  return "你是进化引擎的语义筛选器。判断下面这轮用户与助手的对话中，是否出现了「换个人从零还得再踩一遍坑」的可复用方法/"
         "套路/工作流。\n只输出一行：yes 或 no（小写），后面跟一个空格和一句话理由（≤30字）。不要输出其他任何内容。";
}

// Only the beginning counts, and case does not: "YES, reusable" is true and "no 闲聊" is false. A
// reply such as "maybe" is an error, not a no, which ShouldEvolve then treats as a reason to
// evolve.
Result<bool> parseSemanticVerdict(std::string_view content) {
  const std::string trimmed = TrimSpace(content);
  const std::string text = ToLower(trimmed);
  for (const std::string_view yes : {"yes", "true", "是"}) {
    if (HasPrefix(text, yes)) return true;
  }
  for (const std::string_view no : {"no", "false", "否"}) {
    if (HasPrefix(text, no)) return false;
  }
  std::string preview = trimmed;
  if (preview.size() > 80) preview = preview.substr(0, 80) + "…";
  return Fail("semantic trigger: unparseable LLM verdict: " + GoQuote(preview));
}

// The threshold is raised to at least 1 because ShouldEvolve divides by it.
SemanticTrigger::SemanticTrigger(std::shared_ptr<ports::LLMClient> client, int64_t threshold)
    : client_(std::move(client)), threshold_(threshold < 1 ? 1 : threshold) {}

std::shared_ptr<SemanticTrigger> NewSemanticTrigger(std::shared_ptr<ports::LLMClient> client, int64_t threshold) {
  return std::make_shared<SemanticTrigger>(std::move(client), threshold);
}

SemanticTrigger& SemanticTrigger::WithLogger(logging::Logger logger) {
  // A logger without the error level enabled is ignored and the current one stays.
  if (logger.Enabled(logging::Level::kError)) logger_ = std::move(logger);
  return *this;
}

SemanticTrigger& SemanticTrigger::WithClock(std::shared_ptr<Clock> clock) {
  if (clock) clock_ = std::move(clock);
  return *this;
}

// With a threshold of 5, turns 1 to 4 return false without a model call, and turns 5 and 10 are
// judged. A missing client or a judge error returns true, so a broken model leaves plain counting
// in place.
bool SemanticTrigger::ShouldEvolve(const Context& ctx, const ReviewInput& in, int64_t turn_count) {
  if (turn_count <= 0 || turn_count % threshold_ != 0) return false;
  if (!client_) {
    logger_.Warn("semantic trigger: llm unavailable, degraded to threshold behavior", {F("turn_count", turn_count)});
    return true;
  }
  auto [judge_ctx, cancel] = WithClockTimeout(ctx, clock_, kSemanticJudgeTimeout);
  CancelGuard guard(cancel);
  auto worth = judge(judge_ctx, &in);
  if (!worth) {
    logger_.Warn("semantic trigger: judge failed, fail-open to threshold behavior",
                 {F("turn_count", turn_count), logging::Err(worth.error())});
    return true;
  }
  logger_.Info("semantic trigger: judge done", {F("turn_count", turn_count), F("worth", *worth)});
  return *worth;
}

Result<bool> SemanticTrigger::judge(const Context& ctx, const ReviewInput* in) {
  if (!in) return Fail("semantic trigger: nil review input");
  if (!client_) return Fail("semantic trigger: llm unavailable");
  ports::LLMRequest req;
  req.messages = std::vector<ports::LLMMessage>{
      {.role = "system", .content = semanticTriggerSystemPrompt()},
      {.role = "user",
       .content = fmt::format("用户输入：{}\n\n助手回复：{}", clipBytes(in->message, kSemanticJudgeMaxBytes),
                              clipBytes(in->response, kSemanticJudgeMaxBytes))},
  };
  req.temperature = 0.2;
  req.max_tokens = 100;
  auto resp = client_->Complete(evolutionCallContext(ctx), req);
  if (!resp) return Fail(Wrap(resp.error(), "semantic trigger: LLM call failed"));
  // Blank replies are caught here so that they get their own message instead of an unparseable
  // verdict with an empty preview.
  if (TrimSpace(resp->content).empty()) return Fail("semantic trigger: empty LLM response");
  return parseSemanticVerdict(resp->content);
}

}  // namespace tovarin::evolution
