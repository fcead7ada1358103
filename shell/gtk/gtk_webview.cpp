/*
 * Runs the shell's windows, dialogs, tray icon and event loop on GTK and WebKitGTK. A page's call
 * enters at OnScriptMessage, is tagged with its window, address and token check, goes through the
 * PageBridge and gets its answer as a WebKit reply; events go back as scripts evaluated in the
 * window found by label. Work from other threads reaches GTK through run_on_main. Both sides share
 * the window map, guarded by mu_, and a window leaves it when its widget is destroyed.
 * make_gtk_webview comes first, on the thread that later calls run.
 */
#include "shell/gtk/gtk_webview.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/task_group.hpp"
#include "common/uuid.hpp"
#include "shell/grants.hpp"
#include "shell/logger.hpp"
#include "shell/page_bridge.hpp"

namespace tovarin::shell::gtk {

extern const unsigned char kWindowIconPng[];
extern const size_t kWindowIconPngSize;

// The view points at static data linked into the program, so it stays valid for the whole run and
// needs no copy.
std::string_view default_window_icon_png() {
  return {reinterpret_cast<const char*>(kWindowIconPng), kWindowIconPngSize};
}

namespace {

// ---- exceptions that reach the event loop or a worker ------------------------

std::function<void(std::string_view, bool)>& PanicHook() {
  static std::function<void(std::string_view, bool)> hook;
  return hook;
}

// Reports through the hook first, then ends the process with code 101 if the main thread failed. A
// failure on a worker is only reported and the program goes on. _Exit skips destructors and exit
// handlers, and it need not flush C streams, hence the explicit fflush.
void Panic(std::string_view what, bool main_thread) {
  if (auto& hook = PanicHook()) hook(what, main_thread);
  if (main_thread) {
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

// Runs f; an exception it lets out is a panic of that thread (no exception
// may cross GTK's C code).
template <class F>
void Guarded(bool main_thread, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Panic(e.what(), main_thread);
  } catch (...) {
    Panic("unknown exception", main_thread);
  }
}

// ---- main-loop helpers ------------------------------------------------------

struct Fn {
  std::function<void()> f;
};
// One-shot callback for run_on_main and run_after: G_SOURCE_REMOVE drops the source after the
// first run, and FreeFn then deletes the box.
gboolean RunFn(gpointer p) {
  Guarded(true, [p] { static_cast<Fn*>(p)->f(); });
  return G_SOURCE_REMOVE;
}
// Keeps its source, so the closure runs again each time the descriptor is readable. The closure
// has to read the pending input, or the loop calls it again at once.
gboolean RunFnRepeat(gint, GIOCondition, gpointer p) {
  Guarded(true, [p] { static_cast<Fn*>(p)->f(); });
  return G_SOURCE_CONTINUE;
}
void FreeFn(gpointer p) { delete static_cast<Fn*>(p); }

// ---- GLib, GTK and WebKit messages into the shell's logger ------------------

GLogWriterOutput LogWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    // A negative length is GLib's mark for NUL-terminated text. Fields with an explicit length may
    // be binary or lack the terminator, so they cannot be read as C strings.
    if (fields[i].length >= 0 || !fields[i].value) continue;  // only NUL-terminated texts
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  LogLevel lv = LogLevel::kDebug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    lv = LogLevel::kError;
  } else if (level & G_LOG_LEVEL_WARNING) {
    lv = LogLevel::kWarn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    lv = LogLevel::kInfo;
  }
  auto logger = CurrentLogger();
  if (logger->Enabled(domain, lv)) logger->Log(lv, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// Returns a new reference that the caller must release, or null if the bytes do not decode.
GdkPixbuf* IconPixbuf() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const auto png = default_window_icon_png();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf and drops it when released below, so a reference of our own has to
  // be taken first.
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

// Whether a StatusNotifier host's watcher owns its name on the session bus.
bool TrayHostRuns() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return owned != FALSE;
}

// Gives the failure for calls on a window whose widget has been destroyed, for example "window is
// gone: navigate".
Status Unsupported(std::string_view what) { return Fail(fmt::format("window is gone: {}", what)); }

class GtkWebviewImpl;

// ---- a window ---------------------------------------------------------------

class GtkWindowImpl final : public WebviewWindow {
 public:
  GtkWindowImpl(GtkWebviewImpl* app, WindowOptions options, NavigationDecider decide, CloseRequestHandler on_close)
      : app_(app), options_(std::move(options)), decide_(std::move(decide)), on_close_(std::move(on_close)) {}
  ~GtkWindowImpl() override {
    // Destroying the widget runs OnDestroy, which needs this object's fields, so it happens here
    // while they still exist. After a close by the user window_ is already null and nothing is
    // left to do.
    if (window_) gtk_widget_destroy(window_);
  }

  void Build(const std::string& script);

  std::string label() const override { return options_.label; }
  // The address the view itself reports, empty before the first load or once the view is gone.
  // OnScriptMessage puts it in the call site, so the grants judge this value.
  std::string url() const override {
    if (!view_) return {};
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  Status navigate(std::string_view url) override {
    if (!view_) return Unsupported("navigate");
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return Ok();
  }
  Status set_title(std::string_view title) override {
    if (!window_) return Unsupported("set_title");
    gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    return Ok();
  }
  Status hide() override { return Do([this] { gtk_widget_hide(window_); }); }
  Status show() override { return Do([this] { gtk_widget_show(window_); }); }
  Status unminimize() override { return Do([this] { gtk_window_deiconify(GTK_WINDOW(window_)); }); }
  Status set_focus() override { return Do([this] { gtk_window_present(GTK_WINDOW(window_)); }); }
  Status maximize() override { return Do([this] { gtk_window_maximize(GTK_WINDOW(window_)); }); }
  Status minimize() override { return Do([this] { gtk_window_iconify(GTK_WINDOW(window_)); }); }
  Status unmaximize() override { return Do([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); }); }
  Status request_close() override {
    return Do([this] {
      // Destroying a widget does not raise delete-event, so the close handler is asked here as
      // OnDelete would ask it. True from the handler keeps the window; no handler means it closes.
      if (!on_close_ || !on_close_()) gtk_widget_destroy(window_);
    });
  }
  Status start_dragging() override {
    return Do([this] {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      // The drag starts from the pointer's current position in screen coordinates and is begun as
      // if button 1 were held, because a page's request brings no GTK event to take these from.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  Result<double> scale_factor() const override {
    if (!window_) return Fail("window is gone");
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  Result<PhysicalSize> inner_size() const override {
    if (!window_) return Fail("window is gone");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int s = gtk_widget_get_scale_factor(window_);
    // GTK gives the size in logical units, so it is multiplied by the integer scale factor: 1280
    // by 800 at scale 2 is reported as 2560 by 1600.
    return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  }
  Result<bool> is_maximized() const override {
    if (!window_) return Fail("window is gone");
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  Result<bool> is_visible() const override {
    if (!window_) return Fail("window is gone");
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  Result<bool> is_minimized() const override {
    if (!window_) return Fail("window is gone");
    GdkWindow* gw = gtk_widget_get_window(window_);
    // The GdkWindow exists only once the widget is realized; before that the window counts as not
    // minimized.
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_focused() const override {
    if (!window_) return Fail("window is gone");
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  }
  Result<std::string> title() const override {
    if (!window_) return Fail("window is gone");
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

 private:
  // Common guard for the window actions: f runs at once on the calling thread, and only while the
  // widget exists. Since f calls GTK, that thread must be the main one.
  template <class F>
  Status Do(F f) {
    if (!window_) return Unsupported(options_.label);
    f();
    return Ok();
  }

  // Asked when the window manager wants the window closed. TRUE stops GTK's default handling, so
  // the window stays; FALSE lets GTK destroy it, which leads to OnDestroy.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    bool keep = false;
    Guarded(true, [&] { keep = w->on_close_ && w->on_close_(); });
    return keep ? TRUE : FALSE;
  }
  static void OnDestroy(GtkWidget*, gpointer self);
  // TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
  // handling. Response decisions, and navigations the decider allows, take the second way, as do
  // all navigations when no decider was given.
  static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Pages never open windows of their own; links meant for a new window
      // go to the system's handler through the page script.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->decide_) {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // Starts out refused, so a navigation goes ahead only if the decider ran and said yes. A
      // missing address is put to it as an empty text.
      bool allowed = false;
      Guarded(true, [&] { allowed = w->decide_(uri ? uri : ""); });
      if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  // Returning no view makes WebKit refuse the new window, which covers script calls that ask for
  // one.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);

  GtkWebviewImpl* app_;
  WindowOptions options_;
  NavigationDecider decide_;
  CloseRequestHandler on_close_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// ---- the application --------------------------------------------------------

class GtkWebviewImpl final : public Webview {
 public:
  // Construct this on the GTK main thread, as main_thread_ takes the constructing thread's id. The
  // token is two UUIDs joined; page_script puts it into the top frame's script and OnScriptMessage
  // compares it. The bridge is given a function that queues scripts for the main thread.
  explicit GtkWebviewImpl(GtkWebviewOptions options)
      : options_(std::move(options)),
        token_(NewUUID() + NewUUID()),
        bridge_(*this, [this](std::string_view label, std::string script) {
          // Label and script are owned copies because the closure may run later. The window is
          // looked up at that time, so a script for a window closed in the meantime is dropped.
          run_on_main([this, label = std::string(label), script = std::move(script)] {
            auto w = Find(label);
            if (w && w->view()) {
              webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
            }
          });
        }) {}

  ~GtkWebviewImpl() override {
    (void)workers_.Stop(std::chrono::seconds(3));
    // The windows are swapped out under the lock and destroyed after it is released. Destroying
    // one calls OnDestroy and then Forget, which locks mu_ itself; doing that with the lock held
    // would deadlock.
    std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows;
    {
      std::lock_guard lk(mu_);
      windows.swap(windows_);
    }
    windows.clear();
    if (tray_) g_object_unref(tray_);
  }

  PageBridge& bridge() { return bridge_; }
  const std::string& token() const { return token_; }

  std::string package_version() const override { return std::string(kAppVersion); }

  // Blocks until exit stops the loop. kExit is sent after running_ has been cleared, so a handler
  // that calls exit at that point ends the process on the spot instead of queueing a request that
  // no loop would take.
  int run(std::function<void(RunEvent, int)> on_event) override {
    on_event_ = std::move(on_event);
    running_ = true;
    gtk_main();
    running_ = false;
    if (on_event_) on_event_(RunEvent::kExit, exit_code_);
    return exit_code_;
  }
  void exit(int code) override {
    // No event loop to pass the request to: the process ends here.
    if (!running_.load()) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
    // On the main thread the code is stored first, then kExitRequested goes out while the loop
    // still runs, then the loop is told to stop. run wakes up after that, sends kExit with the
    // same code and returns it.
    run_on_main([this, code] {
      exit_code_ = code;
      if (on_event_) on_event_(RunEvent::kExitRequested, code);
      if (running_) gtk_main_quit();
    });
  }
  // Called on the main thread while the loop runs, fn runs before this returns. From another
  // thread it is queued and runs later, so callers must not count on either order.
  void run_on_main(std::function<void()> fn) override {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunFn, new Fn{std::move(fn)}, FreeFn);
  }
  // The delay is converted to GLib's unsigned milliseconds, so it has to be zero or more. fn runs
  // once, on the main loop.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), RunFn, new Fn{std::move(fn)}, FreeFn);
  }
  void spawn(std::function<void()> fn) override {
    // An exception from fn is reported as a worker's panic and does not end the process. If the
    // work cannot be started, fn is dropped and only the log tells.
    auto st = workers_.Go("webview-work", [fn = std::move(fn)](const Context&) { Guarded(false, fn); });
    if (!st) LogWarn("webview: cannot start work: {}", st.error().message());
  }
  void watch_readable(int fd, std::function<void()> on_ready) override {
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, RunFnRepeat, new Fn{std::move(on_ready)}, FreeFn);
  }
  void ExitOnSignals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      // GLib delivers the signal as a main-loop event, not inside a signal handler, so exit may
      // take locks and allocate. G_SOURCE_CONTINUE keeps the watch for later signals.
      g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
        static_cast<GtkWebviewImpl*>(self)->exit(0);
        return G_SOURCE_CONTINUE;
      }, this);
    }
  }

  Result<std::shared_ptr<WebviewWindow>> create_window(const WindowOptions& options, NavigationDecider decide,
                                                       CloseRequestHandler on_close) override {
    if (Find(options.label)) return Fail("a window with label " + options.label + " already exists");
    auto w = std::make_shared<GtkWindowImpl>(this, options, std::move(decide), std::move(on_close));
    {
      std::lock_guard lk(mu_);
      // Entered in the map before Build, so a lookup by label already works while the widgets are
      // made and the first page starts to load. The lock ends before Build, whose callbacks may
      // look windows up.
      windows_[options.label] = w;
    }
    w->Build(PageBridge::page_script(token_));
    return std::static_pointer_cast<WebviewWindow>(w);
  }
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const override { return Find(label); }

  void emit(std::string_view event, const Json& payload) override { bridge_.emit(event, payload); }
  void register_command(std::string key, CommandHandler handler) override {
    bridge_.register_command(std::move(key), std::move(handler));
  }
  void set_command_dispatcher(CommandDispatcher dispatcher) override { bridge_.set_dispatcher(std::move(dispatcher)); }

  // Returns at once when called from a worker; the answer comes on the main thread. Only the OK
  // button answers true: cancel and closing the dialog give false.
  void show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) override {
    run_on_main([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
      const bool question = !dialog.cancel_label.empty();
      // The message goes in as an argument to "%s", so percent signs in it are shown and not read
      // as formats. GTK's own OK button is used only if no label is given. With ok_label "好" and
      // no cancel_label, the dialog starts without buttons and gets exactly one.
      GtkWidget* dlg = gtk_message_dialog_new(ParentWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                              dialog.ok_label.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                              dialog.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), dialog.title.c_str());
      if (question) gtk_dialog_add_button(GTK_DIALOG(dlg), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      if (!dialog.ok_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dlg), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
      // The closure moves to the heap since the dialog outlives this call. It is deleted by the
      // signal's destroy notification, when the dialog and its handler go away.
      auto* fn = new std::function<void(bool)>(std::move(answer));
      g_signal_connect_data(
          dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
            auto& f = *static_cast<std::function<void(bool)>*>(p);
            if (f) f(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          fn, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); }, GConnectFlags{});
      gtk_widget_show(dlg);
    });
  }
  bool blocking_message_dialog(MessageDialog dialog) override {
    if (std::this_thread::get_id() == main_thread_) {
      // The main thread itself waits (a fault's dialog): a nested loop keeps
      // the windows alive while the user reads it.
      GtkWidget* dlg = gtk_message_dialog_new(ParentWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                              dialog.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), dialog.title.c_str());
      const gint response = gtk_dialog_run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
      return response == GTK_RESPONSE_OK;
    }
    // The promise is shared because std::function needs a closure it can copy, and a promise can
    // only be moved. The calling thread then waits for the main loop to show the dialog, so the
    // main thread must not be waiting for that caller.
    auto answered = std::make_shared<std::promise<bool>>();
    auto result = answered->get_future();
    show_message_dialog(std::move(dialog), [answered](bool ok) { answered->set_value(ok); });
    return result.get();
  }
  void open_file_dialog(FileDialog dialog, std::function<void(std::vector<std::string>)> done) override {
    run_on_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
      RunChooser(dialog, dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                 [done = std::move(done)](std::vector<std::string> paths) { done(std::move(paths)); });
    });
  }
  void save_file_dialog(FileDialog dialog, std::function<void(std::optional<std::string>)> done) override {
    run_on_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
      RunChooser(dialog, GTK_FILE_CHOOSER_ACTION_SAVE, [done = std::move(done)](std::vector<std::string> paths) {
        // RunChooser reports a cancelled dialog as an empty list, which becomes nullopt here.
        done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
      });
    });
  }
  Status open_url(std::string_view url) override {
    // Checked before the replaceable opener as well, so an address outside the permitted schemes
    // reaches neither that function nor the system's handler.
    if (!opener_url_allowed(url)) return Fail(opener_refusal_text(url));
    if (options_.url_opener) return options_.url_opener(url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "no handler";
      if (err) g_error_free(err);
      return Fail(fmt::format("open {}: {}", url, text));
    }
    return Ok();
  }
  std::string framework_version() const override {
    return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
  }

  std::optional<std::string> default_window_icon() const override { return std::string(default_window_icon_png()); }
  // An indicator reports no pointer events of its own: any click opens its
  // menu, whose first item restores the window. on_icon is kept unused.
  Status create_tray(TrayOptions options, std::function<void(std::string_view)> on_menu,
                     std::function<void(const TrayIconEvent&)>) override {
    // Without a tray host the indicator falls back to an old-style status
    // icon, which crashes the library here: no host, no icon, no failure.
    if (!TrayHostRuns()) {
      LogInfo("未发现托盘宿主（StatusNotifierWatcher），不显示托盘图标");
      return Ok();
    }
    // The indicator wants an icon file: the icon is written into the
    // runtime folder.
    const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "tovarin-desktop";
    // The error is not looked at here: if the folder cannot be made, opening the file below fails
    // and the write check reports it.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto icon = dir / "tovarin-tray.png";
    {
      std::ofstream out(icon, std::ios::binary | std::ios::trunc);
      const std::string_view png = options.icon_png.empty() ? default_window_icon_png() : options.icon_png;
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      if (!out) return Fail(fmt::format("写入托盘图标失败: {}", icon.string()));
    }
    tray_menu_ = std::move(on_menu);
    // "tovarin-tray" is an icon name, not a path. The indicator looks for it in the folder passed
    // as the last argument, so it has to match the file name written above without its extension.
    tray_ = app_indicator_new_with_path(options.id.c_str(), "tovarin-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        dir.c_str());
    app_indicator_set_title(tray_, options.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : options.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      // Each menu item carries its own copy of the id, freed with the item, since options is gone
      // by the time the user clicks.
      g_object_set_data_full(G_OBJECT(mi), "tovarin-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer self) {
                         auto* app = static_cast<GtkWebviewImpl*>(self);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "tovarin-id"));
                         if (app->tray_menu_ && id) app->tray_menu_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok();
  }

  // Hands out a shared pointer, so the window object stays valid for the caller even if Forget
  // drops it from the map meanwhile. An unknown label gives null.
  std::shared_ptr<GtkWindowImpl> Find(std::string_view label) const {
    std::lock_guard lk(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // Removes the page's listeners and then the map entry, which may be the last reference. The
  // destructor can therefore run with mu_ held, which works only because OnDestroy has cleared
  // window_ and no second destroy calls back into here.
  void Forget(const std::string& label) {
    bridge_.forget_window(label);
    std::lock_guard lk(mu_);
    windows_.erase(label);
  }

 private:
  // Null when the granted window is absent or already destroyed; dialogs then open without a
  // parent.
  GtkWindow* ParentWindow() const {
    auto w = Find(kGrantedWindow);
    return w && w->widget() ? GTK_WINDOW(w->widget()) : nullptr;
  }
  // Shows the dialog without blocking and calls done with the chosen paths. The list is empty for
  // any response other than accept, so cancelling and closing look the same to the caller.
  void RunChooser(const FileDialog& dialog, GtkFileChooserAction action,
                  std::function<void(std::vector<std::string>)> done) {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(dialog.title.c_str(), ParentWindow(), action, "取消",
                                                 GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), dialog.multiple);
    if (!dialog.default_path.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), dialog.default_path.c_str());
    }
    auto* fn = new std::function<void(std::vector<std::string>)>(std::move(done));
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            // GTK hands over both the list and the strings in it: each name is freed after it is
            // copied, then the list nodes.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              paths.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          (*static_cast<std::function<void(std::vector<std::string>)>*>(p))(std::move(paths));
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        fn, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(std::vector<std::string>)>*>(p); },
        GConnectFlags{});
    gtk_widget_show(dlg);
  }

  GtkWebviewOptions options_;
  std::string token_;
  PageBridge bridge_;
  TaskGroup workers_{"webview-workers"};
  std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::function<void(RunEvent, int)> on_event_;
  int exit_code_ = 0;
  // Atomic because exit reads it on the caller's thread, while run changes it on the main thread.
  std::atomic<bool> running_{false};
  AppIndicator* tray_ = nullptr;
  std::function<void(std::string_view)> tray_menu_;
};

// Creates the widgets in the order their events need: page script and message handler first, then
// the view's signals, then the window, and the load last. The first page thus already has the
// script, and its navigation already passes OnDecide.
void GtkWindowImpl::Build(const std::string& script) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // The name must match the detail after "::" in the signal below. The variant with a reply lets
  // the page wait for an answer, even one that comes later.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tovarin", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::tovarin", G_CALLBACK(OnScriptMessage), this);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  // The view holds its own reference to the content manager, so ours can go.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecide), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(options_.width), static_cast<int>(options_.height));
  // With both minimums zero no size request is made and GTK picks the limit. Fractions are cut
  // off, so 820.5 becomes 820.
  if (options_.min_width || options_.min_height) {
    gtk_widget_set_size_request(window_, static_cast<int>(options_.min_width), static_cast<int>(options_.min_height));
  }
  if (GdkPixbuf* icon = IconPixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  if (!options_.url.empty()) webkit_web_view_load_uri(view_, options_.url.c_str());
}

// Runs for every way a window ends: closed by the user, by request_close or by the destructor. The
// pointers are cleared before Forget because Forget may delete this object, and nothing here may
// touch it afterwards.
void GtkWindowImpl::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_->Forget(w->options_.label);
}

void GtkWindowImpl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new page starts without the old page's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->app_->bridge().forget_window(w->options_.label);
  }
}

gboolean GtkWindowImpl::OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // Parsed without exceptions: malformed text gives a discarded value, which is not an object. It
  // then goes on with an empty key, no arguments and no token, as does a message that is not a
  // string.
  Json msg = raw ? Json::parse(raw, nullptr, false) : Json();
  g_free(raw);
  std::string key;
  Json args = Json::object();
  bool with_token = false;
  if (msg.is_object()) {
    key = msg.value("key", std::string());
    if (auto it = msg.find("args"); it != msg.end()) args = *it;
    // Only the top frame's script knows the token; frames reaching the
    // message handler on their own are refused by the grants.
    auto tok = msg.find("token");
    with_token = tok != msg.end() && tok->is_string() && tok->get<std::string>() == w->app_->token();
  }
  // Label and address come from this side and not from the message, so a page cannot claim to be
  // another one. The token check stands in for the top-frame flag that the grants ask for.
  CallSite site{w->options_.label, w->url(), with_token};
  JSCContext* ctx = jsc_value_get_context(value);
  // The answer may come long after this signal has returned, for instance when the user closes a
  // dialog. Context and reply are therefore kept alive by references that the answering closure
  // releases, so it has to run exactly once.
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  auto& bridge = w->app_->bridge();
  Guarded(true, [&] {
  bridge.dispatch(std::move(key), std::move(args), std::move(site), [ctx, reply](Result<Json> r) {
    // The page gets one JSON text with either "ok" and the value or "error" and the message.
    // Invalid UTF-8 is replaced when dumping, as it would otherwise throw.
    const Json answer = r ? Json{{"ok", *r}} : Json{{"error", r.error().message()}};
    JSCValue* v = jsc_value_new_string(ctx, answer.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
  });
  // TRUE tells WebKit that the reply is handled here, whether it has been sent already or is still
  // to come.
  return TRUE;
}

}  // namespace

// Sets up logging, GTK, the panic hook and the default icon before the webview object exists.
// Fails with a text if no display can be opened.
Result<std::shared_ptr<Webview>> make_gtk_webview(GtkWebviewOptions options) {
  static std::once_flag log_once;
  // GLib accepts a log writer only once per process, so a second webview must not set it again.
  std::call_once(log_once, [] { g_log_set_writer_func(LogWriter, nullptr, nullptr); });
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open a display for the desktop window");
  if (options.on_panic) PanicHook() = options.on_panic;
  if (GdkPixbuf* icon = IconPixbuf()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // Read before options is moved into the webview on the next line.
  const bool signals = options.exit_on_signals;
  auto app = std::make_shared<GtkWebviewImpl>(std::move(options));
  if (signals) app->ExitOnSignals();
  return std::static_pointer_cast<Webview>(app);
}

}  // namespace tovarin::shell::gtk
