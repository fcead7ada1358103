// The in-memory DAG engine: runs node lists in waves of bounded parallelism,
// one task per node with attempts and time limits, records statuses and
// results, emits progress events to the tracker and the run's own queue,
// writes checkpoints, and answers control and query calls on the same runs.
//
//   auto engine = NewDAGEngine();
//   engine->SetCheckpointManager(checkpoints);
//   engine->SetProgressTracker(tracker);
//   TOVARIN_ASSIGN_OR_RETURN(DAGExecution done, engine->Execute(ctx, nodes, cfg, executor));
//
// Locking: one std::shared_mutex per engine guards the runs, the settings
// and the collaborators. Functions named ...Locked need the write lock held
// by the caller. Events, progress figures, snapshots, checkpoint writes,
// waits and executor calls never happen under it.
//
// The orderly stop (the task group's Stopped()) leaves a run as a crash
// would: interrupted nodes record nothing and write no checkpoint, and the
// run is not marked cancelled, so the latest checkpoint is the one a kill
// would have left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/expert_template.hpp"
#include "workflow/completion_detector.hpp"
#include "workflow/dag.hpp"
#include "workflow/execution_stats.hpp"
#include "workflow/progress.hpp"
#include "workflow/stream_bridge.hpp"

namespace tovarin::workflow {

// Token total above which ready nodes are marked with context_pressure.
inline constexpr int64_t contextPressureTokenThreshold = 100000;
inline constexpr int64_t kDefaultProgressChannelSize = 100;

// The settings a fresh engine starts with.
DAGConfig DefaultDAGConfig();

// What ExecuteStream hands back: the run's event queue (closed when the run
// ends) and a snapshot taken just after the run started.
struct StreamStart {
  ProgressQueue events;
  DAGExecution execution;
};

class DAGEngine {
 public:
  virtual ~DAGEngine() = default;
  virtual Status Cancel(const Context& ctx, const std::string& execution_id) = 0;
  virtual Result<DAGExecution> Execute(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                       std::shared_ptr<NodeExecutor> executor) = 0;
  virtual Result<StreamStart> ExecuteStream(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                            std::shared_ptr<NodeExecutor> executor) = 0;
  virtual Result<DAGConfig> GetConfig(const Context& ctx) = 0;
  virtual Result<DAGExecution> GetExecution(const Context& ctx, const std::string& execution_id) = 0;
  virtual Result<ProgressSummary> GetProgress(const Context& ctx, const std::string& execution_id) = 0;
  virtual Result<std::vector<ReadyNode>> GetReadyNodes(const Context& ctx, const std::string& execution_id) = 0;
  virtual Status Pause(const Context& ctx, const std::string& execution_id) = 0;
  virtual Status Resume(const Context& ctx, const std::string& execution_id) = 0;
  virtual Result<std::vector<std::string>> TopologicalSort(const Context& ctx, const NodeList& nodes) = 0;
  virtual Status UpdateConfig(const Context& ctx, const DAGConfig& config) = 0;
  virtual Status ValidateDAG(const Context& ctx, const NodeList& nodes) = 0;
};

// ---- tool events from inside a node --------------------------------------------------

// (node id, start, tool name, arguments head, result head, error text, success)
using dagToolEventEmitter = std::function<void(const std::string& node_id, bool start, const std::string& tool,
                                               const std::string& args_head, const std::string& result_head,
                                               const std::string& error_text, bool success)>;

struct toolEventSink {
  dagToolEventEmitter em;
  std::string executionID;
};

Context withToolEventEmitter(const Context& ctx, dagToolEventEmitter emitter, const std::string& execution_id);
// The sink the context carries; nullptr without one.
std::shared_ptr<const toolEventSink> toolEventSinkFromContext(const Context& ctx);
// Forwards one tool call's start or end to the context's sink, if any.
void emitNodeToolEvent(const Context& ctx, const std::string& node_id, bool start, const std::string& tool,
                       const std::string& args_head, const std::string& result_head, const std::string& error_text,
                       bool success);
// At most limit bytes unchanged; longer text cut after limit bytes and "...(截断)" appended.
std::string truncateMetaStr(const std::string& text, size_t limit);

// What a bridged run hands back: the snapshot of the finished run (absent
// when no run was made) and, for a FAILED or CANCELLED run or a refused
// start, the error (for a run its ErrorMessage, which may be empty).
struct BridgedRun {
  std::optional<DAGExecution> execution;
  std::optional<Error> error;
};

// ---- the engine ------------------------------------------------------------------------

class DAGEngineImpl final : public DAGEngine, public std::enable_shared_from_this<DAGEngineImpl> {
 public:
  // tasks: the group every node task, streamed run and approval wait runs
  // in (the process group in the product); clock: time limits, polls,
  // back-off and stamps.
  DAGEngineImpl(DAGConfig config, std::shared_ptr<Clock> clock, TaskGroup* tasks, logging::Logger log);

  void SetCheckpointManager(std::shared_ptr<CheckpointManager> mgr);
  void SetExecutionStats(std::shared_ptr<ExecutionStatsManager> stats);
  void SetCompletionDetector(std::shared_ptr<CompletionDetector> detector);
  void SetCapabilityResolver(std::shared_ptr<storage::agent::ExpertAgentTemplateStore> resolver);
  void SetProgressTracker(std::shared_ptr<ProgressTracker> tracker);
  std::shared_ptr<CheckpointManager> GetCheckpointManager() const;
  std::shared_ptr<ExecutionStatsManager> GetExecutionStats() const;
  std::shared_ptr<CompletionDetector> GetCompletionDetector() const;
  std::shared_ptr<ProgressTracker> GetProgressTracker() const;

  Status Cancel(const Context& ctx, const std::string& execution_id) override;
  Result<DAGExecution> Execute(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                               std::shared_ptr<NodeExecutor> executor) override;
  Result<StreamStart> ExecuteStream(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                    std::shared_ptr<NodeExecutor> executor) override;
  Result<DAGConfig> GetConfig(const Context& ctx) override;
  Result<DAGExecution> GetExecution(const Context& ctx, const std::string& execution_id) override;
  // Trimmed, upper-cased status filter (empty: every run); newest first.
  Result<std::vector<DAGExecution>> ListExecutions(const Context& ctx, const std::string& status_filter);
  Result<ProgressSummary> GetProgress(const Context& ctx, const std::string& execution_id) override;
  Result<std::vector<ReadyNode>> GetReadyNodes(const Context& ctx, const std::string& execution_id) override;
  Status Pause(const Context& ctx, const std::string& execution_id) override;
  Status Resume(const Context& ctx, const std::string& execution_id) override;
  Result<std::vector<std::string>> TopologicalSort(const Context& ctx, const NodeList& nodes) override;
  Status UpdateConfig(const Context& ctx, const DAGConfig& config) override;
  Status ValidateDAG(const Context& ctx, const NodeList& nodes) override;

  // Runs the DAG on the calling thread while its events stream to onSSE:
  // run events as their client form under their own names, node events
  // under "dag_node_event". The bridge of the run travels in the nodes'
  // call context. Returns after the callback has had every event that was
  // not dropped. Without a callback it is Execute.
  BridgedRun ExecuteDAGWithBridge(const Context& ctx, const NodeList& nodes, const DAGConfig& config,
                                  std::shared_ptr<NodeExecutor> executor, SSECallback onSSE);

  // Records a person's decision for a RUNNING node.
  Status SubmitApproval(const Context& ctx, const std::string& execution_id, const std::string& node_id,
                        bool approved, const std::string& comment);

  // Turns one tool call of a node into a tracker-only progress event.
  void emitNodeToolEventImpl(const std::shared_ptr<DAGExecution>& execution, const std::string& node_id, bool start,
                             const std::string& tool, const std::string& args_head, const std::string& result_head,
                             const std::string& error_text, bool success);

  // Holds a copy of an execution as it is, for tests of the engine's
  // readers (runs in states a real run passes through only briefly).
  void PutExecutionForTesting(const DAGExecution& execution);

  struct StopSignal;
  struct RunState;
  struct Wave;
  struct WaveNodes;

 private:
  void runDAG(const Context& ctx, const std::shared_ptr<DAGExecution>& execution,
              const std::shared_ptr<NodeExecutor>& executor, const std::shared_ptr<StopSignal>& stop,
              const ProgressQueue& queue);
  // Needs the write lock.
  std::vector<ReadyNode> findReadyNodesLocked(DAGExecution& execution);
  // Needs the write lock.
  int skipUnreachablePendingLocked(DAGExecution& execution);
  // Needs the write lock. (finish reason, content)
  std::pair<std::string, std::string> extractLastNodeSignalLocked(const DAGExecution& execution);
  void finalizeExecution(DAGExecution& execution, bool failed);
  void emit(const ProgressQueue& queue, std::string_view type, const std::string& execution_id,
            const std::string& node_id, int64_t step_index, std::string message, double progress,
            std::optional<std::map<std::string, Json>> metadata = std::nullopt);
  double computeProgress(const DAGExecution& execution);
  void saveCheckpointSafely(const Context& ctx, const std::shared_ptr<DAGExecution>& execution);

  void runNodeTask(const std::shared_ptr<RunState>& run, const std::shared_ptr<Wave>& wave, const ReadyNode& ready);
  void nodeTaskPanicked(const std::shared_ptr<RunState>& run, const std::shared_ptr<Wave>& wave,
                        const std::string& node_id, const std::string& name, const std::string& failure);
  void handleHumanApproval(const Context& ctx, const std::shared_ptr<DAGExecution>& execution, const DAGNode& node,
                           const ProgressQueue& queue);
  void cancelRunLocked(DAGExecution& execution, const std::string& error_message);
  bool orderlyStop() const { return tasks_ != nullptr && tasks_->Stopped(); }

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<DAGExecution>> executions_;
  std::map<std::string, std::shared_ptr<StopSignal>> active_;
  DAGConfig config_;
  std::shared_ptr<CheckpointManager> checkpointMgr_;
  std::shared_ptr<ExecutionStatsManager> stats_;
  std::shared_ptr<CompletionDetector> completionDetector_;
  std::shared_ptr<storage::agent::ExpertAgentTemplateStore> capabilityResolver_;
  std::shared_ptr<ProgressTracker> progressTracker_;

  std::shared_ptr<Clock> clock_;
  TaskGroup* tasks_;
  logging::Logger log_;
};

// An engine with the default settings on the real clock and the process
// task group.
std::shared_ptr<DAGEngineImpl> NewDAGEngine(logging::Logger log = logging::Logger());
// The same with a clock and group of the caller's (tests, benchmarks).
std::shared_ptr<DAGEngineImpl> NewDAGEngineWith(std::shared_ptr<Clock> clock, TaskGroup* tasks,
                                                logging::Logger log = logging::Logger());

// The engine of the infrastructure bundle: default settings, the process
// group, no collaborators yet (start-up sets them).
std::shared_ptr<DAGEngineImpl> ProvideLiteDAGEngine(logging::Logger log);

}  // namespace tovarin::workflow
