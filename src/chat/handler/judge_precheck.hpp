// The rule-based pre-check before the answer judge: whether a finished
// answer is judged at all and why, which sentences or code blocks are its
// risky parts, and what text of the answer the judge sees. The grounding and
// context steps that read the handler's collaborators are its methods
// (hasJudgeGrounding, shouldRunJudge, buildJudgeContexts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/handler/turn_ops.hpp"
#include "common/re.hpp"

namespace tovarin::chat::handler {

// The token lists, matched as case-sensitive substrings.
const std::vector<std::string>& judgeCodeTokens();
const std::vector<std::string>& judgeMedicalFinTokens();
const std::vector<std::string>& judgeCiteTokens();
const std::vector<std::string>& judgeAssertTokens();

// A run of "。！？", line feeds and ASCII ";!?" separates sentences.
const Regex& regexpSentenceSplit();
// A fenced code block; group 1 is the code without its opening line.
const Regex& regexpCodeBlock();

// The judge sees at most this many context entries; tool results are cut to
// 800 bytes and memories to 400 (each on a character boundary, then "…").
inline constexpr size_t kJudgeMaxContexts = 12;
inline constexpr size_t kJudgeToolResultBytes = 800;
inline constexpr size_t kJudgeMemoryBytes = 400;
// Without spans, an answer longer than 1000 characters is shown as its
// first 600 and last 400 around a marker.
inline constexpr int64_t kJudgeWholeAnswerRunes = 1000;
inline constexpr size_t kJudgeHeadRunes = 600;
inline constexpr size_t kJudgeTailRunes = 400;

bool containsAnyToken(std::string_view text, const std::vector<std::string>& tokens);
// The trimmed, non-empty sentences holding at least one token, in order.
std::vector<std::string> sentencesWithAny(std::string_view answer, const std::vector<std::string>& tokens);
// The trimmed, non-empty code of every fenced block, left to right.
std::vector<std::string> extractCodeBlocks(std::string_view answer);
std::vector<std::string> extractRiskySpans(std::string_view answer, judgeTrigger trigger);
// The spans joined by "\n", else the answer (shortened beyond 1000
// characters).
std::string buildJudgeInput(std::string_view answer, const judgeDecision& decision);

}  // namespace tovarin::chat::handler
