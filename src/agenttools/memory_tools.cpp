/*
 * Builds the handlers behind the assistant's memory, skill, task_status and dag_status tools and
 * registers those whose collaborator is present. The memory and skill tools are dispatchers: they
 * pick an action, pass writes through the lite-edition check and hand the same arguments to one
 * inner handler. Each inner handler reads its arguments under several alias names, checks them and
 * its collaborator, calls the store or manager under a time limit, and renders the result as text
 * for the model. Handlers keep their own copy of what they need from the dependencies, so they
 * share no mutable state in this code.
 */
#include "agenttools/memory_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agenttools/schema.hpp"
#include "common/text.hpp"
#include "foundation/middleware/identity.hpp"
#include "safety/write_boundary.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

// Search, get and set return this as a normal answer, not as an error, so the model reads it as
// text. Delete works on MemoryStore instead and fails with its own message.
constexpr const char* kMemoryNotConfigured = "记忆系统未配置（MemoryManager not configured）";

// The first non-empty text among the key and its aliases.
std::string argText(const SortedJson& args, std::initializer_list<std::string_view> names) {
  return tools::FirstArgText(args, names);
}

std::optional<int64_t> argInt(const SortedJson& args, std::string_view name) {
  // An absent argument and one that toInt cannot read give the same empty result. Callers turn it
  // into 0 and then apply their own default, so a bad number never fails the call.
  const SortedJson* v = tools::FindArg(args, name);
  return v ? tools::toInt(*v) : std::nullopt;
}

// ---- memory ------------------------------------------------------------------

std::string renderHits(std::string head, const std::vector<memory::MemoryResult>& hits, bool full) {
  // Shared by search and get. With full set, the content is shown uncut and the importance line is
  // added; otherwise the content is cut to 200 bytes. Hits are numbered from 1 in the order
  // received.
  std::string out = std::move(head);
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    out += fmt::format("\n[{}] layer={} score={:.4f}\n", i + 1, h.layer, h.score);
    // A hit without a stored record has no id.
    if (h.memory.id.empty()) continue;
    const auto& m = h.memory;
    out += fmt::format("    id={}\n", m.id);
    out += fmt::format("    content: {}\n", full ? m.content : truncateForDisplay(m.content, 200));
    if (!m.session_id.empty()) out += fmt::format("    session={}\n", m.session_id);
    if (full) out += fmt::format("    importance={:.2f} access_count={}\n", m.importance, m.access_count);
    out += fmt::format("    created_at={}\n", FormatRFC3339(m.created_at));
  }
  return out;
}

fc::mcp::ToolHandler makeMemorySearch(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    // The aliases catch the names a model tends to use in place of the documented one. Arguments
    // are checked before the manager, so a call without a query fails even when no memory is
    // configured.
    const std::string query = argText(args, {"query", "q", "keyword", "search", "text", "query_text"});
    if (query.empty()) return Fail("query required");
    if (!deps.MemoryMgr) return Json(kMemoryNotConfigured);
    int64_t n = argInt(args, "max_results").value_or(0);
    // A missing, zero or negative max_results becomes 10. There is no upper bound here: 5000 is
    // passed on as it is.
    if (n < 1) n = 10;
    // The context starts from the background with the owner attached, not from the call's context,
    // which this handler leaves unnamed. Cancelling the call therefore does not stop the search;
    // kMemoryOpLimit alone bounds it.
    auto [ctx, cancel] = WithTimeout(memoryCtx(deps), kMemoryOpLimit);
    CancelGuard release(cancel);
    auto hits = deps.MemoryMgr->Search(ctx, query, deps.UserID, n, "");
    if (!hits) return Fail(Wrap(hits.error(), "memory search failed"));
    if (hits->empty()) return Json(fmt::format("未找到与 {} 相关的记忆", GoQuote(query)));
    return Json(renderHits(fmt::format("记忆搜索结果（共 {} 条，query={}）：\n", hits->size(), GoQuote(query)), *hits,
                           false));
  };
}

fc::mcp::ToolHandler makeMemoryGet(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    const std::string key = argText(args, {"key", "id", "name", "memory_key", "keyword"});
    if (key.empty()) return Fail("key required");
    if (!deps.MemoryMgr) return Json(kMemoryNotConfigured);
    // The key is sent as query text, so this is a lookup by relevance that can return several
    // records, not an exact match on a key. At most 5 are asked for, and the caller has no
    // argument to change that.
    memory::MemoryQuery q{.query_text = key, .top_k = 5, .user_id = deps.UserID};
    auto [ctx, cancel] = WithTimeout(memoryCtx(deps), kMemoryOpLimit);
    CancelGuard release(cancel);
    auto hits = deps.MemoryMgr->Retrieve(ctx, &q);
    if (!hits) return Fail(Wrap(hits.error(), "memory retrieve failed"));
    if (hits->empty()) return Json(fmt::format("未找到 key={} 的记忆", GoQuote(key)));
    return Json(
        renderHits(fmt::format("记忆读取结果（key={}，命中 {} 条）：\n", GoQuote(key), hits->size()), *hits, true));
  };
}

fc::mcp::ToolHandler makeMemoryStore(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    std::string content = argText(args, {"content"});
    if (content.empty()) return Fail("content required");
    std::string layer = argText(args, {"layer"});
    // Only an empty layer gets the default. Any other word goes to the manager unchecked by this
    // handler, even if it is not among the layers the schema lists.
    if (layer.empty()) layer = "session";
    if (!deps.MemoryMgr) return Json(kMemoryNotConfigured);
    std::map<std::string, Json> meta;
    // Metadata that is not an object is ignored and the content is stored without it. Values are
    // converted one by one, because the arguments and the manager use different JSON types.
    if (const SortedJson* m = tools::FindArg(args, "metadata"); m && m->is_object()) {
      for (const auto& [k, v] : m->items()) meta[k] = ToOrdered(v);
    }
    if (!deps.UserID.empty() && !meta.contains("user_id")) meta["user_id"] = deps.UserID;
    // Get passes a key as query text, so the key is put into the content unless it already occurs
    // there. With key "city", the content "Paris" is stored as "[key=city] Paris", while "city:
    // Paris" stays as it is. A key that is empty or not a string changes nothing.
    if (auto it = meta.find("key"); it != meta.end() && it->second.is_string()) {
      const std::string key = it->second.get<std::string>();
      if (!key.empty() && content.find(key) == std::string::npos) content = fmt::format("[key={}] {}", key, content);
    }
    auto [ctx, cancel] = WithTimeout(memoryCtx(deps), kMemoryOpLimit);
    CancelGuard release(cancel);
    auto stored = deps.MemoryMgr->Store(ctx, layer, content, meta);
    if (!stored) return Fail(Wrap(stored.error(), "memory store failed"));
    // The answer is built from the record the manager returned, so the id, layer and time shown
    // are those of the stored record and not of the request.
    return Json(fmt::format("记忆已存储：\n  id={}\n  layer={}\n  content: {}\n  created_at={}\n", stored->id,
                            stored->layer, truncateForDisplay(stored->content, 200),
                            FormatRFC3339(stored->created_at)));
  };
}

fc::mcp::ToolHandler makeMemoryDelete(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    const std::string id = argText(args, {"id", "memory_id", "key"});
    if (id.empty()) return Fail("id required");
    // The memory tool is registered on MemoryMgr alone, so this store can be null while the other
    // three actions work. Then only delete fails.
    if (!deps.MemoryStore) return Fail("memory_delete disabled: MemoryStorage not configured");
    auto [ctx, cancel] = WithTimeout(memoryCtx(deps), kMemoryOpLimit);
    CancelGuard release(cancel);
    if (auto st = deps.MemoryStore->Delete(ctx, id); !st) return Fail(Wrap(st.error(), "memory delete failed"));
    return Json(fmt::format("记忆已删除（id={}）", id));
  };
}

// ---- skill ---------------------------------------------------------------------

fc::mcp::ToolHandler makeSkillCreate(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    const std::string name = argText(args, {"name", "skill_name", "title"});
    if (name.empty()) return Fail("name required");
    const std::string description = argText(args, {"description", "desc", "summary"});
    // The Markdown text goes by many names here. The first alias with text wins; the others are
    // not merged or compared.
    const std::string definition =
        argText(args, {"definition", "content", "body", "markdown", "skill_md", "skill_md_content"});
    if (definition.empty()) return Fail("definition required (Markdown SKILL.md content)");
    const std::string permission = argText(args, {"permission"});
    if (!deps.SkillStore) return Fail("skill_create disabled: SkillStore not configured");

    storage::evolution::Skill s;
    // The id is made here so that the record has one before it is saved; the answer below prefers
    // the id the store returns, if there is one.
    s.id = tools::generateUUID();
    s.name = name;
    s.description = description;
    s.type = "llm_generated";
    // The same Markdown fills pattern, code and the definition entry of tool_definition, so a
    // change to how the text is built must reach all three.
    s.pattern = definition;
    s.code = definition;
    s.pattern_type = "markdown";
    std::map<std::string, Json> def{{"name", name}, {"description", description}, {"definition", definition}};
    if (!permission.empty()) def["permission"] = permission;
    s.tool_definition = std::move(def);
    s.confidence = 0.5;
    // A new skill starts as an unapproved draft. The list action asks for "active" skills only, so
    // a skill saved with this status does not appear there until an update sets it to active.
    s.auto_approve = false;
    s.status = "draft";
    s.review_status = "pending";
    s.tenant_id = deps.TenantID;
    s.created_at = s.updated_at = Time::Now();
    // The permission is kept twice, in tool_definition and as a tag: "admin" becomes the tag
    // "perm:admin". Without a permission neither entry is written.
    if (!permission.empty()) s.tags = {"perm:" + permission};

    // Create, update and delete run under a background context, so a cancelled call does not
    // interrupt a write; the store limit still ends it. The list action only reads and runs under
    // the call's own context.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSkillStoreLimit);
    CancelGuard release(cancel);
    auto saved = deps.SkillStore->Save(ctx, s);
    if (!saved) return Fail(Wrap(saved.error(), "skill save failed"));
    const std::string id = saved->id.empty() ? s.id : saved->id;
    std::string out = fmt::format("技能创建成功：\n  id={}\n  name={}\n  description={}\n  type={}\n  status={}\n", id,
                                  name, description, s.type, s.status);
    if (!permission.empty()) out += fmt::format("  permission={}\n", permission);
    out += fmt::format("  tenant={}\n", deps.TenantID);
    return Json(out);
  };
}

fc::mcp::ToolHandler makeSkillList(MemoryToolDeps deps) {
  return [deps](const Context& call, const SortedJson& args) -> Result<Json> {
    std::string filter = argText(args, {"filter", "category", "scope", "type"});
    const std::string lower = ToLower(filter);
    // A word outside these three clears the filter instead of failing the call. Since "type" is
    // one of the aliases, a value such as "llm_generated" ends up here and is dropped.
    if (lower != "personal" && lower != "shared" && lower != "system") filter.clear();
    int64_t limit = argInt(args, "limit").value_or(0);
    // Zero, negative and unreadable limits all become 20, and a negative offset becomes 0, so the
    // store gets a positive limit and an offset of at least 0.
    if (limit <= 0) limit = 20;
    int64_t offset = std::max<int64_t>(argInt(args, "offset").value_or(0), 0);
    if (!deps.SkillStore) return Fail("skill_list disabled: SkillStore not configured");
    auto [ctx, cancel] = WithTimeout(call, kSkillStoreLimit);
    CancelGuard release(cancel);
    auto skills = deps.SkillStore->ListSkills(ctx, deps.TenantID, filter, "active", limit, offset);
    if (!skills) return Fail(Wrap(skills.error(), "skill list failed"));
    // The message shows the filter as applied, so an unrecognised word appears as an empty one.
    if (skills->empty()) return Json(fmt::format("未找到可见技能（filter={} tenant={}）", GoQuote(filter), deps.TenantID));
    std::string out =
        fmt::format("技能列表（共 {} 条，filter={} tenant={}）：\n", skills->size(), GoQuote(filter), deps.TenantID);
    for (size_t i = 0; i < skills->size(); ++i) {
      const auto& s = (*skills)[i];
      out += fmt::format("\n[{}] id={}\n    name={}\n    type={}\n    description={}\n    status={}\n    usage_count={}\n",
                         i + 1, s.id, s.name, s.type, s.description, s.status, s.usage_count);
      if (!s.tags.empty()) out += fmt::format("    tags={}\n", Join(s.tags, ","));
    }
    return Json(out);
  };
}

fc::mcp::ToolHandler makeSkillUpdate(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    const std::string id = argText(args, {"id", "skill_id", "skillID"});
    if (id.empty()) return Fail("id required");
    if (!deps.SkillStore) return Fail("skill_update disabled: SkillStore not configured");
    const std::string status = argText(args, {"status"});
    const std::string name = argText(args, {"name", "skill_name", "title"});
    const std::string description = argText(args, {"description", "desc", "summary"});
    // skill_md_content is read by create only.
    const std::string definition = argText(args, {"definition", "content", "body", "markdown", "skill_md"});
    // An empty string counts as not given, so a field cannot be cleared through this tool, and a
    // call with nothing but empty fields is refused before the store is touched.
    if (status.empty() && name.empty() && description.empty() && definition.empty()) {
      return Fail("至少需要一个更新字段: status / name / description / definition");
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSkillStoreLimit);
    CancelGuard release(cancel);
    std::vector<std::string> changes;
    // The text fields share one store call and the status has another. This one is skipped when
    // only the status changes. A field that was not given goes along as an empty string.
    if (!name.empty() || !description.empty() || !definition.empty()) {
      if (auto st = deps.SkillStore->Update(ctx, id, name, description, definition); !st) {
        return Fail(Wrap(st.error(), "skill update failed"));
      }
      if (!name.empty()) changes.push_back("name=" + name);
      if (!description.empty()) changes.push_back("description=" + description);
      // The definition can be a whole document, so the answer only says that it changed, while the
      // name and description are repeated in full.
      if (!definition.empty()) changes.push_back("definition updated");
    }
    if (!status.empty()) {
      // The status is compared and stored in lower case, so "Active" is accepted and stored as
      // "active". The messages repeat the caller's spelling.
      const std::string lower = ToLower(status);
      if (lower != "draft" && lower != "active" && lower != "archived") {
        return Fail(fmt::format("invalid status: {} (valid: draft/active/archived)", status));
      }
      if (auto st = deps.SkillStore->UpdateStatus(ctx, id, lower); !st) {
        return Fail(Wrap(st.error(), "skill update failed"));
      }
      changes.push_back("status=" + status);
    }
    return Json(fmt::format("技能 {} 已更新: {}", id, Join(changes, ", ")));
  };
}

fc::mcp::ToolHandler makeSkillDelete(MemoryToolDeps deps) {
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    const std::string id = argText(args, {"id", "skill_id", "skillID"});
    if (id.empty()) return Fail("id required");
    if (!deps.SkillStore) return Fail("skill_delete disabled: SkillStore not configured");
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSkillStoreLimit);
    CancelGuard release(cancel);
    if (auto st = deps.SkillStore->Delete(ctx, id); !st) return Fail(Wrap(st.error(), "skill delete failed"));
    return Json(fmt::format("技能 {} 已删除", id));
  };
}

// Turns a fraction into a percentage and holds it in range: 0.375 gives 37.5, and an engine value
// of 1.2 gives 100 rather than 120.
double percent(double fraction) { return std::clamp(fraction * 100, 0.0, 100.0); }

}  // namespace

// Gives the memory calls their owner, tenant and user, through the context. It sets no deadline,
// so each caller wraps it in WithTimeout.
Context memoryCtx(const MemoryToolDeps& deps) {
  return middleware::WithMemoryOwner(Context::Background(), deps.TenantID, deps.UserID);
}

std::string truncateForDisplay(std::string_view text, int limit) {
  // The limit counts bytes, not characters, and a limit below 1 means no cut at all.
  if (limit < 1 || text.size() <= static_cast<size_t>(limit)) return std::string(text);
  // Steps back while the byte at the cut continues a UTF-8 character, so no character is split.
  // With a limit of 200 and three-byte characters, byte 200 is the last byte of the character
  // starting at 198, so 198 bytes are kept. Reading text[cut] is in range because the text is
  // longer than the limit.
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The dots come on top of the limit, so the result can be up to three bytes longer than it.
  return std::string(text.substr(0, cut)) + "...";
}

std::string formatTime(const Time& t) { return t.IsZero() ? "-" : FormatRFC3339(t); }

double computeDAGProgress(const workflow::DAGExecution* exec) {
  // No execution and an execution without nodes both give 0, which also keeps the division below
  // from dividing by zero.
  if (!exec || exec->node_statuses.empty()) return 0;
  size_t done = 0;
  for (const auto& [id, state] : exec->node_statuses) {
    // Every final state counts as done, failures included: 1 means that nothing is left to run,
    // not that all went well. Four nodes in SUCCESS, FAILED, RUNNING and PENDING give 2 / 4 = 0.5.
    if (state == "SUCCESS" || state == "FAILED" || state == "SKIPPED" || state == "TIMEOUT" || state == "CANCELLED") {
      ++done;
    }
  }
  return static_cast<double>(done) / static_cast<double>(exec->node_statuses.size());
}

// One flat schema covers all four actions, and each description starts with the action that reads
// the property. Only action can be marked as required, since the other needs depend on it; the
// inner handlers check those.
SortedJson memoryUnifiedSchema() {
  SortedJson action = schemaProp("string", "search(语义搜索,默认) | get(按 key 读取) | set(写入记忆) | delete(删除记忆)");
  // These words must match the comparisons in makeMemoryTool. A word added only here would be
  // offered to the model and then answered as unknown.
  action["enum"] = {"search", "get", "set", "delete"};
  return SortedJson{{"type", "object"},
                    {"required", {"action"}},
                    {"properties",
                     {{"action", action},
                      {"query", schemaProp("string", "search：自然语言搜索词")},
                      {"max_results", schemaProp("integer", "search：最大返回条数，默认 10")},
                      {"key", schemaProp("string", "get：记忆键名/关键词")},
                      {"layer", schemaProp("string", "set：记忆层 session|preference|history|pattern")},
                      {"content", schemaProp("string", "set：记忆内容")},
                      {"metadata", schemaProp("object", "set：元数据（可选）")},
                      {"id", schemaProp("string", "delete：记忆 ID")}}}};
}

// Built like the memory schema. Its enum must stay in step with makeSkillTool, and the default of
// 20 named for limit is set in makeSkillList.
SortedJson skillUnifiedSchema() {
  SortedJson action = schemaProp("string", "create(创建技能) | list(列表,默认) | update(更新状态/内容) | delete(删除技能)");
  action["enum"] = {"create", "list", "update", "delete"};
  return SortedJson{{"type", "object"},
                    {"required", {"action"}},
                    {"properties",
                     {{"action", action},
                      {"name", schemaProp("string", "create：技能名称")},
                      {"description", schemaProp("string", "create/update：技能描述")},
                      {"definition", schemaProp("string", "create/update：Markdown 格式 SKILL.md 内容")},
                      {"permission", schemaProp("string", "create：权限标识（可选）")},
                      {"filter", schemaProp("string", "list：过滤范围 personal|shared|system")},
                      {"limit", schemaProp("integer", "list：最大返回条数，默认 20")},
                      {"offset", schemaProp("integer", "list：分页偏移，默认 0")},
                      {"id", schemaProp("string", "update/delete：技能 ID")},
                      {"status", schemaProp("string", "update：新状态 draft/active/archived")}}}};
}

fc::mcp::ToolHandler makeMemoryTool(const MemoryToolDeps& deps) {
  // The inner handlers are built once and copied into the dispatcher, so a call only selects one
  // and deps need not outlive this function.
  auto search = makeMemorySearch(deps);
  auto get = makeMemoryGet(deps);
  auto set = makeMemoryStore(deps);
  auto del = makeMemoryDelete(deps);
  return [search, get, set, del](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    // Without an action the arguments decide: a query that is a string means search, anything else
    // means get. {"query":"x"} searches and {"key":"k"} reads.
    if (action.empty()) {
      const SortedJson* q = tools::FindArg(args, "query");
      action = q && q->is_string() ? "search" : "get";
    }
    // The two writes are checked before any handler runs, and a refusal ends the call here. A new
    // action that writes must be added to this condition, or it would skip the check. Action names
    // are compared exactly, so "Set" is unknown.
    if (action == "set" || action == "delete") TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "memory", action));
    if (action == "get") return get(ctx, args);
    if (action == "set") return set(ctx, args);
    if (action == "delete") return del(ctx, args);
    if (action == "search") return search(ctx, args);
    return Fail(fmt::format("unknown action: {} (supported: search|get|set|delete)", action));
  };
}

fc::mcp::ToolHandler makeSkillTool(const MemoryToolDeps& deps) {
  auto create = makeSkillCreate(deps);
  auto list = makeSkillList(deps);
  auto update = makeSkillUpdate(deps);
  auto del = makeSkillDelete(deps);
  return [create, list, update, del](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    // The default is the read-only list, so a call without an action changes nothing.
    if (action.empty()) action = "list";
    // As with memory, each writing action has to be named here to be checked before dispatch.
    if (action == "create" || action == "update" || action == "delete") {
      TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "skill", action));
    }
    if (action == "list") return list(ctx, args);
    if (action == "create") return create(ctx, args);
    if (action == "delete") return del(ctx, args);
    if (action == "update") return update(ctx, args);
    return Fail(fmt::format("unknown action: {} (supported: create|list|update|delete)", action));
  };
}

fc::mcp::ToolHandler makeTaskStatus(const MemoryToolDeps& deps) {
  return [engine = deps.DAGEngine](const Context& call, const SortedJson& args) -> Result<Json> {
    const std::string id = argText(args, {"task_id", "id", "task", "execution_id"});
    if (id.empty()) return Fail("task_id required");
    // A missing engine and a failed lookup are both told as plain answers here, while dag_status
    // returns errors for the same two cases. Only an absent id is an error in this tool.
    if (!engine) return Json("任务状态查询不可用（DAG engine not configured）");
    auto [ctx, cancel] = WithTimeout(call, kDAGStatusLimit);
    CancelGuard release(cancel);
    auto exec = engine->GetExecution(ctx, id);
    if (!exec) return Json(fmt::format("任务状态查询失败（task_id={}）: {}", id, exec.error().message()));
    // The share of finished nodes is the fallback. If GetProgress succeeds, its own fraction and
    // step counts replace it; if it fails, the call still succeeds, with this value and step
    // counts of 0.
    double progress = computeDAGProgress(&*exec);
    int64_t total = 0, completed = 0, failed = 0;
    if (auto sum = engine->GetProgress(ctx, id); sum) {
      progress = sum->progress;
      total = sum->total_steps;
      completed = sum->completed_steps;
      failed = sum->failed_steps;
    }
    std::string out = fmt::format(
        "任务状态查询结果：\n  task_id={}\n  status={}\n  progress={:.2f}%\n  total_steps={}\n  completed_steps={}\n"
        "  failed_steps={}\n  started_at={}\n",
        id, exec->status, percent(progress), total, completed, failed, formatTime(exec->started_at));
    // The line is left out both when there is no completion time and when the time is zero, so a
    // running task shows none. The start time is always printed, as "-" when it is zero.
    if (exec->completed_at && !exec->completed_at->IsZero()) {
      out += fmt::format("  completed_at={}\n", formatTime(*exec->completed_at));
    }
    if (!exec->error_message.empty()) out += fmt::format("  error={}\n", exec->error_message);
    return Json(out);
  };
}

fc::mcp::ToolHandler makeDagStatus(const MemoryToolDeps& deps) {
  return [engine = deps.DAGEngine](const Context& call, const SortedJson& args) -> Result<Json> {
    const std::string id = argText(args, {"dag_id", "id", "dag", "execution_id"});
    if (id.empty()) return Fail("dag_id required");
    if (!engine) return Fail("dag_status disabled: DAG engine not configured");
    // A read, so it follows the caller's context: it ends at kDAGStatusLimit or when the call
    // itself is cancelled.
    auto [ctx, cancel] = WithTimeout(call, kDAGStatusLimit);
    CancelGuard release(cancel);
    auto exec = engine->GetExecution(ctx, id);
    if (!exec) return Fail(Wrap(exec.error(), "dag get execution failed"));
    int64_t success = 0, failed = 0, running = 0, pending = 0;
    // Timed-out and cancelled nodes count as failed, and ready nodes as pending. SKIPPED is in
    // none of the four counts but is finished for the progress: SUCCESS, SKIPPED and RUNNING give
    // total=3, success=1, running=1 and 66.67%, so the counts need not add up to the total.
    for (const auto& [node, state] : exec->node_statuses) {
      if (state == "SUCCESS") ++success;
      else if (state == "FAILED" || state == "TIMEOUT" || state == "CANCELLED") ++failed;
      else if (state == "RUNNING") ++running;
      else if (state == "PENDING" || state == "READY") ++pending;
    }
    std::string out = fmt::format(
        "DAG 执行状态：\n  dag_id={}\n  status={}\n  progress={:.2f}%\n"
        "  nodes: total={} success={} failed={} running={} pending={}\n  started_at={}\n",
        id, exec->status, percent(computeDAGProgress(&*exec)), exec->node_statuses.size(), success, failed, running,
        pending, formatTime(exec->started_at));
    if (exec->completed_at && !exec->completed_at->IsZero()) {
      out += fmt::format("  completed_at={}\n", formatTime(*exec->completed_at));
    }
    if (!exec->error_message.empty()) out += fmt::format("  error={}\n", exec->error_message);
    if (!exec->node_statuses.empty()) {
      out += "\n节点状态明细：\n";
      // The list shows each node's state as the engine names it, which tells apart what the counts
      // above merge, such as TIMEOUT and FAILED.
      for (const auto& [node, state] : exec->node_statuses) out += fmt::format("  - {}: {}\n", node, state);
    }
    return Json(out);
  };
}

void RegisterMemoryTools(fc::mcp::ToolRegistry& reg, const MemoryToolDeps& deps) {
  // A tool is offered only when its collaborator is set, so the model does not see one that could
  // not work. The handlers keep their own null checks, since they can also be built without
  // passing through here. MemoryStore is not part of the condition.
  if (deps.MemoryMgr) {
    reg.RegisterTool("memory",
                     "记忆统一操作: action=search(语义搜索,默认)|get(按 key 读取)|set(写入记忆,写类)|delete(删除记忆,写类)",
                     makeMemoryTool(deps), memoryUnifiedSchema());
    (void)reg.SetToolset("memory", "memory");
  }
  if (deps.DAGEngine) {
    // Both status tools depend on the same engine and appear or vanish together. They join the
    // toolset "skill", so enabling or disabling that set concerns them as well as the skill tool.
    reg.RegisterTool("task_status", "查询任务状态（企业版→Temporal，个人版→dag_engine），返回状态+进度百分比+步数",
                     makeTaskStatus(deps),
                     SortedJson{{"type", "object"},
                                {"properties", {{"task_id", schemaProp("string", "任务 ID")}}},
                                {"required", {"task_id"}}});
    (void)reg.SetToolset("task_status", "skill");
  }
  if (deps.SkillStore) {
    reg.RegisterTool("skill",
                     "技能统一操作: action=create(创建)|list(列表,默认)|update(更新)|delete(删除)",
                     makeSkillTool(deps), skillUnifiedSchema());
    (void)reg.SetToolset("skill", "skill");
  }
  if (deps.DAGEngine) {
    reg.RegisterTool("dag_status", "查询 DAG 引擎当前执行状态（节点级状态+进度）", makeDagStatus(deps),
                     SortedJson{{"type", "object"},
                                {"properties", {{"dag_id", schemaProp("string", "DAG 执行实例 ID")}}},
                                {"required", {"dag_id"}}});
    (void)reg.SetToolset("dag_status", "skill");
  }
}

}  // namespace tovarin::agenttools
