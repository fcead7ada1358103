/*
 * Shows DAG executions as supervised runs, built afresh on each call. The store's read methods
 * fetch executions from the engine and pass each through dagExecToSupervisedRun, which takes its
 * state from dagStatusToRunState and its goal from dagExecGoal. The conversions need no engine,
 * while the reads fail at once when the store was given none.
 */
#include "workflow/agent_run_store.hpp"

namespace tovarin::workflow {

namespace {

namespace sup = storage::supervisor;

// Counts bytes, not characters, and leaves out the "...", so a cut goal is 203 bytes long. A
// "task" text is not held to it.
constexpr size_t kGoalMaxBytes = 200;

Error notConfigured() { return Error::New("DAGExecutionAgentRunStore not configured"); }

bool finishedNodeStatus(const std::string& s) {
  return s == "SUCCESS" || s == "FAILED" || s == "SKIPPED" || s == "TIMEOUT" || s == "CANCELLED";
}

// Keeps the order of the input, which the lists rely on for newest first.
std::vector<sup::SupervisedRun> toRuns(const std::vector<DAGExecution>& execs) {
  std::vector<sup::SupervisedRun> out;
  out.reserve(execs.size());
  for (const auto& e : execs) out.push_back(dagExecToSupervisedRun(e));
  return out;
}

}  // namespace

// Matches are exact, so a status without a case here shows as idle.
sup::RunState dagStatusToRunState(const std::string& status) {
  if (status == "RUNNING" || status == "REPLANNING") return std::string(sup::kRunStateRunning);
  if (status == "PAUSED") return std::string(sup::kRunStatePaused);
  if (status == "FAILED") return std::string(sup::kRunStateFailed);
  if (status == "CANCELLED") return std::string(sup::kRunStateCancelled);
  if (status == "COMPLETED" || status == "COMPENSATED") return std::string(sup::kRunStateCompleted);
  return std::string(sup::kRunStateIdle);
}

std::string dagExecGoal(const DAGExecution& execution) {
  if (execution.nodes.empty()) return "";
  const auto& meta = execution.nodes.front().metadata;
  // The type is checked first because get_ref throws on a value that is not a string.
  if (auto it = meta.find("task"); it != meta.end() && it->second.is_string()) {
    const auto& task = it->second.get_ref<const std::string&>();
    if (!task.empty()) return task;
  }
  std::string goal;
  for (size_t i = 0; i < execution.nodes.size(); ++i) {
    if (i > 0) goal += "; ";
    goal += execution.nodes[i].name;
    // Names of 150 and 80 bytes make 150 + 2 + 80 = 232, so 48 bytes of the second stay. Later
    // nodes are not read.
    if (goal.size() >= kGoalMaxBytes) {
      // A byte cut: a split character becomes U+FFFD where the goal is encoded.
      goal.resize(kGoalMaxBytes);
      goal += "...";
      break;
    }
  }
  return goal;
}

sup::SupervisedRun dagExecToSupervisedRun(const DAGExecution& execution) {
  sup::SupervisedRun run;
  run.id = execution.id;
  run.goal = dagExecGoal(execution);
  run.state = dagStatusToRunState(execution.status);
  // Counts entries of the status map, not nodes; a failed or timed-out node counts like a
  // successful one.
  for (const auto& [_, status] : execution.node_statuses) run.run_count += finishedNodeStatus(status) ? 1 : 0;
  run.created_at = execution.started_at;
  run.updated_at = execution.completed_at.value_or(execution.started_at);
  return run;
}

std::shared_ptr<DAGExecutionAgentRunStore> NewDAGExecutionAgentRunStore(std::shared_ptr<DAGEngineImpl> engine) {
  return std::make_shared<DAGExecutionAgentRunStore>(std::move(engine));
}

Result<std::optional<sup::SupervisedRun>> DAGExecutionAgentRunStore::Get(const Context& ctx, const std::string& run_id) {
  if (!engine_) return Fail(notConfigured());
  TOVARIN_ASSIGN_OR_RETURN(DAGExecution exec, engine_->GetExecution(ctx, run_id));
  return std::optional<sup::SupervisedRun>(dagExecToSupervisedRun(exec));
}

Result<std::vector<sup::SupervisedRun>> DAGExecutionAgentRunStore::ListAll(const Context& ctx) {
  if (!engine_) return Fail(notConfigured());
  TOVARIN_ASSIGN_OR_RETURN(auto execs, engine_->ListExecutions(ctx, ""));
  return toRuns(execs);
}

Result<std::vector<sup::SupervisedRun>> DAGExecutionAgentRunStore::ListRunning(const Context& ctx) {
  if (!engine_) return Fail(notConfigured());
  // Two engine statuses map to the running state, so it takes two queries; an error in this one
  // fails the call.
  TOVARIN_ASSIGN_OR_RETURN(auto running, engine_->ListExecutions(ctx, "RUNNING"));
  auto out = toRuns(running);
  // The replanning ones follow; their failure leaves the running ones alone.
  if (auto replanning = engine_->ListExecutions(ctx, "REPLANNING"); replanning) {
    for (auto& r : toRuns(*replanning)) out.push_back(std::move(r));
  }
  return out;
}

// Answers Ok even without an engine, unlike the reads.
Status DAGExecutionAgentRunStore::UpdateState(const Context&, const std::string&, const sup::RunState&) {
  return Ok();
}

}  // namespace tovarin::workflow
