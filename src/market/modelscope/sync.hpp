// The periodic copy of the skill and MCP-server catalogues into the cache:
// a full run 30 s after Start, then one interval (6 h) after the previous
// run ended, until the context ends. Every run writes its outcome into the
// sync log. Runs started by the marketplace endpoints may overlap the
// periodic one; both write the same rows through the store's upserts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "market/modelscope/cache_store.hpp"
#include "market/modelscope/client.hpp"

namespace tovarin::market::modelscope {

inline constexpr Duration kSyncFirstDelay = std::chrono::seconds(30);
inline constexpr Duration kSyncInterval = std::chrono::hours(6);
inline constexpr int kSyncMaxPages = 3;
inline constexpr int64_t kSyncPageSize = 100;

// What one catalogue's sync wrote, and its failure.
struct SyncResult {
  int64_t written = 0;
  Status status;
};

class SyncService {
 public:
  SyncService(std::shared_ptr<Client> client, std::shared_ptr<CacheStore> store, logging::Logger logger,
              std::shared_ptr<Clock> clock);

  void SetJWTProvider(JWTProvider provider);
  // Takes effect at the next wait.
  void SetInterval(Duration interval);

  // The periodic loop; returns when ctx ends (noticed only while waiting:
  // a run in progress finishes first). Run it as a background task.
  void Start(const Context& ctx);

  // One full sync: the account token handed to the client, then both
  // catalogues; the outcome goes to the log and the sync log only.
  void SyncAll();
  SyncResult SyncSkills();
  SyncResult SyncMCPServers();

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<CacheStore> store_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
  std::atomic<int64_t> interval_ns_;
  mutable std::mutex mu_;
  JWTProvider jwtProvider_;
};

std::shared_ptr<SyncService> NewSyncService(std::shared_ptr<Client> client, std::shared_ptr<CacheStore> store,
                                            logging::Logger logger, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::market::modelscope
