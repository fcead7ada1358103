// How long DAG nodes take: per node category, the durations of the latest
// successful nodes (at most 100), a P90 estimate with fixed defaults for
// unseen categories, each sample also stored through the recorder so the
// estimates survive a restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "workflow/dag.hpp"
#include "workflow/side_writer.hpp"

namespace tovarin::workflow {

inline constexpr size_t maxHistoryPerCategory = 100;
inline constexpr int64_t defaultSubagentDurationMs = 120000;
inline constexpr int64_t defaultLLMDurationMs = 60000;

class ExecutionStatsManager {
 public:
  ExecutionStatsManager() = default;

  void SetRecorder(std::shared_ptr<StatsRecorder> recorder);
  // Samples are stored through this writer; without one, on the caller.
  void SetWriter(std::shared_ptr<SideWriter> writer);
  // Replaces each loaded category's samples with its newest 100; the
  // recorder's error is returned and changes nothing.
  Status LoadFromDB(const Context& ctx);
  // Ignores an empty category and a duration of 0 or less.
  void Record(const std::string& category, int64_t duration_ms);
  int64_t EstimateNodeDuration(const std::string& category) const;
  bool HasHistory(const std::string& category) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<int64_t>> samples_;
  std::shared_ptr<StatsRecorder> recorder_;
  std::shared_ptr<SideWriter> writer_;
};

std::shared_ptr<ExecutionStatsManager> NewExecutionStatsManager();

// Nearest rank: the sample at ceil(n*p)-1 of the sorted copy, clamped; 0 for none.
int64_t percentile(std::vector<int64_t> samples, double p);
// 120000 for "subagent", 60000 otherwise.
int64_t defaultDurationForCategory(std::string_view category);

}  // namespace tovarin::workflow
