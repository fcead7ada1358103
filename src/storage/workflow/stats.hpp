// Node-duration samples of DAG runs, kept per category so that the engine's
// duration estimates survive a restart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::workflow {

// One sample (row of workflow_execution_stats).
struct WorkflowExecutionStat {
  uint64_t id = 0;
  std::string category;
  int64_t duration_ms = 0;
  Time created_at;
};

class StatsRecorder {
 public:
  virtual ~StatsRecorder() = default;
  // Per category, the samples oldest first.
  virtual Result<std::map<std::string, std::vector<int64_t>>> LoadStats(const Context& ctx) = 0;
  virtual Status RecordStat(const Context& ctx, const std::string& category, int64_t duration_ms) = 0;
};

}  // namespace tovarin::storage::workflow
