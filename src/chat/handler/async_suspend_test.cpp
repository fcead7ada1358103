// The continuation after a background dispatch, on the real loop with a
// scripted model and scripted tools; frames land in a recording writer.
#include "chat/handler/async_suspend.hpp"

#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "fc/detectors.hpp"
#include "fc/loop_testing.hpp"
#include "foundation/ws/hub.hpp"

namespace tovarin::chat::handler {
namespace {

using fc::testing::Call;
using fc::testing::ModelStep;

// A minimal tool definition: a name and an empty object schema.
fc::FCToolDef Def(const std::string& name) {
  fc::FCToolDef d;
  d.function.name = name;
  d.function.parameters = SortedJson{{"type", "object"}};
  return d;
}

// A first run that ran "file", then dispatched, and never reached "web".
fc::FCLoopResult Suspended() {
  fc::FCLoopResult r;
  r.content = "";
  r.rounds = 1;
  r.total_tokens = 100;
  r.total_prompt_tokens = 80;
  r.total_completion_tokens = 20;
  r.total_cache_read_tokens = 4;
  r.duration_ms = 1000;
  r.last_prompt_tokens = 80;
  r.last_completion_tokens = 20;
  // Set so that the merge has a first warning to join the second one to.
  r.warning = "first";
  r.finish_reason = "tool_calls";
  // Holds records for the two calls that ran. The third call below, call_c, deliberately has none,
  // which makes it the unanswered call of the round.
  r.tool_calls = {fc::ToolCallRec{.id = "call_a", .name = "file", .result = "文件内容：三行", .success = true},
                  fc::ToolCallRec{.id = "call_b", .name = "spawn_worker", .result = "__ASYNC_SUSPEND__:{}", .success = true}};
  r.suspended = true;
  r.suspended_task_id = "async-1-7";
  r.suspended_tool_call_id = "call_b";
  // The dispatch sits in the middle of three calls, so the history test covers a call before it,
  // the dispatch itself and a call after it.
  r.suspended_assistant_msg = fc::FCMessage{
      .role = "assistant",
      .content = "",
      .tool_calls = {Call("call_a", "file"), Call("call_b", "spawn_worker", R"({"task":"写报告","level":"pro"})"),
                     Call("call_c", "web")}};
  return r;
}

// Holds everything the continuation borrows by pointer, so these objects outlive the call as its
// contract demands. Frames, flush count and logs are recorded here for the tests to inspect.
class AsyncSuspendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.model = "m1";
    config.max_rounds = 5;
    config.turn = 3;
    config.user_images = {"data:image/png;base64,AAAA"};
    // Marks spawn_worker as a suspending tool, so a continuation that failed to clear this map
    // could suspend a second time.
    config.async_tool_names = {{"spawn_worker", true}};
    history = {fc::FCMessage{.role = "user", .content = "早先的问题"}, fc::FCMessage{.role = "assistant", .content = "早先的回答"}};
    tool_defs = {Def("spawn_worker"), Def("file"), Def("web")};
  }

  // Passes the addresses of the fixture's members, so a test can change config before the call and
  // check afterwards that it was left alone.
  fc::FCLoopResult Run(fc::testing::ScriptedModel& model, fc::FCLoopResult res) {
    asyncContinuation in{.ctx = Context::Background(),
                         .config = &config,
                         .history = &history,
                         .tool_defs = &tool_defs,
                         .caller = &model,
                         .runner = &tools,
                         .user_message = "帮我写一份报告\n\n[附件: a.txt]\n内容",
                         .write = [this](const SortedJson& f) { frames.push_back(f); },
                         .flush = [this] { ++flushes; },
                         .content = &content,
                         .reasoning = &reasoning,
                         .logger = logger,
                         .env = {.clock = std::make_shared<fc::testing::StepClock>()}};
    return continueAfterAsyncSuspend(in, std::move(res));
  }
  // Reduces the recorded frames to their types, which lets a test compare the order of the stream
  // in one assertion.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"].get<std::string>());
    return out;
  }

  fc::FCLoopConfig config;
  std::vector<fc::FCMessage> history;
  std::vector<fc::FCToolDef> tool_defs;
  fc::testing::ScriptedTools tools;
  std::vector<SortedJson> frames;
  int flushes = 0;
  // Starts non-empty to show that the continuation appends to the turn's text instead of replacing
  // it.
  std::string content = "先前的文字";
  std::string reasoning;
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  logging::Logger logger = logging::NewCaptureLogger(logs);
};

TEST_F(AsyncSuspendTest, ConfirmationRunAndMerge) {
  // The second run dispatches once more (which must not suspend it), then
  // answers; markup-only and blank pieces write nothing.
  tools.Set("spawn_worker", [](const SortedJson&) {
    // The result carries the same suspend marker as a real dispatch. With the async names cleared
    // it has to pass as an ordinary tool result.
    return fc::ToolExecResult{.result = R"(__ASYNC_SUSPEND__:{"task_id":"async-2-9","tool_call_id":"call_x"})",
                              .success = true};
  });
  // Two scripted steps make two rounds: the first calls the tool, the second answers. The token
  // figures all differ, so a sum that picked up the wrong field would show.
  fc::testing::ScriptedModel model({
      ModelStep{.calls = {Call("call_x", "spawn_worker", R"({"task":"再派一个","level":"lite"})")},
                .prompt_tokens = 30,
                .completion_tokens = 3},
      ModelStep{.content = "已开始后台执行，任务号 async-1-7。",
                .prompt_tokens = 40,
                .completion_tokens = 7,
                .cache_read_tokens = 2,
                .pieces = {{"reasoning", "想一想"},
                           {"chunk", "  \n"},
                           {"chunk", "<longcat_arg>x</longcat_arg>"},
                           {"chunk", "已开始后台执行，任务号 async-1-7。"}}},
  });
  fc::FCLoopResult got = Run(model, Suspended());

  // The first two frames come from the continuation itself, the next pair from the second run's
  // spawn_worker call. Of the four scripted pieces only the reasoning and the final answer appear.
  const std::vector<std::string> want_types = {"task_dispatched", "tool_end", "tool_start", "tool_end", "reasoning",
                                               "chunk"};
  EXPECT_EQ(Types(), want_types);
  ASSERT_EQ(frames.size(), want_types.size());
  // Each frame is followed by one flush, so the page sees it without delay.
  EXPECT_EQ(flushes, static_cast<int>(frames.size()));
  EXPECT_EQ(frames[0], (SortedJson{{"type", "task_dispatched"},
                                   {"task_id", "async-1-7"},
                                   {"tool_call_id", "call_b"},
                                   {"message", "已收到任务，正在执行…"}}));
  const std::string dispatched =
      R"({"status":"dispatched","task_id":"async-1-7","message":"任务已派发到后台执行，可随时查询进度或停止"})";
  EXPECT_EQ(frames[1], (SortedJson{{"type", "tool_end"},
                                   {"tool_call_id", "call_b"},
                                   {"tool_name", "spawn_worker"},
                                   {"result", dispatched}}));
  // The script wrote task before level; the frame has the keys in sorted order.
  EXPECT_EQ(frames[2]["params"], R"({"level":"lite","task":"再派一个"})");
  EXPECT_EQ(frames[5], (SortedJson{{"type", "chunk"},
                                   {"content", "已开始后台执行，任务号 async-1-7。"},
                                   {"done", false},
                                   {"provider", "fc_loop_async_callback"}}));
  // The dropped pieces leave no trace in the accumulated text either, not even the line break of
  // the blank one.
  EXPECT_EQ(content, "先前的文字已开始后台执行，任务号 async-1-7。");
  EXPECT_EQ(reasoning, "想一想");

  // What the model was sent: earlier history, the user's message with its
  // images, the suspended round with real and interrupted results, the
  // reminder; and no way to suspend again.
  ASSERT_EQ(model.sent().size(), 2u);
  // Looks at the first request of the second run, before that run has added any messages of its
  // own.
  const auto& sent = model.sent()[0].messages;
  // Returns a pointer into sent, or null when no message has that role and call id. The assertions
  // before each dereference guard against the null.
  auto find = [&](const std::string& role, const std::string& call_id) -> const fc::FCMessage* {
    for (const auto& m : sent) {
      if (m.role == role && m.tool_call_id == call_id) return &m;
    }
    return nullptr;
  };
  std::vector<std::string> contents;
  for (const auto& m : sent) contents.push_back(m.content);
  ASSERT_NE(std::find(contents.begin(), contents.end(), "早先的回答"), contents.end());
  // The user message is found by its opening words, because the attachment text follows them.
  auto user = std::find_if(sent.begin(), sent.end(), [](const fc::FCMessage& m) { return m.content.starts_with("帮我写"); });
  ASSERT_NE(user, sent.end());
  EXPECT_EQ(user->images, config.user_images);
  ASSERT_NE(find("tool", "call_a"), nullptr);
  EXPECT_EQ(find("tool", "call_a")->content, "文件内容：三行");
  ASSERT_NE(find("tool", "call_b"), nullptr);
  EXPECT_EQ(find("tool", "call_b")->content, dispatched);
  ASSERT_NE(find("tool", "call_c"), nullptr);
  // call_c never ran, so the continuation adds nothing for it; this text is put in by the loop's
  // own repair of unanswered calls.
  EXPECT_EQ(find("tool", "call_c")->content, fc::kSyntheticInterrupted);
  // Both pointers point into the same vector, so their offsets give the message order: the real
  // result of call_a must come before the dispatch's answer.
  EXPECT_LT(find("tool", "call_a") - sent.data(), find("tool", "call_b") - sent.data());
  EXPECT_EQ(sent.back().content, kAsyncConfirmReminder);
  EXPECT_EQ(config.turn, 3);  // the caller's settings stay as they were

  // The merge.
  EXPECT_FALSE(got.suspended);
  EXPECT_EQ(got.content, "已开始后台执行，任务号 async-1-7。");
  // One round from the suspended run plus the two scripted steps.
  EXPECT_EQ(got.rounds, 1 + 2);
  EXPECT_EQ(got.total_prompt_tokens, 80 + 30 + 40);
  EXPECT_EQ(got.total_completion_tokens, 20 + 3 + 7);
  // The second run adds 30 + 3 = 33 and 40 + 7 = 47, so the total is 100 + 33 + 47 = 180.
  EXPECT_EQ(got.total_tokens, 100 + 33 + 47);
  EXPECT_EQ(got.total_cache_read_tokens, 4 + 2);
  // The last_* values are those of the final step, not sums.
  EXPECT_EQ(got.last_prompt_tokens, 40);
  EXPECT_EQ(got.last_completion_tokens, 7);
  // call_a and call_b from the first run come first, then call_x from the second at index 2.
  ASSERT_EQ(got.tool_calls.size(), 3u);
  EXPECT_EQ(got.tool_calls[2].name, "spawn_worker");
  EXPECT_EQ(got.suspended_task_id, "async-1-7");
  // The second run's warning joins the first one's.
  EXPECT_EQ(got.warning, "first; dangling tool call: spawn_worker not referenced in later responses");
  EXPECT_FALSE(logs->Find({"TP-DECOUPLE-P1: 异步任务派发确认完成（任务后台继续执行）", "second_rounds"}).empty());
}

// The model fails on its first step. The result must still come back unsuspended, with a text that
// names the task and carries the error.
TEST_F(AsyncSuspendTest, AFailedConfirmationLeavesTheFixedText) {
  fc::testing::ScriptedModel model({ModelStep{.err = Error::New("boom")}});
  config.max_rounds = 1;
  fc::FCLoopResult got = Run(model, Suspended());
  EXPECT_FALSE(got.suspended);
  EXPECT_TRUE(got.content.starts_with("任务已派发到后台执行（任务号 async-1-7），但生成确认回复时出错: "))
      << got.content;
  EXPECT_NE(got.content.find("boom"), std::string::npos);
  // The two frames sent before the second run stay in the stream, and the failure adds none.
  EXPECT_EQ(Types(), (std::vector<std::string>{"task_dispatched", "tool_end"}));
  EXPECT_FALSE(logs->Find({"TP-DECOUPLE-P1: 第二次推理（派发确认）失败"}).empty());
}

// Uses a handler on which no dispatcher was set, and a default-built state: the early return must
// come before anything in that state is used.
TEST(AsyncSuspendHandler, WithoutADispatcherNothingHappens) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  fcLoopState st;
  chatRequest req;
  std::string content, reasoning;
  int writes = 0;
  fc::FCLoopResult res = Suspended();
  // Both callbacks raise the same counter, so a single zero shows that neither was called.
  fc::FCLoopResult got = h->handleAsyncSuspend(
      st, req, res, content, reasoning, [&](const SortedJson&) { ++writes; }, [&] { ++writes; });
  EXPECT_TRUE(got.suspended);
  // Compares the whole result as JSON, so a change to any serialized field would be caught.
  EXPECT_EQ(ToJson(got), ToJson(res));
  EXPECT_EQ(writes, 0);
}

TEST(AsyncSuspendHandler, BriefsGoToTheHub) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  // This call must neither crash nor leave an event behind; the single event expected below proves
  // that only the second call reached the hub.
  h->BroadcastMessageNew("conv-1", "msg-9", "进度 50%", "running");  // no hub: nothing
  auto hub = ws::NewHub({});
  h->SetWSHub(hub);
  h->BroadcastMessageNew("conv-1", "msg-9", "进度 50%", "running");
  // Drains the queued events from the hub directly, so no connected client is needed.
  auto events = hub->DrainBroadcast();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TenantID, "default");
  EXPECT_EQ(events[0].AccountID, "");
  EXPECT_EQ(events[0].Type, "message_new");
  // Compares the complete payload, so an extra or missing key fails as well.
  EXPECT_EQ(events[0].Data, (Json{{"content", "进度 50%"},
                                  {"kind", "task_brief"},
                                  {"message_id", "msg-9"},
                                  {"role", "assistant"},
                                  {"session_id", "conv-1"},
                                  {"status", "running"}}));
}

}  // namespace
}  // namespace tovarin::chat::handler
