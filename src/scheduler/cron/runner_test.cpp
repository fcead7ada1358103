/*
 * Runs a CronRunner on a fake clock, so hours of schedule pass with no real waiting. The tests
 * register jobs that count their fires, and most call Settle before moving the clock, so that the
 * loop has taken in the change and sleeps again. A fire expected to happen is awaited. Exact
 * totals and zeros are mostly read after the group has stopped, when no fire can still be running.
 */
#include "scheduler/cron/runner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tovarin::scheduler::cron {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Counts fires by name; tests wait on it instead of sleeping.
class Fires {
 public:
  JobFunc Job(const std::string& name) {
    return [this, name](const Context&) {
      // Each fire runs in a task of its own, so counts can be written by several tasks while the
      // test reads them.
      std::lock_guard lock(mu_);
      ++count_[name];
      cv_.notify_all();
    };
  }
  bool Await(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    // Asking for an unknown name inserts it with 0, so a job that never fired is simply not
    // reached. The ten seconds are real time and bound a failing test.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_[name] >= n; });
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return count_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
};

class CronRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(*ParseRFC3339("2024-05-01T10:00:00Z"));
    // A fixed zone keeps the expected match times independent of the machine the test runs on.
    auto r = CronRunner::Start(group_, {.clock = clock_, .zone = *LoadZone("UTC")});
    ASSERT_TRUE(r);
    runner_ = std::move(*r);
  }
  // Lets the loop take in the latest change and go back to sleep.
  void Settle() {
    // The deadline uses the real clock, because the fake one stands still while this waits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runner_->CaughtUpForTesting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(runner_->CaughtUpForTesting());
    // The loop marks changes as seen before it goes to sleep, so equal counters alone do not show
    // that it is sleeping.
    ASSERT_TRUE(clock_->AwaitSleepers(1));
  }
  // Joins the loop and every fire.
  void StopAll() { ASSERT_TRUE(group_.Stop(std::chrono::seconds(5))); }

  // Declared first so that it is destroyed last: the runner's state keeps a raw pointer to the
  // group, and the runner's destructor waits for the loop running in it.
  TaskGroup group_{"cron-test"};
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<CronRunner> runner_;
  Fires fires_;
};

TEST_F(CronRunnerTest, EntriesFireAtTheirInstantsAndRemovedOnesNever) {
  auto every5 = runner_->AddFunc("*/5 * * * *", fires_.Job("every5"));
  auto hourly = runner_->AddFunc("0 * * * *", fires_.Job("hourly"));
  ASSERT_TRUE(every5 && hourly);
  EXPECT_NE(*every5, 0);
  EXPECT_NE(*every5, *hourly);
  runner_->Remove(*hourly);
  Settle();
  clock_->Advance(minutes(4));
  Settle();
  EXPECT_EQ(fires_.Count("every5"), 0);
  clock_->Advance(minutes(1));
  ASSERT_TRUE(fires_.Await("every5", 1));
  // After the fire at 10:05 the eleven steps reach 10:10 up to 11:00, twelve fires in all. The
  // removed hourly job would have matched at 11:00.
  for (int i = 0; i < 11; ++i) {
    Settle();
    clock_->Advance(minutes(5));
    // Awaited before the next step, since two steps taken together would coalesce into one fire.
    ASSERT_TRUE(fires_.Await("every5", i + 2));
  }
  StopAll();
  EXPECT_EQ(fires_.Count("every5"), 12);
  EXPECT_EQ(fires_.Count("hourly"), 0);
  EXPECT_FALSE(runner_->AddFunc("not a cron", fires_.Job("x")));
}

TEST_F(CronRunnerTest, AJumpGivesOneFirePerEntry) {
  ASSERT_TRUE(runner_->AddFunc("0 * * * *", fires_.Job("hourly")));
  ASSERT_TRUE(runner_->AddFunc("*/30 * * * *", fires_.Job("half")));
  Settle();
  // From 10:00 to 13:00 the hourly entry matches three times and the half-hourly one six times,
  // yet each fires once.
  clock_->Advance(hours(3));
  ASSERT_TRUE(fires_.Await("hourly", 1));
  ASSERT_TRUE(fires_.Await("half", 1));
  Settle();
  StopAll();
  EXPECT_EQ(fires_.Count("hourly"), 1);
  EXPECT_EQ(fires_.Count("half"), 1);
}

TEST_F(CronRunnerTest, OneShots) {
  Time now = clock_->Now();
  auto stopped = runner_->AfterFunc(now.Add(minutes(10)), fires_.Job("stopped"));
  auto due = runner_->AfterFunc(now.Add(minutes(10)), fires_.Job("due"));
  auto past = runner_->AfterFunc(now.Add(-hours(1)), fires_.Job("past"));
  ASSERT_TRUE(fires_.Await("past", 1));  // no clock movement needed
  // The loop erases a timer when it fires, so there is nothing left to prevent.
  EXPECT_FALSE(past->Stop());
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  Settle();
  clock_->Advance(minutes(10));
  ASSERT_TRUE(fires_.Await("due", 1));
  EXPECT_FALSE(due->Stop());
  StopAll();
  EXPECT_EQ(fires_.Count("stopped"), 0);
  EXPECT_EQ(fires_.Count("due"), 1);
  EXPECT_EQ(fires_.Count("past"), 1);
}

TEST_F(CronRunnerTest, ASlowFireDoesNotDelayAnother) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Time now = clock_->Now();
  runner_->AfterFunc(now.Add(minutes(1)), [&](const Context&) {
    fires_.Job("slow")(Context());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  runner_->AfterFunc(now.Add(minutes(2)), fires_.Job("quick"));
  Settle();
  clock_->Advance(minutes(1));
  ASSERT_TRUE(fires_.Await("slow", 1));
  Settle();
  clock_->Advance(minutes(1));
  EXPECT_TRUE(fires_.Await("quick", 1));
  {
    // Released before StopAll, which joins the slow fire and would otherwise wait on it.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  StopAll();
}

TEST_F(CronRunnerTest, NothingFiresAfterTheStop) {
  ASSERT_TRUE(runner_->AddFunc("* * * * *", fires_.Job("minute")));
  runner_->AfterFunc(clock_->Now().Add(minutes(30)), fires_.Job("timer"));
  Settle();
  StopAll();
  EXPECT_EQ(group_.Running(), 0U);
  clock_->Advance(hours(24));
  // The loop has ended, so this timer is stored but never looked at, although its instant is
  // already past.
  runner_->AfterFunc(clock_->Now().Add(-minutes(1)), fires_.Job("late"));
  runner_->Stop();  // after the group: returns at once
  EXPECT_EQ(fires_.Count("minute"), 0);
  EXPECT_EQ(fires_.Count("timer"), 0);
  EXPECT_EQ(fires_.Count("late"), 0);
}

TEST(CronRunnerStop, RunnerStopEndsTheLoopButNotTheGroup) {
  TaskGroup group("cron-stop");
  auto clock = std::make_shared<FakeClock>();
  auto r = CronRunner::Start(group, {.clock = clock});
  ASSERT_TRUE(r);
  Fires fires;
  (*r)->AfterFunc(clock->Now().Add(minutes(1)), fires.Job("t"));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  (*r)->Stop();
  clock->Advance(minutes(2));
  ASSERT_TRUE(group.Stop(std::chrono::seconds(5)));
  EXPECT_EQ(fires.Count("t"), 0);
}

}  // namespace
}  // namespace tovarin::scheduler::cron
