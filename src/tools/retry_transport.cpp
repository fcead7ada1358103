#include "tools/retry_transport.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::tools {

namespace {

bool RetryStatus(int status) { return status == 429 || status >= 500; }

// A random fraction in [0, 1).
double Jitter() {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
  return static_cast<double>(r) / 4294967296.0;
}

}  // namespace

bool isRetryableNetErr(const Error& err) {
  if (err.ok() || IsError(err, ErrCanceled())) return false;
  return IsError(err, ErrDeadlineExceeded()) || Contains(err.message(), "connection reset by peer") ||
         Contains(err.message(), "connection aborted");
}

Duration retryAfterDelay(const net::Header& header) {
  auto secs = ParseInt(TrimSpace(header.Get("Retry-After")));
  if (!secs || *secs <= 0) return Duration::zero();
  return std::chrono::seconds(std::min<int64_t>(*secs, 3600));
}

Duration retryTransport::Backoff(int attempt, std::string_view retry_after) {
  if (auto secs = ParseInt(TrimSpace(retry_after)); secs && *secs > 0) {
    return *secs >= 5 ? kMaxRetryWait : Duration(std::chrono::seconds(*secs));
  }
  const Duration base = std::chrono::milliseconds(300) * (int64_t{1} << std::clamp(attempt, 0, 10));
  const auto extra = Duration(static_cast<int64_t>(static_cast<double>(base.count()) / 2 * Jitter()));
  return std::min(base + extra, kMaxRetryWait);
}

Result<std::unique_ptr<net::ResponseStream>> retryTransport::doOnce(const Context& ctx,
                                                                    const net::ClientRequest& req) {
  return client_.Open(ctx, req);
}

bool retryTransport::backoff(const Context& ctx, int attempt, Duration retry_after) {
  const Duration wait = retry_after > Duration::zero() ? std::min(retry_after, kMaxRetryWait) : Backoff(attempt, "");
  return clock_->Sleep(ctx, wait);
}

Result<std::unique_ptr<net::ResponseStream>> retryTransport::RoundTrip(const Context& ctx,
                                                                       const net::ClientRequest& req) {
  for (int attempt = 0;; ++attempt) {
    auto resp = doOnce(ctx, req);
    const bool retries_left = attempt < max_retries_ && !ctx.Done();
    Duration retry_after = Duration::zero();
    if (!resp) {
      if (!retries_left || !isRetryableNetErr(resp.error())) return resp;
    } else {
      if (!retries_left || !RetryStatus((*resp)->Status())) return resp;
      retry_after = retryAfterDelay((*resp)->Header());
      (*resp)->Close();
    }
    if (backoff(ctx, attempt, retry_after)) return Fail(ctx.Err());
  }
}

namespace {
std::atomic<bool> private_ip_warned{false};
}  // namespace

bool allowPrivateIPForTesting() {
  if (Getenv("TOVARIN_TEST_ALLOW_PRIVATE_IP") != "1") return false;
  if (!private_ip_warned.exchange(true)) {
    logging::L().Warn("SSRF 防护已关闭：TOVARIN_TEST_ALLOW_PRIVATE_IP=1，仅限测试使用",
                      {logging::F("env", "TOVARIN_TEST_ALLOW_PRIVATE_IP")});
  }
  return true;
}

std::function<Status(std::string_view next_url, int hop)> apiRequestRedirectCheck(
    std::shared_ptr<const security::SSRFGuard> guard) {
  return [guard = std::move(guard)](std::string_view next_url, int /*hop*/) -> Status {
    if (allowPrivateIPForTesting()) return Ok();
    return guard->ValidateURL(std::string(next_url));
  };
}

}  // namespace tovarin::tools

namespace tovarin::tools::testing {
void ResetPrivateIPWarning() { private_ip_warned = false; }
}  // namespace tovarin::tools::testing
