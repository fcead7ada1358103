// Checkpoints kept in memory for the life of the process: the manager used
// when the stored checkpoint table is unavailable. Every checkpoint it
// returns is a private copy; ids are "cp-" and a Unix nanosecond stamp that
// no other checkpoint of the manager has.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/time.hpp"
#include "workflow/dag.hpp"

namespace tovarin::workflow {

class MemoryCheckpointManager final : public CheckpointManager {
 public:
  explicit MemoryCheckpointManager(std::shared_ptr<Clock> clock = SystemClock());

  // Expired checkpoints (none of this manager's saves sets an expiry).
  Status CleanupExpired(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx, const std::string& execution_id) override;
  Status Delete(const Context& ctx, const std::string& checkpoint_id) override;
  Status DeleteByExecution(const Context& ctx, const std::string& execution_id) override;
  // Save order.
  Result<std::vector<CheckpointSummary>> List(const Context& ctx, const std::string& execution_id) override;
  // No fixed order.
  Result<std::vector<CheckpointSummary>> ListByType(const Context& ctx, const ExecutionType& execution_type) override;
  Result<Checkpoint> Load(const Context& ctx, const std::string& checkpoint_id) override;
  // The last one saved.
  Result<Checkpoint> LoadLatest(const Context& ctx, const std::string& execution_id) override;
  Result<Checkpoint> Save(const Context& ctx, const std::string& execution_id, const ExecutionType& execution_type,
                          std::optional<StateMap> state) override;
  // Type "dag"; state status, node_statuses, started_at and, once ended,
  // completed_at; the node results copied; the run itself not kept.
  Result<Checkpoint> SaveDAG(const Context& ctx, const std::string& execution_id,
                             const DAGExecution* execution) override;

 private:
  void RemoveLocked(const std::string& checkpoint_id);

  std::shared_ptr<Clock> clock_;
  UniqueNanos ids_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Checkpoint> checkpoints_;
  std::unordered_map<std::string, std::vector<std::string>> byExecution_;
};

std::shared_ptr<MemoryCheckpointManager> NewMemoryCheckpointManager(std::shared_ptr<Clock> clock = SystemClock());

// One line of a checkpoint list: the state reduced to its "state" text, else
// its "status" text, else the whole state in the default map text.
CheckpointSummary toSummary(const Checkpoint& checkpoint);
// The text toSummary shows for a state ("" without one).
std::string checkpointStateText(const std::optional<StateMap>& state);
// A private copy: own state, metadata and node-result maps (absent maps
// become empty ones); the run, when present, is copied along.
Checkpoint cloneCheckpoint(const Checkpoint& checkpoint);
std::map<std::string, NodeResult> cloneNodeResultMap(const std::map<std::string, NodeResult>& results);

}  // namespace tovarin::workflow
