/*
 * Wraps a token detector in free functions that also take a null one, and reduces a list of page
 * elements to a short fingerprint. Each element becomes one text line, the lines are joined in
 * list order and the digest of the whole is cut to 32 characters, so reordering the elements
 * changes the input as well.
 */
#include "browser/stale.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace tovarin::browser {

std::shared_ptr<StaleDetector> NewStaleDetector(std::shared_ptr<Clock> clock) {
  return std::make_shared<StaleDetector>(std::move(clock));
}

std::string GenerateToken(StaleDetector* d, const std::string& session_id, int64_t element_count,
                          const std::string& fingerprint) {
  return d ? d->GenerateToken(session_id, element_count, fingerprint) : "";
}

bool ValidateToken(const StaleDetector* d, const std::string& token) { return d ? d->ValidateToken(token) : true; }

std::string staleItoa(int64_t v) { return std::to_string(v); }

// Expects 0 to 99. The padding keeps 7.05 (n = 705, remainder 5) from being written as 7.5.
std::string staleFrac2(int64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

std::string staleFtoa(double v) {
  const double scaled = v * 100 + 0.5;
  int64_t n = 0;
  // Out of range (and NaN) would be undefined to convert: saturate.
  if (std::isnan(scaled)) {
    n = 0;
  } else if (scaled >= 9.2e18) {
    n = std::numeric_limits<int64_t>::max();
  } else if (scaled <= -9.2e18) {
    // The sign is dropped, so both ends saturate to the same positive value.
    n = std::numeric_limits<int64_t>::max();
  } else {
    n = static_cast<int64_t>(scaled);
    if (n < 0) n = -n;
  }
  return staleItoa(n / 100) + "." + staleFrac2(n % 100);
}

// Text and Selector stay out of the line, so relabelling an element does not change it.
std::string formatBrowserElementFingerprint(const InteractiveElement& e) {
  return staleItoa(e.Ref) + "|" + e.Tag + "|" + e.Role + "|" + staleFtoa(e.Bounds.X) + "," + staleFtoa(e.Bounds.Y) +
         "," + staleFtoa(e.Bounds.Width) + "," + staleFtoa(e.Bounds.Height) + "\n";
}

std::string fingerprintBrowserElements(const std::vector<InteractiveElement>& elements) {
  std::string all;
  for (const auto& e : elements) all += formatBrowserElementFingerprint(e);
  return SHA256Hex(all).substr(0, 32);
}

}  // namespace tovarin::browser
