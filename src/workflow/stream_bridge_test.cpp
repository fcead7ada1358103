/*
 * Drives DAG runs with a scripted node executor and checks what the server-sent-event callback is
 * handed. The fixture wires an engine to a fake clock, a log capture and a tracker that signals
 * the end of a run, so a test can hold a node, move time by hand and compare the recorded frames.
 * Runs that must be steered while they go on are started on their own thread through Start; the
 * others call the engine directly and block. The tests at the end use the bridge without an
 * engine, or just the mapping from progress events to client events.
 */
#include "workflow/stream_bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "workflow/dag_engine.hpp"
#include "workflow/stream_testing.hpp"

namespace tovarin::workflow {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

// ---- a scripted node executor ------------------------------------------------------------

struct Outcome {
  // kHold blocks the call first and then answers with its output just as kOk does, unless the
  // context ended meanwhile.
  enum Kind { kOk, kFail, kHold } kind = kOk;
  Json output = "ok";
  std::string error;
};
Outcome Ok(Json output) { return Outcome{Outcome::kOk, std::move(output), ""}; }
// The null output is not read: ExecuteNode returns the error before it builds a NodeResult.
Outcome Err(std::string text) { return Outcome{Outcome::kFail, nullptr, std::move(text)}; }
Outcome Hold(Json output) { return Outcome{Outcome::kHold, std::move(output), ""}; }

// Answers per node and attempt (the last outcome repeats; no script: "out-"
// and the id). A held node waits for Release or the end of its context.
class StepExecutor final : public NodeExecutor {
 public:
  explicit StepExecutor(std::map<std::string, std::vector<Outcome>> script = {}) : script_(std::move(script)) {}

  Result<std::optional<NodeResult>> ExecuteNode(const Context& ctx, const DAGNode& node,
                                                const std::vector<NodeResult>&) override {
    Outcome o{Outcome::kOk, "out-" + node.id, ""};
    {
      std::lock_guard lk(mu_);
      // The post-increment makes attempts count from 0, matching the index into the script.
      const int attempt = calls_[node.id]++;
      // Counts the calls whose context carries a bridge, so a test can tell a bridged run from a
      // plain one.
      if (StreamBridgeFromContext(ctx)) ++with_bridge_;
      auto it = script_.find(node.id);
      // The index is clamped to the last entry. With the script {e1, e2, fine}, attempts 0, 1 and
      // 2 take entries 0, 1 and 2, and attempt 3 takes entry 2 again.
      if (it != script_.end() && !it->second.empty()) o = it->second[std::min<size_t>(attempt, it->second.size() - 1)];
    }
    // Counts the return in a destructor so that each exit below is covered, errors and held calls
    // included. It locks mu_ itself, so it must run with the mutex free: the block above has ended
    // by then, and lk in the hold branch is an inner local that is destroyed first.
    struct Returned {
      StepExecutor* e;
      std::string id;
      ~Returned() {
        std::lock_guard lk(e->mu_);
        ++e->returned_[id];
        e->cv_.notify_all();
      }
    } returned{this, node.id};
    // Runs without mu_ held and before the outcome is applied, so the hook may take its time or
    // send events of its own.
    if (on_call) on_call(ctx, node);
    if (o.kind == Outcome::kFail) return Fail(o.error);
    if (o.kind == Outcome::kHold) {
      // The condition variable knows nothing of the context, so its end has to be turned into a
      // wake-up. The callback takes mu_, which is why it is registered before this thread locks
      // it; the lock also keeps the signal from slipping in between the check of the predicate and
      // the sleep.
      auto reg = ctx.OnDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      // Announced under the lock that the wait then gives up, so whoever returns from AwaitHeld
      // knows the node is really parked.
      ++held_;
      cv_.notify_all();
      // A release that came before the hold is found in released_ and lets the call through
      // without sleeping.
      cv_.wait(lk, [&] { return ctx.Done() || released_.count(node.id) > 0; });
      --held_;
      // The end of the context wins even when the node was released as well.
      if (ctx.Done()) return Fail(ctx.Err());
    }
    NodeResult r;
    r.output = o.output;
    return std::optional<NodeResult>(r);
  }

  void AwaitHeld(int n) {
    std::unique_lock lk(mu_);
    // A fatal assertion leaves just this helper, not the test that called it; the test goes on
    // after the 10 s timeout.
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return held_ >= n; }));
  }
  // Until the node's n-th call has returned.
  void AwaitReturned(const std::string& id, int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return returned_[id] >= n; }));
  }
  void Release(const std::string& id) {
    std::lock_guard lk(mu_);
    // The id stays in the set, so later attempts of the same node are not held either.
    released_.insert(id);
    cv_.notify_all();
  }
  int WithBridge() {
    std::lock_guard lk(mu_);
    return with_bridge_;
  }

  // Read without the lock, so it has to be set before the run starts.
  std::function<void(const Context&, const DAGNode&)> on_call;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Outcome>> script_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> returned_;
  std::set<std::string> released_;
  int held_ = 0;
  int with_bridge_ = 0;
};

NodePtr N(std::string id, std::vector<std::string> deps = {}) {
  auto n = std::make_shared<DAGNode>();
  n->id = id;
  // The name differs from the id so that the expected texts show which of the two was used, as in
  // "node retrying (1/3): name-a".
  n->name = "name-" + id;
  n->dependencies = std::move(deps);
  return n;
}

DAGConfig Cfg(bool fail_fast = false) {
  DAGConfig c;
  c.max_parallel = 4;
  c.fail_fast = fail_fast;
  c.strict_validation = true;
  return c;
}

// A run event in short: name, node, and the fields that vary by type.
std::string Describe(const testing::Frame& f) {
  std::string out = f.event;
  const Json& j = f.json;
  // Each field is added when its key is present, so comparing the strings also proves absence: a
  // plain "dag_end" means there was no error key.
  if (j.contains("node_id")) out += " " + j["node_id"].get<std::string>();
  if (j.contains("result")) out += " result=" + GoV(j["result"]);
  if (j.contains("retries")) out += " retries=" + std::to_string(j["retries"].get<int64_t>());
  if (j.contains("error")) out += " error=" + j["error"].get<std::string>();
  return out;
}

// The engine's progress tracker that also tells when a run has ended.
class EndSignalTracker final : public ProgressTracker {
 public:
  Status Close(const Context& ctx) override { return inner_->Close(ctx); }
  Status Emit(const Context& ctx, std::shared_ptr<ProgressEvent> event) override {
    const bool end = event->type == kEventCompleted || event->type == kEventFailed;
    // The event goes to the inner tracker before the signal, so the history already had its chance
    // to take the final event when AwaitEnd returns.
    Status st = inner_->Emit(ctx, event);
    if (end) {
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    return st;
  }
  Result<std::vector<ProgressEventPtr>> GetHistory(const Context& ctx, const std::string& id, int64_t limit) override {
    return inner_->GetHistory(ctx, id, limit);
  }
  Result<ProgressSummary> GetProgress(const Context& ctx, const std::string& id) override {
    return inner_->GetProgress(ctx, id);
  }
  Result<ProgressQueue> Subscribe(const Context& ctx, const std::string& id) override {
    return inner_->Subscribe(ctx, id);
  }
  Status Unsubscribe(const Context& ctx, const std::string& id, const ProgressQueue& q) override {
    return inner_->Unsubscribe(ctx, id, q);
  }
  bool AwaitEnd() {
    std::unique_lock lk(mu_);
    // ended_ is not reset, so this tells of the first run to end on this tracker; a test with
    // several runs can't use it for the later ones.
    return cv_.wait_for(lk, 10s, [&] { return ended_; });
  }
  // Reads the tracker's own history, which lets a test see events that the client callback is not
  // given.
  std::vector<std::string> Types(const std::string& id) {
    std::vector<std::string> out;
    auto history = inner_->GetHistory(Context(), id, 0);
    for (const auto& e : *history) out.push_back(e->type);
    return out;
  }

 private:
  std::shared_ptr<MemoryProgressTracker> inner_ = NewMemoryProgressTracker();
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

class Bridged : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the fake clock, retry and pause waits end when the test advances it, not by real time.
    engine_ = NewDAGEngineWith(clock_, &tasks_, logging::NewCaptureLogger(logs_));
    engine_->SetProgressTracker(tracker_);
  }
  // Fails the test if work started in the task group has not ended within 10 s.
  void TearDown() override { EXPECT_TRUE(tasks_.Stop(10s)); }

  std::future<BridgedRun> Start(NodeList nodes, DAGConfig cfg, std::shared_ptr<NodeExecutor> ex, SSECallback cb) {
    // The arguments are captured by value because the callers pass temporaries. A future from
    // std::async waits in its destructor, so the run can't outlast the fixture that the lambda
    // points to, even if an assertion ends the test early.
    return std::async(std::launch::async, [this, nodes, cfg, ex, cb] {
      return engine_->ExecuteDAGWithBridge(Context(), nodes, cfg, ex, cb);
    });
  }
  std::string OnlyRunID() {
    auto all = engine_->ListExecutions(Context(), "");
    // Empty when the listing fails or when there is not exactly one execution, so call it once the
    // run is known to have started.
    return all && all->size() == 1 ? all->front().id : "";
  }
  size_t Warnings(std::string_view text) { return logs_->Find({text}).size(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared before engine_, which is given its address: members are destroyed in reverse order,
  // so the fixture lets go of the engine first.
  TaskGroup tasks_{"bridge-test"};
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<EndSignalTracker> tracker_ = std::make_shared<EndSignalTracker>();
  std::shared_ptr<DAGEngineImpl> engine_;
};

// ---- whole runs ----------------------------------------------------------------------------

TEST_F(Bridged, RunEventsReachTheCallbackInOrder) {
  // One run with its script and the frames expected from it, written in the short form that
  // Describe makes.
  struct Case {
    std::string name;
    NodeList nodes;
    DAGConfig cfg;
    std::map<std::string, std::vector<Outcome>> script;
    int advances;   // back-off pauses to drive
    int throw_on;   // 0: the callback never throws
    std::vector<std::string> frames;
    bool fails;
  };
  auto retried = N("a");
  // Sets the 3 in "(1/3)" and "(2/3)". Two scripted failures make two back-off pauses, hence
  // advances is 2 in that case.
  retried->retry_count = 3;
  const std::vector<Case> cases = {
      {"two nodes in a row",
       {N("a"), N("b", {"a"})},
       Cfg(),
       {},
       0,
       0,
       {"dag_start", "node_start a", "node_end a result=out-a", "node_start b", "node_end b result=out-b", "dag_end"},
       false},
      {"fails twice, then succeeds",
       {retried},
       Cfg(),
       {{"a", {Err("e1"), Err("e2"), Ok("fine")}}},
       2,
       0,
       {"dag_start", "node_start a", "node_retrying a retries=1 error=node retrying (1/3): name-a",
        "node_retrying a retries=2 error=node retrying (2/3): name-a", "node_end a result=fine", "dag_end"},
       false},
      {"fail-fast",
       {N("a"), N("b", {"a"})},
       Cfg(true),
       {{"a", {Err("boom")}}},
       0,
       0,
       {"dag_start", "node_start a", "node_error a error=boom", "dag_end error=dag failed (fail-fast)"},
       true},
      {"the callback throws on the third event",
       {N("a"), N("b", {"a"})},
       Cfg(),
       {},
       0,
       3,
       {"dag_start", "node_start a", "node_start b", "node_end b result=out-b", "dag_end"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // The third event is "node_end a", after dag_start and "node_start a". It alone is missing
    // from the expected frames, and node b still runs.
    if (c.throw_on > 0) rec.ThrowOn(c.throw_on);
    auto ex = std::make_shared<StepExecutor>(c.script);
    auto fut = Start(c.nodes, c.cfg, ex, rec.Callback());
    for (int i = 0; i < c.advances; ++i) {
      // The back-off starts only after the attempt before it returned.
      ex->AwaitReturned("a", i + 1);
      ASSERT_TRUE(clock_->AwaitSleepers(1));
      // Ends the back-off at once. Advancing before the sleeper is registered could leave the run
      // waiting for a time that has already passed.
      clock_->Advance(10s);
    }
    BridgedRun run = fut.get();
    ASSERT_TRUE(run.execution);
    std::vector<std::string> got;
    for (const auto& f : rec.Frames()) {
      EXPECT_EQ(f.json["type"], f.event);
      // The dag_id that clients see is the id of the execution.
      EXPECT_EQ(f.json["dag_id"], run.execution->id);
      got.push_back(Describe(f));
    }
    EXPECT_EQ(got, c.frames);
    const auto frames = rec.Frames();
    ASSERT_FALSE(frames.empty());
    // Looks at the raw text, so a "progress" key fails the check even if its value were zero or
    // null.
    EXPECT_EQ(frames.front().data.find("progress"), std::string::npos) << frames.front().data;
    EXPECT_EQ(run.error.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(run.execution->status, "FAILED");
      EXPECT_EQ(run.error->message(), run.execution->error_message);
      // The run's error names the node and the attempts made, while the dag_end frame carries the
      // general fail-fast text. One attempt, because this node sets no retry count.
      EXPECT_EQ(run.error->message(), "node a failed after 1 attempts: boom");
    }
    EXPECT_EQ(ex->WithBridge() > 0, true);
    if (c.throw_on > 0) {
      // The log capture is shared by all cases of the loop. One line is right because just the
      // last case makes the callback throw, and does so once.
      EXPECT_EQ(logs_->Find({"StreamBridge: SSE 回调恐慌已隔离（该事件丢弃，事件泵继续运行）", "callback broke"}).size(),
                1u);
    }
  }
}

TEST_F(Bridged, PausedRunSendsNoClientEvent) {
  Recorder rec;
  auto ex = std::make_shared<StepExecutor>(std::map<std::string, std::vector<Outcome>>{{"a", {Hold("held")}}});
  auto fut = Start({N("a"), N("b", {"a"})}, Cfg(), ex, rec.Callback());
  // Node a must be running before the pause; by then the execution is also listed, so OnlyRunID
  // can find it.
  ex->AwaitHeld(1);
  const std::string id = OnlyRunID();
  ASSERT_TRUE(engine_->Pause(Context(), id));
  // Released after the pause is set, so the engine meets the pause before it gets to node b.
  ex->Release("a");
  ASSERT_TRUE(clock_->AwaitSleepers(1));  // the paused loop waits for its next look
  ASSERT_TRUE(engine_->Resume(Context(), id));
  // Resume alone does not wake the loop, which sleeps on the fake clock; moving the clock lets it
  // look again and see that it may go on.
  clock_->Advance(1s);
  ASSERT_FALSE(fut.get().error);
  auto types = tracker_->Types(id);
  // The tracker did get the pause, which shows that it was held back from the client and not
  // simply missing.
  EXPECT_NE(std::find(types.begin(), types.end(), "PAUSED"), types.end());
  std::vector<std::string> got;
  for (const auto& f : rec.Frames()) got.push_back(f.event);
  EXPECT_EQ(got, (std::vector<std::string>{"dag_start", "node_start", "node_end", "node_start", "node_end",
                                           "dag_end"}));
}

TEST_F(Bridged, SlowCallbackDropsRunEventsBeyondTheQueueAndIsWaitedFor) {
  constexpr int kNodes = 80;
  NodeList nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(N("n" + std::to_string(i)));
  DAGConfig cfg = Cfg();
  cfg.max_parallel = 8;
  cfg.progress_channel_size = 1000;  // the run's own queue keeps everything
  Recorder rec;
  // Holds from the first call on, so the bridge can hand over nothing more while the run keeps
  // filling its queue.
  rec.HoldFrom(1);
  auto fut = Start(nodes, cfg, std::make_shared<StepExecutor>(), rec.Callback());
  ASSERT_TRUE(rec.AwaitHeld());
  // The run ends at its own pace while the first event is still with the client.
  ASSERT_TRUE(tracker_->AwaitEnd());
  // The run is over, yet the call has not returned: it still waits for the callback to take what
  // was queued.
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout) << "returned before the callback had the queue";
  rec.Release();
  BridgedRun run = fut.get();
  ASSERT_TRUE(run.execution);
  EXPECT_EQ(run.execution->status, "COMPLETED");
  // dag_start and dag_end plus a start and an end for each node: 2 + 2 * 80 = 162.
  const size_t total = 2 + 2 * kNodes;
  const size_t delivered = rec.Frames().size();
  const size_t dropped = Warnings("StreamBridge: 事件 channel 满，丢弃事件");
  // At least the queue's worth behind the held event; the last few events
  // may still have been on their way to the bridge when the client woke.
  EXPECT_GE(delivered, streamBridgeEventChSize);
  EXPECT_GE(dropped, 1u);
  // An event is either delivered or logged as dropped, so the two counts must add up to 162
  // wherever the split falls.
  EXPECT_EQ(delivered + dropped, total);
  EXPECT_EQ(rec.Frames().front().event, "dag_start");
}

TEST_F(Bridged, NodeEventsGoOutUnderOneName) {
  Recorder rec;
  auto ex = std::make_shared<StepExecutor>();
  ex->on_call = [](const Context& ctx, const DAGNode& node) {
    auto bridge = StreamBridgeFromContext(ctx);
    ASSERT_TRUE(bridge);
    for (auto [type, index] : std::vector<std::pair<std::string_view, int64_t>>{
             {kNodeEventChunk, 0}, {kNodeEventReasoning, 1}, {kNodeEventToolStart, 0}, {kNodeEventToolEnd, 0}}) {
      NodeStreamEvent ev;
      ev.type = std::string(type);
      ev.node_id = node.id;
      ev.content = "piece";
      ev.index = index;
      // success is left unset for the other types, so that its absence from their JSON can be
      // checked below.
      if (type == kNodeEventToolEnd) ev.success = true;
      bridge->SendNodeEvent(ev);
    }
  };
  // The call returns after the callback has had the queued events, so the frames can be read
  // without waiting.
  ASSERT_FALSE(engine_->ExecuteDAGWithBridge(Context(), {N("a")}, Cfg(), ex, rec.Callback()).error);
  std::vector<Json> node_events;
  for (const auto& f : rec.Frames()) {
    // The recording also holds the run events. The node events share one event name and are told
    // apart by "type" in the data.
    if (f.event == kNodeEventName) node_events.push_back(f.json);
  }
  ASSERT_EQ(node_events.size(), 4u);
  EXPECT_EQ(node_events[0]["type"], "dag_node_chunk");
  EXPECT_EQ(node_events[1]["type"], "dag_node_reasoning");
  EXPECT_EQ(node_events[2]["type"], "dag_node_tool_start");
  EXPECT_EQ(node_events[3]["type"], "dag_node_tool_end");
  // An index of 0 is left out of the JSON, while the 1 of the reasoning event is written.
  EXPECT_FALSE(node_events[0].contains("index"));
  EXPECT_EQ(node_events[1]["index"], 1);
  EXPECT_FALSE(node_events[0].contains("success"));
  EXPECT_EQ(node_events[3]["success"], true);
  EXPECT_EQ(node_events[0]["dag_id"], "");  // always written
  EXPECT_EQ(node_events[0]["node_id"], "a");
}

TEST_F(Bridged, NoCallbackIsAPlainRun) {
  auto ex = std::make_shared<StepExecutor>();
  auto plain = engine_->Execute(Context(), {N("a"), N("b", {"a"})}, Cfg(), ex);
  BridgedRun bridged = engine_->ExecuteDAGWithBridge(Context(), {N("a"), N("b", {"a"})}, Cfg(), ex, nullptr);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(bridged.execution);
  EXPECT_FALSE(bridged.error);
  EXPECT_EQ(bridged.execution->status, plain->status);
  EXPECT_EQ(bridged.execution->node_statuses, plain->node_statuses);
  EXPECT_EQ(bridged.execution->node_results["b"].output, plain->node_results["b"].output);
  // The executor served both runs, so zero covers the plain one and the one with a null callback.
  EXPECT_EQ(ex->WithBridge(), 0);
}

TEST_F(Bridged, RefusedRuns) {
  Recorder rec;
  auto none = engine_->ExecuteDAGWithBridge(Context(), {N("a")}, Cfg(), nullptr, rec.Callback());
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(), "nodeExecutor is nil");
  // a needs b and b needs a, so there is no node to begin with and the run is refused before it
  // starts.
  auto cyclic = engine_->ExecuteDAGWithBridge(Context(), {N("a", {"b"}), N("b", {"a"})}, Cfg(),
                                              std::make_shared<StepExecutor>(), rec.Callback());
  ASSERT_TRUE(cyclic.error);
  EXPECT_FALSE(cyclic.execution);
  // Neither refusal leaves an execution in the list or an event with the client.
  EXPECT_TRUE(engine_->ListExecutions(Context(), "")->empty());
  EXPECT_TRUE(rec.Frames().empty());
}

// ---- the bridge alone ------------------------------------------------------------------------

TEST(StreamBridge, SendAfterCloseIsLostWithoutAWord) {
  TaskGroup tasks("bridge-alone");
  auto logs = std::make_shared<logging::LogCapture>();
  Recorder rec;
  auto bridge = NewStreamBridge(rec.Callback(), logging::NewCaptureLogger(logs), &tasks);
  bridge->Start(Context());
  DAGEvent ev;
  ev.type = "node_start";
  ev.dag_id = "d";
  bridge->Send(ev);
  // Waits until the queued event is delivered, which is why the frames can be counted right after.
  bridge->Close();
  bridge->Send(ev);
  bridge->SendNodeEvent(NodeStreamEvent{.type = "dag_node_chunk"});
  bridge->Close();  // a second close only waits
  EXPECT_EQ(rec.Frames().size(), 1u);
  EXPECT_NE(rec.Frames()[0].json["timestamp"], 0);  // filled at dispatch
  EXPECT_EQ(bridge->Queued(), 0u);
  // Sending to a closed bridge logs nothing, unlike an event dropped because the queue is full.
  EXPECT_TRUE(logs->Lines().empty());
  EXPECT_TRUE(tasks.Stop(5s));
}

TEST(StreamBridge, CallbackErrorsAreLoggedAndThePumpGoesOn) {
  TaskGroup tasks("bridge-alone");
  auto logs = std::make_shared<logging::LogCapture>();
  // A plain int is enough because it is read after Close, when the callback is done.
  int calls = 0;
  auto bridge = NewStreamBridge(
      [&](const std::string&, const std::string&) -> Status {
        ++calls;
        return Fail("client gone");
      },
      logging::NewCaptureLogger(logs), &tasks);
  bridge->Start(Context());
  bridge->Send(DAGEvent{.type = "dag_start", .dag_id = "d"});
  bridge->SendNodeEvent(NodeStreamEvent{.type = "dag_node_chunk", .node_id = "a"});
  bridge->Close();
  // The error from the first event did not keep the second from being delivered.
  EXPECT_EQ(calls, 2);
  // Run events and node events fail with different log texts, so each is looked up by its own.
  EXPECT_EQ(logs->Find({"StreamBridge: SSE 回调失败", "client gone"}).size(), 1u);
  EXPECT_EQ(logs->Find({"StreamBridge: 节点事件 SSE 回调失败", "client gone"}).size(), 1u);
  EXPECT_TRUE(tasks.Stop(5s));
}

TEST(StreamBridge, ProgressEventsWithoutAClientForm) {
  // The want_ fields count only when has_form is true; the loop skips them otherwise.
  struct Case {
    std::string type;
    std::optional<std::map<std::string, Json>> meta;
    std::string message;
    bool has_form;
    std::string want_type;
    std::string want_error;
    int64_t want_retries;
    Json want_result;
  };
  // Metadata of the wrong kind falls back to the empty value: an attempt of 1.5 gives 0 retries, a
  // name of 7 gives no node name, and the empty output of a failed node gives a null result.
  const std::vector<Case> cases = {
      {"PAUSED", std::nullopt, "dag paused", false, "", "", 0, nullptr},
      {"NODE_TOOL_START", std::nullopt, "", false, "", "", 0, nullptr},
      {"NODE_TOOL_DONE", std::nullopt, "", false, "", "", 0, nullptr},
      {"STEP_DONE", std::nullopt, "", false, "", "", 0, nullptr},
      {"CANCELLED", std::nullopt, "ctx done", true, "dag_end", "ctx done", 0, nullptr},
      {"NODE_FAILED", std::map<std::string, Json>{{"output", ""}}, "node failed: x", true, "node_error",
       "node failed: x", 0, nullptr},
      {"NODE_RETRYING", std::map<std::string, Json>{{"attempt", 1.5}}, "again", true, "node_retrying", "again", 0,
       nullptr},
      {"NODE_DONE", std::map<std::string, Json>{{"output", Json{{"k", 1}}}, {"name", 7}}, "", true, "node_end", "", 0,
       Json{{"k", 1}}},
      {"APPROVAL_REQUIRED", std::nullopt, "审批 required: ok?", true, "approval_required", "审批 required: ok?", 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ProgressEvent ev;
    ev.type = c.type;
    ev.execution_id = "d";
    ev.message = c.message;
    ev.metadata = c.meta;
    ev.timestamp = Time::FromUnixMilli(1700000000123);
    auto [out, ok] = adaptProgressToDAGEvent(&ev);
    EXPECT_EQ(ok, c.has_form);
    if (!ok) continue;
    EXPECT_EQ(out.type, c.want_type);
    EXPECT_EQ(out.error, c.want_error);
    EXPECT_EQ(out.retries, c.want_retries);
    EXPECT_EQ(out.result, c.want_result);
    EXPECT_EQ(out.node_name, "");
    EXPECT_EQ(out.timestamp, 1700000000123);
  }
  // A null event is answered with "no client form" too.
  EXPECT_FALSE(adaptProgressToDAGEvent(nullptr).second);
}

}  // namespace
}  // namespace tovarin::workflow
