// The structured logger as a port. The port keeps its own small field form
// so that its users need not see the process logger; the process logger's
// adapter maps each field onto its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::ports {

// One typed key and value of a log entry.
struct LogField {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, Error, Json>;
  std::string key;
  Value value;
};

// Operations in slot order (alphabetical).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Error(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Fatal(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Info(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Warn(std::string_view msg, std::span<const LogField> fields) = 0;
};

}  // namespace tovarin::ports
