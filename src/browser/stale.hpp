// Element tokens: each snapshot of a page gets a token, and an act on the
// page by element number may present it; the token stops being current
// after 300 s, when a newer snapshot of the same session replaces it, or
// when its session is evicted (tokens of at most 50 sessions are kept).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "browser/session.hpp"
#include "common/stale_tokens.hpp"
#include "common/time.hpp"

namespace tovarin::browser {

inline constexpr size_t kBrowserStaleMaxSessions = 50;
inline constexpr std::chrono::seconds kBrowserStaleTokenTTL{300};

class StaleDetector {
 public:
  // clock: the time source of the tokens and their age (the system's when null).
  explicit StaleDetector(std::shared_ptr<Clock> clock = nullptr)
      : tokens_(kBrowserStaleMaxSessions, kBrowserStaleTokenTTL, std::move(clock)) {}

  // A new token for the session's latest snapshot, replacing the session's
  // earlier one.
  std::string GenerateToken(const std::string& session_id, int64_t element_count, const std::string& fingerprint) {
    return tokens_.GenerateToken(session_id, element_count, fingerprint);
  }
  // True for an empty token and for one issued no more than 300 s ago and
  // not replaced or evicted since; a token is not tied to the session that
  // presents it.
  bool ValidateToken(const std::string& token) const { return tokens_.ValidateToken(token); }

 private:
  StaleTokenTable tokens_;
};

// A detector with empty maps; a null detector issues "" and accepts everything.
std::shared_ptr<StaleDetector> NewStaleDetector(std::shared_ptr<Clock> clock = nullptr);
std::string GenerateToken(StaleDetector* d, const std::string& session_id, int64_t element_count,
                          const std::string& fingerprint);
bool ValidateToken(const StaleDetector* d, const std::string& token);

// 32 hex digits of the SHA-256 of the elements' lines.
std::string fingerprintBrowserElements(const std::vector<InteractiveElement>& elements);
// "<ref>|<tag>|<role>|<x>,<y>,<w>,<h>\n".
std::string formatBrowserElementFingerprint(const InteractiveElement& e);
// Two decimals, rounded half up, sign dropped: 12.345 -> "12.35", -1.5 -> "1.49".
std::string staleFtoa(double v);
std::string staleFrac2(int64_t v);
std::string staleItoa(int64_t v);

}  // namespace tovarin::browser
