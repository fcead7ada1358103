/*
 * Runs the coordinator against a repository on the fixture's database and checks both what a call
 * returns and what was stored, re-reading the notes past the coordinator. The fixture holds the
 * store, the log capture and the current coordinator, which has to be set before a note can be
 * made through it. A scripted scheduler records goals and starts and can refuse either step. A
 * wrapper store widens the gap between two completions, to show that writes done one at a time
 * lose no hand-over. The predicates are tested on a plain note without a database.
 */
#include "planning/kanban/coordinator.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "storage/kanban_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::planning::kanban {
namespace {

// A run scheduler that records what it is given and fails when told.
class ScriptedScheduler : public SchedulerAbstraction {
 public:
  // The number comes from the goals recorded so far, this one included, so the first run is
  // "run-1". A refused call records nothing and uses up no number.
  Result<DispatchedRun> Create(const Context&, const std::string& goal, const ScheduleSpec& spec) override {
    std::lock_guard lock(mu);
    if (fail_create) return Fail("no slots");
    goals.push_back(goal);
    specs.push_back(spec);
    return DispatchedRun{"run-" + std::to_string(goals.size()), goal};
  }
  // A refused start leaves the run out of started, though Create has already recorded its goal and
  // given out its id.
  Status Run(const Context&, const std::string& run_id) override {
    std::lock_guard lock(mu);
    if (fail_run) return Fail("runner down");
    started.push_back(run_id);
    return Ok();
  }
  // Guards the records inside the two calls. The tests read and set the fields without it, which
  // holds as long as a dispatch finishes within the coordinator call that caused it.
  std::mutex mu;
  bool fail_create = false, fail_run = false;
  std::vector<std::string> goals, started;
  std::vector<ScheduleSpec> specs;
};

// The real store, except that ListDependents waits (briefly) for a second
// caller to arrive: two completions that could interleave are made to.
class RendezvousStore : public storage::kanban::KanbanStore {
 public:
  explicit RendezvousStore(std::shared_ptr<KanbanStore> inner) : inner_(std::move(inner)) {}
  Status AddComment(const Context& ctx, KanbanComment* c) override { return inner_->AddComment(ctx, c); }
  Status CreateTask(const Context& ctx, KanbanTask* t) override { return inner_->CreateTask(ctx, t); }
  Status DeleteTask(const Context& ctx, const std::string& id) override { return inner_->DeleteTask(ctx, id); }
  Result<std::optional<KanbanTask>> GetTask(const Context& ctx, const std::string& id) override {
    return inner_->GetTask(ctx, id);
  }
  Result<std::vector<KanbanComment>> ListComments(const Context& ctx, const std::string& id) override {
    return inner_->ListComments(ctx, id);
  }
  Result<std::vector<KanbanTask>> ListDependents(const Context& ctx, const std::string& id) override {
    {
      std::unique_lock lock(mu_);
      // Arrivals are grouped in twos: with 0 or 1 earlier arrivals the target is 2, with 2 or 3 it
      // is 4. It must be fixed before the increment; computed afterwards, the second caller would
      // get (2 / 2 + 1) * 2 = 4 and wait for a third.
      const int64_t pair_full = (arrivals_ / 2 + 1) * 2;
      ++arrivals_;
      cv_.notify_all();
      // Waiting releases mu_, so a second caller can come in and fill the pair. When completions
      // run one at a time, no second caller can arrive: the first times out after 100 ms and goes
      // on, and the next one finds its pair full at once. Without the time limit the first would
      // hang.
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return arrivals_ >= pair_full; });
    }
    // Read after mu_ is released, so two callers let go together can both see the dependents
    // before either has updated them.
    return inner_->ListDependents(ctx, id);
  }
  Result<std::vector<KanbanTask>> ListReadyTasks(const Context& ctx, const std::string& b) override {
    return inner_->ListReadyTasks(ctx, b);
  }
  Result<std::vector<KanbanTask>> ListTasks(const Context& ctx, const std::string& b) override {
    return inner_->ListTasks(ctx, b);
  }
  Result<std::vector<KanbanTask>> ListTasksByAssignee(const Context& ctx, const std::string& a) override {
    return inner_->ListTasksByAssignee(ctx, a);
  }
  Result<std::vector<KanbanTask>> ListTasksByStatus(const Context& ctx, const std::string& b,
                                                    const std::string& s) override {
    return inner_->ListTasksByStatus(ctx, b, s);
  }
  Status UpdateTask(const Context& ctx, const KanbanTask* t) override { return inner_->UpdateTask(ctx, t); }

 private:
  std::shared_ptr<KanbanStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts over the store's whole life and is not reset, so a round has to add an even number of
  // arrivals for the next round to start a fresh pair.
  int64_t arrivals_ = 0;
};

class KanbanTest : public storage::testing::DBFixture {
 protected:
  // The base class goes first because the repository is built on db_.
  void SetUp() override {
    DBFixture::SetUp();
    store = storage::NewKanbanRepository(db_);
  }
  // The reference lasts only while coord holds this coordinator: a second call in the same test
  // replaces it. The log capture is kept across calls.
  KanbanCoordinator& Coordinator(std::shared_ptr<SchedulerAbstraction> scheduler = nullptr) {
    coord = NewCoordinator(store, std::move(scheduler), logging::NewCaptureLogger(cap));
    return *coord;
  }
  // Needs coord to be set and puts the note on board "b". A failure is recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and the test goes on with an empty
  // note.
  KanbanTask MustCreate(const std::string& title, std::vector<std::string> deps = {}, const std::string& agent = "") {
    auto t = coord->CreateTask(Context(), "b", title, "", deps, agent, 0);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : KanbanTask{};
  }
  // Bypasses the coordinator, so a change made only to the returned copy and not saved shows up as
  // a mismatch.
  KanbanTask Stored(const std::string& id) {
    auto t = store->GetTask(Context(), id);
    EXPECT_TRUE(t && t->has_value());
    return t && t->has_value() ? **t : KanbanTask{};
  }

  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<storage::KanbanRepository> store;
  std::shared_ptr<KanbanCoordinator> coord;
};

TEST_F(KanbanTest, CreateTaskChecksTitleAndDependencies) {
  auto& c = Coordinator();
  auto blank = c.CreateTask(Context(), "", " \t ", "", {}, "", 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "title 不能为空");
  auto missing = c.CreateTask(Context(), "", "t", "", {"nope"}, "agent", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "前置任务 nope 不存在");
  // A create without a board id lands on "default", so this is where a refused note would have
  // turned up.
  auto all = store->ListTasks(Context(), "default");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  auto plain = c.CreateTask(Context(), "", "plain", "", {}, "", 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->board_id, "default");
  EXPECT_EQ(plain->status, "todo");

  // With an agent and no dependencies: ready, and only logged, without the title.
  const std::string secret_title = "quarterly report for ACME";
  // No scheduler is given, so the note stops at "ready" and does not move on to "running".
  const KanbanTask ready = MustCreate(secret_title, {}, "writer");
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(Stored(ready.id).status, "ready");
  const auto lines = cap->Find({"Kanban dispatch 降级", ready.id});
  ASSERT_EQ(lines.size(), 1u);
  // The title is logged as its length, 25 here, and the first eight hex digits of its SHA-256. The
  // later search for "ACME" is not tied to the note's id, so the title leaking through another
  // captured line would fail it too.
  EXPECT_NE(lines[0].find("\"title_len\":" + std::to_string(secret_title.size())), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"title_sha8\":\"" + SHA256Hex(secret_title).substr(0, 8) + "\""), std::string::npos);
  EXPECT_EQ(cap->Find({"ACME"}).size(), 0u);

  // Dependencies already done still give "todo".
  const KanbanTask dep = MustCreate("dep");
  // The dependency is finished before its dependent exists. Readiness comes from a completion and
  // not from the create, even when the new note names an agent.
  ASSERT_TRUE(c.CompleteTask(Context(), dep.id, "r"));
  EXPECT_EQ(MustCreate("after", {dep.id}, "writer").status, "todo");
}

TEST_F(KanbanTest, HandOversArriveInCompletionOrderAndReadinessOnce) {
  auto& c = Coordinator();
  const KanbanTask b = MustCreate("B");
  const KanbanTask cc = MustCreate("C");
  const KanbanTask a = MustCreate("A", {b.id, cc.id});
  const KanbanTask blocked = MustCreate("blocked one", {b.id});
  const KanbanTask readied = MustCreate("ready one", {b.id});
  ASSERT_TRUE(c.BlockTask(Context(), blocked.id, "needs_input", "ask"));
  KanbanTask r = Stored(readied.id);
  r.status = "ready";
  ASSERT_TRUE(store->UpdateTask(Context(), &r));

  auto done_b = c.CompleteTask(Context(), b.id, "result B");
  ASSERT_TRUE(done_b);
  EXPECT_EQ(done_b->task.status, "done");
  // A receives B's result at once but still waits on C: the hand-over is stored before the note is
  // ready.
  EXPECT_TRUE(done_b->made_ready.empty());
  EXPECT_EQ(Stored(a.id).handoff_context, "[任务 B 完成]\nresult B\n\n");
  EXPECT_EQ(Stored(a.id).status, "todo");
  EXPECT_EQ(Stored(blocked.id).handoff_context, "");
  EXPECT_EQ(Stored(readied.id).handoff_context, "");

  auto done_c = c.CompleteTask(Context(), cc.id, "result C");
  ASSERT_TRUE(done_c);
  // C was the last open dependency of A. With no agent named, A is not dispatched and stays
  // "ready".
  EXPECT_EQ(done_c->made_ready, std::vector<std::string>{a.id});
  EXPECT_EQ(Stored(a.id).handoff_context, "[任务 B 完成]\nresult B\n\n[任务 C 完成]\nresult C\n\n");
  EXPECT_EQ(Stored(a.id).status, "ready");

  // A second completion changes nothing.
  const KanbanTask before = Stored(cc.id);
  auto again = c.CompleteTask(Context(), cc.id, "other");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->made_ready.empty());
  EXPECT_EQ(again->task.result_summary, "result C");
  // The equal timestamp also rules out a second write that would have stored the same values
  // again.
  EXPECT_EQ(Stored(cc.id).updated_at, before.updated_at);
  EXPECT_EQ(Stored(a.id).handoff_context, "[任务 B 完成]\nresult B\n\n[任务 C 完成]\nresult C\n\n");

  auto missing = c.CompleteTask(Context(), "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "便签 nope 不存在");
}

TEST_F(KanbanTest, BlockKindsAndComments) {
  auto& c = Coordinator();
  const KanbanTask t = MustCreate("t");
  // Kinds are compared exactly: another letter case, a hyphen for the underscore and the empty
  // string are refused, and the message repeats the kind as given.
  for (const std::string kind : {"Dependency", "ERROR", "needs-input", ""}) {
    auto r = c.BlockTask(Context(), t.id, kind, "m");
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().message(), "block_kind 必须为 dependency/needs_input/error，实际: " + kind);
  }
  EXPECT_EQ(c.BlockTask(Context(), "nope", "error", "m").error().message(), "便签 nope 不存在");
  // Completing the note first shows that even a done note can be blocked. The later passes block
  // an already blocked note, and the new kind and message replace the old ones.
  ASSERT_TRUE(c.CompleteTask(Context(), t.id, "r"));
  for (const std::string kind : {"dependency", "needs_input", "error"}) {
    auto r = c.BlockTask(Context(), t.id, kind, "why " + kind);
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(Stored(t.id).status, "blocked");
    EXPECT_EQ(Stored(t.id).block_kind, kind);
    EXPECT_EQ(Stored(t.id).error_message, "why " + kind);
  }

  auto missing = c.AddComment(Context(), "nope", "agent", "hi");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "便签 nope 不存在");
  auto comment = c.AddComment(Context(), t.id, "agent", "hi");
  ASSERT_TRUE(comment);
  auto listed = store->ListComments(Context(), t.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, comment->id);
  EXPECT_EQ((*listed)[0].author, "agent");
}

TEST_F(KanbanTest, DispatchThroughARunScheduler) {
  auto scheduler = std::make_shared<ScriptedScheduler>();
  auto& c = Coordinator(scheduler);

  auto first = c.CreateTask(Context(), "b", "Title", "Details", {}, "agent-1", 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(scheduler->goals.size(), 1u);
  EXPECT_EQ(scheduler->goals[0], "Title\n\nDetails");
  EXPECT_EQ(scheduler->specs[0].Policy, "immediate");
  EXPECT_EQ(scheduler->specs[0].MaxRuns, 1);
  EXPECT_EQ(scheduler->specs[0].Timeout, Duration{0});
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(first->assignee_id, "run-1");
  EXPECT_EQ(Stored(first->id).status, "running");
  EXPECT_EQ(scheduler->started, std::vector<std::string>{"run-1"});
  EXPECT_FALSE(cap->Find({"Kanban 任务已派发", "run-1"}).empty());

  // A dependent made ready carries the hand-over in its goal text; its
  // failed start leaves it "running".
  const KanbanTask dep = MustCreate("Dep");
  auto waiting = c.CreateTask(Context(), "b", "Next", "", {dep.id}, "agent-2", 0);
  ASSERT_TRUE(waiting);
  // The dependency names no agent and was not dispatched, so the next run is the second. Create
  // still succeeds and gives "run-2"; the failure comes at Run.
  scheduler->fail_run = true;
  auto done = c.CompleteTask(Context(), dep.id, "out");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->made_ready, std::vector<std::string>{waiting->id});
  // The description is empty, so the three newlines are the two that follow the title and the one
  // in front of the hand-over heading.
  EXPECT_EQ(scheduler->goals.back(), "Next\n\n\n--- 前置任务交付 ---\n[任务 Dep 完成]\nout\n\n");
  EXPECT_EQ(Stored(waiting->id).status, "running");
  EXPECT_EQ(Stored(waiting->id).assignee_id, "run-2");
  EXPECT_FALSE(cap->Find({"自动派发后继失败", waiting->id, "启动调度失败: runner down"}).empty());

  // A failed first dispatch leaves the new note "todo"; the create succeeds.
  for (bool fail_create : {true, false}) {
    // fail_run is still set from above, so the first pass fails at Create and the second gets past
    // it and fails at Run.
    scheduler->fail_create = fail_create;
    auto t = c.CreateTask(Context(), "b", "Again", "", {}, "agent-3", 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "todo");
    EXPECT_EQ(Stored(t->id).status, "todo");
    EXPECT_FALSE(cap->Find({"自动派发失败", t->id, fail_create ? "创建调度失败: no slots" : "启动调度失败"}).empty());
  }
}

// Two dependencies completed at once: the shared dependent keeps both
// hand-overs and becomes ready exactly once.
TEST_F(KanbanTest, SimultaneousCompletionsKeepBothHandOvers) {
  // Set directly, because Coordinator() would pass the plain store. Stored reads the repository
  // underneath the wrapper, which holds the same notes.
  coord = NewCoordinator(std::make_shared<RendezvousStore>(store), nullptr, logging::Logger());
  auto& c = *coord;
  for (int round = 0; round < 10; ++round) {
    const KanbanTask b = MustCreate("B");
    const KanbanTask cc = MustCreate("C");
    const KanbanTask a = MustCreate("A", {b.id, cc.id});
    // Each thread writes its own result, and both are joined before either is read, so the results
    // need no lock.
    Result<KanbanCoordinator::Completed> rb, rc;
    std::thread tb([&] { rb = c.CompleteTask(Context(), b.id, "rb"); });
    std::thread tc([&] { rc = c.CompleteTask(Context(), cc.id, "rc"); });
    tb.join();
    tc.join();
    ASSERT_TRUE(rb && rc);
    const KanbanTask got = Stored(a.id);
    EXPECT_EQ(got.status, "ready") << round;
    // Searched for as a part of the text, since either completion may come first and the order of
    // the two hand-overs varies.
    EXPECT_NE(got.handoff_context.find("[任务 B 完成]\nrb\n\n"), std::string::npos) << round;
    EXPECT_NE(got.handoff_context.find("[任务 C 完成]\nrc\n\n"), std::string::npos) << round;
    // Only the completion that finishes second may report A. A sum of 2 would mean it became ready
    // twice, 0 that neither call saw both dependencies done.
    EXPECT_EQ(rb->made_ready.size() + rc->made_ready.size(), 1u) << round;
  }
}

TEST(KanbanPredicates, NoteStates) {
  KanbanTask t;
  t.depends_on = std::vector<std::string>{"x", "y"};
  // "y" is missing from the map here and false in the next check; both count as not done. With no
  // dependencies at all, an empty map is enough.
  EXPECT_FALSE(AllDependenciesDone(t, {{"x", true}}));
  EXPECT_FALSE(AllDependenciesDone(t, {{"x", true}, {"y", false}}));
  EXPECT_TRUE(AllDependenciesDone(t, {{"x", true}, {"y", true}}));
  t.depends_on = std::vector<std::string>{};
  EXPECT_TRUE(AllDependenciesDone(t, {}));
  t.status = "ready";
  EXPECT_TRUE(CanStart(t));
  EXPECT_FALSE(IsTerminal(t) || IsBlocked(t));
  t.status = "done";
  EXPECT_TRUE(IsTerminal(t));
  t.status = "blocked";
  EXPECT_TRUE(IsBlocked(t));
  EXPECT_FALSE(CanStart(t));
}

}  // namespace
}  // namespace tovarin::planning::kanban
