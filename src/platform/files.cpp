#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/syserror.hpp"
#include "common/uuid.hpp"

namespace tovarin::platform {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, SysErrorText(err));
}

Result<bool> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, IfExists if_exists) {
  const std::string tmp = path + ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OsError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(OsError(op, tmp, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  const bool replace = if_exists == IfExists::kReplace;
  // link() refuses an existing name, which is what kKeep needs atomically.
  rc = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  if (!replace || rc != 0) ::unlink(tmp.c_str());
  if (rc != 0) {
    if (!replace && err == EEXIST) return false;
    return Fail(OsError(replace ? "rename" : "link", path, err));
  }
  return true;
}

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
    if (::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(OsError("mkdir", cur, ENOTDIR));
    }
    return Fail(OsError("mkdir", cur, err));
  }
  return Ok();
}

}  // namespace tovarin::platform
