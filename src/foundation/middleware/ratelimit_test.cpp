#include "foundation/middleware/ratelimit.hpp"

#include <gtest/gtest.h>

namespace tovarin::middleware {
namespace {

using std::chrono::milliseconds;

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
  auto lim = NewRateLimiter({.Enabled = true, .RPS = -1, .Burst = 0}, std::nullopt, clock);
  EXPECT_EQ(lim->Config().RPS, 100);
  EXPECT_EQ(lim->Config().Burst, 200);
  int allowed = 0;
  while (lim->Allow({}, "k")) ++allowed;
  EXPECT_EQ(allowed, 200);
  clock->Advance(std::chrono::seconds(1));
  allowed = 0;
  while (lim->Allow({}, "k")) ++allowed;
  EXPECT_EQ(allowed, 100);
  clock->Advance(std::chrono::hours(1));  // refill stops at the burst size
  allowed = 0;
  while (lim->Allow({}, "k")) ++allowed;
  EXPECT_EQ(allowed, 200);
}

TEST(RateLimiter, DisabledAllowsEverything) {
  auto lim = NewRateLimiter({.Enabled = false, .RPS = 1, .Burst = 1}, std::nullopt, std::make_shared<FakeClock>());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(lim->Allow({}, "k"));
  EXPECT_EQ(lim->BucketCount(), 0u);
}

TEST(RateLimiter, IdleBucketsArePrunedWithoutForgettingBusyOnes) {
  auto clock = std::make_shared<FakeClock>();
  auto lim = NewLoginRateLimiter(std::nullopt, clock);
  for (int i = 0; i < 10000; ++i) lim->Allow({}, "ip:forged-" + std::to_string(i));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lim->Allow({}, "ip:busy"));
  EXPECT_EQ(lim->BucketCount(), 10001u);

  // The busy key keeps drawing; the forged ones go idle past a full refill.
  for (int s = 0; s < 11; ++s) {
    clock->Advance(std::chrono::seconds(1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lim->Allow({}, "ip:busy")) << s;
    // Drawing faster than the refill still empties the busy bucket.
  }
  EXPECT_FALSE(lim->Allow({}, "ip:busy"));
  EXPECT_EQ(lim->BucketCount(), 1u);
}

}  // namespace
}  // namespace tovarin::middleware
