/*
 * Polls one browser tab for JPEG frames and sends each to all subscribed viewers. StartScreencast
 * launches a task that captures and fans out until StopScreencast cancels it; frames that the tab
 * sends as events take the same fan-out. When the last viewer leaves, a countdown starts, and the
 * next Subscribe cancels it. mu_ guards the viewers, castMu_ the running cast and idleTimerMu_ the
 * countdown. Timer, listener and task hold weak references, so none of them keeps an idle Caster
 * alive.
 */
#include "browser/caster.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovarin::browser {

namespace {
using logging::F;
// Subscriber ids are never reused within the process.
std::atomic<int64_t> g_subCounter{0};
}  // namespace

std::shared_ptr<Caster> NewCaster(logging::Logger logger, std::shared_ptr<Clock> clock, TaskGroup* tasks) {
  // The constructor is private, which rules out make_shared. The task group is kept as a plain
  // pointer and must outlive the Caster.
  std::shared_ptr<Caster> c(new Caster());
  c->logger_ = std::move(logger);
  c->tasks_ = tasks;
  c->timers_ = Timers::New(std::move(clock), *tasks);
  return c;
}

Caster::~Caster() { Close(); }

Status casterSub::writeFrame(std::string_view data) {
  // Fan-outs share mu_, so a polled frame and an event frame can reach one viewer together; this
  // lock sends them one after the other. The deadline is a point in time and has to be renewed for
  // each write.
  std::lock_guard lock(writeMu);
  conn->SetWriteDeadline(std::chrono::steady_clock::now() + kCastWriteDeadline);
  return conn->WriteBinary(data);
}

size_t Caster::Subscribers() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

std::string Caster::Subscribe(std::shared_ptr<net::WebSocket> conn) {
  std::string id = fmt::format("sub_{}", g_subCounter.fetch_add(1) + 1);
  // Comes before the insertion. If the countdown fires in between, its callback still rechecks the
  // viewers under mu_.
  cancelIdleTimer();
  bool first = false;
  {
    std::unique_lock lock(mu_);
    first = subscribers_.empty();
    auto sub = std::make_shared<casterSub>();
    sub->id = id;
    sub->conn = std::move(conn);
    subscribers_[id] = std::move(sub);
  }
  logger_.Info("screencast 订阅者已连接", {F("id", id), F("first_subscriber", first)});
  return id;
}

void Caster::Unsubscribe(const std::string& id) {
  std::shared_ptr<casterSub> removed;
  size_t remaining = 0;
  {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(id);
    if (it != subscribers_.end()) {
      // Taken out of the map under mu_ but closed after its release, so a slow peer does not block
      // the other viewers. An unknown id closes nothing, yet still arms the countdown when no
      // viewer is left.
      removed = std::move(it->second);
      subscribers_.erase(it);
    }
    remaining = subscribers_.size();
  }
  if (removed) {
    std::lock_guard lock(removed->writeMu);
    (void)removed->conn->WriteClose(net::kCloseNormal);
    removed->conn->Abort();
  }
  logger_.Info("screencast 订阅者已断开", {F("id", id), F("remaining", static_cast<int64_t>(remaining))});
  if (remaining == 0) startIdleTimer();
}

void Caster::startIdleTimer() {
  std::lock_guard lock(idleTimerMu_);
  if (idleTimer_) timers_->Stop(idleTimer_);
  std::weak_ptr<Caster> weak = weak_from_this();
  idleTimer_ = timers_->Arm(castIdleTimeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The count and the stop are one step for Subscribe, which adds under
    // the exclusive lock: a viewer added before the stop keeps the cast.
    std::unique_lock lock(self->mu_);
    if (!self->subscribers_.empty()) return;
    self->logger_.Info("screencast 空闲超时，停止");
    // Takes castMu_ while mu_ is held. Code that holds castMu_ must therefore not take mu_, or the
    // two could deadlock.
    self->StopScreencast();
  });
  logger_.Debug("screencast 空闲倒计时开始", {F("timeout", FormatDuration(castIdleTimeout))});
}

bool Caster::IdleCountdownArmed() {
  std::lock_guard lock(idleTimerMu_);
  // The handle is not cleared when the timer fires, so this stays true until the next
  // subscription.
  return idleTimer_ != 0;
}

void Caster::cancelIdleTimer() {
  std::lock_guard lock(idleTimerMu_);
  if (idleTimer_) timers_->Stop(idleTimer_);
  idleTimer_ = 0;
}

void Caster::StartScreencast(const std::shared_ptr<CdpTab>& tab) {
  if (!tab) return;
  std::lock_guard lock(castMu_);
  // The exchange tests and sets in one step, so a second call returns without a second polling
  // task.
  if (castActive_.exchange(true)) return;
  if (castListenCtx_.load() != tab) {
    castListenCtx_.store(tab);
    std::weak_ptr<Caster> weak = weak_from_this();
    tab->AddListener([weak](const std::string& method, const Json& params) {
      if (auto self = weak.lock()) self->handleScreencastEvent(method, params);
    });
    listeners_.fetch_add(1);
  }
  auto [tick_ctx, cancel] = WithCancel(tasks_->context());
  tickCancel_ = cancel;
  castCtx_ = tab;
  std::weak_ptr<Caster> weak = weak_from_this();
  auto started = tasks_->Go("screencast-tick", [weak, tab, tick_ctx = tick_ctx](const Context&) {
    // The strong reference lasts as long as tickLoop runs, so the Caster cannot be destroyed under
    // the loop.
    if (auto self = weak.lock()) self->tickLoop(tab, tick_ctx);
  });
  if (!started) {
    // Undoes the start when the group refuses the task; otherwise later calls would take the cast
    // as running.
    castActive_.store(false);
    castCtx_.reset();
    tickCancel_ = nullptr;
    return;
  }
  logger_.Info("screencast(截图轮询) 已启动（复用 session tab）",
               {F("interval_ms", static_cast<int64_t>(castFrameInterval.count()))});
}

void Caster::StopScreencast() {
  std::lock_guard lock(castMu_);
  if (!castActive_.load()) return;
  if (tickCancel_) tickCancel_();
  tickCancel_ = nullptr;
  if (castCtx_) {
    // Built on the background context, so the command can still go out while the task group is
    // stopping; 1 s bounds the wait.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    (void)castCtx_->Send(ctx, "Page.stopScreencast");
    cancel();
  }
  castActive_.store(false);
  castCtx_.reset();
  logger_.Info("screencast(截图轮询) 已停止");
}

void Caster::Close() {
  cancelIdleTimer();
  if (timers_) timers_->Close();
  StopScreencast();
}

void Caster::fanOut(const std::string& frame) {
  std::shared_lock lock(mu_);
  // Viewers are served in turn under the shared lock. One that stalls can delay the rest, and any
  // Subscribe or Unsubscribe, until its 5 s write deadline. A failed send is only logged; the
  // viewer stays until Unsubscribe.
  for (auto& [id, sub] : subscribers_) {
    auto st = sub->writeFrame(frame);
    if (!st) logger_.Debug("screencast frame 发送失败", {F("sub", id), logging::Err(st.error())});
  }
}

void Caster::tickLoop(const std::shared_ptr<CdpTab>& tab, const Context& ctx) {
  // Ticks fall on a fixed 200 ms grid; a capture that overruns skips the
  // ticks it missed instead of making them up.
  auto next = std::chrono::steady_clock::now() + castFrameInterval;
  while (!ctx.WaitUntil(next)) {
    auto [cap_ctx, cancel] = WithTimeout(tab->context(), kCastCaptureTimeout);
    // The capture's context comes from the tab, so this link is what lets a stop of the cast cut a
    // running capture short.
    auto done = ctx.OnDone([cancel = cancel] { cancel(); });
    auto frame = tab->Capture(cap_ctx, kCastFrameQuality);
    cancel();
    if (!frame) {
      if (!ctx.Done()) logger_.Debug("screencast 截图失败", {logging::Err(frame.error())});
    } else if (!frame->empty()) {
      fanOut(*frame);
    }
    auto now = std::chrono::steady_clock::now();
    // For example, the tick due at 200 ms ends at 650 ms: next moves through 400 and 600 to 800,
    // and two ticks are skipped.
    next += castFrameInterval;
    while (next <= now) next += castFrameInterval;
  }
}

void Caster::handleScreencastEvent(const std::string& method, const Json& params) {
  if (method == "Page.screencastFrame") {
    auto data = Base64Decode(params.value("data", std::string()));
    if (!data) {
      logger_.Warn("screencast frame base64 解码失败", {logging::Err(data.error())});
      return;
    }
    fanOut(*data);
    std::shared_ptr<CdpTab> tab;
    {
      std::lock_guard lock(castMu_);
      // Copied under the lock, because a stop may reset castCtx_ at any moment. Null means the
      // cast has ended and no acknowledgement is sent.
      tab = castCtx_;
    }
    if (!tab) return;
    // Events arrive on the DevTools reader thread, which must not wait for
    // an answer: the acknowledgement goes out from a task of its own.
    Json ack{{"sessionId", params.value("sessionId", int64_t{0})}};
    (void)tasks_->Go("screencast-ack", [tab, ack](const Context&) {
      auto [ctx, cancel] = WithTimeout(tab->context(), kCastCaptureTimeout);
      (void)tab->Send(ctx, "Page.screencastFrameAck", ack);
      cancel();
    });
  } else if (method == "Page.screencastVisibilityChanged") {
    logger_.Debug("screencast visibility changed", {F("visible", params.value("visible", false))});
  }
}

}  // namespace tovarin::browser
