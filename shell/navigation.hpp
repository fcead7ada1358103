// What the main window may show: the shell's own pages, the local backend on
// its port, nothing else. The failure page's retry link never leaves the
// shell: the guard turns it into a new start-up of the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "shell/bootstrap.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {

// True while a retry runs; a second trigger meanwhile is dropped.
inline std::atomic<bool> RETRY_IN_PROGRESS{false};

// Whether the main window may go to url. The retry link is blocked and
// starts retry_bootstrap as a task of app.
bool navigation_guard(const std::weak_ptr<Webview>& app, uint16_t port, const BootstrapDeps& deps,
                      std::string_view url);
// The guard with its captures, for the window.
NavigationDecider make_navigation_guard(std::weak_ptr<Webview> app, uint16_t port, BootstrapDeps deps = {});

// Stops a backend still held and runs the whole start-up again on port.
void retry_bootstrap(const std::shared_ptr<Webview>& app, uint16_t port, const BootstrapDeps& deps = {});

}  // namespace tovarin::shell
