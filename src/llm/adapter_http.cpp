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
    return clampRetryAfter(std::chrono::seconds(*secs));
  }
  auto when = detail::ParseHTTPDate(v);
  if (!when) return Duration(0);
  const Duration d = when->Sub(now);
  if (d <= Duration(0)) return Duration(0);
  return clampRetryAfter(d);
}

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::optional<Origin> ParseOrigin(std::string_view url) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = ASCIILower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  // user information never decides the host
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = ASCIILower(host);
  if (!port.empty()) {
    auto p = ParseInt(port);
    if (!p || *p <= 0 || *p > 65535) return std::nullopt;
    o.port = static_cast<int>(*p);
  } else if (o.scheme == "http") {
    o.port = 80;
  } else if (o.scheme == "https") {
    o.port = 443;
  }
  return o;
}

}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) {
  auto x = ParseOrigin(a);
  auto y = ParseOrigin(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string MaskSecret(std::string_view text, std::string_view key) {
  if (key.size() < 4) return std::string(text);
  return ReplaceAll(text, key, "***");
}

std::string BoundErrorBody(std::string_view text, std::string_view key) {
  // Masked before the cut, so that no part of a key survives at the edge.
  std::string masked = MaskSecret(text, key);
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
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
  }
  return std::nullopt;
}

}  // namespace tovarin::llm::detail
