// The simple model-completion port and the records that cross it. Free-form
// JSON maps (arguments, parameters) are SortedJson: encoded with sorted keys,
// null when absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::ports {

struct LLMToolCall {
  static constexpr std::string_view kRecordName = "LLMToolCall";
  std::string id;
  std::string name;
  SortedJson arguments;  // always written, null when absent

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Arguments", "arguments", r.arguments);
  }
};

struct LLMMessage {
  static constexpr std::string_view kRecordName = "LLMMessage";
  std::string role;
  std::string content;
  std::vector<LLMToolCall> tool_calls;
  std::string tool_call_id;
  std::vector<std::string> images;
  std::string name;
  SortedJson arguments;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
    v("Images", "images,omitempty", r.images);
    v("Name", "name,omitempty", r.name);
    v("Arguments", "arguments,omitempty", r.arguments);
  }
};

// A tool offered to the model.
struct LLMTool {
  static constexpr std::string_view kRecordName = "LLMTool";
  std::string name;
  std::string description;
  SortedJson parameters;  // a JSON schema

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description,omitempty", r.description);
    v("Parameters", "parameters,omitempty", r.parameters);
  }
};

struct LLMRequest {
  static constexpr std::string_view kRecordName = "LLMRequest";
  std::string model;
  std::optional<std::vector<LLMMessage>> messages;  // null when never given
  double temperature = 0;
  int64_t max_tokens = 0;
  std::vector<std::string> stop;
  std::vector<LLMTool> tools;
  bool stream = false;
  std::map<std::string, std::string> metadata;
  std::string source;  // who pays for the call; never serialised

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model,omitempty", r.model);
    v("Messages", "messages", r.messages);
    v("Temperature", "temperature,omitempty", r.temperature);
    v("MaxTokens", "max_tokens,omitempty", r.max_tokens);
    v("Stop", "stop,omitempty", r.stop);
    v("Tools", "tools,omitempty", r.tools);
    v("Stream", "stream,omitempty", r.stream);
    v("Metadata", "metadata,omitempty", r.metadata);
    v("Source", "-", r.source);
  }
};

struct LLMUsage {
  static constexpr std::string_view kRecordName = "LLMUsage";
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
  }
};

struct LLMResponse {
  static constexpr std::string_view kRecordName = "LLMResponse";
  std::string id;
  std::string model;
  std::string content;
  std::optional<LLMUsage> usage;
  std::vector<LLMToolCall> tool_calls;
  std::string finish_reason;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Model", "model", r.model);
    v("Content", "content", r.content);
    v("Usage", "usage,omitempty", r.usage);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("FinishReason", "finish_reason,omitempty", r.finish_reason);
  }
};

// One piece of a streamed answer; the piece that ends it carries a finish reason.
struct LLMChunk {
  static constexpr std::string_view kRecordName = "LLMChunk";
  std::string id;
  std::string content;
  std::vector<LLMToolCall> tool_calls;
  std::string finish_reason;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Content", "content", r.content);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("FinishReason", "finish_reason,omitempty", r.finish_reason);
  }
};

// A model as this port lists it.
struct ModelInfo {
  static constexpr std::string_view kRecordName = "ModelInfo";
  std::string id;
  std::string name;
  std::string provider;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  double cost_per_1k = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Provider", "provider", r.provider);
    v("ContextWindow", "context_window", r.context_window);
    v("MaxTokens", "max_tokens", r.max_tokens);
    v("CostPer1K", "cost_per_1k,omitempty", r.cost_per_1k);
  }
};

// Operations in slot order (alphabetical).
class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual Result<LLMResponse> Complete(const Context& ctx, const LLMRequest& req) = 0;
  // A token estimate of a text without calling a model.
  virtual int64_t EstimateTokens(std::string_view text) = 0;
  virtual Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
  // The answer's pieces in order; the queue is closed after the last one.
  virtual Result<Receiver<LLMChunk>> StreamComplete(const Context& ctx, const LLMRequest& req) = 0;
};

}  // namespace tovarin::ports
