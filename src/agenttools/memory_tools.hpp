// The merged tools over the user's layered memory ("memory"), the skill
// store ("skill") and the DAG engine's runs ("task_status", "dag_status").
// Each handler keeps its own copy of the dependency record; every member may
// be absent, and each handler says what it answers then.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "memory/types.hpp"
#include "storage/evolution/evolution.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kMemoryOpLimit = std::chrono::seconds(10);
inline constexpr Duration kSkillStoreLimit = std::chrono::seconds(10);
inline constexpr Duration kDAGStatusLimit = std::chrono::seconds(10);

struct MemoryToolDeps {
  std::shared_ptr<memory::MemoryManager> MemoryMgr;
  std::shared_ptr<memory::MemoryStorage> MemoryStore;
  std::shared_ptr<storage::evolution::SkillStore> SkillStore;
  std::shared_ptr<workflow::DAGEngine> DAGEngine;
  std::string UserID;
  std::string TenantID;
};

// Registers memory, task_status, skill and dag_status in that order, each
// only when its service is in the record, then sets their toolsets:
// memory -> "memory", the other three -> "skill".
void RegisterMemoryTools(fc::mcp::ToolRegistry& reg, const MemoryToolDeps& deps);

SortedJson memoryUnifiedSchema();
SortedJson skillUnifiedSchema();
fc::mcp::ToolHandler makeMemoryTool(const MemoryToolDeps& deps);
fc::mcp::ToolHandler makeSkillTool(const MemoryToolDeps& deps);
fc::mcp::ToolHandler makeTaskStatus(const MemoryToolDeps& deps);
fc::mcp::ToolHandler makeDagStatus(const MemoryToolDeps& deps);

// A fresh context (never the call's) carrying the record's tenant and user
// under the identity keys; the caller puts the time limit on it.
Context memoryCtx(const MemoryToolDeps& deps);

// At most limit bytes, cut back to a character boundary, then "..."; a
// limit below 1 or a short enough text gives the text unchanged.
std::string truncateForDisplay(std::string_view text, int limit);

// RFC 3339 with whole seconds in the time's own zone; "-" for the zero time.
std::string formatTime(const Time& t);

// The share of node entries in a finished state; 0 without execution or
// entries.
double computeDAGProgress(const workflow::DAGExecution* exec);

}  // namespace tovarin::agenttools
