/*
 * Turns raw parts of a service's answer into something an adapter can act on or quote: a status
 * attached to an error, a bounded delay, a masked and shortened text. retryAfterDelay tries a
 * number first and falls back to ParseHTTPDate; the caller passes in the current time, so the
 * result depends on the arguments alone.
 */
#include "llm/adapter_http.hpp"

#include <ctime>
#include <optional>

#include "common/text.hpp"

namespace tovarin::llm {

int HTTPStatusOf(const Error& err) {
  auto p = AsError<HTTPStatusPayload>(err);
  return p ? p->status : 0;
}

Error WithHTTPStatus(Error err, int status) {
  err.SetPayload(std::make_shared<HTTPStatusPayload>(HTTPStatusPayload{status}));
  return err;
}

Duration clampRetryAfter(Duration d) { return d > kRetryAfterMax ? kRetryAfterMax : d; }

Duration retryAfterDelay(const net::Header& header, const Time& now) {
  const std::string v = TrimSpace(header.Get("Retry-After"));
  if (v.empty()) return Duration(0);
  if (auto secs = ParseInt(v)) {
    if (*secs <= 0) return Duration(0);
    // Far beyond the cap anyway; keeps the multiplication in range.
    if (*secs > 86400) return kRetryAfterMax;
    // "7" stays 7 s, while "120" comes back as 30 s.
    return clampRetryAfter(std::chrono::seconds(*secs));
  }
  auto when = detail::ParseHTTPDate(v);
  if (!when) return Duration(0);
  const Duration d = when->Sub(now);
  if (d <= Duration(0)) return Duration(0);
  return clampRetryAfter(d);
}

const Error& ErrCallNotConfigured() {
  static const Error e = Error::Sentinel("model call not configured");
  return e;
}

Error NotConfigured(Error err) {
  err.Matches(ErrCallNotConfigured());
  return err;
}

std::string MaskSecret(std::string_view text, std::string_view key) {
  // An empty key also returns here, so ReplaceAll is not handed an empty pattern.
  if (key.size() < 4) return std::string(text);
  return ReplaceAll(text, key, "***");
}

std::string BoundErrorBody(std::string_view text, std::string_view key) {
  // Masked before the cut, so that no part of a key survives at the edge.
  std::string masked = MaskSecret(text, key);
  // The limit counts masked bytes, and the dots come on top: a cut text can reach 4096 + 3 = 4099
  // bytes.
  if (masked.size() <= kErrorBodyLimit) return masked;
  return CutBytes(masked, kErrorBodyLimit) + "...";
}

}  // namespace tovarin::llm

namespace tovarin::llm::detail {

std::optional<Time> ParseHTTPDate(std::string_view text) {
  // IMF-fixdate, the obsolete RFC 850 form and asctime, read in the C
  // locale's English names.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string s(text);
  for (const char* form : kForms) {
    // Fresh for each form, since a failed parse may leave some fields filled.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, whatever the local time zone.
    return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
  }
  return std::nullopt;
}

}  // namespace tovarin::llm::detail
