// Router phases 4 and 10 in process, on the groups of phase 3: the goal and
// notification routes over the start-up stores, and what a table that could
// not be prepared leaves.
#include <gtest/gtest.h>

#include "app/router_ctx.hpp"
#include "storage/notification_notifier.hpp"
#include "app/runner.hpp"
#include "common/test_util.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {
namespace {

class V4AppsPhaseTest : public ::testing::Test {
 protected:
  // Opens and migrates the database; `spoil` names tables replaced by a
  // view before the stores are built, so their start-up migration fails.
  void Build(std::initializer_list<const char*> spoil = {}) {
    auto opened = storage::NewDB(dir.File("tovarin.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(storage::RunMigrations(Context(), *db));
    for (const char* table : spoil) {
      ASSERT_TRUE(db->Exec(Context(), std::string("DROP TABLE IF EXISTS ") + table, {}));
      ASSERT_TRUE(db->Exec(Context(), std::string("CREATE VIEW ") + table + " AS SELECT 1 AS id", {}));
    }
    runner.cfg = config::Config{};
    runner.logger = logging::NewCaptureLogger(cap);
    runner.db = db;
    runner.wsHub = ws::NewHub(runner.logger);
    const StoreDeps deps{.ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger};
    BuildWorkStores(deps, runner.stores.work);
    BuildRuntimeStores(deps, runner.stores.runtime);
    rc.r = &runner;
    rc.logger = runner.logger;
    rc.db = db;
    rc.cfg = &*runner.cfg;
    rc.wsHub = runner.wsHub;
    rc.stores = &runner.stores;
    rc.engine = std::make_shared<net::Engine>();
    rc.engine->Use(middleware::RequestID);
    rc.authMiddleware = middleware::AuthRequired(jwt);
    runner.routerPhaseTK01(rc);
    runner.routerPhaseV4Apps(rc);
    runner.routerPhaseWorkers(rc);
  }
  void TearDown() override {
    if (db) {
      EXPECT_TRUE(db->Close());
    }
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "{}",
                            bool token = true) {
    net::Header h{{"Content-Type", "application/json"}};
    if (token) {
      h.Set("Authorization",
            "Bearer " + jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token);
    }
    return net::testing::Serve(*rc.engine, {.method = method, .target = target, .header = h, .body = body});
  }

  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("v4apps-phase-test-secret-0123456789");
  LiteRunner runner;
  routerCtx rc;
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

}  // namespace
}  // namespace tovarin::app
