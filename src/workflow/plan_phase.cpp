/*
 * Turns a goal into a plan in three matching forms: markdown text, a list of sub-goals and DAG
 * nodes. PlanPhase adds optional research to the background, has the decomposer split the goal and
 * derives all three forms from the one plan it returns; if that fails, it still hands back a
 * single node for the whole goal. RePlanPhase does the same for the goals left over after a
 * blocked run, but reports failure without a substitute plan.
 */
#include "workflow/plan_phase.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/text.hpp"
#include "workflow/decomposer_llm.hpp"

namespace tovarin::workflow {

using logging::F;

namespace {

int64_t MillisSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The titles that are not blank, untrimmed, in plan order.
std::vector<std::string> NonBlankTitles(const fc::DecompositionPlan& plan) {
  std::vector<std::string> out;
  for (const auto& t : plan.tasks) {
    // Blank titles are dropped only from this list. The markdown text and the nodes are built from
    // the whole plan, so they can hold more entries than the sub-goals.
    if (!TrimSpace(t.title).empty()) out.push_back(t.title);
  }
  return out;
}

// The failure text of a decomposition that did not succeed.
std::string FailureOf(const Result<fc::DecompositionResult>& res, std::string_view prefix) {
  // The decomposer's own error text wins. Without one the prefix is completed by the call's error
  // message, or by "<nil>" when the call returned but gave no reason.
  if (res && !res->error.empty()) return res->error;
  return fmt::format("{}: {}", prefix, res ? std::string("<nil>") : res.error().message());
}

}  // namespace

std::shared_ptr<PlanPhaseRunner> NewPlanPhaseRunner(std::shared_ptr<fc::TaskDecomposer> decomposer,
                                                    std::optional<logging::Logger> log) {
  return std::make_shared<PlanPhaseRunner>(std::move(decomposer), log ? std::move(*log) : logging::L());
}

PlanPhaseResult PlanPhaseRunner::PlanPhase(const Context& ctx, const std::string& goal,
                                           const std::string& background) {
  const SteadyTime start = std::chrono::steady_clock::now();
  if (!decomposer_) return fallbackSingleNode(goal, start, "decomposer 不可用");

  std::string extended = background;
  std::vector<std::string> citations;
  if (researcher_) {
    auto found = researcher_->Research(ctx, goal);
    if (!found) {
      // Research is optional: on failure the goal is decomposed with the caller's background
      // alone.
      log_.Warn("PlanPhase: 检索阶段失败（降级为无资料拆解）", {F("error", found.error())});
    } else if (!found->text.empty()) {
      extended += "\n\n[检索资料]\n" + found->text;
      // Citations are kept only together with text that was really added to the background.
      citations = found->citations;
    }
  }

  fc::DecompositionBrief brief;
  brief.objective = goal;
  brief.background = extended;
  auto res = decomposer_->Decompose(ctx, &brief, nullptr);
  // The order of these checks matters: the result must be present before its plan is looked at,
  // and the plan before its tasks.
  if (!res || !res->success) return fallbackSingleNode(goal, start, FailureOf(res, "LLM 拆解失败"));
  if (!res->plan) return fallbackSingleNode(goal, start, "拆解结果 Plan 为 nil");
  const fc::DecompositionPlan& plan = *res->plan;
  auto sub_goals = NonBlankTitles(plan);
  // Also reached when the plan has tasks but all their titles are blank.
  if (sub_goals.empty()) return fallbackSingleNode(goal, start, "拆解结果无子任务");

  PlanPhaseResult out;
  out.success = true;
  out.plan_text = buildMarkdownPlan(goal, &plan);
  out.sub_goals = std::move(sub_goals);
  out.complexity = fc::ScoreComplexity(&plan).level;
  out.nodes = PlanToDAGNodes(&plan);
  out.duration_ms = MillisSince(start);
  out.citations = std::move(citations);
  log_.Info("PlanPhase: 计划已生成", {F("sub_goals", static_cast<int64_t>(out.sub_goals.size())),
                                      F("nodes", static_cast<int64_t>(out.nodes.size())),
                                      F("complexity", out.complexity), F("duration_ms", out.duration_ms)});
  return out;
}

// Wraps the whole goal in one node, so the caller still has something to run. The result carries
// the reason in its error, success is not set, and citations already found are not passed on.
PlanPhaseResult PlanPhaseRunner::fallbackSingleNode(const std::string& goal, SteadyTime start,
                                                    const std::string& reason) {
  log_.Warn("PlanPhase: 降级单节点", {F("reason", reason)});
  DAGNode node;
  node.id = "task-001";
  node.name = goal;
  node.category = "llm";
  node.timeout = std::chrono::seconds(300);
  node.retry_count = 0;
  // The "task" and "output_spec" entries end up in the node's system prompt; "degraded" marks the
  // node as a substitute.
  node.metadata = {{"task", goal}, {"output_spec", "完成目标"}, {"degraded", true}};
  PlanPhaseResult out;
  out.plan_text = goal;
  out.sub_goals = {goal};
  out.nodes = {std::move(node)};
  out.complexity = std::string(fc::kComplexitySimple);
  out.error = reason;
  out.duration_ms = MillisSince(start);
  return out;
}

RePlanResult PlanPhaseRunner::RePlanPhase(const Context& ctx, const std::string& goal,
                                          const std::vector<std::string>& completed,
                                          const std::vector<std::string>& remaining,
                                          const std::vector<std::string>& evidence) {
  const SteadyTime start = std::chrono::steady_clock::now();
  // Failures carry only the error: no plan, no nodes and no duration.
  auto failed = [](std::string error) {
    RePlanResult r;
    r.error = std::move(error);
    return r;
  };
  if (!decomposer_) return failed("decomposer 不可用，无法重规划");
  // Checked before the model is called, so an empty list costs no request.
  if (remaining.empty()) return failed("无剩余目标，无需重规划");

  fc::DecompositionBrief brief;
  // Progress and evidence travel inside the objective, each list joined into one line; an empty
  // list leaves its label with nothing after it.
  brief.objective = fmt::format("目标: {}\n已完成: {}\n剩余: {}\n证据: {}\n\n请基于当前进度重新调整剩余步骤。", goal,
                                Join(completed, "；"), Join(remaining, "；"), Join(evidence, "；"));
  brief.background = "这是执行受阻后的重规划。请将剩余目标拆分为更小、更具体的步骤。";
  auto res = decomposer_->Decompose(ctx, &brief, nullptr);
  if (!res || !res->success) return failed(FailureOf(res, "Re-plan 拆解失败"));
  if (!res->plan) return failed("Re-plan 结果 Plan 为 nil");
  auto goals = NonBlankTitles(*res->plan);
  if (goals.empty()) return failed("Re-plan 无有效子任务");

  RePlanResult out;
  out.success = true;
  // The suffix appears only in the plan's heading; the decomposer was given the goal without it.
  out.new_plan = buildMarkdownPlan(goal + "（重规划）", &*res->plan);
  out.new_goals = std::move(goals);
  out.nodes = PlanToDAGNodes(&*res->plan);
  out.duration_ms = MillisSince(start);
  log_.Info("RePlanPhase: 重规划完成", {F("new_goals", static_cast<int64_t>(out.new_goals.size())),
                                        F("nodes", static_cast<int64_t>(out.nodes.size())),
                                        F("duration_ms", out.duration_ms)});
  return out;
}

// Accepts a null plan, which gives the heading and the rules with no steps between them.
std::string buildMarkdownPlan(const std::string& goal, const fc::DecompositionPlan* plan) {
  std::string out = fmt::format("# 执行计划：{}\n\n", goal);
  if (plan != nullptr && !plan->executive_summary.empty()) out += fmt::format("> {}\n\n", plan->executive_summary);
  out += "## 步骤\n\n";
  if (plan != nullptr) {
    for (size_t i = 0; i < plan->tasks.size(); ++i) {
      const auto& t = plan->tasks[i];
      // Numbers follow the position in the plan, so a task with a blank title still takes a
      // number.
      out += fmt::format("{}. **{}**", i + 1, t.title);
      if (!t.input_spec.empty()) out += fmt::format(" — {}", t.input_spec);
      out += "\n";
    }
  }
  out +=
      "\n## 执行规则\n"
      "- 按步骤顺序执行，每完成一步用 [SUBGOAL_MET: 步骤名] 标记\n"
      "- 全部完成后用 [GOAL_MET] 标记\n"
      "- 当前步骤受阻 → 换工具/换关键词重试 1 次\n"
      "- 连续受阻 2 次 → 允许重新调整剩余步骤\n"
      "- 重新调整后仍受阻 → 调用 goal_clarify 追问\n";
  return out;
}

}  // namespace tovarin::workflow
