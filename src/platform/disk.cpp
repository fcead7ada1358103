/*
 * Classifies the volume under a path in two steps: the statfs type settles network, memory and
 * optical file systems, and for the rest sysfs tells whether the disk is removable.
 */
#include "platform/disk.hpp"

#include <fstream>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace tovarin::platform {
namespace {

constexpr int64_t kNfs = 0x6969;
constexpr int64_t kSmb = 0x517B;
constexpr int64_t kCifs = 0xFF534D42;
constexpr int64_t kSmb2 = 0xFE534D42;
constexpr int64_t kCoda = 0x73757245;
constexpr int64_t kAfs = 0x5346414F;
constexpr int64_t kCeph = 0x00C36400;
constexpr int64_t kTmpfs = 0x01021994;
constexpr int64_t kRamfs = 0x858458F6;
constexpr int64_t kIso9660 = 0x9660;
constexpr int64_t kUdf = 0x15013346;

// /sys marks whole disks removable; a partition's flag sits on its parent.
bool BlockDeviceRemovable(dev_t dev) {
  const std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  // A whole disk has its own flag file; a partition has none, so the second path climbs to its
  // disk. The first number read decides.
  for (const char* rel : {"/removable", "/../removable"}) {
    std::ifstream in(base + rel);
    int v = 0;
    if (in >> v) return v == 1;
  }
  return false;
}

}  // namespace

DriveType DriveTypeOf(const std::string& path) {
  // c_str() would end at an embedded NUL and query a different, shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return DriveType::kNoRootDir;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? DriveType::kNoRootDir : DriveType::kUnknown;
  }
  // Going through uint32_t stops sign extension where f_type is signed and narrow, so 0xFF534D42
  // still equals kCifs.
  const int64_t type = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
  switch (type) {
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kCoda:
    case kAfs:
    case kCeph: return DriveType::kRemote;
    case kTmpfs:
    case kRamfs: return DriveType::kRamDisk;
    case kIso9660:
    case kUdf: return DriveType::kCDRom;
    default: break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && major(st.st_dev) != 0 && BlockDeviceRemovable(st.st_dev)) {
    return DriveType::kRemovable;
  }
  return DriveType::kFixed;
}

}  // namespace tovarin::platform
