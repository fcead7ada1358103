#include "platform/jobobject/jobobject.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/child_env.hpp"
#include "platform/procs.hpp"

namespace tovarin::platform::jobobject {
namespace {

std::atomic<bool> g_cgroups_enabled{true};

// The standard logger's line: date, time, message, to standard error.
void LogLine(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
}

Error SysError(const std::string& prefix, int err) { return Errorf("{}: {}", prefix, SysErrorText(err)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

bool WriteFileText(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HasWord(const std::string& list, std::string_view word) {
  for (const auto& w : Fields(list)) {
    if (w == word) return true;
  }
  return false;
}

// ---- control groups ------------------------------------------------------

// The cgroup v2 folder this process lives in, or "" when there is none.
std::string OwnControlGroupDir() {
  std::string mount;
  {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      const auto dash = line.find(" - ");
      if (dash == std::string::npos) continue;
      auto after = Fields(line.substr(dash + 3));
      if (after.empty() || after[0] != "cgroup2") continue;
      auto before = Fields(line.substr(0, dash));
      if (before.size() >= 5) {
        mount = before[4];
        break;
      }
    }
  }
  if (mount.empty()) return "";
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (HasPrefix(line, "0::")) {
      std::string rel = line.substr(3);
      if (rel.empty() || rel[0] != '/' || Contains(rel, "(deleted)")) return "";
      return rel == "/" ? mount : mount + rel;
    }
  }
  return "";
}

// Makes sure the controller is usable by child groups of dir.
bool EnableController(const std::string& dir, std::string_view controller) {
  if (!HasWord(ReadFileText(dir + "/cgroup.controllers"), controller)) return false;
  if (HasWord(ReadFileText(dir + "/cgroup.subtree_control"), controller)) return true;
  // Refused while dir itself holds processes (other than at the root).
  return WriteFileText(dir + "/cgroup.subtree_control", "+" + std::string(controller));
}

void KillGroupMembers(const std::string& dir) {
  if (WriteFileText(dir + "/cgroup.kill", "1")) return;
  for (const auto& m : Fields(ReadFileText(dir + "/cgroup.procs"))) {
    auto pid = ParseInt(m);
    if (pid && *pid > 0) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

// Groups left by a backend that died while its runs went on: the parent-death
// signal reached only each run's first process, so finish the rest now.
void SweepStaleGroups(const std::string& parent) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!HasPrefix(name, "tovarin-run-")) continue;
    auto owner = ParseInt(Split(name.substr(12), "-").front());
    if (owner && *owner > 0 && !ProcessAlive(*owner)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    const std::string dir = parent + "/" + name;
    KillGroupMembers(dir);
    ::rmdir(dir.c_str());  // may still be busy; the next sweep retries
  }
}

// One control group per run: joined by the child before it runs the program,
// killed as a whole, removed at the end.
class ControlGroup {
 public:
  static std::unique_ptr<ControlGroup> Make(const Options& opts) {
    if (!g_cgroups_enabled.load()) return nullptr;
    const std::string parent = OwnControlGroupDir();
    if (parent.empty() || ::access((parent + "/cgroup.procs").c_str(), W_OK) != 0) return nullptr;
    const bool want_memory = opts.memory_mb >= 1;
    const bool want_pids = opts.active_process_limit > 0;
    const bool memory = want_memory && EnableController(parent, "memory");
    const bool pids = want_pids && EnableController(parent, "pids");
    SweepStaleGroups(parent);
    std::string dir = parent + "/tovarin-run-" + std::to_string(::getpid()) + "-" + RandomHex(6);
    if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
    auto g = std::unique_ptr<ControlGroup>(new ControlGroup(std::move(dir)));
    // Without cgroup.kill (kernels before 5.14) the group still lists its
    // members, which is all the kill needs.
    if (memory) {
      g->memory_ = WriteFileText(g->dir_ + "/memory.max", std::to_string(opts.memory_mb * (int64_t{1} << 20)));
      // The limit counts swapped-out memory too, as committed memory does.
      if (g->memory_) WriteFileText(g->dir_ + "/memory.swap.max", "0");
    }
    if (pids) g->pids_ = WriteFileText(g->dir_ + "/pids.max", std::to_string(opts.active_process_limit));
    g->procs_ = Fd(::open((g->dir_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (g->procs_.get() < 0) return nullptr;
    return g;
  }

  ~ControlGroup() {
    procs_.reset();
    // Members leave the group as they exit; give them a moment, then remove it.
    for (int i = 0; i < 200; ++i) {
      if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
      if (errno != EBUSY) break;
      KillAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LogLine(fmt::format("[jobobject] remove control group {} failed: {}", dir_, SysErrorText(errno)));
  }

  int procs_fd() const { return procs_.get(); }
  bool memory() const { return memory_; }
  bool pids() const { return pids_; }

  // Kills every process in the group and waits (bounded) until none is left.
  void KillAll() {
    for (int i = 0; i < 200; ++i) {
      if (Fields(ReadFileText(dir_ + "/cgroup.procs")).empty()) return;
      KillGroupMembers(dir_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  explicit ControlGroup(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  Fd procs_;
  bool memory_ = false;
  bool pids_ = false;
};

// ---- process group and /proc sweep ---------------------------------------

struct ProcEntry {
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
};

std::map<pid_t, ProcEntry> ReadProcTable() {
  std::map<pid_t, ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    auto pid = ParseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcEntry p;
    rest >> p.state >> p.ppid >> p.pgid;
    if (!rest) continue;
    out[static_cast<pid_t>(*pid)] = p;
  }
  ::closedir(d);
  return out;
}

// Live processes of the run: members of its process group, and every
// descendant of the program, of a group member or of a process already
// found (which catches children that moved to a session of their own).
std::set<pid_t> TreeMembers(pid_t root, pid_t pgid, const std::set<pid_t>& found) {
  auto table = ReadProcTable();
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, p] : table) children[p.ppid].push_back(pid);
  std::vector<pid_t> stack(found.begin(), found.end());
  stack.push_back(root);
  for (const auto& [pid, p] : table) {
    if (p.pgid == pgid) stack.push_back(pid);
  }
  std::set<pid_t> seen;
  while (!stack.empty()) {
    pid_t pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    for (pid_t c : children[pid]) stack.push_back(c);
  }
  std::set<pid_t> live;
  const pid_t self = ::getpid();
  for (pid_t pid : seen) {
    auto it = table.find(pid);
    if (it == table.end() || pid == self) continue;
    if (it->second.state == 'Z' || it->second.state == 'X') continue;
    live.insert(pid);
  }
  return live;
}

bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

// The tree is stopped first: a stopped process cannot fork, and its
// children stay its children (a killed parent would hand them to init, out
// of sight of the walk).
void KillTree(pid_t root, pid_t pgid) {
  std::set<pid_t> found;
  for (int round = 0; round < 50; ++round) {
    bool grew = false;
    for (pid_t pid : TreeMembers(root, pgid, found)) {
      if (found.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        grew = true;
      }
    }
    ::kill(-pgid, SIGSTOP);
    if (!grew) break;
  }
  ::kill(-pgid, SIGKILL);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  for (int i = 0; i < 400; ++i) {
    bool all_gone = true;
    for (pid_t pid : found) {
      if (!Gone(pid)) {
        all_gone = false;
        break;
      }
    }
    if (all_gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// ---- program lookup ------------------------------------------------------

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// ---- output files --------------------------------------------------------

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// A descriptor at 3 or above. The child puts its sources onto 0, 1 and 2
// one after another; a source sitting on one of those (a backend started with
// a standard stream closed) would be overwritten before its own turn.
tovarin::Result<Fd> AboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(SysError("fcntl", errno));
  return Fd(moved);
}

struct OutputPipe {
  Fd read;
  Fd write;
};

// A pipe for one of the program's output streams. The read end is ours and
// non-blocking; the write end goes to the child.
tovarin::Result<OutputPipe> NewOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Fd r(fds[0]);
  Fd w(fds[1]);
  if (::fcntl(r.get(), F_SETFL, O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));
  TOVARIN_ASSIGN_OR_RETURN(Fd r_high, AboveStdio(std::move(r)));
  TOVARIN_ASSIGN_OR_RETURN(Fd w_high, AboveStdio(std::move(w)));
  return OutputPipe{std::move(r_high), std::move(w_high)};
}

// One output stream as it arrives: at most limit bytes are kept, the rest is
// read and dropped so that the program never blocks on a full pipe.
struct StreamSink {
  Fd fd;
  std::string text;
  size_t limit = 0;
  bool open() const { return fd.get() >= 0; }
  // Reads what is there now, in at most max_reads reads (so that a fast
  // writer cannot keep the caller here); closes the fd at the stream's end.
  void Drain(int max_reads = 16) {
    char buf[65536];
    for (int i = 0; i < max_reads && open(); ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      if (text.size() < limit) text.append(buf, std::min(static_cast<size_t>(n), limit - text.size()));
    }
  }
};

// The program's standard input: /dev/null, or an unlinked temporary file
// holding text (a file, not a pipe, so that a program that never reads it
// cannot block the run).
tovarin::Result<Fd> NewInputFile(const std::string& text) {
  if (text.empty()) {
    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.get() < 0) return Fail(SysError("open /dev/null", errno));
    return AboveStdio(std::move(devnull));
  }
  std::string path = TempDir() + "/tovarin_job_in_XXXXXX";
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open " + path, errno));
  ::unlink(path.c_str());
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SysError("write " + path, errno));
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Fail(SysError("lseek " + path, errno));
  return AboveStdio(std::move(fd));
}

// ---- start ---------------------------------------------------------------

// What the child reports back through the close-on-exec pipe.
struct ChildReport {
  char kind;   // 'E' start failed, 'W' warning (the run goes on)
  char stage;  // 'c' chdir, 'x' exec, 'r' rlimit, 'g' control group
  int err;
};

void Report(int fd, char kind, char stage, int err) {
  ChildReport r{kind, stage, err};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof(r));
  } while (n < 0 && errno == EINTR);
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  bool wait_failed = false;
  bool context_done = false;
};

}  // namespace

// A name with a slash is used as given; a bare name is searched on PATH. A
// program found only through a relative PATH entry is refused.
tovarin::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return Fail(Errorf("exec: {}: executable file not found in $PATH", GoQuote(name)));
  for (const auto& dir : Split(Getenv("PATH"), ":")) {
    const std::string d = dir.empty() ? "." : dir;
    const std::string path = d + "/" + name;
    if (!IsExecutableFile(path)) continue;
    if (d[0] != '/') {
      return Fail(Errorf("exec: {}: cannot run executable found relative to current directory", GoQuote(name)));
    }
    return path;
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", GoQuote(name)));
}

void SetControlGroupsEnabled(bool enabled) { g_cgroups_enabled.store(enabled); }

ControlGroupSupport ProbeControlGroup(const Options& opts) {
  auto g = ControlGroup::Make(opts);
  if (!g) return {};
  return {true, g->memory(), g->pids()};
}

tovarin::Result<Result> Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                            const std::string& dir, const std::optional<std::vector<std::string>>& env,
                            const Options& opts) {
  // The run's group and its limits.
  std::unique_ptr<ControlGroup> group = ControlGroup::Make(opts);
  const bool limit_address_space = opts.memory_mb >= 1 && !(group && group->memory());
  if (opts.active_process_limit > 0 && !(group && group->pids())) {
    LogLine(fmt::format("[jobobject] process limit {} not applied: no control group with the pids controller",
                        opts.active_process_limit));
  }

  TOVARIN_ASSIGN_OR_RETURN(const std::string exe, LookPath(name));
  TOVARIN_ASSIGN_OR_RETURN(OutputPipe out_pipe, NewOutputPipe());
  TOVARIN_ASSIGN_OR_RETURN(OutputPipe err_pipe, NewOutputPipe());
  // Wakes the reading loop when the program ends or the context does.
  TOVARIN_ASSIGN_OR_RETURN(OutputPipe wake, NewOutputPipe());
  if (::fcntl(wake.write.get(), F_SETFL, O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));

  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> argv_s;
  argv_s.push_back(name);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env ? *env : ChildEnvironment();
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);
  const std::string workdir = dir;
  struct rlimit as_limit {};
  if (limit_address_space) {
    as_limit.rlim_cur = as_limit.rlim_max = static_cast<rlim_t>(opts.memory_mb + kAddressSpaceRoomMB) << 20;
  }

  TOVARIN_ASSIGN_OR_RETURN(Fd input, NewInputFile(opts.stdin_text));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Fd report_r(pipefd[0]);
  TOVARIN_ASSIGN_OR_RETURN(Fd report_w, AboveStdio(Fd(pipefd[1])));

  const int cg_fd = group ? group->procs_fd() : -1;
  const pid_t parent = ::getpid();
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child.
    const int w = report_w.get();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::setsid();
    // Sent when the forking thread ends; Run keeps that thread until the
    // program has ended, so in effect when the backend dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);  // the backend is already gone
    if (cg_fd >= 0 && ::write(cg_fd, "0", 1) != 1) Report(w, 'W', 'g', errno);
    if (limit_address_space && ::setrlimit(RLIMIT_AS, &as_limit) != 0) {
      Report(w, 'E', 'r', errno);
      ::_exit(127);
    }
    ::dup2(input.get(), 0);
    ::dup2(out_pipe.write.get(), 1);
    ::dup2(err_pipe.write.get(), 2);
    // Descriptors other threads opened without close-on-exec stay ours.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
      Report(w, 'E', 'c', errno);
      ::_exit(127);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    Report(w, 'E', 'x', errno);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(SysError("fork/exec " + exe, fork_errno));
  report_w.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  // Read the child's reports until exec closes the pipe.
  bool in_group = static_cast<bool>(group);
  std::optional<ChildReport> failure;
  for (;;) {
    ChildReport r{};
    ssize_t n = ::read(report_r.get(), &r, sizeof(r));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(r))) break;
    if (r.kind == 'W') {
      in_group = false;
      LogLine(fmt::format("[jobobject] join control group (pid={}) failed, degrade to process-group kill: {}", pid,
                          SysErrorText(r.err)));
    } else {
      failure = r;
    }
  }
  if (failure) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure->stage) {
      case 'c': return Fail(SysError("chdir " + workdir, failure->err));
      case 'r': return Fail(SysError("setrlimit", failure->err));
      default: return Fail(SysError("fork/exec " + exe, failure->err));
    }
  }

  // Wait for the program's end (without reaping it, so that its process id
  // and group cannot be reused until the tree is killed) or the context's.
  auto state = std::make_shared<WaitState>();
  const int wake_w = wake.write.get();
  auto poke = [wake_w] {
    ssize_t n;
    do {
      n = ::write(wake_w, "x", 1);
    } while (n < 0 && errno == EINTR);
  };
  std::thread waiter([state, pid, poke] {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    std::lock_guard lk(state->mu);
    state->exited = true;
    state->wait_failed = rc < 0;
    state->cv.notify_all();
    poke();
  });
  DoneRegistration on_done = ctx.OnDone([state, poke] {
    std::lock_guard lk(state->mu);
    state->context_done = true;
    state->cv.notify_all();
    poke();
  });

  // Read both streams as they come until the program or the context ends.
  StreamSink out{std::move(out_pipe.read), {}, opts.output_limit};
  StreamSink err{std::move(err_pipe.read), {}, opts.output_limit};
  for (;;) {
    {
      std::lock_guard lk(state->mu);
      if (state->exited || state->context_done) break;
    }
    struct pollfd fds[3] = {{out.fd.get(), POLLIN, 0}, {err.fd.get(), POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
    int rc = ::poll(fds, 3, -1);  // a closed stream has fd -1, which poll skips
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) out.Drain();
    if (fds[1].revents != 0) err.Drain();
    if (fds[2].revents != 0) {
      char buf[64];
      while (::read(wake.read.get(), buf, sizeof(buf)) > 0) {
      }
    }
  }

  bool killed = false;
  {
    std::unique_lock lk(state->mu);
    if (!state->exited) {
      lk.unlock();
      killed = true;
      if (in_group) group->KillAll();
      KillTree(pid, pid);
      lk.lock();
      state->cv.wait(lk, [&] { return state->exited; });
    }
  }
  waiter.join();
  on_done.Release();

  // Whatever the program left running dies with the run.
  if (in_group) group->KillAll();
  KillTree(pid, pid);
  // What the tree wrote before it ended is still in the pipes. A writer that
  // escaped the kill cannot hold the run: only what is there now is read.
  out.Drain(256);
  err.Drain(256);

  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  group.reset();

  Result res;
  res.stdout_text = std::move(out.text);
  res.stderr_text = std::move(err.text);
  if (state->wait_failed || reaped != pid) {
    res.exit_code = -1;
  } else if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && killed) {
    res.exit_code = 1;
  } else {
    res.exit_code = -1;
  }
  return res;
}

}  // namespace tovarin::platform::jobobject
