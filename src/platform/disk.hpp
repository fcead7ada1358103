// Disk and drive queries: free space of the file system holding a path, and
// what kind of volume it is.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include <sys/statvfs.h>

#include "common/error.hpp"
#include "common/syserror.hpp"

namespace tovarin::platform {

struct DiskSpace {
  uint64_t free = 0;   // bytes available to this (unprivileged) caller
  uint64_t total = 0;  // size of the file system
};

// Free and total bytes of the file system holding path (which must exist).
// Inline so that lower-level code can ask without linking this library.
inline Result<DiskSpace> DiskSpaceForPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail("invalid argument");
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Fail(Errorf("statvfs {}: {}", path, SysErrorText(errno)));
  }
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

// Volume kinds, numbered as the desktop platform numbers them.
enum class DriveType : int {
  kUnknown = 0,
  kNoRootDir = 1,  // the path does not exist
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCDRom = 5,
  kRamDisk = 6,
};

// The kind of volume holding path: network file systems are remote, tmpfs
// and ramfs RAM disks, ISO 9660 and UDF optical; a block device whose disk is
// marked removable is removable; other local file systems are fixed.
DriveType DriveTypeOf(const std::string& path);

}  // namespace tovarin::platform
