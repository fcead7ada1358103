/*
 * Turns tool calls from the model into operations on the schedule, share and knowledge engines.
 * RegisterV4ToolWrappers binds each handler to its engine. The scheduler and knowledge handlers
 * pass the arguments to a function that picks the operation by its exact text, while the share
 * handler makes its single call directly. Argument errors are returned before an engine is
 * touched; engine errors come back wrapped with a message naming the failed action. Engine calls
 * run through one of two deadline helpers, which differ in whether the caller's context still has
 * a say.
 */
#include "fc/handler/v4_tool_wrappers.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/tenant/tenant.hpp"

namespace tovarin::fc::handler {

namespace {

using std::chrono::seconds;


SortedJson stringProp(const char* description) { return SortedJson{{"type", "string"}, {"description", description}}; }

// The tenant of the call; "default" when it carries none.
std::string callTenant(const Context& ctx) {
  std::string t = tenant::GetFromContext(ctx);
  return t.empty() ? "default" : t;
}

// An engine call with a limit of its own: the engine's work is bounded by
// this deadline alone, not by the call's context.
template <class Fn>
auto withOwnDeadline(std::chrono::nanoseconds limit, Fn&& fn) {
  // Starting from Background means a cancelled caller does not stop the work, and none of the
  // call's context values reach the engine. The guard cancels the context when this function
  // returns, so fn must be finished with it by then and must not hand it to work that goes on.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  CancelGuard guard(cancel);
  return fn(ctx);
}

// An engine call bounded by the call's context and a limit.
template <class Fn>
auto withDeadlineFrom(const Context& parent, std::chrono::nanoseconds limit, Fn&& fn) {
  // The context ends at the limit or with the parent, whichever comes first, and keeps the
  // parent's values. As above, it is cancelled on return.
  auto [ctx, cancel] = WithTimeout(parent, limit);
  CancelGuard guard(cancel);
  return fn(ctx);
}

Result<Json> schedulerCall(ScheduleEngine& engine, const Context& ctx, const SortedJson& args) {
  std::string op = StringArg(args, "operation");
  // A missing operation falls back to the one that changes nothing.
  if (op.empty()) op = "list";
  // Passed to the engine as an argument, because the contexts made by withOwnDeadline do not carry
  // the call's tenant.
  const std::string tenant_id = callTenant(ctx);
  // Read for every operation but not checked here, since list and create work without it.
  const std::string id = StringArg(args, "schedule_id");

  // The one-id operations share their shape.
  auto byID = [&](const char* name, const char* fail, const char* done,
                  Status (ScheduleEngine::*call)(const Context&, const std::string&, const std::string&),
                  seconds limit) -> Result<Json> {
    // The id is checked before any engine call, and the message starts with the operation's name,
    // as in "pause: schedule_id 必填".
    if (id.empty()) return Fail(fmt::format("{}: schedule_id 必填", name));
    // call points to a virtual method of the interface, so this still runs the override of the
    // engine that was wired in.
    auto st = withOwnDeadline(limit, [&](const Context& c) { return (engine.*call)(c, tenant_id, id); });
    if (!st) return Fail(Wrap(st.error(), fail));
    return Json(fmt::format("{}，ID: {}", done, id));
  };

  if (op == "list") {
    // Reading the list gets 10 seconds, where create and update get 30.
    auto tasks = withOwnDeadline(seconds(10), [&](const Context& c) { return engine.List(c, tenant_id); });
    if (!tasks) return Fail(Wrap(tasks.error(), "列出定时任务失败"));
    return ToJson(*tasks);
  }
  if (op == "create") {
    const std::string description = StringArg(args, "description");
    // Only the description is demanded. The schedule type and cron text go on even when empty,
    // since the engine reads those as "cron" and as an expression to derive from the description.
    if (description.empty()) return Fail("create: description 必填");
    auto created = withOwnDeadline(seconds(30), [&](const Context& c) {
      return engine.Create(c, tenant_id, description, StringArg(args, "schedule_type"), StringArg(args, "cron"));
    });
    if (!created) return Fail(Wrap(created.error(), "创建定时任务失败"));
    return Json(fmt::format("定时任务已创建，ID: {}，描述: {}", *created, description));
  }
  if (op == "update") {
    // With both arguments missing, the message names schedule_id, as it is checked first. An
    // update always needs the description too, even to change only the cron text.
    if (id.empty()) return Fail("update: schedule_id 必填");
    const std::string description = StringArg(args, "description");
    if (description.empty()) return Fail("update: description 必填");
    auto st = withOwnDeadline(seconds(30), [&](const Context& c) {
      return engine.Update(c, tenant_id, id, description, StringArg(args, "schedule_type"), StringArg(args, "cron"));
    });
    if (!st) return Fail(Wrap(st.error(), "更新定时任务失败"));
    return Json(fmt::format("定时任务已更新，ID: {}，描述: {}", id, description));
  }
  // These operations differ only in their texts, engine method and limit. For id "7", a successful
  // pause answers "定时任务已暂停，ID: 7".
  if (op == "delete") return byID("delete", "删除定时任务失败", "定时任务已删除", &ScheduleEngine::Delete, seconds(10));
  if (op == "pause") return byID("pause", "暂停定时任务失败", "定时任务已暂停", &ScheduleEngine::Pause, seconds(10));
  if (op == "resume") return byID("resume", "恢复定时任务失败", "定时任务已恢复", &ScheduleEngine::Resume, seconds(10));
  if (op == "execute_now") {
    return byID("execute_now", "立即执行定时任务失败", "定时任务已触发立即执行", &ScheduleEngine::ExecuteNow,
                seconds(30));
  }
  // The comparison is exact, so "List" or "run" ends up here and is quoted back with the list of
  // valid names.
  return Fail(fmt::format("不支持的操作: {}（有效操作: create|list|delete|pause|resume|execute_now|update）", op));
}

Result<Json> knowledgeCall(RAGEngine& engine, const Context& call_ctx, const SortedJson& args) {
  const std::string op = StringArg(args, "operation");
  // Unlike the scheduler, there is no fallback: a missing operation is an error.
  if (op.empty()) return Fail("operation 必填（upload|search|delete|update）");
  // Works on a local copy, because the caller's context is const and may still need a tenant
  // added.
  Context ctx = call_ctx;
  std::string tenant_id = tenant::GetFromContext(ctx);
  // The default tenant has to go into the context as well as the variable: Search takes no tenant
  // argument, so the context is the only way this call can tell it one.
  if (tenant_id.empty()) {
    tenant_id = "default";
    ctx = tenant::WithTenant(ctx, tenant_id);
  }
  const std::string title = StringArg(args, "title");
  const std::string content = StringArg(args, "content");
  const std::string doc_id = StringArg(args, "doc_id");

  if (op == "upload") {
    // An upload needs both texts, while an update below is content with either.
    if (title.empty() || content.empty()) return Fail("upload: title 和 content 必填");
    auto id = withDeadlineFrom(ctx, seconds(30), [&](const Context& c) {
      // "tool_wrapper" fills the source argument, and the default SortedJson() is the null that
      // stands for no metadata.
      return engine.AddDocument(c, tenant_id, title, content, "tool_wrapper", SortedJson());
    });
    if (!id) return Fail(Wrap(id.error(), "文档上传失败"));
    return Json(fmt::format("文档已上传，ID: {}", *id));
  }
  if (op == "search") {
    const std::string query = StringArg(args, "query");
    if (query.empty()) return Fail("search: query 必填");
    // May be 0 or negative. An absent limit gives 5, but a numeric 0 goes through and makes the
    // engine use its own 10.
    const int64_t limit = knowledgeSearchLimit(args);
    auto hits = withDeadlineFrom(ctx, seconds(10),
                                 [&](const Context& c) { return engine.Search(c, query, limit, SortedJson()); });
    if (!hits) return Fail(Wrap(hits.error(), "知识库搜索失败"));
    return ToJson(*hits);
  }
  if (op == "delete") {
    if (doc_id.empty()) return Fail("delete: doc_id 必填");
    auto st = withOwnDeadline(seconds(10), [&](const Context& c) { return engine.DeleteDocument(c, doc_id); });
    if (!st) return Fail(Wrap(st.error(), "删除文档失败"));
    return Json(fmt::format("文档已删除，ID: {}", doc_id));
  }
  if (op == "update") {
    if (doc_id.empty()) return Fail("update: doc_id 必填");
    // An update with neither text would have nothing to change. If only one is given, the other
    // reaches the engine as an empty string.
    if (title.empty() && content.empty()) return Fail("update: title 或 content 至少填一个");
    auto st = withDeadlineFrom(ctx, seconds(30), [&](const Context& c) {
      return engine.UpdateDocument(c, tenant_id, doc_id, title, content);
    });
    if (!st) return Fail(Wrap(st.error(), "更新文档失败"));
    return Json(fmt::format("文档已更新，ID: {}", doc_id));
  }
  return Fail(fmt::format("不支持的操作: {}（有效操作: upload|search|delete|update）", op));
}

}  // namespace

int64_t knowledgeSearchLimit(const SortedJson& args) {
  constexpr int64_t kDefault = 5;
  if (!args.is_object()) return kDefault;
  auto it = args.find("limit");
  if (it == args.end()) return kDefault;
  const SortedJson& v = *it;
  // Out of range (or not a number): the lowest value, which the engine
  // reads as "its own default".
  if (v.is_number()) return WholeNumber(v).value_or(std::numeric_limits<int64_t>::min());
  // Text follows a stricter rule than a number: "8" gives 8, but "0", "-3" and "abc" all give 5,
  // whereas the number -3 is passed on as it is.
  if (v.is_string()) {
    auto n = ParseInt(v.get<std::string>());
    return n && *n > 0 ? *n : kDefault;
  }
  return kDefault;
}

// The lambda holds its own shared pointer, so the engine lives at least as long as the handler.
// The null check runs on each call, which lets the tool be registered without an engine.
mcp::ToolHandler makeScheduler(std::shared_ptr<ScheduleEngine> engine) {
  return [engine](const Context& ctx, const SortedJson& args) -> Result<Json> {
    if (!engine) return Fail("scheduler engine 未配置");
    return schedulerCall(*engine, ctx, args);
  };
}

mcp::ToolHandler makeShareCreate(std::shared_ptr<ShareHandler> handler) {
  return [handler](const Context&, const SortedJson& args) -> Result<Json> {
    if (!handler) return Fail("share handler 未配置");
    const std::string content = StringArg(args, "content");
    if (content.empty()) return Fail("content 必填");
    // Platforms are optional and read leniently: a value that is not an array counts as absent,
    // and entries that are not strings are dropped. For ["douyin", 3] the handler gets just
    // "douyin"; with nothing usable it gets an empty list.
    std::vector<std::string> platforms;
    if (args.is_object()) {
      auto it = args.find("platforms");
      if (it != args.end() && it->is_array()) {
        for (const auto& p : *it) {
          if (p.is_string()) platforms.push_back(p.get<std::string>());
        }
      }
    }
    auto cards = withOwnDeadline(seconds(30),
                                 [&](const Context& c) { return handler->GenerateShareCards(c, content, platforms); });
    if (!cards) return Fail(Wrap(cards.error(), "分享文案生成失败"));
    // Moves the JSON out of the local result, which is not used again, instead of copying it.
    return std::move(*cards);
  };
}

mcp::ToolHandler makeKnowledge(std::shared_ptr<RAGEngine> engine) {
  return [engine](const Context& ctx, const SortedJson& args) -> Result<Json> {
    if (!engine) return Fail("RAG engine 未配置");
    return knowledgeCall(*engine, ctx, args);
  };
}

void RegisterV4ToolWrappers(mcp::ToolRegistry* registry, const V4ToolWrappers& w) {
  // Allows a caller without a registry; nothing is registered or logged then.
  if (registry == nullptr) return;

  // The tenant comes from the call, never from the model: the schema offers
  // no tenant argument.
  SortedJson scheduler_schema = {
      {"type", "object"},
      {"properties",
       {
           {"operation", stringProp("操作: create(创建)|list(列表)|delete(删除)|pause(暂停)|resume(恢复)|execute_now("
                                    "立即执行)|update(更新)")},
           {"description", stringProp("任务描述（create/update 必填。如'每天早上9点提醒我开会'，LLM自动解析时间）")},
           {"cron", stringProp("cron 表达式（create/update 可选，为空时从 description 自动解析。如 '0 9 * * *' "
                               "表示每天9点）")},
           {"schedule_type", stringProp("调度类型: cron(周期)/once(一次性)/interval(间隔)，create/update 时默认 cron")},
           {"schedule_id", stringProp("任务 ID（delete/pause/resume/execute_now/update 必填）")},
       }},
  };
  // The schema has no "required" list, since the needed arguments depend on the operation;
  // schedulerCall checks them. It is moved into the registry and must not be used afterwards.
  registry->RegisterTool("scheduler",
                         "定时任务管理: operation=create|list|delete|pause|resume|execute_now|update。"
                         "持久化存储，进程重启不丢失。创建时 description 必填，cron 可选（空时 LLM 自动从描述解析）。",
                         makeScheduler(w.sched_engine), std::move(scheduler_schema));

  // Only content is required, both here and in the handler, which checks again in case a call does
  // not follow the schema.
  SortedJson share_schema = {
      {"type", "object"},
      {"properties",
       {
           {"content", stringProp("要分享的内容")},
           {"platforms",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "平台列表: xiaohongshongshu/douyin/pengyouquan"}}},
       }},
      {"required", SortedJson::array({"content"})},
  };
  registry->RegisterTool("share_create", "生成社交媒体分享文案。参数: content(内容), platforms(平台列表)",
                         makeShareCreate(w.share_hdl), std::move(share_schema));

  // Here too nothing is marked as required, and knowledgeCall enforces the needs of each
  // operation, including the operation itself.
  SortedJson knowledge_schema = {
      {"type", "object"},
      {"properties",
       {
           {"operation", stringProp("操作: upload(上传)|search(搜索)|delete(删除)|update(更新)")},
           {"title", stringProp("文档标题（upload/update）")},
           {"content", stringProp("文档正文（upload/update）")},
           {"query", stringProp("搜索关键词（search）")},
           {"limit", {{"type", "integer"}, {"description", "搜索最大结果数，默认 5（search）"}}},
           {"doc_id", stringProp("文档 ID（delete/update 必填）")},
       }},
  };
  registry->RegisterTool("knowledge",
                         "知识库管理: operation=upload|search|delete|update。上传文档到知识库、搜索知识库、删除文档、"
                         "更新文档。",
                         makeKnowledge(w.rag_engine), std::move(knowledge_schema));

  // The count is written by hand, so adding a tool means changing it here and giving the new tool
  // a toolset below. Toolsets are assigned after registration, when the names are already in the
  // registry.
  w.log.Info("V4 工具 wrapper 已注册到 MCP ToolRegistry", {logging::F("count", 3)});

  (void)registry->SetToolset("scheduler", "scheduler");
  (void)registry->SetToolset("share_create", "productivity");
  (void)registry->SetToolset("knowledge", "knowledge");
}

}  // namespace tovarin::fc::handler
