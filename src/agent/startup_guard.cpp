/*
 * Times a startup phase and watches a running sub-agent for silence. runStartupPhase calls the
 * phase's function inline and judges the limit afterwards, while each guard hands a watcher task
 * to the caller's TaskGroup. Guard and watcher share one GuardState: marks go in through its
 * atomics, and the watcher answers by setting timed_out and cancelling the guard's context, on
 * which the guarded work is expected to run. Close releases the watcher, ends that context and
 * waits, so the flags read after Close are final.
 */
#include "agent/startup_guard.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/no_destructor.hpp"
#include "common/start_safe.hpp"

namespace tovarin::agent {

namespace {

int64_t SteadyNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow().time_since_epoch()).count();
}

// Stages are kept as an int because GuardState holds the last one in a std::atomic, which cannot
// hold a std::string.
enum StageCode : int { kStageNone = 0, kStageLLM = 1, kStageTool = 2, kStageBackoff = 3, kStageOther = 4 };

// Text that matches none of the three names, the empty string included, becomes kStageOther;
// kStageNone is left to mean that nothing was marked.
int StageCodeOf(const std::string& stage) {
  if (stage == "llm") return kStageLLM;
  if (stage == "tool") return kStageTool;
  if (stage == "backoff") return kStageBackoff;
  return kStageOther;
}

}  // namespace

const Error& ErrStartupPhaseTimeout() {
  static const NoDestructor<Error> e(Error::Sentinel("worker startup phase timeout"));
  return *e;
}

std::string startupTimeoutText(std::string_view phase, Duration limit) {
  return fmt::format("worker 启动超时（{} >{}）", phase, FormatDuration(limit));
}

std::string StartupPhaseError::Text() const { return startupTimeoutText(phase, limit); }

tovarin::Error StartupPhaseError::ToError() const {
  tovarin::Error e = tovarin::Error::New(Text());
  e.Matches(ErrStartupPhaseTimeout());
  // The payload is a copy, so the error stays valid after the local record in runStartupPhase is
  // gone.
  e.SetPayload(std::make_shared<StartupPhaseError>(*this));
  return e;
}

void emitStartupPhase(const SubagentOnStartupPhase& hook, std::string_view phase, bool ok, Duration d,
                      const std::string& detail) {
  if (!hook) return;
  // The cast drops fractions: 1.9 ms is reported as 1ms.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string line = fmt::format("worker 启动 · {} {}（{}ms）", phase, ok ? "完成" : "失败", ms);
  if (!detail.empty()) line += "：" + detail;
  // A failing hook must not disturb the run.
  Recover("subagent.startup_phase_hook", nullptr, [&] { hook(line); });
}

// fn runs on the calling thread and is not interrupted: it has to watch the context it gets. With
// a 10 s limit and an fn that returns after 11 s, the line says 失败 with 11000ms and the caller
// gets the phase error.
Status runStartupPhase(const Context& ctx, const SubagentOnStartupPhase& hook, std::string_view phase, Duration limit,
                       const std::function<Status(const Context&)>& fn, const std::shared_ptr<Clock>& clock) {
  const std::shared_ptr<Clock> c = clock ? clock : SystemClock();
  const SteadyTime start = c->SteadyNow();
  auto [phase_ctx, cancel] = WithClockTimeout(ctx, c, limit);
  CancelGuard release(cancel);
  Status st = fn(phase_ctx);
  const Duration elapsed = c->SteadyNow() - start;
  // The context decides, not st, so a success that came too late is still a timeout.
  if (IsError(phase_ctx.Err(), ErrDeadlineExceeded())) {
    StartupPhaseError pe{std::string(phase), limit, elapsed};
    emitStartupPhase(hook, phase, false, elapsed, pe.Text());
    return Fail(pe.ToError());
  }
  // ok means that the limit was kept; an error returned by fn in time is also reported as 完成 and
  // travels in st.
  emitStartupPhase(hook, phase, true, elapsed, "");
  return st;
}

// ---- guards -----------------------------------------------------------------------------

namespace detail {

struct GuardState {
  std::shared_ptr<Clock> clock;
  CancelFunc cancel;  // ends the guard's context
  // The watcher sleeps on this context: it ends with the parent or on release.
  Context release_ctx;
  CancelFunc release;
  std::once_flag release_once;
  std::atomic<bool> mark_called{false};
  std::atomic<bool> timed_out{false};
  std::atomic<int64_t> last_mark{0};  // clock steady nanoseconds
  std::atomic<int> last_stage{kStageNone};
  std::atomic<int64_t> stalled_for{0};

  std::mutex mu;
  std::condition_variable cv;
  bool watcher_done = false;

  // Close, MarkFirstByte and the group's stop can all get here, possibly at once; call_once lets
  // one of them through.
  void Release() {
    std::call_once(release_once, [this] { release(); });
  }
  void WatcherDone() {
    {
      std::lock_guard lk(mu);
      watcher_done = true;
    }
    cv.notify_all();
  }
  // The predicate is checked before sleeping, so a second Close returns at once when the watcher
  // has already finished.
  void AwaitWatcher() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return watcher_done; });
  }
};

namespace {

// Makes two sibling contexts under parent. Ending release_ctx wakes the watcher and leaves the
// guarded work running; ending the guard's context stops the work.
std::shared_ptr<GuardState> NewGuardState(const Context& parent, std::shared_ptr<Clock> clock, Context* guard_ctx) {
  auto s = std::make_shared<GuardState>();
  s->clock = clock ? std::move(clock) : SystemClock();
  auto [ctx, cancel] = WithCancel(parent);
  *guard_ctx = ctx;
  s->cancel = cancel;
  auto [rel_ctx, rel] = WithCancel(parent);
  s->release_ctx = rel_ctx;
  s->release = rel;
  return s;
}

void StartWatcher(const std::shared_ptr<GuardState>& s, TaskGroup& tasks, const char* name,
                  std::function<void(GuardState&)> watch) {
  Status st = tasks.Go(name, [s, watch = std::move(watch)](const Context& group_ctx) {
    // The group's stop releases the guard like its owner would.
    DoneRegistration on_stop = group_ctx.OnDone([raw = s.get()] { raw->Release(); });
    // A destructor reports the end, so an early return or an exception in watch also unblocks
    // AwaitWatcher; without it Close would wait forever.
    struct Done {
      GuardState* s;
      ~Done() { s->WatcherDone(); }
    } done{s.get()};
    watch(*s);
  });
  // No watcher (the group is stopping): the guard never fires.
  if (!st) s->WatcherDone();
}

}  // namespace
}  // namespace detail

// NewGuardState writes to ctx_ while s_ is being initialised, so ctx_ has to stay declared before
// s_ in the class.
StartupFirstCallGuard::StartupFirstCallGuard(const Context& parent, Duration limit, std::shared_ptr<Clock> clock,
                                             TaskGroup& tasks)
    : s_(detail::NewGuardState(parent, std::move(clock), &ctx_)) {
  detail::StartWatcher(s_, tasks, "subagent.first_call_guard", [limit](detail::GuardState& s) {
    if (s.clock->Sleep(s.release_ctx, limit)) return;  // released or parent ended
    // A first byte may arrive just as the sleep runs out, so the mark is checked again before
    // firing.
    if (!s.mark_called.load()) {
      // The flag is set before the cancel, so code woken by the ended context already reads
      // TimedOut() as true.
      s.timed_out.store(true);
      s.cancel();
    }
  });
}

StartupFirstCallGuard::~StartupFirstCallGuard() { Close(); }

// Wakes the watcher but leaves the guard's context alive, since the stream goes on after its first
// byte.
void StartupFirstCallGuard::MarkFirstByte() {
  if (!s_->mark_called.exchange(true)) s_->Release();
}

void StartupFirstCallGuard::Close() {
  // Release comes before the wait; otherwise Close could block until the whole limit had passed.
  s_->Release();
  s_->cancel();
  s_->AwaitWatcher();
}

bool StartupFirstCallGuard::TimedOut() const { return s_->timed_out.load(); }

ProgressStallGuard::ProgressStallGuard(const Context& parent, Duration limit, std::shared_ptr<Clock> clock,
                                       TaskGroup& tasks)
    : limit_(limit), s_(detail::NewGuardState(parent, std::move(clock), &ctx_)) {
  // Construction counts as the first mark. This precedes the watcher's start, because a gap
  // measured from the initial 0 would be meaningless.
  s_->last_mark.store(SteadyNanos(*s_->clock));
  detail::StartWatcher(s_, tasks, "subagent.progress_stall_guard", [limit](detail::GuardState& s) {
    Duration wait = limit;
    for (;;) {
      if (s.clock->Sleep(s.release_ctx, wait)) return;
      // The time first, then the mark: a mark made before the clock reached
      // this time is seen, so the gap is never overstated.
      const int64_t now = SteadyNanos(*s.clock);
      const Duration since(now - s.last_mark.load());
      if (since >= limit) {
        s.stalled_for.store(since.count());
        s.timed_out.store(true);
        s.cancel();
        return;
      }
      // With a 150 s limit and a mark at 100 s, the wake at 150 s finds a gap of 50 s and sleeps
      // 100 s more; the wake at 250 s finds 150 s and fires.
      wait = limit - since;
    }
  });
}

ProgressStallGuard::~ProgressStallGuard() { Close(); }

void ProgressStallGuard::MarkProgressStage(const std::string& stage) {
  // Once fired, the stage stays frozen, so the report names what was going on when progress
  // stopped.
  if (s_->timed_out.load()) return;
  s_->last_stage.store(StageCodeOf(stage));
  s_->last_mark.store(SteadyNanos(*s_->clock));
}

void ProgressStallGuard::Close() {
  s_->Release();
  s_->cancel();
  s_->AwaitWatcher();
}

bool ProgressStallGuard::TimedOut() const { return s_->timed_out.load(); }

Duration ProgressStallGuard::StalledFor() const { return Duration(s_->stalled_for.load()); }

std::string ProgressStallGuard::LastStage() const {
  switch (s_->last_stage.load()) {
    case kStageLLM: return "llm";
    case kStageTool: return "tool";
    case kStageBackoff: return "backoff";
    case kStageOther: return "other";
    default: return "";
  }
}

// Shared ownership lets callbacks capture the guard and keep it alive for as long as they may mark
// it.
std::shared_ptr<StartupFirstCallGuard> NewStartupFirstCallGuard(const Context& parent, Duration limit,
                                                                std::shared_ptr<Clock> clock, TaskGroup& tasks) {
  return std::make_shared<StartupFirstCallGuard>(parent, limit, std::move(clock), tasks);
}

std::shared_ptr<ProgressStallGuard> NewProgressStallGuard(const Context& parent, Duration limit,
                                                          std::shared_ptr<Clock> clock, TaskGroup& tasks) {
  return std::make_shared<ProgressStallGuard>(parent, limit, std::move(clock), tasks);
}

// Stages "llm", "other" and "" all end in the LLM branch. The stalled time is rounded to the
// nearest second while the limit is cut to whole seconds, so 150.3 s against 150 s prints 150 for
// both.
StallReport stallReportOf(const std::string& last_stage, Duration stalled, Duration limit) {
  StallReport r;
  r.seconds = std::chrono::round<std::chrono::seconds>(stalled).count();
  const int64_t limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (last_stage == "tool") {
    r.phase = "工具轮次停滞";
    r.text = fmt::format("工具轮次停滞 {}s 无推进，轮次护栏强制终止（阈值 {}s）", r.seconds, limit_s);
  } else if (last_stage == "backoff") {
    r.phase = "上游429限速";
    r.text = fmt::format("上游 429 限速，退避重试累计 {}s 无成功响应，轮次护栏强制终止", r.seconds);
  } else {
    r.phase = "上游LLM响应停滞";
    r.text = fmt::format("上游 LLM 响应停滞 {}s 无数据，轮次护栏强制终止（阈值 {}s）", r.seconds, limit_s);
  }
  return r;
}

}  // namespace tovarin::agent
