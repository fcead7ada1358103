/*
 * Copies items into the sandbox's trash and hands items to the recycle bin. A backup opens the
 * root, then the trash folder beneath it, claims a free name there and fills it by the item's
 * type: folder, link or regular file. copyPath and copyFile reuse the same copying steps for
 * destinations the caller picks. Delivery to the bin goes through one replaceable function shared
 * by the whole process and guarded by a mutex. The two halves do not call each other, so a caller
 * that wants a backup must take it before sending the item away.
 */
#include "safety/backup.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "foundation/persistence/call_backups.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "platform/files.hpp"
#include "platform/trash/trash.hpp"

namespace tovarin::safety {
namespace {

using persistence::detail::CleanPath;
using platform::OsError;

constexpr size_t kCopyBuffer = 64 * 1024;
// Candidate names tried before a backup gives up.
constexpr int kMaxBackupNames = 100000;

// Streams src into the open dst_fd and syncs it. The source is opened
// without following a link and without blocking on a pipe, and must be a
// regular file.
Status CopyFileToFd(const std::string& src, int dst_fd, const std::string& dst) {
  // O_NOFOLLOW covers the last part of the path only; links in the folders above it are still
  // followed.
  const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Fail(OsError("open", src, errno));
  // Closes the source on every way out, including the early return hidden in TOVARIN_TRY.
  struct InCloser {
    int fd;
    ~InCloser() { ::close(fd); }
  } closer{in};
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so the file that was checked is
  // the one that is read even if the path is replaced meanwhile.
  if (::fstat(in, &st) != 0) return Fail(OsError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", src));
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", src, errno));
    if (n == 0) break;
    TOVARIN_TRY(platform::WriteAll(dst_fd, std::string_view(buf.data(), static_cast<size_t>(n)), dst));
  }
  // Success is reported only after the data is synced, so a caller may overwrite the original once
  // this returns Ok. Closing dst_fd stays with the caller.
  if (::fsync(dst_fd) != 0) return Fail(OsError("sync", dst, errno));
  return Ok();
}

Status CopyLink(const std::string& src, const std::string& dst) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0) return Fail(OsError("readlink", src, errno));
  // readlink writes no terminator and answers the length, so this sets the true end of the string.
  // The target is kept as written, which means a relative link resolves from its new folder.
  target.resize(static_cast<size_t>(n));
  if (::symlink(target.c_str(), dst.c_str()) != 0) return Fail(OsError("symlink", dst, errno));
  return Ok();
}

// The identity of a folder, to recognise it under any of its names.
struct FolderId {
  // Both numbers are needed, since an inode number is unique only within one file system.
  dev_t dev = 0;
  ino_t ino = 0;
};

FolderId IdOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Copies the contents of the folder src into the existing folder dst. skip is
// the copy's own top folder, never entered (a backup of a folder that holds
// the trash must not copy itself). Folders are made owner-writable while
// they fill and get their own bits afterwards.
Status CopyTree(const std::string& src, const std::string& dst, const FolderId& skip) {
  auto names = platform::FolderNames(src, platform::FolderLink::kRefuse);
  if (!names) return Ok();  // an unreadable folder is skipped
  for (const auto& name : *names) {
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    struct stat st {};
    // An entry that vanished after the listing is passed over and does not fail the copy.
    if (::lstat(from.c_str(), &st) != 0) continue;
    // Backing up the root itself shows why: the walk reaches .trash, copies its older entries, and
    // stops here at the new copy, which would otherwise keep growing into itself.
    if (st.st_dev == skip.dev && st.st_ino == skip.ino) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) return Fail(OsError("mkdir", to, errno));
      TOVARIN_TRY(CopyTree(from, to, skip));
      // chmod is not filtered by the umask as the mode given to mkdir is, so the copy gets exactly
      // the source's nine bits; setuid, setgid and sticky are dropped.
      if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return Fail(OsError("chmod", to, errno));
    } else if (S_ISLNK(st.st_mode)) {
      TOVARIN_TRY(CopyLink(from, to));
    } else if (S_ISREG(st.st_mode)) {
      TOVARIN_TRY(copyFile(from, to, st));
    }
    // Pipes, sockets and devices hold no content to keep; reading one could block forever.
  }
  return Ok();
}

// A function-local static is built on first use, so the lock is ready even for a caller that runs
// during static initialisation.
std::mutex& RecycleMutex() {
  static std::mutex mu;
  return mu;
}

// Hold RecycleMutex while touching the returned reference. An empty function means the real
// delivery.
std::function<Status(const std::string&)>& RecycleSlot() {
  static std::function<Status(const std::string&)> deliver;
  return deliver;
}

// Both errors are attached as causes, so a caller can test for ErrRecycleUnavailable and still see
// what went wrong underneath.
Error RecycleFailure(std::string text, const Error& cause) {
  return Error::WithCauses(fmt::format("{}: {}: {}", text, cause.message(), ErrRecycleUnavailable().message()),
                           {cause, ErrRecycleUnavailable()});
}

// The last field is whole milliseconds, cut and not rounded: 123999999 ns gives 123.
std::string Stamp(Clock& clock) {
  const Time t = clock.Now().Local();
  const auto f = t.Civil();
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{:03d}", f.year, f.month, f.day, f.hour, f.minute, f.second,
                     t.Nanosecond() / 1000000);
}

}  // namespace

const Error& ErrRecycleUnavailable() {
  static const Error err = Error::Sentinel("回收站不可用：删除已被拒绝（文件原地保留，未做任何永久删除）");
  return err;
}

bool isInsideTrash(std::string_view path) {
  const std::string root = Getenv(persistence::kFileRootEnv);
  if (root.empty()) return false;
  const std::string clean_root = CleanPath(root);
  const std::string trash = clean_root + "/" + std::string(kTrashFolder);
  if (persistence::isPathWithin(path, trash)) return true;
  // Resolved paths name the trash by its real path when the root is a link.
  const std::string real_trash = persistence::resolveExistingThenSymlink(trash, clean_root).first;
  // With a root /link that points to /data/box, the path /data/box/.trash/x fails the first
  // comparison and is recognised by this one.
  return real_trash != trash && persistence::isPathWithin(path, real_trash);
}

// The recursion rests on the first two answers: a missing entry counts 0 and anything that is not
// a folder counts 1. A folder adds only what it holds, so one with two files and an empty
// subfolder gives 2.
int64_t countFilesUnder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return 1;
  int64_t count = 0;
  if (auto names = platform::FolderNames(dir, platform::FolderLink::kRefuse)) {
    for (const auto& name : *names) count += countFilesUnder(dir + "/" + name);
  }
  return count;
}

Result<std::string> backupToTrash(const std::string& path, std::string_view op) {
  return backupToTrash(path, op, *SystemClock());
}

Result<std::string> backupToTrash(const std::string& path, std::string_view op, Clock& clock) {
  const std::string root = Getenv(persistence::kFileRootEnv);
  if (root.empty()) {
    return Fail(Errorf("备份失败：{} 未设置，拒绝执行危险动作", persistence::kFileRootEnv));
  }
  const std::string clean_root = CleanPath(root);
  const std::string trash = clean_root + "/" + std::string(kTrashFolder);
  // The trash is reached from the root without following any link: a
  // ".trash" that is a link would carry every backup out of the sandbox.
  platform::DirFd root_fd(::open(clean_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) {
    return Fail(Wrap(OsError("open", clean_root, errno), "备份失败：无法创建备份区 {}", trash));
  }
  auto trash_fd = platform::OpenDirChain(root_fd.get(), kTrashFolder, 0755, clean_root);
  if (!trash_fd) {
    if (IsError(trash_fd.error(), platform::ErrLinkInFolderChain())) {
      return Fail(Wrap(trash_fd.error(), "备份失败：备份区 {} 是链接，拒绝把备份写到沙箱之外", trash));
    }
    return Fail(Wrap(trash_fd.error(), "备份失败：无法创建备份区 {}", trash));
  }
  // Every name below goes through the open folder, whatever its path does meanwhile.
  const std::string held = trash_fd->ProcPath();
  // Built once before the search, so the candidates share one time stamp and differ only in their
  // number.
  const std::string name = fmt::format("._{}_{}_{}", Stamp(clock), op, platform::BaseName(CleanPath(path)));
  // The wrapping text names the ordinary trash path, while the file calls below work through the
  // held folder.
  auto copy_failed = [&](const std::string& dest, const Error& cause) {
    return Fail(Wrap(cause, "备份失败（{} → {}）", path, dest));
  };

  // The type found here picks the branch for every candidate name. lstat keeps a link a link.
  struct stat src {};
  if (::lstat(path.c_str(), &src) != 0) return copy_failed(trash + "/" + name, OsError("lstat", path, errno));

  for (int n = 1; n <= kMaxBackupNames; ++n) {
    const std::string entry = n == 1 ? name : fmt::format("{}-{}", name, n);
    const std::string dest = trash + "/" + entry;
    const std::string real = held + "/" + entry;
    struct stat taken {};
    if (::fstatat(trash_fd->get(), entry.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    // Only "no such entry" means the name is free. Other errors, such as a name that is too long,
    // end the search, because a further suffix would not help.
    if (errno != ENOENT) return copy_failed(dest, OsError("lstat", dest, errno));
    // Creating the copy's first entry exclusively claims the name; a backup
    // racing for the same name finds it taken and moves on.
    int err = 0;
    if (S_ISDIR(src.st_mode)) {
      if (::mkdirat(trash_fd->get(), entry.c_str(), 0700) != 0) err = errno;
      if (err == 0) {
        // The identity is taken after mkdirat, when the folder to be skipped exists. Once a name
        // is claimed, a failed copy returns at once and does not try the next name.
        auto copied = CopyTree(path, real, IdOf(real));
        if (copied && ::fchmodat(trash_fd->get(), entry.c_str(), src.st_mode & 0777, 0) != 0) {
          copied = Fail(OsError("chmod", dest, errno));
        }
        if (!copied) return copy_failed(dest, copied.error());
      }
    } else if (S_ISLNK(src.st_mode)) {
      auto linked = CopyLink(path, real);
      if (!linked) {
        // CopyLink answers an Error and no errno, so a second look decides: if the name now
        // exists, another backup took it and the search moves on; if not, the failure is real.
        const bool taken_now = ::fstatat(trash_fd->get(), entry.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0;
        if (!taken_now) return copy_failed(dest, linked.error());
        err = EEXIST;
      }
    } else if (S_ISREG(src.st_mode)) {
      const int fd =
          ::openat(trash_fd->get(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) err = errno;
      if (fd >= 0) {
        // The bits are set before any data arrives. A read-only mode such as 0440 does not stop
        // the copy, because the descriptor is already open for writing.
        Status copied =
            ::fchmod(fd, src.st_mode & 0777) == 0 ? CopyFileToFd(path, fd, dest) : Fail(OsError("chmod", dest, errno));
        ::close(fd);
        if (!copied) return copy_failed(dest, copied.error());
      }
    } else {
      // A pipe, socket or device named directly is an error here, while CopyTree passes over one
      // inside a folder.
      return copy_failed(dest, Errorf("open {}: not a regular file", path));
    }
    if (err == EEXIST) continue;
    if (err != 0) return copy_failed(dest, OsError(S_ISDIR(src.st_mode) ? "mkdir" : "open", dest, err));
    return std::string(kTrashFolder) + "/" + entry;
  }
  return copy_failed(trash + "/" + name, Errorf("no free backup name after {} tries", kMaxBackupNames));
}

// The ledger is keyed by path alone, so on a hit op and clock are ignored. A path is added only
// after its backup succeeded, which lets a failed one be tried again within the same call.
Result<std::string> backupToTrashOnce(const Context& ctx, const std::string& path, std::string_view op, Clock& clock) {
  auto ledger = persistence::CallBackupsFrom(ctx);
  if (ledger) {
    if (auto taken = ledger->Find(path)) return *taken;
  }
  TOVARIN_ASSIGN_OR_RETURN(std::string backup, backupToTrash(path, op, clock));
  if (ledger) ledger->Add(path, backup);
  return backup;
}

Status copyPath(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Fail(OsError("lstat", src, errno));
  if (S_ISLNK(st.st_mode)) return CopyLink(src, dst);
  if (!S_ISDIR(st.st_mode)) return copyFile(src, dst, st);
  // Parent folders are made for a folder tree only; files and links need theirs to exist. For
  // /a/b/c this makes /a/b, and a dst directly below / or without a slash needs nothing.
  if (const size_t slash = dst.rfind('/'); slash != std::string::npos && slash > 0) {
    TOVARIN_TRY(platform::MkdirAll(dst.substr(0, slash), 0755));
  }
  // An existing top folder is accepted and filled, but CopyTree fails on a subfolder that is
  // already there.
  if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) return Fail(OsError("mkdir", dst, errno));
  TOVARIN_TRY(CopyTree(src, dst, IdOf(dst)));
  if (::chmod(dst.c_str(), st.st_mode & 0777) != 0) return Fail(OsError("chmod", dst, errno));
  return Ok();
}

// dst is emptied before src is opened, so the two must not be the same file. A dst that is itself
// a link is refused.
Status copyFile(const std::string& src, const std::string& dst, const struct stat& info) {
  const mode_t mode = info.st_mode & 0777;
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OsError("open", dst, errno));
  // open filters the mode through the umask and ignores it for an existing file. With umask 022 a
  // 0664 file would end up 0644; fchmod puts 0664 back.
  Status copied = ::fchmod(fd, mode) == 0 ? CopyFileToFd(src, fd, dst) : Fail(OsError("chmod", dst, errno));
  ::close(fd);
  return copied;
}

Status sendToRecycleBin(const std::string& path) {
  std::function<Status(const std::string&)> deliver;
  {
    // The function is copied under the lock and called after it is released, so a slow delivery
    // blocks nobody and one that calls back into this code cannot deadlock.
    std::lock_guard lk(RecycleMutex());
    deliver = RecycleSlot();
  }
  return deliver ? deliver(path) : sendToRecycleBinOS(path);
}

Status sendToRecycleBinOS(const std::string& path) {
  // System calls stop at the first NUL, so "a\0b" would act on "a", a different item. This refusal
  // does not carry ErrRecycleUnavailable.
  if (path.find('\0') != std::string::npos) {
    return Fail(Wrap(Error::New("invalid argument"), "回收站投递失败（非法路径）"));
  }
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Fail(RecycleFailure(fmt::format("回收站投递失败（路径无法解析为完全限定路径 {}）", GoQuote(path)),
                                 OsError("getwd", ".", errno)));
    }
    // getcwd fills only the start of the buffer, so the string is cut at the terminator before the
    // path is appended.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    abs = cwd + "/" + abs;
  }
  abs = CleanPath(abs);
  // Checked before anything moves, and answered with the bare sentinel; a failure of the move
  // itself is wrapped instead.
  if (!recycleVolumeSupported(abs)) return Fail(ErrRecycleUnavailable());
  if (auto moved = platform::trash::MoveToTrash(abs); !moved) {
    return Fail(RecycleFailure("回收站投递失败（移入回收站失败）", moved.error()));
  }
  return Ok();
}

bool recycleVolumeSupported(const std::string& path) { return platform::trash::VolumeSupported(path); }

namespace testing {

// The earlier delivery is kept and put back by the destructor, so replacements nest, provided they
// end in reverse order.
ScopedRecycleBin::ScopedRecycleBin(std::function<Status(const std::string&)> deliver) {
  std::lock_guard lk(RecycleMutex());
  previous_ = std::exchange(RecycleSlot(), std::move(deliver));
}

ScopedRecycleBin::~ScopedRecycleBin() {
  std::lock_guard lk(RecycleMutex());
  RecycleSlot() = std::move(previous_);
}

}  // namespace testing

}  // namespace tovarin::safety
