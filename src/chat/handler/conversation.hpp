// The conversation handler over the conversation tables: chat.sessions and
// chat.messages in the attached chat schema and the full-text table
// conversations_fts in the main schema. At start-up AutoMigrate completes
// what the storage migration left out (columns of older databases, the
// full-text table) and removes main-schema tables whose single name imitates
// a chat table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::chat::handler {

// A row of chat.sessions.
struct ConversationRow {
  static constexpr std::string_view kRecordName = "ConversationRow";
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::string account_id;
  std::string title;
  std::string summary;
  std::string type;
  std::string title_source;
  Time created_at;
  Time updated_at;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("UserID", "user_id", r.user_id);
    v("AccountID", "account_id", r.account_id);
    v("Title", "title", r.title);
    v("Summary", "summary", r.summary);
    v("Type", "type", r.type);
    v("TitleSource", "title_source", r.title_source);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// A row of chat.messages as the conversation features read it.
struct ConversationMessageRow {
  static constexpr std::string_view kRecordName = "ConversationMessageRow";
  std::string id;
  std::string tenant_id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string reasoning;
  Time created_at;
  std::string status;
  std::optional<std::string> request_id;
  int64_t seq = 0;
  std::optional<Time> updated_at;
  std::string tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("SessionID", "session_id", r.session_id);
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("Reasoning", "reasoning", r.reasoning);
    v("CreatedAt", "created_at", r.created_at);
    v("Status", "status", r.status);
    v("RequestID", "request_id", r.request_id);
    v("Seq", "seq", r.seq);
    v("UpdatedAt", "updated_at", r.updated_at);
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

class ConversationHandler {
 public:
  ConversationHandler(storage::DBPtr db, logging::Logger log) : db_(std::move(db)), log_(std::move(log)) {}

  // Idempotent: an up-to-date database is left as it is, without a log line.
  // Only a failure to create chat.messages is returned.
  Status AutoMigrate();

  const storage::DBPtr& db() const { return db_; }
  const logging::Logger& logger() const { return log_; }

 private:
  // Adds the column unless the table lists it already. Names come from the
  // fixed list of AutoMigrate only.
  Status ensureColumn(const std::string& table, const std::string& column, const std::string& definition);
  // The full-text table; a failure is logged, never returned.
  void createFTS5();

  storage::DBPtr db_;
  logging::Logger log_;
};

// Without a logger the handler logs nothing.
std::shared_ptr<ConversationHandler> NewConversationHandler(storage::DBPtr db, logging::Logger log = {});

}  // namespace tovarin::chat::handler
