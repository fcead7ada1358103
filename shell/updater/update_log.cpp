/*
 * Finds the folder of the running executable and keeps the update log and the pending marker below
 * it. Each function without a folder argument looks that folder up and hands over to its overload,
 * which does the work and can be used on any folder. Errors are taken as error codes, so a failing
 * file operation gives an empty result or no effect.
 */
#include "shell/updater/update_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "shell/version.hpp"

namespace tovarin::shell::updater {

namespace fs = std::filesystem;

std::optional<fs::path> current_shell_folder() {
  std::error_code ec;
  // The link names the running file itself, whatever the working directory or the command line
  // says.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> pending_update_dir(const fs::path& shell_folder) {
  const fs::path dir = shell_folder / "pending-update";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories returns false for a folder that already exists, so its result says nothing
  // about failure; the error code and this test decide.
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> pending_update_dir() {
  auto folder = current_shell_folder();
  if (!folder) return std::nullopt;
  return pending_update_dir(*folder);
}

std::optional<fs::path> pending_marker_path(const fs::path& shell_folder) {
  auto dir = pending_update_dir(shell_folder);
  if (!dir) return std::nullopt;
  return *dir / "pending-update.txt";
}

std::optional<fs::path> pending_marker_path() {
  auto folder = current_shell_folder();
  if (!folder) return std::nullopt;
  return pending_marker_path(*folder);
}

void clear_pending_marker(const fs::path& shell_folder) {
  auto marker = pending_marker_path(shell_folder);
  if (!marker) return;
  std::error_code ignored;
  // A marker that does not exist is no error for remove, so clearing twice is harmless.
  fs::remove(*marker, ignored);
}

void clear_pending_marker() {
  auto folder = current_shell_folder();
  if (folder) clear_pending_marker(*folder);
}

void write_update_log(const fs::path& shell_folder, std::string_view message) {
  const fs::path dir = shell_folder / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // O_APPEND puts each write at the current end of the file, even when another process has written
  // since the opening.
  const int fd = ::open((dir / "shell-update.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per entry on an appending descriptor: the relay's lines and a
  // new shell's lines never interleave inside an entry.
  const std::string entry = fmt::format("[{}] {}\n", unix_now_secs(), message);
  [[maybe_unused]] const ssize_t w = ::write(fd, entry.data(), entry.size());
  ::close(fd);
}

void write_update_log(std::string_view message) {
  auto folder = current_shell_folder();
  if (folder) write_update_log(*folder, message);
}

}  // namespace tovarin::shell::updater
