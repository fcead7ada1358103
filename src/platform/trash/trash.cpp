/*
 * Moves items into the user's home trash by rename and records where they came from. MoveToTrash
 * claims a name by creating its info file, checks that files/ has no such entry, flushes the info
 * and only then renames; when a later step fails, the claim is removed again. It does not ask
 * VolumeSupported itself: for an item on another file system the rename fails and the item stays
 * in place. The replaceable drive probe is shared by the whole process behind one mutex.
 */
#include "platform/trash/trash.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/time.hpp"
#include "platform/files.hpp"

namespace tovarin::platform::trash {
namespace {

// Names tried for one item before giving up (name, name.2, ... name.N).
constexpr int kMaxNameTries = 10000;

std::mutex& ProbeMutex() {
  static std::mutex mu;
  return mu;
}

DriveProbe& ProbeSlot() {
  static DriveProbe probe;
  return probe;
}

DriveType ProbeDrive(const std::string& path) {
  // The probe is copied under the lock and called after it is released, so a slow probe holds
  // nobody up and one that replaces the probe itself does not deadlock.
  DriveProbe probe;
  {
    std::lock_guard lk(ProbeMutex());
    probe = ProbeSlot();
  }
  return probe ? probe(path) : DriveTypeOf(path);
}

// "a.txt" -> "a.2.txt"; ".profile" and "dir" take the number at the end.
std::string NumberedName(const std::string& base, int n) {
  if (n == 1) return base;
  // Only the last dot counts: "a.tar.gz" with n = 3 becomes "a.tar.3.gz".
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}.{}", base, n);
  return fmt::format("{}.{}{}", base.substr(0, dot), n, base.substr(dot));
}

std::string InfoText(const std::string& path) {
  const auto f = Time::Now().Civil();
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}\n",
                     EscapeTrashPath(path), f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// rename without replacing an entry that appeared meanwhile. File systems
// that cannot refuse a replacement fall back to a plain rename; the name was
// checked free just before.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call. Other
  // errors, EEXIST among them, go back to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

Result<std::string> HomeTrashDir() {
  if (std::string data = Getenv("XDG_DATA_HOME"); !data.empty()) return data + "/Trash";
  if (std::string home = Getenv("HOME"); !home.empty()) return home + "/.local/share/Trash";
  return Fail("neither XDG_DATA_HOME nor HOME is set");
}

bool VolumeSupported(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  // The holding folder is probed, not the item, because a link's target may lie on another volume;
  // the lstat below looks at the link itself for the same reason.
  if (ProbeDrive(ParentDir(path)) != DriveType::kFixed) return false;
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return false;
  auto dir = HomeTrashDir();
  if (!dir) return false;
  // The trash may not exist yet: the nearest existing folder above it is on
  // the file system it will be created on.
  std::string probe = *dir;
  struct stat trash {};
  // If only /home/u/.local exists, the climb goes from /home/u/.local/share/Trash over
  // /home/u/.local/share to /home/u/.local. A path that is its own parent ends it.
  while (::stat(probe.c_str(), &trash) != 0) {
    const std::string parent = ParentDir(probe);
    if (parent == probe) return false;
    probe = parent;
  }
  return item.st_dev == trash.st_dev;
}

Result<std::string> MoveToTrash(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail(Errorf("not an absolute path: {}", path));
  if (path.find('\0') != std::string::npos) return Fail("invalid argument");
  const std::string base = BaseName(path);
  if (base.empty() || base == "/" || base == "." || base == "..") return Fail(Errorf("cannot trash {}", path));
  struct stat st {};
  // lstat lets a dangling link be trashed, and a missing item fails before any trash folder is
  // created.
  if (::lstat(path.c_str(), &st) != 0) return Fail(OsError("lstat", path, errno));

  TOVARIN_ASSIGN_OR_RETURN(const std::string dir, HomeTrashDir());
  const std::string files = dir + "/files";
  const std::string info = dir + "/info";
  TOVARIN_TRY(MkdirAll(files, 0700));
  TOVARIN_TRY(MkdirAll(info, 0700));

  // The text holds the original path and not the name in the trash, so one text serves every try.
  const std::string text = InfoText(path);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = NumberedName(base, n);
    const std::string info_path = info + "/" + name + ".trashinfo";
    const std::string dest = files + "/" + name;
    // The info file claims the name: whoever creates it first owns it.
    const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(OsError("open", info_path, errno));
    }
    struct stat taken {};
    // files/ can hold an entry that has no info file. The claim is then given back and the next
    // number tried.
    if (::lstat(dest.c_str(), &taken) == 0) {
      ::close(fd);
      ::unlink(info_path.c_str());
      continue;
    }
    Status written = WriteAll(fd, text, info_path);
    // The info is flushed before the item moves, so a crash after the rename is less likely to
    // leave an item whose origin is unknown.
    if (written && ::fsync(fd) != 0) written = Fail(OsError("sync", info_path, errno));
    ::close(fd);
    if (!written) {
      ::unlink(info_path.c_str());
      return Fail(written.error());
    }
    if (RenameNoReplace(path, dest) == 0) return dest;
    const int err = errno;
    ::unlink(info_path.c_str());
    // Something took dest after the check above; the item has not moved, so the next number is
    // tried.
    if (err == EEXIST) continue;
    return Fail(OsError("rename", path, err));
  }
  return Fail(Errorf("no free name in {} for {}", files, base));
}

std::string EscapeTrashPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Unsigned, so bytes from 0x80 up format as two hex digits. A space becomes %20, and a UTF-8
    // "é" becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace testing {

ScopedDriveProbe::ScopedDriveProbe(DriveProbe probe) {
  std::lock_guard lk(ProbeMutex());
  // The earlier probe is kept for the destructor, so nested objects must end in reverse order. An
  // empty probe brings DriveTypeOf back.
  previous_ = std::exchange(ProbeSlot(), std::move(probe));
}

ScopedDriveProbe::~ScopedDriveProbe() {
  std::lock_guard lk(ProbeMutex());
  ProbeSlot() = std::move(previous_);
}

}  // namespace testing

}  // namespace tovarin::platform::trash
