// Outgoing requests of the tools that reach the web: a sender that retries
// transient failures, and the check each redirect hop passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/security/security.hpp"
#include "net/client.hpp"

namespace tovarin::tools {

// Sends a request through a client and sends it again (the same bytes) while
// retries are left, after a time-out or a reset connection and after the
// statuses 429 and 500 and above. Between attempts it waits the answer's
// Retry-After whole seconds when positive, else 300 ms * 2^attempt plus a
// random extra below half of that; never more than 5 s, and no longer than
// the request's context lasts (which then ends the call with its error).
// After the last retry the last answer or error stands.
class retryTransport {
 public:
  retryTransport(net::Client& client, int max_retries, std::shared_ptr<Clock> clock)
      : client_(client), max_retries_(max_retries), clock_(std::move(clock)) {}

  // The final answer with its headers read; the body is left to the caller.
  Result<std::unique_ptr<net::ResponseStream>> RoundTrip(const Context& ctx, const net::ClientRequest& req);

  // The wait before retry number attempt+1 (attempt counts from 0).
  static Duration Backoff(int attempt, std::string_view retry_after);

 private:
  net::Client& client_;
  int max_retries_;
  std::shared_ptr<Clock> clock_;
};

inline constexpr Duration kMaxRetryWait = std::chrono::seconds(5);

// "1" in TOVARIN_TEST_ALLOW_PRIVATE_IP switches every address check of the
// tools off (for tests against services on this machine); the first time it
// is seen a warning says so.
bool allowPrivateIPForTesting();

// The redirect check of api_request: the host of every redirect target is
// resolved and checked by the guard before the hop is followed.
std::function<Status(std::string_view next_url, int hop)> apiRequestRedirectCheck(
    std::shared_ptr<const security::SSRFGuard> guard);

}  // namespace tovarin::tools

namespace tovarin::tools::testing {
// Lets the next allowPrivateIPForTesting warn again.
void ResetPrivateIPWarning();
}  // namespace tovarin::tools::testing
