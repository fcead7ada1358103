#include "common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovarin {
namespace {

const ContextKey<std::string> kTenant("tenant");
const ContextKey<std::string> kOtherTenant("tenant");  // same name, different key
const ContextKey<int> kCount("count");

TEST(Context, ValuesAreTypedAndKeyedByIdentity) {
  Context c = Context::Background().WithValue(kTenant, std::string("t1")).WithValue(kCount, 7);
  EXPECT_EQ(c.Text(kTenant), "t1");
  EXPECT_EQ(c.Text(kOtherTenant), "");
  ASSERT_NE(c.Value(kCount), nullptr);
  EXPECT_EQ(*c.Value(kCount), 7);
  Context shadow = c.WithValue(kTenant, std::string("t2"));
  EXPECT_EQ(shadow.Text(kTenant), "t2");
  EXPECT_EQ(c.Text(kTenant), "t1");  // the parent is unchanged
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_TRUE(IsError(grandchild.Err(), ErrCanceled()));
  cancel_parent();
  cancel_grandchild();
  EXPECT_TRUE(Context::Background().Err().ok());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  CancelGuard guard(cancel);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(IsError(ctx.Err(), ErrDeadlineExceeded()));

  // A child never outlives its parent's deadline.
  auto [p, cp] = WithTimeout(Context::Background(), std::chrono::hours(1));
  auto [c, cc] = WithTimeout(p, std::chrono::hours(5));
  EXPECT_EQ(c.Deadline(), p.Deadline());
  cp();
  cc();
  auto [past, cpast] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  cpast();
}

TEST(Context, DeadlineTimerStopsAndStartsAgainForLaterDeadlines) {
  // Pending when the timer stops: it fires once a later deadline restarts it.
  auto [pending, cancel_pending] = WithTimeout(Context(), std::chrono::milliseconds(20));
  CancelGuard g1(cancel_pending);
  ShutdownDeadlineTimer();
  EXPECT_FALSE(detail::DeadlineTimerRunning());
  ShutdownDeadlineTimer();  // twice is fine

  auto [later, cancel_later] = WithTimeout(Context(), std::chrono::milliseconds(30));
  CancelGuard g2(cancel_later);
  EXPECT_TRUE(detail::DeadlineTimerRunning());
  for (const Context* c : {&pending, &later}) {
    EXPECT_TRUE(c->WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(IsError(c->Err(), ErrDeadlineExceeded()));
  }
  ShutdownDeadlineTimer();
  EXPECT_FALSE(detail::DeadlineTimerRunning());
}

TEST(Context, CancellingTheEarliestDeadlineWhileTheTimerWaitsOnIt) {
  // Each cancel removes the entry the timer is waiting for; the next
  // deadline wakes the timer, which must not look at the removed entry
  // again (the address sanitizer build reports it if it does).
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::hours(1));
    std::this_thread::yield();
    cancel();
  }
  auto [soon, cancel_soon] = WithTimeout(Context(), std::chrono::milliseconds(1));
  CancelGuard guard(cancel_soon);
  EXPECT_TRUE(soon.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(IsError(soon.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ASoonerDeadlineWakesTheTimerWaitingOnALaterOne) {
  // The timer is not woken for deadlines after its next wake; one before
  // it must be, or it would fire only at the timer's idle tick (seconds).
  ShutdownDeadlineTimer();
  auto [later, cancel_later] = WithTimeout(Context(), std::chrono::hours(1));
  CancelGuard g1(cancel_later);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the timer now waits
  auto [soon, cancel_soon] = WithTimeout(Context(), std::chrono::milliseconds(20));
  CancelGuard g2(cancel_soon);
  EXPECT_TRUE(soon.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(IsError(soon.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(later.Done());
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellation) {
  auto [ctx, cancel] = WithTimeout(Context::Background().WithValue(kTenant, std::string("t1")), std::chrono::hours(1));
  Context detached = ctx.WithoutCancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.Text(kTenant), "t1");
}

TEST(Context, MergeTakesCancellationAndValuesApart) {
  auto [cancel_src, cancel] = WithCancel(Context::Background());
  Context values = Context::Background().WithValue(kTenant, std::string("t9"));
  Context merged = Context::Merge(cancel_src, values);
  EXPECT_EQ(merged.Text(kTenant), "t9");
  EXPECT_FALSE(merged.Done());
  cancel();
  EXPECT_TRUE(merged.Done());
  EXPECT_EQ(merged.Err().message(), "context canceled");
}

TEST(Context, CancelWakesWaiterAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  DoneRegistration reg = ctx.OnDone([&] { ++calls; });
  DoneRegistration removed = ctx.OnDone([&] { calls += 100; });
  EXPECT_TRUE(removed.Release());
  auto start = std::chrono::steady_clock::now();
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(60)));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs the callback at once.
  bool ran = false;
  DoneRegistration late = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tovarin
