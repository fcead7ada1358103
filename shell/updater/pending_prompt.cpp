/*
 * Offers an installer again that an earlier update left behind, driven by a marker file of
 * key=value lines. check_pending_update_at_start reads the marker and compares its target with the
 * running version, then either clears the marker or calls spawn_pending_update_prompt. That sets a
 * timer which shows the dialog, and the answer goes to install_pending_update, which starts the
 * installer and schedules the exit. The marker carries the open question from one start to the
 * next, so clearing or keeping it decides whether the user is asked again.
 */
#include "shell/updater/pending_prompt.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/text.hpp"
#include "shell/updater/installer_process.hpp"
#include "shell/updater/update_log.hpp"
#include "shell/version.hpp"

namespace tovarin::shell::updater {

namespace fs = std::filesystem;

namespace {

constexpr auto kPromptDelay = std::chrono::seconds(3);
constexpr auto kExitDelay = std::chrono::milliseconds(500);

}  // namespace

void check_pending_update_at_start(const std::shared_ptr<AppHandle>& app) {
  // Without a known shell folder the check is skipped silently.
  auto folder = current_shell_folder();
  if (folder) check_pending_update_at_start(app, *folder);
}

void check_pending_update_at_start(const std::shared_ptr<AppHandle>& app, const fs::path& shell_folder) {
  auto marker = pending_marker_path(shell_folder);
  if (!marker) return;
  std::ifstream in(*marker, std::ios::binary);
  // Having no marker is the ordinary case and ends here without a log line.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!ValidUTF8(text)) return;

  std::string target, installer;
  std::istringstream lines(text);
  // The order of the keys does not matter, unknown lines are skipped, and a repeated key keeps its
  // last value.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("target_version=")) {
      target = TrimSpace(line.substr(std::string_view("target_version=").size()));
    } else if (line.starts_with("installer=")) {
      installer = TrimSpace(line.substr(std::string_view("installer=").size()));
    }
  }
  // Both values are needed. An incomplete marker is neither logged nor removed.
  if (target.empty() || installer.empty()) return;

  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(installer, ec)) {
    write_update_log(shell_folder, fmt::format("[兜底B] pending 安装包已不存在，清标记：{}", installer));
    clear_pending_marker(shell_folder);
    return;
  }
  // Version order, not text order: 1.2.10 is newer than 1.2.9, and an older
  // kept installer is never offered over a newer shell.
  const std::string current = app->package_version();
  // With no known current version the question is asked. The current version is the first
  // argument: 1.2.9 against a target of 1.2.10 asks, while equal versions go on to clear the
  // marker.
  if (current.empty() || is_newer_version(current, target)) {
    write_update_log(shell_folder, fmt::format("[兜底B] 检出未完成更新：当前 {} → 目标 {}，弹窗引导", current, target));
    spawn_pending_update_prompt(app, shell_folder, installer, target);
    return;
  }
  write_update_log(shell_folder, fmt::format("[兜底B] 当前版本 {} >= 目标 {}，判定已安装成功，清标记", current, target));
  clear_pending_marker(shell_folder);
}

void spawn_pending_update_prompt(const std::shared_ptr<AppHandle>& app, const fs::path& shell_folder,
                                 std::string installer, std::string target) {
  // The call returns at once and the timer fires later, so everything is captured by value;
  // references to the arguments could dangle by then. The shared app pointer keeps the handle
  // alive meanwhile.
  app->run_after(kPromptDelay, [app, shell_folder, installer = std::move(installer), target = std::move(target)] {
    MessageDialog dialog{
        .title = std::string(kPendingTitle),
        .message = fmt::format("上次自动更新到 {} 没有成功。\n\n是否现在手动安装？安装完成后会自动重新启动应用。\n\n安装包位置：\n{}",
                               target, installer),
        .ok_label = std::string(kInstallNow),
        .cancel_label = std::string(kInstallLater),
    };
    // The answer may come after the timer's closure is gone, so it gets copies of its own.
    app->show_message_dialog(std::move(dialog), [app, shell_folder, installer, target](bool confirmed) {
      install_pending_update(confirmed, app, shell_folder, installer, target);
    });
  });
}

void install_pending_update(bool confirmed, const std::shared_ptr<AppHandle>& app, const fs::path& shell_folder,
                            const std::string& installer, const std::string& target) {
  if (!confirmed) {
    write_update_log(shell_folder, "[兜底B] 用户选择稍后处理，保留 pending 标记待下次启动再提示");
    return;
  }
  // Cleared before the launch, so a failed launch is not offered again at the next start. That is
  // why the failure dialog below gives the installer's path.
  clear_pending_marker(shell_folder);
  auto pid = spawn_detached(installer);
  if (!pid) {
    write_update_log(shell_folder, fmt::format("[兜底B] 拉起交互式安装器失败: {}", pid.error().message()));
    app->show_message_dialog({.title = std::string(kUpdateFailedTitle),
                              .message = fmt::format("无法启动安装包：{}\n\n请手动双击：\n{}", pid.error().message(),
                                                     installer)});
    // No exit is scheduled on this path, so the shell goes on running.
    return;
  }
  write_update_log(shell_folder,
                   fmt::format("[兜底B] 用户选择立即安装，已拉起交互式安装器 pid={}（目标 {}）", *pid, target));
  app->run_after(kExitDelay, [app] { app->exit(0); });
}

// Only shows the dialog; ending the program is left to the caller.
void show_startup_error_dialog(AppHandle& app, std::string_view detail) {
  app.show_message_dialog(
      {.title = std::string(kStartupErrorTitle),
       .message = fmt::format("Tovarin 个人版启动失败\n\n错误详情: {}\n\n可能原因:\n1. tovarin-shell 未与桌面壳放在同一目录\n2. "
                              "端口 19825~19925 全被占用\n3. 子进程启动崩溃\n\n请检查日志或重新安装。",
                              detail)});
}

}  // namespace tovarin::shell::updater
