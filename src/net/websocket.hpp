// WebSocket connections: the server side (upgrade of any route) and a small
// client for tests and local peers. Reading belongs to one thread; writes
// may come from any thread and are serialised by the connection's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/http.hpp"

namespace tovarin::net {

class Request;

namespace detail {
class Socket;
}

// Close codes used by the connection itself.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseMessageTooBig = 1009;

// The error a read returns after a close frame arrived; carries the code.
struct CloseError {
  uint16_t code = 0;
  std::string reason;
};
// "websocket: close 1000 (normal)"-style errors carry a CloseError payload.
std::optional<CloseError> AsCloseError(const Error& err);

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // ---- reading (one thread)
  // The next text or binary message; control frames are handled inside
  // (a ping is answered with a pong, a close is answered and ends reading).
  Result<WsMessage> ReadMessage();
  // Messages longer than this close the connection with 1009 and fail the
  // read. 0: no limit.
  void SetReadLimit(int64_t bytes);
  // Reads fail with a timeout after this instant; nullopt: no limit.
  void SetReadDeadline(std::optional<SteadyTime> t);
  // Called on the reading thread for each pong (payload given).
  void SetPongHandler(std::function<void(std::string_view)> fn);
  // Replaces the default ping answer (a pong with the same payload).
  void SetPingHandler(std::function<void(std::string_view)> fn);

  // ---- writing (any thread)
  Status WriteText(std::string_view data);
  Status WriteBinary(std::string_view data);
  Status WritePing(std::string_view payload = {});
  Status WritePong(std::string_view payload = {});
  // Sends a close frame (an empty body when code is 0). Reading goes on
  // until the peer's close arrives.
  Status WriteClose(uint16_t code = kCloseNormal, std::string_view reason = {});
  // Writes fail with a timeout after this instant; nullopt: the default
  // wait below. Never waits for a write in progress.
  void SetWriteDeadline(std::optional<SteadyTime> t);
  // How long one write may wait for the peer when no deadline is set, and
  // always for the automatic replies (pong, close): a peer that stops
  // reading can hold a thread no longer than this (30 s unless set). After
  // a failed write the connection is shut: reads and writes end.
  void SetDefaultWriteWait(std::chrono::nanoseconds wait);

  // Closing handshake: sends close, waits up to wait for the peer's close,
  // then closes the socket.
  void Close(uint16_t code = kCloseNormal, std::string_view reason = {},
             std::chrono::milliseconds wait = std::chrono::seconds(1));
  // Shuts the socket down at once: blocked reads and writes return.
  void Abort();

  // "ip:port" of the peer.
  std::string RemoteAddr() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct UpgradeOptions {
  // Refuses the upgrade with 403 when it returns false; nullptr accepts
  // every origin.
  std::function<bool(const Request&)> check_origin;
  // Initial read limit (0: none).
  int64_t read_limit = 0;
};

// Answers the upgrade handshake on any route. On failure an error answer
// has been written (400, 403 or 426) and the error says why. The returned
// connection outlives the handler if kept; the server closes it at
// shutdown.
Result<std::shared_ptr<WebSocket>> Upgrade(Request& c, const UpgradeOptions& opts = {});

// Connects to ws://host:port/path (loopback peers and tests).
struct DialOptions {
  net::Header header;  // extra handshake headers (Origin, Authorization)
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};
// On a refused handshake the error text names the status; *status (when
// given) receives it.
Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url, const DialOptions& opts = {},
                                        int* status = nullptr);

}  // namespace tovarin::net
