// What a request needs from the connection serving it. Internal to src/net:
// the listener's connections and the in-memory one of the test helper
// implement it; Request and the WebSocket upgrade use it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/request.hpp"
#include "net/socket.hpp"

namespace tovarin::net::detail {

class Conn;

// The shared state of a streaming answer: one lock serialises every write,
// and once the handler returned (or the client left) writes are refused.
struct StreamState {
  std::mutex mu;
  bool inert = false;
  Conn* conn = nullptr;
  ResponseWriter* writer = nullptr;
  // For event streams: the request context, which ends when the client
  // leaves, so the next frame fails instead of going into the void.
  std::optional<Context> client_ctx;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads request body bytes; 0 at the end of the body.
  virtual Result<size_t> ReadBody(char* buf, size_t n) = 0;
  // Writes bytes to the client with the connection's write deadline.
  virtual Status Send(const iovec* iov, int count) = 0;
  // Whether the connection will be closed after this answer.
  virtual bool Closing() const = 0;
  // Requests the connection be closed after this answer.
  virtual void SetClosing() = 0;
  // HTTP minor version of the request (0 or 1).
  virtual int MinorVersion() const = 0;
  // Whether the request method is HEAD.
  virtual bool IsHead() const = 0;
  // The request context, made on first use.
  virtual Context RequestContext() = 0;
  // Ends the request context (client gone).
  virtual void CancelRequest() = 0;
  // Hands the socket over (WebSocket) with the bytes already read past the
  // request head; the connection stops serving HTTP. nullptr when the
  // connection has no socket to give.
  virtual std::shared_ptr<Socket> Hijack(std::string* leftover) = 0;
  // Drops the connection without a proper end.
  virtual void AbortConnection() = 0;
  // The error a write gives now that the client is gone.
  virtual Error ClientGoneError() const = 0;
  // The peer's address and port.
  virtual const std::string& RemoteIP() const = 0;
  virtual int RemotePort() const = 0;

 protected:
  // Request objects are made and filled only by connections.
  static std::unique_ptr<Request> MakeRequest();
  // Clears c for a new request and fills its request line and headers.
  // Fails (400) when the path's escapes are malformed.
  Status BeginRequest(Request& c, const Engine* engine, std::string method, std::string target, int minor,
                      Header header, int64_t content_length);
  // Runs the engine on c. An exception that escapes the whole chain stops
  // here: the connection is marked closing, the answer becomes an empty 500
  // when nothing went out yet, and the failure's text is returned.
  std::optional<std::string> Dispatch(Request& c, const Engine& engine);
  // Sends what the handler left unsent and ends a stream; afterwards the
  // request's writers are inert.
  Status FinishResponse(Request& c);
  // After the request: drops values, context and handlers.
  static void EndRequest(Request& c);
  static ResponseWriter& WriterOf(Request& c) { return c.writer_; }
};

// Requests that read at least this much body count as large: when the last
// large request of the moment ends, the allocator is asked to give free
// memory back to the system, so a burst of big bodies does not leave the
// resident set high for good.
inline constexpr int64_t kLargeBody = 1 << 20;
// Large requests in flight (for tests); a request counts from the read that
// takes it past kLargeBody until the connection ends it.
int LargeRequestsInFlight();
void LargeRequestBegun();
void LargeRequestEnded();

// The first line and header block of an answer. content_length < 0 with
// chunked false writes no length.
std::string BuildHead(int status, const Header& header, int64_t content_length, bool chunked, bool close, int minor);

// The whole answer to a request that never reached the engine (a bad
// request line or head): text/plain, and the connection closes.
std::string SimpleAnswer(int code, std::string_view body);

}  // namespace tovarin::net::detail
