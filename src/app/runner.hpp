// The runner of the `all` command: builds the backend's infrastructure in
// start-up order, serves until a termination signal, then stops in order.
#pragma once

#include <string>

#include "common/lifecycle.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::app {

struct AllOptions {
  std::string config_path;  // -c/--config; "" searches the usual places
  int port = 0;             // --port; 0 takes server.port from the configuration
};

// Runs the backend; returns the process exit code.
int RunAll(const AllOptions& opts);

// How the ordered stop tells of a component that did not stop cleanly (a
// task past the deadline, a server that cut requests off): one warning each.
Lifecycle::StopReport LogStopProblems(logging::Logger log);

}  // namespace tovarin::app
