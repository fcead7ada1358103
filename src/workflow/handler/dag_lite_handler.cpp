/*
 * Connects the DAG engine, the node executors and the task queue to their callers. A streamed run
 * goes through ExecuteDAGExternal, which asks resolveNodeExecutor for one executor and hands it to
 * the engine; with a sub-agent executor set, that one is a dispatcher choosing between the two for
 * each node. The queue endpoint only reads the task queue. The engine, the executors and the queue
 * may each be absent, and each case has its own fallback or error.
 */
#include "workflow/handler/dag_lite_handler.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "foundation/response/response.hpp"
#include "workflow/llm_node_executor.hpp"
#include "workflow/subagent_node_executor.hpp"

namespace tovarin::workflow::handler {

namespace {

// The type is tested before get_ref, which needs a stored string; a mark of any other type counts
// as no mark.
bool MarkedForSubagent(const DAGNode& node) {
  auto it = node.metadata.find("executor");
  return it != node.metadata.end() && it->second.is_string() &&
         it->second.get_ref<const std::string&>() == kSubagentExecutorMark;
}

// Times, result and error that are not set are left out rather than sent as null, so a client has
// to test whether the key exists.
Json QueueTaskJSON(const AsyncTask& t) {
  Json out = Json::object();
  out["id"] = t.id;
  out["type"] = t.type;
  out["status"] = t.status;
  out["enqueued_at"] = FormatRFC3339Nano(t.enqueued_at);
  if (t.started_at) out["started_at"] = FormatRFC3339Nano(*t.started_at);
  if (t.completed_at) out["completed_at"] = FormatRFC3339Nano(*t.completed_at);
  if (!t.result.is_null()) out["result"] = t.result;
  if (!t.error.empty()) out["error"] = t.error;
  return out;
}

}  // namespace

// ---- node executors ---------------------------------------------------------------------

NodeExecutor& dispatchingNodeExecutor::choose(const DAGNode& node) const {
  // Without a sub-agent executor the mark is ignored and the node runs on the primary, which
  // therefore must not be null; resolveNodeExecutor sees to that.
  if (subagent_ && MarkedForSubagent(node)) return *subagent_;
  return *primary_;
}

Result<std::optional<NodeResult>> dispatchingNodeExecutor::ExecuteNode(const Context& ctx, const DAGNode& node,
                                                                       const std::vector<NodeResult>& upstream) {
  return choose(node).ExecuteNode(ctx, node, upstream);
}

Result<std::optional<NodeResult>> dispatchingNodeExecutor::ExecuteNodeStreaming(
    const Context& ctx, const DAGNode& node, const std::vector<NodeResult>& upstream, const NodeEventEmit& emit) {
  NodeExecutor& chosen = choose(node);
  // The executor's ability to stream is found at run time. One that lacks it still runs the node,
  // but emit is never called here.
  if (auto* streamable = dynamic_cast<StreamableNodeExecutor*>(&chosen)) {
    return streamable->ExecuteNodeStreaming(ctx, node, upstream, emit);
  }
  return chosen.ExecuteNode(ctx, node, upstream);
}

Result<std::optional<NodeResult>> noopLiteNodeExecutor::ExecuteNode(const Context&, const DAGNode& node,
                                                                    const std::vector<NodeResult>&) {
  NodeResult r;
  r.node_id = node.id;
  r.status = std::string(kNodeStatusSuccess);
  r.output = fmt::format("[lite-noop] node {} executed", node.name);
  return std::optional<NodeResult>(std::move(r));
}

// ---- handler ----------------------------------------------------------------------------

std::shared_ptr<DAGLiteHandler> NewDAGLiteHandler(std::shared_ptr<DAGEngineImpl> engine,
                                                  std::shared_ptr<events::JetStreamEventBus> event_bus,
                                                  logging::Logger logger, std::shared_ptr<NodeExecutor> node_executor) {
  return std::make_shared<DAGLiteHandler>(std::move(engine), std::move(event_bus), std::move(logger),
                                          std::move(node_executor));
}

bool DAGLiteHandler::HasCheckpointManager() const { return engine_ && engine_->GetCheckpointManager() != nullptr; }

bool DAGLiteHandler::InjectNodeExecutorBridge(const std::shared_ptr<StreamBridge>& bridge) {
  bool took = false;
  // Both executors are tried, as each may need the bridge. Other types, including an unset
  // executor, fail the cast and are skipped. An executor set after this call does not get the
  // bridge.
  if (auto llm = std::dynamic_pointer_cast<LLMNodeExecutor>(nodeExecutor_)) {
    llm->SetBridge(bridge);
    took = true;
  }
  if (auto sub = std::dynamic_pointer_cast<SubagentNodeExecutor>(subagentExecutor_)) {
    sub->SetBridge(bridge);
    return true;
  }
  return took;
}

// Built anew for each run, so an executor set later takes effect from the next run. The dispatcher
// shares ownership of both executors and keeps them alive as long as it exists.
std::shared_ptr<NodeExecutor> DAGLiteHandler::resolveNodeExecutor() const {
  std::shared_ptr<NodeExecutor> primary = nodeExecutor_;
  if (!primary) primary = std::make_shared<noopLiteNodeExecutor>();
  if (subagentExecutor_) return std::make_shared<dispatchingNodeExecutor>(primary, subagentExecutor_);
  return primary;
}

Result<StreamStart> DAGLiteHandler::ExecuteDAGExternal(const Context& ctx, const NodeList& nodes,
                                                       const DAGConfig& config) {
  if (!engine_) return Fail(std::string("DAGLiteHandler 或 engine 未初始化"));
  return engine_->ExecuteStream(ctx, nodes, config, resolveNodeExecutor());
}

void DAGLiteHandler::GetQueueStatus(net::Request& c) {
  if (!taskQueue_) {
    // A disabled queue is answered as a success with an empty list and a note, so clients read the
    // same fields either way.
    response::SuccessResponse(
        c, Json{{"tasks", Json::array()}, {"total", 0}, {"note", "异步任务队列未启用"}});
    return;
  }
  // Only the exact text "true" turns this on; "1" or "TRUE" counts as false.
  const bool include_terminal = c.Query("include_terminal") == "true";
  Json tasks = Json::array();
  for (const auto& t : taskQueue_->List(include_terminal)) tasks.push_back(QueueTaskJSON(t));
  // Counted before tasks is moved into the response, after which its size could no longer be
  // relied on.
  const auto total = static_cast<int64_t>(tasks.size());
  response::SuccessResponse(c, Json{{"tasks", std::move(tasks)}, {"total", total}});
}

}  // namespace tovarin::workflow::handler
