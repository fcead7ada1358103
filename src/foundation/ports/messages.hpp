// The conversation-message ports and the records they list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::ports {

// The listed form of a tool call. It differs from LLMToolCall in carrying the result, and in
// leaving out empty arguments where LLMToolCall writes null.
struct MessageToolCall {
  static constexpr std::string_view kRecordName = "MessageToolCall";
  std::string id;
  std::string name;
  SortedJson arguments;
  std::string result;

  // Passes each field to the visitor as field name, JSON key with options, and member. R is
  // deduced, so the same list serves a const record being read and a mutable one being filled.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Arguments", "arguments,omitempty", r.arguments);
    v("Result", "result,omitempty", r.result);
  }
};

// One stored chat message as listed.
struct MessageEntry {
  static constexpr std::string_view kRecordName = "MessageEntry";
  std::string id;
  std::string role;
  std::string content;
  Time created_at;
  // Written even when empty, unlike tool_calls and tool_call_id.
  std::string reasoning;
  std::vector<MessageToolCall> tool_calls;
  std::string tool_call_id;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("CreatedAt", "created_at", r.created_at);
    v("Reasoning", "reasoning", r.reasoning);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
  }
};

class MessageRepository {
 public:
  virtual ~MessageRepository() = default;
  virtual Result<std::vector<MessageEntry>> ListBySession(const Context& ctx, const std::string& session_id,
                                                          int64_t limit, int64_t offset) = 0;
  // Returns the new message's id.
  virtual Result<std::string> Save(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                                   const std::string& role, const std::string& content) = 0;
};

// An optional second face of a MessageRepository (found by dynamic_cast):
// saves a message with its tool calls as JSON text.
class MessageToolCallSaver {
 public:
  // This class does not derive from MessageRepository, so the dynamic_cast is a cross-cast: it
  // needs one object that derives publicly from both, and on a pointer it gives null for a store
  // that lacks this face.
  virtual ~MessageToolCallSaver() = default;
  // Tenant, session, role, content and tool calls are all strings, so the compiler does not notice
  // swapped arguments.
  virtual Result<std::string> SaveWithToolCalls(const Context& ctx, const std::string& tenant_id,
                                                const std::string& session_id, const std::string& role,
                                                const std::string& content, const std::string& tool_calls_json) = 0;
};

}  // namespace tovarin::ports
