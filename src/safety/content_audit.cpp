/*
 * Keeps the newest audit events in a bounded ring and answers filtered queries on it. LogEvent
 * appends until the ring is full, then overwrites at head_; GetAuditTrail walks from the oldest
 * slot and copies out what matches. Writers hold mu_ exclusively, while readers share it.
 */
#include "safety/content_audit.hpp"

#include <mutex>
#include <utility>

namespace tovarin::safety {

// max_size_ ends up at least 1, which keeps the modulo in LogEvent defined.
MemoryContentAuditLogger::MemoryContentAuditLogger(int max_size, std::shared_ptr<Clock> clock)
    : max_size_(max_size > 0 ? max_size : kDefaultCapacity), clock_(clock ? std::move(clock) : SystemClock()) {}

Result<std::optional<SafetyResult>> MemoryContentAuditLogger::Detect(const Context&, std::string_view) {
  SafetyResult r;
  r.category = "content_audit";
  r.details = Json{{"source", "memory_content_audit"}};
  return r;
}

Status MemoryContentAuditLogger::LogEvent(const Context&, AuditEvent event) {
  if (event.timestamp.IsZero()) event.timestamp = clock_->Now();
  std::unique_lock lock(mu_);
  if (len_ < max_size_) {
    buffer_.push_back(std::move(event));
    ++len_;
    return Ok();
  }
  // With room for 3, event 3 replaces event 0 in slot 0 and head_ moves to 1, where event 1 is now
  // the oldest.
  buffer_[static_cast<size_t>(head_)] = std::move(event);
  head_ = (head_ + 1) % max_size_;
  return Ok();
}

Result<std::vector<AuditEvent>> MemoryContentAuditLogger::GetAuditTrail(const Context&,
                                                                        const AuditTrailFilter& filter) const {
  std::shared_lock lock(mu_);
  const int limit = filter.limit < 1 ? 100 : filter.limit;
  const bool full = len_ == max_size_;
  std::vector<AuditEvent> out;
  for (int i = 0; i < len_ && static_cast<int>(out.size()) < limit; ++i) {
    // Until the ring is full, the oldest event sits in slot 0.
    const AuditEvent& e = buffer_[static_cast<size_t>(full ? (head_ + i) % len_ : i)];
    if (!filter.since.IsZero() && e.timestamp < filter.since) continue;
    if (!filter.until.IsZero() && e.timestamp > filter.until) continue;
    if (filter.layer != 0 && e.layer != filter.layer) continue;
    if (!filter.action.empty() && e.action != filter.action) continue;
    if (!filter.user_id.empty() && e.user_id != filter.user_id) continue;
    out.push_back(e);
  }
  return out;
}

std::shared_ptr<MemoryContentAuditLogger> NewMemoryContentAuditLogger(int max_size) {
  return std::make_shared<MemoryContentAuditLogger>(max_size);
}

}  // namespace tovarin::safety
