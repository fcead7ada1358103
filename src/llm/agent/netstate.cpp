/*
 * Keeps one process-wide record of network reachability as separate atomics behind a single
 * accessor. Probe results drive a failure count that turns the offline flag on at the threshold,
 * and one success turns it off again; the getters each load one value. The fallback model and the
 * last switch are shared pointers to immutable objects, so a writer swaps in a whole new object
 * while a reader keeps the one it loaded.
 */
#include "llm/agent/netstate.hpp"

#include <atomic>
#include <memory>

#include "common/time.hpp"

namespace tovarin::llm::agent {
namespace {

struct NetState {
  std::atomic<bool> offline{false};
  std::atomic<int64_t> consec_fails{0};
  std::atomic<int64_t> last_success{0};
  std::atomic<int64_t> offline_since{0};
  std::atomic<std::shared_ptr<const std::string>> local_fallback{std::make_shared<const std::string>()};
  std::atomic<std::shared_ptr<const OfflineFallbackEvent>> last_fallback{nullptr};
  std::atomic<std::shared_ptr<Clock>> clock{SystemClock()};
};

NetState& State() {
  static NetState* s = new NetState();  // never destroyed: read by tasks until exit
  return *s;
}

}  // namespace

void MarkNetProbeResult(bool success) {
  NetState& s = State();
  int64_t now = s.clock.load()->Now().Unix();
  if (success) {
    s.consec_fails.store(0);
    s.last_success.store(now);
    if (s.offline.load()) s.offline_since.store(0);
    s.offline.store(false);
    return;
  }
  int64_t fails = s.consec_fails.fetch_add(1) + 1;
  // With the threshold at 3, failures 1 and 2 only count. The third switches, and later ones leave
  // the start time alone because the flag is already set.
  if (fails >= kNetProbeFailThreshold && !s.offline.load()) {
    // The time is stored before the flag, so a task that sees the flag turn on finds the time in
    // place.
    s.offline_since.store(now);
    s.offline.store(true);
  }
}

bool IsNetOffline() { return State().offline.load(); }
int64_t OfflineSinceUnix() { return State().offline_since.load(); }
int64_t NetConsecutiveFails() { return State().consec_fails.load(); }
int64_t NetLastSuccessUnix() { return State().last_success.load(); }

void SetLocalFallbackModel(const std::string& model) {
  State().local_fallback.store(std::make_shared<const std::string>(model));
}

std::string LocalFallbackModel() { return *State().local_fallback.load(); }

void RecordOfflineFallback(const std::string& from, const std::string& to, const std::string& trigger) {
  auto ev = std::make_shared<const OfflineFallbackEvent>(
      OfflineFallbackEvent{.from = from, .to = to, .trigger = trigger, .unix = State().clock.load()->Now().Unix()});
  State().last_fallback.store(std::move(ev));
}

std::optional<OfflineFallbackEvent> LastOfflineFallback() {
  auto ev = State().last_fallback.load();
  // An event stamped 0 reads back as absent, just like no event.
  if (!ev || ev->unix == 0) return std::nullopt;
  return *ev;
}

}  // namespace tovarin::llm::agent

namespace tovarin::llm::agent::testing {

void ResetNetState() {
  auto& s = State();
  s.offline.store(false);
  s.consec_fails.store(0);
  s.last_success.store(0);
  s.offline_since.store(0);
  s.local_fallback.store(std::make_shared<const std::string>());
  s.last_fallback.store(nullptr);
  s.clock.store(SystemClock());
}

// A null clock puts the system clock back, so Now() has an object to run on.
void SetNetStateClock(std::shared_ptr<Clock> clock) { State().clock.store(clock ? std::move(clock) : SystemClock()); }

}  // namespace tovarin::llm::agent::testing
