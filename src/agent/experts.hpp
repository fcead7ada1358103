// The built-in experts: the eight stored agent personas a "specialist"
// delegation runs, their start-up seeding into the template store, and the
// small lookups the delegation tools use (type to template name, type to
// model, the one-line capability guide).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/agent/expert_template.hpp"

namespace tovarin::agent {

using ExpertType = std::string;
using storage::agent::ExpertAgentTemplate;
using storage::agent::ExpertAgentTemplateStore;

// In seeding, guide and enum order. Read-only; take builtinExpertTypesSnapshot
// for a list to change.
inline const std::vector<ExpertType> BuiltinExpertTypes = {
    "dev", "ops", "doc", "supervisor_readonly", "memory_skill", "integration", "media", "orchestration"};

// The template names the old built-ins had; retired (stopped, never deleted) at seeding.
inline constexpr std::string_view kRetiredCodeExpert = "sys_code_expert";
inline constexpr std::string_view kRetiredTestExpert = "sys_test_expert";

struct builtinExpertDef {
  ExpertType type;
  std::string name;
  std::string display_name;
  std::string description;
  std::string capability;  // only for the guide, never stored
  std::string system_prompt;
  std::vector<std::string> tools;
};

// The eight rows in BuiltinExpertTypes order, assembled once.
const std::vector<builtinExpertDef>& builtinExpertDefs();

// Usable: "IDLE" or "ACTIVE".
bool IsActive(const ExpertAgentTemplate& t);

// Writes the eight built-ins (keeping id, state, session, knowledge base and
// creation time of existing ones, leaving a user's template of the same name
// alone) and stops the two retired ones. The first failed write is returned
// at once. No store: nothing to do.
Status SeedBuiltinExperts(const Context& ctx, ExpertAgentTemplateStore* store);

// "dev=开发专家(代码开发/审查/测试)；ops=…", one line.
std::string BuiltinExpertCapabilityGuide();
std::vector<ExpertType> builtinExpertTypesSnapshot();
// "" for anything but a built-in type.
std::string ExpertTypeToName(std::string_view type);
// The user's model when set; else the direct default unless it is a routing
// tier; else "tovarin-pro" for "dev" and "tovarin-flash" for every other type.
std::string ExpertTypeToModel(std::string_view type, const std::string& user_model);

}  // namespace tovarin::agent
