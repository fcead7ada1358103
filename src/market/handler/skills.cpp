/*
 * Serves the skill routes (list, read, create, update, delete, import and export) on top of one
 * skill store. A handler checks its input, calls the store, shapes a returned record with
 * skillFromDomain and wraps it in the success envelope; export sends the bare document instead.
 * Helpers such as pathID, getOr404, readBody and saveImported send the error answer themselves, so
 * a caller that gets their empty or false result must return at once without answering again.
 * Import takes JSON or a multipart form, and a form with scripts also writes files and saves the
 * skill twice.
 */
#include "market/handler/skills.hpp"

#include <filesystem>

#include "common/re.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "net/multipart.hpp"
#include "platform/files.hpp"
#include "storage/db.hpp"

namespace tovarin::market::handler {

namespace {

using response::ErrCodeBadRequest;
using response::ErrCodeForbidden;
using response::ErrCodeInternalError;
using response::ErrCodeNotFound;
using DomainSkill = storage::evolution::Skill;

void fail(net::Request& c, int status, int code, std::string message) {
  response::ErrorResponse(c, status, code, std::move(message));
}
void badRequest(net::Request& c, std::string message) { fail(c, 400, ErrCodeBadRequest, std::move(message)); }
void internal(net::Request& c, std::string message) { fail(c, 500, ErrCodeInternalError, std::move(message)); }

void answer(net::Request& c, int status, const Json& data) {
  c.JSON(status, response::SuccessResponse(data, response::detail::RequestIDOf(c)).ToJson());
}

// The trimmed path id; answers 400 and gives "" when it is blank.
std::string pathID(net::Request& c) {
  std::string id = TrimSpace(c.Param("id"));
  if (id.empty()) badRequest(c, "技能 ID 缺失");
  return id;
}

// Get that answers 404 or 500 itself.
std::optional<DomainSkill> getOr404(net::Request& c, storage::evolution::SkillStore& repo, const std::string& id) {
  auto s = repo.Get(c.Context(), id);
  if (s) return *s;
  if (storage::IsRecordNotFound(s.error())) {
    fail(c, 404, ErrCodeNotFound, "技能不存在");
  } else {
    internal(c, "查询技能失败");
  }
  return std::nullopt;
}

struct createRequest {
  static constexpr std::string_view kRecordName = "createSkillRequest";
  std::string name;
  std::string description;
  std::string category;
  bool enabled = false;
  std::map<std::string, Json> config;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Category", "category", r.category);
    v("Enabled", "enabled", r.enabled);
    v("Config", "config", r.config);
  }
};

struct updateRequest {
  static constexpr std::string_view kRecordName = "updateSkillRequest";
  // Optional so that an absent field differs from false: {"name":"x"} keeps the status,
  // {"enabled":false} sets it to disabled.
  std::optional<bool> enabled;
  std::string name;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Enabled", "enabled", r.enabled);
    v("Name", "name", r.name);
  }
};

struct importRequest {
  static constexpr std::string_view kRecordName = "importSkillRequest";
  std::string data;
  std::string format;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Data", "data", r.data);
    v("Format", "format", r.format);
  }
};

template <class T>
bool readBody(net::Request& c, T& target) {
  auto body = c.ReadBody();
  if (!body || !response::BindBody(*body, target)) {
    badRequest(c, "请求参数无效");
    return false;
  }
  return true;
}

// A skill id that names one folder right below the scripts root.
bool plainFolderName(const std::string& id) {
  // The id becomes a path component: ".." would resolve to a place above the scripts root, and a
  // separator would add levels.
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string::npos;
}

struct uploadForm {
  bool has_file = false;
  std::string file;
  bool file_too_large = false;
  std::string format;
  std::vector<std::pair<std::string, std::string>> scripts;  // uploaded name, content
};

// Reads the form as it arrives: the skill file up to one byte past the
// limit, the format field and the script files.
Result<uploadForm> readUpload(net::Request& c) {
  const std::string type = c.GetHeader("Content-Type");
  std::string boundary;
  // Cuts the boundary out of the header. From multipart/form-data; boundary="abc"; x=1 the 9
  // characters of boundary= are skipped, the text is cut at the next semicolon and the quotes are
  // dropped, leaving abc.
  if (auto at = type.find("boundary="); at != std::string::npos) {
    boundary = type.substr(at + 9);
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
  }
  if (boundary.empty()) return Fail("no multipart boundary");
  net::MultipartReader reader([&c](char* buf, size_t n) { return c.ReadBodySome(buf, n); }, boundary);
  uploadForm form;
  for (;;) {
    TOVARIN_ASSIGN_OR_RETURN(auto part, reader.NextPart());
    if (!part) break;
    // The first file part counts. A second one falls through to the last branch, where it is read
    // and dropped.
    if (part->name == "file" && !form.has_file) {
      form.has_file = true;
      char buf[16384];
      for (;;) {
        // Room for one byte past the limit tells a file of exactly the limit, whose next read
        // gives 0, from a longer one, which uses the room up. With 99 bytes still allowed, room is
        // 100 and the next read asks for at most 100.
        const size_t room = static_cast<size_t>(kSkillFileMaxBytes + 1) - form.file.size();
        if (room == 0) {
          form.file_too_large = true;
          break;
        }
        TOVARIN_ASSIGN_OR_RETURN(size_t n, reader.ReadPart(buf, std::min(sizeof(buf), room)));
        if (n == 0) break;
        form.file.append(buf, n);
      }
      // Stops without reading the remaining parts, so format and scripts may be unset; check
      // file_too_large before using the rest.
      if (form.file_too_large) return form;
    } else if (part->name == "format" && part->filename.empty()) {
      TOVARIN_ASSIGN_OR_RETURN(form.format, reader.ReadPartAll(4096));
    } else if (part->name == "scripts[]" && !part->filename.empty()) {
      TOVARIN_ASSIGN_OR_RETURN(auto data, reader.ReadPartAll(kSkillImportBodyLimit));
      form.scripts.emplace_back(part->filename, std::move(data));
    } else {
      TOVARIN_TRY(reader.ReadPartAll(kSkillImportBodyLimit));
    }
  }
  return form;
}

}  // namespace

std::string formatTimeRFC3339(const Time& t) {
  if (t.IsZero()) return "";
  // The round trip through Unix seconds drops any fraction of a second.
  return FormatRFC3339(Time::FromUnix(t.Unix()));
}

Skill skillFromDomain(const DomainSkill& s) {
  Skill out;
  out.id = s.id;
  out.name = s.name;
  out.description = s.description;
  out.category = s.type;
  out.status = s.status;
  out.tags = s.tags;
  // Derived from status: only active gives true, so draft and disabled look alike here and status
  // tells them apart.
  out.enabled = s.status == storage::evolution::kSkillStatusActive;
  if (s.tool_definition) out.config = *s.tool_definition;
  out.raw_content = s.raw_content;
  out.created_at = formatTimeRFC3339(s.created_at);
  out.updated_at = formatTimeRFC3339(s.updated_at);
  return out;
}

std::shared_ptr<SkillHandler> NewSkillLiteHandler(std::shared_ptr<storage::evolution::SkillStore> repo,
                                                  std::string scripts_dir) {
  return std::make_shared<SkillHandler>(std::move(repo), evolution::SkillFormatAdapter{}, std::move(scripts_dir));
}

void SkillHandler::ListSkills(net::Request& c) {
  // Asks for the active skills of the caller's tenant, so drafts and disabled ones are left out.
  auto skills = repo_->ListSkills(c.Context(), middleware::GetTenantID(c), "",
                                  std::string(storage::evolution::kSkillStatusActive), 100, 0);
  if (!skills) return internal(c, "查询技能列表失败");
  Json list = Json::array();
  for (const auto& s : *skills) list.push_back(ToJson(skillFromDomain(s)));
  // Taken before list is moved into the answer below; it counts the skills in this answer, not
  // those in the store.
  const auto total = static_cast<int64_t>(list.size());
  answer(c, 200, Json{{"skills", std::move(list)}, {"total", total}});
}

void SkillHandler::GetSkill(net::Request& c) {
  const std::string id = pathID(c);
  if (id.empty()) return;
  if (auto s = getOr404(c, *repo_, id)) answer(c, 200, ToJson(skillFromDomain(*s)));
}

void SkillHandler::CreateSkill(net::Request& c) {
  createRequest req;
  if (!readBody(c, req)) return;
  const std::string name = TrimSpace(req.name);
  if (name.empty()) return badRequest(c, "技能名称不能为空");
  const std::string tenant = middleware::GetTenantID(c);
  if (tenant.empty()) return fail(c, 403, ErrCodeForbidden, "租户 ID 缺失");
  DomainSkill s;
  s.name = name;
  s.type = req.category;
  s.description = req.description;
  if (!req.config.empty()) s.tool_definition = req.config;
  // A new skill that is not enabled starts as draft, while UpdateSkill turns enabled=false into
  // disabled.
  s.status = std::string(req.enabled ? storage::evolution::kSkillStatusActive : storage::evolution::kSkillStatusDraft);
  s.tenant_id = tenant;
  auto saved = repo_->Save(c.Context(), s);
  if (!saved) return internal(c, "创建技能失败");
  // No id is set on s here, so the answer is built from the record Save hands back.
  answer(c, 201, ToJson(skillFromDomain(*saved)));
}

// Loads the record, changes status and name at most, and saves it whole, so the other fields keep
// the values that were loaded. A blank name leaves the old one.
void SkillHandler::UpdateSkill(net::Request& c) {
  const std::string id = pathID(c);
  if (id.empty()) return;
  updateRequest req;
  if (!readBody(c, req)) return;
  auto s = getOr404(c, *repo_, id);
  if (!s) return;
  if (req.enabled) {
    s->status =
        std::string(*req.enabled ? storage::evolution::kSkillStatusActive : storage::evolution::kSkillStatusDisabled);
  }
  if (auto name = TrimSpace(req.name); !name.empty()) s->name = name;
  auto saved = repo_->Save(c.Context(), *s);
  if (!saved) return internal(c, "更新技能失败");
  answer(c, 200, ToJson(skillFromDomain(*saved)));
}

void SkillHandler::DeleteSkill(net::Request& c) {
  const std::string id = pathID(c);
  if (id.empty()) return;
  if (auto st = repo_->Delete(c.Context(), id); !st) {
    if (storage::IsRecordNotFound(st.error())) return fail(c, 404, ErrCodeNotFound, "技能不存在");
    return internal(c, "删除技能失败");
  }
  answer(c, 200, Json{{"deleted", true}, {"id", id}});
}

std::optional<DomainSkill> SkillHandler::saveImported(net::Request& c, DomainSkill skill) {
  // The request's tenant overwrites whatever tenant the import produced.
  skill.tenant_id = middleware::GetTenantID(c);
  auto saved = repo_->Save(c.Context(), skill);
  if (!saved) {
    internal(c, "保存技能失败: " + saved.error().message());
    return std::nullopt;
  }
  return *saved;
}

void SkillHandler::ImportSkill(net::Request& c) {
  // Decided before the body is read, since both paths consume it. A prefix test, because the
  // header goes on with the boundary parameter.
  if (HasPrefix(c.GetHeader("Content-Type"), "multipart/form-data")) return importSkillMultipart(c);
  importRequest req;
  if (!readBody(c, req)) return;
  // JSON import must name its format; the multipart path falls back to kFormatAgentSkills.
  if (TrimSpace(req.format).empty()) return badRequest(c, "format 不能为空");
  if (TrimSpace(req.data).empty()) return badRequest(c, "data 不能为空");
  if (middleware::GetTenantID(c).empty()) return fail(c, 403, ErrCodeForbidden, "租户 ID 缺失");
  // The same bound as an uploaded file.
  if (static_cast<int64_t>(req.data.size()) > kSkillFileMaxBytes) return badRequest(c, "SKILL.md 文件超过 1MB 限制");
  auto skill = adapter_.Import(req.data, req.format);
  if (!skill) return badRequest(c, "导入技能失败: " + skill.error().message());
  if (auto saved = saveImported(c, std::move(*skill))) answer(c, 201, ToJson(skillFromDomain(*saved)));
}

// The skill is saved first because its id names the script folder; then the scripts are written,
// and it is saved again with their paths. The size and import checks come before the first save,
// so a refused skill file stores nothing.
void SkillHandler::importSkillMultipart(net::Request& c) {
  if (middleware::GetTenantID(c).empty()) return fail(c, 403, ErrCodeForbidden, "租户 ID 缺失");
  auto form = readUpload(c);
  if (!form) {
    // A form that cannot be read gives no file.
    return badRequest(c, "缺少 file 字段（SKILL.md 文件）");
  }
  if (!form->has_file) return badRequest(c, "缺少 file 字段（SKILL.md 文件）");
  if (form->file_too_large) return badRequest(c, "SKILL.md 文件超过 1MB 限制");
  std::string format = TrimSpace(form->format);
  if (format.empty()) format = std::string(evolution::kFormatAgentSkills);
  auto skill = adapter_.Import(form->file, format);
  if (!skill) return badRequest(c, "导入技能失败: " + skill.error().message());
  auto saved = saveImported(c, std::move(*skill));
  if (!saved) return;
  if (form->scripts.empty()) return answer(c, 201, ToJson(skillFromDomain(*saved)));

  if (!plainFolderName(saved->id)) {
    return internal(c, "创建脚本目录失败: 技能 ID 不能用作目录名: " + GoQuote(saved->id));
  }
  // With the root /data and id s1 this gives /data/s1/scripts.
  const std::filesystem::path dir = std::filesystem::path(scriptsDir_) / saved->id / "scripts";
  if (auto st = platform::MkdirAll(dir.string(), 0755); !st) {
    return internal(c, "创建脚本目录失败: " + st.error().message());
  }
  static const Regex kScriptName(R"(^[a-zA-Z0-9._\-]+$)");
  Json paths = Json::array();
  for (const auto& [uploaded, data] : form->scripts) {
    // Keeps what follows the last slash or backslash: C:\tmp\run.py gives run.py. An uploaded name
    // of dir/ gives an empty one, which the pattern refuses because it needs at least one
    // character.
    const auto cut = uploaded.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? uploaded : uploaded.substr(cut + 1);
    if (!kScriptName.Match(name)) {
      return badRequest(c, "脚本文件名不合法: " + name + "（只允许字母、数字、点、下划线、连字符）");
    }
    if (auto st = platform::WriteFileAtomic((dir / name).string(), data, 0644); !st) {
      return internal(c, "保存脚本文件失败: " + st.error().message());
    }
    // Recorded relative to the scripts root, with forward slashes, as in s1/scripts/run.py.
    paths.push_back(saved->id + "/scripts/" + name);
  }
  // An import may leave tool_definition unset, so it is created before use. Other keys in it stay,
  // and an existing scripts key is replaced.
  if (!saved->tool_definition) saved->tool_definition = std::map<std::string, Json>{};
  (*saved->tool_definition)["scripts"] = std::move(paths);
  auto again = repo_->Save(c.Context(), *saved);
  if (!again) return internal(c, "保存脚本路径失败: " + again.error().message());
  answer(c, 201, ToJson(skillFromDomain(*again)));
}

void SkillHandler::ExportSkill(net::Request& c) {
  const std::string id = pathID(c);
  if (id.empty()) return;
  std::string format = TrimSpace(c.Query("format"));
  if (format.empty()) format = std::string(evolution::kFormatAgentSkills);
  auto s = getOr404(c, *repo_, id);
  if (!s) return;
  auto doc = adapter_.Export(&*s, format);
  if (!doc) return badRequest(c, "导出技能失败: " + doc.error().message());
  // A format other than kFormatTovarin that Export accepted is sent as Markdown.
  c.Data(200, format == evolution::kFormatTovarin ? "application/yaml; charset=utf-8" : "text/markdown; charset=utf-8",
         *doc);
}

void MountSkillRoutes(net::Engine& engine, const net::Handler& auth, std::shared_ptr<SkillHandler> h) {
  auto group = engine.Group("/api/v1/skills", [](net::Request& c) {
    // Fills in a tenant before the handlers look for one, so a request without it works as tenant
    // default instead of meeting the 403 of create and import.
    if (middleware::GetTenantID(c).empty()) c.Set(std::string(middleware::kTenantIDKey), std::string("default"));
    c.Next();
  });
  group.GET("", [h](net::Request& c) { h->ListSkills(c); });
  // Added after the list route and before the others; a null auth adds nothing.
  if (auth) group.Use(auth);
  group.POST("", [h](net::Request& c) { h->CreateSkill(c); });
  group.GET("/:id", [h](net::Request& c) { h->GetSkill(c); });
  group.PUT("/:id", [h](net::Request& c) { h->UpdateSkill(c); });
  group.DELETE("/:id", [h](net::Request& c) { h->DeleteSkill(c); });
  // The body bound is given to the import route alone, ahead of its handler; readUpload uses the
  // same figure as its cap for one script.
  group.POST("/import", net::BodyLimit(kSkillImportBodyLimit), [h](net::Request& c) { h->ImportSkill(c); });
  group.GET("/:id/export", [h](net::Request& c) { h->ExportSkill(c); });
}

}  // namespace tovarin::market::handler
