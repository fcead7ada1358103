/*
 * Tests the worker count read from the environment, how tasks end, and what a full queue does when
 * its task group stops. A Blocker holds the single worker inside a chosen task, so the queue tests
 * know which tasks are finished, running or waiting. It must be opened before tasks.Stop, since
 * the worker cannot return until then.
 */
#include "workflow/async_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "common/env.hpp"

namespace tovarin::workflow {
namespace {

using namespace std::chrono_literals;

TEST(TaskWorkersFromEnv, Table) {
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::nullopt, 1}, {"", 1}, {"0", 1}, {"-2", 1}, {"four", 1}, {"4", 4}, {"20", 8}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("TOVARIN_TASK_WORKERS", value);
    EXPECT_EQ(TaskWorkersFromEnv(), want) << value.value_or("<unset>");
  }
}

// A worker function the test releases; counts the tasks it has entered.
struct Blocker {
  // Guards open and entered; the one condition variable serves both the worker and the test, hence
  // notify_all.
  std::mutex mu;
  std::condition_variable cv;
  // Never set back, so after Open later tasks pass straight through.
  bool open = false;
  int entered = 0;
  Status operator()(AsyncTask&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return Ok();
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

AsyncTaskPtr Task(std::string id, std::string type = "t") {
  auto t = std::make_shared<AsyncTask>();
  t->id = std::move(id);
  t->type = std::move(type);
  return t;
}

TEST(AsyncTaskQueue, OutcomesListingAndIds) {
  EXPECT_EQ(AsyncTaskQueue(0).workers(), 1);
  TaskGroup tasks("queue-test");
  auto queue = std::make_shared<AsyncTaskQueue>(1, &tasks);
  // One worker takes tasks in order: once the barrier task runs, every
  // task submitted before it has its final status.
  Blocker barrier;
  // The barrier is captured by reference because the queue copies the function, and a Blocker with
  // its mutex cannot be copied.
  ASSERT_TRUE(queue->Run([&](AsyncTask& t) -> Status {
    if (t.type == "fail") return Fail(std::string("bad input"));
    if (t.type == "throw") throw std::runtime_error("worker blew up");
    if (t.type == "barrier") return barrier(t);
    return Ok();
  }));
  auto again = queue->Run([](AsyncTask&) { return Ok(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "AsyncTaskQueue already started");

  ASSERT_TRUE(queue->Submit(Task("ok")));
  ASSERT_TRUE(queue->Submit(Task("bad", "fail")));
  ASSERT_TRUE(queue->Submit(Task("boom", "throw")));
  ASSERT_TRUE(queue->Submit(Task("barrier", "barrier")));
  barrier.WaitEntered(1);

  auto ok = *queue->Status("ok");
  EXPECT_EQ(ok.status, "done");
  EXPECT_TRUE(ok.error.empty());
  auto bad = *queue->Status("bad");
  EXPECT_EQ(bad.status, "failed");
  EXPECT_EQ(bad.error, "bad input");
  EXPECT_TRUE(bad.started_at.has_value());
  EXPECT_TRUE(bad.completed_at.has_value());
  auto boom = *queue->Status("boom");
  EXPECT_EQ(boom.status, "failed");
  EXPECT_EQ(boom.error, "worker blew up");

  // The finished "ok" is still held, so its id is refused here and accepted again after the
  // cleanup below.
  auto dup = queue->Submit(Task("ok"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "task ok already exists");
  EXPECT_EQ(queue->Status("nope").error().message(), "task nope not found");
  EXPECT_EQ(queue->Submit(Task("")).error().message(), "task or task.ID is empty");

  auto unfinished = queue->List(false);
  ASSERT_EQ(unfinished.size(), 1U);
  EXPECT_EQ(unfinished[0].id, "barrier");
  EXPECT_EQ(queue->List(true).size(), 4U);
  // No entry is made for an unknown id: the count stays at 4.
  queue->UpdateResult("ghost", Json{{"x", 1}});
  EXPECT_EQ(queue->Count(), 4);
  // Drops ok, bad and boom; the barrier task is still running.
  EXPECT_EQ(queue->CleanupTerminal(), 3);
  EXPECT_TRUE(queue->Submit(Task("ok")));
  barrier.Open();
  ASSERT_TRUE(tasks.Stop(5s));
}

TEST(AsyncTaskQueue, FullQueueWaitsAndStopReleasesIt) {
  TaskGroup tasks("queue-test");
  auto queue = std::make_shared<AsyncTaskQueue>(1, &tasks);
  Blocker blocker;
  ASSERT_TRUE(queue->Run([&](AsyncTask& t) { return blocker(t); }));
  ASSERT_TRUE(queue->Submit(Task("t0")));
  blocker.WaitEntered(1);
  auto copy = *queue->Status("t0");
  // The worker has already taken t0, so t1 to t256 fill the 256 places without blocking.
  for (int i = 1; i <= 256; ++i) ASSERT_TRUE(queue->Submit(Task(fmt::format("t{}", i))));

  // The 258th waits for room; it is already listed as queued.
  auto late = std::async(std::launch::async, [&] { return queue->Submit(Task("late")); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  auto listed = queue->List(false);
  // One running, 256 waiting and the blocked one: 1 + 256 + 1.
  EXPECT_EQ(listed.size(), 258U);
  size_t running = 0;
  for (const auto& t : listed) running += t.status == "running" ? 1 : 0;
  EXPECT_EQ(running, 1U);
  EXPECT_EQ(queue->Status("t1")->started_at, std::nullopt);

  // The orderly stop closes the queue: the waiting Submit fails, workers end.
  tasks.Cancel();
  // The blocker is still shut, so no room can appear and only the close can end this Submit.
  // Opened earlier, the worker could take t1 and let the late task in.
  auto st = late.get();
  ASSERT_FALSE(st);
  blocker.Open();
  ASSERT_TRUE(tasks.Stop(5s));
  EXPECT_EQ(copy.status, "running");  // a copy never changes
  EXPECT_EQ(queue->Status("t0")->status, "done");
  // After t0 the worker sees the closed flag before it takes another task.
  EXPECT_EQ(queue->Status("t1")->status, "queued");
}

}  // namespace
}  // namespace tovarin::workflow
