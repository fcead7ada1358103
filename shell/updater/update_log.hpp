// The two small files beside the shell executable that carry what an update
// learned to the next start of the shell: the append-only update log
// "logs/shell-update.log" and the pending-update marker
// "pending-update/pending-update.txt". The install relay has no logger and
// no window, so these are its only voice. None of these functions reports
// an error: the path functions answer nothing, the others fail silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovarin::shell::updater {

// The folder of the running executable; nothing when it cannot be told.
std::optional<std::filesystem::path> current_shell_folder();

// "<shell folder>/pending-update", created with its parents.
std::optional<std::filesystem::path> pending_update_dir();
std::optional<std::filesystem::path> pending_update_dir(const std::filesystem::path& shell_folder);
// The marker inside that folder (asking for it creates the folder).
std::optional<std::filesystem::path> pending_marker_path();
std::optional<std::filesystem::path> pending_marker_path(const std::filesystem::path& shell_folder);
void clear_pending_marker();
void clear_pending_marker(const std::filesystem::path& shell_folder);
// Appends "[<unix seconds>] <message>\n" to "<shell folder>/logs/shell-update.log".
void write_update_log(std::string_view message);
void write_update_log(const std::filesystem::path& shell_folder, std::string_view message);

}  // namespace tovarin::shell::updater
