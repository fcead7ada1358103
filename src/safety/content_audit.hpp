// An in-memory ring of safety audit events with a filtered query; also the
// last layer of the pipeline ("content_audit", 19), which always allows and
// records nothing. Events live only as long as the process.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "safety/pipeline.hpp"

namespace tovarin::safety {

struct AuditEvent {
  Time timestamp;
  int layer = 0;
  std::string layer_name;
  SafetyAction action;
  std::string content;
  std::string reason;
  std::string user_id;
};

// Zero times, layer 0, empty action and user match everything; a limit
// below 1 means 100. Both time bounds include their end points.
struct AuditTrailFilter {
  Time since;
  Time until;
  int layer = 0;
  SafetyAction action;
  std::string user_id;
  int limit = 0;
};

class MemoryContentAuditLogger final : public SafetyLayer {
 public:
  // Room for max_size events; 0 or less takes kDefaultCapacity.
  explicit MemoryContentAuditLogger(int max_size, std::shared_ptr<Clock> clock = nullptr);

  static constexpr int kDefaultCapacity = 1000;

  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerContentAudit; }
  std::string Name() const override { return "content_audit"; }

  // Records one event (a zero time becomes now); once full, the oldest is
  // overwritten. Never fails.
  Status LogEvent(const Context& ctx, AuditEvent event);
  // The matching events, oldest first, at most the filter's limit. Never fails.
  Result<std::vector<AuditEvent>> GetAuditTrail(const Context& ctx, const AuditTrailFilter& filter) const;

  int capacity() const { return max_size_; }

 private:
  mutable std::shared_mutex mu_;
  std::vector<AuditEvent> buffer_;
  int max_size_;
  int head_ = 0;  // once full, the oldest event (the next to be overwritten)
  int len_ = 0;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<MemoryContentAuditLogger> NewMemoryContentAuditLogger(int max_size);

}  // namespace tovarin::safety
