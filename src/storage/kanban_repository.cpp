/*
 * Keeps kanban tasks and their comments as table rows, turning lists and metadata into JSON text
 * on the way in and back on the way out. The five task listings end in listTasks, which adds the
 * account condition, runs the query and decodes the rows with TaskFromRow. Updates and deletes
 * build the same kind of condition and read the affected row count to notice that nothing matched.
 * Values are bound by position, so the column lists, the placeholders and the argument lists have
 * to change together. Each repository operation checks the database handle before anything else.
 */
#include "storage/kanban_repository.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/record.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// Used by the SELECTs and by the INSERT in CreateTask. Reads go by column name, but the INSERT
// binds its 19 values by position, so a column added or moved here needs the same change in the
// placeholders and in CreateTask's argument list.
constexpr const char* kTaskColumns =
    "id, board_id, account_id, title, description, status, block_kind, assignee_id, agent_id, priority, "
    "board_order, depends_on, handoff_context, result_summary, error_message, tags, metadata, created_at, updated_at";
// Higher numbers come first: priorities 2, 1, 1 list the 2, then the older of the two 1s. Rows
// equal in both columns have no fixed order.
constexpr const char* kPriorityOrder = "priority DESC, created_at ASC";

// A list the record does not hold at all is the JSON literal null; an empty
// one is "[]".
std::string ListColumn(const std::optional<std::vector<std::string>>& v) { return v ? Dump(ToJson(*v)) : "null"; }

// An absent map is stored as null and an empty one as {}. ReadMetadata keeps the two apart, unlike
// ReadList.
std::string MetadataColumn(const std::optional<std::map<std::string, SortedJson>>& m) {
  return m ? Dump(ToJson(*m)) : "null";
}

// Lists are never absent after reading; what does not decode is empty.
std::vector<std::string> ReadList(const std::string& text) {
  if (text.empty()) return {};
  // A stored null also ends up as an empty list, so a task that is read and then passed to
  // UpdateTask has its null rewritten as "[]".
  auto v = FromJsonText<std::vector<std::string>>(text);
  return v ? std::move(*v) : std::vector<std::string>{};
}

// Gives a map when the text is a JSON object and nothing otherwise. Text that does not parse looks
// the same to the caller as metadata that was not set.
std::optional<std::map<std::string, SortedJson>> ReadMetadata(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto j = ParseSortedJson(text);
  // The literal null parses without an error but is not an object, so it leaves here as absent.
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, SortedJson> out;
  for (auto it = j->begin(); it != j->end(); ++it) out.emplace(it.key(), *it);
  return out;
}

// The task built here has depends_on and tags set even when the columns hold null; ListDependents
// relies on that when it dereferences the list unchecked.
kanban::KanbanTask TaskFromRow(const Row& r) {
  kanban::KanbanTask t;
  t.id = r.Text("id");
  t.board_id = r.Text("board_id");
  t.account_id = r.Text("account_id");
  t.title = r.Text("title");
  t.description = r.Text("description");
  t.status = r.Text("status");
  t.block_kind = r.Text("block_kind");
  t.assignee_id = r.Text("assignee_id");
  t.agent_id = r.Text("agent_id");
  t.priority = r.Int("priority");
  t.board_order = r.Int("board_order");
  t.depends_on = ReadList(r.Text("depends_on"));
  t.handoff_context = r.Text("handoff_context");
  t.result_summary = r.Text("result_summary");
  t.error_message = r.Text("error_message");
  t.tags = ReadList(r.Text("tags"));
  t.metadata = ReadMetadata(r.Text("metadata"));
  t.created_at = r.TimeOf("created_at");
  t.updated_at = r.TimeOf("updated_at");
  return t;
}

}  // namespace

std::shared_ptr<KanbanRepository> NewKanbanRepository(DBPtr db) {
  return std::make_shared<KanbanRepository>(std::move(db));
}

Status KanbanRepository::CreateTask(const Context& ctx, kanban::KanbanTask* task) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!task) return Fail("KanbanTask 不能为空");
  // An account already on the task is kept, whatever the call's account is. This assignment comes
  // before the insert, so it remains on the task if the insert fails.
  if (task->account_id.empty()) task->account_id = AccountForInsert(ctx, "");
  // One clock reading serves both times, so a task given neither has created_at equal to
  // updated_at.
  const Time now = Time::Now();
  const Time created = task->created_at.IsZero() ? now : task->created_at;
  const Time updated = task->updated_at.IsZero() ? now : task->updated_at;
  // A new row's empty board and status take the columns' defaults.
  auto r = db_->Exec(
      ctx,
      fmt::format("INSERT INTO kanban_tasks ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  kTaskColumns),
      {task->id, task->board_id.empty() ? std::string("default") : task->board_id, task->account_id, task->title,
       task->description, task->status.empty() ? std::string(kanban::kStatusTodo) : task->status, task->block_kind,
       task->assignee_id, task->agent_id, task->priority, task->board_order, ListColumn(task->depends_on),
       task->handoff_context, task->result_summary, task->error_message, ListColumn(task->tags),
       MetadataColumn(task->metadata), created, updated});
  if (!r) return Fail(Wrap(r.error(), "创建 KanbanTask 失败"));
  // The times reach the caller's task after the insert succeeded; a failed call leaves them as
  // they were.
  task->created_at = created;
  task->updated_at = updated;
  return Ok();
}

// There are three outcomes: an error when the query fails, an empty optional when no row has the
// id, and otherwise the task. Callers have to test the Result before the optional inside it.
Result<std::optional<kanban::KanbanTask>> KanbanRepository::GetTask(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM kanban_tasks WHERE id = ? ORDER BY id LIMIT 1", kTaskColumns), {id});
  if (!row) return Fail(Wrap(row.error(), "查询 KanbanTask 失败 (id={})", id));
  if (!*row) return std::optional<kanban::KanbanTask>();
  return std::optional<kanban::KanbanTask>(TaskFromRow(**row));
}

// The condition and the order are pasted into the SQL as they stand, so both must be fixed text,
// with caller values passed through args. The failure text becomes the prefix of a query error.
Result<std::vector<kanban::KanbanTask>> KanbanRepository::listTasks(const Context& ctx, const std::string& condition,
                                                                    const Args& args, const std::string& order,
                                                                    std::string_view failure) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And(condition, args);
  where.And(AccountScope(ctx));
  // The arguments have to match the placeholders in where.SQL() in number and order, which is why
  // both come from the same Where.
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM kanban_tasks{} ORDER BY {}", kTaskColumns, where.SQL(), order), where.args());
  if (!rows) return Fail(Wrap(rows.error(), failure));
  std::vector<kanban::KanbanTask> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(TaskFromRow(r));
  return out;
}

Result<std::vector<kanban::KanbanTask>> KanbanRepository::ListTasks(const Context& ctx, const std::string& board_id) {
  return listTasks(ctx, "board_id = ?", {board_id}, kPriorityOrder, "查询 KanbanTask 列表失败");
}

Result<std::vector<kanban::KanbanTask>> KanbanRepository::ListTasksByStatus(const Context& ctx,
                                                                            const std::string& board_id,
                                                                            const std::string& status) {
  return listTasks(ctx, "board_id = ? AND status = ?", {board_id, status}, kPriorityOrder, "查询 KanbanTask 列表失败");
}

// Goes by the stored status and does not look at dependencies; a task is listed once something has
// set it to ready.
Result<std::vector<kanban::KanbanTask>> KanbanRepository::ListReadyTasks(const Context& ctx,
                                                                         const std::string& board_id) {
  return ListTasksByStatus(ctx, board_id, std::string(kanban::kStatusReady));
}

Result<std::vector<kanban::KanbanTask>> KanbanRepository::ListTasksByAssignee(const Context& ctx,
                                                                              const std::string& assignee_id) {
  return listTasks(ctx, "assignee_id = ?", {assignee_id}, "created_at DESC", "查询 KanbanTask 列表失败");
}

// For the id "x" the pattern "%x%" also brings in a task depending on ["xy"], and the exact
// comparison drops it again. A % or _ inside the id acts as a wildcard, which brings in more
// candidates but no wrong results. A task naming the id twice is returned once.
Result<std::vector<kanban::KanbanTask>> KanbanRepository::ListDependents(const Context& ctx,
                                                                         const std::string& task_id) {
  // The text match only narrows the rows; the decoded list decides.
  TOVARIN_ASSIGN_OR_RETURN(
      auto candidates, listTasks(ctx, "depends_on LIKE ?", {"%" + task_id + "%"}, kPriorityOrder, "查询后继任务失败"));
  // TaskFromRow has set depends_on on each candidate, so the dereference needs no check.
  std::erase_if(candidates, [&](const kanban::KanbanTask& t) {
    return std::find(t.depends_on->begin(), t.depends_on->end(), task_id) == t.depends_on->end();
  });
  return candidates;
}

// Replaces the whole set of editable columns, so a caller changing one field has to start from a
// task it has read. The id, account and creation time are not written, and the new updated_at is
// not copied back, as the task is const.
Status KanbanRepository::UpdateTask(const Context& ctx, const kanban::KanbanTask* task) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!task || task->id.empty()) return Fail("KanbanTask 或 ID 不能为空");
  Where where;
  where.And("id = ?", {task->id});
  where.And(AccountScope(ctx));
  // These 16 values follow the order of the SET list below.
  Args args{task->board_id,
            task->title,
            task->description,
            task->status,
            task->block_kind,
            task->assignee_id,
            task->agent_id,
            task->priority,
            task->board_order,
            ListColumn(task->depends_on),
            task->handoff_context,
            task->result_summary,
            task->error_message,
            ListColumn(task->tags),
            MetadataColumn(task->metadata),
            Time::Now()};
  // The condition's values go last because WHERE follows SET in the statement.
  for (const auto& a : where.args()) args.push_back(a);
  auto r = db_->Exec(ctx,
                     "UPDATE kanban_tasks SET board_id = ?, title = ?, description = ?, status = ?, block_kind = ?, "
                     "assignee_id = ?, agent_id = ?, priority = ?, board_order = ?, depends_on = ?, "
                     "handoff_context = ?, result_summary = ?, error_message = ?, tags = ?, metadata = ?, "
                     "updated_at = ?" +
                         where.SQL(),
                     args);
  if (!r) return Fail(Wrap(r.error(), "更新 KanbanTask 失败 (id={})", task->id));
  // An id that does not exist and one outside the account's scope give the same error, so the
  // caller cannot tell them apart.
  if (r->rows_affected == 0) {
    return Fail(Wrap(ErrRecordNotFound(), "更新 KanbanTask 失败: 未找到 (id={})", task->id));
  }
  return Ok();
}

Status KanbanRepository::DeleteTask(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("id = ?", {id});
  where.And(AccountScope(ctx));
  auto r = db_->Exec(ctx, "DELETE FROM kanban_tasks" + where.SQL(), where.args());
  if (!r) return Fail(Wrap(r.error(), "删除 KanbanTask 失败 (id={})", id));
  // Deleting the same task a second time ends here with the not-found error.
  if (r->rows_affected == 0) return Fail(Wrap(ErrRecordNotFound(), "删除 KanbanTask 失败: 未找到 (id={})", id));
  return Ok();
}

// The task_id is stored as given, without looking the task up. As in CreateTask, an empty account
// is filled in before the insert and the time is copied back after it.
Status KanbanRepository::AddComment(const Context& ctx, kanban::KanbanComment* comment) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!comment) return Fail("KanbanComment 不能为空");
  if (comment->account_id.empty()) comment->account_id = AccountForInsert(ctx, "");
  const Time created = comment->created_at.IsZero() ? Time::Now() : comment->created_at;
  auto r = db_->Exec(
      ctx,
      "INSERT INTO kanban_comments (id, task_id, account_id, author, content, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {comment->id, comment->task_id, comment->account_id, comment->author, comment->content, created});
  if (!r) return Fail(Wrap(r.error(), "创建 KanbanComment 失败"));
  comment->created_at = created;
  return Ok();
}

// The scope applies to the account on the comment, not the one on the task, so two accounts may
// see different comments under one task. A task without visible comments gives an empty list.
Result<std::vector<kanban::KanbanComment>> KanbanRepository::ListComments(const Context& ctx,
                                                                          const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("task_id = ?", {task_id});
  where.And(AccountScope(ctx));
  auto rows = db_->Query(ctx,
                         "SELECT id, task_id, account_id, author, content, created_at FROM kanban_comments" +
                             where.SQL() + " ORDER BY created_at ASC",
                         where.args());
  if (!rows) return Fail(Wrap(rows.error(), "查询 KanbanComment 列表失败"));
  std::vector<kanban::KanbanComment> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(kanban::KanbanComment{.id = r.Text("id"),
                                        .task_id = r.Text("task_id"),
                                        .account_id = r.Text("account_id"),
                                        .author = r.Text("author"),
                                        .content = r.Text("content"),
                                        .created_at = r.TimeOf("created_at")});
  }
  return out;
}

}  // namespace tovarin::storage
