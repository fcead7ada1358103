// Process-wide request statistics fed by the access log, and the hook
// through which a recovered request failure reaches the crash reporter.
// The application root owns both: it installs the statistics object and the
// reporter at start-up; until then recording and reporting do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

namespace tovarin::crashreport {

using Reporter =
    std::function<void(const std::string& request_id, const std::string& failure, const std::string& stack)>;

// Installs the reporter (the application root's crash reporter); an empty
// function removes it.
void SetReporter(Reporter reporter);

// Hands a recovered failure to the reporter. Never fails towards its caller:
// without a reporter it returns at once, and whatever the reporter throws is
// swallowed. Callers run it on a background task and do not wait.
void ReportPanic(const std::string& request_id, const std::string& failure, const std::string& stack);

}  // namespace tovarin::crashreport
