// What the model-service adapters share on the wire: their transport
// settings, the HTTP status carried by their errors, Retry-After, the rule
// that keeps a key with the host it belongs to, and the masking of a key in
// texts quoted from an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace tovarin::llm {

// Transport settings of one adapter. The defaults are the production values;
// tests shorten them and hand in a fake clock.
struct AdapterHTTPOptions {
  // The whole call: connecting, sending and the entire answer body, streamed
  // bodies included.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Back-off waits and the "now" of Retry-After dates; the system clock when null.
  std::shared_ptr<Clock> clock;
};

// The status of an unexpected answer, carried by an adapter's error as data
// so that routers classify outcomes without reading the text.
struct HTTPStatusPayload {
  int status = 0;
};
// The status of the first error in the chain that carries one; 0 when none.
int HTTPStatusOf(const Error& err);
// err with the status attached.
Error WithHTTPStatus(Error err, int status);

inline constexpr Duration kRetryAfterMax = std::chrono::seconds(30);

// Caps a Retry-After delay at kRetryAfterMax.
Duration clampRetryAfter(Duration d);
// The delay a "Retry-After" header asks for: whole seconds above 0, or an
// HTTP date (any of the three forms) in the future of now; 0 otherwise.
// Capped at kRetryAfterMax.
Duration retryAfterDelay(const net::Header& header, const Time& now);

// Whether two URLs name the same scheme, host and port: the one rule that
// keeps a key with the address it came with.
using net::SameOrigin;

// An adapter that cannot address a call (no key, no base, no model) refuses
// it before any request leaves; such errors match this sentinel, so that a
// router does not count them against the provider's health.
const Error& ErrCallNotConfigured();
// err marked as such a refusal (its text unchanged).
Error NotConfigured(Error err);

// text with every occurrence of key replaced by "***" (keys shorter than 4
// bytes are left alone: they would mask ordinary words).
std::string MaskSecret(std::string_view text, std::string_view key);

// At most this much of a refused answer goes into an error text.
inline constexpr size_t kErrorBodyLimit = 4096;
// An answer's text as an error may quote it: key masked, then at most
// kErrorBodyLimit bytes, cut back to a character boundary with "..."
// appended when there was more.
std::string BoundErrorBody(std::string_view text, std::string_view key = {});

}  // namespace tovarin::llm

namespace tovarin::llm::detail {
// An HTTP date in IMF-fixdate, RFC 850 or asctime form; nullopt otherwise.
std::optional<Time> ParseHTTPDate(std::string_view text);
}  // namespace tovarin::llm::detail
