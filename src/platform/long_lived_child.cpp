#include "platform/long_lived_child.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/context.hpp"
#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "platform/jobobject/jobobject.hpp"

namespace tovarin::platform {

namespace {

Error SysFail(std::string_view what, int err) { return Errorf("{}: {}", what, SysErrorText(err)); }

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and executes on the calling thread (the launcher), which becomes the
// thread whose end sends the child its death signal.
Result<pid_t> ForkExec(const LongLivedSpec& spec, const std::string& exe) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysFail("pipe", errno));
  // Built before the fork: only async-signal-safe calls run between fork and exec.
  std::vector<std::string> argv_s{spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_s = spec.env;
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);
  const std::string dir = spec.dir;
  const pid_t parent = ::getpid();
  const int report_w = report[1];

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
    if (::getppid() != parent) ::_exit(1);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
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
    return Fail(SysFail("fork/exec " + exe, fork_errno));
  }
  int err[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(SysFail(err[0] == 1 ? "chdir " + dir : "fork/exec " + exe, err[1]));
  }
  return pid;
}

struct Job {
  LongLivedSpec spec;
  std::string exe;
  bool done = false;
  Result<pid_t> result = Fail(Error::New("launcher stopped"));
};

struct Launcher {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> jobs;
  bool running = false;
};

Launcher& TheLauncher() {
  static auto* launcher = new Launcher();  // lives as long as the process
  return *launcher;
}

void LauncherLoop(const Context& ctx) {
  Launcher& l = TheLauncher();
  DoneRegistration wake = ctx.OnDone([&l] {
    std::lock_guard lock(l.mu);
    l.cv.notify_all();
  });
  std::unique_lock lk(l.mu);
  for (;;) {
    l.cv.wait(lk, [&] { return !l.jobs.empty() || ctx.Done(); });
    if (ctx.Done()) {
      // Children forked here die with this thread: the process is stopping.
      l.running = false;
      for (auto& job : l.jobs) job->done = true;
      l.jobs.clear();
      l.cv.notify_all();
      return;
    }
    std::shared_ptr<Job> job = l.jobs.front();
    l.jobs.pop_front();
    lk.unlock();
    Result<pid_t> r = ForkExec(job->spec, job->exe);
    lk.lock();
    job->result = std::move(r);
    job->done = true;
    l.cv.notify_all();
  }
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::unique_ptr<LongLivedChild>> LongLivedChild::Start(const LongLivedSpec& spec) {
  TOVARIN_ASSIGN_OR_RETURN(std::string exe, jobobject::LookPath(spec.program));
  if (!Executable(exe)) return Fail(Errorf("fork/exec {}: no such file or directory", exe));
  auto job = std::make_shared<Job>();
  job->spec = spec;
  job->exe = std::move(exe);
  Launcher& l = TheLauncher();
  std::unique_lock lk(l.mu);
  if (!l.running) {
    if (auto st = ProcessTasks().Go("long-lived-child-launcher", LauncherLoop); !st) {
      return Fail(Wrap(st.error(), "start the launcher"));
    }
    l.running = true;
  }
  l.jobs.push_back(job);
  l.cv.notify_all();
  l.cv.wait(lk, [&] { return job->done; });
  if (!job->result) return Fail(job->result.error());
  return std::unique_ptr<LongLivedChild>(new LongLivedChild(*job->result));
}

LongLivedChild::~LongLivedChild() { Stop(); }

bool LongLivedChild::Exited() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  // Looked at without reaping, so that the pid stays ours until Stop.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == static_cast<pid_t>(pid_);
}

void LongLivedChild::Stop() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return;
  const auto pid = static_cast<pid_t>(pid_);
  jobobject::KillTree(pid, pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tovarin::platform
