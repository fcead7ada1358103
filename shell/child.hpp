// A started backend process, held by a process file descriptor so that no
// signal can reach a recycled pid.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "common/error.hpp"

namespace tovarin::shell {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // above 0: ended by this signal
  // "exit code: 3", or "signal: 9 (SIGKILL)".
  std::string ToString() const;
};

class BackendChild {
 public:
  // Takes ownership of pidfd, which refers to pid, a child of this process.
  BackendChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  BackendChild(BackendChild&& o) noexcept;
  BackendChild& operator=(BackendChild&& o) noexcept;
  BackendChild(const BackendChild&) = delete;
  BackendChild& operator=(const BackendChild&) = delete;
  // Releases the child without stopping it. One that is still running is
  // reaped by a background task when it ends, so it leaves no zombie.
  ~BackendChild();

  pid_t id() const { return pid_; }
  // The process file descriptor (readable once the child has ended); -1
  // after the child was reaped.
  int pidfd() const { return pidfd_; }
  // Whether the child was reaped (its pid may name another process now).
  bool reaped() const { return status_.has_value(); }

  // The status when the child has ended (reaping it), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends and reaps it.
  Result<ExitStatus> wait();
  // SIGKILL to the child alone; success when it has ended already.
  Status kill();

 private:
  void Release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace tovarin::shell
