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

namespace tovarin::metrics {

class RuntimeStats {
 public:
  struct Snapshot {
    int64_t total_requests = 0;
    int64_t total_errors = 0;
    std::map<int, int64_t> errors_by_status;
    int64_t req_latency_sum_ms = 0;
    int64_t req_latency_count = 0;
  };

  // Counts one answered request; a status of 400 or more also counts as an
  // error of that status. The path is not used for counting.
  void RecordRequest(int status, std::chrono::nanoseconds latency, std::string_view path);
  Snapshot Read() const;

 private:
  mutable std::shared_mutex mu_;
  Snapshot s_;
};

// Does nothing on an absent statistics object.
void RecordRequest(RuntimeStats* stats, int status, std::chrono::nanoseconds latency, std::string_view path);

// The process-wide statistics; null until the application root sets them.
std::shared_ptr<RuntimeStats> DefaultStats();
void SetDefaultStats(std::shared_ptr<RuntimeStats> stats);

}  // namespace tovarin::metrics
