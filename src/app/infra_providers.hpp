// The infrastructure the runner needs before any router phase: one bundle
// of plain constructors with fixed settings (none reads a file), plus the
// two optional services later phases and the `server` command ask for.
#pragma once

#include <memory>

#include "agent/subagent_registry.hpp"
#include "common/error.hpp"
#include "foundation/config/config.hpp"
#include "foundation/events/eventbus.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ws/hub.hpp"
#include "interop/mcp/server.hpp"
#include "llm/cache/semantic_cache.hpp"
#include "storage/dag_checkpoint_repository.hpp"
#include "storage/db.hpp"
#include "workflow/checkpoint.hpp"
#include "workflow/completion_detector.hpp"
#include "workflow/progress.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::app {

// The infrastructure bundle, in the order it is built.
struct LiteDeps {
  config::Config config;  // the database driver forced to "sqlite"
  logging::Logger logger;
  storage::DBPtr db;
  std::shared_ptr<llm::cache::InMemorySemanticCache> cache;
  std::shared_ptr<events::JetStreamEventBus> event_bus;
  std::shared_ptr<workflow::DAGEngineImpl> dag_engine;
  std::shared_ptr<interop::mcp::MCPServer> mcp_server;
  std::shared_ptr<ws::Hub> ws_hub;  // its loop not started
};

// Only the database can fail: its error comes back unchanged and nothing
// else is built.
Result<LiteDeps> InitializeLiteServer(config::Config cfg, logging::Logger log);

Result<storage::DBPtr> ProvideLiteDB(config::Config& cfg);
std::shared_ptr<llm::cache::InMemorySemanticCache> ProvideLiteCache();
// In-process; the JetStream flag as TOVARIN_NATS_JETSTREAM says, a
// non-positive message-id cache size made 10000.
std::shared_ptr<events::JetStreamEventBus> ProvideLiteEventBus(logging::Logger log);
std::shared_ptr<ws::Hub> ProvideLiteWSHub(logging::Logger log);

// The DAG engine's stores, as both start-ups give them: checkpoints stored
// over the database once their table is ready (else kept in memory, with
// the warning), progress events persisted into dag_progress_events (else
// kept in memory), and a completion detector allowing three automatic
// continuations. `stored` is the database manager even when its table failed.
struct DAGStores {
  std::shared_ptr<storage::DBCheckpointManager> stored;
  Error stored_error;  // ok() when the table is ready
  std::shared_ptr<workflow::CheckpointManager> checkpoints;
  std::shared_ptr<workflow::ProgressTracker> progress;
  std::shared_ptr<workflow::CompletionDetector> completion;
};
DAGStores ProvideDAGStores(const Context& ctx, const storage::DBPtr& db, const logging::Logger& log,
                           std::shared_ptr<workflow::SideWriter> writer);

// The tree of running sub-agents (depth 3).
std::shared_ptr<agent::SubagentRegistry> InitializeSubagentRegistry(const logging::Logger* log);

}  // namespace tovarin::app
