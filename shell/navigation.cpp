#include "shell/navigation.hpp"

#include <boost/url/parse.hpp>

#include "shell/kill.hpp"
#include "shell/logger.hpp"
#include "shell/pages.hpp"
#include "shell/updater/pending_prompt.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {
namespace {

bool IsBackendAddress(std::string_view url, uint16_t port) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  return u->scheme_id() == boost::urls::scheme::http && u->host_type() == boost::urls::host_type::ipv4 &&
         u->encoded_host() == "127.0.0.1" && u->has_port() && !u->port().empty() && u->port_number() == port;
}

std::string SchemeOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string s(u->scheme());
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

bool navigation_guard(const std::weak_ptr<Webview>& app, uint16_t port, const BootstrapDeps& deps,
                      std::string_view url) {
  if (url == kRetrySentinelUrl) {
    LogInfo("收到失败页重试请求，重新 bootstrap 后端子进程");
    if (auto a = app.lock()) a->spawn([a, port, deps] { retry_bootstrap(a, port, deps); });
    return false;
  }
  // The shell's own pages and what they are made of. This window
  // application serves no pages under a scheme of its own.
  const std::string scheme = SchemeOf(url);
  if (scheme == "about" || scheme == "asset" || scheme == "blob" || scheme == "data") return true;
  if (IsBackendAddress(url, port)) return true;
  LogWarn("已拦截 webview 内导航（外链应走系统浏览器）: {}", url);
  return false;
}

NavigationDecider make_navigation_guard(std::weak_ptr<Webview> app, uint16_t port, BootstrapDeps deps) {
  return [app = std::move(app), port, deps = std::move(deps)](std::string_view url) {
    return navigation_guard(app, port, deps, url);
  };
}

void retry_bootstrap(const std::shared_ptr<Webview>& app, uint16_t port, const BootstrapDeps& deps) {
  if (RETRY_IN_PROGRESS.exchange(true)) {
    LogInfo("[retry] 重试已在进行中，忽略重复触发");
    return;
  }
  auto window = app->get_webview_window(kMainWindowLabel);
  if (!window) {
    RETRY_IN_PROGRESS.store(false);
    return;
  }
  (void)on_main_and_wait(*app, [&window] { return window->navigate(loading_page_url()); });
  {
    // Held through the stop, so the new start stores its child only once
    // the old tree is gone.
    auto guard = child_holder_state(*app)->lock();
    if (auto child = guard.take()) {
      LogInfo("[retry] 终止上次残留子进程");
      kill_process_tree(*child);
    }
  }
  if (auto st = bootstrap_backend(*app, *window, port, deps); st) {
    LogInfo("[retry] 重新 bootstrap 成功");
  } else {
    const std::string text = st.error().message();
    LogError("[retry] 重新 bootstrap 失败: {}", text);
    auto nav = on_main_and_wait(*app, [&window, &text] { return window->navigate(failure_page_url(text)); });
    if (!nav) {
      LogError("[retry] 导航到失败页也失败: {}", nav.error().message());
      updater::show_startup_error_dialog(*app, text);
    }
  }
  RETRY_IN_PROGRESS.store(false);
}

}  // namespace tovarin::shell
