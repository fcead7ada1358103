#include "fc/loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fc/budget.hpp"
#include "fc/loop_testing.hpp"
#include "fc/suspend_marker.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

using testing::Call;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemoryRecorder;
using testing::ModelStep;
using testing::ScriptedModel;
using testing::ScriptedTools;
using ::testing::StartsWith;
using testing::StepClock;

FCToolDef Def(std::string name) {
  FCToolDef d;
  d.function.name = std::move(name);
  d.function.description = "d";
  d.function.parameters = SortedJson{{"type", "object"}};
  return d;
}

std::vector<FCToolDef> Defs(std::initializer_list<const char*> names) {
  std::vector<FCToolDef> out;
  for (auto n : names) out.push_back(Def(n));
  return out;
}

ModelStep Answer(std::string content) { return ModelStep{.content = std::move(content)}; }
ModelStep Calls(std::vector<FCToolCall> calls, std::string content = "") {
  return ModelStep{.content = std::move(content), .calls = std::move(calls)};
}

// One run against scripted parts, native tool calls on.
struct Harness {
  ScriptedModel model;
  ScriptedTools tools;
  std::shared_ptr<MemoryRecorder> recorder = std::make_shared<MemoryRecorder>();
  FCLoopConfig config;
  std::vector<FCToolDef> defs = Defs({"search", "read", "spawn_worker"});
  std::vector<std::string> chunks;
  std::vector<std::string> tool_events;  // "<event>:<id>:<name>"
  logging::ScopedPlainCapture plain;

  explicit Harness(std::vector<ModelStep> steps) : model(std::move(steps)) {
    config.native_fc = true;
    config.trajectory_recorder = recorder;
    config.session_id = "s1";
    config.tenant_id = "t1";
  }

  FCLoopOutcome Run(bool streamed = false, const Context& ctx = Context::Background()) {
    FCLoopOnChunk on_chunk = [this](const std::string& type, const std::string& text) {
      chunks.push_back(type + ":" + text);
    };
    FCLoopOnToolEvent on_event = [this](const std::string& ev, const std::string& id, const std::string& name,
                                        const std::string&,
                                        const std::string&) { tool_events.push_back(ev + ":" + id + ":" + name); };
    return RunFCLoopNativeFC(ctx, streamed ? nullptr : &model, streamed ? &model : nullptr, &tools, "sys", {}, "hi",
                             defs, config, on_chunk, on_event, FCLoopEnv{.clock = std::make_shared<StepClock>()});
  }

  std::vector<std::string> TurnEndReasons() const {
    std::vector<std::string> out;
    for (const auto& e : recorder->Events()) {
      if (e.event_type == "turn" && e.payload && (*e.payload)["action"] == "turn_end")
        out.push_back((*e.payload).value("reason", ""));
    }
    return out;
  }
  // The roles (and, for tool messages, ids) of the last model call's messages after the system and user ones.
  std::vector<std::string> LastShape(size_t call) const {
    std::vector<std::string> out;
    const auto& msgs = model.sent().at(call).messages;
    for (size_t i = 2; i < msgs.size(); ++i) {
      out.push_back(msgs[i].role == "tool" ? "tool:" + msgs[i].tool_call_id : msgs[i].role);
    }
    return out;
  }
};

TEST(FCLoop, FinalAnswerAfterToolRound) {
  Harness h({Calls({Call("c1", "search", R"({"q":"x"})")}), Answer("答案 search 完成")});
  auto out = h.Run();
  ASSERT_TRUE(out.err.ok());
  EXPECT_EQ(out.res.content, "答案 search 完成");
  EXPECT_EQ(out.res.rounds, 2);
  EXPECT_FALSE(out.res.truncated);
  EXPECT_EQ(out.res.warning, "");
  ASSERT_EQ(out.res.tool_calls.size(), 1u);
  EXPECT_EQ(out.res.tool_calls[0].result, "ok:search");
  EXPECT_EQ(out.res.total_tokens, 30);
  EXPECT_EQ(out.res.last_prompt_tokens, 10);
  EXPECT_THAT(h.tool_events, ElementsAre("tool_start:c1:search", "tool_end:c1:search"));
  EXPECT_THAT(h.TurnEndReasons(), ElementsAre("completed"));
  // The second call saw the assistant message and its result.
  EXPECT_THAT(h.LastShape(1), ElementsAre("assistant", "tool:c1"));
}

TEST(FCLoop, MaxRoundsOneEndsBeforeAnyToolRuns) {
  for (bool streamed : {false, true}) {
    Harness h({Calls({Call("c1", "search")}, "先查一下")});
    h.config.max_rounds = 1;
    auto out = h.Run(streamed);
    EXPECT_TRUE(h.tools.runs.empty());
    EXPECT_EQ(out.res.finish_reason, "max_rounds");
    EXPECT_TRUE(out.res.truncated);
    EXPECT_EQ(out.res.content, "先查一下");
    EXPECT_THAT(out.res.warning, StartsWith("max_rounds: FC 循环达到硬上限 1 轮"));
    EXPECT_THAT(h.TurnEndReasons(), ElementsAre("max_rounds"));
  }
}

TEST(FCLoop, SameFirstCallThreeRoundsEndsAtRepeatBeforeThirdRuns) {
  Harness h({Calls({Call("", "search", R"({"q":"same"})")})});
  auto out = h.Run();
  EXPECT_EQ(h.tools.runs.size(), 2u);
  EXPECT_EQ(out.res.rounds, 3);
  EXPECT_TRUE(out.res.truncated);
  EXPECT_THAT(out.res.warning,
              StartsWith("repeat detected: LLM returned identical tool_call for 3 consecutive rounds"));
  // Empty ids were made up, once per round, and noted.
  EXPECT_THAT(out.res.warning, HasSubstr("tool_call_id synthesized for 1 call(s) (round 1)"));
  EXPECT_THAT(out.res.tool_calls[0].id, StartsWith("call_synth_1_0_"));
}

TEST(FCLoop, PlaceholderAnswersSilentThenReminderThenNoProgress) {
  Harness h({Answer("(正在执行任务...)")});
  auto out = h.Run();
  EXPECT_EQ(h.model.sent().size(), 3u);
  EXPECT_THAT(h.LastShape(1), ElementsAre("assistant"));
  EXPECT_THAT(h.LastShape(2), ElementsAre("assistant", "assistant", "user"));
  EXPECT_EQ(
      h.model.sent()[2].messages.back().content,
      "<system-reminder>\n过去几轮没有明显进展。请检查工具调用是否正确，或尝试不同方法继续。\n</system-reminder>");
  EXPECT_TRUE(out.res.no_progress_degraded);
  EXPECT_TRUE(out.res.truncated);
  EXPECT_THAT(out.res.content, StartsWith("抱歉，本轮没有拿到有效回复：模型连续 3 轮未返回内容。"));
  EXPECT_THAT(out.res.warning, StartsWith("no-progress: LLM produced reasoning-only output for 3 consecutive rounds"));
}

TEST(FCLoop, DispatchClaimIsNudgedOnceThenAccepted) {
  std::string claim = "已派发任务，任务号 task-123，请稍候。";
  Harness h({Answer(claim)});
  auto out = h.Run();
  EXPECT_EQ(h.model.sent().size(), 2u);
  EXPECT_THAT(h.model.sent()[1].messages.back().content, HasSubstr("[系统纠偏] 你刚才声称『任务已派发』"));
  EXPECT_EQ(out.res.content, claim);
  EXPECT_EQ(out.res.rounds, 2);
  bool nudge_thought = false;
  for (const auto& e : h.recorder->Events()) {
    if (e.event_type == "thought" && (*e.payload).value("finish_reason", "") == "dispatch_claim_nudge")
      nudge_thought = true;
  }
  EXPECT_TRUE(nudge_thought);
}

class QueueFetcher final : public InstructionFetcher {
 public:
  std::vector<std::vector<PendingInstruction>> batches;
  std::vector<PendingInstruction> FetchPending(const Context&) override {
    if (batches.empty()) return {};
    auto b = batches.front();
    batches.erase(batches.begin());
    return b;
  }
};

TEST(FCLoop, SteeringInstructionsBecomeRemindersBeforeTheCall) {
  Harness h({Answer("好的")});
  auto fetcher = std::make_shared<QueueFetcher>();
  fetcher->batches = {{{"task-9", "先看 A"}, {"task-9", "再看 B"}}};
  auto out = h.Run(false, WithInstructionFetcher(Context::Background(), fetcher));
  const auto& msgs = h.model.sent()[0].messages;
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_THAT(msgs[2].content, HasSubstr("优先遵循：\n先看 A"));
  EXPECT_THAT(msgs[3].content, HasSubstr("优先遵循：\n再看 B"));
  bool redirected = false;
  for (const auto& e : h.recorder->Events()) {
    if (e.event_type == "task_redirected") {
      redirected = true;
      EXPECT_EQ(*e.payload, (SortedJson{{"count", 2}, {"task_id", "task-9"}}));
    }
  }
  EXPECT_TRUE(redirected);
}

TEST(FCLoop, PerCallLimitsAnswerWithToolMessages) {
  struct Case {
    std::string name;
    int64_t max_tool_calls;
    std::vector<ModelStep> steps;
    size_t want_runs;
    std::string want_refusal;  // a tool message of the last call
  };
  std::vector<ModelStep> seven;
  for (int i = 0; i < 7; ++i)
    seven.push_back(Calls({Call("r" + std::to_string(i), "read", "{\"p\":" + std::to_string(i) + "}")}));
  seven.push_back(Answer("done"));
  std::vector<Case> cases = {
      {"max tool calls",
       2,
       {Calls({Call("a", "search", R"({"q":1})"), Call("b", "read", R"({"p":1})"), Call("c", "search", R"({"q":2})")}),
        Answer("done")},
       2,
       "已达到工具调用上限，请基于已有信息给出最终回复。"},
      {"same tool seven times", 0, seven, 6, "工具 read 已被连续调用超过 6 次，请基于已有信息给出最终回复。"},
      {"unoffered tool",
       0,
       {Calls({Call("x", "delete_all")}), Answer("done")},
       0,
       "工具 delete_all 不在本轮提供的工具列表中，请只调用已提供的工具。"},
  };
  for (const auto& c : cases) {
    Harness h(c.steps);
    h.config.max_tool_calls = c.max_tool_calls;
    auto out = h.Run();
    EXPECT_EQ(h.tools.runs.size(), c.want_runs) << c.name;
    EXPECT_EQ(out.res.tool_calls.size(), c.want_runs) << c.name;
    const auto& last = h.model.sent().back().messages;
    bool found = false;
    for (const auto& m : last) found = found || (m.role == "tool" && m.content == c.want_refusal);
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(out.res.content, "done") << c.name;
  }
}

TEST(FCLoop, FrequencyWarnsThenBlocksWithAFailedRecord) {
  // web_search warns at its 20th call and blocks from its 40th.
  std::vector<ModelStep> steps;
  for (int i = 0; i < 40; ++i) {
    auto n = std::to_string(i);
    steps.push_back(
        Calls({Call("s" + n, "web_search", "{\"q\":" + n + "}"), Call("r" + n, "read", "{\"p\":" + n + "}")}));
  }
  steps.push_back(Answer("done"));
  Harness h(steps);
  h.defs = Defs({"web_search", "read"});
  h.config.max_rounds = 50;
  auto out = h.Run();
  EXPECT_EQ(out.res.content, "done");
  ASSERT_EQ(out.res.tool_calls.size(), 80u);
  const auto& blocked = out.res.tool_calls[78];
  EXPECT_EQ(blocked.error, "tool frequency limit exceeded");
  EXPECT_FALSE(blocked.success);
  EXPECT_EQ(blocked.result, "工具 web_search 已调用 40 次，达到上限 40");
  EXPECT_EQ(h.tools.runs.size(), 79u);
  // The warning of round 20 stands after both of that round's results.
  EXPECT_THAT(h.LastShape(20).back(), "user");
  const auto& round20 = h.model.sent()[20].messages;
  EXPECT_THAT(round20.back().content, StartsWith("[PROGRESS HINT] ⚠️ 工具 web_search 已调用 20 次"));
  EXPECT_EQ(round20[round20.size() - 2].tool_call_id, "r19");
  // The block's answer and its hint end the last round.
  const auto& last = h.model.sent()[40].messages;
  EXPECT_EQ(last[last.size() - 3].content,
            "工具 web_search 已调用 40 次，达到上限 40。请基于已有信息给出最终答案，不要再调用此工具。");
  EXPECT_EQ(last.back().content, "[PROGRESS HINT] 工具 web_search 已调用 40 次，达到上限 40");
}

TEST(FCLoop, HintsFollowTheRoundsLastResultAndIdsMatch) {
  Harness h(
      {Calls({Call("functions.search:0", "search", R"({"q":1})"), Call("functions.read:1", "read", R"({"p":1})")}),
       Answer("done")});
  h.tools.Set("search", [](const SortedJson&) {
    return ToolExecResult{.result = R"({"progress":[{"task_id":"t","title":"T","status":"running","content":"half"}]})",
                          .success = true};
  });
  auto out = h.Run();
  EXPECT_THAT(h.LastShape(1), ElementsAre("assistant", "tool:functions_search_0", "tool:functions_read_1", "system"));
  const auto& assistant = h.model.sent()[1].messages[2];
  ASSERT_EQ(assistant.tool_calls.size(), 2u);
  EXPECT_EQ(assistant.tool_calls[0].id, "functions_search_0");
  EXPECT_EQ(assistant.tool_calls[1].id, "functions_read_1");
  // Events keep the model's own ids.
  EXPECT_THAT(h.tool_events, ElementsAre("tool_start:functions.search:0:search", "tool_end:functions.search:0:search",
                                         "tool_start:functions.read:1:read", "tool_end:functions.read:1:read"));
}

TEST(FCLoop, StreamedRetryStreamsNothingOfTheRetriedAnswer) {
  ModelStep failing{.err = Error::New("connection reset by peer"), .pieces = {{"content", "partial"}}};
  ModelStep good{.content = "final", .pieces = {{"content", "retried"}}};
  Harness h({failing, good});
  auto out = h.Run(true);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.res.content, "final");
  EXPECT_THAT(h.chunks, ElementsAre("content:partial"));
  EXPECT_TRUE(h.model.sent()[0].streamed_with_callback);
  EXPECT_FALSE(h.model.sent()[1].streamed_with_callback);
  EXPECT_EQ(out.res.finish_reason, "");
}

TEST(FCLoop, StreamDropsPlaceholderPieces) {
  ModelStep step{.content = "ok",
                 .pieces = {{"content", " (正在调用工具...) "}, {"content", "ok"}, {"reasoning", "r"}}};
  Harness h({step});
  h.Run(true);
  EXPECT_THAT(h.chunks, ElementsAre("content:ok", "reasoning:r"));
}

TEST(FCLoop, TimeoutsCountOnlyInARow) {
  testing::ScopedSingleCallTimeout zero(std::chrono::nanoseconds(0));
  ModelStep t{.timeout = true};
  {
    Harness h({t, Calls({Call("a", "search", R"({"q":1})")}, "round two"), t, Calls({Call("b", "read", R"({"p":2})")}),
               Answer("end")});
    auto out = h.Run();
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.res.content, "end");
  }
  {
    Harness h({Calls({Call("a", "search", R"({"q":1})")}, "round one text"), t, t});
    auto out = h.Run();
    EXPECT_TRUE(out.err.ok());
    EXPECT_EQ(out.res.rounds, 2);  // the time-outs came in rounds 2 and 3
    EXPECT_EQ(out.res.content, "round one text");
    EXPECT_EQ(out.res.finish_reason, "single_call_timeout");
    EXPECT_TRUE(out.res.truncated);
    // The limit as a duration (1m15s in service; 0s under this test's limit).
    EXPECT_EQ(out.res.warning, "single_call_timeout: 单次 LLM 调用连续 2 次超时（>" +
                                   FormatDuration(fcSingleCallTimeout()) + "/次），已保留已完成轮次的产出");
    EXPECT_THAT(h.TurnEndReasons(), ElementsAre("single_call_timeout"));
  }
  {  // streamed: the first attempt and its retry are the two
    Harness h({t});
    auto out = h.Run(true);
    EXPECT_EQ(out.res.finish_reason, "single_call_timeout");
    EXPECT_EQ(out.res.rounds, 0);
    EXPECT_EQ(h.model.sent().size(), 2u);
  }
}

TEST(FCLoop, ModelFailuresEndAtTheirExits) {
  {
    Harness h({ModelStep{.err = Error::New("invalid api key: 401 unauthorized")}});
    auto out = h.Run();
    ASSERT_FALSE(out.err.ok());
    EXPECT_THAT(out.err.message(), StartsWith("fc_loop_native: LLM chat failed at round 1: "));
    EXPECT_THAT(out.err.message(), HasSubstr("401 unauthorized"));
    EXPECT_TRUE(out.res.had_llm_retry);
    EXPECT_EQ(out.res.rounds, 0);
    EXPECT_THAT(h.TurnEndReasons(), ElementsAre("error"));
  }
  {
    Harness h({ModelStep{.err = Error::New("circuit open: refused")}});
    auto out = h.Run(true);
    EXPECT_TRUE(out.err.ok());
    EXPECT_TRUE(out.res.had_circuit_open);
    EXPECT_THAT(out.res.content, StartsWith("抱歉，模型服务连续多次调用失败，已进入保护状态"));
    EXPECT_EQ(h.model.sent().size(), 1u);  // no retry after a refused first attempt
  }
  {  // a transient failure is retried twice, each back-off announced, then the run ends
    Harness h({ModelStep{.err = Error::New("503 service unavailable")}});
    std::vector<std::string> events;
    h.config.sse_callback = [&](const std::string& type, const SortedJson&) -> Status {
      events.push_back(type);
      return {};
    };
    auto out = h.Run();
    ASSERT_FALSE(out.err.ok());
    EXPECT_THAT(out.err.message(), HasSubstr("503 service unavailable"));
    EXPECT_EQ(h.model.sent().size(), 3u);
    EXPECT_THAT(events, ElementsAre("llm_retry", "llm_retry"));
  }
}

TEST(FCLoop, SuspendsOnlyForAsyncTools) {
  std::string marker = BuildAsyncSuspendMarker("task-7", "c2", "spawn_worker");
  for (bool async : {true, false}) {
    Harness h({Calls({Call("c1", "search", R"({"q":1})"), Call("c2", "spawn_worker", R"({"task":"x"})"),
                      Call("c3", "read", R"({"p":1})")},
                     "派发"),
               Answer("done")});
    h.tools.Set("spawn_worker", [&](const SortedJson&) { return ToolExecResult{.result = marker, .success = true}; });
    if (async) h.config.async_tool_names["spawn_worker"] = true;
    auto out = h.Run();
    if (async) {
      EXPECT_TRUE(out.res.suspended);
      EXPECT_EQ(out.res.suspended_task_id, "task-7");
      EXPECT_EQ(out.res.suspended_tool_call_id, "c2");
      EXPECT_EQ(out.res.content, "");
      EXPECT_EQ(out.res.warning, "");
      EXPECT_EQ(out.res.tool_calls.size(), 2u);
      EXPECT_EQ(h.tools.runs.size(), 2u);  // the third call never ran
      ASSERT_TRUE(out.res.suspended_assistant_msg.has_value());
      EXPECT_EQ(out.res.suspended_assistant_msg->tool_calls.size(), 3u);
    } else {
      EXPECT_FALSE(out.res.suspended);
      EXPECT_EQ(h.tools.runs.size(), 3u);
    }
  }
}

TEST(FCLoop, SafetyStopAndNoTools) {
  {
    Harness h({Calls({Call("c1", "search")}, "x")});
    h.model =
        ScriptedModel({ModelStep{.content = "x", .calls = {Call("c1", "search")}, .finish_reason = "content_filter"}});
    auto out = h.Run();
    EXPECT_THAT(out.res.content, StartsWith("[安全终止] "));
    EXPECT_THAT(out.res.content, HasSubstr(" 已清除潜在危险的工具调用。"));
    EXPECT_EQ(out.res.warning, out.res.content);
    EXPECT_TRUE(h.tools.runs.empty());
    EXPECT_THAT(h.TurnEndReasons(), ElementsAre("safety_blocked"));
  }
  {
    Harness h({Answer("   ")});
    h.defs.clear();
    auto out = h.Run();
    EXPECT_EQ(out.res.content, "(正在调用工具...)");
    EXPECT_EQ(out.res.rounds, 1);
  }
}

TEST(FCLoop, NativeRunsReadOnlyMarkedUpTextCalls) {
  // A bare JSON object with "name" in an ordinary answer is not a call.
  Harness bare({Answer(R"(例如：{"name": "search", "arguments": {"q": "x"}})")});
  auto out = bare.Run();
  EXPECT_TRUE(bare.tools.runs.empty());
  EXPECT_EQ(out.res.rounds, 1);
  // A marked-up one is.
  Harness tagged({Answer(R"([TOOL_CALL]{"name": "search", "arguments": {"q": "x"}}[/TOOL_CALL])"), Answer("done")});
  out = tagged.Run();
  ASSERT_EQ(tagged.tools.runs.size(), 1u);
  EXPECT_EQ(tagged.tools.runs[0].second, (SortedJson{{"q", "x"}}));
  EXPECT_THAT(out.res.tool_calls[0].id, StartsWith("call_text_1_0_"));
}

}  // namespace
}  // namespace tovarin::fc
