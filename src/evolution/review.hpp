// After every finished chat turn: count the user's turns (kept across
// restarts), record skill use and the turn's observation, and on every
// threshold turn ask a model whether the turn held a reusable method; if so,
// start an evolution run in the background.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "evolution/engine.hpp"
#include "evolution/observer.hpp"
#include "evolution/skills.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::evolution {

// One finished turn, as the chat service describes it.
struct ReviewInput {
  std::string user_id;
  std::string tenant_id;
  std::string message;   // the user's message
  std::string response;  // the assistant's final answer
  int64_t tokens = 0;
  int64_t duration_ms = 0;
  std::string session_id;  // the conversation id
  std::string skill_id;    // the skill the turn used, if any
};

class TurnReviewer {
 public:
  virtual ~TurnReviewer() = default;
  virtual void ReviewTurn(const Context& ctx, const ReviewInput& in) = 0;
};

class EvolveTrigger {
 public:
  virtual ~EvolveTrigger() = default;
  virtual bool ShouldEvolve(const Context& ctx, const ReviewInput& in, int64_t turn_count) = 0;
};

struct BehaviorRecord {
  static constexpr std::string_view kRecordName = "BehaviorRecord";
  std::string user_id;
  std::string session_id;
  std::string message;
  std::string response;
  int64_t tokens = 0;
  int64_t duration_ms = 0;
  Time timestamp;
  SortedJson metadata;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("UserID", "user_id", r.user_id);
    v("SessionID", "session_id", r.session_id);
    v("Message", "message", r.message);
    v("Response", "response", r.response);
    v("Tokens", "tokens", r.tokens);
    v("Duration", "duration_ms", r.duration_ms);
    v("Timestamp", "timestamp", r.timestamp);
    v("Metadata", "metadata,omitempty", r.metadata);
  }
};

// Stores a turn's behaviour record in memory; none is wired today.
class MemoryBridge {
 public:
  virtual ~MemoryBridge() = default;
  virtual Status StoreBehavior(const Context& ctx, const std::string& user_id, const BehaviorRecord& record) = 0;
};

class TurnReviewerImpl final : public TurnReviewer {
 public:
  // A discarding logger is the default; every collaborator is optional.
  TurnReviewerImpl(std::shared_ptr<Observer> observer, std::shared_ptr<MemoryBridge> bridge,
                   std::shared_ptr<EvolveTrigger> trigger, std::shared_ptr<EvolutionEngine> engine,
                   logging::Logger logger);

  TurnReviewerImpl& WithUsageUpdater(std::shared_ptr<UsageUpdater> updater);
  TurnReviewerImpl& WithTurnCountStore(std::shared_ptr<TurnCountStore> store);
  // The clock of the times recorded (observations, behaviour records).
  TurnReviewerImpl& WithClock(std::shared_ptr<Clock> clock);
  // The group the evolution runs started by a review join (the process
  // group by default), so that the ordered stop cancels and joins them.
  TurnReviewerImpl& WithTasks(TaskGroup* tasks);

  // Never fails and never blocks on the evolution run it may start; every
  // collaborator failure is a warning and the review goes on.
  void ReviewTurn(const Context& ctx, const ReviewInput& in) override;
  // The user's count so far (0 for a user not seen).
  int64_t GetTurnCount(const std::string& user_id) const;

 private:
  void loadCounts(const Context& ctx);
  std::shared_ptr<std::atomic<int64_t>> counter(const std::string& user_id);

  mutable std::shared_mutex mu_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<MemoryBridge> bridge_;
  std::shared_ptr<EvolveTrigger> trigger_;
  std::shared_ptr<EvolutionEngine> engine_;
  std::shared_ptr<UsageUpdater> usage_;
  std::shared_ptr<TurnCountStore> counts_store_;
  std::once_flag load_once_;
  logging::Logger logger_;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>> counts_;
  std::shared_ptr<Clock> clock_ = SystemClock();
  TaskGroup* tasks_ = nullptr;
};

std::shared_ptr<TurnReviewerImpl> NewTurnReviewer(std::shared_ptr<Observer> observer,
                                                  std::shared_ptr<MemoryBridge> bridge,
                                                  std::shared_ptr<EvolveTrigger> trigger,
                                                  std::shared_ptr<EvolutionEngine> engine, logging::Logger logger);

// How long the trigger waits for the model's verdict.
inline constexpr Duration kSemanticJudgeTimeout = std::chrono::seconds(15);
// Texts longer than this many bytes reach the model cut, with "…" after.
inline constexpr size_t kSemanticJudgeMaxBytes = 2000;

// The trigger's two messages.
std::string semanticTriggerSystemPrompt();

// Reads the model's verdict from the beginning of its answer: yes/true/是,
// or no/false/否 (after trimming, case folded); anything else is an error.
Result<bool> parseSemanticVerdict(std::string_view content);

class SemanticTrigger final : public EvolveTrigger {
 public:
  // A threshold below 1 counts as 1.
  SemanticTrigger(std::shared_ptr<ports::LLMClient> client, int64_t threshold);

  // Replaces the logger only when one is given.
  SemanticTrigger& WithLogger(logging::Logger logger);
  // The clock of the judge's time limit.
  SemanticTrigger& WithClock(std::shared_ptr<Clock> clock);

  // Only on every threshold-th turn; then the model's verdict, or yes when
  // the model is absent, fails, times out or answers something unreadable.
  bool ShouldEvolve(const Context& ctx, const ReviewInput& in, int64_t turn_count) override;

  // One short model call: is this turn worth an evolution?
  Result<bool> judge(const Context& ctx, const ReviewInput* in);

 private:
  std::shared_ptr<ports::LLMClient> client_;
  int64_t threshold_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_ = SystemClock();
};

std::shared_ptr<SemanticTrigger> NewSemanticTrigger(std::shared_ptr<ports::LLMClient> client, int64_t threshold);

}  // namespace tovarin::evolution
