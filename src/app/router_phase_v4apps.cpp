// Router phase 4: the /api/v4 applications. So far the goals (routes, and
// the store kept for the chat prompt) and the notification centre (service
// and routes). The stores come from start-up, already migrated; a store whose
// table could not be prepared is empty and its feature degrades as logged there.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "app/scheduler_wiring.hpp"
#include "planning/goal/goal.hpp"
#include "planning/notification/handler.hpp"
#include "storage/notification_notifier.hpp"

namespace tovarin::app {

using logging::F;

void LiteRunner::routerPhaseV4Apps(routerCtx& rc) {
  if (!rc.engine || !rc.authMiddleware || !rc.stores) return;
  const logging::Logger& log = rc.logger;
  auto v4Auth = rc.engine->Group("/api/v4", rc.authMiddleware);

  // Goals: mounted only over a ready table (the store's start-up step has
  // already warned when it is not, or when there is no database). The goal
  // tool takes the same store once it exists.
  if (const auto& goals = rc.stores->work.goals) {
    rc.goalRepoInstance = goals;
    planning::goal::MountGoalRoutes(v4Auth, planning::goal::NewGoalHandler(goals, log));
    log.Info("V4 目标管理 API 路由已挂载", {F("endpoints", "GET/POST/PUT /v4/goal/*"), F("auth_required", true)});
  }

  // Notifications: the service only over a ready table; the routes in every
  // case (503 without the service). The scheduler engine takes the service
  // once it exists.
  const auto& runtime = rc.stores->runtime;
  if (rc.db && runtime.notifications && runtime.notifications_ready) {
    rc.notificationService = planning::notification::NewService(runtime.notifications, rc.wsHub, log);
  }
  planning::notification::MountNotificationRoutes(
      v4Auth, planning::notification::NewNotificationHandler(rc.notificationService, log));
  log.Info("V4 通知系统 API 路由已挂载", {F("endpoints", "GET/POST/DELETE /v4/notifications/*"),
                                          F("auth_required", true),
                                          F("service_ready", rc.notificationService != nullptr)});
  WireScheduler(rc);
}

// Phase 10: background workers. So far the supervisor's notifier: a
// notification (tenant "default", actor "supervisor") when the service
// exists, else the log-only adapter start-up built.
void LiteRunner::routerPhaseWorkers(routerCtx& rc) {
  if (rc.stores && rc.notificationService) {
    rc.stores->runtime.supervisor_notifier =
        std::make_shared<storage::NotificationNotifier>(rc.notificationService, "default", "supervisor", rc.logger);
  }
}

}  // namespace tovarin::app
