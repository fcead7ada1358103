// Stopping the backend: its whole process tree, or every stray backend
// process of the user before its executable is replaced.
#pragma once

#include <functional>
#include <string_view>

#include <sys/types.h>

#include "common/error.hpp"
#include "common/time.hpp"
#include "shell/child.hpp"

namespace tovarin::shell {

// Ends the child's process tree, waits up to 2 s (testing every 200 ms) for
// the child to end, then kills it directly and reaps it. Never fails towards
// its caller; every problem is a log line.
void kill_process_tree(BackendChild& child);

// SIGKILL to every process of the current user whose executable file is
// named exe_name (" (deleted)" of a replaced file ignored), this process
// excepted. Success when some ended or none was found; an error when one
// could not be killed or the process list could not be read.
Status kill_orphans(std::string_view exe_name);
// The same for the backend's executable name.
Status kill_orphans();

namespace detail {
// The tree step: (root pid, process group).
using TreeStop = std::function<void(pid_t root, pid_t pgid)>;
// kill_process_tree with its tree step and clock given.
void kill_process_tree(BackendChild& child, const TreeStop& stop_tree, Clock& clock);
}  // namespace detail

}  // namespace tovarin::shell
