// Test support: a window application stand-in with a chosen data folder and
// scripted windows. For tests only; product code never includes it.
#pragma once

#include <filesystem>
#include <map>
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

class FakeApp : public AppHandle {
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

  std::map<std::string, std::shared_ptr<Window>> windows;

 private:
  std::optional<Result<std::filesystem::path>> data_dir_;
};

}  // namespace tovarin::shell::testing
