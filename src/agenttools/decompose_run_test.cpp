/*
 * Drives background runs through the real engine and process task group with scripted nodes, and
 * checks what reaches the outside: frames, task records, activities, briefs and gate places. The
 * test doubles write into one shared Journal, which lets a test wait for an outcome and compare
 * the order across outlets. Since runs outlive the call that starts them, tests wait for the
 * process group before reading final state, and the fixture does so again before the database
 * closes. Budget, release, overrides, observation and statistics are tested directly, without a
 * run.
 */
#include "agenttools/decompose_run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "agenttools/fc_tools_fixture_test.hpp"
#include "agent/context_keys.hpp"
#include "common/task_group.hpp"
#include "storage/message_repository.hpp"
#include "workflow/stream_bridge.hpp"

namespace tovarin::agenttools {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedNodes;
using workflow::DAGNode;

// Turns a span into the absolute steady-clock deadline that Wait takes; the cast fits nanoseconds
// to that clock's own unit.
SteadyTime In(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// What happened, in order, across the run's outlets.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lk(mu_);
    // Entries come from the test thread and from background tasks, so their order is the order in
    // which the lock was taken.
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    // Hands out a copy, so the caller can compare it while background tasks go on adding.
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Until an entry equal to e exists (or ~10 s pass).
  bool Await(const std::string& e) const {
    std::unique_lock lk(mu_);
    // The condition is checked before the first wait too, so an entry added earlier is found at
    // once. A time-out returns false, which the tests assert on.
    return cv_.wait_for(lk, 10s, [&] { return std::find(entries_.begin(), entries_.end(), e) != entries_.end(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Keeps the arguments of each record and notes the event in the journal. The journal is held by
// raw pointer and must outlive the sink.
class JournalTaskSink final : public DAGTaskSink {
 public:
  explicit JournalTaskSink(Journal* j) : j_(j) {}
  void RecordDAGSubmitted(const std::string& task_id, const std::string& conv_id,
                          const std::string& parent_task_id) override {
    std::lock_guard lk(mu_);
    submitted.push_back({task_id, conv_id, parent_task_id});
    // Added with mu_ still held. This cannot deadlock, because the journal takes only its own lock
    // and never calls back.
    j_->Add("submitted");
  }
  void RecordDAGFinished(const std::string& task_id, const std::string& conv_id, const std::string& status,
                         const std::string& result_json, const std::string& err_msg) override {
    {
      // The row is stored before the journal hears of it, so a test woken by "finished:..." finds
      // the row in Finished().
      std::lock_guard lk(mu_);
      finished.push_back({task_id, conv_id, status, result_json, err_msg});
    }
    j_->Add("finished:" + status);
  }
  std::vector<std::vector<std::string>> Finished() const {
    std::lock_guard lk(mu_);
    return finished;
  }
  // Read by the tests without the lock. That works because the record is made on the thread
  // calling Start, before Start returns.
  std::vector<std::vector<std::string>> submitted;

 private:
  Journal* j_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> finished;
};

// Passes briefs on to the real repository, so tests can check both their place in the order and
// the stored text.
class JournalBriefs final : public storage::BriefSink {
 public:
  JournalBriefs(std::shared_ptr<storage::BriefSink> real, Journal* j) : real_(std::move(real)), j_(j) {}
  Result<std::string> AppendAssistantBrief(const Context& ctx, const std::string& session_id,
                                           const std::string& content) override {
    // Noted before the row is written, so "brief" in the journal marks the attempt and not yet a
    // stored message.
    j_->Add("brief");
    return real_->AppendAssistantBrief(ctx, session_id, content);
  }

 private:
  std::shared_ptr<storage::BriefSink> real_;
  Journal* j_;
};

// The same wrapper for activities: listing passes straight through, recording is noted first and
// then forwarded.
class JournalActivities final : public ports::AgentActivityRepository {
 public:
  JournalActivities(std::shared_ptr<ports::AgentActivityRepository> real, Journal* j) : real_(std::move(real)), j_(j) {}
  Result<std::vector<ports::AgentActivity>> ListByConversation(const Context& ctx, const std::string& conv,
                                                               int64_t limit, int64_t offset) override {
    return real_->ListByConversation(ctx, conv, limit, offset);
  }
  Status Record(const Context& ctx, ports::AgentActivity* activity) override {
    j_->Add("activity");
    return real_->Record(ctx, activity);
  }

 private:
  std::shared_ptr<ports::AgentActivityRepository> real_;
  Journal* j_;
};

// Records what the observation hands to the evolution.
class RecordingEvolution final : public evolution::WorkflowEvolution {
 public:
  Result<std::optional<evolution::WorkflowSuggestion>> Analyze(
      const Context&, const std::vector<evolution::EvoNodeResult>& results,
      const std::vector<storage::evolution::EvoNodeSpec>& specs,
      const std::shared_ptr<evolution::EvoStatsProvider>&) override {
    std::lock_guard lk(mu_);
    this->results = results;
    this->specs = specs;
    ++calls;
    cv_.notify_all();
    // An empty suggestion with no error: the observation reaches Analyze and is given nothing to
    // evolve, which is why Evolve can simply fail.
    return std::optional<evolution::WorkflowSuggestion>();
  }
  Result<storage::evolution::BlueprintVersion> Evolve(const Context&, const evolution::WorkflowSuggestion*,
                                                      const std::vector<storage::evolution::EvoNodeSpec>&,
                                                      const std::shared_ptr<evolution::WorkflowVersionStore>&) override {
    return Fail("not used");
  }
  Result<std::vector<storage::evolution::BlueprintVersion>> ListVersions(
      const Context&, const std::string&, const std::shared_ptr<evolution::WorkflowVersionStore>&) override {
    return std::vector<storage::evolution::BlueprintVersion>{};
  }
  bool AwaitCall() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls > 0; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int calls = 0;
  std::vector<evolution::EvoNodeResult> results;
  std::vector<storage::evolution::EvoNodeSpec> specs;
};

class RecordingTraces final : public storage::evolution::ExecutionTraceStore {
 public:
  Result<std::vector<storage::evolution::ExecutionTrace>> GetRecentTraces(const Context&, const std::string&,
                                                                         int64_t) override {
    return std::vector<storage::evolution::ExecutionTrace>{};
  }
  Status SaveTrace(const Context&, storage::evolution::ExecutionTrace* trace) override {
    std::lock_guard lk(mu);
    // Copies the trace, since the pointer refers to an object owned by the caller's task.
    saved.push_back(*trace);
    return {};
  }
  std::mutex mu;
  std::vector<storage::evolution::ExecutionTrace> saved;
};

// Reads find nothing and all writes except none are refused, so it can stand in wherever a version
// store merely has to be present.
class NoVersions final : public storage::evolution::WorkflowVersionStore {
 public:
  Status ActivateVersion(const Context&, const std::string&, const std::string&) override { return Fail("no"); }
  Status ArchiveVersion(const Context&, const std::string&, const std::string&) override { return Fail("no"); }
  Result<std::optional<storage::evolution::BlueprintVersion>> GetVersion(const Context&, const std::string&) override {
    return std::optional<storage::evolution::BlueprintVersion>();
  }
  Result<std::vector<storage::evolution::BlueprintVersion>> GetVersions(const Context&, const std::string&) override {
    return std::vector<storage::evolution::BlueprintVersion>{};
  }
  Status IncrementExecutionCount(const Context&, const std::string&) override { return Fail("no"); }
  Result<std::vector<storage::evolution::BlueprintSummary>> ListBlueprints(const Context&) override {
    return std::vector<storage::evolution::BlueprintSummary>{};
  }
  Result<storage::evolution::BlueprintVersion> SaveVersion(const Context&,
                                                          storage::evolution::BlueprintVersion*) override {
    return Fail("no");
  }
};

class FixedOverrides final : public storage::evolution::CategoryOverrideStore {
 public:
  Result<std::map<std::string, storage::evolution::CategoryOverride>> GetCategoryOverrides(const Context&) override {
    // Lets one test switch the same store from answering to failing halfway through.
    if (fail) return Fail("store down");
    return overrides;
  }
  Status UpsertCategoryOverride(const Context&, const storage::evolution::CategoryOverride*) override { return {}; }
  std::map<std::string, storage::evolution::CategoryOverride> overrides;
  bool fail = false;
};

// Sets id and name alone; time-out, retries and category keep the defaults of DAGNode, so the
// run's configuration applies to them.
std::vector<DAGNode> Plan(std::initializer_list<std::pair<const char*, const char*>> ids_and_names) {
  std::vector<DAGNode> out;
  for (const auto& [id, name] : ids_and_names) {
    DAGNode n;
    n.id = id;
    n.name = name;
    out.push_back(n);
  }
  return out;
}

class DecomposeRun : public testing::ToolsFixture {
 protected:
  // Extends the base fixture, which must be set up first because the database and the dependencies
  // used here come from it.
  void SetUp() override {
    ToolsFixture::SetUp();
    // The session the tests' contexts point to, and the one Briefs() looks in by default.
    ASSERT_TRUE(
        db_->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id) VALUES ('conv-1', 'default', 'u')"));
    ref_ = std::make_shared<TaskDecomposeRef>();
    task_sink_ = std::make_shared<JournalTaskSink>(&journal_);
    ref_->SetDAGTaskSink(task_sink_);
    // Briefs go through the real repository into the test database, with the journal wrapped
    // around it.
    ref_->SetBriefSink(std::make_shared<JournalBriefs>(
        storage::NewSerialMessageRepository(storage::NewMessageRepository(db_)), &journal_));
    deps_.task_decompose_ref = ref_;
    deps_.activity_repo = std::make_shared<JournalActivities>(activities_, &journal_);
    // The engine is given the same process group as the runs, the group TearDown waits for.
    engine_ = workflow::NewDAGEngineWith(SystemClock(), &ProcessTasks());
  }
  void TearDown() override {
    // Every run, its gate place and its observation end before the database.
    EXPECT_TRUE(ProcessTasks().Wait(In(20s)));
    // The gate is shared by the whole process, so a place left taken here would make later tests
    // see a fuller gate.
    EXPECT_EQ(tools::defaultDagGate().InUse(), 0);
    ToolsFixture::TearDown();
  }

  // Uses the fixture's engine and scripted nodes, so a test varies just the context, the plan and
  // the goal.
  Result<Json> Start(const Context& ctx, std::vector<DAGNode> nodes, const std::string& goal = "写一份报告") {
    return RunOrchestrationAsync(ctx, deps_, engine_, nodes_, std::move(nodes), goal, Time::Now());
  }
  std::vector<std::string> Briefs(const std::string& conv = "conv-1") {
    std::vector<std::string> out;
    auto rows = db_->Query(Context(), "SELECT content FROM chat.messages WHERE session_id = ? AND role = 'assistant'",
                           {conv});
    EXPECT_TRUE(rows);
    if (rows) {
      // Returns the assistant messages stored for the conversation; a failed query has already
      // been reported and yields an empty list.
      for (const auto& r : *rows) out.push_back(r.Text("content"));
    }
    return out;
  }

  Journal journal_;
  std::shared_ptr<TaskDecomposeRef> ref_;
  std::shared_ptr<JournalTaskSink> task_sink_;
  std::shared_ptr<workflow::DAGEngineImpl> engine_;
  std::shared_ptr<ScriptedNodes> nodes_ = std::make_shared<ScriptedNodes>();
};

// ---- configuration and gate ------------------------------------------------------------

TEST(DecomposeConfig, BudgetByNodeCount) {
  // The rows sit on the edges: 5 nodes fill one wave and 6 open a second, 40 to 80 minutes. 26
  // nodes need 6 waves, which is 240 minutes and so exactly the ceiling. The largest int64_t
  // checks that rounding up does not overflow, and the last row is one wave beyond the early
  // return.
  const struct {
    int64_t nodes;
    Duration budget;
  } cases[] = {
      {0, 40min},  {1, 40min},  {5, 40min},          {6, 80min},
      {7, 80min},  {26, 4h},    {40, 4h},            {std::numeric_limits<int64_t>::max(), 4h},
      {-3, 40min}, {5 * dagChainMaxWaves + 1, 4h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskDecomposeDAGConfig(c.nodes).execution_timeout, c.budget) << c.nodes;
  }
  const workflow::DAGConfig cfg = taskDecomposeDAGConfig(3);
  EXPECT_EQ(cfg.max_parallel, 5);
  EXPECT_FALSE(cfg.fail_fast);
  EXPECT_EQ(cfg.default_timeout, Duration(10min));
  EXPECT_EQ(cfg.retry_attempts, 1);
  EXPECT_EQ(cfg.progress_channel_size, 100);
  EXPECT_TRUE(cfg.enable_checkpoint);
  EXPECT_TRUE(cfg.strict_validation);
  EXPECT_TRUE(cfg.skip_replanning);
}

// Both places are taken first, so a second release that counted would show 0 in use instead of 1.
TEST(DecomposeConfig, AReleaseCalledTwiceFreesOnePlace) {
  tools::CountGate gate(2);
  ASSERT_TRUE(gate.TryAcquire());
  ASSERT_TRUE(gate.TryAcquire());
  GateRelease release = dagGateRelease(gate);
  release();
  release();
  EXPECT_EQ(gate.InUse(), 1);
}

TEST_F(DecomposeRun, AThirdRunIsRefusedUntilAPlaceIsFree) {
  // Held nodes do not finish, which keeps both places taken while the third run is tried.
  nodes_->hold = true;
  ASSERT_TRUE(Start(TurnCtx(), Plan({{"a", "检索"}})));
  ASSERT_TRUE(Start(TurnCtx(), Plan({{"b", "撰写"}})));
  ASSERT_TRUE(nodes_->AwaitStarted(2));
  EXPECT_EQ(tools::defaultDagGate().InUse(), 2);

  // Earlier runs have sent steps of their own; counting from here singles out the frames of the
  // third.
  const size_t before = sink_.OfType("dag_step").size();
  auto third = Start(TurnCtx(), Plan({{"x", "一"}, {"y", "二"}}));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "当前已有 2 个拆解任务在执行，请稍后再试（并发上限 2）");
  auto steps = sink_.OfType("dag_step");
  // Exactly two: the announcement made before the gate is asked, then the refusal.
  ASSERT_EQ(steps.size(), before + 2);
  const SortedJson& running = steps[before];
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["total"], 2);
  EXPECT_EQ(running["steps"], (SortedJson::array({{{"id", "x"}, {"status", "pending"}, {"title", "一"}},
                                                   {{"id", "y"}, {"status", "pending"}, {"title", "二"}}})));
  const SortedJson& failed = steps[before + 1];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "并发上限");
  // The shared id lets a reader of the stream match the refusal with the run it has just seen
  // announced.
  EXPECT_EQ(failed["task_id"], running["task_id"]);
  EXPECT_EQ(task_sink_->submitted.size(), 2u);  // no row for the refused run

  // A finished run frees its place.
  nodes_->Release();
  // The place is freed at the very end of the task, after the finished record, so the test waits
  // for the group and not for the journal.
  ASSERT_TRUE(ProcessTasks().Wait(In(20s)));
  EXPECT_EQ(tools::defaultDagGate().InUse(), 0);
  ASSERT_TRUE(Start(TurnCtx(), Plan({{"c", "再来"}})));
}

// ---- the run's events -------------------------------------------------------------------

TEST_F(DecomposeRun, ALiveTurnGetsTheEngineFramesAndWithoutASinkChunksAreStored) {
  auto submitted = Start(TurnCtx(), Plan({{"a", "检索"}, {"b", "撰写"}}));
  ASSERT_TRUE(submitted);
  // Comparing the dumped text checks the form of the answer along with its values. The random
  // task_id is copied from the answer and checked on its own below.
  EXPECT_EQ(submitted->dump(), Json({{"task_id", (*submitted)["task_id"]},
                                     {"status", "submitted"},
                                     {"async", true},
                                     {"summary", "拆解任务已提交后台执行，完成后将自动回灌本会话"},
                                     {"node_count", 2}})
                                   .dump());
  const std::string task_id = (*submitted)["task_id"];
  // The length is 3 for the prefix plus 8, and the search for a character that is not lower-case
  // hex begins at index 3, behind the prefix.
  EXPECT_TRUE(task_id.size() == 11 && task_id.starts_with("td_") &&
              task_id.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
      << task_id;
  ASSERT_TRUE(journal_.Await("finished:succeeded"));
  ASSERT_TRUE(ProcessTasks().Wait(In(20s)));

  int chunks = 0;
  for (const SortedJson& f : sink_.Frames()) {
    // The stream also carries the steps of the run; only the frames of the engine are looked at
    // here.
    if (f.value("event", "") != "dag_node_event") continue;
    EXPECT_EQ(f["task_id"], task_id);
    EXPECT_EQ(f["status"], "running");
    if (f["raw"].get<std::string>().find("片段-") != std::string::npos) ++chunks;
  }
  // One chunk from each of the two nodes.
  EXPECT_EQ(chunks, 2);
  for (const auto& row : Events()) EXPECT_NE(row.event_type, "dag_node") << "a live turn stores no node rows";

  // A worker's context: the conversation, but no turn to stream to.
  const Context worker = agent::WithParentWorkerTaskID(llmctx::WithAgentConversationID(Context(), "conv-1"), "w-1");
  // Without a live sink the chunk must end up as a stored row, so the same kind of run is checked
  // in the other outlet.
  auto quiet = Start(worker, Plan({{"c", "汇总"}}));
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(ProcessTasks().Wait(In(20s)));
  int stored = 0;
  for (const auto& row : Events()) {
    // The first run left event rows too, but the loop above has shown that none of them is a node
    // row, so those counted here belong to the second.
    if (row.event_type != "dag_node") continue;
    EXPECT_EQ(row.task_id, (*quiet)["task_id"]);
    EXPECT_EQ(row.sub_type, "dag_node_chunk");
    EXPECT_EQ(row.content, "片段-c");
    ++stored;
  }
  EXPECT_EQ(stored, 1);
  // The third value is the parent worker's id taken from the context, which ties the run to the
  // worker that started it.
  EXPECT_EQ(task_sink_->submitted.back(), (std::vector<std::string>{(*quiet)["task_id"], "conv-1", "w-1"}));
}

TEST_F(DecomposeRun, StoppingTheTurnCancelsTheRunButTheWorkersOwnEndDoesNot) {
  nodes_->hold = true;
  // The worker's call context carries the turn's slot.
  auto [worker, end_worker] = WithCancel(llmctx::WithAgentConversationID(Context(), "conv-1"));
  // The slot is laid over the cancellable worker context, so the run sees a request id and a
  // parent that is about to be cancelled.
  const Context in_turn = fc::approval::WithApprovalSlot(worker, "req-1", llmctx::WithAgentConversationID(Context(), "conv-1"),
                                                         sink_.Callback());
  ASSERT_TRUE(Start(in_turn, Plan({{"a", "检索"}})));
  // Makes sure the node is under way, so the cancel below hits a running execution and not one
  // still waiting to start.
  ASSERT_TRUE(nodes_->AwaitStarted(1));
  end_worker();                                   // the hand-off is done; the run goes on
  EXPECT_FALSE(ref_->CancelDAGByRequest("req-x"));  // another turn

  ASSERT_TRUE(ref_->CancelDAGByRequest("req-1"));
  // The held node is never released in this test; the cancel alone must bring the run to its end.
  ASSERT_TRUE(journal_.Await("finished:failed"));
  ASSERT_TRUE(ProcessTasks().Wait(In(20s)));
  auto finished = task_sink_->Finished();
  // One final record, so the cancel path does not report twice.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0][2], "failed");
  EXPECT_EQ(finished[0][3], "");
  EXPECT_EQ(finished[0][4], "context canceled");
  // The brief is written although the run's own context has been cancelled, and it carries the
  // engine's error text.
  EXPECT_EQ(Briefs(), (std::vector<std::string>{"后台拆解任务「写一份报告」已完成（编排链执行失败：context canceled）"}));
  // The failure branch sends no closing "done" frame and records no activity; both are checked
  // here.
  for (const SortedJson& f : sink_.OfType("dag_step")) EXPECT_NE(f["status"], "done");
  EXPECT_TRUE(Activities().empty());
  EXPECT_EQ(capture_->Find({"R2-DEF-K-04: 异步 DAG 执行失败（终态回写 failed）", "context canceled"}).size(), 1u);
  // Asked again after the group is idle, the same request id must find nothing.
  EXPECT_FALSE(ref_->CancelDAGByRequest("req-1")) << "the entry leaves with its run";
}

TEST_F(DecomposeRun, ARunWithoutSlotCannotBeStoppedAndOutlivesItsWorker) {
  nodes_->hold = true;
  auto [worker, end_worker] = WithCancel(llmctx::WithAgentConversationID(Context(), "conv-1"));
  ASSERT_TRUE(Start(worker, Plan({{"a", "检索"}})));
  ASSERT_TRUE(nodes_->AwaitStarted(1));
  // The run's context drops the caller's cancellation, so ending the worker must leave the held
  // node waiting.
  end_worker();
  // With no slot there is no request id to reach the run by, so neither an empty id nor some other
  // one may stop it.
  EXPECT_FALSE(ref_->CancelDAGByRequest(""));
  EXPECT_FALSE(ref_->CancelDAGByRequest("req-1"));
  nodes_->Release();
  // Reaching "succeeded" after the release proves that none of the three attempts above touched
  // the run.
  ASSERT_TRUE(journal_.Await("finished:succeeded"));
}

// ---- a finished run ---------------------------------------------------------------------

TEST_F(DecomposeRun, ASuccessfulRunIsToldInOrder) {
  // All three collaborators are needed; with one missing the observation would be skipped and
  // nothing recorded.
  auto evo = std::make_shared<RecordingEvolution>();
  auto traces = std::make_shared<RecordingTraces>();
  deps_.workflow_evolution = evo;
  deps_.trace_store = traces;
  deps_.version_store = std::make_shared<NoVersions>();
  // The frame that ends the run: the observation has begun by then.
  bool observed_first = false;
  // Copied into the lambda by value. The lambda also refers to locals of this test, which is why
  // the group is waited for before they go out of scope.
  SSEEventCallback live = sink_.Callback();
  auto turn = fc::approval::WithApprovalSlot(
      llmctx::WithAgentConversationID(Context(), "conv-1"), "req-1", llmctx::WithAgentConversationID(Context(), "conv-1"),
      [&, live](const std::string& event, const SortedJson& payload) {
        if (payload.value("status", "") == "done") {
          // Looks for the observation's log line at the moment the closing frame passes, which
          // shows that the observation was started first.
          observed_first = !capture_->Find({"TP-WF-EVO-DEBUG: observe 入口"}).empty();
          journal_.Add("frame:done");
        }
        return live(event, payload);
      });

  ASSERT_TRUE(Start(turn, Plan({{"a", "检索资料"}, {"b", "撰写报告"}, {"c", "校对"}})));
  ASSERT_TRUE(journal_.Await("finished:succeeded"));
  // The evolution runs on a task of its own and may still be busy after "finished:succeeded"; its
  // counters are read without a lock once the group is idle.
  ASSERT_TRUE(ProcessTasks().Wait(In(20s)));

  // The final record comes last, so whoever sees it can rely on the activity and the brief having
  // been attempted.
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"submitted", "frame:done", "activity", "brief", "finished:succeeded"}));
  EXPECT_TRUE(observed_first);
  ASSERT_EQ(evo->calls, 1);
  EXPECT_EQ(evo->specs.size(), 3u);
  ASSERT_EQ(traces->saved.size(), 1u);
  EXPECT_EQ(traces->saved[0].blueprint_name, "conv:conv-1");
  EXPECT_EQ(traces->saved[0].num_success, 3);

  // The frame reads "done", the stored row "completed".
  bool completed_row = false;
  // The loop merely looks for one such row, because other rows of the run have other statuses.
  for (const auto& row : Events()) completed_row = completed_row || row.status == "completed";
  EXPECT_TRUE(completed_row);
  auto activities = Activities();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].kind, "decompose");
  EXPECT_EQ(activities[0].status, "success");

  auto briefs = Briefs();
  ASSERT_EQ(briefs.size(), 1u);
  EXPECT_TRUE(briefs[0].starts_with("后台拆解任务「写一份报告」已完成（所有子任务已完成（成功 3，共 3））")) << briefs[0];

  auto finished = task_sink_->Finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0][4], "");
  const Json result = Json::parse(finished[0][3]);
  // The stored result repeats the outcome in a form a program can read: 3 of 3 nodes and an
  // undamaged chain.
  EXPECT_EQ(result["progress"], "3/3");
  EXPECT_EQ(result["chain_status"], "ok");
  EXPECT_EQ(result["results"].size(), 3u);
}

TEST_F(DecomposeRun, APartlyFailedChainStillFinishesSucceeded) {
  // The nodes are scripted to carry this metadata; it is what makes the summary call the chain
  // "partial_failed" here.
  const std::map<std::string, Json> degraded{{"env_tool_degraded", true}, {"env_tool_note", "浏览器不可用"}};
  nodes_->plans["a"].metadata = degraded;
  nodes_->plans["b"].metadata = degraded;
  ASSERT_TRUE(Start(TurnCtx(), Plan({{"a", "检索"}, {"b", "撰写"}})));
  ASSERT_TRUE(journal_.Await("finished:succeeded"));
  auto finished = task_sink_->Finished();
  ASSERT_EQ(finished.size(), 1u);
  // The record's status tells that the run came to its end, and the chain status inside the result
  // tells how well it went.
  EXPECT_EQ(Json::parse(finished[0][3])["chain_status"], "partial_failed");
}

// ---- workflow-evolution hooks -----------------------------------------------------------

TEST(DecomposeEvolution, OverridesRaiseButNeverLower) {
  auto store = std::make_shared<FixedOverrides>();
  // 900000 ms is 15 minutes and 300000 ms is 5, the figures to look for in the table of expected
  // values.
  store->overrides["research"] = {.category = "research", .timeout_ms = 900000, .retry_count = 3,
                                  .source_version = "v2"};
  store->overrides["write"] = {.category = "write", .timeout_ms = 300000, .retry_count = 1, .source_version = "v1"};
  auto node = [](const char* id, const char* category, Duration timeout, int64_t retries) {
    DAGNode n;
    n.id = id;
    n.category = category;
    n.timeout = timeout;
    n.retry_count = retries;
    return n;
  };
  // Node a is raised in both values. Node b keeps its 20 minutes but goes from 0 to 3 retries.
  // Node c has no time-out and takes 5 minutes, yet keeps 2 retries against an override of 1. Node
  // d has a category without an override.
  std::vector<DAGNode> nodes = {node("a", "research", 10min, 1), node("b", "research", 20min, 0),
                                node("c", "write", Duration::zero(), 2), node("d", "other", 1min, 0)};
  auto capture = std::make_shared<logging::LogCapture>();
  const logging::Logger log = logging::NewCaptureLogger(capture);
  applyCategoryOverrides(nodes, store, &log);

  const struct {
    Duration timeout;
    int64_t retries;
  } want[] = {{15min, 3}, {20min, 3}, {5min, 2}, {1min, 0}};
  // The expected rows follow the order of the nodes, which the function changes in place without
  // reordering.
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].timeout, want[i].timeout) << nodes[i].id;
    EXPECT_EQ(nodes[i].retry_count, want[i].retries) << nodes[i].id;
  }
  EXPECT_EQ(capture->Find({"TP-WF-EVO: 消费端应用类别覆盖(超时)", "\"from_ms\":600000", "\"to_ms\":900000"}).size(),
            1u);
  // The ignored override is logged with its source version, so one can tell from the log which
  // version asked for less.
  EXPECT_EQ(capture
                ->Find({"TP-WF-EVO: 消费端忽略调窄的超时覆盖（只允许上调）", "\"node_timeout_ms\":1200000",
                        "\"override_ms\":900000", "\"source_version\":\"v2\""})
                .size(),
            1u);
  EXPECT_EQ(capture->Find({"TP-WF-EVO: 消费端应用类别覆盖(超时)", "\"from_ms\":0", "\"to_ms\":300000"}).size(), 1u);
  EXPECT_EQ(capture->Find({"TP-WF-EVO: 消费端应用类别覆盖(重试)", "\"from\":0", "\"to\":3"}).size(), 1u);
  EXPECT_EQ(capture->Find({"TP-WF-EVO: 消费端忽略调低的重试覆盖（只允许上调）", "\"node_retry\":2",
                           "\"override_retry\":1"})
                .size(),
            1u);

  // Without a logger the nodes still change; a failing store changes nothing.
  std::vector<DAGNode> quiet = {node("a", "research", 10min, 1)};
  // The logger is optional; its absence may silence the lines but must not change the outcome.
  applyCategoryOverrides(quiet, store, nullptr);
  EXPECT_EQ(quiet[0].timeout, Duration(15min));
  store->fail = true;
  std::vector<DAGNode> kept = {node("a", "research", 10min, 1)};
  // The failing store still holds the same overrides, so an unchanged 10 minutes shows that the
  // error itself was respected.
  applyCategoryOverrides(kept, store, &log);
  EXPECT_EQ(kept[0].timeout, Duration(10min));
}

TEST(DecomposeEvolution, TheObservationCountsAndSpecifies) {
  workflow::DAGExecution exec;
  exec.id = "dag-1";
  // Supplies the defaults expected for nodes without values of their own: 10 minutes and one
  // attempt.
  exec.config = taskDecomposeDAGConfig(3);
  exec.started_at = Time::FromUnixMilli(1'000'000);
  exec.completed_at = Time::FromUnixMilli(1'004'500);
  auto result = [](const char* status, int64_t ms) {
    workflow::NodeResult r;
    r.status = status;
    r.duration_ms = ms;
    return r;
  };
  // Three statuses chosen to part the two ways of counting: one success, and two that the trace
  // puts on neither side but the results call failed.
  exec.node_results = {{"a", result("SUCCESS", 100)}, {"b", result("SKIPPED", 0)}, {"c", result("PARTIAL_FAILED", 7)}};
  std::vector<DAGNode> nodes = Plan({{"a", "一"}, {"b", "二"}, {"c", "三"}});
  // Only the first node has values of its own, so the other two show the fallback to the run's
  // configuration.
  nodes[0].category = "research";
  nodes[0].timeout = 15min;
  nodes[0].retry_count = 3;

  const evolutionObservation o = buildEvolutionObservation(Context(), exec, nodes);
  EXPECT_EQ(o.trace.execution_id, "dag-1");
  // The context carries no conversation, which leaves just the prefix.
  EXPECT_EQ(o.trace.blueprint_name, "conv:");
  EXPECT_EQ(o.trace.version, "current");
  EXPECT_EQ(o.trace.num_nodes, 3);
  EXPECT_EQ(o.trace.num_success, 1);
  EXPECT_EQ(o.trace.num_failed, 0);
  // 1004500 - 1000000 milliseconds.
  EXPECT_EQ(o.trace.total_duration_ms, 4500);
  ASSERT_EQ(o.specs.size(), 3u);
  EXPECT_EQ(o.specs[0].timeout_ms, 900000);
  EXPECT_EQ(o.specs[0].retry_count, 3);
  EXPECT_EQ(o.specs[1].timeout_ms, 600000);  // the run's defaults
  EXPECT_EQ(o.specs[1].retry_count, 1);
  std::map<std::string, std::string> statuses;
  // Collected by node id, so the comparison does not depend on the order of the results.
  for (const auto& r : o.results) statuses[r.node_id] = r.status;
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"a", "SUCCESS"}, {"b", "FAILED"}, {"c", "FAILED"}}));

  // An execution without an end has no duration to report, and the trace must then keep 0.
  exec.completed_at.reset();
  EXPECT_EQ(buildEvolutionObservation(Context(), exec, nodes).trace.total_duration_ms, 0);
}

TEST(DecomposeEvolution, WithoutAnEvolutionEngineOnlyTheSkipLine) {
  auto capture = std::make_shared<logging::LogCapture>();
  FCToolDeps deps;
  // These dependencies are built by hand and not by the fixture, so just the members needed for
  // the skip are set.
  deps.logger = logging::NewCaptureLogger(capture);
  auto traces = std::make_shared<RecordingTraces>();
  deps.trace_store = traces;
  deps.version_store = std::make_shared<NoVersions>();
  workflow::DAGExecution exec;
  // The stores, the execution and one node are present, so the missing evolution is the sole
  // reason to skip, as the logged flags confirm.
  observeTaskDecomposeEvolution(deps, Context(), nullptr, &exec, Plan({{"a", "一"}}), "goal");
  EXPECT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture
                ->Find({"TP-WF-EVO-DEBUG: observe 跳过", "\"evo_nil\":true", "\"trace_nil\":false", "\"ver_nil\":false",
                        "\"exec_nil\":false", "\"nodes\":1"})
                .size(),
            1u);
  // The function returned before starting its task, so the group is still idle and no trace can
  // arrive later.
  EXPECT_EQ(ProcessTasks().Running(), size_t{0});
  EXPECT_TRUE(traces->saved.empty());
}

TEST(DecomposeEvolution, StatisticsAdapter) {
  // A null manager must be answered without being dereferenced: no history and an estimate of 0.
  dagStatsAdapter none(nullptr);
  EXPECT_FALSE(none.HasHistory("research"));
  EXPECT_EQ(none.EstimateP90("research"), 0);
  auto mgr = workflow::NewExecutionStatsManager();
  // One recorded duration is enough for the category to count as having a history; "write" has
  // none and stays false.
  mgr->Record("research", 1200);
  dagStatsAdapter stats(mgr);
  EXPECT_TRUE(stats.HasHistory("research"));
  EXPECT_FALSE(stats.HasHistory("write"));
  // Compared with the manager's own answer and not with a fixed figure, so the test checks the
  // forwarding and leaves the estimate's formula free to change.
  EXPECT_EQ(stats.EstimateP90("research"), mgr->EstimateNodeDuration("research"));
}

}  // namespace
}  // namespace tovarin::agenttools
