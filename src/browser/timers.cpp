/*
 * Runs callbacks once at a due time, driven in one of two ways chosen at creation. With a fake
 * clock each entry has its own timer on that clock, which ends in fire; otherwise a background
 * task runs loop, which sleeps until the earliest entry is due. Both paths share the timer map
 * under one mutex and release it before calling back.
 */
#include "browser/timers.hpp"

#include <vector>

namespace tovarin::browser {

std::shared_ptr<Timers> Timers::New(std::shared_ptr<Clock> clock, TaskGroup& tasks) {
  if (!clock) clock = SystemClock();
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr before any timer is armed, since weak_from_this depends on it.
  std::shared_ptr<Timers> t(new Timers(clock));
  t->fake_ = dynamic_cast<FakeClock*>(clock.get());
  if (!t->fake_) {
    std::weak_ptr<Timers> weak = t;
    auto started = tasks.Go("browser-timers", [weak](const Context& ctx) {
      // The strong reference lasts as long as loop runs, so the object stays alive until Close is
      // called or the context is done.
      if (auto self = weak.lock()) self->loop(ctx);
    });
    // With no task to run them, timers would never fire, so Arm refuses from the start.
    if (!started) t->closed_ = true;
  }
  return t;
}

Timers::~Timers() { Close(); }

uint64_t Timers::armFakeLocked(uint64_t id, Duration d) {
  std::weak_ptr<Timers> weak = weak_from_this();
  return fake_->AfterFunc(d, [weak, id] {
    if (auto self = weak.lock()) self->fire(id);
  });
}

uint64_t Timers::Arm(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // 0 is free to mean "not armed" because ids start at 1.
  if (closed_) return 0;
  uint64_t id = next_++;
  entry& e = timers_[id];
  e.fn = std::move(fn);
  e.at = clock_->SteadyNow() + d;
  if (fake_) e.fake_id = armFakeLocked(id, d);
  cv_.notify_all();
  return id;
}

bool Timers::Reset(uint64_t id, Duration d) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  it->second.at = clock_->SteadyNow() + d;
  if (fake_) {
    // Both fake timers would carry the same id, so the old one has to go or it would fire the
    // entry at its former time.
    fake_->StopTimer(it->second.fake_id);
    it->second.fake_id = armFakeLocked(id, d);
  }
  cv_.notify_all();
  return true;
}

bool Timers::Stop(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  if (fake_) fake_->StopTimer(it->second.fake_id);
  timers_.erase(it);
  cv_.notify_all();
  return true;
}

void Timers::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fake_) {
    for (auto& [id, e] : timers_) fake_->StopTimer(e.fake_id);
  }
  timers_.clear();
  cv_.notify_all();
}

void Timers::fire(uint64_t id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    // The entry may have been stopped between the clock's call and taking the lock.
    if (it == timers_.end()) return;
    // Moved out and erased first, so that fn runs without the lock and may itself call Arm, Reset
    // or Stop; mu_ is not recursive.
    fn = std::move(it->second.fn);
    timers_.erase(it);
  }
  fn();
}

void Timers::loop(const Context& ctx) {
  // Registered before mu_ is taken, because the callback locks mu_ itself.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto earliest = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison leaves equal times to the lower id, the one armed first.
      if (it->second.at < earliest->second.at) earliest = it;
    }
    // A copy: the entry may be erased while this waits.
    const SteadyTime at = earliest->second.at;
    if (clock_->SteadyNow() < at) {
      // Arm, Reset, Stop and Close all notify, so the wait can end early; starting over picks the
      // earliest entry again.
      cv_.wait_until(lock, at);
      continue;
    }
    auto fn = std::move(earliest->second.fn);
    timers_.erase(earliest);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace tovarin::browser
