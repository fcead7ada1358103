/*
 * Tests the phase timer, both guards and the stall report against a FakeClock, so limits of
 * minutes pass without real waiting. The guard tests share a fixture with one clock and one
 * TaskGroup; they wait until the watcher sleeps, advance the clock, then wait for the guard's
 * context before reading its flags. Phase lines are captured through a hook and compared as whole
 * strings.
 */
#include "agent/startup_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;

// The hook captures this, so a Lines object has to outlive the call it is passed to.
struct Lines {
  std::vector<std::string> got;
  SubagentOnStartupPhase hook() {
    return [this](const std::string& line) { got.push_back(line); };
  }
};

TEST(StartupPhase, LimitPassedOrNot) {
  EXPECT_EQ(startupTimeoutText("装配段", 10s), "worker 启动超时（装配段 >10s）");
  EXPECT_EQ(startupTimeoutText("首调段", 60s), "worker 启动超时（首调段 >1m0s）");
  EXPECT_EQ(startupTimeoutText("x", 150s), "worker 启动超时（x >2m30s）");

  auto clock = std::make_shared<FakeClock>();
  // Past the limit: the phase error even though fn succeeded.
  Lines slow;
  Status st = runStartupPhase(
      Context(), slow.hook(), "装配段", 10s,
      [&](const Context&) {
        // Moving the clock inside fn stands for slow work: 11 s pass against a limit of 10 s.
        clock->Advance(11s);
        return Ok();
      },
      clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrStartupPhaseTimeout()));
  EXPECT_EQ(st.error().message(), "worker 启动超时（装配段 >10s）");
  auto pe = AsError<StartupPhaseError>(st.error());
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->limit, 10s);
  EXPECT_EQ(pe->elapsed, 11s);
  EXPECT_EQ(slow.got, std::vector<std::string>{"worker 启动 · 装配段 失败（11000ms）：worker 启动超时（装配段 >10s）"});

  // Within the limit: fn's own error passes unchanged and the line says done.
  Lines quick;
  st = runStartupPhase(
      Context(), quick.hook(), "装配段", 10s,
      [&](const Context&) -> Status {
        clock->Advance(2s);
        return Fail("boom");
      },
      clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_FALSE(IsError(st.error(), ErrStartupPhaseTimeout()));
  EXPECT_EQ(quick.got, std::vector<std::string>{"worker 启动 · 装配段 完成（2000ms）"});

  // A hook that throws stops nothing.
  SubagentOnStartupPhase bad = [](const std::string&) { throw std::runtime_error("hook"); };
  EXPECT_TRUE(runStartupPhase(
      Context(), bad, "装配段", 10s, [](const Context&) { return Ok(); }, clock));
  emitStartupPhase(nullptr, "首调段", true, 1ms, "");  // no hook: nothing
}

struct GuardTest : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TaskGroup tasks{"guard-test"};
  void TearDown() override {
    // Runs after the test body has destroyed its guards, so their watchers should be gone; the 10
    // s are real time and only bound a hang.
    EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s)) << "a watcher outlived its guard";
  }
};

TEST_F(GuardTest, FirstCallGuardFiresOnlyWithoutAFirstByte) {
  {
    StartupFirstCallGuard late(Context(), 60s, clock, tasks);
    // The watcher's sleep is relative to the moment it starts, so advancing the clock earlier
    // would not count toward the 60 s.
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(59s);
    late.MarkFirstByte();
    late.MarkFirstByte();
    // The clock now stands at 659 s, far past the limit, so a watcher that missed the mark would
    // have fired.
    clock->Advance(10min);
    late.Close();
    EXPECT_FALSE(late.TimedOut());
  }
  StartupFirstCallGuard silent(Context(), 60s, clock, tasks);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(60s);
  // The watcher is a separate task and may lag behind Advance, hence the wait for its cancel
  // before the flag is read.
  ASSERT_TRUE(silent.context().WaitFor(10s));
  EXPECT_TRUE(silent.TimedOut());
  silent.Close();
  silent.Close();
  EXPECT_TRUE(silent.TimedOut());

  // A parent that ends first makes the guard stand down without firing.
  auto [parent, cancel] = WithCancel(Context());
  StartupFirstCallGuard orphan(parent, 60s, clock, tasks);
  cancel();
  // The clock is not advanced for this guard, so its watcher can leave only through the ended
  // parent.
  orphan.Close();
  EXPECT_FALSE(orphan.TimedOut());
}

TEST_F(GuardTest, StallGuardFiresALimitAfterTheLastMark) {
  ProgressStallGuard guard(Context(), 150s, clock, tasks);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(100s);
  // Moves the earliest firing time from 150 s to 250 s, which the next advance reaches exactly.
  guard.MarkProgressStage("tool");
  // The watcher's first wake (150 s after the start) finds the mark 150 s old only now.
  clock->Advance(150s);
  ASSERT_TRUE(guard.context().WaitFor(10s));
  EXPECT_TRUE(guard.TimedOut());
  // Measured from the mark at 100 s to the clock at 250 s, not from the guard's start.
  EXPECT_EQ(guard.StalledFor(), 150s);
  EXPECT_EQ(guard.LastStage(), "tool");
  guard.MarkProgressStage("llm");  // after firing: changes nothing
  EXPECT_EQ(guard.LastStage(), "tool");
  guard.Close();
  guard.Close();
}

TEST_F(GuardTest, StallGuardWithRegularMarksNeverFires) {
  ProgressStallGuard guard(Context(), 150s, clock, tasks);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // Eight steps add up to 800 s, over five limits, yet no gap between marks exceeds 100 s.
  for (int i = 0; i < 8; ++i) {
    clock->Advance(100s);
    guard.MarkProgressStage(i % 2 ? "llm" : "backoff");
  }
  guard.Close();
  EXPECT_FALSE(guard.TimedOut());
  // Close cancels the context, so it has ended here, but by cancellation and not by a deadline.
  EXPECT_FALSE(IsError(guard.context().Err(), ErrDeadlineExceeded()));
}

TEST(StallReport, TextFollowsTheLastStage) {
  struct Case {
    std::string stage, phase, text;
  };
  const std::vector<Case> cases = {
      {"tool", "工具轮次停滞", "工具轮次停滞 150s 无推进，轮次护栏强制终止（阈值 150s）"},
      {"backoff", "上游429限速", "上游 429 限速，退避重试累计 150s 无成功响应，轮次护栏强制终止"},
      {"llm", "上游LLM响应停滞", "上游 LLM 响应停滞 150s 无数据，轮次护栏强制终止（阈值 150s）"},
      {"", "上游LLM响应停滞", "上游 LLM 响应停滞 150s 无数据，轮次护栏强制终止（阈值 150s）"},
  };
  for (const auto& c : cases) {
    // The extra 300 ms checks the rounding: 150.3 s has to read as 150.
    auto r = stallReportOf(c.stage, 150s + 300ms, 150s);
    EXPECT_EQ(r.phase, c.phase) << c.stage;
    EXPECT_EQ(r.text, c.text) << c.stage;
    EXPECT_EQ(r.seconds, 150);
  }
}

}  // namespace
}  // namespace tovarin::agent
