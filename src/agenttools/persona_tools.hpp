// persona_update and persona_delete: the model edits the four persona files
// of the default persona, from which every system prompt's persona layer is
// built.
#pragma once

#include <memory>

#include "fc/mcp/tool_registry.hpp"
#include "foundation/persona/persona.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kPersonaStoreLimit = std::chrono::seconds(10);

struct PersonaToolDeps {
  std::shared_ptr<persona::PersonaRepository> Repo;  // may be absent
};

fc::mcp::ToolHandler makePersonaUpdate(const PersonaToolDeps& deps);
fc::mcp::ToolHandler makePersonaDelete(const PersonaToolDeps& deps);
// Registers persona_update then persona_delete, both in the toolset "skill".
void RegisterPersonaTools(fc::mcp::ToolRegistry& reg, const PersonaToolDeps& deps);

}  // namespace tovarin::agenttools
