/*
 * Checks the watchdog's limits, the version parser and the staged deployment, down to exact event
 * texts and error messages. A recording publisher keeps subjects and data in the order sent, and a
 * clock that does not wait keeps the requested sleeps. The deployment tests share both through a
 * fixture and compare the returned steps with the events. Because event data is compared as text,
 * a changed key, number form or key order breaks these tests.
 */
#include "evolution/guards.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "evolution/testing.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;

// A clock whose sleeps return at once (unless the context has ended), so
// the canary's waits cost nothing; it keeps what was asked.
class instantClock final : public Clock {
 public:
  // A fixed time, so nothing here depends on when the tests run.
  Time Now() override { return Time::FromUnix(1700000000); }
  SteadyTime SteadyNow() override { return SteadyTime(); }
  bool Sleep(const Context& ctx, Duration d) override {
    std::lock_guard lk(mu);
    // The wait is noted before the context is asked, so even a cancelled wait leaves an entry in
    // sleeps.
    sleeps.push_back(d);
    // True means that the context ended, which the canary takes as a failed wait.
    return ctx.Done();
  }
  std::mutex mu;
  std::vector<Duration> sleeps;
};

TEST(Watchdog, ComparesEachMetricStrictlyAndRollsBackOnlyOnSevereErrorRateOrLatency) {
  // An empty thresholds leaves the watchdog on its defaults. The four numbers of m are error rate,
  // latency, CPU and memory, in field order.
  struct Case {
    SystemMetrics m;
    std::optional<WatchdogThresholds> thresholds;
    bool ok;
    std::vector<std::string> exceeded;
    bool rollback;
  };
  // Rows one and two lie on either side of the severe error bound, at 0.06 and 0.11. Row three
  // sits exactly on the latency limit of 5 and must pass. Row five goes over everything and fixes
  // the order of the names.
  const std::vector<Case> cases = {
      {{0.06, 4, 0.5, 0.5}, {}, false, {"error_rate"}, false},
      {{0.11, 4, 0.5, 0.5}, {}, false, {"error_rate"}, true},
      {{0.01, 5, 0.5, 0.5}, {}, true, {}, false},
      {{0.01, 10.5, 0.5, 0.5}, {}, false, {"p99_latency"}, true},
      {{0.2, 11, 0.95, 0.9}, {}, false, {"error_rate", "p99_latency", "cpu_usage", "memory_usage"}, true},
      {{0.15, 4, 0.5, 0.5}, WatchdogThresholds{0.2, 5, 0.9, 0.85}, true, {}, false},
      // Severe bounds count only for a metric already over its threshold.
      {{0.15, 12, 0.5, 0.5}, WatchdogThresholds{0.2, 20, 0.9, 0.85}, true, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new watchdog per row keeps the thresholds of one case from leaking into the next; the null
    // publisher means that only the returned result is tested.
    Watchdog w(nullptr);
    if (cases[i].thresholds) w.WithThresholds(*cases[i].thresholds);
    auto r = w.Check(Context(), &cases[i].m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->thresholds_ok, cases[i].ok) << i;
    EXPECT_EQ(r->exceeded_metrics, cases[i].exceeded) << i;
    EXPECT_EQ(r->auto_rollback, cases[i].rollback) << i;
  }
  // Null metrics are a valid input and count as within the limits.
  auto none = Watchdog(nullptr).Check(Context(), nullptr);
  EXPECT_TRUE(none->thresholds_ok);
  EXPECT_TRUE(none->exceeded_metrics.empty());
}

TEST(Watchdog, PublishesExceededAndRollbackEventsWithSortedKeys) {
  auto pub = std::make_shared<testing::RecordingPublisher>();
  Watchdog w(pub);
  // An error rate of 0.11 is over both the default 0.05 and the severe 0.1, so a single check must
  // send two events.
  SystemMetrics m{0.11, 4, 0.5, 0.5};
  ASSERT_TRUE(w.Check(Context(), &m));
  const auto ev = pub->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].subject, "watchdog.threshold_exceeded");
  // Keys come in alphabetical order, and the whole latency 4 is written without a decimal point.
  EXPECT_EQ(ev[0].data,
            R"({"cpu_usage":0.5,"error_rate":0.11,"exceeded_metrics":["error_rate"],"memory_usage":0.5,"p99_latency":4})");
  EXPECT_EQ(ev[1].subject, "watchdog.auto_rollback");
  EXPECT_EQ(ev[1].data, R"({"exceeded_metrics":["error_rate"],"reason":"severe threshold exceeded"})");

  SystemMetrics fine{0.01, 1, 0.1, 0.1};
  ASSERT_TRUE(w.Check(Context(), &fine));
  // The count stays at the two events of the first check, so metrics within their limits publish
  // nothing.
  EXPECT_EQ(pub->Events().size(), 2u);
}

TEST(Watchdog, RedLineCheckPassesByDefaultAndReportsACheckersViolations) {
  Watchdog w(nullptr);
  auto r = w.CheckRedLines(Context());
  EXPECT_TRUE(r->passed);
  EXPECT_TRUE(r->violations.empty());
  // Replaces the default checker on the same watchdog, so the next call shows that the new one is
  // used and its list is passed on unchanged.
  w.WithRedLineChecker([](const Context&) { return std::vector<std::string>{"internal/domain/auth/jwt changed"}; });
  r = w.CheckRedLines(Context());
  EXPECT_FALSE(r->passed);
  EXPECT_EQ(r->violations, std::vector<std::string>{"internal/domain/auth/jwt changed"});
}

TEST(MajorVersion, ReadsTheLeadingWholeNumber) {
  // Spaces and one lower-case v are accepted, a capital V is not. "-3.1" gives −3, while texts
  // without a leading whole number give −1.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"v1.2.3", 1}, {" 2 ", 2}, {"10.0", 10}, {"-3.1", -3}, {"", -1}, {"v", -1}, {"beta", -1}, {"V1.0", -1},
      {"1a.0", -1}};
  for (const auto& [text, want] : cases) EXPECT_EQ(majorVersion(text), want) << GoQuote(text);
}

// The deployer is declared last because it is built from pub and clock, and members are
// initialised in order of declaration. The secret store and the sandbox may be null, as Deploy
// never calls them.
struct DeployFixture : ::testing::Test {
  std::shared_ptr<testing::RecordingPublisher> pub = std::make_shared<testing::RecordingPublisher>();
  std::shared_ptr<instantClock> clock = std::make_shared<instantClock>();
  BlueGreenDeployer deployer{pub, nullptr, nullptr, clock};

  static std::vector<std::string> Names(const DeployResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.steps) out.push_back(s.name);
    return out;
  }
};

// 1.0 and 1.1 share major version 1, so the migration lets the switch through to its end.
TEST_F(DeployFixture, AMinorVersionSwitchWalksSevenStepsAndAnnouncesEach) {
  auto [r, st] = deployer.Deploy(Context(), "1.0", "1.1");
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.rolled_back);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"DeployGreen", "HealthCheck", "SoulMigration", "ShadowTraffic",
                                                "CanarySwitch", "FullSwitch", "DecommissionBlue"}));
  for (size_t i = 0; i < r.steps.size(); ++i) {
    // Step numbers start at 1 while the index starts at 0.
    EXPECT_EQ(r.steps[i].step, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(r.steps[i].success);
  }
  EXPECT_EQ(r.steps[4].detail, "canary 10%→50%→100% done");
  // There are eleven events for seven steps: the migration publishes none, the canary publishes
  // two for each of its three stages, and the other five steps publish one each.
  EXPECT_EQ(pub->Subjects(),
            (std::vector<std::string>{"evolution.deploy.green_started", "evolution.deploy.health_check",
                                      "evolution.deploy.shadow_traffic", "evolution.deploy.canary.10",
                                      "evolution.deploy.canary.health_check", "evolution.deploy.canary.50",
                                      "evolution.deploy.canary.health_check", "evolution.deploy.canary.100",
                                      "evolution.deploy.canary.health_check", "evolution.deploy.full_switch",
                                      "evolution.deploy.decommission_blue"}));
  // The indexes follow the subject list above: 3 is the first canary stage, 8 the health report of
  // the last one and 9 the full switch.
  const auto ev = pub->Events();
  EXPECT_EQ(ev[0].data, R"({"from_version":"1.0","to_version":"1.1"})");
  EXPECT_EQ(ev[1].data, R"({"healthy":true,"version":"1.1"})");
  EXPECT_EQ(ev[2].data, R"({"percent":0.1})");
  EXPECT_EQ(ev[3].data, R"({"percent":10})");
  EXPECT_EQ(ev[8].data, R"({"healthy":true,"percent":100})");
  EXPECT_EQ(ev[9].data, R"({"percent":1,"to_version":"1.1"})");
  EXPECT_EQ(ev[10].data, R"({"delay":"24h","from_version":"1.0"})");
  // One wait of 100 ms per stage, seen through the clock because no time really passes.
  EXPECT_EQ(clock->sleeps, (std::vector<Duration>{100ms, 100ms, 100ms}));
}

TEST_F(DeployFixture, AMajorVersionChangeStopsAtTheMigrationWithoutRollback) {
  auto [r, st] = deployer.Deploy(Context(), "1.9", "2.0");
  ASSERT_FALSE(st);
  // The error carries the step prefix, while the detail of the step checked below holds the same
  // text without it.
  EXPECT_EQ(st.error().message(),
            "step 3 SoulMigration failed: schema incompatible, migration aborted: incompatible schema: major version "
            "change 1.9→2.0 (potential field type change or table drop)");
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_FALSE(r.steps[2].success);
  EXPECT_EQ(r.steps[2].detail,
            "schema incompatible, migration aborted: incompatible schema: major version change 1.9→2.0 (potential "
            "field type change or table drop)");
  EXPECT_FALSE(r.rolled_back);
  EXPECT_FALSE(r.success);
  // Only green_started and health_check were sent, so a stop at the migration announces no
  // rollback.
  EXPECT_EQ(pub->Subjects().size(), 2u);

  // "current" has no major version, so there is nothing to compare and the same target, 2.0, now
  // goes through all seven steps.
  auto [r2, st2] = deployer.Deploy(Context(), "current", "2.0");
  EXPECT_TRUE(st2);
  EXPECT_EQ(r2.steps.size(), 7u);
}

TEST_F(DeployFixture, AnEndedContextFailsTheCanaryAndRollsBack) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before Deploy starts, yet the first four steps still succeed, because only the
  // canary looks at the context.
  cancel();
  pub->FailPublishes(true);  // publishing failures never reach the caller
  auto [r, st] = deployer.Deploy(ctx, "1.0", "1.1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "step 5 CanarySwitch failed: context canceled");
  EXPECT_TRUE(r.rolled_back);
  // The failed canary step is recorded too, so five steps come back and the last one holds the
  // cause.
  ASSERT_EQ(r.steps.size(), 5u);
  EXPECT_EQ(r.steps[4].name, "CanarySwitch");
  EXPECT_FALSE(r.steps[4].success);
  EXPECT_EQ(r.steps[4].detail, "context canceled");
  const auto ev = pub->Events();
  ASSERT_FALSE(ev.empty());
  // The rollback must be the last event: nothing of the full switch or the decommissioning may
  // follow it. Its to_version is the old version, 1.0.
  EXPECT_EQ(ev.back().subject, "evolution.deploy.rollback");
  EXPECT_EQ(ev.back().data, R"({"reason":"canary or switch failed, rolling back to blue","to_version":"1.0"})");
}

}  // namespace
}  // namespace tovarin::evolution
