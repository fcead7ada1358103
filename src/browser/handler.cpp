/*
 * Serves the HTTP endpoints that drive browser sessions and keeps those sessions in a pool. The
 * route middleware stores a session key on the request, getSession turns it into a running
 * session, and the endpoint methods work on that and write the answer. sessionsMu_ guards the
 * pool, which shrinks through idle timers, eviction of the oldest entry, replacement of ended
 * browsers and Shutdown. Snapshot hands out element tokens that Act later checks. The cast
 * endpoint instead holds a WebSocket open and starts one shared screencast when none is running.
 */
#include "browser/handler.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "browser/som.hpp"
#include "browser/url_guard.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/ws/hub.hpp"

namespace tovarin::browser {

namespace {

using logging::F;

void answerError(net::Request& c, int http, int code, const std::string& message) {
  response::ErrorResponse(c, http, code, message);
}
void badRequest(net::Request& c, const std::string& message) {
  answerError(c, 400, response::ErrCodeBadRequest, message);
}
// The prefix names the step that failed and the error text follows it, so one status serves the
// different failures of a session.
void unavailable(net::Request& c, std::string_view prefix, const Error& err) {
  answerError(c, 503, response::ErrCodeInternalError, std::string(prefix) + err.message());
}
// Successful JSON answers carry no "message".
void success(net::Request& c, Json data) {
  c.JSON(200, Json{{"code", 0}, {"request_id", middleware::GetRequestID(c)}, {"data", std::move(data)}});
}

// Binds the body to the record; answers 400 and returns false on failure.
template <class T>
bool bind(net::Request& c, T& target) {
  // A body that cannot be read and one that does not fit the record take the same path to a 400.
  // The answer is then already written, so a caller that gets false must simply return.
  auto body = c.ReadBody(c.BodyLimit());
  Status st = body ? response::BindBody(*body, target) : Status(Fail(body.error()));
  if (st) return true;
  badRequest(c, "请求参数错误: " + response::TranslateBindingError(st.error()));
  return false;
}

// Writes the 400 itself, as bind does. The handlers that use it ask before getSession, so a
// refused address does not start a browser.
bool guardURL(net::Request& c, const std::string& url) {
  auto st = validateURL(url);
  if (st) return true;
  badRequest(c, "URL 安全校验失败: " + st.error().message());
  return false;
}

// The limit the session applies to a snapshot.
int64_t snapshotLimit(int64_t max_elements) {
  // Zero and negative values mean "not given" and select the default, while larger requests are
  // cut to the hard limit. Snapshot compares its element count with this to report truncation.
  if (max_elements < 1) return kSnapshotMaxElementsDefault;
  return std::min<int64_t>(max_elements, kSnapshotMaxElementsHardLimit);
}

}  // namespace

std::string sniffImageContentType(std::string_view d) {
  // substr shortens itself to the data at hand, so input shorter than a signature compares unequal
  // and empty data ends as application/octet-stream.
  auto starts = [&](std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are not compared. The size test comes first because
  // substr(8, 6) throws when the data is shorter than 8 bytes.
  if (starts("RIFF") && d.size() >= 14 && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  // The length is given explicitly because the signature begins with a zero byte: taken as a C
  // string it would be empty, and an empty signature matches any data.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  return "application/octet-stream";
}

std::shared_ptr<Handler> NewHandler(logging::Logger logger, HandlerOptions opts) {
  std::shared_ptr<Handler> h(new Handler());
  std::string cdp = Getenv("BROWSER_CDP_URL");
  while (!cdp.empty() && cdp.back() == '/') cdp.pop_back();
  h->cdpURL_ = cdp.empty() ? "http://127.0.0.1:9222" : cdp;
  h->logger_ = logger;
  h->clock_ = opts.clock ? opts.clock : SystemClock();
  h->sessionFactory_ = opts.sessionFactory
                           ? std::move(opts.sessionFactory)
                           : SessionFactory([](logging::Logger l) { return NewBrowserSession(std::move(l)); });
  h->stale_ = NewStaleDetector(h->clock_);
  // Created before the timers and the caster, which both receive this group and run their work on
  // it.
  h->tasks_ = std::make_unique<TaskGroup>("browser");
  h->timers_ = Timers::New(h->clock_, *h->tasks_);
  h->caster_ = NewCaster(logger, h->clock_, h->tasks_.get());
  return h;
}

// Does nothing if Shutdown has already been called; otherwise the background tasks get five
// seconds to finish.
Handler::~Handler() { (void)Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

size_t Handler::PoolSize() const {
  std::shared_lock lock(sessionsMu_);
  return sessions_.size();
}

Status Handler::Shutdown(SteadyTime deadline) {
  // The sessions are moved out under the lock and stopped without it, so slow stops do not block
  // requests. Those find closed_ set and are refused.
  std::map<std::string, sessionEntry> taken;
  {
    std::unique_lock lock(sessionsMu_);
    if (closed_) return Ok();
    closed_ = true;
    taken.swap(sessions_);
  }
  // The caster and the timers end first, so that neither works on sessions being stopped. The task
  // group comes last because it may still be running stops begun by stopInBackground.
  caster_->Close();
  timers_->Close();
  for (auto& [key, e] : taken) {
    auto st = e.session->Stop();
    if (!st) logger_.Warn("BrowserSession 自动清理关闭失败", {F("key", key), logging::Err(st.error())});
  }
  return tasks_->Stop(deadline);
}

std::string Handler::sessionKey(const net::Request& c) const {
  std::string key = c.GetString(kSessionIDKey);
  // A request without a session id falls back to its request id, so it gets a session of its own
  // that stays pooled until it idles out or is evicted.
  return key.empty() ? middleware::GetRequestID(c) : key;
}

uint64_t Handler::armIdleTimer(const std::string& key) {
  // A weak pointer, so a waiting timer does not keep the Handler alive; one that fires after its
  // end does nothing.
  std::weak_ptr<Handler> weak = weak_from_this();
  return timers_->Arm(defaultSessionTTL, [weak, key] {
    if (auto self = weak.lock()) self->removeSession(key);
  });
}

// Looks twice: first under a shared lock, so that requests for running sessions do not hold each
// other up, then under the exclusive lock when an entry has to be made or replaced.
Result<std::shared_ptr<BrowserSession>> Handler::getSession(net::Request& c) {
  const std::string key = sessionKey(c);
  {
    std::shared_lock lock(sessionsMu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && !it->second.session->BrowserEnded()) {
      // Session and timer id are copied out because the iterator may be invalid once the lock is
      // released. Each use through this path restarts the idle period.
      auto session = it->second.session;
      uint64_t timer = it->second.timer;
      lock.unlock();
      timers_->Reset(timer, defaultSessionTTL);
      return session;
    }
  }
  std::unique_lock lock(sessionsMu_);
  if (closed_) return Fail("browser pool is shut down");
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    // The first look found no live session, so this one was made by another request between the
    // two locks. Its idle timer is fresh and needs no reset.
    if (!it->second.session->BrowserEnded()) return it->second.session;
    // Its browser has ended: the entry gives way to a new session.
    timers_->Stop(it->second.timer);
    // Stopping a browser can take long and the pool is locked here, so it is handed to the task
    // group.
    stopInBackground(std::move(it->second.session), key, "BrowserSession 自动清理关闭失败");
    sessions_.erase(it);
  }
  // Makes room before the insert: a full pool loses one entry and is back at its maximum, not
  // above it, once the new one is stored.
  if (sessions_.size() >= defaultSessionMaxSize) evictOldestLocked();
  auto session = sessionFactory_(logger_);
  // Background, because the session serves later requests too and must not end with this one. The
  // exclusive lock stays held meanwhile, so two requests with the same key cannot start two
  // browsers.
  auto st = session->Start(Context::Background());
  if (!st) {
    logger_.Warn("BrowserSession 启动失败", {logging::Err(st.error())});
    // Nothing has been stored yet, so the next request with this key tries a new start.
    return Fail(st.error());
  }
  sessionEntry entry{session, clock_->SteadyNow(), armIdleTimer(key)};
  sessions_[key] = std::move(entry);
  logger_.Debug("BrowserSession 已创建", {F("key", key), F("active_sessions", static_cast<int64_t>(sessions_.size()))});
  return session;
}

// Runs when an idle timer fires. The entry may already have been taken by eviction or Shutdown, in
// which case there is nothing to do.
void Handler::removeSession(const std::string& key) {
  std::unique_lock lock(sessionsMu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  // The caster is shared by the whole pool, so a running cast spares whichever session's timer
  // fires. The spent timer is replaced by a new one for another full period.
  if (caster_->IsActive()) {
    it->second.timer = armIdleTimer(key);
    return;
  }
  auto session = std::move(it->second.session);
  sessions_.erase(it);
  // Released before Stop, so that requests for other sessions do not wait for this browser to end.
  lock.unlock();
  auto st = session->Stop();
  if (!st) logger_.Warn("BrowserSession 自动清理关闭失败", {F("key", key), logging::Err(st.error())});
  logger_.Debug("BrowserSession 已自动清理", {F("key", key)});
}

// The caller must hold sessionsMu_ exclusively. Age counts from creation, not from last use: of
// sessions created at 10 and 20, the first goes even if it was used at 30.
void Handler::evictOldestLocked() {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (oldest == sessions_.end() || it->second.createdAt < oldest->second.createdAt) oldest = it;
  }
  if (oldest == sessions_.end()) return;
  // Key and session are taken out before the erase, which destroys the entry they live in; both
  // are still needed for the log and the stop.
  std::string key = oldest->first;
  auto session = std::move(oldest->second.session);
  timers_->Stop(oldest->second.timer);
  sessions_.erase(oldest);
  logger_.Info("淘汰最老 BrowserSession", {F("key", key), F("active_sessions", static_cast<int64_t>(sessions_.size()))});
  stopInBackground(std::move(session), key, "淘汰 BrowserSession 关闭失败");
}

void Handler::stopInBackground(std::shared_ptr<BrowserSession> session, const std::string& key,
                               const char* failure) {
  auto log = logger_;
  // The task captures its own logger, key and session and not the Handler. failure is kept as a
  // bare pointer, so it must outlive the task, as the string literals passed here do.
  auto stop = [session = std::move(session), key, log, failure](const Context&) {
    auto st = session->Stop();
    if (!st) log.Warn(failure, {F("key", key), logging::Err(st.error())});
  };
  // A group that no longer takes tasks means the process is stopping: the
  // browser is ended here rather than left behind.
  if (!tasks_->Go("browser-stop", stop)) stop(Context::Background());
}

// A token in the body wins, and the X-Element-Token header counts only when the body has none. A
// request with no token at all passes. On false the 409 has been written and the caller must
// return.
bool Handler::checkElementToken(net::Request& c, const std::string& body_token, const std::string& action) {
  if (!stale_) return true;
  std::string token = body_token;
  bool ok = true;
  if (!token.empty()) {
    ok = stale_->ValidateToken(token);
  } else {
    token = c.GetHeader("X-Element-Token");
    ok = token.empty() || stale_->ValidateToken(token);
  }
  if (ok) return true;
  logger_.Warn("元素 token 已过期", {F("action", action), F("token", token)});
  c.JSON(409, Json{{"code", 409},
                   {"request_id", middleware::GetRequestID(c)},
                   {"message", "元素已过期，请重新 Snapshot（element_token 无效或已过期）"},
                   {"stale", true},
                   {"retry_hint", "请重新调用 snapshot 获取最新的 element_token"}});
  return false;
}

// Writes the 503 itself for a missing session or a failed navigation, so callers just return on an
// error. It navigates on every call; Act and Snapshot, where the address is optional, use
// getSession directly.
Result<std::shared_ptr<BrowserSession>> Handler::openPage(net::Request& c, const std::string& url) {
  auto session = getSession(c);
  if (!session) {
    unavailable(c, "浏览器会话不可用: ", session.error());
    return session;
  }
  if (auto st = (*session)->Navigate(c.Context(), url, kNavigateTimeout); !st) {
    logger_.Warn("浏览器导航失败", {F("url", url), logging::Err(st.error())});
    unavailable(c, "浏览器导航失败: ", st.error());
    return Fail(st.error());
  }
  return session;
}

void Handler::Screenshot(net::Request& c) {
  ScreenshotRequest req;
  if (!bind(c, req) || !guardURL(c, req.URL)) return;
  auto session = openPage(c, req.URL);
  if (!session) return;
  auto& s = **session;
  const Context ctx = c.Context();
  auto image = s.Screenshot(ctx, kDefaultImageQuality);
  if (!image) {
    logger_.Warn("浏览器截图失败", {F("url", req.URL), logging::Err(image.error())});
    return unavailable(c, "浏览器截图失败: ", image.error());
  }
  std::string bytes = std::move(*image);
  if (req.SOM) {
    // The marked picture is optional: if the element list or the rendering fails, bytes still
    // holds the plain screenshot and that is sent. A limit of 0 asks for the default number of
    // elements.
    auto elements = s.Snapshot(ctx, 0);
    if (!elements) {
      logger_.Warn("SOM Snapshot 失败，降级返回原图", {F("url", req.URL), logging::Err(elements.error())});
    } else if (auto rendered = RenderSOM(bytes, *elements); !rendered) {
      logger_.Warn("RenderSOM 失败，降级返回原图", {F("url", req.URL), logging::Err(rendered.error())});
    } else {
      bytes = std::move(*rendered);
      logger_.Info("SOM 渲染成功", {F("url", req.URL), F("elements", static_cast<int64_t>(elements->size())),
                                   F("size", static_cast<int64_t>(bytes.size()))});
    }
  }
  // Read from the final bytes, so the content type fits whichever picture is sent, plain or
  // rendered.
  std::string type = sniffImageContentType(bytes);
  logger_.Info("浏览器截图成功", {F("url", req.URL), F("size", static_cast<int64_t>(bytes.size())),
                                  F("content_type", type), F("som", req.SOM)});
  c.Data(200, type, bytes);
}

void Handler::Read(net::Request& c) {
  ReadRequest req;
  if (!bind(c, req) || !guardURL(c, req.URL)) return;
  auto session = openPage(c, req.URL);
  if (!session) return;
  auto& s = **session;
  const Context ctx = c.Context();
  // An explicit setting wins; otherwise article extraction is used just when no selector is given.
  // With selector "#main" and no setting the text comes from Extract. With the setting on as well,
  // the selector matters only if extraction fails.
  bool readable = req.Readability.has_value() ? *req.Readability : req.Selector.empty();
  if (readable) {
    auto r = s.ExtractReadable(ctx);
    if (r) {
      return success(c, Json{{"title", r->Title},
                             {"text", r->Text},
                             {"url", req.URL},
                             {"truncated", r->Truncated},
                             {"original_length", r->OriginalLength}});
    }
    logger_.Debug("Readability 提取失败，降级到 Extract", {F("url", req.URL), logging::Err(r.error())});
  }
  // A missing title does not fail the request: the answer then carries an empty one. Only the text
  // is required.
  auto title = s.PageTitle(ctx);
  auto text = s.Extract(ctx, req.Selector);
  if (!text) {
    logger_.Warn("浏览器读取失败", {F("url", req.URL), logging::Err(text.error())});
    return unavailable(c, "浏览器读取失败: ", text.error());
  }
  success(c, Json{{"title", title ? *title : std::string()}, {"text", *text}, {"url", req.URL}});
}

void Handler::Act(net::Request& c) {
  ActRequest req;
  if (!bind(c, req)) return;
  if (!req.URL.empty() && !guardURL(c, req.URL)) return;
  const std::string action = ASCIILower(req.Action);
  // Navigating touches no element, so it needs no token. The check precedes getSession, so an
  // expired token is refused without starting a browser.
  if (action != "navigate" && !checkElementToken(c, req.ElementToken, req.Action)) return;
  auto session = getSession(c);
  if (!session) return unavailable(c, "浏览器会话不可用: ", session.error());
  auto& s = **session;
  const Context ctx = c.Context();
  // An address given with any action is opened first, so a click with a url acts on the new page.
  if (!req.URL.empty()) {
    if (auto st = s.Navigate(ctx, req.URL, kNavigateTimeout); !st) return unavailable(c, "导航失败: ", st.error());
  }
  // References count from 1, so 0 means none was given. A reference takes precedence when a
  // selector is present too.
  const bool by_ref = req.Ref >= 1;
  // The element acts: by reference, by selector, or refused without a target.
  struct elementAct {
    const char* name;
    std::function<Status()> bySelector;
  };
  // The functions capture the locals by reference, so the map must not outlive this call. Building
  // it runs nothing; only the chosen entry is called.
  const std::map<std::string, elementAct> element_acts = {
      {"click", {"click", [&] { return s.Click(ctx, req.Selector); }}},
      {"double_click", {"double_click", [&] { return s.DoubleClick(ctx, req.Selector); }}},
      {"right_click", {"right_click", [&] { return s.RightClick(ctx, req.Selector); }}},
      {"type", {"type", [&] { return s.TypeText(ctx, req.Selector, req.Text); }}},
      {"submit", {"submit", [&] { return s.SubmitForm(ctx, req.Selector); }}},
  };
  if (auto it = element_acts.find(action); it != element_acts.end()) {
    const std::string name = it->second.name;
    Status st;
    std::string prefix;
    if (by_ref) {
      // Text is passed for "type" alone; the other acts get an empty string even if the request
      // carries some.
      st = s.ActByRef(ctx, name, req.Ref, name == "type" ? req.Text : std::string());
      prefix = name + " by ref 失败: ";
    } else if (!req.Selector.empty()) {
      st = it->second.bySelector();
      prefix = name + " 失败: ";
    } else {
      return badRequest(c, name + " 操作需要 selector 或 ref 参数");
    }
    if (!st) return unavailable(c, prefix, st.error());
  } else if (action == "scroll") {
    if (auto st = s.Scroll(ctx, req.X, req.Y); !st) return unavailable(c, "scroll 失败: ", st.error());
  } else if (action == "navigate") {
    // The navigation itself has already happened above; what remains is to refuse the action when
    // no address was given.
    if (req.URL.empty()) return badRequest(c, "navigate 操作需要 url 参数");
  } else {
    return badRequest(c, "不支持的 action: " + req.Action +
                             "（支持: click/double_click/right_click/type/scroll/navigate/submit）");
  }
  success(c, Json{{"action", req.Action}, {"selector", req.Selector}, {"ref", req.Ref}, {"ok", true}});
}

void Handler::Snapshot(net::Request& c) {
  SnapshotRequest req;
  if (!bind(c, req)) return;
  if (!req.URL.empty() && !guardURL(c, req.URL)) return;
  auto session = getSession(c);
  if (!session) return unavailable(c, "浏览器会话不可用: ", session.error());
  auto& s = **session;
  const Context ctx = c.Context();
  if (!req.URL.empty()) {
    if (auto st = s.Navigate(ctx, req.URL, kNavigateTimeout); !st) return unavailable(c, "导航失败: ", st.error());
  }
  // Clamped before narrowing to int: a request for 5000000000 becomes 2147483647, where a plain
  // cast would give 705032704.
  int max = static_cast<int>(std::clamp<int64_t>(req.MaxElements, INT32_MIN, INT32_MAX));
  auto elements = s.Snapshot(ctx, max);
  if (!elements) {
    logger_.Warn("浏览器 snapshot 失败", {F("url", req.URL), logging::Err(elements.error())});
    return unavailable(c, "snapshot 失败: ", elements.error());
  }
  const auto count = static_cast<int64_t>(elements->size());
  std::string token;
  // A page without elements gets no token, since there is nothing to act on. The token is made
  // from the session key, the count and a fingerprint of the elements.
  if (stale_ && count > 0) {
    token = stale_->GenerateToken(sessionKey(c), count, fingerprintBrowserElements(*elements));
  }
  // Reaching the limit counts as truncated, since the list alone cannot show whether more elements
  // exist. With a limit of 10, ten elements report true and nine report false.
  const bool truncated = count >= snapshotLimit(req.MaxElements);
  logger_.Info("浏览器 snapshot 成功", {F("url", req.URL), F("elements", count), F("total_elements", count),
                                        F("truncated", truncated), F("has_token", !token.empty())});
  Json list = Json::array();
  for (const auto& e : *elements) list.push_back(ToJson(e));
  Json data{{"elements", std::move(list)}, {"count", count}, {"total_elements", count}, {"truncated", truncated}};
  if (!token.empty()) data["element_token"] = token;
  success(c, std::move(data));
}

void Handler::SelfTest(net::Request& c) {
  SelfTestRequest req;
  if (!bind(c, req)) return;
  auto session = getSession(c);
  if (!session) return unavailable(c, "浏览器会话不可用: ", session.error());
  auto& s = **session;
  const Context ctx = c.Context();
  // The login is tried only when both name and password are given. Its result is not looked at, so
  // the pages are tested either way.
  if (!req.Username.empty() && !req.Password.empty()) {
    (void)s.SelfTestLogin(ctx, req.BaseURL, req.Username, req.Password);
  }
  auto results = s.RunSelfTest(ctx, req.BaseURL, DefaultSelfTestPages(), nullptr);
  if (!results) return unavailable(c, "自测试执行失败: ", results.error());
  int64_t pass = 0, fail = 0, skip = 0, error = 0;
  Json items = Json::array();
  for (const auto& r : *results) {
    if (r.Status == "pass") {
      ++pass;
    } else if (r.Status == "fail") {
      ++fail;
    } else if (r.Status == "skip") {
      ++skip;
    } else {
      // Any status other than the three named ones counts as an error, so the four counters add up
      // to total: two passes, one fail and one unknown status give 2, 1, 0, 1 and total 4.
      ++error;
    }
    Json item{{"num", r.Num}, {"name", r.Name}, {"url", r.URL}, {"status", r.Status}};
    if (!r.Error.empty()) item["error"] = r.Error;
    if (!r.Screenshot.empty()) item["screenshot"] = "data:image/png;base64," + Base64Encode(r.Screenshot);
    items.push_back(std::move(item));
  }
  Json summary{{"pass", pass},
               {"fail", fail},
               {"skip", skip},
               {"error", error},
               {"total", static_cast<int64_t>(results->size())}};
  success(c, Json{{"results", std::move(items)}, {"summary", std::move(summary)}});
}

void Handler::CastWS(net::Request& c) {
  net::UpgradeOptions opts;
  // Runs during the upgrade, so a page from an origin outside the allowed list gets no socket.
  opts.check_origin = [](const net::Request& r) { return ws::CheckOrigin(r.GetHeader("Origin"), ws::AllowedOrigins()); };
  auto conn = net::Upgrade(c, opts);
  if (!conn) {
    logger_.Warn("WebSocket upgrade 失败", {logging::Err(conn.error())});
    return;
  }
  auto ws_conn = *conn;
  const std::string id = caster_->Subscribe(ws_conn);
  // Unsubscribes on every way out, including the early returns below. It is declared right after
  // Subscribe so that no return can slip in between.
  struct leave {
    Caster* caster;
    std::string id;
    ~leave() { caster->Unsubscribe(id); }
  } on_leave{caster_.get(), id};
  // Only a viewer who finds no cast running needs a session; later ones join the running cast,
  // whichever session it shows.
  if (!caster_->IsActive()) {
    auto session = getSession(c);
    if (!session) {
      logger_.Warn("无法获取 browser session 启动 screencast", {logging::Err(session.error())});
      return;
    }
    // The session factory can be replaced through the options, so the session need not be a
    // cdpSession. Another kind, a session in fallback mode or an ended tab has nothing to cast
    // from.
    auto cdp = std::dynamic_pointer_cast<cdpSession>(*session);
    bool fallback = cdp && cdp->IsFallback();
    auto tab = cdp && !fallback ? cdp->Tab() : nullptr;
    if (!tab || tab->context().Done()) {
      logger_.Warn("DevTools session 不可用，无法启动 screencast", {F("fallback", fallback)});
      return;
    }
    caster_->StartScreencast(tab);
  }
  // Incoming messages are read and dropped. The loop keeps the subscription alive and ends when a
  // read fails, for instance because the viewer has left.
  while (ws_conn->ReadMessage()) {
  }
}

void Router::RegisterRoutes(net::Engine& engine, net::Handler auth, net::Handler ticket_auth) {
  auto group = engine.Group("/api/v4/browser");
  // Stores the key that sessionKey reads later. The query parameter wins over the X-Session-Id
  // header, and with neither the key stays unset.
  group.Use([](net::Request& c) {
    std::string key = c.Query(kSessionIDKey);
    if (key.empty()) key = c.GetHeader("X-Session-Id");
    if (!key.empty()) c.Set(std::string(kSessionIDKey), key);
    c.Next();
  });
  const bool auth_required = static_cast<bool>(auth);
  // An empty auth handler leaves the routes on the plain group, without an authentication step.
  net::RouterGroup sub = auth_required ? group.Group("", auth) : group;
  // Captures its own copy of handler_, so the registered routes do not depend on the Router
  // object.
  auto bindOp = [h = handler_](void (Handler::*op)(net::Request&)) {
    return [h, op](net::Request& c) { ((*h).*op)(c); };
  };
  sub.POST("/screenshot", bindOp(&Handler::Screenshot));
  sub.POST("/read", bindOp(&Handler::Read));
  sub.POST("/act", bindOp(&Handler::Act));
  sub.POST("/snapshot", bindOp(&Handler::Snapshot));
  sub.POST("/self-test", bindOp(&Handler::SelfTest));
  // Registered on group rather than sub, so auth does not apply and a ticket is checked instead: a
  // browser's WebSocket API cannot set an Authorization header on the handshake.
  group.GET("/cast", ticket_auth ? ticket_auth : middleware::WSTicketAuth(), bindOp(&Handler::CastWS));
  logger_.Info("V4 浏览器自动化路由已挂载",
               {F("prefix", "/api/v4/browser"), F("endpoints", "screenshot, read, act, snapshot, self-test, cast"),
                F("cdp_url", handler_->CDPURL()), F("auth_required", auth_required),
                F("ws_auth", "cast 走一次性 ticket")});
}

std::shared_ptr<Router> NewRouter(logging::Logger logger, HandlerOptions opts) {
  return std::make_shared<Router>(NewHandler(logger, std::move(opts)), logger);
}

}  // namespace tovarin::browser
