/*
 * Checks the budget stages and their reminder texts, the time limit of one model attempt, the
 * async-suspend marker, the stream processor chain and the map view of a payload record. The
 * budget cases pass the current time in as an argument, and the time-out cases use a limit of
 * zero, so no case has to sleep. FailWithContext plays the model call there and reports an error
 * once its context has ended. Several expectations compare whole messages, so a change of wording
 * in the code under test has to be repeated here.
 */
#include "fc/budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fc/stream_processors.hpp"
#include "fc/suspend_marker.hpp"

namespace tovarin::fc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed start keeps elapsed and remaining times exact, whatever the machine's clock says.
const Time kStart = Time::FromUnix(1700000000);

TEST(BudgetTest, RoundsOnlyTables) {
  struct Row {
    int64_t round;
    int stage;
    bool wrap_up;
  };
  FCLoopConfig cfg;
  cfg.max_rounds = 12;
  // With 12 rounds, round 6 is half and round 9 three quarters. Round 10 leaves 2 rounds, which
  // already counts as the final stage, although 10/12 has passed no further fraction. Wrap-up
  // begins with the three-quarter stage.
  const std::vector<Row> twelve = {{1, 0, false}, {5, 0, false}, {6, 1, false}, {8, 1, false},
                                   {9, 2, true},  {10, 3, true}, {11, 3, true}, {12, 3, true}};
  for (const auto& r : twelve) {
    auto st = computeFCBudgetState(&cfg, r.round, kStart, Time(), false, kStart);
    EXPECT_EQ(st.stage, r.stage) << "round " << r.round;
    EXPECT_EQ(st.wrap_up, r.wrap_up) << "round " << r.round;
    // The current round counts as used, so round 12 of 12 leaves 0.
    EXPECT_EQ(st.rounds_left, 12 - r.round);
    EXPECT_TRUE(st.has_rounds);
    EXPECT_FALSE(st.has_time);
  }
  // One reminder for each stage above normal follows, then the separate text for the last round.
  auto six = computeFCBudgetState(&cfg, 6, kStart, Time(), false, kStart);
  EXPECT_EQ(six.reminderText(), "预算提示：剩余约 6 轮。建议尽快转入整理输出。");
  auto nine = computeFCBudgetState(&cfg, 9, kStart, Time(), false, kStart);
  EXPECT_EQ(nine.reminderText(), "预算提示：剩余约 3 轮。建议停止发起新的检索，开始整理并输出结果。");
  auto ten = computeFCBudgetState(&cfg, 10, kStart, Time(), false, kStart);
  EXPECT_EQ(ten.reminderText(),
            "预算提示：剩余约 2 轮。建议下一轮直接基于已有信息给出最终答案，不再发起新的工具调用。");
  // Rounds 10 and 12 share the final stage; the text differs because no rounds are left here.
  auto last = computeFCBudgetState(&cfg, 12, kStart, Time(), false, kStart);
  EXPECT_EQ(last.reminderText(),
            "预算提示：这是最后一轮。请立即基于已有信息输出最终答案，不要调用任何工具——本轮结束后未输出的内容会丢失。");

  cfg.max_rounds = 4;
  // In a short run the rule of 2 rounds left overtakes the fractions: round 2 of 4 is only half
  // way, yet it goes straight from stage 0 to stage 3. Round 1 has 3 rounds left and stays normal,
  // so 3 rounds left do not start wrap-up by themselves.
  const std::vector<Row> four = {{1, 0, false}, {2, 3, true}, {3, 3, true}, {4, 3, true}};
  for (const auto& r : four) {
    auto st = computeFCBudgetState(&cfg, r.round, kStart, Time(), false, kStart);
    EXPECT_EQ(st.stage, r.stage) << "round " << r.round;
    EXPECT_EQ(st.wrap_up, r.wrap_up) << "round " << r.round;
  }

  // No config (or no rounds) and no deadline: nothing known.
  auto none = computeFCBudgetState(nullptr, 3, kStart, Time(), false, kStart);
  EXPECT_EQ(none.stage, 0);
  EXPECT_FALSE(none.wrap_up);
  EXPECT_EQ(none.budgetDesc(), "预算有限");
}

TEST(BudgetTest, DeadlineRaisesTheStage) {
  FCLoopConfig cfg;
  cfg.max_rounds = 12;
  // 50 s in all: the last minute from the first round.
  auto st = computeFCBudgetState(&cfg, 1, kStart, kStart.Add(seconds(50)), true, kStart);
  EXPECT_EQ(st.stage, 3);
  EXPECT_TRUE(st.has_time);
  EXPECT_FALSE(st.wrap_up);  // rounds alone decide it
  EXPECT_EQ(st.budgetDesc(), "剩余约 11 轮 / 50秒");

  struct Row {
    int64_t elapsed_s;
    int stage;
  };
  // Ten minutes in all, time only.
  const Time deadline = kStart.Add(seconds(600));
  // Both sides of each boundary: 300 of 600 s is half, 450 s is three quarters, and 540 s leaves
  // exactly one minute, which is final. At 700 s the deadline has passed and the stage stays
  // final.
  for (const Row& r : std::vector<Row>{{0, 0}, {299, 0}, {300, 1}, {449, 1}, {450, 2}, {540, 3}, {700, 3}}) {
    auto t = computeFCBudgetState(nullptr, 1, kStart, deadline, true, kStart.Add(seconds(r.elapsed_s)));
    EXPECT_EQ(t.stage, r.stage) << r.elapsed_s;
  }
  // 600 - 475 leaves 125 s, shown as 2 minutes and 5 seconds; without a config the text has no
  // rounds part.
  auto t = computeFCBudgetState(nullptr, 1, kStart, deadline, true, kStart.Add(seconds(475)));
  EXPECT_EQ(t.budgetDesc(), "剩余约 2分5秒");

  // Half the time gone never lowers what the rounds say.
  auto late = computeFCBudgetState(&cfg, 9, kStart, deadline, true, kStart.Add(seconds(300)));
  EXPECT_EQ(late.stage, 2);

  // A deadline not after the start counts as none.
  auto bad = computeFCBudgetState(nullptr, 1, kStart, kStart, true, kStart);
  EXPECT_FALSE(bad.has_time);
  EXPECT_EQ(bad.stage, 0);
}

TEST(BudgetTest, DurationTexts) {
  struct Row {
    Duration d;
    std::string text;
  };
  // Part seconds are cut off, not rounded, so 59.9 s stays below the minute form. There is no hour
  // unit: 3725 s is 62 minutes and 5 seconds.
  for (const auto& r : std::vector<Row>{{milliseconds(59900), "59秒"},
                                        {seconds(60), "1分0秒"},
                                        {seconds(-5), "0秒"},
                                        {seconds(125), "2分5秒"},
                                        {seconds(3725), "62分5秒"}}) {
    EXPECT_EQ(fcDurationCN(r.d), r.text);
  }
}

// ---- per-call time-out --------------------------------------------------------------

FCCallOutput FailWithContext(const Context& ctx) {
  // Sets a finish reason even on failure, so that the callers can tell whether a wrapper keeps or
  // clears it. The error wraps the context's own, which leaves the deadline recognisable through
  // IsError.
  FCCallOutput out;
  out.finish_reason = "length";
  if (!ctx.Err().ok()) out.err = Wrap(ctx.Err(), "Post \"http://model/v1\"");
  return out;
}

TEST(SingleCallTimeoutTest, OwnDeadlineIsMarkedCountedAndKeepsTheCause) {
  EXPECT_EQ(fcSingleCallTimeout(), seconds(75));
  int timeouts = 0;
  Error cause;
  {
    // A zero limit means the child context has ended before the call starts.
    const Duration expired = Duration::zero();
    FCCallOutput out = withSingleCallTimeout(
        Context(), &timeouts,
        [&](const Context& c) {
          auto o = FailWithContext(c);
          // Kept to prove below that the marked error still wraps this very error and doesn't
          // merely copy its text.
          cause = o.err;
          return o;
        },
        expired);
    EXPECT_EQ(timeouts, 1);
    // One error must answer to three identities: the per-call mark, the deadline and the call's
    // own error.
    EXPECT_TRUE(IsError(out.err, errFCSingleCallTimeout()));
    EXPECT_TRUE(IsError(out.err, ErrDeadlineExceeded()));
    EXPECT_TRUE(IsError(out.err, cause));
    EXPECT_EQ(out.err.message(),
              "单次 LLM 调用超时（>0s，第 1 次超时）: fc single call timeout: Post \"http://model/v1\": context "
              "deadline exceeded");
    EXPECT_EQ(out.finish_reason, "length");

    // The same counter goes through both variants, so a streamed time-out continues the count at
    // 2. The finish reason set by the call is cleared here.
    out = withSingleCallTimeoutStream(Context(), &timeouts, FailWithContext, expired);
    EXPECT_EQ(timeouts, 2);
    EXPECT_THAT(out.err.message(), ::testing::HasSubstr("第 2 次超时"));
    EXPECT_EQ(out.finish_reason, "");

    // Without a counter the number is 0.
    out = withSingleCallTimeout(Context(), nullptr, FailWithContext, expired);
    EXPECT_THAT(out.err.message(), ::testing::StartsWith("单次 LLM 调用超时（>0s，第 0 次超时）"));
  }
}

TEST(SingleCallTimeoutTest, TheRunsOwnEndAndOtherOutcomesPassUnchanged) {
  const Duration expired = Duration::zero();
  int timeouts = 0;
  // The run's context cancelled, or past its own deadline: not counted.
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  // The child's limit is zero here too, so only the state of the parent context can keep this
  // failure from being marked.
  FCCallOutput out = withSingleCallTimeout(cancelled, &timeouts, FailWithContext, expired);
  EXPECT_FALSE(IsError(out.err, errFCSingleCallTimeout()));
  auto [past, release] = WithTimeout(Context(), Duration::zero());
  CancelGuard g(release);
  out = withSingleCallTimeout(past, &timeouts, FailWithContext, expired);
  // Still a deadline error, but the run's own; the loop needs the missing mark to tell the two
  // apart.
  EXPECT_TRUE(IsError(out.err, ErrDeadlineExceeded()));
  EXPECT_FALSE(IsError(out.err, errFCSingleCallTimeout()));
  // A deadline told in another form is an ordinary error.
  out = withSingleCallTimeout(
      Context(), &timeouts,
      [](const Context&) {
        FCCallOutput o;
        // The child's deadline has passed and the parent is live, yet the error doesn't wrap the
        // deadline error. Matching text is not enough.
        o.err = Error::New("context deadline exceeded (as text only)");
        return o;
      },
      expired);
  EXPECT_EQ(out.err.message(), "context deadline exceeded (as text only)");
  // Covers all three calls above, which share the counter.
  EXPECT_EQ(timeouts, 0);

  // A success leaves the counter alone; the call sees a live context with
  // a deadline 75 s ahead (the usual limit).
  timeouts = 1;
  out = withSingleCallTimeout(Context(), &timeouts, [](const Context& c) {
    FCCallOutput o;
    EXPECT_FALSE(c.Done());
    EXPECT_TRUE(c.Deadline().has_value());
    o.content = "fine";
    return o;
  });
  EXPECT_TRUE(out.err.ok());
  EXPECT_EQ(out.content, "fine");
  EXPECT_EQ(timeouts, 1);
}

// ---- async-suspend marker -----------------------------------------------------------

TEST(AsyncSuspendMarkerTest, BuildAndParse) {
  const std::string marker = BuildAsyncSuspendMarker("t-1", "call_9", "spawn_worker");
  EXPECT_EQ(marker,
            "__ASYNC_SUSPEND__:{\"task_id\":\"t-1\",\"tool_call_id\":\"call_9\",\"tool_name\":\"spawn_worker\","
            "\"dispatched\":true}");
  auto parsed = ParseAsyncSuspendMarker(marker);
  EXPECT_TRUE(parsed.is_marker);
  EXPECT_EQ(parsed.result, (AsyncSuspendResult{"t-1", "call_9", "spawn_worker", true}));

  struct Row {
    std::string text;
    bool is_marker;
    AsyncSuspendResult result;
  };
  // The prefix at the very start of the text decides is_marker, whatever follows it. A payload
  // that doesn't decode to an object gives empty names with dispatched true, while a decoded
  // object without that key gives false. Unknown keys are ignored, and the run of 3000 open braces
  // checks that deep nesting ends as an ordinary decoding failure.
  const std::vector<Row> rows = {
      {"__ASYNC_SUSPEND_", false, {}},                            // 17 bytes
      {"__ASYNC_SUSPEND__:", true, {"", "", "", true}},           // the prefix alone
      {"__ASYNC_SUSPEND__:{not json", true, {"", "", "", true}},  // still suspends
      {"__ASYNC_SUSPEND__:{\"task_id\":\"a\",\"extra\":1}", true, {"a", "", "", false}},
      {"result: __ASYNC_SUSPEND__:{}", false, {}},
      // What follows a NUL byte is not silently dropped: the text does not decode.
      {std::string("__ASYNC_SUSPEND__:{\"task_id\":\"a\"}") + '\0' + "{\"task_id\":\"b\"}", true, {"", "", "", true}},
      {"__ASYNC_SUSPEND__:[\"a\"]", true, {"", "", "", true}},
      {"__ASYNC_SUSPEND__:" + std::string(3000, '{'), true, {"", "", "", true}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    auto p = ParseAsyncSuspendMarker(r.text);
    EXPECT_EQ(p.is_marker, r.is_marker) << r.text;
    EXPECT_EQ(p.result, r.result) << r.text;
  }
}

// ---- stream processors --------------------------------------------------------------

TEST(StreamProcessorsTest, EmptyGuardDropsBlankPiecesOfEveryType) {
  std::vector<std::pair<std::string, std::string>> seen;
  FCLoopOnChunk sink = [&](const std::string& t, const std::string& c) { seen.emplace_back(t, c); };
  FCLoopOnChunk guarded = ApplyStreamProcessors(sink, {EmptyGuardProcessor});
  guarded("content", "\n\n");
  guarded("reasoning", " \t");
  guarded("content", "\u3000");  // ideographic space
  guarded("content", "");
  guarded("content", "a\n");
  guarded("reasoning", " b ");
  // Pieces with any visible character arrive untouched: the guard drops blank pieces whole but
  // trims nothing, since the spaces and line breaks belong to the streamed text.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"content", "a\n"}, {"reasoning", " b "}}));
}

TEST(StreamProcessorsTest, FirstProcessorIsOutermost) {
  std::vector<std::string> order;
  // Builds a processor that logs what it receives and then passes it on with its own name
  // appended, which makes both the order and the data flow visible.
  auto tag = [&order](std::string name) -> StreamProcessor {
    return [&order, name](FCLoopOnChunk next) -> FCLoopOnChunk {
      return [&order, name, next](const std::string& t, const std::string& c) {
        order.push_back(name + ":" + c);
        next(t, c + name);
      };
    };
  };
  std::string got;
  FCLoopOnChunk sink = [&](const std::string&, const std::string& c) { got = c; };
  // The null processor in the middle is skipped. A receives "x" and hands "xA" to B, which hands
  // "xAB" to the sink.
  FCLoopOnChunk chain = ApplyStreamProcessors(sink, {tag("A"), nullptr, tag("B")});
  chain("content", "x");
  EXPECT_EQ(order, (std::vector<std::string>{"A:x", "B:xA"}));
  EXPECT_EQ(got, "xAB");

  // An absent callback or an empty list leaves the callback as it is.
  EXPECT_FALSE(ApplyStreamProcessors(nullptr, {tag("A")}));
  FCLoopOnChunk same = ApplyStreamProcessors(sink, {});
  same("content", "y");
  EXPECT_EQ(got, "y");
  // The log hasn't grown, so the last call went to the sink without passing a processor.
  EXPECT_TRUE(order.size() == 2);
}

TEST(MarshalPayloadTest, MapViewOfARecord) {
  // The empty text and the zero are there to be left out of the map; the 7 must survive.
  TrajectoryPayloadThought thought{"thinking", "", 0, 7};
  auto m = MarshalPayload(&thought);
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->contains("prompt_tokens"));
  EXPECT_FALSE(m->contains("finish_reason"));
  EXPECT_EQ((*m)["completion_tokens"], 7);
  EXPECT_EQ((*m)["content"], "thinking");
  // A null pointer and a type that is no record both give an empty optional instead of an empty
  // map.
  EXPECT_FALSE(MarshalPayload<TrajectoryPayloadThought>(nullptr).has_value());
  std::string not_a_record = "x";
  EXPECT_FALSE(MarshalPayload(&not_a_record).has_value());
}

}  // namespace
}  // namespace tovarin::fc
