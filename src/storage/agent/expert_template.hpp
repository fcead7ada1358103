// Expert agents that workers, tools and workflow nodes can be handed to, and
// their store. Built-in experts are shared by every account; a user's own
// experts belong to the account that created them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::agent {

// The state of an expert: "IDLE" and "ACTIVE" are usable, "PAUSED" and
// "STOPPED" are not.
using ExpertAgentState = std::string;
inline constexpr std::string_view kExpertIdle = "IDLE";
inline constexpr std::string_view kExpertStopped = "STOPPED";
inline constexpr std::string_view kExpertActive = "ACTIVE";
inline constexpr std::string_view kExpertPaused = "PAUSED";

struct ExpertAgentTemplate {
  static constexpr std::string_view kRecordName = "ExpertAgentTemplate";
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::vector<std::string> capabilities;
  std::string kb_id;
  std::string session_id;
  ExpertAgentState state;
  bool is_system = false;
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("DisplayName", "display_name", r.display_name);
    v("Description", "description", r.description);
    v("SystemPrompt", "system_prompt", r.system_prompt);
    v("Tools", "tools", r.tools);
    v("Capabilities", "capabilities", r.capabilities);
    v("KBID", "kb_id", r.kb_id);
    v("SessionID", "session_id", r.session_id);
    v("State", "state", r.state);
    v("IsSystem", "is_system", r.is_system);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

class ExpertAgentTemplateStore {
 public:
  virtual ~ExpertAgentTemplateStore() = default;
  virtual Status Create(const Context& ctx, ExpertAgentTemplate* tmpl) = 0;
  virtual Status Delete(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<ExpertAgentTemplate>> FindByCapability(const Context& ctx,
                                                                    const std::string& capability) = 0;
  virtual Result<std::optional<ExpertAgentTemplate>> GetByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<ExpertAgentTemplate>> GetByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<ExpertAgentTemplate>> List(const Context& ctx) = 0;
  virtual Status Update(const Context& ctx, ExpertAgentTemplate* tmpl) = 0;
};

}  // namespace tovarin::storage::agent
