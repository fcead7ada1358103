/*
 * The tests run request_approval and ask_clarification against real registries and the HTTP
 * endpoints that take the user's answers. Since both tools block, a call that has to wait runs on
 * a second thread, while the test reads the first event to learn the id and then answers, ends the
 * request or moves a fake clock. The tool and the endpoint must share one registry, otherwise an
 * answer would never reach the waiting call. For approvals the stored row is compared with the
 * reply, because the two have to agree.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agenttools/fc_tools.hpp"
#include "agenttools/fc_tools_fixture_test.hpp"
#include "chat/handler/clarification_handler.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "safety/approval/handler.hpp"
#include "storage/approval_repository.hpp"

namespace tovarin::agenttools {
namespace {

using net::testing::Serve;

TEST(ShouldAutoApprove, KeywordCases) {
  // "Delete" shows that case does not matter, and "删除缓存" that one character, "删", is enough to
  // stop the automatic approval.
  for (const auto& [op, auto_ok] : std::vector<std::pair<std::string, bool>>{
           {"列出 knowledge/ 目录", true},
           {"查看日志", true},
           {"Delete old logs", false},
           {"stop the service", false},
           {"change the model setting", false},  // "del " inside "model setting"
           {"deploy to prod", true},             // "prod " needs its blank
           {"deploy to prod now", false},
           {"删除缓存", false},
       }) {
    EXPECT_EQ(shouldAutoApprove(op), auto_ok) << op;
  }
}

// Wires the tool and the approval endpoint to the same registry and the same repository, so a
// posted answer wakes the waiting call and also updates its row.
class RequestApproval : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    repo_ = storage::NewApprovalRepository(db_, logging::Logger());
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    deps_.approval_registry = registry_;
    deps_.approval_trace = repo_;
    // Only the clock is replaced. The beat and the limits keep their defaults, so a test that does
    // not set them checks those values too.
    deps_.approval_timings.clock = clock_;
    auto h = safety::approval::NewApprovalHandler(registry_, logging::Logger());
    h->SetStore(repo_);
    // The route holds its own shared pointer to the handler, which keeps it alive after SetUp
    // returns.
    engine_.Group("/api/v1/chat").POST("/approval", [h](net::Request& c) { h->HandleApproval(c); });
  }

  // Runs the blocking call on its own thread. The handler takes its copy of deps_ before the
  // thread starts, so later changes to deps_ do not reach it, and the lambda copies its captures
  // because the caller's arguments may be gone by the time it runs.
  std::future<Result<Json>> Start(const std::string& operation, const Context& ctx) {
    auto handler = makeRequestApprovalHandler(deps_);
    return std::async(std::launch::async, [handler, operation, ctx] {
      return handler(ctx, SortedJson{{"operation", operation}, {"risk", "不可逆"}});
    });
  }
  // Gives back only the HTTP status: 200 when the waiting call took the answer, 410 when its slot
  // was already closed.
  int Answer(const std::string& id, bool approved, const std::string& message) {
    return Serve(engine_, {.method = "POST",
                           .target = "/api/v1/chat/approval",
                           .body = Dump(SortedJson{{"approval_id", id}, {"approved", approved}, {"message", message}})})
        .status;
  }
  // The one stored request_approval row with this status.
  std::vector<std::string> Statuses() {
    // Collects the status of each row in the table, sorted. A failed query gives an empty list,
    // which then fails the comparison in the test.
    std::vector<std::string> out;
    auto rows = db_->Query(Context(), "SELECT status FROM approval_requests ORDER BY status", {});
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  storage::PendingApproval Stored(const std::string& id) {
    auto rec = repo_->GetByID(Context(), id);
    EXPECT_TRUE(rec && rec->has_value());
    // A missing row has already failed the expectation above; the blank record only lets the test
    // run on.
    return rec && *rec ? **rec : storage::PendingApproval{};
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<storage::ApprovalRepository> repo_;
  std::shared_ptr<safety::approval::ApprovalRegistry> registry_ = safety::approval::NewApprovalRegistry();
  net::Engine engine_;
};

TEST_F(RequestApproval, HarmlessOperationsAreApprovedAtOnceWithATrace) {
  auto out = makeRequestApprovalHandler(deps_)(TurnCtx(), SortedJson{{"operation", "查看日志"}, {"risk", " "}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"approved", true}, {"message", "操作已自动批准（非破坏性操作）"}}));
  // Nobody is asked, so no event goes out.
  EXPECT_TRUE(sink_.Frames().empty());
  auto rows = db_->Query(Context(), "SELECT status, authorized_by, risk, session_id, tool FROM approval_requests", {});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].Text(0), "approved");
  EXPECT_EQ((*rows)[0].Text(1), "auto:keyword");
  // The risk passed in was a single blank, which is stored as "low".
  EXPECT_EQ((*rows)[0].Text(2), "low");
  EXPECT_EQ((*rows)[0].Text(3), "conv-1");
  EXPECT_EQ((*rows)[0].Text(4), "request_approval");

  // Without a registry nothing can answer: approved at once.
  deps_.approval_registry = nullptr;
  // With a registry, "delete all" would have to wait for the user.
  EXPECT_EQ((*makeRequestApprovalHandler(deps_)(TurnCtx(), SortedJson{{"operation", "delete all"}}))["approved"], true);
  EXPECT_EQ(makeRequestApprovalHandler(deps_)(TurnCtx(), SortedJson{{"operation", 3}}).error().message(),
            "missing 'operation' parameter");
}

TEST_F(RequestApproval, TurnBeatsEveryFifteenSecondsAndTimesOutAtThreeHundred) {
  auto fut = Start("删除 knowledge/ 目录", TurnCtx());
  // The request is the first frame, and the test can learn the generated id only from it.
  ASSERT_TRUE(sink_.AwaitFrames(1));
  const SortedJson required = sink_.Frames()[0];
  const std::string id = required["approval_id"];
  EXPECT_EQ(required, (SortedJson{{"type", "approval_required"},
                                  {"approval_id", id},
                                  {"operation", "删除 knowledge/ 目录"},
                                  {"risk", "不可逆"}}));
  // Each move of the clock waits for the waiter to sleep again: a sleep
  // measures its span from the time it starts.
  for (size_t beat = 1; beat <= 19; ++beat) {
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(std::chrono::seconds(15));
    ASSERT_TRUE(sink_.AwaitFrames(1 + beat)) << beat;
  }
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // This step reaches 300 s, where the limit is tested before the beat; hence the time-out comes
  // without a twentieth status frame.
  clock_->Advance(std::chrono::seconds(15));
  auto out = fut.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"approved", false}, {"message", "等待用户审批超时（300 秒）"}}));
  auto beats = sink_.OfType("approval_status");
  ASSERT_EQ(beats.size(), 19u);
  EXPECT_EQ(beats[0], (SortedJson{{"type", "approval_status"}, {"approval_id", id}, {"status", "waiting_approval"}}));

  storage::PendingApproval rec = Stored(id);
  // The tool does not touch the row when it times out, so it stays "pending".
  EXPECT_EQ(rec.status, "pending");
  EXPECT_EQ(rec.operation, "删除 knowledge/ 目录");
  ASSERT_TRUE(rec.expires_at);
  EXPECT_EQ(rec.expires_at->Unix() - rec.created_at.Unix(), 300);
  // An answer after the time-out meets a closed slot and stores nothing.
  EXPECT_EQ(Answer(id, true, "晚了"), 410);
  EXPECT_EQ(Stored(id).status, "pending");
}

TEST_F(RequestApproval, ShortenedTimingsAndAWorkerWithoutSink) {
  deps_.approval_timings.heartbeat = std::chrono::seconds(2);
  deps_.approval_timings.limit_without_sink = std::chrono::seconds(5);
  // A background worker: the slot without event sink.
  auto fut = Start("restart the service", fc::approval::WithoutApprovalSSE(TurnCtx()));
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // One jump past the planned beats at 2 s and 4 s straight to the limit: the loop ends without
  // making up for them.
  clock_->Advance(std::chrono::seconds(5));
  auto out = fut.get();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["message"], "等待用户审批超时（5 秒）");
  EXPECT_TRUE(sink_.Frames().empty());
  // The row is written although no event could be sent.
  EXPECT_EQ(Statuses(), std::vector<std::string>{"pending"});
}

TEST_F(RequestApproval, TheTurnEndingCancelsTheWait) {
  // This context plays the part of the turn's HTTP request. The clock is never moved in this test,
  // so cancelling it is the only thing that can end the wait.
  auto [request, leave] = WithCancel(Context::Background());
  auto fut = Start("drop table", TurnCtx(request));
  ASSERT_TRUE(sink_.AwaitFrames(1));
  leave();
  auto out = fut.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"approved", false}, {"message", "用户已离开，审批自动取消"}}));
  EXPECT_EQ(Statuses(), std::vector<std::string>{"pending"});
}

TEST_F(RequestApproval, TheEndpointAnswerReachesTheTool) {
  auto fut = Start("kill the job", TurnCtx());
  ASSERT_TRUE(sink_.AwaitFrames(1));
  // The event goes out before the slot is registered, so the id may be known too early. The loop
  // below waits for the registration; an answer posted sooner would find no slot.
  const std::string id = sink_.Frames()[0]["approval_id"];
  while (!registry_->Resolve(id)) std::this_thread::yield();
  EXPECT_EQ(Answer(id, true, "可以"), 200);
  auto out = fut.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"approved", true}, {"message", "可以"}}));
  EXPECT_EQ(Stored(id).status, "approved");
  // The entry is removed before the handler returns, so it is certain to be gone once the future
  // has delivered.
  EXPECT_EQ(registry_->Resolve(id), nullptr);
}

// Lets an answer and the time limit meet, forty times over. Either may win; what has to hold is
// that the tool's reply, the HTTP status and the stored row tell the same story.
TEST_F(RequestApproval, AnAnswerRacingTheLimitNeverStoresApprovedForATimeOut) {
  // A beat far beyond the one-second limit keeps status frames and extra wake-ups out of the race.
  deps_.approval_timings.heartbeat = std::chrono::hours(1);
  deps_.approval_timings.limit_with_sink = std::chrono::seconds(1);
  int approved = 0, timed_out = 0;
  for (int i = 0; i < 40; ++i) {
    // A new sink per round, so that its first frame belongs to this round's request.
    testing::RecordingSink sink;
    const Context ctx = fc::approval::WithApprovalSlot(
        Context::Background(), "req", llmctx::WithAgentConversationID(Context::Background(), "conv-1"),
        sink.Callback());
    auto fut = Start("wipe cache", ctx);
    ASSERT_TRUE(sink.AwaitFrames(1));
    const std::string id = sink.Frames()[0]["approval_id"];
    while (!registry_->Resolve(id)) std::this_thread::yield();
    // The call must already be asleep, or the clock would move before the limit is being waited
    // for and the round would hang.
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    // Captures id by reference; that holds because answer.get() below finishes before the round
    // ends.
    auto answer = std::async(std::launch::async, [&] { return Answer(id, true, "ok"); });
    clock_->Advance(std::chrono::seconds(1));
    auto out = fut.get();
    const int status = answer.get();
    ASSERT_TRUE(out);
    const bool got = (*out)["approved"];
    (got ? approved : timed_out)++;
    EXPECT_EQ(status, got ? 200 : 410) << i;
    EXPECT_EQ(Stored(id).status, got ? "approved" : "pending") << i;
  }
  // Only the sum is checked: how the rounds divide between the two outcomes depends on thread
  // timing.
  EXPECT_EQ(approved + timed_out, 40);
}

// The same arrangement for questions: the tool and the clarification endpoint share one registry.
// No fake clock is set, since these tests do not wait for a time-out.
class AskClarification : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    deps_.clarification_registry = registry_;
    auto h = chat::handler::NewClarificationHandler(registry_, logging::Logger());
    engine_.Group("/api/v1/chat").POST("/clarification", [h](net::Request& c) { h->HandleClarification(c); });
  }

  std::shared_ptr<chat::ClarificationRegistry> registry_ = chat::NewClarificationRegistry();
  net::Engine engine_;
};

TEST_F(AskClarification, QuestionsReachThePageAndRepliesTheTool) {
  SortedJson five = SortedJson::array();
  // The description is a number on purpose: it must arrive as "" without costing the option its
  // place.
  for (int i = 1; i <= 5; ++i) five.push_back({{"label", "选项" + std::to_string(i)}, {"description", 7}});
  // This sixth element is not an object and has to be dropped, which leaves five.
  five.push_back("不是对象");
  struct Case {
    SortedJson args;
    std::string type;
    SortedJson options;
    bool multi;
  };
  // The cases cover options given as a plain text, a mixed array with a real boolean, and "true"
  // as a text, which must not switch on multi_select. They also show the default type, and that an
  // unfamiliar type such as "whatever" is passed on unchanged.
  for (const Case& c : std::vector<Case>{
           {{{"question", "几篇？"}, {"options", "A 或 B"}}, "ambiguous_request", nullptr, false},
           {{{"question", "选哪个？"}, {"options", five}, {"clarification_type", "choose_option"}, {"multi_select", true}},
            "choose_option",
            nullptr,
            true},
           {{{"question", "继续？"}, {"multi_select", "true"}, {"clarification_type", "whatever"}}, "whatever", nullptr,
            false},
       }) {
    testing::RecordingSink sink;
    const Context ctx = fc::approval::WithApprovalSlot(Context::Background(), "req", Context::Background(),
                                                       sink.Callback());
    auto handler = makeAskClarificationHandler(deps_);
    // The references stay valid because fut.get() is reached within the same round.
    auto fut = std::async(std::launch::async, [&] { return handler(ctx, c.args); });
    ASSERT_TRUE(sink.AwaitFrames(1));
    const SortedJson q = sink.Frames()[0];
    EXPECT_EQ(q["type"], "clarification");
    EXPECT_EQ(q["question"], c.args["question"]);
    EXPECT_EQ(q["clarification_type"], c.type);
    EXPECT_EQ(q["multi_select"], c.multi);
    if (c.args.contains("options") && c.args["options"].is_array()) {
      ASSERT_EQ(q["options"].size(), 5u);
      EXPECT_EQ(q["options"][4], (SortedJson{{"label", "选项5"}, {"description", ""}}));
    } else {
      // Options that were not usable arrive as null, not as an empty array.
      EXPECT_TRUE(q["options"].is_null());
    }
    // As with approvals, the slot may appear a moment after the event, so the answer is held back
    // until the id resolves.
    const std::string id = q["clarification_id"];
    while (!registry_->Resolve(id)) std::this_thread::yield();
    auto answer = Serve(engine_, {.method = "POST",
                                  .target = "/api/v1/chat/clarification",
                                  .header = {{"Content-Type", "application/json"}},
                                  .body = Dump(SortedJson{{"clarification_id", id}, {"answer", "三篇"}})});
    EXPECT_EQ(answer.status, 200);
    auto out = fut.get();
    ASSERT_TRUE(out);
    // The user's text comes back under both keys.
    EXPECT_EQ(*out, (Json{{"answer", "三篇"}, {"message", "三篇"}}));
  }
  EXPECT_EQ(makeAskClarificationHandler(deps_)(Context::Background(), SortedJson::object()).error().message(),
            "missing 'question' parameter");
}

TEST_F(AskClarification, WithoutSubscriberTheModelDecides) {
  // A background context carries no slot and so no sink. The call can therefore run on the test's
  // own thread: it returns at once, with a fixed text as a normal result.
  auto out = makeAskClarificationHandler(deps_)(Context::Background(), SortedJson{{"question", "几篇？"}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["message"], std::string(chat::kClarificationNoSubscriberText));
}

}  // namespace
}  // namespace tovarin::agenttools
