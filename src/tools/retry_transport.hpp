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

// Sends a request through a client and sends it again while retries are
// left, after a network failure that isRetryableNetErr accepts and after the
// statuses 429 and 500 and above. Every attempt sends the whole body: the
// request is encoded once (ClientRequest holds its body as bytes) and the
// same request goes out each time. Between attempts it waits the answer's
// Retry-After whole seconds when positive, else 300 ms * 2^attempt plus a
// random extra below half of that; never more than 5 s, on the Clock, and no
// longer than the request's context lasts (which then ends the call with
// its error). After the last retry the last answer or error stands, the
// answer with its body unread.
class retryTransport {
 public:
  retryTransport(net::Client& client, int max_retries, std::shared_ptr<Clock> clock)
      : client_(client), max_retries_(max_retries), clock_(std::move(clock)) {}

  // The final answer with its headers read; the body is left to the caller.
  Result<std::unique_ptr<net::ResponseStream>> RoundTrip(const Context& ctx, const net::ClientRequest& req);

  // The wait before retry number attempt+1 (attempt counts from 0).
  static Duration Backoff(int attempt, std::string_view retry_after);

  // One attempt.
  Result<std::unique_ptr<net::ResponseStream>> doOnce(const Context& ctx, const net::ClientRequest& req);
  // Waits the back-off for attempt (retry_after when positive) or until ctx
  // ends; true when ctx ended first.
  bool backoff(const Context& ctx, int attempt, Duration retry_after);

 private:
  net::Client& client_;
  int max_retries_;
  std::shared_ptr<Clock> clock_;
};

inline constexpr Duration kMaxRetryWait = std::chrono::seconds(5);

// A failure worth another attempt: a time-out of the network or of the
// context's deadline, or a connection the peer reset or aborted (what the
// network layer reports as temporary). A refused connection, a refused
// address or redirect and a cancelled context are not.
bool isRetryableNetErr(const Error& err);

// The "Retry-After" header as whole seconds; absent, a date, any other
// text, zero or a negative number give 0.
Duration retryAfterDelay(const net::Header& header);

// Requests keep their body as bytes, so every attempt already resends it
// whole; this only states that the request is ready to be sent again.
inline void ensureReplayable(net::ClientRequest& /*req*/) {}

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
