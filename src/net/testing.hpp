// Test helpers for every area's HTTP endpoints.
//
// Serve runs one request through an Engine without a socket: global
// middleware, routing (NoRoute, 405, trailing-slash redirects), the handler
// chain. It uses the server's own Request and ResponseWriter over an
// in-memory connection, and reads the answer back from the bytes the
// server would have sent, so what a test sees is what a client gets
// (headers the server drops or cleans included).
//
//   net::Engine e;
//   e.Use(RequestID);
//   e.POST("/api/v1/items", CreateItem);
//   auto a = net::testing::Serve(e, {.method = "POST", .target = "/api/v1/items",
//                                    .header = {{"Content-Type", "application/json"}},
//                                    .body = R"({"name":"x"})"});
//   EXPECT_EQ(a.status, 201);
//   EXPECT_EQ(a.JSON()["name"], "x");
//
// LoopbackServer is for the tests that are about the transport itself
// (WebSocket upgrades, streaming to a real socket, time-outs).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace tovarin::net::testing {

// One request as a client sends it.
struct Call {
  std::string method = "GET";
  // Path and query as on the wire, escapes kept: "/api/v1/files/a%20b?page=2".
  std::string target = "/";
  // A Host header is added when absent, and a Content-Length for a body
  // (or any POST, PUT or PATCH) unless a length or transfer coding is set.
  Header header;
  std::string body;
  // The peer, as RemoteIP, RemoteAddr and ClientIP see it.
  std::string remote_ip = "127.0.0.1";
  int remote_port = 40000;
  // Parent of the request's context. Cancelling it plays a client that
  // went away: the request context ends, and every later write to the
  // client fails as a write to a closed connection does.
  tovarin::Context context;
  // Told about every write that reaches the client (the head, then each
  // flushed piece), in order and on the writing thread; it may cancel
  // context to leave mid-stream, but must not write to the answer.
  std::function<void(std::string_view bytes)> on_write;
  // HTTP/1.minor.
  int minor = 1;
};

// The answer as the client reads it.
struct Answer {
  // 0 when nothing readable was sent (the client went away first).
  int status = 0;
  // As sent, Date, Content-Length and Transfer-Encoding included.
  Header header;
  // The body, chunked answers decoded.
  std::string body;
  // A chunked (streamed) answer's pieces in order, each as one write
  // flushed it: one per server-sent event frame.
  std::vector<std::string> chunks;
  // Whether the answer ended properly: its whole length, or the last chunk.
  bool complete = false;
  // Whether the connection would carry another request after this one.
  bool keep_alive = false;
  // The text of an exception that escaped the whole chain; the server then
  // answers an empty 500 (when nothing went out yet) and closes.
  std::string failure;
  // The bytes the client would read.
  std::string wire;

  // The body as JSON; null when it does not parse.
  Json JSON() const;
};

// Runs call through engine on the calling thread and returns once the
// handler has returned and the answer is finished.
Answer Serve(const Engine& engine, Call call);
// A GET of target.
Answer Get(const Engine& engine, std::string target, Header header = {});

// An engine served for real on 127.0.0.1 with a free port.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::shared_ptr<Engine> engine = std::make_shared<Engine>(), ServerOptions opts = {});
  ~LoopbackServer();  // stops the server
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens and serves in the background; add routes before.
  Status Start();
  // Shuts the server down, giving requests in flight five seconds.
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path) const;
  // "ws://127.0.0.1:<port>" + path.
  std::string WSURL(std::string_view path) const;

  std::shared_ptr<Engine> engine;
  std::unique_ptr<Server> server;

 private:
  ServerOptions opts_;
};

}  // namespace tovarin::net::testing
