// The marketplace catalogue client: pages and single entries of the skill
// and MCP-server catalogues, read from the catalogue's own API or through
// the Hub's two relay paths. Whether the account token travels, and to
// which base, is decided anew for every request:
//
//   token (provider first, else the stored bearer token)  -> base URL, "Authorization: Bearer <token>"
//   no token, public base set                              -> public base, no credential (or X-API-Key)
//   no token, no public base                               -> base URL, no credential (or X-API-Key)
//
// A status other than 200 is an HTTPError (AsError<HTTPError>), returned
// without a wrapping prefix so callers can read its status. Requests run
// under the client's stop context (the process's, unless set), which the
// ordered stop cancels, and the client's whole-exchange time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "net/client.hpp"

namespace tovarin::market::modelscope {

// The time-out the application gives the client.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);

// The catalogue's API address: TOVARIN_MODELSCOPE_API_URL when set and not
// empty, else the build setting TOVARIN_DEFAULT_MODELSCOPE_API_URL; every
// trailing "/" removed.
std::string DefaultAPIBaseURL();

// Yields the current account token, or "" when there is none. Called
// outside the client's lock, possibly from several tasks at once.
using JWTProvider = std::function<std::string()>;

// A JSON value kept as the text it arrived as ("" when absent or null).
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
};
Json ToJsonValue(const RawJSON& raw);
Status FromJsonValue(const Json& j, RawJSON& raw);

struct ListSkillsParams {
  std::string Search;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

struct ListMCPServersParams {
  std::string Filter;
  std::string Search;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

// One skill of a list page.
struct SkillSummary {
  static constexpr std::string_view kRecordName = "SkillSummary";
  std::string id;
  std::string display_name;
  std::string description;
  RawJSON install_command;  // a JSON text or a list of texts, see installCommandToString
  std::string category;     // the catalogue's own word
  std::string developer;
  int64_t downloads = 0;
  std::vector<std::string> tags;
  std::string logo_url;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    Common(r, v, true);
  }
  // The fields in their order; the summary's tags only when asked for.
  template <class R, class V>
  static void Common(R& r, V& v, bool with_tags) {
    v("ID", "id", r.id);
    v("Name", "display_name", r.display_name);
    v("Description", "description", r.description);
    v("InstallCommand", "install_command", r.install_command);
    v("Category", "category", r.category);
    v("Author", "developer", r.developer);
    v("DownloadCount", "downloads", r.downloads);
    if (with_tags) v("Tags", "tags", r.tags);
    v("LogoURL", "logo_url", r.logo_url);
  }
};

// One skill in full. The detail's own tags take the key "tags", so the
// summary part's tags stay empty and the detail's JSON has one "tags" key.
struct SkillDetail : SkillSummary {
  static constexpr std::string_view kRecordName = "SkillDetail";
  std::vector<std::string> detail_tags;
  std::string readme;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    SkillSummary::Common(r, v, false);
    v("Tags", "tags", r.detail_tags);
    v("Readme", "readme", r.readme);
  }
};

// One MCP server of a list page.
struct MCPSummary {
  static constexpr std::string_view kRecordName = "MCPSummary";
  std::string id;
  std::string name;
  std::string chinese_name;
  std::string description;
  std::vector<std::string> categories;
  bool is_hosted = false;
  bool is_verified = false;
  int64_t view_count = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("ChineseName", "chinese_name", r.chinese_name);
    v("Description", "description", r.description);
    v("Categories", "categories", r.categories);
    v("IsHosted", "is_hosted", r.is_hosted);
    v("IsVerified", "is_verified", r.is_verified);
    v("ViewCount", "view_count", r.view_count);
  }
};

// One MCP server in full.
struct MCPDetail : MCPSummary {
  static constexpr std::string_view kRecordName = "MCPDetail";
  RawJSON server_config;  // an object, or a list of objects
  // nullopt when the catalogue sent none.
  std::optional<std::map<std::string, Json>> env_schema;
  std::string source_url;
  int64_t github_stars = 0;
  std::string readme;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    MCPSummary::Fields(r, v);
    v("ServerConfigRaw", "server_config", r.server_config);
    v("EnvSchema", "env_schema", r.env_schema);
    v("SourceURL", "source_url", r.source_url);
    v("GithubStars", "github_stars", r.github_stars);
    v("Readme", "readme", r.readme);
  }

  // The first usable configuration object: the object itself, or the first
  // element of a non-empty list of objects; nullopt otherwise.
  std::optional<Json> GetServerConfig() const;
};

// The install command as one text: a JSON text gives its value, a list of
// texts its elements joined with "; ", anything else the input with every
// leading and trailing double quote removed; "" for "".
std::string installCommandToString(std::string_view raw);

// The error for an answer whose status is not 200 (its payload).
struct HTTPError {
  std::string Op;  // "ListSkills", "GetSkill", "ListMCPServers", "GetMCPServer"
  int StatusCode = 0;
  std::string Body;
  // "modelscope <Op> HTTP <status>: <body>".
  std::string Error() const;
};
tovarin::Error NewHTTPError(std::string op, int status, std::string body);

template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

class Client {
 public:
  explicit Client(Duration timeout);

  // Start-up only, before the client is shared: no lock.
  void SetBaseURL(std::string_view url);
  std::string GetBaseURL() const { return baseURL_; }
  // The context every request runs under; the process's stop context when
  // never set. Start-up only.
  void SetStopContext(Context ctx);

  void SetPublicBaseURL(std::string_view url);
  std::string GetPublicBaseURL() const;
  void SetBearerToken(std::string token);
  void SetJWTProvider(JWTProvider provider);
  void SetHubAPIKey(std::string key);

  Result<Page<SkillSummary>> ListSkills(const ListSkillsParams& params) const;
  Result<SkillDetail> GetSkill(std::string_view id) const;
  Result<Page<MCPSummary>> ListMCPServers(const ListMCPServersParams& params) const;
  Result<MCPDetail> GetMCPServer(std::string_view id) const;

  // The token of the next request: the provider's when it yields one, else
  // the stored bearer token.
  std::string currentToken() const;
  // The base of the next request.
  std::string currentBase() const;

 private:
  std::string hubKey() const;
  void setAuthHeader(net::Header& header) const;
  Result<net::ClientResponse> doGet(const std::string& url) const;
  Result<net::ClientResponse> doPut(const std::string& url, std::string body) const;
  Result<net::ClientResponse> send(net::ClientRequest req) const;

  mutable std::shared_mutex mu_;
  std::string baseURL_;
  std::string publicBaseURL_;
  std::string hubAPIKey_;
  std::string bearerToken_;
  JWTProvider jwtProvider_;
  std::optional<Context> stopCtx_;
  std::unique_ptr<net::Client> http_;
};

std::shared_ptr<Client> NewClient(Duration timeout);

// "a/b c" -> "a/b%20c": every "/"-separated segment escaped as a path segment.
std::string escapeIDPath(std::string_view id);

}  // namespace tovarin::market::modelscope
