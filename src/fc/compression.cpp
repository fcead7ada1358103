/*
 * Keeps a running conversation within its token budget by several independent means: triggers that
 * call the model-backed compactor, plain cutting of old tool output, folding of early rounds into
 * one message, and removal of a failed last turn. The InPlace functions do the work and tell
 * whether the list changed; their namesakes copy the list first, and the Strat forms let a chat
 * strategy switch a step off. The compactor is reached only through TryCompact, whose callers must
 * have checked the configuration. ContextGuard and tokenBudgetWarning change no messages and only
 * judge token counts.
 */
#include "fc/compression.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/re.hpp"
#include "common/text.hpp"

namespace tovarin::fc {
namespace {

// Kept in lower case, because isOverflowError lowers the message before searching it.
constexpr std::array<std::string_view, 9> kOverflowPatterns = {
    "context_length_exceeded", "prompt has tokens but configured", "range of input length", "too many tokens",
    "token limit exceeded",    "maximum context length",           "prompt is too long",    "reduce the length",
    "input is too long"};

// Matched first: a throttled call is no overflow, whatever else it says.
const std::vector<Regex>& NonOverflowPatterns() {
  // Built once, on first use. The optional character lets the first pattern match "rate limit",
  // "rate_limit" and "ratelimit".
  static const std::vector<Regex> patterns = {Regex("rate.?limit"), Regex("too many requests"), Regex("throttling")};
  return patterns;
}

int64_t BudgetOrDefault(int64_t budget) { return budget > 0 ? budget : defaultMaxTokensBudget; }

int64_t Share(double ratio, int64_t budget) { return static_cast<int64_t>(ratio * static_cast<double>(budget)); }

// A compaction counts only when it compacted without error.
std::optional<CompactOutput> TryCompact(const Context& ctx, const FCLoopConfig& config,
                                        const std::vector<FCMessage>& messages) {
  // Dereferences the compactor unchecked. The caller's list is only read here, so a failed or
  // declined compaction leaves it as it was.
  CompactOutput out = config.compactor->Compact(ctx, messages, "", config.context_limit);
  if (!out.err.ok() || !out.result.compacted) return std::nullopt;
  return out;
}

}  // namespace

int64_t estimateTokens(std::string_view text) {
  const RuneMix mix = countRuneMix(text);
  // Both divisions round down separately: three CJK characters and six others give 1 + 1 = 2. This
  // is a coarser scale than the compactor's own estimate, so the two figures must not be compared
  // with each other.
  return mix.cjk / 2 + mix.other / 4;
}


CompactTrigger checkAndCompact(const Context& ctx, const FCLoopConfig* config, const std::vector<FCMessage>& messages,
                               int64_t round, Clock* clock) {
  CompactTrigger out;
  out.messages = messages;
  out.result = checkAndCompactInPlace(ctx, config, out.messages, round, clock);
  return out;
}

std::optional<CompactionResult> checkAndCompactInPlace(const Context& ctx, const FCLoopConfig* config,
                                                       std::vector<FCMessage>& messages, int64_t round, Clock* clock) {
  // An empty optional means that no trigger was looked at; an empty report, returned at the end,
  // means that none of them compacted.
  if (config == nullptr || !config->compactor || round < minCompactionRounds || config->context_limit <= 0) {
    return std::nullopt;
  }
  auto take = [&messages](CompactOutput&& done) {
    messages = std::move(done.messages);
    return std::optional<CompactionResult>(std::move(done.result));
  };

  // This trigger ignores the strategy, so it works even where summaries are switched off. A
  // trigger whose attempt fails falls through to the next, so one call can try the compactor up to
  // three times.
  if (round > globalSafetyNetMinRounds && estimateMessagesTokens(messages, estimateTokens) > globalSafetyNetTokens) {
    if (auto done = TryCompact(ctx, *config, messages)) return take(std::move(*done));
  }
  const auto& strategy = config->chat_strategy;
  if (strategy && strategy->IdleCompactMinutes > 0 && !config->last_message_time.IsZero()) {
    const Time now = clock != nullptr ? clock->Now() : SystemClock()->Now();
    // Fractions of a minute count: with a setting of 30, an idle time of 30 minutes and 30 seconds
    // compacts, exactly 30 minutes does not.
    const double idle_minutes =
        std::chrono::duration<double, std::ratio<60>>(now.Sub(config->last_message_time)).count();
    if (idle_minutes > static_cast<double>(strategy->IdleCompactMinutes)) {
      if (auto done = TryCompact(ctx, *config, messages)) return take(std::move(*done));
    }
  }
  // Without a strategy the ordinary trigger is on.
  if (!strategy || strategy->LLMSummarizeEnabled) {
    if (auto done = TryCompact(ctx, *config, messages)) return take(std::move(*done));
  }
  return CompactionResult{};
}

// Skips the round minimum and the strategy, but Compact still applies its own threshold, so a list
// below it comes back unchanged with an empty report.
std::pair<std::vector<FCMessage>, CompactionResult> forceCompact(const Context& ctx, const FCLoopConfig* config,
                                                                 const std::vector<FCMessage>& messages) {
  if (config != nullptr && config->compactor && config->context_limit > 0) {
    if (auto done = TryCompact(ctx, *config, messages)) return {std::move(done->messages), std::move(done->result)};
  }
  return {messages, CompactionResult{}};
}

bool isOverflowError(const Error& err) {
  if (err.ok()) return false;
  const std::string lower = ToLower(err.message());
  // The order decides mixed messages: "rate limit: too many tokens" is answered with false here,
  // before the overflow patterns are searched.
  for (const auto& re : NonOverflowPatterns()) {
    if (re.Match(lower)) return false;
  }
  for (auto p : kOverflowPatterns) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::vector<FCMessage> compressHistory(const std::vector<FCMessage>& messages, int64_t used, int64_t budget) {
  std::vector<FCMessage> out = messages;
  compressHistoryInPlace(out, used, budget);
  return out;
}

bool compressHistoryInPlace(std::vector<FCMessage>& messages, int64_t used, int64_t budget) {
  budget = BudgetOrDefault(budget);
  if (used <= Share(0.6, budget)) return false;
  // The most recent tool result stays whole. The list's size stands for "none found" and matches
  // no index in the loop below.
  size_t last_tool = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "tool") {
      last_tool = i;
      break;
    }
  }
  bool changed = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    FCMessage& m = messages[i];
    if (i == last_tool || m.role != "tool" || m.content.size() <= compressedToolOutputLen) continue;
    // A result cut in an earlier round cuts to itself again.
    std::string cut = CutBytes(m.content, compressedToolOutputLen) + "...[compressed]";
    // Without this test a list that was already cut would be reported as changed each time.
    if (cut == m.content) continue;
    m.content = std::move(cut);
    changed = true;
  }
  return changed;
}

std::vector<FCMessage> compressHistoryStrat(const std::vector<FCMessage>& messages, int64_t used, int64_t budget,
                                            const std::optional<strategy::ChatStrategy>& strategy) {
  // Without a strategy the step runs; only an explicit "off" skips it.
  if (strategy && !strategy->ToolOutputTruncateEnabled) return messages;
  return compressHistory(messages, used, budget);
}

std::vector<FCMessage> summarizeEarlyRounds(const std::vector<FCMessage>& messages, int64_t used, int64_t budget) {
  std::vector<FCMessage> out = messages;
  summarizeEarlyRoundsInPlace(out, used, budget);
  return out;
}

bool summarizeEarlyRoundsInPlace(std::vector<FCMessage>& messages, int64_t used, int64_t budget) {
  budget = BudgetOrDefault(budget);
  if (used <= Share(0.55, budget)) return false;
  size_t s = 0;
  while (s < messages.size() && messages[s].role == "system") ++s;
  // A round counts as two messages. With s = 1 and two rounds the window would be [1, 5),
  // shortened when the list ends earlier.
  size_t end = std::min(messages.size(), s + earlySummaryRounds * 2);
  if (end <= s) return false;
  for (size_t i = s; i < end; ++i) {
    // A summary still inside the window means that the early rounds were folded before, so it is
    // not folded again.
    if (HasPrefix(messages[i].content, "[summary]")) return false;
  }
  // The results of calls made inside the window go with it.
  end = detail::extendOverAnsweringResults(messages, s, end, messages.size());
  std::string joined;
  for (size_t i = s; i < end; ++i) {
    joined += messages[i].content;
    joined += '\n';
  }
  FCMessage summary;
  summary.role = "assistant";
  summary.content = "[summary] " + CutBytes(joined, earlySummaryMaxLen);
  // The joined text is complete by now, so the first slot can be overwritten. A window [1, 5) then
  // loses slots 2 to 4, and the list shrinks by three.
  messages[s] = std::move(summary);
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(s) + 1,
                 messages.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

std::vector<FCMessage> summarizeEarlyRoundsStrat(const std::vector<FCMessage>& messages, int64_t used, int64_t budget,
                                                 const std::optional<strategy::ChatStrategy>& strategy) {
  if (strategy && !strategy->LLMSummarizeEnabled) return messages;
  return summarizeEarlyRounds(messages, used, budget);
}

std::string tokenBudgetWarning(int64_t total, int64_t budget) {
  budget = BudgetOrDefault(budget);
  // For 900 of 1000 the text reports 90.0% against the 80% threshold; up to and including 800 the
  // answer is empty.
  if (total <= Share(0.8, budget)) return "";
  return fmt::format("token budget exceeded: {} / {} ({:.1f}% > {:.0f}% threshold), force truncating", total, budget,
                     static_cast<double>(total) / static_cast<double>(budget) * 100, 80.0);
}

std::vector<FCMessage> filterStaleErrors(const std::vector<FCMessage>& messages, size_t history_end) {
  std::vector<FCMessage> out = messages;
  filterStaleErrorsInPlace(out, history_end);
  return out;
}

// Looks only at the last assistant message before history_end. If it reports an error, everything
// after the user message preceding it goes, up to history_end. With system, user, answer, user,
// "[error]" and history_end 5, only index 4 is removed and the question stays. Messages from
// history_end on are kept but move forward, so the caller's index no longer marks the boundary
// after a removal.
bool filterStaleErrorsInPlace(std::vector<FCMessage>& messages, size_t history_end) {
  history_end = std::min(history_end, messages.size());
  size_t lead = 0;
  while (lead < history_end && messages[lead].role == "system") ++lead;
  size_t stale = history_end;
  for (size_t i = history_end; i-- > lead;) {
    if (messages[i].role == "assistant") {
      stale = i;
      break;
    }
  }
  if (stale == history_end) return false;
  const std::string lower = ToLower(messages[stale].content);
  if (lower.find("[error]") == std::string::npos && lower.find("aborted") == std::string::npos) return false;
  // Without a user message before the failed answer, only the leading system messages of the
  // history remain.
  size_t keep = lead;  // keep [0, keep) of the history
  for (size_t i = stale; i-- > lead;) {
    if (messages[i].role == "user") {
      keep = i + 1;
      break;
    }
  }
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(keep),
                 messages.begin() + static_cast<std::ptrdiff_t>(history_end));
  return keep != history_end;
}

std::string ContextGuard::Check(int64_t current_tokens) {
  if (max_context_size <= 0) return "";
  const double ratio = static_cast<double>(current_tokens) / static_cast<double>(max_context_size);
  // Tested before the warning and on each call, so "stop" repeats while "warn" is given once.
  // Reaching "stop" directly does not use up the warning.
  if (ratio >= stop_threshold) return "stop";
  if (ratio >= warn_threshold && !has_warned_) {
    has_warned_ = true;
    return "warn";
  }
  return "";
}

std::string ContextGuard::WarnMessage(int64_t current_tokens) const {
  if (max_context_size <= 0) return "";
  return fmt::format("⚠️ 当前上下文使用已达 {:.0f}%，请在 1-2 轮内完成任务总结。",
                     static_cast<double>(current_tokens) / static_cast<double>(max_context_size) * 100);
}

ContextGuard NewContextGuard(int64_t context_limit) {
  ContextGuard g;
  // A limit of zero or less switches the guard off: both methods then return an empty string.
  g.max_context_size = context_limit;
  return g;
}

}  // namespace tovarin::fc
