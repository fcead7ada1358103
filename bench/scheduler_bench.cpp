// The cron dialect's next-match computation, how late the runner fires when
// it holds many entries, on the real clock, and the engine's start-up load
// and tenant list over 10,000 stored tasks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench_db.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "scheduler/engine.hpp"
#include "scheduler/cron/cron.hpp"
#include "scheduler/cron/runner.hpp"
#include "storage/scheduler_repository.hpp"

namespace {

using tovarin::Time;
namespace cron = tovarin::scheduler::cron;

// Each search starts from the previous answer, so the benchmark walks along the calendar instead
// of repeating one input. When there is no next match, or the match is at or past the upper bound,
// it goes back to the same starting instant.
void NextOf(benchmark::State& state, const char* expr) {
  auto zone = cron::LoadZone("Europe/Berlin");
  auto s = cron::Parse(expr, *zone);
  Time t = Time::FromUnix(1700000000);
  for (auto _ : state) {
    auto next = (*s)->Next(t);
    benchmark::DoNotOptimize(next);
    // Start over well before the end of the calendar.
    t = next && next->Unix() < 4102444800 ? *next : Time::FromUnix(1700000000);
  }
}

void BM_CronNextFixedHour(benchmark::State& state) { NextOf(state, "30 8 * * 1-5"); }
// From the starting instant, 23:13:20 in Berlin, the first match is 23:15:00, a step of 100
// seconds; later steps are 15 minutes each.
void BM_CronNextWildcardHour(benchmark::State& state) { NextOf(state, "*/15 * * * *"); }
// Matches usually lie four years apart, so each call has to skip far more of the calendar than the
// other two expressions need.
void BM_CronNextLeapDay(benchmark::State& state) { NextOf(state, "0 0 29 2 *"); }
BENCHMARK(BM_CronNextFixedHour);
BENCHMARK(BM_CronNextWildcardHour);
BENCHMARK(BM_CronNextLeapDay);

// 10,000 entries: 9,000 cron jobs that do not fire during the run and 1,000
// one-shot timers spread over half a second; reports the lateness of the
// one-shots' fires (due instant to the start of the job).
void BM_RunnerFireLateness(benchmark::State& state) {
  const int kJobs = 9000;
  const int kShots = 1000;
  // Declared outside the loop so that the samples of all iterations are pooled before the
  // percentiles are taken.
  std::vector<double> late_us;
  for (auto _ : state) {
    tovarin::TaskGroup group("cron-bench");
    auto runner = cron::CronRunner::Start(group);
    // Matches only at midnight on 1 January, so these entries fill the runner without firing,
    // unless the run happens to cross that moment.
    for (int i = 0; i < kJobs; ++i) (void)(*runner)->AddFunc("0 0 1 1 *", [](const tovarin::Context&) {});
    // The one-shot jobs capture these locals by reference; mu guards both done and late_us,
    // because jobs may finish on other threads.
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // The 100 ms lead leaves time to register the timers before the first is due. A timer added
    // after its due instant would count the registration delay as lateness.
    Time start = Time::Now().Add(std::chrono::milliseconds(100));
    for (int i = 0; i < kShots; ++i) {
      // Timer i is due 500 * i microseconds after start, so the last one, i = 999, is due at 499.5
      // ms.
      Time due = start.Add(std::chrono::microseconds(500 * i));
      (*runner)->AfterFunc(due, [&, due](const tovarin::Context&) {
        // The clock is read before the lock is taken, so waiting for another job's turn on the
        // mutex does not add to the lateness.
        double late = static_cast<double>(Time::Now().Sub(due).count()) / 1000.0;
        std::lock_guard lock(mu);
        late_us.push_back(late);
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    // If some timers have not fired after 30 seconds, the run goes on with the samples it has
    // instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kShots; });
    // Released before the runner is stopped, since a job that is still running needs this mutex to
    // finish.
    lock.unlock();
    (*runner)->Stop();
    (void)group.Stop(std::chrono::seconds(5));
  }
  // The percentiles are picked by index, which only works on sorted samples. With all 3,000
  // samples of three iterations, p50 is element 1500 and p99 is element 2970.
  std::sort(late_us.begin(), late_us.end());
  if (!late_us.empty()) {
    state.counters["late_p50_us"] = late_us[late_us.size() / 2];
    state.counters["late_p99_us"] = late_us[late_us.size() * 99 / 100];
    state.counters["late_max_us"] = late_us.back();
  }
}
BENCHMARK(BM_RunnerFireLateness)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// ---- the engine over 10,000 stored tasks ------------------------------------------------------


namespace {

namespace storage = tovarin::storage;
namespace scheduler = tovarin::scheduler;
using tovarin::Context;

constexpr int kTenants = 100;
constexpr int kPerTenant = 100;

// 10,000 rows: 100 tenants of 100 tasks each, mostly daily cron tasks, some
// intervals, one-shots due next year, events and paused tasks.
struct StoredTasks {
  // Must stay declared before repo, whose initializer already uses db.db; members are initialised
  // in declaration order.
  storage::bench::BenchDB db;
  std::shared_ptr<storage::SchedulerTaskRepository> repo = storage::NewSchedulerTaskRepository(db.db, {});

  // Creates the schema first, then inserts every row in one transaction, which avoids a commit per
  // row.
  StoredTasks() {
    storage::bench::Must(repo->AutoMigrate(Context()));
    const Time next_year = Time::Now().AddDate(1, 0, 0);
    storage::bench::Must(db.db->Transaction(Context(), [&](storage::Tx& tx) -> tovarin::Status {
      // The insert has no tenant column: the tenant appears only in the id, as in "lite-t42-"
      // followed by a UUID.
      for (int t = 0; t < kTenants; ++t) {
        for (int i = 0; i < kPerTenant; ++i) {
          // The last digit of i picks the kind, so each tenant gets 70 cron tasks (10 of them
          // paused, k == 9) and 10 each of interval, once and event. Only the once rows store a
          // next run time; the others store null.
          const int k = i % 10;
          std::string kind = k < 6 ? "cron" : k == 6 ? "interval" : k == 7 ? "once" : k == 8 ? "event" : "cron";
          // Cron rows take their minute from i: for i = 75, k is 5 and the expression is "15 8 * *
          // *".
          std::string expr = k == 6 ? "@every 30m" : k == 7 ? "AT:" + tovarin::FormatRFC3339(next_year.UTC())
                                                 : k == 8 ? "mail.received" : std::to_string(i % 60) + " 8 * * *";
          TOVARIN_TRY(tx.Exec(Context(),
                              "INSERT INTO scheduler_tasks (id, title, description, cron_expr, schedule_type, "
                              "next_run_at, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                              {"lite-t" + std::to_string(t) + "-" + tovarin::NewUUID(), storage::bench::Numbered("任务", i),
                               storage::bench::Numbered("每天早上检查第几项：", i), expr, kind,
                               k == 7 ? storage::Arg(next_year) : storage::Arg::Null(), k == 9 ? "paused" : "active",
                               Time::Now()}));
        }
      }
      return tovarin::Ok();
    }));
  }
};

// Built on the first call and then shared by the benchmarks below. It is never deleted, so no
// teardown runs at exit.
StoredTasks& Stored() {
  static StoredTasks* s = new StoredTasks();
  return *s;
}

// Only creates the engine and attaches the shared repository; no task is loaded until the caller
// runs LoadAndCatchUp. The engine is given the address of group, so callers drop the engine before
// the group goes away.
std::shared_ptr<scheduler::LiteEngine> Loaded(tovarin::TaskGroup& group) {
  auto engine = scheduler::NewLiteEngine(nullptr, {}, {.group = &group});
  if (!engine) storage::bench::Fatal(engine.error().message());
  (*engine)->SetTaskRepository(Stored().repo);
  return *engine;
}

void BM_LoadAndCatchUp10k(benchmark::State& state) {
  // Builds the stored rows before the loop, so the first iteration does not pay for 10,000
  // inserts.
  Stored();
  for (auto _ : state) {
    state.PauseTiming();
    auto group = std::make_unique<tovarin::TaskGroup>("scheduler-bench");
    auto engine = Loaded(*group);
    state.ResumeTiming();
    storage::bench::Must(engine->LoadAndCatchUp(Context(), 10));
    state.PauseTiming();
    // Teardown happens while the timer is paused, engine first and then its group, so only the
    // load is measured.
    engine.reset();
    (void)group->Stop(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadAndCatchUp10k)->Unit(benchmark::kMillisecond);

// For scale: the start-up load's own read of the 10,000 rows.
void BM_StoredTaskRead10k(benchmark::State& state) {
  Stored();
  for (auto _ : state) {
    auto rows = Stored().repo->List(Context());
    if (!rows) storage::bench::Fatal(rows.error().message());
    benchmark::DoNotOptimize(rows->size());
  }
}
BENCHMARK(BM_StoredTaskRead10k)->Unit(benchmark::kMillisecond);

void BM_ListOneTenantOf10k(benchmark::State& state) {
  tovarin::TaskGroup group("scheduler-bench");
  auto engine = Loaded(group);
  // Loaded once outside the loop; only the listing is timed.
  storage::bench::Must(engine->LoadAndCatchUp(Context(), 10));
  size_t n = 0;
  for (auto _ : state) {
    auto tasks = engine->List(Context(), "t42");
    // A failed listing shows up as 0 in the tasks counter, while t42 has 100 stored rows.
    n = tasks ? tasks->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["tasks"] = static_cast<double>(n);
  engine.reset();
  (void)group.Stop(std::chrono::seconds(5));
}
BENCHMARK(BM_ListOneTenantOf10k)->Unit(benchmark::kMillisecond);

}  // namespace
