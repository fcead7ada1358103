/*
 * Talks to the Hub over HTTP with JSON bodies. Most public methods build a path and perhaps a body
 * and pass them through call, doJSONWithHeaders and doRawWithHeaders, which adds the headers,
 * sends the request and decodes a 2xx reply into a typed record. ResolveAccount sends its own
 * request, as it needs other headers. Failures come back as errors whose text holds "HTTP
 * <status>", and the two predicates at the end read the status from that text. The client version
 * and the owner store can be replaced while requests run, so a mutex guards both.
 */
#include "cloud/cloudaccount/hub_client.hpp"

#include <boost/url/parse.hpp>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "foundation/logging/plain.hpp"
#include "net/http.hpp"

namespace tovarin::cloud::cloudaccount {

using logging::F;

namespace {

net::ClientOptions HubClientOptions() {
  net::ClientOptions opts;
  opts.timeout = kHubTimeout;
  // Proxies as the environment names them; loopback is never proxied.
  opts.proxy_from_environment = true;
  return opts;
}

// "&key=value" when value is not empty; values are escaped, so a value
// holding "&" or "=" cannot add parameters of its own.
void AppendParam(std::string& path, std::string_view key, const std::string& value) {
  // Begins with '&', so the path must already hold a '?' and a first parameter. A value "a&b" is
  // written as "a%26b".
  if (value.empty()) return;
  path += '&';
  path += key;
  path += '=';
  path += net::QueryEscape(value);
}

// Decodes a 2xx body into a record.
template <class Resp>
std::function<Status(const Json&)> DecodeInto(Resp& out) {
  // Holds a reference to out, so the returned function must not outlive that record. call keeps to
  // this by running it before it returns.
  return [&out](const Json& body) { return FromJson(body, out); };
}

}  // namespace

std::string_view DefaultHubBaseURL() { return TOVARIN_DEFAULT_HUB_URL; }

// A variable that is unset, empty or only blanks selects the built-in address. Trailing slashes
// are removed from either one, because the request paths begin with '/' and would otherwise follow
// a second slash.
HubBaseURLSetting ResolveHubBaseURL() {
  HubBaseURLSetting out;
  // Blanks around the value are a slip of the configuration, never part of
  // an address.
  out.url = TrimSpace(Getenv("TOVARIN_HUB_URL"));
  // Has to be settled before the default is filled in, since afterwards url no longer tells where
  // it came from.
  out.from_env = !out.url.empty();
  if (!out.from_env) out.url = std::string(DefaultHubBaseURL());
  while (out.url.ends_with('/')) out.url.pop_back();
  return out;
}

std::string HubBaseURL() { return ResolveHubBaseURL().url; }

// Takes the address as given, without the trimming that ResolveHubBaseURL does, so a caller with
// an address of its own must leave off the trailing slash.
HubClient::HubClient(std::string base_url, std::string api_key, std::optional<logging::Logger> logger)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      http_(std::make_shared<net::Client>(HubClientOptions())),
      logger_(std::move(logger)),
      client_version_(TOVARIN_VERSION) {}

// A version that is blank after trimming makes requests go out without X-Client-Version.
void HubClient::SetClientVersion(std::string_view version) {
  std::lock_guard lock(mu_);
  client_version_ = TrimSpace(version);
}

// Returns a copy made under the lock, so a request can use it while another thread sets a new
// version.
std::string HubClient::ClientVersion() const {
  std::lock_guard lock(mu_);
  return client_version_;
}

// A null store turns the ownership check off.
void HubClient::SetOwnerStore(std::shared_ptr<const LocalStore> store) {
  std::lock_guard lock(mu_);
  owner_store_ = std::move(store);
}

// The returned pointer shares ownership, so a check in progress keeps its store even if another
// one is set meanwhile.
std::shared_ptr<const LocalStore> HubClient::OwnerStore() const {
  std::lock_guard lock(mu_);
  return owner_store_;
}

Status HubClient::doJSONWithHeaders(const Context& ctx, std::string_view method, std::string_view path_and_query,
                                    const Json* request, const std::function<Status(const Json&)>& decode,
                                    const std::string& token, const net::Header* extra_headers) const {
  // A null request means no body at all, which is how the GET methods call it.
  if (!request) return doRawWithHeaders(ctx, method, path_and_query, nullptr, decode, token, extra_headers);
  const std::string body = Dump(*request);
  return doRawWithHeaders(ctx, method, path_and_query, &body, decode, token, extra_headers);
}

Status HubClient::doRawWithHeaders(const Context& ctx, std::string_view method, std::string_view path_and_query,
                                   const std::string* body_bytes, const std::function<Status(const Json&)>& decode,
                                   const std::string& token, const net::Header* extra_headers) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path_and_query);
  if (body_bytes) req.body = *body_bytes;
  // Stops a malformed address before anything is sent. parse_uri wants a scheme, so a relative
  // address fails here too.
  if (auto parsed = boost::urls::parse_uri(req.url); !parsed) {
    return Fail(Wrap(Errorf("parse {}: {}", GoQuote(req.url), parsed.error().message()), "构造请求失败"));
  }
  if (!api_key_.empty()) req.header.Set("X-API-Key", api_key_);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  if (std::string version = ClientVersion(); !version.empty()) req.header.Set("X-Client-Version", version);
  // Accepts the token with or without its "Bearer " prefix and sends exactly one. An empty token
  // leaves the header out.
  if (!token.empty()) req.header.Set("Authorization", token.starts_with("Bearer ") ? token : "Bearer " + token);
  // Comes last, so a caller's header has the final say over those set above.
  if (extra_headers) {
    for (const auto& [name, value] : *extra_headers) req.header.Set(name, value);
  }

  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "HTTP 请求失败"));
  if (resp->status >= 200 && resp->status <= 299) {
    // Without a decoder the status alone decides, and the body is not even parsed.
    if (!decode) return Ok();
    auto body = ParseJson(resp->body);
    Status st = body ? decode(*body) : Status(Fail(body.error()));
    if (!st) {
      // Covers both invalid JSON and JSON of the wrong shape. The body goes into the text to show
      // what did arrive, and the first error stays attached as the cause.
      return Fail(Error::WithCauses(fmt::format("解析响应体失败: {} (body={})", st.error().message(), resp->body),
                                    {st.error()}));
    }
    return Ok();
  }
  // Uses the "detail" string of a JSON object when there is one, and the raw body when it is
  // missing, empty or not a string. A 429 with {"detail": "slow down"} becomes "HTTP 429: slow
  // down". The predicates below depend on this form.
  std::string detail;
  if (auto body = ParseJson(resp->body); body && body->is_object()) {
    if (const Json* d = FindField(*body, "detail"); d && d->is_string()) detail = d->get<std::string>();
  }
  return Fail(Errorf("HTTP {}: {}", resp->status, detail.empty() ? resp->body : detail));
}

// Runs one request and puts prefix before any error, as in "get transactions paged: HTTP 429: slow
// down". A record that was only partly filled is dropped on failure. The template is defined in
// this source file, so the methods that use it belong here as well.
template <class Resp>
Result<Resp> HubClient::call(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                             const std::string& token, std::string_view prefix) const {
  Resp out;
  if (auto st = doJSONWithHeaders(ctx, method, path, request, DecodeInto(out), token, nullptr); !st) {
    return Fail(Wrap(st.error(), prefix));
  }
  return out;
}

// Does not go through doRawWithHeaders, which would add the installation key and let a token with
// its own prefix pass unchanged. The caller must hand over the bare token.
Result<std::string> HubClient::ResolveAccount(const Context& ctx, const std::string& hub_token) const {
  net::ClientRequest req;
  req.method = "GET";
  req.url = base_url_ + "/api/v1/account/resolve";
  if (auto parsed = boost::urls::parse_uri(req.url); !parsed) {
    return Fail(Wrap(Errorf("parse {}: {}", GoQuote(req.url), parsed.error().message()), "构造解析请求失败"));
  }
  // Always the bare token after "Bearer ": no test for a prefix it may
  // already carry, and no installation key.
  req.header.Set("Authorization", "Bearer " + hub_token);
  req.header.Set("Accept", "application/json");
  if (std::string version = ClientVersion(); !version.empty()) req.header.Set("X-Client-Version", version);

  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "HTTP 请求失败"));
  // Quotes the whole body instead of looking for "detail", but keeps the "HTTP <status>" form that
  // IsUnauthorizedError searches for.
  if (resp->status < 200 || resp->status > 299) return Fail(Errorf("HTTP {}: {}", resp->status, resp->body));
  AccountResolveResponse out;
  auto body = ParseJson(resp->body);
  if (!body) return Fail(Wrap(body.error(), "解析响应失败"));
  if (auto st = FromJson(*body, out); !st) return Fail(Wrap(st.error(), "解析响应失败"));
  return out.account_id;
}

Result<AccountSignupResponse> HubClient::Signup(const Context& ctx, const AccountSignupRequest& req) const {
  // call receives a pointer to this local, which stays valid because the request is finished
  // before the method returns. Signup, like Login, sends no token.
  const Json body = ToJson(req);
  return call<AccountSignupResponse>(ctx, "POST", "/api/v1/account/signup", &body, "", "signup");
}

Result<AccountLoginResponse> HubClient::Login(const Context& ctx, const AccountLoginRequest& req) const {
  const Json body = ToJson(req);
  return call<AccountLoginResponse>(ctx, "POST", "/api/v1/account/login", &body, "", "login");
}

Result<AccountRefreshResponse> HubClient::RefreshAccountToken(const Context& ctx,
                                                              const std::string& refresh_token) const {
  // The refresh token travels in the body; no Authorization header is sent.
  const Json body = ToJson(AccountRefreshRequest{.refresh_token = refresh_token});
  return call<AccountRefreshResponse>(ctx, "POST", "/api/v1/account/refresh", &body, "", "refresh");
}

Result<ActiveAdvertisementsResponse> HubClient::GetActiveAdvertisements(const Context& ctx,
                                                                        const std::string& platform,
                                                                        const std::string& token) const {
  // platform is written even when it is empty, unlike the optional parameters that go through
  // AppendParam.
  const std::string path = "/api/v1/advertisements/active?platform=" + net::QueryEscape(platform);
  return call<ActiveAdvertisementsResponse>(ctx, "GET", path, nullptr, token, "get active advertisements");
}

// The account id is not sent; the request carries only the token.
Result<HubTransactionListResponse> HubClient::GetTransactions(const Context& ctx, const std::string& /*account_id*/,
                                                              const std::string& start_date,
                                                              const std::string& end_date, int64_t limit,
                                                              const std::string& token) const {
  // Zero or a negative limit selects 200. The limit is then always in the path, which gives
  // AppendParam the '?' it needs.
  if (limit <= 0) limit = 200;
  std::string path = fmt::format("/api/v1/account/transactions?limit={}", limit);
  AppendParam(path, "start_date", start_date);
  AppendParam(path, "end_date", end_date);
  return call<HubTransactionListResponse>(ctx, "GET", path, nullptr, token, "get transactions");
}

Result<HubTransactionListResponse> HubClient::GetTransactionsPaged(
    const Context& ctx, const std::string& /*account_id*/, const std::string& tx_type, const std::string& start_date,
    const std::string& end_date, int64_t limit, int64_t offset, const std::string& token) const {
  // The default is 30 here, not the 200 of GetTransactions, and a negative offset starts at the
  // first item. With limit 100, offset 200 and a start date the query is
  // "limit=100&offset=200&start_date=2025-03-01".
  if (limit <= 0) limit = 30;
  if (offset < 0) offset = 0;
  std::string path = fmt::format("/api/v1/account/transactions?limit={}&offset={}", limit, offset);
  AppendParam(path, "type", tx_type);
  AppendParam(path, "start_date", start_date);
  AppendParam(path, "end_date", end_date);
  return call<HubTransactionListResponse>(ctx, "GET", path, nullptr, token, "get transactions paged");
}

Result<ShareFactoryHubResponse> HubClient::ShareCreate(const Context& ctx, const std::string& share_type,
                                                       const std::map<std::string, Json>& context) const {
  // No token goes with this request, so of the two credentials only the installation key can be
  // present.
  const Json body = ToJson(ShareFactoryHubRequest{.share_type = share_type, .context = context});
  return call<ShareFactoryHubResponse>(ctx, "POST", "/api/v1/share/factory", &body, "", "share create");
}

Result<HubChatUsageResponse> HubClient::GetChatUsage(const Context& ctx, const std::string& account_id,
                                                     const std::string& start_date, const std::string& end_date,
                                                     const std::string& token) const {
  // The account id is part of this query, unlike in the transaction calls, so it is checked first.
  // A mismatch returns before any request is made.
  TOVARIN_TRY(ensureAccountOwnership(account_id));
  std::string path = "/api/v1/account/chat-usage?account_id=" + net::QueryEscape(account_id);
  AppendParam(path, "start_date", start_date);
  AppendParam(path, "end_date", end_date);
  return call<HubChatUsageResponse>(ctx, "GET", path, nullptr, token, "get chat usage");
}

Result<SearchPaidResponse> HubClient::SearchPaid(const Context& ctx, const std::string& token,
                                                 const std::string& account_id, const std::string& query,
                                                 int64_t max_results, const std::string& request_id) const {
  // Keeps the number between 1 and 20: 0 becomes 5, 50 becomes 20, and 7 stays as it is.
  if (max_results <= 0) max_results = 5;
  if (max_results > 20) max_results = 20;
  const Json body = ToJson(SearchPaidRequest{
      .account_id = account_id, .query = query, .max_results = max_results, .request_id = request_id});
  return call<SearchPaidResponse>(ctx, "POST", "/api/v1/search", &body, token, "paid search");
}

Status HubClient::ensureAccountOwnership(const std::string& account_id) const {
  auto store = OwnerStore();
  // Without a store or an account id there is nothing to compare, and the call goes ahead.
  if (!store || account_id.empty()) return Ok();
  const std::string local = CurrentAccountID(store, nullptr);
  // Refuses only when both ids are known and differ: with local "acc-1", a request for "acc-other"
  // fails. An empty local id lets the call through.
  if (!local.empty() && local != account_id) {
    return Fail(Errorf("归属校验失败: 账户 {} 不属于本机账户 {}，已拒绝调用 Hub", account_id, local));
  }
  return Ok();
}

Result<std::shared_ptr<HubClient>> NewHubClientWithLogger(std::optional<logging::Logger> logger) {
  HubBaseURLSetting base = ResolveHubBaseURL();
  // A value that cannot be parsed keeps the client from being built, so the mistake shows here and
  // not at the first request.
  if (auto parsed = boost::urls::parse_uri_reference(base.url); !parsed) {
    return Fail(Wrap(Errorf("parse {}: {}", GoQuote(base.url), parsed.error().message()), "invalid TOVARIN_HUB_URL"));
  }
  // Falling back to the default is reported as an error but does not stop the client from being
  // built. Without a logger the same message goes out as a plain line.
  if (!base.from_env) {
    if (logger) {
      logger->Error("未设置 TOVARIN_HUB_URL，使用内置默认地址", {F("default_url", base.url)});
    } else {
      logging::PlainLinef("ERROR hub_client: {} {}", "未设置 TOVARIN_HUB_URL，使用内置默认地址", base.url);
    }
  }
  std::string key = Getenv("TOVARIN_HUB_API_KEY");
  // The second name counts only when the first is unset or empty. If both are empty, requests
  // carry no X-API-Key.
  if (key.empty()) key = Getenv("HUB_API_KEY");
  // The moves belong at the very end, because the address and the logger are still used for the
  // message above.
  return std::make_shared<HubClient>(std::move(base.url), std::move(key), std::move(logger));
}

// Searches the text, since the status is not kept as a field of its own. Whoever changes the "HTTP
// {}: {}" wording in doRawWithHeaders or ResolveAccount must change both predicates too.
bool IsUnauthorizedError(const Error& err) { return !err.ok() && Contains(err.message(), "HTTP 401"); }

bool IsRateLimitError(const Error& err) {
  // Also accepts the number 42900 anywhere in the text, so a reply that names it counts as a rate
  // limit even under another HTTP status.
  return !err.ok() && (Contains(err.message(), "HTTP 429") || Contains(err.message(), "42900"));
}

}  // namespace tovarin::cloud::cloudaccount
