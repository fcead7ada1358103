/*
 * Runs the task center's routes through a real engine, repositories and dispatcher on a test
 * database, and checks status codes, user messages and JSON. The fixture builds the stores first,
 * hands them to the dispatcher and the handler, then mounts the handler on an engine whose
 * middleware takes the caller from request headers. Tests set up tasks in two ways: as bare store
 * rows, or as jobs dispatched in this process, and cancel and retry answer differently for the
 * two. The last test needs no fixture and calls the error-to-text mapping directly.
 */
#include "agent/handler/task_center_handler_lite.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/task_group.hpp"
#include "net/testing.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/task_instruction_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent::handler {
namespace {

namespace sa = storage::agent;
using namespace std::chrono_literals;

// Drops the brief and reports success with a fixed value, so the dispatcher has a sink and no test
// depends on a stored brief.
class NullSink : public ConversationBriefSink {
 public:
  Result<std::string> AppendAssistantBrief(const Context&, const std::string&, const std::string&) override {
    return std::string("m");
  }
};

// Polls up to 5000 times with a 1 ms sleep, so a condition that stays false costs at least five
// seconds. The last call of f gives the result, so f runs again after it has first been true and
// must bear repeated calls.
bool AwaitTrue(const std::function<bool()>& f) {
  for (int i = 0; i < 5000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  return f();
}

class TaskCenter : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    tasks_ = storage::NewAgentTaskRepository(db_, logging::Logger());
    // The repository and the dispatcher share one clock, which a test moves by hand to give rows
    // distinct times.
    tasks_->SetClock(clock_);
    ASSERT_TRUE(tasks_->AutoMigrate(Context()));
    instr_ = storage::NewTaskInstructionRepository(db_, logging::Logger());
    ASSERT_TRUE(instr_->AutoMigrate(Context()));
    traj_ = storage::NewTrajectoryRepository(db_);
    d_ = std::make_shared<AsyncWorkerDispatcher>(logging::Logger(),
                                                 AsyncWorkerDispatcher::Options{.clock = clock_, .group = &group_});
    d_->SetTaskRepository(tasks_);
    d_->SetInstructionRepository(instr_);
    d_->SetBriefSink(std::make_shared<NullSink>());
    h_ = NewTaskCenterHandler(d_, tasks_, db_, logging::Logger());
    h_->SetInstructionRepository(instr_);
    h_->SetTrajectoryRecorder(traj_);
    Mount(h_);
    // Alice and Bob each own a session and "c-open" has an empty owner. "c-missing", used by a
    // later test, is deliberately not inserted.
    for (auto [id, owner] : {std::pair{"c-alice", "alice"}, std::pair{"c-bob", "bob"}, std::pair{"c-open", ""}}) {
      ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id, title) VALUES (?, 't', ?, 'x')",
                            {id, owner}));
    }
  }
  // The task group stops before the base fixture tears down, so a job still held by Running isn't
  // left working while the database goes away. The result of the stop is ignored and can't fail a
  // test.
  void TearDown() override {
    d_.reset();
    (void)group_.Stop(5s);
    DBFixture::TearDown();
  }
  // Replaces the whole engine, so a second call swaps the handler under test while the database
  // rows stay.
  void Mount(const std::shared_ptr<TaskCenterHandler>& h) {
    engine_ = std::make_unique<net::Engine>();
    engine_->Use([](net::Request& c) {
      // Without an X-User header the key "user_id" stays unset, which is how the 401 cases are
      // made. "account_id" is set in both cases, possibly to an empty string. Both must be set
      // before Next() runs the route.
      if (auto u = c.GetHeader("X-User"); !u.empty()) c.Set("user_id", u);
      c.Set("account_id", c.GetHeader("X-Account"));
      c.Next();
    });
    auto v4 = engine_->Group("/api/v4");
    MountTaskCenterRoutes(v4, h);
  }
  // An empty user sends no X-User header. X-Account is not sent from here, so account-scoped
  // requests have to call Serve themselves.
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& user = "alice") {
    net::Header hd{{"Content-Type", "application/json"}};
    if (!user.empty()) hd.Set("X-User", user);
    return net::testing::Serve(*engine_, {.method = method, .target = target, .header = hd, .body = body});
  }
  // Writes the store row and nothing else: the dispatcher has no job for it, whatever the status
  // says. A failed ASSERT in this helper returns from the helper, not from the calling test.
  void Row(const std::string& id, const std::string& status, const std::string& conv, const std::string& account = "") {
    sa::AgentTask t;
    t.task_id = id;
    t.conversation_id = conv;
    t.task_type = "worker";
    t.status = status;
    t.account_id = account;
    ASSERT_TRUE(tasks_->Create(Context(), &t));
  }
  // A job of this process that holds until the test ends.
  void Running(const std::string& id, const std::string& conv) {
    (void)d_->Dispatch(Context(), id, conv, "call", "spawn_worker", false, "worker", "pro", [](const Context& c) {
      // Blocks until the job's context ends, by a cancel or by the stop of the group.
      c.Wait();
      return workerAnswer{"", Error::New("stopped")};
    });
  }
  // A job of this process that already failed.
  void Failed(const std::string& id, const std::string& conv) {
    auto q = d_->Dispatch(Context(), id, conv, "call", "spawn_worker", false, "worker", "pro",
                          [](const Context&) { return workerAnswer{"", Error::New("bad arguments")}; });
    // Waiting for the job's result here guarantees that it has finished, so a following retry
    // can't meet it still running.
    ASSERT_TRUE(q->Receive());
  }
  // Reads the top-level "message" and gives "" when there is none. Success texts sit under "data",
  // so a successful answer yields "" here.
  static std::string Msg(const net::testing::Answer& a) { return a.JSON().value("message", std::string()); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared before the dispatcher and the handler, since the dispatcher gets a raw pointer to it:
  // members are destroyed in reverse order, so the group outlives both.
  TaskGroup group_{"task-center-test"};
  std::shared_ptr<storage::AgentTaskRepository> tasks_;
  std::shared_ptr<storage::TaskInstructionRepositoryDB> instr_;
  std::shared_ptr<storage::TrajectoryRepository> traj_;
  std::shared_ptr<AsyncWorkerDispatcher> d_;
  std::shared_ptr<TaskCenterHandler> h_;
  std::unique_ptr<net::Engine> engine_;
};

TEST_F(TaskCenter, ListChecksTheStatusAndPagesTheTotal) {
  for (int i = 0; i < 95; ++i) {
    // One second between rows gives each its own time, so newest-first order is definite: t94 is
    // the newest of the 95.
    Row(fmt::format("t{:02}", i), "running", "");
    clock_->Advance(1s);
  }
  Row("other-account", "failed", "", "acc-2");
  const std::string states =
      "（合法值：pending, running, succeeded, failed, cancelled, interrupted, partial_succeeded, partial_failed）";
  // The status must match exactly, so "RUNNING" is refused just like an unknown word. The message
  // quotes the input and lists the accepted values in their fixed order.
  for (const std::string s : {"done", "RUNNING"}) {
    auto a = Call("GET", "/api/v4/tasks?status=" + s);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.JSON()["code"], 40001);
    EXPECT_EQ(Msg(a), "未知的任务状态 \"" + s + "\"" + states);
  }
  struct Case {
    std::string query;
    int64_t items, page, page_size, total_pages;
  };
  // With 95 matches, limit 20 and offset 40 give page 40 / 20 + 1 = 3 of 5, since 95 / 20 rounds
  // up. Text that isn't a number and negative numbers fall back to limit 50 and offset 0, hence 2
  // pages. A limit of 0 is kept as a number: the three page fields are 0, yet 50 items still come
  // back.
  for (const auto& c : std::vector<Case>{
           {"limit=20&offset=40", 20, 3, 20, 5},
           {"limit=abc", 50, 1, 50, 2},
           {"limit=-5&offset=x", 50, 1, 50, 2},
           {"limit=0", 50, 0, 0, 0},
       }) {
    auto a = Call("GET", "/api/v4/tasks?status=running&" + c.query, "", "alice");
    ASSERT_EQ(a.status, 200) << a.body;
    auto data = a.JSON()["data"];
    EXPECT_EQ(data["items"].size(), static_cast<size_t>(c.items)) << c.query;
    EXPECT_EQ(data["total"], 95) << c.query;
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["page_size"], c.page_size) << c.query;
    EXPECT_EQ(data["total_pages"], c.total_pages) << c.query;
  }
  // Newest first; with an account: its tasks and those without one.
  auto a = Call("GET", "/api/v4/tasks?limit=1&offset=1");
  // The "acc-2" row was created last and takes offset 0, so offset 1 is t94. Without an account,
  // rows of any account are listed.
  EXPECT_EQ(a.JSON()["data"]["items"][0]["task_id"], "t94");
  // "acc-2" sees the 95 rows without an account plus its own, 96 in all. "acc-9" owns none and
  // sees 95.
  for (const auto& [account, total] : {std::pair{"acc-2", 96}, std::pair{"acc-9", 95}}) {
    auto scoped = net::testing::Serve(
        *engine_, {.method = "GET", .target = "/api/v4/tasks", .header = {{"X-User", "alice"}, {"X-Account", account}}});
    EXPECT_EQ(scoped.JSON()["data"]["total"], total) << account;
  }
}

// The five rows cover each ownership case: own conversation, someone else's, one without an owner,
// one whose session doesn't exist, and no conversation at all.
TEST_F(TaskCenter, OwnerChecksGoThroughTheConversation) {
  Row("mine", "running", "c-alice");
  Row("bobs", "running", "c-bob");
  Row("open", "running", "c-open");
  Row("gone", "running", "c-missing");
  Row("loose", "running", "");
  struct Case {
    std::string method, path, body, user;
    int status;
    std::string message;
  };
  const std::string instruct = R"({"instruction":"换个方向"})";
  // An ownerless or absent session lets another user through, and a task without a conversation
  // can be read with no user. The 401 and 403 texts differ from those TaskControlErrorText gives
  // for the matching errors, so changing one set doesn't change the other.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/v4/tasks/bobs", "", "alice", 403, "无权停止他人的任务"},
           {"POST", "/api/v4/tasks/bobs/cancel", "", "alice", 403, "无权停止他人的任务"},
           {"POST", "/api/v4/tasks/bobs/retry", "", "alice", 403, "无权停止他人的任务"},
           {"POST", "/api/v4/tasks/bobs/instruct", instruct, "alice", 403, "无权停止他人的任务"},
           {"GET", "/api/v4/tasks/bobs/instructions", "", "alice", 403, "无权停止他人的任务"},
           {"GET", "/api/v4/tasks/mine", "", "", 401, "未认证"},
           {"POST", "/api/v4/tasks/mine/cancel", "", "", 401, "未认证"},
           {"POST", "/api/v4/tasks/mine/instruct", instruct, "", 401, "未认证"},
           {"GET", "/api/v4/tasks/nope", "", "alice", 404, "任务不存在: nope"},
           {"POST", "/api/v4/tasks/nope/cancel", "", "alice", 404, "任务不存在: nope"},
           {"POST", "/api/v4/tasks/nope/instruct", instruct, "alice", 404, "任务不存在: nope"},
           {"GET", "/api/v4/tasks/open", "", "bob", 200, ""},
           {"GET", "/api/v4/tasks/gone", "", "bob", 200, ""},
           {"GET", "/api/v4/tasks/loose", "", "", 200, ""},
           {"POST", "/api/v4/tasks/open/instruct", instruct, "bob", 200, ""},
           {"POST", "/api/v4/tasks/gone/instruct", instruct, "bob", 200, ""},
           // Rows no job of this process runs: the dispatcher knows nothing.
           {"POST", "/api/v4/tasks/open/cancel", "", "bob", 404, "任务不存在或已结束: open"},
           {"POST", "/api/v4/tasks/gone/retry", "", "bob", 409, "任务正在运行或不可重试: gone"},
       }) {
    auto a = Call(c.method, c.path, c.body, c.user);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(Msg(a), c.message) << c.method << " " << c.path;
  }
  auto got = Call("GET", "/api/v4/tasks/mine");
  EXPECT_EQ(got.JSON()["data"]["task_id"], "mine");
  EXPECT_EQ(got.JSON()["data"]["status"], "running");
}

TEST_F(TaskCenter, InstructQueuesOnlyForLiveTasks) {
  Row("done", "succeeded", "c-alice");
  Row("waiting", "pending", "c-alice");
  auto a = Call("POST", "/api/v4/tasks/done/instruct", R"({"instruction":"x"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(Msg(a), "任务已结束（succeeded），无法投递方向指令: done");
  // The second-to-last kind of blank is the ideographic space, which counts as white space too. A
  // missing field gets the same text as a blank one, while a body that isn't JSON or holds a
  // non-string gets the text about the expected shape.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"instruction":"  \u3000 "})", "instruction 不能为空"},
           {"{}", "instruction 不能为空"},
           {"not json", R"(请求体须为 {"instruction": "..."})"},
           {R"({"instruction":5})", R"(请求体须为 {"instruction": "..."})"},
       }) {
    auto b = Call("POST", "/api/v4/tasks/waiting/instruct", body);
    EXPECT_EQ(b.status, 400) << body;
    EXPECT_EQ(Msg(b), message) << body;
  }
  auto ok = Call("POST", "/api/v4/tasks/waiting/instruct", R"({"instruction":" 先查资料 "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto data = ok.JSON()["data"];
  // Queueing leaves the task's status as it was.
  EXPECT_EQ(data["status"], "pending");
  EXPECT_EQ(data["message"], "方向指令已投递，将在任务下一次推理前生效");
  // Stored as sent, announced in the conversation's trajectory.
  auto list = Call("GET", "/api/v4/tasks/waiting/instructions").JSON()["data"];
  ASSERT_EQ(list["instructions"].size(), 1u);
  EXPECT_EQ(list["instructions"][0]["content"], " 先查资料 ");
  EXPECT_EQ(list["instructions"][0]["id"], data["instruction_id"]);
  auto events = traj_->ListBySession(Context(), "c-alice", 10, 0);
  ASSERT_TRUE(events);
  // A single event shows that the refused requests above left none.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->at(0).event_type, "task_interrupt_requested");
  EXPECT_EQ((*events->at(0).payload)["task_id"], "waiting");

  auto empty = Call("GET", "/api/v4/tasks/done/instructions");
  EXPECT_EQ(empty.status, 200);
  // The 409 for the finished task stored nothing.
  EXPECT_TRUE(empty.JSON()["data"]["instructions"].empty());

  // Without an instruction store nothing is queued, and the refusal says so.
  auto bare = NewTaskCenterHandler(d_, tasks_, db_, std::nullopt);
  // This handler gets no instruction repository of its own; the one held by the dispatcher doesn't
  // stand in for it. Reading then gives an empty list instead of an error, although an instruction
  // was stored earlier.
  Mount(bare);
  auto refused = Call("POST", "/api/v4/tasks/waiting/instruct", R"({"instruction":"x"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Msg(refused), "指令存储未就绪，无法投递方向指令");
  auto none = Call("GET", "/api/v4/tasks/waiting/instructions");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.JSON()["data"]["instructions"].empty());
}

TEST_F(TaskCenter, CancelAndRetryFollowTheDispatcher) {
  Running("live", "c-alice");
  // The retry below must find the job registered, or it would be refused for another reason.
  ASSERT_TRUE(AwaitTrue([&] { return d_->PendingCount() == 1; }));
  auto busy = Call("POST", "/api/v4/tasks/live/retry");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Msg(busy), "任务正在运行或不可重试: live");
  auto stop = Call("POST", "/api/v4/tasks/live/cancel");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.JSON()["data"]["message"], "停止信号已发出，任务将级联终止");
  // The first cancel is enough for the dispatcher to treat the task as finished, so this call
  // needs no wait for the job to end.
  auto again = Call("POST", "/api/v4/tasks/live/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Msg(again), "任务已结束，无需停止: live");

  Failed("broke", "c-alice");
  auto retried = Call("POST", "/api/v4/tasks/broke/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  auto data = retried.JSON()["data"];
  EXPECT_EQ(data["retried_from"], "broke");
  EXPECT_EQ(data["status"], "running");
  EXPECT_TRUE(data["task_id"].get<std::string>().starts_with("retry-broke-"));
  // The fake clock isn't moved between the two retries, so the second falls within the 30-second
  // cooldown however slowly the test runs.
  auto cool = Call("POST", "/api/v4/tasks/broke/retry");
  EXPECT_EQ(cool.status, 409);
  EXPECT_EQ(Msg(cool), "重试过于频繁，请稍后再试（30 秒冷却）: broke");

  // The row exists, but this process holds no job to run again, so a retry is refused even for an
  // interrupted task.
  Row("old", "interrupted", "c-alice");
  auto lost = Call("POST", "/api/v4/tasks/old/retry");
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(Msg(lost),
            "任务执行上下文已随进程重启丢失，无法原样重派；请重新发起该任务（历史与进度仍可在任务中心查看）: old");
}

TEST(TaskControlErrorTextTest, KnownErrorsHaveUserTexts) {
  struct Case {
    Error err;
    std::string text;
  };
  // The cases include errors inside a wrapper, a status carried as payload, and a store failure
  // with two causes. For that last one the user text must leave out the disk detail.
  const std::vector<Case> cases{
      {ErrTaskControlNotFound(), "任务不存在: t1"},
      {Wrap(ErrTaskAlreadyFinished(), "x"), "任务已结束，无需停止: t1"},
      {ErrTaskNotFound(), "任务不存在或已结束: t1"},
      {ErrTaskControlForbidden(), "无权操作他人的任务"},
      {ErrTaskControlUnauthorized(), "未认证，无法操作任务"},
      {ErrTaskControlNoInstructionRepo(), "指令存储未就绪，无法投递方向指令"},
      {Wrap(NewTaskControlTerminalError("failed"), "outer"), "任务已结束（failed），无法投递方向指令: t1"},
      {Error::WithCauses("查询任务失败: disk I/O error", {errTaskControlQueryFailed(), Error::New("disk I/O error")}),
       "查询任务失败"},
      {errTaskControlOwnerQueryFailed(), "查询会话属主失败"},
      {errTaskControlListFailed(), "查询任务列表失败"},
  };
  for (const auto& c : cases) {
    auto [text, known] = TaskControlErrorText(c.err, "t1");
    EXPECT_TRUE(known) << c.err.message();
    EXPECT_EQ(text, c.text);
  }
  // An unknown error gives false and no text, so the caller has to choose its own.
  auto [text, known] = TaskControlErrorText(Error::New("boom"), "t1");
  EXPECT_FALSE(known);
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tovarin::agent::handler
