/*
 * Drives the dispatcher through whole task lives and checks each outcome in three places: the
 * result queue, the stored row and the briefs written to the conversation. The fixture wires one
 * dispatcher per Make call to repositories on the test database, a recording brief sink and
 * notifier, its own task group and a fake clock. Jobs signal progress through Count and are held
 * by cancellable contexts, so a test decides when a slot is taken, when a back-off ends and when a
 * job returns. Receiving from the queue is the usual sync point: row and briefs are asserted only
 * after it. The last test checks the delay range and the transient-error table without a
 * dispatcher.
 */
#include "agent/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "agent/context_keys.hpp"
#include "agent/subagent.hpp"
#include "common/task_group.hpp"
#include "fc/ports.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/task_instruction_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

namespace sa = storage::agent;
using namespace std::chrono_literals;

// A count that a job bumps and the test waits on: the waiter is woken by the
// bump itself instead of polling. The bound only guards against a hang.
class Count {
 public:
  Count& operator++() {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    // The count changes under the lock and the notify follows its release, so a waiter either sees
    // the new value in its predicate or is asleep and gets woken.
    cv_.notify_all();
    return *this;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    n_ = 0;
  }
  int Get() const {
    std::lock_guard lk(mu_);
    return n_;
  }
  // Returns at once when the count is already there, so a bump before the call is not lost; false
  // means 30 real seconds passed. The fake clock has no influence here.
  bool AwaitAtLeast(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Records every brief; the first `throw_on` notifications throw.
struct Briefs {
  struct Msg {
    // The sink stores a brief with an empty status; the notifier fills it in later by matching the
    // text.
    std::string conv, text, status;
  };
  std::mutex mu;
  std::vector<Msg> msgs;
  int notified = 0;
  // Compared with the running total in `notified`, not with a count per test step, so a test that
  // wants the next call to throw sets it to notified + 1.
  int throw_on = 0;
  std::vector<Msg> All() {
    std::lock_guard lk(mu);
    return msgs;
  }
};

class RecordingSink : public ConversationBriefSink {
 public:
  explicit RecordingSink(std::shared_ptr<Briefs> b) : b_(std::move(b)) {}
  Result<std::string> AppendAssistantBrief(const Context&, const std::string& conv, const std::string& text) override {
    std::lock_guard lk(b_->mu);
    b_->msgs.push_back({conv, text, ""});
    return "m" + std::to_string(b_->msgs.size());
  }

 private:
  std::shared_ptr<Briefs> b_;
};

class DispatcherTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    tasks_ = storage::NewAgentTaskRepository(db_, logging::Logger());
    ASSERT_TRUE(tasks_->AutoMigrate(Context()));
    instr_ = storage::NewTaskInstructionRepository(db_, logging::Logger());
    ASSERT_TRUE(instr_->AutoMigrate(Context()));
  }
  void TearDown() override {
    // The dispatcher goes first: its destructor stops and waits for running bodies, which still
    // use the repositories, the clock and the group. Only then can the group stop and the database
    // close.
    d_.reset();
    (void)group_.Stop(5s);
    DBFixture::TearDown();
  }

  // Replaces d_, which Go and the tests then use. With with_store false no repository is set, so
  // the dispatcher keeps tasks in memory only.
  std::shared_ptr<AsyncWorkerDispatcher> Make(int pool = 3, bool with_store = true) {
    d_ = std::make_shared<AsyncWorkerDispatcher>(
        logging::Logger(), AsyncWorkerDispatcher::Options{.clock = clock_, .pool_size = pool, .group = &group_});
    if (with_store) {
      d_->SetTaskRepository(tasks_);
      d_->SetInstructionRepository(instr_);
    }
    d_->SetBriefSink(std::make_shared<RecordingSink>(briefs_));
    d_->SetBriefNotifier([b = briefs_](const std::string&, const std::string&, const std::string&,
                                       const std::string& text, const std::string& status) {
      std::lock_guard lk(b->mu);
      ++b->notified;
      for (auto& m : b->msgs) {
        // The status is recorded before the possible throw below, so a brief whose notification
        // fails still shows the status it was announced with.
        if (m.text == text) m.status = status;
      }
      if (b->notified <= b->throw_on) throw std::runtime_error("notifier down");
    });
    // Counts each back-off as it is drawn and makes it exactly 4 s, so one Advance(4s) ends one
    // wait. The count rises before the sleep begins, which is why AwaitWait also asks the clock
    // for a sleeper.
    d_->SetRetryDelay([this] {
      ++delays_;
      return Duration(4s);
    });
    return d_;
  }

  // Dispatches with inherit_cancel false, so ending ctx does not end the task. Tests that need a
  // caller-bound task call Dispatch directly.
  ResultQueue Go(const std::string& id, AsyncJobFunc fn, const Context& ctx = Context()) {
    return d_->Dispatch(ctx, id, "conv-1", "call-" + id, "spawn_worker", false, "worker", "pro", std::move(fn));
  }

  // A failed read and an absent row both give nullopt.
  std::optional<sa::AgentTask> Row(const std::string& id) {
    auto r = tasks_->Get(Context(), id);
    return r ? *r : std::nullopt;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // A group of its own lets a test stop it, as a process stop would, without touching
  // ProcessTasks().
  TaskGroup group_{"dispatcher-test"};
  std::shared_ptr<storage::AgentTaskRepository> tasks_;
  std::shared_ptr<storage::TaskInstructionRepositoryDB> instr_;
  std::shared_ptr<Briefs> briefs_ = std::make_shared<Briefs>();
  std::shared_ptr<AsyncWorkerDispatcher> d_;
  // Runs on through a test without being reset, so wait numbers continue across tasks: after one
  // task used waits 1 to 3, the next task's first wait is 4.
  Count delays_;

  // Waits until the n-th back-off (counting from 1) sleeps on the clock. The
  // back-off is drawn only after the previous sleeper has left, so the one
  // sleeper seen then is that wait.
  bool AwaitWait(int n) { return delays_.AwaitAtLeast(n) && clock_->AwaitSleepers(1); }
};

// A job that holds its slot until `release` ends.
AsyncJobFunc Blocking(const Context& release, Count* started = nullptr) {
  // The worker context is ignored, so stopping the task does not end this job; only release does.
  // `started` is held as a plain pointer and must outlive the job's start.
  return [release, started](const Context&) {
    if (started) ++*started;
    release.Wait();
    return workerAnswer{R"({"status":"success","summary":"done"})", Error()};
  };
}

// The slot is handed back after the task has settled, and nothing announces
// it, so this one state is watched rather than waited on.
bool AwaitPoolIdle(const AsyncWorkerDispatcher& d) {
  // Real time, because the fake clock moves only when a test advances it and would never reach a
  // deadline.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (d.PoolInUse() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  return d.PoolInUse() == 0;
}

TEST_F(DispatcherTest, WithoutConversationNothingStarts) {
  Make();
  auto q = d_->Dispatch(Context(), "t0", "", "c", "spawn_worker", false, "worker", "pro",
                        [](const Context&) { return workerAnswer{"x", Error()}; });
  // TryReceive does not wait: the refusal has to be in the queue by the time Dispatch returns.
  auto r = q->TryReceive();
  ASSERT_TRUE(r);
  EXPECT_TRUE(IsError(r->Err, ErrNoConversation()));
  EXPECT_EQ(d_->PendingCount(), 0);
  EXPECT_EQ(d_->Wait("t0").error().message(), "async worker task not found: t0");
  EXPECT_FALSE(Row("t0"));
}

TEST_F(DispatcherTest, FullPoolWaitsThreeDelaysThenFailsRetryably) {
  Make(3);
  auto [release, free_all] = WithCancel(Context());
  Count started;
  // These three hold every slot until free_all, so the fourth task can only wait.
  for (int i = 0; i < 3; ++i) Go("busy" + std::to_string(i), Blocking(release, &started));
  ASSERT_TRUE(started.AwaitAtLeast(3));

  auto q = Go("fourth", [](const Context&) { return workerAnswer{"never", Error()}; });
  // Each round lets one timed wait run out. Three waits of 4 s make 12 s on the fake clock, and
  // the try after the third wait is the last one.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(AwaitWait(i));
    clock_->Advance(4s);
  }
  auto r = q->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err.message(),
            "后台任务已满（池容量 3，多次等待仍无空位）。此为可重试错误：任务内容无需修改，请稍后重新派发同一任务即可。");
  auto row = Row("fourth");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_NE(row->error.find("池容量 3"), std::string::npos);
  auto msgs = briefs_->All();
  // The three holders are still running and have written nothing, so the single brief belongs to
  // the fourth task.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].status, "failed");
  EXPECT_NE(msgs[0].text.find("后台任务 fourth 失败了，原因：后台任务已满（池容量 3"), std::string::npos);

  // A slot freed during the second wait is taken at once.
  auto [release2, free_one] = WithCancel(Context());
  auto [release3, free_rest] = WithCancel(Context());
  free_all();
  // The old holders must have left the pool first. Otherwise b1 to b3 might have to wait for a
  // slot themselves and draw back-offs, which would shift the wait numbers used below.
  ASSERT_TRUE(AwaitPoolIdle(*d_));
  started.Reset();
  Go("b1", Blocking(release2, &started));
  // b2 and b3 share release3, so free_one ends b1 alone and frees exactly one slot.
  Go("b2", Blocking(release3, &started));
  Go("b3", Blocking(release3, &started));
  ASSERT_TRUE(started.AwaitAtLeast(3));
  std::atomic<bool> ran{false};
  auto q5 = Go("fifth", [&](const Context&) {
    ran = true;
    return workerAnswer{R"({"status":"success","summary":"ok"})", Error()};
  });
  // The fourth task drew waits 1 to 3, so 4 and 5 are the first and second waits of this one.
  ASSERT_TRUE(AwaitWait(4));
  clock_->Advance(4s);
  ASSERT_TRUE(AwaitWait(5));
  // The clock is not advanced after this, so the second wait can end only by the freed slot being
  // handed over, not by its 4 s running out.
  free_one();
  auto r5 = q5->Receive();
  ASSERT_TRUE(r5);
  EXPECT_TRUE(r5->Success);
  EXPECT_TRUE(ran);
  free_rest();
}

TEST_F(DispatcherTest, TransientErrorsRetryOnceAndTheSecondResultIsFinal) {
  struct Case {
    std::string first_error;
    workerAnswer second;
    int calls;
    std::string status;
  };
  // The first error matches "503" and the retry succeeds. The second matches "connection reset"
  // after lower-casing; its retry fails with another transient error, yet the job runs twice and
  // not a third time. The third matches nothing, so its success answer is never asked for.
  const Case cases[] = {
      {"upstream 503 unavailable", {R"({"status":"success","summary":"ok"})", Error()}, 2, "succeeded"},
      {"read: Connection Reset by peer", {"", Error::New("still 503")}, 2, "failed"},
      {"open x: permission denied", {R"({"status":"success","summary":"ok"})", Error()}, 1, "failed"},
  };
  Make();
  // Replaces the fixture's 4 s delay, so the retry needs no Advance.
  d_->SetRetryDelay([] { return Duration(0); });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_error);
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::string id = "tr" + std::to_string(n++);
    auto q = Go(id, [&c, calls](const Context&) {
      // fetch_add returns the count before the increment, so only the first run sees 0 and gives
      // the first error.
      if (calls->fetch_add(1) == 0) return workerAnswer{"", Error::New(c.first_error)};
      return c.second;
    });
    ASSERT_TRUE(q->Receive());
    EXPECT_EQ(calls->load(), c.calls);
    EXPECT_EQ(Row(id)->status, c.status);
  }
}

TEST_F(DispatcherTest, OutcomesAreClassified) {
  struct Case {
    workerAnswer out;
    std::string status;
    std::string error;
  };
  // The third case claims success, but its summary only counts tool calls, and it ends as
  // partial_failed. In the fourth the error text alone turns a failure into cancelled.
  const Case cases[] = {
      {{R"({"status":"success","summary":"写好了"})", Error()}, "succeeded", ""},
      {{R"({"status":"partial","summary":"一半"})", Error()}, "partial_succeeded", ""},
      {{R"({"status":"success","summary":"已完成 3 次工具调用"})", Error()}, "partial_failed", ""},
      {{"", Error::New("spawn_worker: 任务已取消")}, "cancelled", "spawn_worker: 任务已取消"},
      {{"", Error::New("bad arguments")}, "failed", "bad arguments"},
  };
  Make();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "cl" + std::to_string(n++);
    auto q = Go(id, [&c](const Context&) { return c.out; });
    ASSERT_TRUE(q->Receive());
    auto row = Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, c.status);
    // An empty expectation means the stored error is not checked, not that it must be empty.
    if (!c.error.empty()) {
      EXPECT_EQ(row->error, c.error);
    }
  }
}

TEST_F(DispatcherTest, StopIsFinalAndBriefedOnceBeforeTheInstructionNotice) {
  Make();
  auto [release, let_go] = WithCancel(Context());
  Count saw_cancel;
  Count started;
  auto q = Go("stopme", [&, release](const Context& wctx) {
    ++started;
    wctx.Wait();  // the stop ends the worker context
    ++saw_cancel;
    // Holds the job past the stop, so the second CancelTask meets a task whose body still runs,
    // and the success returned afterwards arrives too late to change the outcome.
    release.Wait();
    return workerAnswer{R"({"status":"success","summary":"late"})", Error()};
  });
  ASSERT_TRUE(started.AwaitAtLeast(1));
  // The job never fetches instructions, so this one is still unconsumed when the task is stopped
  // and must be expired and counted in the notice.
  ASSERT_TRUE(instr_->Append(Context(), "stopme", "换个方向"));

  ASSERT_TRUE(d_->CancelTask(Context(), "stopme"));
  EXPECT_TRUE(IsError(d_->CancelTask(Context(), "stopme").error(), ErrTaskAlreadyFinished()));
  EXPECT_TRUE(IsError(d_->CancelTask(Context(), "nope").error(), ErrTaskNotFound()));
  ASSERT_TRUE(saw_cancel.AwaitAtLeast(1));
  let_go();
  ASSERT_TRUE(q->Receive());

  auto row = Row("stopme");
  // The late success has been returned by now, and the row still says cancelled.
  EXPECT_EQ(row->status, "cancelled");
  EXPECT_EQ(row->error, "任务已被用户停止");
  auto msgs = briefs_->All();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "后台任务 stopme 已停止（未完成）。如需继续，可重新发起该任务。");
  EXPECT_EQ(msgs[1].text, "后台任务 stopme 已结束，你发送的 1 条方向指令未被消费（原因：任务已被用户停止）");
  EXPECT_EQ(msgs[1].status, "instruction_expired");
  auto ins = instr_->ListByTask(Context(), "stopme");
  ASSERT_TRUE(ins && ins->size() == 1);
  EXPECT_EQ((*ins)[0].status, "expired");
}

TEST_F(DispatcherTest, RetryRunsTheSameJobUnderANewIdWithTheOldValues) {
  Make();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto titles = std::make_shared<std::vector<std::string>>();
  auto ids = std::make_shared<std::vector<std::string>>();
  // Shared with the job: the last retry below is not waited for and may run
  // while the test returns.
  auto mu = std::make_shared<std::mutex>();
  AsyncJobFunc job = [calls, titles, ids, mu](const Context& wctx) {
    ++*calls;
    std::lock_guard lk(*mu);
    titles->push_back(TaskGoalFromContext(wctx));
    ids->push_back(TaskIDFromContext(wctx));
    return workerAnswer{"", Error::New("bad input")};
  };
  auto q = Go("orig", job, WithTaskGoal(Context(), "写周报"));
  ASSERT_TRUE(q->Receive());

  // The retry gets an empty context, so the goal seen by the second run can only come from the
  // context kept from the first dispatch.
  auto id = d_->RetryTask(Context(), "orig");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("retry-orig-"));
  // RetryTask returns an id and no queue, so Wait is the way to the result.
  ASSERT_TRUE(d_->Wait(*id));
  {
    std::lock_guard lk(*mu);
    ASSERT_EQ(titles->size(), 2u);
    EXPECT_EQ((*titles)[1], "写周报");
    EXPECT_EQ((*ids)[1], *id);
  }
  EXPECT_EQ(Row(*id)->title, "写周报");
  EXPECT_EQ(Row("orig")->status, "failed");

  // The clock has not moved since the first retry, so 0 s of the 30 s cooldown have passed;
  // advancing 31 s clears it.
  EXPECT_TRUE(IsError(d_->RetryTask(Context(), "orig").error(), ErrTaskRetryCooldown()));
  clock_->Advance(31s);
  EXPECT_TRUE(d_->RetryTask(Context(), "orig"));

  // A running task is refused.
  auto [release, let_go] = WithCancel(Context());
  Go("running", Blocking(release));
  EXPECT_TRUE(IsError(d_->RetryTask(Context(), "running").error(), ErrTaskNotRetryable()));
  let_go();

  // After a restart only the stored row is left.
  for (auto [id2, status] : {std::pair{"cold-f", "failed"}, {"cold-s", "succeeded"}, {"cold-r", "running"}}) {
    // Written straight to the store, so the dispatcher has no entry, and no job function, for
    // these ids.
    sa::AgentTask t{.task_id = id2, .conversation_id = "c", .task_type = "worker", .status = status};
    ASSERT_TRUE(tasks_->Create(Context(), &t));
  }
  struct Cold {
    std::string id;
    const Error* want;
  };
  // A failed row would qualify for a retry, but its job function lived only in memory, hence not
  // resumable. The other refusals follow from the stored status, or from there being no row.
  const Cold cold[] = {{"cold-f", &ErrTaskNotResumable()},
                       {"cold-s", &ErrTaskAlreadyFinished()},
                       {"cold-r", &ErrTaskNotRetryable()},
                       {"cold-none", &ErrTaskNotFound()}};
  for (const auto& c : cold) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(IsError(d_->RetryTask(Context(), c.id).error(), *c.want));
  }
}

TEST_F(DispatcherTest, AThrowingJobFailsAndFreesItsSlot) {
  Make(1);
  auto q = Go("boom", [](const Context&) -> workerAnswer { throw std::runtime_error("kaputt"); });
  auto r = q->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err.message(), "worker panicked: kaputt");
  EXPECT_EQ(Row("boom")->status, "failed");
  EXPECT_TRUE(Row("boom")->error.starts_with("worker panicked: "));
  // The one slot is free again: the next job runs without waiting.
  auto q2 = Go("after", [](const Context&) { return workerAnswer{R"({"status":"success","summary":"ok"})", Error()}; });
  // The clock stands still here, so with a leaked slot this job would stay in its first 4 s wait
  // and Receive would not return.
  ASSERT_TRUE(q2->Receive());
  EXPECT_EQ(Row("after")->status, "succeeded");
}

// The failure handler reaches settlement after the normal path has already
// settled (the notifier throws inside it): one status, one brief.
TEST_F(DispatcherTest, SettlementHappensOnceWhenBothPathsReachIt) {
  Make();
  for (int i = 0; i < 20; ++i) {
    // Makes exactly the next notification throw. In the first round notified is 0 and throw_on
    // becomes 1, so call 1 satisfies 1 <= 1.
    briefs_->throw_on = briefs_->notified + 1;
    const std::string id = "race" + std::to_string(i);
    auto q = Go(id, [](const Context&) { return workerAnswer{R"({"status":"success","summary":"ok"})", Error()}; });
    auto r = q->Receive();
    ASSERT_TRUE(r);
    // The result keeps the job's success although the notifier threw during settlement.
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(Row(id)->status, "succeeded");
  }
  EXPECT_EQ(briefs_->All().size(), 20u);
}

TEST_F(DispatcherTest, WithoutATaskStoreEverythingButStorageWorks) {
  Make(3, false);
  auto q = Go("mem", [](const Context&) { return workerAnswer{R"({"status":"success","summary":"好了"})", Error()}; });
  ASSERT_TRUE(q->Receive());
  auto [release, let_go] = WithCancel(Context());
  Go("mem2", Blocking(release));
  ASSERT_TRUE(d_->CancelTask(Context(), "mem2"));
  let_go();
  auto msgs = briefs_->All();
  // Nothing waits for mem2 to return, so its stop brief must already be written when CancelTask
  // comes back.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "【后台任务 mem 产出】以下内容由该后台任务返回：\n好了");
  // Read through the fixture's repository, which this dispatcher was not given.
  EXPECT_FALSE(Row("mem"));
}

TEST_F(DispatcherTest, AProcessStopLeavesTheRowLiveAndUnbriefed) {
  Make();
  Count started;
  Go("live", [&](const Context& wctx) {
    ++started;
    wctx.Wait();
    // An error returned because the process is stopping must not settle the task as failed or
    // cancelled. The row stays running, which is what start-up recovery looks for.
    return workerAnswer{"", Error::New("context canceled")};
  });
  ASSERT_TRUE(started.AwaitAtLeast(1));
  ASSERT_TRUE(group_.Stop(5s));
  EXPECT_EQ(Row("live")->status, "running");
  EXPECT_TRUE(briefs_->All().empty());
}

TEST_F(DispatcherTest, WorkerContextCarriesTheTaskValues) {
  Make();
  d_->SetWorkerCtxSanitizer([](const Context& c) { return WithApprovalMode(c, "auto"); });
  ASSERT_TRUE(instr_->Append(Context(), "vals", "先读文件"));
  std::vector<std::string> seen;
  auto [caller, end_caller] = WithCancel(WithConversationID(Context(), "conv-1"));
  auto q = Go("vals", [&](const Context& w) {
    seen = {TaskIDFromContext(w), ArtifactSourceTaskFromContext(w), ApprovalModeFromContext(w),
            ConversationIDFromContext(w), TaskProgressRepoFromContext(w) ? "repo" : ""};
    auto f = fc::InstructionFetcherFromContext(w);
    // Without a fetcher the loop runs over an empty list, so the instruction would be missing from
    // `seen` and the comparison at the end would fail.
    for (auto& p : f ? f->FetchPending(w) : std::vector<fc::PendingInstruction>{}) seen.push_back(p.content);
    seen.push_back(w.Done() ? "done" : "live");
    return workerAnswer{R"({"status":"success","summary":"ok"})", Error()};
  }, caller);
  end_caller();  // the caller's end does not reach the job
  ASSERT_TRUE(q->Receive());
  EXPECT_EQ(seen, (std::vector<std::string>{"vals", "vals", "auto", "conv-1", "repo", "先读文件", "live"}));
}

TEST_F(DispatcherTest, ACallerBoundTaskWhoseCallerEndsWhileWaitingIsCancelled) {
  Make(1);
  auto [release, let_go] = WithCancel(Context());
  Count started;
  Go("holder", Blocking(release, &started));
  ASSERT_TRUE(started.AwaitAtLeast(1));
  auto [caller, end_caller] = WithCancel(Context());
  // The true argument is inherit_cancel, which ties the task to the caller's context.
  auto q = d_->Dispatch(caller, "bound", "conv-1", "c", "spawn_worker", true, "worker", "pro",
                        [](const Context&) { return workerAnswer{"never", Error()}; });
  ASSERT_TRUE(AwaitWait(1));
  // The task is asleep waiting for a slot and the clock is not advanced, so only the caller's
  // cancellation can end that wait. The stored reason differs from the one for a user's stop.
  end_caller();
  ASSERT_TRUE(q->Receive());
  EXPECT_EQ(Row("bound")->status, "cancelled");
  EXPECT_EQ(Row("bound")->error, "任务已被停止");
  let_go();
}

TEST(RetryDelay, RangeAndTransientTable) {
  EXPECT_EQ(defaultRetryDelay([] { return uint64_t{0}; }), 3s);
  EXPECT_EQ(defaultRetryDelay([] { return uint64_t{2'000'000'000}; }), 5s);
  // The extra is the random value modulo 2,000,000,001 ns: 2,000,000,000 is the largest remainder
  // and gives 5 s, and one more wraps to 0 and gives 3 s.
  EXPECT_EQ(defaultRetryDelay([] { return uint64_t{2'000'000'001}; }), 3s);
  for (int i = 0; i < 100; ++i) {
    auto d = defaultRetryDelay();
    EXPECT_TRUE(d >= 3s && d <= 5s);
  }
  // Matching is by plain substring, so the "500" inside "5000" counts as transient.
  EXPECT_TRUE(isTransientWorkerError("HTTP 5000 chars"));
  EXPECT_TRUE(isTransientWorkerError("TLS Handshake timeout"));
  EXPECT_FALSE(isTransientWorkerError(""));
  EXPECT_FALSE(isTransientWorkerError("permission denied"));
}

}  // namespace
}  // namespace tovarin::agent
