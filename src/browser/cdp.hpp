// A small client of the DevTools protocol: launches a headless browser as a
// long-lived child with a fresh profile, finds the port it picked in the
// profile's "DevToolsActivePort" file, keeps one WebSocket to the browser
// endpoint and one reader thread that hands responses to their callers by
// id and events to listeners by target session.
//
// Two cancellable handles stand for the browser and its one tab. Cancelling
// the browser ends the process tree and removes the profile folder once the
// process is gone; cancelling the tab closes the target. Each handle's
// Context ends with it (and the tab's with the browser), so an operation
// derived from the tab stops when either goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "net/websocket.hpp"
#include "platform/long_lived_child.hpp"


namespace tovarin::browser {

// Called on the reader thread with an event's method and params. Must not
// send commands itself (it would wait on the thread that delivers the answer).
using EventListener = std::function<void(const std::string& method, const Json& params)>;

// One WebSocket to a DevTools endpoint.
class CdpConn : public std::enable_shared_from_this<CdpConn> {
 public:
  // Connects to a ws:// DevTools URL and starts the reader.
  static Result<std::shared_ptr<CdpConn>> Dial(const Context& ctx, const std::string& ws_url);
  ~CdpConn();

  // Sends method with params (an object; null sends none) to the browser, or
  // to the attached target session when session_id is set, and waits for its
  // answer until ctx ends. A protocol error is an error "<message> (<code>)".
  Result<Json> Send(const Context& ctx, const std::string& method, const Json& params,
                    const std::string& session_id = "");
  // Events of one target session ("" : the browser's own). Returns an id
  // for RemoveListener.
  uint64_t AddListener(const std::string& session_id, EventListener fn);
  void RemoveListener(uint64_t id);

  // Ends when the connection is closed or lost.
  Context context() const { return ctx_; }
  // Closes the connection; pending commands fail. Waits for the reader.
  void Close();

  struct Pending;

 private:
  CdpConn() = default;
  void ReadLoop(const Context& task_ctx);
  void Abandon(const Error& err);

  std::shared_ptr<net::WebSocket> ws_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int64_t> next_id_{1};
  std::mutex mu_;
  std::condition_variable reader_cv_;
  bool reader_done_ = false;
  Error closed_err_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  struct Listener {
    std::string session_id;
    EventListener fn;
  };
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_listener_ = 1;
};

class CdpTab;

// The launched browser: its process tree, profile folder and connection.
class CdpBrowser : public std::enable_shared_from_this<CdpBrowser> {
 public:
  // Starts exec_path with flags (each "--name" or "--name=value"; a fresh
  // --user-data-dir and --remote-debugging-port=0 are added here), waits for
  // the DevTools port and connects, all within ctx.
  static Result<std::shared_ptr<CdpBrowser>> Launch(const Context& ctx, const std::string& exec_path,
                                                    const std::vector<std::string>& flags);
  ~CdpBrowser();

  // Creates a target with url and attaches to it in flat mode; the page,
  // runtime and lifecycle events are enabled.
  Result<std::shared_ptr<CdpTab>> NewTab(const Context& ctx, const std::string& url = "about:blank");

  // Ends the browser: the process tree is killed and, once it has exited,
  // the profile folder removed. Repeatable; safe from any thread.
  void Cancel();
  Context context() const { return ctx_; }
  const std::shared_ptr<CdpConn>& conn() const { return conn_; }
  int64_t Pid() const;
  const std::string& ProfileDir() const { return profile_; }

 private:
  CdpBrowser() = default;
  std::mutex mu_;
  std::unique_ptr<platform::LongLivedChild> child_;
  std::shared_ptr<CdpConn> conn_;
  std::string profile_;
  Context ctx_;
  CancelFunc cancel_;
  DoneRegistration on_conn_lost_;
  bool cancelled_ = false;
};

// The one tab of a session: a target attached in flat mode.
class CdpTab {
 public:
  CdpTab(std::shared_ptr<CdpConn> conn, std::string target_id, std::string session_id, const Context& parent);
  ~CdpTab();

  // A command to this tab's target session.
  Result<Json> Send(const Context& ctx, const std::string& method, const Json& params = Json());
  uint64_t AddListener(EventListener fn);
  void RemoveListener(uint64_t id);
  // The visible part of the page as a JPEG of that quality (1..100).
  Result<std::string> Capture(const Context& ctx, int quality);

  // Closes the target (briefly, best effort) and ends the tab's context.
  void Cancel();
  Context context() const { return ctx_; }
  const std::string& SessionID() const { return session_id_; }
  const std::string& TargetID() const { return target_id_; }

 private:
  std::shared_ptr<CdpConn> conn_;
  std::string target_id_;
  std::string session_id_;
  Context ctx_;
  CancelFunc cancel_;
  std::once_flag closed_;
};

}  // namespace tovarin::browser
