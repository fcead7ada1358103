#include "foundation/logging/logging.hpp"

#include <algorithm>
#include <cctype>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <re2/re2.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/env.hpp"
#include "common/no_destructor.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/buffered_writer.hpp"
#include "foundation/logging/rotate.hpp"
#include "foundation/logging/stack.hpp"

namespace tovarin::logging {

// ---- levels ------------------------------------------------------------------

Result<Level> ParseLevel(std::string_view name) {
  struct Entry {
    std::string_view lower, upper;
    Level level;
  };
  static constexpr Entry kLevels[] = {
      {"debug", "DEBUG", Level::kDebug}, {"info", "INFO", Level::kInfo},       {"warn", "WARN", Level::kWarn},
      {"error", "ERROR", Level::kError}, {"dpanic", "DPANIC", Level::kDPanic}, {"panic", "PANIC", Level::kPanic},
      {"fatal", "FATAL", Level::kFatal},
  };
  if (name.empty()) return Level::kInfo;
  for (const auto& e : kLevels) {
    if (name == e.lower || name == e.upper) return e.level;
  }
  return Fail(fmt::format("unrecognized level: \"{}\"", name));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kOff: break;
  }
  return "OFF";
}

namespace {

// The level name in capitals wrapped in terminal colour codes.
std::string_view ColouredLevel(Level level) {
  switch (level) {
    case Level::kDebug: return "\x1b[35mDEBUG\x1b[0m";
    case Level::kInfo: return "\x1b[34mINFO\x1b[0m";
    case Level::kWarn: return "\x1b[33mWARN\x1b[0m";
    case Level::kError: return "\x1b[31mERROR\x1b[0m";
    case Level::kDPanic: return "\x1b[31mDPANIC\x1b[0m";
    case Level::kPanic: return "\x1b[31mPANIC\x1b[0m";
    case Level::kFatal: return "\x1b[31mFATAL\x1b[0m";
    case Level::kOff: break;
  }
  return "OFF";
}

// ---- masking ----------------------------------------------------------------

constexpr std::string_view kSensitiveKeys[] = {"api_key",      "apikey",        "key",       "token",
                                               "secret",       "password",      "passwd",    "authorization",
                                               "access_token", "refresh_token", "master_key"};

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  // Keys are short: lower-cased on the stack, no allocation per field.
  char buf[64];
  std::string heap;
  std::string_view lower;
  if (key.size() <= sizeof buf) {
    for (size_t i = 0; i < key.size(); ++i) {
      const char c = key[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower = std::string_view(buf, key.size());
  } else {
    heap.assign(key);
    for (char& c : heap) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    lower = heap;
  }
  for (std::string_view k : kSensitiveKeys) {
    if (lower.find(k) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

struct MaskRule {
  RE2 re;
  std::string rewrite;
};
struct MaskRules {
  MaskRule at[4] = {
      {RE2(R"((?i)Bearer\s+[A-Za-z0-9\-._~+/]+=*)"), "Bearer ***"},
      {RE2(R"(eyJ[A-Za-z0-9\-._]+)"), "***JWT***"},
      {RE2(R"(sk-[A-Za-z0-9]{20,})"), "sk-***"},
      {RE2(R"((?i)(api[_-]?key|token|secret|password)[=:]\s*["']?[A-Za-z0-9\-._]{8,}["']?)"), "\\1=***"},
  };
};

// Which masking patterns can match the text at all. Every pattern contains a
// fixed word; most texts (paths, ids, user agents) hold none of them, and
// skipping the regex engine for those keeps the access log cheap under many
// threads. The words are looked for in one ASCII-lower-cased copy.
struct MaskPlan {
  bool run[4] = {false, false, false, false};
  bool any() const { return run[0] || run[1] || run[2] || run[3]; }
};

MaskPlan PlanMasking(std::string_view text) {
  MaskPlan plan;
  // Each pattern needs at least a few characters; short texts carry nothing.
  if (text.size() < 4) return plan;
  thread_local std::string lower;
  lower.assign(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // Case-insensitive matching also folds the Kelvin sign to "k" and the
  // long s to "s"; a text holding either goes to the keyword pattern.
  const bool folds_to_ascii =
      text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
  plan.run[0] = has("bearer");
  plan.run[1] = text.find("eyJ") != std::string_view::npos;
  plan.run[2] = text.find("sk-") != std::string_view::npos;
  plan.run[3] = folds_to_ascii || has("key") || has("token") || has("secret") || has("password");
  return plan;
}

std::string ApplyMasking(std::string_view text, const MaskPlan& plan) {
  // Never destroyed: lines may still be logged from threads while a test
  // binary ends.
  static const NoDestructor<MaskRules> kRules;
  std::string out(text);
  for (int i = 0; i < 4; ++i) {
    if (plan.run[i]) RE2::GlobalReplace(&out, kRules->at[i].re, kRules->at[i].rewrite);
  }
  return out;
}

}  // namespace

std::string SanitizeLogString(std::string_view text) { return ApplyMasking(text, PlanMasking(text)); }

// ---- fields -----------------------------------------------------------------

Field Field::Owned() const {
  Field f = *this;
  if (!f.key_owned_) {
    f.key_store_ = std::string(key_);
    f.key_owned_ = true;
  }
  if (f.kind_ == Kind::kText && !f.text_owned_) {
    f.text_store_ = std::string(text_);
    f.text_owned_ = true;
  }
  f.key_ = {};
  f.text_ = {};
  return f;
}

Field OwnedKeyField(std::string key, Field f) {
  f.key_store_ = std::move(key);
  f.key_owned_ = true;
  f.key_ = {};
  return f;
}

Field TextLen(std::string_view prefix, std::string_view text) {
  return OwnedKeyField(std::string(prefix) + "_len", Field::Int("", static_cast<int64_t>(text.size())));
}

Field TextSha8(std::string_view prefix, std::string_view text) {
  return OwnedKeyField(std::string(prefix) + "_sha8", F("", SHA8(text)));
}

namespace {

// JSON string content as the structured encoder writes it: quotes,
// backslashes and control characters escaped, invalid UTF-8 as \ufffd,
// everything else kept.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    if (r == 0xFFFD && i == start + 1) {
      out += "\\ufffd";
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    out += FormatFloatF(v);
  }
}

// Appends `"key":value` with the masking rules applied.
void AppendField(std::string& out, const Field& f) {
  AppendJsonString(out, f.key());
  out += ':';
  if (IsSensitiveKey(f.key())) {
    out += "\"***\"";
    return;
  }
  switch (f.kind()) {
    case Field::Kind::kText:
      if (const MaskPlan plan = PlanMasking(f.text()); plan.any()) {
        AppendJsonString(out, ApplyMasking(f.text(), plan));
      } else {
        AppendJsonString(out, f.text());  // nothing to mask: no copy
      }
      break;
    case Field::Kind::kInt: out += fmt::format("{}", f.int_value()); break;
    case Field::Kind::kUint: out += fmt::format("{}", f.uint_value()); break;
    case Field::Kind::kFloat: AppendFloat(out, f.float_value()); break;
    case Field::Kind::kDuration: AppendJsonString(out, FormatDuration(f.duration_value())); break;
    case Field::Kind::kBool: out += f.bool_value() ? "true" : "false"; break;
    case Field::Kind::kError:
      // Errors from HTTP clients carry URLs with keys: masked like texts.
      if (f.error_value().ok()) {
        out += "\"<nil>\"";
      } else {
        AppendJsonString(out, SanitizeLogString(f.error_value().message()));
      }
      break;
    case Field::Kind::kJson: {
      const JsonValue& v = f.json_value();
      out += v.value && v.encode ? v.encode(v.value.get()) : std::string("null");
      break;
    }
  }
}

// "foundation/config.cpp:42": the last directory, the file name, the line.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out += file;
  out += ':';
  out += fmt::format("{}", loc.line());
}

// The current stack from the logging call's caller on. Each frame is a
// function line followed by indented location lines; the logger's own
// frames (by name, or by location in this file or its header) are dropped.
// Names come from the symbol tables, read for the frames at hand: an error
// line never loads the program's whole debug information.
std::string CallerStack() {
  std::string stack = detail::ModuleStack();
  size_t pos = 0;
  while (pos < stack.size()) {
    size_t end = stack.find('\n', pos);
    while (end != std::string::npos && end + 1 < stack.size() && stack[end + 1] == '\t') {
      end = stack.find('\n', end + 1);
    }
    size_t frame_end = end == std::string::npos ? stack.size() : end + 1;
    std::string_view frame(stack.data() + pos, frame_end - pos);
    bool own = frame.starts_with("tovarin::logging::Logger::") || frame.starts_with("CallerStack") ||
               frame.starts_with("tovarin::logging::(anonymous namespace)::CallerStack") ||
               frame.starts_with("tovarin::logging::detail::ModuleStack") ||
               frame.find("logging/logging.cpp:") != std::string_view::npos ||
               frame.find("logging/logging.hpp:") != std::string_view::npos;
    if (!own) break;
    pos = frame_end;
  }
  return stack.substr(pos);
}

// ---- outputs ----------------------------------------------------------------

// "15:04:05.000\t" of a line's time in local time (the console pattern),
// the hours to seconds worked out once a second per thread.
void AppendTimePrefix(std::string& out, spdlog::log_clock::time_point t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local char hms[16];
  const int64_t sec = secs.time_since_epoch().count();
  if (sec != cached_sec) {
    const std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = sec;
  }
  out += hms;
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03d\t", static_cast<int>(ms));
  out += tail;
}

// The log file, written in batches by a writer task of its own; an
// error-level line is in the file before its logging call returns. No lock
// of its own: each line is formatted on its caller's thread and the writer
// takes it under its one short lock.
class RotatingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit RotatingSink(RotateOptions opts) : writer_(std::move(opts)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    thread_local std::string line;
    line.clear();
    AppendTimePrefix(line, msg.time);
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    writer_.Append(line, msg.level >= spdlog::level::err);
  }
  void flush_() override { writer_.Flush(); }

 private:
  BufferedWriter writer_;
};

class FuncSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FuncSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    try {
      fn_(line);
    } catch (...) {
    }
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> fn_;
};

}  // namespace

}  // namespace tovarin::logging

namespace tovarin::logging::detail {

struct Core {
  std::shared_ptr<spdlog::logger> out;

  static Logger Make(std::shared_ptr<Core> core, Level level, std::shared_ptr<const std::string> context) {
    Logger l;
    l.core_ = std::move(core);
    l.level_ = level;
    l.context_ = std::move(context);
    return l;
  }
};

}  // namespace tovarin::logging::detail

namespace tovarin::logging {

void Logger::Write(Level level, std::string_view msg, std::span<const Field> fields,
                   const std::source_location& loc) const {
  try {
    std::string line;
    line.reserve(96 + msg.size() + fields.size() * 24);
    line += ColouredLevel(level);
    line += '\t';
    AppendCaller(line, loc);
    line += '\t';
    line += msg;
    bool has_ctx = context_ && !context_->empty();
    if (has_ctx || !fields.empty()) {
      line += "\t{";
      if (has_ctx) line += *context_;
      bool first = !has_ctx;
      for (const Field& f : fields) {
        if (!first) line += ',';
        first = false;
        AppendField(line, f);
      }
      line += '}';
    }
    if (level >= Level::kError) {
      std::string stack = CallerStack();
      while (!stack.empty() && stack.back() == '\n') stack.pop_back();
      if (!stack.empty()) {
        line += '\n';
        line += stack;
      }
    }
    // The level only tells the outputs whether the line must reach the file
    // at once; the pattern does not show it.
    core_->out->log(level >= Level::kError ? spdlog::level::err : spdlog::level::info,
                    spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // Logging never fails its caller.
  }
}

void Logger::Sync() const {
  if (!core_) return;
  try {
    core_->out->flush();
  } catch (...) {
  }
}

void Sync() { L().Sync(); }

Logger Logger::With(std::span<const Field> fields) const {
  if (!core_ || fields.empty()) return *this;
  std::string ctx = context_ ? *context_ : std::string();
  for (const Field& f : fields) {
    if (!ctx.empty()) ctx += ',';
    AppendField(ctx, f);
  }
  return detail::Core::Make(core_, level_, std::make_shared<const std::string>(std::move(ctx)));
}

Logger NewLogger(const LoggerOptions& opts) {
  std::vector<spdlog::sink_ptr> sinks;
  if (opts.console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!opts.file_path.empty()) {
    sinks.push_back(std::make_shared<RotatingSink>(RotateOptions{
        .path = opts.file_path,
        .max_size_bytes = opts.max_size_bytes,
        .max_backups = opts.max_backups,
        .max_age = opts.max_age,
        .clock = opts.clock,
    }));
  }
  if (opts.extra_sink) sinks.push_back(std::make_shared<FuncSink>(opts.extra_sink));
  auto out = std::make_shared<spdlog::logger>("tovarin", sinks.begin(), sinks.end());
  // Local time as hours:minutes:seconds.milliseconds, then our own line.
  out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%H:%M:%S.%e\t%v"));
  out->set_level(spdlog::level::trace);
  out->set_error_handler([](const std::string& msg) { std::fprintf(stderr, "logging: %s\n", msg.c_str()); });
  auto core = std::make_shared<detail::Core>();
  core->out = std::move(out);
  return detail::Core::Make(std::move(core), opts.level, nullptr);
}

// ---- the global logger ----------------------------------------------------------

namespace {

std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}
Logger& GlobalLogger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

std::string DefaultLogPath() {
  std::string appdata = Getenv("APPDATA");
  if (!appdata.empty()) return appdata + "/Tovarin/logs/tovarin.log";
  return Getenv("HOME") + "/.tovarin" + "/Tovarin/logs/tovarin.log";
}

}  // namespace

// Raised by every replacement; each thread keeps its own copy of the global
// logger and takes the lock only when the copy is stale, so logging from
// many threads shares no lock here.
static std::atomic<uint64_t> g_global_version{1};

Logger L() {
  thread_local uint64_t seen = 0;
  thread_local Logger cached;
  if (g_global_version.load(std::memory_order_acquire) != seen) {
    std::lock_guard lk(GlobalMu());
    cached = GlobalLogger();
    seen = g_global_version.load(std::memory_order_relaxed);
  }
  return cached;
}

Logger ReplaceGlobal(Logger logger) {
  std::lock_guard lk(GlobalMu());
  Logger prev = std::move(GlobalLogger());
  GlobalLogger() = std::move(logger);
  g_global_version.fetch_add(1, std::memory_order_release);
  return prev;
}

Logger WithRequestID(std::string_view request_id) { return L().With({F("request_id", request_id)}); }

Status SetupLogger(const config::LogConfig& cfg) {
  LoggerOptions opts;
  TOVARIN_ASSIGN_OR_RETURN(opts.level, ParseLevel(cfg.level));
  opts.file_path = cfg.file_path.empty() ? DefaultLogPath() : cfg.file_path;
  ReplaceGlobal(NewLogger(opts));
  return Ok();
}

}  // namespace tovarin::logging

namespace tovarin::logging::detail {

config::LogConfig LiteLogConfig() {
  config::LogConfig cfg;
  cfg.level = Getenv("TOVARIN_LOG_LEVEL");
  cfg.file_path = "./logs/tovarin.log";
  if (!ParseLevel(cfg.level)) {
    // A mistyped level must not silence the whole process.
    std::fprintf(stderr, "无法识别的 TOVARIN_LOG_LEVEL %s，日志级别使用 info\n", GoQuote(cfg.level).c_str());
    cfg.level = "info";
  }
  return cfg;
}

}  // namespace tovarin::logging::detail

namespace tovarin::logging {

Logger SetupLiteLogger() {
  (void)SetupLogger(detail::LiteLogConfig());
  return L();
}

// ---- capture ------------------------------------------------------------------

void LogCapture::Add(std::string_view line) {
  std::lock_guard lk(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Find(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

bool LogCapture::Contains(std::string_view text) const { return !Find({text}).empty(); }

void LogCapture::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

Logger NewCaptureLogger(std::shared_ptr<LogCapture> capture, Level level) {
  LoggerOptions opts;
  opts.level = level;
  opts.console = false;
  opts.extra_sink = [capture = std::move(capture)](std::string_view line) { capture->Add(line); };
  return NewLogger(opts);
}

}  // namespace tovarin::logging
