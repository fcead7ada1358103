/*
 * Settles where the sandbox root lies and whether more bytes may be written there. The limits are
 * read from the environment on each call, so a changed variable takes effect at once.
 * CheckSandboxQuota asks the disk first, then works out the quota, and only when there is one
 * walks the whole tree to add up the bytes in use. The probe is passed in, so the same rules can
 * run on made-up disk figures.
 */
#include "foundation/persistence/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "platform/files.hpp"

namespace tovarin::persistence {
namespace {

using detail::JoinPath;

using platform::OsError;

Status WriteFileReplace(const std::string& path, std::string_view data, mode_t mode) {
  TOVARIN_TRY(platform::WriteFileAtomic(path, data, mode));
  return Ok();
}

void Walk(const std::string& path, SandboxUsageInfo& usage) {
  auto names = platform::FolderNames(path);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    // lstat describes a link itself, not its target, so a linked folder counts as one entry and
    // the walk can neither loop nor leave the root through it.
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name != ".trash") Walk(child, usage);
      continue;
    }
    usage.files++;
    usage.bytes += static_cast<int64_t>(st.st_size);
  }
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  // On overflow the result is the end of the range that fits the sign. A wrapped product could
  // turn negative, which LiteSandboxQuotaBytes would take as no quota.
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

double GB(double bytes) { return bytes / static_cast<double>(kGiB); }
double MB(double bytes) { return bytes / static_cast<double>(kMiB); }

}  // namespace

std::string sandboxHomeDir() {
  if (std::string home = Getenv(kHomeEnv); !home.empty()) return home;
  if (std::string user = Getenv("HOME"); !user.empty()) return JoinPath({user, ".tovarin"});
  return ".tovarin";
}

std::string readSandboxRootFile() {
  std::ifstream in(JoinPath({sandboxHomeDir(), kSandboxRootFile}), std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  // Drops a trailing newline, which would otherwise become part of the path.
  return TrimSpace(ss.str());
}

Status persistRootToHomeFile(const std::string& root) {
  const std::string home = sandboxHomeDir();
  if (auto st = platform::MkdirAll(detail::CleanPath(home), 0700); !st) return Fail(Wrap(st.error(), "创建实例目录失败"));
  if (auto st = WriteFileReplace(JoinPath({home, kSandboxRootFile}), root, 0600); !st) {
    return Fail(Wrap(st.error(), "写入 sandbox_root 失败"));
  }
  return Ok();
}

std::string ResolveSandboxRoot() {
  if (std::string stored = readSandboxRootFile(); !stored.empty()) return stored;
  if (std::string env = Getenv(kFileRootEnv); !env.empty()) return env;
  return JoinPath({".", "data", "files"});
}

Result<StartupRoot> InitSandboxRootEnv() {
  // A variable already set wins over the remembered file here, the reverse of ResolveSandboxRoot,
  // and its folder is not created.
  if (std::string env = Getenv(kFileRootEnv); !env.empty()) return StartupRoot{env, false};
  std::string root = ResolveSandboxRoot();
  // Created before the variable is set, so a failure leaves the environment as it was.
  TOVARIN_TRY(platform::MkdirAll(detail::CleanPath(root), 0755));
  Setenv(kFileRootEnv, root);
  return StartupRoot{root, true};
}

SandboxUsageInfo SandboxUsage(const std::string& root) {
  SandboxUsageInfo usage;
  if (TrimSpace(root).empty()) return usage;
  // The root itself may be a link to the real folder; entries below are not followed.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return usage;
  if (!S_ISDIR(st.st_mode)) {
    usage.files = 1;
    usage.bytes = static_cast<int64_t>(st.st_size);
    return usage;
  }
  // Walk tests only names below its start, so a root that is itself ".trash" has to be caught
  // here.
  if (std::filesystem::path(detail::CleanPath(root)).filename() == ".trash") return usage;
  Walk(root, usage);
  return usage;
}

Result<platform::DiskSpace> diskSpaceForPath(const std::string& path) { return platform::DiskSpaceForPath(path); }

std::pair<int64_t, bool> parseByteSizeEnv(const std::string& name) {
  std::string v = TrimSpace(Getenv(name));
  if (v.empty()) return {0, false};
  v = ToUpper(v);
  int64_t mult = 1;
  struct Unit {
    std::string_view suffix;
    int64_t mult;
  };
  // For example " 2 gb " becomes "2 GB", loses its suffix and is trimmed to 2, giving 2 * 2^30 =
  // 2147483648 bytes.
  static constexpr Unit kLong[] = {{"TB", int64_t{1} << 40}, {"GB", kGiB}, {"MB", kMiB}, {"KB", int64_t{1} << 10}};
  static constexpr Unit kShort[] = {{"T", int64_t{1} << 40}, {"G", kGiB}, {"M", kMiB}, {"K", int64_t{1} << 10}};
  bool found = false;
  for (const auto& u : kLong) {
    if (HasSuffix(v, u.suffix)) {
      v.resize(v.size() - u.suffix.size());
      mult = u.mult;
      found = true;
      break;
    }
  }
  if (!found) {
    for (const auto& u : kShort) {
      if (HasSuffix(v, u.suffix)) {
        v.resize(v.size() - u.suffix.size());
        mult = u.mult;
        break;
      }
    }
  }
  auto n = ParseInt(TrimSpace(v));
  // Unreadable text answers like an unset variable, so the quota falls back to the disk's figures
  // instead of being switched off.
  if (!n) return {0, false};
  return {SaturatingMul(*n, mult), true};
}

int64_t LiteSandboxQuotaBytes(const DiskProbe& probe) {
  if (auto [bytes, set] = parseByteSizeEnv(kMaxSandboxBytesEnv); set) return bytes > 0 ? bytes : 0;
  constexpr uint64_t kFloor = 20 * static_cast<uint64_t>(kGiB);
  constexpr uint64_t kCeiling = 100 * static_cast<uint64_t>(kGiB);
  auto disk = probe(ResolveSandboxRoot());
  if (!disk || disk->total == 0) return static_cast<int64_t>(kFloor);
  // With 500 GiB in total and 200 free, min(60, 50) gives 50 GiB. With 100 in total and 40 free,
  // min(12, 10) gives 10, raised to 20. With 4000 in total and 2000 free, min(600, 400) gives 400,
  // cut to 100.
  uint64_t quota = std::min(disk->free * 3 / 10, disk->total / 10);
  quota = std::clamp(quota, kFloor, kCeiling);
  return static_cast<int64_t>(quota);
}

Status CheckSandboxQuota(const std::string& root, int64_t add, const DiskProbe& probe) {
  // A negative size would turn into a huge number in the unsigned comparison below and would
  // loosen the quota test.
  if (add < 0) add = 0;
  // When the probe fails, both free-space tests are skipped and only the quota decides.
  if (auto disk = probe(root)) {
    constexpr uint64_t kSafetyLine = 2 * static_cast<uint64_t>(kGiB);
    if (disk->free < kSafetyLine) {
      return Fail(
          Errorf("level=lite 落盘边界（sandbox 边界）：磁盘剩余空间不足（剩余 {:.1f} GB，低于 {:.0f} GB "
                 "安全线），已拒绝写入以免撑满磁盘",
                 GB(static_cast<double>(disk->free)), 2.0));
    }
    if (disk->free < static_cast<uint64_t>(add)) {
      return Fail(Errorf("level=lite 落盘边界（sandbox 边界）：磁盘剩余空间不足（剩余 {:.1f} GB，本次需写 {:.1f} MB）",
                         GB(static_cast<double>(disk->free)), MB(static_cast<double>(add))));
    }
  }
  const int64_t quota = LiteSandboxQuotaBytes(probe);
  if (quota > 0) {
    const int64_t used = SandboxUsage(root).bytes;
    // Subtracting avoids an overflow of used + add; neither quota nor add is negative here. With a
    // quota of 20 GiB and 19 used, adding 1 GiB passes and one byte more is refused. An add above
    // the quota makes the right side negative, so it is refused even in an empty sandbox.
    if (used > quota - add) {
      return Fail(
          Errorf("level=lite 落盘边界（sandbox 边界）：沙箱容量已满（已用 {:.2f} GB / 上限 {:.2f} GB，本次需写 {:.1f} "
                 "MB）。可在设置中清理旧文件或调整上限",
                 GB(static_cast<double>(used)), GB(static_cast<double>(quota)), MB(static_cast<double>(add))));
    }
  }
  return Ok();
}

int64_t LiteMaxSandboxFiles() {
  auto n = ParseInt(TrimSpace(Getenv(kMaxSandboxFilesEnv)));
  // An explicit 0 parses and passes through as no limit; only text that is no number gets the
  // default.
  if (!n) return 20000;
  return *n < 0 ? 0 : *n;
}

}  // namespace tovarin::persistence
