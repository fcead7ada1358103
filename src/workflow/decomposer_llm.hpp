// Breaks a goal into a short plan of sub-tasks with one model call that
// must answer strict JSON, and turns such a plan into DAG nodes.
//
//   auto d = NewLLMTaskDecomposer(router, NewTierModelResolver());
//   d->ForceModel("tovarin-pro");
//   auto res = d->Decompose(ctx, &brief, nullptr);  // failures inside *res
//   std::vector<DAGNode> nodes = PlanToDAGNodes(res->plan ? &*res->plan : nullptr);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "fc/loop_helpers.hpp"
#include "llm/router.hpp"
#include "workflow/dag.hpp"
#include "workflow/llm_node_executor.hpp"

namespace tovarin::workflow {

inline constexpr std::string_view kDAGDecomposeRoute = "dag_decompose";

using fc::DecomposeStreamCallback;
using fc::DecompositionBrief;
using fc::DecompositionPlan;
using fc::DecompositionResult;
using fc::SubTask;
using fc::TaskDecomposer;

// One task of the model's answer.
struct decomposeTaskLLM {
  static constexpr std::string_view kRecordName = "decomposeTaskLLM";
  std::string title;
  std::string input_spec;
  std::string output_spec;
  std::vector<std::string> dependencies;
  std::string complexity;
  std::vector<std::string> declared_artifacts;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title);
    v("InputSpec", "input_spec", r.input_spec);
    v("OutputSpec", "output_spec", r.output_spec);
    v("Dependencies", "dependencies", r.dependencies);
    v("Complexity", "complexity,omitempty", r.complexity);
    v("DeclaredArtifacts", "declared_artifacts,omitempty", r.declared_artifacts);
  }
};

// The one JSON object the model must answer.
struct decomposeSchemaLLM {
  static constexpr std::string_view kRecordName = "decomposeSchemaLLM";
  std::string executive_summary;
  std::vector<decomposeTaskLLM> tasks;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ExecutiveSummary", "executive_summary", r.executive_summary);
    v("Tasks", "tasks", r.tasks);
  }
};

class LLMTaskDecomposer final : public TaskDecomposer {
 public:
  LLMTaskDecomposer(std::shared_ptr<llm::ModelRouter> router, std::shared_ptr<ModelResolver> resolver)
      : router_(std::move(router)), resolver_(std::move(resolver)) {}

  // Wiring only: the model every decomposition asks for unless the user
  // chose one.
  void ForceModel(std::string model) { forceModel_ = std::move(model); }

  // Never an error value: failures are results with success false.
  Result<DecompositionResult> Decompose(const Context& ctx, const DecompositionBrief* brief,
                                        const DecomposeStreamCallback& on_stream) override;
  Result<DecompositionResult> Revise(const Context& ctx, const DecompositionPlan* plan,
                                     const std::string& feedback) override;

  // The user's model, else the forced one (peak variant for a peak tier),
  // else the resolver's choice for "decompose", else "".
  std::string resolveModel(const Context& ctx) const;

 private:
  std::shared_ptr<llm::ModelRouter> router_;
  std::shared_ptr<ModelResolver> resolver_;
  std::string forceModel_;
};

std::shared_ptr<LLMTaskDecomposer> NewLLMTaskDecomposer(std::shared_ptr<llm::ModelRouter> router,
                                                        std::shared_ptr<ModelResolver> resolver);

// One node per task, in plan order; an absent or empty plan gives none.
std::vector<DAGNode> PlanToDAGNodes(const DecompositionPlan* plan);
// The same nodes as the list the engine takes.
NodeList NodeListOf(const std::vector<DAGNode>& nodes);

// ---- helpers, exposed for tests ----------------------------------------------------------

std::string decomposeSystemPrompt();
std::string buildDecomposeUserPrompt(const DecompositionBrief& brief);
DecompositionResult degradedSingleTaskPlan(const DecompositionBrief& brief);
// Drops a surrounding code fence.
std::string stripCodeFence(std::string_view text);
// The first balanced JSON object of the text (strings and escapes honoured),
// or from its first brace to the end when it never closes.
std::string extractJSONObject(std::string_view text);
// A dependency "n" naming an earlier task (1 <= n < k) becomes its id.
std::string normalizeDep(std::string_view dep, int64_t k);

}  // namespace tovarin::workflow
