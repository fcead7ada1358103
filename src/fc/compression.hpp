// The rule-based context keeping that lives beside the compactor: when the
// compactor may run (at the start of a round, and once after a context
// overflow), how an overflow error is recognised, two compressions that need
// no model, the token-budget warning, the cut of a failed exchange at the
// end of the caller's history, and the guard that warns the model at 85 %
// and stops the run at 95 % of the context window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/compactor.hpp"
#include "fc/loop_config.hpp"
#include "fc/records.hpp"
#include "foundation/strategy/strategy.hpp"

namespace tovarin::fc {

inline constexpr int64_t defaultMaxTokensBudget = 256000;
inline constexpr size_t compressedToolOutputLen = 200;  // bytes
inline constexpr size_t earlySummaryRounds = 3;         // rounds, two messages each
inline constexpr size_t earlySummaryMaxLen = 500;       // bytes
inline constexpr int64_t minCompactionRounds = 2;
inline constexpr int64_t globalSafetyNetMinRounds = 10;
inline constexpr int64_t globalSafetyNetTokens = 50000;

// The cheap estimate of the safety net: half a token per CJK character, a
// quarter per other character (each quotient rounded down).
int64_t estimateTokens(std::string_view text);

struct CompactTrigger {
  std::vector<FCMessage> messages;
  std::optional<CompactionResult> result;  // none when no trigger could apply
};

// At the start of a round (from round 2, with a compactor and a context
// limit): the safety net (after round 10, above 50000 cheap tokens), the idle
// trigger (longer than the strategy's idle minutes since the last message)
// and the summary trigger (no strategy, or summarising on) each call the
// compactor until one compacts. Compaction errors are not passed on.
// clock: the idle trigger's now (the system clock when null).
CompactTrigger checkAndCompact(const Context& ctx, const FCLoopConfig* config, const std::vector<FCMessage>& messages,
                               int64_t round, Clock* clock = nullptr);
// The same on the caller's list, which is replaced only when a trigger
// compacted: the report (none when no trigger could apply).
std::optional<CompactionResult> checkAndCompactInPlace(const Context& ctx, const FCLoopConfig* config,
                                                       std::vector<FCMessage>& messages, int64_t round,
                                                       Clock* clock = nullptr);

// After a context-overflow error: one compaction when it applies, else the
// list unchanged with an empty report.
std::pair<std::vector<FCMessage>, CompactionResult> forceCompact(const Context& ctx, const FCLoopConfig* config,
                                                                 const std::vector<FCMessage>& messages);

// Whether a model service's error says the context was too long. Rate
// limiting wins over length wording.
bool isOverflowError(const Error& err);

// Above 60 % of the budget (0 or less: 256000): every tool result but the
// last is cut to 200 bytes and "...[compressed]". The given list is never
// changed.
std::vector<FCMessage> compressHistory(const std::vector<FCMessage>& messages, int64_t used, int64_t budget);
// The same on the list itself; true when a result was cut.
bool compressHistoryInPlace(std::vector<FCMessage>& messages, int64_t used, int64_t budget);
// The same unless a strategy is given with tool-output truncation off.
std::vector<FCMessage> compressHistoryStrat(const std::vector<FCMessage>& messages, int64_t used, int64_t budget,
                                            const std::optional<strategy::ChatStrategy>& strategy);

// Above 55 % of the budget: the first three rounds after the leading system
// messages (with the results answering calls made in them) become one
// assistant message "[summary] " + their first 500 bytes.
std::vector<FCMessage> summarizeEarlyRounds(const std::vector<FCMessage>& messages, int64_t used, int64_t budget);
// The same on the list itself; true when the rounds were summarised.
bool summarizeEarlyRoundsInPlace(std::vector<FCMessage>& messages, int64_t used, int64_t budget);
// The same unless a strategy is given with summarising off.
std::vector<FCMessage> summarizeEarlyRoundsStrat(const std::vector<FCMessage>& messages, int64_t used, int64_t budget,
                                                 const std::optional<strategy::ChatStrategy>& strategy);

// "" up to 80 % of the budget; above it the warning that ends the run.
std::string tokenBudgetWarning(int64_t total, int64_t budget);

// Cuts a failed exchange off the end of the caller's history: when the last
// assistant message among messages[0, history_end) says "[error]" or
// "aborted" (any case), the messages after the user message before it, up
// to history_end, go (with no such user message, everything of the history
// after the leading system messages goes). The leading system messages and
// everything from history_end on (the run's own user message and what the
// run appended) always stay.
std::vector<FCMessage> filterStaleErrors(const std::vector<FCMessage>& messages, size_t history_end);
// The same on the list itself; true when messages were cut.
bool filterStaleErrorsInPlace(std::vector<FCMessage>& messages, size_t history_end);

// Warns the model once at WarnThreshold of the window and stops the run on
// every check at StopThreshold. One guard per run.
class ContextGuard {
 public:
  double warn_threshold = 0.85;
  double stop_threshold = 0.95;
  int64_t max_context_size = 0;  // 0 or less: the guard is off

  // "stop", "warn" (once) or "".
  std::string Check(int64_t current_tokens);
  // "⚠️ 当前上下文使用已达 86%，请在 1-2 轮内完成任务总结。"
  std::string WarnMessage(int64_t current_tokens) const;

 private:
  bool has_warned_ = false;
};

ContextGuard NewContextGuard(int64_t context_limit);

}  // namespace tovarin::fc
