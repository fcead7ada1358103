/*
 * Answers the delegation port's expert questions through the agent module, turns a tool registry's
 * listing into function definitions for a chat model, and decides at start-up whether the
 * mixture-of-agents service exists. The delegation methods keep no state of their own. The service
 * factory checks the client first and the environment switch second, and a null result tells the
 * caller to go on with a single model.
 */
#include "app/expert_wiring.hpp"

#include "agent/experts.hpp"
#include "agent/side_effects.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::app {

std::vector<std::string> expertDelegation::BuiltinExpertTypes() const { return agent::builtinExpertTypesSnapshot(); }

std::string expertDelegation::ExpertTypeToName(const std::string& expert_type) const {
  return agent::ExpertTypeToName(expert_type);
}

std::string expertDelegation::ExpertTypeToModel(const std::string& expert_type, const std::string& user_model) const {
  return agent::ExpertTypeToModel(expert_type, user_model);
}

expertDelegation::ClaimVerdict expertDelegation::ClaimSideEffectCheck(const std::string& reply, int64_t kanban,
                                                                      int64_t goal, int64_t artifact) const {
  // The agent function's result is unpacked by position and repacked under the port's field names,
  // so callers of the port need no agent type.
  auto [flagged, note] = agent::ClaimSideEffectCheck(reply, kanban, goal, artifact);
  return {.flagged = flagged, .note = std::move(note)};
}

std::vector<fc::FCToolDef> chatToolDefinitions(const fc::mcp::ToolRegistry& registry) {
  std::vector<fc::FCToolDef> defs;
  // The list is a snapshot in ListTools order: a tool registered after this call is missing until
  // the definitions are built again.
  for (const auto& t : registry.ListTools()) {
    fc::FCToolDef d;
    d.function.name = t.name;
    d.function.description = t.description;
    d.function.parameters = t.input_schema;
    defs.push_back(std::move(d));
  }
  return defs;
}

std::shared_ptr<agent::MoAService> InitializeLiteMoAService(std::shared_ptr<ports::LLMClient> client,
                                                            const logging::Logger& log) {
  if (!client) {
    log.Warn("TP-MOA-HORIZONTAL: LLMClient 为 nil，MoAService 不初始化（下游降级为单模型）");
    return nullptr;
  }
  if (Getenv("TOVARIN_MOA_ENABLED") != "true") {
    log.Info("TP-MOA-SWITCH: MoA 未启用（TOVARIN_MOA_ENABLED != \"true\"），降级为单模型");
    return nullptr;
  }
  auto service = agent::NewMoAService(agent::DefaultMoAServiceConfig(), std::move(client), log);
  // The logged settings are read back from the service, so the line shows what it holds after
  // construction.
  const auto& cfg = service->Config();
  log.Info("TP-MOA-HORIZONTAL: MoAService 已初始化",
           {logging::F("reference_models", Join(cfg.ReferenceModels, ",")),
            logging::F("default_strategy", cfg.DefaultStrategy),
            logging::F("max_workers", static_cast<int64_t>(cfg.MaxWorkers)),
            logging::F("single_timeout", cfg.SingleTimeout)});
  return service;
}

}  // namespace tovarin::app
