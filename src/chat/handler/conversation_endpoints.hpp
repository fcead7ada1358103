// The conversation endpoints of the side bar: the records they answer with,
// the rows they read, and the statements behind them. The handlers
// themselves are members of ConversationHandler (conversation.hpp).
//
// Scope of every statement: the caller's tenant always; with an account id
// in the token, reads keep conversations whose account_id equals it or
// carries no account (NULL or the empty text), while rename and delete
// need the account to equal it exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "storage/db.hpp"

namespace tovarin::chat::handler {

// A chat.sessions row as a whole.
struct ConversationRow {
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
};

// A chat.messages row; the searches fill only id, tenant, conversation,
// role, content and creation time.
struct ConversationMessageRow {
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
};

// A conversation as the page sees it.
struct conversationDTO {
  static constexpr std::string_view kRecordName = "conversationDTO";
  std::string id;
  std::string title;
  std::string type;
  std::string title_source;
  int64_t message_count = 0;
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("Type", "type", r.type);
    v("TitleSource", "title_source", r.title_source);
    v("MessageCount", "message_count", r.message_count);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// The scan row of the list and the lookup: a conversation with the number
// of its messages (of every tenant).
struct sessRow {
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::string title;
  std::string type;
  std::string title_source;
  Time created_at;
  Time updated_at;
  int64_t msg_count = 0;

  conversationDTO DTO() const;
};

// One message of an opened conversation; NULLs read as "done", "" and 0.
struct msgRow {
  static constexpr std::string_view kRecordName = "msgRow";
  std::string id;
  std::string tenant_id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string reasoning;
  Time created_at;
  std::string status;
  std::string request_id;
  int64_t seq = 0;
  std::string tool_calls;  // the stored JSON text, not parsed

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
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

struct createConversationRequest {
  static constexpr std::string_view kRecordName = "createConversationRequest";
  std::string title;
  std::string type;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title);
    v("Type", "type", r.type);
  }
};

struct updateConversationRequest {
  static constexpr std::string_view kRecordName = "updateConversationRequest";
  std::string title;

  template <class R, class V>
  static void Fields(R& r, V& v) { v("Title", "title", r.title, "required"); }
};

// The caller as the access-token middleware left it on the request.
struct conversationCaller {
  std::string tenant_id;
  std::string user_id;
  std::string account_id;
};

// A query value made only of the digits 0-9, read as a decimal; anything
// else (a sign, a blank, a letter, nothing) is 0. Saturates instead of
// overflowing.
int64_t parseDigits(std::string_view text);
// The page size of a conversation's messages: 1..200, else 50.
int64_t messagePageLimit(std::optional<std::string> raw);
// The page number: at least 1, else 1.
int64_t messagePageNumber(std::optional<std::string> raw);

// ---- statements (each bound to ctx) ------------------------------------------

// At most 100 conversations of the caller, newest updated_at first.
Result<std::vector<sessRow>> listConversationsSQLite(storage::DB& db, const Context& ctx,
                                                     const conversationCaller& who);
// One conversation in the caller's read scope; ErrRecordNotFound() when none.
Result<sessRow> getConversationSQLite(storage::DB& db, const Context& ctx, const conversationCaller& who,
                                      const std::string& id);
// One page of the conversation's messages of the caller's tenant, oldest first.
Result<std::vector<msgRow>> listConversationMessages(storage::DB& db, const Context& ctx, const std::string& tenant_id,
                                                     const std::string& id, int64_t limit, int64_t offset);
// The answer form of a whole row, its messages counted (a failed count is 0).
conversationDTO toDTO(storage::DB& db, const Context& ctx, const ConversationRow& row);

}  // namespace tovarin::chat::handler
