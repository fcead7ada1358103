// Counters that survive a restart: the evolution engine's totals and the
// per-user chat turn counts in the one row of evolution_meta, and the
// node-duration samples of DAG runs in workflow_execution_stats.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/evolution/evolution.hpp"
#include "storage/workflow/stats.hpp"

namespace tovarin::storage {

// Every operation addresses row 1; reads never create it, writes do.
class EvolutionMetaRepository final : public evolution::EvolutionMetaRepository, public evolution::TurnCountStore {
 public:
  EvolutionMetaRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Zero counters, zero times and no turn counts when there is no row.
  Result<evolution::EvolutionMeta> Load(const Context& ctx) override;
  // Writes the counters and both times (the zero time clears a stored one);
  // the turn counts only when the meta carries them.
  Status Save(const Context& ctx, const evolution::EvolutionMeta& meta) override;
  // The running count; the time unless it is the zero time.
  Status TouchInteraction(const Context& ctx, int64_t interaction_count, const Time& last_observed_at) override;
  // Sets one user's count and keeps every other user's: the read, merge and
  // write run in one transaction. An empty user id does nothing.
  Status TouchTurnCount(const Context& ctx, const std::string& user_id, int64_t count) override;

  // Empty when there is no row or its text does not decode.
  Result<std::map<std::string, int64_t>> LoadTurnCounts(const Context& ctx) override;
  Status SaveTurnCount(const Context& ctx, const std::string& user_id, int64_t count) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<EvolutionMetaRepository> NewEvolutionMetaRepository(DBPtr db, logging::Logger logger);

class ExecutionStatRecorder final : public workflow::StatsRecorder {
 public:
  explicit ExecutionStatRecorder(DBPtr db) : db_(std::move(db)) {}

  // Per category, every sample oldest first. Without a database: empty.
  Result<std::map<std::string, std::vector<int64_t>>> LoadStats(const Context& ctx) override;
  // One sample row. Without a database: nothing, and success.
  Status RecordStat(const Context& ctx, const std::string& category, int64_t duration_ms) override;

 private:
  DBPtr db_;
};

std::shared_ptr<ExecutionStatRecorder> NewExecutionStatRecorder(DBPtr db);

}  // namespace tovarin::storage
