/*
 * Asks a language model to split a goal into sub-tasks, finds the JSON object in its answer and
 * builds a plan that can be mapped to DAG nodes. Decompose and Revise both choose the model with
 * resolveModel and pass the answer through extractJSONObject, DecodeAnswer and TasksOf. They treat
 * a bad answer differently: Decompose reports a failure, while Revise falls back to the plan it
 * was given. The model links tasks by title, and those links become ids made from list positions,
 * so the order of the answer matters.
 */
#include "workflow/decomposer_llm.hpp"

#include <fmt/format.h>

#include <map>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"

namespace tovarin::workflow {

namespace {

constexpr float kDecomposeTemperature = 0.1F;
constexpr size_t kQuoteMaxBytes = 200;
constexpr std::string_view kFence = "```";
constexpr std::string_view kReasoning = "reasoning";

std::string NewPlanID() { return "plan-" + NewUUID().substr(0, 8); }
// Pads to at least three digits: 1 gives task-001 and 1000 gives task-1000. Positions count from
// 1.
std::string TaskIDAt(int64_t k) { return fmt::format("task-{:03d}", k); }

// The callers return this as a value inside Result, so a failure shows in success and error, not
// in the Result itself.
DecompositionResult Failed(std::string error) {
  DecompositionResult r;
  r.error = std::move(error);
  return r;
}

DecompositionResult Succeeded(DecompositionPlan plan) {
  DecompositionResult r;
  r.plan = std::move(plan);
  r.success = true;
  return r;
}

// The plan's tasks from an answer: ids by position, dependencies on titles
// (the later task of a repeated title wins) or on earlier positions.
std::vector<SubTask> TasksOf(const decomposeSchemaLLM& answer) {
  // All titles are entered before a dependency is read, so a dependency naming a later task also
  // becomes an id.
  std::map<std::string, std::string> id_by_title;
  for (size_t i = 0; i < answer.tasks.size(); ++i) {
    id_by_title[answer.tasks[i].title] = TaskIDAt(static_cast<int64_t>(i) + 1);
  }
  std::vector<SubTask> out;
  out.reserve(answer.tasks.size());
  for (size_t i = 0; i < answer.tasks.size(); ++i) {
    const auto& t = answer.tasks[i];
    const auto k = static_cast<int64_t>(i) + 1;
    SubTask st;
    st.task_id = TaskIDAt(k);
    st.title = t.title;
    st.input_spec = t.input_spec;
    st.output_spec = t.output_spec;
    st.complexity = t.complexity;
    st.declared_artifacts = t.declared_artifacts;
    for (const auto& dep : t.dependencies) {
      auto it = id_by_title.find(dep);
      // The title lookup comes first, so a task titled "2" beats position 2. A name that fits
      // neither way is kept, and ValidateDAG then reports it as not found.
      st.dependencies.push_back(it != id_by_title.end() ? it->second : normalizeDep(dep, k));
    }
    out.push_back(std::move(st));
  }
  return out;
}

Result<decomposeSchemaLLM> DecodeAnswer(const std::string& extracted) {
  return FromJsonText<decomposeSchemaLLM>(extracted);
}

std::string Quote(const std::string& extracted) {
  if (extracted.size() <= kQuoteMaxBytes) return extracted;
  return extracted.substr(0, kQuoteMaxBytes) + "...";
}

void NumberedSection(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
  // An empty list writes nothing, so the prompt carries no heading without items.
  if (items.empty()) return;
  out += heading;
  out += "\n";
  for (size_t i = 0; i < items.size(); ++i) out += fmt::format("{}. {}\n", i + 1, items[i]);
  out += "\n";
}

}  // namespace

std::shared_ptr<LLMTaskDecomposer> NewLLMTaskDecomposer(std::shared_ptr<llm::ModelRouter> router,
                                                        std::shared_ptr<ModelResolver> resolver) {
  return std::make_shared<LLMTaskDecomposer>(std::move(router), std::move(resolver));
}

std::string LLMTaskDecomposer::resolveModel(const Context& ctx) const {
  if (auto user = llm::agent::UserModelFromContext(ctx); !user.empty()) return user;
  if (!forceModel_.empty()) {
    // Only the forced model gets a peak suffix here; a user's choice is returned untouched.
    const llm::agent::PeakTier tier = llm::agent::PeakTierFromContext(ctx);
    return tier.empty() ? forceModel_ : llm::agent::ApplyPeakSuffix(forceModel_, tier);
  }
  if (resolver_) return resolver_->Resolve(ctx, "", std::string(kCapabilityDecompose));
  return "";
}

Result<DecompositionResult> LLMTaskDecomposer::Decompose(const Context& ctx, const DecompositionBrief* brief,
                                                         const DecomposeStreamCallback& on_stream) {
  // Model choice, token limit and router calls all take rctx, so they see the same route.
  const Context rctx = llmctx::WithRoute(ctx, std::string(kDAGDecomposeRoute));
  // Must precede the router check, since the degraded plan dereferences the brief.
  if (brief == nullptr) return Failed("brief 为空");
  if (!router_) return degradedSingleTaskPlan(*brief);

  llm::ChatRequest req;
  req.model = resolveModel(rctx);
  req.messages = {{.role = "system", .content = decomposeSystemPrompt()},
                  {.role = "user", .content = buildDecomposeUserPrompt(*brief)}};
  // The limit depends on the model, so req.model has to be set first.
  req.max_tokens = static_cast<int>(ResolveMaxOutputTokens(rctx, router_, req.model));
  req.temperature = kDecomposeTemperature;

  // Serves both the call without a callback and the fallback when a stream cannot be opened. A
  // blank answer counts as a failure.
  auto whole_answer = [&]() -> Result<std::string> {
    auto answer = router_->Chat(rctx, req);
    if (!answer) return Fail(fmt::format("LLM 调用失败: {}", answer.error().message()));
    if (TrimSpace(answer->content).empty()) return Fail(std::string("LLM 返回空内容"));
    return answer->content;
  };

  std::string content;
  if (!on_stream) {
    auto whole = whole_answer();
    if (!whole) return Failed(whole.error().message());
    content = std::move(*whole);
  } else if (auto rx = router_->ChatStream(rctx, req); !rx) {
    auto whole = whole_answer();
    if (!whole) return Failed(whole.error().message());
    content = std::move(*whole);
    // The fallback still notifies the callback, with the whole answer as one piece.
    on_stream(std::string(kReasoning), content);
  } else {
    // rx was declared in the condition above and is still in scope in this branch. An error inside
    // the stream ends the call and drops the text gathered so far; there is no fallback to a plain
    // call at this point.
    while (auto chunk = rx->Receive(rctx)) {
      if (!chunk->error.ok()) return Failed(fmt::format("LLM 流式调用失败: {}", chunk->error.message()));
      if (!chunk->content.empty()) {
        content += chunk->content;
        on_stream(std::string(kReasoning), chunk->content);
      }
      // Tested after the content is appended, so text carried by the final chunk is kept.
      if (chunk->done) break;
    }
    if (TrimSpace(content).empty()) return Failed("LLM 流式返回空内容");
  }

  const std::string extracted = extractJSONObject(content);
  auto answer = DecodeAnswer(extracted);
  if (!answer) {
    return Failed(fmt::format("LLM 输出 JSON 解析失败: {} (content: {})", answer.error().message(), Quote(extracted)));
  }
  // Valid JSON without tasks is refused too, so a plan decoded here has at least one task.
  if (answer->tasks.empty()) return Failed("LLM 未拆出任何任务");
  DecompositionPlan plan;
  plan.plan_id = NewPlanID();
  plan.executive_summary = answer->executive_summary;
  plan.tasks = TasksOf(*answer);
  return Succeeded(std::move(plan));
}

Result<DecompositionResult> LLMTaskDecomposer::Revise(const Context& ctx, const DecompositionPlan* plan,
                                                      const std::string& feedback) {
  const Context rctx = llmctx::WithRoute(ctx, std::string(kDAGDecomposeRoute));
  if (plan == nullptr) return Failed("plan 为空");
  // Without a router the plan comes back unchanged and marked as a success.
  if (!router_) return Succeeded(*plan);

  llm::ChatRequest req;
  req.model = resolveModel(rctx);
  req.messages = {{.role = "system", .content = "你是任务分解修订器。根据反馈调整已有计划，输出与原结构相同的 JSON。"},
                  {.role = "user",
                   .content = fmt::format("已有计划:\n{}\n\n反馈:\n{}\n\n请输出修订后的 JSON（包含 executive_summary 和 tasks[]）。",
                                          Dump(ToJson(*plan)), feedback)}};
  req.max_tokens = static_cast<int>(ResolveMaxOutputTokens(rctx, router_, req.model));
  req.temperature = kDecomposeTemperature;

  auto answer = router_->Chat(rctx, req);
  if (!answer) return Failed(fmt::format("LLM 调用失败: {}", answer.error().message()));
  // From here on, an unusable answer returns the old plan as a success, so success alone does not
  // show that the feedback was applied. Only a failed call is reported as a failure.
  if (TrimSpace(answer->content).empty()) return Succeeded(*plan);
  auto decoded = DecodeAnswer(extractJSONObject(answer->content));
  if (!decoded) return Succeeded(*plan);
  DecompositionPlan revised;
  // The plan keeps its id across revisions, but task ids are given out again by position, so
  // task-002 may name different work afterwards.
  revised.plan_id = plan->plan_id;
  revised.executive_summary = decoded->executive_summary;
  revised.tasks = TasksOf(*decoded);
  return Succeeded(std::move(revised));
}

// ---- prompts -----------------------------------------------------------------------------

std::string decomposeSystemPrompt() {
  // The keys in this sample must match the Fields of decomposeSchemaLLM and decomposeTaskLLM. The
  // analysis requested before the JSON is why extractJSONObject has to skip leading prose. The
  // range of 2-6 tasks is only asked for; the code does not enforce it.
  return R"(你是任务分解专家。把复杂任务拆成 2-6 个子任务。

先用 1-3 句话简要分析任务的关键点和拆解思路，然后输出严格的 JSON：
{
  "executive_summary": "整体执行计划简述",
  "tasks": [
    {
      "title": "子任务标题",
      "input_spec": "输入要求",
      "output_spec": "输出要求",
      "dependencies": ["前置子任务标题"],
      "complexity": "simple或complex",
      "declared_artifacts": ["要产出的文件名.md"]
    }
  ]
}

规则：
- 子任务数量 2-6 个
- dependencies 引用前面子任务的 title；第一个子任务没有依赖
- 不要单独设置"汇总"子任务，系统会自动汇总
- 每个子任务都必须是可执行的操作（搜索、计算、分析），而不是编排
- 只有当一个子任务必须用到前面子任务的输出才能开始时才设依赖；可以并行的子任务之间不设依赖
- complexity：需要多次调用工具、生成代码或复杂推理的填 "complex"；简单查询、总结、配置填 "simple"；缺省按 "simple"
- declared_artifacts：只有真正写文件的子任务才填写（相对沙箱根目录的文件名，带扩展名，不带目录前缀，如 "report.md"）；查询、检索、分析、配置类子任务填空列表 []
- 注意：声明了文件却一次写入都没有的子任务会被判为部分失败
- 先写分析，再输出 JSON；JSON 必须完整且合法
)";
}

std::string buildDecomposeUserPrompt(const DecompositionBrief& brief) {
  std::string out = fmt::format("目标:\n{}\n\n", brief.objective);
  if (!brief.background.empty()) out += fmt::format("背景:\n{}\n\n", brief.background);
  NumberedSection(out, "约束:", brief.constraints);
  NumberedSection(out, "资源:", brief.resources);
  NumberedSection(out, "成功标准:", brief.success_criteria);
  out += "请输出 JSON。";
  return out;
}

DecompositionResult degradedSingleTaskPlan(const DecompositionBrief& brief) {
  DecompositionPlan plan;
  plan.plan_id = NewPlanID();
  // success stays true for this plan, so the summary text is what marks it as degraded.
  plan.executive_summary = "[degraded] LLM 未注入，无法拆解任务，整体作为单任务执行";
  SubTask task;
  task.task_id = "task-001";
  // PlanToDAGNodes copies the title into the "task" metadata, so the single node carries the whole
  // objective.
  task.title = brief.objective;
  task.output_spec = "完成目标";
  plan.tasks.push_back(std::move(task));
  return Succeeded(std::move(plan));
}

// ---- answer text -------------------------------------------------------------------------

std::string stripCodeFence(std::string_view text) {
  std::string s = TrimSpace(text);
  if (!s.starts_with(kFence)) return s;
  // Removes the whole first line, language tag included: a fence line "```json" followed by {} and
  // a closing fence leaves {}. With no newline the opening fence stays, and extractJSONObject
  // skips it while looking for a brace.
  if (auto nl = s.find('\n'); nl != std::string::npos) s.erase(0, nl + 1);
  if (s.ends_with(kFence)) s.resize(s.size() - kFence.size());
  return TrimSpace(s);
}

std::string extractJSONObject(std::string_view text) {
  const std::string s = stripCodeFence(text);
  const size_t start = s.find('{');
  // With no brace the stripped text is returned, so Decompose can quote it in its parse error.
  if (start == std::string::npos) return s;
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // The scan starts on a brace, so depth is 1 after the first step and returns to 0 only at
      // its match. For {"a":{"b":1}} the depths run 1, 2, 1, 0.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return s.substr(start, i - start + 1);
    }
  }
  return s.substr(start);
}

std::string normalizeDep(std::string_view dep, int64_t k) {
  std::string trimmed = TrimSpace(dep);
  // The leading integer (optional sign, then digits), as a scan for "%d".
  size_t end = 0;
  if (end < trimmed.size() && (trimmed[end] == '+' || trimmed[end] == '-')) ++end;
  const size_t digits_from = end;
  while (end < trimmed.size() && trimmed[end] >= '0' && trimmed[end] <= '9') ++end;
  // Text without a leading number, such as task-001, is returned trimmed, so a dependency already
  // given as an id survives.
  if (end == digits_from) return trimmed;
  auto n = ParseInt(std::string_view(trimmed).substr(0, end));
  // With k = 3, "2. Collect" becomes task-002, but "3" stays as it is because a task may refer by
  // number only to earlier ones. A number that cannot be parsed also leaves the text unchanged.
  if (n && *n >= 1 && *n < k) return TaskIDAt(*n);
  return trimmed;
}

// ---- nodes -------------------------------------------------------------------------------

std::vector<DAGNode> PlanToDAGNodes(const DecompositionPlan* plan) {
  std::vector<DAGNode> nodes;
  if (plan == nullptr) return nodes;
  nodes.reserve(plan->tasks.size());
  for (size_t i = 0; i < plan->tasks.size(); ++i) {
    const SubTask& t = plan->tasks[i];
    DAGNode n;
    // The fallback uses the same numbering as TasksOf, so dependencies written as position ids
    // still match.
    n.id = t.task_id.empty() ? TaskIDAt(static_cast<int64_t>(i) + 1) : t.task_id;
    n.name = t.title;
    n.dependencies = t.dependencies;
    n.category = "llm";
    n.timeout = std::chrono::seconds(300);
    n.retry_count = 0;
    n.metadata["task"] = t.title;
    n.metadata["input_spec"] = t.input_spec;
    n.metadata["output_spec"] = t.output_spec;
    // This key and "executor" are set only when they apply, so code reading the metadata must
    // allow for their absence.
    if (!t.declared_artifacts.empty()) n.metadata["declared_artifacts"] = t.declared_artifacts;
    // The match is exact: "simple", an empty value or other spelling leaves the executor unset.
    if (t.complexity == "complex") n.metadata["executor"] = "subagent";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

NodeList NodeListOf(const std::vector<DAGNode>& nodes) {
  NodeList out;
  out.reserve(nodes.size());
  // Each entry is a fresh copy, so changes made through the list do not reach the given vector.
  for (const auto& n : nodes) out.push_back(std::make_shared<DAGNode>(n));
  return out;
}

}  // namespace tovarin::workflow
