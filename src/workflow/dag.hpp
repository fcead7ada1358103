// The DAG model: the records a run is made of (declared once with the
// checkpoint store and used here as they are), the status vocabularies, the
// structural checks, the topological order, a fresh run record, the deep
// copies every reader gets, and the conditional routes between nodes.
//
//   NodeList nodes = {MakeNode("a"), MakeNode("b", {"a"})};
//   TOVARIN_TRY(ValidateDAG(ctx, nodes));
//   TOVARIN_ASSIGN_OR_RETURN(DAGExecution run, buildExecution(nodes, cfg));
//   std::optional<DAGExecution> snapshot = cloneExecutionOf(&run);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "storage/workflow/dag.hpp"
#include "storage/workflow/stats.hpp"

namespace tovarin::workflow {

using storage::workflow::ApprovalConfig;
using storage::workflow::Checkpoint;
using storage::workflow::CheckpointManager;
using storage::workflow::CheckpointSummary;
using storage::workflow::DAGConfig;
using storage::workflow::DAGExecution;
using storage::workflow::DAGNode;
using storage::workflow::EdgeRule;
using storage::workflow::ExecutionType;
using storage::workflow::kExecutionTypeDAG;
using storage::workflow::NodeResult;
using storage::workflow::StateMap;
using storage::workflow::StatsRecorder;
using storage::workflow::WorkflowExecutionStat;

// A node's kind: only "HumanApproval" means anything to the engine.
using NodeType = std::string;
inline constexpr std::string_view kNodeTypeHumanApproval = "HumanApproval";

using NodeStatus = std::string;
inline constexpr std::string_view kNodeStatusPending = "PENDING";
inline constexpr std::string_view kNodeStatusReady = "READY";
inline constexpr std::string_view kNodeStatusRunning = "RUNNING";
inline constexpr std::string_view kNodeStatusSuccess = "SUCCESS";
inline constexpr std::string_view kNodeStatusFailed = "FAILED";
inline constexpr std::string_view kNodeStatusSkipped = "SKIPPED";
inline constexpr std::string_view kNodeStatusTimeout = "TIMEOUT";
inline constexpr std::string_view kNodeStatusCancelled = "CANCELLED";
inline constexpr std::string_view kNodeStatusPartialFailed = "PARTIAL_FAILED";

using ExecutionStatus = std::string;
inline constexpr std::string_view kExecutionStatusPending = "PENDING";
inline constexpr std::string_view kExecutionStatusRunning = "RUNNING";
inline constexpr std::string_view kExecutionStatusPaused = "PAUSED";
inline constexpr std::string_view kExecutionStatusCompleted = "COMPLETED";
inline constexpr std::string_view kExecutionStatusFailed = "FAILED";
inline constexpr std::string_view kExecutionStatusCancelled = "CANCELLED";
inline constexpr std::string_view kExecutionStatusCompensated = "COMPENSATED";
inline constexpr std::string_view kExecutionStatusReplanning = "REPLANNING";

// A node list as callers hand it over: an entry may be absent, and every
// run entry refuses such a list ("node at index 2 is nil").
using NodePtr = std::shared_ptr<DAGNode>;
using NodeList = std::vector<NodePtr>;

// What a node task hands to an executor: the node and the results of its
// dependencies, in the order of its deduplicated dependency list.
struct ReadyNode {
  static constexpr std::string_view kRecordName = "ReadyNode";
  DAGNode node;
  std::vector<NodeResult> upstream_results;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Node", "node", r.node);
    v("UpstreamResults", "upstream_results", r.upstream_results);
  }
};

// Runs one node. The context carries the attempt's time limit and
// cancellation. A missing result with no error is allowed.
class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  virtual Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                        const std::vector<NodeResult>& upstream) = 0;
};

// ---- validation and order ---------------------------------------------------------

// The first structural fault of the list, in this order: empty list, absent
// entry, empty or repeated id, unknown dependency, self-dependency, unknown
// route target, cycle. The context is not used.
Status ValidateDAG(const Context& ctx, const NodeList& nodes);
Status ValidateDAG(const Context& ctx, const std::vector<DAGNode>& nodes);
// Node ids with every node after its dependencies (Kahn; ties in list order).
Result<std::vector<std::string>> TopologicalSort(const Context& ctx, const NodeList& nodes);
Result<std::vector<std::string>> TopologicalSort(const Context& ctx, const std::vector<DAGNode>& nodes);
// The error for the first absent entry of the list; Ok when there is none.
Status checkNodesPresent(const NodeList& nodes);

// ---- run records ---------------------------------------------------------------------

// "dag-" and the creation time in nanoseconds; a run created in a nanosecond
// already taken gets the next free one, so two runs never share an id.
std::string newExecutionID(int64_t now_unix_nano);

// A fresh RUNNING run over copies of the nodes, with every node PENDING and
// the dependency and dependent maps filled. An absent entry is refused.
Result<DAGExecution> buildExecution(const NodeList& nodes, const DAGConfig& config);

// Deep copies of a node list (an absent entry stays absent).
NodeList cloneNodes(const NodeList& nodes);
std::vector<DAGNode> cloneNodes(const std::vector<DAGNode>& nodes);
// A private snapshot of a run, nothing for nothing. Takes no lock: callers
// hold the engine's lock.
std::optional<DAGExecution> cloneExecutionOf(const DAGExecution* execution);
// The same under the engine's read lock; never call it holding that lock.
std::optional<DAGExecution> cloneExecution(std::shared_mutex& engine_mu, const DAGExecution* execution);

// Hands out increasing Unix nanosecond stamps: the clock's reading, or the
// next unused nanosecond when the clock repeats or steps back.
class UniqueNanos {
 public:
  int64_t Next(int64_t now_unix_nano);

 private:
  std::atomic<int64_t> last_{0};
};

// ---- conditional routes (callers hold the engine's lock) ---------------------------

// The map conditions are tested against: a map output as it is, any other
// output under the key "output", no output an empty map.
Json outputMapOf(const NodeResult* result);
// Whether the condition has one of the forms output.K == 'V' / != 'V'
// (blanks around the operator: one each side or none; quotes ' or ").
bool matchCondition(std::string_view condition, const Json& output_map);
// One form: key_path is "output." and the key, op one of "==", " == ",
// "!=", " != ", value_text the value's default text.
bool matchValue(std::string_view condition, std::string_view key_path, std::string_view op,
                std::string_view value_text);
// The target of the first route whose condition holds; "" otherwise.
std::string evaluateRoutes(const DAGNode* node, const NodeResult* result);
// Whether a route of one of the node's dependencies selects another node.
bool isBlockedByConditionalRoute(const DAGExecution& execution, const std::string& node_id);
// Whether at least one node FAILED and every FAILED node's route led to a node
// that succeeded.
bool hasCompensation(const DAGExecution& execution);

}  // namespace tovarin::workflow
