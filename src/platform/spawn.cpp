/*
 * Forks and executes a program in a new process group and learns whether the exec worked. The
 * child answers through a close-on-exec pipe: a successful exec closes the write end and the
 * parent reads end of file, while a failed chdir or exec first writes a stage and an errno. The
 * parent blocks on that read before it returns.
 */
#include "platform/spawn.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/syserror.hpp"

namespace tovarin::platform::detail {

namespace {

// The pointers lead into items, so the strings must outlive the result and stay unchanged. execve
// needs the closing null pointer.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> SpawnInGroup(const std::string& exe, const std::vector<std::string>& argv_in,
                           const std::vector<std::string>& env_in, const std::string& dir, SpawnStdio stdio) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", SysErrorText(errno)));
  // Built before the fork: only async-signal-safe calls run between fork and exec.
  std::vector<std::string> argv_s = argv_in;
  std::vector<std::string> env_s = env_in;
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);
  const pid_t parent = ::getpid();
  const int report_w = report[1];

  // With all signals blocked across the fork, no handler of the parent can run in the child before
  // the dispositions are reset.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no death signal; the changed parent
    // id reveals that case.
    if (::getppid() != parent) ::_exit(1);
    const int devnull = ::open("/dev/null", O_RDWR);
    const int fds[3] = {stdio.in, stdio.out, stdio.err};
    for (int i = 0; i < 3; ++i) {
      const int from = fds[i] >= 0 ? fds[i] : devnull;
      if (from >= 0) ::dup2(from, i);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // Descriptors from 3 up were marked close-on-exec rather than closed, so report_w still works
    // for the report below.
    int err[2] = {0, 0};  // stage (1 chdir, 2 exec), errno
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      err[0] = 1;
      err[1] = errno;
    } else {
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      err[0] = 2;
      err[1] = errno;
    }
    ssize_t n;
    do {
      n = ::write(report_w, err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report_w);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Errorf("fork/exec {}: {}", exe, SysErrorText(fork_errno)));
  }
  int err[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full report means the program never started. The child is reaped here because the caller
  // gets no pid to wait for.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("{}: {}", err[0] == 1 ? "chdir " + dir : "fork/exec " + exe, SysErrorText(err[1])));
  }
  return pid;
}

}  // namespace tovarin::platform::detail
