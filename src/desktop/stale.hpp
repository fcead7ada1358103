// Element tokens of desktop captures: every capture that returned elements
// gets a token, and an action may present it to prove that the element
// numbers it uses are still those of the screen it saw. A token stops being
// current more than 300 s after its issue, when its session key gets a newer
// one, or when its key is evicted (tokens of at most 32 keys are kept).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "desktop/types.hpp"

namespace tovarin::desktop {

inline constexpr size_t kStaleMaxSessions = 32;
inline constexpr std::chrono::seconds kStaleTokenTTL{300};

class StaleDetector {
 public:
  // clock: the time of issue and age (the system's when null).
  explicit StaleDetector(std::shared_ptr<Clock> clock = nullptr);

  // A new token for the key's latest capture, replacing the key's earlier one.
  std::string GenerateToken(const std::string& session_id, int64_t element_count, const std::string& fingerprint);
  // True for "" and for a live token, whichever key presents it.
  bool ValidateToken(const std::string& token) const;
  // Keys holding a token (tests).
  size_t SessionCount() const;

 private:
  struct staleEntry {
    std::string token;
    std::string sessionID;
    SteadyTime createdAt;
    int64_t elementCount = 0;
  };
  // Drops the key whose token is oldest (the caller holds mu_ for writing).
  void evictOldestLocked();

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, staleEntry> entries_;
  std::map<std::string, std::string> bySess_;
};

// 32 hex digits of the SHA-256 of the elements' lines, in list order.
std::string fingerprintElements(const std::vector<ElementInfo>& elements);
// "<index>|<role>|<x>,<y>,<width>,<height>\n": label and app are left out.
std::string formatElementFingerprint(const ElementInfo& e);

}  // namespace tovarin::desktop
