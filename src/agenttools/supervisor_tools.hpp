// The supervising agent's tools: list and inspect supervised runs, stop,
// pause and resume one (only for the supervisor role), read a run's events,
// a tenant's usage, raise a notification and read the heartbeat records.
// They live in a registry of their own; only notification_list is also
// offered to the chat.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fc/mcp/tool_registry.hpp"
#include "storage/supervisor/supervisor.hpp"
#include "supervisor/supervisor.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kSupervisorStoreLimit = std::chrono::seconds(30);
inline constexpr Duration kSupervisorNotifyLimit = std::chrono::seconds(10);

// Every interface may be absent.
struct SupervisorToolDeps {
  std::shared_ptr<storage::supervisor::AgentRunStore> agent_run_store;
  std::shared_ptr<supervisor::BillingStore> billing_store;
  std::shared_ptr<supervisor::SchedulerControl> scheduler_ctrl;
  std::shared_ptr<storage::supervisor::Notifier> notifier;
  std::shared_ptr<storage::supervisor::HeartbeatRepo> heartbeat_repo;
  std::string tenant_id;
};

// The ten tools in their order.
void RegisterSupervisorTools(fc::mcp::ToolRegistry& reg, const SupervisorToolDeps& deps);
// notification_list alone, with the longer description.
void RegisterSupervisorReadonlyTools(fc::mcp::ToolRegistry& reg, const SupervisorToolDeps& deps);

// Lets the call through only with _caller_role exactly "supervisor".
fc::mcp::ToolHandler withRoleGuard(fc::mcp::ToolHandler handler);
// A filter word as a run state ("queued" → "IDLE", "stopped" → "CANCELLED").
std::string normalizeState(std::string_view word);
// Longer than max bytes: the first max-3 bytes and "...".
std::string truncateStr(std::string_view s, size_t max);
bool isTerminalState(std::string_view state);
// The text as a JSON array; empty for an empty text or anything else.
Json parseJSONArray(std::string_view text);

}  // namespace tovarin::agenttools
