/*
 * Takes start-up from a resolved backend path to a navigated main window. bootstrap_task runs on
 * an application worker and calls bootstrap_backend, which resolves, updates, spawns and probes in
 * that order. One outcome value carries the executable's path and whether a fresh update is still
 * on trial. A started child goes into the application's child holder before it is probed, so it
 * can be found and stopped even if it never gets healthy. The new version is recorded only after a
 * passing probe.
 */
#include "shell/bootstrap.hpp"

#include <boost/url/url.hpp>
#include <fmt/format.h>


#include "shell/backend_probe.hpp"
#include "shell/entry.hpp"
#include "shell/logger.hpp"
#include "shell/pages.hpp"
#include "shell/spawn.hpp"
#include "shell/updater/local_state.hpp"
#include "shell/updater/pending_prompt.hpp"
#include "shell/updater/update_log.hpp"
#include "shell/version.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {

namespace fs = std::filesystem;

Result<fs::path> resolve_backend_exe(const std::optional<fs::path>& shell_folder) {
  const fs::path base = shell_folder.value_or(fs::path());
  const fs::path beside = base / kBackendExeName;
  const fs::path in_bin = base / "bin" / kBackendExeName;
  // With an error code passed in, a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  // Without a shell folder the base is empty, and a lookup would search the current directory;
  // only the failure text uses the bare names then.
  if (shell_folder) {
    if (fs::exists(beside, ec)) return beside;
    if (fs::exists(in_bin, ec)) return in_bin;
  }
  return Fail(Errorf("找不到后端二进制 {}: 已尝试 {} 与 {}（请重新安装或运行构建脚本）", kBackendExeName,
                     beside.string(), in_bin.string()));
}

Result<fs::path> resolve_backend_exe() { return resolve_backend_exe(updater::current_shell_folder()); }

std::string backend_page_url(uint16_t port, const std::optional<std::string>& referral) {
  boost::urls::url u(fmt::format("http://127.0.0.1:{}/", port));
  // An empty code is treated like none, so the URL never ends in a bare "ref=". set_query encodes
  // what a query cannot hold: "a b" becomes "a%20b".
  if (referral && !referral->empty()) u.set_query("ref=" + *referral);
  return std::string(u.buffer());
}

Status bootstrap_backend(Webview& app, WebviewWindow& window, uint16_t port, const BootstrapDeps& deps) {
  LogInfo("使用端口: {}", port);
  TOVARIN_ASSIGN_OR_RETURN(const fs::path exe,
                           resolve_backend_exe(deps.shell_folder ? deps.shell_folder : updater::current_shell_folder()));
  // The folder that really holds the executable, which is bin when it was found there;
  // version.json is read and written beside it.
  const fs::path folder = exe.parent_path();
  BackendUpdateOutcome outcome =
      deps.update_fn ? deps.update_fn(exe, folder) : update_backend_before_spawn(exe, folder, deps.update);
  auto spawn = [&]() -> Result<BackendChild> {
    return deps.spawn ? deps.spawn(app, port, outcome.exe) : spawn_backend(app, port, outcome.exe);
  };
  // Both probes get the full limit, so a start that is rolled back can wait up to 2 × 180 = 360
  // seconds.
  auto probe = [&]() -> Status {
    return deps.probe ? deps.probe(port, kBackendHealthLimit) : wait_backend_healthy(port, kBackendHealthLimit);
  };
  auto store = [&](BackendChild child) {
    // The lock is held only to store, never across a wait.
    child_holder_state(app)->lock().store(std::move(child));
  };

  auto child = spawn();
  // A fresh update that cannot even be started is treated like one that
  // never gets healthy: the backup lies beside it.
  Status first_probe = Ok();
  if (!child) {
    if (!outcome.applied) return Fail(child.error());
    first_probe = Fail(child.error());
  } else {
    store(std::move(*child));
    LogInfo("后端子进程已启动 (port={})", port);
    first_probe = probe();
  }
  if (!first_probe) {
    // Kept as the answer if the recovery fails as well: it is the original cause, while the
    // rollback's own error goes to the log.
    const Error e1 = first_probe.error();
    if (!outcome.applied) {
      LogError("[updater] 健康检查失败: {}", e1.message());
      return Fail(e1);
    }
    LogWarn("[updater] 健康检查失败，回滚到 .prev 并用旧版重启: {}", e1.message());
    if (auto r = rollback_backend_exe(outcome.exe, deps.update); !r) {
      LogError("[updater] 回滚失败: {}", r.error().message());
      return Fail(e1);
    }
    auto again = spawn();
    if (!again) {
      LogError("[updater] 回滚后重启旧版失败: {}", again.error().message());
      return Fail(e1);
    }
    store(std::move(*again));
    LogInfo("[updater] 已用旧版重新 spawn (port={})", port);
    TOVARIN_TRY(probe());
    LogInfo("[updater] 回滚后健康检查通过，以旧版继续启动");
    // Stops the block below from recording the version that was just rolled back; version.json
    // goes on naming the old one.
    outcome.applied = false;
  }
  LogInfo("健康检查通过，准备导航到 http://127.0.0.1:{}/", port);
  if (outcome.applied) {
    // Loaded again after the update step, which may have written last_check, so that saving
    // changes only the version and the update time.
    updater::LocalState state = updater::load_local_state(folder);
    state.backend_version = outcome.installed_version;
    state.last_update = updater::format_utc_timestamp(unix_now_secs());
    if (auto st = updater::save_local_state(folder, state); !st) {
      LogWarn("[updater] 写回 version.json 失败（不影响启动）: {}", st.error().message());
    } else {
      LogInfo("[updater] 更新成功，已写入 version.json");
    }
  }
  const std::string url = backend_page_url(port, referral_code());
  // Holding window by reference works because this call waits until the lambda has run. A failed
  // navigation is only logged, since the backend is healthy.
  if (auto nav = on_main_and_wait(app, [&window, url] { return window.navigate(url); }); !nav) {
    LogWarn("webview 导航到后端失败: {}", nav.error().message());
  }
  on_main_and_wait(app, [&window] {
    (void)window.set_title(kMainWindowTitle);
    (void)window.set_focus();
    // on_main_and_wait passes the lambda's result to set_value, which would not compile for a void
    // lambda, hence the unused number.
    return 0;
  });
  return Ok();
}

void bootstrap_task(const std::shared_ptr<Webview>& app, uint16_t port, BootstrapDeps deps) {
  app->spawn([app, port, deps = std::move(deps)] {
    auto window = app->get_webview_window(kMainWindowLabel);
    if (!window) return;
    auto st = bootstrap_backend(*app, *window, port, deps);
    if (st) {
      LogInfo("子进程启动并导航成功");
      if (deps.after_first_success) deps.after_first_success(*app);
      return;
    }
    const std::string text = st.error().message();
    LogError("子进程启动失败: {}", text);
    // Nothing waits for this one, so the lambda holds its own copies of app, window and text; the
    // worker may be finished before it runs.
    app->run_on_main([app, window, text] {
      if (auto nav = window->navigate(failure_page_url(text)); !nav) {
        LogError("导航到失败页失败: {}", nav.error().message());
        updater::show_startup_error_dialog(*app, text);
      }
    });
  });
}

}  // namespace tovarin::shell
