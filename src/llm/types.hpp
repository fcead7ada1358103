// The records of every model call: the request with its messages and tool
// definitions, the plain answer, the pieces of a streamed answer, and the
// model listing records. Each declares its JSON form once; the keys marked
// "-" or left out of Fields never leave the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::llm {

// ---- tool definitions and calls ---------------------------------------------------

struct ToolFunction {
  static constexpr std::string_view kRecordName = "ToolFunction";
  std::string name;
  std::string description;
  // The parameters' JSON Schema: an object, or null when absent.
  SortedJson parameters;
  std::optional<chat::OutputSchema> output_schema;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Parameters", "parameters,omitempty", r.parameters);
    v("OutputSchema", "output_schema,omitempty", r.output_schema);
  }
};

struct ToolDef {
  static constexpr std::string_view kRecordName = "ToolDef";
  std::string type = "function";
  ToolFunction function;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Function", "function", r.function);
  }
};

struct ToolCallFunc {
  static constexpr std::string_view kRecordName = "ToolCallFunc";
  std::string name;
  // The arguments as JSON text, exactly as the service produced them.
  std::string arguments;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Arguments", "arguments", r.arguments);
  }
  bool operator==(const ToolCallFunc&) const = default;
};

struct ToolCall {
  static constexpr std::string_view kRecordName = "ToolCall";
  std::string id;
  std::string type;
  ToolCallFunc function;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Type", "type", r.type);
    v("Function", "function", r.function);
  }
  bool operator==(const ToolCall&) const = default;
};

// ---- request ----------------------------------------------------------------------

struct ChatMessage {
  static constexpr std::string_view kRecordName = "ChatMessage";
  std::string role;  // "system", "user", "assistant", "tool"
  std::string content;
  std::string tool_call_id;
  std::vector<ToolCall> tool_calls;
  // Image URLs (web addresses or data URLs).
  std::vector<std::string> images;
  // Asks services with prompt caching to mark this message.
  bool cache_control = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content,omitempty", r.content);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("Images", "images,omitempty", r.images);
    v("CacheControl", "cache_control,omitempty", r.cache_control);
  }
};

struct ChatRequest {
  static constexpr std::string_view kRecordName = "ChatRequest";
  std::string model;
  std::vector<ChatMessage> messages;
  int max_tokens = 0;  // 0: the service's default
  std::vector<ToolDef> tools;
  std::string tool_choice;
  // For this call only: used in place of the adapter's own key and base.
  std::string per_call_api_key;
  std::string per_call_api_base;
  // Bill source or route label of the caller.
  std::string source;
  std::optional<float> temperature;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model,omitempty", r.model);
    v("Messages", "messages", r.messages);
    v("MaxTokens", "max_tokens,omitempty", r.max_tokens);
    v("Tools", "tools,omitempty", r.tools);
    v("ToolChoice", "tool_choice,omitempty", r.tool_choice);
    v("PerCallAPIKey", "-", r.per_call_api_key);
    v("PerCallAPIBase", "-", r.per_call_api_base);
    v("Source", "-", r.source);
    v("Temperature", "temperature,omitempty", r.temperature);
  }
};

// ---- answers ------------------------------------------------------------------------

// Failover facts of the provider-pool router.
struct ResponseMeta {
  static constexpr std::string_view kRecordName = "ResponseMeta";
  bool fallback_attempted = false;
  std::vector<std::string> fallback_providers;
  std::string primary_provider;
  std::string selected_provider;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("FallbackAttempted", "fallback_attempted", r.fallback_attempted);
    v("FallbackProviders", "fallback_providers,omitempty", r.fallback_providers);
    v("PrimaryProvider", "primary_provider,omitempty", r.primary_provider);
    v("SelectedProvider", "selected_provider", r.selected_provider);
  }
};

struct ChatResponse {
  static constexpr std::string_view kRecordName = "ChatResponse";
  std::string model;
  std::string content;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::string provider;
  std::optional<ResponseMeta> metadata;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Content", "content", r.content);
    v("InputTokens", "input_tokens", r.input_tokens);
    v("OutputTokens", "output_tokens", r.output_tokens);
    v("Provider", "provider", r.provider);
    v("Metadata", "metadata,omitempty", r.metadata);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("FinishReason", "finish_reason,omitempty", r.finish_reason);
    v("CacheReadTokens", "cache_read_tokens,omitempty", r.cache_read_tokens);
    v("ReasoningTokens", "reasoning_tokens,omitempty", r.reasoning_tokens);
  }
};

struct TokenUsageInfo {
  static constexpr std::string_view kRecordName = "TokenUsageInfo";
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;
  // A local estimate, not the service's report.
  bool estimated = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
    v("CacheReadTokens", "cache_read_tokens,omitempty", r.cache_read_tokens);
    v("ReasoningTokens", "reasoning_tokens,omitempty", r.reasoning_tokens);
    v("Estimated", "estimated,omitempty", r.estimated);
  }
  bool operator==(const TokenUsageInfo&) const = default;
};

// One piece of a streamed answer. Content and reasoning are increments.
// `error` is set only on the last piece and never serialised.
struct StreamChunk {
  static constexpr std::string_view kRecordName = "StreamChunk";
  std::string content;
  std::string reasoning;
  bool done = false;
  std::string provider;
  Error error;  // ok() when none
  // The complete calls assembled so far; only on a piece with done set.
  std::vector<ToolCall> tool_calls;
  std::optional<TokenUsageInfo> token_usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("Reasoning", "reasoning,omitempty", r.reasoning);
    v("Done", "done", r.done);
    v("Provider", "provider", r.provider);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("TokenUsage", "token_usage,omitempty", r.token_usage);
  }
};

// ---- listings ----------------------------------------------------------------------

// A model as listed to callers and to the user interface. The key never
// leaves the process in a listing.
struct ModelInfo {
  static constexpr std::string_view kRecordName = "ModelInfo";
  std::string name;
  std::string provider;
  int max_tokens = 0;
  int context_window = 0;
  double cost_per_m_input = 0;
  double cost_per_m_output = 0;
  int64_t latency_ms = 0;
  std::string category;
  std::vector<std::string> capabilities;
  bool available = false;
  bool is_custom = false;
  std::string display_name;
  std::string api_base;
  bool is_default = false;
  bool is_locked = false;
  std::string routing_method;
  std::string api_key;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Provider", "provider", r.provider);
    v("MaxTokens", "max_tokens", r.max_tokens);
    v("ContextWindow", "context_window,omitempty", r.context_window);
    v("CostPerMInput", "cost_per_m_input", r.cost_per_m_input);
    v("CostPerMOutput", "cost_per_m_output", r.cost_per_m_output);
    v("LatencyMs", "latency_ms", r.latency_ms);
    v("Category", "category", r.category);
    v("Capabilities", "capabilities", r.capabilities);
    v("Available", "available", r.available);
    v("IsCustom", "is_custom", r.is_custom);
    v("DisplayName", "display_name", r.display_name);
    v("APIBase", "api_base", r.api_base);
    v("IsDefault", "is_default", r.is_default);
    v("IsLocked", "is_locked", r.is_locked);
    v("RoutingMethod", "routing_method", r.routing_method);
    v("APIKey", "-", r.api_key);
  }
};

// A model definition from the model management endpoints; unlike ModelInfo
// it carries the key in its JSON form.
struct ModelDef {
  static constexpr std::string_view kRecordName = "ModelDef";
  std::string name;
  std::string provider;
  std::string display_name;
  int max_tokens = 0;
  int context_window = 0;
  std::string api_base;
  std::string api_key;
  std::string category;
  std::vector<std::string> capabilities;
  double cost_per_m_input = 0;
  double cost_per_m_output = 0;
  std::string routing_method;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Provider", "provider", r.provider);
    v("DisplayName", "display_name", r.display_name);
    v("MaxTokens", "max_tokens", r.max_tokens);
    v("ContextWindow", "context_window,omitempty", r.context_window);
    v("APIBase", "api_base", r.api_base);
    v("APIKey", "api_key", r.api_key);
    v("Category", "category,omitempty", r.category);
    v("Capabilities", "capabilities,omitempty", r.capabilities);
    v("CostPerMInput", "cost_per_m_input,omitempty", r.cost_per_m_input);
    v("CostPerMOutput", "cost_per_m_output,omitempty", r.cost_per_m_output);
    v("RoutingMethod", "routing_method,omitempty", r.routing_method);
  }
};

// A provider's health as routers report it.
using ProviderStatus = std::string;
inline constexpr std::string_view kProviderHealthy = "healthy";
inline constexpr std::string_view kProviderDegraded = "degraded";  // on trial after failures
inline constexpr std::string_view kProviderUnhealthy = "unhealthy";

// A provider adapter's kind: "anthropic", "local", or an OpenAI adapter's label.
using ProviderType = std::string;

// A tenant's preferred provider order for the provider-pool router.
struct TenantLLMConfig {
  static constexpr std::string_view kRecordName = "TenantLLMConfig";
  std::string primary_provider;
  std::vector<std::string> fallback_providers;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PrimaryProvider", "", r.primary_provider);
    v("FallbackProviders", "", r.fallback_providers);
  }
};

}  // namespace tovarin::llm
