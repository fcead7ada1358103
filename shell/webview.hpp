// The window application the desktop shell stands on: an event loop on the
// main thread, worker threads for the start-up and update work, windows
// showing web pages, the bridge through which a page calls the shell's
// commands and hears its events, native dialogs, the system's URL opener, a
// tray icon. The GTK implementation (shell/gtk) shows real windows; tests use
// the headless one (shell/testing_webview.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "shell/app.hpp"

namespace tovarin::shell {

// Identity of the desktop program.
inline constexpr std::string_view kProductName = "Tovarin 个人版";
inline constexpr std::string_view kAppVersion = "5.6.64";
inline constexpr std::string_view kPackageName = "tovarin-desktop";

struct WindowOptions {
  std::string label;
  std::string title;
  uint32_t width = 1280;
  uint32_t height = 800;
  uint32_t min_width = 0;
  uint32_t min_height = 0;
  std::string url;  // the first address
};

// Answers whether a navigation of the top frame to url may happen.
using NavigationDecider = std::function<bool(std::string_view url)>;
// Called when the user asks to close the window; true keeps it open.
using CloseRequestHandler = std::function<bool()>;

class WebviewWindow : public Window {
 public:
  virtual std::string label() const = 0;
  // The address the top frame shows now.
  virtual std::string url() const = 0;
  virtual Status navigate(std::string_view url) = 0;
  virtual Status set_title(std::string_view title) = 0;
  virtual Status hide() = 0;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status maximize() = 0;
  virtual Status minimize() = 0;
  virtual Status unmaximize() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<std::string> title() const = 0;
  // As if the user asked to close it: the close-request handler may keep it.
  virtual Status request_close() = 0;
  // Lets the user move the window with the pointer held down.
  virtual Status start_dragging() = 0;
};

// Where a page's command call came from, as the window system reports it
// (never as the page claims).
struct CallSite {
  std::string window_label;
  std::string page_url;
  bool top_frame = true;
};

// A page's command call that the grants admitted.
struct CommandCall {
  std::string command;
  Json args;
  CallSite site;
};
using CommandHandler = std::function<Result<Json>(const CommandCall&)>;

enum class RunEvent { kExitRequested, kExit };

// File dialogs: a title and, for open and save, name filters.
struct FileDialog {
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};
struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::string icon_png;  // the icon image, PNG bytes
};

// A pointer event on the tray icon.
enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kUp, kDown };
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;
};

// Answers a page's command call once (on the main thread).
using CommandReply = std::function<void(Result<Json>)>;
// Sees every call of the shell's own commands before the registered
// handlers, on the main thread; false when it does not take the call (call
// and reply are then left as they were).
using CommandDispatcher = std::function<bool(CommandCall& call, CommandReply& reply)>;

class Webview : public AppHandle {
 public:
  // Runs the event loop on the calling (main) thread until the application
  // exits; returns the exit code. on_event hears the exit request (with the
  // code) and then the exit.
  virtual int run(std::function<void(RunEvent, int code)> on_event) = 0;
  // Runs fn on the main thread, from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs fn on one of the application's worker threads.
  virtual void spawn(std::function<void()> fn) = 0;
  // Calls on_ready on the main thread whenever fd can be read.
  virtual void watch_readable(int fd, std::function<void()> on_ready) = 0;

  virtual Result<std::shared_ptr<WebviewWindow>> create_window(const WindowOptions& options,
                                                               NavigationDecider decide,
                                                               CloseRequestHandler on_close) = 0;
  std::shared_ptr<Window> get_window(std::string_view label) const override { return get_webview_window(label); }
  virtual std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const = 0;

  // Sends an event to every listener of it in every page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // A page command under its key; the grants decide who may call it.
  virtual void register_command(std::string key, CommandHandler handler) = 0;
  // The program's own command dispatch, asked before the registered handlers.
  virtual void set_command_dispatcher(CommandDispatcher dispatcher) = 0;

  // Blocks the calling thread until the user answers (never call it on the
  // main thread); true for the confirm button.
  virtual bool blocking_message_dialog(MessageDialog dialog) = 0;
  // The chosen paths (empty when cancelled), delivered on the main thread.
  virtual void open_file_dialog(FileDialog dialog, std::function<void(std::vector<std::string>)> done) = 0;
  virtual void save_file_dialog(FileDialog dialog, std::function<void(std::optional<std::string>)> done) = 0;

  // Opens url with the system's handler, when the opener's scope admits it.
  virtual Status open_url(std::string_view url) = 0;

  // The version of the web engine under the windows.
  virtual std::string framework_version() const = 0;

  // The application's default window icon (PNG bytes); nullopt when the
  // bundle lists none.
  virtual std::optional<std::string> default_window_icon() const = 0;
  // The tray icon; where no tray host runs it is not shown and nothing fails.
  // The menu opens on the context click; on_icon hears the pointer events
  // the tray host reports.
  virtual Status create_tray(TrayOptions options, std::function<void(std::string_view item_id)> on_menu,
                             std::function<void(const TrayIconEvent&)> on_icon = {}) = 0;
};

}  // namespace tovarin::shell
