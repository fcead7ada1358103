/*
 * Chooses which of a runner's tools are offered to the model for a user message. The core tools
 * form the base; task types found by keyword, or a search on the message itself, let the selector
 * add more, and a selection that yields nothing falls back to the core tools. SelectMainFCToolDefs
 * runs this selection and then appends the main dispatch tools by name. The definitions follow the
 * order of the runner's detail list within each step, without repeated names. The extra core tool
 * names are the state shared between calls, guarded by a mutex. Two text helpers give a model
 * family hint and shorten descriptions.
 */
#include "fc/round_tools.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/context.hpp"
#include "common/text.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

// Guards the list in ExtraCoreToolsSlot. The slot returns a bare reference and does not lock, so
// its callers must hold this mutex for as long as they use it.
std::mutex extra_core_mu;
std::vector<std::string>& ExtraCoreToolsSlot() {
  static std::vector<std::string> names;
  return names;
}

using NameSet = std::unordered_set<std::string>;

NameSet CoreSet() {
  NameSet set;
  for (std::string_view name : CoreTools) set.emplace(name);
  // Moving the names out is fine because ExtraCoreTools returns a copy; the shared list keeps its
  // strings.
  for (auto& name : ExtraCoreTools()) set.insert(std::move(name));
  return set;
}

// The detail list's tools whose names pass, in its order, each name once
// (a chained runner may list a tool twice, and a model service refuses
// two definitions of one name).
template <class Pred>
void AppendListed(const std::vector<ToolInfo>& details, Pred wanted, NameSet& added, std::vector<FCToolDef>& out) {
  for (const auto& info : details) {
    // The name is inserted only after wanted accepts it, so added holds just the names that are in
    // out. Callers that pass a filled out must first put its names in added, or those tools could
    // be appended twice.
    if (wanted(info.name) && added.insert(info.name).second) out.push_back(DefFromInfo(info));
  }
}

// One row of the keyword table.
struct TaskKeywords {
  std::string_view type;
  // Matched as substrings of the lower-cased message, so entries must be lower case to match at
  // all. "files" also hits "file".
  std::vector<std::string_view> keywords;
};

const std::vector<TaskKeywords>& queryTaskTypeKeywords() {
  static const std::vector<TaskKeywords> table = {
      {"search", {"搜索", "搜一下", "查一下", "查找", "查询", "search", "web_search", "browse"}},
      {"file", {"文件", "读取文件", "保存文件", "写入文件", "file"}},
      {"code", {"代码", "执行代码", "python", "bash", "shell", "code_review", "运行脚本"}},
      {"data", {"计算", "json", "正则", "时间", "随机", "编码", "解码", "calculator", "regex"}},
      {"knowledge", {"知识库", "记忆", "memory", "knowledge"}},
      {"agent", {"子agent", "子 agent", "sessions_spawn", "spawn", "子智能体", "agent编排"}},
      {"schedule", {"定时", "提醒", "日历", "todo", "计划任务", "scheduler"}},
      {"comm", {"邮件", "email", "翻译", "translate", "消息", "分享", "share"}},
      {"admin", {"诊断", "修复", "健康检查", "回滚", "incident", "repair", "restore"}},
      {"session", {"会话", "会话历史", "session"}},
      {"skill", {"技能", "skill", "dag", "task_status", "evolved_skill"}},
      {"integration", {"github", "slack", "notion", "jira", "api_request"}},
      {"persona", {"人格", "persona"}},
  };
  return table;
}

std::vector<tool::ToolSelection> Joined(const Result<std::vector<tool::ToolSelection>>& r,
                                        std::vector<tool::ToolSelection> into) {
  // A failed selector call adds nothing and its error is dropped. One failing task type therefore
  // leaves the selections of the others intact, and if all fail the result counts as empty.
  if (r) into.insert(into.end(), r->begin(), r->end());
  return into;
}

}  // namespace

// A tool without an input schema gets an object schema with no properties, so parameters is not
// null for it.
FCToolDef DefFromInfo(const ToolInfo& info) {
  FCToolDef def;
  def.type = "function";
  def.function.name = info.name;
  def.function.description = info.description;
  def.function.parameters = info.input_schema.is_null()
                                ? SortedJson{{"type", "object"}, {"properties", SortedJson::object()}}
                                : info.input_schema;
  return def;
}

// Replaces the whole list instead of adding to it. The change takes effect the next time CoreSet
// is built.
void SetExtraCoreTools(std::vector<std::string> names) {
  std::lock_guard lock(extra_core_mu);
  ExtraCoreToolsSlot() = std::move(names);
}

std::vector<std::string> ExtraCoreTools() {
  std::lock_guard lock(extra_core_mu);
  return ExtraCoreToolsSlot();
}

// A null runner, or one that cannot list tool details, gives an empty result. A core name that the
// runner does not list is left out, and the order is the runner's, not that of CoreTools.
std::vector<FCToolDef> buildCoreDefs(ToolRunner* runner) {
  std::vector<FCToolDef> out;
  ToolDetailLister* lister = runner ? AsToolDetailLister(runner) : nullptr;
  if (!lister) return out;
  NameSet core = CoreSet();
  NameSet added;
  AppendListed(
      lister->ListToolDetails(), [&](const std::string& n) { return core.contains(n); }, added, out);
  return out;
}

// True as soon as one tool is neither core nor bridge. When there is none, the caller skips the
// selector and offers the core tools alone.
bool hasDeferrableTools(const std::vector<ToolInfo>& details) {
  NameSet core = CoreSet();
  NameSet bridge;
  for (std::string_view name : BridgeTools) bridge.emplace(name);
  for (const auto& info : details) {
    if (!core.contains(info.name) && !bridge.contains(info.name)) return true;
  }
  return false;
}

void fcLogSelection(std::string_view strategy, std::string_view query, const std::vector<FCToolDef>& defs) {
  SortedJson names = SortedJson::array();
  for (const auto& d : defs) names.push_back(d.function.name);
  // The user's message stays out of the log: its length and hash identify it.
  SortedJson line = {
      {"query_len", query.size()}, {"query_sha8", SHA8(query)},      {"strategy", strategy},
      {"tool_count", defs.size()}, {"tool_names", std::move(names)},
  };
  logging::PlainLine("[TP-WIRE-E2E] FC tool selection: " + Dump(line));
}

std::vector<FCToolDef> selectFCToolDefsImpl(ToolRunner* runner, tool::ToolSelector* selector, std::string_view query,
                                            const std::vector<std::string>& history, bool /*with_bridge*/) {
  // Built before the checks because each early return below hands back this list.
  std::vector<FCToolDef> core = buildCoreDefs(runner);
  // Each return after this point goes through done, so one selection writes one log line, labelled
  // with the path that was taken.
  auto done = [&](std::string_view strategy, std::vector<FCToolDef> defs) {
    fcLogSelection(strategy, query, defs);
    return defs;
  };
  ToolDetailLister* lister = runner ? AsToolDetailLister(runner) : nullptr;
  if (!lister) return done("no_detailer_core_only", std::move(core));
  std::vector<ToolInfo> details = lister->ListToolDetails();
  if (details.empty()) return done("empty_details_core_only", std::move(core));
  if (!hasDeferrableTools(details)) return done("core_only", std::move(core));
  if (!selector) return done("nil_fallback_core_only", std::move(core));

  // A fresh context: the selection must not end with the request's.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kToolSelectionTimeout);
  // One time limit covers the selector calls below together, however many task types are asked
  // for.
  CancelGuard release(cancel);

  std::vector<std::string> types = queryToTaskTypes(query);
  logging::PlainLinef("[TP-88] queryToTaskTypes: query_len={} taskTypes={}", query.size(), GoSlice(types));

  std::string q(query);
  std::vector<tool::ToolSelection> selections;
  std::string strategy;
  // No task type means a search on the message itself. One or two types are looked up by type,
  // with that search as a second try if they give nothing. Three or more are also looked up by
  // type, but are logged as "semantic" and get no second try, so an empty result ends with the
  // core tools.
  if (types.empty()) {
    selections = Joined(selector->SelectTools(ctx, q, history), {});
    strategy = "semantic";
  } else {
    for (const auto& t : types) selections = Joined(selector->SelectToolsForTask(ctx, t), std::move(selections));
    strategy = types.size() <= 2 ? "task_type_map" : "semantic";
    if (types.size() <= 2 && selections.empty()) {
      selections = Joined(selector->SelectTools(ctx, q, history), {});
      strategy = "semantic";
    }
  }
  if (selections.empty()) return done("fallback_core_only", std::move(core));

  NameSet wanted;
  for (const auto& s : selections) {
    if (!s.tool_name.empty()) wanted.insert(s.tool_name);
  }
  // Reached when there are selections but none of them has a name. Named tools that the runner
  // does not list pass this check and simply add nothing below.
  if (wanted.empty()) return done("fallback_core_only_no_match", std::move(core));

  NameSet core_names = CoreSet();
  NameSet added;
  // The core names have to be collected before the next statement moves core away. They stop
  // AppendListed from adding a core tool again.
  for (const auto& d : core) added.insert(d.function.name);
  std::vector<FCToolDef> out = std::move(core);
  AppendListed(
      details, [&](const std::string& n) { return wanted.contains(n) && !core_names.contains(n); }, added, out);
  return done(strategy, std::move(out));
}

// Existing definitions stay first and unchanged. Names already present are skipped, names the
// runner does not list are ignored, and additions come in the runner's order, not in that of
// names.
std::vector<FCToolDef> appendToolsByName(ToolRunner* runner, std::vector<FCToolDef> defs,
                                         const std::vector<std::string>& names) {
  ToolDetailLister* lister = runner ? AsToolDetailLister(runner) : nullptr;
  if (!lister) return defs;
  NameSet added;
  for (const auto& d : defs) added.insert(d.function.name);
  NameSet wanted;
  for (const auto& n : names) {
    if (!added.contains(n)) wanted.insert(n);
  }
  if (wanted.empty()) return defs;
  AppendListed(
      lister->ListToolDetails(), [&](const std::string& n) { return wanted.contains(n); }, added, defs);
  return defs;
}

// The dispatch tools are added whatever the selection returned, as long as the runner lists them.
// The selection is logged before this step, so its tool count and names do not include the tools
// added here.
std::vector<FCToolDef> SelectMainFCToolDefs(ToolRunner* runner, tool::ToolSelector* selector, std::string_view query,
                                            const std::vector<std::string>& history) {
  std::vector<FCToolDef> defs = selectFCToolDefsImpl(runner, selector, query, history, false);
  return appendToolsByName(runner, std::move(defs),
                           std::vector<std::string>(liteMainDispatchTools.begin(), liteMainDispatchTools.end()));
}

std::vector<std::string> queryToTaskTypes(std::string_view query) {
  std::vector<std::string> types;
  if (query.empty()) return types;
  std::string lower = ToLower(query);
  for (const auto& row : queryTaskTypeKeywords()) {
    for (std::string_view k : row.keywords) {
      if (Contains(lower, k)) {
        types.emplace_back(row.type);
        // One hit per row is enough, so a type appears once and the result follows the table's
        // order. "Search python docs on GitHub" gives search, code and integration, which is over
        // the limit of two in selectFCToolDefsImpl.
        break;
      }
    }
  }
  return types;
}

// Matches the family name anywhere in the model name, ignoring case. The first family in the list
// wins, and an unknown model gives an empty string.
std::string modelFamilyGuide(std::string_view model) {
  static const std::array<std::pair<std::string_view, std::string_view>, 3> kFamilies = {{
      {"deepseek", "family=deepseek | must_call_tools=true | min_tools_per_round=1 | avoid=describe_only"},
      {"gemini", "family=gemini | use_function_call=true | avoid=text_instead_of_tool"},
      {"claude", "family=claude | leverage_function_call=true | avoid=text_when_tool_available"},
  }};
  std::string lower = ToLower(model);
  for (const auto& [family, line] : kFamilies) {
    if (Contains(lower, family)) return "[MODEL_GUIDE]\n" + std::string(line) + "\n";
  }
  return "";
}

std::string truncateToolDesc(std::string_view description) {
  static constexpr std::string_view kFullStop = "。";
  size_t stop = description.find(kFullStop);
  // Positions are bytes, and this full stop takes three in UTF-8. A first sentence of 26 Chinese
  // characters puts it at 78 and is kept whole, 81 bytes in all; with 27 it sits at 81 and the
  // length cut below applies. A full stop at position 0 is passed over, as it would leave a
  // description of nothing else.
  if (stop != std::string_view::npos && stop >= 1 && stop <= 79) {
    return std::string(description.substr(0, stop + kFullStop.size()));
  }
  // Reached when the first full stop is missing, too late or at the very start. Up to 60 bytes the
  // text is kept as it is; a longer one is cut and marked with an ellipsis, which comes on top of
  // the 60.
  if (description.size() <= 60) return std::string(description);
  return CutBytes(description, 60) + "…";
}

}  // namespace tovarin::fc
