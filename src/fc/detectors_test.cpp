// The loop detectors and fixers: call signatures, repeat, idle, convergence
// and dangling detection, tool frequency limits, loops across rounds, plan
// reminders, sandbox streaks, and the repair of results and histories.
#include "fc/detectors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovarin::fc {
namespace {

SortedJson J(std::string_view text) { return SortedJson::parse(text); }

// The path stays outside the checksum: a write of "x" gives 754150022 with path "p" and with no
// path at all, where the path prints as <nil>. Adding mode or encoding leaves the number alone,
// adding an action changes it.
TEST(ToolCallSignatureTest, RulesByToolName) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;
  };
  // Offsets are cut toward zero before and after dividing by 200: 450.9 gives block 2, and -250
  // gives block -1, where rounding down would give -2. 9223372036854775808 is one past the int64_t
  // range and so falls back to block 0, while 9.2e18 still fits and gives 46000000000000000.
  const std::vector<Case> cases = {
      // Reads: blocks of 200 lines; an offset that is no usable number is 0.
      {"read_file", R"({"path":"a.md","offset":0})", "read_file:a.md:block0"},
      {"read_file", R"({"path":"a.md","offset":199})", "read_file:a.md:block0"},
      {"read_file", R"({"path":"a.md","offset":200})", "read_file:a.md:block1"},
      {"read_file", R"({"path":"a.md","offset":450.9})", "read_file:a.md:block2"},
      {"read_file", R"({"path":"a.md","offset":-250})", "read_file:a.md:block-1"},
      {"read_file", R"({"path":"a.md","offset":"400"})", "read_file:a.md:block0"},
      {"read_file", R"({"path":"a.md","offset":1e300})", "read_file:a.md:block0"},
      {"read_file", R"({"path":"a.md","offset":-1e300})", "read_file:a.md:block0"},
      {"read_file", R"({"path":"a.md","offset":9223372036854775808})", "read_file:a.md:block0"},
      {"file_reader", R"({"path":"b","offset":9.2e18})", "file_reader:b:block46000000000000000"},
      {"tovarin__file_reader", R"({})", "tovarin__file_reader:<nil>:block0"},
      // Writes: path and the checksum of action, old, new and content only.
      {"write_file", R"({"path":"p","content":"x"})", "write_file:p:754150022"},
      {"write_file", R"({"path":"p","content":"x","mode":"w","encoding":"utf8"})", "write_file:p:754150022"},
      {"write_file", R"({"path":"p","content":"x","action":"edit"})", "write_file:p:880942834"},
      {"edit_file", R"({"path":"p","action":"replace","old_text":"a","new_text":"b"})", "edit_file:p:1759999264"},
      {"tovarin__file_write", R"({"content":"x"})", "tovarin__file_write:<nil>:754150022"},
      // Commands: the first of command, code, script.
      {"bash_exec", R"({"command":"ls -la","timeout":5})", "bash_exec:333249397"},
      {"python_exec", R"j({"code":"print(1)"})j", "python_exec:3985680136"},
      {"python_exec", R"j({"script":"ls -la","code":"print(1)"})j", "python_exec:3985680136"},
      {"bash_exec", R"({})", "bash_exec:0"},
      // Others: the identifying arguments, else every argument, else "{}".
      {"web_search", R"({"query":"a b","limit":5})", "web_search:query=a b"},
      {"x", R"({"url":"u","path":"p","extra":1})", "x:path=p&url=u"},
      {"x", R"({"query":1000000})", "x:query=1e+06"},
      {"x", R"({"name":null})", "x:name=<nil>"},
      {"x", R"({"b":1,"a":[1,"y",true]})", "x:{a:[1 y true],b:1}"},
      {"x", R"({"opts":{"z":false,"a":1.5}})", "x:{opts:map[a:1.5 z:false]}"},
      {"x", R"({})", "x:{}"},
      {"x", R"(null)", "x:{}"},
  };
  // Many rows share a tool name, so the arguments are printed too; the name alone would not tell
  // which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(toolCallSignature(c.name, J(c.args)), c.want) << c.name << " " << c.args;
  }
}

TEST(RepeatIdleConvergenceTest, ReportAfterTheirThresholdsInARow) {
  repeatDetector repeat;
  idleDetector idle;
  struct Step {
    std::string sig;
    bool repeating;
    bool idle;
  };
  // The third "a" fills the window of three, the second is enough for idle. After "b" both start
  // over: at step 6 the window holds b, a, a, so idle is true and repeating is still false until
  // step 7 pushes "b" out.
  const std::vector<Step> steps = {{"a", false, false}, {"a", false, true},  {"a", true, true},  {"a", true, true},
                                   {"b", false, false}, {"a", false, false}, {"a", false, true}, {"a", true, true}};
  for (size_t i = 0; i < steps.size(); ++i) {
    repeat.record(steps[i].sig);
    idle.record(steps[i].sig);
    EXPECT_EQ(repeat.isRepeating(), steps[i].repeating) << "step " << i;
    EXPECT_EQ(idle.isIdle(), steps[i].idle) << "step " << i;
  }
  // After the reset one record leaves the idle count at 1, below the threshold of 2. The repeat
  // detector gets no record at all, so this also checks that an empty window does not count as
  // three equal entries.
  repeat.reset();
  idle.reset();
  idle.record("a");
  EXPECT_FALSE(idle.isIdle());
  EXPECT_FALSE(repeat.isRepeating());

  // Exactly convergenceFingerprintLen bytes, so a digit appended to it changes the length but lies
  // outside the part that is compared.
  const std::string head(100, 'x');
  outputConvergenceDetector conv;
  conv.record({head + "1"});
  conv.record({head + "2"});
  EXPECT_FALSE(conv.isConverged());
  conv.record({head + "3"});  // same length, same first 100 bytes
  EXPECT_TRUE(conv.isConverged());
  // 102 bytes instead of 101: the first 100 are the same, but the length in front of them differs
  // and breaks the run.
  conv.record({head + "33"});
  EXPECT_FALSE(conv.isConverged());
  // An empty output still leaves "0:|", so a round with one more empty output has a different
  // fingerprint.
  EXPECT_EQ(outputConvergenceDetector::fingerprintToolOutputs({"ab", ""}), "2:ab|0:|");
}

TEST(DanglingToolDetectorTest, NamesToolsNoLaterTextMentions) {
  danglingToolDetector d;
  EXPECT_EQ(d.danglingWarning(), "");
  // The newest round has no later text, so its tools dangle until another round is recorded.
  d.recordRound({"web_search"}, "searching");
  EXPECT_EQ(d.danglingWarning(),
            std::string(kDanglingWarningPrefix) + "web_search" + std::string(kDanglingWarningSuffix));

  d.reset();
  // web_search is called twice in this round and the next text clears both calls. read_file is
  // mentioned nowhere and bash_exec has no text after it, so those two remain, in call order.
  d.recordRound({"web_search", "read_file", "web_search"}, "");
  d.recordRound({"bash_exec"}, "from web_search I learned");
  EXPECT_EQ(d.danglingWarning(),
            std::string(kDanglingWarningPrefix) + "read_file, bash_exec" + std::string(kDanglingWarningSuffix));

  // A name found later is examined again where it occurs again.
  d.reset();
  d.recordRound({"a"}, "");
  // This text answers the call of the first round but not the one recorded along with it, so "a"
  // is still reported, and only once.
  d.recordRound({"a"}, "a done");
  EXPECT_EQ(d.danglingWarning(), std::string(kDanglingWarningPrefix) + "a" + std::string(kDanglingWarningSuffix));
  // The final answer mentions it: nothing dangles.
  d.recordRound({}, "all a results used");
  EXPECT_EQ(d.danglingWarning(), "");
}

TEST(ToolFrequencyDetectorTest, WarnsOnceAndBlocksFromTheHardLimit) {
  struct Case {
    std::string tool;
    int64_t warn_at;
    int64_t block_from;
  };
  // For web_search, call 20 warns, calls 21 to 39 pass silently and call 40 is the first one
  // blocked.
  for (const Case& c : std::vector<Case>{{"web_search", 20, 40}, {"some_tool", 30, 50}, {"bash_exec", 150, 300}}) {
    auto d = NewToolFrequencyDetector();
    // Runs two calls past the limit to show that blocking holds: a blocked call is counted as
    // well, so the reason for the third blocked web_search call names 42 calls against a limit of
    // 40.
    for (int64_t n = 1; n <= c.block_from + 2; ++n) {
      ToolFrequencyCheck got = d->RecordAndCheck(c.tool);
      if (n >= c.block_from) {
        EXPECT_TRUE(got.block) << c.tool << " call " << n;
        EXPECT_EQ(got.reason, fmt::format(kFrequencyBlockFormat, c.tool, n, c.block_from));
      } else if (n == c.warn_at) {
        EXPECT_TRUE(got.warn && !got.block) << c.tool << " call " << n;
        EXPECT_EQ(got.reason, fmt::format(kFrequencyWarnFormat, c.tool, n, c.warn_at));
      } else {
        EXPECT_FALSE(got.warn || got.block) << c.tool << " call " << n;
        EXPECT_EQ(got.reason, "");
      }
    }
    // The count restarts at zero, so the next call is number 1 and far below the limit.
    d->Reset();
    EXPECT_FALSE(d->RecordAndCheck(c.tool).block);
  }
}

TEST(ToolFrequencyDetectorTest, EachDetectorCountsAloneAndMissingRowsMeanNoLimits) {
  auto a = NewToolFrequencyDetector();
  auto b = NewToolFrequencyDetector();
  // Brings the count to 39, one short of the hard limit, so the very next call must block in this
  // detector while the other one is at its first call.
  for (int i = 0; i < 39; ++i) a->RecordAndCheck("web_search");
  EXPECT_TRUE(a->RecordAndCheck("web_search").block);
  EXPECT_FALSE(b->RecordAndCheck("web_search").block);
  EXPECT_EQ(defaultToolFreqConfig().at("web_search"), (toolFrequencyConfig{20, 40}));

  // "t" has both limits switched off by 0; "other" has no row, and this map has no "_default" row
  // to fall back on, so it is not limited either.
  ToolFrequencyDetector unlimited({{"t", {0, 0}}});
  for (int i = 0; i < 500; ++i) {
    ToolFrequencyCheck t = unlimited.RecordAndCheck("t");
    ToolFrequencyCheck other = unlimited.RecordAndCheck("other");
    // Stops at the first failure; otherwise a broken limit would report itself on hundreds of
    // rounds.
    ASSERT_FALSE(t.warn || t.block || other.warn || other.block);
  }
}

// Fills only name and arguments, the two parts a loopSig compares; the result and the error play
// no role in finding a loop.
ToolCallRec Call(std::string name, std::string_view args = "{}") {
  return ToolCallRec{.name = std::move(name), .args = J(args)};
}

TEST(LoopDetectorTest, FiveIdenticalCallsInARowAcrossRounds) {
  auto d = NewLoopDetector();
  EXPECT_TRUE(d->Check({Call("a"), Call("a"), Call("a"), Call("a"), Call("a")}));

  auto rounds = NewLoopDetector();
  // Four rounds of one call each leave the window one short. The fifth call below has its keys in
  // the other order and still completes it, because arguments are compared as JSON with sorted
  // keys.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rounds->Check({Call("s", R"({"q":1,"p":2})")}));
  EXPECT_TRUE(rounds->Check({Call("s", R"({"p":2,"q":1})")}));

  auto broken = NewLoopDetector();
  // "b" takes the fifth place. Four more "a" calls leave the window at b, a, a, a, a; only the
  // next one pushes "b" out.
  EXPECT_FALSE(broken->Check({Call("a"), Call("a"), Call("a"), Call("a"), Call("b")}));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(broken->Check({Call("a")})) << i;
  EXPECT_TRUE(broken->Check({Call("a")}));

  // Calls after the one that completed the window are not recorded.
  auto stop = NewLoopDetector();
  EXPECT_TRUE(stop->Check({Call("a"), Call("a"), Call("a"), Call("a"), Call("a"), Call("b")}));
  // The window still holds five "a" calls, so one more gives a loop again. Had "b" been recorded,
  // it would now hold a, a, a, b, a and the answer would be false.
  EXPECT_TRUE(stop->Check({Call("a")}));
}

// The arguments always carry an empty list, so a plan seen in a test can only have come from the
// result.
ToolCallRec Todos(std::string result, std::string name = "write_todos") {
  return ToolCallRec{.name = std::move(name), .args = J(R"({"items":[]})"), .result = std::move(result)};
}

TEST(TodoTrackerTest, ReadsResultsOfWriteTodosAndIgnoresWhatItCannotRead) {
  auto t = NewTodoTracker();
  t->ParseTodoCalls({Todos(R"({"items":[{"content":"a","status":"pending"},{"content":"b","status":"pending"},)"
                           R"({"content":"c","status":"Pending"},{"content":"d","status":"done"}]})")});
  ASSERT_EQ(t->items.size(), 4u);
  // Only "a" and "b" count: the status is compared exactly, so "Pending" with a capital is not
  // pending.
  EXPECT_EQ(t->pendingCount(), 2);

  const std::vector<TodoItem> before = t->items;
  // An empty list does not clear the plan, an update for an unknown content adds no item, and a
  // good list from a tool other than write_todos is ignored.
  t->ParseTodoCalls({Todos("not json"), Todos("[1,2]"), Todos(R"({"items":"x"})"), Todos(""), Todos(R"({"items":[]})"),
                     Todos(R"({"content":"zzz","status":"done"})"), Todos(R"({"content":5})"),
                     Todos(R"({"items":[{"content":"x","status":"pending"}]})", "read_todos")});
  EXPECT_EQ(t->items, before);

  // A NUL byte does not end the result early: the plan is not replaced by
  // the part before it.
  t->ParseTodoCalls({Todos(std::string(R"({"items":[{"content":"x","status":"pending"}]})") + '\0' + "tail"),
                     Todos(std::string(R"({"content":"a","status":"done"})") + '\0')});
  EXPECT_EQ(t->items, before);

  // A single item is matched by its content: "d" goes from done to pending in place, which raises
  // the count from 2 to 3.
  t->ParseTodoCalls({Todos(R"({"content":"d","status":"pending"})")});
  EXPECT_EQ(t->items[3].status, "pending");
  EXPECT_EQ(t->pendingCount(), 3);
  EXPECT_TRUE(t->HasPending());
}

TEST(TodoTrackerTest, AtMostTwoRemindersEachAfterTheCountChanged) {
  auto t = NewTodoTracker();
  EXPECT_FALSE(t->CanRemind());  // nothing pending
  t->items = {{"a", "pending"}, {"b", "done"}, {"c", "pending"}};
  ASSERT_TRUE(t->CanRemind());
  // Remind does more than build the text: it stores the pending count of 2, and CanRemind stays
  // false until that count changes.
  EXPECT_EQ(t->Remind(), fmt::format(kTodoRemindFormat, 2, "a、c"));
  EXPECT_FALSE(t->CanRemind());
  t->items[0].status = "done";
  ASSERT_TRUE(t->CanRemind());
  EXPECT_EQ(t->Remind(), fmt::format(kTodoRemindFormat, 1, "c"));
  // Now "b" and "d" are pending, so the count is 2 against 1 at the last reminder. The change
  // alone would allow a reminder; only max_reminders forbids it.
  t->items[2].status = "done";
  t->items[1].status = "pending";
  t->items.push_back({"d", "pending"});
  EXPECT_FALSE(t->CanRemind());  // two reminders given
}

TEST(SandboxBlockDetectorTest, CountsOneToolsSandboxFailuresInARow) {
  // A block and a timeout both belong to the sandbox class and extend the same streak; "not found"
  // does not and clears it.
  const ToolResultMeta blocked = ClassifyToolError("sandbox blocked");
  const ToolResultMeta timeout = ClassifyToolError("sandbox timeout");
  const ToolResultMeta other = ClassifyToolError("not found");

  SandboxBlockDetector d(3);
  d.RecordTool("A", &blocked);
  d.RecordTool("A", &timeout);
  // The third sandbox failure in a row, but from another tool: the count restarts at 1 with this
  // failure instead of reaching the limit of 3.
  EXPECT_FALSE(d.RecordTool("B", &blocked));
  EXPECT_EQ(d.count(), 1);

  SandboxBlockDetector s(3);
  s.RecordTool("A", &blocked);
  // A call without failure data ends the streak just as a failure of another class does, so the
  // next block counts as 1.
  s.RecordTool("A", nullptr);
  s.RecordTool("A", &blocked);
  EXPECT_EQ(s.count(), 1);
  s.RecordTool("A", &other);
  EXPECT_EQ(s.count(), 0);

  SandboxBlockDetector m(3);
  EXPECT_FALSE(m.RecordTool("A", &blocked));
  EXPECT_FALSE(m.RecordTool("A", &blocked));
  EXPECT_TRUE(m.RecordTool("A", &blocked));
  EXPECT_EQ(m.MeltdownMessage(), fmt::format(kSandboxMeltdownFormat, 3));

  // Record counts whatever the tool.
  SandboxBlockDetector any(2);
  EXPECT_FALSE(any.Record(&blocked));
  EXPECT_TRUE(any.Record(&timeout));
  EXPECT_FALSE(any.Record(&other));
  EXPECT_EQ(any.count(), 0);
}

TEST(DanglingToolCallFixerTest, FixReplacesFailedAndBlankResults) {
  DanglingToolCallFixer fixer;
  // The rows cover a failure with its own text, a blank result without an error, a healthy call, a
  // failed call without a name, which is left as it is, and a failure whose own text is only
  // spaces and is therefore not appended.
  std::vector<ToolCallRec> calls = {
      {.name = "a", .result = "x", .error = "boom"},
      {.name = "b", .result = " \n"},
      {.name = "c", .result = "ok", .success = true},
      {.name = "", .result = "", .error = "e"},
      {.name = "d", .result = "  ", .error = "gone"},
  };
  EXPECT_TRUE(fixer.Fix(calls));
  // A failure keeps its own text after the generic line; without one the line stands alone.
  EXPECT_EQ(calls[0].result, fmt::format(kFixFailedResultFormat, "boom", "a") + "\nx");
  EXPECT_EQ(calls[4].result, fmt::format(kFixFailedResultFormat, "gone", "d"));
  EXPECT_EQ(calls[1].result, fmt::format(kFixEmptyResultFormat, "b"));
  EXPECT_EQ(calls[2].result, "ok");
  EXPECT_EQ(calls[3].result, "");

  // The text the model was to see wins over the record's own.
  std::vector<ToolCallRec> shown_calls = {{.name = "a", .result = "raw", .error = "boom"}};
  // Matched to the calls by index, so this list needs one entry per call, in the same order.
  const std::vector<std::string> shown = {"[错误] raw\n建议换个办法"};
  EXPECT_TRUE(fixer.Fix(shown_calls, &shown));
  EXPECT_EQ(shown_calls[0].result, fmt::format(kFixFailedResultFormat, "boom", "a") + "\n" + shown[0]);

  std::vector<ToolCallRec> healthy = {{.name = "c", .result = "ok", .success = true}};
  EXPECT_FALSE(fixer.Fix(healthy));
}

FCToolCall TC(std::string id, std::string name = "t") {
  return FCToolCall{.id = std::move(id), .type = "function", .function = {.name = std::move(name), .arguments = "{}"}};
}
FCMessage Assistant(std::vector<FCToolCall> calls) {
  return FCMessage{.role = "assistant", .content = "", .tool_calls = std::move(calls)};
}
FCMessage Result(std::string id, std::string content) {
  return FCMessage{.role = "tool", .content = std::move(content), .tool_call_id = std::move(id)};
}
FCMessage User(std::string text) { return FCMessage{.role = "user", .content = std::move(text)}; }
// Builds the same message as Result; the separate name marks, in the tables below, the answers
// that the fixer made up rather than found.
FCMessage Synthetic(std::string id, std::string content) { return Result(std::move(id), std::move(content)); }

TEST(PatchMessagesTest, EveryCallIsFollowedByItsOwnResultOnly) {
  DanglingToolCallFixer fixer;
  const std::string interrupted(kSyntheticInterrupted);
  struct Case {
    std::string name;
    std::vector<FCMessage> in;
    std::vector<FCMessage> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"healthy history unchanged",
       {FCMessage{.role = "system", .content = "s"}, User("q"), Assistant({TC("1"), TC("2")}), Result("1", "r1"),
        Result("2", "r2"), FCMessage{.role = "assistant", .content = "done"}},
       {FCMessage{.role = "system", .content = "s"}, User("q"), Assistant({TC("1"), TC("2")}), Result("1", "r1"),
        Result("2", "r2"), FCMessage{.role = "assistant", .content = "done"}}},
      {"missing first result, in call order",
       {User("q"), Assistant({TC("1"), TC("2")}), Result("2", "r2")},
       {User("q"), Assistant({TC("1"), TC("2")}), Synthetic("1", interrupted), Result("2", "r2")}},
      {"orphan results dropped",
       {User("q"), Result("ghost", "r"), FCMessage{.role = "tool", .content = "no id"}, User("again")},
       {User("q"), User("again")}},
      {"early result moved behind its call, once",
       {Result("1", "r1"), User("q"), Assistant({TC("1")})},
       {User("q"), Assistant({TC("1")}), Result("1", "r1")}},
      {"result far behind its call moves up",
       {Assistant({TC("1"), TC("2")}), Result("2", "r2"), User("x"), Result("1", "r1")},
       {Assistant({TC("1"), TC("2")}), Result("1", "r1"), Result("2", "r2"), User("x")}},
      {"a second call with a used id gets a stand-in",
       {Assistant({TC("1")}), Result("1", "r1"), Assistant({TC("1")})},
       {Assistant({TC("1")}), Result("1", "r1"), Assistant({TC("1")}), Synthetic("1", interrupted)}},
      {"results after their calls but swapped",
       {Assistant({TC("1"), TC("2")}), Result("2", "r2"), Result("1", "r1")},
       {Assistant({TC("1"), TC("2")}), Result("1", "r1"), Result("2", "r2")}},
      {"a second result for one call dropped",
       {Assistant({TC("1")}), Result("1", "a"), Result("1", "b"), User("x")},
       {Assistant({TC("1")}), Result("1", "a"), User("x")}},
      {"a call without id needs no result", {Assistant({TC("")}), User("x")}, {Assistant({TC("")}), User("x")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixer.PatchMessages(c.in), c.want) << c.name;
    // In place: the same list, and the list is left alone exactly when it was already in shape.
    std::vector<FCMessage> list = c.in;
    // The return value must agree with the actual change: reporting one for a list already in
    // shape is as much a failure as missing one.
    EXPECT_EQ(fixer.PatchMessagesInPlace(list), c.in != c.want) << c.name;
    EXPECT_EQ(list, c.want) << c.name;
  }
}

TEST(PatchMessagesTest, InvalidAndAdditionalCallsAreAnsweredAfterTheOrdinaryOnes) {
  DanglingToolCallFixer fixer;
  FCMessage a = Assistant({TC("1")});
  a.invalid_tool_calls = {TC("w", "write_file"), TC("i", "search"), TC("", "no_id")};
  a.additional_tool_calls = {TC("x", "extra")};
  // The result for "i" is real, so it is used although the call itself was invalid. The call with
  // the empty id gets no answer, which leaves the assistant message and four answers.
  const std::vector<FCMessage> out = fixer.PatchMessages({a, Result("i", "late")});
  std::vector<FCMessage> in_place = {a, Result("i", "late")};
  EXPECT_TRUE(fixer.PatchMessagesInPlace(in_place));
  EXPECT_EQ(in_place, out);
  std::vector<FCMessage> healthy = out;
  EXPECT_FALSE(fixer.PatchMessagesInPlace(healthy));
  // Must stop the test on a wrong size, since the lines below index up to out[4].
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1], Synthetic("1", std::string(kSyntheticInterrupted)));
  // An invalid write_file call gets its own text, which tells the model not to send the same large
  // content again. "x" below is an additional call, not an invalid one, so it counts as
  // interrupted.
  EXPECT_EQ(out[2], Synthetic("w", std::string(kSyntheticWriteFileInvalid)));
  EXPECT_EQ(out[3], Result("i", "late"));
  EXPECT_EQ(out[4], Synthetic("x", std::string(kSyntheticInterrupted)));

  EXPECT_EQ(DanglingToolCallFixer::syntheticToolResult("search", true),
            fmt::format(kSyntheticInvalidFormat, fmt::format(kInvalidArgumentsFormat, "search")));
  // The detail is cut to 500 bytes, never inside a character.
  const std::string long_name(600, 'n');
  // The detail would be 634 bytes: 33 before the name, 600 for the name and a closing quote. The
  // cut at 500 keeps 467 letters of the name and drops the quote.
  const std::string cut = DanglingToolCallFixer::syntheticToolResult(long_name, true);
  EXPECT_EQ(cut, fmt::format(kSyntheticInvalidFormat,
                             fmt::format(kInvalidArgumentsFormat, long_name).substr(0, kInvalidArgumentsMaxBytes)));
}

}  // namespace
}  // namespace tovarin::fc
