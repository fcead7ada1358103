#include "shell/page_bridge.hpp"

#include <fmt/format.h>

#include "shell/grants.hpp"

namespace tovarin::shell {
namespace {

std::string StringArg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolArg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

template <class T>
Result<Json> ToJsonResult(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

Result<Json> Done(const Status& st) {
  if (!st) return Fail(st.error());
  return Json(nullptr);
}

}  // namespace

void PageBridge::register_command(std::string key, CommandHandler handler) {
  std::lock_guard lk(mu_);
  handlers_[std::move(key)] = std::move(handler);
}

void PageBridge::set_dispatcher(CommandDispatcher dispatcher) {
  std::lock_guard lk(mu_);
  dispatcher_ = std::move(dispatcher);
}

void PageBridge::dispatch(std::string key, Json args, CallSite site, Reply reply) {
  if (!args.is_object()) args = Json::object();
  const Grant grant = check_grant(key, site);
  if (grant != Grant::kAllowed) {
    reply(Fail(grant_refusal_text(key, grant)));
    return;
  }
  const std::string_view k = key;

  if (k == "core:event/listen") {
    const std::string event = StringArg(args, "event");
    if (event.empty()) return reply(Fail("listen: missing event"));
    std::lock_guard lk(mu_);
    const uint64_t id = ++next_listener_;
    listeners_[site.window_label].push_back({id, event});
    return reply(Json(id));
  }
  if (k == "core:event/unlisten") {
    const uint64_t id = args.value("id", uint64_t{0});
    std::lock_guard lk(mu_);
    auto& list = listeners_[site.window_label];
    std::erase_if(list, [&](const Listener& l) { return l.id == id; });
    return reply(Json(nullptr));
  }
  if (k == "core:event/emit") {
    emit(StringArg(args, "event"), args.value("payload", Json(nullptr)));
    return reply(Json(nullptr));
  }
  if (k == "core:event/emit_to") {
    emit_to(StringArg(args, "target"), StringArg(args, "event"), args.value("payload", Json(nullptr)));
    return reply(Json(nullptr));
  }
  if (k.starts_with("core:app/")) {
    const std::string_view q = k.substr(9);
    if (q == "version") return reply(Json(std::string(kAppVersion)));
    if (q == "name") return reply(Json(std::string(kProductName)));
    if (q == "identifier") return reply(Json(std::string(kAppIdentifier)));
    if (q == "framework_version") return reply(Json(app_.framework_version()));
    return reply(Json(nullptr));  // bundle_type: the program was not installed from a package
  }
  if (k.starts_with("core:window/")) return reply(WindowCommand(k.substr(12), args, site));
  if (k == "dialog/message") {
    MessageDialog dialog{StringArg(args, "title"), StringArg(args, "message"), StringArg(args, "okLabel"),
                         StringArg(args, "cancelLabel")};
    app_.show_message_dialog(std::move(dialog), [reply](bool confirmed) { reply(Json(confirmed)); });
    return;
  }
  if (k == "dialog/open") {
    FileDialog d{StringArg(args, "title"), StringArg(args, "defaultPath"), BoolArg(args, "directory"),
                 BoolArg(args, "multiple")};
    const bool multiple = d.multiple;
    app_.open_file_dialog(std::move(d), [reply, multiple](std::vector<std::string> paths) {
      if (paths.empty()) return reply(Json(nullptr));
      if (multiple) return reply(Json(paths));
      reply(Json(paths.front()));
    });
    return;
  }
  if (k == "dialog/save") {
    FileDialog d{StringArg(args, "title"), StringArg(args, "defaultPath"), false, false};
    app_.save_file_dialog(std::move(d), [reply](std::optional<std::string> path) {
      reply(path ? Json(*path) : Json(nullptr));
    });
    return;
  }
  if (k == "opener/open_url") {
    const std::string url = StringArg(args, "url");
    if (!opener_url_allowed(url)) return reply(Fail(opener_refusal_text(url)));
    return reply(Done(app_.open_url(url)));
  }

  CommandHandler handler;
  CommandDispatcher dispatcher;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(k);
    if (it != handlers_.end()) handler = it->second;
    dispatcher = dispatcher_;
  }
  CommandCall call{std::move(key), std::move(args), std::move(site)};
  // The program's dispatch decides how each of its commands runs.
  if (dispatcher && dispatcher(call, reply)) return;
  // Registered commands run on a worker thread: they may wait on the
  // network or the backend. The answer goes back on the main thread.
  if (!handler) return reply(Fail(grant_refusal_text(call.command, Grant::kNotFound)));
  app_.spawn([this, handler, call = std::move(call), reply]() {
    auto result = std::make_shared<Result<Json>>(handler(call));
    app_.run_on_main([reply, result] { reply(std::move(*result)); });
  });
}

Result<Json> PageBridge::WindowCommand(std::string_view name, const Json& args, const CallSite& site) {
  auto w = app_.get_webview_window(site.window_label);
  if (!w) return Fail(fmt::format("window not found: {}", site.window_label));
  if (name == "minimize") return Done(w->minimize());
  if (name == "maximize") return Done(w->maximize());
  if (name == "unmaximize") return Done(w->unmaximize());
  if (name == "close") return Done(w->request_close());
  if (name == "start_dragging") return Done(w->start_dragging());
  if (name == "set_title") return Done(w->set_title(StringArg(args, "title")));
  if (name == "scale_factor") return ToJsonResult(w->scale_factor());
  if (name == "inner_size" || name == "outer_size") {
    auto size = w->inner_size();
    if (!size) return Fail(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
  }
  if (name == "inner_position" || name == "outer_position") return Json{{"x", 0}, {"y", 0}};
  if (name == "is_maximized") return ToJsonResult(w->is_maximized());
  if (name == "is_minimized") return ToJsonResult(w->is_minimized());
  if (name == "is_focused") return ToJsonResult(w->is_focused());
  if (name == "is_visible") return ToJsonResult(w->is_visible());
  if (name == "is_fullscreen") return Json(false);
  if (name == "title") return ToJsonResult(w->title());
  return Fail(grant_refusal_text(fmt::format("core:window/{}", name), Grant::kNotFound));
}

void PageBridge::emit(std::string_view event, const Json& payload) {
  std::vector<std::string> windows;
  {
    std::lock_guard lk(mu_);
    for (const auto& [label, list] : listeners_) windows.push_back(label);
  }
  for (const auto& label : windows) Deliver(label, event, payload);
}

void PageBridge::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  Deliver(window_label, event, payload);
}

void PageBridge::forget_window(std::string_view window_label) {
  std::lock_guard lk(mu_);
  auto it = listeners_.find(window_label);
  if (it != listeners_.end()) listeners_.erase(it);
}

void PageBridge::Deliver(std::string_view window_label, std::string_view event, const Json& payload) {
  Json ids = Json::array();
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(window_label);
    if (it == listeners_.end()) return;
    for (const auto& l : it->second) {
      if (l.event == event) ids.push_back(l.id);
    }
  }
  if (ids.empty()) return;
  run_script_(window_label,
              fmt::format("window.tovarinShell && window.tovarinShell.__dispatch({}, {}, {});",
                          ids.dump(-1, ' ', true, Json::error_handler_t::replace),
                          Json(std::string(event)).dump(-1, ' ', true, Json::error_handler_t::replace),
                          payload.dump(-1, ' ', true, Json::error_handler_t::replace)));
}

std::string PageBridge::page_script(std::string_view token) {
  static constexpr std::string_view kScript = R"JS((function () {
  if (window.tovarinShell || window.top !== window) return;
  var token = __TOKEN__;
  var handlers = new Map();
  function post(key, args) {
    return window.webkit.messageHandlers.tovarin.postMessage(
        JSON.stringify({ token: token, key: key, args: args === undefined ? {} : args }));
  }
  function invoke(key, args) {
    return Promise.resolve(post(key, args)).then(function (text) {
      var answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok;
    });
  }
  function listen(event, handler) {
    return invoke("core:event/listen", { event: event }).then(function (id) {
      handlers.set(id, handler);
      return function () { return unlisten(event, id); };
    });
  }
  function unlisten(event, id) {
    handlers.delete(id);
    return invoke("core:event/unlisten", { event: event, id: id });
  }
  function emit(event, payload) {
    return invoke("core:event/emit", { event: event, payload: payload === undefined ? null : payload });
  }
  function dispatch(ids, event, payload) {
    ids.forEach(function (id) {
      var h = handlers.get(id);
      if (h) { try { h({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); } }
    });
  }
  Object.defineProperty(window, "tovarinShell", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, __dispatch: dispatch }),
    writable: false, configurable: false
  });
  // Links meant for a new window open with the system's handler.
  document.addEventListener("click", function (ev) {
    if (ev.defaultPrevented || ev.button !== 0) return;
    var a = ev.target && ev.target.closest ? ev.target.closest("a[href]") : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (e) { return; }
    var external = /^(https?|mailto|tel):$/.test(url.protocol);
    if (external && (a.target === "_blank" || ev.ctrlKey || ev.shiftKey)) {
      ev.preventDefault();
      invoke("opener/open_url", { url: url.href }).catch(function (e) { console.error(e); });
    }
  }, true);
})();)JS";
  std::string out(kScript);
  const std::string quoted = Json(std::string(token)).dump();
  out.replace(out.find("__TOKEN__"), 9, quoted);
  return out;
}

}  // namespace tovarin::shell
