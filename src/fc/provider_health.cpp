/*
 * Tracks how well each provider is doing and names one to use when the preferred provider is shut
 * off. Failures move an entry from healthy through degraded to open; successes bring it back the
 * same way, but an open entry must first wait out kProviderOpenDuration. The map is guarded by
 * mu_, exclusively for recording and shared for queries, so queries work out an expired opening
 * without storing it.
 */
#include "fc/provider_health.hpp"

#include <mutex>
#include <utility>

namespace tovarin::fc {

using llm::chat::ProviderState;

std::string_view String(ProviderState state) {
  switch (state) {
    case ProviderState::kProviderHealthy: return "healthy";
    case ProviderState::kProviderDegraded: return "degraded";
    case ProviderState::kProviderOpen: return "open";
  }
  return "unknown";
}

ProviderRegistry::ProviderRegistry(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

// Exactly kProviderOpenDuration after opening still counts as open. The steady clock measures
// this, so changes to the wall clock neither shorten nor stretch it.
bool ProviderRegistry::StillOpen(const Slot& s, SteadyTime now) const {
  if (s.entry.state != ProviderState::kProviderOpen) return false;
  if (s.entry.opened_at.IsZero()) return true;
  return now - s.opened <= kProviderOpenDuration;
}

// Finds or creates the slot. It may insert, so the caller must hold mu_ exclusively while using
// the reference.
ProviderRegistry::Slot& ProviderRegistry::Ensure(const std::string& name) {
  auto [it, added] = providers_.try_emplace(name);
  if (added) it->second.entry.name = name;
  return it->second;
}

void ProviderRegistry::Register(const std::string& name) {
  if (name.empty()) return;
  std::unique_lock lk(mu_);
  Ensure(name);
}

void ProviderRegistry::RecordFailure(const std::string& name) {
  if (name.empty()) return;
  Time now = clock_->Now();
  SteadyTime steady = clock_->SteadyNow();
  std::unique_lock lk(mu_);
  Slot& s = Ensure(name);
  ProviderEntry& e = s.entry;
  ++e.failure_count;
  // Both counters are runs: a failure ends the run of successes, and a success ends the run of
  // failures.
  e.success_count = 0;
  e.last_failure_at = now;
  auto open = [&] {
    e.state = ProviderState::kProviderOpen;
    e.opened_at = now;
    s.opened = steady;
  };
  switch (e.state) {
    case ProviderState::kProviderHealthy:
      e.state = ProviderState::kProviderDegraded;
      // After a recovery failure_count starts from 0, so a single failure opens a healthy provider
      // directly only if the threshold is 1 or less.
      if (e.failure_count >= kProviderFailureThreshold) open();
      break;
    case ProviderState::kProviderDegraded:
      if (e.failure_count >= kProviderFailureThreshold) open();
      break;
    case ProviderState::kProviderOpen:
      // Further failures do not prolong the opening.
      break;
  }
}

void ProviderRegistry::RecordSuccess(const std::string& name) {
  if (name.empty()) return;
  Time now = clock_->Now();
  SteadyTime steady = clock_->SteadyNow();
  std::unique_lock lk(mu_);
  Slot& s = Ensure(name);
  ProviderEntry& e = s.entry;
  ++e.success_count;
  e.failure_count = 0;
  e.last_success_at = now;
  switch (e.state) {
    case ProviderState::kProviderDegraded:
      if (e.success_count >= kProviderRecoverySuccess) e.state = ProviderState::kProviderHealthy;
      break;
    case ProviderState::kProviderOpen:
      // A success during the opening is counted but does not end it; a later one leads to
      // degraded, not straight to healthy.
      if (!e.opened_at.IsZero() && steady - s.opened > kProviderOpenDuration) {
        e.state = ProviderState::kProviderDegraded;
        e.opened_at = Time();
      }
      break;
    case ProviderState::kProviderHealthy: break;
  }
}

ProviderState ProviderRegistry::GetState(const std::string& name) {
  if (name.empty()) return ProviderState::kProviderHealthy;
  SteadyTime now = clock_->SteadyNow();
  std::shared_lock lk(mu_);
  auto it = providers_.find(name);
  if (it == providers_.end()) return ProviderState::kProviderHealthy;
  const Slot& s = it->second;
  // Under the shared lock nothing may be written, so an expired opening is only reported as
  // degraded; the stored state waits for RecordSuccess.
  if (s.entry.state == ProviderState::kProviderOpen && !StillOpen(s, now)) return ProviderState::kProviderDegraded;
  return s.entry.state;
}

std::string ProviderRegistry::GetFallbackProvider(const std::string& preferred) {
  if (preferred.empty()) return "";
  SteadyTime now = clock_->SteadyNow();
  std::shared_lock lk(mu_);
  auto it = providers_.find(preferred);
  // An unregistered preferred name does not return itself, although GetState calls it healthy.
  if (it != providers_.end() && !StillOpen(it->second, now)) return preferred;
  for (const auto& [name, s] : providers_) {
    if (s.entry.state == ProviderState::kProviderHealthy) return name;
  }
  // A second pass, so that a degraded entry met early cannot win over a healthy one further on.
  for (const auto& [name, s] : providers_) {
    if (s.entry.state == ProviderState::kProviderDegraded ||
        (s.entry.state == ProviderState::kProviderOpen && !StillOpen(s, now))) {
      return name;
    }
  }
  return "";
}

std::vector<ProviderEntry> ProviderRegistry::ListProviders() const {
  std::shared_lock lk(mu_);
  std::vector<ProviderEntry> out;
  out.reserve(providers_.size());
  // Copies the stored states, so an expired opening still appears as open here.
  for (const auto& [name, s] : providers_) out.push_back(s.entry);
  return out;
}

std::shared_ptr<ProviderRegistry> NewProviderRegistry(std::shared_ptr<Clock> clock) {
  return std::make_shared<ProviderRegistry>(std::move(clock));
}

}  // namespace tovarin::fc
