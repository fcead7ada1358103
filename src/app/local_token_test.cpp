/*
 * Drives the minter and the token check from one fake clock, so the five-minute expiry is crossed
 * without waiting.
 */
#include "app/local_token.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/auth_middleware.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

TEST(LocalAccessTokenMinter, FreshTokensTheTokenCheckAdmitsForFiveMinutes) {
  auto clock = std::make_shared<FakeClock>();
  auto jwt = auth::NewJWTService("0123456789abcdef0123456789abcdef", clock);
  net::Engine engine;
  engine.GET("/api/v4/browser/x", middleware::AuthRequired(jwt), [](net::Request& c) { c.String(200, "in"); });
  auto mint = LocalAccessTokenMinter(jwt);
  auto first = mint(Context());
  auto second = mint(Context());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The clock has not moved between the two calls, so the difference cannot come from the time of
  // issue.
  EXPECT_NE(*first, *second);
  auto call = [&](const std::string& token) {
    return net::testing::Get(engine, "/api/v4/browser/x", {{"Authorization", "Bearer " + token}}).status;
  };
  EXPECT_EQ(call(*first), 200);
  // 299 s is just inside the 300 s lifetime; the next 2 s reach 301 s, just past it.
  clock->Advance(std::chrono::seconds(299));
  EXPECT_EQ(call(*first), 200);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(call(*first), 401);
  EXPECT_EQ(call(*mint(Context())), 200);
}

}  // namespace
}  // namespace tovarin::app
