/*
 * Forwards page requests to the cloud service and relays the replies. BuildUpstream turns a page
 * request into an upstream one or answers the error itself; after that the hub and uploads proxies
 * pass the reply on piece by piece with StreamReply, while the account proxy reads it whole. That
 * buffering lets the account proxy look into login, sign-up and deactivation replies and update
 * the local account record through WriteIdentity or AfterDeactivate before its handler returns.
 * MountCloudProxies binds the handlers to their routes and gives each route the body limit.
 */
#include "app/cloud_proxies.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/response/response.hpp"
#include "net/client.hpp"

namespace tovarin::app {

using cloud::cloudaccount::LocalAccount;
using cloud::cloudaccount::LocalStore;
using logging::F;

namespace {

// The closing slash is part of the match, so only paths below uploads are rewritten.
constexpr std::string_view kUploadsPrefix = "/api/v1/uploads/";

// The part of a login or sign-up reply the account proxy records.
struct hubAccountAuthResponse {
  static constexpr std::string_view kRecordName = "main.hubAccountAuthResponse";
  std::string account_id;
  std::string username;
  std::string email;
  bool email_verified = false;
  std::string access_token;
  std::string refresh_token;
  // Lists for the JSON reader each field's name, its JSON key and the member it fills. A key that
  // is not listed here is not taken over.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccountID", "account_id", r.account_id);
    v("Username", "username", r.username);
    v("Email", "email", r.email);
    v("EmailVerified", "email_verified", r.email_verified);
    v("AccessToken", "access_token", r.access_token);
    v("RefreshToken", "refresh_token", r.refresh_token);
  }
};

// Headers that describe one exchange's framing, never copied across: each
// side's server and client write their own.
bool IsFramingHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kFraming = {
      "Host",    "Content-Length", "Transfer-Encoding", "Connection",      "Keep-Alive",
      "Trailer", "TE",             "Upgrade",           "Proxy-Connection"};
  for (std::string_view f : kFraming) {
    if (net::HeaderNameEqual(name, f)) return true;
  }
  return false;
}

// Called once per proxy, when its handler is created; the handler captures the client and uses it
// for all its requests.
std::shared_ptr<net::Client> NewProxyClient() {
  net::ClientOptions opts;
  opts.timeout = kHubProxyTimeout;
  opts.proxy_from_environment = true;
  // Compression stays off: what reaches the page is the plain body.
  opts.compression = false;
  // Replies, redirects included, reach the page as the cloud sent them.
  opts.redirects = net::RedirectPolicy::kNone;
  return std::make_shared<net::Client>(std::move(opts));
}

// The HTTP status tells the failures apart; the error code in the body is the same for all of
// them.
void ProxyError(net::Request& c, int status, std::string message) {
  response::ErrorResponse(c, status, response::ErrCodeInternalError, std::move(message));
}

struct ProxyConfig {
  std::string base_url;
  std::string api_key;  // account proxy only
  bool uploads_rewrite = false;
};

// Steps 1 to 7: the upstream request, or nullopt once an error was answered.
std::optional<net::ClientRequest> BuildUpstream(net::Request& c, const ProxyConfig& cfg) {
  // Checked before the body is read, so an unconfigured proxy answers 503 whatever was sent.
  if (cfg.base_url.empty()) {
    ProxyError(c, 503, "hub_not_configured");
    return std::nullopt;
  }
  // A body over the route's limit shows up here as a read error and becomes the 400 answer.
  auto body = c.ReadBody();
  if (!body) {
    ProxyError(c, 400, "hub_proxy_read_body: " + body.error().message());
    return std::nullopt;
  }
  // The path as the page sent it, escapes kept.
  const std::string& uri = c.RequestURI();
  // Without a "?" find returns npos, and substr then keeps the whole string. The rewrite below
  // drops the first seven characters: "/api/v1/uploads/a/b.png" becomes "/uploads/a/b.png".
  std::string path = uri.substr(0, uri.find('?'));
  if (cfg.uploads_rewrite && path.starts_with(kUploadsPrefix)) path.erase(0, std::string_view("/api/v1").size());

  net::ClientRequest req;
  req.method = c.Method();
  req.url = cfg.base_url + path;
  // The query is added back undecoded, so "q=a%20b" leaves exactly as it came. An empty query adds
  // no "?".
  if (!c.RawQuery().empty()) req.url += "?" + c.RawQuery();
  // Catches a malformed base or path before a connection is tried, with the full URL quoted in the
  // message.
  if (auto parsed = boost::urls::parse_uri(req.url); !parsed) {
    ProxyError(c, 502, "hub_proxy_error: parse " + GoQuote(req.url) + ": " + parsed.error().message());
    return std::nullopt;
  }
  req.body = std::move(*body);

  // The first non-empty cloud token wins, and the header carrying it is not forwarded under its
  // own name. It is put in place only after the loop, once the page's own "Authorization" has been
  // dropped.
  std::string hub_auth;
  for (const auto& [name, value] : c.RequestHeader()) {
    if (net::HeaderNameEqual(name, "X-Hub-Authorization")) {
      if (hub_auth.empty()) hub_auth = value;
      continue;
    }
    // "Accept-Encoding" goes too, because the client runs with compression off and the page's wish
    // must not bring back a compressed body.
    if (net::HeaderNameEqual(name, "Authorization") || net::HeaderNameEqual(name, "Accept-Encoding") ||
        IsFramingHeader(name)) {
      continue;
    }
    req.header.Add(name, value);
  }
  if (!hub_auth.empty()) req.header.Set("Authorization", hub_auth);
  // Set replaces, so a key sent by the page gives way to the configured one. This has to follow
  // the copy loop.
  if (!cfg.api_key.empty()) req.header.Set("X-API-Key", cfg.api_key);
  // A multipart type carries the boundary its body is split by, so it must pass unchanged. Other
  // types, and a missing one, go out as JSON: "text/plain" becomes "application/json", even on a
  // GET without a body.
  if (const std::string ct = c.GetHeader("Content-Type"); ct.empty() || !ct.starts_with("multipart/")) {
    req.header.Set("Content-Type", "application/json");
  }
  return req;
}

// Uses Add so that repeated headers survive; two "Set-Cookie" values reach the page as two.
void CopyReplyHeaders(net::Request& c, const net::Header& from) {
  auto& out = c.Writer().Header();
  for (const auto& [name, value] : from) {
    if (!IsFramingHeader(name)) out.Add(name, value);
  }
}

// Step 9 of the hub and uploads proxies: headers, status, then the body as
// it arrives.
void StreamReply(net::Request& c, net::Client& http, const net::ClientRequest& req) {
  auto opened = http.Open(c.Context(), req);
  if (!opened) {
    ProxyError(c, 502, "hub_unreachable: " + opened.error().message());
    return;
  }
  auto& stream = **opened;
  CopyReplyHeaders(c, stream.Header());
  // Headers must be in place before this call. From here on the status is sent, so a later failure
  // can no longer be turned into a 502.
  c.Writer().WriteHeader(stream.Status());
  std::string buf(32 << 10, '\0');
  for (;;) {
    // Three outcomes: an error means the reply broke off, zero means it ended properly, and a
    // positive count is a piece of up to 32768 bytes. Each piece is flushed at once, so event
    // streams arrive without waiting for a full buffer.
    auto n = stream.Read(buf.data(), buf.size());
    if (!n) {
      // A reply cut off upstream must not look complete to the page.
      stream.Close();
      c.AbortConnection();
      return;
    }
    if (*n == 0) break;
    if (!c.Writer().Write(std::string_view(buf.data(), *n)) || !c.Writer().Flush()) {
      stream.Close();  // the page went away
      return;
    }
  }
}

// True only for a request that carries a non-empty access token which the local service accepts.
// Without a JWT service the answer is false, which leaves the stricter rule in force.
bool HasLocalAccessToken(const net::Request& c, const auth::JWTService* jwt) {
  if (!jwt) return false;
  auto token = middleware::RequestAccessToken(c);
  return token && !token->empty() && jwt->ValidateAccessToken(*token).has_value();
}

void WriteIdentity(const net::Request& c, const std::string& body, const AccountProxyDeps& deps) {
  const auto& log = deps.logger;
  if (!deps.store) return;
  auto account = parseHubAccountAuthResponse(body);
  if (!account) {
    log.Warn("登录/注册响应缺少 account_id，跳过 account.json 落盘", {F("path", c.Path())});
    return;
  }
  const bool local_session = HasLocalAccessToken(c, deps.jwt.get());
  std::string recorded;
  // The decision is made inside the store's save call, on the record it passes in. With "acc-1"
  // stored, a reply for "acc-1" is written, and one for "acc-2" only with a local session; with
  // nothing stored either is written. The stored id is kept aside for the warning below.
  auto written = deps.store->SaveAccountIf(&*account, [&](const std::optional<LocalAccount>& stored) {
    recorded = stored ? stored->account_id : std::string();
    return recorded.empty() || recorded == account->account_id || local_session;
  });
  // Two levels: an error means the save failed, while a false value means the condition above
  // declined it.
  if (!written) {
    log.Error("账户登录后写 account.json 失败", {F("path", c.Path()), logging::Err(written.error())});
  } else if (!*written) {
    log.Warn("登录账户不是本机账户且请求未携带本机访问令牌，未改写 account.json",
             {F("path", c.Path()), F("account_id", account->account_id), F("machine_account_id", recorded)});
  } else {
    log.Info("账户登录/注册成功，已落盘 account_id", {F("path", c.Path()), F("account_id", account->account_id)});
  }
}

// Without a store the token is not asked for; control falls through to the cleanup, which logs
// that there is nothing to clean.
void AfterDeactivate(const net::Request& c, const AccountProxyDeps& deps) {
  if (deps.store && !HasLocalAccessToken(c, deps.jwt.get())) {
    deps.logger.Warn("注销请求未携带本机访问令牌，保留 account.json",
                     {F("path", c.Path()), F("machine_account_id", cloud::cloudaccount::CurrentAccountID(
                                                                       deps.store, nullptr))});
    return;
  }
  clearLocalIdentityOnDeactivate(deps.store.get(), deps.logger);
}

}  // namespace

std::optional<LocalAccount> parseHubAccountAuthResponse(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  hubAccountAuthResponse resp;
  // A wrongly typed field, such as a number for account_id, fails the conversion and gives
  // nullopt, just as an empty id does.
  if (!FromJson(*parsed, resp) || resp.account_id.empty()) return std::nullopt;
  // Only the six fields of the reply are filled in; the account's other members keep their
  // defaults.
  LocalAccount out;
  out.account_id = std::move(resp.account_id);
  out.username = std::move(resp.username);
  out.email = std::move(resp.email);
  out.email_verified = resp.email_verified;
  out.access_token = std::move(resp.access_token);
  out.refresh_token = std::move(resp.refresh_token);
  return out;
}

void clearLocalIdentityOnDeactivate(const LocalStore* store, const logging::Logger& log) {
  if (!store) {
    log.Warn("本地存储未初始化，跳过注销清理（R6）");
    return;
  }
  if (auto st = store->DeleteAccount(); !st) {
    log.Warn("R6 注销清理：删除 account.json 失败（已静默）", {logging::Err(st.error())});
  }
  log.Info("R6 注销清理：已清除本地账户身份");
}

net::Handler newHubProxy(std::string base_url) {
  return [cfg = ProxyConfig{.base_url = std::move(base_url)}, http = NewProxyClient()](net::Request& c) {
    if (auto req = BuildUpstream(c, cfg)) StreamReply(c, *http, *req);
  };
}

net::Handler newUploadsProxy(std::string base_url) {
  return [cfg = ProxyConfig{.base_url = std::move(base_url), .uploads_rewrite = true},
          http = NewProxyClient()](net::Request& c) {
    if (auto req = BuildUpstream(c, cfg)) StreamReply(c, *http, *req);
  };
}

net::Handler newAccountAuthProxy(AccountProxyDeps deps) {
  // The address and key are copied out before deps is moved into the handler on the next line; the
  // other order would read moved-from strings.
  ProxyConfig cfg{.base_url = deps.base_url, .api_key = deps.api_key};
  return [cfg = std::move(cfg), deps = std::move(deps), http = NewProxyClient()](net::Request& c) {
    auto req = BuildUpstream(c, cfg);
    if (!req) return;
    auto opened = http->Open(c.Context(), *req);
    if (!opened) {
      ProxyError(c, 502, "hub_unreachable: " + opened.error().message());
      return;
    }
    auto& stream = **opened;
    // Nothing has been written to the page yet, so a reply that breaks off can still be answered
    // with a 502.
    auto body = stream.ReadAll();
    if (!body) {
      ProxyError(c, 502, "hub_proxy_read_resp: " + body.error().message());
      return;
    }
    const int status = stream.Status();
    CopyReplyHeaders(c, stream.Header());
    c.Writer().WriteHeader(status);
    // Buffered: the page gets the reply when the handler returns, after the
    // identity below is settled, so its next sign-in sees the new record.
    (void)c.Writer().Write(*body);

    const std::string& path = c.Path();
    // The path ending picks the action. Login and sign-up count with 200 or 201, deactivation with
    // 200 alone, so a 201 on "/deactivate" leaves the record as it is.
    if ((status == 200 || status == 201) && (path.ends_with("/login") || path.ends_with("/signup"))) {
      WriteIdentity(c, *body, deps);
    } else if (status == 200 && path.ends_with("/deactivate")) {
      AfterDeactivate(c, deps);
    }
  };
}

// Without a hub client no route is mounted at all, which differs from an empty base address: there
// the routes exist and answer 503.
void MountCloudProxies(net::RouterGroup& public_v1, net::RouterGroup& auth_v1, const CloudProxyRoutes& routes) {
  if (!routes.hub) return;
  const std::string base = routes.hub->BaseURL();
  const net::Handler limit = net::BodyLimitAnsweredByHandler(routes.body_limit);
  public_v1.Any("/account/*path", limit,
                newAccountAuthProxy({.base_url = base,
                                     .api_key = routes.hub->APIKey(),
                                     .store = routes.store,
                                     .jwt = routes.jwt,
                                     .logger = routes.logger}));
  const net::Handler hub = newHubProxy(base);
  for (const char* path : {"/promoter/*path", "/invite/*path", "/search", "/search/*path"}) {
    auth_v1.Any(path, limit, hub);
  }
  auth_v1.Any("/uploads/*path", limit, newUploadsProxy(base));
}

}  // namespace tovarin::app
