/*
 * Brings the desktop program up and handles its window, tray and exit events. setup_step runs
 * setup_app, which stores the app handle, chooses the backend port, creates the window and tray,
 * checks for a pending update and starts the bootstrap task last. Closing the window saves its
 * state and hides it; a tray click, the show item or a second start brings it back, and the quit
 * item starts the exit. The app handle and the referral code are process-wide and keep their first
 * value.
 */
#include "shell/entry.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "shell/backend_probe.hpp"
#include "shell/crash_report.hpp"
#include "shell/exit.hpp"
#include "shell/kill.hpp"
#include "shell/logger.hpp"
#include "shell/navigation.hpp"
#include "shell/pages.hpp"
#include "shell/panic.hpp"
#include "shell/updater/pending_prompt.hpp"
#include "shell/updater/shell_check.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {

namespace fs = std::filesystem;

namespace {

std::once_flag g_referral_once;
std::optional<std::string> g_referral;

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::mutex g_app_mu;
std::weak_ptr<Webview> g_app;
// Kept apart from g_app because an expired handle also locks to null: once one is set, later ones
// are ignored even after the app is gone.
bool g_app_set = false;

}  // namespace

// The relay flag is looked for in all arguments first and wins wherever it stands, leaving
// referral unset.
EntryArgs read_entry_args(const std::vector<std::string>& args) {
  EntryArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tovarin-install-relay") {
      out.relay_at = i;
      return out;
    }
  }
  for (const auto& a : args) {
    // For x?code=AB12&y=1, at is 2 and the scan runs from 7 to the & at 11, giving AB12. With no
    // letter or digit right after code=, the next argument is tried.
    const size_t at = a.find("code=");
    if (at == std::string::npos) continue;
    size_t end = at + 5;
    while (end < a.size() && IsAsciiAlnum(a[end])) ++end;
    if (end > at + 5) {
      out.referral = a.substr(at + 5, end - at - 5);
      break;
    }
  }
  return out;
}

void set_referral_code(std::string code) {
  std::call_once(g_referral_once, [&] { g_referral = std::move(code); });
}

// Reads without a lock, so the code must be set before other threads read it.
std::optional<std::string> referral_code() { return g_referral; }

fs::path dotenv_dir(const fs::path& program_folder) {
  std::error_code ec;
  const fs::path bin = program_folder / "bin";
  // The ec form does not throw: a failed check counts as absent and the program folder is used.
  return fs::exists(bin / ".env", ec) ? bin : program_folder;
}

void register_entry_state(Webview& app) { app.state().manage(std::make_shared<ChildHolder>()); }

std::shared_ptr<Webview> app_handle() {
  std::lock_guard lk(g_app_mu);
  return g_app.lock();
}

void set_app_handle(const std::shared_ptr<Webview>& app) {
  std::lock_guard lk(g_app_mu);
  if (g_app_set) return;
  g_app = app;
  g_app_set = true;
}

namespace detail {
void reset_app_handle() {
  std::lock_guard lk(g_app_mu);
  g_app.reset();
  g_app_set = false;
}
}  // namespace detail

Status setup_app(const std::shared_ptr<Webview>& app, const SetupDeps& given) {
  SetupDeps deps = given;
  if (!deps.bootstrap.after_first_success) {
    // The silent shell update check, once the first start-up shows the
    // backend (never after a retry).
    std::weak_ptr<Webview> weak = app;
    // The hook goes into the bootstrap options handed to the window's navigation guard, so a
    // strong reference could keep the app alive through its own window.
    deps.bootstrap.after_first_success = [weak](Webview&) {
      if (auto a = weak.lock()) updater::check_shell_update_at_start(a);
    };
  }
  set_app_handle(app);
  // The port comes before the window because the navigation guard needs it, as the bootstrap task
  // does later. Failure here or at the window ends the setup, while a missing tray is only logged.
  TOVARIN_ASSIGN_OR_RETURN(const uint16_t port, choose_backend_port());
  set_backend_port(port);
  TOVARIN_ASSIGN_OR_RETURN(auto window, create_main_window(*app, make_navigation_guard(app, port, deps.bootstrap)));
  (void)window;
  if (auto st = create_tray(app); !st) {
    LogError("托盘初始化失败（应用继续运行，仅无托盘图标）: {}", st.error().message());
  }
  if (deps.shell_folder) {
    updater::check_pending_update_at_start(app, *deps.shell_folder);
  } else {
    updater::check_pending_update_at_start(app);
  }
  bootstrap_task(app, port, deps.bootstrap);
  return Ok();
}

void setup_step(const std::shared_ptr<Webview>& app, const SetupDeps& deps) {
  if (auto st = setup_app(app, deps); !st) throw std::runtime_error("Failed to setup app: " + st.error().message());
  prepare_crash_folder();
}

Result<std::shared_ptr<WebviewWindow>> create_main_window(Webview& app, NavigationDecider decide) {
  // The window's size is kept in the application data folder; until the
  // backend's start-up makes its home inside it, the folder may not exist.
  if (auto dir = app.app_data_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
  }
  const WindowState saved = load_window_state(app);
  WindowOptions options{.label = std::string(kMainWindowLabel),
                        .title = std::string(kMainWindowTitle),
                        .width = static_cast<uint32_t>(saved.width),
                        .height = static_cast<uint32_t>(saved.height),
                        .min_width = static_cast<uint32_t>(kMinWindowWidth),
                        .min_height = static_cast<uint32_t>(kMinWindowHeight),
                        .url = loading_page_url()};
  // The handler reaches the window by its label: it lives inside it.
  Webview* a = &app;
  TOVARIN_ASSIGN_OR_RETURN(auto window, app.create_window(options, std::move(decide), [a] {
                             auto w = a->get_webview_window(kMainWindowLabel);
                             return w && on_window_event(*a, *w, WindowEvent::kCloseRequested);
                           }));
  if (saved.maximized) (void)window->maximize();
  return window;
}

Status create_tray(const std::shared_ptr<Webview>& app) {
  auto icon = app->default_window_icon();
  if (!icon) return Fail("无默认窗口图标（icons 配置缺失）");
  // The ids show and quit are the ones on_tray_menu_event compares with; it ignores others.
  TrayOptions options{.id = std::string(kTrayId),
                      .tooltip = std::string(kMainWindowTitle),
                      .menu = {{"show", "恢复窗口"}, {"quit", "退出"}},
                      .icon_png = std::move(*icon)};
  std::weak_ptr<Webview> weak = app;
  return app->create_tray(
      std::move(options),
      [weak](std::string_view id) {
        if (auto a = weak.lock()) on_tray_menu_event(a, id);
      },
      [weak](const TrayIconEvent& event) {
        if (auto a = weak.lock()) on_tray_icon_event(*a, event);
      });
}

bool on_window_event(Webview& app, WebviewWindow& window, WindowEvent event) {
  if (event != WindowEvent::kCloseRequested) return false;
  save_window_state(app);
  (void)window.hide();
  // exchange returns the old value, so the event goes out only if the flag was still false, not on
  // each later close.
  if (!TRAY_NOTICE_SENT.exchange(true)) app.emit(kTrayMinimizedEvent, Json(nullptr));
  return true;
}

// A click has a press and a release; acting on the release alone restores the window once per
// click.
void on_tray_icon_event(Webview& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::kClick && event.button == MouseButton::kLeft &&
      event.state == MouseButtonState::kUp) {
    restore_main_window(app);
  }
}

void on_tray_menu_event(const std::shared_ptr<Webview>& app, std::string_view item_id) {
  if (item_id == "show") {
    restore_main_window(*app);
  } else if (item_id == "quit") {
    start_exit_request(app);
  }
}

// Focus comes last, since a hidden or minimised window cannot take it. Without a main window
// nothing happens.
void restore_main_window(Webview& app) {
  if (auto w = app.get_webview_window(kMainWindowLabel)) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
}

void on_second_instance(Webview& app, const InstanceHandoff&) {
  LogInfo("检测到二次启动，聚焦已存在的主窗口");
  restore_main_window(app);
}

// The event's kind is not looked at: the window state is saved, then a child still in the holder
// is killed with its process tree. The guard lives to the end of the function, so the holder stays
// locked during the kill.
void on_run_event(Webview& app, RunEvent) {
  save_window_state(app);
  auto holder = child_holder_state(app);
  auto guard = holder->lock();
  if (auto child = guard.take()) {
    LogInfo("[exit] 兜底终止子进程");
    kill_process_tree(*child);
  }
}

}  // namespace tovarin::shell
