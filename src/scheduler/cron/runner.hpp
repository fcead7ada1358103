// The one cron runner of the process: jobs registered by expression and
// one-shot timers, fired on the injected clock.
//
// One loop task of the given task group sleeps until the earliest due time
// (at most `max_sleep`, so a suspend or a clock change is noticed within that
// time) and wakes on every add and remove. Due times are wall-clock instants
// compared with Clock::Now(). Matches missed while the process could not run
// coalesce into one fire per entry; the next match then counts from now.
// Each fire runs in a task of its own in the same group, so a slow job never
// delays another. After Stop, or once the group is cancelled, nothing fires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "scheduler/cron/cron.hpp"

namespace tovarin::scheduler::cron {

using EntryID = int64_t;
using JobFunc = std::function<void(const Context& ctx)>;

namespace detail {
struct RunnerState;
}

// A one-shot timer armed by CronRunner::AfterFunc.
class OneShot {
 public:
  OneShot(std::shared_ptr<detail::RunnerState> state, int64_t id) : state_(std::move(state)), id_(id) {}
  // Prevents the fire; true when this call did (the timer had neither fired
  // nor been stopped).
  bool Stop();

 private:
  std::shared_ptr<detail::RunnerState> state_;
  int64_t id_;
};

class CronRunner {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;                  // default: the system clock
    Zone zone = nullptr;                           // default: LocalZone()
    Duration max_sleep = std::chrono::minutes(1);  // longest sleep between looks at the clock
  };

  // Starts the loop in `group`; fails when the group no longer takes tasks.
  static Result<std::unique_ptr<CronRunner>> Start(TaskGroup& group, Options opts);
  static Result<std::unique_ptr<CronRunner>> Start(TaskGroup& group);
  ~CronRunner();
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Registers fn for the expression; the id is never 0.
  Result<EntryID> AddFunc(std::string_view expr, JobFunc fn);
  EntryID AddSchedule(std::shared_ptr<const Schedule> schedule, JobFunc fn);
  // Unregisters; an unknown id is ignored.
  void Remove(EntryID id);
  // Fires fn once at `at`; an instant already past fires at once.
  std::shared_ptr<OneShot> AfterFunc(const Time& at, JobFunc fn);
  // Ends the loop (waiting briefly for it); nothing fires afterwards.
  void Stop();

  Zone zone() const;
  // Whether the loop has taken in every change made so far (tests wait for
  // this and for the clock's sleeper before they move a fake clock).
  bool CaughtUpForTesting() const;

 private:
  explicit CronRunner(std::shared_ptr<detail::RunnerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RunnerState> state_;
};

}  // namespace tovarin::scheduler::cron
