#include "scheduler/cron/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovarin::scheduler::cron {

namespace detail {

struct RunnerState {
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    JobFunc fn;
    std::optional<Time> next;
  };
  struct Shot {
    Time at;
    JobFunc fn;
  };

  std::shared_ptr<Clock> clock;
  Zone zone = nullptr;
  Duration max_sleep{};
  TaskGroup* group = nullptr;

  std::mutex mu;
  std::condition_variable exited_cv;
  bool stopped = false;
  bool loop_exited = false;
  CancelFunc wake;  // ends the loop's current sleep
  uint64_t changes = 0;       // pokes so far
  uint64_t changes_seen = 0;  // pokes the loop had seen when it last looked
  int64_t next_id = 1;
  std::map<int64_t, Entry> entries;
  std::map<int64_t, Shot> shots;

  // Under mu: the loop looks at the table again.
  void Poke() {
    ++changes;
    if (wake) wake();
  }
};

}  // namespace detail

namespace {

using detail::RunnerState;

struct Due {
  std::string name;
  JobFunc fn;
};

void Loop(const std::shared_ptr<RunnerState>& s, const Context& ctx) {
  while (true) {
    std::vector<Due> due;
    Context sleep_ctx;
    Duration wait{};
    std::optional<Time> earliest;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped || ctx.Done()) break;
      s->changes_seen = s->changes;
      const Time now = s->clock->Now();
      auto consider = [&](const Time& t) {
        if (!earliest || t < *earliest) earliest = t;
      };
      for (auto& [id, e] : s->entries) {
        if (e.next && *e.next <= now) {
          due.push_back({"cron-job-" + std::to_string(id), e.fn});
          // Missed matches coalesce: the next one counts from now.
          e.next = e.schedule->Next(now);
        }
        if (e.next) consider(*e.next);
      }
      for (auto it = s->shots.begin(); it != s->shots.end();) {
        if (it->second.at <= now) {
          due.push_back({"cron-timer-" + std::to_string(it->first), std::move(it->second.fn)});
          it = s->shots.erase(it);
        } else {
          consider(it->second.at);
          ++it;
        }
      }
      wait = s->max_sleep;
      if (earliest) wait = std::min(wait, std::max(Duration::zero(), earliest->Sub(now)));
      auto [child, cancel] = WithCancel(ctx);
      sleep_ctx = child;
      s->wake = cancel;
    }
    for (auto& d : due) {
      if (ctx.Done()) break;
      JobFunc fn = std::move(d.fn);
      // A group that no longer takes tasks is stopping: the fire is dropped.
      (void)s->group->Go(d.name, [fn](const Context& c) { fn(c); });
    }
    if (!due.empty() || wait <= Duration::zero()) continue;
    // The clock may have moved since the entries were read (the fires above
    // take time, and a test clock jumps): sleep until the next instant as
    // it stands now, not for a span measured before.
    if (earliest) wait = std::min(s->max_sleep, std::max(Duration::zero(), earliest->Sub(s->clock->Now())));
    if (wait <= Duration::zero()) continue;
    s->clock->Sleep(sleep_ctx, wait);
  }
  std::lock_guard lock(s->mu);
  s->wake = nullptr;
  s->loop_exited = true;
  s->exited_cv.notify_all();
}

}  // namespace

bool OneShot::Stop() {
  std::lock_guard lock(state_->mu);
  bool prevented = state_->shots.erase(id_) > 0;
  if (prevented) state_->Poke();
  return prevented;
}

Result<std::unique_ptr<CronRunner>> CronRunner::Start(TaskGroup& group, Options opts) {
  auto s = std::make_shared<RunnerState>();
  s->clock = opts.clock ? opts.clock : SystemClock();
  s->zone = opts.zone ? opts.zone : LocalZone();
  s->max_sleep = opts.max_sleep > Duration::zero() ? opts.max_sleep : std::chrono::minutes(1);
  s->group = &group;
  auto st = group.Go("cron-runner", [s](const Context& ctx) { Loop(s, ctx); });
  if (!st) return Fail(Wrap(st.error(), "cron: start runner"));
  return std::unique_ptr<CronRunner>(new CronRunner(std::move(s)));
}

Result<std::unique_ptr<CronRunner>> CronRunner::Start(TaskGroup& group) { return Start(group, Options{}); }

CronRunner::~CronRunner() { Stop(); }

Result<EntryID> CronRunner::AddFunc(std::string_view expr, JobFunc fn) {
  TOVARIN_ASSIGN_OR_RETURN(auto schedule, Parse(expr, state_->zone));
  return AddSchedule(std::move(schedule), std::move(fn));
}

EntryID CronRunner::AddSchedule(std::shared_ptr<const Schedule> schedule, JobFunc fn) {
  std::optional<Time> next = schedule->Next(state_->clock->Now());
  std::lock_guard lock(state_->mu);
  EntryID id = state_->next_id++;
  state_->entries[id] = {std::move(schedule), std::move(fn), next};
  state_->Poke();
  return id;
}

void CronRunner::Remove(EntryID id) {
  std::lock_guard lock(state_->mu);
  if (state_->entries.erase(id) > 0) state_->Poke();
}

std::shared_ptr<OneShot> CronRunner::AfterFunc(const Time& at, JobFunc fn) {
  std::lock_guard lock(state_->mu);
  int64_t id = state_->next_id++;
  state_->shots[id] = {at, std::move(fn)};
  state_->Poke();
  return std::make_shared<OneShot>(state_, id);
}

void CronRunner::Stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->Poke();
  // The loop leaves at its next look at the table; it never waits on a job.
  state_->exited_cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->loop_exited; });
}

Zone CronRunner::zone() const { return state_->zone; }

bool CronRunner::CaughtUpForTesting() const {
  std::lock_guard lock(state_->mu);
  return state_->changes_seen == state_->changes;
}

}  // namespace tovarin::scheduler::cron
