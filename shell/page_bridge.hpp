// The one door between a page and the shell. The page script API, injected
// into the top frame of every page, offers one global object,
// `window.tovarinShell`, with `invoke(key, args)` (a promise), `listen`,
// `unlisten` and `emit`; each call arrives here with where it came from as
// the window system reports it, is checked against the grants, and only
// then reaches a handler.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {

class PageBridge {
 public:
  // Runs a script in the top frame of a window's page (on the main thread).
  using RunScript = std::function<void(std::string_view window_label, std::string script)>;
  using Reply = std::function<void(Result<Json>)>;

  PageBridge(Webview& app, RunScript run_script) : app_(app), run_script_(std::move(run_script)) {}

  void register_command(std::string key, CommandHandler handler);
  void set_dispatcher(CommandDispatcher dispatcher);

  // A page's call. reply runs once, on the main thread (dialogs answer
  // later; the shell's own commands run on a worker thread).
  void dispatch(std::string key, Json args, CallSite site, Reply reply);

  // To every listener of event in every page (from any thread).
  void emit(std::string_view event, const Json& payload);
  void emit_to(std::string_view window_label, std::string_view event, const Json& payload);
  // A window's page changed or the window went: its listeners go with it.
  void forget_window(std::string_view window_label);

  // The script injected into the top frame of every page. token is a
  // secret of this run: calls without it (from frames, which never get the
  // script) are refused.
  static std::string page_script(std::string_view token);

 private:
  struct Listener {
    uint64_t id;
    std::string event;
  };
  void Deliver(std::string_view window_label, std::string_view event, const Json& payload);
  Result<Json> WindowCommand(std::string_view name, const Json& args, const CallSite& site);

  Webview& app_;
  RunScript run_script_;
  std::mutex mu_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;
  CommandDispatcher dispatcher_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  uint64_t next_listener_ = 0;
};

}  // namespace tovarin::shell
