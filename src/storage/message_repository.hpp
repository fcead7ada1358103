// Messages of a conversation (chat.messages): the plain repository, and the
// serial repository that orders every write per conversation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ports/messages.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// Saves a message with its model usage; found on a message port by dynamic_cast.
class MessageUsageSaver {
 public:
  virtual ~MessageUsageSaver() = default;
  virtual Result<std::string> SaveWithUsage(const Context& ctx, const std::string& tenant_id,
                                            const std::string& session_id, const std::string& role,
                                            const std::string& content, const std::string& model, int64_t prompt_tokens,
                                            int64_t completion_tokens, int64_t total_tokens,
                                            const std::string& reasoning) = 0;
};

// Writes a short assistant message (a brief) into a conversation. An unknown
// conversation, an empty id or empty content write nothing and return an
// empty id without an error.
class BriefSink {
 public:
  virtual ~BriefSink() = default;
  virtual Result<std::string> AppendAssistantBrief(const Context& ctx, const std::string& session_id,
                                                   const std::string& content) = 0;
};

// The optional usage part of a serial insert.
struct MessageUsage {
  std::string model;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  std::string reasoning;
};

class MessageRepository final : public ports::MessageRepository,
                                public ports::MessageToolCallSaver,
                                public MessageUsageSaver {
 public:
  explicit MessageRepository(DBPtr db) : db_(std::move(db)) {}

  // A new row with a new UUID and the current time; no usage ("" model).
  // Insert errors come back unwrapped.
  Result<std::string> Save(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                           const std::string& role, const std::string& content) override;
  // An empty model is stored as "unknown".
  Result<std::string> SaveWithUsage(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                                    const std::string& role, const std::string& content, const std::string& model,
                                    int64_t prompt_tokens, int64_t completion_tokens, int64_t total_tokens,
                                    const std::string& reasoning) override;
  Result<std::string> SaveWithToolCalls(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                                        const std::string& role, const std::string& content,
                                        const std::string& tool_calls_json) override;
  // The newest messages of a session in reading order (oldest first):
  // limit <= 0 is 50, at most 200; never deeper than the 1000th newest.
  Result<std::vector<ports::MessageEntry>> ListBySession(const Context& ctx, const std::string& session_id,
                                                         int64_t limit, int64_t offset) override;
  // Sets the type of a session of the tenant (no account scope).
  Status UpdateSessionType(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                           const std::string& session_type);

  // The one insert behind every save: the row with the given creation time.
  Result<std::string> Insert(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                             const std::string& role, const std::string& content, const Time& created_at,
                             const MessageUsage& usage, const std::string& tool_calls_json);

  // The creation time of the session's newest message; nullopt when it has none.
  Result<std::optional<Time>> NewestCreatedAt(const Context& ctx, const std::string& session_id);

  const DBPtr& db() const { return db_; }

 private:
  DBPtr db_;
};

// Serialises the writes of each conversation so that its messages get
// strictly increasing creation times, in the order the writes were made,
// even when the chat service and background workers write at once.
class SerialMessageRepository final : public ports::MessageRepository,
                                      public ports::MessageToolCallSaver,
                                      public MessageUsageSaver,
                                      public BriefSink {
 public:
  explicit SerialMessageRepository(std::shared_ptr<storage::MessageRepository> inner) : inner_(std::move(inner)) {}

  // As on MessageRepository, under the conversation's lock; every write
  // without usage stores the model "unknown".
  Result<std::string> Save(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                           const std::string& role, const std::string& content) override;
  Result<std::string> SaveWithUsage(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                                    const std::string& role, const std::string& content, const std::string& model,
                                    int64_t prompt_tokens, int64_t completion_tokens, int64_t total_tokens,
                                    const std::string& reasoning) override;
  Result<std::string> SaveWithToolCalls(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                                        const std::string& role, const std::string& content,
                                        const std::string& tool_calls_json) override;
  // Straight to the inner repository, without a lock.
  Result<std::vector<ports::MessageEntry>> ListBySession(const Context& ctx, const std::string& session_id,
                                                         int64_t limit, int64_t offset) override;
  Result<std::string> AppendAssistantBrief(const Context& ctx, const std::string& session_id,
                                           const std::string& content) override;

  // Conversations with a lock entry now: only those with a write in progress
  // or waiting (for tests; the map never keeps idle conversations).
  size_t LockEntries() const;

 private:
  // A conversation's lock, alive while some writer holds or awaits it.
  struct SessionEntry {
    std::mutex mu;
    size_t users = 0;  // under the map's lock
  };
  // Holds a conversation's lock for a scope; the last one out drops the entry.
  class SessionLock;
  // Runs with the session's lock held.
  Result<std::string> InsertSerial(const Context& ctx, const std::string& tenant_id, const std::string& session_id,
                                   const std::string& role, const std::string& content, const MessageUsage& usage,
                                   const std::string& tool_calls_json);

  std::shared_ptr<storage::MessageRepository> inner_;
  mutable std::mutex mu_;  // guards only the map and the entries' counts
  // Node-based: an entry stays where it is while others come and go.
  std::unordered_map<std::string, SessionEntry> per_session_;
};

std::shared_ptr<MessageRepository> NewMessageRepository(DBPtr db);
std::shared_ptr<SerialMessageRepository> NewSerialMessageRepository(std::shared_ptr<MessageRepository> inner);

// The stored tool-calls text as listed: a JSON array of tool-call records
// (id, name, args, result, ...). Empty text, "null" or text that is not such
// an array gives no tool calls.
std::vector<ports::MessageToolCall> DecodeStoredToolCalls(std::string_view text);

}  // namespace tovarin::storage
