// The HTTP-side holder of the DAG engine and its node executors: it answers
// GET "/api/v1/queue" with the job queue's tasks, offers a streamed DAG run
// whose nodes go to the primary executor or, when marked "subagent", to the
// sub-agent executor, and keeps what start-up hands it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/events/eventbus.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/registry.hpp"
#include "net/request.hpp"
#include "storage/evolution/evolution.hpp"
#include "workflow/async_queue.hpp"
#include "workflow/dag.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/stream_bridge.hpp"

namespace tovarin::workflow::handler {

inline constexpr std::string_view kSubagentExecutorMark = "subagent";

// Sends a node marked with metadata "executor" = "subagent" to the
// sub-agent executor (when there is one), every other node to the primary.
class dispatchingNodeExecutor final : public StreamableNodeExecutor {
 public:
  dispatchingNodeExecutor(std::shared_ptr<NodeExecutor> primary, std::shared_ptr<NodeExecutor> subagent)
      : primary_(std::move(primary)), subagent_(std::move(subagent)) {}

  Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                const std::vector<NodeResult>& upstream) override;
  // Streams through the chosen executor when it can; else a plain run
  // without events.
  Result<std::optional<NodeResult>> ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                         const std::vector<NodeResult>& upstream,
                                                         const NodeEventEmit& emit) override;

 private:
  NodeExecutor& choose(const DAGNode& node) const;
  std::shared_ptr<NodeExecutor> primary_;
  std::shared_ptr<NodeExecutor> subagent_;
};

// The placeholder primary executor: every node succeeds with a fixed text.
class noopLiteNodeExecutor final : public NodeExecutor {
 public:
  Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                const std::vector<NodeResult>& upstream) override;
};

class DAGLiteHandler {
 public:
  DAGLiteHandler(std::shared_ptr<DAGEngineImpl> engine, std::shared_ptr<events::JetStreamEventBus> event_bus,
                 logging::Logger logger, std::shared_ptr<NodeExecutor> node_executor)
      : engine_(std::move(engine)),
        eventBus_(std::move(event_bus)),
        logger_(std::move(logger)),
        nodeExecutor_(std::move(node_executor)) {}

  // Start-up wiring, before requests are served.
  void SetNodeExecutor(std::shared_ptr<NodeExecutor> executor) { nodeExecutor_ = std::move(executor); }
  void SetSubagentExecutor(std::shared_ptr<NodeExecutor> executor) { subagentExecutor_ = std::move(executor); }
  // Kept for the workflow-evolution work; nothing here reads them.
  void SetWorkflowEvolution(std::shared_ptr<const void> evolution,
                            std::shared_ptr<storage::evolution::ExecutionTraceStore> trace_store,
                            std::shared_ptr<storage::evolution::WorkflowVersionStore> version_store) {
    workflowEvolution_ = std::move(evolution);
    traceStore_ = std::move(trace_store);
    versionStore_ = std::move(version_store);
  }
  void SetModelRepo(std::shared_ptr<llm::ModelRegistryStore> store) { modelRepo_ = std::move(store); }
  void SetTaskQueue(std::shared_ptr<AsyncTaskQueue> queue) { taskQueue_ = std::move(queue); }

  std::shared_ptr<DAGEngineImpl> GetEngine() const { return engine_; }
  std::shared_ptr<AsyncTaskQueue> GetTaskQueue() const { return taskQueue_; }
  bool HasCheckpointManager() const;
  // Hands the bridge to the model and sub-agent node executors; true when
  // one of them took it.
  bool InjectNodeExecutorBridge(const std::shared_ptr<StreamBridge>& bridge);

  // A streamed run of the nodes on the executor of resolveNodeExecutor.
  Result<StreamStart> ExecuteDAGExternal(const Context& ctx, const NodeList& nodes, const DAGConfig& config);
  std::shared_ptr<NodeExecutor> resolveNodeExecutor() const;

  // GET /api/v1/queue.
  void GetQueueStatus(net::Request& c);

 private:
  std::shared_ptr<DAGEngineImpl> engine_;
  std::shared_ptr<events::JetStreamEventBus> eventBus_;
  logging::Logger logger_;
  std::shared_ptr<NodeExecutor> nodeExecutor_;
  std::shared_ptr<NodeExecutor> subagentExecutor_;
  std::shared_ptr<AsyncTaskQueue> taskQueue_;
  std::shared_ptr<const void> workflowEvolution_;
  std::shared_ptr<storage::evolution::ExecutionTraceStore> traceStore_;
  std::shared_ptr<storage::evolution::WorkflowVersionStore> versionStore_;
  std::shared_ptr<llm::ModelRegistryStore> modelRepo_;
};

std::shared_ptr<DAGLiteHandler> NewDAGLiteHandler(std::shared_ptr<DAGEngineImpl> engine,
                                                  std::shared_ptr<events::JetStreamEventBus> event_bus,
                                                  logging::Logger logger,
                                                  std::shared_ptr<NodeExecutor> node_executor = nullptr);

}  // namespace tovarin::workflow::handler
