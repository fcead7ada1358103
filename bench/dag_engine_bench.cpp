// The DAG engine's own cost per node: a no-op executor, the in-memory
// tracker without a store, no checkpoints and no statistics, for 100
// independent nodes (MaxParallel 5) and a chain of 100. For reference the
// same runs with the SQLite event store and database checkpoints.
// The counter us_per_node is the run's time divided by its nodes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_db.hpp"
#include "common/task_group.hpp"
#include "storage/dag_checkpoint_repository.hpp"
#include "workflow/dag_engine.hpp"

namespace tovarin::workflow {
namespace {

// Runs a workflow of 100 nodes that do no work, so the time left is the engine's scheduling and
// tracking. Nodes builds the graph either flat or as a chain, and Run wires up one engine, with or
// without database-backed progress and checkpoints, then executes the same graph in each
// iteration. Setup stays outside the timed loop, and a run that does not end as COMPLETED aborts
// the benchmark.
constexpr int kNodes = 100;

class NoopExecutor final : public NodeExecutor {
 public:
  Result<std::optional<NodeResult>> ExecuteNode(const Context&, const DAGNode&,
                                                const std::vector<NodeResult>&) override {
    return std::optional<NodeResult>(NodeResult{});
  }
};

NodeList Nodes(bool chain) {
  NodeList nodes;
  for (int i = 0; i < kNodes; ++i) {
    auto n = std::make_shared<DAGNode>();
    n->id = storage::bench::Numbered("n", i);
    n->name = n->id;
    // Node 0 has no dependency and each later one waits for the node before it, so a chain has one
    // node ready at a time and max_parallel gains nothing.
    if (chain && i > 0) n->dependencies = {storage::bench::Numbered("n", i - 1)};
    nodes.push_back(n);
  }
  return nodes;
}

void Run(benchmark::State& state, bool chain, bool with_store) {
  // Declared first so that it is destroyed last: the engine is given its address, and the side
  // writer is started on it.
  TaskGroup group("dag-bench");
  std::unique_ptr<storage::bench::BenchDB> db;
  std::shared_ptr<SideWriter> writer;
  auto engine = NewDAGEngineWith(SystemClock(), &group);
  DAGConfig cfg = DefaultDAGConfig();
  cfg.max_parallel = 5;
  if (with_store) {
    // The tables and the started writer must be in place before the first Execute, which records
    // its events and checkpoints through them.
    db = std::make_unique<storage::bench::BenchDB>();
    writer = NewSideWriter(logging::Logger());
    storage::bench::Must(writer->Start(group));
    auto events = NewSQLiteProgressEventStore(db->db);
    events->ensureTable();
    engine->SetProgressTracker(NewMemoryProgressTrackerWithStore(events, writer));
    auto checkpoints = storage::NewDBCheckpointManager(db->db, logging::Logger());
    storage::bench::Must(checkpoints->AutoMigrate(Context()));
    engine->SetCheckpointManager(checkpoints);
    cfg.enable_checkpoint = true;
  } else {
    engine->SetProgressTracker(NewMemoryProgressTracker());
  }
  const NodeList nodes = Nodes(chain);
  auto executor = std::make_shared<NoopExecutor>();
  for (auto _ : state) {
    auto run = engine->Execute(Context(), nodes, cfg, executor);
    if (!run || run->status != "COMPLETED") storage::bench::Fatal("run did not complete");
  }
  // The rate divides the value by elapsed seconds and the inversion turns that into microseconds
  // per node. For 10 runs of 2 ms: 10 * 100 * 1e-6 = 0.001, over 0.02 s is 0.05, inverted 20.
  state.counters["us_per_node"] = benchmark::Counter(static_cast<double>(state.iterations()) * kNodes * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  (void)group.Stop(std::chrono::seconds(30));
}

void BM_Independent100(benchmark::State& state) { Run(state, false, false); }
void BM_Chain100(benchmark::State& state) { Run(state, true, false); }
void BM_Independent100_SQLite(benchmark::State& state) { Run(state, false, true); }
void BM_Chain100_SQLite(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_Independent100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chain100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Independent100_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Chain100_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tovarin::workflow
