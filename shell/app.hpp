// What the shell needs of its window application: the application data
// folder, the windows by label and the store of shared state. The webview
// facade implements these; tests give small stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/error.hpp"

namespace tovarin::shell {

// The application identifier; the application data folder is named after it.
inline constexpr std::string_view kAppIdentifier = "com.tovarin.personal";
// The label of the shell's only window.
inline constexpr std::string_view kMainWindowLabel = "main";

// The shell's application data folder: $XDG_DATA_HOME (an absolute path;
// otherwise ~/.local/share) joined with the application identifier. It holds
// the backend's home folder ".tovarin" and "window_state.json".
Result<std::filesystem::path> app_data_dir();

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The queries the shell makes of a live window; each may fail.
class Window {
 public:
  virtual ~Window() = default;
  virtual Result<double> scale_factor() const = 0;
  // Inner size in physical pixels.
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<bool> is_maximized() const = 0;
};

// One value per type, registered once, looked up by type.
class StateStore {
 public:
  // False (and value dropped) when a value of that type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // nullptr when no value of that type is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A native message dialog of the default kind. Without labels it has the
// single default button; with both it asks a question.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

// The handle of the running window application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The application's package version.
  virtual std::string package_version() const = 0;
  // Asks the window system to show the dialog and returns at once; answer
  // (when given) later receives true for the confirm button, false for the
  // cancel button or closing the dialog.
  virtual void show_message_dialog(MessageDialog dialog, std::function<void(bool confirmed)> answer = {}) = 0;
  // Runs fn once after delay on the application's event loop; returns at once.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The application's ordinary exit with that code.
  virtual void exit(int code) = 0;
  // The application data folder as the framework's path resolver names it.
  virtual Result<std::filesystem::path> app_data_dir() const { return shell::app_data_dir(); }
  // The window with that label, or nullptr when it does not exist.
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  StateStore& state() const { return state_; }

 private:
  mutable StateStore state_;
};

}  // namespace tovarin::shell
