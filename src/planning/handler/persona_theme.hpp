// The persona files of an agent over /api/v1/persona/:agent_id[/*path], and
// POST /api/v1/theme/apply, which checks a theme and pushes it to the
// caller's open pages. Every answer is the envelope.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "foundation/persona/persona.hpp"
#include "foundation/ws/hub.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::planning::handler {

// The body of a save: {"content": …}; nothing required, no length limit.
struct personaSaveRequest {
  static constexpr std::string_view kRecordName = "personaSaveRequest";
  std::string content;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
  }
};

// Reads and writes the persona files of an agent. The path is only a key
// (nested names stay whole) and is not checked; the store scopes every
// read and write to the caller's account and fills id, account and time.
class PersonaHandler {
 public:
  PersonaHandler(std::shared_ptr<persona::PersonaRepository> repo, logging::Logger logger)
      : repo_(std::move(repo)), log_(std::move(logger)) {}

  // GET /persona/:agent_id: {"files": [...], "total": n}.
  void List(net::Request& c);
  // GET /persona/:agent_id/*path: the file, or 404 "persona 文件不存在".
  void Get(net::Request& c);
  // PUT /persona/:agent_id/*path: {"agent_id", "path", "saved": true}.
  void Save(net::Request& c);
  // DELETE /persona/:agent_id/*path: {"agent_id", "path", "deleted": true},
  // also when there was no such file.
  void Delete(net::Request& c);

 private:
  std::shared_ptr<persona::PersonaRepository> repo_;
  logging::Logger log_;
};

std::shared_ptr<PersonaHandler> NewPersonaHandler(std::shared_ptr<persona::PersonaRepository> repo,
                                                  logging::Logger logger);

// The route step before Get, Save and Delete: one leading "/" removed from
// the catch-all "path" parameter, so "/api/v1/persona/default/SOUL.md"
// reaches them as the path "SOUL.md".
net::Handler stripLeadingSlashOfPath(net::Handler next);

// The four file routes on the authenticated "/api/v1" group.
void MountPersonaRoutes(net::RouterGroup& v1, const std::shared_ptr<PersonaHandler>& h);

// Checks the theme description and announces it as "theme.updated" to the
// caller's connections (the whole tenant's when the caller has no account).
class ThemeHandler {
 public:
  // hub may be absent: the theme is then checked and answered only.
  ThemeHandler(std::shared_ptr<ws::ThemeBroadcaster> hub, logging::Logger logger)
      : hub_(std::move(hub)), log_(std::move(logger)) {}

  // POST /theme/apply: {"applied": true, "name", "tenant"}.
  void Apply(net::Request& c);

 private:
  std::shared_ptr<ws::ThemeBroadcaster> hub_;
  logging::Logger log_;
};

std::shared_ptr<ThemeHandler> NewThemeHandler(std::shared_ptr<ws::ThemeBroadcaster> hub, logging::Logger logger);

}  // namespace tovarin::planning::handler
