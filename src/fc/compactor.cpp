/*
 * Shortens a conversation that nears its context limit by replacing its oldest part with a
 * model-written summary. Compact estimates tokens, finds a cut that protects recent rounds, takes
 * a share of what lies before it, and sends that through formatting, redaction and the summarizer,
 * with one retry. If both attempts fail, it either returns the error or drops old messages
 * instead. The last summary stays in the object: while it is set, the next compaction merges it
 * with the new text, and Reset ends that chain. Tool calls and the results answering them are
 * handled together when a share is chosen or messages are dropped.
 */
#include "fc/compactor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/re.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

// Price of one CJK character; other characters cost a third, so 0.5 by default.
constexpr double kDefaultTokensPerChar = 1.5;
constexpr int64_t kDefaultReserveTokens = 4096;
constexpr int64_t kDefaultMinKeepRounds = 3;
// Applied to the limit after the reserve is taken off: a limit of 14096 leaves 10000, and
// compaction starts at 6500 tokens.
constexpr double kCompactTriggerRatio = 0.65;
constexpr size_t kSummaryInputMaxBytes = 8000;
// The byte limit stops adding messages, the character limit trims the finished text. They differ
// for CJK text, where a character usually takes three bytes in UTF-8.
constexpr size_t kSummaryInputMaxChars = 8000;
constexpr size_t kSummaryMaxChars = 800;
constexpr Duration kRetryPause = std::chrono::seconds(1);

constexpr std::string_view kSummaryMessageFormat = "[对话历史摘要]\n{}";
constexpr std::string_view kExpandNote =
    "\n\n（注：这些消息的原始内容已被压缩，若不确信摘要正确可用 expand 工具查看原文。）";

// The six-section template both prompts ask for, with its format paragraph
// and requirements.
#define TOVARIN_COMPACT_TEMPLATE                                                                \
  "[ACTIVE_TASK]\n"                                                                             \
  "task=<当前正在做的任务简述>\n"                                                     \
  "\n"                                                                                          \
  "[GOAL]\n"                                                                                    \
  "goal=<整体目标简述>\n"                                                                 \
  "\n"                                                                                          \
  "[COMPLETED_ACTIONS]\n"                                                                       \
  "1=<操作1> | result=<结果>\n"                                                             \
  "2=<操作2> | result=<结果>\n"                                                             \
  "\n"                                                                                          \
  "[RESOLVED_QUESTIONS]\n"                                                                      \
  "1=<问题1> | answer=<答案>\n"                                                             \
  "\n"                                                                                          \
  "[PENDING_ASKS]\n"                                                                            \
  "1=<待处理项1>\n"                                                                         \
  "\n"                                                                                          \
  "[CRITICAL_CONTEXT]\n"                                                                        \
  "1=<关键实体1> | type=<文件名/函数名/参数/数字>\n"                              \
  "\n"                                                                                          \
  "格式说明：每个分区都使用 key=val 行，同一行内的多个条目用 \" | \" "  \
  "分隔；没有内容的分区输出 <none>。\n"                                            \
  "\n"                                                                                          \
  "要求：\n"                                                                                 \
  "1. 只使用给定的内容，不要添加或推测任何信息；\n"                        \
  "2. 保留所有关键实体名称（文件名、函数名、参数、数字），并放入 " \
  "[CRITICAL_CONTEXT]；\n"                                                                     \
  "3. 每个分区最多 2-3 行，没有内容的分区输出 <none>；\n"                     \
  "4. 条目从 1 开始连续编号；\n"                                                      \
  "5. 只输出模板内容，不要任何解释。\n"

constexpr std::string_view kDefaultSummaryPrompt =
    "你是一个对话压缩助手。请将下面的历史对话压缩为一份结构化摘要，严格按照以下模板输出：\n"
    "\n" TOVARIN_COMPACT_TEMPLATE
    "\n"
    "历史对话：";

constexpr std::string_view kMergeSummaryPrompt =
    "你是一个对话压缩助手。请将用户消息中 <existing_summary>（已有摘要）与 <new_messages>"
    "（新消息）两部分合并为一份结构化摘要，严格按照以下模板输出：\n"
    "\n" TOVARIN_COMPACT_TEMPLATE;

#undef TOVARIN_COMPACT_TEMPLATE

// Both texts are passed as format arguments, so braces inside them are copied and not read as
// placeholders.
constexpr std::string_view kMergeUserFormat =
    "<existing_summary>\nSystem: {}\n</existing_summary>\n\n<new_messages>\n{}\n</new_messages>\n\n"
    "请将上述信息合并为一份简洁的对话摘要。保留关键决策和未完成任务。";

// Compiled once, on first use, and shared by all later calls.
const std::vector<Regex>& SensitivePatterns() {
  static const std::vector<Regex> patterns = {
      Regex(R"((?i)Bearer\s+[A-Za-z0-9\-._~+/]+=*)"),
      Regex(R"((?i)sk-[A-Za-z0-9]{20,})"),
      Regex(R"((?i)api[_-]?key\s*[=:]\s*['"]?[A-Za-z0-9\-_]{16,}['"]?)"),
      Regex(R"((?i)password\s*[=:]\s*['"]?[^\s'"]{3,}['"]?)"),
  };
  return patterns;
}

// The calls an assistant message makes, whichever list holds them.
void CollectCallIDs(const FCMessage& m, std::set<std::string>& ids) {
  if (m.role != "assistant") return;
  // Calls may sit in any of three lists. Skipping one would let a result be parted from its call.
  for (const auto* calls : {&m.tool_calls, &m.invalid_tool_calls, &m.additional_tool_calls}) {
    for (const auto& c : *calls) {
      if (!c.id.empty()) ids.insert(c.id);
    }
  }
}

// A result without an id answers nothing, so it is never pulled along with a call.
bool Answers(const FCMessage& m, const std::set<std::string>& ids) {
  return m.role == "tool" && !m.tool_call_id.empty() && ids.count(m.tool_call_id) > 0;
}

// Each character's cost: tokens_per_char for CJK, a third of it otherwise.
double CharCost(char32_t r, double tokens_per_char) { return isCJK(r) ? tokens_per_char : tokens_per_char / 3; }

}  // namespace

// ---- free helpers -------------------------------------------------------------------

std::string_view DefaultSummaryPrompt() { return kDefaultSummaryPrompt; }
std::string_view MergeSummaryPrompt() { return kMergeSummaryPrompt; }

// Covers Han ideographs with Extension A and the compatibility block, Hiragana, Katakana and
// Hangul syllables. CJK punctuation such as U+3002 lies outside these ranges and is priced as
// other text.
bool isCJK(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x3040 && r <= 0x309F) || (r >= 0x30A0 && r <= 0x30FF) || (r >= 0xAC00 && r <= 0xD7AF);
}

// Grades the excess over the threshold and returns the share of old messages to summarise. With a
// threshold of 1000, 1200 tokens give 0.2, 1500 give 0.5 and 2000 give 0.8. A threshold of zero or
// less takes the middle level, which also avoids dividing by zero.
CompactionLevelShare ComputeCompactionLevel(int64_t current_tokens, int64_t threshold) {
  if (threshold <= 0) return {CompactionLevelMedium, 0.5};
  const double over = static_cast<double>(current_tokens - threshold) / static_cast<double>(threshold);
  if (over <= 0.3) return {CompactionLevelLight, 0.2};
  if (over <= 0.8) return {CompactionLevelMedium, 0.5};
  return {CompactionLevelDeep, 0.8};
}

// Keeps as many whole characters as the budget pays for, from the end in mode "last" and from the
// start in any other mode. At 1.5 a budget of 10 holds six CJK characters (9.0, a seventh makes
// 10.5) or twenty others. A budget below 1 gives an empty string.
std::string truncateTokenBudget(std::string_view text, int64_t budget, double tokens_per_char, std::string_view mode) {
  if (text.empty() || budget < 1) return "";
  if (tokens_per_char <= 0) tokens_per_char = kDefaultTokensPerChar;
  const double limit = static_cast<double>(budget);
  double sum = 0;
  if (mode == "last") {
    // Character starts, then a walk from the end.
    std::vector<size_t> starts;
    std::vector<char32_t> runes;
    for (size_t i = 0; i < text.size();) {
      starts.push_back(i);
      runes.push_back(DecodeRune(text, i));
    }
    size_t keep_from = text.size();
    // UTF-8 is decoded forwards, so the recorded starts are what let this walk go backwards and
    // still cut between characters.
    for (size_t k = runes.size(); k-- > 0;) {
      sum += CharCost(runes[k], tokens_per_char);
      if (sum > limit) break;
      keep_from = starts[k];
    }
    return ToValidUTF8(text.substr(keep_from));
  }
  size_t keep_to = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t r = DecodeRune(text, i);
    sum += CharCost(r, tokens_per_char);
    if (sum > limit) break;
    keep_to = i;
  }
  return ToValidUTF8(text.substr(0, keep_to));
}

// Writes one "[role] content" line per message and skips those without text, such as an assistant
// message that only makes calls. The size is tested before each append, so the message that
// crosses the limit is added whole and the character cut then trims the end.
std::string formatMessagesForSummary(const std::vector<FCMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.content.empty()) continue;
    if (out.size() >= kSummaryInputMaxBytes) break;
    out += fmt::format("[{}] {}\n", m.role, m.content);
  }
  if (RuneCount(out) > static_cast<int64_t>(kSummaryInputMaxChars)) out = CutRunes(out, kSummaryInputMaxChars);
  return out;
}

// Runs the patterns one after another, each on the output of the one before. The whole match is
// replaced, key name included: "password = abc" becomes "[REDACTED]".
std::string sanitizeForCompaction(std::string_view text) {
  std::string out(text);
  for (const auto& re : SensitivePatterns()) out = re.ReplaceAllLiteral(out, "[REDACTED]");
  return out;
}

namespace detail {

// Returns a new end for the share [begin, end) so that results answering its calls are inside it,
// without passing limit. If the share ends after an assistant message at index 1 whose two results
// are at 2 and 3, the end moves from 2 to 4.
size_t extendOverAnsweringResults(const std::vector<FCMessage>& messages, size_t begin, size_t end, size_t limit) {
  limit = std::min(limit, messages.size());
  if (end >= limit) return end;
  std::set<std::string> ids;
  for (size_t i = begin; i < end; ++i) CollectCallIDs(messages[i], ids);
  // Absorbing messages may bring in further calls; repeat until no answer
  // to a call of the share lies beyond it.
  for (;;) {
    // Takes the last answer, not the first, so messages lying between a call and its final result
    // are absorbed too. The end only grows and is bounded by limit, so the loop finishes.
    size_t last = end;
    for (size_t j = end; j < limit; ++j) {
      if (Answers(messages[j], ids)) last = j + 1;
    }
    if (last == end) return end;
    for (size_t k = end; k < last; ++k) CollectCallIDs(messages[k], ids);
    end = last;
  }
}

}  // namespace detail

// ---- the compactor ------------------------------------------------------------------

ContextCompactor ContextCompactor::normalize() const {
  // Works on a copy, so defaults never overwrite the caller's settings. The copy also carries the
  // previous summary and a clock that is set, which summarize and its retry dereference without a
  // check.
  ContextCompactor c = *this;
  if (c.tokens_per_char <= 0) c.tokens_per_char = kDefaultTokensPerChar;
  if (c.reserve_tokens <= 0) c.reserve_tokens = kDefaultReserveTokens;
  if (c.min_keep_rounds <= 0) c.min_keep_rounds = kDefaultMinKeepRounds;
  if (c.summary_prompt.empty()) c.summary_prompt = std::string(kDefaultSummaryPrompt);
  if (!c.clock) c.clock = SystemClock();
  return c;
}

// Without a previous summary the next compaction uses the fresh prompt; this is needed before the
// object serves another conversation.
void ContextCompactor::Reset() {
  previous_summary.clear();
  previous_summary_tokens = 0;
}

RuneMix countRuneMix(std::string_view text) {
  RuneMix mix;
  for (size_t i = 0; i < text.size();) {
    if (isCJK(DecodeRune(text, i))) {
      ++mix.cjk;
    } else {
      ++mix.other;
    }
  }
  return mix;
}

// Ten CJK and thirty other characters at 1.5 give 15 + 15 = 30. The sum is truncated, so a single
// Latin letter counts as 0. The default rate is applied here as well because the method can be
// called on an object that was not normalized.
int64_t ContextCompactor::estimateTokens(std::string_view text) const {
  if (text.empty()) return 0;
  const double tpc = tokens_per_char > 0 ? tokens_per_char : kDefaultTokensPerChar;
  const RuneMix mix = countRuneMix(text);
  return static_cast<int64_t>(static_cast<double>(mix.cjk) * tpc + (tpc / 3) * static_cast<double>(mix.other));
}

int64_t ContextCompactor::estimateMessagesTokens(const std::vector<FCMessage>& messages) const {
  // The fc:: prefix is required: inside the class the plain name finds this member, which hides
  // the free function.
  return fc::estimateMessagesTokens(messages, [this](std::string_view text) { return estimateTokens(text); });
}

// Finds the index where the protected tail starts, counting assistant messages from the end. By
// default it is the fourth from last: with assistants at 1, 3, 5, 7, 9 and 11 the cut is 5.
// Starting the tail on an assistant message keeps that message's calls in front of their results.
std::pair<size_t, bool> ContextCompactor::findCutPoint(const std::vector<FCMessage>& messages) const {
  const int64_t keep = (min_keep_rounds > 0 ? min_keep_rounds : kDefaultMinKeepRounds) + 1;
  int64_t seen = 0;
  size_t cut = 0;
  bool reached = false;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "assistant") continue;
    if (++seen == keep) {
      cut = i;
      reached = true;
      break;
    }
  }
  if (!reached || cut == 0) return {0, false};
  int64_t before = 0;
  for (size_t i = 0; i < cut; ++i) {
    if (messages[i].role == "assistant") ++before;
  }
  // Fewer than two assistant messages before the cut are not worth a summary, so by default a
  // conversation needs at least six of them.
  if (before < 2) return {0, false};
  return {cut, true};
}

// Shortens without a model: drops the oldest messages before the cut until the estimate fits the
// limit. System messages and the tail are never dropped, so the result may still exceed the limit
// once nothing else is left.
std::pair<std::vector<FCMessage>, CompactionResult> ContextCompactor::compactFallback(
    const std::vector<FCMessage>& messages, int64_t limit) const {
  const ContextCompactor c = normalize();
  CompactionResult res;
  res.messages_before = static_cast<int64_t>(messages.size());
  auto [cut, found] = c.findCutPoint(messages);
  if (!found) {
    res.messages_after = res.messages_before;
    return {messages, res};
  }
  std::vector<FCMessage> system;
  std::vector<FCMessage> others;
  // System messages are set apart and placed first in the candidate, ahead of whatever remains of
  // the others.
  for (size_t i = 0; i < cut; ++i) (messages[i].role == "system" ? system : others).push_back(messages[i]);

  auto candidate_of = [&](size_t from) {
    std::vector<FCMessage> out = system;
    out.insert(out.end(), others.begin() + static_cast<std::ptrdiff_t>(from), others.end());
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end());
    return out;
  };
  size_t from = 0;
  std::vector<FCMessage> candidate = candidate_of(from);
  while (c.estimateMessagesTokens(candidate) > limit && from < others.size()) {
    // An assistant message goes together with the results answering it.
    std::set<std::string> ids;
    CollectCallIDs(others[from], ids);
    ++from;
    if (!ids.empty()) {
      // Erasing happens only at or after from, so the index stays valid and the next pass sees the
      // following survivor.
      auto keep_end = std::remove_if(others.begin() + static_cast<std::ptrdiff_t>(from), others.end(),
                                     [&](const FCMessage& m) { return Answers(m, ids); });
      others.erase(keep_end, others.end());
    }
    candidate = candidate_of(from);
  }
  res.compacted = true;
  res.messages_after = static_cast<int64_t>(candidate.size());
  res.tokens_saved = std::max<int64_t>(0, c.estimateMessagesTokens(messages) - c.estimateMessagesTokens(candidate));
  return {std::move(candidate), res};
}

// A configured function takes precedence, and an empty name from it is an error; summary_model is
// not tried after it.
Result<std::string> ContextCompactor::summaryModel(const Context& ctx) const {
  std::string model = summary_model_fn ? summary_model_fn(ctx) : summary_model;
  if (model.empty()) return Fail("SummaryModel is empty: ContextCompactor not configured");
  return model;
}

// Shared by both kinds of summary: resolves the model, sends one system and one user message
// without tools, and puts the given prefix on a failure.
Result<std::string> ContextCompactor::callSummarizer(const Context& ctx, std::string_view route,
                                                     std::string_view system_prompt, std::string user_text,
                                                     std::string_view error_prefix) const {
  TOVARIN_ASSIGN_OR_RETURN(const std::string model, summaryModel(ctx));
  std::vector<FCMessage> msgs(2);
  msgs[0].role = "system";
  msgs[0].content = std::string(system_prompt);
  msgs[1].role = "user";
  msgs[1].content = std::move(user_text);
  // Billed as the compactor's own work, whatever the run's labels say.
  Context call_ctx =
      llmctx::WithBillSource(llmctx::WithRoute(ctx, std::string(route)), fmt::format("system:{}", route));
  FCCallOutput out = summarizer->ChatWithToolsStream(call_ctx, model, msgs, {}, nullptr);
  if (!out.err.ok()) return Fail(Wrap(out.err, error_prefix));
  // Trimmed before the cut, so surrounding whitespace does not use up the 800 characters.
  return CutRunes(TrimSpace(out.content), kSummaryMaxChars);
}

// Takes the configurable prompt, whereas merging always uses its built-in one.
Result<std::string> ContextCompactor::summarizeFresh(const Context& ctx, const std::string& text) const {
  return callSummarizer(ctx, "compactor", summary_prompt, text, "compactor: summarize failed");
}

Result<std::string> ContextCompactor::summarizeWithPrevious(const Context& ctx, const std::string& previous,
                                                            const std::string& text) const {
  // The previous summary's tail and the new text's head: the note appended
  // to the new text is the first thing lost when it is too long.
  const int64_t budget = kSummaryMaxInputTokens;
  // Rounds down and leaves the rest to the new text: an odd budget of 5 would split into 2 and 3.
  const auto previous_budget = static_cast<int64_t>(0.5 * static_cast<double>(budget));
  const std::string prev = truncateTokenBudget(previous, previous_budget, tokens_per_char, "last");
  const std::string fresh = truncateTokenBudget(text, budget - previous_budget, tokens_per_char, "first");
  return callSummarizer(ctx, "compactor_merge", kMergeSummaryPrompt, fmt::format(kMergeUserFormat, prev, fresh),
                        "compactor: summarize with previous failed");
}

// One attempt with its own conversation id and its own timeout, so a retry starts with a full
// allowance. The guard releases the timeout context on each return path.
Result<std::string> ContextCompactor::summarize(const Context& ctx, const std::vector<FCMessage>& messages) const {
  if (!summarizer) return Fail("compactor: summarizer not configured");
  Context labelled = llmctx::WithConversationID(ctx, fmt::format("compact-{}", clock->Now().UnixNano()));
  auto [call_ctx, cancel] = WithTimeout(labelled, kSummarizeTimeout);
  CancelGuard release(cancel);
  // The note is added after the size cut and the redaction, so neither of them can remove it.
  std::string text = sanitizeForCompaction(formatMessagesForSummary(messages));
  text += kExpandNote;
  if (!previous_summary.empty()) return summarizeWithPrevious(call_ctx, previous_summary, text);
  return summarizeFresh(call_ctx, text);
}

// Retries once after any failure, configuration errors included; the caller sees the second
// attempt's error.
Result<std::string> ContextCompactor::summarizeWithRetry(const Context& ctx,
                                                         const std::vector<FCMessage>& messages) const {
  auto first = summarize(ctx, messages);
  if (first) return first;
  // A plain pause: the second attempt follows even when the caller has left.
  clock->Sleep(Context::Background(), kRetryPause);
  return summarize(ctx, messages);
}

// Works on the normalized copy but stores the new summary in this object. Below the threshold, or
// without a usable cut, the messages come back unchanged with compacted not set.
CompactOutput ContextCompactor::Compact(const Context& ctx, const std::vector<FCMessage>& messages,
                                        const std::string& /*system_prompt*/, int64_t context_limit) {
  const ContextCompactor c = normalize();
  CompactOutput out;
  out.messages = messages;
  CompactionResult& res = out.result;
  res.messages_before = static_cast<int64_t>(messages.size());
  res.messages_after = res.messages_before;

  const int64_t total = c.estimateMessagesTokens(messages);
  int64_t available = context_limit - c.reserve_tokens;
  // A limit no larger than the reserve would leave nothing, so the whole limit counts: 4000 minus
  // 4096 is negative, and the threshold becomes 0.65 of 4000, or 2600.
  if (available < 1) available = context_limit;
  const auto threshold = static_cast<int64_t>(kCompactTriggerRatio * static_cast<double>(available));
  if (total < threshold) return out;

  auto [cut, found] = c.findCutPoint(messages);
  if (!found) return out;

  const CompactionLevelShare level = ComputeCompactionLevel(total, threshold);
  if (level.level == CompactionLevelDeep) logging::PlainLine("compact: deep mode, merging oldest 80%");

  // The product is truncated: a cut of 5 at 0.5 gives 2. A cut of 4 at 0.2 gives 0, which the
  // clamp raises to 1 so that there is something to summarise.
  auto n = static_cast<size_t>(static_cast<double>(cut) * level.share);
  n = std::clamp<size_t>(n, 1, cut);
  // The cut is the limit here, so pulling in results never eats into the protected tail.
  n = detail::extendOverAnsweringResults(messages, 0, n, cut);
  std::vector<FCMessage> summarised(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::string> keys;
  keys.reserve(n);
  // Role and position in the input list, as in "user-0" or "assistant-1"; the positions do not
  // apply to the shortened list.
  for (size_t i = 0; i < n; ++i) keys.push_back(fmt::format("{}-{}", messages[i].role, i));

  auto summary = c.summarizeWithRetry(ctx, summarised);
  if (!summary) {
    if (!c.fallback_to_truncate) {
      out.err = summary.error();
      return out;
    }
    // Aims at the trigger threshold, not the full context limit. The stored summary is untouched,
    // so a later merge builds on the last one that succeeded.
    auto [fallback, fallback_res] = c.compactFallback(messages, threshold);
    out.messages = std::move(fallback);
    out.result = std::move(fallback_res);
    return out;
  }

  std::vector<FCMessage> next;
  next.reserve(messages.size() - n + 1);
  // System messages of the share stay word for word, in order, ahead of the summary that replaces
  // the rest.
  for (const auto& m : summarised) {
    if (m.role == "system") next.push_back(m);
  }
  FCMessage summary_msg;
  summary_msg.role = "system";
  summary_msg.content = fmt::format(kSummaryMessageFormat, *summary);
  next.push_back(std::move(summary_msg));
  next.insert(next.end(), messages.begin() + static_cast<std::ptrdiff_t>(n), messages.end());

  res.compacted = true;
  res.messages_after = static_cast<int64_t>(next.size());
  res.summary = *summary;
  // A summary can cost more than the few short messages it replaces; the saving is then reported
  // as 0 and not as a negative number.
  res.tokens_saved = std::max<int64_t>(0, total - c.estimateMessagesTokens(next));
  res.from_message_keys = keys;

  // Written only after success. The copy c still holds the old summary, so the assignment has to
  // go to this object for the next call to merge.
  previous_summary = *summary;
  previous_summary_tokens = c.estimateTokens(*summary);

  logging::PlainLinef("compact: from_keys={} level={} ratio={:.2f} compressed={}->{}", GoSlice(keys),
                      static_cast<int>(level.level), level.share, res.messages_before, res.messages_after);
  out.messages = std::move(next);
  return out;
}

// A null compactor means compaction is off: the messages are returned as they came, with a default
// result and no message counts filled in.
CompactOutput Compact(ContextCompactor* compactor, const Context& ctx, const std::vector<FCMessage>& messages,
                      const std::string& system_prompt, int64_t context_limit) {
  if (compactor == nullptr) {
    CompactOutput out;
    out.messages = messages;
    return out;
  }
  return compactor->Compact(ctx, messages, system_prompt, context_limit);
}

void Reset(ContextCompactor* compactor) {
  if (compactor != nullptr) compactor->Reset();
}

}  // namespace tovarin::fc
