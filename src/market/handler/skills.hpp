// The skill endpoints under "/api/v1/skills": list, read, create, change,
// delete, import (JSON or upload, with script files) and export, over the
// skill store and the skill exchange formats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "evolution/formats.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::market::handler {

// Largest skill file an import takes.
inline constexpr int64_t kSkillFileMaxBytes = 1048576;
// The import route's own body limit: the file plus room for the framing, so
// that an oversized file is answered by the handler's message.
inline constexpr int64_t kSkillImportBodyLimit = kSkillFileMaxBytes + 64 * 1024;
inline constexpr std::string_view kSkillScriptsDir = "./data/skills";

// A skill as the endpoints answer it.
struct Skill {
  static constexpr std::string_view kRecordName = "Skill";
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string status;
  std::vector<std::string> tags;
  bool enabled = false;
  std::map<std::string, Json> config;
  std::string raw_content;
  std::string created_at;
  std::string updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Category", "category", r.category);
    v("Status", "status", r.status);
    v("Tags", "tags,omitempty", r.tags);
    v("Enabled", "enabled", r.enabled);
    v("Config", "config,omitempty", r.config);
    v("RawContent", "raw_content,omitempty", r.raw_content);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// "" for the zero time; otherwise UTC, whole seconds, "Z".
std::string formatTimeRFC3339(const Time& t);
Skill skillFromDomain(const storage::evolution::Skill& s);

class SkillHandler {
 public:
  SkillHandler(std::shared_ptr<storage::evolution::SkillStore> repo, evolution::SkillFormatAdapter adapter,
               std::string scripts_dir)
      : repo_(std::move(repo)), adapter_(adapter), scriptsDir_(std::move(scripts_dir)) {}

  void ListSkills(net::Request& c);
  void CreateSkill(net::Request& c);
  void GetSkill(net::Request& c);
  void UpdateSkill(net::Request& c);
  void DeleteSkill(net::Request& c);
  void ImportSkill(net::Request& c);
  void ExportSkill(net::Request& c);

 private:
  void importSkillMultipart(net::Request& c);
  // Saves the imported skill under the request's tenant; false when it answered a failure.
  std::optional<storage::evolution::Skill> saveImported(net::Request& c, storage::evolution::Skill skill);

  std::shared_ptr<storage::evolution::SkillStore> repo_;
  evolution::SkillFormatAdapter adapter_;
  std::string scriptsDir_;
};

std::shared_ptr<SkillHandler> NewSkillLiteHandler(std::shared_ptr<storage::evolution::SkillStore> repo,
                                                  std::string scripts_dir = std::string(kSkillScriptsDir));

// Mounts the seven routes on "/api/v1/skills" of engine: every route first
// gives a request without a tenant the tenant "default"; the list answers
// without a token, the others sit behind auth.
void MountSkillRoutes(net::Engine& engine, const net::Handler& auth, std::shared_ptr<SkillHandler> h);

}  // namespace tovarin::market::handler
