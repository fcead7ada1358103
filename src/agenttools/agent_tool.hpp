// The merged tool "agent": the user's expert agents (persisted templates
// with their persona prompt, tool whitelist, knowledge base and session),
// created, changed, removed, shown and listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/messages.hpp"
#include "storage/agent/expert_template.hpp"
#include "storage/knowledge_base_repository.hpp"

namespace tovarin::agenttools {

// The delegation work's registry of persistent expert sessions, as far as
// this tool uses it (bound by the root once it exists).
class ExpertSessionRegistry {
 public:
  virtual ~ExpertSessionRegistry() = default;
  virtual Status Unregister(const Context& ctx, const std::string& name) = 0;
};

// Any member may be absent; each action tests what it uses.
struct AgentMgmtDeps {
  std::shared_ptr<storage::agent::ExpertAgentTemplateStore> agent_store;
  std::shared_ptr<storage::KnowledgeBaseStore> kb_store;
  std::shared_ptr<ExpertSessionRegistry> session_registry;
  std::shared_ptr<ports::MessageRepository> message_repo;
  std::optional<logging::Logger> log;
  std::string tenant_id;  // carried; the stores take the account from the call
};

inline constexpr Duration kAgentStoreLimit = std::chrono::seconds(10);

bool isValidStateTransition(const std::string& from, const std::string& to);
// "最近N条对话:\n[role] content…" over the user and assistant messages, each
// content cut at 200 bytes; "" when none is kept.
std::string summarizeRecentMessages(const std::vector<ports::MessageEntry>& messages);
// A list whose items are all texts; anything else fails.
Result<std::vector<std::string>> toStringSlice(const SortedJson& value);

SortedJson agentUnifiedSchema();
fc::mcp::ToolHandler makeAgentTool(AgentMgmtDeps deps);
// Registers "agent" under the toolset "supervisor".
void RegisterAgentMgmtTools(fc::mcp::ToolRegistry& reg, const AgentMgmtDeps& deps);

}  // namespace tovarin::agenttools
