// Loopback fixtures shared by the edge tests: an engine served on
// 127.0.0.1 with an ephemeral port, a client, and a capturing global logger.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/logging/logging.hpp"
#include "net/client.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace tovarin::edgetest {

// Routes can be added to engine as soon as the object exists. Start creates the server, and URL,
// WSURL, Do and Get read its address, so they need a successful Start first.
class LoopbackServer {
 public:
  LoopbackServer() : engine(std::make_shared<net::Engine>()) {}
  ~LoopbackServer() { Stop(); }

  void Start() {
    net::ServerOptions opts;
    opts.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; URL and WSURL learn the chosen one from Addr().
    opts.port = 0;
    server = std::make_unique<net::Server>(engine, opts);
    auto st = server->Start();
    // A fatal assertion leaves Start alone, so the calling test goes on unless it checks for the
    // failure.
    ASSERT_TRUE(st) << st.error().message();
  }
  void Stop() {
    // Makes a second Stop harmless, such as the destructor's after an explicit one.
    if (server) {
      (void)server->Shutdown(std::chrono::seconds(5));
      server.reset();
    }
  }
  std::string URL(const std::string& path) const { return "http://" + server->Addr() + path; }
  std::string WSURL(const std::string& path) const { return "ws://" + server->Addr() + path; }

  net::ClientResponse Do(const std::string& method, const std::string& path, net::Header header = {},
                         std::string body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = URL(path);
    req.header = std::move(header);
    req.body = std::move(body);
    auto r = client.Do(Context::Background(), req);
    // The error text is evaluated just when the check fails. The test is then marked failed and
    // gets an empty response.
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().message();
    return r ? *r : net::ClientResponse{};
  }
  net::ClientResponse Get(const std::string& path, net::Header header = {}) { return Do("GET", path, header); }

  std::shared_ptr<net::Engine> engine;
  std::unique_ptr<net::Server> server;
  net::Client client{net::ClientOptions{.timeout = std::chrono::seconds(10)}};
};

// The answer's JSON body (null when it is not JSON).
inline Json BodyJson(const net::ClientResponse& r) {
  auto j = ParseJson(r.body);
  return j ? *j : Json();
}

}  // namespace tovarin::edgetest
