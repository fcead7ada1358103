// Router phase 1: the services many later phases share. It mounts no route
// and never fails: a piece that cannot be built is logged with what
// degrades, and the phase goes on. Steps whose service is not part of the
// program yet are marked where they belong, so each joins in its place.
#include <algorithm>
#include <limits>

#include "app/briefing_handler.hpp"
#include "app/evolution_wiring.hpp"
#include "app/stats_collector.hpp"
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
#include "evolution/handler/workflow_evolution_handler.hpp"
#include "evolution/workflow_evolution.hpp"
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

namespace {

// The briefing generator (the program gives it no model client, so its
// text is the template) and its endpoint's handler over the collector, and
// the collector's list of active skills.
void wireBriefing(routerCtx& rc) {
  const logging::Logger& log = rc.logger;
  rc.briefingGenerator = NewBriefingGenerator(rc.db, rc.statsCollector, log);
  rc.briefingHandler = NewBriefingHandler(rc.briefingGenerator, log);
  const auto& skills = rc.stores->runtime.skills;
  if (!skills) return;
  auto listed = skills->ListSkills(Context::Background(), "", "", std::string(storage::evolution::kSkillStatusActive),
                                   20, 0);
  if (!listed) {
    log.Warn("TP-V2-01 接线①: 注入进化技能快照失败（Briefing 进化引擎分区将为空）", {logging::Err(listed.error())});
    return;
  }
  std::vector<SkillSnapshot> snapshot;
  snapshot.reserve(listed->size());
  for (const auto& skill : *listed) snapshot.push_back({.name = skill.name, .status = skill.status, .version = 0});
  rc.statsCollector->SetSkillSnapshot(std::move(snapshot));
  log.Info("TP-V2-01 接线①: 进化技能快照已注入", {F("skill_count", listed->size())});
}

}  // namespace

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

  // 4-5. Request statistics: the access log counts into the statistics
  // collector's record, which the briefing reads.
  rc.statsCollector = NewStatsCollector(rc.db, log);
  metrics::SetDefaultStats(rc.statsCollector->Stats());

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

  // 13. The briefing's skill list: at most 20 active skills.
  wireBriefing(rc);
  // 14-20. Lessons, the error detector, the evolution model client, the
  // self-healing parts, observation, mining, generation, the gate, the
  // engine with its loop (on the process task group) and the turn reviewer.
  rc.errorDetector = evolution::NewErrorDetector();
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
    // 16. No worktree manager and no quality gate exist, so every fix run
    // stops at the dependency check without touching a file or the model.
    rc.metaPlanner = evolution::NewMetaPlanner(rc.evoLLM, rc.lessonEngine);
    rc.healingRunner = evolution::NewSelfHealingTaskRunnerWithDeps(rc.errorDetector, nullptr, nullptr, rc.evoLLM);
  }
  // 21. The skill curator: its optimiser is judged by the evolution model
  // client over the skill store. It scans every 6 h on the long-lived
  // group, which the ordered stop ends (after Stop) before the database
  // closes.
  {
    const auto& skills = rc.stores->runtime.skills;
    auto evaluator = evolution::NewDefaultFitnessEvaluator(rc.evoLLM);
    auto optimizer = evolution::NewLLMSkillOptimizer(rc.evoLLM, evaluator, skills, log);
    rc.curator = evolution::NewSkillCuratorWithOptimizer(skills, rc.evoLLM, optimizer, log, nullptr, heartbeat.get());
    curator = rc.curator;
    log.Info("curator 启动中");
    if (auto st = rc.curator->Start(Context(), evolution::kCuratorDefaultInterval); !st) {
      log.Warn("curator 启动失败", {logging::Err(st.error())});
    }
  }
  // 22. The ambient error loop, without an event publisher. It and the fix
  // runs it starts belong to the long-lived group, which the ordered stop
  // cancels and joins before the database closes.
  rc.ambientProcessor = evolution::NewAmbientProcessor(rc.errorDetector, rc.metaPlanner, rc.healingRunner, nullptr,
                                                       SystemClock(), heartbeat.get());
  log.Info("ambient processor 启动中");
  if (auto st = rc.ambientProcessor->Start(Context()); !st) {
    log.Warn("ambient 启动失败", {logging::Err(st.error())});
  }
  // 23. The watchdog: default thresholds and red-line checker, no publisher.
  rc.watchdog = evolution::NewWatchdog(nullptr);
  // 24. The evolution endpoints over the pieces above.
  rc.evolutionHandler = evolution::handler::NewEvolutionHandler(
      rc.evoEngine, rc.stores->runtime.skills, rc.lessonEngine, rc.errorDetector, rc.metaPlanner, rc.healingRunner,
      rc.curator, rc.watchdog);
  // 25-26. Workflow evolution joins here when it exists; its stores are in
  // stores->runtime (workflow_versions, workflow_overrides, workflow_traces).

  // 25. Workflow evolution with the defaults, over the start-up stores.
  {
    const auto config = evolution::DefaultWorkflowEvolutionConfig();
    rc.wfEvolution = evolution::NewWorkflowEvolution(config, log);
    rc.wfVersionStore = rc.stores->runtime.workflow_versions;
    rc.wfTraceStore = rc.stores->runtime.workflow_traces;
    log.Info("TP-WF-EVO: 工作流进化组件就绪", {F("timeout_headroom_ratio", config.timeout_headroom_ratio),
                                               F("fast_node_threshold_ms", config.fast_node_threshold_ms)});
  }
  // 26. Its endpoints' handler; the second version store serves as the
  // category-override store that applying a version writes.
  rc.workflowEvolutionHandler =
      evolution::handler::NewWorkflowEvolutionHandler(rc.wfEvolution, rc.wfVersionStore, rc.wfTraceStore, log);
  rc.wfOverrideStore = rc.stores->runtime.workflow_overrides;
  rc.workflowEvolutionHandler->SetCategoryOverrideStore(rc.wfOverrideStore);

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
