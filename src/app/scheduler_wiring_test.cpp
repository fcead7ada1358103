// Phase 4's scheduler start-up in process: stored tasks come back, an
// expired one-shot task waits for phase 12's callback and then runs through
// the chat service's task entry, and the routes answer behind the token.
#include "app/scheduler_wiring.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "common/test_util.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {
namespace {

// Stands in for the chat turn: it records each request and gives a fixed answer, so the test can
// count the runs and recognise the answer in the history.
class AnsweringOrchestrator final : public chat::ChatOrchestrator {
 public:
  std::vector<chat::ProcessRequest> seen;
  Result<chat::ProcessResult> ProcessMessage(const Context&, const chat::ProcessRequest& req) override {
    seen.push_back(req);
    return chat::ProcessResult{.content = "已提醒喝水", .route = "llm"};
  }
};

// Polls a condition that another thread brings about and gives up after 10 seconds. The predicate
// is tried before the clock is looked at, so one that already holds succeeds at once.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SchedulerWiringTest, ExpiredOneShotsRunThroughTheChatTaskEntryOnceTheCallbackIsInstalled) {
  testutil::TempDir dir;
  auto opened = storage::NewDB(dir.File("tovarin.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  storage::DBPtr db = *opened;
  ASSERT_TRUE(storage::RunMigrations(Context(), *db));
  auto cap = std::make_shared<logging::LogCapture>();
  auto jwt = auth::NewJWTService("scheduler-wiring-test-secret-0123456789");
  {
    // The inner block ends the engine, the handlers and the runner before the database is closed
    // below. The runner is declared before rc because rc points into it and must be destroyed
    // first.
    LiteRunner runner;
    runner.cfg = config::Config{};
    runner.logger = logging::NewCaptureLogger(cap);
    runner.db = db;
    const StoreDeps deps{
        .ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger, .readiness = &runner.stores.readiness};
    BuildRuntimeStores(deps, runner.stores.runtime);
    // A one-shot task whose time passed while the program was down.
    const std::string id = "lite-default-" + NewUUID();
    // Both time fields name the same past moment: 1577836800 is 2020-01-01 00:00 UTC, and 8 hours
    // (28800 seconds) more give 1577865600.
    storage::scheduler::SchedulerTask row{.id = id, .description = "每天提醒我喝水", .cron_expr = "AT:2020-01-01T08:00:00Z",
                                          .schedule_type = "once", .next_run_at = Time::FromUnix(1577865600),
                                          .status = "active"};
    ASSERT_TRUE(runner.stores.runtime.scheduler_tasks->Create(Context(), &row));

    routerCtx rc;
    rc.r = &runner;
    rc.logger = runner.logger;
    rc.db = db;
    rc.stores = &runner.stores;
    rc.engine = std::make_shared<net::Engine>();
    rc.engine->Use(middleware::RequestID);
    rc.authMiddleware = middleware::AuthRequired(jwt);
    // The wiring runs while no execution callback is set, so the catch-up can find the expired
    // task but cannot run it yet.
    WireScheduler(rc);
    ASSERT_TRUE(rc.liteEngine);
    EXPECT_FALSE(cap->Find({"scheduler: catch-up expired once task", id}).empty());

    const std::string token = jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
    // The request passes through the mounted engine with a signed token, so the route and the
    // token check are exercised together.
    auto list = [&] {
      return net::testing::Serve(*rc.engine, {.method = "GET",
                                              .target = "/api/v4/scheduler/list",
                                              .header = {{"Authorization", "Bearer " + token}}});
    };
    auto before = list();
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(before.JSON()["data"]["tasks"][0]["status"], "active");  // held, not skipped
    auto& history = runner.stores.runtime.scheduler_history;
    // No history record yet shows that the task did not run during the load.
    EXPECT_TRUE(history->ListBySchedule(Context(), id, 10)->empty());

    auto orch = std::make_shared<AnsweringOrchestrator>();
    // Installing the callback releases the held task. The handler is built over the scripted
    // orchestrator, so the answer comes from there and no model is needed.
    rc.liteEngine->SetExecuteCallback(
        SchedulerExecuteCallback(chat::handler::NewChatLiteHandler(nullptr, orch, "scripted-model", {})));
    // The run happens outside this thread, so the test waits for its record before reading it with
    // front(), which needs a list that is not empty.
    ASSERT_TRUE(Eventually([&] { return history->ListBySchedule(Context(), id, 10)->size() == 1; }));
    auto run = history->ListBySchedule(Context(), id, 10)->front();
    EXPECT_EQ(run.status, "success");
    EXPECT_EQ(run.result, "已提醒喝水");
    // Exactly one request shows that the held task was not run twice.
    ASSERT_EQ(orch->seen.size(), 1u);
    // The task's status is waited for separately, since the test does not assume that it is stored
    // together with the history record.
    ASSERT_TRUE(Eventually([&] { return list().JSON()["data"]["tasks"][0]["status"] == "completed"; }));
  }
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace tovarin::app
