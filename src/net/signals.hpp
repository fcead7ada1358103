// Termination signals for the program: block SIGINT and SIGTERM before any
// thread starts (threads inherit the mask), then wait for them on one thread.
#pragma once

#include <optional>

#include "common/context.hpp"

namespace tovarin::net {

// Blocks SIGINT and SIGTERM for this thread and every thread started after,
// and ignores SIGPIPE (socket writes fail with EPIPE instead). Call at the
// top of main.
void BlockTerminationSignals();

// Waits for SIGINT or SIGTERM and returns it; nullopt when ctx ended first.
std::optional<int> WaitForTerminationSignal(const Context& ctx = Context());

}  // namespace tovarin::net
