// The page reaches the cloud service only through the backend: three
// reverse proxies forward fixed request families under "/api/v1" to the
// same paths of the cloud service and relay the replies.
//
//   account proxy  ANY /api/v1/account/*path  (public: login, sign-up, ...)
//                  adds the installation key and keeps "account.json" in
//                  step with successful logins, sign-ups and deactivations
//   hub proxy      ANY /api/v1/promoter/*path, /invite/*path, /search,
//                  /search/*path (behind the access token); streams replies
//   uploads proxy  ANY /api/v1/uploads/*path: "/api/v1" dropped, then as
//                  the hub proxy
//
// The page's cloud token travels in "X-Hub-Authorization" and goes out as
// "Authorization"; the backend's own "Authorization" never leaves.
//
// Who the machine belongs to is decided by "account.json" (local sign-in
// admits only that account), and the account route is public. So a login
// or sign-up reply is recorded only when no account is recorded, when it is
// the recorded account, or when the request carries a valid local access
// token (the signed-in page switching accounts); a deactivation removes the
// record only with such a token. Otherwise the page still gets the cloud's
// reply and a warning names both accounts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloudaccount/hub_client.hpp"
#include "cloud/cloudaccount/local_store.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::app {

// Each proxy's own whole-call limit.
inline constexpr std::chrono::seconds kHubProxyTimeout{60};
// The largest body the proxy routes read (uploads included); a longer one
// answers 400 "hub_proxy_read_body: http: request body too large".
inline constexpr int64_t kHubProxyBodyLimit = int64_t{256} << 20;

struct AccountProxyDeps {
  std::string base_url;
  std::string api_key;
  // Absent: nothing is recorded or removed.
  std::shared_ptr<const cloud::cloudaccount::LocalStore> store;
  // Verifies the local access token that allows an account switch or a
  // deactivation; absent: only the recorded account (or none) is written.
  std::shared_ptr<const auth::JWTService> jwt;
  logging::Logger logger;
};

net::Handler newAccountAuthProxy(AccountProxyDeps deps);
net::Handler newHubProxy(std::string base_url);
net::Handler newUploadsProxy(std::string base_url);

// The account of a login or sign-up reply; nullopt for an empty body, a
// body of another shape or an empty account_id.
std::optional<cloud::cloudaccount::LocalAccount> parseHubAccountAuthResponse(std::string_view body);
// Removes the recorded identity (logged; failures only logged).
void clearLocalIdentityOnDeactivate(const cloud::cloudaccount::LocalStore* store, const logging::Logger& log);

struct CloudProxyRoutes {
  std::shared_ptr<const cloud::cloudaccount::HubClient> hub;
  std::shared_ptr<const cloud::cloudaccount::LocalStore> store;
  std::shared_ptr<const auth::JWTService> jwt;
  logging::Logger logger;
  int64_t body_limit = kHubProxyBodyLimit;
};
// Mounts the account proxy on public_v1 and the hub and uploads proxies on
// auth_v1 (both groups at "/api/v1"), each route with its own body limit.
void MountCloudProxies(net::RouterGroup& public_v1, net::RouterGroup& auth_v1, const CloudProxyRoutes& routes);

}  // namespace tovarin::app
