/*
 * Runs batches of sub-agent tasks through RunParallel and checks their statuses, retries, slots,
 * dependencies and early end. A scripted router supplies the replies, a holding router in front of
 * it can stall calls, and a fake clock drives limits and retry delays. A test that must act in the
 * middle of a batch starts it on another thread, waits until the router or the clock shows that a
 * known point is reached, and only then releases or advances. The executor is built around one
 * router, so a test that replaces the router builds a new executor as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/subagent_executor.hpp"
#include "agent/subagent_testing.hpp"
#include "common/record.hpp"
#include "fc/scripted_router.hpp"
#include "llm/router_llm_client.hpp"

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;

llm::ChatResponse Answer(std::string content) { return llm::ChatResponse{.content = std::move(content)}; }

// Plain sub-agent runs (no tools) over the scripted router, on a fake clock.
class ParallelTest : public ::testing::Test {
 protected:
  // RunParallel returns as soon as each task has reported its end, which is slightly before the
  // group's own task is over; hence the wait, bounded in real time.
  void TearDown() override {
    EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s)) << "a task of the batch outlived it";
  }
  // Options and context are copied into the thread, but exec is read there, so it must not be
  // replaced until the future is ready.
  std::future<Result<ParallelResult>> Start(RunParallelOpts opts, Context ctx = Context()) {
    return std::async(std::launch::async, [this, opts, ctx] { return exec->RunParallel(ctx, opts); });
  }
  // A progress writer that records the finishing order.
  static std::string Progress(int64_t, const RunParallelTask& t, const SubagentResult&) { return "done " + t.id; }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TaskGroup tasks{"parallel-test"};
  std::shared_ptr<fc::testing::ScriptedRouter> scripted = std::make_shared<fc::testing::ScriptedRouter>();
  std::shared_ptr<testing::HoldingRouter> router = std::make_shared<testing::HoldingRouter>(scripted);
  // Members are initialised in this order: the executor needs the router, clock and task group
  // above it, and the router needs the scripted one.
  std::shared_ptr<subagentExecutorImpl> exec = NewSubagentExecutor(
      {.llm = llm::NewRouterLLMClientAdapter(router), .model = "m", .clock = clock, .tasks = &tasks});
};

TEST_F(ParallelTest, EmptyBatch) {
  // With no tasks the count of unfinished ones starts at 0, so the call returns without any move
  // of the clock.
  auto r = exec->RunParallel(Context(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "并行任务完成（成功 0，失败 0，部分 0，取消 0，共 0）");
  EXPECT_TRUE(r->results.empty());
  EXPECT_TRUE(r->progress.empty());
}

TEST_F(ParallelTest, AttemptsFollowMaxRetries) {
  struct Case {
    int64_t max_retries;
    size_t calls;
  };
  // max_retries counts the attempts after the first: 0 gives 1 call and 3 gives 4. A negative
  // value takes the default, which gives 2 calls, while 0 is kept as it is.
  for (const Case c : {Case{0, 1}, Case{-1, 2}, Case{3, 4}}) {
    SCOPED_TRACE(c.max_retries);
    // A fresh router starts the call count at zero for each case.
    scripted = std::make_shared<fc::testing::ScriptedRouter>();
    router = std::make_shared<testing::HoldingRouter>(scripted);
    exec = NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router), .clock = clock, .tasks = &tasks});
    scripted->AddChat(Fail("upstream broke"));  // every call fails
    auto f = Start({.tasks = {{.id = "a", .title = "A", .description = "t"}}, .max_retries = c.max_retries});
    // Each further attempt waits for 2 s of the clock.
    for (size_t k = 1; k < c.calls; ++k) {
      // The retry delay must have begun before the clock moves; an advance made too early would
      // not count towards it, and the next attempt would never come.
      ASSERT_TRUE(clock->AwaitSleepers(1));
      EXPECT_EQ(scripted->Calls().size(), k);
      clock->Advance(2s);
      ASSERT_TRUE(router->AwaitCalls(static_cast<int>(k) + 1));
    }
    auto got = f.get();
    ASSERT_TRUE(got);
    const ParallelResult& r = *got;
    EXPECT_EQ(scripted->Calls().size(), c.calls);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0], (ParallelTaskResult{.task_id = "a",
                                                .title = "A",
                                                .status = "failed",
                                                .error = "error",
                                                .retries = static_cast<int64_t>(c.calls) - 1}));
    EXPECT_EQ(r.summary, "并行任务完成（成功 0，失败 1，部分 0，取消 0，共 1）");
  }
}

TEST_F(ParallelTest, AtMostMaxConcurrentRunAtOnce) {
  scripted->AddChat(Answer("x"));
  router->HoldMatching("");
  RunParallelOpts opts{.max_concurrent = 2};
  for (int i = 0; i < 5; ++i) opts.tasks.push_back({.id = std::to_string(i), .description = "t" + std::to_string(i)});
  auto f = Start(opts);
  // Two held calls occupy both slots while three tasks wait. The maximum checked at the end covers
  // the whole batch, not just this moment.
  ASSERT_TRUE(router->AwaitHeld(2));
  EXPECT_EQ(router->Held(), 2);
  // Far more than the batch needs, so no later call is held.
  router->Release(1000);
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(router->MaxInFlight(), 2);
  for (const auto& t : r->results) EXPECT_EQ(t.status, "completed") << t.task_id;
  // One run receives the scripted reply three times and joins the texts with newlines.
  EXPECT_EQ(r->results[0].output, "x\nx\nx");
}

TEST_F(ParallelTest, DependenciesOrderAndFailedDependency) {
  scripted->AddChat(Answer("ok"));
  // "b" waits for "a" although listed first; results keep the list's order,
  // progress the finishing order.
  auto r = exec->RunParallel(
      Context(), {.tasks = {{.id = "b", .description = "tb", .depends_on = {"a"}}, {.id = "a", .description = "ta"}},
                  .progress_writer = Progress});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[0].task_id, "b");
  EXPECT_EQ(r->results[0].status, "completed");
  // The order is certain: a task's progress is stored before it is marked completed, and "b"
  // cannot start until "a" is marked.
  ASSERT_EQ(r->progress.size(), 2u);
  EXPECT_EQ(r->progress[0], (fc::ProgressMessage{.task_id = "a", .status = "completed", .content = "done a"}));
  EXPECT_EQ(r->progress[1].task_id, "b");

  // A failed dependency (or an unknown one): cancelled when the batch ends.
  scripted = std::make_shared<fc::testing::ScriptedRouter>();
  router = std::make_shared<testing::HoldingRouter>(scripted);
  exec = NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router), .clock = clock, .tasks = &tasks});
  scripted->AddChat(Fail("upstream broke"));
  std::promise<void> a_done;
  auto f = Start({.tasks = {{.id = "a", .description = "ta"},
                            {.id = "b", .description = "tb", .depends_on = {"a"}},
                            {.id = "c", .description = "tc", .depends_on = {"nobody"}}},
                  .max_retries = 0,
                  .total_timeout = 1min,
                  .progress_writer = [&](int64_t, const RunParallelTask&, const SubagentResult&) {
                    a_done.set_value();
                    return std::string();
                  }});
  // The writer runs after the status of "a" is settled, so the later end of the batch can no
  // longer change it to cancelled.
  a_done.get_future().wait();
  // The batch is still open: "a" is entered as not completed and "nobody" is never entered, and to
  // the waiting tasks both simply look not ready.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock->Advance(1min);
  auto failed = f.get();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->results[0].status, "failed");
  for (int i : {1, 2}) {
    EXPECT_EQ(failed->results[i].status, "cancelled");
    EXPECT_EQ(failed->results[i].error, "cancelled before start");
  }
  EXPECT_EQ(scripted->Calls().size(), 1u);
  // The writer returned empty text, and empty text adds no progress entry.
  EXPECT_TRUE(failed->progress.empty());
}

TEST_F(ParallelTest, TimeOutWithTextCompletesAndFailureWithTextIsPartial) {
  // First answer, then a held second call: the task's 40 s limit passes.
  scripted->AddChat(Answer("前半"));
  scripted->AddChat(Answer("后半"));
  router->Hold(true);
  router->Release(1);
  auto f = Start({.tasks = {{.id = "a", .description = "t", .timeout = 40s}}});
  // The second call must be under way before the 40 s pass; otherwise the run could time out
  // without the first answer.
  ASSERT_TRUE(router->AwaitHeld(1));
  clock->Advance(40s);
  auto r = f.get();
  ASSERT_TRUE(r);
  // A run that ends by timeout counts as completed and is not retried; if its output is empty, the
  // partial text takes its place.
  EXPECT_EQ(r->results[0].status, "completed");
  EXPECT_EQ(r->results[0].output, "前半");

  // First answer, then a failure, no attempt left.
  scripted = std::make_shared<fc::testing::ScriptedRouter>();
  router = std::make_shared<testing::HoldingRouter>(scripted);
  exec = NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router), .clock = clock, .tasks = &tasks});
  scripted->AddChat(Answer("前半"));
  scripted->AddChat(Fail("upstream broke"));
  auto partial = exec->RunParallel(Context(), {.tasks = {{.id = "a", .description = "t"}}, .max_retries = 0});
  ASSERT_TRUE(partial);
  // A failed run is retried first; only when no attempt is left does its text turn "failed" into
  // "partial".
  EXPECT_EQ(partial->results[0].status, "partial");
  EXPECT_EQ(partial->results[0].output, "前半");
  EXPECT_EQ(partial->results[0].error, "error | 已保留超时前部分输出");
  EXPECT_EQ(partial->summary, "并行任务完成（成功 0，失败 0，部分 1，取消 0，共 1）");
}

TEST_F(ParallelTest, StopOnFirstSuccessEndsTheRest) {
  scripted->AddChat(Answer("x"));
  router->HoldMatching("slow");
  // The fast task answers only once the slow one waits in its call.
  router->OnChat([this](const Context&, const llm::ChatRequest& req) {
    // Without this wait the fast task could end the batch before the slow one reached its call,
    // and the slow one would be reported as cancelled before start.
    if (req.messages.back().content.find("fast") != std::string::npos) router->AwaitHeld(1);
  });
  auto f = Start({.tasks = {{.id = "slow", .description = "slow job"},
                            {.id = "fast", .description = "fast job"},
                            {.id = "after", .description = "after job", .depends_on = {"slow"}}},
                  .stop_on_first_success = true});
  auto r = f.get();
  ASSERT_TRUE(r);
  // The slow task has produced no text yet, so it is cancelled and not partial.
  EXPECT_EQ(r->results[0].status, "cancelled");
  EXPECT_EQ(r->results[0].error, "cancelled during execution");
  EXPECT_EQ(r->results[1].status, "completed");
  // This task never took a slot: it was still waiting for "slow" when the batch ended.
  EXPECT_EQ(r->results[2].error, "cancelled before start");
  EXPECT_EQ(r->summary, "并行任务完成（成功 1，失败 0，部分 0，取消 2，共 3）");
}

TEST(ParallelTaskResult, SessionIDLeftOutWhenEmpty) {
  ParallelTaskResult r{.task_id = "a", .title = "A", .status = "completed", .output = "o", .retries = 1};
  // Comparing the exact text also fixes the order of the keys. An empty error is still written,
  // unlike an empty session_id.
  EXPECT_EQ(ToJson(r).dump(),
            R"({"task_id":"a","title":"A","status":"completed","output":"o","error":"","retries":1})");
  r.session_id = "s";
  EXPECT_EQ(ToJson(r)["session_id"], "s");
}

}  // namespace
}  // namespace tovarin::agent
