/*
 * Requests, errors, tool calls, model calls and conversations are counted under one exclusive
 * lock, and a snapshot copies all the counters under a shared lock, so a reader never sees a sum
 * without its matching count. The averages are not stored but worked out from the copied sums. A
 * separate mutex guards the pointer to the process-wide record, and the free functions that take a
 * record accept null.
 */
#include "foundation/metrics/stats.hpp"

#include <mutex>

namespace tovarin::metrics {

namespace {
// The cast cuts toward zero, so 1.9 ms becomes 1, and a negative duration becomes 0 so that it
// cannot lower a running sum.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}
double Mean(int64_t sum, int64_t count) {
  return count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : 0;
}
}  // namespace

void RuntimeStats::RecordRequest(int status, std::chrono::nanoseconds latency, std::string_view) {
  const int64_t ms = WholeMillis(latency);
  std::unique_lock lk(mu_);
  total_requests_++;
  if (status >= 400) {
    total_errors_++;
    errors_by_status_[status]++;
  }
  // Failed requests add to the latency too, and a sample of 0 ms still raises the count and pulls
  // the mean down.
  req_latency_sum_ms_ += ms;
  req_latency_count_++;
}

void RuntimeStats::RecordToolCall() {
  std::unique_lock lk(mu_);
  total_tool_calls_++;
}

void RuntimeStats::RecordLLMCall(std::chrono::nanoseconds latency) {
  const int64_t ms = WholeMillis(latency);
  std::unique_lock lk(mu_);
  total_llm_calls_++;
  llm_latency_sum_ms_ += ms;
  llm_latency_count_++;
}

void RuntimeStats::RecordConversation() {
  std::unique_lock lk(mu_);
  total_conversations_++;
}

RuntimeSnapshot RuntimeStats::Snapshot() const {
  RuntimeSnapshot s;
  std::shared_lock lk(mu_);
  s.total_requests = total_requests_;
  s.total_errors = total_errors_;
  s.errors_by_status = errors_by_status_;
  s.total_tool_calls = total_tool_calls_;
  s.total_llm_calls = total_llm_calls_;
  s.llm_latency_sum_ms = llm_latency_sum_ms_;
  s.llm_latency_count = llm_latency_count_;
  s.total_conversations = total_conversations_;
  s.started_at = started_at_;
  s.req_latency_sum_ms = req_latency_sum_ms_;
  s.req_latency_count = req_latency_count_;
  // The means need only the local copy, so writers need not wait for the divisions.
  lk.unlock();
  s.avg_llm_latency_ms = Mean(s.llm_latency_sum_ms, s.llm_latency_count);
  s.avg_req_latency_ms = Mean(s.req_latency_sum_ms, s.req_latency_count);
  return s;
}

std::shared_ptr<RuntimeStats> NewRuntimeStats() { return std::make_shared<RuntimeStats>(Time::Now()); }

void RecordRequest(RuntimeStats* stats, int status, std::chrono::nanoseconds latency, std::string_view path) {
  if (stats != nullptr) stats->RecordRequest(status, latency, path);
}

RuntimeSnapshot Snapshot(const RuntimeStats* stats) { return stats != nullptr ? stats->Snapshot() : RuntimeSnapshot{}; }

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
  // The pointer is copied under the lock, so the caller shares ownership and its record stays
  // alive even if SetDefaultStats replaces it meanwhile.
  std::lock_guard lk(StatsMu());
  return StatsRef();
}

void SetDefaultStats(std::shared_ptr<RuntimeStats> stats) {
  std::lock_guard lk(StatsMu());
  StatsRef() = std::move(stats);
}

}  // namespace tovarin::metrics
