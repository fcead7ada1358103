// The sandbox root: the one folder every file the assistant or the user
// creates through the backend lives under. Where it is (a choice remembered in
// the home folder across restarts), and the storage limits on it: a free-disk
// safety line, a byte quota for the whole sandbox and a file-count limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "platform/disk.hpp"

namespace tovarin::persistence {

inline constexpr const char* kFileRootEnv = "TOVARIN_MCP_FILE_ROOT";
inline constexpr const char* kHomeEnv = "TOVARIN_HOME";
inline constexpr const char* kMaxSandboxBytesEnv = "TOVARIN_LITE_MAX_SANDBOX_BYTES";
inline constexpr const char* kMaxSandboxFilesEnv = "TOVARIN_LITE_MAX_SANDBOX_FILES";
inline constexpr const char* kSandboxRootFile = "sandbox_root";

inline constexpr int64_t kGiB = int64_t{1} << 30;
inline constexpr int64_t kMiB = int64_t{1} << 20;

// TOVARIN_HOME when non-empty; else ".tovarin" in the user's home folder;
// else the relative folder ".tovarin".
std::string sandboxHomeDir();
// The trimmed content of the home folder's root file; "" when missing,
// unreadable or blank.
std::string readSandboxRootFile();
// Creates the home folder (0700) and writes root as the root file (0600).
Status persistRootToHomeFile(const std::string& root);

// The root file's path when it names one; else TOVARIN_MCP_FILE_ROOT when
// non-empty; else "data/files". Never empty, never fails.
std::string ResolveSandboxRoot();

// Start-up: when TOVARIN_MCP_FILE_ROOT is empty, resolves the root, creates
// it (0755, with parents) and sets the variable for the rest of the process.
// Answers the root in force and whether it was set here.
struct StartupRoot {
  std::string root;
  bool set_now = false;
};
Result<StartupRoot> InitSandboxRootEnv();

struct SandboxUsageInfo {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Every entry below root that is not a folder, with its size; folders named
// ".trash" are left out with all they hold; unreadable entries are skipped.
SandboxUsageInfo SandboxUsage(const std::string& root);

// Free space of the disk holding a path; tests pass their own.
using DiskProbe = std::function<Result<platform::DiskSpace>(const std::string& path)>;
Result<platform::DiskSpace> diskSpaceForPath(const std::string& path);

// The sandbox byte quota (0: none): TOVARIN_LITE_MAX_SANDBOX_BYTES when set
// (0 or negative: none); else from the root's disk: the smaller of 30% of the
// free space and 10% of the total, kept within 20 GiB .. 100 GiB (20 GiB when
// the disk cannot be asked).
int64_t LiteSandboxQuotaBytes(const DiskProbe& probe = diskSpaceForPath);

// Whether add more bytes may be written under root: refused below 2 GiB of
// free space, when the free space is below add, or when the sandbox's usage
// plus add exceeds the quota.
Status CheckSandboxQuota(const std::string& root, int64_t add, const DiskProbe& probe = diskSpaceForPath);

// TOVARIN_LITE_MAX_SANDBOX_FILES (negative: 0, meaning no limit); 20000 when
// unset or not a number.
int64_t LiteMaxSandboxFiles();

// A byte size from a variable: an integer with an optional unit TB/GB/MB/KB
// or T/G/M/K (powers of 1024), any letter case. (0, false) when unset or
// unreadable.
std::pair<int64_t, bool> parseByteSizeEnv(const std::string& name);

}  // namespace tovarin::persistence
