#include "common/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

namespace tovarin {
namespace {

using namespace std::chrono_literals;

SteadyTime In(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// Mappings of this process: the stack of every thread not yet joined keeps
// its own, so unreaped threads show up here even after they have ended.
size_t Mappings() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

[[gnu::noinline]] void FailingTick() { throw std::runtime_error("tick failed"); }

TEST(TaskGroup, StopCancelsEveryTaskAndJoinsItBeforeReturning) {
  TaskGroup group("workers");
  constexpr int kTasks = 8;
  std::atomic<int> saw_cancel{0};
  auto held = std::make_shared<int>(0);  // captured by every task
  std::latch started(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.Go("worker-" + std::to_string(i), [&, held](const Context& ctx) {
      started.count_down();
      ctx.Wait();
      if (IsError(ctx.Err(), ErrCanceled())) ++saw_cancel;
    }));
  }
  started.wait();
  EXPECT_EQ(group.Running(), size_t{kTasks});

  auto st = group.Stop(In(30s));
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(saw_cancel.load(), kTasks);
  EXPECT_EQ(group.Running(), size_t{0});
  // Joined, not just signalled: what the tasks held is gone by now.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroup, StopEndsAtTheDeadlineNamingTasksThatIgnoreCancellation) {
  TaskGroup group("stubborn");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(2);
  ASSERT_TRUE(group.Go("polite", [&](const Context& ctx) {
    started.count_down();
    ctx.Wait();
  }));
  ASSERT_TRUE(group.Go("deaf", [&started, released](const Context&) {
    started.count_down();
    released.wait();  // never looks at its context
  }));
  started.wait();

  const auto begin = std::chrono::steady_clock::now();
  auto st = group.Stop(In(100ms));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("stubborn"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("deaf"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find("polite"), std::string::npos) << st.error().message();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(group.Running(), size_t{0});  // left, no longer counted
  release.set_value();
}

TEST(TaskGroup, AStoppedGroupRefusesNewTasksWithoutRunningThem) {
  TaskGroup group("closed");
  ASSERT_TRUE(group.Stop(In(30s)));
  std::atomic<bool> ran{false};
  auto st = group.Go("late", [&](const Context&) { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("late"), std::string::npos);
  EXPECT_NE(st.error().message().find("stopped"), std::string::npos);

  // StartSafe has no result: the failure callback hears about it instead.
  std::string name, failure;
  StartSafe(
      group, "late-safe",
      [&](const std::string& n, const std::string& f, const std::string&) {
        name = n;
        failure = f;
      },
      [&] { ran = true; });
  EXPECT_EQ(name, "late-safe");
  EXPECT_NE(failure.find("stopped"), std::string::npos) << failure;
  ASSERT_TRUE(group.Wait(In(30s)));
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, FailuresGoToTheGroupCallbackUnlessTheTaskBringsItsOwn) {
  struct Report {
    std::string name, failure, stack;
  };
  std::mutex mu;
  std::vector<Report> group_reports;
  TaskGroup group("ticks", [&](const std::string& n, const std::string& f, const std::string& s) {
    std::lock_guard lk(mu);
    group_reports.push_back({n, f, s});
  });
  ASSERT_TRUE(group.Go("tick", [](const Context&) { FailingTick(); }));
  // Its own callback absent: swallowed, the group's callback is not told.
  ASSERT_TRUE(group.GoWithCallback("quiet", nullptr, [](const Context&) { FailingTick(); }));
  std::string own;
  ASSERT_TRUE(group.GoWithCallback(
      "own", [&](const std::string& n, const std::string&, const std::string&) { own = n; },
      [](const Context&) { FailingTick(); }));
  ASSERT_TRUE(group.Go("fine", [](const Context&) {}));
  ASSERT_TRUE(group.Stop(In(30s)));

  ASSERT_EQ(group_reports.size(), size_t{1});
  EXPECT_EQ(group_reports[0].name, "tick");
  EXPECT_EQ(group_reports[0].failure, "tick failed");
  EXPECT_NE(group_reports[0].stack.find("FailingTick"), std::string::npos) << group_reports[0].stack;
  EXPECT_EQ(own, "own");
}

TEST(TaskGroup, FinishedTasksAreReapedWhileTheGroupRuns) {
  TaskGroup group("short-lived");
  // Warm up with more threads at once than below: the allocator maps an
  // arena per concurrent thread and keeps it for the next.
  constexpr int kWarm = 32;
  std::latch all_in(kWarm);
  for (int i = 0; i < kWarm; ++i) {
    ASSERT_TRUE(group.Go("warm", [&](const Context&) {
      auto scratch = std::make_unique<std::string>(64, 'x');
      all_in.arrive_and_wait();
    }));
  }
  ASSERT_TRUE(group.Wait(In(30s)));
  const size_t before = Mappings();
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.Go("short", [](const Context&) { auto scratch = std::make_unique<std::string>(64, 'x'); }));
    if (i % 16 == 15) {
      ASSERT_TRUE(group.Wait(In(30s)));
    }
  }
  ASSERT_TRUE(group.Wait(In(30s)));
  EXPECT_EQ(group.Running(), size_t{0});
  EXPECT_TRUE(group.RunningNames().empty());
  // An unjoined thread keeps its stack and guard page mapped: 2000 of them
  // would add 4000 mappings. Reaped ones leave a few cached stacks and the
  // allocator's arenas (a bounded number per core) behind.
  EXPECT_LT(Mappings(), before + kTasks / 4) << "before " << before;
  ASSERT_TRUE(group.Stop(In(30s)));
}

TEST(TaskGroup, CancellingTheParentOrTheGroupEndsTheTasksContext) {
  auto [parent, cancel_parent] = WithCancel(Context());
  TaskGroup group("child", nullptr, parent);
  std::promise<Error> why;
  ASSERT_TRUE(group.Go("waiter", [&](const Context& ctx) {
    ctx.Wait();
    why.set_value(ctx.Err());
  }));
  cancel_parent();
  auto fut = why.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(IsError(fut.get(), ErrCanceled()));
  EXPECT_FALSE(group.Stopped());
  // Cancelled is not stopped: tasks still start (and see the ended context).
  std::promise<bool> done;
  ASSERT_TRUE(group.Go("after", [&](const Context& ctx) { done.set_value(ctx.Done()); }));
  EXPECT_TRUE(done.get_future().get());
  ASSERT_TRUE(group.Stop(In(30s)));
}

TEST(ProcessTasks, StartSafeRunsThereAndTheResetHookReopensIt) {
  std::promise<std::string> ran;
  StartSafe("probe", nullptr, [&] { ran.set_value("ran"); });
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(ProcessTasks().Wait(In(30s)));

  ASSERT_TRUE(ProcessTasks().Stop(In(30s)));
  std::string failure;
  StartSafe(
      "refused", [&](const std::string&, const std::string& f, const std::string&) { failure = f; }, [] {});
  EXPECT_NE(failure.find("process"), std::string::npos) << failure;

  detail::ResetProcessTasksForTesting();
  EXPECT_FALSE(ProcessTasks().Stopped());
  std::promise<void> again;
  StartSafe("again", nullptr, [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace tovarin
