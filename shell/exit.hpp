// Quitting the program: the tray's "quit" asks the page first. The page
// acknowledges at once ("ack_exit"), asks its user, then confirms or
// declines; a page that stays silent does not keep the program alive. On
// the way out the backend's process tree is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/time.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {

inline constexpr std::string_view kExitRequestedEvent = "tovarin:exit-requested";

// Set by the page's commands, cleared only by the tray's quit.
inline std::atomic<bool> EXIT_ACKED{false};
inline std::atomic<bool> EXIT_CONFIRMED{false};
inline std::atomic<bool> EXIT_DECLINED{false};

inline constexpr int kExitAckPolls = 15;
inline constexpr int kExitDecisionPolls = 3000;

// The waiting task's pace: a poll every interval (100 ms). sleep, when set,
// stands in for the wait between two polls (tests drive the page from it).
struct ExitPolling {
  Duration interval = std::chrono::milliseconds(100);
  std::function<void(Duration)> sleep;
};
void set_exit_polling(ExitPolling polling);

// The tray's "quit": clears the flags, shows the main window, tells the page
// and starts request_exit; without a main window the program ends at once.
void start_exit_request(const std::shared_ptr<Webview>& app);
// Waits for the page's acknowledgement (15 polls) and then for its decision
// (3000 polls); ends the program when either wait runs out.
void request_exit(const std::shared_ptr<Webview>& app);
// Saves the window size, stops the backend child and ends the program with
// code 0.
void exit_app(Webview& app);

// The page's three commands.
void ack_exit();
void confirm_exit(Webview& app);
void decline_exit();

}  // namespace tovarin::shell
