// The background decomposition run: a Pro worker's multi-node plan runs on
// the DAG engine after the turn that started it has ended. Admission goes
// through a process-wide gate of two places and never waits; the run keeps
// the values of the caller's context (the turn's event sink among them) but
// not its cancellation, so only the stop-turn hook (by request id) or the
// process's orderly stop ends it early. When it ends, the task-center row is
// finished, the workflow-evolution hooks run and a brief of the outcome is
// appended to the conversation.
//
//   auto submitted = RunOrchestrationAsync(ctx, deps, engine, node_exec, plan.nodes, task, Time::Now());
//   if (submitted) worker_reports((*submitted)["task_id"]);
//
// The orderly stop ends a run as a crash would: nothing is recorded for it
// (no status, no brief), so the next start marks its row "interrupted".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agenttools/fc_tools.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "evolution/workflow_evolution.hpp"
#include "foundation/logging/logging.hpp"
#include "tools/registration.hpp"
#include "workflow/dag.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/execution_stats.hpp"

namespace tovarin::agenttools {

// The run's time budget: per wave of five nodes, 20 minutes twice over,
// kept between the floor and the ceiling.
inline constexpr int64_t dagChainNodesPerWave = 5;
inline constexpr Duration dagChainWaveBudget = std::chrono::minutes(20);
inline constexpr int64_t dagChainBudgetRedundancy = 2;
inline constexpr Duration dagChainBudgetFloor = std::chrono::minutes(30);
inline constexpr Duration dagChainBudgetCeiling = std::chrono::hours(4);
// More waves than this give the ceiling at once.
inline constexpr int64_t dagChainMaxWaves = 1048576;

inline constexpr std::string_view kDecomposeSubmittedSummary = "拆解任务已提交后台执行，完成后将自动回灌本会话";

// Gives the gate place back; a second call does nothing.
using GateRelease = std::function<void()>;
GateRelease dagGateRelease(tools::CountGate& gate);

// Announces the run, takes a place in defaultDagGate() without waiting and
// starts the run in the background. Answers {task_id, status "submitted",
// async true, summary, node_count}, or the gate-full error.
Result<Json> RunOrchestrationAsync(const Context& ctx, const FCToolDeps& deps,
                                   std::shared_ptr<workflow::DAGEngineImpl> engine,
                                   std::shared_ptr<workflow::NodeExecutor> node_exec,
                                   const std::vector<workflow::DAGNode>& nodes, const std::string& goal,
                                   Time start_time);

// Starts an admitted run as a task of the process group and answers the
// submission map. Only a record without its decomposition holder is refused
// (the place is then given back).
Result<Json> executeTaskDecomposeAsync(const FCToolDeps& deps, const Context& ctx,
                                       std::shared_ptr<workflow::DAGEngineImpl> engine,
                                       std::shared_ptr<workflow::NodeExecutor> node_exec,
                                       std::vector<workflow::DAGNode> nodes, const std::string& task_id,
                                       const std::string& goal, Time start_time, GateRelease release_gate);

// Five in parallel, no fail-fast, 10 minutes a node, one attempt,
// checkpoints on, strict validation, no re-planning, and the budget above.
workflow::DAGConfig taskDecomposeDAGConfig(int64_t node_count);
// The budget alone (saturating).
Duration taskDecomposeBudget(int64_t node_count);

// Records the run's end through the holder's task sink, when it has one.
void finishAsyncDAG(const FCToolDeps& deps, const std::shared_ptr<TaskDecomposeRef>& ref, const std::string& task_id,
                    const std::string& conv_id, const std::string& status, const std::string& result_json,
                    const std::string& err_msg);

// ---- workflow-evolution hooks ----------------------------------------------------------

// Raises each node's time-out and retry count to its category's evolved
// override, never lowers them. Logs only with a logger.
void applyCategoryOverrides(std::vector<workflow::DAGNode>& nodes,
                            const std::shared_ptr<storage::evolution::CategoryOverrideStore>& store,
                            const logging::Logger* logger);

// Hands the finished run's trace, node specifications and results to the
// workflow evolution on a task of its own and returns at once; goal is not
// used.
void observeTaskDecomposeEvolution(const FCToolDeps& deps, const Context& ctx,
                                   const std::shared_ptr<workflow::DAGEngineImpl>& engine,
                                   const workflow::DAGExecution* exec, const std::vector<workflow::DAGNode>& nodes,
                                   const std::string& goal);

// What the observation hands over, built from the run (exposed for tests).
struct evolutionObservation {
  storage::evolution::ExecutionTrace trace;
  std::vector<storage::evolution::EvoNodeSpec> specs;
  std::vector<evolution::EvoNodeResult> results;
};
evolutionObservation buildEvolutionObservation(const Context& ctx, const workflow::DAGExecution& exec,
                                               const std::vector<workflow::DAGNode>& nodes);

// The DAG engine's duration statistics as the evolution reads them.
class dagStatsAdapter final : public evolution::EvoStatsProvider {
 public:
  explicit dagStatsAdapter(std::shared_ptr<workflow::ExecutionStatsManager> mgr) : mgr_(std::move(mgr)) {}
  int64_t EstimateP90(const std::string& category) override;
  bool HasHistory(const std::string& category) override;

 private:
  std::shared_ptr<workflow::ExecutionStatsManager> mgr_;
};

}  // namespace tovarin::agenttools
