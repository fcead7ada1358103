// Router phase 4: the /api/v4 applications. The stores come from start-up,
// already migrated; a store whose table could not be prepared is empty and
// its feature degrades as logged there. Services that are not part of the
// program yet are marked where they join.
#include "agenttools/goal_tool.hpp"
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"
#include "app/scheduler_wiring.hpp"
#include "planning/goal/goal.hpp"
#include "planning/notification/handler.hpp"

namespace tovarin::app {

using logging::F;

Status StartAdvertisementFeed(TaskGroup& tasks, std::function<void(const Context& ctx)> fetch,
                              std::shared_ptr<Clock> clock) {
  TOVARIN_TRY(tasks.Go("advertisement-first-fetch", [fetch, clock](const Context& ctx) {
    if (!clock->Sleep(ctx, kAdvertisementFirstDelay)) fetch(ctx);
  }));
  return tasks.Go("advertisement-feed", [fetch, clock](const Context& ctx) {
    while (!clock->Sleep(ctx, kAdvertisementInterval)) fetch(ctx);
  });
}

void LiteRunner::routerPhaseV4Apps(routerCtx& rc) {
  if (!rc.v4Auth || !rc.stores) return;
  const logging::Logger& log = rc.logger;
  auto& v4Auth = *rc.v4Auth;

  // 1-5. The share feed joins here once it exists; the scheduled-task
  // engine is wired below, once the notification service it posts to is.

  // 6. Goals: mounted only over a ready table (the store's start-up step has
  // already warned when it is not, or when there is no database). The goal
  // tool takes the same store once it exists.
  if (const auto& goals = rc.stores->work.goals) {
    rc.goalRepoInstance = goals;
    agenttools::SetGoalRepository(goals);
    planning::goal::MountGoalRoutes(v4Auth, planning::goal::NewGoalHandler(goals, log));
    log.Info("V4 目标管理 API 路由已挂载", {F("endpoints", "GET/POST/PUT /v4/goal/*"), F("auth_required", true)});
  }

  // 7. The tool profiles, loaded once; the tools of phase 8 share this store.
  rc.profileStore = std::make_shared<fc::mcp::ProfileStore>("data/profile.json");

  // 8. The provider-usage reconciliation (stores->work.reconciliation, its
  // two routes and the daily "0 2 * * *" run kept on the runner for the
  // orderly stop) is wired here once the reconciler exists.

  // 9-10. Notifications: the service only over a ready table; the routes in
  // every case (503 without the service). The scheduler engine takes the
  // service once it exists.
  const auto& runtime = rc.stores->runtime;
  if (rc.db && runtime.notifications && rc.stores->readiness.Ready("notifications")) {
    rc.notificationService = planning::notification::NewService(runtime.notifications, rc.wsHub, log);
  }
  planning::notification::MountNotificationRoutes(
      v4Auth, planning::notification::NewNotificationHandler(rc.notificationService, log));
  log.Info("V4 通知系统 API 路由已挂载", {F("endpoints", "GET/POST/DELETE /v4/notifications/*"),
                                          F("auth_required", true),
                                          F("service_ready", rc.notificationService != nullptr)});

  // 1-5 (after the notifications, which the engine posts to). The
  // scheduled-task engine: its stores, routes and stored tasks; expired
  // one-shots run once phase 12 has installed the execution callback.
  WireScheduler(rc);

  // 11-15. The sub-channels (stores->work.channels), the theme, the content
  // cards (stores->work.content_cards) and the advertisement feed over them
  // (StartAdvertisementFeed on the process task group, with the fetcher
  // over the hub client, the local store and the card service) join here
  // when their services exist; until then the feed is off.
  log.Info("黄金位广告投喂未启用（hubClient/localStore/contentCardService 存在 nil，降级模式）");

  // 16. The model-call endpoints (mounted by the shared route table).
  const bool has_router = rc.llmHandler && rc.llmHandler->HasRouter();
  log.Info("V4 LLM API 路由已挂载",
           {F("endpoints", "GET /v4/llm/models, POST /v4/llm/chat"),
            F("provider_info", rc.llmHandler ? rc.llmHandler->ProviderInfo()
                                             : std::string("LLM Provider: none (set LLM_API_KEY to enable)")),
            F("auth_required", true)});
  if (!has_router) log.Warn("LLM Provider 未配置，LLM 端点降级（设置 LLM_API_KEY 环境变量启用）");
}

}  // namespace tovarin::app
