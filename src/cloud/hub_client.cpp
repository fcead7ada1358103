/*
 * Asks the cloud service which account a token belongs to, and builds the client that does so from
 * environment variables. NewHubClientWithLogger settles the address and key before the client
 * exists; ResolveAccount then turns one GET into an account id, an empty string or an error
 * wrapped with the stage that failed. The mutex covers only the client version and the owner
 * store, which have setters; the other members are set in the constructor.
 */
#include "cloud/hub_client.hpp"

#include <boost/url/parse.hpp>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::cloud {

using logging::F;

namespace {

net::ClientOptions HubClientOptions() {
  net::ClientOptions opts;
  opts.timeout = kHubTimeout;
  // Proxies as the environment names them; loopback is never proxied.
  opts.proxy_from_environment = true;
  return opts;
}

}  // namespace

HubClient::HubClient(std::string base_url, std::string api_key, std::optional<logging::Logger> logger)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      logger_(std::move(logger)),
      http_(std::make_shared<net::Client>(HubClientOptions())),
      client_version_(TOVARIN_VERSION) {}

void HubClient::SetClientVersion(std::string_view version) {
  std::lock_guard lock(mu_);
  client_version_ = TrimSpace(version);
}

std::string HubClient::ClientVersion() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a later SetClientVersion cannot change the string a
  // caller is using.
  return client_version_;
}

void HubClient::SetOwnerStore(std::shared_ptr<const LocalStore> store) {
  std::lock_guard lock(mu_);
  owner_store_ = std::move(store);
}

std::shared_ptr<const LocalStore> HubClient::OwnerStore() const {
  std::lock_guard lock(mu_);
  return owner_store_;
}

Result<std::string> HubClient::ResolveAccount(const Context& ctx, const std::string& hub_token) const {
  net::ClientRequest req;
  req.method = "GET";
  req.url = base_url_ + "/api/v1/account/resolve";
  // parse_uri insists on a scheme, while NewHubClientWithLogger accepts any URI reference: a base
  // of "hub.local" builds a client but fails here, before anything is sent.
  if (auto parsed = boost::urls::parse_uri(req.url); !parsed) {
    return Fail(Wrap(Error::New(parsed.error().message()), "构造解析请求失败"));
  }
  // Always the bare token after "Bearer ": no test for a prefix it may
  // already carry, and no installation key.
  req.header.Set("Authorization", "Bearer " + hub_token);
  req.header.Set("Accept", "application/json");
  // One copy serves both the test and the header, so a concurrent SetClientVersion cannot slip in
  // between.
  if (std::string version = ClientVersion(); !version.empty()) req.header.Set("X-Client-Version", version);

  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "HTTP 请求失败"));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error::New(fmt::format("HTTP {}: {}", resp->status, resp->body)));
  }
  Json body = Json::parse(resp->body, nullptr, false);
  if (body.is_discarded()) {
    return Fail(Wrap(Error::New(resp->body.empty() ? "unexpected end of JSON input" : "invalid character in JSON answer"),
                     "解析响应失败"));
  }
  if (!body.is_object()) {
    if (body.is_null()) return std::string();
    return Fail(Wrap(Error::New("json: cannot unmarshal into AccountResolveResponse"), "解析响应失败"));
  }
  auto it = body.find("account_id");
  // A missing or null id is a success with an empty string, so callers must check for empty as
  // well as for an error.
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Wrap(Error::New("json: cannot unmarshal into AccountResolveResponse.account_id of type string"),
                     "解析响应失败"));
  }
  return it->get<std::string>();
}

Result<std::shared_ptr<HubClient>> NewHubClientWithLogger(std::optional<logging::Logger> logger) {
  std::string base = Getenv("TOVARIN_HUB_URL");
  // Recorded before base is overwritten with the default; afterwards the two cases could not be
  // told apart.
  const bool from_env = !base.empty();
  if (!from_env) base = std::string(kDefaultHubBaseURL);
  while (base.ends_with('/')) base.pop_back();
  if (auto parsed = boost::urls::parse_uri_reference(base); !parsed) {
    return Fail(Wrap(Error::New(parsed.error().message()), "invalid TOVARIN_HUB_URL"));
  }
  if (!from_env) {
    if (logger) {
      logger->Error("未设置 TOVARIN_HUB_URL，使用内置默认地址", {F("default_url", base)});
    } else {
      logging::PlainLinef("ERROR hub_client: {} {}", "未设置 TOVARIN_HUB_URL，使用内置默认地址", base);
    }
  }
  std::string key = Getenv("TOVARIN_HUB_API_KEY");
  if (key.empty()) key = Getenv("HUB_API_KEY");
  return std::make_shared<HubClient>(std::move(base), std::move(key), std::move(logger));
}

}  // namespace tovarin::cloud
