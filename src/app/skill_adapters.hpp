// The evolved-skill tool's three faces over the skill store and the
// constitution gate: a read by id, the gate's check and the usage count.
#pragma once

#include <memory>

#include "evolution/generator.hpp"
#include "storage/evolution/evolution.hpp"
#include "tools/evolved_skill.hpp"

namespace tovarin::app {

// Reads by id only: it offers no listing, so a lookup by name fails.
class skillStoreAdapter final : public tools::SkillStoreQuerier {
 public:
  explicit skillStoreAdapter(std::shared_ptr<storage::evolution::SkillStore> store) : store_(std::move(store)) {}
  Result<std::optional<tools::SkillValue>> Get(const Context& ctx, const std::string& skill_id) override;

 private:
  std::shared_ptr<storage::evolution::SkillStore> store_;
};

// Only a skill record can be checked: any other value fails
// "skill type assertion failed".
class gateAdapter final : public tools::ConstitutionGateValidator {
 public:
  explicit gateAdapter(std::shared_ptr<evolution::ConstitutionGate> gate) : gate_(std::move(gate)) {}
  Result<tools::GateAnswer> Validate(const Context& ctx, const tools::SkillValue& skill) override;

 private:
  std::shared_ptr<evolution::ConstitutionGate> gate_;
};

class usageAdapter final : public tools::SkillUsageIncrementer {
 public:
  explicit usageAdapter(std::shared_ptr<storage::evolution::SkillStore> store) : store_(std::move(store)) {}
  Status IncrementUsage(const Context& ctx, const std::string& skill_id) override;

 private:
  std::shared_ptr<storage::evolution::SkillStore> store_;
};

// The evolved_skill handler over the three adapters; null without a gate or
// a store, so that no answer ever claims a check that did not run.
fc::mcp::ToolHandler NewEvolvedSkillHandler(std::shared_ptr<storage::evolution::SkillStore> store,
                                            std::shared_ptr<evolution::ConstitutionGate> gate);

}  // namespace tovarin::app
