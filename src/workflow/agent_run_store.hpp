// The DAG engine's executions seen as supervised runs, so that the
// supervision side can list and inspect DAG runs without knowing the DAG
// model. Keeps nothing of its own: every call reads the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/supervisor/supervisor.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::workflow {

// An execution status as a run state: running and replanning are
// "RUNNING", completed and compensated "COMPLETED", paused, failed and
// cancelled keep their names, everything else is "IDLE".
storage::supervisor::RunState dagStatusToRunState(const std::string& status);

// The first node's non-empty "task" text, else the node names joined with
// "; ", cut to 200 bytes plus "..." once they reach 200 bytes.
std::string dagExecGoal(const DAGExecution& execution);

storage::supervisor::SupervisedRun dagExecToSupervisedRun(const DAGExecution& execution);

class DAGExecutionAgentRunStore final : public storage::supervisor::AgentRunStore {
 public:
  explicit DAGExecutionAgentRunStore(std::shared_ptr<DAGEngineImpl> engine) : engine_(std::move(engine)) {}

  // The engine's error unchanged for an id it does not hold.
  Result<std::optional<storage::supervisor::SupervisedRun>> Get(const Context& ctx, const std::string& run_id) override;
  // Newest start first.
  Result<std::vector<storage::supervisor::SupervisedRun>> ListAll(const Context& ctx) override;
  // The running executions, then the replanning ones, each newest first.
  Result<std::vector<storage::supervisor::SupervisedRun>> ListRunning(const Context& ctx) override;
  // A DAG execution's state cannot be changed here: does nothing.
  Status UpdateState(const Context& ctx, const std::string& run_id,
                     const storage::supervisor::RunState& state) override;

 private:
  std::shared_ptr<DAGEngineImpl> engine_;
};

std::shared_ptr<DAGExecutionAgentRunStore> NewDAGExecutionAgentRunStore(std::shared_ptr<DAGEngineImpl> engine);

}  // namespace tovarin::workflow
