// Retries of a run's model calls and the circuit breaker in front of them.
// A failure is a quota problem, an authentication problem or a transient
// one; only transient failures are retried (exponential back-off with
// jitter, or the provider's own hint) and counted towards opening the
// circuit, which then refuses calls for a recovery period. One handler
// belongs to one run, so its circuit counts that run's failures only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/ports.hpp"

namespace tovarin::fc {

struct LLMRetryConfig {
  int max_attempts = 3;  // attempts per call, the first included
  Duration base_delay = std::chrono::seconds(1);
  Duration cap_delay = std::chrono::seconds(8);
  int circuit_threshold = 5;  // transient failures in a row that open the circuit
  int64_t circuit_recovery_ms = 60000;
};

enum llmErrorClass : int { llmErrorQuota = 0, llmErrorAuth = 1, llmErrorTransient = 2 };

// Error-text fragments (lower case) that cap the attempts of a call whose
// first failure names them: a stream-chunk time-out gets two attempts, and a
// deadline (every per-call time-out says "context deadline exceeded") only
// the one, so that the loop counts the time-out instead of retrying it.
const std::map<std::string, int>& RetryBudgetOverrides();

// One model call of the loop: an attempt on the given context.
using LLMCallFn = std::function<FCCallOutput(const Context&)>;

// A uniform whole number in [0, n) for the back-off jitter (n > 0).
using RetryRandomSource = std::function<int64_t(int64_t n)>;

class LLMRetryHandler {
 public:
  // Settings below 1 take their defaults. Waits and the open period run on
  // clock (the system clock when null).
  explicit LLMRetryHandler(LLMRetryConfig config = {}, std::shared_ptr<Clock> clock = nullptr);

  // Runs call with retries. A refused call (open circuit) fails with
  // "circuit open: …" without calling; quota and authentication failures
  // return at once; an ended context during a wait returns the context's
  // error. After a failure the other outputs are those of the last call.
  FCCallOutput CallWithRetry(const Context& ctx, const LLMCallFn& call);

  // Set by the owner before the first call; both run outside the lock.
  // reason: the failure's text, at most 300 bytes, cut on a character boundary.
  std::function<void(int attempt, int max_attempts, Duration wait, const std::string& reason)> OnRetry;
  std::function<void()> OnCircuitOpen;

  // Replaces the jitter source (tests).
  void SetRandomSource(RetryRandomSource source);

  const LLMRetryConfig& config() const { return config_; }
  // "closed", "open" or "half_open".
  std::string circuitState() const;
  int circuitFailures() const;

  // The wait before retrying after the given attempt (from 1).
  Duration computeBackoff(int attempt, std::string_view error_text);
  // The attempts allowed for a call whose first failure has this text.
  int effectiveMaxAttempts(std::string_view error_text) const;

 private:
  bool allowCall();
  void recordSuccess();
  void recordFailure(llmErrorClass cls);
  int64_t drawJitter(int64_t n);

  LLMRetryConfig config_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  std::string circuit_state_ = "closed";
  int circuit_failures_ = 0;
  SteadyTime circuit_open_until_{};
  int retry_count_ = 0;
  RetryRandomSource random_;
  std::mt19937_64 engine_;
};

// Runs call through handler; a null handler or an empty call fails with
// "LLMRetryHandler 或 fn 未初始化".
FCCallOutput CallWithRetry(LLMRetryHandler* handler, const Context& ctx, const LLMCallFn& call);

// Quota when the error is or wraps the quota sentinel, else by its text.
llmErrorClass classifyLLMErrorTyped(const Error& err);
llmErrorClass classifyLLMError(std::string_view text);
// The provider's wait hint in the text ("retry in 30s", "retry in 2 minutes",
// "retry-after: 3"), or 0 when it gives none.
Duration parseRetryAfter(std::string_view text);

}  // namespace tovarin::fc
