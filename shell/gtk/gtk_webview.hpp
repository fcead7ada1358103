// The window application on GTK 3 and WebKitGTK: windows with a web view,
// the page bridge over WebKit's script messages, native dialogs, the
// system's URL opener through GIO, the tray as an AppIndicator, and the
// GLib, GTK and WebKit log messages in the shell's logger.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell::gtk {

struct GtkWebviewOptions {
  // Opens a URL that passed the opener's scope; nullptr: GIO's default
  // handler for its scheme.
  std::function<Status(std::string_view url)> url_opener;
  // An exception that escaped a callback of the event loop or a worker task.
  // On the main thread the process then ends with 101 (no exception may
  // cross the toolkit's C code); a worker task just ends.
  std::function<void(std::string_view what, bool main_thread)> on_panic;
  // SIGTERM, SIGINT and SIGHUP ask the application to exit (code 0), so the
  // exit events run and stop what the program started.
  bool exit_on_signals = false;
};

// Initialises GTK on the calling thread, which becomes the main thread.
// Fails when no display can be opened.
Result<std::shared_ptr<Webview>> make_gtk_webview(GtkWebviewOptions options = {});

// The compiled-in 32 x 32 RGBA window icon, as PNG bytes.
std::string_view default_window_icon_png();

}  // namespace tovarin::shell::gtk
