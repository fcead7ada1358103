// Router phase 4: the /api/v4 applications. The stores come from start-up,
// already migrated; a store whose table could not be prepared is empty and
// its feature degrades as logged there. Services that are not part of the
// program yet are marked where they join.
#include "agenttools/goal_tool.hpp"
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"
#include "app/scheduler_wiring.hpp"
#include "cloud/billing/reconcile_routes.hpp"
#include "cloud/billing/reconciler.hpp"
#include "cloud/channel/channel.hpp"
#include "planning/content_cards/handler.hpp"
#include "planning/goal/goal.hpp"
#include "planning/handler/persona_theme.hpp"
#include "planning/notification/handler.hpp"
#include "planning/share/share.hpp"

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

  // 1. The share handler: its feed route is mounted with the scheduler
  // routes (step 5, below), and phase 8 hands it to the share tool.
  rc.shareHandler = planning::share::NewHandler(rc.db, log);
  // 2-5. The scheduled-task engine is wired below, once the notification
  // service it posts to is.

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

  // 8. The provider-usage reconciliation over its ready table (the store's
  // start-up step has already warned when it is not): the daily run on a
  // cron runner of its own in the heartbeat group, kept on the runner for
  // the orderly stop, and the two routes whether the schedule started or not.
  if (rc.db && rc.stores->work.reconciliation) {
    net::ClientOptions opts;
    opts.timeout = std::chrono::seconds(30);
    opts.proxy_from_environment = true;
    auto reconciler = cloud::billing::NewReconciler(rc.db, rc.stores->work.reconciliation, log,
                                                    std::make_shared<net::Client>(opts),
                                                    {"dashscope", "openai", "anthropic"});
    auto cron = cloud::billing::NewCronReconciler(reconciler, rc.heartbeat ? rc.heartbeat.get() : &ProcessTasks(),
                                                  {}, "0 2 * * *", log);
    bool cron_started = false;
    if (auto st = cron->Start(); !st) {
      log.Warn("CronReconciler 启动失败（API 账单对账定时任务未注册）", {logging::Err(st.error())});
    } else {
      cronReconciler = cron;
      cron_started = true;
    }
    cloud::billing::MountReconcileRoutes(v4Auth, reconciler, rc.stores->work.reconciliation);
    log.Info("V4 API 账单对账路由已挂载", {F("endpoints", "POST /v4/admin/reconcile, GET /v4/admin/reconciliation"),
                                           F("cron_started", cron_started)});
  }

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

  // 11. The sub-channels, over the channels store of start-up (whose table
  // phase 1's step prepared); the routes in every case.
  cloud::channel::MountChannelRoutes(
      v4Auth, cloud::channel::NewChannelHandler(cloud::channel::NewService(rc.stores->work.channels, log), log));
  log.Info("白标子渠道 CRUD 路由已挂载",
           {F("endpoints", "GET/POST/PATCH/DELETE /v4/channels"), F("auth_required", true)});

  // 12. The theme: checked and pushed to the caller's open pages.
  if (rc.tk01Auth) {
    auto theme = planning::handler::NewThemeHandler(rc.wsHub, log);
    rc.tk01Auth->POST("/theme/apply", [theme](net::Request& c) { theme->Apply(c); });
    log.Info("主题换肤 API 路由已挂载", {F("endpoint", "POST /api/v1/theme/apply"), F("auth_required", true)});
  }

  // The periodic loops below run on the shared background group (the
  // process group when phase 1 made none): the orderly stop ends them
  // before the database closes.
  TaskGroup& loops = rc.heartbeat ? *rc.heartbeat : ProcessTasks();

  // 13. The content cards over the table start-up prepared: the service,
  // the built-in cards and the 6-hour sweep.
  if (const auto& cards = rc.stores->work.content_cards; rc.db && cards) {
    rc.contentCardService = planning::content_cards::NewService(cards, log);
    if (auto st = planning::content_cards::RunSeed(Context::Background(), cards.get(), log); !st) {
      log.Warn("content_cards 种子数据初始化失败", {logging::Err(st.error())});
    }
    (void)rc.contentCardService->StartCleanupTicker(Context::Background(), loops);
  }
  // 14. Its three routes in every case (503 without the service).
  planning::content_cards::MountContentCardRoutes(
      v4Auth, planning::content_cards::NewContentCardHandler(rc.contentCardService, log));
  log.Info("V4 内容黄金位 API 路由已挂载",
           {F("endpoints", "GET /v4/content-cards/feed, GET /v4/content-cards, POST /v4/content-cards/:id/dismiss"),
            F("auth_required", true), F("service_ready", rc.contentCardService != nullptr)});

  // 15. The advertisement carousel from the cloud: 5 s after the start,
  // then every 6 hours.
  if (rc.cloud.hub_client && rc.cloud.local_store && rc.contentCardService) {
    auto fetcher = planning::content_cards::NewAdvertisementFetcher(rc.cloud.hub_client, rc.cloud.local_store,
                                                                   rc.contentCardService, log);
    auto st = StartAdvertisementFeed(
        loops, [fetcher](const Context& ctx) { fetcher->Fetch(ctx); }, rc.phaseClock);
    if (!st) log.Warn("黄金位广告投喂启动失败", {logging::Err(st.error())});
    log.Info("黄金位广告投喂已挂载（每 6 小时，首次延迟 5s，Hub 云端下发）");
  } else {
    log.Info("黄金位广告投喂未启用（hubClient/localStore/contentCardService 存在 nil，降级模式）");
  }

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
