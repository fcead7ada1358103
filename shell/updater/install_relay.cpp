/*
 * Runs as a separate process that installs a downloaded shell once the old one is gone. It waits
 * for the parent to exit and for the executable to be free of other processes, both within a
 * limit, and goes on even when a wait runs out. The installer runs silently first; unless that
 * succeeds or the user cancelled, a copy is kept and run interactively, and if this fails too a
 * marker file is left for the next start. The steps go to the update log, and the return value
 * tells how it ended.
 */
#include "shell/updater/install_relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "shell/updater/installer_process.hpp"
#include "shell/updater/update_log.hpp"
#include "shell/version.hpp"

namespace tovarin::shell::updater {

namespace fs = std::filesystem;

namespace {

// The whole text must be a decimal number: "12x", an empty text and 4294967296, which overflows,
// all give 0. is_shell_pid_alive takes 0 for a process that is gone, so a bad argument means no
// wait at all.
uint32_t ParsePid(std::string_view text) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Reads to the end of the stream and never asks for the size, because files in /proc report 0. A
// missing file gives an empty text.
std::string ReadSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// Waits until done() holds or the limit passes, polling; the rounds slept.
template <class Pred>
int WaitRounds(const RelayOptions& opts, Pred done) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. done()
  // is asked before the first sleep, so a condition that already holds costs 0 rounds.
  const auto deadline = std::chrono::steady_clock::now() + opts.wait_limit;
  int rounds = 0;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    std::this_thread::sleep_for(opts.poll);
  }
  return rounds;
}

}  // namespace

std::optional<size_t> find_install_relay_switch(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kInstallRelaySwitch) return i;
  }
  return std::nullopt;
}

// Any doubt about the process counts as gone, including a pid that now belongs to a program
// without "tovarin" in its name, so a reused number does not hold up the installation.
bool is_shell_pid_alive(uint32_t pid) {
  if (pid == 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string stat = ReadSmallFile(proc / "stat");
  if (stat.empty()) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  // A zombie has already ended and only waits for its parent to collect it, which may take longer
  // than the relay should wait.
  if (state == 'Z' || state == 'X') return false;
  std::error_code ec;
  std::string name = fs::read_symlink(proc / "exe", ec).filename().string();
  // The exe link can be unreadable, for example for a process of another user; the short name in
  // comm then has to do.
  if (ec || name.empty()) name = TrimSpace(ReadSmallFile(proc / "comm"));
  return ASCIILower(name).find("tovarin") != std::string::npos;
}

bool is_exe_released_by_others(const fs::path& exe) {
  struct stat want{};
  if (::stat(exe.c_str(), &want) != 0) return false;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // The relay may run from the very file it is asking about, so without leaving out its own pid
    // the answer could never become true.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
    struct stat got{};
    if (::stat((entry.path() / "exe").c_str(), &got) != 0) continue;
    // Device and inode identify the file itself, so a process started through another path or a
    // hard link is found too.
    if (got.st_dev == want.st_dev && got.st_ino == want.st_ino) return false;
  }
  // If /proc could not be opened, nothing was compared and the file must not be reported as free.
  return !ec;
}

bool is_own_exe_released() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return is_exe_released_by_others(exe);
}

std::string quote_for_log(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls arrive as two bytes (U+0080..U+009F).
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", d);
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out += "\"";
  return out;
}

// Returns the installer's exit code, or -1 both when it could not be started and when it ended
// without a code; only the log tells the two apart. The caller treats -1 like any other failure.
int32_t run_installer(const fs::path& shell_folder, const std::string& installer, bool silent) {
  const char* flag = silent ? "true" : "false";
  std::vector<std::string> args;
  if (silent) args = {"/S", "/R"};
  auto run = run_captured(installer, args);
  if (!run) {
    write_update_log(shell_folder, fmt::format("!! 启动安装器失败(silent={}): {}", flag, run.error().message()));
    return -1;
  }
  const std::string code = run->exit_code ? fmt::format("Some({})", *run->exit_code) : "None";
  write_update_log(shell_folder, fmt::format("installer(silent={}) 退出码={} stdout={} stderr={}", flag, code,
                                             quote_for_log(TrimSpace(ToValidUTF8(run->out))),
                                             quote_for_log(TrimSpace(ToValidUTF8(run->err)))));
  return run->exit_code.value_or(-1);
}

int install_relay(const std::vector<std::string>& args, size_t switch_pos, const RelayOptions& opts) {
  // A missing argument reads as an empty text, so a short command line ends in the check for the
  // installer below and not in an access past the end.
  auto arg = [&](size_t k) { return switch_pos + k < args.size() ? args[switch_pos + k] : std::string(); };
  const std::string installer = arg(1);
  const uint32_t parent = ParsePid(arg(2));
  const std::string target = arg(3);

  std::optional<fs::path> folder = opts.shell_folder ? opts.shell_folder : current_shell_folder();
  auto log = [&](std::string_view message) {
    if (folder) write_update_log(*folder, message);
  };

  if (installer.empty()) {
    log("!! 中继参数缺失 installer 路径，退出");
    return kRelayNoInstaller;
  }
  log(fmt::format("=== 中继启动 installer={} parent_pid={} self_pid={} target={} ===", installer, parent, ::getpid(),
                  target));

  // The logged times are rounds multiplied by this interval: 3 rounds at 500 ms show as 1500 ms,
  // without the time the checks took.
  const auto poll_ms = opts.poll.count();
  int rounds = WaitRounds(opts, [&] { return !is_shell_pid_alive(parent); });
  // Asked again because the number of rounds does not tell whether the process ended or the limit
  // passed.
  if (is_shell_pid_alive(parent)) {
    log(fmt::format("!! 等待主壳退出超时（{}ms, {} 轮），仍继续执行安装", rounds * poll_ms, rounds));
  } else {
    log(fmt::format("主壳已退出（等待 {}ms, {} 轮）", rounds * poll_ms, rounds));
  }

  rounds = WaitRounds(opts, [] { return is_own_exe_released(); });
  if (is_own_exe_released()) {
    log(fmt::format("壳 exe 句柄已释放（额外等待 {}ms, {} 轮）", rounds * poll_ms, rounds));
  } else {
    log("!! 壳 exe 句柄等待超时，仍尝试安装（可能被占用导致失败）");
  }

  const fs::path log_folder = folder.value_or(fs::path());
  log("执行 installer /S /R …");
  const int32_t code1 = run_installer(log_folder, installer, true);
  log(fmt::format("静默安装结果：退出码={}（0=成功 1=用户取消 2=脚本中止）", code1));
  if (code1 == 0) {
    log("静默安装成功，收工（不写 pending）");
    log("=== 中继结束 ===");
    return kRelayInstalled;
  }
  // A cancel is the user's decision, so it ends here; the fallbacks would only ask again.
  if (code1 == 1) {
    log("用户主动取消安装（退出码 1），不降级、不写 pending");
    log("=== 中继结束（用户取消）===");
    return kRelayCancelled;
  }

  // Fallback A: keep a copy where the next start can find it, then let the
  // user go through the installer.
  std::string in_use = installer;
  {
    std::string failure;
    auto dir = folder ? pending_update_dir(*folder) : std::nullopt;
    if (!dir) {
      failure = "无法定位 exe 目录";
    } else {
      const fs::path src(installer);
      std::string name = ToValidUTF8(src.filename().string());
      // Without a usable file name the destination would be the folder itself or its parent.
      if (name.empty() || name == "." || name == "..") name = "tovarin-setup";
      const fs::path dest = *dir / name;
      std::error_code ec;
      fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        failure = fmt::format("复制到 {} 失败: {}", dest.string(), ec.message());
      } else {
        log(fmt::format("安装包已保存到稳定目录：{}", dest.string()));
        in_use = dest.string();
      }
    }
    if (!failure.empty()) log(fmt::format("!! 安装包保存到稳定目录失败: {}", failure));
  }
  log(fmt::format("兜底 A：静默失败（code={}），降级为交互式安装 {}", code1, in_use));
  const int32_t code2 = run_installer(log_folder, in_use, false);
  log(fmt::format("兜底 A 结果：退出码={}", code2));
  if (code2 == 0) {
    log("交互式安装成功，兜底 A 生效");
    log("=== 中继结束（经兜底 A 成功）===");
    return kRelayInstalled;
  }

  // Fallback B: leave the marker for the next start of the shell.
  const std::string reason = fmt::format("静默安装退出码 {}，交互式安装退出码 {}", code1, code2);
  auto marker = folder ? pending_marker_path(*folder) : std::nullopt;
  if (!marker) {
    log("!! 无法定位 pending 标记路径");
  } else {
    // Truncates, so a marker from an earlier failure is replaced and the file holds a single set
    // of the four entries.
    const int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      log("!! pending 标记写入失败");
    } else {
      const std::string text = fmt::format("target_version={}\ninstaller={}\nfailed_at={}\nreason={}\n", target, in_use,
                                           unix_now_secs(), reason);
      [[maybe_unused]] const ssize_t w = ::write(fd, text.data(), text.size());
      log(fmt::format("pending 标记已写入 {}", marker->string()));
      ::close(fd);
    }
  }
  log(fmt::format("兜底 B：已写 pending 标记，壳下次启动将弹窗引导手动安装（{}）", reason));
  log("=== 中继结束（兜底 B 待用户手动处理）===");
  return kRelayPending;
}

void run_install_relay(const std::vector<std::string>& args, size_t switch_pos) {
  std::exit(install_relay(args, switch_pos));
}

}  // namespace tovarin::shell::updater
