// Stopping a turn through the mounted route: the owner check, the answers
// of every case, the stored answer and the live event, and a running
// tool-calling turn whose model call at the loopback fake is cancelled.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/testing.hpp"
#include "common/task_group.hpp"
#include "common/test_util.hpp"
#include "fc/model_adapter.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/ws/hub.hpp"
#include "llm/model_router.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/providers_env.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;

// Each test gets its own database file, hub, handler and engine, and sends its stops through the
// mounted route. AddTurn writes the stored side of a turn and Register the running side; a test
// uses one or both to set up its case.
class TurnStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::OpenChatDB(dir.File("tovarin.db"));
    ASSERT_TRUE(db);
    hub = ws::NewHub({});
    // StopTurn works with the database, the hub, the registry and the cancel hook, so the
    // constructor's own collaborators can stay null or empty.
    h = NewChatLiteHandler(nullptr, nullptr, "", {});
    h->SetDB(db);
    h->SetWSHub(hub);
    // The caller's identity as the token check would store it.
    engine.Use([](net::Request& c) {
      // This is the id of the stop call itself, chosen to differ from the turn ids so that the two
      // can be told apart in an answer.
      c.Set("request_id", std::string("stop-call"));
      // The test's X-User header becomes the user id; an empty header leaves it empty and leads to
      // 401.
      c.Set("user_id", c.GetHeader("X-User"));
      c.Set("tenant_id", std::string("t1"));
      c.Set("account_id", std::string("a1"));
      c.Next();
    });
    auto group = engine.Group("/api/v1/chat");
    MountChatRoutes(group, h);
  }
  void TearDown() override {
    // Background tasks have to end before the database is closed, so that none of them still uses
    // it.
    ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 30s));
    (void)db->Close();
  }

  // A conversation of owner with one turn whose answer is in status.
  void AddTurn(const std::string& request_id, const std::string& owner, const std::string& status) {
    // The ids follow from the request id: "r1" gives conversation "conv-r1" and answer "asst-r1".
    // Register builds the same ones, so the handle and the stored rows match.
    const std::string conv = "conv-" + request_id;
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, type, title_source, "
                         "created_at, updated_at) VALUES (?, 't1', ?, 'a1', 'x', 'chat', 'fallback', ?, ?)",
                         {conv, owner, Time::Now(), Time::Now()}));
    // Only the assistant's row is written, already holding part of an answer, which the live event
    // should later carry.
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, status, "
                         "request_id, seq, updated_at) VALUES (?, 't1', ?, 'assistant', '部分回答', ?, ?, ?, 2, ?)",
                         {"asst-" + request_id, conv, Time::Now(), status, request_id, Time::Now()}));
  }
  // Registers a running turn; returns how often its cancel ran.
  std::shared_ptr<int> Register(const std::string& request_id) {
    // The counter is shared between the test and the cancel function, so it can still be read
    // after the stop has removed the handle from the registry.
    auto cancels = std::make_shared<int>(0);
    h->turnRegistry()->Register(request_id, std::make_shared<turnHandle>(turnHandle{
                                                .cancel = [cancels] { ++*cancels; },
                                                .conversation_id = "conv-" + request_id,
                                                .assistant_msg_id = "asst-" + request_id}));
    return cancels;
  }
  net::testing::Answer Stop(const std::string& request_id, const std::string& user = "u1") {
    net::testing::Call call{.method = "POST", .target = "/api/v1/chat/turns/" + request_id + "/stop"};
    call.header.Set("X-User", user);
    return net::testing::Serve(engine, call);
  }
  std::string Status(const std::string& request_id) {
    // The row is read without a check, so the id must come from an earlier AddTurn.
    return db->First(Context(), "SELECT status FROM chat.messages WHERE request_id = ?", {request_id})->Text("status");
  }

  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<ws::Hub> hub;
  std::shared_ptr<ChatLiteHandler> h;
  net::Engine engine;
};

// The first stop cancels, stores and announces; the second finds the turn neither registered nor
// open and is refused without any further effect on it.
TEST_F(TurnStopTest, StoppingARunningTurnTwice) {
  AddTurn("r1", "u1", "streaming");
  auto cancels = Register("r1");
  auto first = Stop("r1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.JSON()["code"], 0);
  // The envelope names the stop call, while the data below names the stopped turn.
  EXPECT_EQ(first.JSON()["request_id"], "stop-call");
  EXPECT_EQ(first.JSON()["data"].dump(),
            R"({"message":"停止信号已发出，生成将级联终止","request_id":"r1","status":"cancelled"})");
  EXPECT_EQ(*cancels, 1);
  EXPECT_EQ(h->turnRegistry()->Size(), 0u);
  EXPECT_EQ(Status("r1"), "cancelled");
  auto events = hub->DrainBroadcast();
  // Exactly one event is expected, and the size is asserted first because the next lines index
  // into the list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "message.updated");
  EXPECT_EQ(events[0].AccountID, "a1");
  EXPECT_EQ(events[0].Data.dump(),
            R"({"content":"部分回答","message_id":"asst-r1","request_id":"r1","session_id":"conv-r1","status":"cancelled"})");

  // No cancel hook is set in this test, so the handler goes straight to the stored row, which the
  // first stop left as "cancelled".
  auto second = Stop("r1");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.JSON()["code"], 40900);
  EXPECT_EQ(second.JSON()["message"], "轮次已结束（status=cancelled），无需停止");
}

// The three added turns differ in owner and registration: one belongs to another user, one has no
// owner, and one is stored but not registered.
TEST_F(TurnStopTest, AnswersOfEveryOtherCase) {
  AddTurn("theirs", "u2", "streaming");
  auto theirs = Register("theirs");
  AddTurn("ownerless", "", "pending");
  auto ownerless = Register("ownerless");
  AddTurn("plain", "u1", "streaming");  // a plain-path turn is never registered
  bool dag_running = true;
  std::vector<std::string> dag_asked;
  // "decomposed" has no stored message and no registered handle, so its stop passes the owner
  // check as an unknown id and succeeds only through this hook.
  h->SetDAGCancelHook([&](const std::string& id) {
    dag_asked.push_back(id);
    return id == "decomposed" && dag_running;
  });

  struct Case {
    std::string id;
    std::string user;
    int status;
    int code;
    std::string message;
  };
  // For "theirs" the caller decides the result: u1 is known but not the owner (403), while an
  // empty user is refused before the database is asked (401). "ownerless" may be stopped by anyone
  // signed in, here u9.
  const std::vector<Case> cases = {
      {"theirs", "u1", 403, 40300, "无权停止他人会话的轮次"},
      {"theirs", "", 401, 40100, "未认证"},
      {"plain", "u1", 409, 40900, "轮次已结束（status=streaming），无需停止"},
      {"nope", "u1", 404, 40400, "进行中的轮次不存在: nope"},
      {"ownerless", "u9", 200, 0, ""},
      {"decomposed", "u1", 200, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = Stop(c.id, c.user);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.JSON()["code"], c.code) << c.id;
    // Rows expecting success leave the message empty, which skips this comparison.
    if (!c.message.empty()) {
      EXPECT_EQ(a.JSON()["message"], c.message) << c.id;
    }
  }
  // Refused: the turn keeps running and keeps its state.
  EXPECT_EQ(*theirs, 0);
  // A refused stop must return before the registry is touched, so the handle is still there.
  EXPECT_TRUE(h->turnRegistry()->Get("theirs").second);
  EXPECT_EQ(Status("theirs"), "streaming");
  EXPECT_EQ(Status("plain"), "streaming");
  EXPECT_EQ(*ownerless, 1);
  EXPECT_EQ(Status("ownerless"), "cancelled");
  EXPECT_EQ(Stop("decomposed").JSON()["data"]["message"], "后台拆解任务已停止");
}

// Follows the cancel signal through real parts: from the stop route over the registry to a model
// call waiting on a local fake service.
TEST_F(TurnStopTest, StopCancelsTheRunningModelCallAtTheService) {
  fixtures::FakeModelService svc(fixtures::ModelServiceKind::kOpenAI);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fake holds its answer until the test releases it, so the call cannot end by succeeding
  // before the stop arrives.
  svc.OnChatFunc([&svc, released](const fixtures::Captured&) -> fixtures::Reply {
    released.wait();
    return svc.Success(fixtures::Completion{.content = "too late"});
  });
  std::vector<std::shared_ptr<llm::Provider>> providers = {
      llm::NewOpenAIAdapter("openai", "sk-stop-test-key", svc.BaseURL(), {}, llm::AdapterHTTPOptions{.timeout = 30s})};
  fc::FCCallerAdapter caller(llm::BuildRouter(providers, {}));

  AddTurn("live", "u1", "pending");
  // This pair is the link under test: the model call runs under the context, and the registry
  // holds the function that cancels it.
  auto [loop_ctx, cancel] = WithCancel(Context::Background());
  h->turnRegistry()->Register("live", std::make_shared<turnHandle>(turnHandle{
                                          .cancel = cancel, .conversation_id = "conv-live", .assistant_msg_id = "asst-live"}));
  fc::FCCallOutput out;
  // The call blocks, so it needs its own thread. It writes to out, which the test reads only after
  // the join and therefore without a lock.
  std::thread turn([&] { out = caller.ChatWithTools(loop_ctx, "gpt-fake", {{.role = "user", .content = "hi"}}, {}); });
  // Waiting for the hit makes sure the request has reached the service; an earlier stop would not
  // show that a running call is cancelled.
  ASSERT_TRUE(svc.WaitChatHits(1));
  EXPECT_EQ(Stop("live").status, 200);
  turn.join();  // the call ended with the stop, not with the service's answer
  // Released only after the join, which proves that the answer played no part, and needed so that
  // the fake's waiting handler can end.
  release.set_value();
  EXPECT_TRUE(IsError(out.err, ErrCanceled())) << out.err.message();
  EXPECT_TRUE(out.content.empty());
  EXPECT_EQ(Status("live"), "cancelled");
}

}  // namespace
}  // namespace tovarin::chat::handler
