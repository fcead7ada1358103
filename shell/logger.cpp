#include "shell/logger.hpp"

#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "common/env.hpp"
#include "common/no_destructor.hpp"
#include "common/text.hpp"

namespace tovarin::shell {
namespace {

std::optional<std::optional<LogLevel>> ParseLevel(std::string_view text) {
  const std::string t = ASCIILower(text);
  if (t == "off") return std::optional<LogLevel>();
  if (t == "error") return LogLevel::kError;
  if (t == "warn") return LogLevel::kWarn;
  if (t == "info") return LogLevel::kInfo;
  if (t == "debug") return LogLevel::kDebug;
  if (t == "trace") return LogLevel::kTrace;
  return std::nullopt;
}

std::string_view LevelColour(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "\x1b[31m";
    case LogLevel::kWarn:
      return "\x1b[33m";
    case LogLevel::kInfo:
      return "\x1b[32m";
    case LogLevel::kDebug:
      return "\x1b[34m";
    case LogLevel::kTrace:
      return "\x1b[36m";
  }
  return "";
}

bool Passes(const std::optional<LogLevel>& limit, LogLevel level) {
  return limit && static_cast<int>(level) <= static_cast<int>(*limit);
}

// Writes whole lines to standard error; one write per record keeps records
// of several threads apart.
void WriteStderr(std::string_view text) {
  static NoDestructor<std::mutex> mu;
  std::lock_guard lk(*mu);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

struct Installed {
  std::mutex mu;
  std::shared_ptr<Logger> logger;
};

Installed& GetInstalled() {
  static NoDestructor<Installed> installed;
  return *installed;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "?";
}

bool LogFilter::Enabled(std::string_view source, LogLevel level) const {
  if (!default_level && by_source.empty()) return Passes(LogLevel::kInfo, level);
  const std::pair<std::string, std::optional<LogLevel>>* best = nullptr;
  for (const auto& d : by_source) {
    const bool covers = source == d.first || (HasPrefix(source, d.first) && HasPrefix(source.substr(d.first.size()), "::"));
    if (covers && (best == nullptr || d.first.size() >= best->first.size())) best = &d;
  }
  if (best != nullptr) return Passes(best->second, level);
  if (default_level) return Passes(*default_level, level);
  return false;
}

ParsedLogFilter ParseLogFilter(std::string_view directives) {
  ParsedLogFilter out;
  for (const auto& raw : Split(directives, ",")) {
    const std::string d = TrimSpace(raw);
    if (d.empty()) continue;
    const auto eq = d.find('=');
    if (eq == std::string::npos) {
      if (auto level = ParseLevel(d)) {
        out.filter.default_level = *level;
      } else {
        out.invalid.push_back(d);
      }
      continue;
    }
    const std::string source = TrimSpace(d.substr(0, eq));
    auto level = ParseLevel(TrimSpace(d.substr(eq + 1)));
    if (source.empty() || !level) {
      out.invalid.push_back(d);
      continue;
    }
    out.filter.by_source.emplace_back(source, *level);
  }
  return out;
}

LogStyle ParseLogStyle(std::string_view text) {
  if (text == "always") return LogStyle::kAlways;
  if (text == "never") return LogStyle::kNever;
  return LogStyle::kAuto;
}

std::string FormatLogLine(const Time& t, LogLevel level, std::string_view source, std::string_view message,
                          bool colour) {
  std::string out = "[" + FormatRFC3339(t.UTC()) + " ";
  const std::string name = fmt::format("{:<5}", LogLevelName(level));
  if (colour) {
    out += std::string(LevelColour(level)) + name + "\x1b[0m";
  } else {
    out += name;
  }
  out += " ";
  out += source;
  out += "] ";
  out += ReplaceAll(message, "\n", "\n    ");
  out += "\n";
  return out;
}

Logger::Logger(LogFilter filter, bool colour, Sink sink)
    : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)) {}

void Logger::Log(LogLevel level, std::string_view source, std::string_view message) const {
  if (!filter_.Enabled(source, level)) return;
  sink_(FormatLogLine(Time::Now(), level, source, message, colour_));
}

std::shared_ptr<Logger> LoggerFromEnv() {
  LogFilter filter;
  if (auto directives = LookupEnv(kLogFilterEnv)) {
    ParsedLogFilter parsed = ParseLogFilter(*directives);
    for (const auto& d : parsed.invalid) {
      WriteStderr(fmt::format("{}: 忽略无效的日志过滤指令 {}\n", kLogFilterEnv, GoQuote(d)));
    }
    filter = std::move(parsed.filter);
  }
  bool colour = false;
  switch (ParseLogStyle(Getenv(kLogStyleEnv))) {
    case LogStyle::kAlways:
      colour = true;
      break;
    case LogStyle::kNever:
      colour = false;
      break;
    case LogStyle::kAuto:
      colour = ::isatty(STDERR_FILENO) == 1;
      break;
  }
  return std::make_shared<Logger>(std::move(filter), colour, WriteStderr);
}

std::shared_ptr<Logger> InstallLogger(std::shared_ptr<Logger> logger) {
  Installed& in = GetInstalled();
  std::lock_guard lk(in.mu);
  std::swap(in.logger, logger);
  return logger;
}

std::shared_ptr<Logger> CurrentLogger() {
  Installed& in = GetInstalled();
  std::lock_guard lk(in.mu);
  if (!in.logger) in.logger = std::make_shared<Logger>(LogFilter(), false, WriteStderr);
  return in.logger;
}

}  // namespace tovarin::shell
