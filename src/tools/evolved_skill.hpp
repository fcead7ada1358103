// evolved_skill: looks one skill up by id or name, has the constitution gate
// check it, counts one use and hands its pattern to the model. Nothing runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::tools {

inline constexpr Duration kEvolvedSkillLimit = std::chrono::seconds(120);

// A skill as a store hands it over: the record, or a JSON object of its
// fields. nullopt stands for no skill.
using SkillValue = std::variant<storage::evolution::Skill, Json>;

class SkillStoreQuerier {
 public:
  virtual ~SkillStoreQuerier() = default;
  virtual Result<std::optional<SkillValue>> Get(const Context& ctx, const std::string& skill_id) = 0;
};

// Asked of a querier (by dynamic_cast) for a lookup by name.
class lister {
 public:
  virtual ~lister() = default;
  virtual Result<std::vector<SkillValue>> ListSkills(const Context& ctx, const std::string& tenant_id,
                                                     const std::string& category, const std::string& status,
                                                     int64_t limit, int64_t offset) = 0;
};

struct GateAnswer {
  bool accepted = false;
  std::string reason;
};

class ConstitutionGateValidator {
 public:
  virtual ~ConstitutionGateValidator() = default;
  virtual Result<GateAnswer> Validate(const Context& ctx, const SkillValue& skill) = 0;
};

class SkillUsageIncrementer {
 public:
  virtual ~SkillUsageIncrementer() = default;
  virtual Status IncrementUsage(const Context& ctx, const std::string& skill_id) = 0;
};

struct EvolvedSkillDeps {
  std::shared_ptr<SkillStoreQuerier> SkillStore;
  std::shared_ptr<ConstitutionGateValidator> Gate;
  std::shared_ptr<SkillUsageIncrementer> UsageIncrementer;
};

struct skillInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string PatternType;
  std::string Pattern;
  int64_t UsageCount = 0;
};

skillInfo extractSkillInfo(const SkillValue& skill);
// The first listed skill whose name equals name exactly; nullopt when none.
// Fails when the querier cannot list.
Result<std::optional<SkillValue>> findSkillByName(SkillStoreQuerier& querier, const Context& ctx,
                                                  const std::string& name);
fc::mcp::ToolHandler makeEvolvedSkill(const EvolvedSkillDeps& deps);

}  // namespace tovarin::tools
