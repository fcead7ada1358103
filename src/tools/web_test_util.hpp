// Test helpers of the web tools' tests (included by tests only).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "foundation/security/security.hpp"

namespace tovarin::tools::testing {

// Time moves only when told; waits pass at once and are recorded (the
// wait's context still ends it, as a real wait would be ended).
class StepClock : public Clock {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    if (cancel_) std::exchange(cancel_, nullptr)();
    return ctx.Done();
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // The next wait ends ctx instead, as a time-out would.
  void CancelOnSleep(CancelFunc cancel) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
  }

 private:
  mutable std::mutex mu_;
  Time now_ = Time::FromUnix(1700000000);
  std::vector<Duration> waits_;
  CancelFunc cancel_;
};

// Names answered from a table; any other name does not exist.
class TableResolver : public security::Resolver {
 public:
  std::map<std::string, std::vector<security::IPAddr>> table;
  Result<std::vector<security::IPAddr>> LookupIP(const std::string& host) override {
    auto it = table.find(host);
    if (it == table.end()) return Fail(Errorf("lookup {}: no such host", host));
    return it->second;
  }
};

}  // namespace tovarin::tools::testing
