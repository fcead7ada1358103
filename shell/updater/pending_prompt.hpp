// The unfinished-update question at the shell's start, and the start-up
// error dialog. When the install relay could run no installer it left the
// pending-update marker; the next start offers the kept installer again, 3 s
// after start, unless the shell already has the target version. All log
// lines go to the update log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace tovarin::shell::updater {

inline constexpr std::string_view kPendingTitle = "Tovarin 个人版 - 上次更新未完成";
inline constexpr std::string_view kUpdateFailedTitle = "Tovarin 个人版 - 更新失败";
inline constexpr std::string_view kStartupErrorTitle = "Tovarin 个人版 - 启动错误";
inline constexpr std::string_view kInstallNow = "立即安装";
inline constexpr std::string_view kInstallLater = "稍后再说";

// Called once by the setup step, after the tray and before the backend
// start-up. shell_folder: where "pending-update" and "logs" lie (the
// executable's folder in the program).
void check_pending_update_at_start(const std::shared_ptr<AppHandle>& app);
void check_pending_update_at_start(const std::shared_ptr<AppHandle>& app, const std::filesystem::path& shell_folder);

void spawn_pending_update_prompt(const std::shared_ptr<AppHandle>& app, const std::filesystem::path& shell_folder,
                                 std::string installer, std::string target);
void install_pending_update(bool confirmed, const std::shared_ptr<AppHandle>& app,
                            const std::filesystem::path& shell_folder, const std::string& installer,
                            const std::string& target);

void show_startup_error_dialog(AppHandle& app, std::string_view detail);

}  // namespace tovarin::shell::updater
