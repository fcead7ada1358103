/*
 * Checks the route handler, tenant middlewares, sliding window and JSON readers declared in the
 * header. The handler and middleware tests build a fresh engine, send requests through the
 * in-process test helpers and judge either the JSON answer or what a final capturing handler saw.
 * The window test replaces the steady clock with a fake one, so its steps form one timeline in
 * which each expectation depends on the admissions and advances before it.
 */
#include "app/root_handlers.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "foundation/middleware/middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/tenant/tenant.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

namespace t = net::testing;

TEST(RootHandlers, KnowledgeCreate) {
  net::Engine engine;
  engine.Use(middleware::RequestID);
  engine.POST("/api/v1/knowledge/create", KnowledgeCreate);

  auto made = t::Serve(engine, {.method = "POST", .target = "/api/v1/knowledge/create", .body = "{}"});
  ASSERT_EQ(made.status, 201) << made.body;
  Json j = made.JSON();
  EXPECT_EQ(j["code"], 0);
  EXPECT_FALSE(j.value("request_id", "").empty());
  EXPECT_EQ(j["data"]["name"], "测试库");
  EXPECT_EQ(j["data"]["status"], "created");
  EXPECT_EQ(j["data"]["doc_count"], 0);
  // The remainder is not zero-padded, so one to eight digits are accepted: "kb-42" passes.
  EXPECT_TRUE(RE2::FullMatch(j["data"]["kb_id"].get<std::string>(), R"(kb-\d{1,8})")) << j["data"]["kb_id"];

  auto named = t::Serve(engine, {.method = "POST", .target = "/api/v1/knowledge/create", .body = R"({"name":"文档"})"});
  EXPECT_EQ(named.JSON()["data"]["name"], "文档");

  auto bad = t::Serve(engine, {.method = "POST", .target = "/api/v1/knowledge/create", .body = "name=x"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON()["code"], 40001);
  // Only the prefix is compared, because the parser's own reason follows it.
  EXPECT_TRUE(bad.JSON()["message"].get<std::string>().starts_with("请求参数解析失败: ")) << bad.body;
}

TEST(RootHandlers, TenantMiddlewaresFillTheDefault) {
  net::Engine engine;
  std::string seen_value, seen_context;
  // Runs last in each chain and reads both places a tenant can be held, the request value and the
  // call context.
  auto capture = [&](net::Request& c) {
    seen_value = middleware::GetTenantID(c);
    seen_context = tenant::GetFromContext(c.Context());
    c.Status(204);
  };
  engine.GET("/api/v1/knowledge/documents", TenantContext, capture);
  engine.GET("/api/v1/skills", TenantDefault, capture);
  // Plays an earlier middleware that has already chosen a tenant, which the default must not
  // overwrite.
  auto set_tenant = [](net::Request& c) { c.Set(std::string(middleware::kTenantIDKey), std::string("t-9")); };
  engine.GET("/api/v1/knowledge/own", set_tenant, TenantContext, capture);

  t::Get(engine, "/api/v1/knowledge/documents");
  EXPECT_EQ(seen_value, "default");
  EXPECT_EQ(seen_context, "default");
  // A marker that proves the next request reached the capture: seen_value already holds "default"
  // from the previous one.
  seen_context = "untouched";
  t::Get(engine, "/api/v1/skills");
  EXPECT_EQ(seen_value, "default");
  EXPECT_EQ(seen_context, "");  // the plain default leaves the call context alone
  t::Get(engine, "/api/v1/knowledge/own");
  EXPECT_EQ(seen_value, "t-9");
  EXPECT_EQ(seen_context, "t-9");
}

TEST(RelayWindow, SixtyPerSlidingMinute) {
  auto clock = std::make_shared<FakeClock>();
  RelayWindow w(clock);
  // The first admission at t=0, the other 59 spread over the next second.
  ASSERT_TRUE(w.Allow());
  clock->Advance(std::chrono::seconds(1));
  for (int i = 1; i < relayRateMax; ++i) ASSERT_TRUE(w.Allow()) << i;
  EXPECT_FALSE(w.Allow());
  // Refusals are not recorded: a burst of them does not delay reopening.
  clock->Advance(std::chrono::seconds(58));
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(w.Allow());
  clock->Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(w.Allow()) << "the first admission is 59.999 s old";
  // Now t=60 s: the admission at t=0 leaves and the 59 from t=1 s stay, so exactly one place opens
  // and the second call is refused.
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w.Allow()) << "an admission exactly 60 s old no longer counts";
  EXPECT_FALSE(w.Allow());
}

TEST(RelayWindow, StrOrAndPayloadKeys) {
  EXPECT_EQ(strOr(Json("shell")), "shell");
  for (const Json& other : {Json(42), Json(true), Json(nullptr), Json::object()}) EXPECT_EQ(strOr(other), "");

  EXPECT_TRUE(payloadKeys(Json::object()).empty());
  // A default-constructed Json is null, which covers the non-object case.
  EXPECT_TRUE(payloadKeys(Json()).empty());
  auto keys = payloadKeys(Json{{"source", 1}, {"reason", 2}, {"stack", 3}});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"reason", "source", "stack"}));
}

}  // namespace
}  // namespace tovarin::app
