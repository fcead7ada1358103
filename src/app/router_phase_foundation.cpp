// Router phase 1: the services many later phases share. It mounts no route
// and never fails: a piece that cannot be built is logged with what
// degrades, and the phase goes on. Steps whose service is not part of the
// program yet are marked where they belong, so each joins in its place.
#include <algorithm>
#include <limits>

#include "agent/dispatcher.hpp"
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"
#include "chat/handler/conversation.hpp"
#include "chat/handler/prompt_blocks.hpp"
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
  // snapshot loader is empty when it could not be. The white-label loops
  // start here on `heartbeat` once they exist (StartWLLoops with the hub
  // client, the local store and stores->work.channel_snapshot_loader).

  // 12. The memory core without embeddings; phase 6 upgrades the same
  // manager. The memory handler joins here when it exists.
  const auto& mem_store = rc.stores->memory.memories;
  rc.memRetriever = memory::NewHybridRetriever(mem_store);
  rc.memManager = memory::NewMemoryManager(mem_store, rc.memRetriever, nullptr, nullptr);

  // 13-26. The skill snapshot of the statistics, and the self-evolution
  // stack with its three loops (engine, curator, ambient processor, all on
  // the process task group), join here when they exist; their stores are
  // in stores->runtime (skills, evolution_meta, workflow_versions,
  // workflow_overrides, workflow_traces).

  // 27. The usage-and-cost handler joins here when it exists.

  // 28. Conversations: the handler completes what the storage migration
  // left out of the conversation tables.
  rc.conversationHandler = chat::handler::NewConversationHandler(rc.db, log);
  if (auto st = rc.conversationHandler->AutoMigrate(); !st) {
    log.Warn("conversation auto-migrate failed (non-fatal)", {logging::Err(st.error())});
  }

  // 29. The agent handler joins here when it exists.
}

}  // namespace tovarin::app
