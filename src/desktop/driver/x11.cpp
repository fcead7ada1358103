#include "desktop/driver/x11.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stb/stb_image_write.h>
// Xlib names its status type with a macro that would hide ours.
#undef Status

#include "common/text.hpp"

namespace tovarin::desktop::driver {

namespace {

// The last protocol error, so that a window vanishing under us is a failed
// call and not the end of the program.
int g_last_error = 0;
int OnXError(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

// The time a client needs to read a keymap change before it is undone.
constexpr auto kRemapSettle = std::chrono::milliseconds(100);

std::string Utf8Property(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, True);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", True);
  if (prop == None || utf8 == None) return "";
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    if (type == utf8 && format == 8) out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string WindowName(Display* dpy, Window w) {
  std::string name = Utf8Property(dpy, w, "_NET_WM_NAME");
  if (!name.empty()) return name;
  char* raw = nullptr;
  if (XFetchName(dpy, w, &raw) != 0 && raw != nullptr) {
    name = raw;
    XFree(raw);
  }
  return name;
}

std::vector<unsigned long> CardinalList(Display* dpy, Window w, const char* name, Atom want_type) {
  std::vector<unsigned long> out;
  Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, want_type, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    if (type == want_type && format == 32) {
      // Format-32 properties come back as longs.
      auto* vals = reinterpret_cast<unsigned long*>(data);
      out.assign(vals, vals + n);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string AppName(Display* dpy, Window w) {
  XClassHint hint{};
  std::string app;
  if (XGetClassHint(dpy, w, &hint) != 0) {
    if (hint.res_class != nullptr && hint.res_class[0] != '\0') {
      app = hint.res_class;
    } else if (hint.res_name != nullptr) {
      app = hint.res_name;
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  return app;
}

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

unsigned long KeysymForCodePoint(uint32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000UL | cp;
}

}  // namespace

unsigned long KeysymForName(const std::string& raw) {
  const std::string name = ASCIILower(TrimSpace(raw));
  static const std::map<std::string, unsigned long> kNames = {
      {"ctrl", XK_Control_L},     {"control", XK_Control_L},  {"ctl", XK_Control_L},
      {"lctrl", XK_Control_L},    {"rctrl", XK_Control_R},    {"alt", XK_Alt_L},
      {"lalt", XK_Alt_L},         {"ralt", XK_Alt_R},         {"altgr", XK_ISO_Level3_Shift},
      {"shift", XK_Shift_L},      {"lshift", XK_Shift_L},     {"rshift", XK_Shift_R},
      {"super", XK_Super_L},      {"win", XK_Super_L},        {"windows", XK_Super_L},
      {"meta", XK_Super_L},       {"cmd", XK_Super_L},        {"command", XK_Super_L},
      {"enter", XK_Return},       {"return", XK_Return},      {"tab", XK_Tab},
      {"esc", XK_Escape},         {"escape", XK_Escape},      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},      {"del", XK_Delete},         {"insert", XK_Insert},
      {"ins", XK_Insert},         {"home", XK_Home},          {"end", XK_End},
      {"pageup", XK_Page_Up},     {"pgup", XK_Page_Up},       {"page_up", XK_Page_Up},
      {"pagedown", XK_Page_Down}, {"pgdn", XK_Page_Down},     {"page_down", XK_Page_Down},
      {"up", XK_Up},              {"down", XK_Down},          {"left", XK_Left},
      {"right", XK_Right},        {"arrowup", XK_Up},         {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},     {"arrowright", XK_Right},   {"space", XK_space},
      {"spacebar", XK_space},     {"capslock", XK_Caps_Lock}, {"numlock", XK_Num_Lock},
      {"printscreen", XK_Print},  {"print", XK_Print},        {"menu", XK_Menu},
      {"pause", XK_Pause},
  };
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  if (name.size() >= 2 && name[0] == 'f') {
    auto n = ParseInt(name.substr(1));
    if (n && *n >= 1 && *n <= 24) return XK_F1 + static_cast<unsigned long>(*n - 1);
  }
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20 && static_cast<unsigned char>(name[0]) < 0x7f) {
    return static_cast<unsigned char>(name[0]);
  }
  const std::string trimmed = TrimSpace(raw);
  const KeySym sym = XStringToKeysym(trimmed.c_str());
  return sym == NoSymbol ? 0 : sym;
}

X11Desktop::X11Desktop(Display* dpy) : dpy_(dpy) { LoadKeymap(); }

X11Desktop::~X11Desktop() {
  RestoreRemapped();
  XCloseDisplay(dpy_);
}

Result<std::unique_ptr<X11Desktop>> X11Desktop::Open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return Fail("cannot open the X display: DISPLAY is not set");
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return Fail(Errorf("cannot open the X display {}", GoQuote(name)));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return Fail(Errorf("the X display {} has no XTEST extension", GoQuote(name)));
  }
  XSetErrorHandler(OnXError);
  return std::unique_ptr<X11Desktop>(new X11Desktop(dpy));
}

int64_t X11Desktop::Width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
int64_t X11Desktop::Height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

Status X11Desktop::Sync() {
  g_last_error = 0;
  XSync(dpy_, False);
  if (g_last_error != 0) {
    char text[128] = {};
    XGetErrorText(dpy_, g_last_error, text, sizeof text);
    return Fail(Errorf("X error: {}", text));
  }
  return Ok();
}

Result<std::string> X11Desktop::CapturePNG() {
  const int w = static_cast<int>(Width());
  const int h = static_cast<int>(Height());
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                          AllPlanes, ZPixmap);
  if (img == nullptr) return Fail("cannot read the screen image");
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff && img->byte_order == LSBFirst;
  auto shift_of = [](unsigned long mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  const unsigned long rm = img->red_mask >> rs, gm = img->green_mask >> gs, bm = img->blue_mask >> bs;
  for (int y = 0; y < h; ++y) {
    unsigned char* out = rgb.data() + static_cast<size_t>(y) * w * 3;
    if (fast) {
      const auto* row = reinterpret_cast<const unsigned char*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
      for (int x = 0; x < w; ++x) {
        out[x * 3 + 0] = row[x * 4 + 2];
        out[x * 3 + 1] = row[x * 4 + 1];
        out[x * 3 + 2] = row[x * 4 + 0];
      }
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      auto scale = [](unsigned long v, unsigned long max) {
        return static_cast<unsigned char>(max == 0 ? 0 : v * 255 / max);
      };
      out[x * 3 + 0] = scale((px & img->red_mask) >> rs, rm);
      out[x * 3 + 1] = scale((px & img->green_mask) >> gs, gm);
      out[x * 3 + 2] = scale((px & img->blue_mask) >> bs, bm);
    }
  }
  XDestroyImage(img);
  std::string png;
  auto write = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (stbi_write_png_to_func(write, &png, w, h, 3, rgb.data(), w * 3) == 0) return Fail("PNG encoding failed");
  return png;
}

std::vector<WindowInfo> X11Desktop::TopLevels() {
  const Window root = DefaultRootWindow(dpy_);
  std::vector<Window> candidates;
  for (unsigned long w : CardinalList(dpy_, root, "_NET_CLIENT_LIST", XA_WINDOW)) candidates.push_back(w);
  if (candidates.empty()) {
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, root, &r, &parent, &kids, &n) != 0) {
      candidates.assign(kids, kids + n);
      if (kids != nullptr) XFree(kids);
    }
  }
  std::vector<WindowInfo> out;
  for (Window w : candidates) {
    XWindowAttributes attrs{};
    g_last_error = 0;
    if (XGetWindowAttributes(dpy_, w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
    WindowInfo info;
    info.id = w;
    auto pid = CardinalList(dpy_, w, "_NET_WM_PID", XA_CARDINAL);
    info.pid = pid.empty() ? 0 : static_cast<int64_t>(pid.front());
    info.name = WindowName(dpy_, w);
    info.app = AppName(dpy_, w);
    auto b = CurrentBounds(w);
    if (!b) continue;
    info.bounds = *b;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<WindowInfo> X11Desktop::WindowTree(int64_t pid) {
  std::vector<WindowInfo> out;
  auto walk = [&](auto&& self, Window w, const std::string& app, int depth) -> void {
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, w, &r, &parent, &kids, &n) == 0) return;
    std::vector<Window> children(kids, kids + n);
    if (kids != nullptr) XFree(kids);
    for (Window c : children) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(dpy_, c, &attrs) == 0 || attrs.map_state != IsViewable) continue;
      auto b = CurrentBounds(c);
      if (!b) continue;
      WindowInfo info;
      info.id = c;
      info.name = WindowName(dpy_, c);
      info.app = app;
      info.bounds = *b;
      info.depth = depth;
      out.push_back(std::move(info));
      self(self, c, app, depth + 1);
    }
  };
  for (auto& top : TopLevels()) {
    if (pid > 0 && top.pid != pid) continue;
    const Window id = top.id;
    const std::string app = top.app;
    out.push_back(top);
    walk(walk, id, app, 1);
  }
  return out;
}

Result<Box> X11Desktop::CurrentBounds(unsigned long window) {
  XWindowAttributes attrs{};
  g_last_error = 0;
  if (XGetWindowAttributes(dpy_, window, &attrs) == 0 || g_last_error != 0) return Fail("the window is gone");
  if (attrs.map_state != IsViewable) return Fail("the window is not shown");
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child)) {
    return Fail("the window is on another screen");
  }
  return Box{x, y, attrs.width, attrs.height};
}

Status X11Desktop::MoveTo(int64_t x, int64_t y) {
  XTestFakeMotionEvent(dpy_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
  return Sync();
}

Status X11Desktop::Click(int64_t x, int64_t y, int button, int count) {
  TOVARIN_TRY(MoveTo(x, y));
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), False, CurrentTime);
  }
  return Sync();
}

Status X11Desktop::Scroll(int64_t dx, int64_t dy) {
  auto clicks = [&](int64_t n, unsigned negative, unsigned positive) {
    const unsigned button = n < 0 ? negative : positive;
    const int64_t count = std::min<int64_t>(n < 0 ? -n : n, 100);
    for (int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  };
  clicks(dy, 4, 5);  // up, down
  clicks(dx, 6, 7);  // left, right
  return Sync();
}

Status X11Desktop::Drag(int64_t from_x, int64_t from_y, int64_t to_x, int64_t to_y) {
  TOVARIN_TRY(MoveTo(from_x, from_y));
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    const auto x = from_x + (to_x - from_x) * i / kSteps;
    const auto y = from_y + (to_y - from_y) * i / kSteps;
    XTestFakeMotionEvent(dpy_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
  }
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  return Sync();
}

void X11Desktop::LoadKeymap() {
  XDisplayKeycodes(dpy_, &min_keycode_, &max_keycode_);
  const int count = max_keycode_ - min_keycode_ + 1;
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_keycode_), count, &syms_per_code_);
  keymap_.assign(syms, syms + static_cast<size_t>(count) * syms_per_code_);
  XFree(syms);
  spare_.clear();
  for (int k = 0; k < count; ++k) {
    bool empty = true;
    for (int i = 0; i < syms_per_code_; ++i) empty = empty && keymap_[static_cast<size_t>(k) * syms_per_code_ + i] == NoSymbol;
    if (empty) spare_.push_back(static_cast<unsigned char>(min_keycode_ + k));
  }
  // Take spare keycodes from the top, away from the ones keyboards use.
  std::reverse(spare_.begin(), spare_.end());
}

std::optional<X11Desktop::KeyStroke> X11Desktop::FindKey(unsigned long sym) const {
  if (auto it = remapped_.find(sym); it != remapped_.end()) return KeyStroke{it->second, false};
  const int count = max_keycode_ - min_keycode_ + 1;
  for (int level = 0; level < 2 && level < syms_per_code_; ++level) {
    for (int k = 0; k < count; ++k) {
      if (keymap_[static_cast<size_t>(k) * syms_per_code_ + level] == sym) {
        return KeyStroke{static_cast<unsigned char>(min_keycode_ + k), level == 1};
      }
    }
  }
  return std::nullopt;
}

Status X11Desktop::Press(const std::vector<unsigned long>& syms, bool chord) {
  LoadKeymap();
  const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  size_t i = 0;
  while (i < syms.size()) {
    // The longest run whose missing symbols fit the spare keycodes. They are
    // all mapped before the run's first key: a client reads the keymap
    // lazily, at the first key event after a change, and must find every
    // symbol of the run there.
    std::vector<unsigned long> missing;
    size_t j = i;
    for (; j < syms.size(); ++j) {
      const unsigned long sym = syms[j];
      if (FindKey(sym) || std::find(missing.begin(), missing.end(), sym) != missing.end()) continue;
      if (missing.size() == spare_.size()) break;
      missing.push_back(sym);
    }
    if (j == i) return Fail("no spare keycode to type the character");
    if (chord && j < syms.size()) return Fail("too many keys missing from the keymap");
    for (size_t k = 0; k < missing.size(); ++k) {
      KeySym pair[2] = {missing[k], missing[k]};
      XChangeKeyboardMapping(dpy_, spare_[k], 2, pair, 1);
      remapped_[missing[k]] = spare_[k];
    }
    TOVARIN_TRY(Sync());
    std::vector<KeyStroke> strokes;
    for (size_t k = i; k < j; ++k) strokes.push_back(*FindKey(syms[k]));
    if (chord) {
      for (const auto& k : strokes) Key(k.keycode, true);
      for (auto it = strokes.rbegin(); it != strokes.rend(); ++it) Key(it->keycode, false);
    } else {
      for (const auto& k : strokes) {
        if (k.shift && shift != 0) Key(shift, true);
        Key(k.keycode, true);
        Key(k.keycode, false);
        if (k.shift && shift != 0) Key(shift, false);
        XFlush(dpy_);  // keeps the server's queue short on long texts
      }
    }
    TOVARIN_TRY(Sync());
    if (!remapped_.empty()) {
      // Undo the mapping only once clients had the time to read the keys.
      std::this_thread::sleep_for(kRemapSettle);
      RestoreRemapped();
    }
    i = j;
  }
  return Ok();
}

void X11Desktop::RestoreRemapped() {
  if (remapped_.empty()) return;
  for (const auto& [sym, kc] : remapped_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy_, kc, 2, none, 1);
  }
  remapped_.clear();
  XSync(dpy_, False);
}

Status X11Desktop::Key(unsigned char keycode, bool down) {
  XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
  return Ok();
}

Status X11Desktop::Hotkey(const std::vector<std::string>& keys) {
  if (keys.empty()) return Fail("no keys given");
  std::vector<unsigned long> syms;
  for (const auto& name : keys) {
    const unsigned long sym = KeysymForName(name);
    if (sym == 0) return Fail(Errorf("unknown key name: {}", GoQuote(name)));
    syms.push_back(sym);
  }
  // Named keys are pressed as they are, without shift: "ctrl" + "A" is ctrl+a.
  return Press(syms, true);
}

Status X11Desktop::TypeText(const std::string& text) {
  std::vector<unsigned long> syms;
  for (uint32_t cp : CodePoints(text)) syms.push_back(KeysymForCodePoint(cp));
  return Press(syms, false);
}

Status X11Desktop::Activate(unsigned long window) {
  const Window root = DefaultRootWindow(dpy_);
  const bool managed = !CardinalList(dpy_, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
  if (managed) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager or tool asks, not the application
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    return Sync();
  }
  XRaiseWindow(dpy_, window);
  XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
  return Sync();
}

}  // namespace tovarin::desktop::driver
