/*
 * Starts an installer through one posix_spawn helper that sets up the child's standard streams.
 * The captured run feeds two pipes into a poll loop and waits for the child once reading has
 * stopped. The two other starts discard the outputs and return the process id at once, leaving any
 * wait to the caller.
 */
#include "shell/updater/installer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/env.hpp"

extern char** environ;

namespace tovarin::shell::updater {
namespace {

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns both ends of a pipe and closes them on each way out of run_captured, a failed start
// included. An end closed by hand must be set to -1, or the destructor would close that number
// again.
struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// The pointers borrow from program and args, so both must outlive the spawn call.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Standard input from /dev/null; out and err as given (-1: /dev/null).
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd,
                    const std::vector<int>& close_in_child, bool new_session = false, char* const* envp = environ) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  for (int f : close_in_child) posix_spawn_file_actions_addclose(&fa, f);
  auto argv = Argv(program, args);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn (not posix_spawnp): the installer is a path, never looked up.
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Fail(SysText(rc));
  return pid;
}

}  // namespace

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
  Fds out, err;
  // Close-on-exec keeps the pipes' own descriptors out of the started program; the duplicates on 1
  // and 2 do not carry the flag and stay open.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return Fail(SysText(errno));
  TOVARIN_ASSIGN_OR_RETURN(pid_t pid, Spawn(program, args, out.fd[1], err.fd[1], {}));
  ::close(out.fd[1]);
  // The parent gives up both write ends, because a pipe reports end of file only when no process
  // holds one.
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;
  CapturedRun run;
  pollfd pfd[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sink[2] = {&run.out, &run.err};
  int open_streams = 2;
  char buf[8192];
  // Both pipes are drained side by side: a child blocked on a full stderr pipe would never get to
  // finish stdout.
  while (open_streams > 0) {
    if (::poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
      const ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor and clears its revents, so an ended stream is not read
        // again.
        pfd[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

Result<pid_t> spawn_detached(const std::string& program) { return Spawn(program, {}, -1, -1, {}); }

Result<pid_t> spawn_in_own_session(const std::string& program, const std::vector<std::string>& args) {
  // The environment as this process sees it, overlay included.
  std::vector<std::string> env;
  for (const auto& [k, v] : Environ()) env.push_back(k + "=" + v);
  // Pointers are taken only once env is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return Spawn(program, args, -1, -1, {}, /*new_session=*/true, envp.data());
}

}  // namespace tovarin::shell::updater
