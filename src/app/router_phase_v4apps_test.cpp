// Router phases 4 and 10 in process, on the groups of phase 3: the goal and
// notification routes over the start-up stores, and what a table that could
// not be prepared leaves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/router_phase_fixture.hpp"
#include "app/router_phases.hpp"
#include "fixtures/fake_service.hpp"
#include "storage/notification_notifier.hpp"

namespace tovarin::app {
namespace {

// Each test calls Build once and then looks at three things: the services left in rc and runner,
// the log lines captured in cap, and the answers of the mounted routes through Call. Build returns
// void because the ASSERT macros need it, and it must run before Call, since phase 4 mounts most
// of the routes under test.
class V4AppsPhaseTest : public testing::RouterPhaseTest {
 protected:
  // `spoil` names tables replaced by a view before the stores are built,
  // so their start-up migration fails. Then phases 1 to 4 and 10.
  void Build(std::initializer_list<const char*> spoil = {}) {
    // The DROP comes first because a view cannot take the name of an existing table; IF EXISTS
    // covers a table not created yet. Build({"goals"}) leaves a view goals with the single column
    // id. The names are pasted into the SQL, so pass only literals.
    for (const char* table : spoil) {
      ASSERT_TRUE(db->Exec(Context(), std::string("DROP TABLE IF EXISTS ") + table, {}));
      ASSERT_TRUE(db->Exec(Context(), std::string("CREATE VIEW ") + table + " AS SELECT 1 AS id", {}));
    }
    // The feed tasks' clock: no fetch reaches the cloud during a test.
    rc.phaseClock = std::make_shared<FakeClock>();
    // Phase 4 returns at once without rc.v4Auth and rc.stores, so the earlier phases have to run
    // first. Phase 10 follows phase 4 because it reads rc.notificationService when it chooses the
    // supervisor's notifier.
    RunThroughTK01();
    runner.routerPhaseV4Apps(rc);
    runner.routerPhaseWorkers(rc);
  }
  // This hides the base Call, whose third parameter is the bool token. Without it a literal body
  // in third place would convert silently to true and the body would be lost.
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
    // The ids g1 and x name nothing stored; the 401 has to come before any lookup, so they do not
    // matter.
    EXPECT_EQ(Call(method, path, "{}", /*token=*/false).status, 401) << method << " " << path;
  }

  // The profile store for the tools of phase 8; without the model service
  // the model endpoints report says so; the advertisement feed runs over the
  // hub client, the local store and the card service.
  EXPECT_TRUE(rc.profileStore);
  EXPECT_EQ(cap->Find({"V4 LLM API 路由已挂载", "LLM Provider: none (set LLM_API_KEY to enable)"}).size(), 1u);
  EXPECT_EQ(cap->Find({"LLM Provider 未配置，LLM 端点降级（设置 LLM_API_KEY 环境变量启用）"}).size(), 1u);
  EXPECT_EQ(cap->Find({"黄金位广告投喂已挂载（每 6 小时，首次延迟 5s，Hub 云端下发）"}).size(), 1u);

  // The supervisor's notices become tenant-wide notifications.
  ASSERT_TRUE(runner.stores.runtime.supervisor_notifier);
  // Phase 10 has put a notifier over rc.notificationService in place of the start-up one, with
  // tenant "default" and actor "supervisor". The first text argument comes back below as the
  // severity.
  ASSERT_TRUE(runner.stores.runtime.supervisor_notifier->Send(Context(), "error", "disk almost full"));
  auto listed = Call("GET", "/api/v4/notifications");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Exactly one row also shows that the POST refused for its missing token stored nothing.
  ASSERT_EQ(listed.JSON()["data"]["count"], 1);
  EXPECT_EQ(listed.JSON()["data"]["notifications"][0]["actor_user_id"], "supervisor");
  EXPECT_EQ(listed.JSON()["data"]["notifications"][0]["severity"], "error");
}

// With an empty goals store phase 4 skips the whole goal block, so the paths are unknown (404)
// instead of unavailable (503). Notifications have a table of their own and keep working.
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
    // The same body is accepted with 200 when the service exists, so the 503 here comes from the
    // missing service and not from validation.
    auto a = Call(method, path, R"({"type":"system","title":"t"})");
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["code"], 50300) << path;
  }
  EXPECT_EQ(Call("GET", "/api/v4/goal/active").status, 200);
  // The supervisor keeps the log-only notifier.
  EXPECT_FALSE(std::dynamic_pointer_cast<storage::NotificationNotifier>(runner.stores.runtime.supervisor_notifier));
}

TEST_F(V4AppsPhaseTest, ShareThemeContentCardsAndPersonaFilesAreMounted) {
  Build();
  ASSERT_TRUE(rc.shareHandler);
  ASSERT_TRUE(rc.contentCardService);
  EXPECT_FALSE(cap->Find({"V4 分享 + 定时任务 API 路由已挂载", "/v4/share/*, /v4/scheduler/*"}).empty());
  EXPECT_FALSE(cap->Find({"主题换肤 API 路由已挂载", "POST /api/v1/theme/apply"}).empty());
  EXPECT_FALSE(cap->Find({"V4 内容黄金位 API 路由已挂载", "\"service_ready\":true"}).empty());
  EXPECT_FALSE(cap->Find({"Persona API 路由已挂载", "GET/PUT/DELETE /persona/:agent_id/*path"}).empty());

  // The seed ran: five built-in cards listed, none in the feed (bare JSON).
  auto listed = Call("GET", "/api/v4/content-cards");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.JSON()["total"], 5);
  // Compared as raw text, so key order counts and a "data" envelope would fail. The share feed
  // below is compared as parsed JSON, where formatting does not count.
  EXPECT_EQ(Call("GET", "/api/v4/content-cards/feed").body, R"({"items":[],"total":0})");

  auto feed = Call("GET", "/api/v4/share/feed-tasks");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.JSON()["data"], Json::parse(R"({"tasks":[],"total":0})"));

  auto theme = Call("POST", "/api/v1/theme/apply", R"({"primary":"#123456","name":"n"})");
  ASSERT_EQ(theme.status, 200) << theme.body;
  EXPECT_EQ(theme.JSON()["data"]["tenant"], "default");

  // Persona files beside the phase's own list and preview.
  ASSERT_EQ(Call("PUT", "/api/v1/persona/default/SOUL.md", R"({"content":"灵魂"})").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/persona/default/SOUL.md").JSON()["data"]["Content"], "灵魂");
  EXPECT_EQ(Call("GET", "/api/v1/persona/default").JSON()["data"]["total"], 1);
  EXPECT_EQ(Call("GET", "/api/v1/persona/list").JSON()["data"]["items"][0]["name"], "default");
  // The preview puts the file name in brackets on its own line, then the content, then an empty
  // line.
  EXPECT_EQ(Call("GET", "/api/v1/persona/preview").JSON()["data"]["preview"], "[SOUL.md]\n灵魂\n\n");

  for (const auto& [method, path] :
       {std::pair{"GET", "/api/v4/content-cards"}, std::pair{"GET", "/api/v4/content-cards/feed"},
        std::pair{"POST", "/api/v4/content-cards/x/dismiss"}, std::pair{"GET", "/api/v4/share/feed-tasks"},
        std::pair{"POST", "/api/v1/theme/apply"}, std::pair{"GET", "/api/v1/persona/default"},
        std::pair{"PUT", "/api/v1/persona/default/SOUL.md"}, std::pair{"DELETE", "/api/v1/persona/default/a"}}) {
    EXPECT_EQ(Call(method, path, "{}", /*token=*/false).status, 401) << method << " " << path;
  }
}

// Phase 8 hands phase 4's share handler to the share tool.
TEST_F(V4AppsPhaseTest, TheShareToolAsksTheCloudThroughThePhaseHandler) {
  Build();
  // Build leaves phase 8 out, so it runs here, after phase 4 has set rc.shareHandler.
  runner.routerPhaseMCPTools(rc);
  ASSERT_TRUE(rc.tools.chat_registry);
  fixtures::FakeService hub;
  hub.On("POST", "/api/v1/share/factory", fixtures::JsonReply(200, Json{{"title", "t"}, {"body", "b"}}));
  // Set only after the phases have run, so the hit counted below also shows that the address is
  // read at the call and not at wiring time.
  env.Set("TOVARIN_HUB_URL", hub.URL());
  auto out = rc.tools.chat_registry->CallTool(Context(), "share_create", SortedJson{{"content", "c"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)["cards"][0]["platform"], "pengyouquan");
  EXPECT_EQ((*out)["cards"][0]["body"], "b");
  EXPECT_EQ(hub.Hits("POST", "/api/v1/share/factory"), 1);
}

// The card routes are mounted in every case and answer 503 over a null service. The advertisement
// feed needs that service too, so phase 4 takes its disabled branch.
TEST_F(V4AppsPhaseTest, WithoutTheCardTableTheCardRoutesAnswer503) {
  Build({"content_cards"});
  EXPECT_FALSE(rc.contentCardService);
  EXPECT_FALSE(cap->Find({"V4 内容黄金位 API 路由已挂载", "\"service_ready\":false"}).empty());
  auto a = Call("GET", "/api/v4/content-cards/feed");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["message"], "content card service not initialized");
  EXPECT_EQ(cap->Find({"黄金位广告投喂未启用（hubClient/localStore/contentCardService 存在 nil，降级模式）"}).size(), 1u);
}

// The feed's timing on a fake clock: the first fetch 5 s after the start,
// then one every 6 hours; a cancelled group fetches nothing more.
class AdvertisementFeedTest : public ::testing::Test {
 protected:
  Status Start() {
    return StartAdvertisementFeed(
        tasks,
        [this](const Context&) {
          // The fetch runs on the group's tasks while the test thread reads the count, hence the
          // lock.
          std::lock_guard lk(mu);
          ++fetches;
          cv.notify_all();
        },
        clock);
  }
  // Waits (bounded) until the fetch count reaches n; the count then.
  int AwaitFetches(int n) {
    std::unique_lock lk(mu);
    // A timeout is not reported as such: the caller gets the smaller count and its EXPECT_EQ
    // fails.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return fetches >= n; });
    return fetches;
  }
  // Reads without waiting, for checks that nothing has been fetched.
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
  // Both tasks, the 5 s one and the 6-hour loop, must be asleep before the clock moves, so that
  // both delays count from time zero.
  ASSERT_TRUE(clock->AwaitSleepers(2));
  clock->Advance(std::chrono::seconds(4));
  EXPECT_EQ(Fetches(), 0);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(AwaitFetches(1), 1);
  // The first-fetch task has ended, so only the loop still sleeps.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // 4 s + 1 s have passed, so 6 h - 5 s brings the clock to exactly 6 h, where the loop's first
  // sleep ends.
  clock->Advance(std::chrono::hours(6) - std::chrono::seconds(5));
  EXPECT_EQ(AwaitFetches(2), 2);
  // The count rises before the loop sleeps again; waiting here makes its next sleep start at 6 h
  // and end at 12 h.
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
  // Twelve hours would cover the first delay and two intervals, but the stop has already ended
  // both sleeps as cancelled, so neither task reaches its fetch.
  clock->Advance(std::chrono::hours(12));
  EXPECT_EQ(Fetches(), 0);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST_F(V4AppsPhaseTest, ReconciliationAndSubChannelRoutes) {
  Build();
  // The runner keeps the cron reconciler only when its Start succeeded.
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
  // The requested 400 days come back unchanged, with no upper cap applied.
  EXPECT_EQ(listed.JSON()["data"]["days"], 400);
  auto created = Call("POST", "/api/v4/channels", R"({"name":"east"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Only the channel just created counts; the POST without a token added none.
  EXPECT_EQ(Call("GET", "/api/v4/channels").JSON()["data"]["total"], 1);

  // The orderly stop ends the schedule once.
  runner.cleanup();
  ::tovarin::detail::ResetProcessTasksForTesting();
  // The cleanup must also drop the runner's pointer, and the single stop line shows that the
  // schedule was not stopped twice.
  EXPECT_FALSE(runner.cronReconciler);
  EXPECT_EQ(cap->Find({"CronReconciler 已停止（API 账单对账）"}).size(), 1u);
}

// Without its table neither the schedule nor the two routes are set up, so the path is unknown
// (404), while the sub-channels do not depend on it.
TEST_F(V4AppsPhaseTest, AFailedReconciliationTableMountsNoReconcileRoute) {
  Build({"billing_reconciliation_log"});
  EXPECT_FALSE(runner.cronReconciler);
  EXPECT_EQ(Call("POST", "/api/v4/admin/reconcile").status, 404);
  EXPECT_EQ(Call("GET", "/api/v4/channels").status, 200);
}

}  // namespace
}  // namespace tovarin::app
