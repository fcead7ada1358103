/*
 * Runs a model call with retries, backoff and a circuit breaker whose state outlives the single
 * call. CallWithRetry first asks allowCall, then loops: a success closes the circuit, while a
 * failure is classified, and just the transient class counts towards the circuit and may be
 * repeated. Between attempts it waits for the time named in the error text, or else for an
 * exponential delay with jitter. The mutex guards the circuit, the counters and the random source,
 * and is released before the model call, the callbacks and the sleep.
 */
#include "fc/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::fc {
namespace {

// Entries must be in lower case, as they are searched for in lowered text. The array size must
// match their number: a spare element would be an empty keyword, which is found in any text and
// would turn each untyped failure into a quota error. The same holds for the list below.
constexpr std::array<std::string_view, 19> kQuotaKeywords = {"insufficient_quota",
                                                             "billing",
                                                             "credit",
                                                             "payment",
                                                             "balance",
                                                             "free quota",
                                                             "quota exhausted",
                                                             "free tier",
                                                             "freetieronly",
                                                             "add funds",
                                                             "paid basis",
                                                             "out of credit",
                                                             "exceeded your current quota",
                                                             "arrearage",
                                                             "配额",
                                                             "余额",
                                                             "充值",
                                                             "算力点",
                                                             "欠费"};

constexpr std::array<std::string_view, 5> kAuthKeywords = {"authentication", "unauthorized", "invalid api key",
                                                           "permission", "forbidden"};

constexpr size_t kRetryReasonMaxBytes = 300;

// Hints beyond this many seconds are all "very long"; the cap applies anyway.
constexpr int64_t kMaxHintSeconds = int64_t{1} << 30;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// An optionally signed decimal integer at s[i] (after blanks), as a scanf
// "%d" reads it; the position after it. Very large values are clamped.
std::optional<std::pair<int64_t, size_t>> ReadInt(std::string_view s, size_t i) {
  i = SkipBlanks(s, i);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  size_t start = i;
  int64_t value = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Growth stops once the value reaches 2^30, so it stays below about 11 × 2^30 and cannot
    // overflow, while the loop still steps over the remaining digits.
    if (value < kMaxHintSeconds) value = value * 10 + (s[i] - '0');
    ++i;
  }
  // A sign without digits is no number.
  if (i == start) return std::nullopt;
  if (value > kMaxHintSeconds) value = kMaxHintSeconds;
  return std::make_pair(negative ? -value : value, i);
}

Error Uninitialised() { return Error::New("LLMRetryHandler 或 fn 未初始化"); }

}  // namespace

// Keys are lower-case fragments of an error text. The values count attempts, not repeats: 2 allows
// one retry, 1 allows none.
const std::map<std::string, int>& RetryBudgetOverrides() {
  static const std::map<std::string, int> overrides = {
      {"streamchunktimeouterror", 2},
      {"context deadline exceeded", 1},
  };
  return overrides;
}

llmErrorClass classifyLLMError(std::string_view text) {
  const std::string lower = ToLower(text);
  // Quota is tested before authentication, so "forbidden: insufficient balance" is classed as
  // quota.
  for (auto k : kQuotaKeywords) {
    if (lower.find(k) != std::string::npos) return llmErrorQuota;
  }
  for (auto k : kAuthKeywords) {
    if (lower.find(k) != std::string::npos) return llmErrorAuth;
  }
  return llmErrorTransient;
}

llmErrorClass classifyLLMErrorTyped(const Error& err) {
  if (err.ok()) return llmErrorTransient;
  // The typed error decides before the text does, so a quota failure is recognised whatever its
  // message says.
  if (IsError(err, llm::chat::ErrQuotaExhausted())) return llmErrorQuota;
  return classifyLLMError(err.message());
}

// Reads "retry in 7 s" as 7 seconds, "retry in 2 minutes" as 2 minutes and "retry-after: 30" as 30
// seconds. If the first form has no positive number or no known unit, the second is still tried.
// Zero means that no hint was found.
Duration parseRetryAfter(std::string_view text) {
  const std::string lower = ToLower(text);
  if (auto pos = lower.find("retry in "); pos != std::string::npos) {
    if (auto num = ReadInt(lower, pos + std::string_view("retry in ").size())) {
      size_t i = SkipBlanks(lower, num->second);
      size_t word_start = i;
      while (i < lower.size() && !IsBlank(lower[i])) ++i;
      if (num->first > 0 && i > word_start) {
        if (lower[word_start] == 's') return std::chrono::seconds(num->first);
        if (lower[word_start] == 'm') return std::chrono::minutes(num->first);
      }
    }
  }
  if (auto pos = lower.find("retry-after:"); pos != std::string::npos) {
    if (auto num = ReadInt(lower, pos + std::string_view("retry-after:").size()); num && num->first > 0) {
      return std::chrono::seconds(num->first);
    }
  }
  return Duration::zero();
}

LLMRetryHandler::LLMRetryHandler(LLMRetryConfig config, std::shared_ptr<Clock> clock)
    : config_(config), clock_(clock ? std::move(clock) : SystemClock()), engine_(std::random_device{}()) {
  const LLMRetryConfig defaults;
  // Values below 1 count as unset, and each is replaced on its own, so a partly filled
  // configuration keeps its valid fields.
  if (config_.max_attempts < 1) config_.max_attempts = defaults.max_attempts;
  if (config_.base_delay < Duration(1)) config_.base_delay = defaults.base_delay;
  if (config_.cap_delay < Duration(1)) config_.cap_delay = defaults.cap_delay;
  if (config_.circuit_threshold < 1) config_.circuit_threshold = defaults.circuit_threshold;
  if (config_.circuit_recovery_ms < 1) config_.circuit_recovery_ms = defaults.circuit_recovery_ms;
}

void LLMRetryHandler::SetRandomSource(RetryRandomSource source) {
  std::lock_guard lock(mu_);
  random_ = std::move(source);
}

std::string LLMRetryHandler::circuitState() const {
  std::lock_guard lock(mu_);
  return circuit_state_;
}

int LLMRetryHandler::circuitFailures() const {
  std::lock_guard lock(mu_);
  return circuit_failures_;
}

bool LLMRetryHandler::allowCall() {
  std::lock_guard lock(mu_);
  if (circuit_state_ == "open") {
    // At the exact end of the opening the call is still refused; it is let through strictly after
    // it.
    if (clock_->SteadyNow() <= circuit_open_until_) return false;
    circuit_state_ = "half_open";
  }
  return true;
}

void LLMRetryHandler::recordSuccess() {
  std::lock_guard lock(mu_);
  circuit_state_ = "closed";
  circuit_failures_ = 0;
}

void LLMRetryHandler::recordFailure(llmErrorClass cls) {
  if (cls != llmErrorTransient) return;
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    ++circuit_failures_;
    // The count is not cleared on half_open, so one more transient failure there reopens the
    // circuit at once: with a threshold of 5 the fifth failure opens it and the sixth reopens it.
    // While already open, late failures of parallel calls do not move the deadline.
    if (circuit_failures_ >= config_.circuit_threshold && circuit_state_ != "open") {
      circuit_state_ = "open";
      circuit_open_until_ = clock_->SteadyNow() + std::chrono::milliseconds(config_.circuit_recovery_ms);
      opened = true;
    }
  }
  // Called after the lock is released, so the callback may query the circuit state without
  // blocking on the mutex.
  if (opened && OnCircuitOpen) OnCircuitOpen();
}

int LLMRetryHandler::effectiveMaxAttempts(std::string_view error_text) const {
  const auto& overrides = RetryBudgetOverrides();
  if (overrides.empty()) return config_.max_attempts;
  const std::string lower = ToLower(error_text);
  for (const auto& [key, value] : overrides) {
    // An override can lower the configured limit but never raise it. The map is sorted, so a text
    // holding both keys takes the limit of "context deadline exceeded".
    if (value > 0 && lower.find(key) != std::string::npos) return std::min(config_.max_attempts, value);
  }
  return config_.max_attempts;
}

int64_t LLMRetryHandler::drawJitter(int64_t n) {
  std::lock_guard lock(mu_);
  // Runs with the mutex held, so a random source must not call back into the handler. Its result
  // should lie in 0 to n − 1, as the built-in draw does, and n must be at least 1.
  if (random_) return random_(n);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
}

Duration LLMRetryHandler::computeBackoff(int attempt, std::string_view error_text) {
  // A wait named by the provider replaces the exponential delay; it is capped but gets no jitter.
  if (Duration hint = parseRetryAfter(error_text); hint > Duration::zero()) {
    return std::min(hint, config_.cap_delay);
  }
  // BaseDelay × 2^(attempt−1), saturating instead of overflowing.
  Duration base = Duration::zero();
  if (attempt >= 1 && attempt <= 64) {
    const int shift = attempt - 1;
    const int64_t b = config_.base_delay.count();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The comparison comes before the shift, because shifting first could overflow. With a base of
    // 1 s, attempt 4 shifts by 3 and gives 8 s.
    base = (shift >= 63 || b > (kMax >> shift)) ? Duration(kMax) : Duration(b << shift);
  }
  Duration delay = std::min(base, config_.cap_delay);
  const int64_t j = delay.count() / 4;
  // Spreads the delay by a quarter either way: 8 s gives j = 2 s and a result from 6 s to just
  // under 10 s. Delays under 4 ticks have j = 0 and stay as they are.
  if (j > 0) delay = delay - Duration(j) + Duration(drawJitter(2 * j));
  if (delay < Duration::zero()) delay = config_.base_delay;
  return delay;
}

FCCallOutput LLMRetryHandler::CallWithRetry(const Context& ctx, const LLMCallFn& call) {
  if (!call) {
    FCCallOutput out;
    out.err = Uninitialised();
    return out;
  }
  // Asked once per call, before the first attempt: a circuit that opens during the loop does not
  // end the attempts still allowed.
  if (!allowCall()) {
    FCCallOutput out;
    out.err = Errorf("circuit open: LLM provider 暂时不可用（连续 {} 次失败，等待 {}ms 恢复）",
                     config_.circuit_threshold, config_.circuit_recovery_ms);
    return out;
  }
  {
    std::lock_guard lock(mu_);
    retry_count_ = 0;
  }
  int attempt = 1;
  int allowed = config_.max_attempts;
  for (;;) {
    // An ended turn makes no further call and announces no retry.
    if (Error ended = ctx.Err(); !ended.ok()) {
      FCCallOutput out;
      out.err = std::move(ended);
      return out;
    }
    FCCallOutput out = call(ctx);
    if (out.err.ok()) {
      recordSuccess();
      return out;
    }
    // Nor is a failure of an ended turn held against the provider.
    if (!ctx.Err().ok()) return out;
    const llmErrorClass cls = classifyLLMErrorTyped(out.err);
    // Refers into out.err, so that error must stay unchanged until the delay and the retry notice
    // have used the text.
    const std::string& text = out.err.message();
    // The first failure fixes the limit; a different error on a later attempt does not change it.
    if (attempt == 1) allowed = effectiveMaxAttempts(text);
    // Recorded before the exit test, so the failure of the last attempt counts towards the circuit
    // too.
    recordFailure(cls);
    if (cls != llmErrorTransient || attempt >= allowed) return out;

    {
      std::lock_guard lock(mu_);
      ++retry_count_;
    }
    const Duration delay = computeBackoff(attempt, text);
    if (OnRetry) OnRetry(attempt, allowed, delay, CutBytes(ToValidUTF8(text), kRetryReasonMaxBytes));
    // A true result means the wait was cut short by the context, whose error then replaces that of
    // the failed call.
    if (clock_->Sleep(ctx, delay)) {
      out.err = ctx.Err();
      return out;
    }
    ++attempt;
  }
}

FCCallOutput CallWithRetry(LLMRetryHandler* handler, const Context& ctx, const LLMCallFn& call) {
  if (handler == nullptr) {
    FCCallOutput out;
    out.err = Uninitialised();
    return out;
  }
  return handler->CallWithRetry(ctx, call);
}

}  // namespace tovarin::fc
