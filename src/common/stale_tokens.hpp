// Tokens that tie a caller's later act to one listing it was given (page
// elements, screen elements): each key (a session) holds at most one current
// token, the digest of the time of issue, the key and the listing's
// fingerprint. A token stops being current after its time to live, when its
// key gets a newer one, or when its key is evicted to keep the table within
// its bound of keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/time.hpp"

namespace tovarin {

class StaleTokenTable {
 public:
  // clock: the time of issue and age (the system's when null).
  StaleTokenTable(size_t max_sessions, Duration ttl, std::shared_ptr<Clock> clock = nullptr);

  // 32 hex digits of SHA-256(issue time in RFC 3339 with nanoseconds, key,
  // fingerprint). The key's earlier token goes first; a key beyond the
  // bound then evicts the key whose token is oldest, never the key being
  // renewed.
  std::string GenerateToken(const std::string& session_id, int64_t element_count, const std::string& fingerprint);
  // True for "" and for a token no older than the time to live (inclusive)
  // that is still current, whichever key presents it.
  bool ValidateToken(const std::string& token) const;
  // Keys holding a token.
  size_t SessionCount() const;

 private:
  struct staleEntry {
    std::string token;
    std::string sessionID;
    SteadyTime createdAt;
    int64_t elementCount = 0;  // kept, not consulted
  };
  // Drops the key whose token is oldest (the caller holds mu_ for writing).
  void evictOldestLocked();

  size_t maxSessions_;
  Duration ttl_;
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, staleEntry> entries_;
  std::map<std::string, std::string> bySess_;
};

}  // namespace tovarin
