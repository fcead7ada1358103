// Router assembly: the thirteen phases, always in this order, each wiring
// one area onto the engine that phase 2 creates and leaving in the routing
// context what later phases need. A phase that cannot build an optional
// piece logs what degrades and the later phases still run.
#include <array>
#include <utility>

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

// Phase 8: the callable tools, behind the approval guard of phase 7.
void LiteRunner::routerPhaseMCPTools(routerCtx& rc) {
  rc.tools = BuildToolWiring({.db = rc.db,
                              .log = rc.logger,
                              .router = rc.stores && rc.stores->models.llm ? rc.stores->models.llm->Router() : nullptr});
  *rc.mcpRegistrySlot = rc.tools.chat_registry;
  InstallApprovalGuard(rc.tools, rc.approvals.guard, rc.logger);
}

void LiteRunner::routerPhaseSubagents(routerCtx&) {}

void LiteRunner::routerPhaseMarket(routerCtx&) {}

void LiteRunner::routerPhaseAgentRoutes(routerCtx&) {}

}  // namespace tovarin::app
