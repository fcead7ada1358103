// Test fixture of the router phases in process: a migrated scratch
// database, the start-up stores, a capturing logger and a routing context
// seeded as buildRouter seeds it. Tests run the phases they need in order
// and send requests with net::testing::Serve.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "net/testing.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app::testing {

class RouterPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TOVARIN_HOME", dir.File("home"));
    env.Set("TOVARIN_HUB_URL", std::nullopt);
    env.Set("TOVARIN_MASTER_KEY", "router-phase-test-master-key");
    env.Set("LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9/");
    env.Set("TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:8");
    env.Set("TOVARIN_MAX_WORKER_TASKS", std::nullopt);
    env.Set("TOVARIN_SCHEDULER_MAX_CONCURRENCY", std::nullopt);
    auto opened = storage::NewDB(dir.File("tovarin.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(storage::RunMigrations(Context(), *db));
    runner.cfg = config::Config{};
    runner.cfg->auth.jwt_secret = "router-phase-test-secret-0123456789abcdef";
    runner.logger = logging::NewCaptureLogger(cap);
    runner.db = db;
    runner.wsHub = ws::NewHub(runner.logger);
  }

  // The start-up stores (without the model service), then the context.
  void BuildStoresAndContext() {
    const StoreDeps deps{
        .ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger, .readiness = &runner.stores.readiness};
    BuildWorkStores(deps, runner.stores.work);
    BuildMemoryStores(deps, runner.stores.memory);
    BuildRuntimeStores(deps, runner.stores.runtime);
    runner.stores.runtime.persona_repo = storage::NewPersonaRepository(db, runner.logger);
    rc.r = &runner;
    rc.logger = runner.logger;
    rc.db = db;
    rc.cfg = &*runner.cfg;
    rc.wsHub = runner.wsHub;
    rc.stores = &runner.stores;
  }

  // Phases 1 to 3: the shared services, the engine with the route table and
  // its page fallback, and the two authenticated groups.
  void RunThroughTK01() {
    BuildStoresAndContext();
    runner.routerPhaseFoundation(rc);
    runner.routerPhaseEngine(rc);
    runner.routerPhaseTK01(rc);
  }

  void TearDown() override {
    // No loop outlives a test.
    if (runner.heartbeat) {
      EXPECT_TRUE(runner.heartbeat->Stop(std::chrono::seconds(5)));
      EXPECT_EQ(runner.heartbeat->Running(), 0u);
    }
    if (db && !db->Closed()) {
      EXPECT_TRUE(db->Close());
    }
  }

  net::testing::Answer Call(const std::string& method, const std::string& target, bool token = true,
                            const std::string& body = "") {
    net::Header h;
    if (token) {
      h.Set("Authorization",
            "Bearer " + rc.jwt->GenerateTokenPairForAccount("u1", "default", "user", "acct-1").value().access_token);
    }
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return net::testing::Serve(*rc.engine, {.method = method, .target = target, .header = h, .body = body});
  }

  ScopedEnv env;
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  LiteRunner runner;
  routerCtx rc;
};

// What an unmatched "/api/" path answers: the page fallback's JSON error when
// the web application is built in; without it the API runs alone and the
// engine's plain 404 answers.
inline std::string UnmatchedAPIBody() {
  return TOVARIN_WEB_BUILT ? R"({"code":404,"message":"not found"})" : "404 page not found";
}

}  // namespace tovarin::app::testing
