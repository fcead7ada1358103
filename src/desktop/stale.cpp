#include "desktop/stale.hpp"

#include <mutex>

#include "common/text.hpp"

namespace tovarin::desktop {

StaleDetector::StaleDetector(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

std::string StaleDetector::GenerateToken(const std::string& session_id, int64_t element_count,
                                         const std::string& fingerprint) {
  const Time now = clock_->Now().Local();
  const SteadyTime created = clock_->SteadyNow();
  const std::string token = SHA256Hex(FormatRFC3339Nano(now) + session_id + fingerprint).substr(0, 32);
  std::unique_lock lock(mu_);
  // The key being renewed loses its entry first, so eviction never picks it.
  if (auto it = bySess_.find(session_id); it != bySess_.end()) entries_.erase(it->second);
  if (bySess_.size() >= kStaleMaxSessions) evictOldestLocked();
  entries_[token] = staleEntry{token, session_id, created, element_count};
  bySess_[session_id] = token;
  return token;
}

void StaleDetector::evictOldestLocked() {
  auto oldest_key = bySess_.end();
  const staleEntry* oldest = nullptr;
  for (auto it = bySess_.begin(); it != bySess_.end(); ++it) {
    auto e = entries_.find(it->second);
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

bool StaleDetector::ValidateToken(const std::string& token) const {
  if (token.empty()) return true;
  std::shared_lock lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  return clock_->SteadyNow() - it->second.createdAt <= kStaleTokenTTL;
}

size_t StaleDetector::SessionCount() const {
  std::shared_lock lock(mu_);
  return bySess_.size();
}

std::string formatElementFingerprint(const ElementInfo& e) {
  return std::to_string(e.Index) + "|" + e.Role + "|" + std::to_string(e.Bounds.X) + "," +
         std::to_string(e.Bounds.Y) + "," + std::to_string(e.Bounds.Width) + "," + std::to_string(e.Bounds.Height) +
         "\n";
}

std::string fingerprintElements(const std::vector<ElementInfo>& elements) {
  std::string all;
  for (const auto& e : elements) all += formatElementFingerprint(e);
  return SHA256Hex(all).substr(0, 32);
}

}  // namespace tovarin::desktop
