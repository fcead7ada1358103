// The records a function-calling run speaks in: the conversation's messages,
// the tool calls and definitions the model sees, the calls the run executed
// (also the stored form of an assistant message's calls), the plan items and
// stagnation views it reports, the trajectory payloads it writes and the
// steering instructions it may receive. The JSON keys of messages, calls,
// definitions and records are what model adapters, prompt caches and the
// message store rely on.
//
// Free-form JSON maps (tool arguments, parameter schemas) are SortedJson: an
// object, or null when absent, written with sorted keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::fc {

// ---- messages, calls and definitions ------------------------------------------------

struct FCToolCallFunc {
  static constexpr std::string_view kRecordName = "FCToolCallFunc";
  std::string name;
  // The arguments as a JSON object in text form, as the model wrote them.
  std::string arguments;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Arguments", "arguments", r.arguments);
  }
  bool operator==(const FCToolCallFunc&) const = default;
};

// A tool call as the model returned it.
struct FCToolCall {
  static constexpr std::string_view kRecordName = "FCToolCall";
  std::string id;
  std::string type;  // "function" when the run makes one
  FCToolCallFunc function;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Type", "type", r.type);
    v("Function", "function", r.function);
  }
  bool operator==(const FCToolCall&) const = default;
};

// One message of a run's conversation.
struct FCMessage {
  static constexpr std::string_view kRecordName = "FCMessage";
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::string tool_call_id;  // a tool message: the call it answers
  std::vector<FCToolCall> tool_calls;
  std::vector<std::string> images;
  // Further calls of an assistant message: answered by the dangling-call
  // repair like tool_calls, never sent to the model.
  std::vector<FCToolCall> invalid_tool_calls;
  std::vector<FCToolCall> additional_tool_calls;
  bool cache_control = false;  // ends a cacheable prompt prefix
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("Images", "images,omitempty", r.images);
    v("InvalidToolCalls", "invalid_tool_calls,omitempty", r.invalid_tool_calls);
    v("AdditionalToolCalls", "additional_tool_calls,omitempty", r.additional_tool_calls);
    v("CacheControl", "cache_control,omitempty", r.cache_control);
  }
  bool operator==(const FCMessage&) const = default;
};

struct FCToolFunction {
  static constexpr std::string_view kRecordName = "FCToolFunction";
  std::string name;
  std::string description;
  SortedJson parameters;  // the arguments' JSON Schema
  // What the call's arguments must hold; checked by the schema hook, never
  // sent to the model.
  std::optional<llm::chat::OutputSchema> output_schema;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Parameters", "parameters,omitempty", r.parameters);
    v("OutputSchema", "output_schema,omitempty", r.output_schema);
  }
};

// A tool offered to the model.
struct FCToolDef {
  static constexpr std::string_view kRecordName = "FCToolDef";
  std::string type = "function";
  FCToolFunction function;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Function", "function", r.function);
  }
};

// A call the run is about to execute.
struct ParsedToolCall {
  static constexpr std::string_view kRecordName = "ParsedToolCall";
  std::string name;
  SortedJson arguments;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Arguments", "arguments", r.arguments);
  }
};

// A tool as a tool runner describes it.
struct ToolInfo {
  static constexpr std::string_view kRecordName = "ToolInfo";
  std::string name;
  std::string description;
  SortedJson input_schema;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "", r.name);
    v("Description", "", r.description);
    v("InputSchema", "", r.input_schema);
  }
};

// ---- executed calls ---------------------------------------------------------------

// One tool call of a run as it was executed (or refused), and the stored
// form of a message's calls.
struct ToolCallRec {
  static constexpr std::string_view kRecordName = "ToolCallRec";
  std::string id;
  std::string name;
  SortedJson args;  // null when absent
  std::string result;
  bool success = false;
  std::string error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id,omitempty", r.id);
    v("Name", "name", r.name);
    v("Args", "args", r.args);
    v("Result", "result", r.result);
    v("Success", "success", r.success);
    v("Error", "error,omitempty", r.error);
  }
  bool operator==(const ToolCallRec&) const = default;
};

// The stored text of a message's calls: "" for none, else a JSON array of
// records ("" as well should encoding fail).
std::string MarshalToolCalls(const std::vector<ToolCallRec>& records);
// Reads the stored text back; blank text, "null" and text that does not
// decode as a list of records give no records.
std::vector<ToolCallRec> UnmarshalToolCalls(std::string_view text);

// A token estimate of messages: each one's content and role, its tool-call
// id when set, and each call's id, name and arguments, every text weighed by
// per_text.
int64_t estimateMessagesTokens(const std::vector<FCMessage>& messages,
                               const std::function<int64_t(std::string_view)>& per_text);

// ---- what a run reports ---------------------------------------------------------

// One item of the model's plan; pending when its status is exactly "pending".
struct TodoItem {
  static constexpr std::string_view kRecordName = "TodoItem";
  std::string content;
  std::string status;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("Status", "status", r.status);
  }
  bool operator==(const TodoItem&) const = default;
};

// The outward view of one tool's failure streak.
struct FCToolStagnation {
  static constexpr std::string_view kRecordName = "FCToolStagnation";
  std::string tool_name;
  std::string stage;  // "warned" or "blocked"
  int64_t failures = 0;
  std::string last_error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ToolName", "tool_name", r.tool_name);
    v("Stage", "stage", r.stage);
    v("Failures", "failures", r.failures);
    v("LastError", "last_error", r.last_error);
  }
  bool operator==(const FCToolStagnation&) const = default;
};

// A note of a run, or what a hook with warnings reports.
struct FCWarning {
  static constexpr std::string_view kRecordName = "FCWarning";
  std::string type;
  std::string detail;
  int64_t round = 0;
  bool recoverable = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Detail", "detail", r.detail);
    v("Round", "round", r.round);
    v("Recoverable", "recoverable", r.recoverable);
  }
};

struct FCLoopMetrics {
  static constexpr std::string_view kRecordName = "FCLoopMetrics";
  int64_t total_tool_calls = 0;
  int64_t failed_tool_calls = 0;
  int64_t llm_retries = 0;
  bool circuit_opened = false;
  bool max_rounds_reached = false;
  bool token_budget_hit = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TotalToolCalls", "total_tool_calls", r.total_tool_calls);
    v("FailedToolCalls", "failed_tool_calls", r.failed_tool_calls);
    v("LLMRetries", "llm_retries", r.llm_retries);
    v("CircuitOpened", "circuit_opened", r.circuit_opened);
    v("MaxRoundsReached", "max_rounds_reached", r.max_rounds_reached);
    v("TokenBudgetHit", "token_budget_hit", r.token_budget_hit);
  }
};

// Prompt-cache use over one run.
struct CacheStats {
  // Below this many uncached prompt tokens a round does not count as a miss.
  static constexpr int64_t NoiseFloorTokens = 1024;
  static constexpr std::string_view kRecordName = "CacheStats";
  int64_t hit_tokens = 0;
  int64_t miss_tokens = 0;
  int64_t total_prompt_tokens = 0;
  bool miss_detected = false;
  int64_t round_misses = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("HitTokens", "hit_tokens", r.hit_tokens);
    v("MissTokens", "miss_tokens", r.miss_tokens);
    v("TotalPromptTokens", "total_prompt_tokens", r.total_prompt_tokens);
    v("MissDetected", "miss_detected", r.miss_detected);
    v("RoundMisses", "round_misses", r.round_misses);
  }
  // Adds one answer's prompt and cache-read tokens; an uncached share above
  // the noise floor counts as a miss of that round.
  void Accumulate(int64_t prompt_tokens, int64_t cache_read_tokens) {
    total_prompt_tokens += prompt_tokens;
    hit_tokens += cache_read_tokens;
    if (int64_t miss = prompt_tokens - cache_read_tokens; miss > NoiseFloorTokens) {
      miss_tokens += miss;
      miss_detected = true;
      ++round_misses;
    }
  }
};

// Accumulate on a record that may be absent (nothing happens then).
inline void Accumulate(CacheStats* stats, int64_t prompt_tokens, int64_t cache_read_tokens) {
  if (stats != nullptr) stats->Accumulate(prompt_tokens, cache_read_tokens);
}

// ---- trajectory payloads ------------------------------------------------------------

// The event types of a run's trajectory.
inline constexpr std::string_view kTrajectoryEventTurn = "turn";
inline constexpr std::string_view kTrajectoryEventThought = "thought";
inline constexpr std::string_view kTrajectoryEventToolCall = "tool_call";
inline constexpr std::string_view kTrajectoryEventToolResult = "tool_result";
inline constexpr std::string_view kTrajectoryEventTaskRedirected = "task_redirected";
inline constexpr std::string_view kTrajectoryEventTaskInterruptRequested = "task_interrupt_requested";

struct TrajectoryPayloadTurn {
  static constexpr std::string_view kRecordName = "TrajectoryPayloadTurn";
  std::string action;  // "turn_start" or "turn_end"
  std::string reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Action", "action", r.action);
    v("Reason", "reason,omitempty", r.reason);
  }
};

struct TrajectoryPayloadThought {
  static constexpr std::string_view kRecordName = "TrajectoryPayloadThought";
  std::string content;
  std::string finish_reason;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("FinishReason", "finish_reason,omitempty", r.finish_reason);
    v("PromptTokens", "prompt_tokens,omitempty", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens,omitempty", r.completion_tokens);
  }
};

struct TrajectoryPayloadToolCall {
  static constexpr std::string_view kRecordName = "TrajectoryPayloadToolCall";
  std::string name;
  SortedJson args;
  std::string call_id;
  int64_t round = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Args", "args,omitempty", r.args);
    v("CallID", "call_id,omitempty", r.call_id);
    v("Round", "round", r.round);
  }
};

struct TrajectoryPayloadToolResult {
  static constexpr std::string_view kRecordName = "TrajectoryPayloadToolResult";
  std::string name;
  std::string call_id;
  std::string result;
  bool success = false;
  std::string error;
  int64_t round = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("CallID", "call_id,omitempty", r.call_id);
    v("Result", "result,omitempty", r.result);
    v("Success", "success", r.success);
    v("Error", "error,omitempty", r.error);
    v("Round", "round", r.round);
  }
};

// ---- steering ---------------------------------------------------------------------

// A steering instruction queued for a running background task.
struct PendingInstruction {
  static constexpr std::string_view kRecordName = "PendingInstruction";
  std::string task_id;
  std::string content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "", r.task_id);
    v("Content", "", r.content);
  }
  bool operator==(const PendingInstruction&) const = default;
};

}  // namespace tovarin::fc
