// Router assembly: the thirteen phases, always in this order, each wiring
// one area onto the engine that phase 2 creates and leaving in the routing
// context what later phases need. A phase that cannot build an optional
// piece logs what degrades and the later phases still run.
#include <array>
#include <utility>

#include "agent/handler/agent_handler_lite.hpp"
#include "app/chat_wiring.hpp"
#include "app/runner.hpp"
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
  const StoreDeps deps{Context::Background(), db, &*cfg, logger, &stores.readiness};
  BuildWorkStores(deps, stores.work);
  BuildMemoryStores(deps, stores.memory);
  BuildRuntimeStores(deps, stores.runtime);
  BuildModelStores(deps, stores.models);
  stores.readiness.WarnAtStart(logger);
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

// Phases 1, 3 and 4 are in router_phase_foundation.cpp, router_phase_tk01.cpp
// and router_phase_v4apps.cpp.

// Phase 5 is in router_phase_inbound.cpp.

// Phases 6, 7, 8, 9, 11 and 12 are in their own files.

void LiteRunner::routerPhaseAgentRoutes(routerCtx& rc) {
  // The nine expert-agent routes, never without the access-token check.
  if (rc.engine && rc.agentLiteHandler && rc.authMiddleware) {
    auto agents = rc.engine->Group("/api/v1/agents", rc.authMiddleware);
    agent::handler::MountAgentRoutes(agents, rc.agentLiteHandler);
    rc.logger.Info("V4 MoA Chat + Agent API 路由已挂载",
                   {F("chat", "POST /api/v1/chat(SSE), GET /api/v1/chat/trajectory, GET /api/v1/chat/conversations"),
                    F("agents",
                      "GET/POST /api/v1/agents, GET/PUT/DELETE /api/v1/agents/:id, POST /:id/run, GET /:id/runs, GET "
                      "/:id/run/:taskId, POST /:id/run/:taskId/cancel (CRUD + run)")});
  }
  // The briefing endpoint, behind the same check.
  if (rc.engine && rc.authMiddleware) {
    rc.engine->GET("/api/v1/briefing", rc.authMiddleware, BriefingRoute(rc.briefingHandler));
    rc.logger.Info("运行时简报 API 已挂载", {F("briefing", "GET /api/v1/briefing")});
  }
  // The briefing tasks run in the process group under a context of their
  // own: the orderly stop stops the ticker, then cancels them, and waits for
  // a generation under way with the group, before the database closes.
  // Without a generator (phase 1 builds it) they would have nothing to do.
  if (!rc.briefingGenerator) return;
  auto [briefing_ctx, cancel] = WithCancel(ProcessTasks().context());
  briefingCancel = cancel;
  auto ticker = StartBriefingTasks(ProcessTasks(), briefing_ctx, rc.briefingGenerator, rc.logger, briefingSchedule);
  if (!ticker) {
    rc.logger.Warn("简报任务启动失败", {logging::Err(ticker.error())});
    return;
  }
  briefingTicker = *ticker;
}

}  // namespace tovarin::app
