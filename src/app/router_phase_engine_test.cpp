// The engine phase in process: the routes it mounts and their token rules,
// the WebSocket upgrade with the query token, the user's gateway key, the
// outside MCP servers; and the stop sequence's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_models.hpp"
#include "fixtures/fake_service.hpp"
#include "net/client.hpp"
#include "net/sse.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {
namespace {

using namespace std::chrono_literals;

// One secret for every in-process test: the signing secret is resolved once per process.
constexpr const char* kSecret = "engine-phase-test-secret-0123456789abcdef";

// Gateway key source driven by the test. It holds one callback at a time, so a second registration
// replaces the first and only the latest registrant hears of a change.
class FakeGatewayKeys final : public GatewayKeySource {
 public:
  explicit FakeGatewayKeys(std::string initial) : initial_(std::move(initial)) {}
  // Stays at the first key even after Deliver, so a holder can learn a later key only through the
  // callback.
  std::string CurrentGatewayKey() const override { return initial_; }
  void OnGatewayKeyChange(std::function<void(const std::string&)> fn) override {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }
  void Deliver(const std::string& key) {
    std::function<void(const std::string&)> fn;
    {
      // The callback is copied under the lock and called after it is released. Called with the
      // lock held, a callback that registers again would block on this non-recursive mutex.
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    // A fatal assertion returns from Deliver only, which keeps the empty function from being
    // called; the test body itself goes on.
    ASSERT_TRUE(fn) << "no key-change callback registered";
    fn(key);
  }

 private:
  std::string initial_;
  std::mutex mu_;
  std::function<void(const std::string&)> fn_;
};

// SetUp prepares what the engine phase reads: a migrated database, a configuration, the model
// stores and a routing context that points into `runner`. It does not run the phase, because
// several tests must first add gateway keys, an MCP server or outside servers that the phase picks
// up.
class EnginePhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TOVARIN_MASTER_KEY", "engine-phase-master-key");
    // Both model roots point at loopback, so a stray model call in a test stays on this machine.
    env.Set("LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9/");
    env.Set("TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:8");
    env.Set("NEWAPI_SYSTEM_TOKEN", std::nullopt);
    auto opened = storage::NewDB(dir.File("tovarin.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(storage::RunMigrations(Context(), *db));
    // The configuration is created before its address is taken below. The stores and `rc.cfg` are
    // given a pointer into this optional, so tests change its fields in place and must not reset
    // it.
    runner.cfg = config::Config{};
    // Must be the secret that Token() signs with, or each request with a bearer token would be
    // refused.
    runner.cfg->auth.jwt_secret = kSecret;
    runner.cfg->database.driver = "sqlite";
    // Nothing listens on this port; the diagnostics report is expected to repeat it.
    runner.cfg->server.port = 19824;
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
  }
  // Runs even when an assertion ended SetUp early, hence the two null checks. The model handler is
  // closed before the database it was built over.
  void TearDown() override {
    if (runner.stores.models.llm) runner.stores.models.llm->Close();
    if (db) {
      EXPECT_TRUE(db->Close());
    }
  }

  net::Header Bearer() const {
    net::Header h;
    h.Set("Authorization", "Bearer " + Token());
    return h;
  }
  // Signs with a JWT service of its own instead of the one the phase builds, so the shared secret
  // is the only link between the token and the middleware that checks it.
  static std::string Token() {
    return auth::NewJWTService(kSecret)->GenerateTokenPairForAccount("u1", "default", "user", "acct-1")->access_token;
  }

  ScopedEnv env;
  // Declared before the database and the runner, so it is destroyed after them and the directory
  // outlasts the handles to the file in it.
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  LiteRunner runner;
  // Declared after `runner` because it holds raw pointers into it, and so is destroyed first.
  routerCtx rc;
};

TEST_F(EnginePhaseTest, MountsTheCoreRoutesWithTheirTokenRules) {
  runner.routerPhaseEngine(rc);
  ASSERT_TRUE(rc.engine);
  ASSERT_TRUE(rc.authMiddleware);
  EXPECT_EQ(rc.llmHandler, runner.stores.models.llm);  // never a second model handler
  EXPECT_TRUE(rc.artifactRepo && rc.agentActivityRepo && rc.dagEventRepo);
  EXPECT_TRUE(rc.desktopHandler);  // the desktop routes' session holder, stopped in the orderly stop

  struct Case {
    std::string method, target;
    bool token;
    int status;
    std::string body;  // "": not compared
  };
  // The expected status tells which layer answered. For "/a2a/tasks/t1/status", 401 without a
  // token comes from the token check, while 404 with the body "task not found" shows that the
  // request passed it and reached the handler. The 405 row shows that the diagnostics path is
  // known but does not take GET.
  const Case cases[] = {
      {"GET", "/api/v1/diagnostics", true, 405, R"({"code":405,"message":"method not allowed"})"},
      {"POST", "/api/v1/diagnostics", false, 401, ""},
      {"GET", "/api/v1/health", false, 200, ""},
      {"GET", "/.well-known/agent.json", false, 200,
       R"({"name":"tovarin-lite","description":"Tovarin 个人版 AI Agent","url":"","version":"2.0",)"
       R"("capabilities":{"streaming":true,"pushNotifications":false},"skills":null})"},
      {"POST", "/api/v4/auth/ws-ticket", false, 401, ""},
      {"POST", "/api/v4/auth/ws-ticket", true, 200, ""},
      {"GET", "/api/v1/nothing", true, 404, ""},
      {"GET", "/api/v1/chat/w1/btw", false, 401, ""},
      {"GET", "/api/v1/chat/w1/btw/pending", true, 200, ""},
      {"GET", "/a2a/tasks/t1/status", false, 401, ""},
      {"GET", "/a2a/tasks/t1/status", true, 404, R"({"error":"task not found"})"},
      {"DELETE", "/a2a/tasks/t1", false, 401, ""},
      {"POST", "/a2a/tasks/send", false, 401, ""},
      {"POST", "/a2a/tasks/sendSubscribe", false, 401, ""},
      {"POST", "/api/v4/desktop/stop", false, 401, ""},
      {"GET", "/api/v4/desktop/skill", true, 200, ""},
      {"GET", "/api/v4/desktop/events", true, 401, ""},  // a ticket, not the token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = net::testing::Serve(*rc.engine,
                                 {.method = c.method, .target = c.target, .header = c.token ? Bearer() : net::Header{}});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    // The refusal has two codes: HTTP status 401 and, in the JSON body, 40100. This also covers
    // the desktop events row, which is refused although it sends a token.
    if (c.status == 401) {
      EXPECT_EQ(Json::parse(a.body)["code"], 40100);
    }
    // The global chain ran: every answer carries the request id and the security headers.
    EXPECT_FALSE(a.header.Get("X-Request-ID").empty());
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  }

  // With a token the diagnostics report is the bare object.
  auto diag = net::testing::Serve(*rc.engine, {.method = "POST", .target = "/api/v1/diagnostics", .header = Bearer()});
  ASSERT_EQ(diag.status, 200) << diag.body;
  Json report = Json::parse(diag.body);
  EXPECT_FALSE(report.contains("code"));
  EXPECT_EQ(report["gate_stats"].dump(), R"({"events":0,"pass":0,"reject":0})");
  // This test sets no `runner.mcpServer`, so that component is reported false, while the hub made
  // in SetUp is reported true.
  EXPECT_EQ(report["components"].dump(), R"({"mcp_server":false,"ws_hub":true})");
  EXPECT_EQ(report["config"]["server_port"], 19824);

  // The network status is the bare snapshot, behind the token.
  auto net_status = net::testing::Serve(*rc.engine, {.method = "GET", .target = "/api/v1/netstatus", .header = Bearer()});
  ASSERT_EQ(net_status.status, 200) << net_status.body;
  const Json snapshot = Json::parse(net_status.body);
  EXPECT_FALSE(snapshot.contains("code"));
  EXPECT_TRUE(snapshot.contains("online"));
  EXPECT_TRUE(snapshot.contains("fallback_model"));
  EXPECT_EQ(net::testing::Get(*rc.engine, "/api/v1/netstatus").status, 401);

  // The health answer counts the chat registry once phase 8 has left it.
  auto health = [&] { return Json::parse(net::testing::Get(*rc.engine, "/api/v1/health").body)["data"]["tools"]; };
  // The lambda asks the mounted route anew each time. The count must go from 0 to more than 0
  // without remounting, so the route has to look the registry up per request and not keep what it
  // saw when it was mounted.
  EXPECT_EQ(health()["fc_registry"]["count"], 0);
  runner.routerPhaseChat(rc);
  runner.routerPhaseMCPTools(rc);
  EXPECT_GT(health()["fc_registry"]["count"].get<int64_t>(), 0);

  // The conversation reads come with the chat group, beside the side questions.
  for (std::string target : {"/api/v1/chat/trajectory?session_id=s1", "/api/v1/chat/conversations/c1/activities",
                             "/api/v1/chat/conversations/c1/tasks", "/api/v1/chat/c1/btw"}) {
    auto a = net::testing::Serve(*rc.engine, {.method = "GET", .target = target, .header = Bearer()});
    // Neither session s1 nor conversation c1 was ever created, so an unknown id must be answered
    // with 200 and not with an error.
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
  }
  EXPECT_EQ(health()["mcp_server"].dump(), R"({"count":0,"ok":false})");

  // The signing secret was configured: no warning about it.
  EXPECT_FALSE(cap->Contains("AUTH_JWT_SECRET 未配置"));
  EXPECT_EQ(cap->Find({"JWT 密钥来源已确定", "env/配置"}).size(), 1u);
}

TEST_F(EnginePhaseTest, TheAgentToAgentServerAndItsToolJoinTheMCPRegistry) {
  // Set before the phase runs, because the phase adds its tool to the server it finds in the
  // runner.
  runner.mcpServer = interop::mcp::ProvideLiteMCPServer(runner.logger);
  runner.routerPhaseEngine(rc);
  ASSERT_TRUE(runner.a2aServer && runner.a2aRegistry);
  EXPECT_TRUE(runner.a2aRegistry->List().empty());
  EXPECT_TRUE(runner.mcpServer->Tools()->Has("a2a_task_send"));
  // A token-bearing send reaches the server and its task stays there.
  auto sent = net::testing::Serve(*rc.engine, {.method = "POST", .target = "/a2a/tasks/send", .header = Bearer(),
                                               .body = R"({"message":{"parts":[{"type":"text","text":"hi"}]}})"});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Json::parse(sent.body)["artifacts"][0]["parts"][0]["text"], "echo: hi");
  // The id in the answer must find the task in the server's own store, so a later status request
  // can be answered.
  EXPECT_TRUE(runner.a2aServer->Tasks()->Get(Json::parse(sent.body)["id"]));
  // With no agent registered every call ends in the not-found error.
  auto r = runner.mcpServer->Tools()->CallTool(Context(), "a2a_task_send", {{"agent_name", "x"}, {"message", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(agent "x" not found, available agents: [])");
}

TEST_F(EnginePhaseTest, TheWebSocketUpgradesWithTheQueryToken) {
  TaskGroup loop("hub");
  ASSERT_TRUE(loop.Go("hub-run", [hub = runner.wsHub](const Context& c) { hub->Run(c); }));
  runner.routerPhaseEngine(rc);
  // The upgrade needs a real connection, so this test serves on a loopback socket instead of
  // calling the engine in process.
  net::testing::LoopbackServer srv(rc.engine);
  ASSERT_TRUE(srv.Start());
  int status = 0;
  auto refused = net::Dial(Context(), srv.WSURL("/ws"), {}, &status);
  EXPECT_FALSE(refused);
  EXPECT_EQ(status, 401);
  net::DialOptions page;
  // Dials as a browser page would: with an Origin header, and with the token in the query, since
  // page scripts cannot set an Authorization header on a WebSocket.
  page.header.Set("Origin", "http://localhost:5173");
  auto ws = net::Dial(Context(), srv.WSURL("/ws?token=" + Token()), page, &status);
  ASSERT_TRUE(ws) << ws.error().message();
  (*ws)->Close();
  // The server stops before the hub's loop, so no connection is still being served when the loop
  // that handles it ends.
  srv.Stop();
  EXPECT_TRUE(loop.Stop(std::chrono::steady_clock::now() + 5s));
}

TEST_F(EnginePhaseTest, TheGatewayKeyReachesEveryHolderWholeAndAnEmptyOneChangesNothing) {
  // The model stores again, with the gateway on a loopback fake.
  fixtures::FakeModelService gateway(fixtures::ModelServiceKind::kNewAPI);
  gateway.OnChat(fixtures::JsonReply(200, fixtures::Completion{.content = "ok"}.ToJson()));
  env.Set("LLM_NEWAPI_BASE_URL", gateway.BaseURL());
  env.Set("LLM_ROUTER_MODE", "newapi");
  // SetUp built these stores with the old base URL, so they are built again after the variables
  // change. The old handler is closed here because TearDown closes only the one held at the end.
  runner.stores.models.llm->Close();
  runner.stores.models = {};
  BuildModelStores({.ctx = Context(), .db = db, .cfg = &*runner.cfg, .log = runner.logger}, runner.stores.models);

  auto keys = std::make_shared<FakeGatewayKeys>("key-initial");
  // Must be in the context before the phase, which both takes the current key from it and
  // registers for changes.
  rc.gatewayKeys = keys;
  runner.routerPhaseEngine(rc);
  const auto& models = runner.stores.models;
  ASSERT_TRUE(models.embeddings);
  auto holders = [&] { return std::vector<std::string>{models.llm->UserNewAPIKey(), models.embeddings->UserKey()}; };
  // What the gateway adapter sends.
  auto sent = [&] {
    // Makes a real call and returns the Authorization header the fake gateway received, so the key
    // is checked on the wire and not only in the holders.
    auto r = models.llm->Router()->Chat(Context(), {.model = "tovarin-flash", .messages = {{.role = "user", .content = "hi"}}});
    EXPECT_TRUE(r) << ErrText(r);
    auto last = gateway.LastChat();
    return last ? last->header.Get("Authorization") : std::string("<no call>");
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(holders(), V(2, "key-initial"));
  EXPECT_EQ(sent(), "Bearer key-initial");
  keys->Deliver("key-2");
  EXPECT_EQ(holders(), V(2, "key-2"));
  EXPECT_EQ(sent(), "Bearer key-2");
  // An empty key is ignored: both holders and the next call must still carry key-2.
  keys->Deliver("");
  EXPECT_EQ(holders(), V(2, "key-2"));
  EXPECT_EQ(sent(), "Bearer key-2");

  // Calls reading the key while it is replaced see one whole key or the other.
  const std::string a(64, 'a'), b(64, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        for (const auto& k : holders()) {
          // The two new keys are 64 equal letters each, so a mix of them matches neither. The
          // key-2 value is allowed because readers start before the first replacement.
          if (k != a && k != b && k != "key-2") ++torn;
        }
      }
    });
  }
  auto caller = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) (void)sent();
  });
  // Starts with b at i = 0 and ends with a at i = 1999, which is odd; the checks below therefore
  // expect a.
  for (int i = 0; i < 2000; ++i) keys->Deliver(i % 2 ? a : b);
  // Waits for the concurrent calls, so that the last request seen by the gateway is the one the
  // final check sends.
  caller.get();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(holders(), V(2, a));
  EXPECT_EQ(sent(), "Bearer " + a);
}

TEST_F(EnginePhaseTest, OnlyEnabledOutsideMCPServersAreContacted) {
  // Both entries have the same address and differ only in the flag. The failed connection of the
  // enabled one is logged and does not end the phase, and that log line serves as proof that
  // contact was tried.
  runner.cfg->mcp_servers = {{.name = "off", .transport = "sse", .url = "http://127.0.0.1:9/sse", .enabled = false},
                             {.name = "on", .transport = "sse", .url = "http://127.0.0.1:9/sse", .enabled = true}};
  runner.routerPhaseEngine(rc);
  EXPECT_TRUE(cap->Find({"MCP client connect failed", R"("server":"off")"}).empty());
  EXPECT_EQ(cap->Find({"MCP client connect failed", R"("server":"on")"}).size(), 1u);
}

// A stdio server of the configuration is offered at the MCP endpoint under
// its prefixed names and a call reaches it; a disabled one never starts.
TEST_F(EnginePhaseTest, OutsideMCPToolsAreServedAtTheEndpoint) {
  // The disabled server would be started with this log path, so the file's absence at the end
  // shows that the process never ran.
  const std::string never_log = dir.File("never-started.log");
  runner.cfg->mcp_servers = {
      {.name = "off", .transport = "stdio", .command = TOVARIN_FAKE_MCP_STDIO, .args = {"--log", never_log},
       .enabled = false},
      {.name = "fake", .transport = "stdio", .command = TOVARIN_FAKE_MCP_STDIO, .enabled = true}};
  runner.mcpServer = interop::mcp::ProvideLiteMCPServer(runner.logger);
  runner.mcpHandler = interop::mcp::NewMCPLiteHandler(runner.mcpServer, runner.logger);
  runner.routerPhaseEngine(rc);
  ASSERT_TRUE(runner.mcpClientPool);
  EXPECT_EQ(runner.mcpClientPool->List(), std::vector<std::string>{"fake"});

  auto post = [&](const std::string& body, bool token = true) {
    net::Header h = token ? Bearer() : net::Header{};
    h.Set("Content-Type", "application/json");
    return net::testing::Serve(*rc.engine, {.method = "POST", .target = "/api/v1/mcp", .header = h, .body = body});
  };
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false).status, 401);
  auto list = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  // Kept in a named variable because the loop below walks a part of it; a temporary document could
  // be gone before the first step.
  const Json listed = Json::parse(list.body);
  for (const auto& t : listed["result"]["tools"]) names.push_back(t["name"]);
  // The offered name is made of the prefix "ext:mcp/", the configured server name "fake" and the
  // tool's own name "echo".
  EXPECT_NE(std::find(names.begin(), names.end(), "ext:mcp/fake/echo"), names.end()) << list.body;
  auto call = post(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ext:mcp/fake/echo","arguments":{"text":"hi"}}})");
  ASSERT_EQ(call.status, 200);
  const Json result = Json::parse(call.body)["result"];
  EXPECT_FALSE(result["isError"].get<bool>());
  // The outside server's own result, as JSON text in one block.
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>())["content"][0]["text"], "Echo: hi");
  auto health = Json::parse(net::testing::Get(*rc.engine, "/api/v1/health").body)["data"]["tools"];
  // The health count must equal the length of the tools/list answer, so the outside tools are
  // counted along with the server's own.
  EXPECT_EQ(health["mcp_server"]["count"].get<size_t>(), names.size());

  // The orderly stop closes the pool: the stdio child is gone with it.
  auto client = runner.mcpClientPool->Get("fake");
  // The client was fetched beforehand because the stop empties the pool, and the test still needs
  // it to ask about the connection.
  runner.shutdown();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(runner.mcpClientPool->List().empty());
  EXPECT_FALSE(std::filesystem::exists(never_log));
  ::tovarin::detail::ResetProcessTasksForTesting();
}

// The stop sequence with short budgets: an event stream that stays open and
// a background task that ignores cancellation cost their budgets and a line
// each, and the database still closes last, intact.
TEST(StopSequence, AnOpenStreamAndADeafTaskDoNotHoldTheStop) {
  testutil::TempDir dir;
  auto opened = storage::NewDB(dir.File("tovarin.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto cap = std::make_shared<logging::LogCapture>();
  LiteRunner runner;
  runner.logger = logging::NewCaptureLogger(cap);
  runner.db = *opened;
  runner.budget = {.http = 200ms, .background = 200ms, .extraction = 100ms};
  ASSERT_TRUE(runner.db->Exec(Context(), "CREATE TABLE ticks (n INTEGER)"));

  std::latch streaming(1);
  auto engine = std::make_shared<net::Engine>();
  engine->GET("/stream", [&streaming](net::Request& c) {
    auto sse = c.StartSSE();
    // Counted down only after the stream has begun, so the stop cannot start before there is an
    // open response to wait for.
    streaming.count_down();
    // Ends only when the request's context is done. The handler never finishes by itself, so the
    // graceful HTTP stop must use up its 200 ms.
    while (!c.Context().Done()) {
      (void)sse->Comment("heartbeat");
      c.Context().WaitFor(20ms);
    }
  });
  runner.srv = std::make_shared<net::Server>(engine);
  ASSERT_TRUE(runner.srv->Start());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The task ignores its context and waits for `released`, so cancelling has no effect on it. It
  // holds its own reference to the database, which keeps the handle alive for the late write.
  ASSERT_TRUE(ProcessTasks().Go("deaf", [released, db = runner.db](const Context&) {
    released.wait();
    (void)db->Exec(Context(), "INSERT INTO ticks (n) VALUES (1)");
  }));
  // Runs on another thread because the request returns only once the server cuts the stream.
  auto client = std::async(std::launch::async, [port = runner.srv->Port()] {
    net::Client c;
    return c.Do(Context(), {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/stream"});
  });
  streaming.wait();

  const auto begin = std::chrono::steady_clock::now();
  runner.shutdown();
  // The HTTP budget, the server's cut-off grace and the background budget.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(cap->Find({"HTTP 服务器关闭失败"}).size(), 1u);
  EXPECT_EQ(cap->Find({"component did not stop cleanly", "background tasks", "deaf"}).size(), 1u);
  const auto lines = cap->Lines();
  // Gives the index of the first line containing the text, or -1 when there is none.
  auto at = [&](std::string_view text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The three comparisons form a chain. The first text is known to be present, so its index is at
  // least 0; if a later text were missing, its -1 would make the comparison that has it on the
  // right fail.
  EXPECT_LT(at("HTTP 服务器关闭失败"), at("HTTP 服务器已关闭"));
  EXPECT_LT(at("HTTP 服务器已关闭"), at("MCP Server 已关闭"));
  EXPECT_LT(at("MCP Server 已关闭"), at("数据库已关闭"));
  EXPECT_TRUE(runner.db->Closed());
  (void)client.get();

  // The deaf task's late write meets the closed handle, not a destroyed one.
  release.set_value();
  // Joins the task before the file is opened again, so its write attempt is over when the
  // integrity is checked.
  ProcessTasks().Wait(std::chrono::steady_clock::now() + 5s);
  auto reopened = storage::NewDB(dir.File("tovarin.db"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto check = (*reopened)->QueryRow(Context(), "PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((*check)->Text("integrity_check"), "ok");
  EXPECT_TRUE((*reopened)->Close());
  ::tovarin::detail::ResetProcessTasksForTesting();
}

}  // namespace
}  // namespace tovarin::app
