/*
 * Tests the plan and re-plan steps against a decomposer and a researcher that return scripted
 * values, so no model is called. Each table row scripts both, runs PlanPhase once and checks the
 * result as well as the brief the decomposer was handed. The other tests cover the LLM decomposer
 * built from null arguments, a runner with no decomposer, RePlanPhase with its prompt text, and
 * the exact Markdown of buildMarkdownPlan.
 */
#include "workflow/plan_phase.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "workflow/decomposer_llm.hpp"

namespace tovarin::workflow {
namespace {

// Answers its scripted results in order and keeps the briefs it was given.
class ScriptedDecomposer final : public fc::TaskDecomposer {
 public:
  // Needs one entry pushed for every call that reaches Decompose: front() and pop_front() on an
  // empty deque are undefined behaviour.
  std::deque<Result<DecompositionResult>> answers;
  std::vector<DecompositionBrief> briefs;
  Result<DecompositionResult> Decompose(const Context&, const DecompositionBrief* brief,
                                        const DecomposeStreamCallback&) override {
    // Stores a copy, so a test can still read the brief after the call has returned. The pointer
    // must not be null.
    briefs.push_back(*brief);
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // Satisfies the interface; a call here uses up no answer and records no brief.
  Result<DecompositionResult> Revise(const Context&, const DecompositionPlan*, const std::string&) override {
    return DecompositionResult{};
  }
};

class ScriptedResearcher final : public Researcher {
 public:
  Result<Findings> answer;
  explicit ScriptedResearcher(Result<Findings> a) : answer(std::move(a)) {}
  Result<Findings> Research(const Context&, const std::string&) override { return answer; }
};

// One task per title, with ids counted from task-001 in title order. Blank titles are kept, so
// {"a", "  ", "c"} gives three tasks and leaves the filtering to the runner under test.
DecompositionResult Planned(std::vector<std::string> titles, std::string summary = "") {
  DecompositionPlan plan{.plan_id = "plan-1", .executive_summary = std::move(summary)};
  int k = 0;
  for (auto& t : titles) plan.tasks.push_back(SubTask{.task_id = fmt::format("task-{:03d}", ++k), .title = t});
  return DecompositionResult{.plan = plan, .success = true};
}

TEST(PlanPhase, Table) {
  using Findings = Researcher::Findings;
  struct Case {
    std::string name;
    std::optional<Result<Findings>> research;  // none: no researcher
    std::string background;
    Result<DecompositionResult> decomposed;
    bool success;
    std::string error;
    // Counted apart because a blank title loses its sub-goal but keeps its node: "a", blank, "c"
    // gives 2 sub-goals and 3 nodes.
    size_t sub_goals, nodes;
    std::string want_background;  // what the decomposer was told
    std::vector<std::string> citations;
  };
  // With findings, the research section goes after the background, and its two leading newlines
  // stay even when that background is empty. A researcher that fails or returns empty text leaves
  // the background as it was and the citations empty.
  const std::vector<Case> cases = {
      {"researcher error: no research section", Result<Findings>(Fail(std::string("down"))), "bg",
       Planned({"a", "b"}), true, "", 2, 2, "bg", {}},
      {"empty research text: no section, no citations", Result<Findings>(Findings{"", {"u"}}), "bg",
       Planned({"a", "b"}), true, "", 2, 2, "bg", {}},
      {"research on an empty background", Result<Findings>(Findings{"[1] hit", {"https://x"}}), "",
       Planned({"a", "b"}), true, "", 2, 2, "\n\n[检索资料]\n[1] hit", {"https://x"}},
      {"a blank title: fewer sub-goals than nodes", std::nullopt, "", Planned({"a", "  ", "c"}), true, "", 2, 3, "",
       {}},
      {"all titles blank", std::nullopt, "", Planned({" ", "\t"}), false, "拆解结果无子任务", 1, 1, "", {}},
      {"decomposer's own failure text", std::nullopt, "",
       DecompositionResult{.error = "LLM 未拆出任何任务"}, false, "LLM 未拆出任何任务", 1, 1, "", {}},
      {"decomposer error value", std::nullopt, "", Result<DecompositionResult>(Fail(std::string("x"))), false,
       "LLM 拆解失败: x", 1, 1, "", {}},
      {"success without plan", std::nullopt, "", DecompositionResult{.success = true}, false,
       "拆解结果 Plan 为 nil", 1, 1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<ScriptedDecomposer>();
    // A single answer, so each row allows for exactly one Decompose call.
    d->answers.push_back(c.decomposed);
    auto runner = NewPlanPhaseRunner(d, logging::Logger());
    if (c.research) runner->SetResearcher(std::make_shared<ScriptedResearcher>(*c.research));
    const auto r = runner->PlanPhase(Context::Background(), "目标", c.background);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.sub_goals.size(), c.sub_goals);
    EXPECT_EQ(r.nodes.size(), c.nodes);
    EXPECT_EQ(r.citations, c.citations);
    // ASSERT, because the next checks index briefs[0]. The count of one also holds for the failing
    // rows: a failed decomposition is not tried again.
    ASSERT_EQ(d->briefs.size(), 1U);
    EXPECT_EQ(d->briefs[0].objective, "目标");
    EXPECT_EQ(d->briefs[0].background, c.want_background);
    if (!c.success) {
      // The fallback: the goal as plan text and only sub-goal, one marked node.
      EXPECT_EQ(r.plan_text, "目标");
      EXPECT_EQ(r.sub_goals, std::vector<std::string>{"目标"});
      EXPECT_EQ(r.complexity, "simple");
      EXPECT_EQ(r.nodes[0].id, "task-001");
      EXPECT_EQ(r.nodes[0].metadata.at("degraded"), true);
      EXPECT_FALSE(r.nodes[0].metadata.contains("input_spec"));
    }
  }
}

TEST(PlanPhase, DegradedPlanAndNoDecomposer) {
  // The decomposer without a router plans the goal as one task: a success.
  auto runner = NewPlanPhaseRunner(NewLLMTaskDecomposer(nullptr, nullptr), logging::Logger());
  auto r = runner->PlanPhase(Context::Background(), "写报告", "");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.sub_goals, std::vector<std::string>{"写报告"});
  ASSERT_EQ(r.nodes.size(), 1U);
  EXPECT_EQ(r.nodes[0].id, "task-001");
  EXPECT_EQ(r.complexity, "simple");

  // A null decomposer comes back as an unsuccessful result with its own error text instead of
  // being dereferenced.
  auto none = NewPlanPhaseRunner(nullptr, logging::Logger())->PlanPhase(Context::Background(), "g", "");
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.error, "decomposer 不可用");
}

TEST(PlanPhase, RePlan) {
  auto d = std::make_shared<ScriptedDecomposer>();
  auto runner = NewPlanPhaseRunner(d, logging::Logger());
  // With nothing remaining, RePlanPhase returns before it asks the decomposer. No answer is
  // scripted yet, so the order of that check matters here.
  auto empty = runner->RePlanPhase(Context::Background(), "g", {"a"}, {}, {});
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.error, "无剩余目标，无需重规划");
  EXPECT_TRUE(d->briefs.empty());

  // The blank title is dropped from new_goals but keeps its node, as in PlanPhase: 2 goals, 3
  // nodes.
  d->answers.push_back(Planned({"x", " ", "y"}));
  auto r = runner->RePlanPhase(Context::Background(), "g", {"a", "b"}, {"c"}, {"e"});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.new_goals, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.nodes.size(), 3U);
  EXPECT_TRUE(r.new_plan.starts_with("# 执行计划：g（重规划）\n\n"));
  // Items of one list are joined by a full-width semicolon, so {"a", "b"} reads "a；b".
  EXPECT_EQ(d->briefs[0].objective, "目标: g\n已完成: a；b\n剩余: c\n证据: e\n\n请基于当前进度重新调整剩余步骤。");

  // An unsuccessful result without error text is reported as "<nil>" after the prefix.
  d->answers.push_back(DecompositionResult{.success = false});
  auto failed = runner->RePlanPhase(Context::Background(), "g", {}, {"c"}, {});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "Re-plan 拆解失败: <nil>");
  EXPECT_EQ(failed.duration_ms, 0);
}

TEST(BuildMarkdownPlan, Layout) {
  DecompositionPlan plan{.executive_summary = "总述",
                         .tasks = {SubTask{.title = "搜集"}, SubTask{.title = "撰写", .input_spec = "资料"}}};
  // A step with an input_spec shows it after a dash; a step without one ends at its title. The
  // numbering starts at 1.
  EXPECT_EQ(buildMarkdownPlan("报告", &plan),
            "# 执行计划：报告\n\n> 总述\n\n## 步骤\n\n1. **搜集**\n2. **撰写** — 资料\n"
            "\n## 执行规则\n"
            "- 按步骤顺序执行，每完成一步用 [SUBGOAL_MET: 步骤名] 标记\n"
            "- 全部完成后用 [GOAL_MET] 标记\n"
            "- 当前步骤受阻 → 换工具/换关键词重试 1 次\n"
            "- 连续受阻 2 次 → 允许重新调整剩余步骤\n"
            "- 重新调整后仍受阻 → 调用 goal_clarify 追问\n");
  // A null plan has no summary quote and no steps. The blank line under the steps heading then
  // meets the newline that opens the rules section, hence three newlines in a row.
  EXPECT_TRUE(buildMarkdownPlan("x", nullptr).starts_with("# 执行计划：x\n\n## 步骤\n\n\n## 执行规则\n"));
}

}  // namespace
}  // namespace tovarin::workflow
