/*
 * Checks the default detector by itself and then the ambient loop that polls it. The loop tests
 * run on a fake clock: a test advances it by one interval, the loop scans the detector, and a
 * recurring error ends up either at the planner and runner or as a published alert. The doubles
 * count what reaches them under a mutex and signal a condition variable, so a test waits for
 * progress instead of sleeping. Each loop test must know that a tick has finished before it checks
 * that nothing more happened.
 */
#include "evolution/errors.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "common/record.hpp"
#include "evolution/ambient.hpp"
#include "evolution/testing.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;

// The default zero time makes AddRecord stamp the record with the detector's clock; a test that
// needs a certain age passes its own time.
ErrorRecordPtr Rec(std::string id, std::string type, int64_t count, Time at = Time()) {
  return std::make_shared<ErrorRecord>(
      ErrorRecord{.id = std::move(id), .timestamp = at, .error_type = std::move(type), .message = "boom",
                  .stack = "main.go:1", .source = "svc/a.go", .count = count});
}

TEST(ErrorDetector, ClassifiesByTypeSetsAndCountsAboveTwoAsRecurring) {
  DefaultErrorDetector d;
  struct Case {
    std::string type;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"HTTPError429", "infrastructure"},
                                         {"TLSHandshakeError", "infrastructure"},
                                         {"ZeroDivisionError", "logic"},
                                         {"SomethingElse", "logic"},
                                         {"", "logic"}}) {
    EXPECT_EQ(d.Classify(Rec("e", c.type, 1).get()), c.want) << c.type;
  }
  EXPECT_EQ(d.Classify(nullptr), "logic");
  // The two calls sit on either side of the threshold: a count of 2 is not yet recurring, 3 is.
  EXPECT_FALSE(d.IsRecurring(Context(), Rec("e", "KeyError", 2).get()));
  EXPECT_TRUE(d.IsRecurring(Context(), Rec("e", "KeyError", 3).get()));
  EXPECT_FALSE(d.IsRecurring(Context(), nullptr));
}

TEST(ErrorDetector, ScanKeepsRecordsStrictlyInsideTheWindowInInsertionOrder) {
  auto clock = std::make_shared<FakeClock>();
  DefaultErrorDetector d(clock);
  const Time now = clock->Now();
  // With a window of 5 min these two ages lie one second inside and one second outside it.
  d.AddRecord(Rec("fresh", "KeyError", 3, now.Add(-(4min + 59s))));
  d.AddRecord(Rec("stale", "KeyError", 3, now.Add(-(5min + 1s))));
  auto unstamped = Rec("unstamped", "KeyError", 3);
  // The local pointer is kept so that the stamp and the identity of the scanned record can be
  // checked on the same object.
  d.AddRecord(unstamped);
  d.AddRecord(nullptr);
  EXPECT_EQ(unstamped->timestamp, now);

  auto got = d.ScanErrors(Context(), 5min);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->id, "fresh");
  EXPECT_EQ((*got)[1]->id, "unstamped");
  // Shared, not copied.
  EXPECT_EQ((*got)[1].get(), unstamped.get());
}

TEST(ErrorDetector, RecordsSerialiseWithTheirFieldNamesAsKeys) {
  Json j = ToJson(*Rec("e1", "KeyError", 3, Time::FromUnix(1700000000)));
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // Comparing vectors makes this sensitive to order too: the keys must come out in the order of
  // ErrorRecord::Fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Timestamp", "ErrorType", "Message", "Stack", "Source", "Count"}));
}

// ---- the ambient loop ----------------------------------------------------------------

// The default detector, counting scans so that a test knows a tick happened.
class countingDetector final : public ErrorDetector {
 public:
  explicit countingDetector(std::shared_ptr<Clock> clock) : inner(clock) {}
  ErrorCategory Classify(const ErrorRecord* r) override { return inner.Classify(r); }
  bool IsRecurring(const Context& ctx, const ErrorRecord* r) override { return inner.IsRecurring(ctx, r); }
  Result<std::vector<ErrorRecordPtr>> ScanErrors(const Context& ctx, Duration window) override {
    // The scan is counted only after the inner one has returned, so a test woken by AwaitScans
    // knows that the result already exists, though not that the loop has handled it.
    auto out = inner.ScanErrors(ctx, window);
    {
      std::lock_guard lk(mu);
      ++scans;
    }
    cv.notify_all();
    return out;
  }
  bool AwaitScans(int n) {
    std::unique_lock lk(mu);
    // The 10 s are real time and only bound a failing test; the predicate is checked first, so
    // scans that have already happened return at once.
    return cv.wait_for(lk, 10s, [&] { return scans >= n; });
  }
  DefaultErrorDetector inner;
  std::mutex mu;
  std::condition_variable cv;
  int scans = 0;
};

class recordingRunner final : public SelfHealingTaskRunner {
 public:
  Result<HealingResult> Run(const Context&, const FixPlan* plan) override {
    {
      std::lock_guard lk(mu);
      // A null plan is recorded as an empty id, so it still counts as a run.
      task_ids.push_back(plan ? plan->task_id : "");
    }
    cv.notify_all();
    return HealingResult{};
  }
  bool AwaitRuns(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return task_ids.size() >= n; });
  }
  size_t Runs() {
    std::lock_guard lk(mu);
    return task_ids.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> task_ids;
};

struct AmbientFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<countingDetector> detector = std::make_shared<countingDetector>(clock);
  std::shared_ptr<testing::ScriptedLLMClient> llm = std::make_shared<testing::ScriptedLLMClient>(clock);
  std::shared_ptr<recordingRunner> runner = std::make_shared<recordingRunner>();
  std::shared_ptr<testing::RecordingPublisher> publisher = std::make_shared<testing::RecordingPublisher>();
  TaskGroup tasks{"ambient-test"};

  // Stops the loop while the fixture's doubles are still alive, and fails the test if it does not
  // end within 5 s.
  void TearDown() override { EXPECT_TRUE(tasks.Stop(5s)); }

  // Advances one tick and waits until its scan has run; the tick before it
  // has then finished processing (ticks run one after another).
  void Tick(int n) {
    // The loop has to be asleep on the fake clock before the clock moves; otherwise the advance
    // could come before the sleep it is meant to end.
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(30s);
    ASSERT_TRUE(detector->AwaitScans(n));
  }
};

TEST_F(AmbientFixture, ARecurringLogicErrorIsPlannedAndRunOnEveryTickOfItsWindow) {
  llm->SetDefault(testing::Step::Answer(R"({"analysis":"nil map","proposed_changes":[]})"));
  auto planner = NewMetaPlanner(llm, nullptr);
  auto p = NewAmbientProcessor(detector, planner, runner, nullptr, clock, &tasks);
  EXPECT_EQ(p->interval(), 30s);
  detector->inner.AddRecord(Rec("heal-1", "KeyError", 3));
  ASSERT_TRUE(p->Start(Context()));

  // Ticks at 30 s .. 270 s see the record; the one at 300 s no longer does.
  for (int i = 1; i <= 9; ++i) {
    Tick(i);
    ASSERT_TRUE(llm->AwaitCalls(static_cast<size_t>(i)));
    ASSERT_TRUE(runner->AwaitRuns(static_cast<size_t>(i)));
  }
  // The tenth tick falls 300 s after the stamp, where the window starts exactly at the record's
  // time and the strict comparison drops it. The eleventh is there so that the tenth has been
  // fully processed before the counts are read.
  Tick(10);
  Tick(11);
  EXPECT_EQ(llm->CallCount(), 9u);
  EXPECT_EQ(runner->Runs(), 9u);
  EXPECT_EQ(runner->task_ids.front(), "heal-1");
  EXPECT_TRUE(publisher->Events().empty());
}

TEST_F(AmbientFixture, InfrastructureErrorsBecomeAlertsOnlyWithAPublisher) {
  auto planner = NewMetaPlanner(llm, nullptr);
  detector->inner.AddRecord(Rec("infra-1", "TimeoutError", 4));
  TaskGroup quiet_tasks{"ambient-quiet"};
  auto quiet = NewAmbientProcessor(detector, planner, runner, nullptr, clock, &quiet_tasks);
  auto loud = NewAmbientProcessor(detector, planner, runner, publisher, clock, &tasks);
  ASSERT_TRUE(quiet->Start(Context()));
  ASSERT_TRUE(loud->Start(Context()));
  // Two loops share this clock and this detector, hence two sleepers here and two scans below, one
  // from each loop.
  ASSERT_TRUE(clock->AwaitSleepers(2));
  clock->Advance(30s);
  ASSERT_TRUE(detector->AwaitScans(2));
  ASSERT_TRUE(clock->AwaitSleepers(2));  // both ticks done
  EXPECT_TRUE(quiet_tasks.Stop(5s));

  const auto events = publisher->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subject, "evolution.alert.infrastructure");
  // The payload is compared as exact text, so the alphabetical order of its keys and the timestamp
  // taken from the fake clock are part of the expectation.
  EXPECT_EQ(events[0].data, R"({"count":4,"error":"boom","error_id":"infra-1","error_type":"TimeoutError",)"
                            R"("message":"基础设施错误，需要人工介入","source":"ambient_processor",)"
                            R"("source_file":"svc/a.go","timestamp":")" +
                                FormatRFC3339Nano(clock->Now()) + R"("})");
  // An infrastructure error must reach neither the model nor the runner.
  EXPECT_EQ(llm->CallCount(), 0u);
  EXPECT_EQ(runner->Runs(), 0u);
}

TEST_F(AmbientFixture, WithoutPlannerALogicErrorAlertsThatThePlannerIsMissing) {
  detector->inner.AddRecord(Rec("logic-1", "Panic", 3));
  auto p = NewAmbientProcessor(detector, nullptr, runner, publisher, clock, &tasks);
  ASSERT_TRUE(p->Start(Context()));
  Tick(1);
  Tick(2);
  ASSERT_TRUE(clock->AwaitSleepers(1));  // the second tick is done
  const auto events = publisher->Events();
  // One alert for each of the two ticks: the record is still inside the window and is reported
  // again.
  ASSERT_EQ(events.size(), 2u);
  auto payload = ParseJson(events[0].data);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["message"], "修复计划或执行器缺失");
  EXPECT_EQ(events[0].subject, "evolution.alert.infrastructure");
  EXPECT_EQ(runner->Runs(), 0u);
}

TEST_F(AmbientFixture, StartTwiceRunsOneLoopThatEndsWithItsContext) {
  auto p = NewAmbientProcessor(detector, nullptr, nullptr, nullptr, clock, &tasks);
  auto [ctx, cancel] = WithCancel(Context());
  ASSERT_TRUE(p->Start(ctx));
  // The second Start also has to succeed, yet the task group must show a single loop under that
  // name.
  ASSERT_TRUE(p->Start(ctx));
  EXPECT_EQ(tasks.RunningNames(), std::vector<std::string>{"ambient-processor"});
  Tick(1);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(detector->scans, 1);
  cancel();
  // Waits without calling Stop first, so it is the cancelled context that has to end the loop.
  EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 5s));
}

TEST_F(AmbientFixture, TheOrderedStopEndsTheLoop) {
  auto p = NewAmbientProcessor(detector, nullptr, nullptr, nullptr, clock, &tasks);
  ASSERT_TRUE(p->Start(Context()));
  // Makes sure the loop is really waiting on the clock, so that Stop has to interrupt a sleep that
  // the fake clock would not end by itself.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_TRUE(tasks.Stop(5s));
}

}  // namespace
}  // namespace tovarin::evolution
