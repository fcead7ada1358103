/*
 * Answers the profile read, the profile switch and the tool catalogue over HTTP. A switch takes
 * the name from the body, picks that level's default profile, hands it to the store and then to
 * the registry. The answer is built last because its tool count is read from the registry, while
 * the profile name and lists come from the profile itself. Store and registry may each be null:
 * the code then skips that step or answers with defaults.
 */
#include "market/handler/profile.hpp"

#include "common/record.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::market::handler {

namespace {

// The "required" rule turns away {} and {"profile":""} alike, so an empty name does not reach
// ParseProfileLevel, which would read it as full.
struct switchRequest {
  static constexpr std::string_view kRecordName = "switchProfileRequest";
  std::string profile;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Profile", "profile", r.profile, "required");
  }
};

void failure(net::Request& c, int status, std::string message) {
  Json out = Json::object();
  out["code"] = -1;
  out["message"] = std::move(message);
  c.JSON(status, out);
}

class registrySource final : public ToolsCatalogSource {
 public:
  explicit registrySource(std::shared_ptr<fc::mcp::ToolRegistry> r) : r_(std::move(r)) {}
  std::vector<fc::mcp::ToolDef> ListTools() const override { return r_ ? r_->ListTools() : std::vector<fc::mcp::ToolDef>{}; }

 private:
  std::shared_ptr<fc::mcp::ToolRegistry> r_;
};

}  // namespace

Json ProfileHandler::view(const fc::mcp::Profile& p) const {
  Json data = Json::object();
  data["profile"] = fc::mcp::String(p.level);
  data["toolset_allowlist"] = StringList(p.toolset_allowlist);
  data["toolset_blocklist"] = StringList(p.toolset_blocklist);
  // Counted from the registry, not from p; with a null registry it is 0.
  data["active_tool_count"] = registry_ ? static_cast<int64_t>(registry_->ListTools().size()) : int64_t{0};
  Json out = Json::object();
  out["code"] = 0;
  out["data"] = std::move(data);
  return out;
}

void ProfileHandler::GetProfile(net::Request& c) {
  const fc::mcp::Profile current = store_ ? store_->Current() : fc::mcp::DefaultProfiles()[fc::mcp::ProfileLevel::kProfileFull];
  c.JSON(200, view(current));
}

void ProfileHandler::SwitchProfile(net::Request& c) {
  switchRequest req;
  auto body = response::detail::ReadJSONBody(c);
  Status st = body ? response::detail::BindParsed(*body, req) : Status(Fail(body.error()));
  // The binder's own words, untranslated.
  if (!st) return failure(c, 400, st.error().message());
  // An unknown name is no error: "Minimal" with a capital gives the full profile and a 200.
  const fc::mcp::ProfileLevel level = fc::mcp::ParseProfileLevel(req.profile);
  fc::mcp::Profile profile = fc::mcp::DefaultProfiles()[level];
  // Saving comes before applying, so a failed save answers 500 with the registry's filter
  // unchanged.
  if (store_) {
    if (auto saved = store_->Set(profile); !saved) return failure(c, 500, "save failed: " + saved.error().message());
  }
  if (registry_) registry_->SetProfile(profile);
  c.JSON(200, view(profile));
}

std::shared_ptr<ToolsCatalogSource> RegistryCatalogSource(std::shared_ptr<fc::mcp::ToolRegistry> registry) {
  return std::make_shared<registrySource>(std::move(registry));
}

std::shared_ptr<ProfileHandler> NewProfileHandler(std::shared_ptr<fc::mcp::ToolRegistry> registry,
                                                  std::shared_ptr<fc::mcp::ProfileStore> store) {
  return std::make_shared<ProfileHandler>(std::move(registry), std::move(store));
}

std::shared_ptr<ToolsCatalogHandler> NewToolsCatalogHandler(std::shared_ptr<fc::mcp::ToolRegistry> registry) {
  // A null registry has to become a null source: wrapped in registrySource it would list nothing
  // and answer total 0, whereas Catalog leaves total out when there is no source.
  return std::make_shared<ToolsCatalogHandler>(registry ? RegistryCatalogSource(std::move(registry)) : nullptr);
}

void ToolsCatalogHandler::Catalog(net::Request& c) {
  Json out = Json::object();
  if (!Source) {
    out["tools"] = Json::array();
    return c.JSON(200, out);
  }
  // One listing feeds both tools and total, so the two agree.
  const auto tools = Source->ListTools();
  Json list = Json::array();
  for (const auto& t : tools) list.push_back(ToJson(t));
  out["tools"] = std::move(list);
  out["total"] = static_cast<int64_t>(tools.size());
  c.JSON(200, out);
}

}  // namespace tovarin::market::handler
