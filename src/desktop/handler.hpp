// The desktop handler's hold on the process's one desktop session: started on
// first use, restarted when its driver is found dead, stopped with the
// backend. The routes over it live elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/context.hpp"
#include "common/time.hpp"
#include "desktop/session.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::desktop {

inline constexpr int kSessionAttempts = 3;

using SessionFactory = std::function<std::shared_ptr<DesktopSession>(logging::Logger)>;

class Handler {
 public:
  explicit Handler(logging::Logger logger, SessionFactory factory = NewDesktopSession,
                   std::shared_ptr<Clock> clock = nullptr);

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
};

}  // namespace tovarin::desktop
