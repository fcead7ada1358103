// Stored checkpoints of DAG executions (dag_checkpoints): each call writes a
// new row holding the state summary, the node results and the whole
// execution as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/workflow/dag.hpp"

namespace tovarin::storage {

class DBCheckpointManager final : public workflow::CheckpointManager {
 public:
  DBCheckpointManager(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its execution_id and execution_type indexes, or
  // adds what it lacks.
  Status AutoMigrate(const Context& ctx);

  // Rows whose expiry lies in the past (none of this store's writers sets one).
  Status CleanupExpired(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx, const std::string& execution_id) override;
  // An unknown id is no error.
  Status Delete(const Context& ctx, const std::string& checkpoint_id) override;
  Status DeleteByExecution(const Context& ctx, const std::string& execution_id) override;
  Result<std::vector<workflow::CheckpointSummary>> List(const Context& ctx, const std::string& execution_id) override;
  Result<std::vector<workflow::CheckpointSummary>> ListByType(const Context& ctx,
                                                              const workflow::ExecutionType& execution_type) override;
  // No row: ErrRecordNotFound() bare.
  Result<workflow::Checkpoint> Load(const Context& ctx, const std::string& checkpoint_id) override;
  // No row: "no checkpoint for execution <id>".
  Result<workflow::Checkpoint> LoadLatest(const Context& ctx, const std::string& execution_id) override;
  // An empty execution id fails with "executionID is required".
  Result<workflow::Checkpoint> Save(const Context& ctx, const std::string& execution_id,
                                    const workflow::ExecutionType& execution_type,
                                    std::optional<workflow::StateMap> state) override;
  // Type "dag"; the state holds status, node_statuses, started_at and, when
  // the execution has one, completed_at.
  Result<workflow::Checkpoint> SaveDAG(const Context& ctx, const std::string& execution_id,
                                       const workflow::DAGExecution* execution) override;

 private:
  Result<workflow::Checkpoint> Insert(const Context& ctx, const workflow::Checkpoint& cp, std::string_view failure);
  Result<std::vector<workflow::CheckpointSummary>> Summaries(const Context& ctx, const std::string& where,
                                                             const std::string& order, const std::string& value);
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<DBCheckpointManager> NewDBCheckpointManager(DBPtr db, logging::Logger logger);

// A stored row as it is read back: the JSON columns as their texts.
struct DAGCheckpointRow {
  std::string id;
  std::string execution_id;
  std::string execution_type;
  std::string state_json;
  std::string node_results_json;
  std::string metadata_json;
  std::string execution_json;
  Time created_at;
  std::optional<Time> expires_at;
};

// The summary of a row. Its state text is the stored state's "state" text,
// else its "status" text, else the whole state printed as "map[k:v …]"
// (keys in order, texts without quotes); "" when the state is empty or
// unreadable.
workflow::CheckpointSummary toSummary(const DAGCheckpointRow& row);

}  // namespace tovarin::storage
