// The usage mirror: folding 100,000 mixed rows by bill source, and the local
// list (first page) and summary over 100,000 stored rows of one account.
#include <benchmark/benchmark.h>

#include "bench_db.hpp"
#include "cloud/billing/billing.hpp"

namespace tovarin::cloud::billing {
namespace {

constexpr int kRows = 100000;

// Builds row i from i alone, so each run and both users of the rows, the in-memory fold and the
// stored table, see the same data.
BillingTransaction Mixed(int i) {
  static const char* kModels[] = {"tovarin-flash", "tovarin-pro", "tovarin-fast", "tovarin-embedding", "gpt-x"};
  static const char* kSources[] = {"session:c1", "session:c2", "system:digest", "system:memory", "mcp:tool"};
  BillingTransaction r;
  r.id = storage::bench::Numbered("tx-", i);
  r.fingerprint = "acc-1";
  r.type = i % 10 == 0 ? "topup" : "usage";
  r.model_name = kModels[i % 5];
  // Dividing by 5 first moves the source on only once per round of models, so 25 rows in a row
  // cover each pairing of model and source. With i % 5 alone, a model would always have the same
  // source. Row 7 gets model 2 and source 1.
  r.source = kSources[(i / 5) % 5];
  r.quota = i % 17;
  r.prompt_tokens = i % 100;
  r.completion_tokens = i % 30;
  // One row per second, with the day moving on after 86,400 rows: row 90,000 has sec 3600 and
  // becomes 2025-03-02T01:00:00.
  const int sec = i % 86400;
  r.created_at = fmt::format("2025-03-{:02}T{:02}:{:02}:{:02}+08:00", 1 + (i / 86400) % 28, sec / 3600,
                             (sec / 60) % 60, sec % 60);
  r.synced_at = "2025-03-31T00:00:00+08:00";
  return r;
}

void BM_AggregateBySource(benchmark::State& state) {
  std::vector<BillingTransaction> rows;
  rows.reserve(kRows);
  // The rows are built before the timed loop, so only the fold is measured.
  for (int i = 0; i < kRows; ++i) rows.push_back(Mixed(i));
  for (auto _ : state) benchmark::DoNotOptimize(AggregateBySource(rows));
}
BENCHMARK(BM_AggregateBySource)->Unit(benchmark::kMillisecond);

struct StoredRows {
  storage::bench::BenchDB bdb;
  StoredRows() {
    // Must come before the inserts; the general migrations have already run in BenchDB's
    // constructor.
    storage::bench::Must(Migrate(Context(), *bdb.db));
    // One transaction holds all the inserts, so the set-up pays for one commit instead of 100,000.
    // A failed insert returns its error through Must, which removes the folders and stops the
    // program.
    storage::bench::Must(bdb.db->Transaction(Context(), [](storage::Tx& tx) -> Status {
      for (int i = 0; i < kRows; ++i) {
        const auto r = Mixed(i);
        TOVARIN_TRY(tx.Exec(Context(),
                            "INSERT INTO billing_transactions (id, fingerprint, type, amount_yuan, balance_after, "
                            "created_at, synced_at, model_name, quota, prompt_tokens, completion_tokens, source) "
                            "VALUES (?, ?, ?, 0, 0, ?, ?, ?, ?, ?, ?, ?)",
                            {r.id, r.fingerprint, r.type, r.created_at, r.synced_at, r.model_name, r.quota,
                             r.prompt_tokens, r.completion_tokens, r.source}));
      }
      return Ok();
    }));
  }
};

void BM_ListFirstPage(benchmark::State& state) {
  StoredRows s;  // its folder is removed when the benchmark ends
  for (auto _ : state) benchmark::DoNotOptimize(List(Context(), *s.bdb.db, "acc-1", 1, 30, "", "", ""));
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  StoredRows s;
  for (auto _ : state) benchmark::DoNotOptimize(Summary(Context(), *s.bdb.db, "acc-1", "", ""));
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin::cloud::billing
