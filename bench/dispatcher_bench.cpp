// A burst of 1,000 background dispatches with a no-op job and the default
// pool of 3, over in-memory stores and over the real stores on a temporary
// database: the time until the last task has settled, the cost of one
// Dispatch call and the peak number of threads. Every task must settle
// "succeeded"; a run where one does not stops with an error.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agent/dispatcher.hpp"
#include "bench_db.hpp"
#include "common/task_group.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/task_instruction_repository.hpp"

namespace tovarin::agent {
namespace {

namespace sa = storage::agent;
using namespace std::chrono_literals;

// Sends 1000 trivial jobs through a fresh dispatcher and waits on each job's result queue, while a
// side thread samples the process's thread count. runBurst holds the whole measurement; the two
// benchmarks differ only in the repositories they hand it, maps and stubs in memory or tables in a
// temporary database. Results are counted first, then each task's row is read back, so both the
// reported outcome and the stored status are checked. The counters come from clocks read inside
// the run, apart from the benchmark's own time.
constexpr int kBurst = 1000;

// Rows in a map; progress and optional abilities are left out.
class MemTasks : public sa::TaskRepository {
 public:
  Status AppendProgress(const Context&, const std::string&, const std::string&) override { return {}; }
  Status Create(const Context&, sa::AgentTask* t) override {
    std::lock_guard lk(mu_);
    // Stores a copy, so later changes to the caller's task do not reach the map; a repeated
    // task_id replaces the earlier row.
    rows_[t->task_id] = *t;
    return {};
  }
  Result<std::optional<sa::AgentTask>> Get(const Context&, const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    // An unknown id is a successful call with an empty optional, not an error, which is why the
    // check in runBurst tests both levels.
    if (it == rows_.end()) return std::optional<sa::AgentTask>();
    return std::optional<sa::AgentTask>(it->second);
  }
  Result<sa::TaskList> List(const Context&, const sa::TaskListFilter&) override { return sa::TaskList{}; }
  Result<int64_t> MarkInterruptedOnStartup(const Context&) override { return 0; }
  Status UpdateStatus(const Context&, const std::string& id, const std::string& status,
                      const sa::TaskOutcome*) override {
    std::lock_guard lk(mu_);
    // Only the status is kept and the outcome is dropped. An id that was not created gets a new
    // row here, with its other fields at their defaults.
    rows_[id].status = status;
    return {};
  }

 private:
  // Guards rows_, since the repository may be called from the dispatching thread and from workers
  // at once.
  std::mutex mu_;
  std::map<std::string, sa::AgentTask> rows_;
};

// Keeps nothing: appends are accepted and dropped, and each query answers zero or an empty list,
// so a task has no instructions waiting.
class MemInstructions : public sa::TaskInstructionRepository {
 public:
  Result<int64_t> Append(const Context&, const std::string&, const std::string&) override { return 0; }
  Result<int64_t> CountPending(const Context&, const std::string&) override { return 0; }
  Result<int64_t> ExpireAll(const Context&, const std::string&) override { return 0; }
  Result<std::vector<std::string>> FetchAndConsume(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<sa::AgentTaskInstruction>> ListByTask(const Context&, const std::string&) override {
    return std::vector<sa::AgentTaskInstruction>{};
  }
};

// Drops the brief and answers with a fixed id, which keeps conversation storage out of the
// measurement.
class NullSink : public ConversationBriefSink {
 public:
  Result<std::string> AppendAssistantBrief(const Context&, const std::string&, const std::string&) override {
    return std::string("m");
  }
};

// Reads the kernel's own count for this process, so the main thread and the sampler are included.
// "Threads:" is eight characters long, and stoll skips the tab after it; 0 means that the line was
// not found.
int64_t threadsNow() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return 0;
}

void runBurst(benchmark::State& state, const std::shared_ptr<sa::TaskRepository>& tasks,
              const std::shared_ptr<sa::TaskInstructionRepository>& instr) {
  for (auto _ : state) {
    // Must outlive the dispatcher, which is given its address.
    TaskGroup group("dispatcher-bench");
    auto d = std::make_shared<AsyncWorkerDispatcher>(logging::Logger(),
                                                     AsyncWorkerDispatcher::Options{.group = &group});
    d->SetTaskRepository(tasks);
    d->SetInstructionRepository(instr);
    d->SetBriefSink(std::make_shared<NullSink>());

    std::atomic<bool> sampling{true};
    // Starts from the count before the burst, so the peak is never below that even if the sampler
    // gets no turn.
    std::atomic<int64_t> peak{threadsNow()};
    std::thread sampler([&] {
      while (sampling) {
        const int64_t n = threadsNow();
        int64_t p = peak.load();
        // A failed exchange reloads p with the stored peak, so the loop ends once n is stored or
        // is no longer larger. With a pause of 1 ms between samples, a shorter spike can be
        // missed.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::this_thread::sleep_for(1ms);
      }
    });

    const std::string run = std::to_string(state.iterations());
    std::vector<ResultQueue> queues;
    queues.reserve(kBurst);
    auto t0 = std::chrono::steady_clock::now();
    // Sums the time inside the Dispatch calls alone, to be divided by kBurst: 50 ms in all would
    // give 50 us a call.
    std::chrono::nanoseconds in_dispatch{0};
    for (int i = 0; i < kBurst; ++i) {
      auto a = std::chrono::steady_clock::now();
      queues.push_back(d->Dispatch(Context(), "bench-" + run + "-" + std::to_string(i), "conv", "call", "spawn_worker",
                                   false, "worker", "pro", [](const Context&) {
                                     return workerAnswer{R"({"status":"success","summary":"ok"})", Error()};
                                   }));
      in_dispatch += std::chrono::steady_clock::now() - a;
    }
    int ok = 0;
    // Waiting in dispatch order is enough, because the total is taken only after the last queue
    // has answered, whichever job finished first. An empty result counts as not succeeded.
    for (auto& q : queues) {
      auto r = q->Receive();
      if (r && r->Success) ++ok;
    }
    auto total = std::chrono::steady_clock::now() - t0;
    // The sampler is stopped and joined before the checks, since leaving the loop with a joinable
    // std::thread would terminate the program.
    sampling = false;
    sampler.join();
    if (ok != kBurst) {
      state.SkipWithError(("only " + std::to_string(ok) + " of 1000 succeeded").c_str());
      break;
    }
    for (int i = 0; i < kBurst; ++i) {
      auto row = tasks->Get(Context(), "bench-" + run + "-" + std::to_string(i));
      if (!row || !*row || (*row)->status != "succeeded") {
        state.SkipWithError("a row did not settle succeeded");
        break;
      }
    }
    state.counters["settle_all_ms"] = std::chrono::duration<double, std::milli>(total).count();
    state.counters["dispatch_us"] =
        std::chrono::duration<double, std::micro>(in_dispatch).count() / static_cast<double>(kBurst);
    state.counters["peak_threads"] = static_cast<double>(peak.load());
    // Gives up this function's reference before the group that the dispatcher works on is stopped.
    d.reset();
    (void)group.Stop(10s);
  }
}

void BM_DispatchBurstMemory(benchmark::State& state) {
  runBurst(state, std::make_shared<MemTasks>(), std::make_shared<MemInstructions>());
}

void BM_DispatchBurstSQLite(benchmark::State& state) {
  // Declared before the repositories so that the database outlives them; both tables are created
  // before the burst, outside its timing.
  storage::bench::BenchDB db;
  auto tasks = storage::NewAgentTaskRepository(db.db, logging::Logger());
  storage::bench::Must(tasks->AutoMigrate(Context()));
  auto instr = storage::NewTaskInstructionRepository(db.db, logging::Logger());
  storage::bench::Must(instr->AutoMigrate(Context()));
  runBurst(state, tasks, instr);
}

// One iteration is one full burst, so the counters describe that single run.
BENCHMARK(BM_DispatchBurstMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispatchBurstSQLite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovarin::agent
