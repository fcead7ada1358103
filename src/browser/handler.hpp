// The browser automation API: a pool of browser sessions keyed by the
// caller's session key, the JSON endpoints over them (screenshot, read, act,
// snapshot, self-test) and the screencast WebSocket, and the routes that
// mount them under /api/v4/browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "browser/caster.hpp"
#include "browser/session.hpp"
#include "browser/stale.hpp"
#include "browser/timers.hpp"
#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "net/router.hpp"

namespace tovarin::browser {

inline constexpr size_t defaultSessionMaxSize = 50;
inline constexpr std::chrono::seconds defaultSessionTTL{300};
inline constexpr std::chrono::seconds kNavigateTimeout{30};
inline constexpr std::string_view kSessionIDKey = "session_id";

using SessionFactory = std::function<std::shared_ptr<BrowserSession>(logging::Logger)>;

struct ScreenshotRequest {
  static constexpr std::string_view kRecordName = "ScreenshotRequest";
  std::string URL;
  std::string Selector;
  bool FullPage = false;
  bool SOM = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.URL, "required");
    v("Selector", "selector", r.Selector);
    v("FullPage", "full_page", r.FullPage);
    v("SOM", "som", r.SOM);
  }
};

struct ReadRequest {
  static constexpr std::string_view kRecordName = "ReadRequest";
  std::string URL;
  std::string Selector;
  std::optional<bool> Readability;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.URL, "required");
    v("Selector", "selector", r.Selector);
    v("Readability", "readability", r.Readability);
  }
};

struct ActRequest {
  static constexpr std::string_view kRecordName = "ActRequest";
  std::string Action;
  std::string URL;
  std::string Selector;
  int64_t Ref = 0;
  std::string Text;
  int64_t X = 0;
  int64_t Y = 0;
  std::string ElementToken;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Action", "action", r.Action, "required");
    v("URL", "url", r.URL);
    v("Selector", "selector", r.Selector);
    v("Ref", "ref", r.Ref);
    v("Text", "text", r.Text);
    v("X", "x", r.X);
    v("Y", "y", r.Y);
    v("ElementToken", "element_token", r.ElementToken);
  }
};

struct SnapshotRequest {
  static constexpr std::string_view kRecordName = "SnapshotRequest";
  std::string URL;
  int64_t MaxElements = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.URL);
    v("MaxElements", "max_elements", r.MaxElements);
  }
};

struct SelfTestRequest {
  static constexpr std::string_view kRecordName = "SelfTestRequest";
  std::string BaseURL;
  std::string Username;
  std::string Password;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("BaseURL", "base_url", r.BaseURL, "required");
    v("Username", "username", r.Username);
    v("Password", "password", r.Password);
  }
};

struct HandlerOptions {
  // Time of the idle timers, the pool's creation order and the element
  // tokens (the system's when null).
  std::shared_ptr<Clock> clock;
  // Makes the pool's sessions (NewBrowserSession when empty).
  SessionFactory sessionFactory;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  ~Handler();

  void Screenshot(net::Request& c);
  void Read(net::Request& c);
  void Act(net::Request& c);
  void Snapshot(net::Request& c);
  void SelfTest(net::Request& c);
  void CastWS(net::Request& c);

  const std::string& CDPURL() const { return cdpURL_; }
  const std::shared_ptr<Caster>& caster() const { return caster_; }
  const std::shared_ptr<StaleDetector>& stale() const { return stale_; }
  // Number of pooled sessions.
  size_t PoolSize() const;

  // The orderly stop: the screencast ends, the timers stop and every pooled
  // session is stopped (its browser ends), then the handler's tasks are
  // waited for until the deadline. Later requests start no new session.
  Status Shutdown(SteadyTime deadline);

  // The session of the request's key: looked up (and its idle timer
  // re-armed) or made and started.
  Result<std::shared_ptr<BrowserSession>> getSession(net::Request& c);
  std::string sessionKey(const net::Request& c) const;
  void removeSession(const std::string& key);

 private:
  friend std::shared_ptr<Handler> NewHandler(logging::Logger, HandlerOptions);
  Handler() = default;
  struct sessionEntry {
    std::shared_ptr<BrowserSession> session;
    SteadyTime createdAt;
    uint64_t timer = 0;
  };
  void evictOldestLocked();
  void stopInBackground(std::shared_ptr<BrowserSession> session, const std::string& key, const char* failure);
  uint64_t armIdleTimer(const std::string& key);
  // The request's session on url; on failure the answer is written.
  Result<std::shared_ptr<BrowserSession>> openPage(net::Request& c, const std::string& url);
  bool checkElementToken(net::Request& c, const std::string& body_token, const std::string& action);

  std::string cdpURL_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex sessionsMu_;
  std::map<std::string, sessionEntry> sessions_;
  SessionFactory sessionFactory_;
  std::shared_ptr<StaleDetector> stale_;
  std::shared_ptr<Caster> caster_;
  std::unique_ptr<TaskGroup> tasks_;
  std::shared_ptr<Timers> timers_;
  bool closed_ = false;  // under sessionsMu_
};

// cdpURL from BROWSER_CDP_URL; the pool empty.
std::shared_ptr<Handler> NewHandler(logging::Logger logger = {}, HandlerOptions opts = {});

// The media type of image bytes by their signature (PNG, JPEG, GIF, WebP,
// BMP, ICO); "application/octet-stream" for anything else.
std::string sniffImageContentType(std::string_view data);

class Router {
 public:
  Router(std::shared_ptr<Handler> handler, logging::Logger logger)
      : handler_(std::move(handler)), logger_(std::move(logger)) {}
  // Mounts the group "/api/v4/browser": the session-key step on every
  // route, auth (when given) on the five POST routes, the one-time ticket
  // on GET "/cast" (ticket_auth: the process-wide ticket check when empty).
  void RegisterRoutes(net::Engine& engine, net::Handler auth, net::Handler ticket_auth = {});
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  logging::Logger logger_;
};

std::shared_ptr<Router> NewRouter(logging::Logger logger = {}, HandlerOptions opts = {});

}  // namespace tovarin::browser
