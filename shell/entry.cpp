#include "shell/entry.hpp"

#include <atomic>
#include <mutex>

#include "common/task_group.hpp"
#include "shell/backend_probe.hpp"
#include "shell/bootstrap.hpp"
#include "shell/crash_report.hpp"
#include "shell/kill.hpp"
#include "shell/logger.hpp"
#include "shell/pages.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {

namespace fs = std::filesystem;

namespace {

std::once_flag g_referral_once;
std::optional<std::string> g_referral;

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the page already heard that closing hides to the tray.
struct TrayNotice {
  std::atomic<bool> sent{false};
};

TaskGroup& CrashReports() {
  static TaskGroup group("crash-report");
  return group;
}

}  // namespace

EntryArgs read_entry_args(const std::vector<std::string>& args) {
  EntryArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tovarin-install-relay") {
      out.relay_at = i;
      return out;
    }
  }
  for (const auto& a : args) {
    const size_t at = a.find("code=");
    if (at == std::string::npos) continue;
    size_t end = at + 5;
    while (end < a.size() && IsAsciiAlnum(a[end])) ++end;
    if (end > at + 5) {
      out.referral = a.substr(at + 5, end - at - 5);
      break;
    }
  }
  return out;
}

void set_referral_code(std::string code) {
  std::call_once(g_referral_once, [&] { g_referral = std::move(code); });
}

std::optional<std::string> referral_code() { return g_referral; }

fs::path dotenv_dir(const fs::path& program_folder) {
  std::error_code ec;
  const fs::path bin = program_folder / "bin";
  return fs::exists(bin / ".env", ec) ? bin : program_folder;
}

void register_entry_state(Webview& app) {
  app.state().manage(std::make_shared<ChildHolder>());
  app.state().manage(std::make_shared<TrayNotice>());
}

Status setup_app(const std::shared_ptr<Webview>& app) {
  TOVARIN_ASSIGN_OR_RETURN(const uint16_t port, choose_backend_port());
  set_backend_port(port);
  TOVARIN_TRY(create_main_window(*app));
  bootstrap_task(app, port);
  return Ok();
}

Status create_main_window(Webview& app) {
  // The window's size is kept in the application data folder; until the
  // backend's start-up makes its home inside it, the folder may not exist.
  if (auto dir = app.app_data_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
  }
  const WindowState saved = load_window_state(app);
  WindowOptions options{.label = std::string(kMainWindowLabel),
                        .title = std::string(kMainWindowTitle),
                        .width = static_cast<uint32_t>(saved.width),
                        .height = static_cast<uint32_t>(saved.height),
                        .min_width = static_cast<uint32_t>(kMinWindowWidth),
                        .min_height = static_cast<uint32_t>(kMinWindowHeight),
                        .url = loading_page_url()};
  TOVARIN_ASSIGN_OR_RETURN(auto window, app.create_window(options, {}, [&app] { return hide_to_tray_on_close(app); }));
  if (saved.maximized) (void)window->maximize();
  return Ok();
}

bool hide_to_tray_on_close(Webview& app) {
  save_window_state(app);
  if (auto w = app.get_webview_window(kMainWindowLabel)) (void)w->hide();
  auto notice = app.state().try_state<TrayNotice>();
  if (notice && !notice->sent.exchange(true)) app.emit(kTrayMinimizedEvent, Json::object());
  return true;
}

void on_second_instance(Webview& app, const InstanceHandoff&) {
  LogInfo("检测到二次启动，聚焦已存在的主窗口");
  if (auto w = app.get_webview_window(kMainWindowLabel)) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
}

void on_run_event(Webview& app, RunEvent) {
  save_window_state(app);
  auto holder = child_holder_state(app);
  auto guard = holder->lock();
  if (auto child = guard.take()) {
    LogInfo("[exit] 兜底终止子进程");
    kill_process_tree(*child);
  }
}

void on_panic(std::string_view where, std::string_view what) {
  const std::string text = fmt::format("panic at {}: {}", where, what);
  LogError("{}", text);
  auto st = CrashReports().Go("crash-report", [text](const Context&) { report_crash(text); });
  if (!st) LogWarn("crash report not started: {}", st.error().message());
}

}  // namespace tovarin::shell
