/*
 * Builds the definition of spawn_worker that the model reads and runs one task at the level asked
 * for. A synchronous call goes from Execute through ExecuteWorker to runLevel; a background call
 * is checked in ExecuteAsync, then a job on the dispatcher makes the same runLevel call and writes
 * an activity row. Specialists go through the tool runner, the other three levels through the
 * session manager. The setters must have supplied the dispatcher before background runs and the
 * tool runner before specialist runs, or those calls fail; without an activity repository the row
 * is skipped.
 */
#include "agent/spawn_worker_tool.hpp"

#include <fmt/format.h>

#include "agent/context_keys.hpp"
#include "agent/worker_answer.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/logging/fingerprint.hpp"

namespace tovarin::agent {

using logging::F;

namespace {

constexpr std::string_view kTaskRequired = "spawn_worker: task 参数必填";
constexpr std::string_view kProSelf =
    "spawn_worker: 你已经是 Pro Worker，不要调 spawn_worker 委托给自己。直接用你的 "
    "file(action=write)/bash_exec/file(action=read)/python_exec 等工具完成任务。复杂多步骤任务也由你自己完成（系统会在开工前"
    "自动判定是否编排）。";
constexpr std::string_view kProSelfAsync = "spawn_worker: 你已经是 Pro Worker，不要调 spawn_worker 委托给自己";

// The description the model reads: when not to dispatch at all, examples,
// one line per level, what the level names mean, and how to fill context.
constexpr std::string_view kDescription =
    "派发任务给 Worker Agent 执行（Main Agent 专属）。\n"
    "【先判断是否需要派发】满足以下全部条件时，禁止调用本工具，直接自己回答：一次回复即可完成；除写普通工作区文件外无副作用；"
    "不需要外部信息源或工具；答案不超过 200 字。典型情形：翻译、简单计算、解释概念、改写润色、总结上文。"
    "无谓的派发会把几秒钟就能给出的回答变成几十秒的等待。\n"
    "【示例】\n"
    "- 「把这句话翻译成英文」→ 直接回答\n"
    "- 「37 乘以 48 等于多少」→ 直接回答\n"
    "- 「总结一下上面这段话」→ 直接回答\n"
    "- 「写一个脚本统计日志里的错误并运行它」→ 派发\n"
    "- 「查一下明天北京的天气并整理成报告」→ 派发\n"
    "【档次】\n"
    "- expert：深度分析与研究，重档模型，可用搜索、网页抓取和计算器。\n"
    "- lite：不属于上面免派发情形的轻活，只有浅层 web_search，没有 web_fetch。\n"
    "- pro：非软件开发类的复杂多步骤任务，可用全部工具，由系统自行判定是否拆成并行计划执行。\n"
    "- specialist：需要专业人设的任务；凡是编写、修改或运行代码，一律用 specialist 并指定 expert_type=dev。\n"
    "【说明】档次名是权限与分工层级，本工具不指定任何模型。\n"
    "【context 填写】用一句话概括 Worker 需要知道的上文事实（例如之前已创建的文件）；不需要时留空。";

// A missing key, a value that is not a string and arguments that are not an object all give "". A
// numeric task such as 7 is therefore reported as a missing task.
std::string stringArg(const SortedJson& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The level as given, or "lite" when missing or not a text.
std::string levelArg(const SortedJson& args) {
  // An empty string is passed on as given and later refused as an unknown level; a number falls
  // back to "lite".
  if (args.is_object()) {
    auto it = args.find("level");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return "lite";
}

// The limit counts runes, not bytes, and leaves out the dots: with a limit of 60, a text of 61
// runes comes back as 60 runes plus three dots.
std::string cutWithDots(std::string_view s, size_t runes) {
  if (static_cast<size_t>(RuneCount(s)) <= runes) return std::string(s);
  return CutRunes(s, runes) + "...";
}

}  // namespace

// The match is exact, so "PRO" is labelled "Lite".
std::string workerLevelLabel(const std::string& level) {
  if (level == "pro") return "Pro";
  if (level == "expert") return "Expert";
  if (level == "specialist") return "Specialist";
  return "Lite";
}

// A null clock falls back to the system clock. The session manager may be null too; then the
// specialist level is the one that can still run.
SpawnWorkerTool::SpawnWorkerTool(std::shared_ptr<WorkerSessionManager> session_mgr, logging::Logger logger,
                                 std::shared_ptr<Clock> clock)
    : sessionMgr_(std::move(session_mgr)), logger_(std::move(logger)), clock_(clock ? clock : SystemClock()) {}

std::shared_ptr<SpawnWorkerTool> NewSpawnWorkerTool(std::shared_ptr<WorkerSessionManager> session_mgr,
                                                    logging::Logger logger) {
  return std::make_shared<SpawnWorkerTool>(std::move(session_mgr), std::move(logger));
}

// Built afresh on each call from the current expert catalogue, so SetExpertCatalog has to come
// first for expert_type to list its values.
fc::FCToolDef SpawnWorkerTool::ToolDef() {
  auto str = [](const char* desc) {
    SortedJson p = SortedJson::object();
    p["type"] = "string";
    p["description"] = desc;
    return p;
  };
  SortedJson props = SortedJson::object();
  props["task"] = str("要执行的任务描述");
  SortedJson level = str(
      "派发档次：lite=轻活 / pro=重活（全权限工具，重档模型） / expert=研究专家（重档模型） / "
      "specialist=领域专家（按类型派生，dev 重档，其余轻档）");
  level["enum"] = SortedJson::array({"expert", "lite", "pro", "specialist"});
  props["level"] = level;
  props["context"] = str("可选：让 Worker 了解上文的关键事实（一句摘要即可）");
  SortedJson expert = SortedJson::object();
  expert["type"] = "string";
  expert["enum"] = std::vector<std::string>(expertTypes_);
  // The sentence fixes the number of cheap types at 7, which fits a catalogue of eight. A
  // catalogue of another size needs this text changed as well.
  expert["description"] = "仅 level=\"specialist\" 时有效：内置领域专家类型。能力对照：" + expertGuide_ +
                          "。dev 用重档模型（贵），其余 7 类用轻档模型（便宜）。";
  props["expert_type"] = expert;
  props["name"] = str("仅 level=\"specialist\" 时有效：用户自建专家名（或 sys_dev_expert 等内置专家名）。");
  props["system_prompt"] = str("仅 level=\"specialist\" 时有效：临时子代理的一次性人设（不查表，无工具白名单）。");

  fc::FCToolDef def;
  def.type = "function";
  def.function.name = "spawn_worker";
  def.function.description = std::string(kDescription);
  def.function.parameters = SortedJson::object();
  def.function.parameters["type"] = "object";
  def.function.parameters["properties"] = props;
  // The model is told that level is required, yet levelArg still accepts a call without it.
  def.function.parameters["required"] = SortedJson::array({"task", "level"});
  return def;
}

// Derived from ToolDef so that the two forms of the definition cannot drift apart.
std::vector<fc::ToolInfo> SpawnWorkerTool::ToolInfos() {
  fc::FCToolDef d = ToolDef();
  return {fc::ToolInfo{d.function.name, d.function.description, d.function.parameters}};
}

std::optional<Result<WorkerResult>> SpawnWorkerTool::runLevel(const Context& ctx, const std::string& conv_id,
                                                              const std::string& level, const std::string& task,
                                                              const std::string& worker_context,
                                                              const SortedJson& args) {
  // The session levels use sessionMgr_ without a test, so both callers check it before coming
  // here.
  if (level == "pro") return sessionMgr_->ExecuteTaskWithContext(ctx, conv_id, "pro", task, worker_context, 1, 2);
  if (level == "lite") return sessionMgr_->ExecuteTaskWithContext(ctx, conv_id, "lite", task, worker_context, 0, 2);
  if (level == "expert") {
    return sessionMgr_->ExecuteTaskWithContext(ctx, conv_id, "expert", task, worker_context, 1, 2);
  }
  if (level == "specialist") return executeSpecialist(ctx, args, task, worker_context);
  return std::nullopt;
}

Result<WorkerResult> SpawnWorkerTool::ExecuteWorker(const Context& ctx, const SortedJson& args) {
  const std::string task = stringArg(args, "task");
  // The order of the checks decides which message the model gets. Without a session manager, for
  // example, an unknown level is reported as missing sessions, because the level name is tested
  // last, in runLevel.
  if (task.empty()) return Fail(std::string(kTaskRequired));
  const std::string level = levelArg(args);
  const std::string worker_context = stringArg(args, "context");
  const std::string conv = ConversationIDFromContext(ctx);
  // This limit is in bytes, unlike the rune limit of the activity row: 60 bytes hold about 20
  // Chinese characters in UTF-8.
  const Context wctx = WithArtifactSourceTask(ctx, CutBytes(task, 60));
  // Just pro to pro is refused; a pro worker may still hand a task to another level.
  if (level == "pro" && WorkerLevelFromContext(ctx) == "pro") return Fail(std::string(kProSelf));
  if (!sessionMgr_ && level != "specialist") return Fail("spawn_worker: worker sessions not configured");
  auto r = runLevel(wctx, conv, level, task, worker_context, args);
  if (!r) return Fail(fmt::format("spawn_worker: 未知的 level: {}", level));
  return std::move(*r);
}

Result<std::optional<fc::handler::SpawnWorkerValue>> SpawnWorkerTool::Execute(const Context& ctx,
                                                                               const SortedJson& args) {
  auto r = ExecuteWorker(ctx, args);
  if (!r) return Fail(r.error());
  return std::optional<fc::handler::SpawnWorkerValue>(fc::handler::SpawnWorkerValue{r->status, ToJson(*r)});
}

// Returns an error just for what can be checked before the hand-over. Later failures, an unknown
// level among them, reach the caller through the job's answer, and the outcome of Dispatch itself
// is dropped.
Status SpawnWorkerTool::ExecuteAsync(const Context& ctx, const SortedJson& args, const std::string& task_id) {
  if (!asyncDispatcher_) return Fail("spawn_worker: async dispatcher not configured");
  const std::string task = stringArg(args, "task");
  if (task.empty()) return Fail(std::string(kTaskRequired));
  const std::string level = levelArg(args);
  if (level == "pro" && WorkerLevelFromContext(ctx) == "pro") return Fail(std::string(kProSelfAsync));
  const std::string worker_context = stringArg(args, "context");
  const std::string conv = ConversationIDFromContext(ctx);
  const std::string tool_call_id = stringArg(args, "_tool_call_id");
  // Taken before the hand-over, so the recorded duration includes any wait before the job starts.
  const Time started = clock_->Now();
  const Context dctx = WithTaskGoal(ctx, task);
  // The job can outlive this call, so it needs its own copy of what args refers to.
  const SortedJson args_copy = args;

  auto job = [this, conv, level, task, worker_context, tool_call_id, started,
              args_copy](const Context& wctx) -> workerAnswer {
    // Keeps the dereference of runLevel's result below valid, since that is empty for an unknown
    // level. A level added to runLevel must be added here too. Returning at this point also means
    // that an unknown level leaves no activity row.
    if (level != "pro" && level != "lite" && level != "expert" && level != "specialist") {
      return {"", Errorf("spawn_worker: 未知的 level: {}", level)};
    }
    Result<WorkerResult> r = !sessionMgr_ && level != "specialist"
                                 ? Result<WorkerResult>(Fail("spawn_worker: worker sessions not configured"))
                                 : *runLevel(wctx, conv, level, task, worker_context, args_copy);
    // Comes before both returns, so failed runs and a missing session manager are recorded like
    // finished runs.
    recordActivity(wctx, conv, tool_call_id, level, task, r ? &*r : nullptr, r ? Error() : r.error(), started);
    if (!r) return {"", r.error()};
    return workerResultToJSONOrError(*r);
  };
  (void)asyncDispatcher_->Dispatch(dctx, task_id, conv, tool_call_id, "spawn_worker", false, "worker", level,
                                   std::move(job));
  return {};
}

Result<WorkerResult> SpawnWorkerTool::executeSpecialist(const Context& ctx, const SortedJson& args,
                                                        const std::string& task, const std::string& worker_context) {
  // Checked before the persona, so a tool without a runner reports this first whatever the
  // arguments say.
  if (!toolRunner_) return Fail("spawn_worker: specialist 派发未接线（toolRunner 未注入），请联系管理员");
  const std::string expert_type = stringArg(args, "expert_type");
  const std::string name = stringArg(args, "name");
  const std::string system_prompt = stringArg(args, "system_prompt");
  // One of the three is enough, and if several are given they are all passed on. A context alone
  // does not count.
  if (expert_type.empty() && name.empty() && system_prompt.empty()) {
    return Fail(fmt::format(
        "spawn_worker: level=specialist 必须指定 expert_type / name / system_prompt 三者之一（expert_type 可选值: {}）",
        GoSlice(expertTypes_)));
  }
  SortedJson sub = SortedJson::object();
  sub["task"] = task;
  if (!expert_type.empty()) sub["expert_type"] = expert_type;
  if (!name.empty()) sub["name"] = name;
  if (!system_prompt.empty()) sub["system_prompt"] = system_prompt;
  if (!worker_context.empty()) sub["context"] = worker_context;
  // The log gets the length and a hash of the task instead of its text.
  auto [task_len, task_sha] = logging::logFingerprint(task);
  logger_.Info("spawn_worker: 派发领域专家（specialist）",
               {F("expert_type", expert_type), F("name", name), F("has_system_prompt", !system_prompt.empty()),
                F("task_len", task_len), F("task_sha8", task_sha)});
  fc::ToolExecResult r = toolRunner_->Execute(ctx, "spawn_subagent", sub);
  // The runner reports failure in two ways: an error, which is wrapped, or success=false, where
  // the reason is in the result text.
  if (!r.err.ok()) return Fail(Wrap(r.err, "spawn_worker: specialist 派发失败"));
  if (!r.success) return Fail(fmt::format("spawn_worker: specialist 执行失败: {}", r.result));
  return specialistResultFromJSON(r.result);
}

void SpawnWorkerTool::recordActivity(const Context& ctx, const std::string& conv_id, const std::string& tool_call_id,
                                     const std::string& level, const std::string& task, const WorkerResult* result,
                                     const Error& err, const Time& started) {
  // Without a conversation there is nothing to attach the row to, so nothing is recorded.
  if (!activityRepo_ || conv_id.empty()) return;
  ports::AgentActivity a;
  a.tenant_id = tenantID_.empty() ? "lite-admin" : tenantID_;
  a.conversation_id = conv_id;
  a.tool_call_id = tool_call_id;
  a.kind = "worker";
  a.label = workerLevelLabel(level);
  a.task = cutWithDots(task, 60);
  // The starting value stands when there is an error or no result; just a result with status
  // "success" changes it. A partial result is therefore recorded as "error".
  a.status = "error";
  a.started_at = started;
  a.finished_at = clock_->Now();
  if (!err.ok()) {
    a.error = err.message();
  } else if (result) {
    a.status = result->status == "success" ? "success" : "error";
    a.session_id = result->session_id;
    a.summary = cutWithDots(result->summary, 500);
    a.error = cutWithDots(result->error, 500);
    // An upgraded run is shown as "Pro" whatever level was asked for.
    if (result->IsUpgraded()) a.label = "Pro";
  }
  // Detached from cancellation so that a cancelled worker still gets its row. A failed write is
  // logged and does not change the worker's answer.
  if (auto st = activityRepo_->Record(ctx.WithoutCancel(), &a); !st) {
    logger_.Warn("TP-SIDEBAR-PERSIST: spawn_worker 活动落库失败（不阻断）",
                 {F("tool_call_id", tool_call_id), logging::Err(st.error())});
  }
}

}  // namespace tovarin::agent
