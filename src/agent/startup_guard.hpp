// The guards that cut a hanging sub-agent run short and the phase lines that
// tell its caller how far it got. A run can hang while it prepares (a timed
// phase), while it waits for the first streamed byte (the first-call guard)
// and later when neither the model nor a tool makes progress (the stall
// guard). Each guard owns one watching task that sleeps on the clock and
// ends at the first of release, parent end or firing; Close releases it and
// waits for that task, so no watcher outlives its run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/subagent.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"

namespace tovarin::agent {

inline constexpr Duration startupPrepareTimeout = std::chrono::seconds(10);
inline constexpr Duration startupFirstCallTimeout = std::chrono::seconds(60);
inline constexpr Duration nonStreamProgressStallTimeout = std::chrono::seconds(150);

inline constexpr std::string_view kPhasePrepare = "装配段";
inline constexpr std::string_view kPhaseFirstCall = "首调段";

// "worker startup phase timeout"
const Error& ErrStartupPhaseTimeout();

// A phase that ran past its limit. Its error reads
// "worker 启动超时（<phase> ><limit>）" and matches ErrStartupPhaseTimeout().
struct StartupPhaseError {
  std::string phase;
  Duration limit{0};
  Duration elapsed{0};
  std::string Text() const;
  // The error value carrying this record (AsError<StartupPhaseError>).
  tovarin::Error ToError() const;
};

// "worker 启动超时（%s >%s）" with the limit in the compact duration form.
std::string startupTimeoutText(std::string_view phase, Duration limit);

// Sends "worker 启动 · <phase> 完成|失败（<ms>ms）[：<detail>]" to hook under
// failure recovery; nothing without a hook.
void emitStartupPhase(const SubagentOnStartupPhase& hook, std::string_view phase, bool ok, Duration d,
                      const std::string& detail);

// Runs fn under limit and reports the phase. Past the limit (whether fn
// noticed or not): the StartupPhaseError; otherwise fn's own answer.
Status runStartupPhase(const Context& ctx, const SubagentOnStartupPhase& hook, std::string_view phase, Duration limit,
                       const std::function<Status(const Context&)>& fn, const std::shared_ptr<Clock>& clock);

namespace detail {
struct GuardState;
}  // namespace detail

// Fires when no first byte is marked within the limit.
class StartupFirstCallGuard {
 public:
  // The watcher runs in tasks; clock null: the system clock.
  StartupFirstCallGuard(const Context& parent, Duration limit, std::shared_ptr<Clock> clock, TaskGroup& tasks);
  ~StartupFirstCallGuard();
  StartupFirstCallGuard(const StartupFirstCallGuard&) = delete;
  StartupFirstCallGuard& operator=(const StartupFirstCallGuard&) = delete;

  const Context& context() const { return ctx_; }
  // One atomic operation after the first call.
  void MarkFirstByte();
  // Releases (once) and ends the guard's context; waits for the watcher.
  void Close();
  bool TimedOut() const;

 private:
  Context ctx_;
  std::shared_ptr<detail::GuardState> s_;
};

// Fires when nothing was marked for the limit; re-armed for the rest of the
// limit on every wake, so it fires limit after the last mark, never earlier.
class ProgressStallGuard {
 public:
  ProgressStallGuard(const Context& parent, Duration limit, std::shared_ptr<Clock> clock, TaskGroup& tasks);
  ~ProgressStallGuard();
  ProgressStallGuard(const ProgressStallGuard&) = delete;
  ProgressStallGuard& operator=(const ProgressStallGuard&) = delete;

  const Context& context() const { return ctx_; }
  // Stages: "llm", "tool", "backoff". Nothing once the guard fired.
  void MarkProgressStage(const std::string& stage);
  void Close();
  bool TimedOut() const;
  // The time without progress when it fired.
  Duration StalledFor() const;
  // The last stage marked ("" when none; other texts read "other").
  std::string LastStage() const;
  Duration limit() const { return limit_; }

 private:
  Context ctx_;
  Duration limit_;
  std::shared_ptr<detail::GuardState> s_;
};

std::shared_ptr<StartupFirstCallGuard> NewStartupFirstCallGuard(const Context& parent, Duration limit,
                                                                std::shared_ptr<Clock> clock, TaskGroup& tasks);
std::shared_ptr<ProgressStallGuard> NewProgressStallGuard(const Context& parent, Duration limit,
                                                          std::shared_ptr<Clock> clock, TaskGroup& tasks);

// The phase and the text of a fired stall guard, by its last stage.
struct StallReport {
  std::string phase;
  std::string text;
  int64_t seconds = 0;  // stalled whole seconds
};
StallReport stallReportOf(const std::string& last_stage, Duration stalled, Duration limit);

}  // namespace tovarin::agent
