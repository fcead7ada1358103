/*
 * Stamps each stored list with an expiry on Set and checks it on Get, all in one map behind one
 * mutex. The clock is read before the mutex is taken.
 */
#include "memory/snapshot_cache.hpp"

#include <utility>

namespace tovarin::memory {

// A null clock is replaced by the system clock, so Get and Set use clock_ without a check.
MemorySnapshotCache::MemorySnapshotCache(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()) {}

std::optional<std::vector<MemorySnapshotItem>> MemorySnapshotCache::Get(const std::string& user_id) {
  if (user_id.empty()) return std::nullopt;
  // Read before the lock: the clock is a collaborator, never called under it.
  const SteadyTime now = clock_->SteadyNow();
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return std::nullopt;
  if (now > it->second.ExpireAt) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.Items;
}

void MemorySnapshotCache::Set(const std::string& user_id, const std::vector<MemorySnapshotItem>& items) {
  if (user_id.empty()) return;
  // The copy of the list is made before the lock, so other threads wait only for the map update.
  memorySnapshotEntry entry{.Items = items, .ExpireAt = clock_->SteadyNow() + memorySnapshotCacheTTL};
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(user_id, std::move(entry));
}

void MemorySnapshotCache::Invalidate(const std::string& user_id) {
  if (user_id.empty()) return;
  std::lock_guard lock(mu_);
  entries_.erase(user_id);
}

std::shared_ptr<MemorySnapshotCache> NewMemorySnapshotCache(std::shared_ptr<Clock> clock) {
  return std::make_shared<MemorySnapshotCache>(std::move(clock));
}

}  // namespace tovarin::memory
