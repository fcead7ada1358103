// Persona files of an agent (the assistant's character, rules, identity and
// what it knows of the user) and the persona layer of the system prompt
// built from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::persona {

struct PersonaFile {
  std::string id;
  std::string agent_id;
  std::string path;  // "SOUL.md", "RULES.md", "IDENTITY.md", "USER.md"
  std::string content;
  std::string account_id;  // "" for a file without an owner (seen by every account)
  Time updated_at;

  // No key names of its own: the JSON keys are the field names.
  static constexpr std::string_view kRecordName = "PersonaFile";
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "", r.id);
    v("AgentID", "", r.agent_id);
    v("Path", "", r.path);
    v("Content", "", r.content);
    v("AccountID", "", r.account_id);
    v("UpdatedAt", "", r.updated_at);
  }
};

// The persona-file store. Reads choose the calling account's files from the
// call context.
class PersonaRepository {
 public:
  virtual ~PersonaRepository() = default;
  virtual Status Delete(const Context& ctx, const std::string& agent_id, const std::string& path) = 0;
  // nullopt and no error when the file does not exist.
  virtual Result<std::optional<PersonaFile>> Get(const Context& ctx, const std::string& agent_id,
                                                 const std::string& path) = 0;
  virtual Result<std::vector<PersonaFile>> List(const Context& ctx, const std::string& agent_id) = 0;
  // Creates or replaces the file of (account, agent, path). An empty
  // account_id is filled from the call context, in the caller's record.
  virtual Status Save(const Context& ctx, PersonaFile* file) = 0;
};

// The most bytes of persona prompt a chat turn gets.
inline constexpr size_t kMaxPersonaPromptBytes = 2000;

class PersonaService {
 public:
  explicit PersonaService(std::shared_ptr<PersonaRepository> repo) : repo_(std::move(repo)) {}

  // The persona layers that exist with content ("[Persona] …", "[Rules] …",
  // "[Identity] …", "[User] …", a blank line between them), then
  // "\n---\n" and the fallback when it is not empty; at most 2000 bytes, cut
  // back to a character boundary. With no layer, the fallback unchanged.
  // Never fails: a layer whose read fails is left out.
  std::string BuildSystemPrompt(const Context& ctx, const std::string& agent_id,
                                const std::string& fallback_prompt) const;

 private:
  std::shared_ptr<PersonaRepository> repo_;
};

std::shared_ptr<PersonaService> NewPersonaService(std::shared_ptr<PersonaRepository> repo);

}  // namespace tovarin::persona
