/*
 * Replaces the backend executable with a newer published one before it is started, and can undo
 * that. The manifest is fetched, its signature checked, and its version compared with the locally
 * stored one; a newer artefact is downloaded to a temporary file, hashed on the way, and renamed
 * into place. Failures come back as values, and the top-level function turns them into an outcome
 * that is not applied, so startup goes on. Rollback is a separate call that relies on the backup
 * left by the swap.
 */
#include "shell/backend_update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "common/text.hpp"
#include "net/client.hpp"
#include "shell/crash_report.hpp"
#include "shell/kill.hpp"
#include "shell/logger.hpp"
#include "shell/spawn.hpp"
#include "shell/updater/local_state.hpp"
#include "shell/version.hpp"

namespace tovarin::shell {

namespace fs = std::filesystem;

namespace {

// Fetch and download run one after the other on the caller's thread, so these client timeouts bear
// directly on how long startup can be held up.
constexpr auto kManifestLimit = std::chrono::seconds(10);
constexpr auto kDownloadLimit = std::chrono::seconds(600);

// An empty function in deps selects the real implementation, here and in Report.
Status KillOrphans(const BackendUpdateDeps& deps) { return deps.kill_orphans ? deps.kill_orphans() : kill_orphans(); }
void Report(const BackendUpdateDeps& deps, std::string_view reason) {
  if (deps.report) {
    deps.report(reason);
  } else {
    report_crash(reason);
  }
}

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

BackendUpdateOutcome NotApplied(const fs::path& exe) { return {exe, false, ""}; }

}  // namespace

std::string_view backend_platform_key() {
#if defined(__aarch64__)
  // Fixed at compile time: every target other than 64-bit ARM gets the x86_64 key.
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::optional<FetchedRelease> fetch_backend_manifest(const std::string& url) {
  LogInfo("[updater] 拉取清单 {}", url);
  net::ClientOptions opts;
  opts.timeout = kManifestLimit;
  net::Client client(opts);
  auto resp = client.Do(Context::Background(), {.method = "GET", .url = url});
  if (!resp) {
    LogWarn("[updater] 拉取清单失败 {}: {}", url, resp.error().message());
    return std::nullopt;
  }
  if (resp->status < 200 || resp->status > 299) {
    LogWarn("[updater] 清单返回非 200: {} → {}", url, resp->status);
    return std::nullopt;
  }
  // The converted text is both parsed and returned, so the signature is later checked over the
  // same text the release was read from.
  std::string body = ToValidUTF8(resp->body);
  auto release = updater::ParseRelease(body);
  if (!release) {
    LogWarn("[updater] backend 清单解析失败（未发布后端通道?）: {}", release.error().message());
    return std::nullopt;
  }
  return FetchedRelease{std::move(*release), std::move(body)};
}

Result<fs::path> download_backend_asset(const fs::path& folder, const updater::PlatformAsset& asset) {
  const fs::path tmp = folder / fmt::format("{}.tmp", kBackendExeName);
  std::error_code ignored;
  fs::remove(tmp, ignored);
  net::ClientOptions opts;
  opts.timeout = kDownloadLimit;
  net::Client client(opts);
  auto stream = client.Open(Context::Background(), {.method = "GET", .url = asset.url});
  if (!stream) return Fail(Errorf("下载失败 {}: {}", asset.url, stream.error().message()));
  if ((*stream)->Status() < 200 || (*stream)->Status() > 299) {
    return Fail(Errorf("下载返回非 200: {} → {}", asset.url, (*stream)->Status()));
  }
  // Executable from the start: it takes an executable's place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(Errorf("创建临时文件 {} 失败: {}", tmp.string(), SysText(errno)));
  ::fchmod(fd, 0755);
  // From here to the close, errors are kept in failed instead of returned, so the digest context
  // and the descriptor are released on every path.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  uint64_t total = 0;
  std::string buf(64 * 1024, '\0');
  Status failed = Ok();
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n) {
      failed = Fail(Errorf("读取下载流失败: {}", n.error().message()));
      break;
    }
    if (*n == 0) break;
    EVP_DigestUpdate(md, buf.data(), *n);
    size_t off = 0;
    // One write may take only part of the chunk: if 40960 of 65536 bytes are accepted, the next
    // round writes the remaining 24576 from that offset.
    while (off < *n) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so it is reported as EIO; retrying it could loop
      // forever.
      if (w <= 0) {
        failed = Fail(Errorf("写入临时文件失败: {}", SysText(w < 0 ? errno : EIO)));
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break in the write loop leaves only that loop; this one ends the download.
    if (!failed) break;
    total += *n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  // Closing can report a write error that was held back until now. It counts as a failure, but
  // never replaces an earlier one.
  if (::close(fd) != 0 && failed) failed = Fail(Errorf("写入临时文件失败: {}", SysText(errno)));
  // A partial file stays: the next download deletes it first.
  TOVARIN_TRY(failed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first, in lowercase: byte 0xA3 becomes "a3", and the 32 bytes of a SHA-256 give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  if (auto v = verify_sha256(asset.sha256, hex); !v) {
    LogWarn("[updater] {}", v.error().message());
    fs::remove(tmp, ignored);
    return Fail(v.error());
  }
  LogInfo("[updater] 下载完成 {} 字节，sha256 校验通过", total);
  return tmp;
}

Result<fs::path> swap_backend_exe(const fs::path& exe, const fs::path& download, const BackendUpdateDeps& deps) {
  // Running backends are ended before any file is touched, so a failure here leaves the executable
  // and an older backup as they were.
  if (auto k = KillOrphans(deps); !k) {
    LogWarn("[updater] kill_orphans 失败，跳过本次更新: {}", k.error().message());
    return Fail(k.error());
  }
  const fs::path prev = prev_backup_path(exe);
  std::error_code ec;
  if (fs::exists(prev, ec)) fs::remove(prev, ec);
  if (::rename(exe.c_str(), prev.c_str()) != 0) {
    return Fail(Errorf("备份 {} → {} 失败: {}", exe.string(), prev.string(), SysText(errno)));
  }
  // A rename works only within one file system, so the download folder and the executable must
  // share one. Between the two renames nothing exists at the executable's path, which is why a
  // failure here moves the backup back.
  if (::rename(download.c_str(), exe.c_str()) != 0) {
    // The text is taken first because logging and the restoring rename can both change errno.
    const std::string n = SysText(errno);
    LogError("[updater] 新 exe 落位失败，正在还原 .prev: {}", n);
    (void)::rename(prev.c_str(), exe.c_str());
    return Fail(Errorf("新 exe 落位失败: {}", n));
  }
  LogInfo("[updater] 替换落位完成，旧版已备份为 {}", prev.string());
  return prev;
}

Result<fs::path> rollback_backend_exe(const fs::path& exe, const BackendUpdateDeps& deps) {
  const fs::path prev = prev_backup_path(exe);
  std::error_code ec;
  // Checked before anything is deleted: without a backup, the unlink below would leave no
  // executable at all.
  if (!fs::exists(prev, ec)) return Fail(Errorf("回滚失败：备份 {} 不存在，无法恢复旧版本", prev.string()));
  // Unlike in the swap, this failure is only logged and the restore goes on.
  if (auto k = KillOrphans(deps); !k) LogWarn("[updater] 回滚时 kill_orphans 失败: {}", k.error().message());
  // An executable that is already gone is fine, and another failure is not final either, as the
  // rename below replaces an existing file.
  if (::unlink(exe.c_str()) != 0 && errno != ENOENT) {
    LogWarn("[updater] 删除坏 exe 失败 {}: {}", exe.string(), SysText(errno));
  }
  if (::rename(prev.c_str(), exe.c_str()) != 0) {
    return Fail(Errorf("回滚 rename {} → {} 失败: {}", prev.string(), exe.string(), SysText(errno)));
  }
  LogWarn("[updater] 健康检查失败，回滚到 .prev");
  return exe;
}

BackendUpdateOutcome update_backend_before_spawn(const fs::path& exe, const fs::path& folder,
                                                 const BackendUpdateDeps& deps) {
  const std::string url = TrimSpace(updater::backend_manifest_url());
  if (url.empty()) {
    LogInfo("[updater] endpoint 未设置，跳过更新检查");
    return NotApplied(exe);
  }
  updater::LocalState state = updater::load_local_state(folder);
  auto fetched = fetch_backend_manifest(url);
  if (!fetched) {
    LogWarn("[updater] 清单不可用，用现有 exe 继续启动");
    return NotApplied(exe);
  }
  const std::string_view key = deps.manifest_key.empty() ? updater::manifest_key() : deps.manifest_key;
  // No field of the release is used before this check passes. A bad signature and a failed
  // download also go to the crash report; the other problems are only logged.
  if (auto s = updater::verify_manifest_signature(Context::Background(), url, fetched->body, key); !s) {
    LogWarn("[updater] 清单签名校验失败: {} → 放弃本次静默更新", s.error().message());
    Report(deps, fmt::format("update_failed: manifest_sig: {}", s.error().message()));
    return NotApplied(exe);
  }
  const std::string& remote = fetched->release.backend.version;
  // The local version goes first, the remote one second; swapping them would turn updates into
  // downgrades.
  const bool update = is_newer_version(state.backend_version, remote);
  LogInfo("[updater] 远端版本 {} / 本地版本 {} / 决定: {}", remote, state.backend_version, update ? "update" : "skip");
  // Only the check time changes in the stored state, and it is saved even when no update follows.
  state.last_check = updater::format_utc_timestamp(unix_now_secs());
  if (auto st = updater::save_local_state(folder, state); !st) {
    LogWarn("[updater] 写入 version.json 失败（不影响启动）: {}", st.error().message());
  }
  if (!update) return NotApplied(exe);
  const auto& platforms = fetched->release.backend.platforms;
  auto it = platforms.find(std::string(backend_platform_key()));
  if (it == platforms.end()) {
    LogWarn("[updater] 清单缺少平台 {} 的产物，用现有 exe 继续启动", backend_platform_key());
    return NotApplied(exe);
  }
  LogInfo("[updater] 开始下载 {}", it->second.url);
  auto download = download_backend_asset(folder, it->second);
  if (!download) {
    LogWarn("[updater] 下载或校验失败，用现有 exe 继续启动: {}", download.error().message());
    Report(deps, fmt::format("update_failed: backend_download: {}", download.error().message()));
    return NotApplied(exe);
  }
  if (auto w = swap_backend_exe(exe, *download, deps); !w) {
    LogWarn("[updater] 替换失败，用现有 exe 继续启动: {}", w.error().message());
    return NotApplied(exe);
  }
  LogInfo("[updater] 替换完成，等待健康检查");
  // The stored state still names the old backend version; the new one is handed over only in the
  // outcome, and until it is recorded the next start compares against the old one.
  return {exe, true, remote};
}

}  // namespace tovarin::shell
