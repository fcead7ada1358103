/*
 * Reads and writes chat.sessions rows with parameterised SQL. Lookups, lists, renames and deletes
 * build their condition in a Where and add AccountScope(ctx) to it, so a row outside the caller's
 * scope behaves like one that does not exist. Create has no such condition and stores the account
 * it is given. The two list methods share ListByField, and database errors are wrapped with the
 * operation that failed.
 */
#include "storage/session_repository.hpp"

#include <fmt/format.h>

#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// FromRow reads these columns by name, so a column it needs has to be listed here too.
constexpr const char* kColumns = "id, tenant_id, user_id, account_id, title, summary, created_at, updated_at";

// The values are placed by position and must follow the order in which Session declares its
// fields.
Session FromRow(const Row& r) {
  return Session{r.Text("id"),    r.Text("tenant_id"), r.Text("user_id"),      r.Text("account_id"),
                 r.Text("title"), r.Text("summary"),   r.TimeOf("created_at"), r.TimeOf("updated_at")};
}

}  // namespace

std::shared_ptr<SessionRepository> NewSessionRepository(DBPtr db) {
  return std::make_shared<SessionRepository>(std::move(db));
}

Status SessionRepository::Create(const Context& ctx, Session* session) {
  if (!session) return Fail("会话不能为空");
  if (!db_) return Fail(ErrDBNotInitialized());
  const Time now = Time::Now();
  // Works on a copy, so the caller's session keeps its own values when the insert fails.
  Session row = *session;
  if (row.created_at.IsZero()) row.created_at = now;
  if (row.updated_at.IsZero()) row.updated_at = now;
  auto r =
      db_->Exec(ctx,
                "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, summary, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {row.id, row.tenant_id, row.user_id, row.account_id, row.title, "", row.created_at, row.updated_at});
  if (!r) return Fail(Wrap(r.error(), "创建会话失败"));
  session->id = row.id;
  session->created_at = row.created_at;
  session->updated_at = row.updated_at;
  return Ok();
}

Result<std::optional<Session>> SessionRepository::FindByID(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w;
  w.And("id = ?", {id}).And(AccountScope(ctx));
  auto row = db_->QueryRow(ctx, fmt::format("SELECT {} FROM chat.sessions{} ORDER BY id LIMIT 1", kColumns, w.SQL()),
                           w.args());
  if (!row) return Fail(Wrap(row.error(), "查询会话失败 (id={})", id));
  // The query worked but matched nothing, which is an empty optional and not an error.
  if (!*row) return std::optional<Session>();
  return std::optional<Session>(FromRow(**row));
}

// The column name is pasted into the SQL text and must stay a fixed name, as both callers pass;
// the value is bound as a parameter.
Result<std::vector<Session>> SessionRepository::ListByField(const Context& ctx, const char* column,
                                                            const std::string& value, int64_t limit, int64_t offset) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w;
  w.And(fmt::format("{} = ?", column), {value}).And(AccountScope(ctx));
  // Limit and offset are appended after the condition's arguments because their placeholders come
  // last. Limit 0 becomes 20 and 1000 becomes 100.
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM chat.sessions{} ORDER BY updated_at DESC LIMIT ? OFFSET ?", kColumns, w.SQL()),
      w.ArgsWith({ClampLimit(limit, 20, 100), ClampOffset(offset)}));
  if (!rows) return Fail(Wrap(rows.error(), "查询会话列表失败 ({}={})", column, value));
  std::vector<Session> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

Result<std::vector<Session>> SessionRepository::ListByTenant(const Context& ctx, const std::string& tenant_id,
                                                             int64_t limit, int64_t offset) {
  return ListByField(ctx, "tenant_id", tenant_id, limit, offset);
}

Result<std::vector<Session>> SessionRepository::ListByUser(const Context& ctx, const std::string& user_id,
                                                           int64_t limit, int64_t offset) {
  return ListByField(ctx, "user_id", user_id, limit, offset);
}

Status SessionRepository::UpdateTitle(const Context& ctx, const std::string& id, const std::string& title) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w;
  w.And("id = ?", {id}).And(AccountScope(ctx));
  // Arguments bind by position: the two of the SET part come before those of the WHERE part.
  Args args{title, Time::Now()};
  args.insert(args.end(), w.args().begin(), w.args().end());
  auto r = db_->Exec(ctx, "UPDATE chat.sessions SET title = ?, updated_at = ?" + w.SQL(), args);
  if (!r) return Fail(Wrap(r.error(), "更新会话标题失败 (id={})", id));
  // The statement itself succeeded, so a missing or out-of-scope row can be told just by the
  // count.
  if (r->rows_affected == 0) return Fail(Wrap(ErrRecordNotFound(), "更新会话标题失败: 未找到会话 (id={})", id));
  return Ok();
}

Status SessionRepository::Delete(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w;
  w.And("id = ?", {id}).And(AccountScope(ctx));
  auto r = db_->Exec(ctx, "DELETE FROM chat.sessions" + w.SQL(), w.args());
  if (!r) return Fail(Wrap(r.error(), "删除会话失败 (id={})", id));
  // As in UpdateTitle, zero rows means the id is absent or outside the scope, and the message does
  // not say which.
  if (r->rows_affected == 0) return Fail(Wrap(ErrRecordNotFound(), "删除会话失败: 未找到会话 (id={})", id));
  return Ok();
}

}  // namespace tovarin::storage
