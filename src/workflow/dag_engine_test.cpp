/*
 * Runs the DAG engine end to end against a scripted node executor, a fake clock and an in-memory
 * progress tracker, then checks run status, node statuses, results and event order. A test builds
 * nodes and a config, starts a run either inline or on its own thread, waits until the executor or
 * the engine is really blocked, and only then moves the clock, releases a node or calls a control
 * method. That wait-then-act order keeps the threaded tests deterministic, because fake time moved
 * too early would be missed by a wait that starts later. The last group repeats the pattern with a
 * database checkpoint manager and counts what was saved.
 */
#include "workflow/dag_engine.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "storage/dag_checkpoint_repository.hpp"
#include "storage/test_support.hpp"
#include "workflow/checkpoint.hpp"

namespace tovarin::workflow {
namespace {

using namespace std::chrono_literals;

// ---- a scripted executor -----------------------------------------------------------------

struct Step {
  // The first four kinds answer at once, with kNone returning success without a result. kCtxErr
  // and kWrappedCtxErr block until the node's context ends and differ only in returning the bare
  // or the wrapped context error, which the engine treats differently. kHold blocks until Release
  // or the end of the context.
  enum Kind { kOk, kFail, kThrow, kCtxErr, kWrappedCtxErr, kNone, kHold };
  Kind kind = kOk;
  NodeResult result;  // kOk, kHold
  std::string text;   // kFail, kThrow
};
// Sets only the output, so the result's status, tokens and duration keep their defaults and the
// engine has to fill in what it needs.
Step Good(Json output = "ok") {
  Step s;
  s.result.output = std::move(output);
  return s;
}
// For tests that need the executor to report its own status, token count or duration and not just
// an output.
Step OkWith(NodeResult r) {
  Step s;
  s.result = std::move(r);
  return s;
}
Step FailWith(std::string text) { return Step{Step::kFail, {}, std::move(text)}; }
Step Throw(std::string text) { return Step{Step::kThrow, {}, std::move(text)}; }
Step CtxErr() { return Step{Step::kCtxErr, {}, {}}; }
Step WrappedCtxErr() { return Step{Step::kWrappedCtxErr, {}, {}}; }
Step NoResult() { return Step{Step::kNone, {}, {}}; }
// The result is handed out only after Release(node id); if the context ends first, the call
// returns the context error instead.
Step Hold(Json output = "held") {
  Step s{Step::kHold, {}, {}};
  s.result.output = std::move(output);
  return s;
}

// Answers per node and attempt (the last step repeats). Steps that wait
// (kCtxErr, kWrappedCtxErr, kHold) count as waiting until they return.
class ScriptedExecutor final : public NodeExecutor {
 public:
  // Nodes missing from the script, or listed with no steps, succeed with output "ok", so a test
  // scripts only the nodes it cares about.
  explicit ScriptedExecutor(std::map<std::string, std::vector<Step>> script = {}) : script_(std::move(script)) {}

  // Records the call under the lock, picks the step for this attempt, runs the hook unlocked and
  // then plays the step. The engine may call this from several threads at once, so all bookkeeping
  // goes through mu_, while the chosen step is copied out and used without the lock.
  Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                const std::vector<NodeResult>& upstream) override {
    Step step;
    {
      std::lock_guard lk(mu_);
      // Post-increment makes the attempt zero-based while calls_ holds the number of calls begun.
      // It counts across all runs that share this executor.
      int attempt = calls_[node.id]++;
      upstream_[node.id] = upstream;
      metadata_[node.id] = node.metadata;
      max_inside_ = std::max(max_inside_, ++inside_);
      auto it = script_.find(node.id);
      if (it != script_.end() && !it->second.empty()) {
        // Clamps to the last step: with two steps, attempts 0, 1 and 2 play steps 0, 1 and 1. The
        // empty check above matters because size() - 1 on an empty vector would wrap to a huge
        // index.
        step = it->second[std::min<size_t>(attempt, it->second.size() - 1)];
      } else {
        step = Good();
      }
    }
    // Runs without mu_ held, so the hook may call the engine or this executor's own accessors
    // without deadlocking. It must not throw, since the guard that lowers inside_ is only set up
    // below.
    if (on_call) on_call(ctx, node);
    // Lowers inside_ on every way out of the switch, including the kThrow case, and wakes
    // AwaitReturned. Its destructor takes mu_, which works because the unique_lock in the waiting
    // branch lives in an inner scope and is released first.
    struct Leave {
      ScriptedExecutor* e;
      ~Leave() {
        std::lock_guard lk(e->mu_);
        --e->inside_;
        e->cv_.notify_all();
      }
    } leave{this};
    switch (step.kind) {
      case Step::kOk:
        return std::optional<NodeResult>(step.result);
      case Step::kFail:
        return Fail(step.text);
      case Step::kThrow:
        throw std::runtime_error(step.text);
      case Step::kNone:
        return std::optional<NodeResult>();
      case Step::kCtxErr:
      case Step::kWrappedCtxErr:
      case Step::kHold: {
        // Registered before mu_ is taken, so a callback that fires straight away can still lock
        // it. Locking before the notify closes the gap between the waiter's check of ctx.Done()
        // and its going to sleep; without it the wake-up could be lost. Being declared before lk,
        // the registration is also dropped after the lock is released.
        auto reg = ctx.OnDone([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        // Raised under the same lock that cv_.wait gives up, so once AwaitWaiting sees the count
        // this call is already waiting, with its context in place.
        ++waiting_;
        cv_.notify_all();
        // Only kHold reacts to Release; the two context-error kinds ignore it and need the context
        // to end.
        cv_.wait(lk, [&] { return ctx.Done() || (step.kind == Step::kHold && released_.count(node.id) > 0); });
        --waiting_;
        // Checked before the context error, so a held node that was both released and cancelled
        // still reports its result.
        if (step.kind == Step::kHold && released_.count(node.id) > 0) return std::optional<NodeResult>(step.result);
        // Wrapping keeps the cause but changes the error the engine receives, which lets NodeTasks
        // tell a bare deadline error from one buried in an executor's own message.
        if (step.kind == Step::kWrappedCtxErr) return Fail(Wrap(ctx.Err(), "executor gave up"));
        return Fail(ctx.Err());
      }
    }
    return Fail("unreachable");
  }

  // Uses 10 seconds of real time, not the fake clock. A failed ASSERT here returns from this
  // helper only, so the calling test carries on after the failure is recorded.
  void AwaitWaiting(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return waiting_ >= n; })) << "executor never waited";
  }
  // Waits until the node has been called n times and that call has returned.
  void AwaitReturned(const std::string& id, int n) {
    std::unique_lock lk(mu_);
    // inside_ counts calls of all nodes, not just this id, so the wait is meant for runs where no
    // other node is executing.
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return calls_[id] >= n && inside_ == 0; })) << "too few calls";
  }
  // The release is remembered and never withdrawn: it works even if the node has not reached its
  // wait yet, and later attempts of the same node return at once.
  void Release(const std::string& id) {
    std::lock_guard lk(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  // Gives 0 for a node that was never called, which tests use to prove that a node did not run.
  int Calls(const std::string& id) {
    std::lock_guard lk(mu_);
    return calls_[id];
  }
  int MaxInside() {
    std::lock_guard lk(mu_);
    return max_inside_;
  }
  // Holds what the latest attempt was given, since each call overwrites the entry; Metadata works
  // the same way.
  std::vector<NodeResult> Upstream(const std::string& id) {
    std::lock_guard lk(mu_);
    return upstream_[id];
  }
  std::map<std::string, Json> Metadata(const std::string& id) {
    std::lock_guard lk(mu_);
    return metadata_[id];
  }

  // Set it before the run starts: it is read without the lock from whichever threads execute
  // nodes.
  std::function<void(const Context&, const DAGNode&)> on_call;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Step>> script_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::vector<NodeResult>> upstream_;
  std::map<std::string, std::map<std::string, Json>> metadata_;
  std::set<std::string> released_;
  // inside_ counts calls between entry and return, max_inside_ is its highest value so far, and
  // waiting_ is the part of inside_ that is blocked in a waiting step. All three are guarded by
  // mu_, and changes that a waiter depends on are followed by a notify.
  int inside_ = 0, max_inside_ = 0, waiting_ = 0;
};

// ---- helpers -------------------------------------------------------------------------------

NodePtr N(std::string id, std::vector<std::string> deps = {}) {
  auto n = std::make_shared<DAGNode>();
  n->id = id;
  n->name = "name-" + id;
  n->dependencies = std::move(deps);
  return n;
}

// Strict validation is on for every config built here, so graphs in these tests must be well
// formed unless a refusal is what is being tested.
DAGConfig Cfg(int64_t max_parallel = 5, bool fail_fast = false) {
  DAGConfig c;
  c.max_parallel = max_parallel;
  c.fail_fast = fail_fast;
  c.strict_validation = true;
  return c;
}

// Each test gets its own engine, fake clock, task group and tracker. Time stands still unless the
// test advances it, so time-outs and back-offs take no real waiting.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = NewDAGEngineWith(clock_, &tasks_);
    engine_->SetProgressTracker(tracker_);
  }
  // Also a leak check: the test fails if a background task is still running 10 real seconds after
  // the stop.
  void TearDown() override { EXPECT_TRUE(tasks_.Stop(10s)); }

  // Every event of the run as "TYPE node: message".
  std::vector<std::string> Events(const std::string& id) {
    // A run-level event has no node id, giving "STARTED: dag started", while a node event gives
    // "NODE_DONE a: node done: name-a".
    std::vector<std::string> out;
    for (const auto& e : History(id)) {
      out.push_back(e->type + (e->node_id.empty() ? "" : " " + e->node_id) + ": " + e->message);
    }
    return out;
  }
  // Dereferences the result unchecked, so the tracker must be a working one. The tests count on 0
  // returning the full history, oldest first.
  std::vector<ProgressEventPtr> History(const std::string& id) { return *tracker_->GetHistory(Context(), id, 0); }
  // Needs at least one recorded event, as back() on an empty vector is undefined.
  std::string LastEvent(const std::string& id) { return Events(id).back(); }

  // Runs Execute on a thread of its own, for tests that drive the clock.
  std::future<Result<DAGExecution>> Start(NodeList nodes, DAGConfig cfg, std::shared_ptr<NodeExecutor> ex,
                                          Context ctx = Context()) {
    // Everything is captured by value, so the arguments outlive the caller's temporaries. The
    // future from std::async blocks in its destructor until Execute returns, so a test must
    // release held nodes or end their context before it leaves.
    return std::async(std::launch::async, [this, nodes, cfg, ex, ctx] { return engine_->Execute(ctx, nodes, cfg, ex); });
  }
  // The id of the only run so far.
  std::string OnlyRunID() {
    // An empty filter lists runs in every state. Call it only after the executor or clock has
    // shown that the run is under way, or the list may still be empty.
    auto all = engine_->ListExecutions(Context(), "");
    EXPECT_EQ(all->size(), 1u);
    return all->empty() ? "" : all->front().id;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared before engine_, which keeps a raw pointer to it; members are destroyed in reverse
  // order, so the group outlives the fixture's hold on the engine.
  TaskGroup tasks_{"dag-engine-test"};
  std::shared_ptr<MemoryProgressTracker> tracker_ = NewMemoryProgressTracker();
  std::shared_ptr<DAGEngineImpl> engine_;
};

// ---- whole runs ----------------------------------------------------------------------------

TEST_F(Engine, WholeRuns) {
  // An empty events or last_event switches that check off, because the order of events within a
  // parallel wave is not fixed.
  struct Case {
    std::string name;
    NodeList nodes;
    DAGConfig cfg;
    std::map<std::string, std::vector<Step>> script;
    std::string status;
    std::string error_message;
    std::map<std::string, std::string> node_statuses;
    std::vector<std::string> events;  // the whole sequence, when deterministic
    std::string last_event;
    int max_inside = 0;  // 0: not checked
  };
  // The two failing chains differ only in fail_fast. Both end FAILED with b SKIPPED, but without
  // fail-fast the run goes through to its end and closes with a COMPLETED event, whereas with it
  // the closing event is FAILED. The event type therefore says how the run stopped, not whether it
  // succeeded.
  const std::vector<Case> cases = {
      {"single node", {N("a")}, Cfg(), {}, "COMPLETED", "", {{"a", "SUCCESS"}},
       {"STARTED: dag started", "NODE_START a: node start: name-a", "NODE_DONE a: node done: name-a",
        "COMPLETED: dag finished"}},
      {"five independent nodes, two at a time", {N("a"), N("b"), N("c"), N("d"), N("e")}, Cfg(2), {}, "COMPLETED",
       "", {{"a", "SUCCESS"}, {"e", "SUCCESS"}}, {}, "COMPLETED: dag finished", 2},
      {"chain fails without fail-fast", {N("a"), N("b", {"a"})}, Cfg(5, false), {{"a", {FailWith("boom")}}},
       "FAILED", "node a failed after 1 attempts: boom", {{"a", "FAILED"}, {"b", "SKIPPED"}},
       {"STARTED: dag started", "NODE_START a: node start: name-a", "NODE_FAILED a: node failed: boom",
        "COMPLETED: dag finished"}},
      {"chain fails with fail-fast", {N("a"), N("b", {"a"})}, Cfg(5, true), {{"a", {FailWith("boom")}}}, "FAILED",
       "node a failed after 1 attempts: boom", {{"a", "FAILED"}, {"b", "SKIPPED"}},
       {"STARTED: dag started", "NODE_START a: node start: name-a", "NODE_FAILED a: node failed: boom",
        "FAILED: dag failed (fail-fast)"}},
      {"MaxParallel 0 runs one at a time", {N("a"), N("b"), N("c")}, Cfg(0), {}, "COMPLETED", "",
       {{"c", "SUCCESS"}}, {}, "COMPLETED: dag finished", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<ScriptedExecutor>(c.script);
    std::vector<std::string> at_first_call;
    std::once_flag once;
    // Looks at the run's node statuses from inside the first executor call. The once_flag is
    // needed since two nodes may enter together, and front() is the current run because earlier
    // cases have finished and no longer match "running".
    ex->on_call = [&](const Context&, const DAGNode&) {
      std::call_once(once, [&] {
        auto all = engine_->ListExecutions(Context(), "running");
        for (const auto& [id, st] : all->front().node_statuses) at_first_call.push_back(st);
      });
    };
    auto run = engine_->Execute(Context(), c.nodes, c.cfg, ex);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->error_message, c.error_message);
    // operator[] yields an empty string for a node the run does not know, so a missing entry fails
    // the comparison instead of throwing.
    for (const auto& [id, st] : c.node_statuses) EXPECT_EQ(run->node_statuses[id], st) << id;
    if (!c.events.empty()) {
      EXPECT_EQ(Events(run->id), c.events);
    }
    if (!c.last_event.empty()) {
      EXPECT_EQ(LastEvent(run->id), c.last_event);
    }
    if (c.max_inside > 0) {
      // Only an upper bound: the calls return so quickly that they may never overlap, so demanding
      // exactly max_inside would be flaky.
      EXPECT_LE(ex->MaxInside(), c.max_inside);
    }
    if (c.name.starts_with("five")) {
      // One wave: every node RUNNING before the first executor call.
      EXPECT_EQ(at_first_call, std::vector<std::string>(5, "RUNNING"));
    }
    if (c.name.starts_with("chain fails without")) {
      // A node skipped in a run without fail-fast still gets a result that explains why.
      EXPECT_EQ(run->node_results["b"].error, "上游节点未成功，本节点未执行");
    }
    if (c.name == "chain fails with fail-fast") {
      // After a fail-fast stop the skipped node has a status but no result entry at all.
      EXPECT_EQ(run->node_results.count("b"), 0u);
    }
  }
}

// The executor must be waiting before the clock moves, so that the 30s deadline already exists
// when time reaches it. Since fail_fast is off, b still counts and the run closes with a COMPLETED
// event although its status is FAILED.
TEST_F(Engine, TimedOutNodeFailsTheRunAndProgressStaysBelowOneUntilTheEnd) {
  auto a = N("a");
  a->timeout = 30s;
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {CtxErr()}}});
  auto fut = Start({a, N("b")}, Cfg(), ex);
  ex->AwaitWaiting(1);
  clock_->Advance(30s);
  auto run = fut.get();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "FAILED");
  EXPECT_EQ(run->node_statuses["a"], "TIMEOUT");
  auto history = History(run->id);
  // Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would give on an empty
  // history. The last event is left out as the only one allowed to reach 1.0.
  for (size_t i = 0; i + 1 < history.size(); ++i) EXPECT_LT(history[i]->progress, 1.0) << history[i]->type;
  EXPECT_EQ(history.back()->type, "COMPLETED");
  EXPECT_EQ(history.back()->progress, 1.0);
}

// The continuation count lives in the shared detector, not in a run. Three separate runs report
// 1/3, 2/3 and 3/3 as REPLANNING; the fourth finds the limit of 3 used up, completes and puts the
// count back to 0.
TEST_F(Engine, ReplansThreeTimesThenCompletesAndResetsTheCount) {
  auto detector = std::make_shared<CompletionDetector>();
  detector->MaxAutoContinue = 3;
  engine_->SetCompletionDetector(detector);
  auto ex = std::make_shared<ScriptedExecutor>();  // output "ok": no completion phrase
  for (int i = 1; i <= 3; ++i) {
    auto run = engine_->Execute(Context(), {N("a")}, Cfg(), ex);
    EXPECT_EQ(run->status, "REPLANNING");
    EXPECT_EQ(run->continuation_reason, fmt::format("未检测到明确完成信号，自动续接 {}/3", i));
  }
  auto fourth = engine_->Execute(Context(), {N("a")}, Cfg(), ex);
  EXPECT_EQ(fourth->status, "COMPLETED");
  EXPECT_EQ(detector->AutoContinueCount(), 0);

  // With the count back at 0, an ordinary run would be REPLANNING again, so COMPLETED here can
  // only come from skip_replanning.
  DAGConfig skip = Cfg();
  skip.skip_replanning = true;
  EXPECT_EQ(engine_->Execute(Context(), {N("a")}, skip, ex)->status, "COMPLETED");
}

// A held step also gives up when its context ends, so SUCCESS for a depends on Cancel leaving the
// running wave's context alone. Only b, which had not started, becomes CANCELLED, and it gets no
// result.
TEST_F(Engine, CancelDuringAWaveLetsTheWaveFinishThenCancelsTheRest) {
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {Hold()}}});
  auto fut = Start({N("a"), N("b", {"a"})}, Cfg(), ex);
  ex->AwaitWaiting(1);
  const std::string id = OnlyRunID();
  ASSERT_TRUE(engine_->Cancel(Context(), id));
  ex->Release("a");
  auto run = fut.get();
  EXPECT_EQ(run->status, "CANCELLED");
  EXPECT_EQ(run->node_statuses["a"], "SUCCESS");
  EXPECT_EQ(run->node_statuses["b"], "CANCELLED");
  EXPECT_EQ(run->node_results.count("b"), 0u);
  EXPECT_EQ(LastEvent(id), "CANCELLED: dag cancelled");
  EXPECT_EQ(History(id).back()->progress, 1.0);
}

// The limit belongs to the run and not to the node: a, caught while running, is TIMEOUT, b never
// starts and is CANCELLED, and the run carries the context's own error text. The closing message
// "ctx done" sets this apart from "dag cancelled", which follows a call to Cancel.
TEST_F(Engine, ExecutionTimeoutDuringAWaveEndsTheRunCancelled) {
  DAGConfig cfg = Cfg();
  cfg.execution_timeout = 1min;
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {CtxErr()}}});
  auto fut = Start({N("a"), N("b", {"a"})}, cfg, ex);
  ex->AwaitWaiting(1);
  clock_->Advance(1min);
  auto run = fut.get();
  EXPECT_EQ(run->status, "CANCELLED");
  EXPECT_EQ(run->error_message, "context deadline exceeded");
  EXPECT_EQ(run->node_statuses["a"], "TIMEOUT");
  EXPECT_EQ(run->node_statuses["b"], "CANCELLED");
  EXPECT_EQ(LastEvent(run->id), "CANCELLED: ctx done");
}

TEST_F(Engine, StreamedRunWithAnUnreadQueueRunsToItsEnd) {
  DAGConfig cfg = Cfg();
  // STARTED fills the single slot and nobody reads, so a run that blocked on a full queue would
  // hang here. Later events are dropped from the stream, while the tracker still receives the
  // closing one.
  cfg.progress_channel_size = 1;
  auto started = engine_->ExecuteStream(Context(), {N("a"), N("b", {"a"}), N("c", {"b"})}, cfg,
                                        std::make_shared<ScriptedExecutor>());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->execution.status, "RUNNING");
  // Measured on the real steady clock, because the fake clock does not move in this test.
  ASSERT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(engine_->GetExecution(Context(), started->execution.id)->status, "COMPLETED");
  EXPECT_TRUE(started->events->Closed());
  auto first = started->events->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->type, "STARTED");  // the rest were dropped
  EXPECT_FALSE(started->events->TryReceive());
  EXPECT_EQ(LastEvent(started->execution.id), "COMPLETED: dag finished");
}

// Both nodes are waiting before either is released, so the runs truly overlap. Nothing advances
// the clock between the two starts, so their ids must differ by more than the time.
TEST_F(Engine, TwoRunsAtOnceAreBothListed) {
  auto ex = std::make_shared<ScriptedExecutor>(
      std::map<std::string, std::vector<Step>>{{"x", {Hold()}}, {"y", {Hold()}}});
  auto one = Start({N("x")}, Cfg(), ex);
  auto two = Start({N("y")}, Cfg(), ex);
  ex->AwaitWaiting(2);
  ex->Release("x");
  ex->Release("y");
  EXPECT_EQ(one.get()->status, "COMPLETED");
  EXPECT_EQ(two.get()->status, "COMPLETED");
  auto all = engine_->ListExecutions(Context(), "completed");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_NE((*all)[0].id, (*all)[1].id);
}

// Both a null executor and a cycle are refused before a run is registered, which the empty list at
// the end confirms.
TEST_F(Engine, RunEntryRefusals) {
  EXPECT_EQ(engine_->Execute(Context(), {N("a")}, Cfg(), nullptr).error().message(), "nodeExecutor is nil");
  auto cyc = engine_->Execute(Context(), {N("a", {"b"}), N("b", {"a"})}, Cfg(), std::make_shared<ScriptedExecutor>());
  EXPECT_FALSE(cyc);
  EXPECT_TRUE(engine_->ListExecutions(Context(), "")->empty());
}

// ---- routes ------------------------------------------------------------------------------

NodeList RouteNodes() {
  // b and c both depend on a, and a's routes choose between them by its output status: 'ok'
  // selects b, the other three select c. The 'timeout' route is there so that a test can show it
  // is not followed as compensation.
  auto a = N("a");
  a->routes = {{"output.status == 'ok'", "b"}, {"output.status == 'bad'", "c"}, {"output.status == 'failed'", "c"},
               {"output.status == 'timeout'", "c"}};
  return {a, N("b", {"a"}), N("c", {"a"})};
}

TEST_F(Engine, RoutesEndToEnd) {
  struct Case {
    std::string name;
    Step a;
    bool fail_fast;
    std::string status;
    std::string b, c;
  };
  // FailWith returns no output, so for the 'failed' route to match, the engine itself has to
  // supply a status for the failed node. When c then succeeds the run is COMPENSATED; with
  // fail-fast the run ends before routes are looked at and both branches are SKIPPED.
  const std::vector<Case> cases = {
      {"route selects b", Good(Json{{"status", "ok"}}), false, "COMPLETED", "SUCCESS", "SKIPPED"},
      {"failure route compensates", FailWith("down"), false, "COMPENSATED", "SKIPPED", "SUCCESS"},
      {"fail-fast stops before the route", FailWith("down"), true, "FAILED", "SKIPPED", "SKIPPED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {c.a}}});
    auto run = engine_->Execute(Context(), RouteNodes(), Cfg(5, c.fail_fast), ex);
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->node_statuses["b"], c.b);
    EXPECT_EQ(run->node_statuses["c"], c.c);
    if (c.name == "route selects b") {
      EXPECT_EQ(run->node_results.count("c"), 0u);
    }
    if (c.name == "failure route compensates") {
      ASSERT_EQ(ex->Upstream("c").size(), 1u);
      // The compensating node is handed the failed result, so it can see what it is making up for.
      EXPECT_EQ(ex->Upstream("c")[0].status, "FAILED");
    }
  }
}

// RouteNodes does have a route from 'timeout' to c, yet c must not be called and the run must end
// FAILED, unlike the 'failed' route in RoutesEndToEnd.
TEST_F(Engine, ATimeOutIsNeverCompensated) {
  auto nodes = RouteNodes();
  nodes[0]->timeout = 5s;
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {CtxErr()}}});
  auto fut = Start(nodes, Cfg(), ex);
  ex->AwaitWaiting(1);
  clock_->Advance(5s);
  auto run = fut.get();
  EXPECT_EQ(run->status, "FAILED");
  EXPECT_EQ(ex->Calls("c"), 0);
}

// ---- node tasks --------------------------------------------------------------------------

TEST_F(Engine, NodeTasks) {
  NodeResult partial;
  partial.status = "PARTIAL_FAILED";
  partial.tokens_used = 50;
  NodeResult timed;
  timed.duration_ms = 1234;
  timed.tokens_used = 7;
  // One clock movement, together with what has to be blocked before it is made. Advancing while
  // nothing waits would let a later back-off start from the new time and sleep for good.
  struct Drive {
    bool await_executor;  // else await a sleeping back-off
    Duration advance;
  };
  struct Case {
    std::string name;
    int64_t retry_count;
    DAGConfig cfg;
    std::vector<Step> script;
    std::vector<Drive> drive;
    std::string status;
    std::string error_message;
    int64_t retries;
    int calls;
    std::vector<std::string> retry_events;  // "message @ seconds since start"
  };
  // Three configured attempts make sure that the single call expected after a bare deadline error
  // is not simply due to a limit of one.
  DAGConfig timeout30 = Cfg();
  timeout30.default_timeout = 30s;
  timeout30.retry_attempts = 3;
  // Back-offs last 0.5s and then 2s, and a retry event is stamped when its back-off ends: failures
  // at 0 and 0.5 give events at 0.5 and 2.5, and a wrapped deadline at 30 gives 30.5. The retries
  // field counts failed attempts, so two failures followed by a success give 2, as do two failures
  // out of two. A time-out of the node's own counts as 0.
  const std::vector<Case> cases = {
      {"one attempt by default", 0, Cfg(), {FailWith("e1")}, {}, "FAILED", "node a failed after 1 attempts: e1", 1, 1,
       {}},
      {"fails twice then succeeds", 3, Cfg(), {FailWith("e1"), FailWith("e2"), Good()},
       {{false, 500ms}, {false, 2s}}, "SUCCESS", "", 2, 3,
       {"node retrying (1/3): name-a @0.5", "node retrying (2/3): name-a @2.5"}},
      {"always fails", 2, Cfg(), {FailWith("e1"), FailWith("e2")}, {{false, 500ms}}, "FAILED",
       "node a failed after 2 attempts: e2", 2, 2, {"node retrying (1/2): name-a @0.5"}},
      {"own deadline: TIMEOUT, not retried", 0, timeout30, {CtxErr()}, {{true, 30s}}, "TIMEOUT",
       "node a timed out after 30s: context deadline exceeded", 0, 1, {}},
      {"wrapped deadline is retried", 2, timeout30, {WrappedCtxErr(), Good()}, {{true, 30s}, {false, 500ms}},
       "SUCCESS", "", 1, 2, {"node retrying (1/2): name-a @30.5"}},
      {"no result and no error", 0, Cfg(), {NoResult()}, {}, "SUCCESS", "", 0, 1, {}},
      {"partial failure without error text", 0, Cfg(), {OkWith(partial)}, {}, "PARTIAL_FAILED",
       "node a reported PARTIAL_FAILED: 节点超时（无错误详情）", 0, 1, {}},
      {"throws on every attempt", 2, Cfg(), {Throw("kaput")}, {{false, 500ms}}, "FAILED",
       "node a failed after 2 attempts: node a panic: kaput", 2, 2, {"node retrying (1/2): name-a @0.5"}},
      {"reported duration kept", 0, Cfg(), {OkWith(timed)}, {}, "SUCCESS", "", 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stats manager and a category named after the case keep one case's recorded durations
    // out of the next.
    auto stats = NewExecutionStatsManager();
    engine_->SetExecutionStats(stats);
    auto a = N("a");
    a->retry_count = c.retry_count;
    a->category = "cat-" + c.name;
    auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", c.script}});
    // The clock is shared by all cases and keeps its earlier advances, so event times are compared
    // relative to this start.
    const Time t0 = clock_->Now();
    auto fut = Start({a}, c.cfg, ex);
    int pauses = 0;
    for (const auto& d : c.drive) {
      if (d.await_executor) {
        ex->AwaitWaiting(1);
      } else {
        // The back-off starts only after the attempt before it returned.
        ex->AwaitReturned("a", ++pauses);
        ASSERT_TRUE(clock_->AwaitSleepers(1));
      }
      clock_->Advance(d.advance);
    }
    auto run = fut.get();
    ASSERT_TRUE(run);
    const NodeResult& r = run->node_results["a"];
    EXPECT_EQ(run->node_statuses["a"], c.status);
    EXPECT_EQ(run->error_message, c.error_message);
    EXPECT_EQ(r.retries, c.retries);
    EXPECT_EQ(ex->Calls("a"), c.calls);
    std::vector<std::string> retries;
    for (const auto& e : History(run->id)) {
      if (e->type != "NODE_RETRYING") continue;
      retries.push_back(
          fmt::format("{} @{}", e->message, std::chrono::duration<double>(e->timestamp.Sub(t0)).count()));
    }
    EXPECT_EQ(retries, c.retry_events);
    // The engine provides this output itself, as the executor returned only an error. Route
    // conditions on output.status read the same field.
    if (c.status == "TIMEOUT") {
      EXPECT_EQ(r.output, (Json{{"status", "timeout"}}));
    }
    if (c.name == "no result and no error") {
      EXPECT_EQ(r.status, "SUCCESS");
      EXPECT_TRUE(r.output.is_null());
    }
    if (c.name == "partial failure without error text") {
      // The 50 tokens reported along with the partial failure are left out of the run's total,
      // whereas the successful case below counts its 7.
      EXPECT_EQ(run->total_tokens_used, 0);
    }
    if (c.name == "reported duration kept") {
      EXPECT_EQ(r.duration_ms, 1234);
      EXPECT_EQ(run->total_tokens_used, 7);
      // With one recorded sample the estimate equals that sample, which shows that the reported
      // 1234 ms was stored and not the time on the fake clock.
      EXPECT_EQ(stats->EstimateNodeDuration(a->category), 1234);
    } else {
      // Fails only when a node that did not succeed left a duration behind; for successful cases
      // it holds either way.
      EXPECT_FALSE(stats->HasHistory(a->category) && c.status != "SUCCESS");
    }
  }
}

TEST_F(Engine, ToolEventsReachOnlyTheTracker) {
  auto ex = std::make_shared<ScriptedExecutor>();
  // The events are emitted through the context the engine passes to the executor, which is how
  // they find their run. The 600-character argument is there to exceed the 512-character cut.
  ex->on_call = [](const Context& ctx, const DAGNode& node) {
    emitNodeToolEvent(ctx, node.id, true, "grep", std::string(600, 'x'), "", "", true);
    emitNodeToolEvent(ctx, node.id, false, "grep", "", "found", "bad pattern", false);
  };
  DAGConfig cfg = Cfg();
  auto started = engine_->ExecuteStream(Context(), {N("a")}, cfg, ex);
  ASSERT_TRUE(started);
  std::vector<std::string> streamed;
  while (auto ev = started->events->Receive()) streamed.push_back((*ev)->type);
  // Receive gives nothing once the queue is closed and drained, which ends the loop above. The
  // tool events are missing here, while the tracker's history has six entries: these four plus the
  // two tool events at positions 2 and 3.
  EXPECT_EQ(streamed, (std::vector<std::string>{"STARTED", "NODE_START", "NODE_DONE", "COMPLETED"}));

  auto history = History(started->execution.id);
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[2]->type, "NODE_TOOL_START");
  EXPECT_EQ(history[2]->message, "node tool start: grep");
  EXPECT_EQ(history[2]->metadata->at("args_head"), std::string(512, 'x') + "...(截断)");
  EXPECT_EQ(history[3]->type, "NODE_TOOL_DONE");
  EXPECT_EQ(history[3]->metadata->at("error"), "bad pattern");
  EXPECT_EQ(history[3]->metadata->at("result_head"), "found");

  // Outside a node nothing happens.
  emitNodeToolEvent(Context(), "a", true, "grep", "", "", "", true);
  // A text exactly as long as the limit is returned unchanged; the cut and its suffix apply only
  // beyond it.
  EXPECT_EQ(truncateMetaStr("abc", 3), "abc");
}

// One token over the threshold is enough. The mark goes into the metadata passed to nodes that
// start afterwards, so a, whose own usage crossed the limit, was called without it and b was
// called with it.
TEST_F(Engine, ContextPressureMarksNodesAfterTheTokenThreshold) {
  NodeResult heavy;
  heavy.tokens_used = contextPressureTokenThreshold + 1;
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {OkWith(heavy)}}});
  auto run = engine_->Execute(Context(), {N("a"), N("b", {"a"})}, Cfg(), ex);
  EXPECT_EQ(ex->Metadata("a").count("context_pressure"), 0u);
  EXPECT_EQ(ex->Metadata("b").at("context_pressure"), true);
  ASSERT_EQ(ex->Upstream("b").size(), 1u);
}

// Throws on the first event of a run and accepts everything else, so the engine's handling of the
// exception can still emit its own events without failing a second time.
class ThrowingTracker final : public ProgressTracker {
 public:
  Status Close(const Context&) override { return Ok(); }
  Status Emit(const Context&, std::shared_ptr<ProgressEvent> ev) override {
    if (ev->type == "STARTED") throw std::runtime_error("tracker broke");
    return Ok();
  }
  Result<std::vector<ProgressEventPtr>> GetHistory(const Context&, const std::string&, int64_t) override {
    return std::vector<ProgressEventPtr>{};
  }
  Result<ProgressSummary> GetProgress(const Context&, const std::string&) override { return ProgressSummary{}; }
  Result<ProgressQueue> Subscribe(const Context&, const std::string&) override { return Fail("no"); }
  Status Unsubscribe(const Context&, const std::string&, const ProgressQueue&) override { return Ok(); }
};

TEST_F(Engine, ATrackerThatThrowsEndsAStreamedRunFailed) {
  engine_->SetProgressTracker(std::make_shared<ThrowingTracker>());
  auto started = engine_->ExecuteStream(Context(), {N("a")}, Cfg(), std::make_shared<ScriptedExecutor>());
  ASSERT_TRUE(started);
  std::vector<std::string> streamed;
  while (auto ev = started->events->Receive()) streamed.push_back((*ev)->type + ": " + (*ev)->message);
  ASSERT_FALSE(streamed.empty());
  // The closing event reaches the stream even though the tracker broke, so a reader learns the
  // cause before the queue closes.
  EXPECT_EQ(streamed.back(), "FAILED: dag panicked: tracker broke");
  // The stream's end does not prove that the task has finished, so the stored run is read only
  // after the group is idle.
  ASSERT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + 10s));
  auto run = engine_->GetExecution(Context(), started->execution.id);
  EXPECT_EQ(run->status, "FAILED");
  EXPECT_EQ(run->error_message, "dag panicked: tracker broke");
}

// ---- control and queries -----------------------------------------------------------------

TEST_F(Engine, ControlRefusals) {
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {Hold()}}});
  auto fut = Start({N("a")}, Cfg(), ex);
  ex->AwaitWaiting(1);
  const std::string id = OnlyRunID();
  const Context ctx;
  struct Case {
    std::function<Status()> call;
    std::string error;  // "" : succeeds
  };
  // The order matters: all calls act on one run whose node stays held, moving it from RUNNING to
  // PAUSED to CANCELLED. Each refusal depends on the state left by the calls before it, and
  // cancelling straight from PAUSED is allowed.
  const std::vector<Case> cases = {
      {[&] { return engine_->Resume(ctx, id); }, "cannot resume execution in state RUNNING"},
      {[&] { return engine_->Pause(ctx, id); }, ""},
      {[&] { return engine_->Pause(ctx, id); }, "cannot pause execution in state PAUSED"},
      {[&] { return engine_->Cancel(ctx, id); }, ""},
      {[&] { return engine_->Cancel(ctx, id); }, "cannot cancel execution in terminal state CANCELLED"},
      {[&] { return engine_->Pause(ctx, "nope"); }, "execution nope not found"},
      {[&] { return engine_->Resume(ctx, "nope"); }, "execution nope not found"},
      {[&] { return engine_->Cancel(ctx, "nope"); }, "execution nope not found"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Status st = cases[i].call();
    EXPECT_EQ(st ? std::string() : st.error().message(), cases[i].error);
  }
  EXPECT_EQ(engine_->GetExecution(ctx, "nope").error().message(), "execution nope not found");
  EXPECT_EQ(engine_->GetProgress(ctx, "nope").error().message(), "execution nope not found");
  EXPECT_EQ(engine_->GetReadyNodes(ctx, "nope").error().message(), "execution nope not found");
  // The control calls changed only the run's state; Execute cannot return until the held node
  // does.
  ex->Release("a");
  EXPECT_EQ(fut.get()->status, "CANCELLED");
}

TEST_F(Engine, CancelOfAPausedRunEndsItWithoutResuming) {
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {Hold()}}});
  auto fut = Start({N("a"), N("b", {"a"})}, Cfg(), ex);
  ex->AwaitWaiting(1);
  const std::string id = OnlyRunID();
  // Subscribed before the pause, so no PAUSED event can slip past the loop below.
  auto events_seen = *tracker_->Subscribe(Context(), id);
  ASSERT_TRUE(engine_->Pause(Context(), id));
  ex->Release("a");
  // Every poll of a paused run says so again.
  for (int paused = 0; paused < 2;) {
    // Waiting for a sleeper shows that the run is between two polls. Only the first PAUSED is
    // followed by 50ms of fake time, one poll interval, which brings about the second; other
    // events, such as the end of a, are read and passed over.
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    auto ev = events_seen->Receive();
    ASSERT_TRUE(ev);
    if ((*ev)->type == "PAUSED") {
      ++paused;
      if (paused == 1) clock_->Advance(50ms);
    }
  }
  // The clock is not moved after this call, so the run has to leave its paused sleep because of
  // the cancel itself.
  ASSERT_TRUE(engine_->Cancel(Context(), id));
  auto run = fut.get();
  EXPECT_EQ(run->status, "CANCELLED");
  EXPECT_EQ(run->node_statuses["b"], "CANCELLED");
  EXPECT_EQ(ex->Calls("b"), 0);
  auto events = Events(id);
  EXPECT_GE(std::count(events.begin(), events.end(), "PAUSED: dag paused"), 2);
  EXPECT_EQ(events.back(), "CANCELLED: dag cancelled");
}

// Starting the runs one second apart gives them distinct times and thus a definite order. The
// filters show that case and surrounding blanks are ignored, and that a blank filter means no
// filter.
TEST_F(Engine, ListExecutionsFiltersAndSortsNewestFirst) {
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"h", {Hold()}}});
  auto first = engine_->Execute(Context(), {N("a")}, Cfg(), ex);
  clock_->Advance(1s);
  auto held = Start({N("h")}, Cfg(), ex);
  ex->AwaitWaiting(1);
  clock_->Advance(1s);
  auto third = engine_->Execute(Context(), {N("a")}, Cfg(), ex);
  const std::string held_id = engine_->ListExecutions(Context(), "RUNNING")->front().id;

  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{{" running ", {held_id}},
                                         {"Completed", {third->id, first->id}},
                                         {"   ", {third->id, held_id, first->id}},
                                         {"", {third->id, held_id, first->id}},
                                         {"PAUSED", {}}}) {
    SCOPED_TRACE(c.filter);
    std::vector<std::string> ids;
    auto list = engine_->ListExecutions(Context(), c.filter);
    for (const auto& e : *list) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
  }
  // The held run has to finish before the test ends, or the future's destructor would block.
  ex->Release("h");
  held.get();
}

TEST_F(Engine, ReadyNodesProgressAndConfig) {
  // a -> c, b -> c with a done; b held so the run stays put.
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"b", {Hold()}}});
  NodeList nodes = {N("a"), N("b"), N("c", {"a", "b"}), N("d", {"c"})};
  // With one node at a time, a finishes before b is called. Once b waits, a is SUCCESS, b is
  // RUNNING, and c and d are still blocked by their dependencies, so no node is ready and progress
  // is 1 of 4, or 0.25.
  auto fut = Start(nodes, Cfg(1), ex);
  ex->AwaitWaiting(1);
  const std::string id = OnlyRunID();
  auto ready = engine_->GetReadyNodes(Context(), id);
  EXPECT_TRUE(ready->empty());  // b is RUNNING, not PENDING
  auto p = engine_->GetProgress(Context(), id);
  EXPECT_EQ(p->total_nodes, 4);
  EXPECT_EQ(p->completed_nodes, 1);
  EXPECT_DOUBLE_EQ(p->progress, 0.25);
  EXPECT_EQ(p->status, "RUNNING");
  ex->Release("b");
  EXPECT_EQ(fut.get()->status, "COMPLETED");

  // A max_parallel of 0 must come back as 0: the engine runs such a config one node at a time but
  // does not rewrite the stored value.
  DAGConfig odd = Cfg(0);
  odd.default_timeout = 7s;
  ASSERT_TRUE(engine_->UpdateConfig(Context(), odd));
  EXPECT_EQ(ToJson(*engine_->GetConfig(Context())), ToJson(odd));
  // A manager turns checkpoints on; an absent one leaves the flag.
  engine_->SetCheckpointManager(nullptr);
  EXPECT_FALSE(engine_->GetConfig(Context())->enable_checkpoint);
  engine_->SetCheckpointManager(NewMemoryCheckpointManager());
  EXPECT_TRUE(engine_->GetConfig(Context())->enable_checkpoint);
}

// ---- approvals ---------------------------------------------------------------------------

NodePtr Approval(std::string id, std::optional<ApprovalConfig> cfg) {
  // Without a config the engine's defaults apply, which ApprovalTimeOuts pins down as a reject
  // after five minutes.
  auto n = N(std::move(id));
  n->node_type = std::string(kNodeTypeHumanApproval);
  n->approval_config = std::move(cfg);
  return n;
}

TEST_F(Engine, ApprovalTimeOuts) {
  ApprovalConfig approve;
  approve.timeout = 1min;
  approve.timeout_action = "approve";
  // Differs from approve only in the capital letter, to show that the action is matched exactly
  // and that anything but "approve" rejects.
  ApprovalConfig capital = approve;
  capital.timeout_action = "Approve";
  struct Case {
    std::string name;
    std::optional<ApprovalConfig> cfg;
    Duration wait;
    std::string status;
    std::string action;
    std::string last_node_event;
  };
  const std::vector<Case> cases = {
      {"defaults reject after 5 min", std::nullopt, 5min, "FAILED", "reject", "NODE_FAILED a: 审批 rejected: 审批超时自动reject"},
      {"approve on time-out", approve, 1min, "SUCCESS", "approve", "NODE_DONE a: 审批 approved: name-a"},
      {"Approve with a capital rejects", capital, 1min, "FAILED", "Approve",
       "NODE_FAILED a: 审批 rejected: 审批超时自动Approve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fut = Start({Approval("a", c.cfg), N("b", {"a"})}, Cfg(), std::make_shared<ScriptedExecutor>());
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    // Stops one poll interval short of the limit: for five minutes that is 299950 ms, when the
    // node must still be asleep. The last 50ms reach 300000 ms, and that poll decides, so the
    // duration equals the full wait.
    clock_->Advance(c.wait - 50ms);
    ASSERT_TRUE(clock_->AwaitSleepers(1));  // not yet decided
    clock_->Advance(50ms);
    auto run = fut.get();
    const NodeResult& r = run->node_results["a"];
    EXPECT_EQ(r.status, c.status);
    // The error text is set on a time-out even when the action approved the node, so a filled
    // error does not by itself mean failure.
    EXPECT_EQ(r.error, "审批超时自动" + c.action);
    EXPECT_EQ(r.output, (Json{{"approved", c.status == "SUCCESS"}, {"comment", "timeout auto-" + c.action}}));
    EXPECT_EQ(r.duration_ms, std::chrono::duration_cast<std::chrono::milliseconds>(c.wait).count());
    EXPECT_EQ(run->node_statuses["b"], c.status == "SUCCESS" ? "SUCCESS" : "SKIPPED");
    auto events = Events(run->id);
    // rfind with position 0 tests for a prefix, as the rest of the message is not checked. Fixed
    // positions are usable because b cannot start before the approval ends.
    EXPECT_EQ(events[2].rfind("APPROVAL_REQUIRED a: 审批 required: ", 0), 0u);
    EXPECT_EQ(events[3], "APPROVAL_RESOLVED a: 审批 timeout: name-a");
    EXPECT_EQ(events[4], c.last_node_event);
  }
}

TEST_F(Engine, SubmitApproval) {
  auto fut = Start({Approval("a", std::nullopt), N("b", {"a"})}, Cfg(), std::make_shared<ScriptedExecutor>());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  const std::string id = OnlyRunID();
  const Context ctx;
  // The refusals follow the order of the checks: unknown run, unknown node, then a node that is
  // not RUNNING.
  EXPECT_EQ(engine_->SubmitApproval(ctx, "nope", "a", true, "").error().message(), "execution nope not found");
  EXPECT_EQ(engine_->SubmitApproval(ctx, id, "zz", true, "").error().message(), "node zz not found");
  EXPECT_EQ(engine_->SubmitApproval(ctx, id, "b", true, "").error().message(),
            "node b is not running (status=PENDING)");
  // Takes effect at once: the second decision is refused with FAILED before the clock has moved,
  // so the first answer stands.
  ASSERT_TRUE(engine_->SubmitApproval(ctx, id, "a", false, "too risky"));
  EXPECT_EQ(engine_->SubmitApproval(ctx, id, "a", true, "").error().message(),
            "node a is not running (status=FAILED)");
  // Wakes the waiting node, which finds the decision already made and lets the run go on.
  clock_->Advance(50ms);
  auto run = fut.get();
  const NodeResult& r = run->node_results["a"];
  EXPECT_EQ(r.status, "FAILED");
  EXPECT_EQ(r.error, "审批被拒绝: too risky");
  // Fake time had moved by 50ms at most, so this is a fixed value for a submitted decision and not
  // the measured wait.
  EXPECT_EQ(r.duration_ms, 1000);
  EXPECT_EQ(r.output, (Json{{"approved", false}, {"comment", "too risky"}}));
  auto events = Events(id);
  EXPECT_EQ(events[3], "APPROVAL_RESOLVED a: 审批 resolved: name-a");
  EXPECT_EQ(events[4], "NODE_FAILED a: 审批 rejected: 审批被拒绝: too risky");
}

// Cancelling the caller's context ends the wait without any clock movement. No decision was made,
// so APPROVAL_RESOLVED must not appear, and the node becomes CANCELLED instead of FAILED.
TEST_F(Engine, EndOfTheRunContextCancelsAnApprovalWait) {
  auto [ctx, cancel] = WithCancel(Context());
  auto fut = Start({Approval("a", std::nullopt)}, Cfg(), std::make_shared<ScriptedExecutor>(), ctx);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  cancel();
  auto run = fut.get();
  EXPECT_EQ(run->node_results["a"].status, "CANCELLED");
  EXPECT_EQ(run->node_results["a"].error, "ctx cancelled");
  EXPECT_EQ(run->error_message, "context canceled");
  for (const auto& e : Events(run->id)) EXPECT_EQ(e.find("APPROVAL_RESOLVED"), std::string::npos);
  EXPECT_EQ(LastEvent(run->id), "CANCELLED: ctx done");
}

// ---- checkpoints on the database ---------------------------------------------------------

class EngineCheckpoints : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // Comes first because the base fixture provides db_, which the checkpoint manager needs;
    // AutoMigrate then prepares its storage before any run writes to it.
    DBFixture::SetUp();
    mgr_ = std::make_shared<storage::DBCheckpointManager>(db_, logging::Logger());
    ASSERT_TRUE(mgr_->AutoMigrate(Context()));
    engine_ = NewDAGEngineWith(clock_, tasks_.get());
    engine_->SetCheckpointManager(mgr_);
  }
  void TearDown() override {
    // Tasks are stopped before the database goes away, since a running one might still save a
    // checkpoint. The null check covers a group that has been given up.
    if (tasks_) {
      EXPECT_TRUE(tasks_->Stop(10s));
    }
    DBFixture::TearDown();
  }
  DAGConfig CheckpointCfg() {
    DAGConfig c = Cfg();
    c.enable_checkpoint = true;
    return c;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<TaskGroup> tasks_ = std::make_unique<TaskGroup>("dag-checkpoint-test");
  std::shared_ptr<storage::DBCheckpointManager> mgr_;
  std::shared_ptr<DAGEngineImpl> engine_;
};

TEST_F(EngineCheckpoints, OnePerNodeAndOneAtTheEnd) {
  auto run = engine_->Execute(Context(), {N("a"), N("b", {"a"}), N("c", {"b"})}, CheckpointCfg(),
                              std::make_shared<ScriptedExecutor>());
  // Three nodes give one checkpoint each and the end of the run adds the fourth, which is the one
  // LoadLatest returns with the final status.
  EXPECT_EQ(*mgr_->Count(Context(), run->id), 4);
  auto latest = mgr_->LoadLatest(Context(), run->id);
  ASSERT_TRUE(latest);
  ASSERT_TRUE(latest->execution);
  EXPECT_EQ(latest->execution->status, "COMPLETED");
  EXPECT_EQ(latest->execution->node_statuses, (std::map<std::string, std::string>{
                                                  {"a", "SUCCESS"}, {"b", "SUCCESS"}, {"c", "SUCCESS"}}));
}

TEST_F(EngineCheckpoints, NoneForACancelledRun) {
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"a", {Hold()}}});
  // Cancelled before its first node ends: no checkpoint at all.
  auto [ctx, cancel] = WithCancel(Context());
  // Captures by reference, so the context and executor above must stay alive until the future is
  // collected.
  auto fut = std::async(std::launch::async, [&] {
    return engine_->Execute(ctx, {N("a", {}), N("b", {"a"})}, CheckpointCfg(), ex);
  });
  ex->AwaitWaiting(1);
  const std::string id = engine_->ListExecutions(Context(), "")->front().id;
  ASSERT_TRUE(engine_->Cancel(Context(), id));
  ex->Release("a");
  EXPECT_EQ(fut.get()->status, "CANCELLED");
  // a's ending wrote one; the cancelled end wrote none.
  EXPECT_EQ(*mgr_->Count(Context(), id), 1);
  // The run was already cancelled when a finished, so a's own checkpoint carries that status.
  EXPECT_EQ(mgr_->LoadLatest(Context(), id)->execution->status, "CANCELLED");
  cancel();
}

TEST_F(EngineCheckpoints, OrderlyStopLeavesTheRunAsACrashWould) {
  auto ex = std::make_shared<ScriptedExecutor>(std::map<std::string, std::vector<Step>>{{"b", {CtxErr()}}});
  DAGConfig cfg = CheckpointCfg();
  // The fake clock never moves here, so this deadline cannot fire and b ends only because the task
  // group stops.
  cfg.default_timeout = 30s;
  auto started = engine_->ExecuteStream(Context(), {N("a"), N("b", {"a"}), N("c", {"b"})}, cfg, ex);
  ASSERT_TRUE(started);
  ex->AwaitWaiting(1);  // b runs
  const std::string id = started->execution.id;
  // Stopping ends b's context, but the run must not record that as an outcome: no checkpoint is
  // added and no node turns CANCELLED. The saved state still shows b as PENDING because it was
  // taken when a ended, while the copy in memory stays at RUNNING, just as a sudden exit would
  // leave them.
  ASSERT_TRUE(tasks_->Stop(10s));  // every task joined
  EXPECT_EQ(tasks_->Running(), 0u);
  EXPECT_EQ(*mgr_->Count(Context(), id), 1);  // a's only
  auto latest = mgr_->LoadLatest(Context(), id);
  EXPECT_EQ(latest->execution->node_statuses["a"], "SUCCESS");
  EXPECT_EQ(latest->execution->node_statuses["b"], "PENDING");
  auto now = engine_->GetExecution(Context(), id);
  for (const auto& [node, st] : now->node_statuses) EXPECT_NE(st, "CANCELLED") << node;
  EXPECT_EQ(now->node_statuses["b"], "RUNNING");
  EXPECT_EQ(now->status, "RUNNING");
}

}  // namespace
}  // namespace tovarin::workflow
