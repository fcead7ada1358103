// The delegation work's experts as the tools and phases see them: the
// built-in expert table behind the control tools' delegation port, the
// expert session registry behind the agent tool's port, the chat tools'
// definitions for expert-agent runs, and the mixture-of-agents service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/moa.hpp"
#include "agent/subagent_registry.hpp"
#include "agenttools/agent_tool.hpp"
#include "agenttools/fc_tools.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "fc/records.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::app {

// The built-in expert table. The claim check is not bound here: it answers
// "not flagged" until the worker side's check is wired in.
class expertDelegation final : public agenttools::ExpertDelegation {
 public:
  std::vector<std::string> BuiltinExpertTypes() const override;
  std::string ExpertTypeToName(const std::string& expert_type) const override;
  std::string ExpertTypeToModel(const std::string& expert_type, const std::string& user_model) const override;
  ClaimVerdict ClaimSideEffectCheck(const std::string& reply, int64_t kanban, int64_t goal,
                                    int64_t artifact) const override;
};

class expertSessionRegistryAdapter final : public agenttools::ExpertSessionRegistry {
 public:
  explicit expertSessionRegistryAdapter(std::shared_ptr<agent::SessionRegistry> registry)
      : registry_(std::move(registry)) {}
  Status Unregister(const Context& ctx, const std::string& name) override {
    return registry_ ? registry_->Unregister(ctx, name) : Status();
  }

 private:
  std::shared_ptr<agent::SessionRegistry> registry_;
};

// Every listed tool of the registry as a function definition.
std::vector<fc::FCToolDef> chatToolDefinitions(const fc::mcp::ToolRegistry& registry);

// The service when a client exists and TOVARIN_MOA_ENABLED is exactly "true".
std::shared_ptr<agent::MoAService> InitializeLiteMoAService(std::shared_ptr<ports::LLMClient> client,
                                                            const logging::Logger& log);

}  // namespace tovarin::app
