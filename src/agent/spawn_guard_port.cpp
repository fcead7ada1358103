/*
 * Forwards each guard call to the free function of the same name in the enclosing namespace and
 * holds no state of its own.
 */
#include "agent/spawn_guard_port.hpp"

#include "agent/context_keys.hpp"

namespace tovarin::agent {

// The agent:: qualifier is needed: inside the class the bare name finds this member first, and the
// call would recurse without end.
bool SpawnWorkerGuardPort::SpawnWorkerCalled(const Context& ctx) { return agent::SpawnWorkerCalled(ctx); }
bool SpawnWorkerGuardPort::SpawnWorkerRetryAllowed(const Context& ctx, const std::string& level) {
  return agent::SpawnWorkerRetryAllowed(ctx, level);
}
void SpawnWorkerGuardPort::MarkSpawnWorkerCalled(const Context& ctx, const std::string& level) {
  agent::MarkSpawnWorkerCalled(ctx, level);
}
void SpawnWorkerGuardPort::MarkSpawnWorkerFailed(const Context& ctx, const std::string& level) {
  agent::MarkSpawnWorkerFailed(ctx, level);
}
void SpawnWorkerGuardPort::MarkSpawnWorkerDelivered(const Context& ctx) { agent::MarkSpawnWorkerDelivered(ctx); }
void SpawnWorkerGuardPort::MarkSpawnWorkerRetried(const Context& ctx) { agent::MarkSpawnWorkerRetried(ctx); }

}  // namespace tovarin::agent
