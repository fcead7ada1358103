// The process-wide structured logger. Every line the backend writes goes
// through one Logger facade: console line shape, masking of credentials in
// field values, a size-rotated file beside standard output.
//
//   auto log = logging::L();
//   log.Info("会话已创建", {F("session_id", id), F("latency", elapsed)});
//
// The level is checked before anything is formatted; fields are only
// encoded when the line is written.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/config/log_config.hpp"

namespace tovarin::logging::detail {
struct Core;
}  // namespace tovarin::logging::detail

namespace tovarin::logging {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
  kOff = 127,  // the discarding logger's threshold
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal", each all lower
// or all upper case; "" is info. Anything else fails.
Result<Level> ParseLevel(std::string_view name);
// "DEBUG", "INFO", ...
std::string_view LevelName(Level level);

// A JSON value carried by a field. This header does not know the JSON type
// (keeping the JSON library out of every file that logs): the value is
// shared, and the function that made the field encodes it, only when the
// line is written. F(key, Json) in json_field.hpp builds one.
struct JsonValue {
  std::shared_ptr<const void> value;
  std::string (*encode)(const void* value) = nullptr;
};

// One field of a log entry. Text values given as lvalues are referenced, not
// copied, so a Field is meant to live inside the call that logs it; a logger
// made by With() keeps its own copies.
class Field {
 public:
  enum class Kind : uint8_t { kText, kInt, kUint, kFloat, kDuration, kBool, kError, kJson };

  Field(std::string_view key, std::string_view text) : key_(key), kind_(Kind::kText), text_(text) {}
  Field(std::string_view key, std::string&& text)
      : key_(key), kind_(Kind::kText), text_owned_(true), text_store_(std::move(text)) {}

  static Field Int(std::string_view key, int64_t v) {
    Field f(key, Kind::kInt);
    f.i_ = v;
    return f;
  }
  static Field Uint(std::string_view key, uint64_t v) {
    Field f(key, Kind::kUint);
    f.u_ = v;
    return f;
  }
  static Field Float(std::string_view key, double v) {
    Field f(key, Kind::kFloat);
    f.d_ = v;
    return f;
  }
  static Field Dur(std::string_view key, std::chrono::nanoseconds v) {
    Field f(key, Kind::kDuration);
    f.i_ = v.count();
    return f;
  }
  static Field Bool(std::string_view key, bool v) {
    Field f(key, Kind::kBool);
    f.b_ = v;
    return f;
  }
  static Field Err(std::string_view key, const Error& e) {
    Field f(key, Kind::kError);
    f.err_ = e;
    return f;
  }
  static Field Object(std::string_view key, JsonValue v) {
    Field f(key, Kind::kJson);
    f.json_ = std::move(v);
    return f;
  }

  std::string_view key() const { return key_owned_ ? std::string_view(key_store_) : key_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_owned_ ? std::string_view(text_store_) : text_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return d_; }
  std::chrono::nanoseconds duration_value() const { return std::chrono::nanoseconds(i_); }
  bool bool_value() const { return b_; }
  const Error& error_value() const { return err_; }
  const JsonValue& json_value() const { return json_; }

  // A copy that references nothing outside itself.
  Field Owned() const;

 private:
  Field(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string_view key_;
  std::string key_store_;
  bool key_owned_ = false;
  Kind kind_;
  bool text_owned_ = false;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view text_;
  std::string text_store_;
  Error err_;
  JsonValue json_;

  friend Field OwnedKeyField(std::string key, Field f);
};

// F("key", value): text, integers, floats, booleans, durations, errors; JSON
// values through json_field.hpp.
inline Field F(std::string_view key, const char* v) { return Field(key, std::string_view(v ? v : "")); }
inline Field F(std::string_view key, std::string_view v) { return Field(key, v); }
inline Field F(std::string_view key, const std::string& v) { return Field(key, std::string_view(v)); }
inline Field F(std::string_view key, std::string&& v) { return Field(key, std::move(v)); }
inline Field F(std::string_view key, bool v) { return Field::Bool(key, v); }
template <std::integral T>
requires(!std::same_as<T, bool>) Field F(std::string_view key, T v) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
    return Field::Uint(key, static_cast<uint64_t>(v));
  } else {
    return Field::Int(key, static_cast<int64_t>(v));
  }
}
template <std::floating_point T>
Field F(std::string_view key, T v) {
  return Field::Float(key, static_cast<double>(v));
}
template <class Rep, class Period>
Field F(std::string_view key, std::chrono::duration<Rep, Period> v) {
  return Field::Dur(key, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
}
inline Field F(std::string_view key, const Error& e) { return Field::Err(key, e); }

// The usual error field: key "error".
inline Field Err(const Error& e) { return Field::Err("error", e); }

// Prompts, queries and task texts are never logged in clear: their length in
// bytes and the first 8 hex digits of their SHA-256, under <prefix>_len and
// <prefix>_sha8 (prompt_len / prompt_sha8).
Field TextLen(std::string_view prefix, std::string_view text);
Field TextSha8(std::string_view prefix, std::string_view text);
inline Field PromptLen(std::string_view prompt) { return TextLen("prompt", prompt); }
inline Field PromptSha8(std::string_view prompt) { return TextSha8("prompt", prompt); }

// Masks bearer tokens, JSON web tokens, "sk-" provider keys and key=value
// secrets inside a text.
std::string SanitizeLogString(std::string_view text);
// Whether a field key names a credential (its lower-cased form contains one
// of the sensitive words).
bool IsSensitiveKey(std::string_view key);

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;

  bool Enabled(Level level) const { return core_ != nullptr && level >= level_; }
  Level level() const { return level_; }

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, std::span(fields.begin(), fields.size()), loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, std::span(fields.begin(), fields.size()), loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, std::span(fields.begin(), fields.size()), loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kError)) Write(Level::kError, msg, std::span(fields.begin(), fields.size()), loc);
  }
  // Fields built at run time.
  void Log(Level level, std::string_view msg, std::span<const Field> fields,
           std::source_location loc = std::source_location::current()) const {
    if (Enabled(level)) Write(level, msg, fields, loc);
  }

  // A logger whose every line carries these fields (masked once, here).
  Logger With(std::initializer_list<Field> fields) const {
    return With(std::span<const Field>(fields.begin(), fields.size()));
  }
  Logger With(std::span<const Field> fields) const;

  // Writes out what the outputs still hold (the log file is written in
  // batches); error lines never wait for this.
  void Sync() const;

 private:
  friend struct detail::Core;
  void Write(Level level, std::string_view msg, std::span<const Field> fields, const std::source_location& loc) const;

  std::shared_ptr<detail::Core> core_;
  Level level_ = Level::kOff;
  // Context fields already masked and encoded: "\"k\":\"v\",\"n\":1".
  std::shared_ptr<const std::string> context_;
};

// Where a logger writes. Production code uses SetupLiteLogger; tests build
// loggers with small sizes and a fake clock.
struct LoggerOptions {
  Level level = Level::kInfo;
  std::string file_path;  // "" writes no file
  bool console = true;    // standard output
  int64_t max_size_bytes = 10 * 1000 * 1000;
  int max_backups = 3;
  std::chrono::nanoseconds max_age = std::chrono::hours(24 * 7);
  std::shared_ptr<Clock> clock;  // rotation names and age; system clock when null
  // Extra output receiving each finished line (without the trailing newline).
  std::function<void(std::string_view line)> extra_sink;
};

Logger NewLogger(const LoggerOptions& opts);

// Builds the logger from the `log` section (level and file_path are read;
// format and output are fixed) and installs it as the global logger. Fails
// only for a level name it does not accept.
Status SetupLogger(const config::LogConfig& cfg);

// The personal edition's logger: level from TOVARIN_LOG_LEVEL ("info" when
// unset), file "./logs/tovarin.log". An unknown level name is reported on
// standard error and "info" is used. Installs it as the global logger.
Logger SetupLiteLogger();

// The global logger (a discarding logger before set-up).
Logger L();
// Writes out what the global logger's outputs still hold: at the orderly
// stop, before the process leaves.
void Sync();
// The global logger with the field request_id.
Logger WithRequestID(std::string_view request_id);
// Replaces the global logger; returns the previous one.
Logger ReplaceGlobal(Logger logger);

// Collects lines for tests: install with NewCaptureLogger and look at what
// was logged.
class LogCapture {
 public:
  void Add(std::string_view line);
  std::vector<std::string> Lines() const;
  // Lines containing every one of the given texts.
  std::vector<std::string> Find(std::initializer_list<std::string_view> parts) const;
  bool Contains(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
Logger NewCaptureLogger(std::shared_ptr<LogCapture> capture, Level level = Level::kDebug);

// Installs a logger as the global one for a scope (tests).
class ScopedGlobalLogger {
 public:
  explicit ScopedGlobalLogger(Logger logger) : previous_(ReplaceGlobal(std::move(logger))) {}
  ScopedGlobalLogger(const ScopedGlobalLogger&) = delete;
  ScopedGlobalLogger& operator=(const ScopedGlobalLogger&) = delete;
  ~ScopedGlobalLogger() { ReplaceGlobal(std::move(previous_)); }

 private:
  Logger previous_;
};

}  // namespace tovarin::logging

namespace tovarin::logging::detail {
// The personal edition's `log` settings: level from TOVARIN_LOG_LEVEL (an
// unknown name is reported on standard error and replaced by "info"), file
// "./logs/tovarin.log".
config::LogConfig LiteLogConfig();
}  // namespace tovarin::logging::detail
