// The desktop program's entry, apart from the window toolkit: what the
// command line selects, the referral code, where the environment file is
// read from, the setup step, and the window, tray, second-start and exit
// handlers. shell/main.cpp assembles them on the GTK window
// application; tests run them on the headless one.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/bootstrap.hpp"
#include "shell/single_instance.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {

inline constexpr std::string_view kTrayMinimizedEvent = "tovarin:tray-minimized";
inline constexpr std::string_view kMainWindowTitle = "Tovarin 个人版";

struct EntryArgs {
  // The position of the install-relay switch (exactly, anywhere).
  std::optional<size_t> relay_at;
  // The run of ASCII letters and digits after the first "code=" of the
  // first argument that gives a non-empty run.
  std::optional<std::string> referral;
};
EntryArgs read_entry_args(const std::vector<std::string>& args);

// Set once, before any other thread exists; read by the start-up.
void set_referral_code(std::string code);
std::optional<std::string> referral_code();

// "bin" beside the program when it holds ".env", else the program's folder.
std::filesystem::path dotenv_dir(const std::filesystem::path& program_folder);

// Registers what the handlers below expect in the application's state.
void register_entry_state(Webview& app);

// The application, once the setup step has run (held weakly: the process's
// end does not wait for it); nullptr before.
std::shared_ptr<Webview> app_handle();
// Set once; later calls change nothing.
void set_app_handle(const std::shared_ptr<Webview>& app);

// Set by the first hide to the tray: the page hears of it once.
inline std::atomic<bool> TRAY_NOTICE_SENT{false};

inline constexpr std::string_view kTrayId = "tovarin-tray";

// What setup_app reaches outside itself; empty members are the real ones.
struct SetupDeps {
  BootstrapDeps bootstrap;
  // Where the pending-update marker lies; nullopt: beside the executable.
  std::optional<std::filesystem::path> shell_folder;
};

// The application's setup step: records the application, chooses the
// backend's port, creates the main window at the saved size on the loading
// page (its navigations judged by the guard), the tray, looks for an
// unfinished shell update and starts the backend's bootstrap.
Status setup_app(const std::shared_ptr<Webview>& app, const SetupDeps& deps = {});
// setup_app as the window application's setup step: a failure is an
// internal fault ("Failed to setup app: ..."), thrown for the application
// to hand to the panic hook; success prepares the crash folder again, now
// that the application data folder is known.
void setup_step(const std::shared_ptr<Webview>& app, const SetupDeps& deps = {});
// The main window alone (no backend started); decide judges its navigations.
Result<std::shared_ptr<WebviewWindow>> create_main_window(Webview& app, NavigationDecider decide = {});
// The tray icon with "恢复窗口" and "退出"; fails without a default icon.
Status create_tray(const std::shared_ptr<Webview>& app);

enum class WindowEvent { kCloseRequested, kOther };
// A close request keeps the window, saves its size and hides it; the page
// hears "tovarin:tray-minimized" the first time only. True: close prevented.
bool on_window_event(Webview& app, WebviewWindow& window, WindowEvent event);
// A left click released on the tray icon restores the main window.
void on_tray_icon_event(Webview& app, const TrayIconEvent& event);
// "show" restores the main window, "quit" asks the page and exits.
void on_tray_menu_event(const std::shared_ptr<Webview>& app, std::string_view item_id);
// Shows, un-minimises and focuses the main window, when there is one.
void restore_main_window(Webview& app);
// A second start handed over: the main window comes to the front.
void on_second_instance(Webview& app, const InstanceHandoff& handoff);
// The exit-requested and exit events: the window size is saved and a
// backend child still held is stopped. Never vetoes.
void on_run_event(Webview& app, RunEvent event);

namespace detail {
// Empties the application cell (tests only).
void reset_app_handle();
}  // namespace detail

}  // namespace tovarin::shell
