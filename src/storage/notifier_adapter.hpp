// Supervisor escalation as a log line.
#pragma once

#include <string>

#include "foundation/logging/logging.hpp"
#include "storage/supervisor/supervisor.hpp"

namespace tovarin::storage {

// Escalation as a log line only: "warn" at warning, "error" at error, every
// other level at info. Never fails.
class NotifierAdapter final : public supervisor::Notifier {
 public:
  explicit NotifierAdapter(logging::Logger logger) : log_(std::move(logger)) {}
  Status Send(const Context& ctx, const std::string& level, const std::string& message) override;

 private:
  logging::Logger log_;
};

}  // namespace tovarin::storage
