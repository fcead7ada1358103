#include "shell/kill.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/syserror.hpp"
#include "common/text.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "shell/logger.hpp"
#include "shell/spawn.hpp"

namespace tovarin::shell {
namespace {

constexpr auto kGrace = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kFinalWait = std::chrono::milliseconds(5000);

// The file name of pid's executable, or "" when it cannot be read (ended,
// a zombie, or not ours to look at).
std::string ExeName(const std::string& pid_text) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + pid_text + "/exe", ec);
  if (ec) return "";
  return TrimSuffix(target.filename().string(), " (deleted)");
}

}  // namespace

namespace detail {

void kill_process_tree(BackendChild& child, const TreeStop& stop_tree, Clock& clock) {
  const pid_t pid = child.id();
  // A reaped child's pid may name another process by now: no tree step then.
  if (!child.reaped() && pid > 1) stop_tree(pid, pid);
  LogInfo("已 taskkill 子进程 (pid={})", pid);

  const SteadyTime deadline = clock.SteadyNow() + kGrace;
  while (clock.SteadyNow() < deadline) {
    auto st = child.try_wait();
    if (!st) {
      LogWarn("等待子进程退出时出错: {}", st.error());
      break;
    }
    if (st->has_value()) {
      LogInfo("子进程已退出: {}", (*st)->ToString());
      return;
    }
    clock.Sleep(Context(), kPoll);
  }

  if (auto killed = child.kill(); !killed) {
    LogWarn("强制 kill 子进程失败: {}", killed.error());
  } else {
    LogInfo("子进程已被强制 kill");
  }
  // A killed child ends at once; one stuck in the kernel is not waited for
  // past a few seconds (releasing it later still reaps it when it ends).
  pollfd p{child.pidfd(), POLLIN, 0};
  if (child.pidfd() >= 0) (void)::poll(&p, 1, static_cast<int>(kFinalWait.count()));
  (void)child.try_wait();
}

}  // namespace detail

void kill_process_tree(BackendChild& child) {
  detail::kill_process_tree(child, platform::jobobject::KillTree, *SystemClock());
}

Status kill_orphans(std::string_view exe_name) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Fail(Errorf("执行 taskkill 失败: {}", SysErrorText(errno)));
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  std::vector<std::string> ended;
  std::vector<std::string> failed;
  while (dirent* e = ::readdir(d)) {
    auto pid = ParseInt(e->d_name);
    if (!pid || *pid <= 1 || *pid == self) continue;
    struct stat st {};
    if (::stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (ExeName(e->d_name) != exe_name) continue;
    if (::kill(static_cast<pid_t>(*pid), SIGKILL) == 0) {
      ended.push_back(fmt::format("已终止 PID {}", *pid));
    } else if (errno != ESRCH) {
      failed.push_back(fmt::format("无法终止 PID {}: {}", *pid, SysErrorText(errno)));
    }
  }
  ::closedir(d);

  const std::string out = Join(ended, "; ");
  if (!failed.empty()) return Fail(Errorf("taskkill 退出码 Some(1): {} {}", out, Join(failed, "; ")));
  if (ended.empty()) {
    LogInfo("[updater] kill_orphans: 无残留进程");
  } else {
    LogInfo("[updater] kill_orphans: 已清理残留进程 {}", out);
  }
  return Ok();
}

Status kill_orphans() { return kill_orphans(kBackendExeName); }

}  // namespace tovarin::shell
