// The backend's HTTP listener: serves an Engine's routes on a TCP port.
//
// Model: one thread per connection with blocking I/O. A handler may block
// for minutes (a chat turn, an approval wait); it watches c.Context(),
// which ends when the client goes away, when the handler returns and when
// the server's shutdown deadline passes.
//
//   net::Server server(engine, {.host = "127.0.0.1", .port = 0});
//   server.Start();             // server.Port() now tells the port
//   ...
//   server.Shutdown(std::chrono::seconds(5));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::net {

class Engine;

struct ServerOptions {
  std::string host = "127.0.0.1";
  // 0 picks a free port; Port() tells which.
  int port = 0;
  // Time a kept-alive connection may wait for the first byte of its next
  // request, and the longest pause allowed while a request body is arriving
  // or an answer is being taken by the client. Handlers themselves have no
  // limit.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  // The whole allowance of a request head, counted from its first byte: a
  // client that trickles a head byte by byte is cut off after this, however
  // short its pauses. 0 leaves only the idle time-out.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // Open connections at most. At the cap a new connection closes the one
  // that has been idle, or sending an unfinished head, the longest; only
  // when every connection is busy with a request is the new one answered
  // 503 and closed.
  size_t max_connections = 10000;
  // Stack of each connection thread.
  size_t stack_size = 1 << 20;
  // Largest request head in bytes, and most header lines in it (the request
  // line not counted); beyond either the answer is 431 and the connection
  // closes.
  uint32_t max_header_bytes = 1 << 20;
  size_t max_header_lines = 1000;
  // Parent of every request's context (cancel it to end all requests).
  tovarin::Context base_context;
  // Told about exceptions that escape the whole chain (the request is
  // answered 500 when nothing was written, and the connection closed).
  std::function<void(const std::string& what)> on_handler_failure;
};

class Server {
 public:
  Server(std::shared_ptr<Engine> engine, ServerOptions opts = {});
  ~Server();  // shuts down at once if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; afterwards Port() is known.
  Status Listen();
  // Accepts until Shutdown; returns Ok then. Listens first if needed.
  Status Serve();
  // Listen, then Serve on a background thread.
  Status Start();

  int Port() const { return port_.load(); }
  // "127.0.0.1:port".
  std::string Addr() const;

  // Stops accepting, closes idle connections and WebSockets, lets requests
  // in flight finish until ctx ends, then cancels their contexts and closes
  // their sockets. Returns ctx.Err() when requests had to be cut off.
  Status Shutdown(const tovarin::Context& ctx);
  Status Shutdown(std::chrono::nanoseconds grace);

  // Connections currently open (for tests and diagnostics).
  size_t OpenConnections() const;
  // Of those, the ones waiting for a request (idle or sending a head).
  size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

}  // namespace tovarin::net
