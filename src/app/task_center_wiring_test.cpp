// Router phase 10's persisted task life in process: recovery with its
// briefs, the task center and probe routes behind the access token, the
// task_control provider, and what is left out when the task table is not
// there.
#include <gtest/gtest.h>

#include "app/router_phase_fixture.hpp"
#include "app/task_adapters.hpp"
#include "app/task_probe_routes.hpp"
#include "foundation/ports/agent_context.hpp"
#include "storage/session_repository.hpp"
#include "tools/task_control.hpp"

namespace tovarin::app {
namespace {

namespace sa = storage::agent;

// Drives the real worker phase over a test database. The helpers write rows straight through the
// repositories, so a task added here as "running" has no worker behind it. An ASSERT inside a
// helper ends only that helper; the test body carries on after it.
class TaskCenterWiringTest : public testing::RouterPhaseTest {
 protected:
  void TearDown() override {
    // The provider is reached through a process-wide accessor, so one left installed would still
    // be visible to the next test, and WithoutTheTaskTableNeitherRoutesNorProbesExist expects
    // none.
    tools::SetTaskControlProvider(nullptr);
    rc.asyncDispatcher.reset();
    RouterPhaseTest::TearDown();
  }
  // The session's user_id matters: task_control takes the caller's identity from the conversation,
  // so this row decides who owns its tasks.
  void AddSession(const std::string& id, const std::string& user) {
    storage::Session s{.id = id, .tenant_id = "default", .user_id = user};
    ASSERT_TRUE(storage::NewSessionRepository(db)->Create(Context(), &s));
  }
  // Uses the runner's task store, so call it after RunThroughTK01.
  void AddTask(const std::string& id, const std::string& status, const std::string& conv,
               const std::string& title = "") {
    sa::AgentTask t{.task_id = id, .conversation_id = conv, .task_type = "worker", .status = status, .title = title};
    ASSERT_TRUE(runner.stores.work.agent_tasks->Create(Context(), &t));
  }
  // A failed query gives an empty list, the same as a conversation without messages, so callers
  // should assert the expected size before indexing.
  std::vector<std::string> Messages(const std::string& conv) {
    std::vector<std::string> out;
    auto rows = db->Query(Context(), "SELECT content FROM chat.messages WHERE session_id = ? ORDER BY created_at",
                          {conv});
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(size_t{0}));
    }
    return out;
  }
  std::string Error(const net::testing::Answer& a) { return a.JSON().value("error", std::string()); }
};

TEST_F(TaskCenterWiringTest, RecoveryBriefsAndTheTaskRoutesAreInPlace) {
  // Set before the worker phase runs, because the switch is read once, when the routes are
  // registered.
  env.Set("TOVARIN_TASK_PROBE", "1");
  RunThroughTK01();
  AddSession("c-1", "u1");
  AddSession("c-2", "u1");
  // Both rows must exist before routerPhaseWorkers: its recovery pass turns them from running to
  // interrupted and writes one brief into each conversation.
  AddTask("left-1", "running", "c-1");
  AddTask("left-2", "running", "c-2");
  // The chat phase's message store carries the briefs.
  rc.tools.message_repo = storage::NewMessageRepository(db);
  runner.routerPhaseWorkers(rc);

  EXPECT_EQ(cap->Find({"agent_tasks 任务表已就绪", "\"interrupted_on_startup\":2"}).size(), 1u);
  for (const char* conv : {"c-1", "c-2"}) {
    auto msgs = Messages(conv);
    ASSERT_EQ(msgs.size(), 1u) << conv;
    EXPECT_NE(msgs[0].find("未完成：服务在任务执行期间重启"), std::string::npos) << msgs[0];
  }
  EXPECT_EQ(cap->Find({"TP-DECOUPLE-P1: 全局任务中心 API 已挂载"}).size(), 1u);
  EXPECT_EQ(cap->Find({"TP20-D: 任务探针通道已开启", "/heartbeat, /mark-failed"}).size(), 1u);

  // Everything sits behind the access token.
  EXPECT_EQ(Call("GET", "/api/v4/tasks", false).status, 401);
  EXPECT_EQ(Call("POST", "/api/v4/tasks/_probe/stuck", false).status, 401);
  auto list = Call("GET", "/api/v4/tasks?status=interrupted");
  ASSERT_EQ(list.status, 200) << list.body;
  // Exactly the two seeded rows; no probe has been started yet.
  EXPECT_EQ(list.JSON()["data"]["total"], 2);

  // Probe routes: plain objects, defaults for empty bodies.
  auto stuck = Call("POST", "/api/v4/tasks/_probe/stuck", true, "");
  ASSERT_EQ(stuck.status, 200) << stuck.body;
  // The answer echoes the conversation as requested, here empty, while the stored row read back
  // below carries "probe-conv". That default is applied behind the handler.
  EXPECT_EQ(stuck.JSON()["conversation_id"], "");
  EXPECT_EQ(stuck.JSON()["task_type"], "probe_stuck");
  const std::string probe_id = stuck.JSON()["task_id"];
  EXPECT_EQ(Call("GET", "/api/v4/tasks/" + probe_id).JSON()["data"]["conversation_id"], "probe-conv");

  auto beat = Call("POST", "/api/v4/tasks/_probe/heartbeat", true, "{}");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(beat.JSON()["duration_seconds"], 90);
  EXPECT_EQ(beat.JSON()["interval_seconds"], 20);
  // 300 seconds is exactly the 5m bound, which is excluded. The handler passes any positive
  // interval on, and the dispatcher's refusal comes back as 400.
  auto slow = Call("POST", "/api/v4/tasks/_probe/heartbeat", true, R"({"interval_seconds":300})");
  EXPECT_EQ(slow.status, 400);
  EXPECT_EQ(Error(slow),
            "probe heartbeat interval=5m0s 非法：须 0 < interval < 5m（须快于生产失联阈值 10m 的安全余量）");

  EXPECT_EQ(Call("POST", "/api/v4/tasks/_probe/mark-failed", true, "{}").status, 400);
  // left-1 is a real task, so this shows that an existing row is still refused when its id lacks
  // the probe- prefix.
  auto not_probe = Call("POST", "/api/v4/tasks/_probe/mark-failed", true, R"({"task_id":"left-1"})");
  EXPECT_EQ(not_probe.status, 400);
  EXPECT_EQ(Error(not_probe), R"(MarkProbeTaskFailed 只允许操作 probe- 前缀探针任务，得到 "left-1")");
  // No reason is sent, so the answer must carry the default text.
  auto marked = Call("POST", "/api/v4/tasks/_probe/mark-failed", true, R"({"task_id":")" + probe_id + R"("})");
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(marked.JSON()["reason"], "TP20-D 验收预写终态（AC-23 反向锁 B：验证收敛不覆盖已终态行）");
  EXPECT_EQ(Call("GET", "/api/v4/tasks/" + probe_id).JSON()["data"]["status"], "failed");
  // The probe itself still waits: the task center stops it.
  EXPECT_EQ(Call("POST", "/api/v4/tasks/" + probe_id + "/cancel").status, 200);
}

TEST_F(TaskCenterWiringTest, TheToolsProviderActsForTheConversationsOwner) {
  RunThroughTK01();
  AddSession("c-own", "u1");
  AddSession("c-other", "u2");
  // Runs before the tasks are added; otherwise recovery would mark these running rows interrupted.
  runner.routerPhaseWorkers(rc);
  // Created after start-up's recovery, newest last.
  for (int i = 0; i < 60; ++i) AddTask("t" + std::to_string(i), "running", "c-own", i == 59 ? "" : "周报");
  AddTask("theirs", "running", "c-other");
  auto provider = tools::CurrentTaskControlProvider();
  ASSERT_NE(provider, nullptr);

  // Without a conversation in the context there is no owner to check against, so the call fails
  // instead of returning an empty list.
  auto outside = provider->List(Context(), "", "", "", "");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "task_control 需在会话上下文中调用（ctx 无 conversation_id），无法校验任务归属");
  auto unknown = provider->List(Context().WithValue(ports::kConversationIDKey, std::string("c-none")), "", "", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "task_control 会话不存在（conv=c-none），无法校验任务归属");

  // c-own resolves to its session's user, u1, and the remaining calls act for that user.
  const Context in_own = Context().WithValue(ports::kConversationIDKey, std::string("c-own"));
  auto listed = provider->List(in_own, "", "", "", "");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ((*listed)["count"], 50);
  // Starts false so that the test also fails when t59 is absent. With 50 of 60 rows returned,
  // finding it shows that the cut drops older tasks, and its summary must fall back to the task
  // id.
  bool untitled_shows_id = false;
  for (const auto& t : (*listed)["tasks"]) {
    if (t["task_id"] == "t59") untitled_shows_id = t["summary"] == "t59";
    // Nineteen characters is the length of a date and time to the second, such as 2024-05-06
    // 07:08:09, with no fraction or zone.
    EXPECT_EQ(t["created_at"].get<std::string>().size(), 19u) << t.dump();
  }
  EXPECT_TRUE(untitled_shows_id);

  // "theirs" hangs on c-other, whose session belongs to u2, so u1 may not stop it. An id that does
  // not exist gets a different error below.
  auto refused = provider->Stop(in_own, "theirs", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "无权操作他人的任务");
  auto missing = provider->Instruct(in_own, "nope", "", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "任务不存在: nope");
  auto queued = provider->Instruct(in_own, "t1", "", "先看周五");
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ((*queued)["status"], "pending");
}

TEST_F(TaskCenterWiringTest, WithoutTheTaskTableNeitherRoutesNorProbesExist) {
  env.Set("TOVARIN_TASK_PROBE", "1");
  RunThroughTK01();
  // Cleared after the earlier phases and before the worker phase, with the probe switch on, to
  // show that the switch alone mounts nothing.
  runner.stores.work.agent_tasks = nullptr;  // as after a failed migration
  runner.routerPhaseWorkers(rc);
  // The call carries the token, so 404 means the route is absent, not that access was denied.
  EXPECT_EQ(Call("GET", "/api/v4/tasks").status, 404);
  EXPECT_EQ(Call("POST", "/api/v4/tasks/_probe/stuck", true, "{}").status, 404);
  EXPECT_TRUE(cap->Find({"TP-DECOUPLE-P1"}).empty());
  EXPECT_EQ(tools::CurrentTaskControlProvider(), nullptr);
}

// "true" and "11" guard against a looser test, such as any truthy value or a prefix match. Each
// value gets a fresh engine, so routes mounted for one cannot answer for another.
TEST(TaskProbeSwitch, OnlyExactlyOneMountsTheProbeRoutes) {
  auto d = std::make_shared<agent::AsyncWorkerDispatcher>(logging::Logger());
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("true"), std::optional<std::string>("11"),
        std::optional<std::string>("1")}) {
    ScopedEnv env("TOVARIN_TASK_PROBE", value);
    net::Engine engine;
    routerCtx rc;
    // A bare group with no token check, so the request below reaches the handler directly.
    rc.v4Auth = engine.Group("/api/v4");
    // An empty optional compares unequal to "1", so the unset case counts as off.
    const bool on = value == "1";
    EXPECT_EQ(registerTaskProbeRoutesIfEnabled(rc, d, nullptr), on) << value.value_or("<unset>");
    auto a = net::testing::Serve(engine, {.method = "POST", .target = "/api/v4/tasks/_probe/mark-failed",
                                          .header = {{"Content-Type", "application/json"}},
                                          .body = R"({"task_id":"x"})"});
    // The id "x" lacks the probe- prefix, so a mounted route answers 400 from its handler; 404
    // means nothing was mounted.
    EXPECT_EQ(a.status, on ? 400 : 404) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tovarin::app
