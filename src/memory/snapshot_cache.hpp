// The per-user cache of the memory snapshot that chat prompts carry. The
// chat handler reads through it (a miss asks the snapshot provider and
// stores the answer); the memory endpoints drop a user's entry after every
// change, so the next prompt reads the provider again.
//
//   auto cache = NewMemorySnapshotCache();
//   chat_handler->SetMemorySnapshotCache(cache);
//   memory_handler->SetMemoryCacheInvalidator(cache);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/handler/collaborators.hpp"
#include "common/time.hpp"
#include "memory/handler.hpp"
#include "storage/memory_snapshot.hpp"

namespace tovarin::memory {

using MemorySnapshotItem = storage::MemorySnapshotItem;

// How long an entry stays fresh after its Set.
inline constexpr std::chrono::hours memorySnapshotCacheTTL{24};

struct memorySnapshotEntry {
  std::vector<MemorySnapshotItem> Items;
  SteadyTime ExpireAt;
};

// One lock over a map from user id to entry. Lists go in and come out as
// copies, so neither side sees the other's later changes. An empty user id
// is never stored or found. Expiry runs on the clock's monotonic reading, so
// wall-clock changes neither shorten nor lengthen it; a stale entry is
// removed by the Get that meets it (there is no sweep). A default-made
// cache is usable and reads the system clock.
class MemorySnapshotCache final : public chat::handler::MemorySnapshotCache, public MemoryCacheInvalidator {
 public:
  explicit MemorySnapshotCache(std::shared_ptr<Clock> clock = SystemClock());

  // The user's items, found until (and at) the entry's ExpireAt.
  std::optional<std::vector<MemorySnapshotItem>> Get(const std::string& user_id) override;
  // Replaces the user's entry with a copy, fresh for memorySnapshotCacheTTL.
  void Set(const std::string& user_id, const std::vector<MemorySnapshotItem>& items) override;
  // Drops the user's entry; no entry is no error.
  void Invalidate(const std::string& user_id) override;

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::map<std::string, memorySnapshotEntry> entries_;
};

// An empty cache on the given clock (the system clock by default).
std::shared_ptr<MemorySnapshotCache> NewMemorySnapshotCache(std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::memory
