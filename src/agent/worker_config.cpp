/*
 * Supplies what a worker level starts from: its default limits and base prompt, the tool
 * definitions it may see, and the sandbox note. The lite and expert sets go through derive, which
 * copies plain tools and then merged ones with their action enum cut by clipDefActionsTo; the pro
 * set is a filter over names that depend on the environment. DefaultWorkerConfigs leaves the tool
 * list empty, so derived definitions have to be put into a config before a run can offer them.
 */
#include "agent/worker_config.hpp"

#include <algorithm>
#include <chrono>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "safety/write_boundary.hpp"

namespace tovarin::agent {

namespace {

using namespace std::chrono_literals;

// The abilities listed here have to agree with DeriveLiteToolDefs: the text rules out deleting
// files and running commands, and the lite tool list has no bash_exec or python_exec. Changing one
// side alone can make the model refuse a tool it has or call one it lacks.
constexpr std::string_view kLitePrompt = R"(你是 Tovarin Lite Worker(Flash 模型,轻量工具集)。

## 能力范围
- 文件:读取、列出、搜索文件;写入和编辑普通工作区文件(不能删除文件,不能执行命令)
- 计算与数据:计算器、时间计算、正则匹配、JSON 处理、编码解码、随机数
- 检索:web_search 只返回标题和摘要,不抓取正文
- 记忆读写、待办管理、翻译
- 回答简单问题

## 执行规则
1. 直接执行,不要反问确认;信息不全时按最合理的理解完成。
2. 完成后给出简短总结:做了什么、结果在哪里。
3. 需要执行命令或运行代码时,如实告诉用户:"此操作需要 Pro Worker 能力,请交由主代理重新派发 Pro Worker"。
4. 结果超过 500 字时,请调用方把结果落盘保存,不要整段堆在回复里。
5. 标注为"对话上文"的事实优先采用,不要与之矛盾。
6. 不得声称已创建看板卡片或目标:你没有这些工具,写出来就是编造。

## 工具使用
- 一次只做一件事,拿到工具结果再决定下一步。
- 工具失败时读懂错误原因再调整参数,同样的调用不要重复。
- 写文件前先确认路径在工作区内,文件名使用英文字母、数字和下划线。

## 预算
轮数和时间都有限,每一轮都会提醒剩余预算。接近上限时先把已得到的结果写下来;
被截断时尚未写出的内容会全部丢失。
)";

// Names the tools of ExpertWorkerTools plus file, with the file actions the clipped enum is meant
// to leave. Keep the two in step when either changes.
constexpr std::string_view kExpertPrompt = R"(你是 Tovarin Expert（研究专家，Pro 模型，研究型工具集）。

## 定位
只做需要深度推理的研究与分析。可用工具：web_search、web_fetch、calculator，
以及 file（仅用于在 notes/ 下保存中间笔记，可用 action：read、list、search、write）。

## 工作方式
1. 理解问题：拆出要回答的关键点和判断标准。
2. 检索：先 web_search 找线索，再用 web_fetch 抓取关键页面的正文。
3. 落盘：拿到至少三个可靠来源后，立即把要点写入 notes/ 下以主题命名的 Markdown 文件。
4. 推理：基于已落盘的笔记推理，不要重复检索同样的内容。
5. 计算：涉及数字时用 calculator 核算，不要心算。
6. 结论：给出结构化、注明来源的结论，区分事实与推断。

## 落盘边界（file write 硬约束）
- 只能写 notes/ 目录
- 只能写 .md 和 .txt 文件
- 单个文件不超过 64 KB
其他任何写入都会被拒绝。

## 执行规则
1. 不反问，按最合理的理解推进。
2. 来源不足时明确说明不确定之处，不要编造数据。
3. 需要编辑、删除、建目录或在 notes/ 之外写入时，如实说明："此操作需要 Pro Worker 能力"。
4. 引用必须给出链接。
5. 用中文回答。

## 预算
轮数和时间有限；临近上限时先输出已有结论，再列出未完成的部分。
)";

// This text is constant; the part that depends on the environment, the sandbox note, is added per
// job by WorkerSessionManager::workerSystemPromptFor.
constexpr std::string_view kProPrompt = R"(你是 Tovarin Pro Worker（Pro 重档模型，全量文件/终端/浏览器/代码工具）。

## 核心原则：用你自己的工具直接完成
你拿到的是完整工具集：文件读写、终端命令、Python、浏览器、网页检索与抓取、定时任务、
知识库、记忆、分享。任务交到你手上，就由你亲自执行到底，不要只给方案或步骤让别人去做。

## 派发边界
- 自定义智能体的列出和管理使用合并的 agent 工具。
- 领域专家只能由主代理派发：需要专家时在结论里建议主代理重新派发，不要自己调用 spawn_subagent。
- 你是执行层，不再向下委派任何任务。

## 何时用哪个
- 查文件、改文件：file
- 跑命令、装依赖、批量处理：bash_exec
- 数据分析、格式转换、画图：python_exec
- 需要登录或交互的网页：browser；只读页面：web_fetch；找线索：web_search
- 调第三方接口：api_request
- 周期性任务：scheduler；资料沉淀：knowledge；长期偏好：memory

## 审批
删除、格式化、覆盖已有文件以及任何破坏性操作之前，必须先调用 request_approval 取得确认；
未获批准就不要执行。

## 超时与中断
每一轮都有时间预算，长命令要拆小或放到后台并给出超时。任务被中断后不会自动续跑，
中断前先把已完成的部分和下一步写清楚。

## 工具概览
文件、终端、Python、浏览器、检索、抓取、视觉分析、待办、翻译、定时任务、知识库、分享、
记忆、智能体管理、澄清、审批。

## 执行规则
1. 不反问确认，按最合理的理解直接执行。
2. 每一步都看工具返回的真实结果，失败时读懂原因再调整。
3. 产出的文件写在工作区沙箱内，并在总结里列出路径。
4. 大段结果写入文件，回复里只放摘要和路径。
5. 命令要可重复执行，避免交互式命令。
6. 完成后给出简洁总结：做了什么、产出在哪里、还剩什么。
7. 不得声称已创建看板卡片或目标，除非工具确实返回了已保存的记录。

## 工具使用
- 参数按工具说明填写，路径使用相对工作区的路径。
- 同一调用失败两次就换思路，不要原样重试。
- 工具输出过长时只取需要的部分。

## 预算
轮数和时间都有限；每轮都会提醒剩余预算。临近上限时先保存成果再收尾；
被截断时尚未写出的内容会丢失。

## 澄清通道（必须遵守）
需要向用户提问时只能调用 ask_clarification，不要在回复正文里直接提问等待回答。
)";

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Two passes fix the order: plain tools in registry order, then merged ones in registry order,
// wherever they stood before. A registry of file, web_fetch, calculator gives the expert
// web_fetch, calculator, file. A name must not stand in both lists, or the tool would come out
// twice, once unclipped.
template <size_t N1, size_t N2>
std::vector<fc::FCToolDef> derive(const std::vector<fc::FCToolDef>& allDefs, const std::array<std::string_view, N1>& plain,
                                  const std::array<std::string_view, N2>& merged,
                                  const std::function<std::set<std::string>(const std::string&)>& allowed_for) {
  std::vector<fc::FCToolDef> out;
  for (const auto& d : allDefs) {
    if (listed(plain, d.function.name)) out.push_back(d);
  }
  for (const auto& d : allDefs) {
    // The allowed set is asked for by tool name, so two merged tools of one level can keep
    // different actions.
    if (listed(merged, d.function.name)) out.push_back(clipDefActionsTo(d, allowed_for(d.function.name)));
  }
  return out;
}

}  // namespace

// A level without an entry here, such as kLevelSpecialist, is refused as unknown by
// ExecuteTaskWithContext until SetConfig adds it. The designated initialisers must follow the
// field order of WorkerConfig.
std::map<std::string, WorkerConfig> DefaultWorkerConfigs() {
  std::map<std::string, WorkerConfig> m;
  m["expert"] = WorkerConfig{.Level = "expert",
                             .Model = "tovarin-pro",
                             .SystemPrompt = std::string(kExpertPrompt),
                             .MaxTurns = 12,
                             .Timeout = 300s};
  m["lite"] = WorkerConfig{.Level = "lite",
                           .Model = "tovarin-flash",
                           .SystemPrompt = std::string(kLitePrompt),
                           .MaxTurns = 8,
                           .Timeout = 300s};
  m["pro"] = WorkerConfig{.Level = "pro",
                          .Model = "tovarin-pro",
                          .SystemPrompt = std::string(kProPrompt),
                          .MaxTurns = 12,
                          .Timeout = 300s};
  return m;
}

const std::set<std::string>& writeActions() {
  static const std::set<std::string> s{"write", "edit"};
  return s;
}

// Holds the names of writeActions plus the two that change the workspace without writing content,
// so a new writing action belongs in both sets.
const std::set<std::string>& sideEffectActions() {
  static const std::set<std::string> s{"write", "edit", "delete", "create_directory"};
  return s;
}

std::vector<fc::FCToolDef> DeriveLiteToolDefs(const std::vector<fc::FCToolDef>& allDefs) {
  return derive(allDefs, LiteWorkerTools, liteMergedToolNames, [](const std::string& name) {
    // Starts from a copy because this tool's own write actions are added to it. A merged tool with
    // no entry in the policy is left with the read-only actions alone.
    std::set<std::string> allowed = safety::ReadOnlyActions();
    const auto& policy = safety::LiteWritePolicy();
    if (auto it = policy.find(name); it != policy.end()) allowed.insert(it->second.begin(), it->second.end());
    return allowed;
  });
}

std::vector<fc::FCToolDef> DeriveExpertToolDefs(const std::vector<fc::FCToolDef>& allDefs) {
  // The tool name is ignored because file is the only merged tool of this level. A second name in
  // expertMergedToolNames would receive the same write actions.
  return derive(allDefs, ExpertWorkerTools, expertMergedToolNames, [](const std::string&) {
    std::set<std::string> allowed = safety::ReadOnlyActions();
    allowed.insert(safety::ExpertWriteActions().begin(), safety::ExpertWriteActions().end());
    return allowed;
  });
}

std::vector<fc::FCToolDef> DeriveProToolDefs(const std::vector<fc::FCToolDef>& allDefs) {
  const std::vector<std::string> names = ProWorkerToolsForRuntime();
  std::vector<fc::FCToolDef> out;
  // Walking the registry rather than the names keeps registry order and skips names that have no
  // definition. Nothing is clipped, so file keeps its delete and create_directory actions.
  for (const auto& d : allDefs) {
    if (std::find(names.begin(), names.end(), d.function.name) != names.end()) out.push_back(d);
  }
  return out;
}

std::vector<std::string> ProWorkerToolsForRuntime() {
  std::vector<std::string> out(ProWorkerTools.begin(), ProWorkerTools.end());
  // Appended at run time because the constexpr table cannot depend on the environment; the result
  // has 23 or 24 names.
  if (proKeepSubagentEnabled()) out.emplace_back("spawn_subagent");
  return out;
}

bool proKeepSubagentEnabled() {
  const std::string v = TrimSpace(Getenv("TOVARIN_PRO_KEEP_SUBAGENT"));
  return v == "1" || EqualFold(v, "true");
}

fc::FCToolDef clipDefActionsTo(const fc::FCToolDef& def, const std::set<std::string>& allowed) {
  const SortedJson& schema = def.function.parameters;
  // Each early return hands back the whole definition, since without an action object there is no
  // list to cut.
  if (!schema.is_object()) return def;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return def;
  auto action = props->find("action");
  if (action == props->end() || !action->is_object()) return def;

  SortedJson new_props = *props;
  SortedJson new_action = *action;
  // Only a list made wholly of strings is filtered, because get<std::string>() would fail on
  // another type; ["read", 1] stays as it is. all_of also holds for an empty list, so an empty
  // enum ends as null too.
  if (auto en = action->find("enum"); en != action->end() && en->is_array() &&
                                      std::all_of(en->begin(), en->end(), [](const SortedJson& v) { return v.is_string(); })) {
    SortedJson kept = SortedJson::array();
    for (const auto& v : *en) {
      if (allowed.contains(v.get<std::string>())) kept.push_back(v);
    }
    // An emptied list is a nil list, which encodes as null.
    new_action["enum"] = kept.empty() ? SortedJson(nullptr) : kept;
  }
  new_props["action"] = std::move(new_action);

  // Starting from an empty object drops other top-level keys, such as $schema and
  // additionalProperties. A missing type is written as null, while a missing required stays
  // missing.
  SortedJson new_schema = SortedJson::object();
  new_schema["properties"] = std::move(new_props);
  auto type = schema.find("type");
  new_schema["type"] = type != schema.end() ? *type : SortedJson(nullptr);
  if (auto req = schema.find("required"); req != schema.end()) new_schema["required"] = *req;

  fc::FCToolDef out = def;
  out.function.parameters = std::move(new_schema);
  return out;
}

std::string SandboxSafetyPrompt(const std::string& root_name) {
  std::string out;
  if (!root_name.empty()) {
    out += "[EXEC]\n";
    out += "root=" + root_name + "（命令直接在宿主机执行，工作目录锁定在该根目录，检查器拒绝根目录之外的绝对路径）\n";
    out += "\n";
  }
  out += "[SAFETY]\n";
  out +=
      "block=[rm -rf / | mkfs | dd if=/dev/zero | find -exec | chmod 777 | curl.*|.*sh | fork bomb | import "
      "os/subprocess/socket | DROP TABLE | ALTER TABLE | nc -l 监听端口]\n";
  out += "auto=[PII脱敏: 邮箱/手机号/身份证/API Key 自动打码 | 流式输出危险模式实时阻断]\n";
  return out;
}

// Gives only the last path element, so the prompt names the root without showing the host's
// directory layout: "/home/u/work/sandbox/" becomes "sandbox".
std::string workerSandboxRootName() {
  const std::string root = Getenv("TOVARIN_MCP_FILE_ROOT");
  if (root.empty()) return "";
  const std::string clean = persistence::detail::CleanPath(root);
  // Taking the part after the slash would turn "/" into an empty name, which callers read as no
  // root being set.
  if (clean == "/") return clean;
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string_view liteWorkerPrompt() { return kLitePrompt; }
std::string_view expertWorkerPrompt() { return kExpertPrompt; }
std::string_view proWorkerPrompt() { return kProPrompt; }

}  // namespace tovarin::agent
