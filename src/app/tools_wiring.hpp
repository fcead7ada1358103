// The callable tools of the running program, built once at start-up and kept
// in one place: the tool-profile store over "data/profile.json", the chat and
// supervisor registries, the artifact notifier, and the two guarded
// executors. The tool registrations of the other areas add their tools to
// chat_registry; the approval guard is set on both executors
// (InstallApprovalGuard), which refuse every call until then.
#pragma once

#include <memory>
#include <string>

#include "fc/mcp/artifacts.hpp"
#include "fc/mcp/executor.hpp"
#include "fc/mcp/profile.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"
#include "storage/db.hpp"
#include "storage/side_records.hpp"

namespace tovarin::app {

struct ToolWiring {
  std::shared_ptr<fc::mcp::ProfileStore> profiles;
  // The only registry with a profile: the store's current one.
  std::shared_ptr<fc::mcp::ToolRegistry> chat_registry;
  std::shared_ptr<fc::mcp::ToolRegistry> supervisor_registry;
  std::shared_ptr<storage::ArtifactRepository> artifacts;
  fc::mcp::ArtifactNotifierFunc artifact_notifier;
  // Over the chat registry: the runner of workers, sub-agents and DAG nodes,
  // and the one the chat turn's gate wraps.
  std::shared_ptr<fc::mcp::MCPToolExecutor> chat_executor;
  std::shared_ptr<fc::mcp::MCPToolExecutor> supervisor_executor;
};

struct ToolWiringDeps {
  storage::DBPtr db;
  logging::Logger log;
  std::string profile_path = "data/profile.json";
  // The store router phase 4 loaded; null: one is loaded from profile_path.
  std::shared_ptr<fc::mcp::ProfileStore> profiles;
  // The model service's router: the completion client of "translate" (the
  // utility model). Null: translation answers that it is not configured.
  std::shared_ptr<llm::ModelRouter> router;
};

// Builds everything above and registers the engine tools ("scheduler",
// "share_create", "knowledge") on the chat registry; their engines are wired
// by the issues that build them, until then they answer "... 未配置".
ToolWiring BuildToolWiring(const ToolWiringDeps& deps);

// Sets the approval guard on both executors and says so; without a guard
// logs that tool calls stay refused.
void InstallApprovalGuard(const ToolWiring& tools, std::shared_ptr<fc::mcp::ApprovalGuard> guard,
                          const logging::Logger& log);

// Stores every file a tool produced for a conversation (the call context's
// conversation id; nothing without one) and, while the chat turn's stream is
// open, sends it to the page as an "artifact_created" frame.
fc::mcp::ArtifactNotifierFunc NewArtifactNotifier(std::shared_ptr<storage::ArtifactRepository> repo);

}  // namespace tovarin::app
