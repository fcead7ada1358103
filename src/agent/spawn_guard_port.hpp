// The guard half of the spawn_worker port that the main assistant's spawn
// runner calls: the per-turn record's operations of context_keys.hpp. The
// spawn_worker tool derives from it and adds its own three operations
// (definition, synchronous run, background dispatch).
#pragma once

#include <string>

#include "common/context.hpp"
#include "fc/handler/runner_adapters.hpp"

namespace tovarin::agent {

class SpawnWorkerGuardPort : public fc::handler::SpawnWorkerPort {
 public:
  bool SpawnWorkerCalled(const Context& ctx) override;
  bool SpawnWorkerRetryAllowed(const Context& ctx, const std::string& level) override;
  void MarkSpawnWorkerCalled(const Context& ctx, const std::string& level) override;
  void MarkSpawnWorkerFailed(const Context& ctx, const std::string& level) override;
  void MarkSpawnWorkerDelivered(const Context& ctx) override;
  void MarkSpawnWorkerRetried(const Context& ctx) override;
};

}  // namespace tovarin::agent
