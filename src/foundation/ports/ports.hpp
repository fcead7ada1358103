// The small interfaces ("ports") through which domain code reaches model
// calls, code sandboxes, safety checks, conversation records, an event
// publisher, a secret store and the logger, with the plain records that
// cross them. Declarations only: other areas implement the ports and the
// application root hands the implementations to their users. Operations are
// listed in slot order (alphabetical).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::ports {

// ---- records ------------------------------------------------------------------------
// Free-form JSON maps (arguments, parameters) are SortedJson: encoded with
// sorted keys, null when absent.

struct LLMToolCall {
  std::string id;
  std::string name;
  SortedJson arguments;  // always written, null when absent
};

struct LLMMessage {
  std::string role;
  std::string content;
  std::vector<LLMToolCall> tool_calls;  // omitted when empty
  std::string tool_call_id;             // omitted when empty
  std::vector<std::string> images;      // omitted when empty
  std::string name;                     // omitted when empty
  SortedJson arguments;                 // omitted when null or empty
};

struct LLMTool {
  std::string name;
  std::string description;  // omitted when empty
  SortedJson parameters;    // a JSON schema; omitted when null or empty
};

struct LLMRequest {
  std::string model;  // omitted when empty
  std::vector<LLMMessage> messages;
  double temperature = 0;                      // omitted when 0
  int64_t max_tokens = 0;                      // omitted when 0
  std::vector<std::string> stop;               // omitted when empty
  std::vector<LLMTool> tools;                  // omitted when empty
  bool stream = false;                         // omitted when false
  std::map<std::string, std::string> metadata;  // omitted when empty
  std::string source;                          // who pays for the call; never serialised
};

struct LLMUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

struct LLMResponse {
  std::string id;
  std::string model;
  std::string content;
  std::optional<LLMUsage> usage;        // omitted when absent
  std::vector<LLMToolCall> tool_calls;  // omitted when empty
  std::string finish_reason;            // omitted when empty
};

// One piece of a streamed answer; the piece that ends it carries a finish reason.
struct LLMChunk {
  std::string id;
  std::string content;
  std::vector<LLMToolCall> tool_calls;  // omitted when empty
  std::string finish_reason;            // omitted when empty
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string provider;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  double cost_per_1k = 0;  // omitted when 0
};

// Every key omitted when empty.
struct SandboxOptions {
  std::string image;
  int64_t cpu_limit = 0;
  int64_t memory_mb = 0;
  int64_t timeout = 0;
  std::map<std::string, std::string> env;
  std::string working_dir;
  bool network = false;
};

struct SandboxResult {
  std::string sandbox_id;
  int64_t exit_code = 0;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  int64_t duration_ms = 0;
};

struct SandboxInfo {
  std::string id;
  std::string status;
  std::string image;       // omitted when empty
  std::string created_at;  // a time written as text; omitted when empty
};

struct SafetyResult {
  bool blocked = false;
  std::string block_reason;  // omitted when empty
  std::string sanitized;     // omitted when empty
};

struct MessageToolCall {
  std::string id;
  std::string name;
  SortedJson arguments;  // omitted when null or empty
  std::string result;    // omitted when empty
};

// One stored chat message as listed.
struct MessageEntry {
  std::string id;
  std::string role;
  std::string content;
  Time created_at;
  std::string reasoning;
  std::vector<MessageToolCall> tool_calls;  // omitted when empty
  std::string tool_call_id;                 // omitted when empty
};

// One sub-agent or worker run of a conversation (no JSON form).
struct AgentActivity {
  std::string id;
  std::string tenant_id;
  std::string conversation_id;
  std::string tool_call_id;
  std::string kind;
  std::string label;
  std::string task;
  std::string status;
  std::string session_id;
  std::string summary;
  std::string error;
  Time started_at;
  Time finished_at;
  Time created_at;
};

// One event of a DAG run shown in a conversation (no JSON form).
struct DagRunEvent {
  std::string id;
  std::string tenant_id;
  std::string conversation_id;
  std::string event_type;
  std::string task_id;
  std::string goal;
  std::string status;
  double progress = 0;
  std::string error;
  std::string node_id;
  std::string node_name;
  std::string sub_type;
  std::string content;
  std::string tool_name;
  std::string tool_args;
  std::string result;
  bool success = false;
  std::string steps_json;
  Time created_at;
};

// JSON forms, keys in the records' order; the "omitted when" notes above apply.
Json ToJson(const LLMToolCall& v);
Json ToJson(const LLMMessage& v);
Json ToJson(const LLMTool& v);
Json ToJson(const LLMRequest& v);
Json ToJson(const LLMUsage& v);
Json ToJson(const LLMResponse& v);
Json ToJson(const LLMChunk& v);
Json ToJson(const ModelInfo& v);
Json ToJson(const SandboxOptions& v);
Json ToJson(const SandboxResult& v);
Json ToJson(const SandboxInfo& v);
Json ToJson(const SafetyResult& v);
Json ToJson(const MessageToolCall& v);
Json ToJson(const MessageEntry& v);

// Readers of the same forms. Fields of the wrong kind fail with a decoding
// error; unknown keys are ignored; keys match case-insensitively.
Result<LLMRequest> LLMRequestFromJson(const Json& j);
Result<LLMResponse> LLMResponseFromJson(const Json& j);
Result<LLMChunk> LLMChunkFromJson(const Json& j);

// ---- interfaces ------------------------------------------------------------------------

// The simple model-completion port.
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

// The structured logger as a port (the process logger implements it).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, std::span<const logging::Field> fields) = 0;
  virtual void Error(std::string_view msg, std::span<const logging::Field> fields) = 0;
  virtual void Fatal(std::string_view msg, std::span<const logging::Field> fields) = 0;
  virtual void Info(std::string_view msg, std::span<const logging::Field> fields) = 0;
  virtual void Warn(std::string_view msg, std::span<const logging::Field> fields) = 0;
};

using MessageHandler = std::function<Status(const Context& ctx, const std::string& subject, const std::string& data)>;

// Held as an optional collaborator; absent in the personal edition.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Flush(const Context& ctx) = 0;
  virtual Status Publish(const Context& ctx, const std::string& subject, const std::string& data) = 0;
  virtual Status PublishWithReply(const Context& ctx, const std::string& subject, const std::string& data,
                                  const std::string& reply_subject) = 0;
  virtual Result<std::string> Subscribe(const Context& ctx, const std::string& subject, MessageHandler handler) = 0;
  virtual Status Unsubscribe(const Context& ctx, const std::string& subscription_id) = 0;
};

// Held as an optional collaborator; absent in the personal edition.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Status DeleteSecret(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> GetSecret(const Context& ctx, const std::string& name) = 0;
  virtual Status HealthCheck(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListSecrets(const Context& ctx) = 0;
  virtual Status PutSecret(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual Result<std::string> RotateSecret(const Context& ctx, const std::string& name) = 0;
};

// Where shell and Python code run.
class SandboxProvider {
 public:
  virtual ~SandboxProvider() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Result<std::string> CreateSandbox(const Context& ctx, const SandboxOptions& options) = 0;
  virtual Status DestroySandbox(const Context& ctx, const std::string& sandbox_id) = 0;
  virtual Result<SandboxResult> ExecInSandbox(const Context& ctx, const std::string& sandbox_id,
                                              const std::vector<std::string>& argv) = 0;
  virtual Status HealthCheck(const Context& ctx) = 0;
  // True when code runs isolated from the host.
  virtual bool Isolated() = 0;
  virtual Result<std::vector<SandboxInfo>> ListSandboxes(const Context& ctx) = 0;
};

class SafetyFilter {
 public:
  virtual ~SafetyFilter() = default;
  virtual Result<SafetyResult> Check(const Context& ctx, const std::string& text) = 0;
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
  virtual ~MessageToolCallSaver() = default;
  virtual Result<std::string> SaveWithToolCalls(const Context& ctx, const std::string& tenant_id,
                                                const std::string& session_id, const std::string& role,
                                                const std::string& content, const std::string& tool_calls_json) = 0;
};

class AgentActivityRepository {
 public:
  virtual ~AgentActivityRepository() = default;
  virtual Result<std::vector<AgentActivity>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                                int64_t limit, int64_t offset) = 0;
  // Null: an error. Writes the stored id and creation time back.
  virtual Status Record(const Context& ctx, AgentActivity* activity) = 0;
};

class DagRunEventRepository {
 public:
  virtual ~DagRunEventRepository() = default;
  virtual Result<std::vector<DagRunEvent>> ListByConversation(const Context& ctx, const std::string& conversation_id,
                                                              int64_t limit, int64_t offset) = 0;
  // Null: an error. Writes the stored id and creation time back.
  virtual Status Record(const Context& ctx, DagRunEvent* event) = 0;
};

}  // namespace tovarin::ports
