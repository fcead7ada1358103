// Browser sessions: one headless browser with one tab, driven over the
// DevTools protocol, or, when no browser starts within seconds (or a setting
// forces it), a fallback that fetches pages as plain HTML, reads that HTML
// and refuses whatever needs a live page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/browserless.hpp"
#include "browser/cdp.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "foundation/logging/logging.hpp"
#include "net/client.hpp"

namespace tovarin::browser {

inline constexpr std::chrono::seconds kBrowserStartWait{5};
// How long Start waits for the browser before it falls back: kBrowserStartWait
// unless tests of a real browser, which start many at once on a busy
// machine, set a longer wait.
std::chrono::milliseconds BrowserStartWait();
void SetBrowserStartWaitForTests(std::chrono::milliseconds wait);
inline constexpr std::chrono::seconds kDefaultOperationTimeout{30};
inline constexpr std::chrono::seconds kShortOperationTimeout{10};
inline constexpr std::chrono::seconds kFallbackFetchTimeout{15};
inline constexpr int kWindowWidth = 1920;
inline constexpr int kWindowHeight = 1080;
inline constexpr int kDefaultImageQuality = 90;
// The fallback fetch keeps at most this much of a body; the rest is dropped.
inline constexpr int64_t kFallbackMaxBody = int64_t{10} << 20;
inline constexpr std::string_view kFallbackUserAgent = "Tovarin-Browser-Fallback/1.0";

// "browser session not started".
const Error& errNotStarted();
// "<op> not supported in fallback mode".
Error errFallbackNotSupported(std::string_view op);

// The readable text of a page.
struct ReadableResult {
  static constexpr std::string_view kRecordName = "ReadableResult";
  std::string Title;
  std::string Text;
  int64_t OriginalLength = 0;
  bool Truncated = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.Title);
    v("Text", "text", r.Text);
    v("OriginalLength", "original_length", r.OriginalLength);
    v("Truncated", "truncated", r.Truncated);
  }
};

struct Rect {
  static constexpr std::string_view kRecordName = "Rect";
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("X", "x", r.X);
    v("Y", "y", r.Y);
    v("Width", "width", r.Width);
    v("Height", "height", r.Height);
  }
};

// One numbered element of a page snapshot.
struct InteractiveElement {
  static constexpr std::string_view kRecordName = "InteractiveElement";
  int64_t Ref = 0;
  std::string Tag;
  std::string Role;
  std::string Text;
  std::string Name;
  std::string Selector;
  std::string Type;
  Rect Bounds;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Ref", "ref", r.Ref);
    v("Tag", "tag", r.Tag);
    v("Role", "role,omitempty", r.Role);
    v("Text", "text", r.Text);
    v("Name", "name,omitempty", r.Name);
    v("Selector", "selector,omitempty", r.Selector);
    v("Type", "type,omitempty", r.Type);
    v("Bounds", "bounds", r.Bounds);
  }
};

struct SelfTestPage {
  static constexpr std::string_view kRecordName = "SelfTestPage";
  int64_t Num = 0;
  std::string Name;
  std::string Path;
  std::string Selector;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Num", "num", r.Num);
    v("Name", "name", r.Name);
    v("Path", "path", r.Path);
    v("Selector", "selector", r.Selector);
  }
};

struct SelfTestResult {
  static constexpr std::string_view kRecordName = "SelfTestResult";
  int64_t Num = 0;
  std::string Name;
  std::string URL;
  std::string Status;
  std::string Screenshot;  // bytes; never in JSON
  std::string Error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Num", "num", r.Num);
    v("Name", "name", r.Name);
    v("URL", "url", r.URL);
    v("Status", "status", r.Status);
    v("Screenshot", "-", r.Screenshot);
    v("Error", "error,omitempty", r.Error);
  }
};

using SelfTestProgress = std::function<void(int index, int total, const SelfTestResult& result)>;

class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  virtual Status ActByRef(const Context& ctx, const std::string& action, int64_t ref, const std::string& text) = 0;
  virtual Status Click(const Context& ctx, const std::string& selector) = 0;
  virtual Status DoubleClick(const Context& ctx, const std::string& selector) = 0;
  // The script's value decoded as JSON into *dest (null when it gave none).
  virtual Status EvaluateJS(const Context& ctx, const std::string& expression, Json* dest) = 0;
  virtual Result<std::string> Extract(const Context& ctx, const std::string& selector) = 0;
  virtual Result<ReadableResult> ExtractReadable(const Context& ctx) = 0;
  virtual Status Navigate(const Context& ctx, const std::string& url, std::chrono::nanoseconds timeout) = 0;
  virtual Result<std::string> PageTitle(const Context& ctx) = 0;
  virtual Result<std::string> PageURL(const Context& ctx) = 0;
  virtual Status RightClick(const Context& ctx, const std::string& selector) = 0;
  virtual Result<std::vector<SelfTestResult>> RunSelfTest(const Context& ctx, const std::string& base_url,
                                                          const std::vector<SelfTestPage>& pages,
                                                          SelfTestProgress progress) = 0;
  virtual Result<std::string> Screenshot(const Context& ctx, int quality) = 0;
  virtual Status Scroll(const Context& ctx, int64_t x, int64_t y) = 0;
  virtual Result<bool> SelfTestLogin(const Context& ctx, const std::string& base_url, const std::string& username,
                                     const std::string& password) = 0;
  virtual Result<std::vector<InteractiveElement>> Snapshot(const Context& ctx, int max_elements) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
  virtual Status SubmitForm(const Context& ctx, const std::string& selector) = 0;
  virtual Status TypeText(const Context& ctx, const std::string& selector, const std::string& text) = 0;
  // Whether the session was started on a browser that has since ended.
  virtual bool BrowserEnded() { return false; }
};

// EvaluateJS into a record or any value the record codec decodes.
template <class T>
Status EvaluateInto(BrowserSession& s, const Context& ctx, const std::string& expression, T& out) {
  Json value;
  TOVARIN_TRY(s.EvaluateJS(ctx, expression, &value));
  if constexpr (std::is_same_v<T, Json>) {
    out = std::move(value);
    return Ok();
  } else {
    return FromJson(value, out);
  }
}

// A mutual-exclusion lock whose waiters give up when their context ends.
class CtxMutex {
 public:
  // Ok once held; the context's error when it ended first.
  Status Lock(const Context& ctx);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class cdpSession : public BrowserSession, public std::enable_shared_from_this<cdpSession> {
 public:
  explicit cdpSession(logging::Logger logger);
  ~cdpSession() override;

  Status ActByRef(const Context& ctx, const std::string& action, int64_t ref, const std::string& text) override;
  Status Click(const Context& ctx, const std::string& selector) override;
  Status DoubleClick(const Context& ctx, const std::string& selector) override;
  Status EvaluateJS(const Context& ctx, const std::string& expression, Json* dest) override;
  Result<std::string> Extract(const Context& ctx, const std::string& selector) override;
  Result<ReadableResult> ExtractReadable(const Context& ctx) override;
  Status Navigate(const Context& ctx, const std::string& url, std::chrono::nanoseconds timeout) override;
  Result<std::string> PageTitle(const Context& ctx) override;
  Result<std::string> PageURL(const Context& ctx) override;
  Status RightClick(const Context& ctx, const std::string& selector) override;
  Result<std::vector<SelfTestResult>> RunSelfTest(const Context& ctx, const std::string& base_url,
                                                  const std::vector<SelfTestPage>& pages,
                                                  SelfTestProgress progress) override;
  Result<std::string> Screenshot(const Context& ctx, int quality) override;
  Status Scroll(const Context& ctx, int64_t x, int64_t y) override;
  Result<bool> SelfTestLogin(const Context& ctx, const std::string& base_url, const std::string& username,
                             const std::string& password) override;
  Result<std::vector<InteractiveElement>> Snapshot(const Context& ctx, int max_elements) override;
  Status Start(const Context& ctx) override;
  Status Stop() override;
  Status SubmitForm(const Context& ctx, const std::string& selector) override;
  Status TypeText(const Context& ctx, const std::string& selector, const std::string& text) override;

  bool IsFallback();
  bool BrowserEnded() override;
  // The readable result built from stored HTML (the selector's tag when
  // given, else the whole text).
  ReadableResult ExtractReadableForFallback(const std::string& html, const std::string& selector);
  // The selector of the element numbered ref on the page as it is now.
  Result<std::string> selectorByRef(const Context& ctx, int64_t ref);
  // How long the self-test lets each page settle before its check (1 s).
  void SetSelfTestSettle(std::chrono::nanoseconds d);
  // The tab (null in fallback mode or before a browser started): the
  // screencast captures it, sends its commands and listens to its events.
  std::shared_ptr<CdpTab> Tab();
  // The browser's process id, -1 without one (diagnostics and tests).
  int64_t BrowserPid();
  // The browser's profile folder, "" without one.
  std::string ProfileDir();

  // The context of one page operation: ends at the earliest of timeout
  // (30 s when 0 or less), the end of req and the end of the tab.
  std::pair<Context, CancelFunc> operationCtx(const Context& req, std::chrono::nanoseconds timeout);
  // Fallback mode's fetch of a page (the remote service first, then a plain GET).
  Status fallbackNavigate(const Context& ctx, const std::string& url);

 private:
  enum class Mode { kBrowser, kFallback };
  // What an element wait waits for: the first match to exist, the first
  // match to be visible, or any match to be visible (the first such).
  enum class WaitMode { kPresent, kVisible, kFirstVisible };
  // Holds the operation lock from the preamble to the end of the operation.
  struct OpGuard {
    CtxMutex* mu = nullptr;
    ~OpGuard() {
      if (mu) mu->Unlock();
    }
  };
  // The common preamble: not started, then the operation lock (held on
  // success until the guard is released), then the mode.
  Result<Mode> enter(const Context& ctx);
  Result<std::string> fallbackScreenshot(const Context& ctx);

  // Steps on the tab, under an operation context.
  Result<Json> evaluate(const Context& octx, const std::string& expression, bool by_value);
  Result<Json> callOn(const Context& octx, const std::string& object_id, const std::string& fn);
  Result<std::string> waitElement(const Context& octx, const std::string& selector, WaitMode mode);
  Status waitObjectVisible(const Context& octx, const std::string& object_id);
  void releaseObject(const Context& octx, const std::string& object_id);
  Status clickElement(const Context& octx, const std::string& selector);
  Status clickObject(const Context& octx, const std::string& object_id);
  Status typeInto(const Context& octx, const std::string& object_id, const std::string& text);
  Status scriptedMouseOn(const Context& octx, const std::string& object_id, bool dbl);
  Status navigateTab(const Context& octx, const std::string& url);
  Status scriptedMouse(const Context& ctx, const std::string& selector, bool dbl);

  // The element numbered ref as it is listed now: its selector and a handle
  // on the element itself, so that an act by number reaches that element
  // even where its selector matches an earlier one.
  struct RefTarget {
    std::string selector;
    std::string object_id;
  };
  Result<RefTarget> lookupRef(const Context& ctx, int64_t ref);
  Status actOnRef(const Context& ctx, const std::string& action, const RefTarget& target, const std::string& text);

  logging::Logger logger_;
  std::chrono::nanoseconds selfTestSettle_ = std::chrono::seconds(1);
  std::mutex mu_;
  std::shared_ptr<CdpBrowser> browser_;  // the browser context
  std::shared_ptr<CdpTab> tab_;          // the tab context
  DoneRegistration start_parent_;
  CtxMutex opMu_;
  bool fallbackMode_ = false;
  std::string fallbackHTML_;
  std::string fallbackURL_;
  std::shared_ptr<net::Client> httpClient_;
  std::shared_ptr<net::Client> redirectClient_;  // connections checked by the URL guard
  std::shared_ptr<BrowserlessClient> browserless_;
  bool started_ = false;
};

// A new session, not started; the remote service client is read from the
// environment now.
std::shared_ptr<BrowserSession> NewBrowserSession(logging::Logger logger = {});

// The browser to launch: TOVARIN_BROWSER_PATH as it stands, else the first
// installed Chromium-family browser, else one found on PATH, else the bare
// name "google-chrome".
std::string detectBrowser();
// The command-line switches of a launch (without the profile and port).
std::vector<std::string> launchFlags();
// A 1 x 1 fully transparent PNG (67 bytes), the same on every call.
const std::string& placeholderPNG();

inline constexpr int64_t kDefaultMaxChars = 8000;
inline constexpr int64_t kMaxCharsHardLimit = 100000;
// The readable text's limit in characters: TOVARIN_BROWSER_MAX_CHARS, 8000
// when unset or empty, 100000 for anything unusable or above it.
int64_t getMaxChars();
// The text cut to limit characters with the marker of the original length.
ReadableResult limitReadable(std::string title, std::string text, int64_t limit);

inline constexpr int kSnapshotMaxElementsDefault = 100;
inline constexpr int kSnapshotMaxElementsHardLimit = 1000;
// The page script listing the numbered elements, at most max of them. With
// handles its value is [JSON text, elements] (kept by reference), else the
// JSON text.
std::string snapshotScript(int max, bool with_handles);

// The 30 pages of the web application's self-test.
const std::vector<SelfTestPage>& DefaultSelfTestPages();

}  // namespace tovarin::browser
