/*
 * Chooses the listing route by the store's dynamic type.
 */
#include "evolution/skills.hpp"

#include <algorithm>

namespace tovarin::evolution {

Result<std::vector<Skill>> activeSkills(const Context& ctx, SkillStore& store) {
  auto* curator = dynamic_cast<SkillCuratorStore*>(&store);
  if (!curator) return store.ListSkills(ctx, "", "", std::string(storage::evolution::kSkillStatusActive), 0, 0);
  TOVARIN_ASSIGN_OR_RETURN(auto all, curator->ScanAll(ctx));
  // Sorted here for the newest-first promise; being stable, it keeps the scan's order among skills
  // created at the same time.
  std::stable_sort(all.begin(), all.end(), [](const Skill& a, const Skill& b) { return a.created_at > b.created_at; });
  return all;
}

}  // namespace tovarin::evolution
