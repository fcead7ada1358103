// The process-wide network state: whether the machine is marked offline
// (fed by the network watcher's probes) and which local model serves while
// it is, plus the last offline model switch for the network-status view.
// Every value is read and written as a whole by any task; no lock is held.
#pragma once

#include <memory>

#include "common/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin::llm::agent {

// Failed probes in a row that turn the state offline.
inline constexpr int64_t kNetProbeFailThreshold = 3;
// Seconds between the network watcher's probes.
inline constexpr int64_t kNetProbeIntervalSec = 10;

// One offline model switch.
struct OfflineFallbackEvent {
  static constexpr std::string_view kRecordName = "OfflineFallbackEvent";
  std::string from;
  std::string to;
  std::string trigger;
  int64_t unix = 0;  // seconds
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("From", "fallback_from", r.from);
    v("To", "fallback_to", r.to);
    v("Trigger", "trigger", r.trigger);
    v("Unix", "unix", r.unix);
  }
};

// Reports one probe: a success clears the failure count and marks the
// machine online; the third failure in a row marks it offline.
void MarkNetProbeResult(bool success);
bool IsNetOffline();
// Unix seconds of the switch to offline; 0 while online.
int64_t OfflineSinceUnix();
int64_t NetConsecutiveFails();
// Unix seconds of the last successful probe; 0 before the first.
int64_t NetLastSuccessUnix();

// The local model used while offline; "" when none was chosen.
void SetLocalFallbackModel(const std::string& model);
std::string LocalFallbackModel();

// Stores a switch (stamped now), replacing the last one.
void RecordOfflineFallback(const std::string& from, const std::string& to, const std::string& trigger);
// The last switch; nullopt when none was recorded.
std::optional<OfflineFallbackEvent> LastOfflineFallback();

}  // namespace tovarin::llm::agent

namespace tovarin::llm::agent::testing {
// Puts every value back to its start (online, no fallback, no switch, the
// system clock).
void ResetNetState();
// The clock the state stamps its times with (the system clock by default).
void SetNetStateClock(std::shared_ptr<Clock> clock);
}  // namespace tovarin::llm::agent::testing
