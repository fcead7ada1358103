#include "common/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/no_destructor.hpp"

namespace tovarin {

// Never destroyed: contexts ended while the process exits (the process
// task group's, a static destroyed after these would be) still use them.
const Error& ErrCanceled() {
  static const NoDestructor<Error> e(Error::Sentinel("context canceled"));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const NoDestructor<Error> e(Error::Sentinel("context deadline exceeded"));
  return *e;
}

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const ContextKeyBase* key;
  std::any value;
  // A merge point: this chain is searched before the parent chain.
  std::shared_ptr<const ValueNode> first = nullptr;
};

// Drops a pending deadline entry (defined with the timer below).
void RemoveDeadline(uint64_t timer_id, SteadyTime when);

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Our registration on the parent, released when we end first.
  DoneRegistration parent_reg;
  // Our entry in the deadline timer (0: none), dropped when we end first so
  // that contexts cancelled long before their deadline do not pile up there.
  uint64_t timer_id = 0;
  SteadyTime timer_when;

  ~CancelState() {
    if (timer_id != 0) RemoveDeadline(timer_id, timer_when);
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : to_run) {
      try {
        fn();
      } catch (...) {
        // A failing callback must not stop the others.
      }
    }
    DoneRegistration r;
    uint64_t tid = 0;
    {
      std::lock_guard lk(mu);
      r = std::move(parent_reg);
      tid = std::exchange(timer_id, 0);
    }
    r.Release();
    if (tid != 0) RemoveDeadline(tid, timer_when);
  }
};

namespace {

// One thread for every deadline in the process: fires each at its time.
// The timer owns its thread; Shutdown stops and joins it, and the next
// deadline added starts a new one.
class DeadlineTimer {
  static constexpr auto kIdleTick = std::chrono::seconds(10);

 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts held by other statics may still drop their
    // entries here while the process (a test binary) ends.
    static NoDestructor<DeadlineTimer> t;
    return *t;
  }

  // Returns the entry's id for Remove.
  uint64_t Add(SteadyTime when, std::weak_ptr<CancelState> s) {
    uint64_t id;
    bool earliest;
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) {
        const uint64_t gen = ++generation_;
        thread_ = std::thread([this, gen] { Loop(gen); });
      }
      id = next_id_++;
      queue_.emplace(std::make_pair(when, id), std::move(s));
      earliest = when < wake_at_;
    }
    // The loop looks at the queue each time it wakes: only a deadline
    // before its next wake needs it now. Most deadlines are call limits
    // minutes away, and waking the loop costs the adding thread a system
    // call and, on a virtual machine, tens of microseconds.
    if (earliest) cv_.notify_all();
    return id;
  }

  void Remove(uint64_t id, SteadyTime when) {
    std::lock_guard lk(mu_);
    queue_.erase(std::make_pair(when, id));
  }

  void Shutdown() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      ++generation_;  // the running loop sees a newer generation and leaves
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // called from a deadline's own callback: it leaves right after
    } else {
      t.join();
    }
  }

  bool Running() {
    std::lock_guard lk(mu_);
    return thread_.joinable();
  }

 private:
  void Loop(uint64_t gen) {
    std::unique_lock lk(mu_);
    while (gen == generation_) {
      const SteadyTime now = std::chrono::steady_clock::now();
      auto it = queue_.begin();
      if (it == queue_.end() || it->first.first > now) {
        // Idle or far from the earliest deadline, the loop still wakes once
        // a tick, so adding a deadline later than that needs no wake.
        SteadyTime next = now + kIdleTick;
        if (it != queue_.end()) next = std::min(next, it->first.first);
        wake_at_ = next;
        cv_.wait_until(lk, next);
        wake_at_ = SteadyTime::min();
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<CancelState>> queue_;
  // When the waiting loop wakes next; min while it is not waiting (it reads
  // the queue before it waits again).
  SteadyTime wake_at_ = SteadyTime::min();
  uint64_t next_id_ = 1;
  uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace

void RemoveDeadline(uint64_t timer_id, SteadyTime when) { DeadlineTimer::Get().Remove(timer_id, when); }
bool DeadlineTimerRunning() { return DeadlineTimer::Get().Running(); }
}  // namespace detail

void ShutdownDeadlineTimer() { detail::DeadlineTimer::Get().Shutdown(); }

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool DoneRegistration::Release() {
  if (id_ == 0) return false;
  auto s = state_.lock();
  uint64_t id = std::exchange(id_, 0);
  state_.reset();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->callbacks.erase(id) > 0;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lk(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return Error();
  std::lock_guard lk(cancel_->mu);
  return cancel_->done ? cancel_->err : Error();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto now = std::chrono::steady_clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return Done();
  // Saturate: a huge duration means "until cancelled".
  auto max_left = SteadyTime::max() - now;
  return WaitUntil(d >= max_left ? SteadyTime::max() : now + std::chrono::duration_cast<SteadyTime::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!cancel_) {
    if (t == SteadyTime::max()) {
      // Never cancelled and no end: block for good, as a Go select on a nil channel would.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lk(m);
      cv.wait(lk, [] { return false; });
    }
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(cancel_->mu);
  if (t == SteadyTime::max()) {
    cancel_->cv.wait(lk, [&] { return cancel_->done; });
    return true;
  }
  return cancel_->cv.wait_until(lk, t, [&] { return cancel_->done; });
}

void Context::Wait() const { WaitUntil(SteadyTime::max()); }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return {};
  {
    std::unique_lock lk(cancel_->mu);
    if (!cancel_->done) {
      uint64_t id = cancel_->next_id++;
      cancel_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(cancel_, id);
    }
  }
  fn();
  return {};
}

Context Context::WithAny(const ContextKeyBase* key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{values_, key, std::move(value)});
  return c;
}

namespace {
const std::any* FindIn(const detail::ValueNode* n, const ContextKeyBase* key) {
  for (; n; n = n->parent.get()) {
    if (n->first) {
      if (const std::any* a = FindIn(n->first.get(), key)) return a;
      continue;
    }
    if (n->key == key) return &n->value;
  }
  return nullptr;
}
}  // namespace

const std::any* Context::FindAny(const ContextKeyBase* key) const { return FindIn(values_.get(), key); }

Context Context::WithoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

Context Context::MergeValuesFirst(const Context& cancel_source, const Context& first) {
  Context c;
  c.cancel_ = cancel_source.cancel_;
  c.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{cancel_source.values_, nullptr, std::any(), first.values_});
  return c;
}

Context Context::Merge(const Context& cancel_source, const Context& value_source) {
  Context c;
  c.cancel_ = cancel_source.cancel_;
  c.values_ = value_source.values_;
  return c;
}

namespace {
std::shared_ptr<detail::CancelState> NewChildState(const Context& parent,
                                                   const std::shared_ptr<detail::CancelState>& parent_state,
                                                   std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<detail::CancelState>();
  s->deadline = deadline;
  if (parent_state) {
    std::lock_guard lk(parent_state->mu);
    if (parent_state->deadline && (!s->deadline || *parent_state->deadline < *s->deadline)) {
      s->deadline = parent_state->deadline;
    }
  }
  (void)parent;
  return s;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return WithDeadline(parent, SteadyTime::max()); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  std::optional<SteadyTime> dl;
  if (deadline != SteadyTime::max()) dl = deadline;
  auto s = NewChildState(parent, parent.cancel_, dl);
  Context c;
  c.values_ = parent.values_;
  c.cancel_ = s;
  if (parent.cancel_) {
    std::weak_ptr<detail::CancelState> weak = s;
    std::weak_ptr<detail::CancelState> parent_weak = parent.cancel_;
    auto reg = parent.OnDone([weak, parent_weak] {
      auto st = weak.lock();
      auto ps = parent_weak.lock();
      if (!st || !ps) return;
      Error why;
      {
        std::lock_guard lk(ps->mu);
        why = ps->err;
      }
      st->Cancel(why);
    });
    std::lock_guard lk(s->mu);
    if (!s->done) s->parent_reg = std::move(reg);
  }
  if (dl) {
    if (*dl <= std::chrono::steady_clock::now()) {
      s->Cancel(ErrDeadlineExceeded());
    } else {
      uint64_t id = detail::DeadlineTimer::Get().Add(*dl, s);
      std::unique_lock lk(s->mu);
      if (!s->done) {
        s->timer_id = id;
        s->timer_when = *dl;
      } else {
        lk.unlock();
        detail::RemoveDeadline(id, *dl);
      }
    }
  }
  std::weak_ptr<detail::CancelState> weak = s;
  return {c, [weak] {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled());
          }};
}

std::pair<Context, std::function<void(const Error&)>> detail::WithCancelCause(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  std::weak_ptr<detail::CancelState> weak = c.cancel_;
  return {c, [weak](const Error& why) {
            if (auto st = weak.lock()) st->Cancel(why);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  return WithDeadline(parent, now + std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

}  // namespace tovarin
