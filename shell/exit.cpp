/*
 * Runs the quit handshake between the tray, the page and a waiting task. start_exit_request clears
 * three shared atomic flags, notifies the page and spawns request_exit, which polls the flags that
 * the page's commands set. Silence, a timeout or a confirmation all end in exit_app; a decline
 * counts only after an acknowledgement.
 */
#include "shell/exit.hpp"

#include <mutex>
#include <thread>

#include "shell/kill.hpp"
#include "shell/logger.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {
namespace {

std::mutex g_polling_mu;
ExitPolling g_polling;

// Returns a copy, so the lock is not held through the waits.
ExitPolling Polling() {
  std::lock_guard lk(g_polling_mu);
  return g_polling;
}

void Pause(const ExitPolling& p) {
  if (p.sleep) {
    p.sleep(p.interval);
  } else {
    std::this_thread::sleep_for(p.interval);
  }
}

}  // namespace

void set_exit_polling(ExitPolling polling) {
  std::lock_guard lk(g_polling_mu);
  g_polling = std::move(polling);
}

void start_exit_request(const std::shared_ptr<Webview>& app) {
  // Cleared before the page is told, or a quick answer would be wiped out.
  EXIT_ACKED.store(false);
  EXIT_CONFIRMED.store(false);
  EXIT_DECLINED.store(false);
  auto window = app->get_webview_window(kMainWindowLabel);
  if (!window) {
    exit_app(*app);
    return;
  }
  (void)window->show();
  (void)window->unminimize();
  app->emit(kExitRequestedEvent, Json(nullptr));
  app->spawn([app] { request_exit(app); });
}

void request_exit(const std::shared_ptr<Webview>& app) {
  const ExitPolling polling = Polling();
  bool acked = false;
  for (int i = 0; i < kExitAckPolls; ++i) {
    // A confirmation ends the program through its own command.
    if (EXIT_CONFIRMED.load()) return;
    if (EXIT_ACKED.load()) {
      acked = true;
      break;
    }
    Pause(polling);
  }
  if (!acked) {
    LogWarn("[exit] 前端未响应退出请求（1.5s），直接退出");
    exit_app(*app);
    return;
  }
  for (int i = 0; i < kExitDecisionPolls; ++i) {
    if (EXIT_CONFIRMED.load()) return;
    if (EXIT_DECLINED.load()) {
      LogInfo("[exit] 用户取消退出，应用继续运行");
      return;
    }
    Pause(polling);
  }
  LogWarn("[exit] 等待用户决定超时（300s），强制退出");
  exit_app(*app);
}

void exit_app(Webview& app) {
  save_window_state(app);
  {
    auto guard = child_holder_state(app)->lock();
    // take() empties the holder, so a later exit finds no child to kill again.
    if (auto child = guard.take()) {
      LogInfo("[exit] 终止后端子进程");
      kill_process_tree(*child);
    }
  }
  LogInfo("[exit] 退出应用");
  app.exit(0);
}

void ack_exit() { EXIT_ACKED.store(true); }

void confirm_exit(Webview& app) {
  // Set before exiting, so the waiting task returns instead of exiting a second time.
  EXIT_CONFIRMED.store(true);
  exit_app(app);
}

void decline_exit() { EXIT_DECLINED.store(true); }

}  // namespace tovarin::shell
