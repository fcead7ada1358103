/*
 * Waits for, kills and lets go of a backend process through its process file descriptor. The first
 * successful wait stores the exit status, and later calls answer from it, since a child can be
 * reaped only once. A descriptor of -1 marks an object that holds nothing, as after a move. The
 * destructor and move assignment go through Release, which passes a child that is still running to
 * a background task.
 */
#include "shell/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/syserror.hpp"
#include "common/task_group.hpp"
#include "shell/logger.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tovarin::shell {
namespace {

// si_status has two meanings: the exit code for CLD_EXITED, otherwise the number of the signal
// that ended the child.
ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// waitid on the pidfd; nullopt while the child runs (with WNOHANG).
Result<std::optional<ExitStatus>> WaitPidfd(int pidfd, int flags) {
  for (;;) {
    // Zeroed on purpose: with WNOHANG and a child still running, waitid succeeds with si_pid 0,
    // which is the test below.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | flags) != 0) {
      if (errno == EINTR) continue;
      return Fail(SysErrorText(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(FromSiginfo(info));
  }
}

// Reaps a released child once it ends, unless the process's tasks stop first.
void ReapWhenEnded(int pidfd) {
  auto started = ProcessTasks().Go("shell-reap-backend-child", [pidfd](const Context& ctx) {
    while (!ctx.Done()) {
      // The descriptor turns readable when the child ends; the 200 ms limit lets the loop notice a
      // stopping process in between.
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        (void)WaitPidfd(pidfd, WNOHANG);
        break;
      }
    }
    ::close(pidfd);
  });
  if (!started) {
    LogWarn("无法在后台回收已释放的子进程: {}", started.error());
    ::close(pidfd);
  }
}

}  // namespace

std::string ExitStatus::ToString() const {
  if (signal > 0) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
  }
  return fmt::format("exit code: {}", code);
}

BackendChild::BackendChild(BackendChild&& o) noexcept
    : pid_(o.pid_), pidfd_(std::exchange(o.pidfd_, -1)), status_(o.status_) {}

BackendChild& BackendChild::operator=(BackendChild&& o) noexcept {
  if (this != &o) {
    // Lets go of the child held so far; overwriting the descriptor would leak it and leave that
    // child unreaped.
    Release();
    pid_ = o.pid_;
    pidfd_ = std::exchange(o.pidfd_, -1);
    status_ = o.status_;
  }
  return *this;
}

BackendChild::~BackendChild() { Release(); }

void BackendChild::Release() {
  if (pidfd_ < 0) return;
  // Cleared before anything else, so a second Release returns at once and the descriptor has one
  // owner.
  const int fd = std::exchange(pidfd_, -1);
  if (status_) {
    ::close(fd);
    return;
  }
  auto now = WaitPidfd(fd, WNOHANG);
  if (!now || now->has_value()) {
    ::close(fd);
    return;
  }
  ReapWhenEnded(fd);
}

Result<std::optional<ExitStatus>> BackendChild::try_wait() {
  if (status_) return status_;
  if (pidfd_ < 0) return Fail("子进程句柄已释放");
  TOVARIN_ASSIGN_OR_RETURN(auto st, WaitPidfd(pidfd_, WNOHANG));
  if (st) status_ = st;
  return st;
}

Result<ExitStatus> BackendChild::wait() {
  if (status_) return *status_;
  if (pidfd_ < 0) return Fail("子进程句柄已释放");
  TOVARIN_ASSIGN_OR_RETURN(auto st, WaitPidfd(pidfd_, 0));
  if (!st) return Fail("子进程未结束");
  status_ = st;
  return *st;
}

Status BackendChild::kill() {
  if (status_) return Ok();
  if (pidfd_ < 0) return Fail("子进程句柄已释放");
  // ESRCH means the child has already ended, which is what the caller wanted, so it counts as
  // success.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return Fail(SysErrorText(errno));
  }
  return Ok();
}

}  // namespace tovarin::shell
