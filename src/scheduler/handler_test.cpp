/*
 * Sends requests through the scheduler's HTTP routes with signed tokens, so each one passes the
 * auth middleware and the handler before it reaches the engine and the fixture's stores. SetUp
 * starts the engine with a scripted model router first and mounts the routes second, because
 * mounting takes the running engine. Tests then compare either the exact data object of a success
 * or, through ExpectError, the status, code and message of a refusal. One test mounts again with a
 * null engine and a null run store to pin the answers given without them.
 */
#include "scheduler/handler.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "scheduler/testing_fixture.hpp"

namespace tovarin::scheduler::testing {
namespace {

using fc::testing::ScriptedRouter;

class HandlerTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Start({.llm = router_});
    Mount(engine_->shared_from_this(), proc_->runs);
  }
  // Builds a fresh HTTP engine, so a second call drops the earlier routes and the handler bound to
  // them. The JWT service stays the same, which keeps tokens from Call valid after a remount.
  void Mount(std::shared_ptr<fc::handler::ScheduleEngine> engine,
             std::shared_ptr<storage::scheduler::ExecutionRepository> runs) {
    http_ = std::make_unique<net::Engine>();
    http_->Use(middleware::RequestID);
    auto v4 = http_->Group("/api/v4", middleware::AuthRequired(jwt_));
    MountSchedulerRoutes(v4, NewHandler(std::move(engine), std::move(runs), logging::NewCaptureLogger(log_)));
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& tenant = "default") {
    // The tenant is all that separates one caller from another here: every token is for user u1.
    // An empty tenant gives a token that gets past authentication but is refused with 403.
    const std::string token = jwt_->GenerateTokenPairForAccount("u1", tenant, "user", "").value().access_token;
    return net::testing::Serve(*http_, {.method = method,
                                        .target = target,
                                        .header = {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"},
                                                   {"X-Request-ID", "req-scheduler-1"}},
                                        .body = body});
  }
  // The status, the envelope's code and message.
  static void ExpectError(const net::testing::Answer& a, int status, int code, const std::string& message_start) {
    // An absent code reads as 0 and an absent message as empty, so an object without these fields
    // fails the checks. Messages are matched by prefix because several of them end in detail from
    // the parser or the engine.
    EXPECT_EQ(a.status, status) << a.body;
    const Json j = a.JSON();
    EXPECT_EQ(j.value("code", 0), code) << a.body;
    EXPECT_TRUE(j.value("message", "").starts_with(message_start)) << a.body;
    EXPECT_FALSE(j.contains("data")) << a.body;
  }

  std::shared_ptr<ScriptedRouter> router_ = std::make_shared<ScriptedRouter>();
  // Signs the tokens in Call and verifies them in the mounted middleware, so both sides share one
  // key.
  std::shared_ptr<auth::JWTService> jwt_ = auth::NewJWTService("scheduler-test-secret-0123456789abcdef");
  std::unique_ptr<net::Engine> http_;
};

// The steps share one engine and build on each other: the refused creations must leave no task
// behind, or the total of 1 near the end would not hold.
TEST_F(HandlerTest, CreateListAndTheErrorMapping) {
  // No tenant: refused before the body is read.
  ExpectError(Call("POST", "/api/v4/scheduler/create", "not json", ""), 403, 40300, "租户 ID 缺失");
  // Three bodies that fail the parameter check: no description, an empty description, and valid
  // JSON that is an array instead of an object.
  for (const char* body : {R"({"cron":"0 8 * * *"})", R"({"description":""})", "[1]"}) {
    ExpectError(Call("POST", "/api/v4/scheduler/create", body), 400, 40001, "请求参数无效: ");
  }
  auto empty = Call("GET", "/api/v4/scheduler/list");
  EXPECT_EQ(empty.JSON()["data"], Json::parse(R"({"tasks":[],"total":0})"));

  // The model reads the description; its failure is the fixed 400, and the
  // request id reaches the model call.
  router_->AddChat(Fail(Error::New("connection refused")));
  // Answers are handed out in the order they were added. The failure goes to reading the
  // description just below; this title goes to the first create that carries a cron expression and
  // is seen again in the list.
  llm::ChatResponse title;
  title.content = "喝水提醒";
  router_->AddChat(title);  // the next call's answer: a title
  ExpectError(Call("POST", "/api/v4/scheduler/create", R"({"description":"每天早上提醒我喝水"})"), 400, 40001,
              "无法解析时间描述：后台解析服务不可用或描述无法识别；可直接填写 cron 表达式后重试");
  ASSERT_FALSE(router_->Calls().empty());
  EXPECT_EQ(router_->Calls()[0].request_id, "req-scheduler-1");

  const std::string body = R"({"description":"提醒喝水","cron":"0 8 * * *"})";
  auto first = Call("POST", "/api/v4/scheduler/create", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json data = first.JSON()["data"];
  // The id is new on each run, so it is taken from the answer and put into the expected object.
  // Comparing whole objects also proves that no further key is sent.
  EXPECT_EQ(data, Json::parse(R"({"id":")" + data.value("id", "") +
                              R"(","description":"提醒喝水","schedule_type":"cron","status":"active"})"));
  // Repeating the same description and cron answers the existing task's id instead of adding a
  // second task.
  EXPECT_EQ(Call("POST", "/api/v4/scheduler/create", body).JSON()["data"]["id"], data["id"]);

  // This body passes the parameter check, so the refusal comes from the engine and is mapped to
  // 500 instead of 400.
  ExpectError(Call("POST", "/api/v4/scheduler/create", R"({"description":"x","cron":"* * * * *"})"), 500, 50000,
              "创建定时任务失败: scheduler: invalid cron expression: ");

  auto listed = Call("GET", "/api/v4/scheduler/list").JSON()["data"];
  ASSERT_EQ(listed["total"], 1);
  const Json task = listed["tasks"][0];
  EXPECT_EQ(task["title"], "喝水提醒");
  // The list sends the zero time here, not null and not a computed next match, even though the
  // task is active.
  EXPECT_EQ(task["next_run_at"], "0001-01-01T00:00:00Z");
  for (const char* key : {"id", "description", "cron_expr", "schedule_type", "status", "created_at"}) {
    EXPECT_TRUE(task.contains(key)) << key;
  }
}

TEST_F(HandlerTest, RoutesByIdAnswerThePathIdOrTheMappedError) {
  const std::string id = MustCreate("default", "日报", "cron", "0 18 * * *");
  const std::string theirs = MustCreate("acme", "日报", "cron", "0 18 * * *");
  // Carries the caller's own tenant but names no task, so the answer must be "not found" and not
  // "forbidden".
  const std::string nowhere = "lite-default-" + NewUUID();

  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    Json data;  // on success
    int code;
    std::string message;
  };
  const Json paused = {{"id", id}, {"status", "paused"}};
  // The cases run in order on one engine: resume needs the pause before it, and the two refused
  // updates follow the accepted one so that they can be seen to change nothing. An unknown id is
  // 404 for pause but 200 for delete, while another tenant's task is 403 for both.
  const Case cases[] = {
      {"PATCH", "/api/v4/scheduler/" + nowhere + "/pause", "", 404, nullptr, 40400, "定时任务不存在"},
      {"PATCH", "/api/v4/scheduler/" + theirs + "/pause", "", 403, nullptr, 40300, "无权访问该定时任务"},
      {"PATCH", "/api/v4/scheduler/" + id + "/pause", "", 200, paused, 0, ""},
      {"PATCH", "/api/v4/scheduler/" + id + "/resume", "", 200, {{"id", id}, {"status", "active"}}, 0, ""},
      {"POST", "/api/v4/scheduler/" + id + "/execute-now", "", 200, {{"id", id}, {"status", "triggered"}}, 0, ""},
      {"DELETE", "/api/v4/scheduler/" + nowhere, "", 200, {{"id", nowhere}, {"status", "deleted"}}, 0, ""},
      {"DELETE", "/api/v4/scheduler/" + theirs, "", 403, nullptr, 40300, "无权访问该定时任务"},
      {"PATCH", "/api/v4/scheduler/" + id, R"({"description":"周报","cron":"0 0 9 * * 1"})", 200,
       {{"id", id}, {"description", "周报"}, {"schedule_type", "cron"}, {"status", "active"}}, 0, ""},
      {"PATCH", "/api/v4/scheduler/" + id, R"({"cron":"0 9 * * 1"})", 400, nullptr, 40001, "请求参数无效: "},
      {"PATCH", "/api/v4/scheduler/" + id, R"({"description":"周报","cron":"bad"})", 500, nullptr, 50000,
       "更新定时任务失败: scheduler: update create new failed: "},
      {"GET", "/api/v4/scheduler/" + theirs + "/executions", "", 403, nullptr, 40300, "无权访问该定时任务"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, c.body);
    if (c.status == 200) {
      EXPECT_EQ(a.status, 200) << c.method << " " << c.target << ": " << a.body;
      EXPECT_EQ(a.JSON()["data"], c.data) << c.method << " " << c.target;
    } else {
      ExpectError(a, c.status, c.code, c.message);
    }
  }
  // The accepted update sent six fields, "0 0 9 * * 1", and is kept as five, without the leading
  // seconds field. The id still lists this expression after the update with "bad", so a failed
  // update leaves the earlier task in place.
  EXPECT_EQ(Listed("default", id)->cron_expr, "0 9 * * 1");

  // Execute-now of a task in error: the engine's text behind the action.
  const std::string failed = "lite-default-" + NewUUID();
  // Written straight to storage and then loaded, which spares the test the six failed runs a task
  // needs to reach this status.
  SchedulerTask row{.id = failed, .description = "d", .cron_expr = "0 10 * * *", .schedule_type = "cron",
                    .status = "error"};
  ASSERT_TRUE(proc_->tasks->Create(Context(), &row));
  ASSERT_TRUE(engine_->LoadTasks(Context()));
  auto a = Call("POST", "/api/v4/scheduler/" + failed + "/execute-now");
  ExpectError(a, 500, 50000, "立即执行失败: scheduler: task " + failed + " is in status error, resume it first");
  // ExpectError compares only the start of the message; this line pins that nothing follows the
  // engine's text.
  EXPECT_EQ(a.JSON()["message"],
            "立即执行失败: scheduler: task " + failed + " is in status error, resume it first");
}

TEST_F(HandlerTest, ExecutionHistoryLimits) {
  const std::string id = MustCreate("default", "历史", "cron", "0 18 * * *");
  // Sixty rows exceed the default of 50, so a missing cap would show, and the one-second steps
  // give each row its own place in time.
  for (int i = 0; i < 60; ++i) {
    SchedulerExecution e{.id = "exec-" + NewUUID(), .schedule_id = id, .status = "success",
                         .started_at = clock_->Now().Add(std::chrono::seconds(i))};
    ASSERT_TRUE(proc_->runs->Create(Context(), &e));
  }
  const struct {
    std::string query;
    int want;
  } limits[] = {{"", 50}, {"?limit=0", 50}, {"?limit=abc", 50}, {"?limit=-3", 50}, {"?limit=7", 7}};
  for (const auto& c : limits) {
    auto data = Call("GET", "/api/v4/scheduler/" + id + "/executions" + c.query).JSON()["data"];
    EXPECT_EQ(data["total"], c.want) << c.query;
    ASSERT_EQ(data["executions"].size(), static_cast<size_t>(c.want)) << c.query;
    // Newest first. The comparison is on text, which works because both times are written in the
    // same format.
    EXPECT_GE(data["executions"][0]["started_at"].get<std::string>(),
              data["executions"][1]["started_at"].get<std::string>());
  }
  // An unknown id of the caller's own tenant has an empty history, where pausing it would answer
  // 404.
  auto none = Call("GET", "/api/v4/scheduler/lite-default-" + NewUUID() + "/executions").JSON()["data"];
  EXPECT_EQ(none, Json::parse(R"({"executions":[],"total":0})"));

  // Without a run store: an empty history with its note; without an engine: 503, and an empty list.
  Mount(nullptr, nullptr);
  EXPECT_EQ(Call("GET", "/api/v4/scheduler/" + id + "/executions").JSON()["data"],
            Json::parse(R"({"executions":[],"total":0,"note":"执行历史未持久化（execRepo 未注入）"})"));
  ExpectError(Call("PATCH", "/api/v4/scheduler/" + id + "/pause"), 503, 50300, "调度引擎未注入");
  ExpectError(Call("POST", "/api/v4/scheduler/create", R"({"description":"x"})"), 503, 50300, "调度引擎未注入");
  EXPECT_EQ(Call("GET", "/api/v4/scheduler/list").JSON()["data"], Json::parse(R"({"tasks":[],"total":0})"));
}

}  // namespace
}  // namespace tovarin::scheduler::testing
