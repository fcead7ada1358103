#include "foundation/auth/jwt.hpp"

#include <jwt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace tovarin::auth {
namespace {

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// base64url without padding, as the compact form writes it.
Result<std::string> DecodeSegment(std::string_view seg) {
  std::string s(seg);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return Fail("illegal base64 data");
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return Base64Decode(s);
}

// The header's alg in Go's %v form: the text itself, "<nil>" when absent.
std::string AlgText(const Json& header) {
  const Json* alg = header.is_object() && header.contains("alg") ? &header["alg"] : nullptr;
  if (!alg || alg->is_null()) return "<nil>";
  if (alg->is_string()) return alg->get<std::string>();
  return Dump(*alg);
}

bool IsHMACFamily(const std::string& alg) { return alg == "HS256" || alg == "HS384" || alg == "HS512"; }

// Reads an optional text claim; a present value of another kind fails the
// decode as a typed claims record would.
Status ReadText(const Json& claims, const char* key, std::string& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("token is malformed: could not JSON decode claim {}", key));
  out = it->get<std::string>();
  return Ok();
}

Status ReadNumericDate(const Json& claims, const char* key, std::optional<double>& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Fail(fmt::format("token is malformed: could not JSON decode claim {}", key));
  out = it->get<double>();
  return Ok();
}

// A numeric date as whole seconds, saturated to the int64 range.
int64_t WholeSeconds(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

template <class C>
Status FillClaims(const Json& j, C& c) {
  std::optional<double> exp, iat;
  for (auto [key, field] : {std::pair{"iss", &c.iss},
                            {"sub", &c.sub},
                            {"jti", &c.jti},
                            {"user_id", &c.user_id},
                            {"tenant_id", &c.tenant_id},
                            {"role", &c.role},
                            {"type", &c.type},
                            {"account_id", &c.account_id}}) {
    TOVARIN_TRY(ReadText(j, key, *field));
  }
  TOVARIN_TRY(ReadNumericDate(j, "exp", exp));
  TOVARIN_TRY(ReadNumericDate(j, "iat", iat));
  c.exp = exp ? WholeSeconds(*exp) : 0;
  c.iat = iat ? WholeSeconds(*iat) : 0;
  return Ok();
}

Json BuildClaims(const std::string& user_id, const std::string& tenant_id, const std::string& role,
                 const std::string& type, const std::string& account_id, int64_t now, int64_t ttl) {
  Json c = Json::object();
  c["iss"] = kTokenIssuer;
  c["sub"] = user_id;
  c["exp"] = now + ttl;
  c["iat"] = now;
  c["jti"] = NewUUID();
  c["user_id"] = user_id;
  c["tenant_id"] = tenant_id;
  c["role"] = role;
  c["type"] = type;
  if (!account_id.empty()) c["account_id"] = account_id;
  return c;
}

}  // namespace

Json TokenPair::ToJson() const {
  Json j = Json::object();
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token;
  j["token_type"] = token_type;
  j["expires_in"] = expires_in;
  return j;
}

JWTService::JWTService(std::string secret, std::shared_ptr<Clock> clock)
    : secret_(std::move(secret)), clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<JWTService> NewJWTService(const std::string& secret, std::shared_ptr<Clock> clock) {
  return std::make_shared<JWTService>(secret, std::move(clock));
}

Result<std::string> JWTService::Sign(const Json& claims) const {
  if (secret_.empty()) return Fail("signing key is empty");
  jwt_t* raw = nullptr;
  if (int rc = jwt_new(&raw); rc != 0) return Fail(fmt::format("jwt_new: {}", std::strerror(rc)));
  JwtPtr jwt(raw);
  const auto* key = reinterpret_cast<const unsigned char*>(secret_.data());
  if (int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256, key, static_cast<int>(secret_.size())); rc != 0) {
    return Fail(fmt::format("set signing method: {}", std::strerror(rc)));
  }
  const std::string body = Dump(claims);
  if (int rc = jwt_add_grants_json(jwt.get(), body.c_str()); rc != 0) {
    return Fail(fmt::format("add claims: {}", std::strerror(rc)));
  }
  char* out = jwt_encode_str(jwt.get());
  if (!out) return Fail(fmt::format("sign token: {}", std::strerror(errno ? errno : EINVAL)));
  std::string token(out);
  std::free(out);
  return token;
}

Result<Json> JWTService::Parse(const std::string& token) const {
  const auto parts = Split(token, ".");
  if (parts.size() != 3) return Fail("token is malformed: token contains an invalid number of segments");
  auto header_bytes = DecodeSegment(parts[0]);
  if (!header_bytes) return Fail("token is malformed: could not base64 decode header");
  auto header = ParseJson(*header_bytes);
  if (!header || !header->is_object()) return Fail("token is malformed: could not JSON decode header");

  // The algorithm is pinned to the HMAC family before the library sees the
  // token: handed a key it would still honour "none" or another family.
  const std::string alg = AlgText(*header);
  if (!IsHMACFamily(alg)) return Fail(fmt::format("不支持的签名方法: {}", alg));
  if (secret_.empty()) return Fail("token signature is invalid: empty signing key");

  jwt_t* raw = nullptr;
  const auto* key = reinterpret_cast<const unsigned char*>(secret_.data());
  int rc = jwt_decode(&raw, token.c_str(), key, static_cast<int>(secret_.size()));
  JwtPtr jwt(raw);
  if (rc != 0 || !jwt) return Fail("token signature is invalid: signature is invalid");
  if (jwt_str_alg(alg.c_str()) != jwt_get_alg(jwt.get())) return Fail("token signature is invalid");

  char* grants = jwt_get_grants_json(jwt.get(), nullptr);
  if (!grants) return Fail("token is malformed: could not JSON decode claims");
  auto claims = ParseJson(grants);
  std::free(grants);
  if (!claims || !claims->is_object()) return Fail("token is malformed: could not JSON decode claims");

  // The library checks neither exp nor nbf: both are checked here, without
  // leeway (valid while now < exp, and from nbf on).
  std::optional<double> exp, nbf, iat;
  TOVARIN_TRY(ReadNumericDate(*claims, "exp", exp));
  TOVARIN_TRY(ReadNumericDate(*claims, "nbf", nbf));
  TOVARIN_TRY(ReadNumericDate(*claims, "iat", iat));
  const Time now = clock_->Now();
  const double now_sec = static_cast<double>(now.Unix()) + now.Nanosecond() / 1e9;
  if (exp && !(now_sec < *exp)) return Fail("token has invalid claims: token is expired");
  if (nbf && now_sec < *nbf) return Fail("token has invalid claims: token is not valid yet");
  return std::move(*claims);
}

Result<TokenPair> JWTService::GenerateTokenPairForAccount(const std::string& user_id, const std::string& tenant_id,
                                                          const std::string& role,
                                                          const std::string& account_id) const {
  const int64_t now = clock_->Now().Unix();
  TokenPair pair;
  auto access = Sign(BuildClaims(user_id, tenant_id, role, "access", account_id, now, kAccessTokenTTLSeconds));
  if (!access) return Fail(Wrap(access.error(), "生成 Access Token 失败"));
  auto refresh = Sign(BuildClaims(user_id, tenant_id, role.empty() ? std::string("user") : role, "refresh", account_id,
                                  now, kRefreshTokenTTLSeconds));
  if (!refresh) return Fail(Wrap(refresh.error(), "生成 Refresh Token 失败"));
  pair.access_token = std::move(*access);
  pair.refresh_token = std::move(*refresh);
  return pair;
}

Result<AccessClaims> JWTService::ValidateAccessToken(const std::string& token) const {
  auto parsed = Parse(token);
  if (!parsed) return Fail(Wrap(parsed.error(), "token 解析失败"));
  AccessClaims c;
  if (auto st = FillClaims(*parsed, c); !st) return Fail(Wrap(st.error(), "token 解析失败"));
  if (c.type != "access") return Fail("token 类型错误，不接受 refresh token");
  return c;
}

Result<RefreshClaims> JWTService::ValidateRefreshToken(const std::string& token) const {
  auto parsed = Parse(token);
  if (!parsed) return Fail(Wrap(parsed.error(), "refresh token 解析失败"));
  RefreshClaims c;
  if (auto st = FillClaims(*parsed, c); !st) return Fail(Wrap(st.error(), "refresh token 解析失败"));
  if (c.type != "refresh") return Fail("token 类型错误，不接受 access token");
  return c;
}

}  // namespace tovarin::auth
