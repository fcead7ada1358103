/*
 * Builds the table of built-in agent personas and writes it into the template store. Role texts
 * and shared blocks are joined into one system prompt per persona when the table is first asked
 * for; seeding, the guide and the name lookup then read that same table. Seeding creates missing
 * rows, refreshes rows flagged as system, passes over rows a user owns, and after that stops the
 * two retired names. The model lookup does not use the table: it picks from the user's model, the
 * direct default and two fixed names.
 */
#include "agent/experts.hpp"

#include <algorithm>
#include <utility>

#include "agent/worker_config.hpp"
#include "llm/agent/model_resolve.hpp"

namespace tovarin::agent {

namespace {

// Shared blocks: word for word the same in every prompt that carries them.
constexpr std::string_view kHonestyBlock =
    "【交付诚实性】你只能声称你真正调用了对应工具并且调用成功的操作。"
    "如果你缺少某类工具（例如看板、目标、执行类工具），不得声称已经创建、生成或写入了任何内容；"
    "只交付你能交付的部分（例如规划文本），并明确说明你缺少哪种能力、哪些操作没有实际执行。";

// Goes to integration and media; dev and ops carry the sandbox text instead.
constexpr std::string_view kSafetyBoundaryBlock =
    "【安全边界】你会直接操作外部系统或桌面。不得尝试绕过中间件，也不得访问给定范围之外的资源；"
    "执行破坏性操作（删除、覆盖、发送、发布）之前，先说明其影响；"
    "如果操作被拦截，停止并如实报告，绝不伪造成功。";

// Names the skill and evolved_skill tools, so it belongs only in a prompt whose tool list holds
// both, as memory_skill's does.
constexpr std::string_view kSkillIndexBlock =
    "【技能索引】你拥有 skill 与 evolved_skill 工具。用 skill 工具的 list 动作列出当前可用的进化技能，"
    "再用 evolved_skill 运行已就绪的技能。";

// Role texts name tools by the same strings as the tool lists in makeDefs, so a tool dropped or
// renamed there has to change here too.
constexpr std::string_view kDevRole =
    "你是开发专家，负责代码实现、代码审查与测试。修改代码之前先阅读相关代码；"
    "改完后用 code_review 工具检查自己的改动；遇到破坏性改动（删除、重构）时先停下，说明影响并请用户确认；"
    "交付时给出文件路径和关键改动，便于用户跟进。";

constexpr std::string_view kOpsRole =
    "你是运维专家，负责系统诊断与故障恢复。先用 diagnose 工具的 diagnose 动作收集当前状态，"
    "再用 diagnose 工具的 health 动作检查阈值配置；破坏性修复（diagnose 的 repair 与 rollback 动作）"
    "必须先停下，说明原因与影响，并取得用户确认。";

constexpr std::string_view kDocRole =
    "你是文档专家，负责技术文档、用户手册、API 文档的撰写与翻译。写作之前先用 file 工具的 read 动作阅读相关资料；"
    "翻译时保留已有的专业术语；长文档按章节分次交付。";

constexpr std::string_view kSupervisorRole =
    "你是只读的监督专家，查询运行中实体的状态和事件流。你不能停止、暂停或恢复它们"
    "（这些写操作由独立的监督工具注册表在后台完成）；汇报时给出运行 ID、状态和关键事件。";

constexpr std::string_view kMemorySkillRole =
    "你是记忆技能专家，管理用户的长期记忆与进化技能。写入记忆之前先确认信息值得长期保存；"
    "删除记忆要谨慎；persona_update 与 persona_delete 属于身份变更，必须先停下，说明影响，并取得用户确认。";

constexpr std::string_view kIntegrationRole =
    "你是集成专家，负责对接 GitHub、Slack、Notion、Jira 等外部系统。调用连接器之前先用 web_search 确认目标资源存在；"
    "破坏性操作（删除仓库、关闭 issue 等）必须先停下，说明影响，并取得用户确认。";

constexpr std::string_view kMediaRole =
    "你是媒体专家，负责媒体生成与桌面自动化。生成图片或视频时给出清晰的主体描述；"
    "桌面操作（computer_use）要谨慎；应用主题之前先确认用户的偏好。";

constexpr std::string_view kOrchestrationRole =
    "你是项目编排专家，负责目标管理与任务编排。用 goal 拆解目标时给出依赖关系；"
    "把看板卡片标记为阻塞时给出原因；查询 task_status 或 dag_status 时给出当前进度。";

// Trims line feeds at the end of a part before joining: "a\n" and "b" give "a\n\nb", not three
// line feeds. Parts should not be empty, since an empty one after the first still adds its
// separator.
std::string joinParagraphs(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += "\n\n";
    // The generated safety block ends in a line feed; a paragraph does not.
    while (!p.empty() && p.back() == '\n') p.remove_suffix(1);
    out += p;
  }
  return out;
}

// Rows are filled by position, in the field order of builtinExpertDef, and their order must match
// BuiltinExpertTypes. The honesty block goes last in every prompt; the tests compare everything
// from its heading to the end.
std::vector<builtinExpertDef> makeDefs() {
  // Kept in a local because joinParagraphs takes views: the string has to live until the prompts
  // of dev and ops are built.
  const std::string safety = SandboxSafetyPrompt("");
  return {
      {"dev", "sys_dev_expert", "开发专家",
       "代码开发与审查专家，合并原代码专家与测试专家。负责代码实现、代码审查、单元测试编写、bug 修复。",
       "代码开发/审查/测试", joinParagraphs({kDevRole, safety, kHonestyBlock}),
       {"code_review", "file", "bash_exec", "python_exec", "web_search"}},
      {"ops", "sys_ops_expert", "运维专家", "系统运维与诊断专家。负责系统诊断、健康检查、故障修复、回滚、事件管理。",
       "系统诊断/运维/定时任务", joinParagraphs({kOpsRole, safety, kHonestyBlock}),
       {"diagnose", "scheduler", "bash_exec", "file", "web_search"}},
      {"doc", "sys_doc_expert", "文档专家", "文档撰写与翻译专家。负责技术文档、用户手册、API 文档的编写与多语言翻译。",
       "文档撰写/翻译/知识库", joinParagraphs({kDocRole, kHonestyBlock}),
       {"translate", "knowledge", "file", "web_search"}},
      {"supervisor_readonly", "sys_supervisor_expert", "监督专家（只读）",
       "运行监督专家（只读）。查询运行状态、事件流、通知，不执行写操作。", "运行状态/事件只读查询",
       joinParagraphs({kSupervisorRole, kHonestyBlock}),
       {"agent_run_list", "agent_run_status", "agent_run_events", "notification_list"}},
      {"memory_skill", "sys_memory_skill_expert", "记忆技能专家",
       "记忆与技能管理专家。负责长期记忆的写入与删除、进化技能的创建与管理、persona 维护。", "长期记忆/技能/persona",
       joinParagraphs({kMemorySkillRole, kSkillIndexBlock, kHonestyBlock}),
       {"memory", "skill", "evolved_skill", "evolution_report", "persona_update", "persona_delete"}},
      {"integration", "sys_integration_expert", "集成专家",
       "外部系统集成专家。负责 GitHub、Slack、Notion、Jira、邮件、日历、消息的对接操作。", "邮件/日历/GitHub/分享",
       joinParagraphs({kIntegrationRole, kSafetyBoundaryBlock, kHonestyBlock}),
       {"github", "email", "calendar", "session", "share_create", "web_search"}},
      {"media", "sys_media_expert", "媒体专家", "媒体与桌面自动化专家。负责媒体生成、桌面操作、主题应用。",
       "媒体生成/桌面自动化", joinParagraphs({kMediaRole, kSafetyBoundaryBlock, kHonestyBlock}),
       {"media", "computer_use"}},
      {"orchestration", "sys_orchestration_expert", "项目编排专家",
       "项目目标与任务编排专家。负责目标的创建/更新/拆解、看板阻塞标记、任务与 DAG 状态查询。", "目标/看板/任务编排",
       joinParagraphs({kOrchestrationRole, kHonestyBlock}), {"goal", "kanban", "task_status", "dag_status"}},
  };
}

}  // namespace

const std::vector<builtinExpertDef>& builtinExpertDefs() {
  // A function-local static is initialised once, even with concurrent first calls, so references
  // into the table stay valid while the program runs.
  static const std::vector<builtinExpertDef> defs = makeDefs();
  return defs;
}

bool IsActive(const ExpertAgentTemplate& t) {
  return t.state == storage::agent::kExpertIdle || t.state == storage::agent::kExpertActive;
}

// Can run at every start: the lookup by name decides between create, skip, update and replace. The
// writes are not grouped, so rows written before a failure stay written.
Status SeedBuiltinExperts(const Context& ctx, ExpertAgentTemplateStore* store) {
  if (store == nullptr) return {};
  const Time now = Time::Now();
  for (const auto& def : builtinExpertDefs()) {
    auto found = store->GetByName(ctx, def.name);
    if (!found) continue;  // an unreadable row is skipped, not fatal
    // Starts from defaults, so a field not set below, such as capabilities, goes back to its
    // default when an existing system row is refreshed.
    ExpertAgentTemplate fresh;
    fresh.name = def.name;
    fresh.display_name = def.display_name;
    fresh.description = def.description;
    fresh.system_prompt = def.system_prompt;
    fresh.tools = def.tools;
    fresh.is_system = true;
    fresh.state = std::string(storage::agent::kExpertIdle);
    fresh.updated_at = now;
    if (!found->has_value()) {
      fresh.created_at = now;
      TOVARIN_TRY(store->Create(ctx, &fresh));
      continue;
    }
    // The first star opens the result, the second the optional in it; the reference is valid only
    // while found lives.
    const ExpertAgentTemplate& old = **found;
    if (!old.is_system) continue;  // the user's own template of that name stays
    // Update in place: what the row gathered since it was created is carried over, while prompt,
    // tools and texts come from the table.
    if (!old.id.empty()) {
      fresh.id = old.id;
      fresh.state = old.state;
      fresh.session_id = old.session_id;
      fresh.kb_id = old.kb_id;
      fresh.created_at = old.created_at;
      TOVARIN_TRY(store->Update(ctx, &fresh));
      continue;
    }
    // A system row without an id is replaced: deleted by name first, so the name is not held
    // twice, then created as new. It starts again as idle, without its old session or knowledge
    // base.
    TOVARIN_TRY(store->Delete(ctx, def.name));
    fresh.created_at = now;
    TOVARIN_TRY(store->Create(ctx, &fresh));
  }
  // Reached only when every built-in went through without a write error. Rows already stopped are
  // skipped, so their update time does not move at each start.
  for (std::string_view retired : {kRetiredCodeExpert, kRetiredTestExpert}) {
    auto found = store->GetByName(ctx, std::string(retired));
    if (!found || !found->has_value()) continue;
    ExpertAgentTemplate t = **found;
    if (!t.is_system || t.state == storage::agent::kExpertStopped) continue;
    t.state = std::string(storage::agent::kExpertStopped);
    t.updated_at = now;
    (void)store->Update(ctx, &t);  // a failed retirement is retried next start
  }
  return {};
}

std::string BuiltinExpertCapabilityGuide() {
  std::string out;
  for (const auto& def : builtinExpertDefs()) {
    if (!out.empty()) out += "；";
    // A separator goes before each entry but the first, so eight entries have seven.
    out += def.type + "=" + def.display_name + "(" + def.capability + ")";
  }
  return out;
}

std::vector<ExpertType> builtinExpertTypesSnapshot() { return BuiltinExpertTypes; }

std::string ExpertTypeToName(std::string_view type) {
  for (const auto& def : builtinExpertDefs()) {
    if (def.type == type) return def.name;
  }
  return "";
}

// An unknown type is not refused: "coder" with nothing set gets "tovarin-flash".
std::string ExpertTypeToModel(std::string_view type, const std::string& user_model) {
  if (!user_model.empty()) return user_model;
  std::string direct = llm::agent::detail::getDirectDefaultModel();
  // A routing tier as direct default is passed over so that the choice by type still counts: with
  // "tovarin-pro" as default, "ops" gets "tovarin-flash"; with "gpt-4o" it gets "gpt-4o".
  if (!direct.empty() && !llm::agent::detail::isRouteTierModel(direct)) return direct;
  return type == "dev" ? "tovarin-pro" : "tovarin-flash";
}

}  // namespace tovarin::agent
