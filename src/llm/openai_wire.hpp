// The OpenAI Chat Completions wire form as the gateway and direct adapters
// speak it over plain HTTP: the request body, plain and streamed answers,
// usage reports and error bodies, plus the conversion of model-call messages
// and the recognition of a used-up quota. Requests encode their keys in the
// order declared; answers decode leniently (missing keys stay zero, unknown
// keys are ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "llm/types.hpp"

namespace tovarin::llm {

struct openAIStreamOptions {
  static constexpr std::string_view kRecordName = "openAIStreamOptions";
  bool include_usage = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("IncludeUsage", "include_usage", r.include_usage);
  }
};

struct openAIImageURLPart {
  static constexpr std::string_view kRecordName = "openAIImageURLPart";
  std::string url;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url);
  }
};

struct openAIContentPart {
  static constexpr std::string_view kRecordName = "openAIContentPart";
  std::string type;  // "text" or "image_url"
  std::string text;
  std::optional<openAIImageURLPart> image_url;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Text", "text,omitempty", r.text);
    v("ImageURL", "image_url,omitempty", r.image_url);
  }
};

struct openAIRequestMessage {
  static constexpr std::string_view kRecordName = "openAIRequestMessage";
  std::string role;
  // A string, or a list of openAIContentPart; null leaves the key out.
  Json content;
  std::string tool_call_id;
  std::vector<ToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content,omitempty", r.content);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
  }
};

// The body of a POST to "/v1/chat/completions".
struct openAIRequest {
  static constexpr std::string_view kRecordName = "openAIRequest";
  std::string model;
  std::vector<openAIRequestMessage> messages;
  int max_tokens = 0;
  std::optional<float> temperature;
  bool stream = false;
  std::vector<ToolDef> tools;
  std::string tool_choice;
  std::optional<openAIStreamOptions> stream_options;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Messages", "messages", r.messages);
    v("MaxTokens", "max_tokens,omitempty", r.max_tokens);
    v("Temperature", "temperature,omitempty", r.temperature);
    v("Stream", "stream", r.stream);
    v("Tools", "tools,omitempty", r.tools);
    v("ToolChoice", "tool_choice,omitempty", r.tool_choice);
    v("StreamOptions", "stream_options,omitempty", r.stream_options);
  }
};

struct openAIPromptTokensDetails {
  static constexpr std::string_view kRecordName = "openAIPromptTokensDetails";
  int64_t cached_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CachedTokens", "cached_tokens", r.cached_tokens);
  }
};

struct openAICompletionTokensDetails {
  static constexpr std::string_view kRecordName = "openAICompletionTokensDetails";
  int64_t reasoning_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ReasoningTokens", "reasoning_tokens", r.reasoning_tokens);
  }
};

struct openAIUsageInfo {
  static constexpr std::string_view kRecordName = "openAIUsageInfo";
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  // Services that report usage under the other names.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  openAIPromptTokensDetails prompt_tokens_details;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
    v("InputTokensAlt", "input_tokens", r.input_tokens);
    v("OutputTokensAlt", "output_tokens", r.output_tokens);
    v("PromptTokensDetails", "prompt_tokens_details", r.prompt_tokens_details);
  }

  // A copy with the alternative counts taken over when the usual ones are
  // both 0, and the total filled in when it is 0.
  openAIUsageInfo normalized() const;
};

struct openAIMessage {
  static constexpr std::string_view kRecordName = "openAIMessage";
  std::string role;
  std::string content;
  std::string tool_call_id;
  std::vector<ToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("ToolCallID", "tool_call_id", r.tool_call_id);
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

struct openAIChoice {
  static constexpr std::string_view kRecordName = "openAIChoice";
  int index = 0;
  openAIMessage message;
  std::string finish_reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.index);
    v("Message", "message", r.message);
    v("FinishReason", "finish_reason", r.finish_reason);
  }
};

// The body of a successful plain answer.
struct openAIResponse {
  static constexpr std::string_view kRecordName = "openAIResponse";
  std::string model;
  std::vector<openAIChoice> choices;
  openAIUsageInfo usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Choices", "choices", r.choices);
    v("Usage", "usage", r.usage);
  }
};

// One fragment of a streamed tool call.
struct openAIStreamToolCall {
  static constexpr std::string_view kRecordName = "openAIStreamToolCall";
  int index = 0;
  std::string id;
  std::string type;
  ToolCallFunc function;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.index);
    v("ID", "id", r.id);
    v("Type", "type", r.type);
    v("Function", "function", r.function);
  }
};

struct openAIStreamDelta {
  static constexpr std::string_view kRecordName = "openAIStreamDelta";
  std::string role;
  std::string content;
  std::string reasoning_content;
  std::vector<openAIStreamToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("ReasoningContent", "reasoning_content", r.reasoning_content);
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

struct openAIStreamChoice {
  static constexpr std::string_view kRecordName = "openAIStreamChoice";
  int index = 0;
  openAIStreamDelta delta;
  std::string finish_reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.index);
    v("Delta", "delta", r.delta);
    v("FinishReason", "finish_reason", r.finish_reason);
  }
};

// The JSON of one "data: " line of a streamed answer.
struct openAIStreamChunk {
  static constexpr std::string_view kRecordName = "openAIStreamChunk";
  std::vector<openAIStreamChoice> choices;
  std::optional<openAIUsageInfo> usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Choices", "choices", r.choices);
    v("Usage", "usage", r.usage);
  }
};

struct openAPIErrorDetail {
  static constexpr std::string_view kRecordName = "openAPIErrorDetail";
  std::string message;
  std::string type;
  std::string code;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("Type", "type", r.type);
    v("Code", "code", r.code);
  }
};

// The error body of a failed answer.
struct openAPIErrorBody {
  static constexpr std::string_view kRecordName = "openAPIErrorBody";
  openAPIErrorDetail error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Error", "error", r.error);
  }
};

// Model-call messages in the wire form: same length and order; images turn
// the content into parts; the cache mark has no form on this wire.
std::vector<openAIRequestMessage> toOpenAIMessages(const std::vector<ChatMessage>& messages);
// A text part (unless the text is blank), then one image part per image.
std::vector<openAIContentPart> buildContentParts(const std::string& text, const std::vector<std::string>& images);
// Whether the service refused the call because the caller's quota is used
// up: 402 always; 403 with the gateway's two quota codes.
bool isQuotaExhaustedError(int status, std::string_view body);

}  // namespace tovarin::llm
