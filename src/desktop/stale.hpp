// Element tokens of desktop captures: every capture that returned elements
// gets a token, and an action may present it to prove that the element
// numbers it uses are still those of the screen it saw. A token stops being
// current more than 300 s after its issue, when its session key gets a newer
// one, or when its key is evicted (tokens of at most 32 keys are kept).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/stale_tokens.hpp"
#include "common/time.hpp"
#include "desktop/types.hpp"

namespace tovarin::desktop {

inline constexpr size_t kStaleMaxSessions = 32;
inline constexpr std::chrono::seconds kStaleTokenTTL{300};

class StaleDetector {
 public:
  // clock: the time of issue and age (the system's when null).
  explicit StaleDetector(std::shared_ptr<Clock> clock = nullptr)
      : tokens_(kStaleMaxSessions, kStaleTokenTTL, std::move(clock)) {}

  // A new token for the key's latest capture, replacing the key's earlier one.
  std::string GenerateToken(const std::string& session_id, int64_t element_count, const std::string& fingerprint) {
    return tokens_.GenerateToken(session_id, element_count, fingerprint);
  }
  // True for "" and for a live token, whichever key presents it.
  bool ValidateToken(const std::string& token) const { return tokens_.ValidateToken(token); }
  // Keys holding a token (tests).
  size_t SessionCount() const { return tokens_.SessionCount(); }

 private:
  StaleTokenTable tokens_;
};

// 32 hex digits of the SHA-256 of the elements' lines, in list order.
std::string fingerprintElements(const std::vector<ElementInfo>& elements);
// "<index>|<role>|<x>,<y>,<width>,<height>\n": label and app are left out.
std::string formatElementFingerprint(const ElementInfo& e);

}  // namespace tovarin::desktop
