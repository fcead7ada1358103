/*
 * Builds the persona prompt by reading four files in the fixed order of kLayers, labelling and
 * joining those with content, then appending the caller's fallback. Nothing is cached: each call
 * asks the repository again, once per layer.
 */
#include "foundation/persona/persona.hpp"

#include <array>

#include "common/text.hpp"

namespace tovarin::persona {

namespace {

struct Layer {
  std::string_view file;
  std::string_view label;
};

constexpr std::array<Layer, 4> kLayers = {{
    {"SOUL.md", "[Persona]"},
    {"RULES.md", "[Rules]"},
    {"IDENTITY.md", "[Identity]"},
    {"USER.md", "[User]"},
}};

}  // namespace

std::shared_ptr<PersonaService> NewPersonaService(std::shared_ptr<PersonaRepository> repo) {
  return std::make_shared<PersonaService>(std::move(repo));
}

std::string PersonaService::BuildSystemPrompt(const Context& ctx, const std::string& agent_id,
                                              const std::string& fallback_prompt) const {
  std::string out;
  bool any = false;
  if (repo_) {
    for (const auto& layer : kLayers) {
      auto file = repo_->Get(ctx, agent_id, std::string(layer.file));
      if (!file || !*file || (*file)->content.empty()) continue;
      // Tests any, not the layer's position, so a skipped SOUL.md leaves no blank lines in front
      // of "[Rules]".
      if (any) out += "\n\n";
      out += layer.label;
      out += ' ';
      out += (*file)->content;
      any = true;
    }
  }
  // Returns before the size cut, so a fallback of 5000 bytes comes back whole.
  if (!any) return fallback_prompt;
  if (!fallback_prompt.empty()) {
    out += "\n---\n";
    out += fallback_prompt;
  }
  // A byte cut must not leave half a character in the prompt.
  return out.size() > kMaxPersonaPromptBytes ? CutBytes(out, kMaxPersonaPromptBytes) : out;
}

}  // namespace tovarin::persona
