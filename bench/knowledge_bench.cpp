// Costs of the memory and knowledge stores at the sizes a long-used
// installation reaches: the memory keyword search over one user's memories,
// the similarity search over a tenant's chunk vectors (time and C++ heap
// allocations per query, from memory and by a scan of the table), the wait
// of a short statement beside a looping scan, the knowledge-base keyword
// search and the full-text check or rebuild at start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/tenant/tenant.hpp"
#include "bench_db.hpp"
#include "heap_counter.hpp"
#include "storage/db.hpp"
#include "storage/knowledge_base_repository.hpp"
#include "storage/knowledge_repository.hpp"
#include "storage/memory_repository.hpp"
#include "storage/migrate.hpp"
#include "storage/vectors.hpp"

namespace tovarin::storage {
namespace {

using bench::BenchDB;
using bench::Must;

// Word pools: made-up Latin words and two-character CJK words.
struct Words {
  std::vector<std::string> latin;
  std::vector<std::string> cjk;
  explicit Words(std::mt19937& rng) {
    const char* syllables[] = {"ka", "to", "mi", "re", "su", "na", "lo", "pe", "di", "fu", "ga", "ho", "ji", "be"};
    std::uniform_int_distribution<int> syl(0, 13), han(0x4E00, 0x4E00 + 3000);
    for (int i = 0; i < 400; ++i) {
      latin.push_back(std::string(syllables[syl(rng)]) + syllables[syl(rng)] + syllables[syl(rng)] + "x");
      std::string w;
      AppendRune(w, static_cast<char32_t>(han(rng)));
      AppendRune(w, static_cast<char32_t>(han(rng)));
      cjk.push_back(w);
    }
  }
};

// ---- memory keyword search -------------------------------------------------------------

struct MemoryFixture {
  BenchDB bench;
  std::shared_ptr<MemoryRepository> repo = NewMemoryRepository(bench.db, logging::Logger());
  std::string two_terms;
  std::string sixteen_terms;

  MemoryFixture() {
    std::mt19937 rng(7);
    Words words(rng);
    std::uniform_int_distribution<size_t> pick(0, words.latin.size() - 1);
    std::uniform_real_distribution<double> importance(0, 1);
    const Context ctx;
    Must(bench.db->Transaction(ctx, [&](Tx& tx) -> Status {
      for (int i = 0; i < 100000; ++i) {
        std::string content;
        for (int w = 0; w < 6; ++w) content += words.latin[pick(rng)] + " " + words.cjk[pick(rng)] + " ";
        TOVARIN_TRY(tx.Exec(ctx,
                            "INSERT INTO memory.memories (id, tenant_id, user_id, account_id, memory_type, content, "
                            "importance_score, created_at, updated_at, topic) VALUES (?, 't1', 'u1', '', 'L3', ?, ?, "
                            "?, ?, ?)",
                            {bench::Numbered("m", i), content, importance(rng), Time::FromUnix(1700000000 + i),
                             Time::FromUnix(1700000000 + i), words.cjk[pick(rng)]}));
      }
      return Ok();
    }));
    two_terms = words.latin[3] + " " + words.cjk[5];
    for (int i = 0; i < 8; ++i) sixteen_terms += words.latin[10 + i] + " " + words.cjk[20 + i] + " ";
  }
};

// Fixtures are made on first use and destroyed (their folders removed) at exit.
MemoryFixture& Memories() {
  static const auto f = std::make_unique<MemoryFixture>();
  return *f;
}

// SearchFTS over 100,000 memories of one user; range(0) is the term count.
void BM_MemorySearchFTS(benchmark::State& state) {
  auto& f = Memories();
  const std::string& query = state.range(0) == 2 ? f.two_terms : f.sixteen_terms;
  const Context ctx = middleware::WithIdentity(Context(), "u1", "t1", "user", "j", "");
  size_t found = 0;
  for (auto _ : state) {
    auto r = f.repo->SearchFTS(ctx, "u1", query, 10);
    if (!r) state.SkipWithError(r.error().message().c_str());
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["terms"] = static_cast<double>(SqliteFTSWords(query).size());
  state.counters["results"] = static_cast<double>(found);
}
// The search splits its scan over threads: CPU time is the process's.
BENCHMARK(BM_MemorySearchFTS)->Arg(2)->Arg(16)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- chunk similarity ---------------------------------------------------------------------

constexpr int kDims = 1536;

struct ChunkFixture {
  BenchDB bench;
  std::shared_ptr<KnowledgeRepository> repo = NewKnowledgeRepository(bench.db, logging::Logger());
  std::vector<double> query;

  explicit ChunkFixture(int chunks) {
    std::mt19937 rng(11);
    std::normal_distribution<double> n(0, 1);
    const Context ctx;
    Must(bench.db->Transaction(ctx, [&](Tx& tx) -> Status {
      std::vector<double> v(kDims);
      for (int i = 0; i < chunks; ++i) {
        for (auto& x : v) x = n(rng);
        TOVARIN_TRY(tx.Exec(ctx,
                            "INSERT INTO knowledge.chunks (id, tenant_id, account_id, document_id, content, "
                            "created_at, embedding) VALUES (?, 't1', '', ?, ?, ?, ?)",
                            {bench::Numbered("c", i), bench::Numbered("d", i / 20),
                             bench::Numbered("一段大约两百字的文本内容，代表文档被切分后的一个分块。", i),
                             Time::FromUnix(1700000000 + i), Blob{EncodeVector(v)}}));
      }
      return Ok();
    }));
    query.resize(kDims);
    for (auto& x : query) x = n(rng);
  }
};

// One fixture at a time: the 100,000-chunk one takes about 1.2 GB on disk.
ChunkFixture& Chunks(int chunks) {
  static std::unique_ptr<ChunkFixture> f;
  static int made = 0;
  if (made != chunks) {
    f.reset();
    f = std::make_unique<ChunkFixture>(chunks);
    made = chunks;
  }
  return *f;
}

// SearchSimilar over range(0) chunks of 1,536 dimensions, top 10; range(1)
// 1 for the search (from memory while the tenant's vectors fit the bound),
// 0 for the scan of the table it replaces.
void BM_SearchSimilar(benchmark::State& state) {
  auto& f = Chunks(static_cast<int>(state.range(0)));
  const bool cached = state.range(1) == 1;
  const Context ctx = tenant::WithTenant(Context(), "t1");
  if (cached) (void)f.repo->SearchSimilar(ctx, f.query, 10);  // the first search reads the vectors in
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = ::tovarin::bench::Heap().allocations.load(std::memory_order_relaxed);
    auto r = cached ? f.repo->SearchSimilar(ctx, f.query, 10) : f.repo->SearchSimilarStreaming(ctx, f.query, 10);
    allocations += ::tovarin::bench::Heap().allocations.load(std::memory_order_relaxed) - before;
    if (!r || r->size() != 10) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_query"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchSimilar)
    ->ArgNames({"chunks", "cached"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

// The wait of a short statement on the main connection while another
// thread scans a tenant's vectors in a loop: range(0) 0 runs the scan on the
// main connection (as every statement did before the read-only
// connections), 1 on a read-only connection. Reported: p50 and p99 of
// "SELECT 1" in milliseconds.
void BM_ShortStatementBesideAScan(benchmark::State& state) {
  auto& f = Chunks(10000);
  const bool on_reader = state.range(0) == 1;
  std::atomic<bool> stop{false};
  const std::string scan =
      "SELECT id, document_id, tenant_id, content, embedding FROM knowledge.chunks WHERE tenant_id = 't1'";
  std::thread scanner([&] {
    while (!stop.load()) {
      std::function<bool(const RowView&)> each = [](const RowView& r) {
        benchmark::DoNotOptimize(r.Bytes(4).size());
        return true;
      };
      if (on_reader) {
        (void)f.bench.db->ReadEachView(Context(), scan, {}, each);
      } else {
        (void)f.bench.db->QueryEachView(Context(), scan, {}, each);
      }
      // A moment between scans, as between a user's searches; without it
      // the scanner takes the connection lock straight back.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = f.bench.db->QueryInt(Context(), "SELECT 1");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Spread the statements over the scan's passes.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  scanner.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ShortStatementBesideAScan)
    ->ArgName("on_reader")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// For comparison: every chunk read into a list with its vector, then scored
// and sorted (the straightforward form of the same search).
void BM_SearchSimilarByFullRead(benchmark::State& state) {
  auto& f = Chunks(10000);
  const Context ctx = tenant::WithTenant(Context(), "t1");
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = ::tovarin::bench::Heap().allocations.load(std::memory_order_relaxed);
    auto all = f.repo->GetAllChunks(ctx);
    std::vector<std::pair<double, const Chunk*>> scored;
    for (const auto& c : *all) {
      if (c.embedding.size() == f.query.size()) scored.emplace_back(CosineSim(f.query, c.embedding), &c);
    }
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    allocations += ::tovarin::bench::Heap().allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(scored);
  }
  state.counters["allocs_per_query"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchSimilarByFullRead)->Unit(benchmark::kMillisecond);

// ---- knowledge-base keyword search and the start-up rebuild ---------------------------------------

struct BaseFixture {
  BenchDB bench;
  std::shared_ptr<KnowledgeBaseRepository> repo = NewKnowledgeBaseRepository(bench.db);

  BaseFixture() {
    std::mt19937 rng(13);
    Words words(rng);
    std::uniform_int_distribution<size_t> pick(0, words.latin.size() - 1);
    const Context ctx;
    Must(bench.db->Transaction(ctx, [&](Tx& tx) -> Status {
      for (int i = 0; i < 100000; ++i) {
        // Every document holds the common term; one in 10,000 the rare one.
        std::string content = "知识库条目：";
        for (int w = 0; w < 12; ++w) content += words.cjk[pick(rng)] + words.latin[pick(rng)] + " ";
        if (i % 10000 == 0) content += "稀有词条";
        TOVARIN_TRY(
            tx.Exec(ctx,
                    "INSERT INTO knowledge_documents (id, kb_id, account_id, title, content, created_at) "
                    "VALUES (?, 'kb1', '', ?, ?, ?)",
                    {bench::Numbered("d", i), bench::Numbered("文档 ", i), content, Time::FromUnix(1700000000 + i)}));
      }
      return Ok();
    }));
    Must(repo->InitFTS(ctx));
  }
};

BaseFixture& Bases() {
  static const auto f = std::make_unique<BaseFixture>();
  return *f;
}

// Search of 100,000 documents of one base, top 3: range(0) 0 for a term in
// every document, 1 for a term in ten.
void BM_KnowledgeBaseSearch(benchmark::State& state) {
  auto& f = Bases();
  const std::string query = state.range(0) == 0 ? "知识库" : "稀有词条";
  size_t found = 0;
  for (auto _ : state) {
    auto r = f.repo->Search(Context(), "kb1", query, 3);
    if (!r) state.SkipWithError(r.error().message().c_str());
    found = r ? r->size() : 0;
  }
  state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(BM_KnowledgeBaseSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// InitFTS over the same 100,000 documents at a start: range(0) 0 for a
// first start (no index yet: drop, create and rebuild), 1 for a later one
// (the index matches the documents: only the check).
void BM_InitFTS(benchmark::State& state) {
  auto& f = Bases();
  const bool first = state.range(0) == 0;
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      auto dropped = f.bench.db->Exec(Context(), "DROP TABLE IF EXISTS knowledge_documents_fts");
      if (!dropped) Must(Status(Fail(dropped.error())));
      state.ResumeTiming();
    }
    Must(f.repo->InitFTS(Context()));
  }
  auto in_step = f.repo->FTSInStep(Context());
  if (!in_step || !*in_step) state.SkipWithError("index out of step after InitFTS");
}
BENCHMARK(BM_InitFTS)->ArgName("later_start")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tovarin::storage
