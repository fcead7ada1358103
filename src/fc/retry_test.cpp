/*
 * Drives LLMRetryHandler with scripted model calls and checks attempts, waits, circuit state and
 * the returned error. A ScriptedCall supplies the failures, Bind turns it into an LLMCallFn, and
 * Fixture joins a handler to a StepClock and records both callbacks. Waits on StepClock take no
 * real time but do move its steady time, so they also count towards the circuit's open period. The
 * cancellation-during-wait test needs a wait that really blocks, so it uses FakeClock and a second
 * thread. Failure counts carry over between calls on one handler, so cases that must not affect
 * each other build a new one.
 */
#include "fc/retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "llm/chat/chat.hpp"

namespace tovarin::fc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock whose sleeps return at once, moving its time by the slept span
// and noting it: the waits of a whole call are visible without threads.
class StepClock : public Clock {
 public:
  Time Now() override { return start_.Add(advanced_); }
  SteadyTime SteadyNow() override { return SteadyTime{} + std::chrono::duration_cast<SteadyTime::duration>(advanced_); }
  bool Sleep(const Context& ctx, Duration d) override {
    // True means the wait was interrupted. It returns before the span is noted, so sleeps holds
    // only waits that ran in full and an ended context leaves the time unmoved.
    if (ctx.Done()) return true;
    sleeps.push_back(d);
    advanced_ += d;
    return false;
  }
  void Advance(Duration d) { advanced_ += d; }
  std::vector<Duration> sleeps;

 private:
  Time start_ = Time::FromUnix(1700000000);
  Duration advanced_{0};
};

// A model call that fails with the given texts in turn, then succeeds.
struct ScriptedCall {
  // With n entries, calls 1 to n fail in order and call n + 1 succeeds. An empty list succeeds at
  // once, so a test that expects a refusal can tell from calls == 0 that nothing ran.
  std::vector<Error> failures;
  int calls = 0;
  FCCallOutput operator()(const Context&) {
    FCCallOutput out;
    if (calls < static_cast<int>(failures.size())) {
      out.err = failures[calls];
    } else {
      out.content = "ok";
    }
    ++calls;
    return out;
  }
};

// Captures by reference because std::function would copy the ScriptedCall and the test would then
// read a counter that never moved. The script must outlive the returned function.
LLMCallFn Bind(ScriptedCall& s) {
  return [&s](const Context& ctx) { return s(ctx); };
}

struct Retry {
  int attempt;
  int max_attempts;
  Duration wait;
  std::string reason;
};

// The callbacks hold this, so a Fixture must stay where it was built and not be copied or moved.
// The clock is declared before the handler because members are initialised in that order and the
// handler takes the clock.
struct Fixture {
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  LLMRetryHandler handler{LLMRetryConfig{}, clock};
  std::vector<Retry> retries;
  int circuit_opened = 0;
  Fixture() {
    handler.OnRetry = [this](int a, int m, Duration w, const std::string& r) { retries.push_back({a, m, w, r}); };
    handler.OnCircuitOpen = [this] { ++circuit_opened; };
  }
};

TEST(RetryHandlerTest, TransientFailureIsRetriedTwiceWithGrowingJitteredWaits) {
  // The jitter source at both ends of its range bounds the waits.
  for (bool high : {false, true}) {
    Fixture f;
    f.handler.SetRandomSource([high](int64_t n) { return high ? n - 1 : 0; });
    // Three failures use up the default three attempts. Only two waits follow, since the last
    // failure is returned and not waited on.
    ScriptedCall call{{Error::New("upstream 503 service unavailable"), Error::New("connection reset by peer"),
                       Error::New("503 again")}};
    FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(call));
    EXPECT_EQ(call.calls, 3);
    EXPECT_EQ(out.err.message(), "503 again");
    ASSERT_EQ(f.retries.size(), 2u);
    EXPECT_EQ(f.retries[0].attempt, 1);
    EXPECT_EQ(f.retries[1].attempt, 2);
    EXPECT_EQ(f.retries[0].max_attempts, 3);
    EXPECT_EQ(f.retries[0].reason, "upstream 503 service unavailable");
    EXPECT_EQ(f.clock->sleeps.size(), 2u);
    // The wait announced through OnRetry must be the one slept, so jitter is drawn once per retry
    // and not again for the sleep.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(f.clock->sleeps[i], f.retries[i].wait);
    if (high) {
      // The wait is three quarters of the base plus a draw from half the base. For a base of 1 s
      // that is 750 ms plus 0 to 500 ms less one tick, and the second attempt doubles both parts.
      EXPECT_EQ(f.retries[0].wait, milliseconds(1250) - Duration(1));
      EXPECT_EQ(f.retries[1].wait, milliseconds(2500) - Duration(1));
    } else {
      EXPECT_EQ(f.retries[0].wait, milliseconds(750));
      EXPECT_EQ(f.retries[1].wait, milliseconds(1500));
    }
  }
  // With the real jitter source the waits stay in their bands.
  for (int run = 0; run < 20; ++run) {
    // A new handler per run keeps the count at two failures, well below the threshold of five.
    Fixture f;
    ScriptedCall call{{Error::New("503"), Error::New("503")}};
    FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(call));
    EXPECT_TRUE(out.err.ok());
    EXPECT_EQ(out.content, "ok");
    ASSERT_EQ(f.clock->sleeps.size(), 2u);
    EXPECT_GE(f.clock->sleeps[0], milliseconds(750));
    EXPECT_LT(f.clock->sleeps[0], milliseconds(1250));
    EXPECT_GE(f.clock->sleeps[1], milliseconds(1500));
    EXPECT_LT(f.clock->sleeps[1], milliseconds(2500));
  }
}

TEST(RetryHandlerTest, QuotaAndAuthenticationFailuresGetOneAttemptAndLeaveTheCircuitAlone) {
  // Recognised through the wrapping, whatever the text says.
  const auto quota_sentinel = Wrap(Error::WithCauses("provider refused", {llm::chat::ErrQuotaExhausted()}), "adapter");
  const std::vector<Error> failures = {
      Error::New("账户余额不足"),     Error::New("Your BALANCE is too low"),     Error::New("insufficient_quota"),
      Error::New("401 Unauthorized"), Error::New("permission denied for model"), quota_sentinel};
  for (const auto& err : failures) {
    SCOPED_TRACE(err.message());
    Fixture f;
    // Enough failures to open the circuit, were they counted.
    for (int i = 0; i < 6; ++i) {
      // A second attempt would find the script exhausted and succeed, so one call with the
      // original error shows that no retry took place.
      ScriptedCall call{{err}};
      FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(call));
      EXPECT_EQ(call.calls, 1);
      EXPECT_TRUE(out.err.SameAs(err));
    }
    EXPECT_TRUE(f.retries.empty());
    EXPECT_EQ(f.circuit_opened, 0);
    EXPECT_EQ(f.handler.circuitState(), "closed");
  }
  EXPECT_EQ(classifyLLMErrorTyped(quota_sentinel), llmErrorQuota);
  EXPECT_EQ(classifyLLMError("unauthorized"), llmErrorAuth);
  EXPECT_EQ(classifyLLMError("credit limit and unauthorized"), llmErrorQuota);  // quota words first
  // An Error without a failure matches no quota or authentication rule and falls into the
  // transient class, the default.
  EXPECT_EQ(classifyLLMErrorTyped(Error()), llmErrorTransient);
}

TEST(RetryHandlerTest, BudgetOverridesCapOnlyByTheFirstFailure) {
  {
    Fixture f;
    // The deadline text limits the budget to one attempt, so the second entry is not reached.
    ScriptedCall call{{Error::New("Post \"x\": context deadline exceeded"), Error::New("later")}};
    FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(call));
    EXPECT_EQ(call.calls, 1);
    EXPECT_FALSE(out.err.ok());
  }
  {
    // A deadline after a different first failure is retried as usual.
    Fixture f;
    // The budget is fixed by the first failure, here a plain 503 with three attempts. The later
    // deadline text does not shrink it, and the third call succeeds.
    ScriptedCall call{{Error::New("503"), Error::New("context deadline exceeded")}};
    FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(call));
    EXPECT_EQ(call.calls, 3);
    EXPECT_TRUE(out.err.ok());
  }
  {
    Fixture f;
    // The fragments are lower case and this text is not, so matching has to ignore case. The
    // budget of two leaves the third entry unused, and OnRetry reports 2 as the maximum instead of
    // the configured 3.
    ScriptedCall call{{Error::New("StreamChunkTimeoutError: no chunk"), Error::New("503"), Error::New("503")}};
    FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(call));
    EXPECT_EQ(call.calls, 2);
    ASSERT_EQ(f.retries.size(), 1u);
    EXPECT_EQ(f.retries[0].max_attempts, 2);
  }
}

TEST(RetryHandlerTest, ProviderHintsSetTheWaitWithoutJitter) {
  // hint is what the parser reads and wait is what remains after the 8 s cap: "retry in 30s"
  // parses to 30 s and waits 8 s. A zero wait marks a row without a usable hint, for which only
  // the parser is checked.
  struct Case {
    std::string text;
    Duration hint;
    Duration wait;
  };
  const std::vector<Case> cases = {
      {"rate limited, please retry in 30s", seconds(30), seconds(8)},
      {"Please Retry In 5 seconds", seconds(5), seconds(5)},
      {"retry in 2 minutes", std::chrono::minutes(2), seconds(8)},
      {"retry in 500ms", std::chrono::minutes(500), seconds(8)},  // "ms" reads as minutes; the cap applies
      {"429 Retry-After: 3", seconds(3), seconds(3)},
      {"retry-after:   7 s", seconds(7), seconds(7)},
      {"retry in soon; retry-after: 2", seconds(2), seconds(2)},
      {"retry in 0s", Duration::zero(), Duration::zero()},
      {"retry in 5 hours", Duration::zero(), Duration::zero()},
      {"retry-after: -4", Duration::zero(), Duration::zero()},
      {"retry in 99999999999999999999 seconds", seconds(int64_t{1} << 30), seconds(8)},
      {"no hint here", Duration::zero(), Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRetryAfter(c.text), c.hint);
    if (c.wait > Duration::zero()) {
      Fixture f;
      f.handler.SetRandomSource([](int64_t) -> int64_t {
        ADD_FAILURE() << "hinted waits draw no jitter";
        return 0;
      });
      EXPECT_EQ(f.handler.computeBackoff(1, c.text), c.wait);
      // The same wait for attempts 1 and 3 shows that a hint is not doubled from attempt to
      // attempt.
      EXPECT_EQ(f.handler.computeBackoff(3, c.text), c.wait);
    }
  }
}

TEST(RetryHandlerTest, BackoffDoublesUpToTheCapAndNeverOverflows) {
  LLMRetryHandler h(LLMRetryConfig{}, std::make_shared<StepClock>());
  h.SetRandomSource([](int64_t n) { return n / 2; });  // the middle: no jitter
  // A middle draw adds a quarter of the base to the three quarters: 750 ms + 250 ms = 1 s.
  EXPECT_EQ(h.computeBackoff(1, ""), seconds(1));
  EXPECT_EQ(h.computeBackoff(2, ""), seconds(2));
  EXPECT_EQ(h.computeBackoff(3, ""), seconds(4));
  // Attempt 4 reaches the cap exactly, 1 s doubled three times. From attempt 5 on the cap cuts the
  // value, and the high attempts check that the doubling cannot wrap around on the way there.
  for (int attempt : {4, 5, 33, 62, 63, 64}) EXPECT_EQ(h.computeBackoff(attempt, ""), seconds(8)) << attempt;
  // Outside 1..64 the base is 0: no wait.
  EXPECT_EQ(h.computeBackoff(0, ""), Duration::zero());
  EXPECT_EQ(h.computeBackoff(65, ""), Duration::zero());

  LLMRetryConfig big;
  // A year doubled 39 times is about 1.7e19 seconds, beyond int64_t even before conversion to
  // finer ticks. The result must stop at the cap, and adding the jitter must not overflow either.
  big.base_delay = std::chrono::hours(24 * 365);
  big.cap_delay = Duration(std::numeric_limits<int64_t>::max());
  LLMRetryHandler huge(big, std::make_shared<StepClock>());
  huge.SetRandomSource([](int64_t n) { return n / 2; });
  EXPECT_EQ(huge.computeBackoff(40, ""), Duration(std::numeric_limits<int64_t>::max()));
}

TEST(RetryHandlerTest, CircuitOpensAfterFiveTransientFailuresAndRecoversThroughHalfOpen) {
  Fixture f;
  ScriptedCall first{{Error::New("503"), Error::New("503"), Error::New("503")}};
  f.handler.CallWithRetry(Context(), Bind(first));
  EXPECT_EQ(f.handler.circuitState(), "closed");
  EXPECT_EQ(f.circuit_opened, 0);

  // Failures 4 and 5 open the circuit; the call under way keeps its third
  // attempt, whose failure changes nothing.
  ScriptedCall second{{Error::New("503"), Error::New("503"), Error::New("503")}};
  // The fifth failure is this call's second attempt, so the open period starts before its second
  // wait. That wait of 1.5 to 2.5 s already counts towards the 60 s.
  f.handler.CallWithRetry(Context(), Bind(second));
  EXPECT_EQ(second.calls, 3);
  EXPECT_EQ(f.circuit_opened, 1);
  EXPECT_EQ(f.handler.circuitState(), "open");

  // Within the open period (it began before the last ~2 s wait): refused
  // without a call.
  f.clock->Advance(seconds(50));
  ScriptedCall refused{{}};
  FCCallOutput out = f.handler.CallWithRetry(Context(), Bind(refused));
  EXPECT_EQ(refused.calls, 0);
  // The message says 5 although six attempts failed, because a failure recorded while the circuit
  // is open does not raise the count.
  EXPECT_EQ(out.err.message(), "circuit open: LLM provider 暂时不可用（连续 5 次失败，等待 60000ms 恢复）");

  // After it: half open; a failure reopens the circuit at once, yet the call
  // keeps its remaining attempts, and its success closes it again.
  f.clock->Advance(seconds(20));
  // About 72 s have passed since the circuit opened, so this call is let through as the half-open
  // trial.
  ScriptedCall probe{{Error::New("503")}};
  out = f.handler.CallWithRetry(Context(), Bind(probe));
  EXPECT_EQ(f.circuit_opened, 2);
  EXPECT_EQ(f.handler.circuitState(), "closed");  // its retry succeeded and closed it
  EXPECT_TRUE(out.err.ok());

  // Open it again, then recover with a success in half-open.
  for (int i = 0; i < 2; ++i) {
    // The success above reset the count, so five new failures are needed. The first call brings
    // three and the second call's second attempt opens the circuit for the third time.
    ScriptedCall fail{{Error::New("503"), Error::New("503"), Error::New("503")}};
    f.handler.CallWithRetry(Context(), Bind(fail));
  }
  EXPECT_EQ(f.handler.circuitState(), "open");
  EXPECT_EQ(f.circuit_opened, 3);
  f.clock->Advance(seconds(61));
  ScriptedCall ok{{}};
  out = f.handler.CallWithRetry(Context(), Bind(ok));
  EXPECT_TRUE(out.err.ok());
  EXPECT_EQ(f.handler.circuitState(), "closed");
  EXPECT_EQ(f.handler.circuitFailures(), 0);
}

TEST(RetryHandlerTest, HalfOpenFailureReopensTheCircuitAtOnce) {
  LLMRetryConfig cfg;
  // One attempt per call means no waits, so the clock moves only through Advance and the end of
  // the period can be hit exactly.
  cfg.max_attempts = 1;
  auto clock = std::make_shared<StepClock>();
  LLMRetryHandler h(cfg, clock);
  int opened = 0;
  h.OnCircuitOpen = [&] {
    ++opened;
    // The state has to be changed before the callback runs, because the callback reads it back
    // from the handler.
    EXPECT_EQ(h.circuitState(), "open");  // called outside the lock
  };
  for (int i = 0; i < 5; ++i) {
    ScriptedCall c{{Error::New("503")}};
    h.CallWithRetry(Context(), Bind(c));
  }
  EXPECT_EQ(opened, 1);
  clock->Advance(seconds(60));
  ScriptedCall still_open{{}};
  h.CallWithRetry(Context(), Bind(still_open));
  EXPECT_EQ(still_open.calls, 0);  // the end of the period itself is still open
  // One millisecond past the 60 s is enough for the half-open trial.
  clock->Advance(milliseconds(1));
  ScriptedCall probe{{Error::New("503")}};
  h.CallWithRetry(Context(), Bind(probe));
  EXPECT_EQ(probe.calls, 1);
  // A single failure in half-open opens the circuit again; the threshold of five applies to the
  // closed state.
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(h.circuitState(), "open");
}

TEST(RetryHandlerTest, CancellingDuringAWaitReturnsTheContextsErrorAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  LLMRetryHandler h(LLMRetryConfig{}, clock);
  auto [ctx, cancel] = WithCancel(Context());
  ScriptedCall call{{Error::New("503"), Error::New("503")}};
  FCCallOutput out;
  std::thread runner([&] { out = h.CallWithRetry(ctx, Bind(call)); });
  // Cancelling must wait until the runner is asleep. An earlier cancel would end the context
  // before the wait, and the call would return its own 503 instead.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  cancel();
  // The join also makes it valid to read out and call here, since the runner thread writes both.
  runner.join();
  EXPECT_EQ(call.calls, 1);
  EXPECT_TRUE(IsError(out.err, ErrCanceled()));
}

TEST(RetryHandlerTest, AnEndedTurnIsNeitherCalledAgainNorAnnounced) {
  Fixture f;
  auto [ctx, cancel_fn] = WithCancel(Context());
  const CancelFunc cancel = cancel_fn;
  int calls = 0;
  // The turn is cancelled during the first attempt, which then fails as a
  // retryable failure would.
  const LLMCallFn cancelling = [&calls, cancel](const Context&) {
    ++calls;
    cancel();
    FCCallOutput o;
    o.err = Error::New("503 service unavailable");
    return o;
  };
  FCCallOutput out = f.handler.CallWithRetry(ctx, cancelling);
  EXPECT_EQ(calls, 1);
  // The context ended before any wait began, so the attempt's own error is returned, not the
  // context's.
  EXPECT_EQ(out.err.message(), "503 service unavailable");
  EXPECT_TRUE(f.retries.empty());
  EXPECT_TRUE(f.clock->sleeps.empty());
  // A failure under an ended context says nothing about the provider and is not counted towards
  // opening the circuit.
  EXPECT_EQ(f.handler.circuitFailures(), 0);
  // Once ended, no call is made at all.
  out = f.handler.CallWithRetry(ctx, cancelling);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(IsError(out.err, ErrCanceled()));
}

TEST(RetryHandlerTest, RetryReasonIsCutTo300BytesOnACharacterBoundary) {
  Fixture f;
  std::string text = "xy" + std::string(200, 'a');
  for (int i = 0; i < 50; ++i) text += "错";  // 3 bytes each: byte 300 falls inside one
  // The text has 2 + 200 + 150 = 352 bytes. After 202 ASCII bytes, 32 whole characters end at byte
  // 298; the next one would end at 301, so the cut falls back to 298.
  ScriptedCall call{{Error::New(text)}};
  f.handler.CallWithRetry(Context(), Bind(call));
  ASSERT_EQ(f.retries.size(), 1u);
  EXPECT_EQ(f.retries[0].reason.size(), 298u);
  EXPECT_EQ(f.retries[0].reason, text.substr(0, 298));
}

TEST(RetryHandlerTest, MissingHandlerOrCallFails) {
  FCCallOutput out = CallWithRetry(nullptr, Context(), [](const Context&) { return FCCallOutput{}; });
  EXPECT_EQ(out.err.message(), "LLMRetryHandler 或 fn 未初始化");
  LLMRetryHandler h;
  // A null function becomes an empty std::function, which the method rejects itself with the same
  // message as the free function gives for a null handler.
  EXPECT_EQ(h.CallWithRetry(Context(), nullptr).err.message(), "LLMRetryHandler 或 fn 未初始化");
}

TEST(RetryHandlerTest, SettingsBelowOneTakeTheirDefaults) {
  // The values follow the declaration order of LLMRetryConfig: attempts, base delay, cap,
  // threshold, recovery time. Zero and negative values are both covered.
  LLMRetryHandler h(LLMRetryConfig{0, Duration::zero(), Duration(-1), -3, 0});
  EXPECT_EQ(h.config().max_attempts, 3);
  EXPECT_EQ(h.config().base_delay, seconds(1));
  EXPECT_EQ(h.config().cap_delay, seconds(8));
  EXPECT_EQ(h.config().circuit_threshold, 5);
  EXPECT_EQ(h.config().circuit_recovery_ms, 60000);
}

}  // namespace
}  // namespace tovarin::fc
