// The control tools a function-calling run uses to steer its own work:
// spawn_subagent hands one sub-task to a sub-agent and waits for it,
// request_approval asks the user to confirm a risky step, ask_clarification
// puts a question to the user. They share one dependency record, filled once
// at start-up; the decomposition run reaches the collaborators built in later
// start-up phases through TaskDecomposeRef.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/subagent.hpp"
#include "chat/clarification.hpp"
#include "chat/handler/collaborators.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/activity.hpp"
#include "safety/approval/registry.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/agent/expert_template.hpp"
#include "storage/approval_repository.hpp"
#include "storage/message_repository.hpp"
#include "workflow/dag.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::agenttools {

using fc::approval::SSEEventCallback;

// Records a decomposition run in the task center (bound by the root).
class DAGTaskSink {
 public:
  virtual ~DAGTaskSink() = default;
  virtual void RecordDAGFinished(const std::string& task_id, const std::string& conv_id, const std::string& status,
                                 const std::string& result_json, const std::string& err_msg) = 0;
  virtual void RecordDAGSubmitted(const std::string& task_id, const std::string& conv_id,
                                  const std::string& parent_task_id) = 0;
};

// What a decomposition run needs of the start-up phases that come after the
// tools are registered: filled once they exist, read under a read lock.
class TaskDecomposeRef {
 public:
  // Identifies one run's cancel entry under its request id; 0 is "none".
  using CancelEntry = uint64_t;

  void Set(std::shared_ptr<chat::handler::PlanPhaseRunner> plan_phase_runner,
           std::shared_ptr<workflow::CheckpointManager> checkpoint_manager);
  std::pair<std::shared_ptr<chat::handler::PlanPhaseRunner>, std::shared_ptr<workflow::CheckpointManager>> Get() const;
  void SetDAG(std::shared_ptr<workflow::DAGEngineImpl> engine, std::shared_ptr<workflow::NodeExecutor> node_executor);
  std::pair<std::shared_ptr<workflow::DAGEngineImpl>, std::shared_ptr<workflow::NodeExecutor>> GetDAG() const;
  void SetBriefSink(std::shared_ptr<storage::BriefSink> sink);
  std::shared_ptr<storage::BriefSink> GetBriefSink() const;
  void SetDAGTaskSink(std::shared_ptr<DAGTaskSink> sink);
  std::shared_ptr<DAGTaskSink> GetDAGTaskSink() const;

  // Files one run's cancel function under the request id, beside the runs
  // already filed there (a turn may start more than one). An empty request
  // id or an absent function stores nothing and answers 0.
  CancelEntry RegisterDAGCancel(const std::string& request_id, CancelFunc cancel);
  // Removes that run's entry only; an unknown entry is no error.
  void UnregisterDAGCancel(const std::string& request_id, CancelEntry entry);
  // Cancels every run filed under the request id, outside the lock. False
  // for an empty or unknown id. The entries stay until their runs end.
  bool CancelDAGByRequest(const std::string& request_id);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<chat::handler::PlanPhaseRunner> plan_phase_runner_;
  std::shared_ptr<workflow::CheckpointManager> checkpoint_manager_;
  std::shared_ptr<workflow::DAGEngineImpl> dag_engine_;
  std::shared_ptr<workflow::NodeExecutor> subagent_node_executor_;
  std::shared_ptr<storage::BriefSink> brief_sink_;
  std::shared_ptr<DAGTaskSink> dag_task_sink_;
  CancelEntry next_entry_ = 1;
  std::map<std::string, std::map<CancelEntry, CancelFunc>> dag_cancels_;
};

// What spawn_subagent needs of the delegation work: the built-in expert
// table and the check of what a sub-agent claims to have created. Bound by
// the root.
class ExpertDelegation {
 public:
  virtual ~ExpertDelegation() = default;
  // In their fixed order.
  virtual std::vector<std::string> BuiltinExpertTypes() const = 0;
  // "" for an unknown type.
  virtual std::string ExpertTypeToName(const std::string& expert_type) const = 0;
  virtual std::string ExpertTypeToModel(const std::string& expert_type, const std::string& user_model) const = 0;
  struct ClaimVerdict {
    bool flagged = false;
    std::string note;  // put before a flagged reply
  };
  virtual ClaimVerdict ClaimSideEffectCheck(const std::string& reply, int64_t kanban, int64_t goal,
                                            int64_t artifact) const = 0;
};

// How request_approval waits; tests shorten the times and drive the clock.
struct RequestApprovalTimings {
  std::shared_ptr<Clock> clock;  // the system clock when absent
  Duration heartbeat = std::chrono::seconds(15);
  Duration limit_with_sink = std::chrono::seconds(300);
  Duration limit_without_sink = std::chrono::seconds(120);
};

// The dependency record of the control tools and the decomposition run. A
// plain record: every handler keeps its own copy taken at registration; only
// the objects it points to are shared.
struct FCToolDeps {
  std::shared_ptr<agent::SubagentExecutor> subagent_executor;
  // A fixed event sink; without it the running turn's is used.
  SSEEventCallback sse_callback;
  // Last-resort conversation id of run events.
  std::string session_id;
  std::shared_ptr<safety::approval::ApprovalRegistry> approval_registry;
  std::shared_ptr<chat::ClarificationRegistry> clarification_registry;
  std::shared_ptr<storage::agent::ExpertAgentTemplateStore> expert_agent_store;
  std::shared_ptr<TaskDecomposeRef> task_decompose_ref;
  std::shared_ptr<ports::AgentActivityRepository> activity_repo;
  // Empty: no run event and no activity row is stored.
  std::string tenant_id;
  std::shared_ptr<ports::DagRunEventRepository> dag_event_repo;
  std::shared_ptr<chat::handler::WorkflowEvolution> workflow_evolution;
  std::shared_ptr<chat::handler::ExecutionTraceStore> trace_store;
  std::shared_ptr<chat::handler::WorkflowVersionStore> version_store;
  std::shared_ptr<chat::handler::CategoryOverrideStore> category_override_store;
  logging::Logger logger;  // the default logger discards
  std::shared_ptr<storage::agent::TaskSideEffectVerifier> side_effect_verifier;
  std::shared_ptr<storage::ApprovalStore> approval_trace;
  // Absent: no expert type is known and the claim check is skipped.
  std::shared_ptr<const ExpertDelegation> delegation;
  RequestApprovalTimings approval_timings;
  // The clarification exchange's clock and tick (ids and clock for tests).
  chat::ClarificationTimings clarification_timings;
};

// Registers spawn_subagent (only when the record holds a sub-agent
// executor), request_approval and ask_clarification, each over its own copy
// of deps, and files them under "supervisor", "productivity" and "session".
void RegisterFCTools(fc::mcp::ToolRegistry& reg, const FCToolDeps& deps);

// The context in which a tool starts long work: the web request's context of
// the call's approval slot when there is one, else a fresh background context.
Context toolCtxFromDeps(const Context& ctx, const FCToolDeps& deps);

// Holds the sub-agent executor weakly: its owner (the chat handler) keeps it.
fc::mcp::ToolHandler makeSpawnSubagentHandler(FCToolDeps deps);
fc::mcp::ToolHandler makeRequestApprovalHandler(FCToolDeps deps);
fc::mcp::ToolHandler makeAskClarificationHandler(FCToolDeps deps);

// The expert template of that name (5 s): none without a store, for an empty
// name, for a failed look-up (logged) and for no such template; an error for
// a template in a state other than "IDLE" or "ACTIVE".
Result<std::optional<storage::agent::ExpertAgentTemplate>> resolveExpertAgent(const FCToolDeps& deps,
                                                                              const std::string& name);

// True when the lower-cased operation holds none of the risky keywords.
bool shouldAutoApprove(const std::string& operation);
// Stores the trail of an approval granted at once, when a store is bound.
void recordAutoApprovalTrace(const Context& ctx, const std::string& operation, const std::string& risk,
                             const FCToolDeps& deps);

}  // namespace tovarin::agenttools
