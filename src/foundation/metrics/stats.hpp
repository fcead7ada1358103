// Process-wide request statistics fed by the access log. The application
// root installs the statistics object at start-up; until then recording does
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace tovarin::metrics {

// A copy of the counters taken under the record's lock, with the two
// averages; its error map is its own, so it can be read without a lock.
struct RuntimeSnapshot {
  int64_t total_requests = 0;
  int64_t total_errors = 0;
  std::map<int, int64_t> errors_by_status;
  int64_t total_tool_calls = 0;
  int64_t total_llm_calls = 0;
  int64_t llm_latency_sum_ms = 0;
  int64_t llm_latency_count = 0;
  int64_t total_conversations = 0;
  Time started_at;
  int64_t req_latency_sum_ms = 0;
  int64_t req_latency_count = 0;
  // Sum / count in floating point, 0 without samples.
  double avg_llm_latency_ms = 0;
  double avg_req_latency_ms = 0;
};

class RuntimeStats {
 public:
  // A record with no start time; NewRuntimeStats stamps it.
  RuntimeStats() = default;
  explicit RuntimeStats(Time started_at) : started_at_(started_at) {}

  // Counts one answered request; a status of 400 or more also counts as an
  // error of that status. The latency counts in whole milliseconds (a
  // negative one as 0). The path is not used for counting.
  void RecordRequest(int status, std::chrono::nanoseconds latency, std::string_view path);
  // Counters that the request path never feeds; kept so the readers'
  // fallbacks have something to fall back from.
  void RecordToolCall();
  void RecordLLMCall(std::chrono::nanoseconds latency);
  void RecordConversation();

  RuntimeSnapshot Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  int64_t total_requests_ = 0;
  int64_t total_errors_ = 0;
  std::map<int, int64_t> errors_by_status_;
  int64_t total_tool_calls_ = 0;
  int64_t total_llm_calls_ = 0;
  int64_t llm_latency_sum_ms_ = 0;
  int64_t llm_latency_count_ = 0;
  int64_t total_conversations_ = 0;
  Time started_at_;
  int64_t req_latency_sum_ms_ = 0;
  int64_t req_latency_count_ = 0;
};

// A record started now, with every counter 0.
std::shared_ptr<RuntimeStats> NewRuntimeStats();

// Does nothing on an absent statistics object.
void RecordRequest(RuntimeStats* stats, int status, std::chrono::nanoseconds latency, std::string_view path);
// An all-zero snapshot for an absent statistics object.
RuntimeSnapshot Snapshot(const RuntimeStats* stats);

// The process-wide statistics; null until the application root sets them.
std::shared_ptr<RuntimeStats> DefaultStats();
void SetDefaultStats(std::shared_ptr<RuntimeStats> stats);

}  // namespace tovarin::metrics
