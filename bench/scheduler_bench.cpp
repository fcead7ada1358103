// The cron dialect's next-match computation, and how late the runner fires
// when it holds many entries, on the real clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/task_group.hpp"
#include "common/time.hpp"
#include "scheduler/cron/cron.hpp"
#include "scheduler/cron/runner.hpp"

namespace {

using tovarin::Time;
namespace cron = tovarin::scheduler::cron;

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
void BM_CronNextWildcardHour(benchmark::State& state) { NextOf(state, "*/15 * * * *"); }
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
  std::vector<double> late_us;
  for (auto _ : state) {
    tovarin::TaskGroup group("cron-bench");
    auto runner = cron::CronRunner::Start(group);
    for (int i = 0; i < kJobs; ++i) (void)(*runner)->AddFunc("0 0 1 1 *", [](const tovarin::Context&) {});
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    Time start = Time::Now().Add(std::chrono::milliseconds(100));
    for (int i = 0; i < kShots; ++i) {
      Time due = start.Add(std::chrono::microseconds(500 * i));
      (*runner)->AfterFunc(due, [&, due](const tovarin::Context&) {
        double late = static_cast<double>(Time::Now().Sub(due).count()) / 1000.0;
        std::lock_guard lock(mu);
        late_us.push_back(late);
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kShots; });
    lock.unlock();
    (*runner)->Stop();
    (void)group.Stop(std::chrono::seconds(5));
  }
  std::sort(late_us.begin(), late_us.end());
  if (!late_us.empty()) {
    state.counters["late_p50_us"] = late_us[late_us.size() / 2];
    state.counters["late_p99_us"] = late_us[late_us.size() * 99 / 100];
    state.counters["late_max_us"] = late_us.back();
  }
}
BENCHMARK(BM_RunnerFireLateness)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
