// The merged tool "goal": the user's one current goal, read, started, moved
// through its statuses, planned and clarified. Its collaborators are
// process-wide values written once during start-up, before the server
// serves, and read atomically by every call.
#pragma once

#include <memory>
#include <string>

#include "chat/clarification.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "storage/goal/goal.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kGoalStoreLimit = std::chrono::seconds(10);

// Absent until the goals table is ready.
void SetGoalRepository(std::shared_ptr<storage::goal::GoalRepository> repo);
void SetGoalUserID(const std::string& user_id);
void SetGoalClarificationRegistry(std::shared_ptr<chat::ClarificationRegistry> registry);

SortedJson goalUnifiedSchema();
fc::mcp::ToolHandler makeGoalTool();
// Registers "goal" under the toolset "goal".
void RegisterGoalTools(fc::mcp::ToolRegistry& reg);

}  // namespace tovarin::agenttools

namespace tovarin::agenttools::testing {

// Clears the three process-wide values.
void ResetGoalTool();

}  // namespace tovarin::agenttools::testing
