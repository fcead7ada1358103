/*
 * Holds the late-bound collaborators of decomposition runs and registers the control tools with
 * their texts and schemas. TaskDecomposeRef guards all its pointers and the table of cancel
 * functions with one reader-writer lock: setters and table changes lock it exclusively, getters
 * share it. A run files its cancel function, keeps the entry number and gives it back when it
 * ends; in between, a request id can cancel all its runs. Registration builds each handler from
 * the dependency record and then files the tool under a toolset.
 */
#include "agenttools/fc_tools.hpp"

#include <mutex>

#include "agenttools/schema.hpp"

namespace tovarin::agenttools {

// ---- TaskDecomposeRef ------------------------------------------------------------------

void TaskDecomposeRef::Set(std::shared_ptr<chat::handler::PlanPhaseRunner> plan_phase_runner,
                           std::shared_ptr<workflow::CheckpointManager> checkpoint_manager) {
  // Both pointers change under one exclusive lock, so Get cannot return a new runner with an old
  // checkpoint manager.
  std::unique_lock lock(mu_);
  plan_phase_runner_ = std::move(plan_phase_runner);
  checkpoint_manager_ = std::move(checkpoint_manager);
}

// The copies share ownership, so a caller can go on using them after the lock is released, even if
// Set replaces them meanwhile. Both are null until Set has run.
std::pair<std::shared_ptr<chat::handler::PlanPhaseRunner>, std::shared_ptr<workflow::CheckpointManager>>
TaskDecomposeRef::Get() const {
  std::shared_lock lock(mu_);
  return {plan_phase_runner_, checkpoint_manager_};
}

void TaskDecomposeRef::SetDAG(std::shared_ptr<workflow::DAGEngineImpl> engine,
                              std::shared_ptr<workflow::NodeExecutor> node_executor) {
  // Stored as a pair for the same reason as in Set; the two pairs are filled independently of each
  // other.
  std::unique_lock lock(mu_);
  dag_engine_ = std::move(engine);
  subagent_node_executor_ = std::move(node_executor);
}

std::pair<std::shared_ptr<workflow::DAGEngineImpl>, std::shared_ptr<workflow::NodeExecutor>>
TaskDecomposeRef::GetDAG() const {
  std::shared_lock lock(mu_);
  return {dag_engine_, subagent_node_executor_};
}

void TaskDecomposeRef::SetBriefSink(std::shared_ptr<storage::BriefSink> sink) {
  std::unique_lock lock(mu_);
  brief_sink_ = std::move(sink);
}

std::shared_ptr<storage::BriefSink> TaskDecomposeRef::GetBriefSink() const {
  std::shared_lock lock(mu_);
  return brief_sink_;
}

void TaskDecomposeRef::SetDAGTaskSink(std::shared_ptr<DAGTaskSink> sink) {
  std::unique_lock lock(mu_);
  dag_task_sink_ = std::move(sink);
}

std::shared_ptr<DAGTaskSink> TaskDecomposeRef::GetDAGTaskSink() const {
  std::shared_lock lock(mu_);
  return dag_task_sink_;
}

TaskDecomposeRef::CancelEntry TaskDecomposeRef::RegisterDAGCancel(const std::string& request_id, CancelFunc cancel) {
  if (request_id.empty() || !cancel) return 0;
  std::unique_lock lock(mu_);
  // Numbers start at 1 and are shared by all request ids, so 0 stays free for "none". Two runs
  // under one id might get 1 and 2; unregistering 1 then leaves 2 in place.
  const CancelEntry entry = next_entry_++;
  dag_cancels_[request_id].emplace(entry, std::move(cancel));
  return entry;
}

void TaskDecomposeRef::UnregisterDAGCancel(const std::string& request_id, CancelEntry entry) {
  std::unique_lock lock(mu_);
  auto it = dag_cancels_.find(request_id);
  if (it == dag_cancels_.end()) return;
  it->second.erase(entry);
  // Dropping the empty inner map keeps finished requests from piling up and makes a later cancel
  // by this id answer false.
  if (it->second.empty()) dag_cancels_.erase(it);
}

bool TaskDecomposeRef::CancelDAGByRequest(const std::string& request_id) {
  if (request_id.empty()) return false;
  // Copies, so they can be called once the lock is gone. A run may unregister in between, so its
  // cancel function can still be called after its entry has been removed.
  std::vector<CancelFunc> cancels;
  {
    std::shared_lock lock(mu_);
    auto it = dag_cancels_.find(request_id);
    if (it == dag_cancels_.end()) return false;
    for (const auto& [entry, cancel] : it->second) cancels.push_back(cancel);
  }
  // A cancel function may end its run, which then unregisters under the lock.
  for (const CancelFunc& cancel : cancels) cancel();
  // True means that cancel functions were called, not that the runs have ended. A second call
  // before they unregister calls them again and also returns true.
  return !cancels.empty();
}

// ---- registration ----------------------------------------------------------------------

namespace {

// Read by the model at run time, so a change of wording here can change which tool and arguments
// it picks. The order of precedence must agree with what the spawn handler does.
constexpr const char* kSpawnSubagentDescription =
    "派生子智能体执行单个子任务，同步等待完成。当需要专人处理单个任务时使用。\n\nTP-4LAYER-02: "
    "三类派生（按优先级，至少给一种）：\n  1. "
    "expert_type（内置专家）：dev/ops/doc/supervisor_readonly/memory_skill/integration/media/orchestration\n  2. "
    "name（用户自定义专家名，或 sys_dev_expert 等内置专家 name）\n  3. system_prompt（临时子代理，一次性，不查表）\n"
    "三者皆空时回退 agent_role（向后兼容别名），仍为空则报错。";

// The promise that harmless operations are approved without waiting has to stay in line with
// shouldAutoApprove.
constexpr const char* kRequestApprovalDescription =
    "请求用户确认高风险操作。当即将执行删除/修改/重启等破坏性操作时，先调用此工具征得用户同意。\n返回 "
    "approved=true 表示用户同意执行，approved=false 表示拒绝。\n非破坏性操作（读取/查看/搜索/列出）会自动批准，"
    "无需等待。";

// The list of clarification types is repeated in the schema below; change both together.
constexpr const char* kAskClarificationDescription =
    "在执行中向用户提问以获取澄清信息。当任务描述模糊、缺少必要参数、或需要用户确认方向时调用。\n返回 answer "
    "字段为用户的回复文本。非交互环境（webhook/scheduler）会返回降级消息，LLM 应自行决策。\nclarification_type "
    "可选值：confirm_action|fill_missing_params|ambiguous_request|choose_option|explain_reasoning";

SortedJson stringProp(const char* description) { return schemaProp("string", description); }

SortedJson spawnSubagentSchema() {
  SortedJson expert_type = stringProp("TP-4LAYER-02: 内置专家类型（优先级最高）。命中则用对应内置专家的 system_prompt + tools。");
  // Written out by hand, here and in the tool description, and not read from the delegation
  // object. A new expert type has to be added in both places.
  expert_type["enum"] = {"dev", "ops", "doc", "supervisor_readonly", "memory_skill", "integration", "media",
                         "orchestration"};
  // Only the task is required. That at least one way of choosing the agent must be given is stated
  // in the description alone, so a call that names none still fits this schema.
  return SortedJson{
      {"type", "object"},
      {"required", {"task"}},
      {"properties",
       {{"task", stringProp("子任务描述")},
        {"expert_type", expert_type},
        {"name", stringProp("TP-4LAYER-02: 用户自定义专家名（或 sys_dev_expert 等内置专家 name）。查 agent_templates "
                            "表，命中且可用则用其 system_prompt + tools。")},
        {"system_prompt",
         stringProp("TP-4LAYER-02: 临时子代理 system_prompt（优先级最低，一次性，不查表）。直接用此 prompt + 空 tools 派生。")},
        {"agent_role", stringProp("（向后兼容别名）三类派生参数皆空时回退此字段，作为 name 查 agent_templates 表。")},
        {"context", stringProp("额外上下文（可选）")}}}};
}

SortedJson requestApprovalSchema() {
  return SortedJson{{"type", "object"},
                    {"required", {"operation"}},
                    {"properties",
                     {{"operation", stringProp("要执行的操作描述（如：删除 knowledge/ 目录下的所有文件）")},
                      {"risk", stringProp("风险说明（如：不可逆，数据将永久丢失）")}}}};
}

SortedJson askClarificationSchema() {
  // The shape of one quick choice: the label is required, its explanation optional.
  SortedJson option{{"type", "object"},
                    {"properties",
                     {{"label", stringProp("选项短标签（加粗展示）")},
                      {"description", stringProp("选项说明（解释选了会怎样）")}}},
                    {"required", {"label"}}};
  // The types and the advised 2 to 4 options are stated only in descriptions, so the schema itself
  // limits neither; only the question is required.
  return SortedJson{
      {"type", "object"},
      {"required", {"question"}},
      {"properties",
       {{"question", stringProp("反问问题（如：您希望生成几篇文章？）")},
        {"clarification_type",
         stringProp("澄清类型：confirm_action(确认操作)/fill_missing_params(补充参数)/ambiguous_request(模糊请求)/"
                    "choose_option(选择选项)/explain_reasoning(解释推理)")},
        {"context", stringProp("可选：帮助用户理解的上下文")},
        {"options", SortedJson{{"type", "array"},
                               {"description", "可选：2-4 个快捷选项（卡片化展示，每项含 label 与 description）"},
                               {"items", option}}},
        {"multi_select", schemaProp("boolean", "可选：是否允许多选（默认 false 单选）")}}}};
}

}  // namespace

void RegisterFCTools(fc::mcp::ToolRegistry& reg, const FCToolDeps& deps) {
  // The sub-agent tool comes with the executor it wraps.
  const bool with_spawn = deps.subagent_executor != nullptr;
  // Without an executor the model is not offered the tool at all, and the other two are registered
  // as usual.
  if (with_spawn) {
    reg.RegisterTool("spawn_subagent", kSpawnSubagentDescription, makeSpawnSubagentHandler(deps),
                     spawnSubagentSchema());
  }
  reg.RegisterTool("request_approval", kRequestApprovalDescription, makeRequestApprovalHandler(deps),
                   requestApprovalSchema());
  reg.RegisterTool("ask_clarification", kAskClarificationDescription, makeAskClarificationHandler(deps),
                   askClarificationSchema());
  // Repeats the condition so that no toolset is set for a tool that was not registered.
  if (with_spawn) (void)reg.SetToolset("spawn_subagent", "supervisor");
  (void)reg.SetToolset("request_approval", "productivity");
  (void)reg.SetToolset("ask_clarification", "session");
}

Context toolCtxFromDeps(const Context& ctx, const FCToolDeps& /*deps*/) {
  // Long work follows the web request and not the tool call's own context, so the end of the
  // call's context alone does not stop it. Without a slot or a request context it gets a
  // background context, which nothing cancels, and values held in ctx are not carried over.
  if (auto slot = fc::approval::ApprovalSlotFromContext(ctx); slot && slot->http_ctx) return *slot->http_ctx;
  return Context::Background();
}

}  // namespace tovarin::agenttools
