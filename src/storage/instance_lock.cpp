#include "storage/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/syserror.hpp"
#include "common/text.hpp"

namespace tovarin::storage {

namespace {

// The pid recorded in the lock file; -1 when it cannot be read or parsed.
int64_t ReadPid(int fd) {
  char buf[64];
  ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return -1;
  auto pid = ParseInt(TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
  return pid ? *pid : -1;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& db_path) {
  const std::string lock_path = db_path + ".instance.lock";
  // A holder that is releasing deletes the file while we may have it open;
  // locking such an unlinked file would lock nothing, so check that the
  // locked file is still the one at the path and start over when it is not.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int err = errno;
      return Fail(Errorf("单实例锁读取失败（{}）: {}", lock_path, SysErrorText(err)));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EWOULDBLOCK) {
        int64_t pid = ReadPid(fd);
        close(fd);
        return Fail(
            Errorf("检测到另一个 Tovarin 实例正在运行（pid={}，锁文件 {}）——同一批 SQLite "
                   "库不允许并发双实例，请先退出已运行实例（C4）",
                   pid, lock_path));
      }
      close(fd);
      return Fail(Errorf("单实例锁接管失败: {}", SysErrorText(err)));
    }
    struct stat held {};
    struct stat at_path {};
    if (fstat(fd, &held) != 0 || stat(lock_path.c_str(), &at_path) != 0 || held.st_ino != at_path.st_ino ||
        held.st_dev != at_path.st_dev) {
      close(fd);
      continue;
    }
    // A file left by a process that died is simply taken over.
    const std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) == 0) {
      [[maybe_unused]] ssize_t w = pwrite(fd, pid.data(), pid.size(), 0);
    }
    std::printf("[INSTANCE-LOCK] acquired: %s (pid=%s)\n", lock_path.c_str(), pid.c_str());
    std::fflush(stdout);
    return std::unique_ptr<InstanceLock>(new InstanceLock(lock_path, fd));
  }
  return Fail(Errorf("单实例锁接管失败: {}", "lock file keeps being replaced"));
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  // Delete first, unlock second: whoever opens the path after this point
  // creates a fresh file and locks that one.
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

InstanceLock::~InstanceLock() { Release(); }

}  // namespace tovarin::storage
