// Router assembly: the thirteen phases, always in this order, each wiring
// one area onto the engine that phase 2 creates and leaving in the routing
// context what later phases need. A phase that cannot build an optional
// piece logs what degrades and the later phases still run.
#include <array>
#include <utility>

#include "app/chat_wiring.hpp"
#include "app/runner.hpp"
#include "app/subagent_wiring.hpp"
#include "foundation/metrics/stats.hpp"
#include "foundation/middleware/ratelimit.hpp"

namespace tovarin::app {

namespace {

using logging::F;

struct Phase {
  const char* name;
  void (LiteRunner::*run)(routerCtx&);
};

constexpr std::array<Phase, 13> kPhases = {{
    {"routerPhaseFoundation", &LiteRunner::routerPhaseFoundation},
    {"routerPhaseEngine", &LiteRunner::routerPhaseEngine},
    {"routerPhaseTK01", &LiteRunner::routerPhaseTK01},
    {"routerPhaseV4Apps", &LiteRunner::routerPhaseV4Apps},
    {"routerPhaseInbound", &LiteRunner::routerPhaseInbound},
    {"routerPhaseKnowledge", &LiteRunner::routerPhaseKnowledge},
    {"routerPhaseChat", &LiteRunner::routerPhaseChat},
    {"routerPhaseMCPTools", &LiteRunner::routerPhaseMCPTools},
    {"routerPhaseSubagents", &LiteRunner::routerPhaseSubagents},
    {"routerPhaseWorkers", &LiteRunner::routerPhaseWorkers},
    {"routerPhaseMarket", &LiteRunner::routerPhaseMarket},
    {"routerPhaseChatLLM", &LiteRunner::routerPhaseChatLLM},
    {"routerPhaseAgentRoutes", &LiteRunner::routerPhaseAgentRoutes},
}};

}  // namespace

void LiteRunner::buildStores() {
  // Every repository once over the shared handle, with each group's
  // start-up steps; the phases take their stores from here.
  const StoreDeps deps{Context::Background(), db, &*cfg, logger};
  BuildWorkStores(deps, stores.work);
  BuildMemoryStores(deps, stores.memory);
  BuildRuntimeStores(deps, stores.runtime);
  BuildModelStores(deps, stores.models);
}

Result<std::shared_ptr<net::Engine>> LiteRunner::buildRouter() {
  buildStores();
  routerCtx rc;
  rc.r = this;
  rc.logger = logger;
  rc.db = db;
  rc.cfg = &*cfg;
  rc.wsHub = wsHub;
  rc.stores = &stores;
  for (size_t i = 0; i < kPhases.size(); ++i) {
    logger.Debug("router phase", {F("phase", i + 1), F("name", kPhases[i].name)});
    (this->*kPhases[i].run)(rc);
  }
  if (!rc.engine) return Fail("router phases built no engine");
  return rc.engine;
}

// Phase 1: the shared background group of the periodic loops, the cloud
// client with the local account store, and request statistics. (The
// statistics collector, memory, skills and the phase's handlers come with
// the work that builds them.)
void LiteRunner::routerPhaseFoundation(routerCtx& rc) {
  heartbeat = std::make_shared<TaskGroup>("heartbeat", on_panic);
  rc.heartbeat = heartbeat;
  rc.cloud = BuildCloudAccount(rc.logger);
  // The memory core without embeddings; phase 6 upgrades the same manager.
  const auto& mem_store = rc.stores->memory.memories;
  rc.memRetriever = memory::NewHybridRetriever(mem_store);
  rc.memManager = memory::NewMemoryManager(mem_store, rc.memRetriever, nullptr, nullptr);
  // Until the statistics collector exists the access log counts into a plain record.
  metrics::SetDefaultStats(std::make_shared<metrics::RuntimeStats>());
}

void LiteRunner::routerPhaseTK01(routerCtx&) {}

void LiteRunner::routerPhaseInbound(routerCtx&) {}

// Phase 6, memory: with a default embedding model, searches mix in vector
// similarity and every stored turn's summary gets a vector. The manager of
// phase 1 is kept (start-up only, before any request).
void LiteRunner::wireMemoryEmbeddings(routerCtx& rc) {
  const auto& models = rc.stores->models;
  if (!rc.memManager || !models.embeddings) return;
  auto client = models.embeddings->GetDefaultClient(Context::Background());
  if (!client || !*client) return;
  const auto& mem = rc.stores->memory;
  rc.memRetriever = memory::NewHybridRetrieverWithEmbedder(mem.memories, *client, memory::RetrievalWeights{});
  rc.memManager->SetRetriever(rc.memRetriever);
  rc.logger.Info("Memory HybridRetriever 已注入 embedding 客户端，启用三路 RRF 融合",
                 {F("model", (*client)->ModelName()), F("dim", (*client)->Dimensions())});
  rc.memManager->SetEmbeddingClient(*client);
  rc.memManager->SetEmbeddingStore(mem.embeddings);
  rc.logger.Info("TP-WL: MemoryManager 已注入 EmbeddingClient + EmbeddingStore（L3 异步向量化）",
                 {F("model", (*client)->ModelName()), F("dim", (*client)->Dimensions())});
}

// Phase 6: the model catalogue is kept in step with the registry on the
// shared background group.
void LiteRunner::routerPhaseKnowledge(routerCtx& rc) {
  wireMemoryEmbeddings(rc);
  if (!rc.heartbeat) return;
  if (auto st = StartModelRefresh(rc.stores->models.llm, *rc.heartbeat); !st) {
    rc.logger.Warn("模型目录刷新任务未启动（模型变更将在重启后生效）", {logging::Err(st.error())});
  }
}

// Phase 7: the approvals (the leftover pending ones expired first) and the
// chat entry with the approval answers on the chat group.
void LiteRunner::routerPhaseChat(routerCtx& rc) {
  const auto& log = rc.logger;
  const Context ctx = Context::Background();
  rc.approvalRepo = storage::NewApprovalRepository(rc.db, log);
  if (auto st = rc.approvalRepo->AutoMigrate(ctx); !st) {
    log.Warn("E2: approval_requests 表 AutoMigrate 失败（异步确认通道降级为 fail-closed）", {logging::Err(st.error())});
  } else {
    rc.approvalTableReady = true;
    if (auto n = rc.approvalRepo->ExpireStalePending(ctx); !n) {
      log.Warn("E2: 遗留 pending 审批清理失败", {logging::Err(n.error())});
    } else if (*n > 0) {
      log.Info("E2: 遗留 pending 审批已标记 timeout", {F("count", *n)});
    }
  }
  rc.approvals = BuildApprovals({.repository = rc.approvalRepo, .table_ready = rc.approvalTableReady, .log = log});
  if (!rc.engine) return;

  // The chat group: one shared rate limiter, then the access token. A
  // request with a valid token draws on its account's bucket, not its address's.
  auto chat_limiter = middleware::NewChatRateLimiter(log);
  chat_limiter->SetTokenVerifier(rc.jwt);
  auto chat_group =
      rc.engine->Group("/api/v1/chat", chat_limiter->Handler(), rc.authMiddleware);
  const auto& models = rc.stores->models;
  rc.chatHandler = BuildChatHandler({.router = models.llm ? models.llm->Router() : nullptr,
                                     .model_repo = models.model_registry_store,
                                     .db = rc.db,
                                     .hub = rc.wsHub,
                                     .log = log});
  chat::handler::MountChatRoutes(chat_group, rc.chatHandler);
  MountApprovalRoutes(chat_group, rc.approvals.handler);
}

// Phase 8: the callable tools, behind the approval guard of phase 7.
void LiteRunner::routerPhaseMCPTools(routerCtx& rc) {
  rc.tools = BuildToolWiring({.db = rc.db,
                              .log = rc.logger,
                              .router = rc.stores && rc.stores->models.llm ? rc.stores->models.llm->Router() : nullptr});
  *rc.mcpRegistrySlot = rc.tools.chat_registry;
  InstallApprovalGuard(rc.tools, rc.approvals.guard, rc.logger);
}

void LiteRunner::routerPhaseSubagents(routerCtx& rc) { WireSubagentExecutor(rc); }

void LiteRunner::routerPhaseMarket(routerCtx&) {}

// Phase 12: the current pricing tier, without a token and as the bare object.
void LiteRunner::routerPhaseChatLLM(routerCtx& rc) {
  if (!rc.engine) return;
  rc.engine->GET("/hub/api/v1/billing/peak-window", PeakWindowHandler(rc.stores->models.peak_resolver));
}

void LiteRunner::routerPhaseAgentRoutes(routerCtx&) {}

}  // namespace tovarin::app
