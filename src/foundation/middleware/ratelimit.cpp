/*
 * Decides per key whether a request may proceed, using a token bucket that is refilled by
 * calculation when it is next used, without a timer. The route step picks a key with KeyOf, asks
 * Allow, and either continues the chain or answers 429. The bucket table and the time of the last
 * prune are shared by concurrent requests and guarded by mu_. The settings are fixed in the
 * constructor and read without the lock.
 */
#include "foundation/middleware/ratelimit.hpp"

#include <algorithm>

#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::middleware {

RateLimiter::RateLimiter(RateLimitConfig cfg, std::optional<logging::Logger> logger, std::shared_ptr<Clock> clock)
    : cfg_(cfg), logger_(std::move(logger)), clock_(clock ? std::move(clock) : SystemClock()) {
  if (cfg_.RPS <= 0) cfg_.RPS = defaultRateLimitRPS;
  if (cfg_.Burst <= 0) cfg_.Burst = defaultRateLimitBurst;
  // Starting from 1e9 keeps the division in floating point. Defaults give 200 / 100 = 2 s, the
  // login preset 5 / 5 = 1 s.
  full_refill_ = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * cfg_.Burst / cfg_.RPS));
  // Sweeping is amortised: at most once per refill time, and never more
  // often than every 10 s, so a request does constant work on average.
  prune_every_ = std::max<std::chrono::nanoseconds>(full_refill_, std::chrono::seconds(10));
}

bool RateLimiter::Allow(const Context&, const std::string& key) {
  if (!cfg_.Enabled) return true;
  const SteadyTime now = clock_->SteadyNow();
  std::lock_guard lock(mu_);
  if (now - last_prune_ >= prune_every_) PruneIdleLocked(now);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(cfg_.Burst), now});
  Bucket& b = it->second;
  // The clock is read before the lock, so another thread may have stored a later time meanwhile;
  // the refill is then skipped instead of taking tokens away.
  if (!fresh && now > b.last) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // At 30 per second, 34 ms add 1.02 tokens. Fractions are kept, so frequent calls lose no
    // credit.
    b.tokens = std::min<double>(cfg_.Burst, b.tokens + elapsed * cfg_.RPS);
    b.last = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

// The caller holds mu_. Dropping a bucket loses nothing, because the next request for its key
// starts with a full one.
void RateLimiter::PruneIdleLocked(SteadyTime now) {
  last_prune_ = now;
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= full_refill_; });
}

size_t RateLimiter::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::string extractKey(const net::Request& c) {
  const std::string user = GetUserID(c);
  if (user.empty()) return "ip:" + c.ClientIP();
  const std::string account = GetAccountID(c);
  if (!account.empty()) return "user:" + account + ":" + user;
  return "user:" + user;
}

// Prefers a user already set on the request. Otherwise key holds the address form, and each
// failure on the way to a verified user returns it unchanged.
std::string RateLimiter::KeyOf(const net::Request& c) const {
  std::string key = extractKey(c);
  if (!jwt_ || !GetUserID(c).empty()) return key;
  auto token = RequestAccessToken(c);
  if (!token || token->empty()) return key;
  auto claims = jwt_->ValidateAccessToken(*token);
  if (!claims || claims->user_id.empty()) return key;
  if (!claims->account_id.empty()) return "user:" + claims->account_id + ":" + claims->user_id;
  return "user:" + claims->user_id;
}

// Without shared ownership lock() yields null and the step holds a bare pointer, so such a limiter
// must outlive its route.
net::Handler RateLimiter::Handler() {
  // Keeps the limiter alive with the route when it is shared-owned.
  return [this, self = weak_from_this().lock()](net::Request& c) {
    if (!cfg_.Enabled) {
      c.Next();
      return;
    }
    const std::string key = KeyOf(c);
    if (!Allow(c.Context(), key)) {
      const std::string request_id = GetRequestID(c);
      // The global logger is looked up at each refusal, so one installed after construction is
      // used.
      const logging::Logger log = logger_ ? *logger_ : logging::L();
      log.Warn("请求被限流", {logging::F("key", key), logging::F("request_id", request_id)});
      c.AbortWithStatusJSON(
          429, response::ErrorResponse(response::ErrCodeRateLimit, "请求过于频繁，请稍后重试", request_id).ToJson());
      return;
    }
    c.Next();
  };
}

std::shared_ptr<RateLimiter> NewRateLimiter(RateLimitConfig cfg, std::optional<logging::Logger> logger,
                                            std::shared_ptr<Clock> clock) {
  return std::make_shared<RateLimiter>(cfg, std::move(logger), std::move(clock));
}
// Burst equals RPS in all three presets, so an empty bucket fills in one second and pruning keeps
// to its 10 s floor.
std::shared_ptr<RateLimiter> NewLoginRateLimiter(std::optional<logging::Logger> logger, std::shared_ptr<Clock> clock) {
  return NewRateLimiter({.Enabled = true, .RPS = 5, .Burst = 5}, std::move(logger), std::move(clock));
}
std::shared_ptr<RateLimiter> NewRefreshRateLimiter(std::optional<logging::Logger> logger,
                                                   std::shared_ptr<Clock> clock) {
  return NewRateLimiter({.Enabled = true, .RPS = 10, .Burst = 10}, std::move(logger), std::move(clock));
}
std::shared_ptr<RateLimiter> NewChatRateLimiter(std::optional<logging::Logger> logger, std::shared_ptr<Clock> clock) {
  return NewRateLimiter({.Enabled = true, .RPS = 30, .Burst = 30}, std::move(logger), std::move(clock));
}

}  // namespace tovarin::middleware
