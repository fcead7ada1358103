/*
 * Drives the tool-calling loop from start to finish with a scripted model, scripted tools and a
 * step clock, and checks the outcome, the messages sent to the model and the recorded events. A
 * test fills a Harness with model steps, adjusts its config, tools or history, calls Run, and then
 * reads both the returned outcome and what the harness gathered on the way. The order matters: Run
 * hands pointers to the harness's own parts to the loop, so everything must be set up first. When
 * a script has fewer steps than the loop has calls, its last step is played again, which is how
 * one step can stand for a model that keeps repeating itself. The later tests put a compactor, a
 * worker session or a hook chain around the same harness.
 */
#include "fc/loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fc/budget.hpp"
#include "fc/compactor.hpp"
#include "fc/hooks.hpp"
#include "fc/loop_helpers.hpp"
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
using ::testing::Not;
using testing::ScriptedModel;
using testing::ScriptedTools;
using ::testing::StartsWith;
using testing::StepClock;

// Tools built here differ in name alone; description and parameter schema are the same for each. A
// test that needs more, such as required arguments, changes the returned definition before the
// run.
FCToolDef Def(std::string name) {
  FCToolDef d;
  d.function.name = std::move(name);
  d.function.description = "d";
  d.function.parameters = SortedJson{{"type", "object"}};
  return d;
}

// The order of the names is kept, and tests depend on it: some compare the tool list sent to the
// model element by element, and one edits defs[0] expecting it to be search.
std::vector<FCToolDef> Defs(std::initializer_list<const char*> names) {
  std::vector<FCToolDef> out;
  for (auto n : names) out.push_back(Def(n));
  return out;
}

// Sets the text and nothing else, so error, time-out, calls and finish reason stay at their
// defaults. Steps that need one of those are written out as a ModelStep instead.
ModelStep Answer(std::string content) { return ModelStep{.content = std::move(content)}; }
// The text is what the model says beside its calls. Exits that cut a run short may hand this text
// back as the answer, so tests of those exits pass it and others leave it empty.
ModelStep Calls(std::vector<FCToolCall> calls, std::string content = "") {
  return ModelStep{.content = std::move(content), .calls = std::move(calls)};
}

// One run against scripted parts, native tool calls on.
struct Harness {
  // The model owns the script and the log of sent calls. Run passes its address, so replacing the
  // model is possible up to the moment Run starts.
  ScriptedModel model;
  ScriptedTools tools;
  // Shared with the config, which holds the same recorder, so the events can still be read here
  // once the run is over.
  std::shared_ptr<MemoryRecorder> recorder = std::make_shared<MemoryRecorder>();
  FCLoopConfig config;
  // A call to a name outside this list is refused without running. Tests that use another tool,
  // such as bash, must add its definition here as well as set its behaviour.
  std::vector<FCToolDef> defs = Defs({"search", "read", "spawn_worker"});
  // Placed in the conversation between the system message and the user's "hi". It is empty unless
  // a test fills it, and LastShape counts on that.
  std::vector<FCMessage> history;
  std::vector<std::string> chunks;
  std::vector<std::string> tool_events;  // "<event>:<id>:<name>"
  logging::ScopedPlainCapture plain;
  std::optional<Duration> call_limit;  // the per-attempt model limit; the usual one when unset

  // "s1" is an ordinary session id. The worker budget tests replace it with one starting
  // "worker:", which is what turns the budget reminders on.
  explicit Harness(std::vector<ModelStep> steps) : model(std::move(steps)) {
    config.native_fc = true;
    config.trajectory_recorder = recorder;
    config.session_id = "s1";
    config.tenant_id = "t1";
  }

  // One script serves both ways of calling the model: the model is passed in either the plain or
  // the streaming slot and the other slot is null. A test can thus loop over false and true and
  // expect the same end from both.
  FCLoopOutcome Run(bool streamed = false, const Context& ctx = Context::Background()) {
    FCLoopOnChunk on_chunk = [this](const std::string& type, const std::string& text) {
      chunks.push_back(type + ":" + text);
    };
    // Keeps the event, the id and the name; the last two arguments are dropped. The id is the one
    // the model gave, before it is normalised for the messages.
    FCLoopOnToolEvent on_event = [this](const std::string& ev, const std::string& id, const std::string& name,
                                        const std::string&,
                                        const std::string&) { tool_events.push_back(ev + ":" + id + ":" + name); };
    // The clock is new for each run, so back-off waits take no real time and durations start from
    // the same point. The call limit is read here, so it must be set before Run.
    return RunFCLoopNativeFC(ctx, streamed ? nullptr : &model, streamed ? &model : nullptr, &tools, "sys", history,
                             "hi", defs, config, on_chunk, on_event, FCLoopEnv{.clock = std::make_shared<StepClock>(), .single_call_timeout = call_limit});
  }

  // Gathers the reason of each turn_end event in order. Comparing the list with a single element
  // therefore also proves that the turn was closed exactly once, not twice and not zero times.
  std::vector<std::string> TurnEndReasons() const {
    std::vector<std::string> out;
    for (const auto& e : recorder->Events()) {
      // The payload is tested before it is read because an event may have none. A turn_end without
      // a reason shows up as an empty string instead of being skipped.
      if (e.event_type == "turn" && e.payload && (*e.payload)["action"] == "turn_end")
        out.push_back((*e.payload).value("reason", ""));
    }
    return out;
  }
  // The roles (and, for tool messages, ids) of the last model call's messages after the system and user ones.
  std::vector<std::string> LastShape(size_t call) const {
    // The index counts from 0, so LastShape(1) is what the second model call saw, that is, the
    // conversation after round 1. An index past the calls made throws through at().
    std::vector<std::string> out;
    const auto& msgs = model.sent().at(call).messages;
    // Starting at 2 skips the system and user messages, which holds while history is empty. With
    // history installed, index 2 would fall inside the old conversation.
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
  // A scripted step counts 10 prompt and 5 completion tokens unless it says otherwise, so two
  // calls give 2 x 15 = 30. The last prompt size is not a sum and stays at 10.
  EXPECT_EQ(out.res.total_tokens, 30);
  EXPECT_EQ(out.res.last_prompt_tokens, 10);
  EXPECT_THAT(h.tool_events, ElementsAre("tool_start:c1:search", "tool_end:c1:search"));
  EXPECT_THAT(h.TurnEndReasons(), ElementsAre("completed"));
  // The second call saw the assistant message and its result.
  EXPECT_THAT(h.LastShape(1), ElementsAre("assistant", "tool:c1"));
}

// With a limit of 1 the first round is also the last, so no later call could read a tool's result.
// The requested call is dropped, the text beside it becomes the answer, and the outcome is marked
// as truncated.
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

// The single step is replayed each round. Rounds 1 and 2 run the search; in round 3 the repeat is
// noticed before the tool starts, which gives 3 rounds but 2 runs.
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
  // The digits fit round 1 and the call at position 0. Made-up ids do not hide the repetition,
  // since calls are compared without regard to their ids.
  EXPECT_THAT(out.res.tool_calls[0].id, StartsWith("call_synth_1_0_"));
}

// A placeholder text counts as no answer. The first one is followed by a plain second try, the
// second by a reminder, and the third ends the run with an apology in place of the placeholder.
TEST(FCLoop, PlaceholderAnswersSilentThenReminderThenNoProgress) {
  Harness h({Answer("(正在执行任务...)")});
  auto out = h.Run();
  EXPECT_EQ(h.model.sent().size(), 3u);
  EXPECT_THAT(h.LastShape(1), ElementsAre("assistant"));
  // Two placeholder answers were kept as assistant messages, and the reminder follows them as a
  // user message. The call before had the first answer alone, so nothing was said to the model
  // after the first miss.
  EXPECT_THAT(h.LastShape(2), ElementsAre("assistant", "assistant", "user"));
  EXPECT_EQ(
      h.model.sent()[2].messages.back().content,
      "<system-reminder>\n过去几轮没有明显进展。请检查工具调用是否正确，或尝试不同方法继续。\n</system-reminder>");
  EXPECT_TRUE(out.res.no_progress_degraded);
  EXPECT_TRUE(out.res.truncated);
  EXPECT_THAT(out.res.content, StartsWith("抱歉，本轮没有拿到有效回复：模型连续 3 轮未返回内容。"));
  EXPECT_THAT(out.res.warning, StartsWith("no-progress: LLM produced reasoning-only output for 3 consecutive rounds"));
}

// The answer claims a task was dispatched though no tool was called. The loop objects once and
// asks again; the replayed step makes the same claim, and this time it is taken as the final
// answer, so a stubborn model cannot hold the run in a circle.
TEST(FCLoop, DispatchClaimIsNudgedOnceThenAccepted) {
  std::string claim = "已派发任务，任务号 task-123，请稍候。";
  Harness h({Answer(claim)});
  auto out = h.Run();
  EXPECT_EQ(h.model.sent().size(), 2u);
  EXPECT_THAT(h.model.sent()[1].messages.back().content, HasSubstr("[系统纠偏] 你刚才声称『任务已派发』"));
  EXPECT_EQ(out.res.content, claim);
  EXPECT_EQ(out.res.rounds, 2);
  bool nudge_thought = false;
  // The correction is also kept in the trajectory, as a thought whose finish reason names it. The
  // payload is read without a test here because the event type is checked first.
  for (const auto& e : h.recorder->Events()) {
    if (e.event_type == "thought" && (*e.payload).value("finish_reason", "") == "dispatch_claim_nudge")
      nudge_thought = true;
  }
  EXPECT_TRUE(nudge_thought);
}

class QueueFetcher final : public InstructionFetcher {
 public:
  // One inner list is handed out per fetch. Once the queue is empty a fetch returns nothing, so
  // the loop may ask in later rounds without getting an instruction twice.
  std::vector<std::vector<PendingInstruction>> batches;
  std::vector<PendingInstruction> FetchPending(const Context&) override {
    if (batches.empty()) return {};
    // The batch is copied before the erase, which moves the later batches down over the front; a
    // reference would then show the wrong batch or none.
    auto b = batches.front();
    batches.erase(batches.begin());
    return b;
  }
};

TEST(FCLoop, SteeringInstructionsBecomeRemindersBeforeTheCall) {
  Harness h({Answer("好的")});
  auto fetcher = std::make_shared<QueueFetcher>();
  fetcher->batches = {{{"task-9", "先看 A"}, {"task-9", "再看 B"}}};
  // The fetcher travels in the context, not in the config, so it belongs to this one run.
  auto out = h.Run(false, WithInstructionFetcher(Context::Background(), fetcher));
  const auto& msgs = h.model.sent()[0].messages;
  // System, user and one reminder for each of the two instructions make four. They were fetched
  // before the first model call, so the model sees them at once and in the order they were given.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_THAT(msgs[2].content, HasSubstr("优先遵循：\n先看 A"));
  EXPECT_THAT(msgs[3].content, HasSubstr("优先遵循：\n再看 B"));
  bool redirected = false;
  for (const auto& e : h.recorder->Events()) {
    if (e.event_type == "task_redirected") {
      redirected = true;
      // Both instructions came in one batch, so they share one event with a count of 2.
      EXPECT_EQ(*e.payload, (SortedJson{{"count", 2}, {"task_id", "task-9"}}));
    }
  }
  EXPECT_TRUE(redirected);
}

// Each row meets a different limit on single calls. A refused call does not end the run: it is
// answered by a tool message telling the model what to do, and the model then gives its final
// answer.
TEST(FCLoop, PerCallLimitsAnswerWithToolMessages) {
  struct Case {
    std::string name;
    // Zero does not forbid tools: the second row uses it and still gets six runs.
    int64_t max_tool_calls;
    std::vector<ModelStep> steps;
    // Compared with the recorded calls too, because a call refused by these limits leaves no
    // record. The frequency limit in the next test behaves differently and does leave one.
    size_t want_runs;
    std::string want_refusal;  // a tool message of the last call
  };
  // The seven reads use different arguments, p from 0 to 6. With equal arguments the repeat check
  // would stop the run in round 3, long before the limit of six calls in a row.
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
    // Messages pile up over the run, so the last model call shows a refusal from whichever round
    // it came.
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
  // The read beside each search breaks up the streak; 40 searches in a row would otherwise meet
  // the limit of six consecutive calls. The changing arguments keep the repeat checks quiet for
  // the same reason.
  for (int i = 0; i < 40; ++i) {
    auto n = std::to_string(i);
    steps.push_back(
        Calls({Call("s" + n, "web_search", "{\"q\":" + n + "}"), Call("r" + n, "read", "{\"p\":" + n + "}")}));
  }
  steps.push_back(Answer("done"));
  Harness h(steps);
  h.defs = Defs({"web_search", "read"});
  // The script needs 41 rounds, 40 with tools and one for the answer, so the limit must lie above
  // that.
  h.config.max_rounds = 50;
  auto out = h.Run();
  EXPECT_EQ(out.res.content, "done");
  ASSERT_EQ(out.res.tool_calls.size(), 80u);
  // Each round adds two records, search first. Round 40 starts at index 2 x 39 = 78, so this is
  // the 40th search and 79 is the read beside it.
  const auto& blocked = out.res.tool_calls[78];
  EXPECT_EQ(blocked.error, "tool frequency limit exceeded");
  EXPECT_FALSE(blocked.success);
  EXPECT_EQ(blocked.result, "工具 web_search 已调用 40 次，达到上限 40");
  // Of 80 recorded calls just the 40th search was held back; the read in the same round still ran.
  EXPECT_EQ(h.tools.runs.size(), 79u);
  // The warning of round 20 stands after both of that round's results.
  EXPECT_THAT(h.LastShape(20).back(), "user");
  // Index 20 is the 21st call, the first to see the results of round 20. That round was built with
  // i = 19, hence the id r19 just before the hint.
  const auto& round20 = h.model.sent()[20].messages;
  EXPECT_THAT(round20.back().content, StartsWith("[PROGRESS HINT] ⚠️ 工具 web_search 已调用 20 次"));
  EXPECT_EQ(round20[round20.size() - 2].tool_call_id, "r19");
  // The block's answer and its hint end the last round.
  const auto& last = h.model.sent()[40].messages;
  // The round ends with the refused search, the read's result and the hint, so the refusal is
  // third from the end. The model's copy adds a request to stop calling the tool, which the stored
  // record above does not have.
  EXPECT_EQ(last[last.size() - 3].content,
            "工具 web_search 已调用 40 次，达到上限 40。请基于已有信息给出最终答案，不要再调用此工具。");
  EXPECT_EQ(last.back().content, "[PROGRESS HINT] 工具 web_search 已调用 40 次，达到上限 40");
}

// Tool results have to follow the assistant message that asked for them without a gap. A hint born
// from the first result must therefore wait until the second result is in place. Ids with dots and
// colons are rewritten in the call and in its result alike, or the two would no longer match.
TEST(FCLoop, HintsFollowTheRoundsLastResultAndIdsMatch) {
  Harness h(
      {Calls({Call("functions.search:0", "search", R"({"q":1})"), Call("functions.read:1", "read", R"({"p":1})")}),
       Answer("done")});
  // The progress list in this result is what makes the loop add a system message; a plain
  // "ok:search" result adds none.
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

// By the time the first attempt fails, "partial" has reached the listener and cannot be taken
// back. The retry runs without the chunk callback, so its pieces do not land behind the broken
// ones, and its text arrives through the outcome alone.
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

// A piece is dropped when it is the placeholder even with blanks around it, as in the first piece
// here. Other pieces pass through with their type, reasoning included.
TEST(FCLoop, StreamDropsPlaceholderPieces) {
  ModelStep step{.content = "ok",
                 .pieces = {{"content", " (正在调用工具...) "}, {"content", "ok"}, {"reasoning", "r"}}};
  Harness h({step});
  h.Run(true);
  EXPECT_THAT(h.chunks, ElementsAre("content:ok", "reasoning:r"));
}

TEST(FCLoop, TimeoutsCountOnlyInARow) {
  ModelStep t{.timeout = true};
  {
    // Two time-outs, but with a finished round between them. The success sets the count back, so
    // neither reaches two in a row and the run goes on to its answer.
    Harness h({t, Calls({Call("a", "search", R"({"q":1})")}, "round two"), t, Calls({Call("b", "read", R"({"p":2})")}),
               Answer("end")});
    h.call_limit = Duration(0);
    auto out = h.Run();
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.res.content, "end");
  }
  {
    // The finished round comes first so that there is text to save: when the second time-out in a
    // row ends the run, the answer is what round 1 said.
    Harness h({Calls({Call("a", "search", R"({"q":1})")}, "round one text"), t, t});
    h.call_limit = Duration(0);
    auto out = h.Run();
    // Giving up after time-outs is not reported as an error; the caller tells it by the finish
    // reason and the truncated flag.
    EXPECT_TRUE(out.err.ok());
    EXPECT_EQ(out.res.rounds, 2);  // the time-outs came in rounds 2 and 3
    EXPECT_EQ(out.res.content, "round one text");
    EXPECT_EQ(out.res.finish_reason, "single_call_timeout");
    EXPECT_TRUE(out.res.truncated);
    // The run's limit as a duration (1m15s in service; 0s here).
    EXPECT_EQ(out.res.warning, "single_call_timeout: 单次 LLM 调用连续 2 次超时（>0s/次），已保留已完成轮次的产出");
    EXPECT_THAT(h.TurnEndReasons(), ElementsAre("single_call_timeout"));
  }
  {  // streamed: the first attempt and its retry are the two
    Harness h({t});
    h.call_limit = Duration(0);
    auto out = h.Run(true);
    EXPECT_EQ(out.res.finish_reason, "single_call_timeout");
    // The round in which the run gives up is not counted. Here it is round 1, giving 0; in the
    // case above it was round 3, giving 2.
    EXPECT_EQ(out.res.rounds, 0);
    EXPECT_EQ(h.model.sent().size(), 2u);
  }
}

// Three kinds of failure take three ways out: a rejected key ends with an error naming the round,
// an open circuit ends without an error but with an apology as the answer, and a passing fault is
// retried before it becomes an error.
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
    // The status is fine although no answer was produced, so a caller must look at
    // had_circuit_open to tell this end from a real reply.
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
    // One first try and two retries make three calls, and the callback hears of the two retries,
    // not of the first try.
    EXPECT_EQ(h.model.sent().size(), 3u);
    EXPECT_THAT(events, ElementsAre("llm_retry", "llm_retry"));
  }
}

// The same marker text is returned in both passes. It suspends the run only if the tool is listed
// as asynchronous; from another tool it is an ordinary result and the third call still runs.
TEST(FCLoop, SuspendsOnlyForAsyncTools) {
  std::string marker = BuildAsyncSuspendMarker("task-7", "c2", "spawn_worker");
  for (bool async : {true, false}) {
    Harness h({Calls({Call("c1", "search", R"({"q":1})"), Call("c2", "spawn_worker", R"({"task":"x"})"),
                      Call("c3", "read", R"({"p":1})")},
                     "派发"),
               Answer("done")});
    // The marker carries the id of the call that returns it, c2, and the outcome reports that same
    // id beside the task.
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
      // The saved message keeps the three calls as the model made them, though two have records.
      // The third is left without a result at this point.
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
    // The Calls helper cannot set a finish reason, so the model is replaced by one whose step has
    // it. The finish reason is what triggers the stop; the call beside it is then thrown away, not
    // run.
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
    // Without tools there is no progress to wait for: a blank answer ends the run in its first
    // round, with the placeholder as the text, where the tool loop would have tried again.
    Harness h({Answer("   ")});
    h.defs.clear();
    auto out = h.Run();
    EXPECT_EQ(out.res.content, "(正在调用工具...)");
    EXPECT_EQ(out.res.rounds, 1);
  }
}

// With native calls on, an answer may well show JSON as an example, so a bare object must stay
// text. The tags make the intent plain, and such a call gets an id of its own beginning with
// call_text.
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

// ---- exits, warnings and "turn_end" -------------------------------------------------------

// A compactor that compacts from the second round on: every character weighs
// so much that the small history below is far over its threshold, and the
// summariser always answers.
struct EagerCompaction {
  // Shared so that a test can ask afterwards whether, and how often, a summary was requested.
  std::shared_ptr<ScriptedModel> summarizer =
      std::make_shared<ScriptedModel>(std::vector<ModelStep>{Answer("早先的对话摘要")});
  std::shared_ptr<ContextCompactor> compactor = std::make_shared<ContextCompactor>();
  // At 10000 tokens per character, one character is 1 % of this limit. It is also the figure the
  // context guard measures against in the table below.
  static constexpr int64_t kContextLimit = 1000000;

  EagerCompaction() {
    compactor->tokens_per_char = 10000;
    compactor->reserve_tokens = 1;
    compactor->summary_model = "m";
    compactor->summarizer = summarizer;
    compactor->clock = std::make_shared<StepClock>();
  }
  // Must come before Run and on a harness whose history may grow. The six question and answer
  // pairs give the compactor older messages to fold into a summary.
  void Install(Harness& h) const {
    h.config.compactor = compactor;
    h.config.context_limit = kContextLimit;
    for (int i = 0; i < 6; ++i) {
      h.history.push_back(FCMessage{.role = "user", .content = "早先的问题 " + std::to_string(i)});
      h.history.push_back(FCMessage{.role = "assistant", .content = "早先的回答 " + std::to_string(i)});
    }
  }
};

// The block is reported as an error whose text starts with the sandbox tag, with no result text.
// The arguments are ignored, so tests vary them freely to stay clear of the repeat checks.
ToolExecResult SandboxBlocked(const SortedJson&) {
  return ToolExecResult{.err = Error::New("[沙箱安全拦截] 命令不被允许")};
}

// One row per way out of the loop. Some exits put their own warning before the compaction note and
// some replace the note, and callers see that text, so the table fixes the choice for each.
TEST(FCLoop, EveryExitsWarningKeepsOrDropsTheCompactionNoteAndEndsTheTurn) {
  const std::string p0 = R"({"p":0})";
  // Gives the rows a finished first round, because compaction starts from the second. Rows without
  // it bring an earlier round of their own.
  const ModelStep read_round = Calls({Call("w", "read", p0)}, "先读");
  // In the row without tools a time-out takes the place of the tool round: it uses up round 1, so
  // the answer comes in round 2, after compaction.
  ModelStep timeout{.timeout = true};
  struct Row {
    std::string name;
    std::vector<ModelStep> steps;
    // An empty function means nothing to adjust and is skipped, since calling it would throw.
    std::function<void(Harness&)> tweak;
    bool zero_call_limit = false;
    // In the suspension row this is empty and matches anything, so there the check that the
    // compaction note is gone does the work.
    std::string warning_prefix;
    bool keeps_compaction_note;
    std::string turn_end;
    bool truncated;
  };
  // How equal calls are spread decides which exit is met. One per round for three rounds is a
  // repeat, five and then one is a loop, two and then one is idle. The context guard row reaches
  // 960000 of 1000000 tokens, 96 %, past its 95 % stop. The token budget row counts the last call
  // alone, 210000 + 5, which is 82 % of 256000 but just 21 % of the context limit, so the guard
  // stays out of it.
  const std::vector<Row> rows = {
      {"final answer", {read_round, Answer("read 读完了")}, {}, false, "context compacted:", true, "completed", false},
      {"no tools",
       {timeout, Answer("不用工具")},
       [](Harness& h) { h.defs.clear(); },
       true,
       "context compacted:",
       true,
       "completed",
       false},
      {"max rounds",
       {read_round, Calls({Call("x", "read", R"({"p":1})")}, "还要读")},
       [](Harness& h) { h.config.max_rounds = 2; },
       false,
       "max_rounds: FC 循环达到硬上限 2 轮",
       true,
       "max_rounds",
       true},
      {"context guard",
       {read_round, ModelStep{.content = "太长了", .prompt_tokens = 960000}},
       {},
       false,
       "context guard: token usage exceeded stop threshold, forced termination; context compacted:",
       true,
       "completed",
       true},
      {"no progress",
       {Answer("(正在执行任务...)")},
       {},
       false,
       "no-progress: LLM produced reasoning-only output for 3 consecutive rounds without tool_calls or content; "
       "context compacted:",
       true,
       "completed",
       true},
      {"sandbox meltdown",
       {read_round, Calls({Call("b1", "bash", R"({"c":1})"), Call("b2", "bash", R"({"c":2})"),
                           Call("b3", "bash", R"({"c":3})"), Call("b4", "bash", R"({"c":4})")})},
       [](Harness& h) {
         // Without this definition the four calls would be refused as not offered, and no sandbox
         // block would be counted.
         h.defs.push_back(Def("bash"));
         h.tools.Set("bash", SandboxBlocked);
       },
       false,
       "sandbox block meltdown: LLM repeatedly violated sandbox restrictions; context compacted:",
       true,
       "completed",
       true},
      {"repeat",
       {Calls({Call("a", "read", p0)}), Calls({Call("b", "read", p0)}), Calls({Call("c", "read", p0)})},
       {},
       false,
       "repeat detected: LLM returned identical tool_call for 3 consecutive rounds",
       false,
       "completed",
       true},
      {"loop",
       {Calls({Call("l1", "read", p0), Call("l2", "read", p0), Call("l3", "read", p0), Call("l4", "read", p0),
               Call("l5", "read", p0)}),
        Calls({Call("l6", "read", p0)})},
       {},
       false,
       "loop detected: identical tool_call repeated for consecutive rounds; repeat nudge: strategy-switch reminder "
       "injected before truncation",
       false,
       "completed",
       true},
      {"idle",
       {Calls({Call("i1", "read", p0), Call("i2", "read", p0)}), Calls({Call("i3", "read", p0)})},
       {},
       false,
       "idle detected: identical tool_call executed for 2 consecutive rounds; idle nudge: strategy-switch reminder "
       "injected before truncation",
       false,
       "completed",
       true},
      {"token budget",
       {read_round, ModelStep{.calls = {Call("t", "read", R"({"p":1})")}, .prompt_tokens = 210000}},
       {},
       false,
       "token budget exceeded: 210005 / 256000 (82.0% > 80% threshold), force truncating",
       false,
       "completed",
       true},
      {"time-out",
       {read_round, timeout, timeout},
       {},
       true,
       "single_call_timeout: ",
       false,
       "single_call_timeout",
       true},
      {"safety",
       {read_round, ModelStep{.content = "x", .finish_reason = "content_filter"}},
       {},
       false,
       "[安全终止] ",
       false,
       "safety_blocked",
       false},
      {"suspension",
       {read_round, Calls({Call("s", "spawn_worker", R"({"task":"t"})")})},
       [](Harness& h) {
         // Both parts are needed to suspend: the tool listed as asynchronous and a result that is
         // a marker.
         h.config.async_tool_names["spawn_worker"] = true;
         h.tools.Set("spawn_worker", [](const SortedJson&) {
           return ToolExecResult{.result = BuildAsyncSuspendMarker("task-1", "s", "spawn_worker"), .success = true};
         });
       },
       false,
       "",
       false,
       "empty",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, so the later check on the summariser speaks for this row and not
    // for an earlier one.
    EagerCompaction compaction;
    Harness h(r.steps);
    if (r.zero_call_limit) h.call_limit = Duration(0);
    compaction.Install(h);
    // Runs after Install, so a row has the last word on the config.
    if (r.tweak) r.tweak(h);
    auto out = h.Run();
    // These exits, the forced ones included, return without an error. A failure here leaves the
    // whole test, so the rows after it are not tried.
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    // The compactor did run in every case, so a missing note was dropped.
    EXPECT_FALSE(compaction.summarizer->sent().empty());
    EXPECT_THAT(out.res.warning, StartsWith(r.warning_prefix));
    if (r.keeps_compaction_note) {
      EXPECT_THAT(out.res.warning, HasSubstr("context compacted: "));
    } else {
      EXPECT_THAT(out.res.warning, Not(HasSubstr("context compacted")));
    }
    EXPECT_EQ(out.res.truncated, r.truncated);
    EXPECT_THAT(h.TurnEndReasons(), ElementsAre(r.turn_end));
  }
}

TEST(FCLoop, ExitsOfTheToolRoundsReportTheirState) {
  {  // sandbox meltdown: the fourth call never runs; the summary stands in for the empty text
    Harness h({Calls({Call("b1", "bash", R"({"c":1})"), Call("b2", "bash", R"({"c":2})"),
                      Call("b3", "bash", R"({"c":3})"), Call("b4", "bash", R"({"c":4})")})});
    h.defs.push_back(Def("bash"));
    h.tools.Set("bash", SandboxBlocked);
    auto out = h.Run();
    // The third block in a row ends the run, so the fourth of the four calls is neither run nor
    // recorded.
    EXPECT_EQ(h.tools.runs.size(), 3u);
    EXPECT_EQ(out.res.tool_calls.size(), 3u);
    EXPECT_EQ(out.res.rounds, 1);
    EXPECT_EQ(out.res.content, "已通过 3 次工具调用完成以下操作：bash");
  }
  {  // another tool's success in between starts the streak again
    // Two blocks, one success, two blocks: the streak reaches 2, falls to 0 and reaches 2 again.
    // It never gets to 3, so the five calls run and the model can answer.
    Harness h(
        {Calls({Call("b1", "bash", R"({"c":1})"), Call("b2", "bash", R"({"c":2})"), Call("r", "read", R"({"p":1})"),
                Call("b3", "bash", R"({"c":3})"), Call("b4", "bash", R"({"c":4})")}),
         Answer("bash 被拦截了")});
    h.defs.push_back(Def("bash"));
    h.tools.Set("bash", SandboxBlocked);
    auto out = h.Run();
    EXPECT_EQ(out.res.content, "bash 被拦截了");
    EXPECT_EQ(h.tools.runs.size(), 5u);
  }
  {  // loop: the nudge stands after the round's results, and the loop exit comes one round later
    const std::string p0 = R"({"p":0})";
    Harness h({Calls({Call("l1", "read", p0), Call("l2", "read", p0), Call("l3", "read", p0), Call("l4", "read", p0),
                      Call("l5", "read", p0)}),
               Calls({Call("l6", "read", p0)})});
    auto out = h.Run();
    EXPECT_EQ(out.res.rounds, 2);
    // Five in round 1 and one in round 2. Unlike the repeat exit, which stops before the third
    // run, the loop exit lets the last call run first.
    EXPECT_EQ(h.tools.runs.size(), 6u);
    EXPECT_THAT(h.model.sent()[1].messages.back().content, HasSubstr("检测到你用完全相同的参数重复调用同一工具"));
  }
  {  // idle: one nudge per run, shared with the loop nudge
    const std::string p0 = R"({"p":0})";
    // Two equal calls in one round are enough for the idle nudge, too few for the loop nudge with
    // its different text. The third equal call, one round later, ends the run.
    Harness h({Calls({Call("i1", "read", p0), Call("i2", "read", p0)}), Calls({Call("i3", "read", p0)})});
    auto out = h.Run();
    EXPECT_EQ(out.res.rounds, 2);
    EXPECT_THAT(h.model.sent()[1].messages.back().content, HasSubstr("连续多轮执行完全相同的工具调用且无进展"));
  }
  {  // the context guard warns once at 85 %, then stops at 95 %
    Harness h({ModelStep{.calls = {Call("a", "read", R"({"p":1})")}, .prompt_tokens = 860},
               ModelStep{.calls = {Call("b", "read", R"({"p":2})")}, .prompt_tokens = 900},
               ModelStep{.content = "收尾", .prompt_tokens = 950}});
    // A limit of 1000 lets the scripted prompt sizes read as tenths of a per cent: 860 gives the
    // warning, 900 is above the mark but gives no second one, and 950 meets the stop.
    h.config.context_limit = 1000;
    auto out = h.Run();
    EXPECT_EQ(out.res.rounds, 3);
    EXPECT_EQ(out.res.content, "收尾");
    EXPECT_TRUE(out.res.context_pressure);
    int warnings = 0;
    // The last call holds the whole conversation, so a second warning from round 2 would be
    // counted here.
    for (const auto& m : h.model.sent().back().messages) {
      if (Contains(m.content, "当前上下文使用已达 86%")) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
  }
}

// A conversation too long for the model is compacted and sent again in a new round. This rescue
// happens once; if the model still refuses, or there is no compactor, the run ends with the error.
TEST(FCLoop, OneOverflowCompactionThenTheErrorExit) {
  const Error overflow = Error::New("400: This model's maximum context length is 8192 tokens");
  {
    // (the retry handler tries each call three times)
    Harness h(
        {ModelStep{.err = overflow}, ModelStep{.err = overflow}, ModelStep{.err = overflow}, Answer("压缩后答复")});
    EagerCompaction compaction;
    compaction.Install(h);
    auto out = h.Run();
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.res.content, "压缩后答复");
    EXPECT_EQ(out.res.rounds, 2);
    // Three tries in round 1 fail, the history is compacted, and the fourth call, in round 2,
    // succeeds.
    ASSERT_EQ(h.model.sent().size(), 4u);
    // Fewer messages than in the first call show that the new round really sent the shortened
    // conversation.
    EXPECT_LT(h.model.sent()[3].messages.size(), h.model.sent()[0].messages.size());
    EXPECT_EQ(compaction.summarizer->sent().size(), 1u);
    // The recovery is not one of the compaction notes.
    EXPECT_EQ(out.res.warning, "");
  }
  {  // recovery is tried once per run
    // The replayed step overflows again after the rescue. Round 1 counts as passed and round 2 is
    // the one that fails, so the error names 2 while rounds is 1.
    Harness h({ModelStep{.err = overflow}});
    EagerCompaction compaction;
    compaction.Install(h);
    auto out = h.Run();
    ASSERT_FALSE(out.err.ok());
    EXPECT_THAT(out.err.message(), StartsWith("fc_loop_native: LLM chat failed at round 2: "));
    EXPECT_EQ(out.res.rounds, 1);
  }
  {  // without a compactor the overflow is a model error at once
    Harness h({ModelStep{.err = overflow}});
    auto out = h.Run();
    ASSERT_FALSE(out.err.ok());
    EXPECT_EQ(out.res.rounds, 0);
  }
}

// ---- plain-text mode, worker budget, hooks ---------------------------------------------

TEST(FCLoop, PlainTextModeSendsNoDefinitionsAndReadsBareCalls) {
  // The same kind of bare object that is left as text in native mode is a call here. The second
  // object names a tool that is not offered and is passed over, so the assistant message below has
  // one call.
  Harness h(
      {Answer(R"(我来查：{"name": "search", "arguments": {"q": "x"}} 以及 {"name": "delete_all", "arguments": {}})"),
       Answer("search 查完了")});
  h.config.native_fc = false;  // and no catalogue: the model has no native calls
  auto out = h.Run();
  ASSERT_TRUE(out.err.ok());
  EXPECT_EQ(out.res.content, "search 查完了");
  // Only the offered tool ran, with its arguments.
  ASSERT_EQ(h.tools.runs.size(), 1u);
  EXPECT_EQ(h.tools.runs[0].first, "search");
  EXPECT_EQ(h.tools.runs[0].second, (SortedJson{{"q", "x"}}));
  // The definitions go into the system prompt instead, where the tool's name and the caller's own
  // prompt must both be found.
  for (const auto& sent : h.model.sent()) EXPECT_TRUE(sent.tools.empty());
  const auto& first = h.model.sent()[0].messages;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].role, "system");
  EXPECT_THAT(first[0].content, HasSubstr("【search】"));
  EXPECT_THAT(first[0].content, HasSubstr("\nsys\n"));
  // The round's assistant message carries the text call; its result answers it.
  const auto& second = h.model.sent()[1].messages;
  // The tool result is the last message, so the assistant message that asked for it is the one
  // before.
  const FCMessage& assistant = second[second.size() - 2];
  ASSERT_EQ(assistant.tool_calls.size(), 1u);
  EXPECT_EQ(second.back().tool_call_id, normalizeToolCallID(assistant.tool_calls[0].id));
  // Parsed before comparing, so that spacing in the argument text does not matter.
  EXPECT_EQ(ParseSortedJson(assistant.tool_calls[0].function.arguments).value(), (SortedJson{{"q", "x"}}));
}

TEST(FCLoop, WorkerRunsGetBudgetRemindersAndLoseSearchToolsAtWrapUp) {
  std::vector<ModelStep> steps;
  for (int i = 1; i <= 12; ++i)
    steps.push_back(Calls({Call("c" + std::to_string(i), "read", "{\"p\":" + std::to_string(i) + "}")}));
  Harness h(steps);
  h.defs = Defs({"web_search", "web_fetch", "read"});
  // The "worker:" prefix alone switches the budget handling on, as the second half of the test
  // shows by leaving it out.
  h.config.session_id = "worker:task-1";
  h.config.max_rounds = 12;
  auto out = h.Run();
  EXPECT_EQ(out.res.finish_reason, "max_rounds");
  ASSERT_EQ(h.model.sent().size(), 12u);
  // Takes a call index from 0 and counts messages that contain the text, not how often it occurs
  // within one.
  auto count = [&](size_t call, std::string_view text) {
    int n = 0;
    for (const auto& m : h.model.sent()[call].messages) n += Contains(m.content, text) ? 1 : 0;
    return n;
  };
  // Budget reminders first come at rounds 6, 9, 10, 11 and 12; the wrap-up once, at round 9.
  const std::vector<int> reminders = {0, 0, 0, 0, 0, 1, 1, 1, 2, 3, 4, 5};
  // Rounds count from 1 and calls from 0, hence the minus one. Reminders stay in the conversation,
  // so the expected numbers add up: 1 from round 6, still 1 in round 8, 2 in round 9 and 5 in
  // round 12.
  for (size_t round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(count(round - 1, "预算提示："), reminders[round - 1]);
    EXPECT_EQ(count(round - 1, "检索类工具已暂时停用"), round >= 9 ? 1 : 0);
    const auto& tools = h.model.sent()[round - 1].tools;
    // The search tools vanish from the offered list while read remains, so a worker can still
    // finish its work but not open new searches.
    if (round >= 9) {
      EXPECT_THAT(tools, ElementsAre("read"));
    } else {
      EXPECT_THAT(tools, ElementsAre("web_search", "web_fetch", "read"));
    }
  }
  EXPECT_THAT(h.model.sent()[11].messages.back().content, HasSubstr("预算提示：这是最后一轮。"));

  // Other sessions get none of it.
  Harness plain(steps);
  // Same steps, tools and round limit; the session id is the one difference, so it must be the
  // cause of whatever differs.
  plain.defs = h.defs;
  plain.config.max_rounds = 12;
  plain.Run();
  for (const auto& sent : plain.model.sent()) EXPECT_EQ(sent.tools.size(), 3u);
  for (const auto& m : plain.model.sent().back().messages) EXPECT_FALSE(Contains(m.content, "预算提示"));
}

// In plain-text mode no definitions are sent, so shortening the list would not stop the model from
// writing the call. It has to be refused when it is read from the text.
TEST(FCLoop, TheWrapUpWithdrawsTheSearchToolsFromPlainTextCallsToo) {
  std::vector<ModelStep> steps;
  for (int i = 1; i <= 4; ++i) {
    // Doubled braces come out as single ones, so the first step is {"name": "web_search",
    // "arguments": {"q": "1"}}. The changing q keeps the rounds from looking like a repeat.
    steps.push_back(Answer(fmt::format(R"({{"name": "web_search", "arguments": {{"q": "{}"}}}})", i)));
  }
  Harness h(steps);
  h.config.native_fc = false;
  h.defs = Defs({"web_search", "read"});
  h.config.session_id = "worker:task-1";
  h.config.max_rounds = 4;  // the wrap-up starts at round 2
  h.Run();
  ASSERT_EQ(h.model.sent().size(), 4u);
  // Round 1 ran its search; the wrap-up's rounds were refused it.
  EXPECT_EQ(h.tools.runs.size(), 1u);
  int refused = 0;
  for (const auto& m : h.model.sent()[3].messages) {
    refused += m.role == "tool" && m.content == fmt::format(kUnofferedToolFormat, "web_search") ? 1 : 0;
  }
  // Rounds 2 and 3 were refused and the fourth call sees both answers. Its own search falls in the
  // last round and gets no answer at all.
  EXPECT_EQ(refused, 2);
}

// Blocks one tool before it runs.
class DenyHook final : public FCHook {
 public:
  std::string Name() const override { return "deny"; }
  std::string PostExec(const Context&, const std::string&, const std::string&, bool) override { return ""; }
  // A text that is not empty blocks the call and becomes the answer to it; an empty one lets the
  // call go ahead.
  std::string PreExec(const Context&, const std::string& tool_name, const SortedJson&) override {
    return tool_name == "read" ? "read 已被策略禁止" : "";
  }
  void Reset() override {}
};

TEST(FCLoop, HookChainBlocksACallAndKeepsSandboxFailuresFromEndingTheRun) {
  Harness h({Calls({Call("r", "read", R"({"p":1})"), Call("b1", "bash", R"({"c":1})"), Call("b2", "bash", R"({"c":2})"),
                    Call("b3", "bash", R"({"c":3})")}),
             Answer("read 与 bash 都没成功")});
  h.defs.push_back(Def("bash"));
  h.tools.Set("bash", SandboxBlocked);
  // With a chain in place three sandbox failures in a row do not end the run, as they do without
  // one. The model gets its second call and can explain the failure itself.
  h.config.hook_chain = NewFCHookChain({std::make_shared<DenyHook>()});
  std::vector<std::string> outputs;
  h.config.on_tool_result = [&](const std::string& name, const std::string& output, bool, const std::string& error) {
    outputs.push_back(name + "|" + output + "|" + error);
  };
  auto out = h.Run();
  ASSERT_TRUE(out.err.ok());
  EXPECT_EQ(out.res.content, "read 与 bash 都没成功");
  ASSERT_EQ(out.res.tool_calls.size(), 4u);
  const ToolCallRec& blocked = out.res.tool_calls[0];
  EXPECT_EQ(blocked.error, "blocked by hook");
  EXPECT_FALSE(blocked.success);
  // The callback hears of the blocked call as well as the three that ran, so a listener sees one
  // report per requested call.
  ASSERT_EQ(outputs.size(), 4u);
  // The hook's own text comes first, followed by the request to answer without this tool. The
  // callback receives it before the result is rewritten for the model.
  EXPECT_EQ(outputs[0], "read|read 已被策略禁止。请基于已有信息给出最终答案，不要再调用此工具。|blocked by hook");
  // The round's repair then rewrites the failed result for the model.
  EXPECT_THAT(blocked.result, HasSubstr("blocked by hook"));
  EXPECT_EQ(blocked.id, "r");
  // The blocked tool never ran; the three sandbox failures did and the run went on.
  EXPECT_EQ(h.tools.runs.size(), 3u);
  for (const auto& [name, args] : h.tools.runs) EXPECT_EQ(name, "bash");
  auto shape = h.LastShape(1);
  // Guards the slice below, which would run past the end of a shorter list. Comparing the first
  // five leaves room for hints after the results.
  ASSERT_GE(shape.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(shape.begin(), shape.begin() + 5),
              ElementsAre("assistant", "tool:r", "tool:b1", "tool:b2", "tool:b3"));
  // With a chain the record's error stays empty unless it blocked.
  EXPECT_EQ(out.res.tool_calls[1].error, "");
}

// The cancelled context must stop three things that would otherwise follow: the retry of a tool
// error that looks temporary, the next model call, and the retries of that call.
TEST(FCLoop, ATurnCancelledDuringAToolEndsWithoutRetriesOrFurtherModelCalls) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Harness h({Calls({Call("c1", "search", R"({"q":"x"})")}), Answer("不该出现")});
    // The tool fails in a retryable way while the user cancels the turn.
    h.tools.Set("search", [cancel = cancel](const SortedJson&) {
      // Cancels before returning, so the loop learns of the error and of the cancelled turn at the
      // same moment.
      cancel();
      return ToolExecResult{.result = "", .err = Error::New("dial tcp: connection refused")};
    });
    std::vector<std::string> events;
    h.config.sse_callback = [&](const std::string& type, const SortedJson&) -> Status {
      events.push_back(type);
      return {};
    };
    auto out = h.Run(streamed, ctx);
    EXPECT_FALSE(out.err.ok());
    // The error names round 2 although the model was called just once: the round was begun but
    // ended before its call was sent.
    EXPECT_THAT(out.err.message(), HasSubstr("LLM chat failed at round 2"));
    EXPECT_EQ(h.tools.runs.size(), 1u);
    EXPECT_EQ(h.model.sent().size(), 1u);
    EXPECT_THAT(events, Not(::testing::Contains("llm_retry")));
    // No wait was slept on the run's clock between the cancel and the end.
    EXPECT_EQ(out.res.duration_ms, 0);
  }
}

TEST(FCLoop, TheRunsChainKeepsItsOrderAndTheModelSeesWhyACallWasBlocked) {
  // Two identical calls missing a required argument: the schema hook comes
  // first in a run's chain, so both get its correction, not the idle guard's block.
  Harness h({Calls({Call("c1", "search", R"({"q":"x"})"), Call("c2", "search", R"({"q":"x"})")}), Answer("好")});
  // Both calls pass q where query is required. This has to be set before the next line, which
  // builds the chain from the definitions.
  h.defs[0].function.output_schema = llm::chat::OutputSchema{.required = {"query"}};
  h.config.hook_chain = NewRunFCHookChain(std::make_shared<testing::RequiredKeysValidator>(), h.defs);
  auto out = h.Run();
  ASSERT_TRUE(out.err.ok());
  EXPECT_TRUE(h.tools.runs.empty());
  ASSERT_EQ(out.res.tool_calls.size(), 2u);
  // The model is told the generic failure and, after it, the hook's own text.
  const std::string told = fmt::format(kFixFailedResultFormat, "blocked by hook", "search") + "\nfix: query|" +
                           std::string(kFinalAnswerSuffix);
  // The stored record and the tool message must carry the same text. It has the generic failure
  // line, the validator's correction and the closing request, in that order.
  for (const auto& rec : out.res.tool_calls) EXPECT_EQ(rec.result, told);
  std::vector<std::string> tool_texts;
  for (const auto& m : h.model.sent().at(1).messages) {
    if (m.role == "tool") tool_texts.push_back(m.content);
  }
  EXPECT_THAT(tool_texts, ElementsAre(told, told));
}

TEST(FCLoop, AFailedToolsOwnTextFollowsTheGenericLine) {
  Harness h({Calls({Call("c1", "read", R"({"p":1})")}), Answer("好")});
  h.tools.Set("read", [](const SortedJson&) {
    // Failure is told by the flag alone, with no error set, so the result text has to serve as the
    // reason.
    return ToolExecResult{.result = "permission denied: /etc/shadow", .success = false};
  });
  auto out = h.Run();
  ASSERT_TRUE(out.err.ok());
  ASSERT_EQ(out.res.tool_calls.size(), 1u);
  // The failure classifier's type and action line reach the model after the generic line.
  const std::string failure = "permission denied: /etc/shadow";
  // The expected text is built with the loop's own helpers: the generic line, then the classified
  // failure with 0 retries. Rewording either helper does not break the test, but changing their
  // order does.
  EXPECT_EQ(out.res.tool_calls[0].result, fmt::format(kFixFailedResultFormat, failure, "read") + "\n" +
                                              FormatToolErrorWithRetries("read", failure, 0, {}));
  EXPECT_EQ(h.model.sent().at(1).messages.back().content, out.res.tool_calls[0].result);
}

}  // namespace
}  // namespace tovarin::fc
