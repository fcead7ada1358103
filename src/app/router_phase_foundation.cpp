// Router phase 1: the services many later phases share. It mounts no route
// and never fails: a piece that cannot be built is logged with what
// degrades, and the phase goes on. Steps whose service is not part of the
// program yet are marked where they belong, so each joins in its place.
#include <algorithm>
#include <limits>

#include "app/evolution_wiring.hpp"
#include "agent/handler/agent_handler_lite.hpp"
#include "agent/dispatcher.hpp"
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"
#include "chat/handler/conversation.hpp"
#include "chat/handler/prompt_blocks.hpp"
#include "cloud/billing/billing.hpp"
#include "cloud/cloudaccount/wl.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "scheduler/engine.hpp"
#include "foundation/metrics/stats.hpp"

namespace tovarin::app {

using logging::F;

std::optional<int64_t> atoiEnvPositive(std::string_view key) {
  const std::string raw = Getenv(key);
  if (raw.empty()) return std::nullopt;
  auto n = ParseInt(raw);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

void LiteRunner::routerPhaseFoundation(routerCtx& rc) {
  const logging::Logger& log = rc.logger;

  // 1-2. The two limits, before the phases that size their pools from them.
  if (auto n = atoiEnvPositive("TOVARIN_MAX_WORKER_TASKS")) {
    chat::handler::SetMaxGlobalWorkerTasks(static_cast<int>(std::min<int64_t>(*n, std::numeric_limits<int>::max())));
    agent::SetMaxGlobalWorkerTasks(static_cast<int>(std::min<int64_t>(*n, std::numeric_limits<int>::max())));
    log.Info("TP78-A2: 后台池容量已按环境变量注入", {F("max_worker_tasks", *n)});
  }
  // The scheduler engine of phase 4 sizes its run slots from this limit.
  if (auto n = atoiEnvPositive("TOVARIN_SCHEDULER_MAX_CONCURRENCY")) {
    rc.schedulerMaxConcurrency = *n;
    scheduler::SetMaxConcurrency(*n);
    log.Info("TP78-A2: 调度器并发上限已按环境变量注入", {F("scheduler_max_concurrency", *n)});
  }

  // 3. The model keys of the environment.
  rc.llmKeys = config::LoadLLMKeys();

  // 4-5. Request statistics: until the statistics collector (and the
  // briefing generator over it) exists, the access log counts into a plain record.
  metrics::SetDefaultStats(std::make_shared<metrics::RuntimeStats>());

  // 6-8. The cloud client and the local account store, the store as the
  // client's owner store; either may be empty (logged).
  rc.cloud = BuildCloudAccount(log);

  // 9. The long-lived background group; the orderly stop cancels it right
  // after the HTTP server.
  heartbeat = std::make_shared<TaskGroup>("heartbeat", on_panic);
  rc.heartbeat = heartbeat;

  // 10-11. The channels table was prepared with the work stores, whose
  // snapshot loader is empty when it could not be (or without a database).
  // The white-label loops run on `heartbeat` and end with it; nothing
  // starts without the client, the store and a machine credential.
  (void)cloud::cloudaccount::StartWLLoops(*heartbeat, rc.cloud.hub_client, rc.cloud.local_store, log,
                                          rc.db ? rc.stores->work.channel_snapshot_loader : nullptr);

  // 12. The memory core without embeddings; phase 6 upgrades the same
  // manager, so the handler built on it here is the one phase 3 mounts.
  const auto& mem_store = rc.stores->memory.memories;
  rc.memRetriever = memory::NewHybridRetriever(mem_store);
  rc.memManager = memory::NewMemoryManager(mem_store, rc.memRetriever, nullptr, nullptr);
  rc.memoryHandler = memory::NewMemoryHandler(rc.memManager, mem_store);

  // 13. The skill snapshot of the statistics joins here when it exists; the
  // skill store is stores->runtime.skills.
  // 14-20. Lessons, the evolution model client, observation, mining,
  // generation, the gate, the engine with its loop (on the process task
  // group) and the turn reviewer. The self-healing parts (16) join here when
  // they exist.
  {
    const auto& runtime = rc.stores->runtime;
    auto evo_llm = NewEvolutionModelClient(config::LoadLLMRouterConfig().newapi_base_url, log);
    // The gateway bills the signed-in user's key, as every other model call.
    if (rc.stores->models.llm) evo_llm.gateway->SetUserKey(rc.stores->models.llm->UserNewAPIKey());
    if (rc.gatewayKeys) {
      std::weak_ptr<llm::NewAPIAdapter> gateway = evo_llm.gateway;
      if (auto key = rc.gatewayKeys->CurrentGatewayKey(); !key.empty()) evo_llm.gateway->SetUserKey(key);
      rc.gatewayKeys->OnGatewayKeyChange([gateway](const std::string& key) {
        if (auto g = gateway.lock(); g && !key.empty()) g->SetUserKey(key);
      });
    }
    rc.evoLLM = evo_llm.client;
    auto stack = BuildEvolutionStack({.skills = runtime.skills,
                                      .meta = rc.db ? runtime.evolution_meta : nullptr,
                                      .turn_counts = rc.db ? runtime.evolution_meta : nullptr,
                                      .llm = rc.evoLLM,
                                      .log = log,
                                      .tasks = nullptr});
    rc.lessonEngine = stack.lessonEngine;
    rc.gate = stack.gate;
    rc.evoEngine = stack.evoEngine;
    rc.turnReviewer = stack.turnReviewer;
  }
  // 21-26. The curator and the ambient processor (on the process task
  // group), the watchdog, the evolution handler and workflow evolution join
  // here when they exist; their stores are in stores->runtime
  // (workflow_versions, workflow_overrides, workflow_traces).

  // 27. The cost endpoints' handler, and the usage mirror's table; a failed
  // migration only costs the local fallback of the usage page.
  rc.billingHandler = cloud::billing::NewBillingHandler(rc.db, log);
  if (rc.db) {
    if (auto st = cloud::billing::Migrate(Context(), *rc.db); !st) {
      log.Warn("billing_transactions migrate failed (non-fatal)", {logging::Err(st.error())});
    }
  }

  // 28. Conversations: the handler completes what the storage migration
  // left out of the conversation tables.
  rc.conversationHandler = chat::handler::NewConversationHandler(rc.db, log);
  if (auto st = rc.conversationHandler->AutoMigrate(); !st) {
    log.Warn("conversation auto-migrate failed (non-fatal)", {logging::Err(st.error())});
  }

  // 29. The expert-agent handler; phase 10 gives it its run dependencies.
  rc.agentLiteHandler = std::make_shared<agent::handler::AgentLiteHandler>(rc.db, log);
}

}  // namespace tovarin::app
