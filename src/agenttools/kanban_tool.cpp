/*
 * Serves the "kanban" tool: one handler takes an action name and passes the call to the matching
 * function, which reads its arguments, calls the coordinator or its store and turns the result
 * into JSON. The handler refuses writes from lite workers, then unknown actions, then a missing
 * coordinator, in that order, and puts a time limit on what follows. The action functions keep no
 * state between calls; the board lives behind the coordinator. RegisterKanbanTools joins the
 * handler and its schema under one name.
 */
#include "agenttools/kanban_tool.hpp"

#include <fmt/format.h>

#include "agenttools/schema.hpp"

#include "common/text.hpp"
#include "safety/write_boundary.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

using Coordinator = planning::kanban::KanbanCoordinator;
using Handler = std::function<Result<Json>(Coordinator&, const Context&, const SortedJson&)>;

constexpr int64_t kKanbanListDefault = 50;
constexpr int64_t kKanbanListMax = 200;

// A missing argument and one that toInt cannot read both give 0, so callers cannot tell them from
// a real 0. For limit, 0 is out of range and brings the default; for priority it is simply passed
// on.
int64_t intArg(const SortedJson& args, std::string_view key) {
  const SortedJson* v = tools::FindArg(args, key);
  return v ? tools::toInt(*v).value_or(0) : 0;
}

// Keeps "no list" apart from "empty list": nullopt becomes null, an empty vector becomes [].
Json dependsOn(const std::optional<std::vector<std::string>>& ids) { return ids ? Json(*ids) : Json(nullptr); }

Result<Json> kanbanCreate(Coordinator& c, const Context& ctx, const SortedJson& args) {
  const std::string title = tools::getString(args, "title");
  // The trimmed text serves this check alone; CreateTask gets the title with its outer spaces.
  if (TrimSpace(title).empty()) return Fail("title 不能为空");
  std::vector<std::string> deps;
  // Anything but an array leaves deps empty, and items that are not strings are dropped without an
  // error: [5, "a", null] gives ["a"].
  if (const SortedJson* raw = tools::FindArg(args, "depends_on"); raw && raw->is_array()) {
    for (const SortedJson& item : *raw) {
      if (item.is_string()) deps.push_back(item.get<std::string>());
    }
  }
  auto task = c.CreateTask(ctx, tools::getString(args, "board"), title, tools::getString(args, "description"), deps,
                           tools::getString(args, "assignee"), intArg(args, "priority"));
  if (!task) return Fail(Wrap(task.error(), "创建任务失败"));
  return Json{{"task_id", task->id}, {"status", task->status}, {"board", task->board_id}};
}

Result<Json> kanbanList(Coordinator& c, const Context& ctx, const SortedJson& args) {
  std::string board = tools::getString(args, "board");
  if (board.empty()) board = "default";
  const std::string status = tools::getString(args, "status");
  int64_t limit = intArg(args, "limit");
  // Out-of-range limits fall back to the default instead of being clamped: 200 stays 200, but 201,
  // 0 and -3 give 50.
  if (limit < 1 || limit > kKanbanListMax) limit = kKanbanListDefault;
  auto store = c.Store();
  if (!store) return Fail("查询任务列表失败: kanban store not configured");
  auto tasks = status.empty() ? store->ListTasks(ctx, board) : store->ListTasksByStatus(ctx, board, status);
  if (!tasks) return Fail(Wrap(tasks.error(), "查询任务列表失败"));
  Json out = Json::array();
  for (const auto& t : *tasks) {
    // The limit is applied after the store has answered, so the first tasks in the store's order
    // are kept and the rest dropped.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(Json{{"id", t.id},
                       {"title", t.title},
                       {"status", t.status},
                       {"assignee", t.agent_id},
                       {"depends_on", dependsOn(t.depends_on)},
                       {"priority", t.priority},
                       {"created_at", FormatRFC3339Nano(t.created_at)}});
  }
  // Taken before out is moved into the reply. It counts the tasks returned, not those on the
  // board: 205 tasks with limit 200 give 200.
  const size_t total = out.size();
  return Json{{"tasks", std::move(out)}, {"total", total}};
}

Result<Json> kanbanComplete(Coordinator& c, const Context& ctx, const SortedJson& args) {
  const std::string id = tools::getString(args, "task_id");
  if (id.empty()) return Fail("task_id 不能为空");
  auto done = c.CompleteTask(ctx, id, tools::getString(args, "result_summary"));
  if (!done) return Fail(Wrap(done.error(), "完成任务失败"));
  return Json{{"status", done->task.status}, {"promoted_children", done->made_ready}};
}

Result<Json> kanbanBlock(Coordinator& c, const Context& ctx, const SortedJson& args) {
  const std::string id = tools::getString(args, "task_id");
  if (id.empty()) return Fail("task_id 不能为空");
  auto task = c.BlockTask(ctx, id, tools::getString(args, "kind"), tools::getString(args, "error_message"));
  if (!task) return Fail(Wrap(task.error(), "阻塞任务失败"));
  return Json{{"status", task->status}, {"block_kind", task->block_kind}};
}

Result<Json> kanbanComment(Coordinator& c, const Context& ctx, const SortedJson& args) {
  const std::string id = tools::getString(args, "task_id");
  if (id.empty()) return Fail("task_id 不能为空");
  const std::string content = tools::getString(args, "content");
  if (content.empty()) return Fail("content 不能为空");
  auto comment = c.AddComment(ctx, id, "agent", content);
  if (!comment) return Fail(Wrap(comment.error(), "添加评论失败"));
  return Json{{"comment_id", comment->id}};
}

}  // namespace

SortedJson kanbanUnifiedSchema() {
  SortedJson action = schemaProp("string", "create(创建便签) | list(列表,默认) | complete(完成) | block(阻塞) | comment(评论)");
  action["enum"] = {"create", "list", "complete", "block", "comment"};
  SortedJson depends = schemaProp("array", "create：前置任务 ID 列表");
  depends["items"] = {{"type", "string"}};
  SortedJson status = schemaProp("string", "list：按状态过滤");
  status["enum"] = {"todo", "ready", "running", "done", "blocked"};
  SortedJson kind = schemaProp("string", "block：阻塞原因分类");
  kind["enum"] = {"dependency", "needs_input", "error"};
  // Only action is required because the other fields depend on it; the action functions check
  // their own, such as title for create or task_id for complete.
  return SortedJson{{"type", "object"},
                    {"required", {"action"}},
                    {"properties",
                     {{"action", action},
                      {"title", schemaProp("string", "create：任务标题（必填）")},
                      {"description", schemaProp("string", "create：任务详细描述")},
                      {"depends_on", depends},
                      {"assignee", schemaProp("string", "create：分配的专家 agent 名称")},
                      {"priority", schemaProp("integer", "create：优先级（越大越优先）")},
                      {"board", schemaProp("string", "看板 ID（默认 default）")},
                      {"status", status},
                      {"limit", schemaProp("integer", "list：返回上限（默认 50）")},
                      {"task_id", schemaProp("string", "complete/block/comment：任务 ID")},
                      {"result_summary", schemaProp("string", "complete：完成结果摘要")},
                      {"kind", kind},
                      {"error_message", schemaProp("string", "block：阻塞说明")},
                      {"content", schemaProp("string", "comment：评论内容")}}}};
}

fc::mcp::ToolHandler makeKanbanTool(KanbanToolDeps deps) {
  auto coordinator = deps.coordinator;
  // The lambda holds its own shared_ptr, so the coordinator lives at least as long as the handler.
  return [coordinator](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    if (action.empty()) action = "list";
    const bool write = action == "create" || action == "complete" || action == "block" || action == "comment";
    // Stands before the lookup and the coordinator check, so a lite worker gets this refusal
    // whatever else is amiss. A new action that changes the board must be added to the condition
    // above, or it would skip the check.
    if (write) TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "kanban", action));
    // One table serves every handler made here, which works because the functions take the
    // coordinator as a parameter and capture nothing.
    static const std::map<std::string, Handler> handlers = {{"create", kanbanCreate},
                                                            {"list", kanbanList},
                                                            {"complete", kanbanComplete},
                                                            {"block", kanbanBlock},
                                                            {"comment", kanbanComment}};
    // The match is exact, so "List" is unknown.
    auto it = handlers.find(action);
    if (it == handlers.end()) {
      return Fail(fmt::format("unknown action: {} (supported: create|list|complete|block|comment)", action));
    }
    if (!coordinator) return Fail(fmt::format("kanban_{} disabled: KanbanCoordinator not configured", action));
    auto [cctx, cancel] = WithTimeout(ctx, kKanbanCallLimit);
    CancelGuard release(cancel);
    return it->second(*coordinator, cctx, args);
  };
}

void RegisterKanbanTools(fc::mcp::ToolRegistry& reg, const KanbanToolDeps& deps) {
  reg.RegisterTool("kanban",
                   "Kanban 多 Agent 协调统一工具: action=create(创建便签)|list(列表,默认)|complete(完成)|block(阻塞)|comment("
                   "评论)",
                   makeKanbanTool(deps), kanbanUnifiedSchema());
  (void)reg.SetToolset("kanban", "kanban");
}

}  // namespace tovarin::agenttools
