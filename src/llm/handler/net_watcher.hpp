// The network watcher: every 10 s it asks the remote model endpoint whether
// it can be reached, feeds the answer into the process-wide network state
// (three failures in a row mark the machine offline) and keeps the local
// fallback model current, so chat turns can move to a model on this machine
// while the network is down. The status route reads the whole state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/registry.hpp"

namespace tovarin::llm::handler {

inline constexpr std::chrono::seconds netProbeInterval{10};
inline constexpr std::chrono::seconds netProbeTimeout{3};

struct NetStatusFallbackEvent {
  static constexpr std::string_view kRecordName = "NetStatusFallbackEvent";
  std::string from;
  std::string to;
  std::string trigger;
  int64_t unix = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("From", "fallback_from", r.from);
    v("To", "fallback_to", r.to);
    v("Trigger", "trigger", r.trigger);
    v("Unix", "unix", r.unix);
  }
};

// The answer of GET /api/v1/netstatus (not enveloped).
struct NetStatusSnapshot {
  static constexpr std::string_view kRecordName = "NetStatusSnapshot";
  bool online = true;
  int64_t offline_since_unix = 0;
  int64_t last_success_unix = 0;
  int64_t consecutive_failures = 0;
  std::string fallback_model;
  std::optional<NetStatusFallbackEvent> last_fallback;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Online", "online", r.online);
    v("OfflineSinceUnix", "offline_since_unix", r.offline_since_unix);
    v("LastSuccessUnix", "last_success_unix", r.last_success_unix);
    v("ConsecutiveFails", "consecutive_failures", r.consecutive_failures);
    v("FallbackModel", "fallback_model", r.fallback_model);
    v("LastFallback", "last_fallback,omitempty", r.last_fallback);
  }
};

// Each value of the shared state read once, one after the other (a snapshot
// taken during a change can mix its two sides).
NetStatusSnapshot GetNetStatusSnapshot();

struct NetWatcherEnv {
  std::shared_ptr<Clock> clock;  // null: the system clock
};

// Starts the watcher in `tasks` (it ends with the group's context) at most
// once per process; without a store nothing starts and a later call with one
// still can. True when this call started it.
bool StartNetWatcher(TaskGroup& tasks, std::shared_ptr<ModelRegistryStore> store, logging::Logger log,
                     NetWatcherEnv env = {});

// One cycle: the local fallback refreshed, the remote endpoint probed and
// the result recorded (nothing recorded when there is no remote entry).
void runNetProbeCycle(const Context& ctx, ModelRegistryStore& store, const logging::Logger& log);
void refreshLocalFallback(const Context& ctx, ModelRegistryStore& store, const logging::Logger& log);
// The enabled, non-local default; else the first enabled non-local chat candidate.
std::optional<ModelRegistryEntry> pickRemoteEndpointEntry(const Context& ctx, ModelRegistryStore& store);
// GET base/models within 3 s, the body unread: 2xx, 401 and 403 are reachable.
bool probeEndpoint(const Context& ctx, const std::string& base, const std::string& key);

}  // namespace tovarin::llm::handler

namespace tovarin::llm::handler::testing {
// Lets the next StartNetWatcher start again.
void ResetNetWatcherStarted();
}  // namespace tovarin::llm::handler::testing
