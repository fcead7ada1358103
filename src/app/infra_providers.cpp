/*
 * Builds the infrastructure bundle, the DAG engine's stores and the sub-agent registry. The bundle
 * opens the database first, because that is the step whose failure ends the build, and returns the
 * configuration as changed on the way. The DAG stores come from a separate call that takes the
 * opened handle; a failed checkpoint table there is logged and recorded in the result while memory
 * takes over.
 */
#include "app/infra_providers.hpp"

namespace tovarin::app {

using logging::F;

// The configuration is taken by reference so that the forced driver reaches the caller, and
// through the bundle whatever later reads the setting.
Result<storage::DBPtr> ProvideLiteDB(config::Config& cfg) {
  // Whatever the file or the environment said: the personal edition keeps
  // its data in one SQLite file.
  cfg.database.driver = "sqlite";
  return storage::NewDB(cfg.database);
}

std::shared_ptr<llm::cache::InMemorySemanticCache> ProvideLiteCache() {
  return llm::cache::NewInMemorySemanticCache(llm::cache::DefaultSemanticCacheConfig());
}

std::shared_ptr<events::JetStreamEventBus> ProvideLiteEventBus(logging::Logger log) {
  events::JetStreamConfig cfg = events::DefaultJetStreamConfig();
  if (cfg.MaxMsgIDCache <= 0) cfg.MaxMsgIDCache = 10000;
  return events::NewJetStreamEventBus(cfg, std::move(log));
}

std::shared_ptr<ws::Hub> ProvideLiteWSHub(logging::Logger log) { return ws::NewHub(std::move(log)); }

Result<LiteDeps> InitializeLiteServer(config::Config cfg, logging::Logger log) {
  LiteDeps deps;
  TOVARIN_ASSIGN_OR_RETURN(deps.db, ProvideLiteDB(cfg));
  deps.cache = ProvideLiteCache();
  deps.event_bus = ProvideLiteEventBus(log);
  deps.dag_engine = workflow::ProvideLiteDAGEngine(log);
  deps.mcp_server = interop::mcp::ProvideLiteMCPServer(log);
  deps.ws_hub = ProvideLiteWSHub(log);
  // Moved only after ProvideLiteDB has written the driver into it; log likewise serves four
  // constructors before its own move.
  deps.config = std::move(cfg);
  deps.logger = std::move(log);
  return deps;
}

DAGStores ProvideDAGStores(const Context& ctx, const storage::DBPtr& db, const logging::Logger& log,
                           std::shared_ptr<workflow::SideWriter> writer) {
  DAGStores out;
  out.stored = storage::NewDBCheckpointManager(db, log);
  if (auto st = out.stored->AutoMigrate(ctx); !st) {
    log.Warn("dag_checkpoints 表 AutoMigrate 失败（断点将降级为内存）", {logging::Err(st.error())});
    out.stored_error = st.error();
    out.checkpoints = workflow::NewMemoryCheckpointManager();
  } else {
    log.Info("dag_checkpoints 表已就绪（DAG 断点持久化已启用，跨重启可续传）");
    // On success both fields point to the same manager, so checkpoints written through one are
    // visible through the other.
    out.checkpoints = out.stored;
  }
  if (!db) {
    log.Warn("事项十二: 取底层 sql.DB 失败，进度事件降级为不持久化");
    out.progress = workflow::NewMemoryProgressTracker();
  } else {
    auto events = workflow::NewSQLiteProgressEventStore(db);
    // The table is requested before the tracker receives the store, ahead of the first event.
    events->ensureTable();
    out.progress = workflow::NewMemoryProgressTrackerWithStore(events, std::move(writer));
    log.Info("事项十二(方案B): 进度事件追踪器已注入 DAG 引擎（dag_progress_events 持久化已启用）");
  }
  out.completion = std::make_shared<workflow::CompletionDetector>();
  out.completion->MaxAutoContinue = 3;
  return out;
}

std::shared_ptr<agent::SubagentRegistry> InitializeSubagentRegistry(const logging::Logger* log) {
  auto registry = std::make_shared<agent::SubagentRegistry>(agent::DefaultMaxSubagentDepth);
  // A null log only silences this line. Of the three logged limits, only the depth is passed to
  // the registry here; the other two are the agent module's constants.
  if (log) {
    log->Info("TP-SUBAGENT-REGISTRY: SubagentRegistry 已初始化",
              {F("max_depth", static_cast<int64_t>(agent::DefaultMaxSubagentDepth)),
               F("max_siblings", static_cast<int64_t>(agent::DefaultMaxSiblings)),
               F("timeout_sec", static_cast<int64_t>(agent::DefaultSubagentTimeoutSec))});
  }
  return registry;
}

}  // namespace tovarin::app
