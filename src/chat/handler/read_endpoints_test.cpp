// The conversation read endpoints through the mounted chat routes: stored
// rows read back, the paging table, the error table and the answer forms;
// and the chat group's fixed segments winning over the side questions'
// ":workflowID".
#include <gtest/gtest.h>

#include <mutex>

#include "chat/btw_queue.hpp"
#include "chat/handler/btw_handler.hpp"
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/testing.hpp"
#include "common/test_util.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/message_repository.hpp"
#include "storage/side_records.hpp"

namespace tovarin::chat::handler {
namespace {

// Records the paging each store was asked for; fails on demand.
struct Paging {
  std::mutex mu;
  // Starts at -1, which the handlers do not pass on, since negative values are replaced; a -1 left
  // standing means that the store was not reached.
  int64_t limit = -1, offset = -1;
  std::string key;
  bool fail = false;
  // Records first and fails second, so the paging can be read after a failing call as well. The
  // message "disk on fire" is what the error table expects behind each endpoint's own prefix.
  Status note(const std::string& k, int64_t l, int64_t o) {
    std::lock_guard lock(mu);
    key = k, limit = l, offset = o;
    if (fail) return Fail("disk on fire");
    return {};
  }
};

// Returns as many blank events as asked for, up to 1000. A limit of 5000 therefore yields 1000
// rows, which separates the reported limit from the count.
class FakeTrajectory final : public storage::TrajectoryStore {
 public:
  Result<std::vector<storage::TrajectoryEvent>> ListBySession(const Context&, const std::string& s, int64_t l,
                                                              int64_t o) override {
    // A failure from note becomes the result of the method, and the rows are not built.
    TOVARIN_TRY(p.note(s, l, o));
    return std::vector<storage::TrajectoryEvent>(std::min<int64_t>(l, 1000));  // the store's cap
  }
  Paging p;
};
// Has no messages for any session, so the tests see how an empty list is answered. Save reports
// success with an empty ID and keeps nothing.
class FakeMessages final : public ports::MessageRepository {
 public:
  Result<std::vector<ports::MessageEntry>> ListBySession(const Context&, const std::string& s, int64_t l,
                                                         int64_t o) override {
    TOVARIN_TRY(p.note(s, l, o));
    return std::vector<ports::MessageEntry>{};
  }
  Result<std::string> Save(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    return std::string();
  }
  Paging p;
};
// Returns the rows set by the test without applying the limit or the offset; both are recorded in
// p.
class FakeActivities final : public ports::AgentActivityRepository {
 public:
  Result<std::vector<ports::AgentActivity>> ListByConversation(const Context&, const std::string& c, int64_t l,
                                                               int64_t o) override {
    TOVARIN_TRY(p.note(c, l, o));
    return rows;
  }
  Status Record(const Context&, ports::AgentActivity*) override { return {}; }
  Paging p;
  std::vector<ports::AgentActivity> rows;
};
// Works like the activities above, for progress events: the prepared rows come back whole, and
// Record stores nothing.
class FakeDagEvents final : public ports::DagRunEventRepository {
 public:
  Result<std::vector<ports::DagRunEvent>> ListByConversation(const Context&, const std::string& c, int64_t l,
                                                             int64_t o) override {
    TOVARIN_TRY(p.note(c, l, o));
    return rows;
  }
  Status Record(const Context&, ports::DagRunEvent*) override { return {}; }
  Paging p;
  std::vector<ports::DagRunEvent> rows;
};

// Mounts the chat routes for a handler that has no stores yet. Requests made before UseFakes meet
// the 503 answers, those after it reach the fakes.
class ReadEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = NewChatLiteHandler(nullptr, nullptr, "", {});
    // Error answers carry the request ID, so a fixed "rid" lets the tests compare whole bodies.
    // The middleware is added before the routes are mounted, and Next passes the request on to
    // them.
    engine.Use([](net::Request& c) {
      c.Set("request_id", std::string("rid"));
      c.Next();
    });
    auto group = engine.Group("/api/v1/chat");
    MountChatRoutes(group, h);
  }
  // May be called after mounting, because the endpoints look at the handler's stores on each
  // request.
  void UseFakes() {
    h->SetTrajectoryRepository(traj);
    h->SetMessageRepository(msgs);
    h->SetAgentActivityRepository(acts);
    h->SetDagEventRepository(dags);
  }
  // Gets a target and also checks the envelope of a success: status 200, code 0 and no message
  // key. It returns the data part alone.
  Json Data(const std::string& target) {
    auto a = net::testing::Get(engine, target);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    EXPECT_EQ(a.JSON()["code"], 0);
    EXPECT_FALSE(a.JSON().contains("message"));
    return a.JSON()["data"];
  }

  std::shared_ptr<ChatLiteHandler> h;
  net::Engine engine;
  // The test shares these with the handler, so it can set rows or failures and read the recorded
  // paging after a request.
  std::shared_ptr<FakeTrajectory> traj = std::make_shared<FakeTrajectory>();
  std::shared_ptr<FakeMessages> msgs = std::make_shared<FakeMessages>();
  std::shared_ptr<FakeActivities> acts = std::make_shared<FakeActivities>();
  std::shared_ptr<FakeDagEvents> dags = std::make_shared<FakeDagEvents>();
};

TEST_F(ReadEndpointsTest, Paging) {
  UseFakes();
  // The pointer names the store that the target should reach, so one loop can check all four
  // endpoints.
  struct Case {
    std::string target;
    Paging* paging;
    int64_t limit, offset;
  };
  const std::string conv = "/api/v1/chat/conversations/c1";
  const Case cases[] = {
      {"/api/v1/chat/trajectory?session_id=s1", &traj->p, 1000, 0},
      {"/api/v1/chat/trajectory?session_id=s1&limit=5000&offset=-4", &traj->p, 5000, 0},
      {"/api/v1/chat/trajectory?session_id=s1&limit=abc&offset=7", &traj->p, 1000, 7},
      {conv + "/agents/sub1/messages", &msgs->p, 200, 0},
      {conv + "/agents/sub1/messages?limit=5000", &msgs->p, 1000, 0},
      {conv + "/agents/sub1/messages?limit=x&offset=3", &msgs->p, 200, 3},
      {conv + "/agents/sub1/messages?limit=0", &msgs->p, 200, 0},
      {conv + "/activities", &acts->p, 200, 0},
      {conv + "/activities?limit=900&offset=-1", &acts->p, 900, 0},
      {conv + "/tasks", &dags->p, 500, 0},
      {conv + "/tasks?limit=-2&offset=x", &dags->p, 500, 0},
  };
  // Each request overwrites the recorded paging of its store, so the numbers are checked before
  // the next one is sent.
  for (const auto& tc : cases) {
    Json data = Data(tc.target);
    EXPECT_EQ(tc.paging->limit, tc.limit) << tc.target;
    EXPECT_EQ(tc.paging->offset, tc.offset) << tc.target;
    // Trajectory and messages echo the paging, and must echo what the store was given; activities
    // and tasks do not have these keys.
    if (data.contains("limit")) {
      EXPECT_EQ(data["limit"], tc.limit) << tc.target;
      EXPECT_EQ(data["offset"], tc.offset) << tc.target;
    }
  }
  // The trajectory reports the limit it passed, the count what came back.
  Json data = Data("/api/v1/chat/trajectory?session_id=s1&limit=5000");
  EXPECT_EQ(data["limit"], 5000);
  EXPECT_EQ(data["count"], 1000);
  // Messages are read by the sub-agent's session and echo the conversation.
  data = Data(conv + "/agents/sub1/messages");
  EXPECT_EQ(msgs->p.key, "sub1");
  // Compares the whole object, so an additional key or a null in place of the empty list would
  // fail as well.
  EXPECT_EQ(data, (Json{{"session_id", "sub1"}, {"conversation_id", "c1"}, {"messages", Json::array()},
                        {"count", 0}, {"limit", 200}, {"offset", 0}}));
  EXPECT_EQ(Data(conv + "/activities"),
            (Json{{"conversation_id", "c1"}, {"activities", Json::array()}, {"count", 0}}));
}

TEST_F(ReadEndpointsTest, Errors) {
  struct Case {
    std::string target;
    int status, code;
    std::string message;
  };
  const std::string conv = "/api/v1/chat/conversations/c1";
  // These run before UseFakes, while the handler has no stores.
  const Case absent[] = {
      {"/api/v1/chat/trajectory?session_id=s1", 503, 50001, "轨迹查询未启用（trajectoryRepo 未注入）"},
      {conv + "/agents/s/messages", 503, 50001, "消息查询未启用（messageRepo 未注入）"},
      {conv + "/activities", 503, 50300, "智能体活动历史未启用（activityRepo 未注入）"},
      {conv + "/tasks", 503, 50300, "任务进度历史未启用（dagEventRepo 未注入）"},
  };
  // The first two rows get 400 although the store is set to fail: an absent and an empty
  // session_id are both refused before the store is called.
  const Case failing[] = {
      {"/api/v1/chat/trajectory", 400, 40001, "缺少必填参数 session_id"},
      {"/api/v1/chat/trajectory?session_id=", 400, 40001, "缺少必填参数 session_id"},
      {"/api/v1/chat/trajectory?session_id=s1", 500, 50001, "查询轨迹失败: disk on fire"},
      {conv + "/agents/s/messages", 500, 50001, "查询会话历史失败: disk on fire"},
      {conv + "/activities", 500, 50001, "查询智能体活动历史失败: disk on fire"},
      {conv + "/tasks", 500, 50001, "查询任务进度历史失败: disk on fire"},
  };
  auto check = [&](const Case& tc) {
    auto a = net::testing::Get(engine, tc.target);
    EXPECT_EQ(a.status, tc.status) << tc.target;
    // The body must hold these three keys and no data key.
    EXPECT_EQ(a.JSON(), (Json{{"message", tc.message}, {"request_id", "rid"}, {"code", tc.code}})) << tc.target;
  };
  for (const auto& tc : absent) check(tc);
  // From here on the stores exist but all fail, so the 500 rows show each endpoint's prefix
  // followed by the store's own message.
  UseFakes();
  traj->p.fail = msgs->p.fail = acts->p.fail = dags->p.fail = true;
  for (const auto& tc : failing) check(tc);

  // Not mounted; answers 501 when called.
  net::Engine direct;
  // The endpoint is called through an engine of its own, because the mounted chat routes have no
  // path to it; the last check confirms the 404 there.
  direct.GET("/list", [this](net::Request& c) { h->ListConversations(c); });
  auto a = net::testing::Get(direct, "/list");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.JSON()["code"], 50001);
  EXPECT_EQ(a.JSON()["message"], "会话列表持久化在 lite 版未实现，待后续迭代接入 SQLite MessageRepository");
  EXPECT_EQ(net::testing::Get(engine, "/api/v1/chat/conversations").status, 404);
}

TEST_F(ReadEndpointsTest, AnswerForms) {
  UseFakes();
  ports::AgentActivity running;
  running.id = "a1", running.tenant_id = "t", running.conversation_id = "c1", running.kind = "worker";
  running.label = "L", running.task = "T", running.status = "running";
  // Half a second past 16:15:00 at eight hours east of UTC, so the expected 08:15:00Z proves both
  // the conversion and the dropped fraction.
  running.started_at = Time::Date(2025, 3, 1, 16, 15, 0, 500000000, 8 * 3600);
  // Copied from running, which has no finish time, session or tool call; the two rows differ just
  // in what is set below.
  ports::AgentActivity done = running;
  done.id = "a2", done.session_id = "worker:c1:lite", done.tool_call_id = "call-1";
  done.finished_at = Time::Date(2025, 3, 1, 8, 16, 0, 0, 0);
  acts->rows = {running, done};
  Json activities = Data("/api/v1/chat/conversations/c1/activities")["activities"];
  // Compares the text, so the order of the keys counts too. The optional IDs are missing, the
  // unset finish time is the zero time, and the tenant and conversation that were set do not
  // appear.
  EXPECT_EQ(activities[0].dump(),
            R"({"id":"a1","kind":"worker","label":"L","task":"T","status":"running","summary":"","error":"",)"
            R"("started_at":"2025-03-01T08:15:00Z","finished_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(activities[1]["session_id"], "worker:c1:lite");
  EXPECT_EQ(activities[1]["tool_call_id"], "call-1");
  EXPECT_EQ(activities[1]["finished_at"], "2025-03-01T08:16:00Z");

  ports::DagRunEvent bare;
  bare.id = "e1", bare.event_type = "dag_step", bare.tenant_id = "t", bare.conversation_id = "c1";
  // 09:00:01 at one hour east of UTC, sent as 08:00:01Z.
  bare.created_at = Time::Date(2025, 3, 1, 9, 0, 1, 0, 3600);
  ports::DagRunEvent full = bare;
  // Gives every optional field a value other than its default, so that each key has to appear in
  // the answer.
  full.task_id = "k", full.goal = "g", full.status = "s", full.progress = 0.5, full.error = "e", full.node_id = "n";
  full.node_name = "nn", full.sub_type = "st", full.content = "c", full.tool_name = "tn", full.tool_args = "ta";
  full.result = "r", full.success = true, full.steps_json = "[]";
  dags->rows = {bare, full};
  Json events = Data("/api/v1/chat/conversations/c1/tasks")["events"];
  // Progress 0 and success false leave no key behind, nor do the empty strings.
  EXPECT_EQ(events[0].dump(), R"({"id":"e1","event_type":"dag_step","created_at":"2025-03-01T08:00:01Z"})");
  EXPECT_EQ(events[1].dump(),
            R"({"id":"e1","event_type":"dag_step","task_id":"k","goal":"g","status":"s","progress":0.5,"error":"e",)"
            R"("node_id":"n","node_name":"nn","sub_type":"st","content":"c","tool_name":"tn","tool_args":"ta",)"
            R"("result":"r","success":true,"steps_json":"[]","created_at":"2025-03-01T08:00:01Z"})");
}

// Uses real repositories on a database file in place of the fakes, so writing, paging and reading
// back are tested together.
TEST_F(ReadEndpointsTest, StoredRowsReadBack) {
  // The database file lies in this directory; the test closes the database at its end, before the
  // directory object goes out of scope.
  testutil::TempDir dir;
  auto db = testing::OpenChatDB(dir.File("tovarin.db"));
  ASSERT_TRUE(db);
  auto trajectory = storage::NewTrajectoryRepository(db);
  auto messages = std::make_shared<storage::MessageRepository>(db);
  h->SetTrajectoryRepository(trajectory);
  h->SetMessageRepository(messages);
  for (int i = 0; i < 3; ++i) {
    storage::TrajectoryEvent e{.tenant_id = "t", .session_id = "s1", .turn = 1, .round = i, .event_type = "thought"};
    // The middle event alone has a payload, so the page read below contains one event with a
    // payload and one without.
    if (i == 1) e.payload = SortedJson{{"text", "想一想"}};
    ASSERT_TRUE(trajectory->Append(Context(), &e));
  }
  ASSERT_TRUE(messages->Save(Context(), "t", "sub1", "user", "你好"));
  ASSERT_TRUE(messages->Save(Context(), "t", "sub1", "assistant", "在"));

  // Skips the first of the three events and takes the other two. The first one returned has seq 2,
  // a number the store assigned, as the test does not set it.
  Json data = Data("/api/v1/chat/trajectory?session_id=s1&limit=2&offset=1");
  ASSERT_EQ(data["count"], 2);
  EXPECT_EQ(data["events"][0]["seq"], 2);
  EXPECT_EQ(data["events"][0]["payload"], (Json{{"text", "想一想"}}));
  // The event stored without a payload comes back with the key present and null.
  EXPECT_EQ(data["events"][1]["payload"], nullptr);
  EXPECT_EQ(data["events"][1]["session_id"], "s1");

  data = Data("/api/v1/chat/conversations/c1/agents/sub1/messages");
  ASSERT_EQ(data["count"], 2);
  EXPECT_EQ(data["messages"][0]["content"], "你好");
  EXPECT_EQ(data["messages"][1]["role"], "assistant");
  // A message without tool calls has no such key at all, unlike the null payload of an event.
  EXPECT_FALSE(data["messages"][0].contains("tool_calls"));
  (void)db->Close();
}

// The chat group's fixed segments and the side questions' ":workflowID"
// share the prefix: each request reaches its own handler.
TEST_F(ReadEndpointsTest, FixedSegmentsWinOverWorkflowID) {
  UseFakes();
  auto btw = NewBTWHandler(NewMemoryBTWQueue(), {});
  // A second group on the prefix that SetUp already used: these routes are added after the fixed
  // ones and share their tree.
  auto group = engine.Group("/api/v1/chat");
  group.POST("/clarification", [](net::Request& c) { c.String(200, "clarification"); });
  // The lambdas copy btw, since the engine belongs to the fixture and outlives this body.
  group.POST("/:workflowID/btw", [btw](net::Request& c) { btw->Enqueue(c); });
  group.GET("/:workflowID/btw", [btw](net::Request& c) { btw->List(c); });
  group.GET("/:workflowID/btw/pending", [btw](net::Request& c) { btw->ListPending(c); });

  // Had "trajectory" or "conversations" been taken for a workflow ID, these would not come back
  // with the lists of the read endpoints.
  EXPECT_TRUE(Data("/api/v1/chat/trajectory?session_id=s1").contains("events"));
  EXPECT_TRUE(Data("/api/v1/chat/conversations/c1/activities").contains("activities"));
  EXPECT_TRUE(Data("/api/v1/chat/conversations/c1/tasks").contains("events"));
  EXPECT_EQ(net::testing::Serve(engine, {.method = "POST", .target = "/api/v1/chat/clarification"}).body,
            "clarification");
  // Here c9 matches no fixed segment, so it is bound to the parameter and comes back as the
  // conversation ID.
  EXPECT_EQ(Data("/api/v1/chat/c9/btw")["conversation_id"], "c9");
  EXPECT_EQ(Data("/api/v1/chat/c9/btw/pending")["conversation_id"], "c9");
  auto posted = net::testing::Serve(engine, {.method = "POST",
                                             .target = "/api/v1/chat/c9/btw",
                                             .header = {{"Content-Type", "application/json"}},
                                             .body = R"({"question":"q"})"});
  // 202 means that the question was accepted into the queue; the POST route shares its path with
  // the GET above and is told apart by method.
  EXPECT_EQ(posted.status, 202);
}

}  // namespace
}  // namespace tovarin::chat::handler
