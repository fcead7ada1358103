// Router phase 1: the positive-integer reading of the two start-up limits,
// the shared services it leaves (the conversation handler as phase 2
// mounts it), and a start-up that goes on without a cloud client.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/router_phase_fixture.hpp"
#include "app/router_phases.hpp"
#include "chat/handler/prompt_blocks.hpp"
#include "common/task_group.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/secrets/secrets.hpp"

namespace tovarin::app {
namespace {

TEST(AtoiEnvPositive, AcceptsOnlyAPlainPositiveDecimal) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"abc", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4x", std::nullopt},
      {"+-4", std::nullopt},
      {"4", 4},
      {"+4", 4},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("TOVARIN_TEST_LIMIT", c.value);
    EXPECT_EQ(atoiEnvPositive("TOVARIN_TEST_LIMIT"), c.want);
  }
}

class FoundationPhaseTest : public testing::RouterPhaseTest {
 protected:
  void TearDown() override {
    chat::handler::SetMaxGlobalWorkerTasks(chat::handler::kDefaultMaxGlobalWorkerTasks);
    RouterPhaseTest::TearDown();
  }
};

TEST_F(FoundationPhaseTest, TheLimitsTakeOnlyPositiveNumbersAndSayWhenTheyDo) {
  BuildStoresAndContext();
  struct Case {
    std::optional<std::string> value;
    int64_t want;  // 0: the default stays
  };
  const Case cases[] = {{std::nullopt, 0}, {"", 0}, {"0", 0}, {"-2", 0}, {"abc", 0},
                        {" 4", 0},         {"4 ", 0}, {"4", 4}, {"+4", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    cap->Clear();
    chat::handler::SetMaxGlobalWorkerTasks(chat::handler::kDefaultMaxGlobalWorkerTasks);
    env.Set("TOVARIN_MAX_WORKER_TASKS", c.value);
    env.Set("TOVARIN_SCHEDULER_MAX_CONCURRENCY", c.value);
    routerCtx fresh = rc;
    runner.routerPhaseFoundation(fresh);
    EXPECT_EQ(chat::handler::MaxGlobalWorkerTasks(), c.want ? c.want : 3);
    EXPECT_EQ(fresh.schedulerMaxConcurrency, c.want);
    const auto lines = cap->Find({"TP78-A2: 后台池容量已按环境变量注入"});
    if (c.want) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"max_worker_tasks\":4"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(FoundationPhaseTest, BuildsTheSharedServicesOnTheStartUpStores) {
  env.Set("DASHSCOPE_API_KEY", "ds-key");
  BuildStoresAndContext();
  runner.routerPhaseFoundation(rc);
  EXPECT_EQ(rc.heartbeat, runner.heartbeat);
  EXPECT_TRUE(rc.heartbeat && !rc.heartbeat->Stopped());
  EXPECT_TRUE(rc.memManager && rc.memRetriever);
  EXPECT_EQ(rc.llmKeys.dashscope_api_key, "ds-key");
  // The default hub address parses: client and store, the store as owner.
  ASSERT_TRUE(rc.cloud.hub_client && rc.cloud.local_store);
  EXPECT_EQ(rc.cloud.hub_client->OwnerStore(), rc.cloud.local_store);
  // The self-evolution stack, its counters restored and its loop started.
  EXPECT_TRUE(rc.evoLLM && rc.lessonEngine && rc.gate && rc.evoEngine && rc.turnReviewer);
  EXPECT_TRUE(cap->Contains("P0 持久化: evolution_meta 已 Load（last_evolution 跨重启保留）"));
  EXPECT_TRUE(cap->Contains("evolution engine 启动中"));
  EXPECT_FALSE(cap->Contains("evolution engine 启动失败"));
  // Error healing: the ambient loop runs in the long-lived group, and a
  // recurring logic error stops at the dependency check (no worktree
  // manager, no gate), so nothing is written and no model is asked.
  ASSERT_TRUE(rc.errorDetector && rc.metaPlanner && rc.healingRunner && rc.ambientProcessor && rc.watchdog);
  EXPECT_TRUE(cap->Contains("ambient processor 启动中"));
  EXPECT_FALSE(cap->Contains("ambient 启动失败"));
  const auto loops = rc.heartbeat->RunningNames();
  EXPECT_NE(std::find(loops.begin(), loops.end(), "ambient-processor"), loops.end());
  evolution::FixPlan plan{.task_id = "t",
                          .error_record = std::make_shared<evolution::ErrorRecord>(
                              evolution::ErrorRecord{.id = "t", .error_type = "KeyError", .count = 3})};
  auto healed = rc.healingRunner->Run(Context(), &plan);
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->steps.back().name, "deps_check");
  EXPECT_EQ(rc.watchdog->Thresholds().error_rate, 0.05);
  // The curator scans in the long-lived group, held by the runner for the
  // ordered stop; the evolution endpoints get every collaborator.
  ASSERT_TRUE(rc.curator && rc.evolutionHandler);
  EXPECT_EQ(runner.curator, rc.curator);
  EXPECT_TRUE(cap->Contains("curator 启动中"));
  EXPECT_FALSE(cap->Contains("curator 启动失败"));
  EXPECT_EQ(cap->Find({"curator started", "6h0m0s"}).size(), 1u);
  EXPECT_FALSE(cap->Contains("scans will be no-ops"));
  EXPECT_NE(std::find(loops.begin(), loops.end(), "skill-curator"), loops.end());
  // The conversation tables are completed once, without a warning.
  ASSERT_TRUE(rc.conversationHandler);
  EXPECT_FALSE(cap->Contains("conversation auto-migrate failed"));
  auto fts = db->QueryRow(Context(), "SELECT name FROM sqlite_master WHERE name = 'conversations_fts'");
  ASSERT_TRUE(fts);
  EXPECT_TRUE(fts->has_value());

  // Phase 2 mounts the conversation routes over that handler, behind the token.
  runner.routerPhaseEngine(rc);
  auto created = Call("POST", "/api/v1/chat/conversations", true, R"({"title":"first"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.JSON()["data"]["id"];
  auto listed = Call("GET", "/api/v1/chat/conversations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;
  EXPECT_EQ(Call("GET", "/api/v1/chat/conversations/" + id).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/chat/conversations", false).status, 401);
}

// The whole assembly with an address that does not parse: no cloud client,
// a warning with the hint, and every phase still runs; the orderly stop
// then leaves no loop running.
TEST_F(FoundationPhaseTest, AnUnparsableHubAddressLetsStartUpGoOnWithoutAClient) {
  env.Set("TOVARIN_HUB_URL", "http://bad host");
  auto engine = runner.buildRouter();
  ASSERT_TRUE(engine) << engine.error().message();
  const auto warned = cap->Find({"HubClient 初始化失败", "invalid TOVARIN_HUB_URL", "请设置 TOVARIN_HUB_URL 环境变量"});
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_FALSE(cap->Contains("Hub 代理路由已挂载"));

  // The signing secret is resolved once per process: ask for the one in force.
  const auto secret = secrets::resolveJWTSecretWithSource(runner.cfg->auth.jwt_secret).secret;
  const std::string token =
      auth::NewJWTService(secret)->GenerateTokenPairForAccount("u1", "default", "user", "")->access_token;
  auto list = net::testing::Get(**engine, "/api/v1/persona/list", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(list.status, 200) << list.body;
  auto search = net::testing::Get(**engine, "/api/v1/search", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(search.status, 404);
  EXPECT_EQ(search.body, testing::UnmatchedAPIBody());

  runner.cleanup();
  EXPECT_EQ(runner.heartbeat->Running(), 0u);
  EXPECT_EQ(ProcessTasks().Running(), 0u);
  EXPECT_TRUE(db->Closed());
  ::tovarin::detail::ResetProcessTasksForTesting();
}

TEST_F(FoundationPhaseTest, TheWhiteLabelLoopsStartOnlyWithACredential) {
  fixtures::FakeService hub;
  hub.On("POST", "/api/v1/instance/channel-sync", fixtures::JsonReply(200, Json{{"synced", 0}}));
  hub.On("GET", "/api/v1/instance/version/check", fixtures::JsonReply(200, Json{{"found", false}}));
  env.Set("TOVARIN_HUB_URL", hub.URL());
  BuildStoresAndContext();
  runner.routerPhaseFoundation(rc);
  EXPECT_EQ(cap->Find({"未配置白标凭证，机器通道不工作（自营/未发凭证实例的正常状态）"}).size(), 1u);
  ASSERT_TRUE(runner.heartbeat->Stop(std::chrono::seconds(5)));

  // With a credential both loops run on the heartbeat group, the push
  // reading the channels table.
  dir.Write("home/wl_credential.json", R"({"credential_id": "c1", "key": "k1"})");
  runner.heartbeat.reset();
  runner.routerPhaseFoundation(rc);
  ASSERT_TRUE(hub.WaitHits("POST", "/api/v1/instance/channel-sync", 1));
  ASSERT_TRUE(hub.WaitHits("GET", "/api/v1/instance/version/check", 1));
  EXPECT_EQ(hub.Last("POST", "/api/v1/instance/channel-sync")->body, R"({"channels":[]})");
  EXPECT_EQ(cap->Find({"白标机器通道已启动", "c1"}).size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
