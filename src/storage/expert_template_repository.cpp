/*
 * Stores expert templates in agent_templates, with tools and capabilities as JSON arrays in text
 * columns. Create decides the owning account once, at insert; the other operations add
 * AccountScope to their conditions, so a row outside the caller's scope behaves like one that does
 * not exist. Reads share one column list and one row mapper. Create and Update write generated
 * values back into the caller's template only after the statement succeeded. Database errors are
 * wrapped with the operation and, in most cases, the id or name.
 */
#include "storage/expert_template_repository.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// Thirteen columns, shared by the SELECTs and the INSERT in Create, whose arguments follow this
// order. account_id is not among them, so a loaded template does not carry its owner.
constexpr const char* kColumns =
    "id, name, display_name, description, system_prompt, tools, kb_id, session_id, capabilities, is_system, state, "
    "created_at, updated_at";

// A list column: a compact JSON array, "[]" when empty.
std::string ListToJSON(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  return Dump(ToJson(items));
}

// Text that is not an array of strings reads as an empty list.
std::vector<std::string> JSONToList(const std::string& text) {
  if (text.empty()) return {};
  auto list = FromJsonText<std::vector<std::string>>(text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Reads by column name, so the order in kColumns does not matter here, but each name used must be
// in that list.
agent::ExpertAgentTemplate FromRow(const Row& r) {
  agent::ExpertAgentTemplate t;
  t.id = r.Text("id");
  t.name = r.Text("name");
  t.display_name = r.Text("display_name");
  t.description = r.Text("description");
  t.system_prompt = r.Text("system_prompt");
  t.tools = JSONToList(r.Text("tools"));
  t.capabilities = JSONToList(r.Text("capabilities"));
  t.kb_id = r.Text("kb_id");
  t.session_id = r.Text("session_id");
  t.state = r.Text("state");
  t.is_system = r.Bool("is_system");
  t.created_at = r.TimeOf("created_at");
  t.updated_at = r.TimeOf("updated_at");
  return t;
}

}  // namespace

std::shared_ptr<ExpertAgentTemplateRepository> NewExpertAgentTemplateRepository(DBPtr db) {
  return std::make_shared<ExpertAgentTemplateRepository>(std::move(db));
}

Status ExpertAgentTemplateRepository::Create(const Context& ctx, agent::ExpertAgentTemplate* tmpl) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!tmpl) return Fail("ExpertAgentTemplate 不能为空");
  // Id, times and state are worked out in locals, so a failed insert leaves the caller's template
  // unchanged.
  const std::string id = tmpl->id.empty() ? NewUUID() : tmpl->id;
  // Built-in experts belong to no account, whoever seeds them.
  const std::string account = tmpl->is_system ? std::string() : middleware::AccountIDFromContext(ctx);
  // One clock reading serves both defaults, so a template without times gets equal created_at and
  // updated_at. Times set by the caller are kept.
  const Time now = Time::Now();
  const Time created = tmpl->created_at.IsZero() ? now : tmpl->created_at;
  const Time updated = tmpl->updated_at.IsZero() ? now : tmpl->updated_at;
  // An empty state takes the column's default, as a new row's zero fields do.
  const std::string state = tmpl->state.empty() ? std::string(agent::kExpertIdle) : tmpl->state;
  // account_id is appended as the fourteenth column, so its value comes last. A new entry in
  // kColumns needs a placeholder and an argument at the same position.
  auto r = db_->Exec(ctx,
                     fmt::format("INSERT INTO agent_templates ({}, account_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                 "?, ?, ?, ?)",
                                 kColumns),
                     {id, tmpl->name, tmpl->display_name, tmpl->description, tmpl->system_prompt,
                      ListToJSON(tmpl->tools), tmpl->kb_id, tmpl->session_id, ListToJSON(tmpl->capabilities),
                      tmpl->is_system, state, created, updated, account});
  // An id that is already taken ends up here: Create does not overwrite an existing template.
  if (!r) return Fail(Wrap(r.error(), "创建 ExpertAgentTemplate 失败"));
  tmpl->id = id;
  tmpl->created_at = created;
  tmpl->updated_at = updated;
  return Ok();
}

Status ExpertAgentTemplateRepository::Update(const Context& ctx, agent::ExpertAgentTemplate* tmpl) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!tmpl || tmpl->id.empty()) return Fail("ExpertAgentTemplate 或 ID 不能为空");
  const Time now = Time::Now();
  // Both conditions must hold, so knowing the id of another account's template is not enough to
  // change it.
  Where where;
  where.And("id = ?", {tmpl->id});
  where.And(AccountScope(ctx));
  // Every editable column is written, not just the changed ones, so a caller should start from a
  // loaded template or blank out the rest.
  Args args{tmpl->name,
            tmpl->display_name,
            tmpl->description,
            tmpl->system_prompt,
            ListToJSON(tmpl->tools),
            tmpl->kb_id,
            tmpl->session_id,
            ListToJSON(tmpl->capabilities),
            tmpl->state,
            now};
  // Placeholders bind by position: the ten SET values come first, then the arguments of the WHERE
  // clause.
  for (const auto& a : where.args()) args.push_back(a);
  auto r = db_->Exec(ctx,
                     "UPDATE agent_templates SET name = ?, display_name = ?, description = ?, system_prompt = ?, "
                     "tools = ?, kb_id = ?, session_id = ?, capabilities = ?, state = ?, updated_at = ?" +
                         where.SQL(),
                     args);
  if (!r) return Fail(Wrap(r.error(), "更新 ExpertAgentTemplate 失败 (id={})", tmpl->id));
  // No row matched: the id is unknown or lies outside the caller's scope, and the error does not
  // say which. Wrapping ErrRecordNotFound keeps it recognisable to IsRecordNotFound.
  if (r->rows_affected == 0) {
    return Fail(Wrap(ErrRecordNotFound(), "更新 ExpertAgentTemplate 失败: 未找到 (id={})", tmpl->id));
  }
  tmpl->updated_at = now;
  return Ok();
}

Status ExpertAgentTemplateRepository::Delete(const Context& ctx, const std::string& name) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (name.empty()) return Fail("name 不能为空");
  Where where;
  where.And("name = ?", {name});
  where.And(AccountScope(ctx));
  // The clause is joined directly to the table name, so where.SQL() has to bring its own leading
  // space and keyword. The affected count is ignored, which makes deleting an absent name a
  // success.
  auto r = db_->Exec(ctx, "DELETE FROM agent_templates" + where.SQL(), where.args());
  if (!r) return Fail(Wrap(r.error(), "删除 ExpertAgentTemplate 失败 (name={})", name));
  return Ok();
}

Result<std::optional<agent::ExpertAgentTemplate>> ExpertAgentTemplateRepository::GetByName(const Context& ctx,
                                                                                           const std::string& name) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (name.empty()) return std::optional<agent::ExpertAgentTemplate>();
  Where where;
  where.And("name = ?", {name});
  where.And(AccountScope(ctx));
  // Several templates in scope may share a name, for example a user's own and a built-in one.
  // Ordering by id makes the choice repeatable, but the smallest id need not be the oldest
  // template.
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM agent_templates{} ORDER BY id LIMIT 1", kColumns, where.SQL()), where.args());
  if (!row) return Fail(Wrap(row.error(), "查询 ExpertAgentTemplate 失败 (name={})", name));
  // The outer result tells whether the query ran, the inner optional whether it found a row; no
  // match is a normal answer, not an error.
  if (!*row) return std::optional<agent::ExpertAgentTemplate>();
  return std::optional<agent::ExpertAgentTemplate>(FromRow(**row));
}

Result<std::optional<agent::ExpertAgentTemplate>> ExpertAgentTemplateRepository::GetByID(const Context& ctx,
                                                                                         const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // An empty id is answered without a query, whereas Update treats it as an error.
  if (id.empty()) return std::optional<agent::ExpertAgentTemplate>();
  Where where;
  where.And("id = ?", {id});
  where.And(AccountScope(ctx));
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM agent_templates{} ORDER BY id LIMIT 1", kColumns, where.SQL()), where.args());
  if (!row) return Fail(Wrap(row.error(), "查询 ExpertAgentTemplate 失败 (id={})", id));
  // A template of another account gives the same nullopt as an unknown id.
  if (!*row) return std::optional<agent::ExpertAgentTemplate>();
  return std::optional<agent::ExpertAgentTemplate>(FromRow(**row));
}

Result<std::vector<agent::ExpertAgentTemplate>> ExpertAgentTemplateRepository::List(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And(AccountScope(ctx));
  // With only the account condition, this returns the caller's templates together with those that
  // have no account.
  auto rows =
      db_->Query(ctx, fmt::format("SELECT {} FROM agent_templates{} ORDER BY created_at ASC", kColumns, where.SQL()),
                 where.args());
  if (!rows) return Fail(Wrap(rows.error(), "列出 ExpertAgentTemplate 失败"));
  std::vector<agent::ExpertAgentTemplate> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

Result<std::vector<agent::ExpertAgentTemplate>> ExpertAgentTemplateRepository::FindByCapability(
    const Context& ctx, const std::string& capability) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The pattern is matched against the JSON text of the whole list: "code" becomes %code% and
  // finds both ["code"] and ["code_review"]. An empty capability becomes %%, which matches every
  // stored list. The pattern is passed as a bound argument, not pasted into the SQL.
  Where where;
  where.And("capabilities LIKE ?", {"%" + capability + "%"});
  where.And(AccountScope(ctx));
  auto rows =
      db_->Query(ctx, fmt::format("SELECT {} FROM agent_templates{} ORDER BY created_at ASC", kColumns, where.SQL()),
                 where.args());
  if (!rows) return Fail(Wrap(rows.error(), "FindByCapability 查询失败"));
  std::vector<agent::ExpertAgentTemplate> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace tovarin::storage
