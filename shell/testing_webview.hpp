// Test support: the window application without a display. Windows record
// what was done to them, page calls go through the real bridge and grants,
// dialogs and timers run on the FakeLoop. Work handed to the main thread
// or a worker runs at once on the calling thread. For tests only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/grants.hpp"
#include "shell/page_bridge.hpp"
#include "shell/testing_app.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell::testing {

// A window held as plain fields: each call changes or reads them at once, and a test may set or
// check them directly. Hiding, minimizing and maximizing are independent flags, so one never
// alters another.
class FakeWebviewWindow : public WebviewWindow {
 public:
  FakeWebviewWindow(WindowOptions options, NavigationDecider decide, CloseRequestHandler on_close)
      : options(std::move(options)), decide(std::move(decide)), on_close(std::move(on_close)) {
    // Read through this->options because the parameter of the same name has been moved from.
    current_title = this->options.title;
    current_url = this->options.url;
  }
  std::string label() const override { return options.label; }
  std::string url() const override { return current_url; }
  // A forced failure comes before the decider is asked. A refusal by the decider still returns Ok,
  // but leaves current_url and navigations as they were, so a test has to look at those to tell a
  // blocked navigation from one that went through.
  Status navigate(std::string_view to) override {
    if (fail_navigation) return Fail("navigation failed");
    if (decide && !decide(to)) return Ok();
    current_url = std::string(to);
    navigations.push_back(current_url);
    return Ok();
  }
  Status set_title(std::string_view t) override {
    current_title = std::string(t);
    return Ok();
  }
  Status hide() override {
    visible = false;
    return Ok();
  }
  Status show() override {
    visible = true;
    return Ok();
  }
  Status unminimize() override {
    minimized = false;
    return Ok();
  }
  Status set_focus() override {
    ++focus_count;
    return Ok();
  }
  Status maximize() override {
    maximized = true;
    return Ok();
  }
  Status minimize() override {
    minimized = true;
    return Ok();
  }
  Status unmaximize() override {
    maximized = false;
    return Ok();
  }
  // A handler that returns true keeps the window open, and nothing changes here. Without a
  // handler, or when it returns false, the window is marked closed and hidden; the object itself
  // lives on for the test to inspect.
  Status request_close() override {
    if (on_close && on_close()) return Ok();
    closed = true;
    visible = false;
    return Ok();
  }
  Status start_dragging() override { return Ok(); }
  Result<double> scale_factor() const override { return 1.0; }
  // The size asked for at creation; maximizing does not change it.
  Result<PhysicalSize> inner_size() const override { return PhysicalSize{options.width, options.height}; }
  Result<bool> is_maximized() const override { return maximized; }
  Result<bool> is_visible() const override { return visible; }
  Result<bool> is_minimized() const override { return minimized; }
  // True from the first set_focus on; hiding or minimizing the window does not take the focus away
  // again.
  Result<bool> is_focused() const override { return focus_count > 0; }
  Result<std::string> title() const override { return current_title; }

  WindowOptions options;
  NavigationDecider decide;
  CloseRequestHandler on_close;
  std::string current_url;
  std::string current_title;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;  // scripts run in the page (events)
  bool visible = true, minimized = false, maximized = false, closed = false, fail_navigation = false;
  int focus_count = 0;
};

// Joins a real PageBridge to fake windows and the inherited loop. Dialogs and timers wait in
// FakeLoop until the test answers them or moves the clock on, while windows, opened addresses and
// tray callbacks are kept in public fields. Fields such as blocking_answer and next_open_paths are
// set beforehand to script what the user would choose.
class FakeWebview : public Webview, public FakeLoop {
 public:
  FakeWebview()
      : bridge(*this, [this](std::string_view label, std::string script) {
          // Scripts for a label without a window are dropped. The lookup uses the windows map,
          // which is built after bridge, so this callback must not run before construction is
          // complete.
          if (auto w = Find(label)) w->scripts.push_back(std::move(script));
        }) {}

  std::string package_version() const override { return std::string(kAppVersion); }
  void show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) override {
    RecordDialog(std::move(dialog), std::move(answer));
  }
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override { AddTimer(delay, std::move(fn)); }
  void exit(int code) override { RecordExit(code); }
  // Returns at once with the recorded exit code, or 0 if there is none; the event callback is not
  // called.
  int run(std::function<void(RunEvent, int)>) override { return exit_code.value_or(0); }
  // The work is finished before this returns, so code that relies on it running later, or on
  // another thread, is not exercised here.
  void run_on_main(std::function<void()> fn) override { Guarded(fn, true); }
  void spawn(std::function<void()> fn) override { Guarded(fn, false); }
  // Nothing watches the descriptor: the test calls the stored function itself. A second
  // registration for the same descriptor replaces the first.
  void watch_readable(int fd, std::function<void()> on_ready) override { watched[fd] = std::move(on_ready); }

  Result<std::shared_ptr<WebviewWindow>> create_window(const WindowOptions& options, NavigationDecider decide,
                                                       CloseRequestHandler on_close) override {
    // Closing a window does not take it out of the map, so its label stays in use until the test
    // erases the entry.
    if (windows.contains(options.label)) return Fail("a window with label " + options.label + " already exists");
    auto w = std::make_shared<FakeWebviewWindow>(options, std::move(decide), std::move(on_close));
    windows[options.label] = w;
    return std::static_pointer_cast<WebviewWindow>(w);
  }
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const override { return Find(label); }

  void emit(std::string_view event, const Json& payload) override { bridge.emit(event, payload); }
  void register_command(std::string key, CommandHandler handler) override {
    bridge.register_command(std::move(key), std::move(handler));
  }
  void set_command_dispatcher(CommandDispatcher dispatcher) override { bridge.set_dispatcher(std::move(dispatcher)); }
  bool blocking_message_dialog(MessageDialog dialog) override {
    // Recorded with an empty answer function, since the answer is the return value; a test must
    // not call it for such a dialog.
    RecordDialog(std::move(dialog), {});
    return blocking_answer;
  }
  void open_file_dialog(FileDialog dialog, std::function<void(std::vector<std::string>)> done) override {
    file_dialogs.push_back(dialog);
    // Returning here destroys done without calling it, which lets a test see how the caller copes
    // with an answer that never comes.
    if (drop_file_dialog_callback) return;  // the callback is dropped unanswered
    done(next_open_paths);
  }
  void save_file_dialog(FileDialog dialog, std::function<void(std::optional<std::string>)> done) override {
    file_dialogs.push_back(dialog);
    done(next_save_path);
  }
  Status open_url(std::string_view url) override {
    // Goes through the same address rule as the grants, and a refused address is not added to
    // opened_urls.
    if (!opener_url_allowed(url)) return Fail(opener_refusal_text(url));
    opened_urls.emplace_back(url);
    return Ok();
  }
  std::string framework_version() const override { return "headless"; }
  std::optional<std::string> default_window_icon() const override { return window_icon; }
  Status create_tray(TrayOptions options, std::function<void(std::string_view)> on_menu,
                     std::function<void(const TrayIconEvent&)> on_icon) override {
    tray = std::move(options);
    tray_menu = std::move(on_menu);
    tray_icon = std::move(on_icon);
    return Ok();
  }

  // A page's call as the window system would report it.
  Result<Json> Invoke(std::string_view window, std::string_view page_url, std::string key, Json args = Json::object(),
                      bool top_frame = true) {
    // Stays empty when the handler has not replied by the time dispatch returns. The test then
    // gets the "no answer yet" error instead of waiting, which is how a call left open on purpose
    // shows up.
    std::optional<Result<Json>> answer;
    bridge.dispatch(std::move(key), std::move(args), CallSite{std::string(window), std::string(page_url), top_frame},
                    [&](Result<Json> r) { answer = std::move(r); });
    if (!answer) return Fail("no answer yet");
    return *answer;
  }

  // Gives the fake type, so tests reach the recorded fields without a cast; null for an unknown
  // label.
  std::shared_ptr<FakeWebviewWindow> Find(std::string_view label) const {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }

  PageBridge bridge;
  using WindowMap = std::map<std::string, std::shared_ptr<FakeWebviewWindow>>;
  WindowMap windows;
  std::vector<FileDialog> file_dialogs;
  std::vector<std::string> next_open_paths;
  std::optional<std::string> next_save_path;
  std::vector<std::string> opened_urls;
  std::map<int, std::function<void()>> watched;
  bool blocking_answer = false;
  std::optional<TrayOptions> tray;
  std::function<void(std::string_view)> tray_menu;
  std::function<void(const TrayIconEvent&)> tray_icon;
  std::optional<std::string> window_icon = std::string("png");
  bool drop_file_dialog_callback = false;
  // Set: an exception out of work on the "main thread" or a "worker" goes
  // here, as the window application hands it to the panic hook.
  std::function<void(std::string_view what, bool main_thread)> panic_hook;

 private:
  // Without a hook, exceptions go straight to the caller and so fail the test. With one, those
  // derived from std::exception are turned into a hook call, and others still pass through. Timers
  // run from FakeLoop::Advance and do not come through here.
  void Guarded(const std::function<void()>& fn, bool main_thread) {
    if (!panic_hook) return fn();
    try {
      fn();
    } catch (const std::exception& e) {
      panic_hook(e.what(), main_thread);
    }
  }
};

}  // namespace tovarin::shell::testing
