// The doctor report of the diagnose tool: seven quick checks of the running
// backend (runtime, database, Redis, model services, disk, memory, recent
// error logs), each bounded by its own deadline so that a dead dependency
// never holds the chat turn, rendered as one Markdown document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::agenttools {

using checkStatus = std::string;
inline constexpr std::string_view kCheckPass = "\u2705";
inline constexpr std::string_view kCheckWarn = "\u26A0\uFE0F";
inline constexpr std::string_view kCheckFail = "\u274C";
inline constexpr std::string_view kCheckSkip = "\u23ED\uFE0F";

inline constexpr Duration kDoctorCheckTimeout = std::chrono::seconds(2);
inline constexpr Duration kDoctorTotalTimeout = std::chrono::seconds(5);

struct checkResult {
  std::string name;
  checkStatus status;
  std::string summary;
  std::string suggest;      // empty: nothing to advise
  Duration duration{0};     // zero when skipped, timed out or crashed
};

// What a probe answers: a status text, the latency it measured, and an
// error (the latency may be set with the error too).
struct PingOutcome {
  std::string status;
  int64_t latency_ms = 0;
  std::optional<Error> error;
};

// The database and Redis probes.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual PingOutcome Ping(const Context& ctx) = 0;
};

// The model-service probe.
class LLMPinger {
 public:
  virtual ~LLMPinger() = default;
  virtual PingOutcome Ping(const Context& ctx) = 0;
};

struct ErrorLogEntry {
  Time timestamp;
  std::string level;
  std::string message;
  std::string source;
};
using ErrorLogProvider = std::function<Result<std::vector<ErrorLogEntry>>(const Context& ctx, int64_t limit)>;

struct DiskUsage {
  uint64_t free_bytes = 0;   // available to an unprivileged caller
  uint64_t total_bytes = 0;
};
struct MemoryFigures {
  uint64_t alloc_bytes = 0;  // heap in use
  uint64_t sys_bytes = 0;    // resident set
  uint64_t gc = 0;           // no collector here: 0
};
using DiskReader = std::function<Result<DiskUsage>(const std::string& path)>;
using MemoryReader = std::function<MemoryFigures()>;

// The measurements and limits the report uses; tests shorten the limits and
// inject the readers.
struct DoctorEnv {
  Duration check_limit = kDoctorCheckTimeout;
  Duration total_limit = kDoctorTotalTimeout;
  DiskReader disk;      // empty: diskUsageForPath
  MemoryReader memory;  // empty: readProcessMemory
};

using CheckFn = std::function<checkResult(const Context& ctx)>;

// Runs fn on a task of its own under a child deadline of limit; the first of
// its result and the end of the child context wins. A late result lands in
// a one-place slot that nobody waits for; an exception becomes the crash line.
checkResult runCheckWithTimeout(const Context& parent, const std::string& name, CheckFn fn,
                                Duration limit = kDoctorCheckTimeout);

checkResult checkRuntimeEnv(const Context& ctx, Duration limit = kDoctorCheckTimeout);
checkResult checkDB(const Context& ctx, const std::shared_ptr<Pinger>& pinger, Duration limit = kDoctorCheckTimeout);
checkResult checkRedis(const Context& ctx, const std::shared_ptr<Pinger>& pinger,
                       Duration limit = kDoctorCheckTimeout);
checkResult checkLLM(const Context& ctx, const std::shared_ptr<LLMPinger>& pinger,
                     Duration limit = kDoctorCheckTimeout);
checkResult checkDiskSpace(const Context& ctx, const std::string& working_dir, const DiskReader& reader = nullptr,
                           Duration limit = kDoctorCheckTimeout);
checkResult checkMemory(const Context& ctx, const MemoryReader& reader = nullptr, Duration limit = kDoctorCheckTimeout);
checkResult checkErrorLogs(const Context& ctx, const ErrorLogProvider& provider, Duration limit = kDoctorCheckTimeout);

// statvfs of the path: the free bytes for unprivileged users and the total.
Result<DiskUsage> diskUsageForPath(const std::string& path);
// mallinfo2's heap in use and the resident set size.
MemoryFigures readProcessMemory();

std::string buildDoctorMarkdown(const std::vector<checkResult>& results, Duration total);
// The same with the header's time given.
std::string buildDoctorMarkdown(const std::vector<checkResult>& results, Duration total, const Time& now);

// The doctor action: ignores its arguments, never fails.
fc::mcp::ToolHandler makeDoctorReport(std::shared_ptr<Pinger> db, std::shared_ptr<Pinger> redis,
                                      std::shared_ptr<LLMPinger> llm, std::string working_dir,
                                      ErrorLogProvider error_logs, DoctorEnv env = {});

}  // namespace tovarin::agenttools
