// Local sign-in: the page exchanges the access token of the cloud account
// (signed in at Tovarin Hub) for this backend's own token pair. Only the
// machine's own cloud account, the one recorded in the local account store,
// may sign in: any other account's cloud token is refused, as is every
// login on a machine without a recorded account, so a stray cloud token
// never opens this machine's shell, Python and file tools.
//
//   POST /api/v1/auth/login    {username?, password? (ignored), hub_token}
//   POST /api/v1/auth/refresh  {refresh_token}
//   GET  /api/v1/auth/me       behind the access-token middleware
//   POST /api/v1/auth/logout   no token needed; revokes nothing
#pragma once

#include <memory>
#include <string>

#include "cloud/cloudaccount/hub_client.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"

namespace tovarin::app {

// Largest sign-in body read; the routes stand ahead of any token check.
inline constexpr int64_t kAuthBodyLimit = 1 << 20;

// hub: the cloud client whose owner store records the machine's account;
// absent, every login with a cloud token answers "Hub 客户端不可用，无法登录".
net::Handler LoginHandler(std::shared_ptr<const cloud::cloudaccount::HubClient> hub, std::shared_ptr<const auth::JWTService> jwt,
                          logging::Logger log);
// Renews a pair from a valid refresh token whose account is still the
// machine's account (read from the hub client's owner store; the cloud is
// not asked). The presented token stays valid until it expires.
net::Handler RefreshHandler(std::shared_ptr<const cloud::cloudaccount::HubClient> hub, std::shared_ptr<const auth::JWTService> jwt,
                            logging::Logger log);
// Who the current token belongs to; role is always "admin".
void MeHandler(net::Request& c);
// {logged_out: true}, always.
void LogoutHandler(net::Request& c);

}  // namespace tovarin::app
