/*
 * Builds the health answer and the diagnostics report from live process readings and from sources
 * the caller hands in. Each handler is a closure that computes its answer anew per request, so no
 * reading is cached. Health answers go through the success envelope, while diagnostics are written
 * as a bare object. The readings use Linux and glibc interfaces, and a failed one falls back to 0
 * or 1 instead of failing the whole answer.
 */
#include "app/health.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "common/time.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::app {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Json writes keys in insertion order, so a new field must be inserted at its alphabetical place.
Json BaseHealth() {
  // Keys in alphabetical order, as every health answer writes them.
  Json data = Json::object();
  data["status"] = "ok";
  data["version"] = kAppVersion;
  data["vidadi_version"] = kVidadiVersion;
  return data;
}

// Processors this process may run on.
int64_t CPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process pinned to two of eight processors gets 2 here. If the mask can't be read, the
  // library's hint is used, which may itself be 0, hence the final 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// The resident set in bytes (memory the process holds from the system).
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The first two fields of statm are total and resident size in pages: 2560 resident pages of
  // 4096 bytes give 10485760 bytes, or 10 MiB.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// Threads of the process: the live background tasks, the main one included.
int64_t ThreadCount() {
  std::error_code ec;
  int64_t n = 0;
  // Each thread has one entry in this directory. The error_code overloads keep a failed walk from
  // throwing, and a count of 0 becomes 1 because the calling thread exists.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n : 1;
}

// Clang defines __GNUC__ too, so its own macro has to be tested first.
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

net::Handler HealthHandler() {
  return [](net::Request& c) { response::SuccessResponse(c, BaseHealth()); };
}

net::Handler HealthHandlerWithTools(ToolCounter mcp_counter, ToolCounter fc_counter) {
  // Calling an empty std::function throws, so absence is settled once here, before any request
  // arrives.
  if (!mcp_counter || !fc_counter) return HealthHandler();
  return [mcp_counter = std::move(mcp_counter), fc_counter = std::move(fc_counter)](net::Request& c) {
    const int64_t mcp = mcp_counter();
    const int64_t fc = fc_counter();
    Json tools = Json::object();
    tools["fc_registry"] = Json{{"count", fc}};
    tools["mcp_server"] = Json{{"count", mcp}, {"ok", mcp > 0}};
    // Only the counts are compared, not the tool names. Two empty registries are in sync although
    // "ok" is false.
    tools["synced"] = mcp == fc;
    Json data = Json::object();
    data["status"] = "ok";
    data["tools"] = std::move(tools);
    data["version"] = kAppVersion;
    data["vidadi_version"] = kVidadiVersion;
    response::SuccessResponse(c, std::move(data));
  };
}

int64_t TotalMemoryMB() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. It is widened to 64 bits before the multiplication so
  // the product can't overflow where unsigned long has 32 bits.
  return static_cast<int64_t>(static_cast<uint64_t>(info.totalram) * info.mem_unit / kMiB);
}

Json DiagnosticsReport(const DiagnosticsSources& src) {
  const struct mallinfo2 heap = mallinfo2();
  const int64_t total_mb = TotalMemoryMB();

  // std::map keeps the counters sorted; the three totals are always there.
  std::map<std::string, int64_t> gate = {{"events", 0}, {"pass", 0}, {"reject", 0}};
  if (src.gate_stats) {
    // Reported counters overwrite the zeros or add keys: {"pass": 5} leaves events and reject at
    // 0.
    for (auto& [k, v] : src.gate_stats()) gate[k] = v;
  }
  Json gate_json = Json::object();
  for (const auto& [k, v] : gate) gate_json[k] = v;

  Json report = Json::object();
  report["components"] = Json{{"mcp_server", src.mcp_server}, {"ws_hub", src.hub != nullptr}};
  Json cfg = Json::object();
  cfg["db_driver"] = src.cfg ? src.cfg->database.driver : std::string();
  cfg["log_level"] = src.cfg ? src.cfg->log.level : std::string();
  cfg["server_port"] = src.cfg ? src.cfg->server.port : 0;
  report["config"] = std::move(cfg);
  report["gate_stats"] = std::move(gate_json);
  Json runtime = Json::object();
  runtime["cpu_nums"] = CPUCount();
  runtime["gc_count"] = 0;  // no collector: nothing to count
  runtime["mem_alloc_mb"] = static_cast<int64_t>(heap.uordblks / kMiB);
  runtime["mem_sys_mb"] = ResidentBytes() / kMiB;
  runtime["mem_total_mb"] = total_mb;
  runtime["threads"] = ThreadCount();
  report["runtime"] = std::move(runtime);
  report["timestamp"] = FormatRFC3339(Time::Now().Local());
  Json version = Json::object();
  version["compiler"] = CompilerVersion();
  version["mcp"] = kMCPVersion;
  version["tovarin"] = kAppVersion;
  version["vidadi"] = kVidadiVersion;
  report["version"] = std::move(version);
  return report;
}

net::Handler diagnosticsHandler(DiagnosticsSources src) {
  // The closure shares ownership of the hub but holds the configuration by raw pointer, so that
  // object must outlive the handler.
  return [src = std::move(src)](net::Request& c) { c.JSON(200, DiagnosticsReport(src)); };
}

}  // namespace tovarin::app
