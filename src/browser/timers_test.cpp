#include "browser/timers.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tovarin::browser {
namespace {

// The real clock's timer task: the earliest fires first, a stopped one never,
// a reset one at its new time, and a timer removed while the task waits for
// it leaves the task waiting for the next.
TEST(Timers, RealClockOrderStopAndReset) {
  TaskGroup tasks("timers-test");
  auto timers = Timers::New(SystemClock(), tasks);
  std::mutex mu;
  std::vector<int> fired;
  std::promise<void> last;
  auto note = [&](int n) {
    std::lock_guard lock(mu);
    fired.push_back(n);
  };
  uint64_t stopped = timers->Arm(std::chrono::milliseconds(5), [&] { note(1); });
  uint64_t moved = timers->Arm(std::chrono::milliseconds(10), [&] { note(2); });
  timers->Arm(std::chrono::milliseconds(30), [&] { note(3); });
  timers->Arm(std::chrono::milliseconds(60), [&] {
    note(4);
    last.set_value();
  });
  EXPECT_TRUE(timers->Stop(stopped));
  EXPECT_TRUE(timers->Reset(moved, std::chrono::milliseconds(45)));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fired, (std::vector<int>{3, 2, 4}));
  EXPECT_FALSE(timers->Reset(moved, std::chrono::milliseconds(1)));
  timers->Close();
  EXPECT_EQ(timers->Arm(std::chrono::milliseconds(1), [&] { note(5); }), 0u);
  ASSERT_TRUE(tasks.Stop(std::chrono::seconds(5)));
}

TEST(Timers, FakeClockFiresOnTheAdvancingThread) {
  TaskGroup tasks("timers-test");
  auto clock = std::make_shared<FakeClock>();
  auto timers = Timers::New(clock, tasks);
  int fired = 0;
  uint64_t id = timers->Arm(std::chrono::seconds(10), [&] { ++fired; });
  clock->Advance(std::chrono::seconds(6));
  EXPECT_TRUE(timers->Reset(id, std::chrono::seconds(10)));
  clock->Advance(std::chrono::seconds(6));
  EXPECT_EQ(fired, 0);
  clock->Advance(std::chrono::seconds(4));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timers->Stop(id));
}

}  // namespace
}  // namespace tovarin::browser
