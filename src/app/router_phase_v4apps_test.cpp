// Router phases 4 and 10 in process, on the groups of phase 3: the goal and
// notification routes over the start-up stores, and what a table that could
// not be prepared leaves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/router_phase_fixture.hpp"
#include "app/router_phases.hpp"
#include "storage/notification_notifier.hpp"

namespace tovarin::app {
namespace {

class V4AppsPhaseTest : public testing::RouterPhaseTest {
 protected:
  // `spoil` names tables replaced by a view before the stores are built,
  // so their start-up migration fails. Then phases 1 to 4 and 10.
  void Build(std::initializer_list<const char*> spoil = {}) {
    for (const char* table : spoil) {
      ASSERT_TRUE(db->Exec(Context(), std::string("DROP TABLE IF EXISTS ") + table, {}));
      ASSERT_TRUE(db->Exec(Context(), std::string("CREATE VIEW ") + table + " AS SELECT 1 AS id", {}));
    }
    RunThroughTK01();
    runner.routerPhaseV4Apps(rc);
    runner.routerPhaseWorkers(rc);
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "{}",
                            bool token = true) {
    return RouterPhaseTest::Call(method, target, token, body);
  }
};

TEST_F(V4AppsPhaseTest, GoalsAndNotificationsAreMountedOverReadyTables) {
  Build();
  ASSERT_TRUE(rc.goalRepoInstance);
  ASSERT_TRUE(rc.notificationService);
  EXPECT_EQ(Call("GET", "/api/v4/goal/active").status, 200);
  EXPECT_EQ(Call("POST", "/api/v4/goal", R"({"objective":"o"})").status, 200);
  EXPECT_FALSE(cap->Find({"V4 目标管理 API 路由已挂载", "GET/POST/PUT /v4/goal/*"}).empty());
  EXPECT_FALSE(cap->Find({"V4 通知系统 API 路由已挂载", "\"service_ready\":true"}).empty());

  // Every row of the phase's group wants the token.
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/v4/goal/active"}, std::pair{"POST", "/api/v4/goal"}, std::pair{"PUT", "/api/v4/goal/g1"},
        std::pair{"POST", "/api/v4/notifications"}, std::pair{"GET", "/api/v4/notifications"},
        std::pair{"GET", "/api/v4/notifications/unread-count"}, std::pair{"POST", "/api/v4/notifications/x/read"},
        std::pair{"POST", "/api/v4/notifications/read-all"}, std::pair{"DELETE", "/api/v4/notifications/x"},
        std::pair{"POST", "/api/v4/notifications/clear-dismissed"}}) {
    EXPECT_EQ(Call(method, path, "{}", /*token=*/false).status, 401) << method << " " << path;
  }

  // The profile store for the tools of phase 8; without the model service
  // the model endpoints report says so, and the advertisement feed is off.
  EXPECT_TRUE(rc.profileStore);
  EXPECT_EQ(cap->Find({"V4 LLM API 路由已挂载", "LLM Provider: none (set LLM_API_KEY to enable)"}).size(), 1u);
  EXPECT_EQ(cap->Find({"LLM Provider 未配置，LLM 端点降级（设置 LLM_API_KEY 环境变量启用）"}).size(), 1u);
  EXPECT_EQ(cap->Find({"黄金位广告投喂未启用"}).size(), 1u);

  // The supervisor's notices become tenant-wide notifications.
  ASSERT_TRUE(runner.stores.runtime.supervisor_notifier);
  ASSERT_TRUE(runner.stores.runtime.supervisor_notifier->Send(Context(), "error", "disk almost full"));
  auto listed = Call("GET", "/api/v4/notifications");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.JSON()["data"]["count"], 1);
  EXPECT_EQ(listed.JSON()["data"]["notifications"][0]["actor_user_id"], "supervisor");
  EXPECT_EQ(listed.JSON()["data"]["notifications"][0]["severity"], "error");
}

TEST_F(V4AppsPhaseTest, AFailedGoalsMigrationLeavesNoGoalRoute) {
  Build({"goals"});
  EXPECT_FALSE(rc.goalRepoInstance);
  EXPECT_FALSE(cap->Find({"goals 表 AutoMigrate 失败（目标管理 API 将不可用）"}).empty());
  EXPECT_TRUE(cap->Find({"V4 目标管理 API 路由已挂载"}).empty());
  EXPECT_EQ(Call("GET", "/api/v4/goal/active").status, 404);
  EXPECT_EQ(Call("POST", "/api/v4/goal", R"({"objective":"o"})").status, 404);
  EXPECT_EQ(Call("POST", "/api/v4/notifications", R"({"type":"system","title":"t"})").status, 200);
}

TEST_F(V4AppsPhaseTest, AFailedNotificationsMigrationAnswers503) {
  Build({"notifications"});
  EXPECT_FALSE(rc.notificationService);
  EXPECT_FALSE(cap->Find({"V4 通知系统 API 路由已挂载", "\"service_ready\":false"}).empty());
  for (const auto& [method, path] :
       {std::pair{"POST", "/api/v4/notifications"}, std::pair{"GET", "/api/v4/notifications"},
        std::pair{"GET", "/api/v4/notifications/unread-count"}, std::pair{"POST", "/api/v4/notifications/x/read"},
        std::pair{"POST", "/api/v4/notifications/read-all"}, std::pair{"DELETE", "/api/v4/notifications/x"},
        std::pair{"POST", "/api/v4/notifications/clear-dismissed"}}) {
    auto a = Call(method, path, R"({"type":"system","title":"t"})");
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["code"], 50300) << path;
  }
  EXPECT_EQ(Call("GET", "/api/v4/goal/active").status, 200);
  // The supervisor keeps the log-only notifier.
  EXPECT_FALSE(std::dynamic_pointer_cast<storage::NotificationNotifier>(runner.stores.runtime.supervisor_notifier));
}

// The feed's timing on a fake clock: the first fetch 5 s after the start,
// then one every 6 hours; a cancelled group fetches nothing more.
class AdvertisementFeedTest : public ::testing::Test {
 protected:
  Status Start() {
    return StartAdvertisementFeed(
        tasks,
        [this](const Context&) {
          std::lock_guard lk(mu);
          ++fetches;
          cv.notify_all();
        },
        clock);
  }
  // Waits (bounded) until the fetch count reaches n; the count then.
  int AwaitFetches(int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return fetches >= n; });
    return fetches;
  }
  int Fetches() {
    std::lock_guard lk(mu);
    return fetches;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::condition_variable cv;
  int fetches = 0;
  // Last, so it stops before what its tasks use goes.
  TaskGroup tasks{"ads"};
};

TEST_F(AdvertisementFeedTest, FirstAfterFiveSecondsThenEverySixHours) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(clock->AwaitSleepers(2));
  clock->Advance(std::chrono::seconds(4));
  EXPECT_EQ(Fetches(), 0);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(AwaitFetches(1), 1);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::hours(6) - std::chrono::seconds(5));
  EXPECT_EQ(AwaitFetches(2), 2);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::hours(6));
  EXPECT_EQ(AwaitFetches(3), 3);
  ASSERT_TRUE(tasks.Stop(std::chrono::seconds(5)));
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST_F(AdvertisementFeedTest, ACancelledGroupFetchesNothing) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(clock->AwaitSleepers(2));
  ASSERT_TRUE(tasks.Stop(std::chrono::seconds(5)));
  clock->Advance(std::chrono::hours(12));
  EXPECT_EQ(Fetches(), 0);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST_F(V4AppsPhaseTest, ReconciliationAndSubChannelRoutes) {
  Build();
  ASSERT_TRUE(runner.cronReconciler);
  EXPECT_FALSE(cap->Find({"V4 API 账单对账路由已挂载", "\"cron_started\":true"}).empty());
  EXPECT_EQ(cap->Find({"白标子渠道 CRUD 路由已挂载", "GET/POST/PATCH/DELETE /v4/channels"}).size(), 1u);
  for (const auto& [method, path] :
       {std::pair{"POST", "/api/v4/admin/reconcile"}, std::pair{"GET", "/api/v4/admin/reconciliation"},
        std::pair{"POST", "/api/v4/channels"}, std::pair{"GET", "/api/v4/channels"},
        std::pair{"PATCH", "/api/v4/channels/x"}, std::pair{"DELETE", "/api/v4/channels/x"}}) {
    EXPECT_EQ(Call(method, path, "{}", /*token=*/false).status, 401) << method << " " << path;
  }
  auto listed = Call("GET", "/api/v4/admin/reconciliation?days=400");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.JSON()["data"]["days"], 400);
  auto created = Call("POST", "/api/v4/channels", R"({"name":"east"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Call("GET", "/api/v4/channels").JSON()["data"]["total"], 1);

  // The orderly stop ends the schedule once.
  runner.cleanup();
  ::tovarin::detail::ResetProcessTasksForTesting();
  EXPECT_FALSE(runner.cronReconciler);
  EXPECT_EQ(cap->Find({"CronReconciler 已停止（API 账单对账）"}).size(), 1u);
}

TEST_F(V4AppsPhaseTest, AFailedReconciliationTableMountsNoReconcileRoute) {
  Build({"billing_reconciliation_log"});
  EXPECT_FALSE(runner.cronReconciler);
  EXPECT_EQ(Call("POST", "/api/v4/admin/reconcile").status, 404);
  EXPECT_EQ(Call("GET", "/api/v4/channels").status, 200);
}

}  // namespace
}  // namespace tovarin::app
