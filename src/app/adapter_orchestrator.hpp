// The task orchestrator a Pro worker offers its job to first: the goal is
// planned, and a plan of more than one node is submitted as a background
// DAG run, which reports back into the conversation itself. Anything else
// leaves the job to the worker's own loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/worker_session.hpp"
#include "agenttools/fc_tools.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "workflow/dag.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/plan_phase.hpp"

namespace tovarin::app {

// Starts one asynchronous orchestration run of the nodes (the decomposition
// run's gate decides whether it is admitted) and answers at once; the
// answer may carry the run's "task_id".
using OrchestrationSubmitFn = std::function<Result<Json>(
    const Context& ctx, const agenttools::FCToolDeps& deps, std::shared_ptr<workflow::DAGEngineImpl> engine,
    std::shared_ptr<workflow::NodeExecutor> node_exec, const std::vector<workflow::DAGNode>& nodes,
    const std::string& goal, Time start)>;

class liteTaskOrchestrator final : public agent::TaskOrchestrator {
 public:
  liteTaskOrchestrator(agenttools::FCToolDeps deps, std::shared_ptr<workflow::DAGEngineImpl> engine,
                       std::shared_ptr<workflow::NodeExecutor> node_exec,
                       std::shared_ptr<workflow::PlanPhaseRunner> plan, logging::Logger logger,
                       OrchestrationSubmitFn submit)
      : deps_(std::move(deps)),
        engine_(std::move(engine)),
        nodeExec_(std::move(node_exec)),
        plan_(std::move(plan)),
        logger_(std::move(logger)),
        submit_(std::move(submit)) {}

  // (run's task id, taken over).
  std::pair<std::string, bool> Orchestrate(const Context& ctx, const std::string& task,
                                           const std::string& background) override;

 private:
  agenttools::FCToolDeps deps_;
  std::shared_ptr<workflow::DAGEngineImpl> engine_;
  std::shared_ptr<workflow::NodeExecutor> nodeExec_;
  std::shared_ptr<workflow::PlanPhaseRunner> plan_;
  logging::Logger logger_;
  OrchestrationSubmitFn submit_;
};

}  // namespace tovarin::app
