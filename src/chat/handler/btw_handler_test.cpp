// Side questions through the mounted routes: queuing, the checks of a new
// question, the lists, and the run that the fifth waiting question starts.
#include <gtest/gtest.h>

#include "chat/btw_queue.hpp"
#include "chat/handler/btw_handler.hpp"
#include "chat/handler/prompt_testing.hpp"
#include "common/task_group.hpp"
#include "fc/scripted_router.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;

// Drives the handler through a real engine and an in-memory queue, so tests see HTTP statuses and
// JSON as a client would, and read the queue directly for what the replies don't show.
class BTWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseShanghaiTime();
    // A fixed start time with a 123 ms fraction; the queue takes its times from this clock.
    clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000, 123000000));
    queue = NewMemoryBTWQueue();
    queue->SetClock(clock);
    h = NewBTWHandler(queue, {});
    // Stands in for the request-id middleware: replies echo "req-1". It has to call Next, or the
    // routes below would not be reached.
    engine.Use([](net::Request& c) {
      c.Set("request_id", std::string("req-1"));
      c.Next();
    });
    auto g = engine.Group("/api/v1/chat");
    // The routes read h when a request comes in, not when they are mounted, so a test may put
    // another handler in h after SetUp.
    g.POST("/:workflowID/btw", [this](net::Request& c) { h->Enqueue(c); });
    g.GET("/:workflowID/btw", [this](net::Request& c) { h->List(c); });
    g.GET("/:workflowID/btw/pending", [this](net::Request& c) { h->ListPending(c); });
  }
  // A run started by a test still uses its handler and queue, so it has to end before the fixture
  // is destroyed.
  void TearDown() override { ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 30s)); }

  // Takes the body as raw text so that malformed JSON can be sent too; AskText builds a
  // well-formed one.
  net::testing::Answer Ask(const std::string& conv, const std::string& body) {
    return net::testing::Serve(engine, {.method = "POST",
                                        .target = "/api/v1/chat/" + conv + "/btw",
                                        .header = {{"Content-Type", "application/json"}},
                                        .body = body});
  }
  net::testing::Answer AskText(const std::string& conv, const std::string& question) {
    return Ask(conv, Json{{"question", question}}.dump());
  }
  // A timeout here fails the test but leaves only this helper; the test body goes on.
  void WaitRuns() { ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 30s)); }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<MemoryBTWQueue> queue;
  std::shared_ptr<BTWHandler> h;
  net::Engine engine;
};

TEST_F(BTWTest, FifthQuestionStartsARunThatAnswersAllFive) {
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  // One scripted reply is enough: all five calls below get it.
  router->AddChat(llm::ChatResponse{.content = "四十二"});
  h->SetLLMRouter(router);
  for (int i = 1; i <= 4; ++i) {
    auto a = AskText("c1", "问题" + std::to_string(i));
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(a.JSON()["data"]["pending_count"], i);
  }
  EXPECT_EQ(router->Calls().size(), 0u);  // four wait

  auto fifth = AskText("c1", "问题5");
  ASSERT_EQ(fifth.status, 202);
  // The reply tells the state at queuing: the count includes the new question, which is still
  // pending although its run is starting.
  Json data = fifth.JSON()["data"];
  EXPECT_EQ(data["pending_count"], 5);
  EXPECT_EQ(data["status"], "pending");
  EXPECT_EQ(data["conversation_id"], "c1");
  EXPECT_EQ(data["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(fifth.JSON()["request_id"], "req-1");
  // The run is a background task; without this wait the calls and marks below could be read half
  // done.
  WaitRuns();

  auto calls = router->Calls();
  ASSERT_EQ(calls.size(), 5u);
  // Questions are answered in the order they were asked, so the first call carries 问题1.
  const auto& req = calls[0].request;
  EXPECT_EQ(req.model, "tovarin-fast");
  ASSERT_EQ(req.messages.size(), 2u);
  // With no summary the system prompt is these two lines alone; SummaryIsCutAt400Bytes covers the
  // part a summary adds.
  EXPECT_EQ(req.messages[0].content,
            "你是 Tovarin 助手。请简洁回答以下用户提出的\"顺便问一下\"的侧问题。\n"
            "要求：直接给答案，不重复问题，不超过 200 字。");
  EXPECT_EQ(req.messages[1].content, "问题1");
  // The answer's length is limited by the prompt's wording, not by max_tokens.
  EXPECT_EQ(req.max_tokens, 0);
  EXPECT_FALSE(req.temperature.has_value());
  EXPECT_EQ(calls[0].route, "btw");
  EXPECT_EQ(calls[0].bill_source, "btw");
  // Each call goes out under its question's id, not the HTTP request's "req-1". DequeueAll removes
  // nothing: the list read next still holds all five.
  EXPECT_EQ(calls[0].request_id, queue->DequeueAll("c1")->at(0).ID);

  auto list = net::testing::Get(engine, "/api/v1/chat/c1/btw").JSON()["data"];
  EXPECT_EQ(list["total"], 5);
  EXPECT_EQ(list["pending"], 0);
  for (const auto& item : list["items"]) {
    EXPECT_EQ(item["status"], "answered");
    EXPECT_EQ(item["answer"], "四十二");
    // The zero time stands for "not answered yet".
    EXPECT_NE(item["answered_at"], "0001-01-01T00:00:00Z");
  }
  EXPECT_EQ(net::testing::Get(engine, "/api/v1/chat/c1/btw/pending").JSON()["data"]["total"], 0);
}

// A missing router doesn't stop the run: every question is marked failed, with the reason as its
// answer and the time set.
TEST_F(BTWTest, WithoutRouterEveryQuestionFails) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(AskText("c2", "q").status, 202);
  WaitRuns();
  auto items = *queue->DequeueAll("c2");
  ASSERT_EQ(items.size(), 5u);
  for (const auto& m : items) {
    EXPECT_EQ(m.Status, "failed");
    EXPECT_EQ(m.Answer, "回答失败: llm router not configured");
    EXPECT_FALSE(m.AnsweredAt.IsZero());
  }
}

TEST_F(BTWTest, ModelFailureAndEmptyAnswerFailOnlyTheirQuestion) {
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  router->AddChat(Fail("boom"));
  router->AddChat(llm::ChatResponse{.content = ""});
  router->AddChat(llm::ChatResponse{.content = "ok"});
  h->SetLLMRouter(router);
  // Queued past the handler, so no background run starts and the direct call below is the only one
  // at work. Replies are used in order: m0 gets the error, m1 the empty text, m2 "ok".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->Enqueue("c3", BTWMessage{.ID = "m" + std::to_string(i)}));
  // The run succeeds as a whole even though two of its questions fail.
  ASSERT_TRUE(h->ProcessBTWQueue(Context(), "c3", ""));
  auto items = *queue->DequeueAll("c3");
  EXPECT_EQ(items[0].Answer, "回答失败: llm chat failed: boom");
  EXPECT_EQ(items[1].Answer, "回答失败: llm returned empty content");
  EXPECT_EQ(items[2].Status, "answered");
  EXPECT_EQ(items[2].Answer, "ok");
  // A failed question is not taken up again.
  ASSERT_TRUE(h->ProcessBTWQueue(Context(), "c3", ""));
  EXPECT_EQ(router->Calls().size(), 3u);
}

TEST_F(BTWTest, SummaryIsCutAt400Bytes) {
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  router->AddChat(llm::ChatResponse{.content = "ok"});
  h->SetLLMRouter(router);
  h->SetDefaultModel("m1");
  // One byte over the limit: 401 bytes become the first 400 plus "...".
  ASSERT_TRUE(h->answerOneBTW(Context(), BTWMessage{.ID = "x", .Question = "q"}, std::string(401, 'a')));
  auto req = router->Calls().at(0).request;
  EXPECT_EQ(req.model, "m1");
  EXPECT_TRUE(req.messages[0].content.ends_with("不展开）:\n" + std::string(400, 'a') + "..."));
}

TEST_F(BTWTest, QuestionChecks) {
  struct Case {
    std::string body;
    int status;
    std::string message_prefix;
  };
  // The limit is inclusive: 8192 bytes pass, 8193 get 413. A single space passes because the text
  // isn't trimmed before the length check.
  const Case cases[] = {
      {Json{{"question", std::string(8192, 'x')}}.dump(), 202, ""},
      {Json{{"question", std::string(8193, 'x')}}.dump(), 413, "问题内容过长（不得超过 8KB）"},
      {Json{{"question", " "}}.dump(), 202, ""},
      {Json{{"question", ""}}.dump(), 400, "请求参数错误: "},
      {"{}", 400, "请求参数错误: "},
      {"not json", 400, "请求参数错误: "},
  };
  // All cases share one conversation, so accepted ones add up; a fifth would start a run.
  for (const auto& tc : cases) {
    auto a = Ask("c4", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body.substr(0, 20);
    // An empty prefix marks an accepted case. Refusals share code 40001, whether the status is 400
    // or 413.
    if (!tc.message_prefix.empty()) {
      EXPECT_EQ(a.JSON()["code"], 40001);
      EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with(tc.message_prefix)) << a.body;
    }
  }
  // Only the 8192-byte question and the single space were queued; refused bodies leave nothing
  // behind.
  EXPECT_EQ(queue->Count("c4"), 2);
}

TEST_F(BTWTest, ListsOfAnEmptyConversationAndAPendingQuestion) {
  auto empty = net::testing::Get(engine, "/api/v1/chat/none/btw");
  ASSERT_EQ(empty.status, 200);
  // An unknown conversation is no error: it gives 200 and an empty array, not null.
  EXPECT_EQ(empty.JSON()["data"], (Json{{"conversation_id", "none"}, {"items", Json::array()}, {"total", 0},
                                        {"pending", 0}}));

  ASSERT_EQ(AskText("c5", "还在吗").status, 202);
  auto pending = net::testing::Get(engine, "/api/v1/chat/c5/btw/pending").JSON()["data"];
  ASSERT_EQ(pending["total"], 1);
  Json item = pending["items"][0];
  // A pending item leaves out the answer key but keeps answered_at, holding the zero time.
  EXPECT_FALSE(item.contains("answer"));
  EXPECT_EQ(item["answered_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(item["status"], "pending");
  // Local zone, with the fraction kept.
  EXPECT_TRUE(item["created_at"].get<std::string>().ends_with("+08:00")) << item.dump();
}

TEST_F(BTWTest, WithoutQueueEveryRouteAnswers503) {
  // Replaces the handler from SetUp; the mounted routes pick up this one.
  h = NewBTWHandler(nullptr, {});
  for (auto a : {AskText("c", "q"), net::testing::Get(engine, "/api/v1/chat/c/btw"),
                 net::testing::Get(engine, "/api/v1/chat/c/btw/pending")}) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.JSON()["code"], 50300);
    EXPECT_EQ(a.JSON()["message"], "BTW 队列未初始化");
  }
}

TEST(MemoryBTWQueueTest, RefusalsAndMarks) {
  MemoryBTWQueue q;
  EXPECT_EQ(q.Enqueue("", BTWMessage{.ID = "a"}).error().message(), "btw: conversation_id is required");
  EXPECT_EQ(q.Enqueue("c", BTWMessage{}).error().message(), "btw: message id is required");
  EXPECT_EQ(q.MarkAnswered("c", "a", "x").error().message(), "btw: message not found");
  // The queue files the message under the conversation it is given, overwriting the message's own
  // "other", and fills in status and creation time.
  ASSERT_TRUE(q.Enqueue("c", BTWMessage{.ID = "a", .ConversationID = "other"}));
  auto all = *q.DequeueAll("c");
  EXPECT_EQ(all[0].ConversationID, "c");
  EXPECT_EQ(all[0].Status, "pending");
  EXPECT_FALSE(all[0].CreatedAt.IsZero());
  ASSERT_TRUE(q.MarkFailed("c", "a", "why"));
  ASSERT_TRUE(q.MarkAnswered("c", "a", "ok"));  // the status is not looked at
  EXPECT_EQ(q.DequeueAll("c")->at(0).Status, "answered");
  // Count includes answered messages, CountPending doesn't.
  EXPECT_EQ(q.Count("c"), 1);
  EXPECT_EQ(q.CountPending("c"), 0);
}

}  // namespace
}  // namespace tovarin::chat::handler
