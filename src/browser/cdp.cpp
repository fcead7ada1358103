/*
 * Starts a browser process, finds its DevTools port and exchanges commands and events with it over
 * one WebSocket. Send files a Pending under a new id, writes the command and sleeps; ReadLoop, on
 * its own task, matches the answer by id, fills the Pending in and wakes the sender. Messages
 * without an id go to the listeners of their session. The connection's mu_ guards the pending and
 * listener maps and the closing error. Teardown runs from the contexts through the socket to the
 * process, and the profile folder goes last.
 */
#include "browser/cdp.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "net/websocket.hpp"
#include "platform/child_env.hpp"
#include "platform/long_lived_child.hpp"

namespace tovarin::browser {

namespace {

// How often the launch looks for the port file.
constexpr auto kPortPoll = std::chrono::milliseconds(20);
// How long closing a target may take before the tab is given up anyway.
constexpr auto kCloseTargetWait = std::chrono::seconds(2);

// An error with message "Not allowed", data "x" and code -32000 reads "Not allowed: x (-32000)";
// data that is empty or not a string is left out.
Error ProtocolError(const Json& err) {
  std::string text = FieldString(err, "message", "unknown protocol error");
  const Json* data = FindField(err, "data");
  if (data && data->is_string() && !data->get<std::string>().empty()) text += ": " + data->get<std::string>();
  return Errorf("{} ({})", text, FieldInt(err, "code"));
}

Result<std::string> MakeProfileDir() {
  std::string base = Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string and
  // afterwards holds the name of the created folder.
  std::string tmpl = base + "/tovarin-browser-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("create browser profile folder: {}", SysErrorText(errno)));
  }
  return tmpl;
}

void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // The overload with an error code reports file system errors in ec instead of throwing, which
  // matters because this also runs from ~CdpBrowser.
  std::filesystem::remove_all(dir, ec);
}

// "<port>\n/devtools/browser/<id>\n", written by the browser once it listens.
std::optional<std::pair<int, std::string>> ReadActivePort(const std::string& profile) {
  std::ifstream in(profile + "/DevToolsActivePort");
  if (!in) return std::nullopt;
  std::string port_line, path_line;
  // A file that does not hold both lines yet counts as not ready, and Launch looks again at its
  // next poll.
  if (!std::getline(in, port_line) || !std::getline(in, path_line)) return std::nullopt;
  auto port = ParseInt(TrimSpace(port_line));
  path_line = TrimSpace(path_line);
  if (!port || *port <= 0 || *port > 65535 || !HasPrefix(path_line, "/")) return std::nullopt;
  return std::make_pair(static_cast<int>(*port), path_line);
}

}  // namespace

// ---- connection ------------------------------------------------------------

struct CdpConn::Pending {
  // The condition Send waits for. It is set under the connection's mu_ after result has been
  // filled in, so a waiter that sees true can take the result.
  bool done = false;
  Result<Json> result = Json();
  std::condition_variable cv;
};

Result<std::shared_ptr<CdpConn>> CdpConn::Dial(const Context& ctx, const std::string& ws_url) {
  TOVARIN_ASSIGN_OR_RETURN(auto ws, net::Dial(ctx, ws_url));
  // Screenshots arrive as megabytes of Base64: no limit on a message.
  ws->SetReadLimit(0);
  std::shared_ptr<CdpConn> conn(new CdpConn());
  conn->ws_ = std::move(ws);
  // Built on Background, not on ctx: ctx bounds the dialing alone, and its end must not close a
  // connection that is already up.
  auto [c, cancel] = WithCancel(Context::Background());
  conn->ctx_ = c;
  conn->cancel_ = cancel;
  // The task holds a shared pointer to the connection, so the object stays alive while ReadLoop
  // runs, even if the other owners let go.
  auto started = ProcessTasks().Go("cdp-reader", [conn](const Context& task_ctx) { conn->ReadLoop(task_ctx); });
  if (!started) {
    // No reader exists here, so Close would wait its full five seconds for a flag that nobody
    // sets; the socket and context are ended directly.
    conn->ws_->Abort();
    conn->cancel_();
    return Fail(Wrap(started.error(), "start the DevTools reader"));
  }
  return conn;
}

CdpConn::~CdpConn() {
  if (cancel_) cancel_();
}

void CdpConn::ReadLoop(const Context& task_ctx) {
  auto ws = ws_;
  // ReadMessage blocks, so the end of the task is turned into an abort of the socket, which makes
  // the read return with an error and the loop finish.
  DoneRegistration stop = task_ctx.OnDone([ws] { ws->Abort(); });
  for (;;) {
    auto msg = ws->ReadMessage();
    if (!msg) {
      Abandon(msg.error());
      break;
    }
    auto parsed = ParseJson(msg->data);
    if (!parsed || !parsed->is_object()) continue;
    const Json& j = *parsed;
    if (const Json* id = FindField(j, "id"); id && id->is_number_integer()) {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id->get<int64_t>());
      // Send erases its entry when its context ends first; an answer that comes later finds
      // nothing here and is dropped.
      if (it == pending_.end()) continue;
      auto p = it->second;
      pending_.erase(it);
      if (const Json* err = FindField(j, "error"); err && err->is_object()) {
        p->result = tovarin::Fail(ProtocolError(*err));
      } else if (const Json* res = FindField(j, "result")) {
        p->result = *res;
      } else {
        p->result = Json::object();
      }
      p->done = true;
      p->cv.notify_all();
      continue;
    }
    const std::string method = FieldString(j, "method");
    if (method.empty()) continue;
    const std::string session = FieldString(j, "sessionId");
    // Callbacks are copied out and called without mu_, so a listener may add or remove listeners.
    // In return, one removed just after the copy can still receive this event.
    std::vector<EventListener> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [lid, l] : listeners_) {
        if (l.session_id == session) targets.push_back(l.fn);
      }
    }
    static const Json kEmpty = Json::object();
    const Json* params = FindField(j, "params");
    for (const auto& fn : targets) fn(method, params ? *params : kEmpty);
  }
  std::lock_guard lock(mu_);
  reader_done_ = true;
  reader_cv_.notify_all();
}

void CdpConn::Abandon(const Error& err) {
  {
    std::lock_guard lock(mu_);
    // The first cause is kept. When Close aborts the socket, the reader usually records its read
    // error here, and the later "closed" changes nothing.
    if (closed_err_.ok()) closed_err_ = Wrap(err, "devtools connection closed");
    for (auto& [id, p] : pending_) {
      p->result = tovarin::Fail(closed_err_);
      p->done = true;
      p->cv.notify_all();
    }
    pending_.clear();
  }
  // Called after mu_ is released: cancelling can set off done callbacks, and the one Send
  // registers locks mu_ itself.
  cancel_();
}

Result<Json> CdpConn::Send(const Context& ctx, const std::string& method, const Json& params,
                           const std::string& session_id) {
  if (ctx.Done()) return tovarin::Fail(ctx.Err());
  auto p = std::make_shared<Pending>();
  const int64_t id = next_id_++;
  {
    std::lock_guard lock(mu_);
    // Checking for closure and adding the entry under one lock leaves no gap: either Abandon finds
    // this entry and fails it, or the error is seen here.
    if (!closed_err_.ok()) return tovarin::Fail(closed_err_);
    // Filed before the write, because the answer may reach the reader before WriteText returns.
    pending_[id] = p;
  }
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  if (!params.is_null()) msg["params"] = params;
  if (!session_id.empty()) msg["sessionId"] = session_id;
  if (auto st = ws_->WriteText(Dump(msg)); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return tovarin::Fail(st.error());
  }
  auto self = shared_from_this();
  // Registered before the lock is taken: a context that has already ended
  // runs the callback at once, on this thread.
  DoneRegistration wake = ctx.OnDone([self, p] {
    std::lock_guard lock(self->mu_);
    p->cv.notify_all();
  });
  // Declared after wake and so released before it, which lets a callback that is waiting for mu_
  // finish. The callback locks mu_ so that its signal cannot fall between the check of the
  // condition and the sleep.
  std::unique_lock lk(mu_);
  p->cv.wait(lk, [&] { return p->done || ctx.Done(); });
  // Tests done rather than the context: an answer that arrived together with the end of ctx is
  // still returned.
  if (!p->done) {
    pending_.erase(id);
    return tovarin::Fail(ctx.Err());
  }
  return std::move(p->result);
}

uint64_t CdpConn::AddListener(const std::string& session_id, EventListener fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_listener_++;
  listeners_[id] = Listener{session_id, std::move(fn)};
  return id;
}

void CdpConn::RemoveListener(uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

// Must not be called from an event listener: that is the reader's own thread, so reader_done_
// could not be set and the wait would run its full five seconds.
void CdpConn::Close() {
  ws_->Abort();
  std::unique_lock lk(mu_);
  // The reader ends as soon as its blocked read returns.
  reader_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return reader_done_; });
  lk.unlock();
  Abandon(Error::New("closed"));
}

// ---- browser ---------------------------------------------------------------

Result<std::shared_ptr<CdpBrowser>> CdpBrowser::Launch(const Context& ctx, const std::string& exec_path,
                                                       const std::vector<std::string>& flags) {
  TOVARIN_ASSIGN_OR_RETURN(std::string profile, MakeProfileDir());
  std::shared_ptr<CdpBrowser> b(new CdpBrowser());
  b->profile_ = profile;
  // The browser outlives the call that launched it, so its context does not derive from ctx.
  auto [bctx, bcancel] = WithCancel(Context::Background());
  b->ctx_ = bctx;
  b->cancel_ = bcancel;

  platform::LongLivedSpec spec;
  spec.program = exec_path;
  spec.args = flags;
  spec.args.push_back("--user-data-dir=" + profile);
  // Port 0 lets the system choose a free port, so several browsers can run side by side; the
  // chosen one is read from the profile.
  spec.args.push_back("--remote-debugging-port=0");
  spec.env = platform::ChildEnvironment();
  auto child = platform::LongLivedChild::Start(spec);
  if (!child) {
    b->Cancel();
    return Fail(child.error());
  }
  b->child_ = std::move(*child);

  std::optional<std::pair<int, std::string>> port;
  for (;;) {
    port = ReadActivePort(profile);
    if (port) break;
    if (b->child_->Exited()) {
      b->Cancel();
      return Fail(Errorf("browser {} exited before it opened its DevTools port", exec_path));
    }
    // Doubles as the pause between polls and the check of ctx; a true result means ctx ended.
    // Cancel then stops the child and removes the profile.
    if (ctx.WaitFor(kPortPoll)) {
      b->Cancel();
      return Fail(ctx.Err());
    }
  }
  auto conn = CdpConn::Dial(ctx, fmt::format("ws://127.0.0.1:{}{}", port->first, port->second));
  if (!conn) {
    b->Cancel();
    return Fail(conn.error());
  }
  b->conn_ = *conn;
  // A lost connection (the browser died) ends the browser's context too.
  b->on_conn_lost_ = b->conn_->context().OnDone([cancel = b->cancel_] { cancel(); });
  return b;
}

CdpBrowser::~CdpBrowser() { Cancel(); }

void CdpBrowser::Cancel() {
  // Held to the end, so a second caller returns only after the teardown is complete. The null
  // checks below serve a Launch that failed before the child or the connection existed.
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  if (cancel_) cancel_();
  on_conn_lost_.Release();
  if (conn_) conn_->Close();
  if (child_) child_->Stop();
  // Only after the process has exited: it writes to its profile to the end.
  RemoveDir(profile_);
}

int64_t CdpBrowser::Pid() const { return child_ ? child_->Pid() : -1; }

Result<std::shared_ptr<CdpTab>> CdpBrowser::NewTab(const Context& ctx, const std::string& url) {
  TOVARIN_ASSIGN_OR_RETURN(Json created, conn_->Send(ctx, "Target.createTarget", Json{{"url", url}}));
  const std::string target = FieldString(created, "targetId");
  if (target.empty()) return Fail(Error::New("Target.createTarget gave no target id"));
  TOVARIN_ASSIGN_OR_RETURN(Json attached,
                           conn_->Send(ctx, "Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}));
  const std::string session = FieldString(attached, "sessionId");
  if (session.empty()) return Fail(Error::New("Target.attachToTarget gave no session id"));
  // The tab's context derives from the browser's, so it ends with the browser as well as through
  // the tab's own Cancel.
  auto tab = std::make_shared<CdpTab>(conn_, target, session, ctx_);
  TOVARIN_TRY(tab->Send(ctx, "Page.enable", Json::object()));
  TOVARIN_TRY(tab->Send(ctx, "Page.setLifecycleEventsEnabled", Json{{"enabled", true}}));
  return tab;
}

// ---- tab -------------------------------------------------------------------

CdpTab::CdpTab(std::shared_ptr<CdpConn> conn, std::string target_id, std::string session_id, const Context& parent)
    : conn_(std::move(conn)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

// Ends the context without closing the target in the browser; that takes Cancel.
CdpTab::~CdpTab() { cancel_(); }

Result<Json> CdpTab::Send(const Context& ctx, const std::string& method, const Json& params) {
  return conn_->Send(ctx, method, params, session_id_);
}

uint64_t CdpTab::AddListener(EventListener fn) { return conn_->AddListener(session_id_, std::move(fn)); }

void CdpTab::RemoveListener(uint64_t id) { conn_->RemoveListener(id); }

Result<std::string> CdpTab::Capture(const Context& ctx, int quality) {
  TOVARIN_ASSIGN_OR_RETURN(Json res, Send(ctx, "Page.captureScreenshot",
                                          Json{{"format", "jpeg"}, {"quality", quality}, {"fromSurface", true}}));
  return Base64Decode(FieldString(res, "data"));
}

void CdpTab::Cancel() {
  std::call_once(closed_, [this] {
    cancel_();
    if (!conn_->context().Done()) {
      // The tab's own context has just ended, so the closing command needs a fresh one with a
      // short limit. On a lost connection it is skipped, and its result is ignored because the
      // target may be gone already.
      auto [c, done] = WithTimeout(Context::Background(), kCloseTargetWait);
      (void)conn_->Send(c, "Target.closeTarget", Json{{"targetId", target_id_}});
      done();
    }
  });
}

}  // namespace tovarin::browser
