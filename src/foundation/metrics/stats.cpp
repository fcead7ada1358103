#include "foundation/metrics/stats.hpp"

#include <mutex>

namespace tovarin::metrics {

void RuntimeStats::RecordRequest(int status, std::chrono::nanoseconds latency, std::string_view) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  std::unique_lock lk(mu_);
  s_.total_requests++;
  if (status >= 400) {
    s_.total_errors++;
    s_.errors_by_status[status]++;
  }
  s_.req_latency_sum_ms += ms < 0 ? 0 : ms;
  s_.req_latency_count++;
}

RuntimeStats::Snapshot RuntimeStats::Read() const {
  std::shared_lock lk(mu_);
  return s_;
}

void RecordRequest(RuntimeStats* stats, int status, std::chrono::nanoseconds latency, std::string_view path) {
  if (stats != nullptr) stats->RecordRequest(status, latency, path);
}

namespace {
std::mutex& StatsMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<RuntimeStats>& StatsRef() {
  // A plain static: nothing reads it from a static destructor, and the
  // program leaves through _exit without running them.
  static std::shared_ptr<RuntimeStats> p;
  return p;
}
}  // namespace

std::shared_ptr<RuntimeStats> DefaultStats() {
  std::lock_guard lk(StatsMu());
  return StatsRef();
}

void SetDefaultStats(std::shared_ptr<RuntimeStats> stats) {
  std::lock_guard lk(StatsMu());
  StatsRef() = std::move(stats);
}

}  // namespace tovarin::metrics
