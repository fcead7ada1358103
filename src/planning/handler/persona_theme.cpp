/*
 * Answers the persona file routes and the theme route, turning results from the store and the
 * validator into envelope responses. For persona files, a route step first trims the path
 * parameter, then the handler reads agent and path, calls the repository and maps a store failure
 * to 500 and a bad body to 400. The theme handler runs in a fixed order of decode, validate,
 * broadcast and answer, so a refused theme is never announced.
 */
#include "planning/handler/persona_theme.hpp"

#include <utility>

#include "common/record.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/theme/theme.hpp"

namespace tovarin::planning::handler {

using logging::F;

namespace {

// An empty agent parameter falls back to "default", so the store is not asked for an agent without
// a name.
std::string AgentOf(const net::Request& c) {
  std::string agent = c.Param("agent_id");
  return agent.empty() ? "default" : agent;
}

// The flag becomes a key: "saved" gives {"agent_id": ..., "path": ..., "saved": true}.
Json FileAnswer(const std::string& agent, const std::string& path, std::string_view flag) {
  Json data = Json::object();
  data["agent_id"] = agent;
  data["path"] = path;
  data[std::string(flag)] = true;
  return data;
}

}  // namespace

std::shared_ptr<PersonaHandler> NewPersonaHandler(std::shared_ptr<persona::PersonaRepository> repo,
                                                  logging::Logger logger) {
  return std::make_shared<PersonaHandler>(std::move(repo), std::move(logger));
}

void PersonaHandler::List(net::Request& c) {
  const std::string agent = AgentOf(c);
  auto files = repo_->List(c.Context(), agent);
  if (!files) {
    log_.Warn("查询 persona 列表失败", {F("agent_id", agent), logging::Err(files.error())});
    response::ErrorResponse(c, 500, 50001, "查询 persona 列表失败: " + files.error().message());
    return;
  }
  // Starting from an array keeps an agent without files at [] in the answer instead of null.
  Json list = Json::array();
  for (const auto& f : *files) list.push_back(ToJson(f));
  Json data = Json::object();
  data["files"] = std::move(list);
  data["total"] = static_cast<int64_t>(files->size());
  response::SuccessResponse(c, std::move(data));
}

void PersonaHandler::Get(net::Request& c) {
  const std::string agent = AgentOf(c);
  const std::string path = c.Param("path");
  auto file = repo_->Get(c.Context(), agent, path);
  // The result has two layers: the outer one is empty when the query failed (500), the inner one
  // when no such file exists (404). The outer must be tested first, since *file is valid only
  // after that.
  if (!file) {
    log_.Warn("查询 persona 文件失败", {F("agent_id", agent), F("path", path), logging::Err(file.error())});
    response::ErrorResponse(c, 500, 50001, "查询 persona 文件失败: " + file.error().message());
    return;
  }
  if (!*file) {
    response::ErrorResponse(c, 404, 40400, "persona 文件不存在");
    return;
  }
  response::SuccessResponse(c, ToJson(**file));
}

void PersonaHandler::Save(net::Request& c) {
  const std::string agent = AgentOf(c);
  const std::string path = c.Param("path");
  personaSaveRequest req;
  auto body = response::detail::ReadJSONBody(c);
  // Folds a body that could not be read and one that does not fit the record into one status, so
  // both give the same 400. FromJson runs only when there is a body to decode.
  Status decoded = body ? FromJson(*body, req) : Status(Fail(body.error()));
  if (!decoded) {
    response::ErrorResponse(c, 400, 40001, "请求参数错误: " + decoded.error().message());
    return;
  }
  // Id, account and time are the store's to fill.
  persona::PersonaFile file;
  file.agent_id = agent;
  file.path = path;
  file.content = std::move(req.content);
  if (auto st = repo_->Save(c.Context(), &file); !st) {
    log_.Warn("保存 persona 文件失败", {F("agent_id", agent), F("path", path), logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50001, "保存 persona 文件失败: " + st.error().message());
    return;
  }
  response::SuccessResponse(c, FileAnswer(agent, path, "saved"));
}

void PersonaHandler::Delete(net::Request& c) {
  const std::string agent = AgentOf(c);
  const std::string path = c.Param("path");
  // Whether the file existed is not asked; only a store failure leads to an error answer.
  if (auto st = repo_->Delete(c.Context(), agent, path); !st) {
    log_.Warn("删除 persona 文件失败", {F("agent_id", agent), F("path", path), logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50001, "删除 persona 文件失败: " + st.error().message());
    return;
  }
  response::SuccessResponse(c, FileAnswer(agent, path, "deleted"));
}

// Rewrites the parameter on the request before calling the next handler, so the store key and the
// path in the answer agree. "/notes/a.md" becomes "notes/a.md"; "//a" loses one slash and becomes
// "/a"; an empty path is left alone.
net::Handler stripLeadingSlashOfPath(net::Handler next) {
  return [next = std::move(next)](net::Request& c) {
    std::string path = c.Param("path");
    if (!path.empty() && path.front() == '/') c.SetParam("path", path.substr(1));
    next(c);
  };
}

// Each route holds its own shared pointer to the handler, which keeps it alive as long as the
// routes. The list route has no path parameter and so needs no trimming.
void MountPersonaRoutes(net::RouterGroup& v1, const std::shared_ptr<PersonaHandler>& h) {
  v1.GET("/persona/:agent_id", [h](net::Request& c) { h->List(c); });
  v1.GET("/persona/:agent_id/*path", stripLeadingSlashOfPath([h](net::Request& c) { h->Get(c); }));
  v1.PUT("/persona/:agent_id/*path", stripLeadingSlashOfPath([h](net::Request& c) { h->Save(c); }));
  v1.DELETE("/persona/:agent_id/*path", stripLeadingSlashOfPath([h](net::Request& c) { h->Delete(c); }));
}

std::shared_ptr<ThemeHandler> NewThemeHandler(std::shared_ptr<ws::ThemeBroadcaster> hub, logging::Logger logger) {
  return std::make_shared<ThemeHandler>(std::move(hub), std::move(logger));
}

void ThemeHandler::Apply(net::Request& c) {
  auto body = response::detail::ReadJSONBody(c);
  if (!body) {
    response::ErrorResponse(c, 400, 40001, "请求体解析失败: " + body.error().message());
    return;
  }
  if (!body->is_object()) {
    // A theme is a free-form object; null decodes as an empty one.
    if (!body->is_null()) {
      // Objects and null are already ruled out, so what is neither array, string nor boolean must
      // be a number. The body [1] is reported as "array".
      const std::string kind = body->is_array() ? "array" : body->is_string() ? "string"
                               : body->is_boolean()                           ? "bool"
                                                                              : "number";
      response::ErrorResponse(
          c, 400, 40001,
          "请求体解析失败: json: cannot unmarshal " + kind + " into Go value of type map[string]interface {}");
      return;
    }
    *body = Json::object();
  }
  auto desc = theme::Validate(*body);
  if (!desc) {
    log_.Warn("主题校验失败", {logging::Err(desc.error())});
    response::ErrorResponse(c, 400, 40001, "主题校验失败: " + desc.error().message());
    return;
  }
  std::string tenant = middleware::GetTenantID(c);
  if (tenant.empty()) tenant = "default";
  if (hub_) {
    // Built from the validated description, not from the request body, so keys the validator does
    // not take over never reach the pages.
    Json data = ToJson(*desc);
    // No keywords travel as null, not as an empty list.
    if (desc->style_keywords.empty()) data["style_keywords"] = nullptr;
    hub_->Broadcast(ws::TenantEvent{.TenantID = tenant,
                                    .AccountID = middleware::GetAccountID(c),
                                    .Type = "theme.updated",
                                    .Data = std::move(data)});
  }
  Json out = Json::object();
  out["applied"] = true;
  out["name"] = desc->name;
  out["tenant"] = tenant;
  response::SuccessResponse(c, std::move(out));
}

}  // namespace tovarin::planning::handler
