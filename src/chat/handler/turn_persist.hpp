// What the turn storage shares outside the handler: who owns a turn, the
// assistant row's states, and the cleaning of stored answer texts (echoes of
// the system's own reminder instructions are cut out).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::chat::handler {

// The caller a turn belongs to: rows are written for this tenant, user and
// account, and a repeated request id is found only within the same scope.
struct TurnOwner {
  std::string tenant_id;
  std::string user_id;
  std::string account_id;
};

// Assistant row states.
inline constexpr std::string_view kTurnPending = "pending";
inline constexpr std::string_view kTurnStreaming = "streaming";
inline constexpr std::string_view kTurnDone = "done";
inline constexpr std::string_view kTurnFailed = "failed";
inline constexpr std::string_view kTurnCancelled = "cancelled";

// Writes late in a request get this long, on a context of their own.
inline constexpr std::chrono::seconds kLateWriteTimeout{5};
// The placeholder title of a conversation made by a turn.
inline constexpr std::string_view kNewConversationTitle = "新会话";
// The fallback title of a conversation made at stream end: at most 32 bytes.
inline constexpr size_t kFallbackTitleBytes = 32;
// Every this many qualifying stored exchanges, the conversation is mined.
inline constexpr int kAutoMineEvery = 5;
inline constexpr std::chrono::seconds kAutoMineTimeout{30};
inline constexpr int kAutoMineMessages = 20;

// The phrases that mark a line of an answer as an echo of a reminder.
const std::vector<std::string>& systemReminderLeakPhrases();
// True when text holds at least one phrase (none for an empty list).
bool containsAnyPhrase(std::string_view text, const std::vector<std::string>& phrases);
// Cuts reminder blocks, stray reminder tags and lines holding a leak phrase,
// then trims; a text with no marker and no phrase comes back byte for byte.
std::string sanitizeSystemReminderLeak(std::string_view text);

// The full-text rowid of a turn's answer (negative, fixed per message id),
// so that the final write replaces the answer's row without a scan.
int64_t answerFTSRowID(std::string_view message_id);

// The title a conversation gets when its first message is stored at stream
// end: the message when it fits in 32 bytes, else its longest whole-character
// prefix that fits, followed by "...".
std::string fallbackConversationTitle(std::string_view user_message);

}  // namespace tovarin::chat::handler
