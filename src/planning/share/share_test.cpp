/*
 * Exercises the share handler from two sides. The text tests register a canned hub reply, call the
 * handler, then inspect the request that the fake service recorded, so the outgoing body and
 * headers are checked along with the result. The feed tests send an authenticated GET through an
 * in-process engine and compare the data member of the reply, while rows in dag_executions decide
 * what it holds. Hub settings come from scoped environment variables, which must be in place
 * before the call that reads them.
 */
#include "planning/share/share.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"

namespace tovarin::planning::share {
namespace {

constexpr const char* kFactory = "/api/v1/share/factory";

class ShareTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply carries summary and share_type as well, yet the card expected below has neither,
    // so only title and body are taken from it.
    fake.On("POST", kFactory,
            fixtures::JsonReply(200, Json{{"title", "标题"}, {"body", "正文"}, {"summary", "s"}, {"share_type", "invite"}}));
  }
  // Must stay above env: members are initialised in declaration order, and the initialiser of env
  // calls fake.URL().
  fixtures::FakeService fake;
  ScopedEnv env{"TOVARIN_HUB_URL", fake.URL()};
  Handler handler{nullptr, logging::Logger()};
};

// Two requested platforms still give one card, for pengyouquan; the requested names only travel to
// the hub inside context.platforms.
TEST_F(ShareTextTest, OneFriendsCircleCardWhateverThePlatforms) {
  // Set after the fixture has built the handler, so the X-API-Key check below also proves that the
  // key is not captured at construction.
  ScopedEnv key("TOVARIN_HUB_API_KEY", "k1");
  auto r = handler.GenerateShareCards(Context(), "我完成了一个工作流", {"douyin", "xiaohongshu"});
  ASSERT_TRUE(r) << r.error().message();
  // Comparing dumped text pins the member order too, and the empty hashtags and image_prompt,
  // which the canned reply does not supply.
  EXPECT_EQ(Dump(*r),
            R"({"cards":[{"platform":"pengyouquan","title":"标题","body":"正文","hashtags":[],"image_prompt":""}],)"
            R"("model_used":"hub-share-factory","tokens_used":0})");
  auto sent = fake.Last("POST", kFactory);
  ASSERT_TRUE(sent && sent->json);
  EXPECT_EQ((*sent->json)["share_type"], "invite");
  EXPECT_EQ((*sent->json)["context"]["content"], "我完成了一个工作流");
  EXPECT_EQ((*sent->json)["context"]["platforms"], Json::parse(R"(["douyin","xiaohongshu"])"));
  EXPECT_EQ(sent->header.Get("X-API-Key"), "k1");
  EXPECT_FALSE(sent->header.Has("Authorization"));

  // Through the share tool: no platforms travel as null.
  auto tool = fc::handler::makeShareCreate(std::make_shared<Handler>(nullptr, logging::Logger()));
  auto out = tool(Context(), SortedJson{{"content", "c"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)["cards"].size(), 1u);
  EXPECT_EQ((*out)["cards"][0]["platform"], "pengyouquan");
  EXPECT_TRUE((*fake.Last("POST", kFactory)->json)["context"]["platforms"].is_null());
}

TEST_F(ShareTextTest, FailureTexts) {
  {
    // Overrides the fixture's address for this block only. The handler already exists, so the
    // failure shows that the address is read on each call; the cases below need the old value
    // back.
    ScopedEnv bad("TOVARIN_HUB_URL", "http://bad host");
    auto r = handler.Generate(Context(), "c", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Hub 未配置（分享文案生成不可用）: invalid TOVARIN_HUB_URL: "))
        << r.error().message();
  }
  // Takes the place of the success reply from SetUp for the same route. The detail member of the
  // body becomes the tail of the error text.
  fake.On("POST", kFactory, fixtures::JsonReply(502, Json{{"detail", "upstream"}}));
  auto refused = handler.Generate(Context(), "c", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Hub 分享文案生成失败: share create: HTTP 502: upstream");
  // With nothing listening the call fails before any HTTP status exists, so only the prefix of the
  // message is compared.
  fake.Stop();
  auto gone = handler.Generate(Context(), "c", {"x"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("Hub 分享文案生成失败: ")) << gone.error().message();
}

class FeedTasksTest : public storage::testing::DBFixture {
 protected:
  // Returns the data member of the reply. The checks inside are EXPECT, not ASSERT, because a
  // fatal gtest assertion can only be used in a function returning void.
  Json Feed(storage::DBPtr db) {
    net::Engine engine;
    engine.Use(middleware::RequestID);
    auto v4 = engine.Group("/api/v4", middleware::AuthRequired(jwt));
    MountShareRoutes(v4, NewHandler(std::move(db), logging::Logger()));
    const std::string token = jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
    auto a = net::testing::Serve(engine, {.method = "GET",
                                          .target = "/api/v4/share/feed-tasks",
                                          .header = {{"Authorization", "Bearer " + token}}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.JSON()["code"], 0);
    return a.JSON()["data"];
  }
  // Both signs the token and backs AuthRequired, so the request in Feed passes authentication.
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("share-test-secret-0123456789abcdef");
};

// A null database, a missing table and a table with only a RUNNING row give the same empty list,
// and Feed checks that each is still a 200 with code 0.
TEST_F(FeedTasksTest, EmptyWithoutDatabaseTableOrCompletedRows) {
  const Json empty = Json::parse(R"({"tasks":[],"total":0})");
  EXPECT_EQ(Feed(nullptr), empty);
  EXPECT_EQ(Feed(db_), empty);  // no such table
  ASSERT_TRUE(db_->Exec(Context(),
                        "CREATE TABLE dag_executions (id TEXT PRIMARY KEY, title TEXT, status TEXT, progress INTEGER, "
                        "started_at TEXT, completed_at TEXT)"));
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO dag_executions VALUES ('r', 't', 'RUNNING', 50, 's', NULL)"));
  EXPECT_EQ(Feed(db_), empty);
}

TEST_F(FeedTasksTest, TheTwentyNewestCompletedRunsSkippingUnreadableRows) {
  ASSERT_TRUE(db_->Exec(Context(),
                        "CREATE TABLE dag_executions (id TEXT PRIMARY KEY, title TEXT, status TEXT, progress INTEGER, "
                        "started_at TEXT, completed_at TEXT)"));
  // Two-digit numbers keep text order equal to numeric order and make valid seconds: run-10 to
  // run-34, 25 rows, more than the limit of 20.
  for (int i = 10; i < 35; ++i) {
    ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO dag_executions VALUES (?, ?, 'COMPLETED', 100, ?, ?)",
                          {"run-" + std::to_string(i), "任务 " + std::to_string(i),
                           "2026-01-01 10:00:" + std::to_string(i), "2026-01-02 10:00:" + std::to_string(i)}));
  }
  // The newest row has no title: skipped, and the next one read.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO dag_executions VALUES ('untitled', NULL, 'COMPLETED', 100, 'x', "
                        "'2026-01-03 00:00:00')"));
  const Json data = Feed(db_);
  // The untitled row uses up one of the 20 places before it is skipped, which leaves run-34 down
  // to run-16, 19 tasks; total counts the tasks returned, not the rows in the table.
  ASSERT_EQ(data["tasks"].size(), 19u);
  EXPECT_EQ(data["total"], 19);
  EXPECT_EQ(data["tasks"][0], Json::parse(R"({"id":"run-34","title":"任务 34","status":"COMPLETED","progress":100,
                                               "started_at":"2026-01-01 10:00:34",
                                               "completed_at":"2026-01-02 10:00:34"})"));
  EXPECT_EQ(data["tasks"][18]["id"], "run-16");

  // Without that row the same 20 places reach one run further back, to run-15.
  ASSERT_TRUE(db_->Exec(Context(), "DELETE FROM dag_executions WHERE id = 'untitled'"));
  const Json full = Feed(db_);
  ASSERT_EQ(full["tasks"].size(), 20u);
  EXPECT_EQ(full["tasks"][19]["id"], "run-15");
}

}  // namespace
}  // namespace tovarin::planning::share
