/*
 * Checks the token service through its public calls, against a fake clock that has to stand still
 * between calls to Advance. Tokens come either from the service's own generator or from Forge,
 * which signs hand-made headers and claims directly with OpenSSL. Segment goes the other way and
 * opens a token part without verifying it. Forged tokens pass only while the secret literal
 * repeated in the tests equals the one the fixture hands to the service, so those literals must
 * change together. Error texts are compared exactly or by prefix, so rewording a message fails
 * tests here.
 */
#include "foundation/auth/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>

#include "common/text.hpp"

namespace tovarin::auth {
namespace {

// JWT segments use the URL-safe alphabet without padding, so the standard encoding is rewritten:
// the single byte "a" encodes to "YQ==" and leaves here as "YQ".
std::string B64URL(std::string_view raw) {
  std::string s = Base64Encode(raw);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Undoes B64URL for part i, where 0 is the header and 1 the claims. Padding goes back on until the
// length is a multiple of four, so "YQ" becomes "YQ==" before decoding.
std::string Segment(const std::string& token, size_t i) {
  auto parts = Split(token, ".");
  std::string seg = parts.at(i);
  for (char& c : seg) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (seg.size() % 4) seg.push_back('=');
  return Base64Decode(seg).value();
}

// Builds a compact token by hand, so tests can forge what the service
// itself never writes (other algorithms, "none", odd claims).
std::string Forge(const Json& header, const Json& claims, const std::string& secret) {
  // The MAC covers the encoded text, not the JSON, so both parts are dumped once and the very
  // bytes that were signed are sent.
  std::string signing = B64URL(Dump(header)) + "." + B64URL(Dump(claims));
  const std::string alg = header.value("alg", "");
  // Every name other than HS384 and HS512 gets SHA-256, including RS256 and a missing alg. Those
  // tokens carry a real HMAC made with the right secret, so the verifier has to refuse them for
  // their alg.
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  // The trailing dot keeps the third segment present but empty, so the token still has the
  // three-part shape.
  if (alg == "none") return signing + ".";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer fits the largest digest; len receives the size actually written (32, 48 or 64
  // bytes), and only that many are encoded.
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + B64URL(std::string(reinterpret_cast<char*>(mac), len));
}

// Claims that pass as they stand: one hour left and no nbf. Tests change one thing at a time, so a
// refusal points to that change.
Json AccessClaimsAt(int64_t now, const std::string& type = "access") {
  return Json{{"iss", "tovarin-v2"}, {"sub", "u1"},       {"exp", now + 3600}, {"iat", now},  {"jti", "j1"},
              {"user_id", "u1"},     {"tenant_id", "t1"}, {"role", "admin"},   {"type", type}};
}

class JWTTest : public ::testing::Test {
 protected:
  // Declared before svc because members are built in this order and svc takes the clock. Each test
  // gets a new fixture, so time advanced in one does not reach another.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  JWTService svc{"s3cret-0123456789abcdef", clock};
  int64_t now() { return clock->Now().Unix(); }
};

TEST_F(JWTTest, PairCarriesIdentityAndLifetimes) {
  auto pair = svc.GenerateTokenPairForAccount("u1", "default", "", "acc-9");
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->token_type, "Bearer");
  EXPECT_EQ(pair->expires_in, 86400);
  // Position 0 means access_token must be the first key, so the order of the JSON output is
  // checked too.
  EXPECT_EQ(Dump(pair->ToJson()).find("{\"access_token\""), 0u);

  auto parts = Split(pair->access_token, ".");
  ASSERT_EQ(parts.size(), 3u);
  // These characters occur only in standard or padded base64, so finding none shows the segments
  // are URL-safe and unpadded.
  for (const auto& p : parts) EXPECT_EQ(p.find_first_of("+/="), std::string::npos);
  auto header = ParseJson(Segment(pair->access_token, 0)).value();
  EXPECT_EQ(header.value("alg", ""), "HS256");
  EXPECT_EQ(header.value("typ", ""), "JWT");

  auto access = svc.ValidateAccessToken(pair->access_token);
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_EQ(access->iss, "tovarin-v2");
  EXPECT_EQ(access->sub, "u1");
  EXPECT_EQ(access->user_id, "u1");
  EXPECT_EQ(access->tenant_id, "default");
  EXPECT_EQ(access->role, "");
  EXPECT_EQ(access->type, "access");
  EXPECT_EQ(access->account_id, "acc-9");
  EXPECT_EQ(access->iat, now());
  EXPECT_EQ(access->exp, now() + 24 * 3600);
  EXPECT_EQ(access->jti.size(), 36u);

  auto refresh = svc.ValidateRefreshToken(pair->refresh_token);
  ASSERT_TRUE(refresh) << refresh.error().message();
  EXPECT_EQ(refresh->role, "user");  // an empty role becomes "user" in the refresh token only
  EXPECT_EQ(refresh->type, "refresh");
  EXPECT_EQ(refresh->exp, now() + 168 * 3600);
  EXPECT_NE(refresh->jti, access->jti);
}

TEST_F(JWTTest, AccountIdLeftOutWhenEmptyAndNoAudOrNbf) {
  auto pair = svc.GenerateTokenPairForAccount("u1", "t", "user", "");
  ASSERT_TRUE(pair);
  // The payload is read directly because AccessClaims cannot show the difference between an absent
  // account_id and an empty one, and has no field for aud or nbf.
  auto claims = ParseJson(Segment(pair->access_token, 1)).value();
  EXPECT_FALSE(claims.contains("account_id"));
  EXPECT_FALSE(claims.contains("aud"));
  EXPECT_FALSE(claims.contains("nbf"));
}

TEST_F(JWTTest, ExpiryIsCheckedWithoutLeeway) {
  auto pair = svc.GenerateTokenPairForAccount("u1", "t", "user", "");
  ASSERT_TRUE(pair);
  // One second before the end, 86399 s after issue, the token still passes. The next second makes
  // now equal to exp, and that is already expired.
  clock->Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_TRUE(svc.ValidateAccessToken(pair->access_token));
  clock->Advance(std::chrono::seconds(1));
  auto r = svc.ValidateAccessToken(pair->access_token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "token 解析失败: ")) << r.error().message();
  // The refresh token of the same pair still has 168 - 24 = 144 hours left.
  EXPECT_TRUE(svc.ValidateRefreshToken(pair->refresh_token));
}

TEST_F(JWTTest, RepeatedChecksOfOneTokenFollowTheClockAndTheType) {
  // The same token checked again and again (as every request of a page
  // does) keeps every rule: type, expiry and not-before.
  const std::string secret = "s3cret-0123456789abcdef";
  Json later = AccessClaimsAt(now());
  later["nbf"] = now() + 10;
  // Forged because the service offers no way to issue a token with nbf.
  const std::string not_yet = Forge({{"alg", "HS256"}}, later, secret);
  auto pair = svc.GenerateTokenPairForAccount("u1", "t", "user", "acc");
  ASSERT_TRUE(pair);
  // Rounds two and three meet tokens the service may already remember. A remembered access token
  // must still be refused as a refresh token, and one refused for nbf must stay refused while the
  // clock stands still.
  for (int i = 0; i < 3; ++i) {
    auto a = svc.ValidateAccessToken(pair->access_token);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->account_id, "acc");
    EXPECT_EQ(svc.ValidateRefreshToken(pair->access_token).error().message(), "token 类型错误，不接受 access token");
    EXPECT_EQ(svc.ValidateRefreshToken(pair->refresh_token)->user_id, "u1");
    EXPECT_EQ(svc.ValidateAccessToken(not_yet).error().message(),
              "token 解析失败: token has invalid claims: token is not valid yet");
  }
  // Now equals nbf, which is enough: the start bound is inclusive, while exp is exclusive.
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(svc.ValidateAccessToken(not_yet));
  clock->Advance(std::chrono::hours(24));
  EXPECT_EQ(svc.ValidateAccessToken(pair->access_token).error().message(),
            "token 解析失败: token has invalid claims: token is expired");
  // Another secret knows none of them.
  JWTService other{"another-secret-0123456789abcdef", clock};
  // The refresh token is only 24 hours and 10 seconds old here, far from expiry, so the different
  // secret is what refuses it.
  EXPECT_FALSE(other.ValidateRefreshToken(pair->refresh_token));
}

TEST_F(JWTTest, AcceptsOnlyValidHMACTokens) {
  const std::string secret = "s3cret-0123456789abcdef";
  const Json hs256{{"alg", "HS256"}, {"typ", "JWT"}};
  Json future_nbf = AccessClaimsAt(now());
  future_nbf["nbf"] = now() + 10;
  Json string_exp = AccessClaimsAt(now());
  string_exp["exp"] = "soon";
  Json float_exp = AccessClaimsAt(now());
  // Half a second ahead must count as not expired. Cutting the value to whole seconds would make
  // it equal to now, and the token would be refused.
  float_exp["exp"] = static_cast<double>(now()) + 0.5;
  Json no_exp = AccessClaimsAt(now());
  no_exp.erase("exp");

  struct Case {
    std::string name;
    std::string token;
    std::string error;  // "" = accepted; otherwise a prefix of the error text
  };
  // Rows with an empty error must be accepted, which includes a token with no exp at all. The
  // "refresh type" row expects a text without the parse prefix, because that token parses and
  // verifies and fails only on its type.
  const std::vector<Case> cases = {
      {"hs256", Forge(hs256, AccessClaimsAt(now()), secret), ""},
      {"hs256 without typ", Forge({{"alg", "HS256"}}, AccessClaimsAt(now()), secret), ""},
      {"hs384", Forge({{"alg", "HS384"}, {"typ", "JWT"}}, AccessClaimsAt(now()), secret), ""},
      {"hs512", Forge({{"alg", "HS512"}, {"typ", "JWT"}}, AccessClaimsAt(now()), secret), ""},
      {"fractional exp ahead", Forge(hs256, float_exp, secret), ""},
      {"no exp", Forge(hs256, no_exp, secret), ""},
      {"alg none", Forge({{"alg", "none"}, {"typ", "JWT"}}, AccessClaimsAt(now()), secret),
       "token 解析失败: 不支持的签名方法: none"},
      {"alg none with a signature", Forge({{"alg", "none"}}, AccessClaimsAt(now()), secret) + "abc",
       "token 解析失败: 不支持的签名方法: none"},
      {"rs256", Forge({{"alg", "RS256"}}, AccessClaimsAt(now()), secret), "token 解析失败: 不支持的签名方法: RS256"},
      {"no alg", Forge({{"typ", "JWT"}}, AccessClaimsAt(now()), secret), "token 解析失败: 不支持的签名方法: <nil>"},
      {"wrong secret", Forge(hs256, AccessClaimsAt(now()), "other-secret-0000"), "token 解析失败: "},
      {"tampered claims",
       [&] {
         // Keeps the header and signature of a good token around changed claims, so the signature
         // no longer matches the signed text.
         auto good = Split(Forge(hs256, AccessClaimsAt(now()), secret), ".");
         Json c = AccessClaimsAt(now());
         c["role"] = "root";
         return good[0] + "." + B64URL(Dump(c)) + "." + good[2];
       }(),
       "token 解析失败: "},
      {"nbf ahead", Forge(hs256, future_nbf, secret), "token 解析失败: "},
      {"exp not a number", Forge(hs256, string_exp, secret), "token 解析失败: "},
      {"refresh type", Forge(hs256, AccessClaimsAt(now(), "refresh"), secret), "token 类型错误，不接受 refresh token"},
      {"two segments", "abc.def", "token 解析失败: "},
      {"empty", "", "token 解析失败: "},
  };
  for (const auto& c : cases) {
    auto r = svc.ValidateAccessToken(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      // EXPECT_TRUE lets the test go on after a failure, so r is checked again before it is
      // dereferenced.
      if (r) {
        EXPECT_EQ(r->role, "admin") << c.name;
      }
    } else {
      // ASSERT stops here on an accepted token, since the next line needs an error to read.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(HasPrefix(r.error().message(), c.error)) << c.name << ": " << r.error().message();
    }
  }
}

TEST_F(JWTTest, DeeplyNestedClaimIsRefusedOnASmallStack) {
  // Signed with the right secret, so only the depth stands in the way. The
  // check runs on a connection thread's 1 MiB stack.
  const std::string secret = "s3cret-0123456789abcdef";
  std::string nested = "1";
  // Each round adds one level: two rounds give "[[1]]", and the loop ends 1500 deep.
  for (int i = 0; i < 1500; ++i) nested = "[" + nested + "]";
  Json claims = AccessClaimsAt(now());
  std::string body = Dump(claims);
  // Inserted as text just before the closing brace, so {"a":1} would become {"a":1,"deep":...}.
  // The test itself therefore never builds or dumps the deep value as Json, which Forge would
  // require.
  body.insert(body.size() - 1, ",\"deep\":" + nested);
  const std::string signing = B64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + B64URL(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  const std::string token = signing + "." + B64URL(std::string(reinterpret_cast<char*>(mac), len));

  std::string outcome;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  // pthread_create passes a single pointer to a function without captures, so the locals travel in
  // this struct. They outlive the thread because it is joined in this function.
  struct Arg {
    JWTService* svc;
    const std::string* token;
    std::string* outcome;
  } arg{&svc, &token, &outcome};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  auto r = a->svc->ValidateAccessToken(*a->token);
                  *a->outcome = r ? "accepted" : r.error().message();
                  return nullptr;
                },
                &arg),
            0);
  // The join must come before outcome is read; it also makes the thread's write visible here.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(HasPrefix(outcome, "token 解析失败: token is malformed: could not JSON decode claim")) << outcome;
  EXPECT_NE(outcome.find("exceeded max depth"), std::string::npos) << outcome;
}

TEST_F(JWTTest, TypeMismatchTexts) {
  auto pair = svc.GenerateTokenPairForAccount("u1", "t", "user", "");
  ASSERT_TRUE(pair);
  auto a = svc.ValidateAccessToken(pair->refresh_token);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "token 类型错误，不接受 refresh token");
  auto r = svc.ValidateRefreshToken(pair->access_token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token 类型错误，不接受 access token");
  // Three segments, so the count is right but the contents are not a token. Refresh parsing puts
  // "refresh " in front of the prefix that access parsing uses.
  auto bad = svc.ValidateRefreshToken("x.y.z");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "refresh token 解析失败: "));
}

TEST(JWTService, HexSecretIsUsedAsText) {
  // A token signed with the secret's text verifies; the decoded bytes do not.
  const std::string hex = "00112233445566778899aabbccddeeff";
  auto clock = std::make_shared<FakeClock>();
  JWTService as_text(hex, clock);
  auto pair = as_text.GenerateTokenPairForAccount("u", "t", "r", "");
  ASSERT_TRUE(pair);
  std::string raw;
  // Two digits make one byte, so the 32 characters become 16 bytes; "ff" gives 255.
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_FALSE(JWTService(raw, clock).ValidateAccessToken(pair->access_token));
  // The same token passes with the text key, so the refusal above came from the key and not from
  // the token.
  EXPECT_TRUE(as_text.ValidateAccessToken(pair->access_token));
}

}  // namespace
}  // namespace tovarin::auth
