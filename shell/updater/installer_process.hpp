// Starting the shell's whole-package installer: once and waited for with
// both outputs captured (the relay's runs), or detached with its outputs
// discarded (the user's "install now"). The program is started from an
// argument list, never through a shell; standard input is closed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovarin::shell::updater {

struct CapturedRun {
  // nullopt when a signal ended the program.
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Fails only when the program could not be started (the error is the
// system's text).
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);
// Starts the program and returns its process id without waiting.
Result<pid_t> spawn_detached(const std::string& program);
// Starts the program with args in a session of its own, all three standard
// streams on /dev/null, so that it outlives this process.
Result<pid_t> spawn_in_own_session(const std::string& program, const std::vector<std::string>& args);

}  // namespace tovarin::shell::updater
