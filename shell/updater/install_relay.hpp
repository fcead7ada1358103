// The install relay: a second, short-lived process of the shell executable
// that installs a new shell after the running one has gone (a running
// program cannot replace itself). It waits for the old shell and its file,
// runs the installer silently, falls back to an interactive run, and as the
// last resort leaves the pending-update marker for the next start. It has no
// logger and no window: it writes only the update log and its exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::shell::updater {

inline constexpr std::string_view kInstallRelaySwitch = "--tovarin-install-relay";

// Exit codes of the relay process. The last one ends the process with
// status 255: exit statuses have eight bits here.
inline constexpr int kRelayInstalled = 0;
inline constexpr int kRelayCancelled = 1;
inline constexpr int kRelayNoInstaller = 2;
inline constexpr int kRelayPending = -1;

struct RelayOptions {
  std::chrono::milliseconds wait_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds poll{200};
  // Where the update log and "pending-update" live; nullopt: the folder of
  // the running executable.
  std::optional<std::filesystem::path> shell_folder;
};

// The position of the first argument (the program path included) that is
// exactly the relay switch.
std::optional<size_t> find_install_relay_switch(const std::vector<std::string>& args);

// Whether a live (not zombie) process with that id runs a program whose
// name, lower-cased, holds "tovarin".
bool is_shell_pid_alive(uint32_t pid);
// Whether no process but this one runs the running executable's file (by
// device and inode); false when that file cannot be determined.
bool is_own_exe_released();
bool is_exe_released_by_others(const std::filesystem::path& exe);

// Runs the installer ("/S" "/R" when silent) and waits for it; its exit
// code, or -1 when it could not be started (or a signal ended it). Writes
// its log line.
int32_t run_installer(const std::filesystem::path& shell_folder, const std::string& installer, bool silent);

// The whole relay; returns the exit code instead of ending the process.
int install_relay(const std::vector<std::string>& args, size_t switch_pos, const RelayOptions& opts = {});
// The relay as the program entry runs it: never returns.
[[noreturn]] void run_install_relay(const std::vector<std::string>& args, size_t switch_pos);

// Rust-debug-like quoting of an installer's output for the update log:
// quotes, backslash escapes for '"', '\\', '\n', '\r', '\t', and \u{hex} for
// other control characters; everything printable stays as it is.
std::string quote_for_log(std::string_view text);

}  // namespace tovarin::shell::updater
