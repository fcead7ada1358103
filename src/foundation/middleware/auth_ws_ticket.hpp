// One-time, short-lived tickets that admit a WebSocket connection on the
// routes that take a ticket instead of the access token.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/time.hpp"

namespace tovarin::middleware {

inline constexpr Duration DefaultWSTicketTTL = std::chrono::seconds(60);
// Expired tickets are swept out by an issue at most this often.
inline constexpr Duration kSweepInterval = std::chrono::seconds(1);

class WSTicketStore {
 public:
  explicit WSTicketStore(Duration ttl, std::shared_ptr<Clock> clock = nullptr);

  // A new ticket (64 lower-case hex digits from the secure random source)
  // and its expiry. Sweeps out every expired ticket first, when the last
  // sweep is a second or more ago.
  std::pair<std::string, Time> Issue();
  // True exactly once for a stored, unexpired ticket; an expired ticket is
  // removed and refused.
  bool Consume(const std::string& ticket);
  Duration TTL() const { return ttl_; }
  // Number of stored tickets (expired ones included until swept).
  size_t Size() const;

 private:
  const Duration ttl_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Time> tickets_;
  Time last_sweep_;
};

std::shared_ptr<WSTicketStore> NewWSTicketStore(std::shared_ptr<Clock> clock = nullptr);
std::shared_ptr<WSTicketStore> NewWSTicketStoreWithTTL(Duration ttl, std::shared_ptr<Clock> clock = nullptr);

// The process-wide store every ticket route uses (60 s lifetime).
std::shared_ptr<WSTicketStore> DefaultWSTicketStore();

}  // namespace tovarin::middleware
