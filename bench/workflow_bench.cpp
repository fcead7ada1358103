// DAG progress events with the database store attached: what Emit costs the
// run's threads (it must never wait on the database) and how many rows per
// second the one side writer stores.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/task_group.hpp"
#include "storage/db.hpp"
#include "workflow/progress.hpp"

namespace tovarin::workflow {
namespace {

struct BenchDB {
  std::string dir;
  storage::DBPtr db;
  std::shared_ptr<SQLiteProgressEventStore> store;

  BenchDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = storage::NewDB(dir + "/tovarin.db");
    if (!opened) std::abort();
    db = *opened;
    store = NewSQLiteProgressEventStore(db);
    store->ensureTable();
  }
  ~BenchDB() {
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::shared_ptr<ProgressEvent> Event(int thread) {
  auto e = std::make_shared<ProgressEvent>();
  e->type = "NODE_DONE";
  e->execution_id = "dag-bench-" + std::to_string(thread % 3);
  e->node_id = "n1";
  e->message = "node done: step";
  e->progress = 0.5;
  e->metadata = std::map<std::string, Json>{{"title", "step"}, {"output", std::string(200, 'x')}};
  return e;
}

BenchDB* g_db = nullptr;
TaskGroup* g_group = nullptr;
std::shared_ptr<SideWriter> g_writer;
std::shared_ptr<MemoryProgressTracker> g_tracker;

// Emit from 8 threads while the writer stores behind them: the time per
// iteration is the caller's cost of one Emit.
void BM_EmitWithStore(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_db = new BenchDB();
    g_group = new TaskGroup("bench-writer");
    g_writer = NewSideWriter(logging::Logger());
    if (!g_writer->Start(*g_group)) std::abort();
    g_tracker = NewMemoryProgressTrackerWithStore(g_db->store, g_writer);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_tracker->Emit(Context(), Event(state.thread_index())));
  }
  if (state.thread_index() == 0) {
    (void)g_group->Stop(std::chrono::seconds(60));
    state.counters["dropped"] = static_cast<double>(g_writer->Dropped());
    state.counters["written"] = static_cast<double>(g_writer->Written());
    g_tracker.reset();
    g_writer.reset();
    delete g_group;
    delete g_db;
  }
}
BENCHMARK(BM_EmitWithStore)->Threads(8)->UseRealTime();

// The writer alone: 4096 queued events (a full queue) written out.
void BM_WriterRowsPerSecond(benchmark::State& state) {
  BenchDB bench;
  for (auto _ : state) {
    state.PauseTiming();
    TaskGroup group("bench-writer");
    auto writer = NewSideWriter(logging::Logger());
    auto tracker = NewMemoryProgressTrackerWithStore(bench.store, writer);
    for (size_t i = 0; i < kSideWriterCapacity; ++i) (void)tracker->Emit(Context(), Event(static_cast<int>(i)));
    state.ResumeTiming();
    if (!writer->Start(group)) std::abort();
    (void)group.Stop(std::chrono::seconds(120));  // cancelled: drains what is queued, then returns
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSideWriterCapacity));
}
BENCHMARK(BM_WriterRowsPerSecond)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tovarin::workflow
