// Router phase 10: background work. Its steps run in this order, each once
// the work that builds its service exists: the worker sessions and the
// dispatcher, the briefs and the worker context, the persisted task life
// (store, recovery, task center, task control, probes), the main tool-runner
// chain, the background model names, the supervisor, the kanban tool and the
// worker levels' tool sets. Only an unreadable TOVARIN_STUCK_TUNE stops the
// process; every other gap degrades what it names.
#include <unistd.h>

#include <cstdio>

#include "agent/context_keys.hpp"
#include "agent/handler/agent_handler_lite.hpp"
#include "agent/handler/task_center_handler_lite.hpp"
#include "agent/dispatcher.hpp"
#include "agent/experts.hpp"
#include "agent/spawn_worker_tool.hpp"
#include "agent/side_effects.hpp"
#include "agent/worker_config.hpp"
#include "agenttools/kanban_tool.hpp"
#include "agenttools/supervisor_tools.hpp"
#include "app/expert_wiring.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "app/subagent_wiring.hpp"
#include "app/task_probe_routes.hpp"
#include "common/env.hpp"
#include "planning/kanban/coordinator.hpp"
#include "storage/kanban_repository.hpp"
#include "fc/handler/runner_adapters.hpp"
#include "storage/notification_notifier.hpp"
#include "storage/side_records.hpp"
#include "tools/task_control.hpp"

namespace tovarin::app {

namespace {

// The chat turn only asks whether a dispatcher exists (a spawn_worker call
// then suspends the turn); the agent's dispatcher does the work.
class chatDispatcherPort final : public chat::handler::AsyncWorkerDispatcher {
 public:
  explicit chatDispatcherPort(std::shared_ptr<agent::AsyncWorkerDispatcher> d) : d_(std::move(d)) {}

 private:
  std::shared_ptr<agent::AsyncWorkerDispatcher> d_;
};

// The sandbox's artifact bodies as the dispatcher's brief writer reads them.
class artifactBodiesPort final : public agent::TaskArtifactBodyProvider {
 public:
  explicit artifactBodiesPort(std::shared_ptr<sandboxArtifactBodyProvider> p) : p_(std::move(p)) {}
  std::vector<agent::TaskArtifactBody> ArtifactBodiesForTask(const Context& ctx, const std::string& task_id) override {
    std::vector<agent::TaskArtifactBody> out;
    if (!p_) return out;
    for (auto& b : p_->ArtifactBodiesForTask(ctx, task_id)) out.push_back({std::move(b.path), std::move(b.body)});
    return out;
  }

 private:
  std::shared_ptr<sandboxArtifactBodyProvider> p_;
};

}  // namespace

void LiteRunner::routerPhaseWorkers(routerCtx& rc) {
  // 1. The worker session manager over the sub-agent executor, with the
  //    default levels (their tool sets come in step 13), the chat message
  //    store as the source of histories after a restart and the chat
  //    handler as the memory-snapshot source.
  if (rc.subagentExec) {
    rc.workerSessions = agent::NewWorkerSessionManager(agent::DefaultWorkerConfigs(), rc.subagentExec, rc.logger);
    if (rc.tools.message_repo) rc.workerSessions->SetMessageRepository(rc.tools.message_repo);
    if (rc.chatHandler) rc.workerSessions->SetMemorySegmentProvider(NewChatMemorySegmentProvider(rc.chatHandler));
  }
  // Every chat turn gets a fresh spawn_worker guard record.
  if (rc.chatHandler) rc.chatHandler->SetSpawnGuardInstaller(agent::InitSpawnWorkerGuard);
  // 2. The spawn_worker tool: worker sessions, its activity store, tenant
  //    "lite-admin" and the chat tool executor for the specialist path.
  if (rc.workerSessions) {
    rc.spawnWorkerTool = agent::NewSpawnWorkerTool(rc.workerSessions, rc.logger);
    if (rc.agentActivityRepo) rc.spawnWorkerTool->SetActivityRepository(rc.agentActivityRepo);
    rc.spawnWorkerTool->SetTenantID("lite-admin");
    if (rc.tools.chat_executor) rc.spawnWorkerTool->SetToolRunner(rc.tools.chat_executor);
    rc.spawnWorkerTool->SetExpertCatalog(agent::builtinExpertTypesSnapshot(), agent::BuiltinExpertCapabilityGuide());
  }
  // 3. TOVARIN_STUCK_TUNE, read before the dispatcher exists: on error the
  //    "[cmd] " line on standard error, the error log, the logger flushed and
  //    _exit(2).
  if (auto st = agent::SetStuckTuneFromEnv(Getenv("TOVARIN_STUCK_TUNE")); !st) {
    const std::string m =
        "TP19-D: TOVARIN_STUCK_TUNE 解析失败，进程退出（fail-loud；清空该环境变量可恢复默认节奏）: " +
        st.error().message();
    std::fprintf(stderr, "[cmd] %s\n", m.c_str());
    rc.logger.Error(m);
    logging::Sync();
    std::fflush(stderr);
    _exit(2);
  }
  // 4. The dispatcher, with its stall scanner in the process task group.
  rc.asyncDispatcher = std::make_shared<agent::AsyncWorkerDispatcher>(rc.logger);
  if (auto st = rc.asyncDispatcher->startZombieScanner(); !st) {
    rc.logger.Warn("P0-C: 僵尸扫描器启动失败", {logging::Err(st.error())});
  }
  if (rc.spawnWorkerTool) rc.spawnWorkerTool->SetAsyncDispatcher(rc.asyncDispatcher);
  if (rc.chatHandler) rc.chatHandler->SetAsyncDispatcher(std::make_shared<chatDispatcherPort>(rc.asyncDispatcher));

  // 5. Briefs and worker context. The serialising message store is the
  //    briefs' sink; the artifact bodies quote what a finished task wrote;
  //    background calls run under workerCtxSanitizer (mode "auto", no
  //    approval stream). The dispatcher takes all three when it exists.
  if (rc.tools.message_repo) rc.serialMessageRepo = storage::NewSerialMessageRepository(rc.tools.message_repo);
  rc.artifactBodies = std::make_shared<sandboxArtifactBodyProvider>(rc.artifactRepo);
  if (rc.asyncDispatcher) {
    if (rc.serialMessageRepo) rc.asyncDispatcher->SetBriefSink(rc.serialMessageRepo);
    rc.asyncDispatcher->SetArtifactBodyProvider(std::make_shared<artifactBodiesPort>(rc.artifactBodies));
    if (rc.chatHandler) {
      std::weak_ptr<chat::handler::ChatLiteHandler> weak = rc.chatHandler;
      rc.asyncDispatcher->SetBriefNotifier([weak](const std::string&, const std::string& conv,
                                                  const std::string& msg_id, const std::string& content,
                                                  const std::string& status) {
        if (auto h = weak.lock()) h->BroadcastMessageNew(conv, msg_id, content, status);
      });
    }
    rc.asyncDispatcher->SetWorkerCtxSanitizer(workerCtxSanitizer);
  }
  // 5.3 Decomposition runs write their briefs through the same store.
  if (rc.taskDecomposeRef && rc.serialMessageRepo) rc.taskDecomposeRef->SetBriefSink(rc.serialMessageRepo);
  // 5.4 Stopping a turn stops the decomposition runs it started. The hook
  //     holds the reference weakly: the handler must not keep it alive.
  if (rc.chatHandler && rc.taskDecomposeRef) {
    std::weak_ptr<agenttools::TaskDecomposeRef> weak = rc.taskDecomposeRef;
    rc.chatHandler->SetDAGCancelHook([weak](const std::string& request_id) {
      auto ref = weak.lock();
      return ref && ref->CancelDAGByRequest(request_id);
    });
  }

  // 6. The persisted task life, only over a migrated task table (start-up
  //    has warned when it is not).
  const auto agent_tasks = rc.stores ? rc.stores->work.agent_tasks : nullptr;
  if (rc.db && agent_tasks) {
    // 6.5 A worker's claimed side effects are checked against the task store.
    if (rc.chatHandler) {
      rc.chatHandler->SetSideEffectVerifier(agent_tasks);
      rc.chatHandler->SetClaimSideEffectCheck(
          [](const std::string& text, const storage::agent::SideEffectCounts& counts) {
            return agent::ClaimSideEffectCheck(text, counts.kanban_tasks, counts.goals, counts.artifacts).first;
          });
    }
    // 6.6 Decomposition runs become tasks of the task center.
    rc.dagTaskSink = std::make_shared<dagTaskSinkAdapter>(agent_tasks, rc.logger);
    if (rc.taskDecomposeRef) rc.taskDecomposeRef->SetDAGTaskSink(rc.dagTaskSink);
    // 6.2-6.4, 6.7 The dispatcher's stores and the recovery of interrupted
    //     tasks (after the brief sink, so their briefs are delivered).
    if (rc.asyncDispatcher) {
      rc.asyncDispatcher->SetTaskRepository(agent_tasks);
      if (rc.stores->work.task_instructions && rc.stores->readiness.Ready("agent_task_instructions")) {
        rc.asyncDispatcher->SetInstructionRepository(rc.stores->work.task_instructions);
      }
      if (rc.tools.account_id_fn) rc.asyncDispatcher->SetAccountIDProvider(rc.tools.account_id_fn);
      // Before anything of this process is dispatched: the live rows of
      // the former process become "interrupted", with their briefs.
      if (auto n = rc.asyncDispatcher->RecoverInterruptedTasks(Context::Background()); !n) {
        rc.logger.Warn("agent_tasks 重启恢复失败（遗留 running 任务将滞留）", {logging::Err(n.error())});
      } else {
        rc.stores->work.interrupted_on_startup = *n;
        rc.logger.Info("agent_tasks 任务表已就绪（fire-and-forget 落库 + 重启恢复 + 兜底回灌）",
                       {logging::F("interrupted_on_startup", *n)});
      }
    }
    // 6.8-6.11 The task center (its instruction store also when that
    //     table's migration failed), the task_control provider over its
    //     service, the six routes on "/api/v4" and the probe routes.
    auto center = agent::handler::NewTaskCenterHandler(rc.asyncDispatcher, agent_tasks, rc.db, rc.logger);
    if (rc.stores->work.task_instructions) center->SetInstructionRepository(rc.stores->work.task_instructions);
    center->SetTrajectoryRecorder(storage::NewTrajectoryRepository(rc.db));
    tools::SetTaskControlProvider(std::make_shared<taskControlProviderAdapter>(
        center->taskControlService(), rc.db, rc.logger, rc.tools.account_id_fn));
    rc.logger.Info("TP78-B5: task_control 服务已注入（Main 可自然语言停/改向后台任务）");
    if (rc.v4Auth) {
      agent::handler::MountTaskCenterRoutes(*rc.v4Auth, center);
      rc.logger.Info("TP-DECOUPLE-P1: 全局任务中心 API 已挂载",
                     {logging::F("endpoints",
                                 "POST /v4/tasks/:taskId/cancel, POST /v4/tasks/:taskId/retry, POST "
                                 "/v4/tasks/:taskId/instruct, GET /v4/tasks/:taskId/instructions, GET /v4/tasks, GET "
                                 "/v4/tasks/:taskId"),
                      logging::F("auth_required", true)});
    }
    registerTaskProbeRoutesIfEnabled(rc, rc.asyncDispatcher, agent_tasks);
  }

  // 7. The main tool-runner chain (spawn runner, then the governance runner
  //    over rc.tools.chat_executor).
  // 8. The background model names.

  // 9. The supervisor's notices become tenant-wide notifications when the
  //    notification service exists; otherwise the log-only notifier built at
  //    start-up stays. The supervisor and its heartbeat join here.
  if (rc.stores && rc.notificationService) {
    rc.stores->runtime.supervisor_notifier =
        std::make_shared<storage::NotificationNotifier>(rc.notificationService, "default", "supervisor", rc.logger);
  }
  // The supervisor has no run store, billing store or scheduler control
  // here, so each beat stores one empty, healthy record. Its loop runs in
  // the long-lived group (the ordered stop ends it before the database
  // closes) and ends as well with supervisorCancel.
  if (rc.stores) {
    const auto& runtime = rc.stores->runtime;
    auto config = supervisor::DefaultSupervisorConfig(runtime.supervisor_logger.get());
    rc.supervisor = supervisor::NewSupervisor(nullptr, nullptr, nullptr, runtime.supervisor_notifier,
                                              runtime.heartbeats, config, runtime.supervisor_logger);
    auto [sup_ctx, sup_cancel] = WithCancel(Context());
    supervisorCancel = sup_cancel;
    auto sup = rc.supervisor;
    const Duration interval = config.heartbeat_interval;
    // Phase 1 made the group; without it the loop has no owner and stays off.
    Status st = Fail("no background group");
    if (heartbeat) {
      st = heartbeat->Go("supervisor-heartbeat", [sup, sup_ctx, interval](const Context& group_ctx) {
        auto [run, end] = WithCancel(group_ctx);
        CancelGuard guard(end);
        DoneRegistration reg = sup_ctx.OnDone(end);
        sup->StartHeartbeat(run, interval);
      });
    }
    if (st) {
      rc.logger.Info("TP-97: Supervisor 心跳已启动",
                     {logging::F("interval", FormatDuration(interval)), logging::F("l1_model", config.l1_model)});
    } else {
      rc.logger.Warn("supervisor heartbeat not started", {logging::Err(st.error())});
    }
  }
  // 10. The supervisor tools read the DAG runs through this store. Without
  //     it the three tools that only read runs are left out; stop, pause and
  //     resume stay (disabled without a scheduler control).
  if (dagEngine) rc.supervisorRunStore = workflow::NewDAGExecutionAgentRunStore(dagEngine);
  if (rc.tools.supervisor_registry) {
    agenttools::SupervisorToolDeps sup_deps;
    sup_deps.agent_run_store = rc.supervisorRunStore;
    if (rc.stores) {
      sup_deps.notifier = rc.stores->runtime.supervisor_notifier;
      sup_deps.heartbeat_repo = rc.stores->runtime.heartbeats;
    }
    agenttools::RegisterSupervisorTools(*rc.tools.supervisor_registry, sup_deps);
    if (!sup_deps.agent_run_store) {
      for (const char* name : {"agent_run_list", "agent_run_status", "agent_run_events"}) {
        rc.tools.supervisor_registry->Unregister(name);
      }
    }
    if (rc.tools.chat_registry) {
      agenttools::RegisterSupervisorReadonlyTools(*rc.tools.chat_registry,
                                                  {.heartbeat_repo = sup_deps.heartbeat_repo});
    }
    rc.logger.Info("TP-97 + TP-SUPERVISOR-REGISTRY: 监督工具已隔离",
                   {logging::F("supervisor_tools", static_cast<int64_t>(rc.tools.supervisor_registry->ListTools().size())),
                    logging::F("main_registry_count",
                               rc.tools.chat_registry ? static_cast<int64_t>(rc.tools.chat_registry->ListTools().size())
                                                      : int64_t{0}),
                    logging::F("readonly_in_main", "notification_list")});
  }
  // 11. The supervisor executor (built and guarded in phase 8) runs the
  //     supervisor's calls of the chat turn.
  if (rc.chatHandler && rc.tools.supervisor_executor) {
    rc.chatHandler->SetSupervisorToolRunner(rc.tools.supervisor_executor);
  }
  // 12. The kanban tool, over the board's own store and no scheduler.
  if (rc.db && rc.tools.chat_registry) {
    auto coordinator =
        planning::kanban::NewCoordinator(storage::NewKanbanRepository(rc.db), nullptr, rc.logger);
    agenttools::RegisterKanbanTools(*rc.tools.chat_registry, {.coordinator = coordinator});
    rc.logger.Info("TP-KANBAN: Kanban 工具已注册到主 registry",
                   {logging::F("main_registry_count_after_kanban",
                               static_cast<int64_t>(rc.tools.chat_registry->ListTools().size()))});
  }
  // 13. The worker levels' tool sets, from what the main registry lists now
  //     (13.3, the expert-agent run dependencies, joins with that handler).
  if (rc.workerSessions) {
    std::vector<fc::FCToolDef> all;
    if (rc.tools.chat_registry) {
      for (const auto& t : rc.tools.chat_registry->ListTools()) {
        fc::FCToolDef d;
        d.function.name = t.name;
        d.function.description = t.description;
        d.function.parameters = t.input_schema;
        all.push_back(std::move(d));
      }
    }
    const std::pair<const char*, std::vector<fc::FCToolDef>> sets[] = {
        {"lite", agent::DeriveLiteToolDefs(all)},
        {"expert", agent::DeriveExpertToolDefs(all)},
        {"pro", agent::DeriveProToolDefs(all)},
    };
    for (const auto& [level, defs] : sets) {
      if (auto cfg = rc.workerSessions->GetConfig(level)) {
        cfg->ToolDefs = defs;
        rc.workerSessions->SetConfig(level, std::move(*cfg));
      }
    }
    rc.workerSessions->SetTaskOrchestrator(rc.taskOrchestratorRef);
    rc.logger.Info(
        "TP-4LAYER-01: Main 工具链 spawn_worker → governance（ask_clarification），Expert 3 工具 / Pro 38 "
        "工具常驻（无桥接）",
        {logging::F("lite_tools", static_cast<int64_t>(sets[0].second.size())),
         logging::F("expert_tools", static_cast<int64_t>(sets[1].second.size())),
         logging::F("pro_tools", static_cast<int64_t>(sets[2].second.size())),
         logging::F("mcp_all_tools", static_cast<int64_t>(all.size()))});
  }
  // 13.3 The expert-agent runs: rows a previous process left "running" can
  //      never finish, so they end as failed before any route is mounted;
  //      then the handler gets the wrapped executor, its run store and every
  //      chat tool's definition.
  if (rc.agentLiteHandler) {
    std::shared_ptr<storage::AgentRunRepository> run_repo;
    if (rc.db) {
      run_repo = storage::NewAgentRunRepository(rc.db);
      if (auto ended = agent::handler::EndInterruptedAgentRuns(Context::Background(), *rc.db); !ended) {
        rc.logger.Warn("agent_runs: 结束遗留运行失败", {logging::F("error", ended.error().message())});
      } else if (*ended > 0) {
        rc.logger.Info("agent_runs: 上次进程遗留的运行已标记为失败", {logging::F("count", *ended)});
      }
    }
    rc.agentLiteHandler->SetRunDeps(rc.subagentExec, run_repo,
                                    rc.tools.chat_registry ? chatToolDefinitions(*rc.tools.chat_registry)
                                                           : std::vector<fc::FCToolDef>{});
  }

  // The main agent's tool runner: the guarded chat executor of phase 8, so
  // a turn with tools on calls them. The runner chain of the delegation
  // work wraps it when that lands.
  // The spawn runner over the spawn_worker tool heads the chain.
  if (rc.chatHandler && rc.tools.chat_executor) {
    if (rc.spawnWorkerTool) {
      rc.chatHandler->SetToolRunner(std::make_shared<fc::handler::ChainToolRunner>(
          std::vector<std::shared_ptr<fc::ToolRunner>>{
              std::make_shared<fc::handler::SpawnWorkerToolRunner>(rc.spawnWorkerTool), rc.tools.chat_executor}));
    } else {
      rc.chatHandler->SetToolRunner(rc.tools.chat_executor);
    }
  }
}

}  // namespace tovarin::app
