// Keeps a long message list inside the model's context window by replacing
// its oldest part with a short, model-written summary. The first summary of
// a run is made from the old messages alone; each later one merges the
// previous summary with the newly compacted messages, so one run carries one
// growing summary. The compactor never decides by itself when to run: the
// loop's triggers call Compact with the run's context limit.
//
// A compactor holds per-run state (the previous summary) and no lock: a
// configured compactor shared by concurrent runs is copied for each run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::fc {

// The report of one Compact call.
struct CompactionResult {
  bool compacted = false;  // the returned list differs from the input
  int64_t messages_before = 0;
  int64_t messages_after = 0;
  std::string summary;  // empty for the fallback
  int64_t tokens_saved = 0;
  // "<role>-<position in the input>" of every summarised message.
  std::vector<std::string> from_message_keys;
};

enum CompactionLevel : int { CompactionLevelLight = 0, CompactionLevelMedium = 1, CompactionLevelDeep = 2 };

// The level for an overshoot of the threshold and the share of the
// compactable region it summarises (0.2, 0.5 or 0.8).
struct CompactionLevelShare {
  CompactionLevel level = CompactionLevelMedium;
  double share = 0.5;
};
CompactionLevelShare ComputeCompactionLevel(int64_t current_tokens, int64_t threshold);

// The system prompt of a first summary and of a merge.
std::string_view DefaultSummaryPrompt();
std::string_view MergeSummaryPrompt();

// What Compact gives back: the list to use, the report, and the summary
// failure (with the list unchanged) when there was one.
struct CompactOutput {
  std::vector<FCMessage> messages;
  CompactionResult result;
  Error err;
};

class ContextCompactor {
 public:
  // Configuration; a value of zero or less (or empty) takes its default.
  double tokens_per_char = 0;   // per CJK character; others cost a third; 1.5
  int64_t reserve_tokens = 0;   // kept free for the answer; 4096
  int64_t min_keep_rounds = 0;  // the last N+1 assistant messages and what follows stay; 3
  std::string summary_model;    // the model that writes summaries
  std::function<std::string(const Context&)> summary_model_fn;  // when set, asked at each summary instead
  std::string summary_prompt;                  // the first summary's system prompt; DefaultSummaryPrompt() when empty
  std::shared_ptr<FCStreamCaller> summarizer;  // none: every summary fails
  bool fallback_to_truncate = false;           // on a failed summary, drop the oldest messages instead
  std::shared_ptr<Clock> clock;                // the pause between two attempts; the system clock when null

  // Per-run state: the last successful summary of this run.
  std::string previous_summary;
  int64_t previous_summary_tokens = 0;

  // Compacts when the estimate of messages reaches 65 % of the limit less
  // the reserve. The system prompt is not counted. Only previous_summary and
  // previous_summary_tokens of this object change.
  CompactOutput Compact(const Context& ctx, const std::vector<FCMessage>& messages, const std::string& system_prompt,
                        int64_t context_limit);
  // Clears the per-run state.
  void Reset();

  // Estimated tokens: tokens_per_char per CJK character, a third of it for
  // any other character.
  int64_t estimateTokens(std::string_view text) const;
  // Contents, roles, answered call ids and each call's id, name and arguments.
  int64_t estimateMessagesTokens(const std::vector<FCMessage>& messages) const;
  // The index from which messages are kept: the (min_keep_rounds+1)-th
  // assistant message from the end, when at least two assistant messages
  // precede it.
  std::pair<size_t, bool> findCutPoint(const std::vector<FCMessage>& messages) const;
  // Drops the oldest non-system messages before the cut (an assistant
  // message with the tool results that answer it) until the list fits limit.
  std::pair<std::vector<FCMessage>, CompactionResult> compactFallback(const std::vector<FCMessage>& messages,
                                                                      int64_t limit) const;

  // A merge summary's input budget in tokens, and the limit of one summary
  // attempt.
  static constexpr int64_t kSummaryMaxInputTokens = 4000;
  static constexpr Duration kSummarizeTimeout = std::chrono::seconds(10);

 private:
  ContextCompactor normalize() const;
  Result<std::string> summarizeWithRetry(const Context& ctx, const std::vector<FCMessage>& messages) const;
  Result<std::string> summarize(const Context& ctx, const std::vector<FCMessage>& messages) const;
  Result<std::string> summaryModel(const Context& ctx) const;
  Result<std::string> summarizeFresh(const Context& ctx, const std::string& text) const;
  Result<std::string> summarizeWithPrevious(const Context& ctx, const std::string& previous,
                                            const std::string& text) const;
  Result<std::string> callSummarizer(const Context& ctx, std::string_view route, std::string_view system_prompt,
                                     std::string user_text, std::string_view error_prefix) const;
};

// Compact and Reset through a handle that may be null (no compactor: the
// input comes back unchanged with an empty report).
CompactOutput Compact(ContextCompactor* compactor, const Context& ctx, const std::vector<FCMessage>& messages,
                      const std::string& system_prompt, int64_t context_limit);
void Reset(ContextCompactor* compactor);

// The longest head ("first") or tail ("last") of text whose estimate fits
// budget (tokens_per_char of 0 or less counts as 1.5).
std::string truncateTokenBudget(std::string_view text, int64_t budget, double tokens_per_char, std::string_view mode);

// Whether a code point counts as CJK for the estimates.
bool isCJK(char32_t r);
// The code points of text that are CJK and those that are not (a stray byte
// counts as one other), the two figures the token estimates weigh.
struct RuneMix {
  int64_t cjk = 0;
  int64_t other = 0;
};
RuneMix countRuneMix(std::string_view text);

// The summariser's input: each message with content as "[role] content\n",
// until 8000 bytes are reached, then cut to 8000 characters.
std::string formatMessagesForSummary(const std::vector<FCMessage>& messages);
// Replaces bearer tokens, provider secret keys, api-key and password
// assignments with "[REDACTED]".
std::string sanitizeForCompaction(std::string_view text);

}  // namespace tovarin::fc

namespace tovarin::fc::detail {
// The end of a share [begin, end) of messages (end <= limit), moved forward
// so that every tool message before limit that answers a call made inside
// the share is inside it too: a result never outlives its calling message.
size_t extendOverAnsweringResults(const std::vector<FCMessage>& messages, size_t begin, size_t end, size_t limit);
}  // namespace tovarin::fc::detail
