/*
 * Sends the skill and MCP-server catalogue requests and turns each answer into typed records or an
 * error. A public call picks its base with currentBase, builds a URL or a JSON body and goes
 * through doGet or doPut into send, which adds the credential and the context. readEnvelope then
 * checks transport, status, JSON and the success flag in that order; the list calls pass its
 * result on to readListData, which copes with both shapes of `data`. Tokens, hub key and public
 * base are guarded by mu_ and may change between requests, while the base URL and the stop context
 * are read without it.
 */
#include "market/modelscope/client.hpp"

#include <sstream>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "net/http.hpp"

#ifndef TOVARIN_DEFAULT_MODELSCOPE_API_URL
// A build that defines this macro keeps its own value; at run time the environment variable still
// comes before either.
#define TOVARIN_DEFAULT_MODELSCOPE_API_URL "https://modelscope.cn"
#endif

namespace tovarin::market::modelscope {

namespace {

// The envelope of both list calls, MCP servers included. `data` stays undecoded here because its
// shape, list or object, is only settled in readListData.
struct SkillsListResponse {
  static constexpr std::string_view kRecordName = "skillsListResponse";
  bool success = false;
  Json data;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Success", "success", r.success);
    v("Data", "data", r.data);
  }
};

struct SkillData {
  static constexpr std::string_view kRecordName = "skillData";
  std::vector<SkillSummary> skills;
  int64_t total = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("List", "skills", r.skills);
    v("Total", "total", r.total);
  }
};

// Its keys differ from those of SkillData, which is why readListData is handed member pointers for
// the list and the total.
struct MCPData {
  static constexpr std::string_view kRecordName = "mcpData";
  std::vector<MCPSummary> mcp_server_list;
  int64_t total_count = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("List", "mcp_server_list", r.mcp_server_list);
    v("Total", "total_count", r.total_count);
  }
};

// For single entries `data` decodes in the same pass as the envelope, so a malformed entry is
// reported as a "decode" error, not as "data parse".
template <class T>
struct OneEnvelope {
  static constexpr std::string_view kRecordName = "envelope";
  bool success = false;
  T data;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Success", "success", r.success);
    v("Data", "data", r.data);
  }
};

// The first JSON value of a body, as a streaming decoder reads it: what
// follows that value is not looked at.
Result<Json> decodeFirst(const std::string& body) {
  // Parsing the whole body is tried first; the stream is only the fallback for bodies such as
  // `{"a":1} xyz`, which yield {"a":1}.
  auto whole = ParseJson(body);
  if (whole) return whole;
  try {
    std::istringstream in(body);
    Json j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    // The error of the first, whole-body parse is the one reported.
    return Fail(whole.error());
  }
}

// The answer handling every operation shares: a status other than 200 is
// an HTTPError; the first JSON value of the body decodes into Env.
template <class Env>
Result<std::pair<Env, Json>> readEnvelope(const Result<net::ClientResponse>& resp, std::string_view op) {
  if (!resp) return Fail(Wrap(resp.error(), "modelscope {} request", op));
  // The status is checked before the body is parsed, so a 503 with any body is reported as a 503
  // and not as a decode failure.
  if (resp->status != 200) return Fail(NewHTTPError(std::string(op), resp->status, resp->body));
  auto doc = decodeFirst(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "modelscope {} decode", op));
  Env env;
  if (auto st = FromJson(*doc, env); !st) return Fail(Wrap(st.error(), "modelscope {} decode", op));
  if (!env.success) return Fail(Errorf("modelscope {} success=false", op));
  // The document travels along with Env because a missing `data` key and a null one look the same
  // once decoded.
  return std::make_pair(std::move(env), std::move(*doc));
}

// `data` as a bare list first (its length is the total), else as the
// object form with its own list and total.
template <class T, class Obj>
Result<Page<T>> readListData(const Json& doc, const Json& data, std::string_view op,
                             std::vector<T> Obj::*list, int64_t Obj::*total) {
  // {"success":true} without `data` ends here; an explicit null has the key and goes on to the
  // decoding below.
  if (FindField(doc, "data") == nullptr) {
    return Fail(Errorf("modelscope {} data parse: unexpected end of JSON input", op));
  }
  // A list whose elements do not decode is not reported here: control falls through to the object
  // form, and that decode settles the result.
  if (data.is_array()) {
    std::vector<T> items;
    if (FromJson(data, items)) {
      Page<T> page;
      // The size has to be read before the move on the next line.
      page.total = static_cast<int64_t>(items.size());
      page.items = std::move(items);
      return page;
    }
  }
  Obj obj;
  if (auto st = FromJson(data, obj); !st) return Fail(Wrap(st.error(), "modelscope {} data parse", op));
  Page<T> page;
  page.items = std::move(obj.*list);
  page.total = obj.*total;
  return page;
}

}  // namespace

std::string DefaultAPIBaseURL() {
  // Trimming comes before the empty check, so a value of only spaces counts as unset.
  std::string url = TrimSpace(Getenv("TOVARIN_MODELSCOPE_API_URL"));
  if (url.empty()) url = TOVARIN_DEFAULT_MODELSCOPE_API_URL;
  return TrimTrailingSlashes(url);
}

Json ToJsonValue(const RawJSON& raw) {
  if (raw.text.empty()) return Json(nullptr);
  auto j = ParseJson(raw.text);
  // Text that does not parse is passed on as a JSON string instead of being dropped.
  return j ? *j : Json(raw.text);
}

Status FromJsonValue(const Json& j, RawJSON& raw) {
  // What is stored is the parsed value serialised again, not the received bytes.
  raw.text = Dump(j);
  return Ok();
}

std::optional<Json> MCPDetail::GetServerConfig() const {
  if (server_config.empty()) return std::nullopt;
  auto j = ParseJson(server_config.text);
  if (!j) return std::nullopt;
  if (j->is_object()) return *j;
  if (j->is_array() && !j->empty()) {
    // The whole list is checked, not just the element returned: [{"url":"a"},7] gives nullopt,
    // while [{"url":"a"},null] gives {"url":"a"}.
    for (const auto& e : *j) {
      if (!e.is_object() && !e.is_null()) return std::nullopt;
    }
    // A null first element is no configuration.
    if ((*j)[0].is_null()) return std::nullopt;
    return (*j)[0];
  }
  return std::nullopt;
}

std::string installCommandToString(std::string_view raw) {
  if (raw.empty()) return "";
  if (auto j = ParseJson(raw)) {
    if (j->is_string()) return j->get<std::string>();
    if (j->is_array()) {
      std::vector<std::string> parts;
      bool texts = true;
      for (const auto& e : *j) {
        if (e.is_string()) {
          parts.push_back(e.get<std::string>());
        } else if (e.is_null()) {
          // A null counts as an empty text and keeps its place: ["a",null,"b"] becomes "a; ; b".
          parts.emplace_back();
        } else {
          // One element of another kind discards the parts gathered so far; ["a",1] is then
          // returned as it came.
          texts = false;
          break;
        }
      }
      if (texts) return Join(parts, "; ");
    }
  }
  // Numbers, objects, mixed lists and text that is not JSON end up here. The b < e bounds stop
  // both scans on input made only of quotes, which gives "".
  size_t b = 0, e = raw.size();
  while (b < e && raw[b] == '"') ++b;
  while (e > b && raw[e - 1] == '"') --e;
  return std::string(raw.substr(b, e - b));
}

std::string HTTPError::Error() const { return fmt::format("modelscope {} HTTP {}: {}", Op, StatusCode, Body); }

tovarin::Error NewHTTPError(std::string op, int status, std::string body) {
  auto payload = std::make_shared<HTTPError>(HTTPError{std::move(op), status, std::move(body)});
  // The message is built from the payload because op and body have already been moved into it. The
  // payload is what AsError<HTTPError> finds later.
  tovarin::Error err = tovarin::Error::New(payload->Error());
  err.SetPayload(payload);
  return err;
}

// Splitting comes before escaping so the separators never reach PathEscape: "o/s#1" becomes
// "o/s%231", where a bare "#" would start a fragment.
std::string escapeIDPath(std::string_view id) {
  std::vector<std::string> segments = Split(id, "/");
  for (auto& s : segments) s = net::PathEscape(s);
  return Join(segments, "/");
}

// ---- the client ---------------------------------------------------------------------

Client::Client(Duration timeout) : baseURL_(DefaultAPIBaseURL()) {
  net::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  http_ = std::make_unique<net::Client>(std::move(opts));
}

std::shared_ptr<Client> NewClient(Duration timeout) { return std::make_shared<Client>(timeout); }

void Client::SetBaseURL(std::string_view url) { baseURL_ = TrimTrailingSlashes(url); }

void Client::SetStopContext(Context ctx) { stopCtx_ = std::move(ctx); }

// This setter and the ones below take mu_ exclusively, so they may run while requests are being
// made; a request that has already read the old value keeps it.
void Client::SetPublicBaseURL(std::string_view url) {
  std::unique_lock lk(mu_);
  publicBaseURL_ = TrimTrailingSlashes(url);
}

std::string Client::GetPublicBaseURL() const {
  std::shared_lock lk(mu_);
  return publicBaseURL_;
}

void Client::SetBearerToken(std::string token) {
  std::unique_lock lk(mu_);
  bearerToken_ = std::move(token);
}

void Client::SetJWTProvider(JWTProvider provider) {
  std::unique_lock lk(mu_);
  jwtProvider_ = std::move(provider);
}

void Client::SetHubAPIKey(std::string key) {
  std::unique_lock lk(mu_);
  hubAPIKey_ = std::move(key);
}

std::string Client::currentToken() const {
  JWTProvider provider;
  std::string bearer;
  {
    std::shared_lock lk(mu_);
    // Both values are copied under the lock and the provider is called after it is released, so a
    // slow provider blocks no setter and may itself call one without deadlock.
    provider = jwtProvider_;
    bearer = bearerToken_;
  }
  if (provider) {
    if (std::string token = provider(); !token.empty()) return token;
  }
  return bearer;
}

std::string Client::currentBase() const {
  // currentToken locks mu_ itself, so it has to run before the lock below is taken;
  // std::shared_mutex must not be locked again by a thread that holds it.
  if (currentToken().empty()) {
    std::shared_lock lk(mu_);
    if (!publicBaseURL_.empty()) return publicBaseURL_;
  }
  return baseURL_;
}

std::string Client::hubKey() const {
  std::shared_lock lk(mu_);
  return hubAPIKey_;
}

// At most one credential header is set: with the token "stored" and the hub key "hk" only
// "Authorization: Bearer stored" goes out. With neither, the header is left as it was.
void Client::setAuthHeader(net::Header& header) const {
  if (std::string token = currentToken(); !token.empty()) {
    header.Set("Authorization", "Bearer " + token);
  } else if (std::string key = hubKey(); !key.empty()) {
    header.Set("X-API-Key", key);
  }
}

Result<net::ClientResponse> Client::send(net::ClientRequest req) const {
  setAuthHeader(req.header);
  const Context ctx = stopCtx_ ? *stopCtx_ : ProcessTasks().context();
  return http_->Do(ctx, req);
}

Result<net::ClientResponse> Client::doGet(const std::string& url) const {
  net::ClientRequest req;
  req.method = "GET";
  req.url = url;
  return send(std::move(req));
}

Result<net::ClientResponse> Client::doPut(const std::string& url, std::string body) const {
  net::ClientRequest req;
  req.method = "PUT";
  req.url = url;
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  return send(std::move(req));
}

Result<Page<SkillSummary>> Client::ListSkills(const ListSkillsParams& params) const {
  // Zero and negative values select the defaults, so Page -3 asks for page 1; there is no upper
  // limit on the size.
  const int64_t page = params.Page <= 0 ? 1 : params.Page;
  const int64_t size = params.PageSize <= 0 ? 10 : params.PageSize;
  std::string url = fmt::format("{}/openapi/v1/skills?page_number={}&page_size={}", currentBase(), page, size);
  if (!params.Search.empty()) url += "&search=" + net::QueryEscape(params.Search);
  TOVARIN_ASSIGN_OR_RETURN(auto env, readEnvelope<SkillsListResponse>(doGet(url), "ListSkills"));
  return readListData<SkillSummary>(env.second, env.first.data, "ListSkills", &SkillData::skills, &SkillData::total);
}

Result<SkillDetail> Client::GetSkill(std::string_view id) const {
  // An empty id would leave ".../skills/" as the path, so it fails before a request is built.
  if (id.empty()) return Fail("skill id is empty");
  const std::string url = currentBase() + "/openapi/v1/skills/" + escapeIDPath(id);
  TOVARIN_ASSIGN_OR_RETURN(auto env, readEnvelope<OneEnvelope<SkillDetail>>(doGet(url), "GetSkill"));
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(env.first.data);
}

Result<Page<MCPSummary>> Client::ListMCPServers(const ListMCPServersParams& params) const {
  const int64_t page = params.Page <= 0 ? 1 : params.Page;
  const int64_t size = params.PageSize <= 0 ? 10 : params.PageSize;
  Json body = Json::object();
  body["page_number"] = page;
  body["page_size"] = size;
  // Empty filters are left out of the body, so a default call sends
  // {"page_number":1,"page_size":10}.
  if (!params.Filter.empty()) body["filter"] = params.Filter;
  if (!params.Search.empty()) body["search"] = params.Search;
  const std::string url = currentBase() + "/openapi/v1/mcp/servers";
  TOVARIN_ASSIGN_OR_RETURN(auto env, readEnvelope<SkillsListResponse>(doPut(url, Dump(body)), "ListMCPServers"));
  return readListData<MCPSummary>(env.second, env.first.data, "ListMCPServers", &MCPData::mcp_server_list,
                                  &MCPData::total_count);
}

Result<MCPDetail> Client::GetMCPServer(std::string_view id) const {
  if (id.empty()) return Fail("mcp server id is empty");
  // The query is appended after escaping, so it stays the only part of the URL that an id cannot
  // alter.
  const std::string url = currentBase() + "/openapi/v1/mcp/servers/" + escapeIDPath(id) + "?get_operational_url=true";
  TOVARIN_ASSIGN_OR_RETURN(auto env, readEnvelope<OneEnvelope<MCPDetail>>(doGet(url), "GetMCPServer"));
  return std::move(env.first.data);
}

}  // namespace tovarin::market::modelscope
