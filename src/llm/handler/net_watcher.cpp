/*
 * Runs a background loop that refreshes the local fallback model, picks one remote entry, probes
 * its endpoint and records the result. The outcome lives in the process-wide state behind the
 * agent functions, which the snapshot reads back. A registry failure leaves the fallback as it
 * was, and a cycle without a remote entry records nothing. One atomic flag keeps a second watcher
 * from starting.
 */
#include "llm/handler/net_watcher.hpp"

#include <atomic>
#include <vector>

#include "common/text.hpp"
#include "llm/agent/netstate.hpp"
#include "llm/handler/default_model_check.hpp"
#include "net/client.hpp"

namespace tovarin::llm::handler {

using logging::F;

namespace {

std::atomic<bool> netWatcherStarted{false};

// For scanning the list; an enabled non-local default is accepted without the chat test.
bool remoteCandidate(const ModelRegistryEntry& e) {
  return e.enabled && e.routing_method != "local" && isChatCandidate(e);
}

}  // namespace

NetStatusSnapshot GetNetStatusSnapshot() {
  NetStatusSnapshot s;
  s.online = !agent::IsNetOffline();
  s.offline_since_unix = agent::OfflineSinceUnix();
  s.last_success_unix = agent::NetLastSuccessUnix();
  s.consecutive_failures = agent::NetConsecutiveFails();
  s.fallback_model = agent::LocalFallbackModel();
  // Left unset until a switch has happened, which drops the field from the JSON.
  if (auto ev = agent::LastOfflineFallback()) {
    s.last_fallback = NetStatusFallbackEvent{.from = ev->from, .to = ev->to, .trigger = ev->trigger, .unix = ev->unix};
  }
  return s;
}

bool probeEndpoint(const Context& ctx, const std::string& base, const std::string& key) {
  // Counts as a failed probe, so a remote entry without a base takes the state offline after three
  // cycles.
  if (base.empty()) return false;
  // Derived from the caller's context, so stopping the task group can end a probe before its own
  // timeout.
  auto [pctx, cancel] = WithTimeout(ctx, netProbeTimeout);
  CancelGuard release(cancel);
  // Whether the service answers is all that counts: its body stays unread.
  net::Client client(net::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(netProbeTimeout), .max_body_bytes = 0});
  net::ClientRequest req{.method = "GET", .url = TrimTrailingSlashes(base) + "/models"};
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  auto resp = client.Do(pctx, req);
  if (!resp) return false;
  // A 401 or 403 still proves that the network and the service work, whatever became of the key. A
  // 404 or 500 counts as a failure.
  return (resp->status >= 200 && resp->status <= 299) || resp->status == 401 || resp->status == 403;
}

std::optional<ModelRegistryEntry> pickRemoteEndpointEntry(const Context& ctx, ModelRegistryStore& store) {
  // A failed read, a missing default and an unsuitable one all fall through to the list.
  if (auto def = store.GetDefault(ctx); def && def->has_value() && (*def)->enabled &&
                                        (*def)->routing_method != "local") {
    return **def;
  }
  auto all = store.List(ctx);
  if (!all) return std::nullopt;
  for (const auto& e : *all) {
    if (remoteCandidate(e)) return e;
  }
  return std::nullopt;
}

void refreshLocalFallback(const Context& ctx, ModelRegistryStore& store, const logging::Logger& log) {
  auto all = store.List(ctx);
  if (!all) {
    // Returns before the shared value is touched, so the earlier fallback survives an unreadable
    // registry.
    log.Warn("R11-FIX-14: 刷新离线回落模型失败（registry 不可读）", {logging::Err(all.error())});
    return;
  }
  std::vector<std::string> candidates;
  std::string chosen;
  bool chosen_is_default = false;
  for (const auto& e : *all) {
    if (!e.enabled || e.routing_method != "local" || !isChatCandidate(e)) continue;
    candidates.push_back(e.name);
    // The first default found wins, and later ones cannot replace it.
    if (e.is_default && !chosen_is_default) {
      chosen = e.name;
      chosen_is_default = true;
    }
  }
  if (chosen.empty() && !candidates.empty()) chosen = candidates.front();
  // Read before the new value is stored, or the change test below would compare the choice with
  // itself.
  const std::string previous = agent::LocalFallbackModel();
  // Also stores an empty choice, which clears the fallback once no local candidate is left.
  agent::SetLocalFallbackModel(chosen);
  const std::string listed = "[" + Join(candidates, " ") + "]";
  if (!chosen.empty() && chosen != previous) {
    log.Info("R11-FIX-14: 离线回落模型已刷新", {F("fallback_model", chosen), F("local_candidates", listed)});
  }
  // Not tied to a change, so it repeats on each refresh while the choice stays ambiguous.
  if (!chosen.empty() && !chosen_is_default && candidates.size() >= 2) {
    log.Warn("R11-FIX-14: 存在多条 local 模型且均未设默认，取第一条作离线回落",
             {F("fallback_model", chosen), F("local_candidates", listed)});
  }
}

void runNetProbeCycle(const Context& ctx, ModelRegistryStore& store, const logging::Logger& log) {
  // Comes first so that the fallback is current before this probe can turn the state offline, and
  // is refreshed even without a remote entry.
  refreshLocalFallback(ctx, store, log);
  auto entry = pickRemoteEndpointEntry(ctx, store);
  if (!entry) return;
  const bool ok = probeEndpoint(ctx, entry->api_base, entry->api_key);
  // Recorded before the state is read for the log: failures one and two log as failed probes, and
  // the third already logs as offline.
  agent::MarkNetProbeResult(ok);
  if (ok) {
    log.Debug("R11-FIX-14: 远端端点探测通过");
    return;
  }
  const int64_t fails = agent::NetConsecutiveFails();
  if (agent::IsNetOffline()) {
    log.Warn("R11-FIX-14: 远端端点不可达（离线态持续）", {F("consecutive_failures", fails),
                                                           F("fallback_model", agent::LocalFallbackModel()),
                                                           F("endpoint", entry->api_base)});
  } else {
    log.Warn("R11-FIX-14: 远端端点探测失败",
             {F("consecutive_failures", fails), F("offline_threshold", agent::kNetProbeFailThreshold),
              F("endpoint", entry->api_base)});
  }
}

bool StartNetWatcher(TaskGroup& tasks, std::shared_ptr<ModelRegistryStore> store, logging::Logger log,
                     NetWatcherEnv env) {
  // Tested before the flag is taken, so a call without a store does not use up the one start.
  if (!store) return false;
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous calls just one goes on.
  if (!netWatcherStarted.compare_exchange_strong(expected, true)) return false;
  auto clock = env.clock ? env.clock : SystemClock();
  // The task holds its own references to store and clock, so both outlive the caller's.
  Status started = tasks.Go("net-watcher", [store, log, clock](const Context& ctx) {
    log.Info("R11-FIX-14: 网络状态探测器已启动",
             {F("interval", std::chrono::duration_cast<Duration>(netProbeInterval)),
              F("offline_threshold", agent::kNetProbeFailThreshold)});
    // Ticks at fixed steps from the start; a cycle never overlaps the next.
    auto next = clock->SteadyNow();
    for (;;) {
      runNetProbeCycle(ctx, *store, log);
      next += netProbeInterval;
      // With a start at 0 and a cycle that ends at 12 s, next moves from 10 to 20 and the sleep
      // lasts 8 s.
      const auto now = clock->SteadyNow();
      while (next <= now) next += netProbeInterval;  // a missed tick is lost
      if (clock->Sleep(ctx, next - now)) break;
    }
    log.Info("R11-FIX-14: 网络状态探测器已停止");
  });
  if (!started) {
    // Gives the start back for a later call. A watcher that ran and stopped leaves the flag set.
    netWatcherStarted = false;
    log.Warn("R11-FIX-14: 网络状态探测器未能启动", {logging::Err(started.error())});
    return false;
  }
  return true;
}

}  // namespace tovarin::llm::handler

namespace tovarin::llm::handler::testing {
void ResetNetWatcherStarted() { netWatcherStarted = false; }
}  // namespace tovarin::llm::handler::testing
