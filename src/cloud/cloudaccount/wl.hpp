// The white-label machine channel: with the machine credential an
// installation was issued ("wl_credential.json" in the home folder), two
// loops talk to the cloud service over signed requests. The sync loop
// pushes the list of sub-channels as a snapshot (at start, then every hour);
// the version loop asks whether this version is current (at start, then
// every six hours), records the answer in "wl_version_state.json" and asks
// for an extra push when the cloud's copy of the sub-channels is stale.
//
//   auto [version, sync] = StartWLLoops(heartbeat, hub, store, log, loader);
//
// Without a credential nothing starts: the normal state of an installation
// that was not issued one. Both loops and the triggered pushes run in the
// given task group and end when its context ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloudaccount/hub_client.hpp"
#include "cloud/cloudaccount/local_store.hpp"
#include "cloud/cloudaccount/wl_records.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "net/http.hpp"

namespace tovarin::cloud::cloudaccount {

inline constexpr const char* kWLCredentialFile = "wl_credential.json";
inline constexpr const char* kWLVersionStateFile = "wl_version_state.json";
inline constexpr std::chrono::hours kWLSyncDefaultInterval{1};
inline constexpr std::chrono::hours kWLVersionDefaultInterval{6};

// The credential in folder; nullopt (no error) for an empty folder or a
// missing file.
Result<std::optional<WLCredential>> LoadWLCredential(const std::string& folder);

// HMAC-SHA256 under key of "METHOD\npath\ntimestamp\nsha256hex(body)", as 64
// lower-case hex digits.
std::string SignWLRequest(std::string_view key, std::string_view method, std::string_view path,
                          std::string_view timestamp, std::string_view body);

// "X-WL-Credential-Id", "X-WL-Timestamp" (now, Unix seconds) and
// "X-WL-Signature" over the method, the path without query and the body.
net::Header wlAuthHeaders(const WLCredential& cred, std::string_view method, std::string_view path,
                          std::string_view body, Clock& clock = *SystemClock());

// A positive whole number of seconds from the variable; zero otherwise.
Duration wlIntervalFromEnv(std::string_view name);

// Writes the state as compact JSON, owner-only, narrowing a wider file.
// An empty folder writes nothing.
Status wlPersistState(const std::string& folder, const WLVersionState& state);

class WLSyncLoop : public std::enable_shared_from_this<WLSyncLoop> {
 public:
  WLSyncLoop(std::shared_ptr<const HubClient> hub, WLCredential cred, logging::Logger logger, Duration interval,
             WLSnapshotLoader loader, TaskGroup* tasks, std::shared_ptr<Clock> clock = SystemClock())
      : hub_(std::move(hub)),
        cred_(std::move(cred)),
        logger_(std::move(logger)),
        interval_(interval),
        loader_(std::move(loader)),
        tasks_(tasks),
        clock_(std::move(clock)) {}

  // One push now, then one per interval, until ctx or the group ends.
  void Start(const Context& ctx);
  // One push on a task of its own unless a triggered push is still running.
  void TriggerOnce(const Context& ctx);
  void pushOnce(const Context& ctx);

 private:
  std::shared_ptr<const HubClient> hub_;
  WLCredential cred_;
  logging::Logger logger_;
  Duration interval_;
  WLSnapshotLoader loader_;
  TaskGroup* tasks_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> inFlight_{false};  // the one-place slot of triggered pushes
};

class WLVersionLoop : public std::enable_shared_from_this<WLVersionLoop> {
 public:
  WLVersionLoop(std::shared_ptr<const HubClient> hub, WLCredential cred, logging::Logger logger, Duration interval,
                std::string dir, std::function<void(const Context&)> needSyncHook, TaskGroup* tasks,
                std::shared_ptr<Clock> clock = SystemClock())
      : hub_(std::move(hub)),
        cred_(std::move(cred)),
        logger_(std::move(logger)),
        interval_(interval),
        dir_(std::move(dir)),
        needSyncHook_(std::move(needSyncHook)),
        tasks_(tasks),
        clock_(std::move(clock)) {}

  void Start(const Context& ctx);
  void RunOnce(const Context& ctx);

 private:
  std::shared_ptr<const HubClient> hub_;
  WLCredential cred_;
  logging::Logger logger_;
  Duration interval_;
  std::string dir_;
  std::function<void(const Context&)> needSyncHook_;
  TaskGroup* tasks_;
  std::shared_ptr<Clock> clock_;
};

// Starts both loops in `tasks` (whose context is the runner's heartbeat)
// when the client, the store and a credential exist; the loops' ticks run
// on clock.
std::pair<std::shared_ptr<WLVersionLoop>, std::shared_ptr<WLSyncLoop>> StartWLLoops(
    TaskGroup& tasks, std::shared_ptr<const HubClient> hub, std::shared_ptr<const LocalStore> store,
    std::optional<logging::Logger> logger, WLSnapshotLoader loader, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::cloud::cloudaccount
