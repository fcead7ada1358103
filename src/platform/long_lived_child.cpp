/*
 * Starts children that outlive the call that asked for them, and ends their whole tree on Stop.
 * Start queues a job and waits until the single launcher thread has forked it; both sides share
 * one mutex and condition variable. The launcher does the forking because a child gets its death
 * signal when the thread that forked it ends, which must not be the caller's.
 */
#include "platform/long_lived_child.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>

#include <sys/wait.h>
#include <unistd.h>

#include "common/context.hpp"
#include "common/task_group.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "platform/spawn.hpp"

namespace tovarin::platform {

namespace {

// Forks and executes on the calling thread (the launcher), which becomes the
// thread whose end sends the child its death signal.
Result<pid_t> ForkExec(const LongLivedSpec& spec, const std::string& exe) {
  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return detail::SpawnInGroup(exe, argv, spec.env, spec.dir, {});
}

// Shared by the waiting caller and the queue. done and result are guarded by the launcher's mutex;
// result keeps its initial error if the launcher stops before reaching the job.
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
  // Registered before lk is taken, since the callback locks the same mutex. That lock keeps the
  // wake-up from falling between the loop's check and its wait.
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
    // Forking without the lock lets other callers queue meanwhile.
    lk.unlock();
    Result<pid_t> r = ForkExec(job->spec, job->exe);
    lk.lock();
    job->result = std::move(r);
    job->done = true;
    l.cv.notify_all();
  }
}

}  // namespace

Result<std::unique_ptr<LongLivedChild>> LongLivedChild::Start(const LongLivedSpec& spec) {
  TOVARIN_ASSIGN_OR_RETURN(std::string exe, jobobject::LookPath(spec.program));
  auto job = std::make_shared<Job>();
  job->spec = spec;
  job->exe = std::move(exe);
  Launcher& l = TheLauncher();
  std::unique_lock lk(l.mu);
  // Checked and set under one lock, so two callers cannot both start a launcher.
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
  // While the child still runs, the call succeeds and leaves si_pid at 0.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == static_cast<pid_t>(pid_);
}

void LongLivedChild::Stop() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return;
  const auto pid = static_cast<pid_t>(pid_);
  // Killing comes before reaping: the unreaped child keeps its pid from being reused.
  jobobject::KillTree(pid, pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tovarin::platform
