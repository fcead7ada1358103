// Streaming a DAG run to a client: the client-side event records, the
// interface of node executors that can stream, and the bridge that hands
// run events and node events, one at a time and in order per kind, to a
// server-sent-event callback without ever holding the run up.
//
//   auto run = engine->ExecuteDAGWithBridge(ctx, nodes, cfg, executor,
//       [&](const std::string& event, const std::string& data) { return sse.Write(event, data); });
//
// One bridge belongs to one run. ExecuteDAGWithBridge puts it into the
// run's call context (WithStreamBridge), and the node executors send their
// events to the bridge they find there, so runs that overlap on one shared
// executor never see each other's events. A bridge set on an executor with
// SetBridge is used only for calls whose context carries none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "workflow/dag.hpp"
#include "workflow/progress.hpp"

namespace tovarin::workflow {

// ---- client events ------------------------------------------------------------------------

using DAGEventType = std::string;
inline constexpr std::string_view kDAGEventStart = "dag_start";
inline constexpr std::string_view kDAGEventEnd = "dag_end";
inline constexpr std::string_view kDAGEventNodeStart = "node_start";
inline constexpr std::string_view kDAGEventNodeEnd = "node_end";
inline constexpr std::string_view kDAGEventNodeError = "node_error";
inline constexpr std::string_view kDAGEventNodeRetrying = "node_retrying";
inline constexpr std::string_view kDAGEventApprovalRequired = "approval_required";
inline constexpr std::string_view kDAGEventApprovalResolved = "approval_resolved";

// One run event as the client sees it; timestamp in Unix milliseconds.
struct DAGEvent {
  static constexpr std::string_view kRecordName = "DAGEvent";
  DAGEventType type;
  std::string dag_id;
  std::string node_id;
  std::string node_name;
  double progress = 0;
  Json result;  // any value; null when absent
  std::string error;
  int64_t timestamp = 0;
  int64_t retries = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("DagID", "dag_id", r.dag_id);
    v("NodeID", "node_id,omitempty", r.node_id);
    v("NodeName", "node_name,omitempty", r.node_name);
    v("Progress", "progress,omitempty", r.progress);
    v("Result", "result,omitempty", r.result);
    v("Error", "error,omitempty", r.error);
    v("Timestamp", "timestamp", r.timestamp);
    v("Retries", "retries,omitempty", r.retries);
  }
};

using NodeStreamEventType = std::string;
inline constexpr std::string_view kNodeEventChunk = "dag_node_chunk";
inline constexpr std::string_view kNodeEventReasoning = "dag_node_reasoning";
inline constexpr std::string_view kNodeEventToolStart = "dag_node_tool_start";
inline constexpr std::string_view kNodeEventToolEnd = "dag_node_tool_end";

// The name every node event goes out under.
inline constexpr std::string_view kNodeEventName = "dag_node_event";

// Live output of one node: answer and reasoning pieces, tool calls.
struct NodeStreamEvent {
  static constexpr std::string_view kRecordName = "NodeStreamEvent";
  NodeStreamEventType type;
  std::string node_id;
  std::string dag_id;
  std::string node_name;
  std::string content;
  std::string tool_name;
  std::string tool_args;
  std::string result;
  bool success = false;
  std::string error;
  int64_t index = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("NodeID", "node_id", r.node_id);
    v("DagID", "dag_id", r.dag_id);
    v("NodeName", "node_name,omitempty", r.node_name);
    v("Content", "content,omitempty", r.content);
    v("ToolName", "tool_name,omitempty", r.tool_name);
    v("ToolArgs", "tool_args,omitempty", r.tool_args);
    v("Result", "result,omitempty", r.result);
    v("Success", "success,omitempty", r.success);
    v("Error", "error,omitempty", r.error);
    v("Index", "index,omitempty", r.index);
  }
};

// An event of the given type carrying the node's id and name.
NodeStreamEvent nodeStreamEventOf(std::string_view type, const DAGNode& node);

// (event name, JSON data). Its error is logged and otherwise ignored.
using SSECallback = std::function<Status(const std::string& event, const std::string& data)>;

// Takes one node event; an error stops the reading of the model stream
// that produced it.
using NodeEventEmit = std::function<Status(const NodeStreamEvent& event)>;

// A node executor that can also pass its live output on as it runs.
class StreamableNodeExecutor : public NodeExecutor {
 public:
  virtual Result<std::optional<NodeResult>> ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                                 const std::vector<NodeResult>& upstream,
                                                                 const NodeEventEmit& emit) = 0;
};

// ---- the bridge ---------------------------------------------------------------------------

inline constexpr size_t streamBridgeEventChSize = 128;
inline constexpr size_t streamBridgeNodeEventChSize = 256;

class StreamBridge : public std::enable_shared_from_this<StreamBridge> {
 public:
  // onSSE may be absent (events are then taken and dropped); tasks: where
  // the pump runs (null: the process group).
  StreamBridge(SSECallback onSSE, logging::Logger log, TaskGroup* tasks);
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  // Starts the pump, once. It stops when Close is called or ctx ends,
  // after dispatching what is queued at that moment.
  void Start(const Context& ctx);
  // Queue without waiting: dropped silently once closed, with a warning
  // when the queue is full.
  void Send(const DAGEvent& event);
  void SendNodeEvent(const NodeStreamEvent& event);
  // Signals the pump to finish and waits until it has; later calls only wait.
  void Close();

  // Events waiting in the two queues (tests).
  size_t Queued() const;

 private:
  void pump(const Context& start_ctx, const Context& task_ctx);
  void drain();
  void dispatch(DAGEvent event);
  void dispatchNodeEvent(const NodeStreamEvent& event);
  Status invokeSSE(const std::string& event, const std::string& data);
  void markDone();

  SSECallback onSSE_;
  logging::Logger log_;
  TaskGroup* tasks_;

  // The two queues and the close signal share one lock and one condition
  // variable, so the pump waits for whichever comes first without polling.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DAGEvent> eventCh_;
  std::deque<NodeStreamEvent> nodeEventCh_;
  bool closed_ = false;    // closeCh
  bool started_ = false;   // a pump task is running or ran
  bool draining_ = false;  // Close drains itself (no pump could start)
  bool done_ = false;      // doneCh
  bool preferNode_ = false;
};

std::shared_ptr<StreamBridge> NewStreamBridge(SSECallback onSSE, logging::Logger log = logging::Logger(),
                                              TaskGroup* tasks = nullptr);

// The client form of a progress event; false when it has none.
std::pair<DAGEvent, bool> adaptProgressToDAGEvent(const ProgressEvent* event);

// ---- one bridge per run ---------------------------------------------------------------------

// The run's bridge, carried by every node call of a bridged run.
Context WithStreamBridge(const Context& ctx, std::shared_ptr<StreamBridge> bridge);
// nullptr when the context carries none.
std::shared_ptr<StreamBridge> StreamBridgeFromContext(const Context& ctx);

// The face of a node executor that takes a bridge for calls whose context
// carries none (the endpoints handler's injection).
class BridgeSetter {
 public:
  virtual ~BridgeSetter() = default;
  virtual void SetBridge(std::shared_ptr<StreamBridge> bridge) = 0;
};

// The bridge an executor holds for context-less calls, safe to hand over
// while other calls read it.
class BridgeSlot {
 public:
  void Set(std::shared_ptr<StreamBridge> bridge);
  // The context's bridge when it carries one, else the one set here.
  std::shared_ptr<StreamBridge> For(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StreamBridge> bridge_;
};

// An emit function for a node: fills an empty node id and name, hands the
// event to the bridge found for ctx (read at each event) and answers the
// context's error (none while it lives).
NodeEventEmit bridgeEmitFor(const BridgeSlot& slot, const Context& ctx, const DAGNode& node);

}  // namespace tovarin::workflow
