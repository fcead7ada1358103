// Router phases 6, 7 and 12 in process: the routes they mount with their
// chains, the chat group's rate limit, and what they do without a database
// or a model router.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat_wiring.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/time.hpp"
#include "foundation/tenant/tenant.hpp"
#include "knowledge/engine.hpp"
#include "llm/handler/net_watcher.hpp"
#include "net/testing.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {
namespace {

// The signing secret is resolved once per process: every in-process phase
// test of this program uses the engine phase test's.
constexpr const char* kSecret = "engine-phase-test-secret-0123456789abcdef";

class ChatPhasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TOVARIN_MASTER_KEY", "chat-phase-master-key");
    env.Set("LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9/");
    env.Set("TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:8");
    env.Set("TOVARIN_HUB_URL", "http://127.0.0.1:9");
    env.Set("TOVARIN_DEV_TOOLS_EXECUTE", std::nullopt);
    env.Set("OPENAI_API_KEY", "sk-phase-test");
    auto opened = storage::NewDB(dir.File("tovarin.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(storage::RunMigrations(Context(), *db));
    runner.cfg = config::Config{};
    runner.cfg->auth.jwt_secret = kSecret;
    runner.cfg->database.driver = "sqlite";
    runner.logger = logging::NewCaptureLogger(cap);
    runner.db = db;
    runner.wsHub = ws::NewHub(runner.logger);
    BuildModelStores({.ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger}, runner.stores.models);
    rc.r = &runner;
    rc.logger = runner.logger;
    rc.db = db;
    rc.cfg = &*runner.cfg;
    rc.wsHub = runner.wsHub;
    rc.stores = &runner.stores;
    rc.phaseClock = clock;
  }
  void TearDown() override {
    if (rc.heartbeat) {
      rc.heartbeat->Cancel();
      EXPECT_TRUE(rc.heartbeat->Stop(std::chrono::seconds(5)));
    }
    if (runner.stores.models.llm) runner.stores.models.llm->Close();
    if (db) {
      EXPECT_TRUE(db->Close());
    }
  }

  // Phases 1, 2, 6, 7, 8 and 12, as buildRouter runs them.
  void RunPhases() {
    runner.routerPhaseFoundation(rc);
    runner.routerPhaseEngine(rc);
    ASSERT_TRUE(rc.engine);
    runner.routerPhaseKnowledge(rc);
    runner.routerPhaseChat(rc);
    runner.routerPhaseMCPTools(rc);
    runner.routerPhaseChatLLM(rc);
  }

  static net::Header Bearer() {
    net::Header h;
    h.Set("Authorization", "Bearer " + auth::NewJWTService(kSecret)
                                           ->GenerateTokenPairForAccount("u1", "default", "user", "acct-1")
                                           ->access_token);
    h.Set("Content-Type", "application/json");
    return h;
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, bool token,
                            const std::string& body = "", const std::string& ip = "127.0.0.1") {
    return net::testing::Serve(*rc.engine, {.method = method,
                                            .target = target,
                                            .header = token ? Bearer() : net::Header{},
                                            .body = body,
                                            .remote_ip = ip});
  }

  ScopedEnv env;
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LiteRunner runner;
  routerCtx rc;
};

TEST_F(ChatPhasesTest, TheRoutesOfThePhasesAndTheirChains) {
  RunPhases();
  struct Case {
    std::string method, target;
    bool token;
    std::string body;
    int status;
  };
  const Case cases[] = {
      // The chat group: rate limit, then the access token.
      {"POST", "/api/v1/chat", false, "{}", 401},
      {"POST", "/api/v1/chat", true, "{", 400},
      {"POST", "/api/v1/chat/turns/no-such-turn/stop", false, "", 401},
      {"GET", "/api/v1/chat/trajectory?session_id=s1", true, "", 200},
      {"GET", "/api/v1/chat/conversations/c1/activities", true, "", 200},
      {"GET", "/api/v1/chat/conversations/c1/tasks", true, "", 200},
      {"GET", "/api/v1/chat/approval/pending", false, "", 401},
      {"GET", "/api/v1/chat/approval/pending", true, "", 200},
      {"DELETE", "/api/v1/chat/approval/session?session_id=s1", true, "", 200},
      // The pricing tier needs no token; the developer route is off.
      {"GET", "/hub/api/v1/billing/peak-window", false, "", 200},
      {"POST", "/api/v4/tools/execute", true, "{}", 404},
      // Phase 6's skills: the list is public, the rest needs the token.
      {"GET", "/api/v1/skills", false, "", 200},
      {"POST", "/api/v1/skills", false, R"({"name":"s"})", 401},
      {"POST", "/api/v1/skills", true, R"({"name":"s"})", 201},
      {"GET", "/api/v1/skills/none/export", true, "", 404},
      // Uploads, the sandbox manager and the artifacts: the access token only.
      {"POST", "/api/v1/files/upload", false, "", 401},
      {"POST", "/api/v1/files/upload", true, "{}", 413},
      {"GET", "/api/v1/files/no-such-file", true, "", 404},
      {"GET", "/api/v1/sandbox/config", false, "", 401},
      {"GET", "/api/v1/sandbox/config", true, "", 200},
      {"GET", "/api/v1/sandbox/tree?path=../x", true, "", 400},
      {"GET", "/api/v1/chat/conversations/c1/artifacts", false, "", 401},
      {"GET", "/api/v1/chat/conversations/c1/artifacts", true, "", 200},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
  }
  // The bare tier object.
  auto peak = Json::parse(Call("GET", "/hub/api/v1/billing/peak-window", false).body);
  ASSERT_TRUE(peak.is_object());
  EXPECT_EQ(peak.size(), 2u) << peak.dump();
  EXPECT_TRUE(peak.contains("server_ts") && peak.contains("tier")) << peak.dump();

  // What phase 6 left for the later ones.
  ASSERT_TRUE(rc.modelRouter && rc.bgResolver && rc.toolSel && rc.fileStore);
  EXPECT_TRUE(rc.modelRouter->Lookup("tovarin-flash"));
  EXPECT_EQ(rc.chatModelFn(Context()), "tovarin-flash");
  EXPECT_EQ(rc.fastModelFn(Context()), "tovarin-fast");
  EXPECT_EQ(cap->Find({"E2: 执行前高危动作确认已构造", "\"async_store_wired\":true"}).size(), 1u);
  EXPECT_EQ(cap->Find({"E2E 工具测试 API 未挂载"}).size(), 1u);
  EXPECT_EQ(cap->Find({"文件上传 API 路由已挂载"}).size(), 1u);
  EXPECT_EQ(cap->Find({"Sandbox 管理 API 路由已挂载"}).size(), 1u);
}

// Of 31 requests at once, the 31st is refused, for one account's token and
// for anonymous callers of one address alike; an account's bucket is its
// own.
// Phase 8 checks the registry's default model once and starts the network
// watcher, both in the heartbeat group: stopping it ends both.
TEST_F(ChatPhasesTest, TheDefaultModelCheckAndTheNetworkWatcherStartWithTheTools) {
  llm::handler::testing::ResetNetWatcherStarted();
  RunPhases();
  ASSERT_TRUE(rc.heartbeat);
  rc.heartbeat->Cancel();
  ASSERT_TRUE(rc.heartbeat->Stop(std::chrono::seconds(30)));
  EXPECT_EQ(cap->Find({"R11-FIX-14: 网络状态探测器已启动"}).size(), 1u);
  EXPECT_EQ(cap->Find({"R11-FIX-14: 网络状态探测器已停止"}).size(), 1u);
  // Passed, failed or cut short by the stop: the check of "tovarin-flash" ran.
  EXPECT_FALSE(cap->Find({"默认模型探活", "tovarin-flash"}).empty()) << ::testing::PrintToString(cap->Lines());
  llm::handler::testing::ResetNetWatcherStarted();
}

TEST_F(ChatPhasesTest, TheChatGroupAdmitsThirtyAtOnceByAccountOrAddress) {
  RunPhases();
  for (int i = 1; i <= 30; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/chat", false, "{}", "10.0.0.7").status, 401) << i;
  }
  EXPECT_EQ(Call("POST", "/api/v1/chat", false, "{}", "10.0.0.7").status, 429);
  // The same address with a token draws on the account's bucket.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/chat", true, "{", "10.0.0.7").status, 400) << i;
  }
  auto refused = Call("POST", "/api/v1/chat", true, "{", "10.0.0.8");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Json::parse(refused.body)["code"], 42900) << refused.body;
  // A second later the buckets have refilled.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("POST", "/api/v1/chat", true, "{", "10.0.0.8").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/chat", false, "{}", "10.0.0.7").status, 401);
}

TEST_F(ChatPhasesTest, WithoutADatabaseOrARouterThePhasesStillComplete) {
  rc.db = nullptr;
  auto llm = runner.stores.models.llm;
  runner.stores.models.llm = nullptr;
  RunPhases();
  runner.stores.models.llm = llm;
  ASSERT_TRUE(rc.chatHandler);
  EXPECT_FALSE(rc.approvalRepo);
  EXPECT_EQ(cap->Find({"E2: 执行前高危动作确认已构造", "\"async_store_wired\":false"}).size(), 1u);
  EXPECT_EQ(cap->Find({"SafetyFilter 已注入 ChatLiteHandler", "\"llm_classify_enabled\":false"}).size(), 1u);
  EXPECT_EQ(cap->Find({"TitleGenerator/DB 降级（无 LLM Router）"}).size(), 1u);
  EXPECT_EQ(cap->Find({"P2A-7: LLM Router 为 nil"}).size(), 1u);
  EXPECT_FALSE(rc.llmNodeExec);
  EXPECT_FALSE(rc.subagentNodeExec);
  EXPECT_TRUE(cap->Find({"TP-PROVIDER-ROUTER"}).empty());
  // Every route is still mounted.
  EXPECT_EQ(Call("GET", "/api/v1/chat/approval/pending", true).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/chat/approval", false, "{}").status, 401);
  EXPECT_EQ(Call("GET", "/hub/api/v1/billing/peak-window", false).status, 200);
}

TEST_F(ChatPhasesTest, TheKnowledgeEngineEmbedsWithThePhasesEmbeddingClient) {
  BuildMemoryStores({.ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger}, runner.stores.memory);
  RunPhases();
  ASSERT_TRUE(rc.ragEngine);
  ASSERT_TRUE(rc.embClientForTool);
  EXPECT_EQ(rc.ragEngine->config().chunk_size, 500);
  EXPECT_EQ(rc.ragEngine->config().chunk_overlap, 100);
  // The embedding model here has no key: the document is refused whole
  // rather than stored without the vectors its searches would expect.
  const Context ctx = tenant::WithTenant(Context(), "default");
  auto added = rc.ragEngine->AddDocument(ctx, "default", "Notes", "The kubernetes pod restarts nightly.", "upload",
                                         std::nullopt);
  EXPECT_FALSE(added.ok());
  auto stats = rc.ragEngine->GetStats(ctx, "default");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->document_count, 0);
}

// The knowledge group: every route wants the token; with one the tenant
// default lets the stores answer.
TEST_F(ChatPhasesTest, TheKnowledgeGroupMountsItsRoutesBehindTheToken) {
  BuildMemoryStores({.ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger}, runner.stores.memory);
  RunPhases();
  ASSERT_TRUE(rc.knowledgeHandler);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/documents"},          {"POST", "/documents"},       {"GET", "/documents/d1"},
      {"DELETE", "/documents/d1"},    {"POST", "/search"},          {"POST", "/mining"},
      {"GET", "/mining"},             {"GET", "/mining/stats"},     {"POST", "/mining/m1/confirm"},
      {"POST", "/mining/m1/reject"},  {"POST", "/maintenance/analyze"}, {"POST", "/maintenance/compact"},
      {"POST", "/create"},            {"POST", "/kb1/upload"},      {"GET", "/search"},
      {"GET", "/list"},
  };
  for (const auto& [method, path] : routes) {
    auto a = Call(method, "/api/v1/knowledge" + path, false, "{}");
    EXPECT_EQ(a.status, 401) << method << " " << path;
    EXPECT_EQ(Json::parse(a.body)["code"], 40100) << method << " " << path;
  }
  auto listed = Call("GET", "/api/v1/knowledge/documents", true);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)["data"]["total"], 0);
  EXPECT_EQ(Call("GET", "/api/v1/knowledge/mining/stats", true).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/knowledge/mining/nope/confirm", true).status, 404);
  EXPECT_EQ(cap->Find({"知识库 API 路由已挂载", "endpoints"}).size(), 1u);
}

TEST_F(ChatPhasesTest, TheDeveloperToolRouteOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool mounted;
  };
  const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv dev("TOVARIN_DEV_TOOLS_EXECUTE", c.value);
    routerCtx fresh = rc;
    runner.routerPhaseEngine(fresh);
    fresh.chatHandler = BuildChatHandler({.log = rc.logger});
    runner.routerPhaseChatLLM(fresh);
    auto anonymous = net::testing::Serve(*fresh.engine, {.method = "POST", .target = "/api/v4/tools/execute"});
    EXPECT_EQ(anonymous.status, c.mounted ? 401 : 404);
  }
}

TEST_F(ChatPhasesTest, TheDAGNodeExecutorsOverTheChatToolRunner) {
  RunPhases();
  ASSERT_TRUE(rc.llmNodeExec);
  ASSERT_TRUE(rc.subagentNodeExec);
  ASSERT_TRUE(rc.tools.chat_executor);
  const size_t listed = rc.tools.chat_executor->ListToolDetails().size();
  EXPECT_GT(listed, 0u);
  EXPECT_EQ(cap->Find({"ModelResolver 已注入（W4-P0-04: tier 档位解析，编排链默认 pro）"}).size(), 1u);
  EXPECT_EQ(cap->Find({"TP-DAG-THREE-TIER S-09", fmt::format("\"default_tools\":{}", listed),
                       fmt::format("\"tool_selector_injected\":{}", rc.toolSel != nullptr)})
                .size(),
            1u);
  // A node naming no tools gets every listed tool, each with an object schema.
  workflow::DAGNode node;
  node.id = "n";
  node.name = "任务";
  const auto spec = rc.subagentNodeExec->buildSpec(Context(), node, {});
  ASSERT_EQ(spec.tools.size(), listed);
  for (const auto& t : spec.tools) {
    EXPECT_TRUE(t.function.parameters.is_object() && !t.function.parameters.empty()) << t.function.name;
  }
}

// With a router, phase 12 wires the DAG handler, the planner and the Pro
// workers' orchestrator, and starts the job queue's workers.
TEST_F(ChatPhasesTest, TheOrchestrationBlockAndTheJobQueue) {
  TaskGroup queue_tasks("chat-phase-queue");
  runner.dagEngine = workflow::NewDAGEngine();
  runner.dagHandler = workflow::handler::NewDAGLiteHandler(runner.dagEngine, nullptr, runner.logger);
  runner.taskQueue = workflow::NewAsyncTaskQueue(1, &queue_tasks);
  runner.dagHandler->SetTaskQueue(runner.taskQueue);
  rc.taskDecomposeRef = std::make_shared<agenttools::TaskDecomposeRef>();
  RunPhases();

  EXPECT_TRUE(std::dynamic_pointer_cast<workflow::handler::dispatchingNodeExecutor>(
      runner.dagHandler->resolveNodeExecutor()));
  auto [plan_runner, checkpoints] = rc.taskDecomposeRef->Get();
  EXPECT_TRUE(plan_runner);
  EXPECT_FALSE(checkpoints);
  EXPECT_EQ(rc.taskDecomposeRef->GetDAG().first, runner.dagEngine);
  for (const auto* line : {"TP-4LAYER-03 A-01", "TP68: pro 首轮编排前置已填实", "TP-91 Phase 2.3",
                           "P2A-7: LLMNodeExecutor + LLMTaskDecomposer 已注入（DAG 路由就绪）",
                           "P2C-5: AsyncTaskQueue worker 已启动（workers=1, 串行执行）"}) {
    EXPECT_EQ(cap->Find({line}).size(), 1u) << line;
  }
  EXPECT_TRUE(cap->Find({"P2C-5: AsyncTaskQueue worker 异常退出"}).empty());
  // The Pro workers' hand-off submits decomposition runs, and phase 1's
  // workflow evolution reaches both handlers.
  EXPECT_TRUE(rc.orchestrationSubmit);
  EXPECT_EQ(cap->Find({"TP-WF-EVO: 工作流进化已注入 ChatLiteHandler"}).size(), 1u);
  EXPECT_EQ(cap->Find({"TP-WF-EVO: 工作流进化已注入 DAGLiteHandler"}).size(), 1u);

  // The workers were started (the refusing worker function is
  // root_handlers' TaskQueueWorker); the route lists what is submitted.
  EXPECT_EQ(runner.taskQueue->Run([](workflow::AsyncTask&) { return Ok(); }).error().message(),
            "AsyncTaskQueue already started");
  ASSERT_TRUE(runner.taskQueue->Submit(std::make_shared<workflow::AsyncTask>(workflow::AsyncTask{.id = "j1", .type = "x"})));
  auto listed = Call("GET", "/api/v1/queue?include_terminal=true", true);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json body = Json::parse(listed.body);
  EXPECT_EQ(body["data"]["total"], 1) << listed.body;
  EXPECT_EQ(body["data"]["tasks"][0]["id"], "j1");
  EXPECT_EQ(Call("GET", "/api/v1/queue", false).status, 401);
  ASSERT_TRUE(queue_tasks.Stop(std::chrono::seconds(5)));
}

TEST_F(ChatPhasesTest, TheMappedChatModelsGetTheDiskCacheStrategy) {
  auto strategies = ChatStrategyConfig();
  EXPECT_EQ(strategies->Lookup("tovarin-flash").CacheProfile, "long");
  EXPECT_FALSE(strategies->Lookup("tovarin-flash").LLMSummarizeEnabled);
  EXPECT_EQ(strategies->Lookup("some-other-model").CacheProfile, "unknown");
  EXPECT_TRUE(strategies->Lookup("some-other-model").LLMSummarizeEnabled);
  EXPECT_EQ(strategies->strategies.size(), 2u);
  EXPECT_EQ(strategies->model_mappings.size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
