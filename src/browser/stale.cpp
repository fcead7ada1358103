#include "browser/stale.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace tovarin::browser {

StaleDetector::StaleDetector(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<StaleDetector> NewStaleDetector(std::shared_ptr<Clock> clock) {
  return std::make_shared<StaleDetector>(std::move(clock));
}

std::string StaleDetector::GenerateToken(const std::string& session_id, int64_t element_count,
                                         const std::string& fingerprint) {
  const Time now = clock_->Now().Local();
  const SteadyTime created = clock_->SteadyNow();
  const std::string token = SHA256Hex(FormatRFC3339Nano(now) + session_id + fingerprint).substr(0, 32);
  std::unique_lock lock(mu_);
  if (auto it = bySess_.find(session_id); it != bySess_.end()) entries_.erase(it->second);
  // The session being refreshed still counts here.
  if (bySess_.size() >= kBrowserStaleMaxSessions) evictOldestLocked();
  entries_[token] = staleEntry{token, session_id, created, element_count};
  bySess_[session_id] = token;
  return token;
}

void StaleDetector::evictOldestLocked() {
  const std::string* oldest_session = nullptr;
  const staleEntry* oldest = nullptr;
  for (const auto& [session, token] : bySess_) {
    auto it = entries_.find(token);
    if (it == entries_.end()) continue;
    if (oldest == nullptr || it->second.createdAt < oldest->createdAt) {
      oldest = &it->second;
      oldest_session = &session;
    }
  }
  if (oldest == nullptr) return;
  const std::string session = *oldest_session;
  entries_.erase(oldest->token);
  bySess_.erase(session);
}

bool StaleDetector::ValidateToken(const std::string& token) const {
  if (token.empty()) return true;
  std::shared_lock lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  return clock_->SteadyNow() - it->second.createdAt <= kBrowserStaleTokenTTL;
}

std::string GenerateToken(StaleDetector* d, const std::string& session_id, int64_t element_count,
                          const std::string& fingerprint) {
  return d ? d->GenerateToken(session_id, element_count, fingerprint) : "";
}

bool ValidateToken(const StaleDetector* d, const std::string& token) { return d ? d->ValidateToken(token) : true; }

std::string staleItoa(int64_t v) { return std::to_string(v); }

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
    n = std::numeric_limits<int64_t>::max();
  } else {
    n = static_cast<int64_t>(scaled);
    if (n < 0) n = -n;
  }
  return staleItoa(n / 100) + "." + staleFrac2(n % 100);
}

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
