/*
 * Drives the limiter with a fake clock, so that refills happen exactly when a test advances time
 * and the number of granted requests can be predicted. The first tests call Allow directly to
 * check presets, defaults, the disabled state and pruning. The last one puts the route step in
 * front of the token check, as on a real route, and tells from the status codes which bucket a
 * request was charged to.
 */
#include "foundation/middleware/ratelimit.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/auth_middleware.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::middleware {
namespace {

using std::chrono::milliseconds;

// Each case empties a bucket, then advances by about the time one token takes and expects exactly
// one more grant. Chat needs 34 ms, since at 30 per second a token takes 33.3 ms and 33 ms would
// leave 0.99.
TEST(RateLimiter, PresetsRefuseBurstPlusOneAndRefill) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<RateLimiter>(std::shared_ptr<Clock>)> make;
    int burst;
    milliseconds one_token;
  };
  const std::vector<Case> cases = {
      {"login", [](auto c) { return NewLoginRateLimiter(std::nullopt, c); }, 5, milliseconds(200)},
      {"refresh", [](auto c) { return NewRefreshRateLimiter(std::nullopt, c); }, 10, milliseconds(100)},
      {"chat", [](auto c) { return NewChatRateLimiter(std::nullopt, c); }, 30, milliseconds(34)},
      {"defaults",
       [](std::shared_ptr<Clock> c) {
         // Zeros select the defaults, so this case expects a burst of 200 and one token per 10 ms.
         return NewRateLimiter({.Enabled = true, .RPS = 0, .Burst = 0}, std::nullopt, c);
       },
       200, milliseconds(10)},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    auto lim = c.make(clock);
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(lim->Allow({}, "ip:127.0.0.1")) << c.name << " #" << i;
    EXPECT_FALSE(lim->Allow({}, "ip:127.0.0.1")) << c.name;
    EXPECT_FALSE(lim->Allow({}, "ip:127.0.0.1")) << c.name << ": a refusal must not consume";
    EXPECT_TRUE(lim->Allow({}, "ip:10.0.0.2")) << c.name << ": keys have their own buckets";
    clock->Advance(c.one_token);
    EXPECT_TRUE(lim->Allow({}, "ip:127.0.0.1")) << c.name;
    EXPECT_FALSE(lim->Allow({}, "ip:127.0.0.1")) << c.name;
  }
}

TEST(RateLimiter, DefaultsRefillAtHundredPerSecondUpToBurst) {
  auto clock = std::make_shared<FakeClock>();
  // A negative rate is replaced just as a zero one is.
  auto lim = NewRateLimiter({.Enabled = true, .RPS = -1, .Burst = 0}, std::nullopt, clock);
  EXPECT_EQ(lim->Config().RPS, 100);
  EXPECT_EQ(lim->Config().Burst, 200);
  int allowed = 0;
  while (lim->Allow({}, "k")) ++allowed;
  EXPECT_EQ(allowed, 200);
  clock->Advance(std::chrono::seconds(1));
  allowed = 0;
  while (lim->Allow({}, "k")) ++allowed;
  // One second at 100 per second gives back half of the 200 tokens.
  EXPECT_EQ(allowed, 100);
  clock->Advance(std::chrono::hours(1));  // refill stops at the burst size
  allowed = 0;
  while (lim->Allow({}, "k")) ++allowed;
  EXPECT_EQ(allowed, 200);
}

TEST(RateLimiter, DisabledAllowsEverything) {
  auto lim = NewRateLimiter({.Enabled = false, .RPS = 1, .Burst = 1}, std::nullopt, std::make_shared<FakeClock>());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(lim->Allow({}, "k"));
  // A disabled limiter answers before it touches the table, so no bucket is created.
  EXPECT_EQ(lim->BucketCount(), 0u);
}

TEST(RateLimiter, IdleBucketsArePrunedWithoutForgettingBusyOnes) {
  auto clock = std::make_shared<FakeClock>();
  auto lim = NewLoginRateLimiter(std::nullopt, clock);
  for (int i = 0; i < 10000; ++i) lim->Allow({}, "ip:forged-" + std::to_string(i));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lim->Allow({}, "ip:busy"));
  // 10000 forged keys plus the busy one.
  EXPECT_EQ(lim->BucketCount(), 10001u);

  // The busy key keeps drawing; the forged ones go idle past a full refill.
  for (int s = 0; s < 11; ++s) {
    clock->Advance(std::chrono::seconds(1));
    // Five draws a second match the login refill, so each round finds a full bucket. When a prune
    // falls due, the busy bucket is exactly one second idle and is dropped too; a new full one
    // grants the same five.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lim->Allow({}, "ip:busy")) << s;
    // Drawing faster than the refill still empties the busy bucket.
  }
  EXPECT_FALSE(lim->Allow({}, "ip:busy"));
  // Eleven seconds are enough to bring at least one prune, by which time the forged keys have been
  // idle for the one second a refill takes.
  EXPECT_EQ(lim->BucketCount(), 1u);
}

TEST(RateLimiter, AVerifiedTokenHasItsAccountsBucketAndStrangersShareTheAddress) {
  auto clock = std::make_shared<FakeClock>();
  auto jwt = auth::NewJWTService("limiter-test-secret-0123456789abcdef");
  auto other = auth::NewJWTService("another-secret-0123456789abcdefghij");
  auto limiter = NewChatRateLimiter(std::nullopt, clock);
  limiter->SetTokenVerifier(jwt);
  net::Engine e;
  // The limiter comes before the token check, so no user is set on the request yet and the key
  // must come from the limiter's own verification.
  auto group = e.Group("/api/v1/chat", limiter->Handler(), AuthRequired(jwt));
  group.POST("", [](net::Request& c) { c.String(200, "ok"); });
  // Each user gets an account of its own, "acct-u1" for "u1". A failed generation is reported and
  // yields an empty string.
  auto token = [](const std::shared_ptr<auth::JWTService>& svc, const std::string& user, bool refresh = false) {
    auto pair = svc->GenerateTokenPairForAccount(user, "default", "user", "acct-" + user);
    EXPECT_TRUE(pair);
    return pair ? (refresh ? pair->refresh_token : pair->access_token) : std::string();
  };
  auto post_with = [&](const std::string& authorization) {
    net::testing::Call call{.method = "POST", .target = "/api/v1/chat", .body = "{}"};
    if (!authorization.empty()) call.header.Set("Authorization", authorization);
    return net::testing::Serve(e, call).status;
  };
  auto post = [&](const std::string& bearer) { return post_with(bearer.empty() ? "" : "Bearer " + bearer); };
  // A stranger floods without a token: its own bucket runs dry.
  int refused = 0;
  for (int i = 0; i < 40; ++i) refused += post("") == 429 ? 1 : 0;
  // The clock stands still, so nothing refills: 40 requests less the chat burst of 30 leave 10
  // refused. The first 30 pass the limiter and get some other status.
  EXPECT_EQ(refused, 10);
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"the user's token", "Bearer " + token(jwt, "u1"), 200},
      {"another user's token", "bearer " + token(jwt, "u2"), 200},
      {"a token of another secret counts as none", "Bearer " + token(other, "u1"), 429},
      {"a refresh token counts as none", "Bearer " + token(jwt, "u1", true), 429},
      {"a malformed header counts as none", "Token " + token(jwt, "u1"), 429},
  };
  // The address bucket is empty by now, so a token that counts as none shows up as 429, while a
  // verified one draws on its user's full bucket and gets 200.
  for (const auto& tc : cases) EXPECT_EQ(post_with(tc.authorization), tc.status) << tc.name;
  // The user's bucket keeps the chat preset: 30 at once, then 429.
  const std::string user = token(jwt, "u3");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post(user), 200) << i;
  EXPECT_EQ(post(user), 429);
  // Keys tell account and user apart, and fall back to the address.
  net::Engine keys;
  // This engine has no token check, so the key in the answer shows what KeyOf works out from the
  // header alone.
  keys.GET("/k", [&](net::Request& c) { c.String(200, limiter->KeyOf(c)); });
  net::testing::Call with_token{.target = "/k"};
  with_token.header.Set("Authorization", "Bearer " + user);
  EXPECT_EQ(net::testing::Serve(keys, with_token).body, "user:acct-u3:u3");
  EXPECT_EQ(net::testing::Get(keys, "/k").body, "ip:127.0.0.1");
}

}  // namespace
}  // namespace tovarin::middleware
