/*
 * Keeps one desktop session and hands it out, starting or replacing it on demand. getSession
 * returns the session while it is alive; otherwise it stops the dead one and asks the factory for
 * a new one, with growing pauses between failed attempts. lock_ guards session_ and started_,
 * which are set and cleared together.
 */
#include "desktop/handler.hpp"

namespace tovarin::desktop {

using logging::F;

Handler::Handler(logging::Logger logger, SessionFactory factory, std::shared_ptr<Clock> clock,
                 std::shared_ptr<ApprovalManager> approvals, std::shared_ptr<StaleDetector> stale)
    : logger_(std::move(logger)),
      sessionFactory_(std::move(factory)),
      clock_(std::move(clock)),
      approvals_(std::move(approvals)),
      stale_(std::move(stale)) {
  if (!sessionFactory_) sessionFactory_ = NewDesktopSession;
  if (!clock_) clock_ = SystemClock();
  if (!approvals_) approvals_ = std::make_shared<ApprovalManager>();
  if (!stale_) stale_ = std::make_shared<StaleDetector>();
}

Result<std::shared_ptr<DesktopSession>> Handler::getSession() {
  std::unique_lock lk(lock_);
  if (session_ && session_->IsAlive()) return session_;
  if (session_) {
    logger_.Warn("cua-driver 进程已退出，尝试自动重连");
    auto dead = std::move(session_);
    session_.reset();
    started_ = false;
    dead->Stop();
  }
  Error last;
  for (int attempt = 1; attempt <= kSessionAttempts; ++attempt) {
    // Another caller may have started a session while the lock was released for the pause.
    if (session_ && session_->IsAlive()) return session_;
    auto s = sessionFactory_(logger_);
    auto st = s->Start();
    if (st) {
      session_ = s;
      started_ = true;
      logger_.Info("cua-driver 自动重连成功", {F("attempt", attempt), F("max", kSessionAttempts)});
      return s;
    }
    last = st.error();
    logger_.Warn("cua-driver 重连失败", {F("attempt", attempt), F("max", kSessionAttempts), logging::Err(last)});
    // Returned unwrapped and without a pause: trying again would not install the driver.
    if (IsError(last, errDriverNotInstalled())) return Fail(last);
    if (attempt < kSessionAttempts) {
      // Released so that StopSession and Started need not wait out the pause.
      lk.unlock();
      clock_->Sleep(Context::Background(), std::chrono::seconds(attempt));
      lk.lock();
    }
  }
  return Fail(Wrap(last, "cua-driver 重连失败（已重试 {} 次）", kSessionAttempts));
}

bool Handler::StopSession() {
  // Moved out under the lock but stopped after it, so a slow stop holds up nobody.
  std::shared_ptr<DesktopSession> s;
  {
    std::lock_guard lk(lock_);
    s = std::move(session_);
    session_.reset();
    started_ = false;
  }
  if (s) s->Stop();
  return s != nullptr;
}

bool Handler::Started() {
  std::lock_guard lk(lock_);
  return started_;
}

}  // namespace tovarin::desktop
