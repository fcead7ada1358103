/*
 * Drives the goal routes over a real test database and pins both the status rule and the JSON
 * answers. The first test checks the rule functions alone; the others go through a fixture that
 * mounts the routes behind authentication and sends requests as a chosen user. Repository, log
 * capture and token service are shared between the routes and the assertions, so a test can
 * compare an answer with the stored row or the logged line. Steps within a test build on each
 * other: a goal has to be created before it is updated, and its status carries over to the next
 * request.
 */
#include "planning/goal/goal.hpp"

#include <gtest/gtest.h>

#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "storage/goal_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::planning::goal {
namespace {

// The name list and the table share one index. The first four names are the valid statuses, hence
// f < 4; "done" and "" are invalid and have false in their rows and columns. Example: row 2,
// column 1 is blocked to paused, which is false, while row 2, column 0 is blocked to active, which
// is true. The diagonal is false as well, so a status never moves to itself.
TEST(GoalStatusRule, TransitionTable) {
  const char* statuses[] = {"active", "paused", "blocked", "completed", "done", ""};
  // Rows: from; columns: to, in the order above.
  const bool allowed[6][6] = {
      {false, true, true, true, false, false},     // active
      {true, false, false, true, false, false},    // paused
      {true, false, false, true, false, false},    // blocked
      {false, false, false, false, false, false},  // completed
      {false, false, false, false, false, false},  // done
      {false, false, false, false, false, false},  // ""
  };
  for (int f = 0; f < 6; ++f) {
    EXPECT_EQ(IsValidStatus(statuses[f]), f < 4) << statuses[f];
    for (int t = 0; t < 6; ++t) {
      EXPECT_EQ(CanTransitionTo(statuses[f], statuses[t]), allowed[f][t]) << statuses[f] << " -> " << statuses[t];
    }
  }
}

class GoalRoutesTest : public storage::testing::DBFixture {
 protected:
  // The base set-up goes first because the repository is built on db_. A failed migration is fatal
  // here, and googletest then skips the test body, so no test runs without its table.
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewGoalRepository(db_, logging::Logger());
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    engine.Use(middleware::RequestID);
    auto v4 = engine.Group("/api/v4", middleware::AuthRequired(jwt));
    MountGoalRoutes(v4, NewGoalHandler(repo, logging::NewCaptureLogger(cap)));
  }
  // Signs a fresh token per request, so the user can change from one call to the next. The default
  // "alice" is also the owner the tests pass when they read the repository directly.
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& user = "alice") {
    const std::string token = jwt->GenerateTokenPairForAccount(user, "default", "user", "").value().access_token;
    return net::testing::Serve(engine, {.method = method,
                                        .target = target,
                                        .header = {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}},
                                        .body = body});
  }
  // Uses EXPECT because googletest allows ASSERT only in functions that return void; after a
  // failure the caller goes on with whatever the body held.
  Json Create(const std::string& body, const std::string& user = "alice") {
    auto a = Call("POST", "/api/v4/goal", body, user);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON()["data"]["goal"];
  }
  Json Put(const std::string& id, const std::string& body, int want_status, const std::string& user = "alice") {
    auto a = Call("PUT", "/api/v4/goal/" + id, body, user);
    EXPECT_EQ(a.status, want_status) << body << " " << a.body;
    return a.JSON();
  }

  // Handed to the handler in SetUp and searched by the tests, so both must hold the same object.
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  // Signs the tokens in Call and checks them in AuthRequired; two services with different keys
  // would have each request refused.
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("goal-test-secret-0123456789abcdef");
  std::shared_ptr<storage::GoalRepository> repo;
  net::Engine engine;
};

TEST_F(GoalRoutesTest, ActiveGoalAndCreateCompletingTheOldOne) {
  auto none = Call("GET", "/api/v4/goal/active");
  ASSERT_EQ(none.status, 200);
  // Tells a "goal" key that is present and null from one that is missing, which the null check
  // below might not.
  ASSERT_TRUE(none.JSON()["data"].contains("goal"));
  EXPECT_TRUE(none.JSON()["data"]["goal"].is_null());

  const Json first = Create(R"({"objective":"ship it"})");
  EXPECT_EQ(first["status"], "active");
  EXPECT_EQ(first["token_budget"], 0);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(cap->Find({"目标创建成功", first["id"].get<std::string>()}).empty());

  // A current goal that is blocked is completed by the next one, with the note.
  Put(first["id"], R"({"status":"blocked"})", 200);
  // The first goal is blocked at this point, not active, which shows that a blocked goal still
  // counts as current.
  const Json second = Create(R"({"objective":"next","token_budget":500})");
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["token_budget"], 500);
  auto old = repo->GetByID(Context(), "alice", first["id"]);
  // Two layers to check before the dereference: the query may have failed, or it may have found no
  // row.
  ASSERT_TRUE(old && old->has_value());
  EXPECT_EQ((*old)->status, "completed");
  EXPECT_EQ((*old)->note, "auto completed by new goal " + second["id"].get<std::string>());
  EXPECT_EQ(Call("GET", "/api/v4/goal/active").JSON()["data"]["goal"]["id"], second["id"]);

  // The current goal may be paused.
  Put(second["id"], R"({"status":"paused"})", 200);
  const Json paused = Call("GET", "/api/v4/goal/active").JSON()["data"]["goal"];
  EXPECT_EQ(paused["id"], second["id"]);
  EXPECT_EQ(paused["status"], "paused");

  for (const std::string body : {R"({"objective":""})", R"({})", R"({"objective":3})", "["}) {
    auto a = Call("POST", "/api/v4/goal", body);
    EXPECT_EQ(a.status, 400) << body;
    // rfind with position 0 can match only at the start, so this is a prefix test; the decoder's
    // own wording after it is left open.
    EXPECT_EQ(a.JSON()["message"].get<std::string>().rfind("请求参数错误: ", 0), 0u) << a.body;
  }
}

// One goal walks through the steps in order, so a refused step must leave the status as it was.
// After blocked, the move to paused gets 409, and the next step to active passes because the goal
// is still blocked. Once completed, nothing is accepted any more.
TEST_F(GoalRoutesTest, UpdateFollowsTheTransitionTable) {
  const std::string id = Create(R"({"objective":"o"})")["id"];
  struct Step {
    std::string body;
    int status;
    std::string message;  // for failures
  };
  const Step steps[] = {
      {R"({"status":"active"})", 409, "非法状态转移: active → active"},
      {R"({"status":"done"})", 400, "invalid status: done (must be active/blocked/paused/completed)"},
      {R"({"status":"blocked"})", 200, ""},
      {R"({"status":"paused"})", 409, "非法状态转移: blocked → paused"},
      {R"({"status":"active"})", 200, ""},
      {R"({"status":"completed"})", 200, ""},
      {R"({"status":"active"})", 409, "非法状态转移: completed → active"},
      {R"({"status":"paused"})", 409, ""},
      {R"({"status":"blocked"})", 409, ""},
      {R"({"status":"completed"})", 409, ""},
      {R"({"status":"done"})", 400, ""},  // refused before the transition is looked at
  };
  for (const auto& s : steps) {
    const Json a = Put(id, s.body, s.status);
    if (s.status == 200) {
      EXPECT_EQ(a["data"]["goal"]["status"], Json::parse(s.body)["status"]);
    } else {
      // A refused transition pairs 409 with 40009, an unknown status pairs 400 with 40001. Steps
      // with an empty message leave the text unchecked.
      EXPECT_EQ(a["code"], s.status == 409 ? 40009 : 40001) << s.body;
      if (!s.message.empty()) {
        EXPECT_EQ(a["message"], s.message);
      }
    }
  }
}

TEST_F(GoalRoutesTest, PlanAndNoteAnswerWhatIsStored) {
  const std::string id = Create(R"({"objective":"o"})")["id"];
  Json g = Put(id, R"({"plan_text":"step 1"})", 200)["data"]["goal"];
  EXPECT_EQ(g["plan_text"], "step 1");
  EXPECT_EQ(g["status"], "active");

  // An empty text is not written by the store, so the answer keeps the stored one.
  g = Put(id, R"({"plan_text":"","note":null})", 200)["data"]["goal"];
  EXPECT_EQ(g["plan_text"], "step 1");
  g = Put(id, R"({"note":"n"})", 200)["data"]["goal"];
  EXPECT_EQ(g["note"], "n");
  EXPECT_EQ(g["plan_text"], "step 1");
  // Reads the row itself, so an answer that merely echoed the request would not be enough.
  auto stored = repo->GetByID(Context(), "alice", id);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->plan_text, "step 1");
  EXPECT_EQ((*stored)->note, "n");

  // Someone else's goal, an unknown id, a bad body.
  const Json other = Put(id, R"({"plan_text":"x"})", 404, "bob");
  EXPECT_EQ(other["message"], "目标不存在");
  EXPECT_EQ(Put("missing", "{}", 404)["code"], 40400);
  EXPECT_EQ(Put(id, R"({"status":5})", 400)["message"].get<std::string>().rfind("请求参数错误: ", 0), 0u);
}

TEST_F(GoalRoutesTest, StoreFailuresAndAbsentStore) {
  const std::string id = Create(R"({"objective":"o"})")["id"];
  // The goal was created first, so its id is a real one and the 500 answers below come from the
  // failing queries, not from a missing goal.
  ASSERT_TRUE(db_->Exec(Context(), "DROP TABLE goals", {}));
  auto active = Call("GET", "/api/v4/goal/active");
  EXPECT_EQ(active.status, 500);
  EXPECT_EQ(active.JSON()["message"], "获取活跃目标失败");
  auto put = Call("PUT", "/api/v4/goal/" + id, R"({"note":"x"})");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.JSON()["message"], "查询目标失败");
  auto post = Call("POST", "/api/v4/goal", R"({"objective":"o"})");
  EXPECT_EQ(post.status, 500);
  // A failed create appends the cause to its message, hence the prefix test; the two messages
  // above are compared whole.
  EXPECT_EQ(post.JSON()["message"].get<std::string>().rfind("创建目标失败: ", 0), 0u);
  EXPECT_FALSE(cap->Find({"GetActive 失败", "alice"}).empty());
  EXPECT_FALSE(cap->Find({"GetByID 失败", id}).empty());
  EXPECT_FALSE(cap->Find({"Create 失败"}).empty());

  net::Engine bare;
  auto v4 = bare.Group("/api/v4", middleware::AuthRequired(jwt));
  MountGoalRoutes(v4, NewGoalHandler(nullptr, logging::Logger()));
  const std::string token = jwt->GenerateTokenPairForAccount("alice", "default", "user", "").value().access_token;
  // The body "{}" has no objective and "x" was never created, yet the answer is 503: an absent
  // store is reported ahead of both problems.
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/v4/goal/active"}, std::pair{"POST", "/api/v4/goal"}, std::pair{"PUT", "/api/v4/goal/x"}}) {
    auto a = net::testing::Serve(bare, {.method = method, .target = path,
                                        .header = {{"Authorization", "Bearer " + token}}, .body = "{}"});
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["code"], 50001) << path;
    EXPECT_EQ(a.JSON()["message"], "goal 系统未初始化") << path;
  }
}

}  // namespace
}  // namespace tovarin::planning::goal
