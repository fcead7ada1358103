// The chat domain's one-call answering interface (ChatOrchestrator) and its
// request and result records. Scheduled tasks that run without tools are
// answered through it; the chat handler holds one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "llm/types.hpp"

namespace tovarin::chat {

// Token counts of a model answer. The three are independent fields: the total is stored as given
// and not computed from the other two here.
struct TokenUsage {
  static constexpr std::string_view kRecordName = "TokenUsage";
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  // The records in this header all describe themselves this way: Fields hands the visitor a name,
  // a key and a reference for each member. As the record type is a template parameter, one list
  // serves const and mutable records alike. A new member stays invisible to visitors until it is
  // added here.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // The second string is the key, so renaming the C++ member alone leaves the key as it was.
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
  }
};

// One stored or sent conversation message.
struct Message {
  static constexpr std::string_view kRecordName = "Message";
  std::string id;
  std::string session_id;
  std::string tenant_id;
  std::string role;
  std::string content;
  // Calls made by an assistant message. Each call's id is what a later tool message repeats in
  // tool_call_id.
  std::vector<llm::ToolCall> tool_calls;
  // Set on a tool message to name the call it answers: a result for call "c1" carries "c1" here.
  std::string tool_call_id;
  // Optional, so that a message without usage differs from one that used zero tokens.
  std::optional<TokenUsage> usage;
  std::string created_at;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // The omitempty mark is part of the key string and left to the visitor to interpret. Role and
    // content go without it, unlike the other members.
    v("ID", "id,omitempty", r.id);
    v("SessionID", "session_id,omitempty", r.session_id);
    v("TenantID", "tenant_id,omitempty", r.tenant_id);
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
    v("Usage", "usage,omitempty", r.usage);
    v("CreatedAt", "created_at,omitempty", r.created_at);
  }
};

// An uploaded file named by a chat request.
struct Attachment {
  static constexpr std::string_view kRecordName = "Attachment";
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::string url;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("MimeType", "mime_type", r.mime_type);
    v("Size", "size", r.size);
    // The URL is the one member here marked omitempty.
    v("URL", "url,omitempty", r.url);
  }
};

// Plain strings throughout, so a preference that was not given and one given as empty look the
// same.
struct Preferences {
  static constexpr std::string_view kRecordName = "Preferences";
  std::string language;
  std::string model;
  std::string style;
  std::string expertise;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Language", "language,omitempty", r.language);
    v("Model", "model,omitempty", r.model);
    v("Style", "style,omitempty", r.style);
    v("Expertise", "expertise,omitempty", r.expertise);
  }
};

// Surroundings for one request. The history is held by value, so the record stays usable after the
// caller's own list is gone.
struct ChatContext {
  static constexpr std::string_view kRecordName = "ChatContext";
  std::string system_prompt;
  std::vector<Message> history;
  // Absent preferences can be told from a present record whose strings are all empty.
  std::optional<Preferences> preferences;
  std::vector<std::string> active_tools;
  // Zero is also the default, so a budget of zero cannot be told from one that was not set.
  int64_t token_budget = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SystemPrompt", "system_prompt,omitempty", r.system_prompt);
    v("History", "history,omitempty", r.history);
    v("Preferences", "preferences,omitempty", r.preferences);
    v("ActiveTools", "active_tools,omitempty", r.active_tools);
    v("TokenBudget", "token_budget,omitempty", r.token_budget);
  }
};

// One question with its identity and files. A request without a context is valid as far as the
// type goes, so an implementation must check before reading it.
struct ProcessRequest {
  static constexpr std::string_view kRecordName = "ProcessRequest";
  std::string message;
  std::string session_id;
  std::string tenant_id;
  std::string user_id;
  std::vector<Attachment> attachments;
  std::optional<ChatContext> context;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // No key here carries the omitempty mark, not even those of the attachments and the optional
    // context.
    v("Message", "message", r.message);
    v("SessionID", "session_id", r.session_id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("UserID", "user_id", r.user_id);
    v("Attachments", "attachments", r.attachments);
    v("Context", "context", r.context);
  }
};

struct ProcessMetadata {
  static constexpr std::string_view kRecordName = "ProcessMetadata";
  bool cache_hit = false;
  bool dag_executed = false;
  int loop_iterations = 0;
  int64_t elapsed_ms = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CacheHit", "cache_hit", r.cache_hit);
    v("DAGExecuted", "dag_executed", r.dag_executed);
    v("LoopIterations", "loop_iterations", r.loop_iterations);
    v("ElapsedMs", "elapsed_ms", r.elapsed_ms);
  }
};

// The answer and how it was reached. Route and route_type are separate members under separate
// keys; setting one does not set the other.
struct ProcessResult {
  static constexpr std::string_view kRecordName = "ProcessResult";
  std::string content;
  std::string intent;
  std::string route;
  std::string complexity;
  // Both this and the token usage may be absent, so a reader has to test them before use.
  std::optional<ProcessMetadata> metadata;
  std::optional<TokenUsage> token_usage;
  std::string route_type;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("Intent", "intent", r.intent);
    v("Route", "route", r.route);
    v("Complexity", "complexity", r.complexity);
    v("Metadata", "metadata", r.metadata);
    v("TokenUsage", "token_usage", r.token_usage);
    v("RouteType", "route_type", r.route_type);
  }
};

// Answers one chat request.
class ChatOrchestrator {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~ChatOrchestrator() = default;
  // Returns either a full result or an error. The request is only borrowed for the call, so an
  // implementation must copy what it keeps longer.
  virtual Result<ProcessResult> ProcessMessage(const Context& ctx, const ProcessRequest& req) = 0;
};

}  // namespace tovarin::chat
