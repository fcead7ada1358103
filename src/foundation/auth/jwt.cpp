#include "foundation/auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace tovarin::auth::detail {

// HMAC keyed once per service and digest. Each call copies a keyed context
// (a copy of the hashed key pads) instead of looking the algorithm up again,
// which the one-shot HMAC of OpenSSL 3 does on every call under a
// process-wide lock: with many threads that lookup was most of the cost of
// a token check.
class HmacKeys {
 public:
  explicit HmacKeys(std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return;
    const char* digests[3] = {"SHA256", "SHA384", "SHA512"};
    for (size_t i = 0; i < 3; ++i) {
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
      if (!ctx) continue;
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digests[i]), 0),
                             OSSL_PARAM_construct_end()};
      // An empty key is a valid HMAC key for OpenSSL only through a non-null
      // pointer.
      static const unsigned char kNone = 0;
      const auto* k = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
      if (EVP_MAC_init(ctx, k, key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        continue;
      }
      keyed_[i] = ctx;
    }
    EVP_MAC_free(mac);
  }
  ~HmacKeys() {
    for (EVP_MAC_CTX* c : keyed_) EVP_MAC_CTX_free(c);
  }
  HmacKeys(const HmacKeys&) = delete;
  HmacKeys& operator=(const HmacKeys&) = delete;

  // The MAC of data with SHA-256, -384 or -512 (index 0, 1, 2).
  Result<std::string> Sum(size_t digest, std::string_view data) const {
    if (digest >= keyed_.size() || !keyed_[digest]) return Fail("hmac unavailable");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_[digest]);
    if (!ctx) return Fail("hmac unavailable");
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    const bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok) return Fail("hmac failed");
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  std::array<EVP_MAC_CTX*, 3> keyed_{};
};

// Tokens that passed the signature and claims checks, with what they
// decoded to. Bounded: a full shard starts over.
class TokenCache {
 public:
  std::optional<JWTService::Parsed> Find(const std::string& token) {
    Shard& s = ShardOf(token);
    // Readers share the lock: every request of a page carries the same
    // token, so they all meet in one shard.
    std::shared_lock lock(s.mu);
    auto it = s.entries.find(token);
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& token, const JWTService::Parsed& p) {
    Shard& s = ShardOf(token);
    std::unique_lock lock(s.mu);
    if (s.entries.size() >= kPerShard) s.entries.clear();
    s.entries.insert_or_assign(token, p);
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, JWTService::Parsed> entries;
  };
  Shard& ShardOf(const std::string& token) { return shards_[std::hash<std::string>{}(token) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace tovarin::auth::detail

namespace tovarin::auth {
namespace {

std::string EncodeSegment(std::string_view raw) {
  std::string s = Base64Encode(raw);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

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
size_t DigestIndex(const std::string& alg) { return alg == "HS256" ? 0 : alg == "HS384" ? 1 : 2; }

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
    : secret_(std::move(secret)),
      clock_(clock ? std::move(clock) : SystemClock()),
      keys_(std::make_shared<const detail::HmacKeys>(secret_)),
      cache_(std::make_shared<detail::TokenCache>()) {}

std::shared_ptr<JWTService> NewJWTService(const std::string& secret, std::shared_ptr<Clock> clock) {
  return std::make_shared<JWTService>(secret, std::move(clock));
}

Result<std::string> JWTService::Sign(const Json& claims) const {
  if (secret_.empty()) return Fail("signing key is empty");
  static const std::string kHeader = EncodeSegment(R"({"alg":"HS256","typ":"JWT"})");
  std::string token = kHeader + "." + EncodeSegment(Dump(claims));
  TOVARIN_ASSIGN_OR_RETURN(const std::string sig, keys_->Sum(0, token));
  token += '.';
  token += EncodeSegment(sig);
  return token;
}

Result<JWTService::Parsed> JWTService::Parse(const std::string& token) const {
  const auto parts = Split(token, ".");
  if (parts.size() != 3) return Fail("token is malformed: token contains an invalid number of segments");
  auto header_bytes = DecodeSegment(parts[0]);
  if (!header_bytes) return Fail("token is malformed: could not base64 decode header");
  auto header = ParseJson(*header_bytes);
  if (!header || !header->is_object()) return Fail("token is malformed: could not JSON decode header");

  // The algorithm is pinned to the HMAC family: "none" and every other
  // family are refused before anything else is looked at.
  const std::string alg = AlgText(*header);
  if (!IsHMACFamily(alg)) return Fail(fmt::format("不支持的签名方法: {}", alg));
  if (secret_.empty()) return Fail("token signature is invalid: empty signing key");

  // The signature is checked before the claims are decoded: nothing of an
  // unsigned body is parsed.
  auto signature = DecodeSegment(parts[2]);
  if (!signature) return Fail("token signature is invalid: could not base64 decode signature");
  const std::string_view signed_part(token.data(), parts[0].size() + 1 + parts[1].size());
  auto expected = keys_->Sum(DigestIndex(alg), signed_part);
  if (!expected) return Fail(Wrap(expected.error(), "token signature is invalid"));
  if (expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return Fail("token signature is invalid: signature is invalid");
  }

  auto claim_bytes = DecodeSegment(parts[1]);
  if (!claim_bytes) return Fail("token is malformed: could not base64 decode claim");
  // The project's JSON reader bounds nesting, as for every other input.
  auto claims = ParseJson(*claim_bytes);
  if (!claims) return Fail(Wrap(claims.error(), "token is malformed: could not JSON decode claim"));
  if (!claims->is_object()) return Fail("token is malformed: could not JSON decode claim");

  std::optional<double> iat;
  Parsed out;
  TOVARIN_TRY(ReadNumericDate(*claims, "exp", out.exp));
  TOVARIN_TRY(ReadNumericDate(*claims, "nbf", out.nbf));
  TOVARIN_TRY(ReadNumericDate(*claims, "iat", iat));
  TOVARIN_TRY(CheckTimes(out));
  TOVARIN_TRY(FillClaims(*claims, out.claims));
  return out;
}

Status JWTService::CheckTimes(const Parsed& p) const {
  // Without leeway: valid while now < exp, and from nbf on.
  const Time now = clock_->Now();
  const double now_sec = static_cast<double>(now.Unix()) + now.Nanosecond() / 1e9;
  if (p.exp && !(now_sec < *p.exp)) return Fail("token has invalid claims: token is expired");
  if (p.nbf && now_sec < *p.nbf) return Fail("token has invalid claims: token is not valid yet");
  return Ok();
}

Result<JWTService::Parsed> JWTService::Verified(const std::string& token) const {
  // A token that passed once is the same token the next time: its
  // signature and claims need no second look, only its times do.
  if (auto hit = cache_->Find(token)) {
    TOVARIN_TRY(CheckTimes(*hit));
    return std::move(*hit);
  }
  TOVARIN_ASSIGN_OR_RETURN(Parsed p, Parse(token));
  cache_->Store(token, p);
  return p;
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

Result<std::string> JWTService::GenerateAccessToken(const std::string& user_id, const std::string& tenant_id,
                                                    const std::string& role, const std::string& account_id,
                                                    std::chrono::seconds ttl) const {
  auto access = Sign(BuildClaims(user_id, tenant_id, role, "access", account_id, clock_->Now().Unix(), ttl.count()));
  if (!access) return Fail(Wrap(access.error(), "生成 Access Token 失败"));
  return access;
}

Result<AccessClaims> JWTService::ValidateAccessToken(const std::string& token) const {
  auto parsed = Verified(token);
  if (!parsed) return Fail(Wrap(parsed.error(), "token 解析失败"));
  AccessClaims c = std::move(parsed->claims);
  if (c.type != "access") return Fail("token 类型错误，不接受 refresh token");
  return c;
}

Result<RefreshClaims> JWTService::ValidateRefreshToken(const std::string& token) const {
  auto parsed = Verified(token);
  if (!parsed) return Fail(Wrap(parsed.error(), "refresh token 解析失败"));
  RefreshClaims c;
  static_cast<RegisteredClaims&>(c) = parsed->claims;
  c.user_id = std::move(parsed->claims.user_id);
  c.tenant_id = std::move(parsed->claims.tenant_id);
  c.role = std::move(parsed->claims.role);
  c.type = std::move(parsed->claims.type);
  c.account_id = std::move(parsed->claims.account_id);
  if (c.type != "refresh") return Fail("token 类型错误，不接受 access token");
  return c;
}

}  // namespace tovarin::auth
