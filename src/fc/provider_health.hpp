// The provider health registry: a small three-state circuit per model
// provider of the chat catalogue, so that a model choice can step around a
// provider that failed repeatedly. Healthy → (failure) degraded → (fifth
// failure in a row) open → (a success more than 60 s after opening)
// degraded → (second success in a row) healthy. An open provider more than
// 60 s old reads as degraded although it stays stored as open until its next
// success. The registry only records and answers; it calls nothing.
//
// Separate from the per-provider breakers inside the model-call router,
// which keep their own counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::fc {

// "healthy", "degraded", "open"; "unknown" for any other value.
std::string_view String(llm::chat::ProviderState state);

inline constexpr int64_t kProviderFailureThreshold = 5;
inline constexpr std::chrono::seconds kProviderOpenDuration{60};
inline constexpr int64_t kProviderRecoverySuccess = 2;

// One provider's record, as handed out (a copy).
struct ProviderEntry {
  std::string name;
  llm::chat::ProviderState state = llm::chat::ProviderState::kProviderHealthy;
  int64_t failure_count = 0;  // since the last success
  int64_t success_count = 0;  // since the last failure
  Time last_failure_at;
  Time last_success_at;
  Time opened_at;  // zero when not open
};

class ProviderRegistry final : public llm::chat::ProviderRegistry {
 public:
  // clock: the system clock when null.
  explicit ProviderRegistry(std::shared_ptr<Clock> clock = nullptr);

  // Adds a healthy entry unless the name is present (or empty).
  void Register(const std::string& name);
  // Outcome of one call; an unknown name is registered first.
  void RecordFailure(const std::string& name) override;
  void RecordSuccess(const std::string& name) override;
  // Healthy for unknown and empty names; an opening older than 60 s reads as
  // degraded.
  llm::chat::ProviderState GetState(const std::string& name) override;
  // The preferred provider when present and not still open, else a healthy
  // one, else a degraded one (or an opening older than 60 s), else "".
  std::string GetFallbackProvider(const std::string& preferred) override;
  std::vector<ProviderEntry> ListProviders() const;

 private:
  struct Slot {
    ProviderEntry entry;
    SteadyTime opened;  // when entry.opened_at is set
  };
  // Open and not yet 60 s old (an open entry without an opening time counts
  // as still open).
  bool StillOpen(const Slot& s, SteadyTime now) const;
  Slot& Ensure(const std::string& name);

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Slot> providers_;
};

std::shared_ptr<ProviderRegistry> NewProviderRegistry(std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::fc
