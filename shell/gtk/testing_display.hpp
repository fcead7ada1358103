// Test support for the GTK tests: stepping the main loop, and reading the
// X display's pixels (not the web engine's own snapshot). Tests only.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tovarin::shell::gtk::testing {

// Steps the main loop until pred holds or the time is up. The predicate is
// asked at most every 100 ms: a screenshot on every step kept a busy machine's
// main loop from ever drawing the page it waited for.
template <class Pred>
bool Pump(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto next_ask = std::chrono::steady_clock::now();
  bool ok = true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_ask) {
      if (pred()) break;
      next_ask = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    if (now > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

struct Shot {
  GdkPixbuf* pb = nullptr;
  ~Shot() {
    if (pb) g_object_unref(pb);
  }
  uint32_t At(int x, int y) const {
    const guchar* p = gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
};

// The window's area as the X display shows it (not the web engine's own
// snapshot).
inline std::unique_ptr<Shot> ScreenshotOf(GtkWidget* window) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return nullptr;
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  auto shot = std::make_unique<Shot>();
  shot->pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  return shot->pb ? std::move(shot) : nullptr;
}

inline GtkWidget* ToplevelNamed(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

inline int Luma(uint32_t rgb) { return static_cast<int>((((rgb >> 16) & 255) * 3 + ((rgb >> 8) & 255) * 6 + (rgb & 255)) / 10); }

// The region of the root window.
inline std::unique_ptr<Shot> ScreenshotOfRegion(int x, int y, int w, int h) {
  auto shot = std::make_unique<Shot>();
  shot->pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  return shot->pb ? std::move(shot) : nullptr;
}

// Whether a window shows the loading page: the page background in its
// corner and the heading's dark pixels in its middle.
inline bool ShowsLoadingPage(const Shot& shot) {
  const int W = gdk_pixbuf_get_width(shot.pb), H = gdk_pixbuf_get_height(shot.pb);
  if (shot.At(W / 20, H / 20) != 0xf5f7fa) return false;
  for (int y = H * 3 / 10; y < H * 7 / 10; y += 2) {
    for (int x = W * 3 / 10; x < W * 7 / 10; x += 2) {
      if (Luma(shot.At(x, y)) < 110) return true;
    }
  }
  return false;
}

}  // namespace tovarin::shell::gtk::testing
