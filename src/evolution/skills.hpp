// The skill records and stores this folder works with (declared with the
// stores), and the one way it lists the active skills.
#pragma once

#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::evolution {

using storage::evolution::EvolutionMeta;
using storage::evolution::EvolutionMetaRepository;
using storage::evolution::ExampleSpec;
using storage::evolution::ParamSpec;
using storage::evolution::Skill;
using storage::evolution::SkillCuratorStore;
using storage::evolution::SkillStatus;
using storage::evolution::SkillStore;
using storage::evolution::SkillType;
using storage::evolution::TurnCountStore;
using storage::evolution::UsageUpdater;
using storage::evolution::kSkillStatusActive;
using storage::evolution::kSkillStatusArchived;
using storage::evolution::kSkillStatusDraft;
using storage::evolution::kSkillStatusPendingMerge;
using storage::evolution::kSkillTypeLLMGenerated;

// Every active skill, newest first. A listing page holds at most 20, so a
// store that can scan them all (SkillCuratorStore) is scanned instead.
Result<std::vector<Skill>> activeSkills(const Context& ctx, SkillStore& store);

}  // namespace tovarin::evolution
