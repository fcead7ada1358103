// Process queries: whether a process id still names a running process.
#pragma once

#include <cstdint>

namespace tovarin::platform {

// True when pid names a live process (one that has ended but was not yet
// reaped counts as ended). A process of another user counts as alive.
bool ProcessAlive(int64_t pid);

}  // namespace tovarin::platform
