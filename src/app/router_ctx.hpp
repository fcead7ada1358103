// The routing context: one record of references that the router phases pass
// along while buildRouter runs. A field is empty until the phase that fills
// it has run, and every phase tests an optional field before using it. What
// must live longer than the assembly (cancel functions, groups, queues) is
// kept on the runner instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/handler/agent_handler_lite.hpp"
#include "agent/dispatcher.hpp"
#include "agent/spawn_worker_tool.hpp"
#include "agent/subagent.hpp"
#include "agent/worker_session.hpp"
#include "agent/subagent_registry.hpp"
#include "agenttools/fc_tools.hpp"
#include "app/adapter_orchestrator.hpp"
#include "app/approval_wiring.hpp"
#include "app/briefing_handler.hpp"
#include "app/evolution_wiring.hpp"
#include "app/health.hpp"
#include "app/lite_routes.hpp"
#include "app/stores.hpp"
#include "app/task_adapters.hpp"
#include "app/tools_wiring.hpp"
#include "chat/clarification.hpp"
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/conversation.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "evolution/handler/workflow_evolution_handler.hpp"
#include "evolution/workflow_evolution.hpp"
#include "fc/catalogue.hpp"
#include "fc/mcp/profile.hpp"
#include "fc/tool/selector.hpp"
#include "foundation/ports/files.hpp"
#include "llm/embedding.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "storage/session_repository.hpp"
#include "foundation/auth/jwt.hpp"
#include "workflow/llm_node_executor.hpp"
#include "workflow/subagent_node_executor.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "memory/manager.hpp"
#include "memory/retriever.hpp"
#include "memory/handler.hpp"
#include "memory/snapshot_cache.hpp"
#include "net/router.hpp"
#include "planning/notification/service.hpp"
#include "planning/content_cards/content_cards.hpp"
#include "planning/share/share.hpp"
#include "scheduler/engine.hpp"
#include "storage/approval_repository.hpp"
#include "storage/db.hpp"
#include "storage/side_records.hpp"
#include "knowledge/engine.hpp"
#include "knowledge/handler.hpp"
#include "cloud/billing/cost.hpp"
#include "evolution/ambient.hpp"
#include "evolution/errors.hpp"
#include "evolution/guards.hpp"
#include "evolution/curator.hpp"
#include "evolution/handler/evolution_handler.hpp"
#include "evolution/healing.hpp"
#include "supervisor/supervisor.hpp"
#include "workflow/agent_run_store.hpp"
#include "market/modelscope/cache_store.hpp"
#include "market/modelscope/client.hpp"
#include "market/modelscope/sync.hpp"
#include "desktop/handler.hpp"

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
  // The memory endpoints' handler over that manager (phase 3 mounts it,
  // phase 7 wires its change signals).
  std::shared_ptr<memory::MemoryHandler> memoryHandler;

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

  // ---- Fields of phases 1, 3, 4 and 11 (foundation, tk01, v4apps, market).
  // Phase 1 (foundation): the model keys of the environment, and the
  // scheduler's concurrency limit from the environment (0: not set), which
  // the scheduler engine's wiring applies when it builds the engine.
  config::LLMConfig llmKeys;
  int64_t schedulerMaxConcurrency = 0;
  // The conversation handler, its tables completed at start-up; phase 2
  // mounts its routes.
  std::shared_ptr<chat::handler::ConversationHandler> conversationHandler;
  // Phase 3 (tk01): the two groups behind the access-token middleware,
  // "/api/v1" and "/api/v4", that every later phase mounts on.
  std::optional<net::RouterGroup> tk01Auth;
  std::optional<net::RouterGroup> v4Auth;
  // Phase 4 (v4apps): the tool-profile store over "data/profile.json".
  std::shared_ptr<fc::mcp::ProfileStore> profileStore;
  // Phase 11 (market) hands phase 6's tool selector and embedding client
  // (toolSel, embClientForTool, below) to the chat handler.

  // ---- Phases 8, 9 and 10: tool execution, sub-agents, background workers.
  // Phase 8 keeps what it builds in `tools` (registries, executors, the
  // model adapters, the message store, the default model, the account-id
  // resolver). Phase 9's sub-agent executor, late-bound references and
  // control-tool dependencies join here with their work.
  // Phase 10: the serialising message store (the briefs' sink), the
  // artifact bodies of finished tasks and the decomposition-run sink, for the
  // dispatcher and the decomposition tool.
  std::shared_ptr<storage::SerialMessageRepository> serialMessageRepo;
  std::shared_ptr<sandboxArtifactBodyProvider> artifactBodies;
  std::shared_ptr<dagTaskSinkAdapter> dagTaskSink;
  // Phase 4: the scheduled-task engine (phases 5 and 8 read it; phase 12
  // installs its execution callback).
  std::shared_ptr<scheduler::LiteEngine> liteEngine;

  // ---- Fields of phases 6, 7 and 12:
  // routerPhaseKnowledge, routerPhaseChat, routerPhaseChatLLM.
  // Phase 6: the chat model catalogue over the registry (reloaded on every
  // model change and every refresh tick of phaseClock), the resolver of
  // the background jobs' models and its two functions, the session store
  // and, with a default embedding client, session search; the tool selector.
  std::shared_ptr<llm::repository::ModelRegistryRepository> modelRepo;
  std::shared_ptr<fc::ModelRouter> modelRouter;
  std::shared_ptr<fc::BackgroundModelResolver> bgResolver;
  std::function<std::string(const Context&)> chatModelFn;
  std::function<std::string(const Context&)> fastModelFn;
  // The clock of the phases' timers (catalogue refresh ticks, the chat
  // group's rate buckets); tests inject their own.
  std::shared_ptr<Clock> phaseClock = SystemClock();
  std::shared_ptr<llm::EmbeddingClient> embClientForTool;
  std::shared_ptr<storage::SessionRepository> sessionRepo;
  std::shared_ptr<chat::handler::SessionSearcher> sessionSearcher;
  std::shared_ptr<fc::tool::ToolSelector> toolSel;
  // Phase 6: the knowledge engine (documents, chunks, hybrid search).
  std::shared_ptr<knowledge::Engine> ragEngine;
  // Phase 6: the knowledge endpoints' handler (the chat service mines turns
  // through it).
  std::shared_ptr<knowledge::KnowledgeHandler> knowledgeHandler;
  // Phase 7: the pending clarification questions of the running turns.
  std::shared_ptr<chat::ClarificationRegistry> clarifications;
  // Phase 7: the store of uploaded and sandbox files.
  std::shared_ptr<ports::FileStore> fileStore;
  // Phase 7: the one memory snapshot cache, read by the chat handler and
  // invalidated by the memory handler.
  std::shared_ptr<memory::MemorySnapshotCache> memSnapshotCache;
  // Phase 9: the sub-agent executor behind its memory-segment wrapper.
  std::shared_ptr<agent::SubagentExecutor> subagentExec;
  // Phase 9 hands on the empty late-bound task orchestrator (made with the
  // context, so phase 10 finds it whatever phase 9 does); the planning side
  // fills it. Phase 10: the worker session manager.
  std::shared_ptr<agent::TaskOrchestratorRef> taskOrchestratorRef = std::make_shared<agent::TaskOrchestratorRef>();
  std::shared_ptr<agent::WorkerSessionManager> workerSessions;
  // Phase 9: the decomposition's late-bound reference (filled by phases 10
  // and 12) and the control tools' dependency record, kept for the task
  // orchestrator; the tools hold copies of the record.
  std::shared_ptr<agenttools::TaskDecomposeRef> taskDecomposeRef;
  std::optional<agenttools::FCToolDeps> fcToolDeps;

  // Phase 1: the self-evolution stack (lessons, gate, engine, reviewer) and
  // its model client; phase 12 hands the reviewer and the engine to the chat
  // handler.
  std::shared_ptr<ports::LLMClient> evoLLM;
  std::shared_ptr<evolution::MemoryLessonEngine> lessonEngine;
  std::shared_ptr<evolution::SimpleConstitutionGate> gate;
  std::shared_ptr<evolution::EvolutionEngineImpl> evoEngine;
  std::shared_ptr<evolution::TurnReviewerImpl> turnReviewer;
  // Phase 1: the cost endpoints' handler (phase 3 mounts its routes).
  std::shared_ptr<cloud::billing::BillingHandler> billingHandler;
  // Phase 1: the expert-agent handler (its run dependencies from phase 10,
  // its routes from phase 13). Phase 9: the expert session registry.
  std::shared_ptr<agent::handler::AgentLiteHandler> agentLiteHandler;
  std::shared_ptr<agent::SessionRegistry> expertSessions;
  // Phase 10: the spawn_worker tool and the background-task dispatcher.
  std::shared_ptr<agent::SpawnWorkerTool> spawnWorkerTool;
  std::shared_ptr<agent::AsyncWorkerDispatcher> asyncDispatcher;
  // Phase 1: error healing (the detector the evolution endpoints add manual
  // heals to, the planner, the runner, the ambient loop) and the watchdog.
  std::shared_ptr<evolution::DefaultErrorDetector> errorDetector;
  std::shared_ptr<evolution::MetaPlanner> metaPlanner;
  std::shared_ptr<evolution::DefaultSelfHealingTaskRunner> healingRunner;
  std::shared_ptr<evolution::AmbientProcessor> ambientProcessor;
  std::shared_ptr<evolution::Watchdog> watchdog;
  // Phase 1: the skill curator and the evolution endpoints (phase 3 mounts them).
  std::shared_ptr<evolution::SkillCurator> curator;
  std::shared_ptr<evolution::handler::EvolutionHandler> evolutionHandler;
  // Phase 10: the heartbeat supervisor, and the DAG runs as supervised runs
  // for the supervisor tools.
  std::shared_ptr<supervisor::Supervisor> supervisor;
  std::shared_ptr<workflow::DAGExecutionAgentRunStore> supervisorRunStore;
  // Phase 11: the marketplace catalogue client, its cache and the catalogue
  // sync, shared by the periodic sync and the marketplace endpoints; the
  // group the sync loop runs in (the endpoints' sync runs join it).
  std::shared_ptr<market::modelscope::Client> marketClient;
  std::shared_ptr<market::modelscope::CacheStore> marketCache;
  std::shared_ptr<market::modelscope::SyncService> marketSync;
  std::shared_ptr<TaskGroup> marketTasks;
  // The desktop session's holder (its routes come with the desktop API);
  // its driver is stopped with the background work of the orderly stop.
  std::shared_ptr<desktop::Handler> desktopHandler;
  // Phase 12: the DAG node executors, the model one over the chat tool
  // runner and the sub-agent one over subagentExec (the one every DAG run
  // of the system uses), for the DAG handler and the decomposition run.
  std::shared_ptr<workflow::LLMNodeExecutor> llmNodeExec;
  std::shared_ptr<workflow::SubagentNodeExecutor> subagentNodeExec;
  // Phase 1: the statistics collector (its request record is DefaultStats),
  // the briefing generator over it and the briefing endpoint's handler
  // (phase 13 mounts it and starts the briefing tasks).
  std::shared_ptr<StatsCollector> statsCollector;
  std::shared_ptr<BriefingGenerator> briefingGenerator;
  std::shared_ptr<BriefingHandler> briefingHandler;

  // Phase 4: the share handler (the feed route and, through phase 8, the
  // share tool) and the content-card service, empty without a ready table.
  std::shared_ptr<planning::share::Handler> shareHandler;
  std::shared_ptr<planning::content_cards::Service> contentCardService;
  // Phase 1: workflow evolution, its stores (the version store a second
  // time as the category-override store) and its endpoints' handler, which
  // phase 3 mounts.
  std::shared_ptr<evolution::WorkflowEvolutionImpl> wfEvolution;
  std::shared_ptr<storage::WorkflowVersionStoreImpl> wfVersionStore;
  std::shared_ptr<storage::WorkflowVersionStoreImpl> wfOverrideStore;
  std::shared_ptr<storage::ExecutionTraceStoreImpl> wfTraceStore;
  std::shared_ptr<evolution::handler::WorkflowEvolutionHandler> workflowEvolutionHandler;
  // Starts one asynchronous orchestration run for the Pro workers' task
  // orchestrator; empty until the decomposition run's work provides it.
  OrchestrationSubmitFn orchestrationSubmit;
};


}  // namespace tovarin::app
