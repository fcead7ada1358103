// The merged tool "kanban": notes on a task board for the model and the
// sub-agents it coordinates. The board logic is the kanban coordinator's;
// the tool reads the model's arguments, calls it and shapes the answer.
#pragma once

#include <memory>

#include "fc/mcp/tool_registry.hpp"
#include "planning/kanban/coordinator.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kKanbanCallLimit = std::chrono::seconds(10);

struct KanbanToolDeps {
  std::shared_ptr<planning::kanban::KanbanCoordinator> coordinator;  // may be absent
};

SortedJson kanbanUnifiedSchema();
fc::mcp::ToolHandler makeKanbanTool(KanbanToolDeps deps);
// Registers "kanban" under the toolset "kanban".
void RegisterKanbanTools(fc::mcp::ToolRegistry& reg, const KanbanToolDeps& deps);

}  // namespace tovarin::agenttools
