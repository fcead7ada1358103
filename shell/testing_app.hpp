// Test support: a window application stand-in with a chosen data folder and
// scripted windows. For tests only; product code never includes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace tovarin::shell::testing {

class FakeWindow : public Window {
 public:
  Result<double> scale_factor() const override { return scale; }
  Result<PhysicalSize> inner_size() const override { return size; }
  Result<bool> is_maximized() const override { return maximized; }

  Result<double> scale = 1.0;
  Result<PhysicalSize> size = PhysicalSize{1280, 800};
  Result<bool> maximized = false;
};

// The event loop of a headless application: dialogs are recorded with their
// answers, timers run when the test moves the loop's clock on.
class FakeLoop {
 public:
  void RecordDialog(MessageDialog dialog, std::function<void(bool)> answer) {
    std::lock_guard lk(mu);
    dialogs.push_back({std::move(dialog), std::move(answer)});
  }
  void AddTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lk(mu);
    timers.push_back({now + delay, std::move(fn)});
  }
  void RecordExit(int code) {
    std::lock_guard lk(mu);
    exit_code = code;
  }

  // Moves the event loop's clock on and runs the timers that became due,
  // in the order of their deadlines (timers they add included).
  void Advance(std::chrono::milliseconds d) {
    const auto until = now + d;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        auto due = timers.end();
        for (auto it = timers.begin(); it != timers.end(); ++it) {
          if (it->at <= until && (due == timers.end() || it->at < due->at)) due = it;
        }
        if (due == timers.end()) {
          now = until;
          return;
        }
        now = due->at;
        fn = std::move(due->fn);
        timers.erase(due);
      }
      fn();
    }
  }

  struct ShownDialog {
    MessageDialog dialog;
    std::function<void(bool)> answer;
  };
  struct Timer {
    std::chrono::milliseconds at;
    std::function<void()> fn;
  };

  std::mutex mu;
  std::vector<ShownDialog> dialogs;
  std::vector<Timer> timers;
  std::chrono::milliseconds now{0};
  std::optional<int> exit_code;
};

class FakeApp : public AppHandle, public FakeLoop {
 public:
  // data_dir: the application data folder (an error to fail it); nullopt
  // uses the real lookup.
  explicit FakeApp(std::optional<Result<std::filesystem::path>> data_dir = std::nullopt)
      : data_dir_(std::move(data_dir)) {}
  Result<std::filesystem::path> app_data_dir() const override {
    return data_dir_ ? *data_dir_ : AppHandle::app_data_dir();
  }
  std::shared_ptr<Window> get_window(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::string package_version() const override { return version; }
  void show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) override {
    RecordDialog(std::move(dialog), std::move(answer));
  }
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override { AddTimer(delay, std::move(fn)); }
  void exit(int code) override { RecordExit(code); }

  std::map<std::string, std::shared_ptr<Window>> windows;
  std::string version = "1.0.0";

 private:
  std::optional<Result<std::filesystem::path>> data_dir_;
};

}  // namespace tovarin::shell::testing
