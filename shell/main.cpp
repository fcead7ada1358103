// tovarin_desktop: the desktop program. The install relay is recognised
// before anything else is set up: it runs with no logger, no window and no
// single-instance registration, and never returns. Otherwise the program
// sets up its logger, environment and panic handling, makes sure it is the
// only one of its user, and runs its window application until it exits.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "shell/dotenv.hpp"
#include "shell/entry.hpp"
#include "shell/gtk/gtk_webview.hpp"
#include "shell/logger.hpp"
#include "shell/page_commands.hpp"
#include "shell/panic.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater/install_relay.hpp"
#include "shell/updater/apply.hpp"
#include "shell/updater/shell_check.hpp"
#include "shell/updater/update_log.hpp"

namespace {

using namespace tovarin::shell;

// Lets the tests drive what a user or a fault would: a panic of either
// kind, a fatal signal, the tray's "quit" on SIGUSR1. Inert unless the
// variables are set.
void RunTestTriggers(const std::shared_ptr<Webview>& app) {
  const std::string trigger = tovarin::Getenv("TOVARIN_DESKTOP_TEST_PANIC");
  if (trigger == "main") app->run_on_main([] { throw std::runtime_error("test panic on the main thread"); });
  if (trigger == "task") app->spawn([] { throw std::runtime_error("test panic in a task"); });
  if (trigger == "abort") app->run_on_main([] { std::abort(); });
  if (tovarin::Getenv("TOVARIN_DESKTOP_TEST_TRAY") == "1") {
    static std::weak_ptr<Webview> target;
    target = app;
    g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
      if (auto a = target.lock()) on_tray_menu_event(a, "quit");
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
}

int RunNormalMode(const std::vector<std::string>& args) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto single = SingleInstance::acquire(SingleInstance::default_runtime_dir(), args, cwd);
  if (!single) {
    LogWarn("单实例检测失败，继续启动: {}", single.error().message());
  } else if (!*single) {
    return 0;  // handed over to the running shell
  }

  auto made = gtk::make_gtk_webview({.on_panic = [](std::string_view what, bool main_thread) {
                                       on_panic(main_thread ? "main thread" : "task", what);
                                     },
                                     .exit_on_signals = true});
  if (!made) throw std::runtime_error("building the application failed: " + made.error().message());
  std::shared_ptr<Webview> app = *made;
  register_entry_state(*app);
  install_page_commands(app);
  register_update_commands(*app, {.check_shell_update = tovarin::shell::updater::check_shell_update_command,
                                  .apply_shell_update = tovarin::shell::updater::apply_shell_update_command});
  if (single && *single) {
    SingleInstance* instance = single->get();
    app->watch_readable(instance->fd(), [app, instance] {
      while (auto handoff = instance->read_handoff()) on_second_instance(*app, *handoff);
    });
  }
  app->run_on_main([app] {
    setup_step(app);  // a failure reaches the panic hook, which tells the user
    RunTestTriggers(app);
  });
  return app->run([app](RunEvent event, int) { on_run_event(*app, event); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const EntryArgs entry = read_entry_args(args);
  if (entry.relay_at) tovarin::shell::updater::run_install_relay(args, *entry.relay_at);
  if (entry.referral) set_referral_code(*entry.referral);

  InstallLogger(LoggerFromEnv());
  install_fatal_signal_handlers();
  // After the logger: variables only the file sets do not change it.
  if (auto folder = tovarin::shell::updater::current_shell_folder()) load_dotenv(dotenv_dir(*folder));
  LogInfo("Tovarin 个人版桌面壳启动中 (WebKitGTK 2)");
  try {
    return RunNormalMode(args);
  } catch (const std::exception& e) {
    on_panic("main thread", e.what());
    std::fflush(nullptr);
    return 101;
  }
}
