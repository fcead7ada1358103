// The runner of the `all` command: loads the settings, brings up the
// infrastructure, assembles every route through the router phases, serves
// until SIGINT or SIGTERM, then stops in a fixed order and cleans up.
//
//   LiteRunner r({.config_path = "", .port = 19824});
//   Status st = r.Run();   // returns after the orderly stop
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/briefing_handler.hpp"
#include "app/router_ctx.hpp"
#include "app/stores.hpp"
#include "cloud/billing/reconciler.hpp"
#include "common/error.hpp"
#include "common/lifecycle.hpp"
#include "common/task_group.hpp"
#include "foundation/config/config.hpp"
#include "foundation/events/eventbus.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ws/hub.hpp"
#include "memory/extraction.hpp"
#include "interop/a2a/client.hpp"
#include "interop/a2a/server.hpp"
#include "interop/mcp/pool.hpp"
#include "interop/mcp/server.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "storage/db.hpp"
#include "workflow/async_queue.hpp"
#include "workflow/checkpoint.hpp"
#include "workflow/completion_detector.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/execution_stats.hpp"
#include "workflow/handler/dag_lite_handler.hpp"
#include "workflow/progress.hpp"

namespace tovarin::app {

// The port of `all` when the flag is not given; 0 takes server.port.
inline constexpr int kDefaultPort = 19824;

struct AllOptions {
  std::string config_path;  // -c/--config; "" searches the usual places
  int port = kDefaultPort;  // -p/--port; 0 takes server.port from the configuration
  // The ".env" file filled into the environment before anything else.
  std::string dotenv_path = ".env";
};

// How long the parts of the orderly stop may take, about 15 s in all.
struct StopBudget {
  // The HTTP shutdown alone: open requests may finish within it.
  std::chrono::nanoseconds http = std::chrono::seconds(10);
  // Then the background tasks and turns are cancelled and waited for.
  std::chrono::nanoseconds background = std::chrono::seconds(5);
  // The memory extraction queue drains for at most this long after the
  // HTTP shutdown ended, then is cancelled.
  std::chrono::nanoseconds extraction = std::chrono::seconds(3);
};

class LiteRunner {
 public:
  explicit LiteRunner(AllOptions opts = {});
  ~LiteRunner();
  LiteRunner(const LiteRunner&) = delete;
  LiteRunner& operator=(const LiteRunner&) = delete;

  // The whole life of the command; Ok after an orderly stop.
  Status Run();

  // Loads the configuration into cfg ("加载配置失败: ..." on failure).
  Status initConfig();
  // The logger, the database and its migration, the sandbox root and mode,
  // the persona store and seed, the DAG stores, the hub's loop. Only the
  // database, its migration, the master key and the sandbox root fail it.
  Status initInfrastructure();
  // Runs the router phases in order and returns the engine.
  Result<std::shared_ptr<net::Engine>> buildRouter();
  // Serves the engine until the stop sequence has run on the signal task;
  // "服务器异常退出: ..." when serving fails.
  Status start();
  // The stop sequence; each step runs once however often it is called.
  void shutdown();
  // Releases what remains once start has returned (or buildRouter failed):
  // every step of the stop sequence not run yet, then the database.
  void cleanup();

  // The router phases, in the order buildRouter runs them.
  void routerPhaseFoundation(routerCtx& rc);
  void routerPhaseEngine(routerCtx& rc);
  void routerPhaseTK01(routerCtx& rc);
  void routerPhaseV4Apps(routerCtx& rc);
  void routerPhaseInbound(routerCtx& rc);
  void routerPhaseKnowledge(routerCtx& rc);
  void wireMemoryEmbeddings(routerCtx& rc);
  void routerPhaseChat(routerCtx& rc);
  void routerPhaseMCPTools(routerCtx& rc);
  void routerPhaseSubagents(routerCtx& rc);
  void routerPhaseWorkers(routerCtx& rc);
  void routerPhaseMarket(routerCtx& rc);
  void routerPhaseChatLLM(routerCtx& rc);
  void routerPhaseAgentRoutes(routerCtx& rc);

  // ---- the process-wide resources, filled as start-up proceeds
  AllOptions opts;
  std::optional<config::Config> cfg;
  logging::Logger logger;
  storage::DBPtr db;
  // The hub and the group running its event loop (stopping it is the hub's cancel).
  std::shared_ptr<ws::Hub> wsHub;
  // The in-process event bus of the infrastructure bundle.
  std::shared_ptr<events::JetStreamEventBus> eventBus;
  std::shared_ptr<TaskGroup> wsTasks;
  // The shared background group of the phases' periodic loops (its stop is
  // the heartbeat cancel).
  std::shared_ptr<TaskGroup> heartbeat;
  // The supervisor, briefing, extraction queue, reconciliation, DAG engine
  // and handler, job queue, MCP server, handler and client pool and the
  // agent-to-agent server join here with the work that builds them; the
  // stop and the clean-up skip what is absent.
  std::function<void()> supervisorCancel;
  // Undo the references that close a loop of owners (the decomposition
  // tool's holder reaches the node executor, which reaches the tool runner
  // that holds the tool): run once by the clean-up, after every stop.
  std::vector<std::function<void()>> cycleBreakers;
  // The skill curator, whose loop runs in `heartbeat`; stopped before it.
  std::shared_ptr<evolution::SkillCurator> curator;
  // The daily provider-usage reconciliation (phase 4); stopped in step 8
  // of the orderly stop.
  std::shared_ptr<cloud::billing::CronReconciler> cronReconciler;
  // The memory extraction queue (phase 12); stopped after the hub, before
  // the database.
  std::shared_ptr<memory::extractionQueueImpl> extractionQueue;
  // The briefing tasks (phase 13): their timing, the ticker of the periodic
  // one and the cancel of both; the orderly stop stops the ticker, then
  // cancels. The tasks run in the process group, so a generation under way
  // is waited for with it, before the database closes.
  BriefingSchedule briefingSchedule;
  std::shared_ptr<BriefingTicker> briefingTicker;
  CancelFunc briefingCancel;
  // Every repository built at start-up.
  Stores stores;
  // The DAG engine's checkpoints, progress tracker, duration statistics and
  // completion detector (infrastructure steps 12-14), kept for the engine.
  // Their side writes go through one writer in the process group, which
  // writes out what is queued at the orderly stop, before the database closes.
  std::shared_ptr<workflow::CheckpointManager> dagCheckpoints;
  std::shared_ptr<workflow::ProgressTracker> dagProgress;
  std::shared_ptr<workflow::ExecutionStatsManager> dagStats;
  std::shared_ptr<workflow::CompletionDetector> dagCompletion;
  std::shared_ptr<workflow::SideWriter> dagSideWriter;
  // The process's one DAG engine (its node tasks run in the process group and
  // are joined at the orderly stop, before the database closes).
  std::shared_ptr<workflow::DAGEngineImpl> dagEngine;
  // The DAG endpoints handler and the in-process job queue it lists
  // (infrastructure steps 15-16); the queue's workers start in phase 12 and
  // end with the process group at the orderly stop.
  std::shared_ptr<workflow::handler::DAGLiteHandler> dagHandler;
  std::shared_ptr<workflow::AsyncTaskQueue> taskQueue;
  // The system's own MCP server and its endpoint handler (infrastructure),
  // and the pool of outside MCP servers (engine phase); the pool's clients
  // are closed at the orderly stop, ending stdio children.
  std::shared_ptr<interop::mcp::MCPServer> mcpServer;
  std::shared_ptr<interop::mcp::MCPLiteHandler> mcpHandler;
  std::shared_ptr<interop::mcp::MCPClientPool> mcpClientPool;
  // The agent-to-agent server (its tasks live in memory for the process)
  // and the registry of remote agents the task-send tool reaches (engine
  // phase; nothing registers an agent yet).
  std::shared_ptr<interop::a2a::A2AServer> a2aServer;
  std::shared_ptr<interop::a2a::A2AAgentRegistry> a2aRegistry;
  std::shared_ptr<net::Engine> engine;
  std::shared_ptr<net::Server> srv;
  std::string addr;
  int port = 0;
  // The port the server took, once it listens (0 before); read by the
  // backend's own loopback clients from any task.
  std::atomic<int> listening_port{0};

  StopBudget budget;
  // Called for a panic in any background task of the runner.
  FailureCallback on_panic;

 private:
  // Builds every repository of `stores` that the infrastructure did not.
  void buildStores();
  // The steps of the stop sequence after the HTTP server.
  void stopAfterServer();
  void closeDatabase(bool from_cleanup);
  // Whether the stop sequence has begun.
  bool stopping();

  std::mutex stop_mu_;
  // When the HTTP shutdown ended (the extraction queue's drain starts then).
  SteadyTime http_stopped_at_{};
  bool server_stopped_ = false;
  bool background_stopped_ = false;
  bool hub_stopped_ = false;
  bool extraction_stopped_ = false;
  bool models_closed_ = false;
  bool db_closed_ = false;
  // Set when the stop sequence on the signal task has finished.
  std::promise<void> stopped_;
  std::shared_future<void> stopped_future_ = stopped_.get_future().share();
  std::shared_ptr<TaskGroup> signal_tasks_;
};

// Runs `all` with the given options until its orderly stop; a start-up
// failure comes back for the command line to report.
Status RunAll(const AllOptions& opts);

// How the ordered stop tells of a component that did not stop cleanly (a
// task past the deadline, a server that cut requests off): one warning each.
Lifecycle::StopReport LogStopProblems(logging::Logger log);

}  // namespace tovarin::app
