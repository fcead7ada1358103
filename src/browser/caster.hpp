// The screencast: screenshots of one tab, polled five times a second and
// sent as binary WebSocket messages (one JPEG each) to every viewer. One
// tab is cast at a time; the cast stops 10 s after its last viewer left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "browser/cdp.hpp"
#include "browser/timers.hpp"
#include "common/context.hpp"
#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "net/websocket.hpp"

namespace tovarin::browser {

inline constexpr std::chrono::milliseconds castFrameInterval{200};
inline constexpr std::chrono::seconds castIdleTimeout{10};
inline constexpr std::chrono::seconds kCastCaptureTimeout{5};
inline constexpr std::chrono::seconds kCastWriteDeadline{5};
inline constexpr int kCastFrameQuality = 80;

struct casterSub {
  std::string id;
  std::shared_ptr<net::WebSocket> conn;
  std::mutex writeMu;
  Status writeFrame(std::string_view data);
};

class Caster : public std::enable_shared_from_this<Caster> {
 public:
  ~Caster();

  std::string Subscribe(std::shared_ptr<net::WebSocket> conn);
  void Unsubscribe(const std::string& id);
  // Starts casting the tab unless a cast already runs.
  void StartScreencast(const std::shared_ptr<CdpTab>& tab);
  void StopScreencast();
  bool IsActive() const { return castActive_.load(); }

  size_t Subscribers() const;
  // Whether the idle countdown has been armed since the last subscription.
  bool IdleCountdownArmed();
  // Event listeners registered on tabs so far (one per tab cast).
  int ListenersRegistered() const { return listeners_.load(); }
  // Stops the cast and the countdown for good (the orderly stop).
  void Close();

  void handleScreencastEvent(const std::string& method, const Json& params);

 private:
  friend std::shared_ptr<Caster> NewCaster(logging::Logger, std::shared_ptr<Clock>, TaskGroup*);
  Caster() = default;
  void tickLoop(const std::shared_ptr<CdpTab>& tab, const Context& ctx);
  void fanOut(const std::string& frame);
  void startIdleTimer();
  void cancelIdleTimer();

  logging::Logger logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<casterSub>> subscribers_;
  std::mutex castMu_;  // guards castCtx_, tickCancel_ and the test-and-set
  std::shared_ptr<CdpTab> castCtx_;
  std::atomic<std::shared_ptr<CdpTab>> castListenCtx_;
  std::atomic<bool> castActive_{false};
  CancelFunc tickCancel_;
  std::mutex idleTimerMu_;
  uint64_t idleTimer_ = 0;
  std::atomic<int> listeners_{0};
  std::shared_ptr<Timers> timers_;
  TaskGroup* tasks_ = nullptr;
};

// tasks: the group of the polling task and of the real clock's timers.
std::shared_ptr<Caster> NewCaster(logging::Logger logger, std::shared_ptr<Clock> clock, TaskGroup* tasks);

}  // namespace tovarin::browser
