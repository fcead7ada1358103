// The read-only tool "evolution_report": one JSON view of the
// self-evolution state (engine statistics, stored skills, lessons, the
// watchdog, workflow blueprints) and of which components are wired at all.
#pragma once

#include <memory>

#include "chat/handler/collaborators.hpp"
#include "evolution/engine.hpp"
#include "evolution/guards.hpp"
#include "evolution/lessons.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kEvolutionReportLimit = std::chrono::seconds(15);

// Every member may be empty; the workflow evolution and the trace store are
// only tested for presence.
struct EvolutionReportDeps {
  std::shared_ptr<evolution::EvolutionEngine> engine;
  std::shared_ptr<storage::evolution::SkillStore> store;
  std::shared_ptr<evolution::LessonEngine> lessons;
  std::shared_ptr<evolution::Watchdog> watchdog;
  std::shared_ptr<chat::handler::WorkflowEvolution> workflow_evo;
  std::shared_ptr<storage::evolution::WorkflowVersionStore> wf_version_store;
  std::shared_ptr<storage::evolution::ExecutionTraceStore> wf_trace_store;
};

// Ignores its arguments and never fails: a failing query becomes its
// section's error key.
fc::mcp::ToolHandler makeEvolutionReport(EvolutionReportDeps deps);
// Registers "evolution_report" under the toolset "skill".
void RegisterEvolutionReportTool(fc::mcp::ToolRegistry& reg, const EvolutionReportDeps& deps);

}  // namespace tovarin::agenttools
