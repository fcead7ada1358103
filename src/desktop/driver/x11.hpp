// The X11 side of the computer-use driver: screen images, the windows of
// applications, and synthetic input through the XTest extension.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

// Xlib's types, declared here so that its macros stay out of other files.
struct _XDisplay;

namespace tovarin::desktop::driver {

struct Box {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

struct WindowInfo {
  unsigned long id = 0;
  int64_t pid = 0;       // _NET_WM_PID, 0 when absent
  std::string name;      // the window's name (title)
  std::string app;       // the class hint's class, else its instance name
  Box bounds;            // screen pixels
  int depth = 0;         // 0 for a top-level window
};

class X11Desktop {
 public:
  // Connects to the display named by DISPLAY.
  static Result<std::unique_ptr<X11Desktop>> Open();
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  int64_t Width() const;
  int64_t Height() const;
  // The whole screen as PNG bytes.
  Result<std::string> CapturePNG();

  // Application windows: the window manager's client list when it publishes
  // one, else the root's viewable children.
  std::vector<WindowInfo> TopLevels();
  // The top-level windows of pid (all when pid is 0) and their viewable
  // sub-windows, depth first.
  std::vector<WindowInfo> WindowTree(int64_t pid);
  // The window's current bounds; fails when it is gone or unmapped.
  Result<Box> CurrentBounds(unsigned long window);

  Status MoveTo(int64_t x, int64_t y);
  Status Click(int64_t x, int64_t y, int button, int count);
  Status Scroll(int64_t dx, int64_t dy);
  Status Drag(int64_t from_x, int64_t from_y, int64_t to_x, int64_t to_y);
  // Key names pressed in order and released in reverse.
  Status Hotkey(const std::vector<std::string>& keys);
  // UTF-8 text; characters missing from the keymap go through a spare
  // keycode remapped for the moment.
  Status TypeText(const std::string& text);
  // Raises and focuses the window (through the window manager when one runs).
  Status Activate(unsigned long window);

 private:
  explicit X11Desktop(_XDisplay* dpy);
  struct KeyStroke {
    unsigned char keycode = 0;
    bool shift = false;
  };
  // The keycode that gives sym now, if any.
  std::optional<KeyStroke> FindKey(unsigned long sym) const;
  // Presses syms one after the other (chord: all down, then up in reverse),
  // through spare keycodes remapped for the moment where the keymap lacks them.
  Status Press(const std::vector<unsigned long>& syms, bool chord);
  void RestoreRemapped();
  void LoadKeymap();
  Status Key(unsigned char keycode, bool down);
  Status Sync();

  _XDisplay* dpy_;
  int min_keycode_ = 0, max_keycode_ = 0, syms_per_code_ = 0;
  std::vector<unsigned long> keymap_;           // (max-min+1) * syms_per_code_
  std::vector<unsigned char> spare_;            // keycodes with no symbol at all
  std::map<unsigned long, unsigned char> remapped_;  // sym -> spare keycode, until restored
};

// The keysym of a key name ("ctrl", "F5", "pagedown", "a", "7", ...); 0 when
// the name is unknown.
unsigned long KeysymForName(const std::string& name);

}  // namespace tovarin::desktop::driver
