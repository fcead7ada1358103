/*
 * Builds the scheduler engine from the stores, database and notification service in the router
 * context, then mounts the share and scheduler routes on one group behind the access token. The
 * repositories are attached before the stored tasks are loaded, since the load reads through them.
 * A failed engine, claim table or load is logged as a warning and not returned to the caller. The
 * second function ties a due task to the chat handler.
 */
#include "app/scheduler_wiring.hpp"

#include "app/router_ctx.hpp"
#include "scheduler/handler.hpp"
#include "storage/scheduler_repository.hpp"

namespace tovarin::app {

using logging::F;

void WireScheduler(routerCtx& rc) {
  if (!rc.engine || !rc.authMiddleware || !rc.stores) return;
  const logging::Logger& log = rc.logger;
  const auto& models = rc.stores->models;
  auto engine = scheduler::NewLiteEngine(models.llm ? models.llm->Router() : nullptr, log);
  // Without an engine the function stops here: rc.liteEngine stays unset and the share routes
  // below are not mounted either.
  if (!engine) {
    log.Warn("定时任务引擎未启动", {logging::Err(engine.error())});
    return;
  }
  rc.liteEngine = *engine;
  const auto& runtime = rc.stores->runtime;
  // Each store is attached only when it exists and its table is marked ready; without a database
  // the engine gets none of them.
  if (rc.db) {
    const auto& ready = rc.stores->readiness;
    if (runtime.scheduler_executions && ready.Ready("scheduler_executions"))
      rc.liteEngine->SetExecutionRepository(runtime.scheduler_executions);
    if (runtime.scheduler_tasks && ready.Ready("scheduler_tasks"))
      rc.liteEngine->SetTaskRepository(runtime.scheduler_tasks);
    auto claims = storage::NewSchedulerRunClaimRepository(rc.db, log);
    if (auto st = claims->AutoMigrate(Context::Background()); !st) {
      log.Warn("scheduler_run_claims 表 AutoMigrate 失败（中断的执行将无法补记）", {logging::Err(st.error())});
    } else {
      rc.liteEngine->SetRunClaimRepository(claims);
    }
  }
  if (rc.notificationService) rc.liteEngine->SetNotificationService(rc.notificationService);
  // The expired one-shot tasks found here run once phase 12 installs the callback.
  if (auto st = rc.liteEngine->LoadAndCatchUp(Context::Background(), 10); !st) {
    // A failed load does not end the wiring, so the routes are still mounted.
    log.Warn("scheduler: load tasks failed", {logging::Err(st.error())});
  }
  auto v4Auth = rc.engine->Group("/api/v4", rc.authMiddleware);
  if (rc.shareHandler) planning::share::MountShareRoutes(v4Auth, rc.shareHandler);
  scheduler::MountSchedulerRoutes(
      v4Auth, scheduler::NewHandler(rc.liteEngine, rc.db ? runtime.scheduler_history : nullptr, log));
  log.Info("V4 分享 + 定时任务 API 路由已挂载",
           {F("endpoints", "POST/GET/DELETE/PATCH /v4/share/*, /v4/scheduler/*"), F("auth_required", true)});
}

scheduler::ExecutionCallback SchedulerExecuteCallback(std::shared_ptr<chat::handler::ChatLiteHandler> chat) {
  // The handler is captured by value, so it lives as long as the callback. A null handler turns
  // into an error for each run instead of a crash.
  return [chat](const Context& ctx, const scheduler::EngineTask& task) -> Result<std::string> {
    if (!chat) return Fail("scheduler: chat service not available");
    return chat->ProcessTask(ctx, task.description);
  };
}

}  // namespace tovarin::app
