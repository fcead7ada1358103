// The routing context: one record of references that the router phases pass
// along while buildRouter runs. A field is empty until the phase that fills
// it has run, and every phase tests an optional field before using it. What
// must live longer than the assembly (cancel functions, groups, queues) is
// kept on the runner instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/subagent.hpp"
#include "app/approval_wiring.hpp"
#include "app/health.hpp"
#include "app/lite_routes.hpp"
#include "app/stores.hpp"
#include "app/tools_wiring.hpp"
#include "chat/handler/chat_lite_handler.hpp"
#include "common/task_group.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "memory/manager.hpp"
#include "memory/retriever.hpp"
#include "net/router.hpp"
#include "planning/notification/service.hpp"
#include "storage/approval_repository.hpp"
#include "storage/db.hpp"
#include "storage/side_records.hpp"

namespace tovarin::app {

class LiteRunner;

// The cloud-account side's view of the user's gateway key: the key known
// now (possibly empty) and a notification of every later one. The callback
// may run on any task at any time after it is registered.
class GatewayKeySource {
 public:
  virtual ~GatewayKeySource() = default;
  virtual std::string CurrentGatewayKey() const = 0;
  virtual void OnGatewayKeyChange(std::function<void(const std::string& key)> fn) = 0;
};

struct routerCtx {
  // Seeded by buildRouter from the runner.
  LiteRunner* r = nullptr;
  logging::Logger logger;
  storage::DBPtr db;
  const config::Config* cfg = nullptr;
  std::shared_ptr<ws::Hub> wsHub;
  // Every repository built at start-up (persona store and service, DAG
  // checkpoints, the model service among them); no phase builds or migrates
  // a repository held here.
  Stores* stores = nullptr;
  // The MCP server and handler, the DAG engine and handler and the job
  // queue join here when their services exist.

  // Phase 1: the shared background group of the periodic loops (its
  // cancellation is the runner's heartbeat stop), and the gateway key's
  // source once the cloud-account side exists.
  std::shared_ptr<TaskGroup> heartbeat;
  std::shared_ptr<GatewayKeySource> gatewayKeys;
  // The cloud client and the local account store (sign-in admits the
  // machine's recorded account only).
  CloudAccount cloud;
  // The memory core: one manager for the whole process; phase 6 gives it
  // the embedding retriever, client and vector store when a model exists.
  std::shared_ptr<memory::HybridRetriever> memRetriever;
  std::shared_ptr<memory::memoryManagerImpl> memManager;

  // Phase 2.
  std::shared_ptr<net::Engine> engine;
  net::Handler authMiddleware;
  std::shared_ptr<auth::JWTService> jwt;
  std::shared_ptr<llm::handler::LLMLiteHandler> llmHandler;
  std::shared_ptr<storage::ArtifactRepository> artifactRepo;
  std::shared_ptr<storage::AgentActivityRepository> agentActivityRepo;
  std::shared_ptr<storage::DagRunEventRepository> dagEventRepo;
  // Read by the function-calling tool counter of the health answer when it
  // runs: phase 8 puts the chat tool registry here.
  std::shared_ptr<std::shared_ptr<fc::mcp::ToolRegistry>> mcpRegistrySlot =
      std::make_shared<std::shared_ptr<fc::mcp::ToolRegistry>>();

  // Phase 4: the goal store (for the chat prompt and the goal tool), set
  // only when its table is ready; the notification service, empty when its
  // table is not ready.
  std::shared_ptr<storage::goal::GoalRepository> goalRepoInstance;
  std::shared_ptr<planning::notification::Service> notificationService;

  // Phase 7.
  std::shared_ptr<chat::handler::ChatLiteHandler> chatHandler;
  std::shared_ptr<storage::ApprovalRepository> approvalRepo;
  bool approvalTableReady = false;
  ApprovalWiring approvals;

  // Phase 8.
  ToolWiring tools;

  // Phase 9: the sub-agent executor behind its memory-segment wrapper.
  std::shared_ptr<agent::SubagentExecutor> subagentExec;
};


}  // namespace tovarin::app
