// The supervisor's key/value logging onto the process logger.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/supervisor/supervisor.hpp"

namespace tovarin::storage {

// The supervisor's alternating key/value list as log fields, in pair order.
// A final key without a value and a pair whose key is not a text are
// dropped; an error is always logged under "error"; values other than text,
// signed integers, doubles and booleans become JSON fields.
std::vector<logging::Field> kvToFields(std::span<const supervisor::Value> kv);

class LoggerAdapter final : public supervisor::Logger {
 public:
  explicit LoggerAdapter(logging::Logger logger) : log_(std::move(logger)) {}
  void Error(std::string_view msg, const supervisor::KeyValues& kv = {}) override;
  void Info(std::string_view msg, const supervisor::KeyValues& kv = {}) override;
  void Warn(std::string_view msg, const supervisor::KeyValues& kv = {}) override;

 private:
  logging::Logger log_;
};

}  // namespace tovarin::storage
