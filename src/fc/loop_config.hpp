// The settings of one function-calling run, its callbacks and its result.
// A run takes its settings by value: whatever it changes (defaults it fills
// in) never reaches the caller. The shared objects a setting points to (the
// hook chain, the compactor, the recorder) belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/records.hpp"
#include "foundation/strategy/strategy.hpp"
#include "llm/chat/chat.hpp"
#include "storage/side_records.hpp"

namespace tovarin::fc {

class FCHookChain;       // fc/hooks.hpp
class ContextCompactor;  // the summarising compactor

// ---- callbacks ----------------------------------------------------------------------

// One piece of a streamed answer: chunk type "content" or "reasoning".
using FCLoopOnChunk = std::function<void(const std::string& chunk_type, const std::string& content)>;
// Wraps the chunk callback of a streamed run.
using StreamProcessor = std::function<FCLoopOnChunk(FCLoopOnChunk next)>;
// "tool_start" (params: the call's arguments as JSON, result empty) and
// "tool_end" (params empty, result: what the model is given).
using FCLoopOnToolEvent =
    std::function<void(const std::string& event_type, const std::string& tool_call_id, const std::string& tool_name,
                       const std::string& params, const std::string& tool_result)>;
// Stream events of a run ("llm_retry", "circuit_open", "safety_termination");
// the run ignores the error it returns.
using FCSSECallback = std::function<Status(const std::string& event_type, const SortedJson& data)>;
using FCOnProgressMark = std::function<void()>;
using FCOnToolResult = std::function<void(const std::string& tool_name, const std::string& result, bool success,
                                          const std::string& error_text)>;

// ---- settings -----------------------------------------------------------------------

struct ToolFreqOverride {
  static constexpr std::string_view kRecordName = "ToolFreqOverride";
  int64_t warn_threshold = 0;
  int64_t hard_limit = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("WarnThreshold", "", r.warn_threshold);
    v("HardLimit", "", r.hard_limit);
  }
};

// Carried in the settings and read by nothing: the limits it names are fixed
// constants of the detectors.
struct GuardConfig {
  static constexpr std::string_view kRecordName = "GuardConfig";
  int64_t max_consecutive_repeat = 0;
  int64_t max_idle_repeat = 0;
  double token_budget_ratio = 0;
  int64_t default_max_tokens_budget = 0;
  int64_t max_same_tool_repeat = 0;
  double compress_threshold_60 = 0;
  double compress_threshold_70 = 0;
  double compress_threshold_80 = 0;
  int64_t convergence_rounds = 0;
  int64_t compress_keep_chars = 0;
  int64_t summary_max_chars = 0;
  std::map<std::string, ToolFreqOverride> tool_freq_overrides;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("MaxConsecutiveRepeat", "", r.max_consecutive_repeat);
    v("MaxIdleRepeat", "", r.max_idle_repeat);
    v("TokenBudgetRatio", "", r.token_budget_ratio);
    v("DefaultMaxTokensBudget", "", r.default_max_tokens_budget);
    v("MaxSameToolRepeat", "", r.max_same_tool_repeat);
    v("CompressThreshold60", "", r.compress_threshold_60);
    v("CompressThreshold70", "", r.compress_threshold_70);
    v("CompressThreshold80", "", r.compress_threshold_80);
    v("ConvergenceRounds", "", r.convergence_rounds);
    v("CompressKeepChars", "", r.compress_keep_chars);
    v("SummaryMaxChars", "", r.summary_max_chars);
    v("ToolFreqOverrides", "", r.tool_freq_overrides);
  }
};

// Rounds of a run whose settings give none: 4 for "search" tasks, else 12.
inline constexpr int64_t kDefaultSearchMaxRounds = 4;
inline constexpr int64_t kDefaultMaxRounds = 12;

struct FCLoopConfig {
  int64_t max_rounds = 0;  // below 1: the default for task_type
  std::string task_type;
  std::string model;
  int64_t max_tool_calls = 0;  // below 1: no limit
  GuardConfig guard;
  std::shared_ptr<llm::chat::ProviderFallbackExecutor> provider_fallback;  // carried, never called
  std::optional<strategy::ChatStrategy> chat_strategy;                     // absent: every switch on
  Time last_message_time;                                                  // zero when unknown
  std::shared_ptr<ContextCompactor> compactor;                             // absent: no compaction
  int64_t context_limit = 0;                                               // 0 or less: no context guard
  std::shared_ptr<FCHookChain> hook_chain;  // every executed call runs through it, in its order; reset by the run: one per run
  std::vector<StreamProcessor> stream_processors;
  std::shared_ptr<llm::chat::ModelRouter> model_router;  // asked for native tool-call support
  bool native_fc = false;
  std::vector<std::string> user_images;
  FCSSECallback sse_callback;
  FCOnProgressMark on_progress_mark;
  FCOnToolResult on_tool_result;
  std::vector<FCMessage> system_messages;
  int64_t max_subagent_spawns = 0;  // 0 or less: no limit
  std::shared_ptr<storage::TrajectoryRecorder> trajectory_recorder;
  std::string session_id;  // "worker:…" switches the round budget on
  std::string tenant_id;
  int64_t turn = 0;
  std::map<std::string, bool> async_tool_names;
};

// Fills in what a run's own copy of the settings lacks (the rounds default).
void ApplyLoopDefaults(FCLoopConfig& config);

// ---- result -------------------------------------------------------------------------

// The outcome of one run. The first twelve fields keep their Go names as
// JSON keys; the rest are snake_case.
struct FCLoopResult {
  static constexpr std::string_view kRecordName = "FCLoopResult";
  std::string content;
  std::vector<ToolCallRec> tool_calls;
  int64_t rounds = 0;
  bool truncated = false;
  int64_t total_tokens = 0;
  int64_t total_prompt_tokens = 0;
  int64_t total_completion_tokens = 0;
  int64_t total_cache_read_tokens = 0;
  int64_t duration_ms = 0;
  std::string warning;
  int64_t last_prompt_tokens = 0;
  int64_t last_completion_tokens = 0;
  bool had_llm_retry = false;
  bool had_circuit_open = false;
  std::optional<std::vector<FCWarning>> warnings;                 // null when absent
  std::optional<std::vector<FCToolStagnation>> tool_stagnations;  // null when absent
  std::optional<FCLoopMetrics> metrics;
  std::string finish_reason;
  bool context_pressure = false;
  std::vector<TodoItem> todo_items;
  bool no_progress_degraded = false;
  std::optional<CacheStats> cache_stats;
  bool suspended = false;
  std::string suspended_tool_call_id;
  std::string suspended_task_id;
  std::optional<FCMessage> suspended_assistant_msg;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "", r.content);
    v("ToolCalls", "", r.tool_calls);
    v("Rounds", "", r.rounds);
    v("Truncated", "", r.truncated);
    v("TotalTokens", "", r.total_tokens);
    v("TotalPromptTokens", "", r.total_prompt_tokens);
    v("TotalCompletionTokens", "", r.total_completion_tokens);
    v("TotalCacheReadTokens", "", r.total_cache_read_tokens);
    v("DurationMs", "", r.duration_ms);
    v("Warning", "", r.warning);
    v("LastPromptTokens", "", r.last_prompt_tokens);
    v("LastCompletionTokens", "", r.last_completion_tokens);
    v("HadLLMRetry", "had_llm_retry", r.had_llm_retry);
    v("HadCircuitOpen", "had_circuit_open", r.had_circuit_open);
    v("Warnings", "warnings", r.warnings);
    v("ToolStagnations", "tool_stagnations", r.tool_stagnations);
    v("Metrics", "metrics", r.metrics);
    v("FinishReason", "finish_reason,omitempty", r.finish_reason);
    v("ContextPressure", "context_pressure,omitempty", r.context_pressure);
    v("TodoItems", "todo_items,omitempty", r.todo_items);
    v("NoProgressDegraded", "no_progress_degraded,omitempty", r.no_progress_degraded);
    v("CacheStats", "cache_stats,omitempty", r.cache_stats);
    v("Suspended", "suspended,omitempty", r.suspended);
    v("SuspendedToolCallID", "suspended_tool_call_id,omitempty", r.suspended_tool_call_id);
    v("SuspendedTaskID", "suspended_task_id,omitempty", r.suspended_task_id);
    v("SuspendedAssistantMsg", "suspended_assistant_msg,omitempty", r.suspended_assistant_msg);
  }
};

}  // namespace tovarin::fc
