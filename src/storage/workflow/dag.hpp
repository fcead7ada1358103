// The DAG engine's records as they are checkpointed (their JSON form is the
// stored form: times in RFC 3339 with up to nine fraction digits, durations
// in integer nanoseconds), the checkpoint records and the checkpoint store
// interface. The engine uses these declarations; it does not repeat them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::storage::workflow {

// ---- the execution ---------------------------------------------------------------

struct EdgeRule {
  static constexpr std::string_view kRecordName = "EdgeRule";
  std::string condition;
  std::string target_node;

  // R is deduced, so one list of members serves const and mutable records alike. Each call hands
  // the visitor a member name, the JSON key with its options after a comma, and the member itself.
  // The keys are part of the stored form: renaming one cuts off checkpoints already written, and a
  // new member that is not listed here is not visited at all. The records below follow the same
  // pattern.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Condition", "condition", r.condition);
    v("TargetNode", "target_node", r.target_node);
  }
};

struct ApprovalConfig {
  static constexpr std::string_view kRecordName = "ApprovalConfig";
  std::string message;
  // Stored as integer nanoseconds, so 30 seconds is 30000000000; the fields ending in _ms hold
  // milliseconds instead.
  Duration timeout{0};
  std::string timeout_action;
  std::vector<std::string> options;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("Timeout", "timeout", r.timeout);
    v("TimeoutAction", "timeout_action", r.timeout_action);
    v("Options", "options", r.options);
  }
};

struct DAGNode {
  static constexpr std::string_view kRecordName = "DAGNode";
  std::string id;
  std::string name;
  std::vector<std::string> dependencies;
  std::string tool_name;
  std::map<std::string, Json> params;
  std::string category;
  Duration timeout{0};
  int64_t retry_count = 0;
  std::map<std::string, Json> metadata;
  // The routes are part of the node by value, so copying a node copies its rules too.
  std::vector<EdgeRule> routes;
  std::string node_type;
  // Empty is distinct from a config whose fields all have their defaults, so test for presence and
  // not for a zero timeout or an empty message.
  std::optional<ApprovalConfig> approval_config;
  std::string required_capability;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Dependencies", "dependencies", r.dependencies);
    v("ToolName", "tool_name", r.tool_name);
    v("Params", "params", r.params);
    v("Category", "category", r.category);
    v("Timeout", "timeout", r.timeout);
    v("RetryCount", "retry_count", r.retry_count);
    v("Metadata", "metadata", r.metadata);
    // From here on the keys carry the omitempty option. The ones above do not, so empty
    // dependencies, params and metadata are not marked for leaving out.
    v("Routes", "routes,omitempty", r.routes);
    v("NodeType", "node_type,omitempty", r.node_type);
    v("ApprovalConfig", "approval_config,omitempty", r.approval_config);
    v("RequiredCapability", "required_capability,omitempty", r.required_capability);
  }
};

// One node's outcome.
struct NodeResult {
  static constexpr std::string_view kRecordName = "NodeResult";
  std::string node_id;
  std::string status;
  // Its JSON type may differ from node to node, so check the type before reading it.
  Json output;  // any value
  std::string error;
  Time started_at;
  // Not optional, unlike completed_at of DAGExecution: a result has a time value here even before
  // anything sets it.
  Time completed_at;
  // Held as a number of its own; nothing in the record derives it from the two times, so whoever
  // sets them must set this as well.
  int64_t duration_ms = 0;
  int64_t retries = 0;
  std::map<std::string, Json> metadata;
  std::vector<std::string> logs;
  int64_t tokens_used = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("NodeID", "node_id", r.node_id);
    v("Status", "status", r.status);
    v("Output", "output", r.output);
    v("Error", "error,omitempty", r.error);
    v("StartedAt", "started_at", r.started_at);
    v("CompletedAt", "completed_at", r.completed_at);
    v("DurationMs", "duration_ms", r.duration_ms);
    v("Retries", "retries", r.retries);
    v("Metadata", "metadata", r.metadata);
    v("Logs", "logs,omitempty", r.logs);
    v("TokensUsed", "tokens_used,omitempty", r.tokens_used);
  }
};

// The defaults are plain zeros and false, and the record checks no ranges. Three members are
// durations, stored in nanoseconds, and the other numbers are bare integers. No key has the
// omitempty option, so a zero or false setting is not marked for leaving out.
struct DAGConfig {
  static constexpr std::string_view kRecordName = "DAGConfig";
  int64_t max_parallel = 0;
  bool fail_fast = false;
  Duration default_timeout{0};
  int64_t retry_attempts = 0;
  int64_t progress_channel_size = 0;
  bool enable_checkpoint = false;
  bool strict_validation = false;
  Duration execution_timeout{0};
  bool skip_replanning = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("MaxParallel", "max_parallel", r.max_parallel);
    v("FailFast", "fail_fast", r.fail_fast);
    v("DefaultTimeout", "default_timeout", r.default_timeout);
    v("RetryAttempts", "retry_attempts", r.retry_attempts);
    v("ProgressChannelSize", "progress_channel_size", r.progress_channel_size);
    v("EnableCheckpoint", "enable_checkpoint", r.enable_checkpoint);
    v("StrictValidation", "strict_validation", r.strict_validation);
    v("ExecutionTimeout", "execution_timeout", r.execution_timeout);
    v("SkipReplanning", "skip_replanning", r.skip_replanning);
  }
};

// One DAG run.
struct DAGExecution {
  static constexpr std::string_view kRecordName = "DAGExecution";
  std::string id;
  std::vector<DAGNode> nodes;
  std::string status;
  Time started_at;
  // Empty means that no completion time is recorded, which a default Time could not tell apart
  // from a real value.
  std::optional<Time> completed_at;
  // A node's status can stand both here and in its NodeResult. The record does not keep the two
  // maps in step, so code that changes one must see to the other.
  std::map<std::string, std::string> node_statuses;
  std::map<std::string, NodeResult> node_results;
  // These two maps and the dependency lists inside `nodes` are separate copies of the graph.
  // Changing an edge in one place leaves the others as they were.
  std::map<std::string, std::vector<std::string>> dependencies;
  std::map<std::string, std::vector<std::string>> dependents;
  std::string error_message;
  DAGConfig config;
  int64_t total_tokens_used = 0;
  std::string continuation_reason;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Nodes", "nodes", r.nodes);
    v("Status", "status", r.status);
    v("StartedAt", "started_at", r.started_at);
    v("CompletedAt", "completed_at,omitempty", r.completed_at);
    v("NodeStatuses", "node_statuses", r.node_statuses);
    v("NodeResults", "node_results", r.node_results);
    v("Dependencies", "dependencies", r.dependencies);
    v("Dependents", "dependents", r.dependents);
    v("ErrorMessage", "error_message,omitempty", r.error_message);
    v("Config", "config", r.config);
    v("TotalTokensUsed", "total_tokens_used", r.total_tokens_used);
    v("ContinuationReason", "continuation_reason,omitempty", r.continuation_reason);
  }
};

// ---- checkpoints -------------------------------------------------------------------

// What a checkpoint belongs to.
using ExecutionType = std::string;
// A whole DAG execution (SaveDAG).
inline constexpr std::string_view kExecutionTypeDAG = "dag";

using StateMap = std::map<std::string, Json>;

// Holds its contents by value, the whole execution included, so a loaded checkpoint stays valid
// without the store or the running engine.
struct Checkpoint {
  static constexpr std::string_view kRecordName = "Checkpoint";
  std::string id;
  std::string execution_id;
  ExecutionType execution_type;
  // Absent and empty are different states: nullopt is no map at all, while an empty StateMap is a
  // map without entries. The same holds for `metadata`.
  std::optional<StateMap> state;
  Time created_at;
  std::optional<Time> expires_at;
  // Separate from the node_results inside `execution`; filling one does not fill the other.
  std::map<std::string, NodeResult> node_results;
  std::optional<StateMap> metadata;
  std::optional<DAGExecution> execution;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ExecutionID", "execution_id", r.execution_id);
    v("ExecutionType", "execution_type", r.execution_type);
    v("State", "state", r.state);
    v("CreatedAt", "created_at", r.created_at);
    v("ExpiresAt", "expires_at,omitempty", r.expires_at);
    v("NodeResults", "node_results,omitempty", r.node_results);
    v("Metadata", "metadata", r.metadata);
    v("Execution", "execution,omitempty", r.execution);
  }
};

struct CheckpointSummary {
  static constexpr std::string_view kRecordName = "CheckpointSummary";
  std::string id;
  std::string execution_id;
  ExecutionType execution_type;
  Time created_at;
  // Text here, but a map of JSON values in Checkpoint under the same key "state". The JSON of one
  // record therefore does not fit the other.
  std::string state;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ExecutionID", "execution_id", r.execution_id);
    v("ExecutionType", "execution_type", r.execution_type);
    v("CreatedAt", "created_at", r.created_at);
    v("State", "state", r.state);
  }
};

// The DAG engine's checkpoint store.
class CheckpointManager {
 public:
  // Virtual so that deleting a store through this interface runs the implementation's destructor.
  virtual ~CheckpointManager() = default;
  // Reports success or failure only; a caller that wants to know how many checkpoints went has to
  // count for itself.
  virtual Status CleanupExpired(const Context& ctx) = 0;
  virtual Result<int64_t> Count(const Context& ctx, const std::string& execution_id) = 0;
  virtual Status Delete(const Context& ctx, const std::string& checkpoint_id) = 0;
  virtual Status DeleteByExecution(const Context& ctx, const std::string& execution_id) = 0;
  // Oldest first.
  virtual Result<std::vector<CheckpointSummary>> List(const Context& ctx, const std::string& execution_id) = 0;
  // Newest first.
  virtual Result<std::vector<CheckpointSummary>> ListByType(const Context& ctx,
                                                            const ExecutionType& execution_type) = 0;
  // The result has no separate "not found" value, as an optional inside it would give; a caller
  // has only the error or a Checkpoint to go by.
  virtual Result<Checkpoint> Load(const Context& ctx, const std::string& checkpoint_id) = 0;
  virtual Result<Checkpoint> LoadLatest(const Context& ctx, const std::string& execution_id) = 0;
  // Takes the state by value, so a caller that is done with its map can move it in. The Checkpoint
  // returned is the caller's way to learn the id, which is not among the arguments.
  virtual Result<Checkpoint> Save(const Context& ctx, const std::string& execution_id,
                                  const ExecutionType& execution_type, std::optional<StateMap> state) = 0;
  // Stores a copy of the execution; the engine passes a snapshot of the running one.
  virtual Result<Checkpoint> SaveDAG(const Context& ctx, const std::string& execution_id,
                                     const DAGExecution* execution) = 0;
};

}  // namespace tovarin::storage::workflow
