// The desktop handler: its hold on the process's one desktop session
// (started on first use, restarted when its driver is found dead, stopped
// with the backend) and the routes of /api/v4/desktop over it, behind the
// element-token check, the key and text guard and the approval gate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/context.hpp"
#include "common/time.hpp"
#include "desktop/approvals.hpp"
#include "desktop/session.hpp"
#include "desktop/stale.hpp"
#include "foundation/logging/logging.hpp"
#include "net/router.hpp"

namespace tovarin::desktop {

inline constexpr int kSessionAttempts = 3;
// Elements a capture answers when the caller names no limit, and at most.
inline constexpr int64_t captureMaxElementsDefault = 100;
inline constexpr int64_t captureMaxElementsHardLimit = 1000;

using SessionFactory = std::function<std::shared_ptr<DesktopSession>(logging::Logger)>;

class Handler {
 public:
  // clock: the pauses between start attempts (the system's when null);
  // approvals and stale: new empty ones when null.
  explicit Handler(logging::Logger logger, SessionFactory factory = NewDesktopSession,
                   std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<ApprovalManager> approvals = nullptr,
                   std::shared_ptr<StaleDetector> stale = nullptr);

  // The routes (see RegisterRoutes of Router).
  void Capture(net::Request& c);
  void Click(net::Request& c);
  void TypeText(net::Request& c);
  void Scroll(net::Request& c);
  void Drag(net::Request& c);
  void KeyPress(net::Request& c);
  void Move(net::Request& c);
  void Wait(net::Request& c);
  void Screenshot(net::Request& c);
  void Skill(net::Request& c);
  void Status(net::Request& c);
  void Approve(net::Request& c);
  void Reject(net::Request& c);
  void AutoApprove(net::Request& c);
  void ListApps(net::Request& c);
  void FocusApp(net::Request& c);
  void SetValue(net::Request& c);
  void Stop(net::Request& c);
  void EventsWS(net::Request& c);

  const std::shared_ptr<ApprovalManager>& approvals() const { return approvals_; }
  const std::shared_ptr<StaleDetector>& stale() const { return stale_; }

  // The installed session when it is alive; else a new one, started, in up
  // to three attempts (pauses of 1 and 2 s); a missing driver is reported at
  // once as errDriverNotInstalled().
  Result<std::shared_ptr<DesktopSession>> getSession();

  // Takes the session out of its slot and stops it (emergency stop, and the
  // backend's orderly stop). Returns whether one was installed.
  bool StopSession();
  bool Started();

 private:
  logging::Logger logger_;
  std::mutex lock_;  // guards session_ and started_
  std::shared_ptr<DesktopSession> session_;
  SessionFactory sessionFactory_;
  bool started_ = false;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ApprovalManager> approvals_;
  std::shared_ptr<StaleDetector> stale_;

  // The gates; each writes the refusal and returns false.
  bool checkElementToken(net::Request& c, const std::string& body_token, const std::string& action);
  bool requireValidToken(net::Request& c, const std::string& action);
  bool requireApproval(net::Request& c, const std::string& action, const std::string& detail);
  // Step 7: the session, or the refusal written.
  std::shared_ptr<DesktopSession> sessionOrAnswer(net::Request& c);
  void writeSessionError(net::Request& c, const Error& err);
  void writeToolError(net::Request& c, const std::string& op, const Error& err);
  // Applies the element limit and issues the key's token over what is kept.
  void applyMaxElementsAndToken(CaptureResult& cr, const net::Request& c, int64_t max_elements);
  // An acting route's end: the operation's result answered as capture data.
  void answerCapture(net::Request& c, const std::string& op, Result<CaptureResult> r, int64_t max_elements = 0);
};

// The "data" of a capturing answer.
Json buildCaptureData(const CaptureResult& cr);

// The skill document the assistant reads from GET /skill.
extern const std::string_view EmbeddedSkill;

struct RouterOptions {
  SessionFactory sessionFactory;  // NewDesktopSession when empty
  // Time of the approvals and element tokens (the system's when null).
  std::shared_ptr<Clock> clock;
};

class Router {
 public:
  Router(std::shared_ptr<Handler> handler, logging::Logger logger)
      : handler_(std::move(handler)), logger_(std::move(logger)) {}
  // Mounts "/api/v4/desktop": auth (when given) on every route but GET
  // "/events", which takes a one-time ticket (ticket_auth: the process-wide
  // ticket check when empty).
  void RegisterRoutes(net::Engine& engine, net::Handler auth, net::Handler ticket_auth = {});
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  logging::Logger logger_;
};

std::shared_ptr<Router> NewRouter(logging::Logger logger = {}, RouterOptions opts = {});

}  // namespace tovarin::desktop
