// The two read-only answers about the running backend: the health answer the
// desktop shell polls after it starts the program (no token, no database or
// network work), and the diagnostics report (behind the token) with
// versions, process resources, a few settings, component presence and the
// clarification gate's counters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "foundation/config/config.hpp"
#include "foundation/ws/hub.hpp"
#include "net/request.hpp"

namespace tovarin::app {

// The application version (the build's project version).
inline constexpr std::string_view kAppVersion = TOVARIN_VERSION;
// The service-channel protocol version.
inline constexpr std::string_view kVidadiVersion = "1.0";
// The MCP protocol version the system's own server speaks.
inline constexpr std::string_view kMCPVersion = "2.0";

// The number of tools one registry lists; 0 while the registry is absent.
// Called on the request's task of every health answer.
using ToolCounter = std::function<int64_t()>;

// GET /api/v1/health: {status "ok", version, vidadi_version} in the envelope.
net::Handler HealthHandler();
// The same with {tools: {fc_registry: {count}, mcp_server: {count, ok},
// synced}}: the MCP server's registry against the chat tool registry. Each
// counter is called once per answer; with either counter absent this is
// HealthHandler.
net::Handler HealthHandlerWithTools(ToolCounter mcp_counter, ToolCounter fc_counter);

// The clarification gate's counters: "events", "pass", "reject" and one
// "rule:<name>" per rule hit.
using GateStatsFunc = std::function<std::map<std::string, int64_t>()>;

// What the diagnostics report describes. Absent pieces report false / zero.
struct DiagnosticsSources {
  const config::Config* cfg = nullptr;
  std::shared_ptr<ws::Hub> hub;
  // Whether the system's own MCP server exists.
  bool mcp_server = false;
  GateStatsFunc gate_stats;
};

// The report as a bare object, keys in alphabetical order at every level.
Json DiagnosticsReport(const DiagnosticsSources& src);
// POST /api/v1/diagnostics (the token check runs before it): 200 with the report.
net::Handler diagnosticsHandler(DiagnosticsSources src);

// The machine's physical memory in MiB; 0 when it cannot be read.
int64_t TotalMemoryMB();

}  // namespace tovarin::app
