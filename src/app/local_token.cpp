/*
 * The returned closure shares ownership of the token service, so it may outlive its maker; a null
 * service fails at each call, not here.
 */
#include "app/local_token.hpp"

namespace tovarin::app {

AccessTokenSource LocalAccessTokenMinter(std::shared_ptr<const auth::JWTService> jwt) {
  return [jwt = std::move(jwt)](const Context&) -> Result<std::string> {
    if (!jwt) return Fail("access token service unavailable");
    return jwt->GenerateAccessToken(std::string(kLocalToolUserID), "default", "user", "",
                                    std::chrono::duration_cast<std::chrono::seconds>(kLocalToolTokenTTL));
  };
}

}  // namespace tovarin::app
