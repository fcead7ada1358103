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
