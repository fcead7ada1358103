// The chat agent's runner chain and the spawn-worker runner: who takes a
// call, what a refusal hands back, the per-turn dispatch rule over a fake of
// the delegation side that keeps its record as that side does, and the
// suspension marker of background dispatches.
#include "fc/handler/runner_adapters.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fc/suspend_marker.hpp"

namespace tovarin::fc::handler {
namespace {

// A runner answering a fixed result and counting its calls.
class FixedRunner : public ToolRunner, public ToolDetailLister {
 public:
  // The tool list defaults to empty, so a runner built only for its answer adds nothing when a
  // chain lists its tools.
  FixedRunner(ToolExecResult r, std::vector<std::string> tools = {})
      : result_(std::move(r)), tools_(std::move(tools)) {}
  // The arguments are ignored and the count goes up on each call, so a test can tell a runner that
  // was asked and declined from one the chain never reached.
  ToolExecResult Execute(const Context&, const std::string&, const SortedJson&) override {
    ++calls;
    return result_;
  }
  std::vector<ToolInfo> ListToolDetails() override {
    std::vector<ToolInfo> out;
    for (const auto& t : tools_) out.push_back(ToolInfo{t, "", SortedJson()});
    return out;
  }
  int calls = 0;

 private:
  ToolExecResult result_;
  std::vector<std::string> tools_;
};

// Implements no ToolDetailLister, which makes it the runner a chain has to pass over when it lists
// tools. Its default result has no success and no message, so it also declines whatever it is
// asked.
class PlainRunner : public ToolRunner {
 public:
  ToolExecResult Execute(const Context&, const std::string&, const SortedJson&) override { return {}; }
};

// The delegation side as it behaves: the dispatch record lives in the turn's
// context and levels are normalised before they are compared.
class FakeSpawn : public SpawnWorkerPort {
 public:
  // The marks of one turn. called and last_level change with each accepted dispatch, while
  // first_level keeps the first level written to it. failed, delivered and retried only ever go
  // from false to true.
  struct Record {
    bool called = false, failed = false, delivered = false, retried = false;
    std::string first_level, last_level;
  };
  static const ContextKey<std::shared_ptr<Record>>& Key() {
    static const ContextKey<std::shared_ptr<Record>> key("tovarin_spawn_worker_called");
    return key;
  }
  // The context holds a shared pointer, so marks made through a const Context& change the one
  // Record and later calls with the same context see them. Each NewTurn starts with a clean
  // record.
  static Context NewTurn() { return Context().WithValue(Key(), std::make_shared<Record>()); }
  // Null when the context carries no record, as with a bare Context(). The marks below then do
  // nothing and the two queries answer false.
  static Record* Of(const Context& ctx) {
    auto* r = ctx.Value(Key());
    return r ? r->get() : nullptr;
  }
  // Trims and lowercases first, then maps: "" gives "lite", " LITE " gives "lite" and "Expert"
  // gives "specialist". Any other text passes through in its trimmed lowercase form.
  static std::string Normalize(const std::string& level) {
    std::string l = ToLower(TrimSpace(level));
    if (l.empty()) return "lite";
    if (l == "expert") return "specialist";
    return l;
  }

  // What the synchronous run gives; its error when set.
  Result<std::optional<SpawnWorkerValue>> sync_result =
      std::optional<SpawnWorkerValue>(SpawnWorkerValue{"success", Json{{"status", "success"}, {"output", "<done>"}}});
  Status async_result = Ok();
  int sync_runs = 0;
  std::vector<std::pair<SortedJson, std::string>> dispatched;  // (args, task id)

  FCToolDef ToolDef() override {
    FCToolDef def;
    def.function.name = "spawn_worker";
    def.function.description = "delegate";
    def.function.parameters = SortedJson{{"type", "object"}};
    return def;
  }
  // Hands out a copy of sync_result, so a test may set it once and run several calls, or replace
  // it between calls.
  Result<std::optional<SpawnWorkerValue>> Execute(const Context&, const SortedJson&) override {
    ++sync_runs;
    return sync_result;
  }
  // The dispatch is recorded before the status is returned, so dispatched also grows when
  // async_result is a failure.
  Status ExecuteAsync(const Context&, const SortedJson& args, const std::string& task_id) override {
    dispatched.emplace_back(args, task_id);
    return async_result;
  }
  bool SpawnWorkerCalled(const Context& ctx) override { return Of(ctx) && Of(ctx)->called; }
  // A second dispatch needs an earlier one, no retry used up, nothing delivered and a different
  // level. last_level is stored normalised, so only the new level is normalised here: after
  // "specialist", a request for "expert" compares equal and is turned down.
  bool SpawnWorkerRetryAllowed(const Context& ctx, const std::string& level) override {
    Record* r = Of(ctx);
    return r && r->called && !r->retried && !r->delivered && Normalize(level) != r->last_level;
  }
  // last_level moves with each mark, since the retry check compares against the latest dispatch
  // and not the first.
  void MarkSpawnWorkerCalled(const Context& ctx, const std::string& level) override {
    if (Record* r = Of(ctx)) {
      r->called = true;
      r->last_level = Normalize(level);
      if (r->first_level.empty()) r->first_level = r->last_level;
    }
  }
  // Only the first failure of a turn counts. It fills first_level when no dispatch mark has done
  // so, and leaves called and last_level alone, so a failure by itself does not make the turn
  // count as dispatched.
  void MarkSpawnWorkerFailed(const Context& ctx, const std::string& level) override {
    Record* r = Of(ctx);
    if (!r || r->failed) return;
    r->failed = true;
    if (r->first_level.empty()) r->first_level = Normalize(level);
  }
  void MarkSpawnWorkerDelivered(const Context& ctx) override {
    if (Record* r = Of(ctx)) r->delivered = true;
  }
  void MarkSpawnWorkerRetried(const Context& ctx) override {
    if (Record* r = Of(ctx)) r->retried = true;
  }
};

SortedJson Level(const std::string& level) { return SortedJson{{"task", "t"}, {"level", level}}; }

TEST(ChainToolRunnerTest, FirstRunnerThatTakesTheCallAnswers) {
  // An answer without success and without text is how a runner says the call is not its own.
  auto declines = std::make_shared<FixedRunner>(ToolExecResult{});
  auto takes = std::make_shared<FixedRunner>(ToolExecResult{"done", true, Error()});
  auto never = std::make_shared<FixedRunner>(ToolExecResult{"late", true, Error()});
  // The leading null entry must be stepped over, not called. The runner after the successful one
  // has to stay untouched, which its count of 0 shows.
  ChainToolRunner chain({nullptr, declines, takes, never});
  ToolExecResult r = chain.Execute(Context(), "x", SortedJson::object());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(declines->calls, 1);
  EXPECT_EQ(never->calls, 0);
}

TEST(ChainToolRunnerTest, WhenNoneTakesTheCallTheLastMessageComesBack) {
  const Error cause = Error::New("why");
  struct Case {
    std::string name;
    std::vector<ToolExecResult> answers;
    std::string text;
    bool has_error;
  };
  // The text and the error must come from the same answer. In the third case "first" carries an
  // error and "second" does not, so the result is "second" with no error; the silent runner after
  // it changes nothing.
  const std::vector<Case> cases = {
      {"all silent", {ToolExecResult{}, ToolExecResult{}}, "", false},
      {"a refusal of the last runner",
       {ToolExecResult{}, ToolExecResult{"用户拒绝执行", false, Error()}},
       "用户拒绝执行",
       false},
      {"the last runner with a message wins",
       {ToolExecResult{"first", false, cause}, ToolExecResult{"second", false, Error()}, ToolExecResult{}},
       "second",
       false},
      {"its error comes along", {ToolExecResult{"failed", false, cause}, ToolExecResult{}}, "failed", true},
      {"no runners", {}, "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<ToolRunner>> runners;
    // Each answer gets its own runner in list order, so the position in answers is the position in
    // the chain. An empty list builds a chain with no runners at all.
    for (const auto& a : c.answers) runners.push_back(std::make_shared<FixedRunner>(a));
    ToolExecResult r = ChainToolRunner(runners).Execute(Context(), "x", SortedJson::object());
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.result, c.text) << c.name;
    EXPECT_EQ(!r.err.ok(), c.has_error) << c.name;
  }
}

TEST(ChainToolRunnerTest, ListsTheToolsOfRunnersThatListInOrder) {
  // The spawn runner takes its one entry from the port's ToolDef, so name, description and schema
  // checked below are those set in FakeSpawn.
  auto spawn = std::make_shared<SpawnWorkerToolRunner>(std::make_shared<FakeSpawn>());
  auto gate = std::make_shared<FixedRunner>(ToolExecResult{}, std::vector<std::string>{"ask_clarification", "file"});
  ChainToolRunner chain({spawn, std::make_shared<PlainRunner>(), gate, nullptr});
  std::vector<std::string> names;
  for (const auto& info : chain.ListToolDetails()) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"spawn_worker", "ask_clarification", "file"}));
  auto details = spawn->ListToolDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].description, "delegate");
  EXPECT_EQ(details[0].input_schema, (SortedJson{{"type", "object"}}));
}

TEST(SpawnWorkerToolRunnerTest, OtherToolsAreLeftToTheNextRunner) {
  auto spawn = std::make_shared<FakeSpawn>();
  SpawnWorkerToolRunner runner(spawn);
  // The level "pro" would lead to a background dispatch under the right tool name, so the zero
  // counts show that the name alone keeps the port out of it.
  ToolExecResult r = runner.Execute(FakeSpawn::NewTurn(), "file", Level("pro"));
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.result.empty());
  EXPECT_EQ(spawn->sync_runs + spawn->dispatched.size(), 0u);
  // Without a port the runner gives no success even for its own tool name.
  EXPECT_FALSE(SpawnWorkerToolRunner(nullptr).Execute(Context(), "spawn_worker", Level("lite")).success);
}

TEST(SpawnWorkerToolRunnerTest, DispatchRuleWithinOneTurn) {
  const std::string refusal_error = "spawn_worker: 本轮已派发过，不可再派同一档位";
  struct Call {
    std::optional<std::string> level;  // nullopt: no "level" argument
    bool refused;
    bool sync;
  };
  struct Case {
    std::string name;
    std::string first_status;  // the lite run's status
    std::vector<Call> calls;
    // The expected retried mark once all calls of the case have run: true only where a second
    // level was let through.
    bool retried;
  };
  // In the three-call case "lite" runs, "pro" differs and uses up the one retry, and "specialist"
  // is refused although its level is new. In the partial case "pro" differs from "lite" and no
  // retry has been used, so the fake can refuse it only through delivered. A "success" status, by
  // contrast, leaves the second level open.
  const std::vector<Case> cases = {
      {"no level runs lite and synchronously", "success", {{std::nullopt, false, true}}, false},
      {"expert after specialist is the same level",
       "success",
       {{"specialist", false, false}, {"expert", true, false}},
       false},
      {"the same level twice", "success", {{"lite", false, true}, {" LITE ", true, false}}, false},
      {"another level passes once, a third is refused",
       "success",
       {{"lite", false, true}, {"pro", false, false}, {"specialist", true, false}},
       true},
      {"a partial result blocks the rest", "partial", {{"lite", false, true}, {"pro", true, false}}, false},
      {"an error result still allows another level", "error", {{"lite", false, true}, {"pro", false, false}}, true},
  };
  // The fake, the runner and the turn are new for each case, but all calls of a case share one
  // turn context. That sharing is what lets an earlier call affect a later one.
  for (const auto& c : cases) {
    auto spawn = std::make_shared<FakeSpawn>();
    spawn->sync_result =
        std::optional<SpawnWorkerValue>(SpawnWorkerValue{c.first_status, Json{{"status", c.first_status}}});
    SpawnWorkerToolRunner runner(spawn);
    const Context turn = FakeSpawn::NewTurn();
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      SortedJson args = {{"task", "t"}};
      if (call.level) args["level"] = *call.level;
      // The fake's counters add up over the case, so each call is judged by the difference from
      // the values taken here.
      const int sync_before = spawn->sync_runs;
      const size_t async_before = spawn->dispatched.size();
      ToolExecResult r = runner.Execute(turn, "spawn_worker", args);
      // A refused call also reports success: the runner has taken it, and in a chain no later
      // runner would be asked. The refusal shows in the error and in the JSON body.
      EXPECT_TRUE(r.success) << c.name << " #" << i;
      if (call.refused) {
        EXPECT_EQ(r.err.message(), refusal_error) << c.name << " #" << i;
        auto body = ParseJson(r.result);
        // ASSERT ends the test on a body that does not parse, before the next line dereferences
        // it.
        ASSERT_TRUE(body) << r.result;
        EXPECT_TRUE((*body)["error"].get<std::string>().starts_with("spawn_worker 本轮已派发过")) << c.name;
        EXPECT_EQ(spawn->sync_runs, sync_before);
        EXPECT_EQ(spawn->dispatched.size(), async_before);
      } else {
        EXPECT_TRUE(r.err.ok()) << c.name << " #" << i;
        // An accepted call must move exactly one of the two counters, so a call that ran both
        // ways, or neither, fails here.
        EXPECT_EQ(spawn->sync_runs - sync_before, call.sync ? 1 : 0) << c.name << " #" << i;
        EXPECT_EQ(spawn->dispatched.size() - async_before, call.sync ? 0u : 1u) << c.name << " #" << i;
      }
    }
    EXPECT_EQ(FakeSpawn::Of(turn)->retried, c.retried) << c.name;
  }
}

// A bare Context() has no Record, so the marks are lost and SpawnWorkerCalled stays false. Three
// equal "pro" calls therefore all go out, where a real turn would refuse the second.
TEST(SpawnWorkerToolRunnerTest, OutsideATurnNothingIsCountedOrRefused) {
  auto spawn = std::make_shared<FakeSpawn>();
  SpawnWorkerToolRunner runner(spawn);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runner.Execute(Context(), "spawn_worker", Level("pro")).err.ok());
  EXPECT_EQ(spawn->dispatched.size(), 3u);
}

TEST(SpawnWorkerToolRunnerTest, SynchronousResultsAndFailures) {
  auto spawn = std::make_shared<FakeSpawn>();
  SpawnWorkerToolRunner runner(spawn);
  ToolExecResult ok = runner.Execute(FakeSpawn::NewTurn(), "spawn_worker", Level("lite"));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.result, R"({"status":"success","output":"\u003cdone\u003e"})");

  // A run that succeeds but yields no value gives the text "null" and still marks the turn as
  // failed.
  spawn->sync_result = std::optional<SpawnWorkerValue>();
  // A new turn is needed for each step, since a second "lite" in the same turn would be refused
  // before it reached the port.
  Context turn = FakeSpawn::NewTurn();
  ToolExecResult none = runner.Execute(turn, "spawn_worker", Level("lite"));
  EXPECT_EQ(none.result, "null");
  EXPECT_TRUE(FakeSpawn::Of(turn)->failed);

  spawn->sync_result = Fail(Error::New("spawn_worker: task 参数必填"));
  turn = FakeSpawn::NewTurn();
  ToolExecResult failed = runner.Execute(turn, "spawn_worker", Level("lite"));
  // An error from the port is reported as a handled call: success is true and the message stands
  // both in the text and in the error.
  EXPECT_TRUE(failed.success);
  EXPECT_EQ(failed.result, "spawn_worker: task 参数必填");
  EXPECT_EQ(failed.err.message(), "spawn_worker: task 参数必填");
  EXPECT_TRUE(FakeSpawn::Of(turn)->failed);
  EXPECT_EQ(FakeSpawn::Of(turn)->first_level, "lite");
}

TEST(SpawnWorkerToolRunnerTest, BackgroundDispatchReturnsTheSuspensionMarker) {
  auto spawn = std::make_shared<FakeSpawn>();
  SpawnWorkerToolRunner runner(spawn);

  const SortedJson without_id = Level("pro");
  ToolExecResult r = runner.Execute(FakeSpawn::NewTurn(), "spawn_worker", without_id);
  ASSERT_TRUE(r.success);
  auto marker = ParseAsyncSuspendMarker(r.result);
  ASSERT_TRUE(marker.is_marker) << r.result;
  ASSERT_EQ(spawn->dispatched.size(), 1u);
  // Without an id from the caller, the generated task id doubles as the tool call id, in the
  // marker and in the arguments handed to the port.
  const std::string task_id = spawn->dispatched[0].second;
  EXPECT_EQ(marker.result.task_id, task_id);
  EXPECT_EQ(marker.result.tool_call_id, task_id);
  EXPECT_EQ(marker.result.tool_name, "spawn_worker");
  EXPECT_TRUE(marker.result.dispatched);
  EXPECT_EQ(spawn->dispatched[0].first["_tool_call_id"], task_id);
  EXPECT_FALSE(without_id.contains("_tool_call_id"));  // the caller's arguments stay as they were

  SortedJson with_id = Level("specialist");
  // An id given by the caller must survive: it appears in the marker and in the dispatched
  // arguments, and the task id does not replace it.
  with_id["_tool_call_id"] = "call-7";
  r = runner.Execute(FakeSpawn::NewTurn(), "spawn_worker", with_id);
  marker = ParseAsyncSuspendMarker(r.result);
  EXPECT_EQ(marker.result.tool_call_id, "call-7");
  // Index 1, because the same fake already holds the dispatch of the first half.
  EXPECT_EQ(spawn->dispatched[1].first["_tool_call_id"], "call-7");

  // When the dispatch itself fails there is nothing to wait for, so the result is the plain error
  // text instead of a marker and the turn is marked failed.
  spawn->async_result = Fail(Error::New("spawn_worker: async dispatcher not configured"));
  Context turn = FakeSpawn::NewTurn();
  r = runner.Execute(turn, "spawn_worker", Level("pro"));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.result, "spawn_worker: async dispatcher not configured");
  EXPECT_FALSE(r.err.ok());
  EXPECT_TRUE(FakeSpawn::Of(turn)->failed);
}

TEST(SpawnWorkerToolRunnerTest, TaskIdsCountUpWithinTheProcess) {
  SpawnWorkerToolRunner runner(std::make_shared<FakeSpawn>());
  // Ids have three parts joined by "-": "async", the running number and a tail that is only
  // checked to be there. The lambda uses EXPECT because gtest's ASSERT macros need a function that
  // returns void.
  auto number = [](const std::string& id) {
    auto parts = Split(id, "-");
    EXPECT_EQ(parts.size(), 3u) << id;
    EXPECT_EQ(parts[0], "async");
    return std::stoll(parts[1]);
  };
  const std::string first = runner.generateTaskID();
  const std::string second = runner.generateTaskID();
  // Expects a counter that nothing has advanced before this test's first id.
  EXPECT_EQ(number(first), 1);
  EXPECT_EQ(number(second), 2);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tovarin::fc::handler
