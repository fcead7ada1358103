/*
 * Drives the orchestrator through the plan phase with a decomposer that returns fixed titles, and
 * through a submission function that records its input and returns a preset answer. Each table row
 * builds its own Rig, so call counts and captured logs start empty. The checks cover the returned
 * pair, the goal and node count handed over, and whether a warning was logged.
 */
#include "app/adapter_orchestrator.hpp"

#include <gtest/gtest.h>

#include "workflow/decomposer_llm.hpp"

namespace tovarin::app {
namespace {

// Plans every goal as the given titles.
class FixedDecomposer final : public fc::TaskDecomposer {
 public:
  explicit FixedDecomposer(std::vector<std::string> titles) : titles_(std::move(titles)) {}
  // The brief is ignored, so the titles alone shape the plan. Ids count from one: {"a", "b"}
  // becomes task-001 and task-002, which keeps them distinct within a plan.
  Result<fc::DecompositionResult> Decompose(const Context&, const fc::DecompositionBrief*,
                                            const fc::DecomposeStreamCallback&) override {
    fc::DecompositionPlan plan{.plan_id = "plan-x"};
    int k = 0;
    for (const auto& t : titles_) plan.tasks.push_back(fc::SubTask{.task_id = fmt::format("task-{:03d}", ++k), .title = t});
    return fc::DecompositionResult{.plan = plan, .success = true};
  }
  Result<fc::DecompositionResult> Revise(const Context&, const fc::DecompositionPlan*, const std::string&) override {
    return fc::DecompositionResult{};
  }

 private:
  std::vector<std::string> titles_;
};

// One submission as the orchestrator made it.
struct Submitted {
  std::string goal;
  size_t nodes = 0;
  // Stays 0 when Orchestrate returns before submitting, as in the one-node row.
  int calls = 0;
};

// Orchestrate returns early on a null executor, so a real object is needed even though the
// recording submission function ignores it.
class NoopExecutor final : public workflow::NodeExecutor {
 public:
  Result<std::optional<workflow::NodeResult>> ExecuteNode(const Context&, const workflow::DAGNode&,
                                                          const std::vector<workflow::NodeResult>&) override {
    return std::optional<workflow::NodeResult>();
  }
};

// The submission function made by Make captures this Rig's address, so the Rig must stay in place
// and outlive the orchestrator it returns.
struct Rig {
  std::shared_ptr<logging::LogCapture> capture = std::make_shared<logging::LogCapture>();
  Submitted seen;
  liteTaskOrchestrator Make(std::vector<std::string> titles, Result<Json> answer) {
    auto plan = workflow::NewPlanPhaseRunner(std::make_shared<FixedDecomposer>(std::move(titles)), logging::Logger());
    // The answer is captured by value because the parameter is gone once Make returns, while the
    // function runs later inside Orchestrate.
    OrchestrationSubmitFn submit = [this, answer](const Context&, const agenttools::FCToolDeps&,
                                                  std::shared_ptr<workflow::DAGEngineImpl>,
                                                  std::shared_ptr<workflow::NodeExecutor>,
                                                  const std::vector<workflow::DAGNode>& nodes, const std::string& goal,
                                                  Time) {
      ++seen.calls;
      seen.goal = goal;
      seen.nodes = nodes.size();
      return answer;
    };
    return liteTaskOrchestrator({}, workflow::NewDAGEngine(), std::make_shared<NoopExecutor>(), plan,
                                logging::NewCaptureLogger(capture), submit);
  }
};

TEST(LiteTaskOrchestrator, Table) {
  const std::string gate_full = "当前已有 2 个拆解任务在执行，请稍后再试（并发上限 2）";
  struct Case {
    std::string name;
    std::vector<std::string> titles;
    Result<Json> answer;
    std::pair<std::string, bool> want;
    int calls;
    bool warned;
  };
  // One title stops at the size check, so calls is 0 and the prepared answer is never used. From
  // two titles on, the submission runs once and its answer decides the pair.
  const std::vector<Case> cases = {
      {"one node: left to the worker", {"only"}, Json{{"task_id", "t"}}, {"", false}, 0, false},
      {"full gate: warning and false", {"a", "b"}, Result<Json>(Fail(gate_full)), {"", false}, 1, true},
      {"three nodes: the run's id", {"a", "b", "c"}, Json{{"task_id", "dag-1"}, {"status", "submitted"}},
       {"dag-1", true}, 1, false},
      {"answer without a text id: taken over, no id", {"a", "b"}, Json{{"task_id", 7}}, {"", true}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    auto orch = s.Make(c.titles, c.answer);
    EXPECT_EQ(orch.Orchestrate(Context::Background(), "写一份报告", "背景"), c.want);
    EXPECT_EQ(s.seen.calls, c.calls);
    // Without a call, goal and nodes still hold their defaults and say nothing about the
    // orchestrator.
    if (c.calls > 0) {
      EXPECT_EQ(s.seen.goal, "写一份报告");
      EXPECT_EQ(s.seen.nodes, c.titles.size());
    }
    // Searching for the submission's error text as well shows that the reason for the refusal
    // reaches the log.
    EXPECT_EQ(!s.capture->Find({"TP68: 编排链提交失败（fail-open，落回 pro 自身 FC）", gate_full}).empty(), c.warned);
  }
  // Without a submission function (or a planner) nothing is taken over.
  liteTaskOrchestrator bare({}, workflow::NewDAGEngine(), std::make_shared<NoopExecutor>(), nullptr, logging::Logger(),
                            nullptr);
  // Both the planner and the submission function are null here; the check at the top of
  // Orchestrate returns before either is used.
  EXPECT_EQ(bare.Orchestrate(Context::Background(), "t", ""), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace tovarin::app
