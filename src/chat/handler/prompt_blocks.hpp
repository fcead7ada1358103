// Small pieces of the chat system prompt's blocks that need no handler.
#pragma once

#include <string>
#include <string_view>

#include "common/time.hpp"

namespace tovarin::chat::handler {

// The fixed user id of every per-user lookup of the chat prompt.
inline constexpr std::string_view kPromptUserID = "lite-admin";

// Markers of the prompt's blocks.
inline constexpr std::string_view kModelGuideMarker = "[MODEL_GUIDE]";
inline constexpr std::string_view kMemorySnapshotMarker = "[MEMORY_SNAPSHOT]";
inline constexpr std::string_view kRelatedSessionsMarker = "[RELATED_SESSIONS]";
inline constexpr std::string_view kActiveGoalMarker = "[ACTIVE_GOAL]";
inline constexpr std::string_view kGoalBlockedMarker = "[GOAL_BLOCKED]";
inline constexpr std::string_view kMemoryContextMarker = "[MEMORY_CONTEXT]";

// Related-session summaries and memory contents are cut to these many bytes;
// memory contents to this many in all.
inline constexpr size_t kRelatedSummaryMaxBytes = 400;
inline constexpr size_t kMemoryContentMaxBytes = 200;
inline constexpr size_t kMemoryContextMaxBytes = 1500;
inline constexpr int kRelatedSessionLimit = 3;
inline constexpr int kDefaultMemoryInjectTopK = 3;
inline constexpr std::chrono::seconds kMemorySearchTimeout{2};

// The date line of a local time: "[DYNAMIC]\ndate=2006-01-02 | weekday=星期一 |
// timezone=Asia/Shanghai" (the zone text is fixed whatever the host's zone).
std::string formatDateHeader(const Time& local);

// Whether a message is too short (under 4 characters once trimmed) or a
// plain greeting to be worth a related-session search.
bool shouldSkipSessionSearch(std::string_view message);

// Background task ids ("async-<n>-<10+ digits>") become "async-**-****".
std::string maskAsyncTaskIDs(std::string_view text);

// TOVARIN_MEMORY_INJECT_TOP_K, read on every call: 3 unless a positive integer.
int memoryInjectTopK();

// How many background worker tasks may run at once, shown to the model as
// max_subagent_spawns; 3 unless start-up changes it.
inline constexpr int kDefaultMaxGlobalWorkerTasks = 3;
void SetMaxGlobalWorkerTasks(int n);
int MaxGlobalWorkerTasks();

// The rules line of block 1 (ends with "\n").
const std::string& fcRulesLine();

}  // namespace tovarin::chat::handler
