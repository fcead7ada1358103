/*
 * Keeps recent node durations in memory per category and estimates from them how long the next
 * node will take. Record adds a sample and passes it to the recorder, directly or through the
 * writer; LoadFromDB brings stored samples back. One shared mutex guards the samples and both
 * pointers, and it is released before the recorder, the writer or the sort runs.
 */
#include "workflow/execution_stats.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tovarin::workflow {

std::shared_ptr<ExecutionStatsManager> NewExecutionStatsManager() { return std::make_shared<ExecutionStatsManager>(); }

int64_t percentile(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // For 100 samples and p = 0.9 this is 90 - 1 = 89, the 90th smallest.
  const double rank = std::ceil(static_cast<double>(samples.size()) * p) - 1;
  size_t idx = 0;
  if (rank >= static_cast<double>(samples.size())) {
    // Both bounds are tested on the double, before the cast: p = 0 gives rank -1, which must not
    // be converted to an unsigned index.
    idx = samples.size() - 1;
  } else if (rank > 0) {
    idx = static_cast<size_t>(rank);
  }
  return samples[idx];
}

int64_t defaultDurationForCategory(std::string_view category) {
  return category == "subagent" ? defaultSubagentDurationMs : defaultLLMDurationMs;
}

void ExecutionStatsManager::SetRecorder(std::shared_ptr<StatsRecorder> recorder) {
  std::unique_lock lk(mu_);
  recorder_ = std::move(recorder);
}

void ExecutionStatsManager::SetWriter(std::shared_ptr<SideWriter> writer) {
  std::unique_lock lk(mu_);
  writer_ = std::move(writer);
}

Status ExecutionStatsManager::LoadFromDB(const Context& ctx) {
  std::shared_ptr<StatsRecorder> recorder;
  {
    std::shared_lock lk(mu_);
    recorder = recorder_;
  }
  if (!recorder) return Ok();
  TOVARIN_ASSIGN_OR_RETURN(auto loaded, recorder->LoadStats(ctx));
  std::unique_lock lk(mu_);
  for (auto& [category, durations] : loaded) {
    if (durations.size() > maxHistoryPerCategory) {
      // Samples are held oldest first, so the surplus is cut from the front.
      durations.erase(durations.begin(), durations.end() - static_cast<ptrdiff_t>(maxHistoryPerCategory));
    }
    samples_[category] = std::move(durations);
  }
  return Ok();
}

void ExecutionStatsManager::Record(const std::string& category, int64_t duration_ms) {
  if (category.empty() || duration_ms <= 0) return;
  std::shared_ptr<StatsRecorder> recorder;
  std::shared_ptr<SideWriter> writer;
  {
    std::unique_lock lk(mu_);
    auto& list = samples_[category];
    list.push_back(duration_ms);
    if (list.size() > maxHistoryPerCategory) {
      list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(maxHistoryPerCategory));
    }
    recorder = recorder_;
    writer = writer_;
  }
  if (!recorder) return;
  // Owns copies of all it needs, since the writer may run it after Record has returned. The status
  // is dropped: a failed store still leaves the sample in memory.
  auto write = [recorder, category, duration_ms](const Context& ctx) {
    (void)recorder->RecordStat(ctx, category, duration_ms);
  };
  if (writer) {
    (void)writer->Enqueue(std::move(write));
  } else {
    write(Context::Background());
  }
}

int64_t ExecutionStatsManager::EstimateNodeDuration(const std::string& category) const {
  std::vector<int64_t> list;
  {
    std::shared_lock lk(mu_);
    // Works on a copy, because percentile sorts and the stored list must keep its order of age.
    if (auto it = samples_.find(category); it != samples_.end()) list = it->second;
  }
  if (list.empty()) return defaultDurationForCategory(category);
  return percentile(std::move(list), 0.9);
}

bool ExecutionStatsManager::HasHistory(const std::string& category) const {
  std::shared_lock lk(mu_);
  auto it = samples_.find(category);
  return it != samples_.end() && !it->second.empty();
}

}  // namespace tovarin::workflow
