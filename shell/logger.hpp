// The desktop shell's process-wide levelled logger. Lines go to standard
// error as "[<UTC time>Z <LEVEL> <source>] <message>"; the filter and the
// colour come from TOVARIN_DESKTOP_LOG and TOVARIN_DESKTOP_LOG_STYLE.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"

namespace tovarin::shell {

// The source of the shell's own lines.
inline constexpr std::string_view kLogSource = "tovarin_desktop";
// Filter directives: a comma list of "<level>" or "<source>=<level>".
inline constexpr std::string_view kLogFilterEnv = "TOVARIN_DESKTOP_LOG";
// "auto" (colour only on a terminal; also any other value), "always", "never".
inline constexpr std::string_view kLogStyleEnv = "TOVARIN_DESKTOP_LOG_STYLE";

enum class LogLevel { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LogLevelName(LogLevel level);

// Which records pass. A source directive covers the source itself and the
// sources below it ("a" covers "a::b"); the longest match wins, then the bare
// level. Without any directive every source logs at information level; with
// directives, a source none of them covers logs nothing.
class LogFilter {
 public:
  LogFilter() = default;
  bool Enabled(std::string_view source, LogLevel level) const;

  // nullopt level: "off".
  std::optional<std::optional<LogLevel>> default_level;
  std::vector<std::pair<std::string, std::optional<LogLevel>>> by_source;
};

struct ParsedLogFilter {
  LogFilter filter;
  // The directives that were ignored, as written.
  std::vector<std::string> invalid;
};
// Level names are read without regard to case; "off" silences.
ParsedLogFilter ParseLogFilter(std::string_view directives);

enum class LogStyle { kAuto, kAlways, kNever };
LogStyle ParseLogStyle(std::string_view text);

// One record as its line(s), with the final line break. Later lines of a
// multi-line message are indented by four blanks; colour marks the level.
std::string FormatLogLine(const Time& t, LogLevel level, std::string_view source, std::string_view message,
                          bool colour);

class Logger {
 public:
  using Sink = std::function<void(std::string_view text)>;
  Logger(LogFilter filter, bool colour, Sink sink);

  bool Enabled(std::string_view source, LogLevel level) const { return filter_.Enabled(source, level); }
  void Log(LogLevel level, std::string_view source, std::string_view message) const;

 private:
  LogFilter filter_;
  bool colour_;
  Sink sink_;
};

// The logger the environment asks for, writing to standard error; invalid
// filter directives are reported on standard error and ignored.
std::shared_ptr<Logger> LoggerFromEnv();

// Makes logger the process-wide one and returns the previous one. Until the
// first call, lines go to standard error at information level.
std::shared_ptr<Logger> InstallLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> CurrentLogger();

template <class... Args>
void Log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  auto logger = CurrentLogger();
  if (!logger->Enabled(kLogSource, level)) return;
  logger->Log(level, kLogSource, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kError, f, std::forward<Args>(args)...);
}
template <class... Args>
void LogWarn(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kWarn, f, std::forward<Args>(args)...);
}
template <class... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kInfo, f, std::forward<Args>(args)...);
}
template <class... Args>
void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kDebug, f, std::forward<Args>(args)...);
}

}  // namespace tovarin::shell
