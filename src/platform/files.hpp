// Small file primitives with the error texts the rest of the program shows
// ("open data/x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovarin::platform {

// "<op> <path>: <reason>".
Error OsError(std::string_view op, const std::string& path, int err);

// The folder part of a path: "." without a slash, "/" for a top-level name.
std::string ParentDir(std::string_view path);
// The last name of a path, trailing slashes ignored ("/" stays "/", "" is ".").
std::string BaseName(std::string_view path);

// How FolderNames opens the folder itself (entries are never followed).
enum class FolderLink {
  kFollow,  // a link naming a folder is listed as that folder
  kRefuse,  // a link fails with "too many levels of symbolic links"
};
// The names in a folder, "." and ".." left out, in byte order; a folder
// that cannot be opened fails with "open <dir>: <reason>".
Result<std::vector<std::string>> FolderNames(const std::string& dir, FolderLink link = FolderLink::kFollow);

// Writes all of data to fd, retrying interrupted writes; a failure reads
// "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// The link refused by OpenDirChain.
const Error& ErrLinkInFolderChain();

// An open folder, closed with the object.
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.release()) {}
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // "/proc/self/fd/<n>": names this folder whatever happens to its path.
  std::string ProcPath() const;

 private:
  int fd_;
};

// Opens the folder rel ("a/b", relative) below the open folder base,
// component by component, making missing folders with mode (less the
// umask) and never following a link: a component that is a link fails with
// ErrLinkInFolderChain, any other non-folder with "not a directory". shown
// names base in error texts.
Result<DirFd> OpenDirChain(int base, std::string_view rel, mode_t mode, const std::string& shown);

enum class IfExists {
  kReplace,  // rename over an existing file
  kKeep,     // leave an existing file alone (another writer won the race)
};

// Writes data as path through a temporary file in the same folder, with
// exactly `mode` (the umask does not apply, an old file's mode does not
// survive), synced before it takes the name, so a crash never leaves a
// half-written file. Returns false when kKeep found the file already there.
Result<bool> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             IfExists if_exists = IfExists::kReplace);

// mkdir -p: creates path and its missing parents with mode (the umask
// applies, as to any mkdir); folders already there are left alone. A part
// of the path that exists but is not a folder fails with ENOTDIR.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace tovarin::platform
