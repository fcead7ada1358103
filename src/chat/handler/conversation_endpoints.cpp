/*
 * Answers the requests that list, create, open, rename and delete conversations, working on
 * chat.sessions and chat.messages. A handler takes the caller's tenant, user and account from the
 * request, turns them into query conditions or column values, runs its statements and maps the
 * rows to JSON. The list and lookup helpers pass errors up as a Result, and the handlers decide
 * whether a failure becomes an error status, an empty answer or only a log line. Opening, renaming
 * or deleting a conversation outside the caller's scope is answered like one that does not exist.
 */
#include "chat/handler/conversation_endpoints.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "chat/handler/conversation.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "storage/query.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

constexpr std::string_view kNotFound = "会话不存在";
constexpr std::string_view kNoDatabase = "数据库未配置";
constexpr std::string_view kFallbackTitle = "新会话";
constexpr int64_t kListMax = 100;

// The conversation id is declared "uuid" (numeric affinity) and the
// messages' session_id text: compared bare, the text column takes numeric
// affinity and its index is not used, so every count would scan all
// messages. The cast keeps the comparison textual and indexed.
constexpr std::string_view kSessColumns =
    "s.id, s.tenant_id, s.user_id, s.title, s.type, s.title_source, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM chat.messages m WHERE m.session_id = CAST(s.id AS TEXT)) AS msg_count";

// The tables that hold rows of a conversation besides its messages, each
// keyed by conversation_id, removed in this order.
constexpr std::array<const char*, 3> kSideTables = {"chat.artifacts", "chat.agent_activities", "chat.dag_run_events"};

conversationCaller callerOf(const net::Request& c) {
  return {middleware::GetTenantID(c), middleware::GetUserID(c), middleware::GetAccountID(c)};
}

// Reads by column name, so the names must match kSessColumns; msg_count exists only through the
// alias given there.
sessRow scanSessRow(const storage::Row& r) {
  return {.id = r.Text("id"),
          .tenant_id = r.Text("tenant_id"),
          .user_id = r.Text("user_id"),
          .title = r.Text("title"),
          .type = r.Text("type"),
          .title_source = r.Text("title_source"),
          .created_at = r.TimeOf("created_at"),
          .updated_at = r.TimeOf("updated_at"),
          .msg_count = r.Int("msg_count")};
}

// The tenant and read scope of a conversation row aliased "s".
storage::Where readScope(const conversationCaller& who) {
  // The conditions name the alias "s", so a statement using this clause must give chat.sessions
  // that alias.
  storage::Where w;
  w.And("s.tenant_id = ?", {who.tenant_id});
  w.And(storage::AccountScopeFor(who.account_id, "s.account_id"));
  return w;
}

// The tenant and change scope: an account in the token must equal the
// row's exactly.
storage::Where changeScope(const std::string& id, const conversationCaller& who) {
  // The columns are unqualified because the UPDATE and DELETE that take this clause give the table
  // no alias.
  storage::Where w;
  w.And("id = ?", {id});
  w.And("tenant_id = ?", {who.tenant_id});
  // Without an account in the token this condition is left out, and id and tenant alone select the
  // row.
  if (!who.account_id.empty()) w.And("account_id = ?", {who.account_id});
  return w;
}

void answerNoDatabase(net::Request& c) {
  response::ErrorResponse(c, 503, response::ErrCodeServiceUnavailable, std::string(kNoDatabase));
}

void answerNotFound(net::Request& c) {
  response::ErrorResponse(c, 404, response::ErrCodeNotFound, std::string(kNotFound));
}

// Decodes the body into the record and checks its rules; answers 400 and
// returns false on failure.
template <class T>
bool decodeBody(net::Request& c, T& target) {
  // A body that cannot be read and one that breaks a record's rule, such as a rename without its
  // required title, end in the same status and so get the same answer.
  auto body = c.ShouldBindJSON();
  Status st = body ? response::detail::BindParsed(*body, target) : Status(Fail(body.error()));
  if (st) return true;
  response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "请求参数错误: " + st.error().message());
  return false;
}

}  // namespace

// ---- helpers --------------------------------------------------------------------

conversationDTO sessRow::DTO() const {
  // The tenant and user ids of the row are left out here and do not reach the page.
  return {.id = id,
          .title = title,
          .type = type,
          .title_source = title_source,
          .message_count = msg_count,
          .created_at = created_at,
          .updated_at = updated_at};
}

int64_t parseDigits(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char ch : text) {
    // One foreign character voids the whole value: "12a" gives 0, not 12. This holds even after
    // the number has saturated.
    if (ch < '0' || ch > '9') return 0;
    const int64_t d = ch - '0';
    // The test comes before the multiplication, since signed overflow is undefined. With n =
    // 922337203685477580, a digit 7 passes and gives exactly the maximum, while an 8 lowers the
    // bound to 922337203685477579 and saturates. Once at the maximum, n stays there for further
    // digits.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

int64_t messagePageLimit(std::optional<std::string> raw) {
  if (!raw || raw->empty()) return 50;
  const int64_t n = parseDigits(*raw);
  // Out of range means the default, not the nearest bound: "200" is kept, while "201", "0" and
  // "abc" all give 50.
  return n >= 1 && n <= 200 ? n : 50;
}

int64_t messagePageNumber(std::optional<std::string> raw) {
  if (!raw || raw->empty()) return 1;
  const int64_t n = parseDigits(*raw);
  // There is no upper bound here; a huge number arrives saturated, and GetConversation guards its
  // offset calculation against it.
  return n >= 1 ? n : 1;
}

Result<std::vector<sessRow>> listConversationsSQLite(storage::DB& db, const Context& ctx,
                                                     const conversationCaller& who) {
  // The scope filters inside the CTE, where chat.sessions is aliased "s". The outer query aliases
  // the CTE "s" again so that kSessColumns fits there too, and repeats the ORDER BY because a
  // CTE's order does not bind the query reading it. The limit is bound last, after the scope's
  // arguments, as its placeholder follows theirs.
  const storage::Where w = readScope(who);
  std::vector<sessRow> out;
  // The newest 100 are chosen first, so that only their messages are
  // counted rather than those of every conversation of the tenant.
  TOVARIN_TRY(db.QueryEach(
      ctx,
      fmt::format("WITH top AS MATERIALIZED (SELECT s.* FROM chat.sessions s{} ORDER BY s.updated_at DESC LIMIT ?) "
                  "SELECT {} FROM top s ORDER BY s.updated_at DESC",
                  w.SQL(), kSessColumns),
      w.ArgsWith({kListMax}), [&](const storage::Row& r) {
        out.push_back(scanSessRow(r));
        return true;
      }));
  return out;
}

Result<sessRow> getConversationSQLite(storage::DB& db, const Context& ctx, const conversationCaller& who,
                                      const std::string& id) {
  // The same tenant and account conditions as readScope, with the id added. The two must change
  // together, or the list would show conversations that cannot be opened.
  storage::Where w;
  w.And("s.id = ?", {id});
  w.And("s.tenant_id = ?", {who.tenant_id});
  w.And(storage::AccountScopeFor(who.account_id, "s.account_id"));
  TOVARIN_ASSIGN_OR_RETURN(
      const storage::Row row,
      db.First(ctx, fmt::format("SELECT {} FROM chat.sessions s{} LIMIT 1", kSessColumns, w.SQL()), w.args()));
  return scanSessRow(row);
}

// Filters by tenant but not by account, so the caller must first have found the conversation in
// its read scope, as GetConversation does.
Result<std::vector<msgRow>> listConversationMessages(storage::DB& db, const Context& ctx, const std::string& tenant_id,
                                                     const std::string& id, int64_t limit, int64_t offset) {
  std::vector<msgRow> out;
  TOVARIN_TRY(db.QueryEach(
      ctx,
      "SELECT id, tenant_id, session_id, role, content, reasoning, created_at, status, request_id, seq, tool_calls "
      "FROM chat.messages WHERE session_id = ? AND tenant_id = ? ORDER BY created_at ASC LIMIT ? OFFSET ?",
      {id, tenant_id, limit, offset}, [&](const storage::Row& r) {
        out.push_back({.id = r.Text("id"),
                       .tenant_id = r.Text("tenant_id"),
                       .session_id = r.Text("session_id"),
                       .role = r.Text("role"),
                       .content = r.Text("content"),
                       .reasoning = r.Text("reasoning"),
                       .created_at = r.TimeOf("created_at"),
                       .status = r.IsNull("status") ? std::string("done") : r.Text("status"),
                       .request_id = r.Text("request_id"),
                       .seq = r.Int("seq"),
                       .tool_calls = r.Text("tool_calls")});
        return true;
      }));
  return out;
}

conversationDTO toDTO(storage::DB& db, const Context& ctx, const ConversationRow& row) {
  // Counts by conversation id alone, like the subquery in kSessColumns, so a renamed conversation
  // reports the same number as in the list. The id is bound as a string, so no cast is needed.
  auto n = db.QueryInt(ctx, "SELECT COUNT(*) FROM chat.messages WHERE session_id = ?", {row.id});
  return {.id = row.id,
          .title = row.title,
          .type = row.type,
          .title_source = row.title_source,
          .message_count = n ? *n : 0,
          .created_at = row.created_at,
          .updated_at = row.updated_at};
}

// ---- handlers -------------------------------------------------------------------

void ConversationHandler::ListConversations(net::Request& c) {
  // The list answers success with an empty array when there is no database or the query fails,
  // where the other handlers answer 503 or 500.
  if (!db_) {
    response::SuccessResponse(c, Json::array());
    return;
  }
  const conversationCaller who = callerOf(c);
  auto rows = listConversationsSQLite(*db_, c.Context(), who);
  if (!rows) {
    log_.Warn("list conversations sqlite failed", {logging::Err(rows.error())});
    response::SuccessResponse(c, Json::array());
    return;
  }
  log_.Info("list conversations sqlite", {F("rows", static_cast<int64_t>(rows->size())), F("tenant_id", who.tenant_id)});
  // front() on an empty vector is undefined, so the sample is logged only when there is a row.
  if (!rows->empty()) {
    const sessRow& first = rows->front();
    log_.Info("list conversations sqlite sample",
              {F("first_id", first.id), F("first_title", first.title), F("first_msg_count", first.msg_count)});
  }
  Json data = Json::array();
  for (const sessRow& r : *rows) data.push_back(ToJson(r.DTO()));
  response::SuccessResponse(c, std::move(data));
}

void ConversationHandler::CreateConversation(net::Request& c) {
  if (!db_) return answerNoDatabase(c);
  createConversationRequest req;
  if (!decodeBody(c, req)) return;
  // A title of blanks counts as none: "  " is stored as the fallback title with source "fallback",
  // while " Plan " is stored as "Plan" with source "manual".
  std::string title = TrimSpace(req.title);
  std::string title_source = "manual";
  if (title.empty()) {
    title = std::string(kFallbackTitle);
    title_source = "fallback";
  }
  const std::string type = req.type.empty() ? std::string("chat") : req.type;
  const conversationCaller who = callerOf(c);
  const std::string id = NewUUID();
  // One reading of the clock serves both columns and the answer, which can therefore be built
  // without reading the row back.
  const Time now = Time::Now();
  auto inserted = db_->Exec(c.Context(),
                            "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, type, title_source, "
                            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            {id, who.tenant_id, who.user_id, who.account_id, title, type, title_source, now, now});
  if (!inserted) {
    log_.Error("create conversation sqlite failed", {logging::Err(inserted.error())});
    response::ErrorResponse(c, 500, response::ErrCodeInternalError, "创建会话失败: " + inserted.error().message());
    return;
  }
  response::SuccessResponse(c, ToJson(conversationDTO{.id = id,
                                                      .title = title,
                                                      .type = type,
                                                      .title_source = title_source,
                                                      .message_count = 0,
                                                      .created_at = now,
                                                      .updated_at = now}));
}

void ConversationHandler::GetConversation(net::Request& c) {
  if (!db_) return answerNoDatabase(c);
  // At least 1, which the division in the overflow check below relies on. With limit 50, page 1
  // starts at offset 0 and page 3 at offset 100.
  const int64_t limit = messagePageLimit(c.GetQuery("limit"));
  const int64_t page = messagePageNumber(c.GetQuery("page"));
  // Saturated: a page far past the end reads nothing instead of wrapping.
  const int64_t offset =
      page - 1 > std::numeric_limits<int64_t>::max() / limit ? std::numeric_limits<int64_t>::max() : limit * (page - 1);
  const std::string id = c.Param("id");
  const conversationCaller who = callerOf(c);
  // Must precede the message query, because only this lookup checks the caller's account.
  auto conv = getConversationSQLite(*db_, c.Context(), who, id);
  if (!conv) return answerNotFound(c);
  Json messages = Json::array();
  // Failing to read the messages does not fail the request: the conversation is still answered,
  // with an empty message list.
  if (auto rows = listConversationMessages(*db_, c.Context(), who.tenant_id, id, limit, offset); !rows) {
    log_.Warn("list messages sqlite failed", {logging::Err(rows.error())});
  } else {
    for (const msgRow& m : *rows) messages.push_back(ToJson(m));
  }
  Json data = Json::object();
  data["conversation"] = ToJson(conv->DTO());
  data["messages"] = std::move(messages);
  // The values in effect are returned, not those asked for: a request with limit=500 is told 50.
  data["page"] = page;
  data["limit"] = limit;
  response::SuccessResponse(c, std::move(data));
}

void ConversationHandler::UpdateConversation(net::Request& c) {
  if (!db_) return answerNoDatabase(c);
  updateConversationRequest req;
  if (!decodeBody(c, req)) return;
  const std::string id = c.Param("id");
  const conversationCaller who = callerOf(c);
  const storage::Where w = changeScope(id, who);
  // Placeholders are filled from left to right, so the title and time of the SET part must come
  // before the arguments of the WHERE clause.
  storage::Args args{req.title, Time::Now()};
  for (const auto& a : w.args()) args.push_back(a);
  auto updated =
      db_->Exec(c.Context(), "UPDATE chat.sessions SET title = ?, title_source = 'manual', updated_at = ?" + w.SQL(), args);
  if (!updated) {
    response::ErrorResponse(c, 500, response::ErrCodeInternalError, "更新失败: " + updated.error().message());
    return;
  }
  // No row matched, either because the id does not exist or because it lies outside the change
  // scope; the answer does not tell which.
  if (updated->rows_affected == 0) return answerNotFound(c);
  // Read back by id alone; a row deleted meanwhile answers empty fields.
  ConversationRow row;
  auto got = db_->QueryRow(c.Context(),
                           "SELECT id, tenant_id, user_id, account_id, title, summary, type, title_source, created_at, "
                           "updated_at FROM chat.sessions WHERE id = ? LIMIT 1",
                           {id});
  // The outer test is for the query, the inner for a row. The rename is already stored by now, so
  // a failed read-back still answers success.
  if (got && *got) {
    const storage::Row& r = **got;
    row = {.id = r.Text("id"),
           .tenant_id = r.Text("tenant_id"),
           .user_id = r.Text("user_id"),
           .account_id = r.Text("account_id"),
           .title = r.Text("title"),
           .summary = r.Text("summary"),
           .type = r.Text("type"),
           .title_source = r.Text("title_source"),
           .created_at = r.TimeOf("created_at"),
           .updated_at = r.TimeOf("updated_at")};
  }
  response::SuccessResponse(c, ToJson(toDTO(*db_, c.Context(), row)));
}

void ConversationHandler::DeleteConversation(net::Request& c) {
  if (!db_) return answerNoDatabase(c);
  const std::string id = c.Param("id");
  const conversationCaller who = callerOf(c);
  const Context ctx = c.Context();
  const storage::Where w = changeScope(id, who);
  // The conversation row goes first because this statement alone checks the full change scope. The
  // side tables and the full-text table are cleared by id only, so they must not be touched before
  // a row has matched here.
  auto deleted = db_->Exec(ctx, "DELETE FROM chat.sessions" + w.SQL(), w.args());
  if (!deleted) {
    response::ErrorResponse(c, 500, response::ErrCodeInternalError, "删除失败: " + deleted.error().message());
    return;
  }
  if (deleted->rows_affected == 0) return answerNotFound(c);
  // The conversation is gone; what hangs off it is cleaned up best-effort
  // and never changes the answer.
  for (const char* table : kSideTables) {
    // A table name cannot be bound as a parameter, so it is formatted in from the constant list;
    // the id is bound. A failure on one table does not stop the next.
    if (auto r = db_->Exec(ctx, fmt::format("DELETE FROM {} WHERE conversation_id = ?", table), {id}); !r) {
      log_.Debug("cascade delete skipped (non-fatal)", {F("table", table), logging::Err(r.error())});
    }
  }
  if (auto r = db_->Exec(ctx, "DELETE FROM conversations_fts WHERE session_id = ?", {id}); !r) {
    log_.Debug("cascade delete skipped (non-fatal)", {F("table", "conversations_fts"), logging::Err(r.error())});
  }
  // Narrowed to the caller's tenant, so messages another tenant stored under the same conversation
  // id stay.
  if (auto r = db_->Exec(ctx, "DELETE FROM chat.messages WHERE session_id = ? AND tenant_id = ?", {id, who.tenant_id});
      !r) {
    log_.Warn("delete messages failed", {logging::Err(r.error())});
  }
  response::SuccessResponse(c, Json{{"deleted", true}});
}

}  // namespace tovarin::chat::handler
