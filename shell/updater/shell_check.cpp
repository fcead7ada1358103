/*
 * Decides whether a newer desktop shell can be offered and tells the page, the log or the crash
 * report. evaluate_shell_update turns one manifest fetch into an outcome without logging or
 * emitting anything itself. The silent check and the page's command each evaluate afresh and
 * switch over the outcome's kind, sharing the helpers that emit the event and report a bad
 * signature. The timer loop repeats the silent check, with nothing kept between two runs.
 */
#include "shell/updater/shell_check.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "shell/crash_report.hpp"
#include "shell/logger.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/version.hpp"

namespace tovarin::shell::updater {

namespace {

void ReportSignatureFailure(std::string_view message) {
  report_crash(fmt::format("update_failed: manifest_sig: {}", message));
}

void Announce(Webview& app, const UpdatePayload& payload) {
  // The window application's emission reports no failure of its own;
  // whatever it throws is its failure.
  try {
    // A caught failure ends here, so check_shell_update goes on to answer "available" even when
    // the event could not be sent.
    app.emit(kUpdateAvailableEvent, ToJson(payload));
  } catch (const std::exception& e) {
    LogError("[update] emit 更新事件失败: {}", e.what());
  }
}

}  // namespace

ShellUpdateOutcome evaluate_shell_update(const Context& ctx, std::string_view current) {
  ShellUpdateOutcome out;
  ManifestFetch fetched = fetch_release_manifest(ctx);
  // This return and the next come before current and latest are filled in, so on either failure
  // callers may read only message.
  if (fetched.kind == ManifestFetch::Kind::kUnavailable) {
    out.kind = ShellUpdateOutcome::Kind::kFailed;
    out.message = std::move(fetched.message);
    return out;
  }
  if (fetched.kind == ManifestFetch::Kind::kSignatureInvalid) {
    out.kind = ShellUpdateOutcome::Kind::kSignatureInvalid;
    out.message = std::move(fetched.message);
    return out;
  }
  const ReleaseManifest& m = fetched.manifest;
  out.current = std::string(current);
  out.latest = m.version;
  // Tested before the versions are compared: a manifest without an installer gives kNoInstaller
  // whether its version is older, equal or newer.
  if (!m.installer) {
    out.kind = ShellUpdateOutcome::Kind::kNoInstaller;
    return out;
  }
  // An equal version is not newer. With 5.6.64 running, 5.6.9 is not newer either, because 9 is
  // below 64 as a number.
  if (!is_newer_version(current, m.version)) {
    out.kind = ShellUpdateOutcome::Kind::kUpToDate;
    return out;
  }
  out.kind = ShellUpdateOutcome::Kind::kAvailable;
  out.payload = {.version = m.version,
                 .current = std::string(current),
                 .notes = m.notes,
                 .url = m.installer->url,
                 .sha256 = m.installer->sha256,
                 .forced = false};
  return out;
}

void silent_shell_check(Webview& app) {
  using K = ShellUpdateOutcome::Kind;
  const ShellUpdateOutcome o = evaluate_shell_update(Context::Background(), app.package_version());
  switch (o.kind) {
    case K::kUpToDate:
      LogInfo("[update] 已是最新版本（当前 {} / 远端 {}）", o.current, o.latest);
      break;
    case K::kNoInstaller:
      LogInfo("[update] 清单无整体安装包字段，跳过");
      break;
    case K::kAvailable:
      LogWarn("[update] 发现新版本 {}（当前 {}，forced={}），emit 事件交由通知中心接管", o.payload.version,
              o.payload.current, o.payload.forced);
      Announce(app, o.payload);
      break;
    case K::kSignatureInvalid:
      LogError("[update] 清单签名校验失败: {} → 拒绝本次更新检测", o.message);
      ReportSignatureFailure(o.message);
      break;
    case K::kFailed:
      LogInfo("[update] 更新检测未完成（静默）：{}", o.message);
      break;
  }
}

void check_shell_update_at_start(const std::shared_ptr<Webview>& app) {
  // A local struct, because After must name itself to schedule the next round and a lambda has no
  // name to call.
  struct Loop {
    // The timer fires on the event loop; the check itself may wait on the
    // network, so it runs as a task, and the next period starts when it has
    // ended. The pending timer belongs to the application: it refers to it
    // weakly, and the loop ends with it.
    static void After(const std::shared_ptr<Webview>& app, std::chrono::milliseconds delay) {
      // A shared pointer captured here would let the application's own timer keep the application
      // alive.
      std::weak_ptr<Webview> weak = app;
      app->run_after(delay, [weak] {
        auto a = weak.lock();
        if (!a) return;
        // The task takes the weak pointer again instead of a, so a task still waiting to run does
        // not prolong the application's life either.
        a->spawn([weak] {
          auto b = weak.lock();
          if (!b) return;
          silent_shell_check(*b);
          // Reached only after the check has returned, so two checks of this loop never overlap,
          // however slow the network is.
          After(b, kShellCheckPeriod);
        });
      });
    }
  };
  Loop::After(app, kFirstShellCheckDelay);
}

ShellCheckResult check_shell_update(Webview& app) {
  using K = ShellUpdateOutcome::Kind;
  const std::string current = app.package_version();
  const ShellUpdateOutcome o = evaluate_shell_update(Context::Background(), current);
  // current is set here for every answer, since the outcome leaves its own current empty on
  // failures.
  ShellCheckResult r{.current = current};
  switch (o.kind) {
    case K::kUpToDate:
      r.status = "up_to_date";
      r.latest = o.latest;
      break;
    case K::kNoInstaller:
      // The page gets the same status as for an equal version, even if latest is higher than
      // current; only message tells the two apart.
      r.status = "up_to_date";
      r.latest = o.latest;
      r.message = "当前无桌面壳更新包（可能仅有后端更新）";
      break;
    case K::kAvailable:
      LogWarn("[update] 手动检查：发现新版本 {}（当前 {}）→ emit 事件", o.payload.version, o.payload.current);
      // The page hears of the update twice: by the event, which carries url and sha256, and by the
      // answer, which does not.
      Announce(app, o.payload);
      r.status = "available";
      r.latest = o.payload.version;
      r.notes = o.payload.notes;
      break;
    case K::kSignatureInvalid:
      LogError("[update] 手动检查：清单签名校验失败: {}", o.message);
      ReportSignatureFailure(o.message);
      r.status = "failed";
      r.message = fmt::format("更新清单签名校验失败：{}", o.message);
      break;
    // Unlike a bad signature, an unavailable manifest sends no crash report; the page just gets
    // the message.
    case K::kFailed:
      r.status = "failed";
      r.message = o.message;
      break;
  }
  return r;
}

void check_shell_update_command(const std::shared_ptr<Webview>& app, const CommandCall&, CommandReply reply) {
  reply(ToJson(check_shell_update(*app)));
}

}  // namespace tovarin::shell::updater
