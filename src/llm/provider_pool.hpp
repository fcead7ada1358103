// One circuit breaker per provider of the provider-pool router. A breaker
// opens after a run of failures, refuses calls for its open time, then lets
// a few trial calls through; enough successes close it, one failure opens it
// again. No timer runs: the open time is checked whenever the breaker is
// asked something, on the pool's injectable clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "common/time.hpp"
#include "llm/router.hpp"

namespace tovarin::llm {

struct CircuitBreakerConfig {
  int FailureThreshold = 0;
  int SuccessThreshold = 0;
  int HalfOpenMaxCalls = 0;
  Duration OpenTimeout{0};
};

inline constexpr Duration DefaultHealthCheckInterval = std::chrono::seconds(10);

// The settings every router pool uses: 5 / 3 / 3 / 30 s.
CircuitBreakerConfig DefaultCircuitBreakerConfig();

// What Allow hands out: whether the call may go ahead and, when it took one
// of the half-open period's trial slots, which period that was. Only such a
// call gives a slot back, and only to the period it took it from.
struct Admission {
  bool allowed = false;
  uint64_t trial_period = 0;  // 0: no trial slot taken
  explicit operator bool() const { return allowed; }
};

class circuitBreaker {
 public:
  circuitBreaker(CircuitBreakerConfig cfg, std::shared_ptr<Clock> clock) : cfg_(cfg), clock_(std::move(clock)) {}
  Admission Allow();
  void RecordSuccess();
  void RecordFailure();
  // Gives back the trial slot of an admission whose call's outcome says
  // nothing about the provider's health. Nothing happens for a call that
  // took no slot or took it in an earlier half-open period.
  void ReleaseTrial(const Admission& a);
  ProviderStatus GetStatus();

 private:
  void maybeTransitionToHalfOpen();

  std::mutex mu_;
  ProviderStatus status_{kProviderHealthy};
  int failureCount_ = 0;
  int successCount_ = 0;
  int halfOpenCalls_ = 0;
  uint64_t halfOpenPeriod_ = 0;  // counts the moves to "degraded"
  Time openedAt_;
  CircuitBreakerConfig cfg_;
  std::shared_ptr<Clock> clock_;
};

// ProviderPool plus admission; the router uses Allow when its pool has it.
class poolWithAllow : public ProviderPool {
 public:
  virtual Admission Allow(const std::string& provider) = 0;
  virtual void ReleaseTrial(const std::string& provider, const Admission& a) = 0;
};

class providerPool final : public poolWithAllow {
 public:
  providerPool(const std::vector<std::shared_ptr<Provider>>& providers, CircuitBreakerConfig cfg,
               std::shared_ptr<Clock> clock);
  ~providerPool() override;

  Admission Allow(const std::string& provider) override;
  void ReleaseTrial(const std::string& provider, const Admission& a) override;
  ProviderStatus GetHealthy(const std::string& provider) override;
  void RecordFailure(const std::string& provider) override;
  void RecordSuccess(const std::string& provider) override;
  void StartHealthCheck(const Context& ctx) override;
  void Stop() override;
  void SetHealthCheckInterval(Duration d);

  const CircuitBreakerConfig& config() const { return cbCfg_; }
  size_t size() const { return breakers_.size(); }
  // The provider kept under a name (the first of that name), or null.
  std::shared_ptr<Provider> provider(const std::string& name) const;

  void probeAll(const Context& ctx);

 private:
  circuitBreaker* breaker(const std::string& name);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<circuitBreaker>> breakers_;
  std::map<std::string, std::shared_ptr<Provider>> providers_;
  CircuitBreakerConfig cbCfg_;
  Duration healthInterval_ = DefaultHealthCheckInterval;
  std::shared_ptr<Clock> clock_;
  bool stopped_ = false;
  std::unique_ptr<TaskGroup> probes_;
};

// A pool over the providers (named by Type; the first of a name is kept).
// A threshold of 0 or less replaces the whole configuration by the
// defaults; an open time of 0 or less becomes 30 s. Null clock: the system's.
std::shared_ptr<providerPool> NewProviderPool(const std::vector<std::shared_ptr<Provider>>& providers,
                                              CircuitBreakerConfig cfg, std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::llm
