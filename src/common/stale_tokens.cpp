/*
 * Issues one current token per session and checks tokens by age, evicting the oldest when the
 * table is full. bySess_ maps a session to its token and entries_ maps that token to its record;
 * mu_ guards both, held exclusively to issue and shared to check or count. Expired entries stay
 * until renewal or eviction removes them.
 */
#include "common/stale_tokens.hpp"

#include <mutex>

#include "common/text.hpp"

namespace tovarin {

StaleTokenTable::StaleTokenTable(size_t max_sessions, Duration ttl, std::shared_ptr<Clock> clock)
    : maxSessions_(max_sessions), ttl_(ttl), clock_(clock ? std::move(clock) : SystemClock()) {}

std::string StaleTokenTable::GenerateToken(const std::string& session_id, int64_t element_count,
                                           const std::string& fingerprint) {
  // Wall time only feeds the digest. Age is measured on the steady clock, so changing the system
  // time does not alter a token's life.
  const Time now = clock_->Now().Local();
  const SteadyTime created = clock_->SteadyNow();
  const std::string token = SHA256Hex(FormatRFC3339Nano(now) + session_id + fingerprint).substr(0, 32);
  std::unique_lock lock(mu_);
  // The key being renewed loses its entry first (its key still counts
  // below), so eviction never picks it.
  if (auto it = bySess_.find(session_id); it != bySess_.end()) entries_.erase(it->second);
  if (bySess_.size() >= maxSessions_) evictOldestLocked();
  entries_[token] = staleEntry{token, session_id, created, element_count};
  bySess_[session_id] = token;
  return token;
}

void StaleTokenTable::evictOldestLocked() {
  auto oldest_key = bySess_.end();
  const staleEntry* oldest = nullptr;
  for (auto it = bySess_.begin(); it != bySess_.end(); ++it) {
    auto e = entries_.find(it->second);
    // Skips the session being renewed, whose entry is already gone. With a bound of 1, that leaves
    // nothing to evict.
    if (e == entries_.end()) continue;
    if (oldest == nullptr || e->second.createdAt < oldest->createdAt) {
      oldest = &e->second;
      oldest_key = it;
    }
  }
  if (oldest == nullptr) return;
  entries_.erase(oldest->token);
  bySess_.erase(oldest_key);
}

bool StaleTokenTable::ValidateToken(const std::string& token) const {
  if (token.empty()) return true;
  std::shared_lock lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  return clock_->SteadyNow() - it->second.createdAt <= ttl_;
}

size_t StaleTokenTable::SessionCount() const {
  std::shared_lock lock(mu_);
  return bySess_.size();
}

}  // namespace tovarin
