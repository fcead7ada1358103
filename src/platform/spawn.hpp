// Starting a child in its own process group that dies with the thread that
// started it: the one fork/exec of the long-lived children.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "common/error.hpp"

namespace tovarin::platform::detail {

// The child's standard streams: descriptors of the parent to give it, -1
// for /dev/null. They are duplicated in the child only; the caller closes
// its own copies.
struct SpawnStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Forks and executes exe with argv (argv[0] included) and env in dir ("" :
// the current folder). The child gets its own process group, the default
// signal dispositions, no descriptors beyond its three streams, and the
// parent-death signal (SIGKILL), which the kernel sends when the calling
// *thread* ends. A failed exec or chdir is reaped and reported
// ("fork/exec /x: ...", "chdir /d: ...").
Result<pid_t> SpawnInGroup(const std::string& exe, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& dir, SpawnStdio stdio);

}  // namespace tovarin::platform::detail
