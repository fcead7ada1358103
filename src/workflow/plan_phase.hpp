// The step before a multi-step goal runs as a DAG: optional web research,
// a decomposition of the goal, and the sub-goals, Markdown plan, complexity
// and nodes of the result. PlanPhase always answers a runnable plan: on any
// failure, one node for the whole goal.
//
//   auto runner = NewPlanPhaseRunner(decomposer, log);
//   runner->SetResearcher(researcher);
//   PlanPhaseResult plan = runner->PlanPhase(ctx, goal, background);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/time.hpp"
#include "fc/loop_helpers.hpp"
#include "foundation/logging/logging.hpp"
#include "tools/researcher_lite.hpp"
#include "workflow/dag.hpp"

namespace tovarin::workflow {

using tools::Researcher;

// The most re-plans of one goal, and the blocked steps in a row before one.
inline constexpr int64_t MaxReplanCount = 2;
inline constexpr int64_t blockedStepThreshold = 2;

struct PlanPhaseResult {
  static constexpr std::string_view kRecordName = "PlanPhaseResult";
  bool success = false;
  std::string plan_text;
  std::vector<std::string> sub_goals;
  std::vector<DAGNode> nodes;
  fc::ComplexityLevel complexity;
  std::string error;
  int64_t duration_ms = 0;
  std::vector<std::string> citations;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Success", "success", r.success);
    v("PlanText", "plan_text", r.plan_text);
    v("SubGoals", "sub_goals", r.sub_goals);
    v("Nodes", "nodes", r.nodes);
    v("Complexity", "complexity", r.complexity);
    v("Error", "error,omitempty", r.error);
    v("DurationMs", "duration_ms", r.duration_ms);
    v("Citations", "citations,omitempty", r.citations);
  }
};

struct RePlanResult {
  static constexpr std::string_view kRecordName = "RePlanResult";
  bool success = false;
  std::string new_plan;
  std::vector<std::string> new_goals;
  std::vector<DAGNode> nodes;
  std::string error;
  int64_t duration_ms = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Success", "success", r.success);
    v("NewPlan", "new_plan", r.new_plan);
    v("NewGoals", "new_goals", r.new_goals);
    v("Nodes", "nodes", r.nodes);
    v("Error", "error,omitempty", r.error);
    v("DurationMs", "duration_ms", r.duration_ms);
  }
};

class PlanPhaseRunner {
 public:
  PlanPhaseRunner(std::shared_ptr<fc::TaskDecomposer> decomposer, logging::Logger log)
      : decomposer_(std::move(decomposer)), log_(std::move(log)) {}

  // Wiring only, before any plan is made.
  void SetResearcher(std::shared_ptr<Researcher> researcher) { researcher_ = std::move(researcher); }

  PlanPhaseResult PlanPhase(const Context& ctx, const std::string& goal, const std::string& background);
  RePlanResult RePlanPhase(const Context& ctx, const std::string& goal, const std::vector<std::string>& completed,
                           const std::vector<std::string>& remaining, const std::vector<std::string>& evidence);

  // One node for the whole goal, with the reason as the error.
  PlanPhaseResult fallbackSingleNode(const std::string& goal, SteadyTime start, const std::string& reason);

 private:
  std::shared_ptr<fc::TaskDecomposer> decomposer_;
  logging::Logger log_;
  std::shared_ptr<Researcher> researcher_;
};

// A runner without researcher; without a logger the process logger.
std::shared_ptr<PlanPhaseRunner> NewPlanPhaseRunner(std::shared_ptr<fc::TaskDecomposer> decomposer,
                                                    std::optional<logging::Logger> log = std::nullopt);

// The plan as Markdown for the model that follows it: title, summary, the
// numbered steps and the fixed rules. An absent plan lists no step.
std::string buildMarkdownPlan(const std::string& goal, const fc::DecompositionPlan* plan);

}  // namespace tovarin::workflow
