/*
 * Tracks the health of each provider with a circuit breaker and decides whether a call may go out.
 * Enough failures in a row turn a healthy breaker unhealthy; after OpenTimeout it becomes degraded
 * and admits a limited number of trial calls, and the recorded results make it healthy or
 * unhealthy again. Callers ask Allow first, then record the result or hand back the trial slot. An
 * optional background task records probe results in the same breakers. The pool's lock covers
 * lookups and settings, while each breaker guards its own state.
 */
#include "llm/provider_pool.hpp"

namespace tovarin::llm {

CircuitBreakerConfig DefaultCircuitBreakerConfig() {
  return {.FailureThreshold = 5, .SuccessThreshold = 3, .HalfOpenMaxCalls = 3, .OpenTimeout = std::chrono::seconds(30)};
}

// Needs mu_ held. No timer drives the change: the methods below call this first, so it happens on
// the first call after the wait. Opened at second 100 with a time-out of 30 s, the breaker is
// still unhealthy at 129 and degraded at 130.
void circuitBreaker::maybeTransitionToHalfOpen() {
  if (status_ == kProviderUnhealthy && clock_->Now().Sub(openedAt_) >= cfg_.OpenTimeout) {
    status_ = std::string(kProviderDegraded);
    failureCount_ = successCount_ = halfOpenCalls_ = 0;
    // Numbering the periods lets ReleaseTrial tell a slot of this period from one handed out
    // earlier.
    ++halfOpenPeriod_;
  }
}

Admission circuitBreaker::Allow() {
  std::lock_guard lk(mu_);
  maybeTransitionToHalfOpen();
  if (status_ == kProviderHealthy) return {.allowed = true};
  // With HalfOpenMaxCalls 3 the fourth trial is refused until a slot is handed back or the status
  // changes. A recorded success that leaves the breaker degraded frees no slot.
  if (status_ == kProviderDegraded && halfOpenCalls_ < cfg_.HalfOpenMaxCalls) {
    ++halfOpenCalls_;
    return {.allowed = true, .trial_period = halfOpenPeriod_};
  }
  return {};
}

void circuitBreaker::ReleaseTrial(const Admission& a) {
  std::lock_guard lk(mu_);
  maybeTransitionToHalfOpen();
  // A zero period means the admission holds no slot. A late return must not free a slot of a newer
  // period: an admission from period 1 changes nothing once period 2 has begun.
  if (a.trial_period == 0 || a.trial_period != halfOpenPeriod_) return;
  // The period number outlives the degraded state, so the status is tested as well.
  if (status_ == kProviderDegraded && halfOpenCalls_ > 0) --halfOpenCalls_;
}

void circuitBreaker::RecordSuccess() {
  std::lock_guard lk(mu_);
  maybeTransitionToHalfOpen();
  if (status_ == kProviderHealthy) {
    // Only failures in a row count: with a threshold of 5, four failures, a success and four more
    // failures leave the breaker healthy.
    failureCount_ = 0;
  } else if (status_ == kProviderDegraded) {
    if (++successCount_ >= cfg_.SuccessThreshold) {
      status_ = std::string(kProviderHealthy);
      failureCount_ = successCount_ = halfOpenCalls_ = 0;
    }
  }
}

// While unhealthy neither branch applies, so late failures of earlier calls do not move openedAt_
// and do not prolong the wait.
void circuitBreaker::RecordFailure() {
  std::lock_guard lk(mu_);
  maybeTransitionToHalfOpen();
  if (status_ == kProviderHealthy) {
    if (++failureCount_ >= cfg_.FailureThreshold) {
      status_ = std::string(kProviderUnhealthy);
      openedAt_ = clock_->Now();
    }
  } else if (status_ == kProviderDegraded) {
    // One failure is enough here, whatever successes came before it, and the full wait starts
    // again.
    status_ = std::string(kProviderUnhealthy);
    openedAt_ = clock_->Now();
    successCount_ = halfOpenCalls_ = 0;
  }
}

ProviderStatus circuitBreaker::GetStatus() {
  std::lock_guard lk(mu_);
  maybeTransitionToHalfOpen();
  return status_;
}

providerPool::providerPool(const std::vector<std::shared_ptr<Provider>>& providers, CircuitBreakerConfig cfg,
                           std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), probes_(std::make_unique<TaskGroup>("llm-provider-probe")) {
  // One count of 0 or less replaces the whole configuration, including a usable OpenTimeout; a bad
  // time-out alone is replaced by itself.
  if (cfg.FailureThreshold <= 0 || cfg.SuccessThreshold <= 0 || cfg.HalfOpenMaxCalls <= 0) {
    cfg = DefaultCircuitBreakerConfig();
  }
  if (cfg.OpenTimeout <= Duration::zero()) cfg.OpenTimeout = std::chrono::seconds(30);
  cbCfg_ = cfg;
  for (const auto& p : providers) {
    if (!p) continue;
    std::string name = p->Type();
    // The first provider of a name wins, which keeps both maps on the same keys and providers.
    if (breakers_.contains(name)) continue;
    breakers_.emplace(name, std::make_unique<circuitBreaker>(cbCfg_, clock_));
    providers_.emplace(name, p);
  }
}

// The probe task works on this object through its captured pointer, so it is told to stop before
// the members are destroyed.
providerPool::~providerPool() { Stop(); }

circuitBreaker* providerPool::breaker(const std::string& name) {
  std::shared_lock lk(mu_);
  auto it = breakers_.find(name);
  return it == breakers_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Provider> providerPool::provider(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

Admission providerPool::Allow(const std::string& provider) {
  auto* b = breaker(provider);
  // An unknown provider is refused, which agrees with GetHealthy reporting it as unhealthy.
  return b ? b->Allow() : Admission{};
}

void providerPool::ReleaseTrial(const std::string& provider, const Admission& a) {
  if (auto* b = breaker(provider)) b->ReleaseTrial(a);
}

ProviderStatus providerPool::GetHealthy(const std::string& provider) {
  auto* b = breaker(provider);
  return b ? b->GetStatus() : std::string(kProviderUnhealthy);
}

void providerPool::RecordFailure(const std::string& provider) {
  if (auto* b = breaker(provider)) b->RecordFailure();
}

void providerPool::RecordSuccess(const std::string& provider) {
  if (auto* b = breaker(provider)) b->RecordSuccess();
}

void providerPool::SetHealthCheckInterval(Duration d) {
  std::unique_lock lk(mu_);
  healthInterval_ = d;
}

void providerPool::StartHealthCheck(const Context& ctx) {
  Duration period;
  {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    // Read once per start: a later SetHealthCheckInterval does not change a task that is already
    // running.
    period = healthInterval_;
  }
  if (period <= Duration::zero()) period = DefaultHealthCheckInterval;
  auto clock = clock_;
  (void)probes_->Go("llm-provider-probe", [this, ctx, period, clock](const Context& task_ctx) {
    // Sleeps and probes end with the caller's context or with the task
    // group's (the ordered stop), whichever ends first.
    auto [both, cancel] = WithCancel(ctx);
    CancelGuard guard(cancel);
    DoneRegistration link = task_ctx.OnDone(cancel);
    while (!both.Done()) {
      // The wait comes first, so the first probes run one full period after the start.
      if (clock->Sleep(both, period) || both.Done()) return;
      probeAll(both);
    }
  });
}

void providerPool::probeAll(const Context& ctx) {
  std::vector<std::string> names;
  {
    std::shared_lock lk(mu_);
    // Copying the names lets the health checks run without the lock, however long they take.
    for (const auto& [name, _] : providers_) names.push_back(name);
  }
  for (const auto& name : names) {
    if (ctx.Done()) return;
    auto p = provider(name);
    if (!p) continue;
    if (p->HealthCheck(ctx)) {
      RecordSuccess(name);
    } else {
      RecordFailure(name);
    }
  }
}

void providerPool::Stop() {
  {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    // Set under the lock so that a second call, such as the destructor's after an explicit stop,
    // returns at once. The lock is released before the wait because a running probe needs it for
    // its lookups.
    stopped_ = true;
  }
  (void)probes_->Stop(std::chrono::seconds(5));
}

std::shared_ptr<providerPool> NewProviderPool(const std::vector<std::shared_ptr<Provider>>& providers,
                                              CircuitBreakerConfig cfg, std::shared_ptr<Clock> clock) {
  return std::make_shared<providerPool>(providers, cfg, std::move(clock));
}

}  // namespace tovarin::llm
