/*
 * Wraps POSIX calls for paths, folders and files, and reports failures through OsError as
 * operation, path and reason. Folder walks keep descriptors in DirFd, which closes them on each
 * way out. File replacement goes through WriteAll into a temporary file that takes the final name
 * only once it is complete. Since cleanup calls can overwrite errno, the code saves it first
 * wherever it is still needed.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/syserror.hpp"
#include "common/uuid.hpp"

namespace tovarin::platform {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, SysErrorText(err));
}

// Unlike BaseName, this keeps a trailing slash significant: "a/b/" gives "a/b", not "a".
std::string ParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // The size check keeps "/" whole; cutting after its slash would give an empty name.
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

Result<std::vector<std::string>> FolderNames(const std::string& dir, FolderLink link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == FolderLink::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return Fail(OsError("open", dir, errno));
  // On success the stream owns fd and closedir closes it; only the failure branch has to close it
  // by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return Fail(OsError("open", dir, err));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path, errno));
    // write may take only part of the data; the next round carries on from the first unwritten
    // byte.
    off += static_cast<size_t>(n);
  }
  return Ok();
}

const Error& ErrLinkInFolderChain() {
  static const Error err = Error::Sentinel("is a symbolic link");
  return err;
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DirFd::ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

Result<DirFd> OpenDirChain(int base, std::string_view rel, mode_t mode, const std::string& shown) {
  // Works on a duplicate, so the caller keeps ownership of base while cur closes its own
  // descriptors.
  DirFd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return Fail(OsError("open", shown, errno));
  std::string walked = shown;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string name(rel.substr(i, j - i));
    i = j + 1;
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else made the folder after the failed open; the second open then
      // applies the same flags to whatever is there.
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(OsError("mkdir", walked, errno));
      }
      fd = ::openat(cur.get(), name.c_str(), kFlags);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      // The errno from the open does not reliably tell a link from a plain file, so the entry
      // itself is examined, without following it.
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(Error::WithCauses(fmt::format("open {}: {}", walked, ErrLinkInFolderChain().message()),
                                      {ErrLinkInFolderChain()}));
      }
      return Fail(OsError("open", walked, err));
    }
    cur = DirFd(fd);
  }
  return cur;
}

Result<bool> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, IfExists if_exists) {
  // Same folder means same file system, which both rename and link require.
  const std::string tmp = path + ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OsError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(OsError(op, tmp, err));
  };
  // open reduces mode by the umask and fchmod does not: 0600 under umask 0700 would otherwise end
  // as 0.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (Status written = WriteAll(fd, data, tmp); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(written.error());
  }
  // Must come before the rename or link, or a crash could leave the final name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  // Cleared before the result is checked, so that fail does not close a number another thread may
  // already have been given.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  const bool replace = if_exists == IfExists::kReplace;
  // link() refuses an existing name, which is what kKeep needs atomically.
  rc = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  // A successful rename has used up the temporary name; after link it is a second name for the
  // same file and must go.
  if (!replace || rc != 0) ::unlink(tmp.c_str());
  if (rc != 0) {
    if (!replace && err == EEXIST) return false;
    return Fail(OsError(replace ? "rename" : "link", path, err));
  }
  return true;
}

// For "/a//b" the prefixes are "", "/a", "/a/" and "/a//b"; the first and third are skipped. An
// empty path makes nothing and succeeds.
Status MkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty() || cur.ends_with('/')) continue;  // the leading "/", doubled slashes
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // Asked after any mkdir failure, not just EEXIST, so a folder that already exists passes
    // whatever the reason. stat follows links, so a link to a folder counts as one.
    if (::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(OsError("mkdir", cur, ENOTDIR));
    }
    return Fail(OsError("mkdir", cur, err));
  }
  return Ok();
}

}  // namespace tovarin::platform
