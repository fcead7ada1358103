// Runs a program as one process tree with shared limits: the program gets its
// own process group (and, where the system lets us make one, its own control
// group), dies with the backend, and every process it started is killed when
// the caller's context ends or when the program itself has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::platform::jobobject {

inline constexpr size_t kDefaultOutputLimit = size_t{16} << 20;

// Address space a process reserves without using it (thread stacks, the
// allocator's per-thread arenas, shared libraries): without it a threaded
// interpreter would be refused memory long before it used memory_mb.
inline constexpr int64_t kAddressSpaceRoomMB = 128;

struct Options {
  // 1 or more: all processes of the run together may use at most
  // memory_mb MiB (control-group memory limit; where no control group with
  // the memory controller can be made, an address-space limit per process of
  // memory_mb + kAddressSpaceRoomMB MiB).
  int64_t memory_mb = 0;
  // Above 0: at most this many processes of the run alive at once (needs the
  // control group's process controller; without it the limit is not applied).
  uint32_t active_process_limit = 0;
  // Given to the program on its standard input (empty: an empty input).
  std::string stdin_text;
  // At most this many bytes of each output stream are kept; the rest is read
  // and dropped while the program runs on, so an endless printer costs no
  // more memory than this.
  size_t output_limit = kDefaultOutputLimit;
};

struct Result {
  std::string stdout_text;
  std::string stderr_text;
  // 0 after a normal end, the program's code after a non-zero exit, 1 after
  // the kill at the end of the context, -1 when the program ended otherwise
  // (killed by a signal it did not get from us) or could not be waited for.
  int exit_code = 0;
};

// Starts name (a bare name is searched on PATH) with args in dir (empty: the
// current folder) and env ("NAME=value" entries; nullopt: the backend's own
// environment without its secrets). Standard input is opts.stdin_text; standard output
// and error are read through pipes as they come, each kept up to
// opts.output_limit bytes.
// Fails only when the run cannot be set up or started; once the program has
// started, the answer is always a Result, also after the context ended (the
// caller learns of that from its own context).
tovarin::Result<Result> Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                            const std::string& dir, const std::optional<std::vector<std::string>>& env,
                            const Options& opts);

// The program Run starts for name: a name with a slash as given; a bare
// name searched on PATH (of the environment overlay), where a program found
// only through a relative PATH entry is refused.
tovarin::Result<std::string> LookPath(const std::string& name);

// Ends a process tree: the process group pgid and every live descendant of
// root found through /proc (also those that moved to a session of their
// own), each stopped as it is found so that none can start more, then all
// killed; waits (about 2 s at most) until they have ended. root should be an
// unreaped child of the caller, so that its pid cannot name another process.
void KillTree(pid_t root, pid_t pgid);

// Process-wide switch for tests: when false, runs never use a control group
// and rely on the process group and the /proc sweep alone.
void SetControlGroupsEnabled(bool enabled);
// Whether a run with these options would get its own control group, and with
// which limits applied there.
struct ControlGroupSupport {
  bool group = false;
  bool memory = false;
  bool pids = false;
};
ControlGroupSupport ProbeControlGroup(const Options& opts);

}  // namespace tovarin::platform::jobobject
