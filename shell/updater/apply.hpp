// Installing a newer desktop shell: the page names the installer by its
// address and SHA-256; the shell downloads it into a private folder of the
// user (streamed to disk and hashed as it arrives), accepts it only with the
// announced digest from an https address, stops the backend, starts a copy
// of itself as the install relay and exits 6 s later. The page follows along
// through "shell:update-progress"; a failure ends in a dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell::updater {

inline constexpr std::string_view kUpdateProgressEvent = "shell:update-progress";
inline constexpr std::chrono::milliseconds kDownloadLimit = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kProgressInterval = std::chrono::milliseconds(200);
inline constexpr std::chrono::milliseconds kExitAfterRelay = std::chrono::seconds(6);

struct UpdateProgress {
  static constexpr std::string_view kRecordName = "UpdateProgress";
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::string stage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Downloaded", "downloaded", r.downloaded);
    v("Total", "total", r.total);
    v("Stage", "stage", r.stage);
  }
};

// The throttle of one run's "downloading" events.
class ProgressReporter {
 public:
  ProgressReporter(Webview& app, std::shared_ptr<Clock> clock);
  void Report(uint64_t downloaded, uint64_t total);

 private:
  std::mutex mu_;
  Webview& app_;
  std::shared_ptr<Clock> clock_;
  SteadyTime last_emit_;
  int64_t last_percent_ = -1;
};

void report_download_progress(ProgressReporter& reporter, uint64_t downloaded, uint64_t total);
void emit_update_progress(Webview& app, const UpdateProgress& progress);
void emit_update_stage(Webview& app, std::string_view stage);

// The first "d.d.d" in url that no digit or "." precedes and no "." follows;
// "" without one.
std::string extract_target_version(std::string_view url);

// The user's private update folder "tovarin-update-<uid>" in $TMPDIR (else
// the system's temporary folder), created 0700; refused when it is a link,
// belongs to another user or is open to others.
Result<std::filesystem::path> private_update_folder(const std::optional<std::filesystem::path>& temp_root = {});

// What a run reaches outside itself; empty members are the real ones.
struct ApplyDeps {
  std::optional<std::filesystem::path> temp_root;     // nullopt: $TMPDIR, else /tmp
  std::optional<std::filesystem::path> shell_folder;  // the update log and marker; nullopt: the executable's
  std::function<Result<std::filesystem::path>()> own_exe;
  std::shared_ptr<Clock> clock;  // progress throttle
  // A CA file trusted besides the system's roots (tests only).
  std::string extra_ca_file;
};

// Downloads, checks and puts the installer in place; its path, or the
// error text the user sees.
Result<std::filesystem::path> download_installer(ProgressReporter& reporter, std::string_view url,
                                                 std::string_view sha256, const ApplyDeps& deps = {});

// The page command: a second call while one runs is refused (logged).
// True once the relay started (the program then exits after 6 s on the
// application's timer, and the page's call is left unanswered); false after
// a failure, which the user saw in a dialog.
bool apply_shell_update(const std::shared_ptr<Webview>& app, const std::string& url, const std::string& sha256,
                        const ApplyDeps& deps = {});

// The page command's body: "url" and "sha256" must be texts (else the call
// is rejected); after a failure the call resolves with null.
void apply_shell_update_command(const std::shared_ptr<Webview>& app, const CommandCall& call, CommandReply reply);

}  // namespace tovarin::shell::updater
