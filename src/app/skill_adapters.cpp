/*
 * Converts between the evolved-skill tool's own types and those of the skill store and the
 * constitution gate, and passes their failures on. Reads and usage counts go through separate
 * adapters that share one store.
 */
#include "app/skill_adapters.hpp"

namespace tovarin::app {

Result<std::optional<tools::SkillValue>> skillStoreAdapter::Get(const Context& ctx, const std::string& skill_id) {
  // On success the optional is filled; a failed read leaves as an error.
  TOVARIN_ASSIGN_OR_RETURN(auto skill, store_->Get(ctx, skill_id));
  return std::optional<tools::SkillValue>(std::move(skill));
}

Result<tools::GateAnswer> gateAdapter::Validate(const Context& ctx, const tools::SkillValue& skill) {
  const auto* s = std::get_if<storage::evolution::Skill>(&skill);
  if (!s) return Fail("skill type assertion failed");
  // s points into the caller's value and copies nothing.
  TOVARIN_ASSIGN_OR_RETURN(auto verdict, gate_->Validate(ctx, s));
  return tools::GateAnswer{.accepted = verdict.passed, .reason = verdict.reason};
}

Status usageAdapter::IncrementUsage(const Context& ctx, const std::string& skill_id) {
  return store_->IncrementUsage(ctx, skill_id);
}

fc::mcp::ToolHandler NewEvolvedSkillHandler(std::shared_ptr<storage::evolution::SkillStore> store,
                                            std::shared_ptr<evolution::ConstitutionGate> gate) {
  if (!store || !gate) return nullptr;
  // store is copied because the usage adapter below needs it too.
  return tools::makeEvolvedSkill({.SkillStore = std::make_shared<skillStoreAdapter>(store),
                                  .Gate = std::make_shared<gateAdapter>(std::move(gate)),
                                  .UsageIncrementer = std::make_shared<usageAdapter>(store)});
}

}  // namespace tovarin::app
