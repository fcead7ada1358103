/*
 * Implements one "agent" tool that creates, updates, deletes, shows and lists expert agent
 * templates. The handler from makeAgentTool picks the action, applies the write restriction for
 * lite workers, checks that a store is configured and runs the chosen function under one time
 * limit. Those functions share no state beyond the injected dependencies: they read the template
 * by name, work on a copy and write it back. The agent store is required, while the knowledge base
 * store, message repository, session registry and log are optional and their steps are skipped
 * when absent.
 */
#include "agenttools/agent_tool.hpp"

#include <fmt/format.h>

#include "agenttools/schema.hpp"

#include <map>
#include <set>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "safety/write_boundary.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

using logging::F;
using Template = storage::agent::ExpertAgentTemplate;

// Counted in bytes and applied to each message on its own, not to the summary as a whole.
constexpr size_t kSummaryContentBytes = 200;

// Builds the short form for lists and the full form for a single agent; the id and the system
// prompt appear only in the full one.
Json agentRecord(const Template& t, bool full) {
  Json j = Json::object();
  if (full) j["id"] = t.id;
  j["name"] = t.name;
  j["display_name"] = t.display_name;
  j["description"] = t.description;
  if (full) j["system_prompt"] = t.system_prompt;
  // Json keeps insertion order, so state is added at one of two places: before the tools in the
  // short form, after the session id in the full one. Merging the two lines would change the
  // output.
  if (!full) j["state"] = t.state;
  j["tools"] = t.tools;
  j["kb_id"] = t.kb_id;
  j["session_id"] = t.session_id;
  if (full) j["state"] = t.state;
  j["is_system"] = t.is_system;
  j["created_at"] = FormatRFC3339(t.created_at);
  j["updated_at"] = FormatRFC3339(t.updated_at);
  return j;
}

// The template of that name, or the action's failure.
Result<Template> mustGet(storage::agent::ExpertAgentTemplateStore& store, const Context& ctx, const std::string& name) {
  // The result holds an optional: a failed lookup and a lookup that found nothing are separate
  // cases with separate messages. The double dereference below unwraps both layers.
  auto found = store.GetByName(ctx, name);
  if (!found) return Fail(Wrap(found.error(), "查询 Agent 失败"));
  if (!*found) return Fail(fmt::format("Agent {} 不存在", name));
  return std::move(**found);
}

// A missing argument gives an empty list, as does one that toStringSlice rejects; neither is
// reported as an error.
std::vector<std::string> toolsArg(const SortedJson& args) {
  const SortedJson* raw = tools::FindArg(args, "tools");
  if (!raw) return {};
  auto list = toStringSlice(*raw);
  return list ? *list : std::vector<std::string>{};
}

Result<Json> agentList(const AgentMgmtDeps& d, const Context& ctx, const SortedJson&) {
  auto all = d.agent_store->List(ctx);
  if (!all) return Fail(Wrap(all.error(), "列出 Agent 失败"));
  Json agents = Json::array();
  for (const Template& t : *all) agents.push_back(agentRecord(t, false));
  // Read before the array is moved into the answer, since the moved-from array no longer has a
  // dependable size.
  const size_t total = agents.size();
  return Json{{"agents", std::move(agents)}, {"total", total}};
}

// Only the template itself is essential. The document count and the recent messages are extras,
// and a failure in either leaves its default in the answer instead of failing the call.
Result<Json> agentInfo(const AgentMgmtDeps& d, const Context& ctx, const SortedJson& args) {
  const std::string name = tools::getString(args, "name");
  if (name.empty()) return Fail("name required");
  TOVARIN_ASSIGN_OR_RETURN(Template t, mustGet(*d.agent_store, ctx, name));
  int64_t docs = 0;
  // A failed count is reported as 0, the same as an empty knowledge base.
  if (!t.kb_id.empty() && d.kb_store) docs = d.kb_store->CountDocuments(ctx, t.kb_id).value_or(0);
  std::string summary;
  if (!t.session_id.empty() && d.message_repo) {
    // Asks for at most 10 messages; on failure the summary stays empty.
    if (auto msgs = d.message_repo->ListBySession(ctx, t.session_id, 10, 0)) summary = summarizeRecentMessages(*msgs);
  }
  return Json{{"agent", agentRecord(t, true)}, {"recent_summary", summary}, {"kb_doc_count", docs}};
}

Result<Json> agentDelete(const AgentMgmtDeps& d, const Context& ctx, const SortedJson& args) {
  const std::string name = tools::getString(args, "name");
  if (name.empty()) return Fail("name required");
  bool clean_kb = true;
  // Only a real JSON boolean changes the default. The string "false" is ignored, and the knowledge
  // base is still cleaned.
  if (const SortedJson* v = tools::FindArg(args, "clean_kb"); v && v->is_boolean()) clean_kb = v->get<bool>();
  TOVARIN_ASSIGN_OR_RETURN(Template t, mustGet(*d.agent_store, ctx, name));
  // Checked before the first change, so a refused system agent keeps its record, registration and
  // knowledge base.
  if (t.is_system) return Fail(fmt::format("Agent {} 是系统内置专家，不可删除", name));
  if (auto st = d.agent_store->Delete(ctx, name); !st) return Fail(Wrap(st.error(), "删除 Agent 失败"));
  // Runs once the record is gone; its outcome is dropped on purpose, as the agent itself is
  // already deleted.
  if (d.session_registry) (void)d.session_registry->Unregister(ctx, name);
  bool cleaned = false;
  // The knowledge base goes last. If that fails, the agent stays deleted and the call still
  // succeeds, with kb_cleaned false and a warning where a log is set.
  if (clean_kb && !t.kb_id.empty() && d.kb_store) {
    if (auto st = d.kb_store->DeleteKB(ctx, t.kb_id)) {
      cleaned = true;
    } else if (d.log) {
      d.log->Warn("agent_delete: 清理知识库失败", {F("kb_id", t.kb_id), logging::Err(st.error())});
    }
  }
  std::string message = fmt::format("Agent '{}' 已删除", name);
  if (cleaned) message += "，关联知识库已清理";
  return Json{{"agent_id", t.id}, {"name", name}, {"kb_cleaned", cleaned}, {"message", message}};
}

// A new knowledge base owned by the agent.
Result<std::string> newKB(const AgentMgmtDeps& d, const Context& ctx, const std::string& kb_name,
                          const std::string& agent_name, const std::string& agent_id) {
  // Uses kb_store without a check, so callers must have tested it first. The id is made here and
  // returned once the store has accepted the record.
  storage::KnowledgeBase kb{.id = NewUUID(),
                            .name = kb_name,
                            .description = fmt::format("{}的知识库", agent_name),
                            .owner_agent_id = agent_id};
  TOVARIN_TRY(d.kb_store->CreateKB(ctx, &kb));
  return kb.id;
}

// Applies the given fields to a loaded copy and saves it with a single Update at the end, so a
// refusal on the way leaves the stored template as it was. An empty text argument counts as not
// given and therefore cannot clear a field. The list of changes doubles as the test for whether
// there is anything to save.
Result<Json> agentUpdate(const AgentMgmtDeps& d, const Context& ctx, const SortedJson& args) {
  const std::string name = tools::getString(args, "name");
  if (name.empty()) return Fail("name required");
  TOVARIN_ASSIGN_OR_RETURN(Template t, mustGet(*d.agent_store, ctx, name));
  std::vector<std::string> changes;
  if (std::string v = tools::getString(args, "display_name"); !v.empty()) {
    t.display_name = v;
    changes.push_back("display_name→" + v);
  }
  if (std::string v = tools::getString(args, "description"); !v.empty()) {
    t.description = v;
    changes.push_back("description→" + v);
  }
  if (std::string v = tools::getString(args, "system_prompt"); !v.empty()) {
    // The marker word anywhere in the new text switches from replacing to appending. The text is
    // added whole, marker included: "A" and "追加 B" become "A", a blank line, then "追加 B".
    if (v.find("追加") != std::string::npos) {
      t.system_prompt += "\n\n" + v;
      changes.push_back("system_prompt→追加了: " + v);
    } else {
      t.system_prompt = v;
      changes.push_back("system_prompt→替换为新内容");
    }
  }
  // Tests for presence, not content, so an empty list passed on purpose clears the tools.
  if (tools::FindArg(args, "tools")) {
    t.tools = toolsArg(args);
    changes.push_back("tools→" + GoSlice(t.tools));
  }
  if (std::string kb_name = tools::getString(args, "kb_name"); !kb_name.empty() && d.kb_store) {
    auto existing = d.kb_store->GetKBByName(ctx, kb_name);
    // A knowledge base that already has this name is linked as it is; a new one is created with
    // this agent as its owner.
    if (existing && *existing) {
      t.kb_id = (*existing)->id;
    } else {
      auto created = newKB(d, ctx, kb_name, name, t.id);
      if (!created) return Fail(Wrap(created.error(), "切换知识库失败"));
      t.kb_id = *created;
    }
    changes.push_back("kb_name→" + kb_name);
  }
  if (std::string state = tools::getString(args, "state"); !state.empty()) {
    // Judged against the state just loaded: a STOPPED agent can go to IDLE, but a direct step to
    // PAUSED is refused.
    if (!isValidStateTransition(t.state, state)) return Fail(fmt::format("非法状态转换: {} → {}", t.state, state));
    t.state = state;
    changes.push_back("state→" + state);
  }
  // Returns without calling Update, so a request that names no field does not touch the stored
  // record.
  if (changes.empty()) return Json{{"agent_id", t.id}, {"name", name}, {"message", "无变更（未传入任何可更新字段）"}};
  if (auto st = d.agent_store->Update(ctx, &t); !st) return Fail(Wrap(st.error(), "更新 Agent 失败"));
  const std::string message = fmt::format("Agent '{}' 已更新 {} 项", name, changes.size());
  return Json{{"agent_id", t.id}, {"name", name}, {"changes", changes}, {"message", message}};
}

// Checks the arguments and the name before creating anything, then makes the knowledge base first,
// because the template has to carry its id.
Result<Json> agentCreate(const AgentMgmtDeps& d, const Context& ctx, const SortedJson& args) {
  const std::string name = tools::getString(args, "name");
  if (name.empty()) return Fail("name required");
  const std::string prompt = tools::getString(args, "system_prompt");
  if (prompt.empty()) return Fail("system_prompt required");
  const std::string display = tools::getString(args, "display_name");
  const std::string kb_name = tools::getString(args, "kb_name");
  // Does not use mustGet, since here a missing agent is the good case and a found one is the
  // failure.
  auto found = d.agent_store->GetByName(ctx, name);
  if (!found) return Fail(Wrap(found.error(), "查询 Agent 失败"));
  if (*found) return Fail(fmt::format("Agent {} 已存在", name));

  // Made up front because the knowledge base records its owner before the agent itself is stored.
  const std::string id = NewUUID();
  std::string kb_id;
  // Without a knowledge base store the requested name is passed over and the agent is created with
  // an empty kb_id.
  if (!kb_name.empty() && d.kb_store) {
    auto created = newKB(d, ctx, kb_name, name, id);
    if (!created) return Fail(Wrap(created.error(), "创建知识库失败"));
    kb_id = *created;
  }
  // Read once, so that created_at and updated_at start out equal.
  const Time now = Time::Now();
  Template t{.id = id,
             .name = name,
             .display_name = display.empty() ? name : display,
             .description = tools::getString(args, "description"),
             .system_prompt = prompt,
             .tools = toolsArg(args),
             .kb_id = kb_id,
             .state = "IDLE",
             .is_system = false,
             .created_at = now,
             .updated_at = now};
  if (auto st = d.agent_store->Create(ctx, &t); !st) {
    // The knowledge base made for this agent goes with it.
    if (!kb_id.empty()) (void)d.kb_store->DeleteKB(ctx, kb_id);
    return Fail(Wrap(st.error(), "创建 Agent 失败"));
  }
  return Json{{"agent_id", t.id},
              {"name", name},
              {"display_name", t.display_name},
              {"state", t.state},
              {"tools", t.tools},
              {"kb_id", kb_id},
              {"message", fmt::format("Agent '{}' 已创建。下次对话中说'交给 {}'即可使用", name, name)}};
}

}  // namespace

// Both names must be known states. Staying in the same state is then allowed, although the table
// does not list it; a stored state outside the table permits no move at all.
bool isValidStateTransition(const std::string& from, const std::string& to) {
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"IDLE", {"ACTIVE", "PAUSED", "STOPPED"}},
      {"ACTIVE", {"IDLE", "PAUSED", "STOPPED"}},
      {"PAUSED", {"IDLE", "ACTIVE", "STOPPED"}},
      {"STOPPED", {"IDLE"}}};
  auto it = allowed.find(from);
  if (it == allowed.end() || !allowed.contains(to)) return false;
  return from == to || it->second.contains(to);
}

std::string summarizeRecentMessages(const std::vector<ports::MessageEntry>& messages) {
  std::vector<std::string> lines;
  for (const ports::MessageEntry& m : messages) {
    // Other roles, such as tool or system messages, are left out of the lines.
    if (m.role != "user" && m.role != "assistant") continue;
    // A plain byte cut, as the summary has always been made.
    std::string content = m.content.size() > kSummaryContentBytes
                              ? m.content.substr(0, kSummaryContentBytes) + "..."
                              : m.content;
    lines.push_back(fmt::format("[{}] {}", m.role, content));
  }
  if (lines.empty()) return "";
  // An input with no user or assistant message has already returned an empty string, so the
  // heading never stands alone.
  return fmt::format("最近{}条对话:\n{}", messages.size(), Join(lines, "\n"));
}

// All or nothing: the first item that is not a string fails the whole conversion, and the strings
// read before it are discarded.
Result<std::vector<std::string>> toStringSlice(const SortedJson& value) {
  if (!value.is_array()) return Fail(fmt::format("expected array, got {}", value.type_name()));
  std::vector<std::string> out;
  for (const SortedJson& item : value) {
    if (!item.is_string()) return Fail(fmt::format("expected string item, got {}", item.type_name()));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Describes the arguments to the model. The handler does its own checking: it accepts a call
// without an action, for example, although the schema marks it as required.
SortedJson agentUnifiedSchema() {
  SortedJson action = schemaProp("string", "create(创建专家智能体) | update(更新) | delete(删除) | info(详情) | list(列表,默认)");
  action["enum"] = {"create", "update", "delete", "info", "list"};
  SortedJson tools_prop = schemaProp("array", "工具白名单（create/update，空=主 agent 自动判断）");
  tools_prop["items"] = {{"type", "string"}};
  SortedJson state = schemaProp("string", "update：状态变更");
  state["enum"] = {"IDLE", "PAUSED", "STOPPED"};
  return SortedJson{{"type", "object"},
                    {"required", {"action"}},
                    {"properties",
                     {{"action", action},
                      {"name", schemaProp("string", "Agent 唯一标识（create 必填/update/delete/info 定位用）")},
                      {"display_name", schemaProp("string", "展示名，默认=name")},
                      {"description", schemaProp("string", "功能描述")},
                      {"system_prompt", schemaProp("string", "人设 prompt（create 必填；update 含'追加'→合并原 prompt）")},
                      {"tools", tools_prop},
                      {"kb_name", schemaProp("string", "create：绑定新 KB；update：切换 KB")},
                      {"clean_kb", schemaProp("boolean", "delete：同时删关联 KB（默认 true）")},
                      {"state", state}}}};
}

// Takes the dependencies by value and keeps them in one shared constant object, so copies of the
// handler share them and they live as long as any copy does.
fc::mcp::ToolHandler makeAgentTool(AgentMgmtDeps deps) {
  using Action = Result<Json> (*)(const AgentMgmtDeps&, const Context&, const SortedJson&);
  auto shared = std::make_shared<const AgentMgmtDeps>(std::move(deps));
  return [shared](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    if (action.empty()) action = "list";
    if (action == "create" || action == "update" || action == "delete") {
      // Comes before the store is touched. TOVARIN_TRY returns the refusal directly; info and list
      // skip this check.
      TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "agent", action));
    }
    static const std::map<std::string, Action> actions = {{"create", agentCreate},
                                                          {"update", agentUpdate},
                                                          {"delete", agentDelete},
                                                          {"info", agentInfo},
                                                          {"list", agentList}};
    auto it = actions.find(action);
    // Tested before the store check, so a misspelt action is named as such even where no agent
    // store is configured.
    if (it == actions.end()) {
      return Fail(fmt::format("unknown action: {} (supported: create|update|delete|info|list)", action));
    }
    if (!shared->agent_store) return Fail(fmt::format("agent_{} disabled: AgentStore not configured", action));
    // One deadline covers the whole action: an update that looks up the agent, creates a knowledge
    // base and saves spends a single allowance, because each call receives sctx.
    auto [sctx, cancel] = WithTimeout(ctx, kAgentStoreLimit);
    // Releases the timeout when the handler returns, on failures as well as on success.
    CancelGuard release(cancel);
    return it->second(*shared, sctx, args);
  };
}

void RegisterAgentMgmtTools(fc::mcp::ToolRegistry& reg, const AgentMgmtDeps& deps) {
  reg.RegisterTool("agent", "专家智能体统一管理: action=create(创建)|update(更新)|delete(删除)|info(详情)|list(列表,默认)",
                   makeAgentTool(deps), agentUnifiedSchema());
  (void)reg.SetToolset("agent", "supervisor");
}

}  // namespace tovarin::agenttools
