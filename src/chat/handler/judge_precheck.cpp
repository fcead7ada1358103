/*
 * Decides by substring rules whether a finished answer goes to the judge, and prepares what the
 * judge reads. shouldRunJudge takes a grounded flag, the kind of fact hasJudgeGrounding reports,
 * and returns the first trigger that fits together with the risky spans. buildJudgeInput turns
 * that decision into text, and buildJudgeContexts collects the evidence from tool results and
 * cached memories. The token lists and patterns are built at first use and then shared by all
 * callers.
 */
#include "chat/handler/judge_precheck.hpp"

#include <algorithm>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {

namespace {

// The fixed key of the single local user's memory snapshot.
constexpr std::string_view kLiteUser = "lite-admin";

// A call that came back with empty text does not count, so a turn whose tools all returned nothing
// is treated like one without tools.
bool hasToolResult(const fc::FCLoopResult* res) {
  if (res == nullptr) return false;
  return std::any_of(res->tool_calls.begin(), res->tool_calls.end(),
                     [](const fc::ToolCallRec& tc) { return !tc.result.empty(); });
}

// Comparing single bytes works on UTF-8, as the bytes of longer characters lie above the ASCII
// range. Full-width digits are not seen: "５０％" counts only through its "％".
bool hasNumberOrPercent(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return true;
  return Contains(text, "%") || Contains(text, "％");
}

// The first max_bytes bytes (never ending inside a character) and "…" when
// the text is longer.
std::string cutWithEllipsis(std::string_view text, size_t max_bytes) {
  // The limit covers the text alone. The "…" adds three bytes, so 801 ASCII bytes cut to 800 come
  // back as 803.
  if (text.size() <= max_bytes) return std::string(text);
  return CutBytes(text, max_bytes) + "…";
}

}  // namespace

const std::vector<std::string>& judgeCodeTokens() {
  static const std::vector<std::string> tokens = {"终端", "命令行", "command line"};
  return tokens;
}

const std::vector<std::string>& judgeMedicalFinTokens() {
  static const std::vector<std::string> tokens = {"医疗", "诊断", "用药", "服药", "副作用", "投资", "理财", "股票",
                                                  "基金", "贷款", "利率", "保险", "税务", "税费", "还款"};
  return tokens;
}

const std::vector<std::string>& judgeCiteTokens() {
  static const std::vector<std::string> tokens = {"官方数据", "数据显示", "报告称",   "研究表明", "统计显示",
                                                  "来源",     "公开资料", "文献",     "白皮书",   "官方报道",
                                                  "据官方",   "据报告",   "据研究",   "据调查",   "据媒体报道"};
  return tokens;
}

// These words do not trigger the judge alone: shouldRunJudge also wants a digit or a percent sign
// in the answer.
const std::vector<std::string>& judgeAssertTokens() {
  static const std::vector<std::string> tokens = {"一定",     "肯定",     "必然",   "必定",     "绝对",    "100%",
                                                  "百分之百", "毫无疑问", "确定是", "一定可以", "肯定能"};
  return tokens;
}

// The ASCII full stop is left out, so a decimal such as "3.5" is not torn apart.
const Regex& regexpSentenceSplit() {
  static const Regex re("[。！？\n;!?]+");
  return re;
}

// (?s) lets the code span several lines, and the lazy group ends at the nearest closing fence, so
// two blocks stay two matches. The opening fence needs a line feed somewhere after it.
const Regex& regexpCodeBlock() {
  static const Regex re("(?s)```.*?\n(.*?)```");
  return re;
}

bool containsAnyToken(std::string_view text, const std::vector<std::string>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return Contains(text, t); });
}

// The separators are lost in the split: "打开终端。然后休息" with the code tokens gives just "打开终端". Equal
// sentences are kept as often as they occur.
std::vector<std::string> sentencesWithAny(std::string_view answer, const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& piece : regexpSentenceSplit().Split(answer)) {
    std::string s = TrimSpace(piece);
    if (!s.empty() && containsAnyToken(s, tokens)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> extractCodeBlocks(std::string_view answer) {
  std::vector<std::string> out;
  for (const auto& m : regexpCodeBlock().FindAllSubmatch(answer)) {
    if (m.size() < 2) continue;
    std::string code = TrimSpace(m[1]);
    if (!code.empty()) out.push_back(std::move(code));
  }
  return out;
}

// For code, whole blocks take precedence, and sentences are searched only when no block has
// content. The result can be empty even though the trigger fired, as for an answer that merely
// contains "$ ". buildJudgeInput then falls back to the answer itself.
std::vector<std::string> extractRiskySpans(std::string_view answer, judgeTrigger trigger) {
  switch (trigger) {
    case judgeTrigger::judgeTriggerCode: {
      auto blocks = extractCodeBlocks(answer);
      if (!blocks.empty()) return blocks;
      return sentencesWithAny(answer, judgeCodeTokens());
    }
    case judgeTrigger::judgeTriggerMedicalFinancial:
      return sentencesWithAny(answer, judgeMedicalFinTokens());
    case judgeTrigger::judgeTriggerCite:
      return sentencesWithAny(answer, judgeCiteTokens());
    case judgeTrigger::judgeTriggerAssert:
      return sentencesWithAny(answer, judgeAssertTokens());
    default:
      return {};
  }
}

std::string buildJudgeInput(std::string_view answer, const judgeDecision& decision) {
  if (!decision.spans.empty()) return Join(decision.spans, "\n");
  // Counted in characters, not bytes. Head and tail add up to the same 1000, so they cannot
  // overlap: an answer of 1001 characters loses exactly one.
  if (RuneCount(answer) <= kJudgeWholeAnswerRunes) return std::string(answer);
  // The tail's first byte: walk back kJudgeTailRunes characters.
  size_t tail = answer.size();
  // Each round steps back over UTF-8 continuation bytes (10xxxxxx) to a lead byte. For "字" that
  // moves tail by three bytes, so the tail cannot begin inside a character.
  for (size_t n = 0; n < kJudgeTailRunes && tail > 0; ++n) {
    do {
      --tail;
    } while (tail > 0 && (static_cast<unsigned char>(answer[tail]) & 0xC0) == 0x80);
  }
  return CutRunes(answer, kJudgeHeadRunes) + "\n…[省略中间内容]…\n" + std::string(answer.substr(tail));
}

// ---- the handler's steps ----------------------------------------------------------------

bool ChatLiteHandler::hasJudgeGrounding(const Context&, const fc::FCLoopResult* res) {
  if (hasToolResult(res)) return true;
  if (!memory_snapshot_cache_) return false;
  auto items = memory_snapshot_cache_->Get(std::string(kLiteUser));
  // A missing snapshot and one without items both mean there is nothing to check the answer
  // against.
  return items && !items->empty();
}

// The order of the tests is the priority of the triggers: an answer with both a code fence and a
// citation is judged as code. The decision for no match is the default one, with run false.
judgeDecision ChatLiteHandler::shouldRunJudge(const std::string& answer, const fc::FCLoopResult* res, bool grounded) {
  auto decide = [&](judgeTrigger trigger) {
    return judgeDecision{.run = true, .trigger = trigger, .spans = extractRiskySpans(answer, trigger)};
  };
  // With nothing to compare against, only claims that cite a source are judged. Code, medical and
  // absolute statements pass by.
  if (!grounded) {
    if (containsAnyToken(answer, judgeCiteTokens())) return decide(judgeTrigger::judgeTriggerCite);
    return {};
  }
  // Tool results win over whatever the text contains. The spans stay empty, so the judge gets the
  // answer as a whole or shortened.
  if (hasToolResult(res)) return {.run = true, .trigger = judgeTrigger::judgeTriggerTool};
  if (Contains(answer, "```") || Contains(answer, "$ ") || containsAnyToken(answer, judgeCodeTokens())) {
    return decide(judgeTrigger::judgeTriggerCode);
  }
  if (containsAnyToken(answer, judgeMedicalFinTokens())) return decide(judgeTrigger::judgeTriggerMedicalFinancial);
  if (containsAnyToken(answer, judgeCiteTokens())) return decide(judgeTrigger::judgeTriggerCite);
  if (containsAnyToken(answer, judgeAssertTokens()) && hasNumberOrPercent(answer)) {
    return decide(judgeTrigger::judgeTriggerAssert);
  }
  return {};
}

// Tool results go first and memories take the places left. Both loops test the same out.size(), so
// the cap holds for the two together.
std::vector<std::string> ChatLiteHandler::buildJudgeContexts(const Context&, const fc::FCLoopResult* res) {
  std::vector<std::string> out;
  if (res != nullptr) {
    for (const auto& tc : res->tool_calls) {
      if (out.size() >= kJudgeMaxContexts) break;
      // Skipped entries use up no place under the cap.
      if (tc.result.empty()) continue;
      out.push_back("工具[" + tc.name + "]返回：" + cutWithEllipsis(tc.result, kJudgeToolResultBytes));
    }
  }
  if (memory_snapshot_cache_) {
    if (auto items = memory_snapshot_cache_->Get(std::string(kLiteUser))) {
      for (const auto& item : *items) {
        if (out.size() >= kJudgeMaxContexts) break;
        if (item.summary.empty()) continue;
        out.push_back("已知记忆[" + item.key + "]：" + cutWithEllipsis(item.summary, kJudgeMemoryBytes));
      }
    }
  }
  return out;
}

}  // namespace tovarin::chat::handler
