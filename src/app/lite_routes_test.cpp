/*
 * Mounts the whole route table on an in-memory engine and checks it from the outside, by status,
 * body, headers and log lines. Most tests go through Fixture, which fills every optional row with
 * a handler that answers its own name, so a wrong match shows up as the wrong name. Time comes
 * from a fake clock, which makes the rate-limit checks exact. The health and cloud account tests
 * build their own pieces, since they vary what the fixture keeps fixed.
 */
#include "app/lite_routes.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

namespace t = net::testing;

constexpr std::string_view kIndex = "<!doctype html><title>page</title>";
constexpr std::string_view kAppJS = "console.log(1)";
// The favicon lies outside the assets folder on purpose: the fallback cases use it to show that a
// file which exists there is still not served.
const EmbeddedFile kFiles[] = {
    {"dist/personal/index.html", kIndex},
    {"dist/personal/favicon.svg", "<svg/>"},
    {"dist/personal/assets/app.js", kAppJS},
};

// Answers 200 with the row's name, so a test sees which handler ran.
net::Handler Named(std::string name) {
  return [name = std::move(name)](net::Request& c) { c.String(200, name); };
}

// Each name must equal the one expected in the row table below. A handler left out here would
// leave its route unmounted and turn that row into a 404.
LiteRouteHandlers AllHandlers() {
  LiteRouteHandlers h;
  h.queue_status = Named("queue");
  h.chat = Named("chat");
  h.stop_turn = Named("stop_turn");
  h.btw_enqueue = Named("btw_enqueue");
  h.btw_list = Named("btw_list");
  h.btw_list_pending = Named("btw_list_pending");
  h.list_conversations = Named("list_conversations");
  h.create_conversation = Named("create_conversation");
  h.search_conversations = Named("search_conversations");
  h.get_conversation = Named("get_conversation");
  h.update_conversation = Named("update_conversation");
  h.delete_conversation = Named("delete_conversation");
  h.search_session_messages = Named("search_session_messages");
  h.list_artifacts = Named("list_artifacts");
  h.download_artifact = Named("download_artifact");
  // This callback receives the engine and must apply the token step itself; the row test would see
  // 200 instead of 401 without a token if it did not.
  h.register_desktop = [](net::Engine& e, const net::Handler& auth) {
    e.Group("/api/v4/desktop", auth).GET("/status", Named("desktop_status"));
  };
  h.models = Named("models");
  h.create_model = Named("create_model");
  h.update_model = Named("update_model");
  h.delete_model = Named("delete_model");
  h.toggle_model = Named("toggle_model");
  h.set_default_model = Named("set_default_model");
  h.test_model = Named("test_model");
  h.test_saved_model = Named("test_saved_model");
  h.llm_chat = Named("llm_chat");
  h.tts = Named("tts");
  h.asr = Named("asr");
  h.image_gen = Named("image_gen");
  h.rerank = Named("rerank");
  return h;
}

// The members carry initialisers in the class, so jwt, clock and log exist before the constructor
// body uses them, although they are declared further down. Tests replace the handlers or the file
// set to study a reduced server.
struct Fixture {
  explicit Fixture(LiteRouteHandlers handlers = AllHandlers(),
                   std::shared_ptr<const FileSet> fs = std::make_shared<const FileSet>(kFiles)) {
    // Wrong-method answers are switched on so that the tests also show the page fallback and
    // unmounted rows working alongside them.
    engine.SetHandleMethodNotAllowed(true);
    // Global middleware goes on before the routes, the state in which setupLiteRoutes expects the
    // engine.
    engine.Use(middleware::RequestID);
    LiteRouteDeps deps;
    deps.auth_middleware = middleware::AuthRequired(jwt);
    deps.jwt_service = jwt;
    deps.logger = logging::NewCaptureLogger(log);
    deps.health = Named("health");
    deps.dist_fs = std::move(fs);
    deps.limiter_clock = clock;
    deps.handlers = std::move(handlers);
    setupLiteRoutes(engine, deps);
    // Signed by the same service that the token step verifies with; a token from another secret
    // would not pass.
    token = jwt->GenerateTokenPairForAccount("acc-1", "default", "user", "acc-1")->access_token;
  }
  // The address is a parameter because the limiters keep a bucket for each one. Calls that leave
  // it out share the loopback bucket.
  t::Answer Call(std::string method, std::string target, bool with_token, std::string ip = "127.0.0.1") {
    t::Call call{.method = std::move(method), .target = std::move(target), .remote_ip = std::move(ip)};
    if (with_token) call.header.Set("Authorization", "Bearer " + token);
    return t::Serve(engine, std::move(call));
  }

  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("route-table-secret");
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<logging::LogCapture> log = std::make_shared<logging::LogCapture>();
  net::Engine engine;
  std::string token;
};

TEST(LiteRoutes, EveryMountedRowReachesItsHandlerOnlyWithAToken) {
  Fixture f;
  struct Row {
    const char* method;
    const char* target;
    const char* handler;
  };
  // Several neighbours compete for the same path shape. For example, /conversations/search must
  // not be taken by /conversations/:id with the id "search", and /models/test must not be confused
  // with /models/:name/test.
  const Row rows[] = {
      {"GET", "/api/v1/queue", "queue"},
      {"POST", "/api/v1/chat", "chat"},
      {"POST", "/api/v1/chat/turns/r1/stop", "stop_turn"},
      {"POST", "/api/v1/chat/w1/btw", "btw_enqueue"},
      {"GET", "/api/v1/chat/w1/btw", "btw_list"},
      {"GET", "/api/v1/chat/w1/btw/pending", "btw_list_pending"},
      {"GET", "/api/v1/chat/conversations", "list_conversations"},
      {"POST", "/api/v1/chat/conversations", "create_conversation"},
      {"GET", "/api/v1/chat/conversations/search", "search_conversations"},
      {"GET", "/api/v1/chat/conversations/c1", "get_conversation"},
      {"PATCH", "/api/v1/chat/conversations/c1", "update_conversation"},
      {"DELETE", "/api/v1/chat/conversations/c1", "delete_conversation"},
      {"GET", "/api/v1/chat/conversations/c1/messages/search", "search_session_messages"},
      {"GET", "/api/v1/chat/conversations/c1/artifacts", "list_artifacts"},
      {"GET", "/api/v1/chat/conversations/c1/artifacts/a1/download", "download_artifact"},
      {"GET", "/api/v4/desktop/status", "desktop_status"},
      {"GET", "/api/v4/llm/models", "models"},
      {"POST", "/api/v4/llm/models", "create_model"},
      {"PUT", "/api/v4/llm/models/m1", "update_model"},
      {"DELETE", "/api/v4/llm/models/m1", "delete_model"},
      {"PUT", "/api/v4/llm/models/m1/toggle", "toggle_model"},
      {"PUT", "/api/v4/llm/models/m1/default", "set_default_model"},
      {"POST", "/api/v4/llm/models/test", "test_model"},
      {"POST", "/api/v4/llm/models/m1/test", "test_saved_model"},
      {"POST", "/api/v4/llm/chat", "llm_chat"},
      {"POST", "/api/v4/media/tts", "tts"},
      {"POST", "/api/v4/media/asr", "asr"},
      {"POST", "/api/v4/media/image-gen", "image_gen"},
      {"POST", "/api/v4/rerank", "rerank"},
      {"GET", "/api/v1/auth/me", ""},  // the identity handler's own answer
  };
  // Each row is called twice, with and without a token, so both the handler match and the
  // protection are proved for the same path.
  for (const auto& r : rows) {
    auto with = f.Call(r.method, r.target, true);
    EXPECT_EQ(with.status, 200) << r.method << " " << r.target << ": " << with.body;
    // An empty name marks a row whose real handler answers, where only the status is compared.
    if (*r.handler) {
      EXPECT_EQ(with.body, r.handler) << r.method << " " << r.target;
    }
    auto without = f.Call(r.method, r.target, false);
    EXPECT_EQ(without.status, 401) << r.method << " " << r.target;
    EXPECT_EQ(without.JSON()["code"], 40100) << r.method << " " << r.target;
  }
  // The download route also takes the token as a query parameter.
  auto by_query = f.Call("GET", "/api/v1/chat/conversations/c1/artifacts/a1/download?token=" + f.token, false);
  // No header was sent, so the match proves that the query token alone was accepted on this route.
  EXPECT_EQ(by_query.body, "download_artifact");

  // Open rows answer without a token.
  EXPECT_EQ(f.Call("GET", "/api/v1/health", false).body, "health");
  EXPECT_EQ(f.Call("POST", "/api/v1/auth/logout", false).status, 200);
  // A 400 shows that the request passed the limiter and reached the handler; a token step in front
  // would have answered 401.
  EXPECT_EQ(f.Call("POST", "/api/v1/auth/login", false).status, 400);  // the handler's own answer to no body
  EXPECT_EQ(f.Call("POST", "/api/v1/auth/refresh", false).status, 400);
}

TEST(LiteRoutes, RetiredWorkflowRoutesAnswerTheFixedGoneBody) {
  Fixture f;
  // The size counts UTF-8 bytes, not characters: each Chinese character in the message takes
  // three. Changing any of the text changes this number.
  ASSERT_EQ(kRetiredDAGBody.size(), 175u);
  const std::pair<const char*, const char*> rows[] = {
      {"POST", "/api/v1/dag"},   {"GET", "/api/v1/dag"},          {"GET", "/api/v1/dag/d1"},
      {"POST", "/api/v1/dag/d1/resume"}, {"POST", "/api/v1/dag/stream"},
  };
  for (const auto& [method, target] : rows) {
    auto with = f.Call(method, target, true);
    EXPECT_EQ(with.status, 410) << method << " " << target;
    // The whole body is compared, since clients receive it outside the usual envelope.
    EXPECT_EQ(with.body, kRetiredDAGBody) << method << " " << target;
    EXPECT_EQ(with.header.Get("Content-Type"), "application/json; charset=utf-8");
    // The token step runs first, so a caller without a token does not learn that the route is
    // retired.
    EXPECT_EQ(f.Call(method, target, false).status, 401) << method << " " << target;
  }
  EXPECT_TRUE(f.log->Contains("TP-4LAYER-03 A-02: /api/v1/dag 路由已废弃"));
}

TEST(LiteRoutes, PageFallbackAndAssets) {
  Fixture f;
  struct Case {
    const char* target;
    int status;
    std::string_view body;           // "" when only the status matters
    const char* cache_control;
  };
  const std::string api_404 = R"({"code":404,"message":"not found"})";
  // The slash decides between the two kinds of miss: /api/v1/nothing gets the JSON 404, while /api
  // and /apix count as pages and get the index. Under /assets/ a miss is a plain 404 and never the
  // index page. A doubled slash is cleaned away, and encoded dots or slashes that lead out of the
  // folder end in 404.
  const Case cases[] = {
      {"/api/v1/nothing", 404, api_404, ""},
      {"/api", 200, kIndex, "no-store, no-cache, must-revalidate"},
      {"/apix", 200, kIndex, "no-store, no-cache, must-revalidate"},
      {"/", 200, kIndex, "no-store, no-cache, must-revalidate"},
      {"/settings/models", 200, kIndex, "no-store, no-cache, must-revalidate"},
      {"/favicon.svg", 200, kIndex, "no-store, no-cache, must-revalidate"},  // only assets are files
      {"/assets/app.js", 200, kAppJS, "public, max-age=31536000, immutable"},
      {"/assets//app.js", 200, kAppJS, "public, max-age=31536000, immutable"},
      {"/assets/missing.js", 404, "", "public, max-age=31536000, immutable"},
      // Paths that clean to a file outside the assets folder, or to the folder.
      {"/assets/%2e%2e/favicon.svg", 404, "", "public, max-age=31536000, immutable"},
      {"/assets/..%2f..%2fdist/personal/index.html", 404, "", "public, max-age=31536000, immutable"},
      {"/assets/", 404, "", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    auto a = f.Call("GET", c.target, false);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    // An empty body in the table means the case does not pin the text.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
    EXPECT_EQ(a.header.Get("Cache-Control"), c.cache_control) << c.target;
  }
  EXPECT_EQ(f.Call("GET", "/assets/app.js", false).header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(f.Call("GET", "/", false).header.Get("Content-Type"), "text/html; charset=utf-8");
  // No POST route exists for this path, yet it gets the page and not a wrong-method answer.
  EXPECT_EQ(f.Call("POST", "/settings", false).body, kIndex);  // any method
  EXPECT_TRUE(f.log->Contains("前端静态资源已挂载 (SPA 模式)"));
}

TEST(LiteRoutes, WithoutIndexTheAPIRunsAlone) {
  // An empty set is passed, not a null pointer, so this covers the case where files were given but
  // the index page is absent.
  Fixture f(AllHandlers(), std::make_shared<const FileSet>());
  EXPECT_TRUE(f.log->Contains("前端 index.html 读取失败，仅 API 模式运行"));
  auto page = f.Call("GET", "/", false);
  EXPECT_EQ(page.status, 404);
  // This is plain text, unlike the JSON 404 of the page fallback, which shows that no fallback was
  // mounted.
  EXPECT_EQ(page.body, "404 page not found");
  EXPECT_EQ(f.Call("GET", "/assets/app.js", false).status, 404);
  // The missing page does not stop the API rows from being mounted.
  EXPECT_EQ(f.Call("GET", "/api/v1/health", false).body, "health");
}

TEST(LiteRoutes, RowsWithoutAHandlerFallThrough) {
  // Only the optional rows vanish; health, the token step and sign-in are still supplied by the
  // fixture.
  Fixture f(LiteRouteHandlers{});
  for (const char* target : {"/api/v1/chat/conversations/c1/artifacts", "/api/v1/queue"}) {
    // The token is sent so that a 401 cannot hide the result: what remains is the fallback's own
    // 404.
    auto a = f.Call("GET", target, true);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, R"({"code":404,"message":"not found"})") << target;
  }
  EXPECT_EQ(f.Call("POST", "/api/v1/chat", true).status, 404);
  // With neither artifact route mounted, their shared log line must stay away.
  EXPECT_FALSE(f.log->Contains("TP-SIDEBAR-2"));
}

TEST(LiteRoutes, TheSixthLoginFromOneAddressWithinASecondIsRefused) {
  Fixture f;
  // The fake clock stands still, so nothing refills and these five calls empty the burst of 5.
  // Their 400 answers count like any other call, because the limiter runs before the handler.
  for (int i = 0; i < 5; ++i) EXPECT_NE(f.Call("POST", "/api/v1/auth/login", false).status, 429) << i;
  auto sixth = f.Call("POST", "/api/v1/auth/login", false);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.JSON()["code"], 42900);
  EXPECT_EQ(sixth.JSON()["message"], "请求过于频繁，请稍后重试");
  // The first address is exhausted at this moment, so success here proves that the buckets are
  // separate.
  EXPECT_NE(f.Call("POST", "/api/v1/auth/login", false, "10.0.0.9").status, 429);  // another address
  // At 5 tokens a second, 200 ms restores exactly one: 0.2 × 5 = 1. That is enough for the single
  // call that follows.
  f.clock->Advance(std::chrono::milliseconds(200));
  EXPECT_NE(f.Call("POST", "/api/v1/auth/login", false).status, 429);
}

TEST(LiteRoutes, HealthTakesTheToolVariantOnlyWithBothCounters) {
  struct Case {
    const char* name;
    bool mcp, fc;
    const char* want;
  };
  // With both counters the body shows 3 and 4 in argument order, which would also reveal swapped
  // counters. With the mcp counter alone, the factory is present but must not be used.
  for (const Case& c : {Case{"both", true, true, "tools 3/4"}, Case{"mcp only", true, false, "plain"},
                        Case{"none", false, false, "plain"}}) {
    // Each case needs a fresh engine, since the health route is fixed when the table is mounted.
    net::Engine engine;
    auto jwt = auth::NewJWTService("s");
    LiteRouteDeps deps{.auth_middleware = middleware::AuthRequired(jwt), .jwt_service = jwt};
    deps.health = Named("plain");
    deps.health_with_tools = [](LiteToolCounter mcp, LiteToolCounter fc) {
      // The counters are asked per request, not once at mounting.
      return net::Handler([mcp, fc](net::Request& r) {
        r.String(200, "tools " + std::to_string(mcp()) + "/" + std::to_string(fc()));
      });
    };
    // Left unset, the counter is an empty function, and that emptiness is what the mounting code
    // tests.
    if (c.mcp) deps.mcp_counter = [] { return int64_t{3}; };
    if (c.fc) deps.fc_counter = [] { return int64_t{4}; };
    setupLiteRoutes(engine, deps);
    EXPECT_EQ(t::Get(engine, "/api/v1/health").body, c.want) << c.name;
  }
}

TEST(LiteRoutes, BuildCloudAccountOwnsTheClientWithTheStore) {
  testutil::TempDir tmp;
  auto capture = std::make_shared<logging::LogCapture>();
  auto log = logging::NewCaptureLogger(capture);
  {
    ScopedEnv env;
    // The test starts no server at this address, so building the client must succeed without an
    // answer from it.
    env.Set("TOVARIN_HUB_URL", "http://127.0.0.1:1");
    env.Set("TOVARIN_HOME", tmp / "home");
    auto cloud = BuildCloudAccount(log);
    ASSERT_TRUE(cloud.hub_client && cloud.local_store);
    // Compares the shared pointers, so the client must hold this very store and not an equal copy.
    EXPECT_EQ(cloud.hub_client->OwnerStore(), cloud.local_store);
    EXPECT_EQ(cloud.local_store->Dir(), tmp / "home");
  }
  {
    ScopedEnv env;
    // The space makes the host invalid, so the client is refused while it is being built.
    env.Set("TOVARIN_HUB_URL", "http://bad host");
    env.Set("TOVARIN_HOME", tmp / "home");
    auto cloud = BuildCloudAccount(log);
    EXPECT_FALSE(cloud.hub_client);
    // The store is still created: one failed piece does not hold back the other.
    EXPECT_TRUE(cloud.local_store);
    // The reason and the hint must both be there with the message. The count of 1 also shows that
    // the first, successful build logged no such warning into the shared capture.
    EXPECT_EQ(capture->Find({"HubClient 初始化失败", "invalid TOVARIN_HUB_URL", "TOVARIN_HUB_URL 环境变量"}).size(), 1u);
  }
}

}  // namespace
}  // namespace tovarin::app
