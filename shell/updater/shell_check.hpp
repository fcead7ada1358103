// Whether a newer release of the desktop shell exists: a silent check in
// the background (10 s after the backend first came up, then 72 h after the
// end of each check) and the page's command "check_shell_update". A newer
// shell with an installer is announced to the page as
// "shell:update-available".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell::updater {

inline constexpr std::string_view kUpdateAvailableEvent = "shell:update-available";
inline constexpr std::chrono::milliseconds kFirstShellCheckDelay = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kShellCheckPeriod = std::chrono::hours(72);

// What the page hears of an available update.
struct UpdatePayload {
  static constexpr std::string_view kRecordName = "UpdatePayload";
  std::string version;
  std::string current;
  std::string notes;
  std::string url;
  std::string sha256;
  bool forced = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Version", "version", r.version);
    v("Current", "current", r.current);
    v("Notes", "notes", r.notes);
    v("URL", "url", r.url);
    v("SHA256", "sha256", r.sha256);
    v("Forced", "forced", r.forced);
  }
};

// The answer of "check_shell_update"; every value a text, "" where nothing
// applies.
struct ShellCheckResult {
  static constexpr std::string_view kRecordName = "ShellCheckResult";
  std::string status;  // "up_to_date", "available" or "failed"
  std::string current;
  std::string latest;
  std::string notes;
  std::string message;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Status", "status", r.status);
    v("Current", "current", r.current);
    v("Latest", "latest", r.latest);
    v("Notes", "notes", r.notes);
    v("Message", "message", r.message);
  }
};

struct ShellUpdateOutcome {
  enum class Kind { kUpToDate, kNoInstaller, kAvailable, kSignatureInvalid, kFailed };
  Kind kind = Kind::kFailed;
  std::string current;    // kUpToDate, kNoInstaller
  std::string latest;     // kUpToDate, kNoInstaller
  UpdatePayload payload;  // kAvailable
  std::string message;    // kSignatureInvalid, kFailed
};

// Fetches and verifies the manifest and compares its shell version with
// current (the shell's own version).
ShellUpdateOutcome evaluate_shell_update(const Context& ctx, std::string_view current);

// The silent check: one evaluation, its log line, the event or the crash
// report. Never fails.
void silent_shell_check(Webview& app);
// Schedules the silent check on the application's timers: 10 s from now,
// then 72 h after the end of each check, for the life of the process.
void check_shell_update_at_start(const std::shared_ptr<Webview>& app);
// The page command's body.
ShellCheckResult check_shell_update(Webview& app);
// As registered on the bridge: answers the ShellCheckResult.
void check_shell_update_command(const std::shared_ptr<Webview>& app, const CommandCall& call, CommandReply reply);

}  // namespace tovarin::shell::updater
