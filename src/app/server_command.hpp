// The hidden `server` command: an older start of the HTTP server that wires
// a reduced backend in one pass (no router phases: no tools, approvals,
// memory, knowledge, scheduler, workers or live events). Refused unless the
// user confirms the deprecation; `all` is the supported start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/runner.hpp"
#include "common/error.hpp"

namespace tovarin::app {

struct ServerOptions {
  std::string config_path;  // -c/--config; "" searches the usual places
  int port = kDefaultPort;  // -p/--port; 0 takes server.port from the configuration
  bool i_know_deprecated = false;  // --i-know-server-is-deprecated
};

inline constexpr const char* kServerDeprecatedFlag = "i-know-server-is-deprecated";

// Without the switch: the two lines on `err` and the refusal; nothing is
// read, opened or listened on.
Status a6ServerDeprecatedGate(const ServerOptions& opts, std::FILE* err);

// "[host]:port" when the host holds ":", else "host:port"; port 0 takes the
// configured one.
std::string ServerListenAddress(const std::string& host, int flag_port, int64_t configured_port);

// The gate, then the reduced backend until SIGINT or SIGTERM (10 s to
// close), then the database closed and the logger flushed.
Status RunLiteServer(const ServerOptions& opts);

}  // namespace tovarin::app
