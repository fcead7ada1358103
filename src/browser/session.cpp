/*
 * Drives one headless browser tab over the DevTools protocol and switches to plain HTTP fetches
 * when no browser comes up. Start settles the mode once; after that an operation first passes the
 * started check and the operation lock, then takes the fallback path or builds a context with
 * operationCtx and sends commands to the tab. mu_ guards the session's fields, while opMu_ keeps
 * whole operations from overlapping. Elements are passed between the steps as remote object ids:
 * waitElement finds one, and clickObject, typeInto or callOn work on it. In fallback mode the last
 * fetched HTML and its URL take the place of the tab for Extract, PageTitle and PageURL.
 */
#include "browser/session.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>

#include <boost/crc.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "browser/html_text.hpp"
#include "browser/session_internal.hpp"
#include "browser/url_guard.hpp"
#include "common/env.hpp"
#include "common/start_safe.hpp"
#include "common/text.hpp"
#include "platform/jobobject/jobobject.hpp"

namespace tovarin::browser {

namespace {

using detail::JSString;
using logging::F;

// How often waits for an element look again.
constexpr auto kElementPoll = std::chrono::milliseconds(50);
constexpr int kMaxRedirects = 10;

// Zero and negative time-outs mean that the caller set none, and they get the default instead of
// ending the operation at once.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds t) {
  return t <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultOperationTimeout) : t;
}

// Prefers the description of the thrown object. If that is empty, the thrown value itself is
// shown, a string as it is and anything else as JSON, so that a script that throws a bare value
// still gives a readable error.
Error ExceptionError(const Json& details) {
  std::string description;
  if (const Json* ex = FindField(details, "exception")) {
    description = FieldString(*ex, "description");
    if (description.empty()) {
      if (const Json* v = FindField(*ex, "value")) description = v->is_string() ? v->get<std::string>() : Dump(*v);
    }
  }
  return Errorf("exception {} ({}:{}): {}", GoQuote(FieldString(details, "text")), FieldInt(details, "lineNumber"),
                FieldInt(details, "columnNumber"), description);
}

// Builds one chunk: the length of the data as four bytes, high byte first, then type, data and
// checksum. The length counts the data only, so 13 bytes of data give the length bytes 0, 0, 0, 13
// and a chunk of 25 bytes.
std::string PNGChunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto len = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
  out.append(type);
  out.append(data);
  // The checksum covers the type and the data but not the length; readers reject a chunk where
  // this differs.
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  const uint32_t sum = crc.checksum();
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((sum >> shift) & 0xff));
  return out;
}

// One key press (down and up) for a character of typed text.
std::vector<Json> KeyEvents(char32_t r) {
  std::string ch;
  AppendRune(ch, r);
  // Line feed and carriage return both become Enter. Text with "\r\n" line ends therefore presses
  // Enter twice for each line.
  if (r == '\n' || r == '\r') {
    Json down{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
              {"nativeVirtualKeyCode", 13}, {"text", "\r"}, {"unmodifiedText", "\r"}};
    Json up{{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
            {"nativeVirtualKeyCode", 13}};
    return {down, up};
  }
  // Tab carries no text, so it acts as the key that moves the focus and inserts nothing. The
  // characters typed after it go to the element that then has the focus.
  if (r == '\t') {
    Json down{{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}};
    Json up{{"type", "keyUp"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}};
    return {down, up};
  }
  // Only the key-down event carries text, so the character is inserted once. Characters outside
  // the cases below, such as accented letters, go without a key code.
  Json down{{"type", "keyDown"}, {"key", ch}, {"text", ch}, {"unmodifiedText", ch}};
  Json up{{"type", "keyUp"}, {"key", ch}};
  // The range check has to come first: isalnum is undefined for values that do not fit an unsigned
  // char.
  if (r < 0x80 && std::isalnum(static_cast<int>(r))) {
    // Codes name the physical key, so case is dropped: 'a' and 'A' both give 65 and "KeyA", while
    // '7' gives 55 and "Digit7". The case of the letter survives in the text field only.
    const int vk = std::toupper(static_cast<int>(r));
    const std::string code = std::isdigit(static_cast<int>(r)) ? "Digit" + ch : "Key" + std::string(1, char(vk));
    for (Json* j : {&down, &up}) {
      (*j)["code"] = code;
      (*j)["windowsVirtualKeyCode"] = vk;
      (*j)["nativeVirtualKeyCode"] = vk;
    }
  } else if (r == ' ') {
    for (Json* j : {&down, &up}) {
      (*j)["code"] = "Space";
      (*j)["windowsVirtualKeyCode"] = 32;
      (*j)["nativeVirtualKeyCode"] = 32;
    }
  }
  return {down, up};
}

// The error-code overload does not throw, so a path that cannot be examined counts as missing.
// Links are followed.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Built once and shared, so that every place that reports a session without a start returns the
// same sentinel.
const Error& errNotStarted() {
  static const Error e = Error::Sentinel("browser session not started");
  return e;
}

Error errFallbackNotSupported(std::string_view op) { return Errorf("{} not supported in fallback mode", op); }

namespace {
// Kept as a plain count of milliseconds in an atomic, so that it can be changed and read from
// different threads without a lock.
std::atomic<int64_t> g_start_wait_ms{std::chrono::milliseconds(kBrowserStartWait).count()};
}  // namespace

std::chrono::milliseconds BrowserStartWait() { return std::chrono::milliseconds(g_start_wait_ms.load()); }
void SetBrowserStartWaitForTests(std::chrono::milliseconds wait) { g_start_wait_ms.store(wait.count()); }

// ---- the cancellable operation lock ------------------------------------------

Status CtxMutex::Lock(const Context& ctx) {
  // Registered before the lock is taken: an ended context runs it at once.
  DoneRegistration wake = ctx.OnDone([this] {
    // The mutex is taken before the notification because a waiter may have tested ctx.Done() and
    // not be asleep yet. Without it the wake-up could fall into that gap and be lost, and the
    // waiter would sleep on although its context has ended.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || ctx.Done(); });
  // The context is tested before the lock is claimed: a caller whose context has ended gets its
  // error even if the lock is free, and held_ stays as it was.
  if (ctx.Done()) return Fail(ctx.Err());
  held_ = true;
  return Ok();
}

void CtxMutex::Unlock() {
  std::lock_guard lock(mu_);
  held_ = false;
  // Every waiter is woken, not just one, because the one chosen might have an ended context and
  // leave without taking the lock, while the others slept on.
  cv_.notify_all();
}

// ---- detection, flags, placeholder ---------------------------------------------

std::string detectBrowser() {
  // A path from the environment wins and is not checked here; if it is wrong, the launch fails and
  // Start falls back.
  if (std::string env = Getenv("TOVARIN_BROWSER_PATH"); !env.empty()) return env;
  static constexpr const char* kPaths[] = {
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/usr/bin/microsoft-edge",
      "/usr/bin/microsoft-edge-stable",
      "/opt/microsoft/msedge/msedge",
      "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable",
      "/opt/google/chrome/chrome",
      "/snap/bin/chromium",
  };
  for (const char* p : kPaths) {
    if (FileExists(p)) return p;
  }
  // After the fixed places the search path is tried, in this order of names.
  for (const char* name : {"msedge", "google-chrome", "chrome", "chromium"}) {
    if (auto found = platform::jobobject::LookPath(name)) return *found;
  }
  // With nothing found a bare name is still returned, so that this case ends in Start like any
  // other failed launch and needs no error of its own.
  return "google-chrome";
}

// The window size is the same pair that Start sets as device metrics and that Screenshot assumes
// when the page reports no size. Change them together through the constants.
std::vector<std::string> launchFlags() {
  std::vector<std::string> flags = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless=new",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--enable-automation",
      "--use-mock-keychain",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
      "--force-color-profile=srgb",
      "--password-store=basic",
      // Lets the browser start as root, as the backend may run.
      "--no-sandbox=true",
      // Any value switches the GPU off in Chromium: rendering is in software.
      "--disable-gpu=false",
      "--use-gl=angle",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader=true",
      "--disable-component-update",
      "--disable-quic",
      fmt::format("--window-size={},{}", kWindowWidth, kWindowHeight),
  };
  return flags;
}

// Assembled on first use and then shared by reference; the initialisation of a local static is
// thread-safe. The order of signature, header, data and end chunk is fixed by the format.
const std::string& placeholderPNG() {
  static const std::string png = [] {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    const char ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
    out += PNGChunk("IHDR", std::string_view(ihdr, sizeof ihdr));
    // The zlib stream of one scan line: filter byte 0 and four zero bytes.
    const char idat[10] = {0x78, static_cast<char>(0x9c), 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01};
    out += PNGChunk("IDAT", std::string_view(idat, sizeof idat));
    out += PNGChunk("IEND", "");
    return out;
  }();
  return png;
}

// ---- session ---------------------------------------------------------------------

std::shared_ptr<BrowserSession> NewBrowserSession(logging::Logger logger) {
  return std::make_shared<cdpSession>(std::move(logger));
}

cdpSession::cdpSession(logging::Logger logger) : logger_(std::move(logger)) {
  net::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFallbackFetchTimeout);
  // Both clients hand redirects back instead of following them, so that fallbackNavigate can check
  // each target before it is requested.
  opts.redirects = net::RedirectPolicy::kNone;
  opts.max_body_bytes = kFallbackMaxBody;
  opts.user_agent = std::string(kFallbackUserAgent);
  // Built before check_address is set: the client for the first request must not get the check,
  // only the one for redirects.
  httpClient_ = std::make_shared<net::Client>(opts);
  // Redirect targets are checked before they are requested, and the
  // connection made for one is checked again on the address actually
  // reached (the first address is the caller's to check).
  opts.check_address = [](std::string_view ip, int) -> Status {
    // An address that cannot be parsed is refused, since it cannot be checked.
    auto addr = security::IPAddr::Parse(ip);
    if (!addr) return Fail(Errorf("unreadable address {}", ip));
    if (auto st = checkGuardedIP(*addr); !st) return Fail(Wrap(st.error(), "URL 安全校验失败"));
    return Ok();
  };
  redirectClient_ = std::make_shared<net::Client>(opts);
  browserless_ = NewBrowserlessClientFromEnv("TOVARIN_BROWSERLESS_URL", "TOVARIN_BROWSERLESS_TOKEN");
}

// Stop does nothing on a session that was not started or has been stopped already, so an earlier
// Stop does no harm here.
cdpSession::~cdpSession() { (void)Stop(); }

bool cdpSession::IsFallback() {
  std::lock_guard lock(mu_);
  return fallbackMode_;
}

// True only for a session that should have a browser and has lost it. A session that is not
// started, is stopped or runs in fallback mode has no browser to lose and gives false.
bool cdpSession::BrowserEnded() {
  std::lock_guard lock(mu_);
  if (!started_ || fallbackMode_) return false;
  return !tab_ || tab_->context().Done() || !browser_ || browser_->context().Done();
}

// Null in fallback mode, so the steps on the tab must test the result before use. The shared
// pointer keeps the tab object alive for a caller even if the session lets go of it.
std::shared_ptr<CdpTab> cdpSession::Tab() {
  std::lock_guard lock(mu_);
  return fallbackMode_ ? nullptr : tab_;
}

int64_t cdpSession::BrowserPid() {
  std::lock_guard lock(mu_);
  return browser_ ? browser_->Pid() : -1;
}

std::string cdpSession::ProfileDir() {
  std::lock_guard lock(mu_);
  return browser_ ? browser_->ProfileDir() : "";
}

// A browser that fails or is too slow is not an error: the session then starts in fallback mode
// and Ok is returned, so callers must ask IsFallback. mu_ is held through the whole wait. A second
// Start waits and then finds started_ set, the getters wait as well, and the launch task must not
// take mu_.
Status cdpSession::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return Ok();
  // Only the exact value "1" forces fallback mode; "true" or "yes" has no effect.
  if (Getenv("TOVARIN_BROWSER_FORCE_FALLBACK") == "1") {
    logger_.Info("环境变量强制降级到 web_fetch 模式");
    fallbackMode_ = true;
    started_ = true;
    return Ok();
  }
  const std::string path = detectBrowser();
  logger_.Info("检测到浏览器路径", {F("path", path)});

  // The meeting point of Start and the launch task. It is shared between them because either may
  // finish first, and whichever of done and abandoned is set first under mu decides who has to
  // clean up the browser.
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Error err;
    std::shared_ptr<CdpBrowser> browser;
    std::shared_ptr<CdpTab> tab;
  };
  auto probe = std::make_shared<Probe>();
  // The launch gets its own context below the caller's, so that it can be ended on a time-out
  // without touching the caller's.
  auto [pctx, pcancel] = WithCancel(ctx);
  const std::vector<std::string> flags = launchFlags();
  auto report = [probe](Error err, std::shared_ptr<CdpBrowser> b, std::shared_ptr<CdpTab> t) {
    std::unique_lock lk(probe->mu);
    if (probe->abandoned || probe->done) {
      lk.unlock();
      // Start gave up waiting: what was launched goes away again.
      if (t) t->Cancel();
      if (b) b->Cancel();
      return;
    }
    probe->err = std::move(err);
    probe->browser = std::move(b);
    probe->tab = std::move(t);
    probe->done = true;
    probe->cv.notify_all();
  };
  StartSafe(
      "browser-start",
      [report](const std::string&, const std::string& failure, const std::string&) {
        // Without this report a task that breaks off would leave Start waiting for the full
        // time-out.
        report(Errorf("browser start failed: {}", failure), nullptr, nullptr);
      },
      [report, pctx, path, flags] {
        auto b = CdpBrowser::Launch(pctx, path, flags);
        if (!b) return report(b.error(), nullptr, nullptr);
        // A browser without a usable tab is worth nothing to the session, so a failure to open or
        // size the tab cancels the browser and is reported like a failed launch.
        auto t = (*b)->NewTab(pctx, "about:blank");
        // The page sees the whole window: headless windows keep room for a
        // frame that is never drawn.
        Status sized = t ? Ok() : Status(Fail(t.error()));
        if (t) {
          auto r = (*t)->Send(pctx, "Emulation.setDeviceMetricsOverride",
                              Json{{"width", kWindowWidth},
                                   {"height", kWindowHeight},
                                   {"deviceScaleFactor", 1},
                                   {"mobile", false}});
          if (!r) sized = Fail(r.error());
        }
        if (!sized) {
          (*b)->Cancel();
          return report(sized.error(), nullptr, nullptr);
        }
        report(Error(), *b, *t);
      });

  std::unique_lock lk(probe->mu);
  // The predicate is tested under the lock, so a report that came before this wait is seen at
  // once. False means that the time ran out.
  const bool answered = probe->cv.wait_for(lk, BrowserStartWait(), [&] { return probe->done; });
  if (answered && probe->err.ok()) {
    browser_ = probe->browser;
    tab_ = probe->tab;
    lk.unlock();
    pcancel();  // the launch context served the start only
    // The browser is a child of the caller's context.
    auto b = browser_;
    // The callback holds the browser and not the session, so it needs no session lock and cannot
    // reach a session that is already destroyed.
    start_parent_ = ctx.OnDone([b] { b->Cancel(); });
    fallbackMode_ = false;
    started_ = true;
    logger_.Info("浏览器会话已启动");
    return Ok();
  }
  // Set while probe->mu is still held. A report that comes later sees the flag and cancels what it
  // launched; without it a late browser would run on with no owner.
  probe->abandoned = true;
  const Error err = probe->err;
  lk.unlock();
  pcancel();
  if (answered) {
    logger_.Warn("浏览器启动失败，降级到 web_fetch 模式", {logging::Err(err)});
  } else {
    logger_.Warn("浏览器启动超时 (5s)，降级到 web_fetch 模式");
  }
  fallbackMode_ = true;
  // Fallback counts as started, so a later Start does not try the browser again until Stop has
  // been called.
  started_ = true;
  return Ok();
}

// Does not wait for the operation lock. A running operation ends early because its context
// descends from the tab's, which is cancelled here.
Status cdpSession::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) return Ok();
  if (!fallbackMode_) {
    start_parent_.Release();
    if (tab_) tab_->Cancel();
    if (browser_) browser_->Cancel();
  }
  // Start may be called again after this and settles the mode anew. The stored page is dropped so
  // that the next run cannot read the old one.
  started_ = false;
  fallbackHTML_.clear();
  fallbackURL_.clear();
  return Ok();
}

std::pair<Context, CancelFunc> cdpSession::operationCtx(const Context& req, std::chrono::nanoseconds timeout) {
  // The result ends on the first of three events: the tab goes away, the time-out passes or the
  // caller's context ends. The caller must run the returned function once the operation is over,
  // on success and on failure.
  Context base;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is read under mu_; the context is then used without it, so other methods
    // are not held up during the operation.
    if (tab_) base = tab_->context();
  }
  auto [linked, end_linked] = tovarin::detail::WithCancelCause(base);
  auto [octx, cancel] = WithTimeout(linked, OrDefault(timeout));
  // The caller going away ends the operation with the caller's error.
  auto reg = std::make_shared<DoneRegistration>(req.OnDone([end_linked, req] { end_linked(req.Err()); }));
  // Captured by copy because it runs after this method has returned. The link to the caller's
  // context is released first, then the timer and the linked context are ended, so nothing stays
  // registered on a long-lived request context.
  CancelFunc done = [reg, cancel, end_linked] {
    reg->Release();
    cancel();
    end_linked(ErrCanceled());
  };
  return {octx, done};
}

// Rejects a session that is not started, then waits for its turn. On success opMu_ stays locked
// and has to be unlocked when the operation ends. The lock is not re-entrant: an operation that
// calls another public operation would wait for itself until its context ends.
Result<cdpSession::Mode> cdpSession::enter(const Context& ctx) {
  bool fallback = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) return Fail(errNotStarted());
    fallback = fallbackMode_;
  }
  // mu_ is released before this wait. Held across it, it would block Stop and the getters for as
  // long as another operation runs.
  TOVARIN_TRY(opMu_.Lock(ctx));
  return fallback ? Mode::kFallback : Mode::kBrowser;
}

// ---- steps on the tab -----------------------------------------------------------

Result<Json> cdpSession::evaluate(const Context& octx, const std::string& expression, bool by_value) {
  std::shared_ptr<CdpTab> tab;
  {
    std::lock_guard lock(mu_);
    tab = tab_;
  }
  if (!tab) return Fail(errNotStarted());
  // With by_value the answer carries the value itself, without it an objectId that later steps can
  // use. The whole result object is returned, so callers pick "value" or "objectId" out of it. A
  // promise is not awaited.
  TOVARIN_ASSIGN_OR_RETURN(Json res, tab->Send(octx, "Runtime.evaluate",
                                               Json{{"expression", expression}, {"returnByValue", by_value}}));
  // A script that throws is still a successful protocol call, so the exception has to be looked
  // for in the answer.
  if (const Json* ex = FindField(res, "exceptionDetails")) return Fail(ExceptionError(*ex));
  const Json* r = FindField(res, "result");
  return r ? *r : Json::object();
}

// Runs fn with the element as "this" and, unlike evaluate, returns the bare value. A function that
// returns undefined gives JSON null, so callers test the type before they read it.
Result<Json> cdpSession::callOn(const Context& octx, const std::string& object_id, const std::string& fn) {
  std::shared_ptr<CdpTab> tab = Tab();
  if (!tab) return Fail(errNotStarted());
  TOVARIN_ASSIGN_OR_RETURN(
      Json res, tab->Send(octx, "Runtime.callFunctionOn",
                          Json{{"functionDeclaration", fn}, {"objectId", object_id}, {"returnByValue", true}}));
  if (const Json* ex = FindField(res, "exceptionDetails")) return Fail(ExceptionError(*ex));
  const Json* r = FindField(res, "result");
  if (!r) return Json();
  const Json* v = FindField(*r, "value");
  return v ? *v : Json();
}

// Polls until the element is there and returns its object id. It has no limit of its own, so octx
// must have one. kVisible waits for the first match to be shown, while kFirstVisible skips hidden
// ones: with a hidden input before a visible one, the former waits on the hidden input and the
// latter returns the second.
Result<std::string> cdpSession::waitElement(const Context& octx, const std::string& selector, WaitMode mode) {
  // An element with display:none has neither a size nor a client rectangle. The rectangles are
  // asked as well because an element can have one while both offsets are zero.
  static constexpr std::string_view kShown =
      "(el)=>!!(el.offsetWidth||el.offsetHeight||el.getClientRects().length)";
  std::string find;
  if (mode == WaitMode::kFirstVisible) {
    find = "Array.from(document.querySelectorAll(" + JSString(selector) + ")).find(" + std::string(kShown) +
           ")||null";
  } else {
    find = "document.querySelector(" + JSString(selector) + ")";
  }
  for (;;) {
    // A selector that the page cannot parse throws there and comes back as an error at once,
    // instead of being polled until the time-out.
    TOVARIN_ASSIGN_OR_RETURN(Json obj, evaluate(octx, find, false));
    const std::string id = FieldString(obj, "objectId");
    if (!id.empty()) {
      if (mode != WaitMode::kVisible) return id;
      TOVARIN_ASSIGN_OR_RETURN(Json shown, callOn(octx, id, "function(){return (" + std::string(kShown) + ")(this);}"));
      if (shown.is_boolean() && shown.get<bool>()) return id;
      releaseObject(octx, id);  // every look makes a new handle: let the page drop the old one
    }
    if (octx.WaitFor(kElementPoll)) return Fail(octx.Err());
  }
}

// A failure is ignored: the handle only costs memory in the page, and the caller has no use for
// the error.
void cdpSession::releaseObject(const Context& octx, const std::string& object_id) {
  if (std::shared_ptr<CdpTab> tab = Tab()) (void)tab->Send(octx, "Runtime.releaseObject", Json{{"objectId", object_id}});
}

// Waits on the one element already held and does not look it up again. If the page replaces it,
// the detached element has no size, and the wait lasts until octx ends.
Status cdpSession::waitObjectVisible(const Context& octx, const std::string& object_id) {
  for (;;) {
    TOVARIN_ASSIGN_OR_RETURN(
        Json shown,
        callOn(octx, object_id,
               "function(){return !!(this.offsetWidth||this.offsetHeight||this.getClientRects().length);}"));
    if (shown.is_boolean() && shown.get<bool>()) return Ok();
    if (octx.WaitFor(kElementPoll)) return Fail(octx.Err());
  }
}

Status cdpSession::clickElement(const Context& octx, const std::string& selector) {
  TOVARIN_ASSIGN_OR_RETURN(const std::string id, waitElement(octx, selector, WaitMode::kVisible));
  return clickObject(octx, id);
}

Status cdpSession::clickObject(const Context& octx, const std::string& id) {
  std::shared_ptr<CdpTab> tab = Tab();
  if (!tab) return Fail(errNotStarted());
  // Scrolled into view first because the quads and the mouse events both use viewport coordinates;
  // a point outside the view would hit nothing.
  TOVARIN_TRY(tab->Send(octx, "DOM.scrollIntoViewIfNeeded", Json{{"objectId", id}}));
  TOVARIN_ASSIGN_OR_RETURN(Json quads, tab->Send(octx, "DOM.getContentQuads", Json{{"objectId", id}}));
  const Json* list = FindField(quads, "quads");
  // A quad is four corners as eight numbers. An element that draws nothing has none and fails
  // here, before q is indexed.
  if (!list || !list->is_array() || list->empty() || !(*list)[0].is_array() || (*list)[0].size() < 8) {
    return Fail(Error::New("element has no content quad"));
  }
  const Json& q = (*list)[0];
  double x = 0, y = 0;
  // The click goes to the mean of the four corners. Corners (10,20), (110,20), (110,60) and
  // (10,60) sum to 240 and 160, which gives the point (60,40). Of several quads, as with a link
  // wrapped over two lines, only the first is used.
  for (int i = 0; i < 4; ++i) {
    x += q[2 * i].get<double>();
    y += q[2 * i + 1].get<double>();
  }
  x /= 4;
  y /= 4;
  // Press and release at the same point make one click. The browser gives it to whatever lies on
  // top there, so an overlay would receive it.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    TOVARIN_TRY(tab->Send(
        octx, "Input.dispatchMouseEvent",
        Json{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}}));
  }
  return Ok();
}

Status cdpSession::typeInto(const Context& octx, const std::string& id, const std::string& text) {
  std::shared_ptr<CdpTab> tab = Tab();
  if (!tab) return Fail(errNotStarted());
  TOVARIN_ASSIGN_OR_RETURN(
      Json is_file,
      callOn(octx, id, "function(){return this.tagName===\"INPUT\"&&this.getAttribute(\"type\")===\"file\";}"));
  // Key presses cannot fill a file input, so the text is taken as the path of one file and set
  // directly.
  if (is_file.is_boolean() && is_file.get<bool>()) {
    TOVARIN_TRY(tab->Send(octx, "DOM.setFileInputFiles", Json{{"files", Json::array({text})}, {"objectId", id}}));
    return Ok();
  }
  // Key events go to the focused element, so the focus must be set before the first one. Text
  // already in the field is not cleared, and an empty text only moves the focus.
  TOVARIN_TRY(tab->Send(octx, "DOM.focus", Json{{"objectId", id}}));
  for (size_t i = 0; i < text.size();) {
    // DecodeRune moves i past the character, so a character of several bytes is one key press and
    // not one for each byte.
    const char32_t r = DecodeRune(text, i);
    for (const Json& ev : KeyEvents(r)) TOVARIN_TRY(tab->Send(octx, "Input.dispatchKeyEvent", ev));
  }
  return Ok();
}

Status cdpSession::navigateTab(const Context& octx, const std::string& url) {
  std::shared_ptr<CdpTab> tab = Tab();
  if (!tab) return Fail(errNotStarted());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> loaded;  // loader ids whose "load" arrived
  };
  // Shared with both callbacks, so that one still running while this method returns does not touch
  // a dead stack frame.
  auto seen = std::make_shared<Seen>();
  // Added before the navigation is sent because the load event can arrive before the answer that
  // names its loader. All loader ids are collected and compared once the right one is known.
  const uint64_t lid = tab->AddListener([seen](const std::string& method, const Json& params) {
    if (method != "Page.lifecycleEvent" || FieldString(params, "name") != "load") return;
    std::lock_guard lock(seen->mu);
    seen->loaded.push_back(FieldString(params, "loaderId"));
    seen->cv.notify_all();
  });
  // Removes the listener on every way out, including the early returns inside the macros.
  struct Remove {
    std::shared_ptr<CdpTab> tab;
    uint64_t id;
    ~Remove() { tab->RemoveListener(id); }
  } remove{tab, lid};
  TOVARIN_ASSIGN_OR_RETURN(Json res, tab->Send(octx, "Page.navigate", Json{{"url", url}}));
  // A page that cannot be reached still answers the command; the failure is only in errorText.
  if (std::string err = FieldString(res, "errorText"); !err.empty()) return Fail(Error::New("page load error " + err));
  const std::string loader = FieldString(res, "loaderId");
  if (loader.empty()) return Ok();  // a move within the same document loads nothing
  DoneRegistration wake = octx.OnDone([seen] {
    std::lock_guard lock(seen->mu);
    seen->cv.notify_all();
  });
  std::unique_lock lk(seen->mu);
  seen->cv.wait(lk, [&] {
    return octx.Done() || std::find(seen->loaded.begin(), seen->loaded.end(), loader) != seen->loaded.end();
  });
  // The load is tested before the context: if both happened by the time the wait ends, the
  // navigation counts as done.
  if (std::find(seen->loaded.begin(), seen->loaded.end(), loader) != seen->loaded.end()) return Ok();
  return Fail(octx.Err());
}

// ---- operations -------------------------------------------------------------------

Status cdpSession::Navigate(const Context& ctx, const std::string& url, std::chrono::nanoseconds timeout) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  // The timeout argument applies to the tab only. The plain fetch is limited by
  // kFallbackFetchTimeout instead.
  if (mode == Mode::kFallback) return fallbackNavigate(ctx, url);
  auto [octx, cancel] = operationCtx(ctx, timeout);
  Status st = navigateTab(octx, url);
  cancel();
  return st;
}

// Takes the whole page and not just the window. Quality 100 gives PNG; any other value gives JPEG,
// where anything below 1 stands for the default: 80 stays 80, and 0 becomes kDefaultImageQuality.
// In fallback mode the quality is not used.
Result<std::string> cdpSession::Screenshot(const Context& ctx, int quality) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return fallbackScreenshot(ctx);
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  // The steps sit in a lambda because the macros return early; this way cancel() runs after a
  // failure too. TypeText and Extract do the same.
  auto shot = [&]() -> Result<std::string> {
    std::shared_ptr<CdpTab> tab = Tab();
    if (!tab) return Fail(errNotStarted());
    TOVARIN_ASSIGN_OR_RETURN(Json metrics, tab->Send(octx, "Page.getLayoutMetrics", Json::object()));
    // The size in CSS pixels is preferred because the clip below is given in them. The older field
    // and then the window size stand in if it is absent.
    const Json* size = FindField(metrics, "cssContentSize");
    if (!size) size = FindField(metrics, "contentSize");
    double w = size ? FieldDouble(*size, "width") : kWindowWidth;
    double h = size ? FieldDouble(*size, "height") : kWindowHeight;
    Json params{{"captureBeyondViewport", true}, {"fromSurface", true}};
    if (quality == 100) {
      params["format"] = "png";
    } else {
      params["format"] = "jpeg";
      params["quality"] = quality < 1 ? kDefaultImageQuality : quality;
    }
    // Rounded up so that a fractional edge is not cut off: a height of 900.4 is captured as 901.
    params["clip"] = Json{{"x", 0}, {"y", 0}, {"width", std::ceil(w)}, {"height", std::ceil(h)}, {"scale", 1}};
    TOVARIN_ASSIGN_OR_RETURN(Json res, tab->Send(octx, "Page.captureScreenshot", params));
    return Base64Decode(FieldString(res, "data"));
  };
  auto out = shot();
  cancel();
  return out;
}

Status cdpSession::Click(const Context& ctx, const std::string& selector) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("Click"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  Status st = clickElement(octx, selector);
  cancel();
  return st;
}

Status cdpSession::TypeText(const Context& ctx, const std::string& selector, const std::string& text) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("TypeText"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto type = [&]() -> Status {
    TOVARIN_ASSIGN_OR_RETURN(const std::string id, waitElement(octx, selector, WaitMode::kVisible));
    return typeInto(octx, id, text);
  };
  Status st = type();
  cancel();
  return st;
}

// The selector names the element to click, such as the submit button, and not the form. The click
// alone triggers the submit.
Status cdpSession::SubmitForm(const Context& ctx, const std::string& selector) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("SubmitForm"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  Status st = clickElement(octx, selector);
  if (st) {
    auto body = waitElement(octx, "body", WaitMode::kPresent);
    if (!body) st = Fail(body.error());
  }
  cancel();
  return st;
}

// Moves the window by x and y relative to where it is. Elements with their own scroll bars are not
// moved.
Status cdpSession::Scroll(const Context& ctx, int64_t x, int64_t y) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("Scroll"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto r = evaluate(octx, fmt::format("window.scrollBy({}, {})", x, y), true);
  cancel();
  if (!r) return Fail(r.error());
  return Ok();
}

// dest may be null when only the effect counts. It is written on success only, and an expression
// without a value, such as undefined, stores JSON null.
Status cdpSession::EvaluateJS(const Context& ctx, const std::string& expression, Json* dest) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("EvaluateJS"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto r = evaluate(octx, expression, true);
  cancel();
  if (!r) return Fail(r.error());
  if (dest) {
    const Json* v = FindField(*r, "value");
    *dest = v ? *v : Json();
  }
  return Ok();
}

Result<std::string> cdpSession::Extract(const Context& ctx, const std::string& selector) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) {
    std::string html;
    {
      // The page is copied so that it can be parsed without holding mu_.
      std::lock_guard lock(mu_);
      html = fallbackHTML_;
    }
    if (html.empty()) return Fail(Error::New("fallback mode: 尚未 Navigate"));
    return extractBySelector(html, selector);
  }
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto text = [&]() -> Result<std::string> {
    // Being present is enough here: a hidden element gives an empty text at once instead of being
    // waited for until it is shown.
    TOVARIN_ASSIGN_OR_RETURN(const std::string id, waitElement(octx, selector, WaitMode::kPresent));
    TOVARIN_ASSIGN_OR_RETURN(
        Json v, callOn(octx, id,
                       "function(){return (this.offsetWidth||this.offsetHeight||this.getClientRects().length)"
                       "?this.innerText:\"\";}"));
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  auto out = text();
  cancel();
  return out;
}

Result<std::string> cdpSession::PageTitle(const Context& ctx) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) {
    std::lock_guard lock(mu_);
    // Before the first fetch the title is empty and not an error, unlike Extract, which fails in
    // that state.
    return fallbackHTML_.empty() ? std::string() : extractTitle(fallbackHTML_);
  }
  auto [octx, cancel] = operationCtx(ctx, kShortOperationTimeout);
  auto r = evaluate(octx, "document.title", true);
  cancel();
  if (!r) return Fail(r.error());
  return FieldString(*r, "value");
}

// In the browser this is the address of the current document, after redirects. In fallback mode it
// is the address given to Navigate, even if the fetch was redirected.
Result<std::string> cdpSession::PageURL(const Context& ctx) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) {
    std::lock_guard lock(mu_);
    return fallbackURL_;
  }
  auto [octx, cancel] = operationCtx(ctx, kShortOperationTimeout);
  auto r = evaluate(octx, "document.location.toString()", true);
  cancel();
  if (!r) return Fail(r.error());
  return FieldString(*r, "value");
}

namespace {

// What DoubleClick and RightClick fire on the element el, then "ok".
std::string MouseEventScript(bool dbl) {
  // The script expects el to be in scope and must run inside a function, since it returns. The
  // events bubble, so handlers on parent elements see them. The context menu event carries the
  // centre of the element: left 10 and width 100 give clientX 60.
  return dbl ? "el.focus();el.dispatchEvent(new MouseEvent(\"dblclick\",{bubbles:true,cancelable:true,view:window}));"
               "return \"ok\";"
             : "el.focus();const r=el.getBoundingClientRect();"
               "el.dispatchEvent(new MouseEvent(\"contextmenu\",{bubbles:true,cancelable:true,view:window,button:2,"
               "clientX:r.left+r.width/2,clientY:r.top+r.height/2}));return \"ok\";";
}

// Only the text "ok" counts as success. Any other text becomes part of the error, as in "double
// click failed: element not found", and a missing value gives an empty reason.
Status MouseOutcome(const Result<Json>& value, bool dbl) {
  const std::string_view what = dbl ? "double click" : "right click";
  if (!value) return Fail(Wrap(value.error(), "{} evaluate failed", what));
  const std::string text = value->is_string() ? value->get<std::string>() : (value->is_null() ? "" : Dump(*value));
  if (text != "ok") return Fail(Errorf("{} failed: {}", what, text));
  return Ok();
}

}  // namespace

// Looks for the element once and does not wait, unlike Click: if it is not there yet, the call
// fails at once. The event is fired by script on the element itself, so one that is hidden or
// covered receives it too.
Status cdpSession::scriptedMouse(const Context& ctx, const std::string& selector, bool dbl) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported(dbl ? "DoubleClick" : "RightClick"));
  const std::string script = "(()=>{const el=document.querySelector(" + JSString(selector) +
                             ");if(!el)return \"element not found\";" + MouseEventScript(dbl) + "})()";
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto r = evaluate(octx, script, true);
  cancel();
  // An answer without a value becomes JSON null, which MouseOutcome reports as a failure.
  Result<Json> value = r ? Result<Json>(r->contains("value") ? (*r)["value"] : Json()) : Result<Json>(Fail(r.error()));
  return MouseOutcome(value, dbl);
}

// Works on an element already found and within an operation that is already running. It does not
// enter the session again, because the operation lock would then wait for itself.
Status cdpSession::scriptedMouseOn(const Context& octx, const std::string& object_id, bool dbl) {
  return MouseOutcome(callOn(octx, object_id, "function(){const el=this;" + MouseEventScript(dbl) + "}"), dbl);
}

Status cdpSession::DoubleClick(const Context& ctx, const std::string& selector) {
  return scriptedMouse(ctx, selector, true);
}

Status cdpSession::RightClick(const Context& ctx, const std::string& selector) {
  return scriptedMouse(ctx, selector, false);
}

// ---- fallback mode ----------------------------------------------------------------

Status cdpSession::fallbackNavigate(const Context& ctx, const std::string& url) {
  // A configured Browserless service is asked first. If it fails, the plain fetch below still gets
  // its chance, so the failure is only logged.
  if (BrowserlessClient::Available(browserless_.get())) {
    auto html = tryBrowserlessFetch(ctx, browserless_.get(), url);
    if (html) {
      // Read now because the text is moved away before the log line is written.
      const size_t len = html->size();
      {
        std::lock_guard lock(mu_);
        fallbackHTML_ = std::move(*html);
        fallbackURL_ = url;
      }
      logger_.Debug("Browserless fetch 成功", {F("url", url), F("html_len", len)});
      return Ok();
    }
    logger_.Warn("Browserless fetch 失败，降级到 web_fetch", {F("url", url), logging::Err(html.error())});
  }
  // Needs an absolute address with a scheme; something like "example/page" is refused here, before
  // any request.
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return Fail(Errorf("parse {}: {}", GoQuote(url), parsed.error().message()));

  // One overall time-out for the request and every redirect it follows.
  auto [fctx, fcancel] = WithTimeout(ctx, kFallbackFetchTimeout);
  // Ends the timer on every return of the loop below.
  struct EndFetch {
    CancelFunc f;
    ~EndFetch() { f(); }
  } end_fetch{fcancel};
  boost::urls::url current(*parsed);
  for (int hop = 0;; ++hop) {
    net::ClientRequest req;
    req.url = std::string(current.buffer());
    req.header.Set("User-Agent", kFallbackUserAgent);
    // Only the first request uses the client without the address check. Every redirect goes
    // through the one that checks the address it connects to.
    auto resp = (hop == 0 ? httpClient_ : redirectClient_)->Do(fctx, req);
    if (!resp) return Fail(Wrap(resp.error(), "web_fetch 抓取失败"));
    const int s = resp->status;
    const std::string location = resp->header.Get("Location");
    // A redirect status without a Location has nowhere to go and is taken as the final page.
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !location.empty()) {
      // Ten redirects are followed: at hop 9 the sum is 10 and passes, at hop 10 it is 11 and
      // fails, so at most eleven requests are made.
      if (hop + 1 > kMaxRedirects) return Fail(Error::New("web_fetch 抓取失败: stopped after 10 redirects"));
      boost::urls::url next;
      auto ref = boost::urls::parse_uri_reference(boost::core::string_view(location.data(), location.size()));
      if (!ref || !boost::urls::resolve(current, *ref, next)) {
        return Fail(Errorf("web_fetch 抓取失败: failed to parse Location header {}", GoQuote(location)));
      }
      next.normalize_scheme();
      const std::string next_url(next.buffer());
      // The check runs on the fully resolved address, since the raw Location may name no host at
      // all.
      if (auto st = validateURL(next_url); !st) {
        return Fail(Wrap(Wrap(st.error(), "URL 安全校验失败"), "web_fetch 抓取失败: redirect to {}", next_url));
      }
      current = std::move(next);
      continue;
    }
    // Any other status ends the loop and its body is kept, so the page of a 404 is stored like any
    // other. The stored URL is the one asked for, not the last hop.
    std::lock_guard lock(mu_);
    fallbackHTML_ = std::move(resp->body);
    fallbackURL_ = url;
    return Ok();
  }
}

// Does not fail: without a service, without a page or after an error the caller gets the
// placeholder with an Ok status. The service is given the stored URL and not the stored HTML, so
// the picture may differ from the text that Extract reads.
Result<std::string> cdpSession::fallbackScreenshot(const Context& ctx) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = fallbackURL_;
  }
  if (BrowserlessClient::Available(browserless_.get()) && !url.empty()) {
    auto img = tryBrowserlessScreenshot(ctx, browserless_.get(), url, true);
    if (img) {
      logger_.Debug("Browserless screenshot 成功", {F("url", url), F("size", img->size())});
      return img;
    }
    logger_.Warn("Browserless screenshot 失败，降级到占位 PNG", {F("url", url), logging::Err(img.error())});
  }
  logger_.Warn("降级模式: Screenshot 返回占位 PNG");
  return placeholderPNG();
}

}  // namespace tovarin::browser
