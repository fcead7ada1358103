#include "shell/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "shell/logger.hpp"

namespace tovarin::shell {
namespace {

std::string PathText(const std::filesystem::path& p) { return ToValidUTF8(p.string()); }

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<BackendChild> spawn_backend(const AppHandle& app, uint16_t port, const std::filesystem::path& exe) {
  // 1. The shell's own program and folder.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("无法获取当前 exe 路径: {}", SysErrorText(ec.value())));
  const std::filesystem::path self_dir = self.parent_path();
  if (self_dir.empty()) return Fail("无法获取 exe 父目录");

  // 2. Working folder: the executable's folder. A relative path is made
  // absolute first, so that the program run is the one named here and not
  // one looked up again from inside the new working folder.
  std::filesystem::path program = exe;
  std::filesystem::path work_dir;
  if (!exe.has_relative_path()) {
    work_dir = self_dir;
  } else {
    program = std::filesystem::absolute(exe, ec);
    if (ec) program = exe;
    work_dir = program.parent_path();
  }

  // 3. A missing ".env" changes nothing but is worth a line.
  struct stat st {};
  if (::stat((work_dir / ".env").c_str(), &st) != 0) {
    LogInfo("[spawn] bin/.env 缺失（零配置启动，后端 CWD={}）", PathText(work_dir));
  }

  // 4. The backend's home folder.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return Fail(Errorf("获取 app_data_dir 失败: {}", data_dir.error()));
  const std::filesystem::path home = *data_dir / kBackendHomeName;
  std::filesystem::create_directories(home, ec);
  if (ec) return Fail(Errorf("创建 TOVARIN_HOME 目录失败 {}: {}", PathText(home), SysErrorText(ec.value())));
  const std::string home_text = PathText(home);

  // 5, 6.
  LogInfo("注入 TOVARIN_HOME={}", home_text);
  LogInfo("spawn 子进程: {} all --port={} (cwd={})", PathText(program), port, PathText(work_dir));

  // 7. The log file, fresh at every start, readable by the user alone.
  const std::filesystem::path log_path = work_dir / kBackendLogName;
  FdCloser log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log_fd.get() < 0 || ::fchmod(log_fd.get(), 0600) != 0) {
    return Fail(Errorf("创建子进程日志文件失败 {}: {}", PathText(log_path), SysErrorText(errno)));
  }
  FdCloser err_fd(::fcntl(log_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (err_fd.get() < 0) return Fail(Errorf("clone 日志 fd 失败: {}", SysErrorText(errno)));

  // 8. The process: its own session and process group (no terminal, no
  // terminal signals), default signal handling, no signal blocked.
  const std::string program_text = program.string();
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {program_text, "all", "--port", port_text};
  std::map<std::string, std::string> env = Environ();
  env.insert_or_assign("TOVARIN_HOME", home_text);
  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGTTIN, SIGTTOU, SIGTSTP}) {
    sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, log_fd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_fd.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addchdir_np(&setup.actions, work_dir.c_str());

  // 9.
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      rc != 0) {
    return Fail(Errorf("spawn 子进程失败: {}", SysErrorText(rc)));
  }
  // The pid stays ours until we reap it, so opening its descriptor now is safe.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(Errorf("spawn 子进程失败: {}", SysErrorText(err)));
  }

  // 10.
  LogInfo("子进程日志重定向至: {}", PathText(log_path));
  return BackendChild(pid, pidfd);
}

}  // namespace tovarin::shell
