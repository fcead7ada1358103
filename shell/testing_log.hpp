// Test support: captures the shell's log lines while it lives. For tests
// only; product code never includes it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/logger.hpp"

namespace tovarin::shell::testing {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    LogFilter all;
    all.default_level = LogLevel::kTrace;
    previous_ = InstallLogger(std::make_shared<Logger>(all, false, [s = state_](std::string_view text) {
      std::lock_guard lk(s->mu);
      s->text += text;
    }));
  }
  ~LogCapture() { InstallLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard lk(state_->mu);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Logger> previous_;
};

}  // namespace tovarin::shell::testing
