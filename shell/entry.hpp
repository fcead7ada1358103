// The desktop program's entry, apart from the window toolkit: what the
// command line selects, the referral code, where the environment file is
// read from, the setup step, the close, second-start and exit handlers and
// the panic hook. shell/main.cpp assembles them on the GTK window
// application; tests run them on the headless one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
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

// Chooses the backend's port, creates the main window at the saved size on
// the loading page and starts the backend's bootstrap.
Status setup_app(const std::shared_ptr<Webview>& app);
// The window part of it alone (no backend started).
Status create_main_window(Webview& app);
// The main window's close request: kept open, its size saved, hidden; the
// page hears "tovarin:tray-minimized" the first time only. Always true.
bool hide_to_tray_on_close(Webview& app);
// A second start handed over: the main window comes to the front.
void on_second_instance(Webview& app, const InstanceHandoff& handoff);
// The exit-requested and exit events: the window size is saved and a
// backend child still held is stopped. Never vetoes.
void on_run_event(Webview& app, RunEvent event);
// An exception nobody caught: logged at error level and reported on a
// thread of its own.
void on_panic(std::string_view where, std::string_view what);

}  // namespace tovarin::shell
