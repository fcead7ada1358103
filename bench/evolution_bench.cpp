// What self-evolution costs a chat turn: Observe with a full observer (1000
// entries to compare against) and the real meta repository writing the
// count on a temporary database; and mining 1000 observations in a run.
#include <benchmark/benchmark.h>

#include "bench_db.hpp"
#include "evolution/engine.hpp"
#include "storage/evolution_meta_repository.hpp"

namespace tovarin::evolution {
namespace {

// Argument 1: with the meta repository (the running system); 0: the
// observer alone, to tell the two costs apart.
void BM_ObserveFullObserver(benchmark::State& state) {
  storage::bench::BenchDB db;
  auto observer = NewSimpleObserver();
  auto engine =
      NewEvolutionEngine(EvolutionConfig{.interval = 100, .cooldown = std::chrono::minutes(5)}, nullptr, nullptr);
  engine->WithObserver(observer);
  if (state.range(0) == 1) engine->WithPersistence(storage::NewEvolutionMetaRepository(db.db, {}));
  const SortedJson values = {{"conversation_id", "c-1"}, {"has_reply", true}};
  int64_t i = 0;
  // Distinct users: every report walks the whole buffer and evicts the oldest.
  for (; i < static_cast<int64_t>(kObserverCapacity); ++i) {
    (void)observer->Report(Context(),
                           Observation{.user_id = storage::bench::Numbered("u", i), .action = "chat_completed"});
  }
  for (auto _ : state) {
    (void)engine->Observe(Context(), storage::bench::Numbered("u", i++), "chat_completed", values);
  }
  if (observer->Len() != kObserverCapacity) state.SkipWithError("observer not full");
}
BENCHMARK(BM_ObserveFullObserver)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Mine1000(benchmark::State& state) {
  std::vector<Observation> obs;
  for (int64_t i = 0; i < 1000; ++i) {
    obs.push_back(Observation{.user_id = storage::bench::Numbered("u", i % 50),
                              .action = storage::bench::Numbered("action-", i % 20),
                              .context = {{"turn_count", i}},
                              .timestamp = Time::FromUnix(1700000000 + i)});
  }
  FrequencyPatternMiner miner(5, 1);
  for (auto _ : state) {
    auto patterns = miner.Mine(Context(), obs);
    benchmark::DoNotOptimize(patterns);
  }
}
BENCHMARK(BM_Mine1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovarin::evolution
