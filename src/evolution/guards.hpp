// Two small guards around a changing system: the metrics watchdog (which
// metrics are over their thresholds, and whether to roll back at once) with
// its red-line check, and the staged blue-green switch that announces each
// step as an event and rolls back when the canary fails. The steps move no
// traffic themselves; the only real checks are the major-version comparison
// and the cancellation of the canary waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/ports/events.hpp"
#include "foundation/ports/sandbox.hpp"

namespace tovarin::evolution {

// The records below are serialised with their field names as keys.
struct WatchdogThresholds {
  static constexpr std::string_view kRecordName = "WatchdogThresholds";
  double error_rate = 0;   // fraction 0..1
  double p99_latency = 0;  // seconds
  double cpu_usage = 0;    // fraction 0..1
  double memory_usage = 0; // fraction 0..1

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ErrorRate", "ErrorRate", r.error_rate);
    v("P99Latency", "P99Latency", r.p99_latency);
    v("CPUUsage", "CPUUsage", r.cpu_usage);
    v("MemoryUsage", "MemoryUsage", r.memory_usage);
  }
};
using SystemMetrics = WatchdogThresholds;

WatchdogThresholds DefaultWatchdogThresholds();

struct WatchdogResult {
  static constexpr std::string_view kRecordName = "WatchdogResult";
  bool thresholds_ok = false;
  std::vector<std::string> exceeded_metrics;
  bool auto_rollback = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ThresholdsOK", "ThresholdsOK", r.thresholds_ok);
    v("ExceededMetrics", "ExceededMetrics", r.exceeded_metrics);
    v("AutoRollback", "AutoRollback", r.auto_rollback);
  }
};

struct RedLineResult {
  static constexpr std::string_view kRecordName = "RedLineResult";
  bool passed = false;
  std::vector<std::string> violations;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Passed", "Passed", r.passed);
    v("Violations", "Violations", r.violations);
  }
};

using RedLineChecker = std::function<std::vector<std::string>(const Context& ctx)>;

// Always passes.
std::vector<std::string> defaultRedLineChecker(const Context& ctx);

// Publishes data as a JSON object with sorted keys when a publisher exists;
// the publisher's error is dropped.
void publishEvent(const std::shared_ptr<ports::EventPublisher>& publisher, const Context& ctx,
                  const std::string& subject, const SortedJson& data);

class Watchdog {
 public:
  explicit Watchdog(std::shared_ptr<ports::EventPublisher> publisher)
      : thresholds_(DefaultWatchdogThresholds()), publisher_(std::move(publisher)), checker_(defaultRedLineChecker) {}

  // Not for use once the watchdog is shared.
  Watchdog& WithThresholds(const WatchdogThresholds& t) {
    thresholds_ = t;
    return *this;
  }
  const WatchdogThresholds& Thresholds() const { return thresholds_; }
  // An empty checker keeps the current one: a watchdog always has a checker.
  Watchdog& WithRedLineChecker(RedLineChecker checker) {
    if (checker) checker_ = std::move(checker);
    return *this;
  }

  // metrics null: everything fine, nothing published. Never fails.
  Result<WatchdogResult> Check(const Context& ctx, const SystemMetrics* metrics) const;
  Result<RedLineResult> CheckRedLines(const Context& ctx) const;

 private:
  WatchdogThresholds thresholds_;
  std::shared_ptr<ports::EventPublisher> publisher_;
  RedLineChecker checker_;
};

std::shared_ptr<Watchdog> NewWatchdog(std::shared_ptr<ports::EventPublisher> publisher);

struct DeployStep {
  static constexpr std::string_view kRecordName = "DeployStep";
  int64_t step = 0;
  std::string name;
  bool success = false;
  std::string detail;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Step", "Step", r.step);
    v("Name", "Name", r.name);
    v("Success", "Success", r.success);
    v("Detail", "Detail", r.detail);
  }
};

struct DeployResult {
  static constexpr std::string_view kRecordName = "DeployResult";
  bool success = false;
  std::vector<DeployStep> steps;
  std::string from_version;
  std::string to_version;
  bool rolled_back = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Success", "Success", r.success);
    v("Steps", "Steps", r.steps);
    v("FromVersion", "FromVersion", r.from_version);
    v("ToVersion", "ToVersion", r.to_version);
    v("RolledBack", "RolledBack", r.rolled_back);
  }
};

// The major version of a version text ("v1.2.3" → 1), −1 when there is none.
int64_t majorVersion(std::string_view version);

// Passes unless both texts have a major version and they differ.
class SoulMigration {
 public:
  explicit SoulMigration(std::shared_ptr<ports::SecretStore> secrets) : secrets_(std::move(secrets)) {}
  Status Migrate(const Context& ctx, const std::string& from, const std::string& to) const;

 private:
  std::shared_ptr<ports::SecretStore> secrets_;  // held, never called
};

// Three stages (10, 50, 100 percent), each announced, waited 100 ms on the
// clock and reported healthy.
class CanarySwitch {
 public:
  explicit CanarySwitch(std::shared_ptr<ports::EventPublisher> publisher, std::shared_ptr<Clock> clock = SystemClock())
      : publisher_(std::move(publisher)), clock_(std::move(clock)) {}
  Status Switch(const Context& ctx) const;

 private:
  std::shared_ptr<ports::EventPublisher> publisher_;
  std::shared_ptr<Clock> clock_;
};

class BlueGreenDeployer {
 public:
  // Every collaborator may be absent; the secret store and the sandbox
  // provider are held, never called.
  BlueGreenDeployer(std::shared_ptr<ports::EventPublisher> publisher, std::shared_ptr<ports::SecretStore> secrets,
                    std::shared_ptr<ports::SandboxProvider> sandbox, std::shared_ptr<Clock> clock = SystemClock())
      : publisher_(std::move(publisher)),
        secrets_(std::move(secrets)),
        sandbox_(std::move(sandbox)),
        clock_(std::move(clock)) {}

  // The result comes back also with the error of a failed switch.
  std::pair<DeployResult, Status> Deploy(const Context& ctx, const std::string& from, const std::string& to) const;

 private:
  std::shared_ptr<ports::EventPublisher> publisher_;
  std::shared_ptr<ports::SecretStore> secrets_;
  std::shared_ptr<ports::SandboxProvider> sandbox_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<BlueGreenDeployer> NewBlueGreenDeployer(std::shared_ptr<ports::EventPublisher> publisher,
                                                        std::shared_ptr<ports::SecretStore> secrets,
                                                        std::shared_ptr<ports::SandboxProvider> sandbox,
                                                        std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::evolution
