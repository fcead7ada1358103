// The main window's size across restarts ("window_state.json") and the one
// guarded place that holds the running backend child.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/child.hpp"

namespace tovarin::shell {

inline constexpr std::string_view kWindowStateFile = "window_state.json";
inline constexpr double kMinWindowWidth = 1280.0;
inline constexpr double kMinWindowHeight = 800.0;

// Inner size in logical pixels and the maximised flag.
struct WindowState {
  double width = 0;
  double height = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// {"width":1280.0,"height":800.0,"maximized":false}: compact, the shortest
// numbers that read back the same, integral values keeping ".0".
std::string serialize_window_state(const WindowState& s);
// The object form (keys in any order, white space allowed, width and height
// required numbers, maximized an optional boolean, other keys ignored) or
// the array form [width, height] / [width, height, maximized]. A repeated
// key, a wrong type or trailing text makes it invalid (nullopt).
std::optional<WindowState> parse_window_state(std::string_view text);

// "window_state.json" in the application data folder; nullopt without one.
std::optional<std::filesystem::path> window_state_path(const AppHandle& app);
// The window labelled "main", or nullptr.
std::shared_ptr<Window> main_window(const AppHandle& app);
// Writes the main window's state; never fails towards the caller.
void save_window_state(const AppHandle& app);
// The size to open the main window at (at least 1280 x 800) and whether to
// maximise it; 1280 x 800, not maximised, when no usable file exists.
WindowState load_window_state(const AppHandle& app);

// One lock around the optional backend child. Storing over a held child
// releases that one without stopping it; whoever starts a new backend takes
// the old one out and stops it first.
class ChildHolder {
 public:
  class Guard {
   public:
    void store(BackendChild child) { slot_->emplace(std::move(child)); }
    // The held child, leaving the holder empty.
    std::optional<BackendChild> take() {
      std::optional<BackendChild> out = std::move(*slot_);
      slot_->reset();
      return out;
    }
    bool holds() const { return slot_->has_value(); }

   private:
    friend class ChildHolder;
    Guard(std::mutex& mu, std::optional<BackendChild>& slot) : lock_(mu), slot_(&slot) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<BackendChild>* slot_;
  };

  // Hold the guard for the whole store or take, and through the stop of a
  // taken child, so that a concurrent store waits until the old one is gone.
  Guard lock() { return Guard(mu_, child_); }

 private:
  std::mutex mu_;
  std::optional<BackendChild> child_;
};

// The holder registered in the application's shared state. Its absence is a
// programming error: the program stops.
std::shared_ptr<ChildHolder> child_holder_state(const AppHandle& app);

}  // namespace tovarin::shell
