/*
 * Judges system metrics against thresholds and walks a version switch through its seven steps,
 * reporting both as published events. Check first collects the metrics over their limits and then
 * decides on a rollback from those alone. Deploy runs its steps in order, asks SoulMigration
 * whether the versions fit and CanarySwitch to pass the three stages, and stops at the first of
 * these that fails. All events go through publishEvent, which does nothing without a publisher, so
 * results never depend on publishing.
 */
#include "evolution/guards.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovarin::evolution {

namespace {
// Severe bounds: over these the watchdog asks for a rollback at once.
constexpr double kSevereErrorRate = 0.1;
constexpr double kSevereP99Latency = 10;
// Waited once per canary stage, so a full canary takes about 300 ms on a real clock.
constexpr Duration kCanaryStageWait = std::chrono::milliseconds(100);
}  // namespace

WatchdogThresholds DefaultWatchdogThresholds() {
  return WatchdogThresholds{.error_rate = 0.05, .p99_latency = 5, .cpu_usage = 0.9, .memory_usage = 0.85};
}

std::vector<std::string> defaultRedLineChecker(const Context&) { return {}; }

void publishEvent(const std::shared_ptr<ports::EventPublisher>& publisher, const Context& ctx,
                  const std::string& subject, const SortedJson& data) {
  if (!publisher) return;
  (void)publisher->Publish(ctx, subject, Dump(data, DumpOptions{.go_numbers = true}));
}

std::shared_ptr<Watchdog> NewWatchdog(std::shared_ptr<ports::EventPublisher> publisher) {
  return std::make_shared<Watchdog>(std::move(publisher));
}

// Fills exceeded_metrics in the fixed order error rate, latency, CPU, memory, which is also the
// order seen in the events.
Result<WatchdogResult> Watchdog::Check(const Context& ctx, const SystemMetrics* metrics) const {
  WatchdogResult result;
  result.thresholds_ok = true;
  if (metrics == nullptr) return result;
  // The comparison is strict: a latency of exactly 5 against a limit of 5 is fine. A NaN counts as
  // over, because value <= limit is false for it.
  const auto over = [&](double value, double limit, const char* name) {
    if (value <= limit) return false;
    result.exceeded_metrics.emplace_back(name);
    result.thresholds_ok = false;
    return true;
  };
  // These two answers are kept because only error rate and latency can lead to a rollback; the CPU
  // and memory calls matter for the list they fill.
  const bool error_over = over(metrics->error_rate, thresholds_.error_rate, "error_rate");
  const bool latency_over = over(metrics->p99_latency, thresholds_.p99_latency, "p99_latency");
  over(metrics->cpu_usage, thresholds_.cpu_usage, "cpu_usage");
  over(metrics->memory_usage, thresholds_.memory_usage, "memory_usage");
  // Both conditions are needed: over the configured threshold and over the severe bound. With a
  // threshold of 0.2, an error rate of 0.15 passes although it is above 0.1; with the default
  // 0.05, a rate of 0.11 asks for a rollback.
  if ((error_over && metrics->error_rate > kSevereErrorRate) ||
      (latency_over && metrics->p99_latency > kSevereP99Latency)) {
    result.auto_rollback = true;
  }
  // The exceeded event comes before the rollback event, and a rollback is never announced alone,
  // since it requires a metric that is already in the list.
  if (!result.exceeded_metrics.empty()) {
    publishEvent(publisher_, ctx, "watchdog.threshold_exceeded",
                 SortedJson{{"exceeded_metrics", result.exceeded_metrics},
                            {"error_rate", metrics->error_rate},
                            {"p99_latency", metrics->p99_latency},
                            {"cpu_usage", metrics->cpu_usage},
                            {"memory_usage", metrics->memory_usage}});
  }
  if (result.auto_rollback) {
    publishEvent(publisher_, ctx, "watchdog.auto_rollback",
                 SortedJson{{"reason", "severe threshold exceeded"}, {"exceeded_metrics", result.exceeded_metrics}});
  }
  return result;
}

Result<RedLineResult> Watchdog::CheckRedLines(const Context& ctx) const {
  RedLineResult result;
  // The checker is called without a test for empty, which holds because the constructor sets one
  // and WithRedLineChecker ignores an empty function.
  result.violations = checker_(ctx);
  result.passed = result.violations.empty();
  return result;
}

// Trims the text, drops one leading lower-case v, cuts at the first dot and parses the rest as a
// whole number. " v1.2.3" becomes "1.2.3", then "1", then 1, while "1a.0" leaves "1a" and gives
// −1.
int64_t majorVersion(std::string_view version) {
  std::string v = TrimSpace(version);
  if (v.empty()) return -1;
  if (v[0] == 'v') v.erase(0, 1);
  if (auto dot = v.find('.'); dot != std::string::npos) v.resize(dot);
  auto n = ParseInt(v);
  return n ? *n : -1;
}

Status SoulMigration::Migrate(const Context&, const std::string& from, const std::string& to) const {
  const int64_t a = majorVersion(from);
  const int64_t b = majorVersion(to);
  // Any negative number is treated as no version, so "-3.1", read as −3, passes as "current" does.
  // Only two known and different majors go on to the error, for example 1.9 to 2.0.
  if (a < 0 || b < 0 || a == b) return Ok();
  const Error cause = Error::New(fmt::format(
      "incompatible schema: major version change {}→{} (potential field type change or table drop)", from, to));
  // The cause is wrapped so that the message reads from the general to the specific; Deploy adds
  // its step number in front.
  return Fail(Wrap(cause, "schema incompatible, migration aborted"));
}

Status CanarySwitch::Switch(const Context& ctx) const {
  for (int percent : {10, 50, 100}) {
    publishEvent(publisher_, ctx, fmt::format("evolution.deploy.canary.{}", percent), SortedJson{{"percent", percent}});
    // Sleep returning true means the wait was cut short. The context is asked as well, so one that
    // ended just as the wait finished still stops the switch before the stage is reported healthy.
    if (clock_->Sleep(ctx, kCanaryStageWait) || ctx.Done()) return Fail(ctx.Err());
    publishEvent(publisher_, ctx, "evolution.deploy.canary.health_check",
                 SortedJson{{"percent", percent}, {"healthy", true}});
  }
  return Ok();
}

std::shared_ptr<BlueGreenDeployer> NewBlueGreenDeployer(std::shared_ptr<ports::EventPublisher> publisher,
                                                        std::shared_ptr<ports::SecretStore> secrets,
                                                        std::shared_ptr<ports::SandboxProvider> sandbox,
                                                        std::shared_ptr<Clock> clock) {
  return std::make_shared<BlueGreenDeployer>(std::move(publisher), std::move(secrets), std::move(sandbox),
                                             std::move(clock));
}

std::pair<DeployResult, Status> BlueGreenDeployer::Deploy(const Context& ctx, const std::string& from,
                                                          const std::string& to) const {
  DeployResult result{.success = false, .steps = {}, .from_version = from, .to_version = to, .rolled_back = false};
  // Appends to result through a reference, so every call must come before result is moved into the
  // returned pair.
  const auto step = [&result](int64_t n, std::string name, bool ok, std::string detail) {
    result.steps.push_back(DeployStep{.step = n, .name = std::move(name), .success = ok, .detail = std::move(detail)});
  };

  publishEvent(publisher_, ctx, "evolution.deploy.green_started", SortedJson{{"from_version", from}, {"to_version", to}});
  step(1, "DeployGreen", true, "green replica deployed");

  publishEvent(publisher_, ctx, "evolution.deploy.health_check", SortedJson{{"version", to}, {"healthy", true}});
  step(2, "HealthCheck", true, "green healthy");

  // A refusal here returns with three steps and rolled_back still false, because neither the
  // shadow traffic nor the canary has been announced yet.
  if (auto st = SoulMigration(secrets_).Migrate(ctx, from, to); !st) {
    step(3, "SoulMigration", false, st.error().message());
    return {std::move(result), Fail(Wrap(st.error(), "step 3 SoulMigration failed"))};
  }
  step(3, "SoulMigration", true, "soul migrated (shared DB)");

  // Here percent is a fraction, 0.1 for 10%, and full_switch sends 1 for 100%; the canary events
  // send 10, 50 and 100.
  publishEvent(publisher_, ctx, "evolution.deploy.shadow_traffic", SortedJson{{"percent", 0.1}});
  step(4, "ShadowTraffic", true, "10% shadow traffic");

  if (auto st = CanarySwitch(publisher_, clock_).Switch(ctx); !st) {
    step(5, "CanarySwitch", false, st.error().message());
    // The old version is the target of the rollback, so to_version carries from here. The steps so
    // far are returned along with the error.
    publishEvent(publisher_, ctx, "evolution.deploy.rollback",
                 SortedJson{{"to_version", from}, {"reason", "canary or switch failed, rolling back to blue"}});
    result.rolled_back = true;
    return {std::move(result), Fail(Wrap(st.error(), "step 5 CanarySwitch failed"))};
  }
  step(5, "CanarySwitch", true, "canary 10%→50%→100% done");

  publishEvent(publisher_, ctx, "evolution.deploy.full_switch", SortedJson{{"to_version", to}, {"percent", 1}});
  step(6, "FullSwitch", true, "100% traffic on green");

  publishEvent(publisher_, ctx, "evolution.deploy.decommission_blue",
               SortedJson{{"from_version", from}, {"delay", "24h"}});
  step(7, "DecommissionBlue", true, "blue scheduled for decommission after 24h");

  // Set only after all seven steps, so an early return leaves success false.
  result.success = true;
  return {std::move(result), Ok()};
}

}  // namespace tovarin::evolution
