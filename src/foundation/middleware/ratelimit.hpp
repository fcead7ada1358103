// Per-key token buckets. Each limiter instance has its own table; buckets
// start full and refill continuously up to the burst size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/context.hpp"
#include "common/time.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"

namespace tovarin::middleware {

inline constexpr int defaultRateLimitRPS = 100;
inline constexpr int defaultRateLimitBurst = 200;

struct RateLimitConfig {
  bool Enabled = true;
  int RPS = 0;    // requests per second
  int Burst = 0;  // bucket size
};

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  // RPS or Burst of 0 or less is replaced by its default. Without a
  // logger, refusals are logged through the global logger.
  explicit RateLimiter(RateLimitConfig cfg, std::optional<logging::Logger> logger = std::nullopt,
                       std::shared_ptr<Clock> clock = nullptr);

  // True when the request may proceed; a refusal consumes nothing.
  bool Allow(const Context& ctx, const std::string& key);
  // The route step: 429 / 42900 for a request over the limit.
  net::Handler Handler();

  // Lets the route step key a request that carries an access token by the
  // token's account and user although it runs before the token check: the
  // token is verified here (a token that fails counts as none). Requests
  // without a verified token share their address's bucket, so a stranger's
  // flood cannot use up the user's requests. Set before serving.
  void SetTokenVerifier(std::shared_ptr<const auth::JWTService> jwt) { jwt_ = std::move(jwt); }
  // The bucket key the route step uses for a request.
  std::string KeyOf(const net::Request& c) const;

  const RateLimitConfig& Config() const { return cfg_; }
  // Number of buckets held (idle ones are pruned).
  size_t BucketCount() const;

 private:
  struct Bucket {
    double tokens;
    SteadyTime last;
  };
  void PruneIdleLocked(SteadyTime now);

  RateLimitConfig cfg_;
  std::optional<logging::Logger> logger_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const auth::JWTService> jwt_;
  // Time an empty bucket takes to fill up again: a bucket idle this long is
  // indistinguishable from a new one, so it can be dropped.
  std::chrono::nanoseconds full_refill_;
  std::chrono::nanoseconds prune_every_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  SteadyTime last_prune_{};
};

// The bucket key of a request: "user:<account>:<user>", "user:<user>", or
// "ip:<client address>" when no user is known yet.
std::string extractKey(const net::Request& c);

std::shared_ptr<RateLimiter> NewRateLimiter(RateLimitConfig cfg, std::optional<logging::Logger> logger = std::nullopt,
                                            std::shared_ptr<Clock> clock = nullptr);
// Presets: login 5/s burst 5, refresh 10/s burst 10, chat 30/s burst 30.
std::shared_ptr<RateLimiter> NewLoginRateLimiter(std::optional<logging::Logger> logger = std::nullopt,
                                                 std::shared_ptr<Clock> clock = nullptr);
std::shared_ptr<RateLimiter> NewRefreshRateLimiter(std::optional<logging::Logger> logger = std::nullopt,
                                                   std::shared_ptr<Clock> clock = nullptr);
std::shared_ptr<RateLimiter> NewChatRateLimiter(std::optional<logging::Logger> logger = std::nullopt,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::middleware
