// Access and refresh tokens: compact HMAC-SHA-2 JSON web tokens signed with
// the process secret. Read-only after construction, usable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::auth::detail {
class HmacKeys;
class TokenCache;
}  // namespace tovarin::auth::detail

namespace tovarin::auth {

inline constexpr const char* kTokenIssuer = "tovarin-v2";
inline constexpr int64_t kAccessTokenTTLSeconds = 24 * 3600;
inline constexpr int64_t kRefreshTokenTTLSeconds = 168 * 3600;

// Registered claims both token kinds carry. exp/iat are whole seconds since
// the epoch; nbf is only ever read (tokens from elsewhere may carry one).
struct RegisteredClaims {
  std::string iss;
  std::string sub;
  int64_t exp = 0;
  int64_t iat = 0;
  std::string jti;
};

struct AccessClaims : RegisteredClaims {
  std::string user_id;
  std::string tenant_id;
  std::string role;
  std::string type;        // "access"
  std::string account_id;  // left out of the token when empty
};

struct RefreshClaims : RegisteredClaims {
  std::string user_id;
  std::string tenant_id;
  std::string role;
  std::string type;  // "refresh"
  std::string account_id;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string token_type = "Bearer";
  int64_t expires_in = kAccessTokenTTLSeconds;

  Json ToJson() const;
};

class JWTService {
 public:
  // The key is the secret's bytes as they are (a hex secret is not decoded).
  // The clock decides issue times and expiry checks.
  explicit JWTService(std::string secret, std::shared_ptr<Clock> clock = nullptr);

  Result<TokenPair> GenerateTokenPairForAccount(const std::string& user_id, const std::string& tenant_id,
                                                const std::string& role, const std::string& account_id) const;
  Result<AccessClaims> ValidateAccessToken(const std::string& token) const;
  // One access token (no refresh token) that expires ttl from now.
  Result<std::string> GenerateAccessToken(const std::string& user_id, const std::string& tenant_id,
                                          const std::string& role, const std::string& account_id,
                                          std::chrono::seconds ttl) const;
  Result<RefreshClaims> ValidateRefreshToken(const std::string& token) const;

  // What a token decodes to (both kinds carry the same claims).
  struct Parsed {
    AccessClaims claims;
    std::optional<double> exp, nbf;
  };

 private:
  Result<std::string> Sign(const Json& claims) const;
  // Parses and verifies a token: HMAC family only, signature, claim types,
  // exp and nbf.
  Result<Parsed> Parse(const std::string& token) const;
  // Parse, remembering tokens that passed; the times are checked at every
  // use.
  Result<Parsed> Verified(const std::string& token) const;
  Status CheckTimes(const Parsed& p) const;

  std::string secret_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const detail::HmacKeys> keys_;
  std::shared_ptr<detail::TokenCache> cache_;
};

std::shared_ptr<JWTService> NewJWTService(const std::string& secret, std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::auth
