// The desktop shell's main road: find the backend, update it silently,
// start it on the chosen loopback port, wait until it is healthy (rolling
// a fresh update back when it never is) and point the main window at it;
// on any failure the window shows the failure page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/time.hpp"
#include "shell/backend_update.hpp"
#include "shell/child.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {

inline constexpr Duration kBackendHealthLimit = std::chrono::seconds(180);

// "<shell folder>/tovarin-shell", else "<shell folder>/bin/tovarin-shell"
// (a folder of that name counts); the not-found text names both.
Result<std::filesystem::path> resolve_backend_exe();
Result<std::filesystem::path> resolve_backend_exe(const std::optional<std::filesystem::path>& shell_folder);

// The steps the bootstrap reaches outside itself; empty members are the
// real ones.
struct BootstrapDeps {
  std::optional<std::filesystem::path> shell_folder;  // nullopt: the executable's
  BackendUpdateDeps update;
  std::function<BackendUpdateOutcome(const std::filesystem::path& exe, const std::filesystem::path& folder)> update_fn;
  std::function<Result<BackendChild>(const AppHandle& app, uint16_t port, const std::filesystem::path& exe)> spawn;
  std::function<Status(uint16_t port, Duration limit)> probe;
  // Started once after the first successful bootstrap (the silent shell
  // update check); none yet: nothing is started.
  std::function<void(Webview& app)> after_first_success;
};

// Runs f on the main thread and waits for its result: windows are the main
// thread's. Never called on the main thread itself.
template <class F>
auto on_main_and_wait(Webview& app, F f) -> decltype(f()) {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  app.run_on_main([done, f = std::move(f)]() mutable { done->set_value(f()); });
  return result.get();
}

// The backend's page: the loopback root, with "?ref=<code>" (percent-encoded
// where a query needs it) when a referral code is set.
std::string backend_page_url(uint16_t port, const std::optional<std::string>& referral);

Status bootstrap_backend(Webview& app, WebviewWindow& window, uint16_t port, const BootstrapDeps& deps = {});
// bootstrap_backend on a worker of the application; on failure the window
// shows the failure page (or the start-up error dialog when even that fails).
void bootstrap_task(const std::shared_ptr<Webview>& app, uint16_t port, BootstrapDeps deps = {});

}  // namespace tovarin::shell
