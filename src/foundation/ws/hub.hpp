// The live-event hub: keeps every open WebSocket of the pages indexed by
// tenant, account and connection id, and fans each TenantEvent out, as one
// JSON text frame, to one account's or one whole tenant's connections.
// Senders never wait: every hand-over is a non-blocking put into a bounded
// queue, and what does not fit is dropped, logged and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::ws {

using EventType = std::string;

// One live event. Only type and data go on the wire: {"type":…,"data":…}.
struct TenantEvent {
  std::string TenantID;   // whose connections receive it
  std::string AccountID;  // when not empty, only this account's connections
  EventType Type;
  Json Data;  // null when absent
};

// The theme handler announces "theme.updated" through this; the hub
// implements it without blocking.
class ThemeBroadcaster {
 public:
  virtual ~ThemeBroadcaster() = default;
  virtual void Broadcast(TenantEvent event) = 0;
};

inline constexpr std::chrono::seconds PingPeriod{30};
inline constexpr std::chrono::seconds PongWait{60};
inline constexpr std::chrono::seconds WriteWait{30};
inline constexpr size_t SendBufferSize = 256;
inline constexpr std::chrono::seconds SendTimeout{5};
inline constexpr int64_t SlowConsumerThreshold = 10;
inline constexpr int32_t defaultWSMaxConns = 256;
inline constexpr size_t kRegisterQueueSize = 64;
inline constexpr size_t kBroadcastQueueSize = 4096;
// A connection whose queue holds more than this is congested.
inline constexpr size_t kCongestionMark = 128;
// Clients only listen; what they send is read and discarded, so a frame
// larger than this only costs memory and ends the connection.
inline constexpr int64_t kReadLimitBytes = 64 * 1024;

// The hub's timings; tests shorten them.
struct Timings {
  std::chrono::nanoseconds ping_period = PingPeriod;
  std::chrono::nanoseconds pong_wait = PongWait;
  std::chrono::nanoseconds write_wait = WriteWait;
  std::chrono::nanoseconds send_timeout = SendTimeout;
};

// The socket side of one connection, as the pumps use it. The server's
// WebSocket is adapted to it; tests use in-memory sockets.
class WSSocket {
 public:
  virtual ~WSSocket() = default;
  // Writes (only the connection's writer calls them).
  virtual Status WriteText(std::string_view data) = 0;
  virtual Status WritePing() = 0;
  // A close frame with an empty body.
  virtual Status WriteClose() = 0;
  virtual void SetWriteDeadline(std::optional<SteadyTime> t) = 0;
  // Reads (only the connection's reader calls them): one message, whose
  // content is discarded; control frames are handled inside.
  virtual Status ReadMessage() = 0;
  virtual void SetReadDeadline(std::optional<SteadyTime> t) = 0;
  virtual void SetPongHandler(std::function<void()> fn) = 0;
  virtual void SetReadLimit(int64_t bytes) = 0;
  // Closes at once; blocked reads and writes return with an error.
  virtual void Close() = 0;
};

class Hub;

class WSConnection : public std::enable_shared_from_this<WSConnection> {
 public:
  WSConnection(const std::shared_ptr<Hub>& hub, std::shared_ptr<WSSocket> socket, std::string tenant_id,
               std::string user_id, std::string account_id);

  const std::string ID;
  const std::string TenantID;
  const std::string UserID;
  const std::string AccountID;
  const std::shared_ptr<WSSocket> Conn;
  // The frames waiting to be written (shared bytes: one encoding per event).
  Channel<std::shared_ptr<const std::string>> Send{SendBufferSize};

  // Waits at most the send time-out for room in the queue; fails without
  // harm once the connection was unregistered.
  Status SendMessage(std::string msg);
  // Asks the hub to unregister the connection and closes the socket.
  void Close();
  // The writer: frames from Send, pings every ping period; the only writer
  // of the socket. Returns when ctx ends, a write fails or Send is closed.
  void WritePump(const Context& ctx);
  // The reader: discards client frames until a read fails or no pong came
  // within the pong wait; then unregisters and closes the socket.
  void ReadPump();

  int64_t SlowCount() const { return slow_count_.load(); }

 private:
  friend class Hub;
  std::weak_ptr<Hub> hub_;
  Timings timings_;
  std::atomic<int64_t> slow_count_{0};
  std::atomic<bool> closing_{false};
  // Its removal is queued (once is enough: it is never dropped).
  std::atomic<bool> unregister_queued_{false};
  // Holds a place under the cap until the hub loop removes it (hub loop and
  // the admitting Register only, under the hub's queue lock).
  bool holds_slot_ = false;
};

std::shared_ptr<WSConnection> NewWSConnection(const std::shared_ptr<Hub>& hub, std::shared_ptr<WSSocket> socket,
                                              std::string tenant_id, std::string user_id, std::string account_id);

// A place under the connection cap and in the register queue, taken in one
// step before a connection is upgraded, so concurrent upgrades can never
// pass the cap and an upgraded connection is never left unregistered.
// Handed to Register; given back when dropped unused.
class Admission {
 public:
  enum class Refusal { kNone, kFull, kQueueFull };

  Admission() = default;
  explicit Admission(Refusal why) : refusal_(why) {}
  Admission(Admission&& o) noexcept;
  Admission& operator=(Admission&& o) noexcept;
  ~Admission();

  bool ok() const { return hub_ != nullptr; }
  Refusal refusal() const { return refusal_; }

 private:
  friend class Hub;
  std::shared_ptr<Hub> hub_;
  Refusal refusal_ = Refusal::kNone;
};

class Hub : public ThemeBroadcaster, public std::enable_shared_from_this<Hub> {
 public:
  // Use NewHub.
  Hub(logging::Logger logger, int32_t max_conns);

  // The loop: registrations, removals and deliveries, in order, until ctx
  // ends. All changes to the connection index happen on this thread.
  void Run(const Context& ctx);

  // Takes a place under the cap and in the register queue at once. Not ok
  // when the hub is full or the register queue is (that one is counted as
  // a dropped registration): the caller refuses the connection and logs.
  Admission Admit();
  // Queues an admitted connection's registration; never drops it.
  void Register(const std::shared_ptr<WSConnection>& conn, Admission admission);
  // Non-blocking hand-overs. A registration without an admission is dropped
  // (logged and counted) when its queue is full, and then returns false.
  // A removal is never dropped: a dropped one would hold a place under the
  // cap for good.
  bool Register(const std::shared_ptr<WSConnection>& conn);
  void Unregister(const std::shared_ptr<WSConnection>& conn);
  // A full broadcast queue drops the event, logs and counts.
  void Broadcast(TenantEvent event) override;

  // Removes and returns the events still queued, without delivering them.
  std::vector<TenantEvent> DrainBroadcast();
  bool CanAcceptConnection() const;
  bool HasTenant(const std::string& tenant_id) const;
  bool HasAccount(const std::string& tenant_id, const std::string& account_id) const;

  // The loop's two index updates (public for the loop's tests).
  void registerConn(const std::shared_ptr<WSConnection>& conn);
  void UnregisterConn(const std::shared_ptr<WSConnection>& conn);

  int32_t MaxConns() const { return max_conns_; }
  int32_t ConnCount() const { return cur_conns_.load(); }
  // Places taken under the cap: admitted or registered, not yet removed.
  int32_t SlotsTaken() const { return slots_.load(); }
  // Waits until exactly n connections are registered; false after timeout.
  bool AwaitConnCount(int32_t n, std::chrono::nanoseconds timeout) const;
  const logging::Logger& logger() const { return logger_; }

  // Test hooks: shorter timings for connections made afterwards.
  void SetTimings(Timings t);
  Timings timings() const;

 private:
  enum class OpKind { kRegister, kUnregister };
  struct Op {
    OpKind kind;
    std::shared_ptr<WSConnection> conn;
  };
  void dispatch(const TenantEvent& event);
  void release(Admission& a);
  friend class Admission;

  // The connection index: tenant -> account -> connection id -> connection.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::map<std::string, std::shared_ptr<WSConnection>>>> tenants_;

  // Register and unregister share one ordered queue, so the removal of a
  // connection can never be handled before its registration (which would
  // leave it counted against the cap forever). Registrations are bounded
  // by 64 (admitted ones reserve their room); removals are bounded by the
  // connections open, one each.
  mutable std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<Op> ops_;
  size_t pending_registers_ = 0;
  std::deque<TenantEvent> broadcast_;

  logging::Logger logger_;
  const int32_t max_conns_;
  std::atomic<int32_t> cur_conns_{0};
  // Changed under q_mu_; read without it by CanAcceptConnection.
  std::atomic<int32_t> slots_{0};
  mutable std::mutex count_mu_;
  mutable std::condition_variable count_cv_;
  mutable std::mutex timings_mu_;
  Timings timings_;
};

// Reads TOVARIN_WS_MAX_CONNS (a decimal integer, no trimming); empty,
// unparsable, zero or negative gives 256.
std::shared_ptr<Hub> NewHub(logging::Logger logger);

// Process-wide counters ("tovarin_ws_events_dropped_total",
// "tovarin_ws_registrations_dropped_total"); nothing serves them over HTTP.
uint64_t EventsDroppedTotal();
uint64_t RegistrationsDroppedTotal();

// ---- origin policy

// The fixed local origins plus TOVARIN_WS_ALLOWED_ORIGINS (when empty or
// unset, WS_ALLOWED_ORIGINS), split at "," and trimmed; read now.
std::vector<std::string> LoadAllowedOrigins();
// LoadAllowedOrigins() as read once, at first use.
const std::vector<std::string>& AllowedOrigins();
// TOVARIN_WS_ALLOW_EMPTY_ORIGIN, trimmed, is "1"; read at every call.
bool wsAllowEmptyOrigin();
// The upgrade's origin check against a list of allowed origins.
bool CheckOrigin(std::string_view origin, const std::vector<std::string>& allowed);

}  // namespace tovarin::ws
