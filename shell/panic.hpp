// What an internal fault of the desktop program leaves behind: a line in the
// log, a crash log file with a stack trace, a crash report, and (once the
// window application is set up) a dialog telling the user. Fatal signals
// (a failed assertion, a memory fault) leave a crash log file too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace tovarin::shell {

inline constexpr std::string_view kInternalErrorTitle = "Tovarin 个人版 - 内部错误";

// "YYYYMMDD-HHMMSS" of whole seconds since 1970-01-01 UTC.
std::string format_crash_time(uint64_t unix_secs);

// Where crash logs go: the application data folder when app is given and
// resolves it, else exe_folder, else the system's temporary folder ($TMPDIR
// when set, else /tmp).
std::filesystem::path crash_log_folder(const AppHandle* app, const std::optional<std::filesystem::path>& exe_folder);

// The fault hook: where names the faulting thread, what the fault.
void on_panic(std::string_view where, std::string_view what);

// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write a crash log
// into the folder prepared last, then take their default action. Install
// once at start; prepare again once the application data folder is known.
void install_fatal_signal_handlers();
void prepare_crash_folder();

namespace detail {
// Waits (up to a few seconds) for the crash reports started so far.
void wait_crash_reports();
}  // namespace detail

}  // namespace tovarin::shell
