/*
 * Takes an update from its address to a started install relay, then ends the application.
 * apply_shell_update runs the steps in order on the calling thread: download and check, stop the
 * backend, start the relay, schedule the exit. download_installer writes under a temporary name
 * and renames only after the digest and the address have passed, so a failed download never
 * reaches the installer's name. The page follows along through progress events, throttled while
 * bytes arrive and sent once per stage afterwards. A failure is logged, reported and shown in a
 * dialog, and ends the sequence.
 */
#include "shell/updater/apply.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "shell/crash_report.hpp"
#include "shell/kill.hpp"
#include "shell/logger.hpp"
#include "shell/updater/installer_process.hpp"
#include "shell/updater/pending_prompt.hpp"
#include "shell/updater/update_log.hpp"
#include "shell/version.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell::updater {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_apply_running{false};

// "tovarin-setup.exe" -> "tovarin-setup.download.tmp"; no extension: ".download.tmp" appended.
fs::path TempPathFor(const fs::path& installer) {
  // Only the last dot counts, so "a.tar.gz" becomes "a.tar.download.tmp". A name whose only dot
  // comes first is kept whole: ".x" becomes ".x.download.tmp".
  const std::string name = installer.filename().string();
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return installer.parent_path() / (stem + ".download.tmp");
}

// Accepts decimal digits only, with no sign or spaces; on failure out keeps its old value.
bool ParseLength(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Leaves room for any next digit: at the largest v let through, 1844674407370955160, v * 10 +
    // 9 still fits in 64 bits. The last few values below UINT64_MAX are refused as well.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Owns the digest context, fed chunk by chunk. Hex finishes the digest, so it may be called once
// and no Update may follow it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0xAF gives "af".
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 0xF]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Carries on after short writes and interrupted calls. After a false return some of the bytes may
// already be in the file.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void ShowFailure(Webview& app, std::string text) {
  app.show_message_dialog({.title = std::string(kUpdateFailedTitle), .message = std::move(text)});
}

void UpdateLog(const ApplyDeps& deps, std::string_view line) {
  deps.shell_folder ? write_update_log(*deps.shell_folder, line) : write_update_log(line);
}

Result<fs::path> OwnExe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ec.message());
  return p;
}

}  // namespace

ProgressReporter::ProgressReporter(Webview& app, std::shared_ptr<Clock> clock)
    : app_(app), clock_(clock ? std::move(clock) : SystemClock()) {
  // One second back, so that the first report is never held back.
  last_emit_ = clock_->SteadyNow() - std::chrono::seconds(1);
}

void ProgressReporter::Report(uint64_t d, uint64_t t) {
  // Held over the emit too, so that events leave in the order in which their percentages were
  // recorded.
  std::lock_guard lk(mu_);
  // Without a known total there is no percentage, so one event is sent and -2 marks it as done;
  // later calls with total 0 stay silent.
  if (t == 0) {
    if (last_percent_ != -1) return;
    last_percent_ = -2;
    emit_update_progress(app_, {d, 0, "downloading"});
    return;
  }
  const SteadyTime now = clock_->SteadyNow();
  // The product is taken in 128 bits because d * 100 can exceed 64. For example, 30 of 200 bytes
  // gives 15.
  const auto p = static_cast<int64_t>(static_cast<unsigned __int128>(d) * 100 / t);
  // Before the end, a report must wait out the interval and show a new percentage, except that
  // multiples of 5 may repeat: a second 12 is dropped, a second 15 is sent. Once d reaches t both
  // tests are skipped, so the final report always goes out.
  if (d < t) {
    if (now - last_emit_ < kProgressInterval) return;
    if (p % 5 != 0 && p == last_percent_) return;
  }
  last_percent_ = p;
  last_emit_ = now;
  emit_update_progress(app_, {d, t, "downloading"});
}

void report_download_progress(ProgressReporter& reporter, uint64_t downloaded, uint64_t total) {
  reporter.Report(downloaded, total);
}

void emit_update_progress(Webview& app, const UpdateProgress& progress) {
  try {
    app.emit(kUpdateProgressEvent, ToJson(progress));
  } catch (const std::exception&) {
    // A progress event that cannot be sent is not worth stopping for.
  }
}

// A stage has no byte count, so it is sent as 1 of 1, which reads as complete.
void emit_update_stage(Webview& app, std::string_view stage) { emit_update_progress(app, {1, 1, std::string(stage)}); }

std::string extract_target_version(std::string_view url) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t start = 0; start < url.size(); ++start) {
    size_t i = start;
    int dots = 0;
    size_t run = 0;  // length of the current digit run
    while (i < url.size()) {
      if (digit(url[i])) {
        ++run;
        ++i;
      } else if (url[i] == '.' && run > 0 && dots < 2) {
        ++dots;
        run = 0;
        ++i;
      } else {
        break;
      }
    }
    // Two dots with an empty last run is a cut-off group such as "1.2.".
    if (dots != 2 || run == 0) continue;
    const bool clean_before = start == 0 || !(digit(url[start - 1]) || url[start - 1] == '.');
    const bool clean_after = i == url.size() || url[i] != '.';
    if (clean_before && clean_after) return std::string(url.substr(start, i - start));
  }
  return {};
}

Result<fs::path> private_update_folder(const std::optional<fs::path>& temp_root) {
  fs::path root = temp_root.value_or(fs::path());
  if (root.empty()) {
    const std::string tmp = Getenv("TMPDIR");
    root = tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
  }
  const fs::path dir = root / fmt::format("tovarin-update-{}", ::getuid());
  // A folder left by an earlier update is used again, so EEXIST is no error; the checks below
  // decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("创建更新临时目录 {} 失败: {}", dir.string(), SysErrorText(errno)));
  }
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and judge its target instead.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Errorf("检查更新临时目录 {} 失败: {}", dir.string(), SysErrorText(errno)));
  // Another local user could otherwise place or swap the installer between
  // its check and its start.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("更新临时目录不安全（不是目录或是链接）: {}", dir.string()));
  }
  if (st.st_uid != ::getuid()) return Fail(Errorf("更新临时目录不安全（属于其他用户）: {}", dir.string()));
  // Any right for group or others refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return Fail(Errorf("更新临时目录不安全（权限宽于 0700）: {}", dir.string()));
  return dir;
}

Result<fs::path> download_installer(ProgressReporter& reporter, std::string_view url, std::string_view sha256,
                                    const ApplyDeps& deps) {
  TOVARIN_ASSIGN_OR_RETURN(const fs::path folder, private_update_folder(deps.temp_root));
  const size_t slash = url.rfind('/');
  const std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  const fs::path installer = folder / name;
  const fs::path temp = TempPathFor(installer);

  net::ClientOptions opts;
  opts.timeout = kDownloadLimit;
  opts.extra_ca_file = deps.extra_ca_file;
  // An https download stays on https through its redirects.
  if (url.starts_with("https://")) {
    opts.check_redirect = [](std::string_view next, int) -> Status {
      if (!next.starts_with("https://")) return Fail(Errorf("拒绝重定向到非 HTTPS 地址: {}", next));
      return Ok();
    };
  }
  net::Client client(opts);
  auto resp = client.Open(Context::Background(), {.method = "GET", .url = std::string(url)});
  if (!resp) return Fail(Errorf("下载失败 {}: {}", url, resp.error().message()));
  net::ResponseStream& body = **resp;
  if (body.Status() < 200 || body.Status() > 299) {
    return Fail(Errorf("下载返回非 200: {} → {} {}", url, body.Status(), net::StatusText(body.Status())));
  }
  // Never through a link someone left at the name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("创建临时文件 {} 失败: {}", temp.string(), SysErrorText(errno)));
  Sha256 digest;
  uint64_t downloaded = 0, total = 0;
  // A missing or unreadable length becomes 0, which the reporter treats as an unknown total.
  if (!ParseLength(body.Header().Get("Content-Length"), total)) total = 0;
  report_download_progress(reporter, 0, total);
  char buf[64 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      ::close(fd);
      return Fail(Errorf("读取下载流失败: {}", n.error().message()));
    }
    if (*n == 0) break;
    // The digest is taken from the bytes as received, so the file need not be read again.
    digest.Update(buf, *n);
    if (!WriteAll(fd, buf, *n)) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("写入临时文件失败: {}", SysErrorText(err)));
    }
    downloaded += *n;
    report_download_progress(reporter, downloaded, total);
  }
  // The installer is the relay's to start: executable by its owner only.
  const bool chmod_ok = ::fchmod(fd, 0700) == 0;
  const int chmod_err = errno;
  // close comes first in the condition so that it runs even when fchmod failed. Its own result
  // counts too, because a write error may surface only there.
  if (::close(fd) != 0 || !chmod_ok) {
    return Fail(Errorf("写入临时文件失败: {}", SysErrorText(chmod_ok ? errno : chmod_err)));
  }
  std::error_code ec;
  if (auto st = verify_sha256(sha256, digest.Hex()); !st) {
    fs::remove(temp, ec);
    return Fail(st.error());
  }
  // Refused even when the digest matches.
  if (!url.starts_with("https://")) {
    fs::remove(temp, ec);
    return Fail(Errorf("更新包下载源必须为 HTTPS（C5），当前: {}", url));
  }
  LogInfo("[update] 安装包下载完成 {} 字节，sha256 校验通过", downloaded);
  // Both names are in one folder, so the rename is a single step that also replaces an installer
  // from an earlier run.
  if (::rename(temp.c_str(), installer.c_str()) != 0) return Fail(Errorf("落位安装包失败: {}", SysErrorText(errno)));
  return installer;
}

// Returns true once the relay runs and the exit is scheduled, and false for a refused repeat call
// or any failure. It blocks for the whole download.
bool apply_shell_update(const std::shared_ptr<Webview>& app, const std::string& url, const std::string& sha256,
                        const ApplyDeps& deps) {
  // The exchange tests and claims the flag in one step, so two callers cannot both get through.
  if (g_apply_running.exchange(true)) {
    LogWarn("[update] 已有更新安装在进行中，忽略重复调用");
    return false;
  }
  struct Done {
    // Created only after the check above, so a refused call does not clear the flag of the one in
    // progress; every later return does.
    ~Done() { g_apply_running.store(false); }
  } done;

  ProgressReporter reporter(*app, deps.clock);
  auto installer = download_installer(reporter, url, sha256, deps);
  if (!installer) {
    const std::string e = installer.error().message();
    LogError("[update] 安装包下载失败: {}", e);
    report_crash(fmt::format("update_failed: download: {}", e));
    ShowFailure(*app, fmt::format("下载更新失败，可稍后重试。\n\n错误详情: {}", e));
    return false;
  }
  emit_update_stage(*app, "verify");
  const std::string target = extract_target_version(url);
  const std::string shown = ToValidUTF8(installer->string());
  UpdateLog(deps, fmt::format("[update] 下载校验完成，拉起安装中继：installer={} target={}", shown, target));
  // Reached only after a good download; a failed one returns earlier and leaves the marker alone.
  deps.shell_folder ? clear_pending_marker(*deps.shell_folder) : clear_pending_marker();
  {
    auto guard = child_holder_state(*app)->lock();
    // The child is taken out of the holder and killed under the lock, which is released before the
    // relay starts.
    if (auto child = guard.take()) kill_process_tree(*child);
  }
  emit_update_stage(*app, "launch");

  auto exe = deps.own_exe ? deps.own_exe() : OwnExe();
  if (!exe) {
    const std::string e = exe.error().message();
    LogError("[update] 无法定位自身可执行文件: {}", e);
    report_crash(fmt::format("update_failed: relay_no_exe: {}", e));
    ShowFailure(*app, fmt::format("无法启动自动安装（定位不到程序自身）：{}\n\n安装包已下载到：\n{}\n\n可双击该文件手动安装。", e,
                                  shown));
    return false;
  }
  // The target is passed even when no version was found in the address, so the argument positions
  // stay fixed.
  auto pid = spawn_in_own_session(exe->string(), {"--tovarin-install-relay", shown,
                                                  std::to_string(::getpid()), target});
  if (!pid) {
    const std::string e = pid.error().message();
    LogError("[update] 启动安装中继失败: {}", e);
    UpdateLog(deps, fmt::format("!! [update] 启动安装中继失败: {}", e));
    report_crash(fmt::format("update_failed: relay_spawn: {}", e));
    ShowFailure(*app, fmt::format("启动自动安装失败：{}\n\n安装包已下载到：\n{}\n\n可双击该文件手动安装。", e, shown));
    return false;
  }
  UpdateLog(deps, fmt::format("[update] 安装中继已启动 pid={}", *pid));
  LogInfo("[update] 安装中继已启动 (pid={})，退出应用", *pid);
  UpdateLog(deps, fmt::format("[update] 即将退出，保留提示 {}s 后关闭（防用户误判失败）", 6));
  emit_update_stage(*app, "launching");
  // The timer must not keep the application alive; if it is gone by then, nothing is left to do.
  std::weak_ptr<Webview> weak = app;
  app->run_after(kExitAfterRelay, [weak] {
    if (auto a = weak.lock()) {
      emit_update_stage(*a, "launch");
      a->exit(0);
    }
  });
  return true;
}

// A false result is answered with null, not an error: the user has seen the dialog, or another
// update is already running. Only malformed arguments fail the call.
void apply_shell_update_command(const std::shared_ptr<Webview>& app, const CommandCall& call, CommandReply reply) {
  auto url = call.args.find("url");
  auto sha = call.args.find("sha256");
  if (url == call.args.end() || !url->is_string() || sha == call.args.end() || !sha->is_string()) {
    reply(Fail("invalid args for command apply_shell_update: url and sha256 must be strings"));
    return;
  }
  // Once the relay started the program ends; the call stays open.
  if (!apply_shell_update(app, url->get<std::string>(), sha->get<std::string>())) reply(Json(nullptr));
}

}  // namespace tovarin::shell::updater
