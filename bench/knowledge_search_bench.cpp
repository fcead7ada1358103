// The knowledge search at the sizes a tenant's chunk table reaches: p50 and
// p95 of one search, where its time goes (reading the table, tokenizing,
// vector and keyword scoring) and the C++ heap it needs at its peak, with
// the loopback embedding service and without an embedder, for a rare word, a
// common word and a Chinese query. And the time and heap peak of adding one
// 25 MiB document with 1,024-dimension vectors.
//
// The chunk tables take long to fill, so they are kept between runs in
// TOVARIN_BENCH_KNOWLEDGE_DIR (default: tovarin-knowledge-bench in the
// temporary folder); remove that folder to reclaim the space.
//   TOVARIN_BENCH_KNOWLEDGE_SIZES     chunks per case (default 10000,100000)
//   TOVARIN_BENCH_KNOWLEDGE_DIMS      vector length (default 1024)
//   TOVARIN_BENCH_KNOWLEDGE_BIG_DIMS  vector length from 1,000,000 chunks on
//                                     (default 128: 1,024 would take 8 GB)
//   TOVARIN_BENCH_KNOWLEDGE_SEARCHES  searches per case (default 20)
//   TOVARIN_BENCH_KNOWLEDGE_ADD       0 skips the 25 MiB addition
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_embeddings.hpp"
#include "heap_counter.hpp"
#include "foundation/tenant/tenant.hpp"
#include "knowledge/engine.hpp"
#include "knowledge/search.hpp"
#include "llm/embedding.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/vectors.hpp"

namespace tovarin::knowledge {
namespace {

// Registers one search case per combination of table size, embedder choice and query during static
// initialization, so the environment is read before any case runs. A search case takes its
// database from a per-size cache that fills or reopens a folder on disk, then times single
// searches and samples the heap counter around each one. The addition case builds its own database
// and document and discards them afterwards. Both kinds share one loopback embedding service, so
// each case that embeds sets the vector length it answers with before starting. Stored rows and
// search contexts use the same tenant constant and have to stay in step.
constexpr const char* kTenant = "bench";

// Unset, blank or unparsable text gives the fallback, while a parsed zero or negative number is
// returned as it is; the switch that skips the addition relies on zero getting through.
int64_t EnvInt(const char* name, int64_t fallback) {
  auto v = ParseInt(TrimSpace(Getenv(name)));
  return v ? *v : fallback;
}

std::vector<int64_t> Sizes() {
  std::vector<int64_t> out;
  std::string text = Getenv("TOVARIN_BENCH_KNOWLEDGE_SIZES");
  if (text.empty()) text = "10000,100000";
  for (const auto& part : Split(text, ",")) {
    // Entries that do not parse or are not positive are dropped one by one, so "10000,x,0" gives
    // just 10000. If nothing is left, no search case is registered.
    if (auto v = ParseInt(TrimSpace(part)); v && *v > 0) out.push_back(*v);
  }
  return out;
}

// The switch is at exactly 1,000,000: 999,999 chunks still get the ordinary length. The result is
// part of the kept folder's name, so changing a length variable fills a new folder instead of
// mixing vector lengths in one table.
int DimsFor(int64_t size) {
  return static_cast<int>(size >= 1000000 ? EnvInt("TOVARIN_BENCH_KNOWLEDGE_BIG_DIMS", 128)
                                          : EnvInt("TOVARIN_BENCH_KNOWLEDGE_DIMS", 1024));
}

std::string KeptDir() {
  std::string dir = Getenv("TOVARIN_BENCH_KNOWLEDGE_DIR");
  if (dir.empty()) dir = (std::filesystem::temp_directory_path() / "tovarin-knowledge-bench").string();
  return dir;
}

// Aborts instead of returning, so no figures are reported from a database that failed to open,
// migrate or fill.
void Must(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::abort();
  }
}

// Chunk texts of about 300 to 500 bytes: made-up words, "common" in about
// 30% of chunks, "zqxrare" in 0.1%, and a Chinese sentence holding 数据库 in
// 10%.
class TextMaker {
 public:
  // The vocabulary comes from the same generator as the later text, so one seed fixes the whole
  // sequence of chunks and vectors, provided the calls are made in the same order.
  explicit TextMaker(uint64_t seed) : rng_(seed) {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tas", "vo", "qui", "der", "san", "pho", "el", "nu"};
    // The upper bound 11 is the last index of the twelve syllables; change both together.
    std::uniform_int_distribution<int> pick(0, 11), len(2, 4);
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      // The length is drawn once, in the loop's initializer, giving words of 2 to 4 syllables, or
      // 4 to 12 bytes. Repeated words are kept.
      for (int j = len(rng_); j > 0; --j) w += syllables[pick(rng_)];
      words_.push_back(w);
    }
  }
  std::string Chunk() {
    std::uniform_int_distribution<size_t> word(0, words_.size() - 1);
    std::uniform_int_distribution<int> target(300, 500);
    std::uniform_real_distribution<double> p(0, 1);
    std::string s;
    // The three markers are drawn independently, so a chunk can hold several of them or none. In
    // 10,000 chunks that makes about 1,000 with the Chinese sentence, 3,000 with "common" and 10
    // with "zqxrare".
    if (p(rng_) < 0.10) s += "关于数据库的设计与索引说明。";
    if (p(rng_) < 0.30) s += "common ";
    if (p(rng_) < 0.001) s += "zqxrare ";
    const size_t want = static_cast<size_t>(target(rng_));
    // Markers already added count toward the target. Whole words are appended, so the text can
    // overshoot: at 499 bytes with a target of 500, a 12-byte word and ". " end it at 513.
    while (s.size() < want) {
      s += words_[word(rng_)];
      s += p(rng_) < 0.1 ? ". " : " ";
    }
    return s;
  }
  // Components are independent normal draws and are not scaled to unit length; at 1,024 dimensions
  // the vector's length is around 32.
  std::vector<double> Vector(int dims) {
    std::normal_distribution<double> n(0, 1);
    std::vector<double> v(static_cast<size_t>(dims));
    for (auto& x : v) x = n(rng_);
    return v;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

// The kept database of one size, filled on first use.
storage::DBPtr OpenKept(int64_t size, int dims) {
  const std::string dir = KeptDir() + "/chunks-" + std::to_string(size) + "-d" + std::to_string(dims);
  std::filesystem::create_directories(dir);
  const std::string done = dir + "/complete";
  // Only the marker's existence counts, not its content. A change to TextMaker therefore shows up
  // only once the kept folder is removed.
  const bool filled = std::filesystem::exists(done);
  if (!filled) {
    std::error_code ec;
    // Without the marker, an earlier fill stopped partway. Its database and side files go
    // together, so the inserts below start from an empty table and do not meet chunk ids that are
    // already there.
    for (const char* f : {"/tovarin.db", "/tovarin.db-wal", "/tovarin.db-shm"}) std::filesystem::remove(dir + f, ec);
  }
  auto opened = storage::NewDB(dir + "/tovarin.db");
  if (!opened) Must(Fail(opened.error()), "open");
  storage::DBPtr db = *opened;
  // Runs for a kept database too, before the early return, so an older folder is brought to the
  // current schema.
  Must(storage::RunMigrations(Context(), *db), "migrate");
  if (filled) return db;

  std::fprintf(stderr, "filling %lld chunks of %d dimensions in %s\n", static_cast<long long>(size), dims,
               dir.c_str());
  // Seeding with the size makes a refill of the same size and dimensions produce the same rows.
  TextMaker maker(static_cast<uint64_t>(size));
  const std::string now = "2026-01-01 00:00:00.000000000+00:00";
  constexpr int64_t kBatch = 5000;
  // Each batch commits on its own, which bounds the size of a transaction: 10,000 chunks take two,
  // 0 to 4,999 and 5,000 to 9,999.
  for (int64_t from = 0; from < size; from += kBatch) {
    Must(db->Transaction(Context(),
                         [&](storage::Tx& tx) -> Status {
                           for (int64_t i = from; i < std::min(size, from + kBatch); ++i) {
                             TOVARIN_TRY(tx.Exec(
                                 Context(),
                                 "INSERT INTO knowledge.chunks (id, tenant_id, document_id, content, "
                                 "retrieval_count, created_at, embedding) VALUES (?, ?, ?, ?, 0, ?, ?)",
                                 {"chunk-" + std::to_string(i), kTenant, "doc-" + std::to_string(i / 20),
                                  maker.Chunk(), now, storage::Blob{storage::EncodeVector(maker.Vector(dims))}}));
                           }
                           return Ok();
                         }),
         "fill");
  }
  // Written only after the last batch has committed; any earlier, and an interrupted fill would
  // pass for a full one.
  std::ofstream(done) << size << "\n";
  return db;
}

struct Kept {
  storage::DBPtr db;
  std::shared_ptr<storage::KnowledgeRepository> repo;
  int dims = 0;
};

// Opens each size once per process, so the cases of one size share a connection and repository.
// The map is never destroyed, which keeps the databases out of static teardown, and its references
// stay valid when other sizes are added. There is no lock: the cases are registered without extra
// threads.
Kept& KeptFor(int64_t size) {
  static auto* all = new std::map<int64_t, Kept>();
  auto it = all->find(size);
  if (it != all->end()) return it->second;
  Kept k;
  k.dims = DimsFor(size);
  k.db = OpenKept(size, k.dims);
  k.repo = storage::NewKnowledgeRepository(k.db, logging::Logger());
  return (*all)[size] = std::move(k);
}

fixtures::FakeEmbeddingService& Service() {
  static auto* svc = new fixtures::FakeEmbeddingService();
  return *svc;
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is q times the count,
// capped at the last element: with 20 samples p50 is the 11th smallest and p95 the largest. Needs
// at least one sample.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_Search(benchmark::State& state, int64_t size, bool with_embedder, std::string query) {
  // Done before the timed loop, so a first-time fill does not count toward any search.
  Kept& kept = KeptFor(size);
  std::shared_ptr<EmbeddingProvider> embedder;
  if (with_embedder) {
    embedder = llm::NewOpenAIEmbeddingClient("sk-bench", Service().BaseURL(), "bench-embed", kept.dims);
    // The service is shared with the other sizes and the addition, so its answer length is set
    // again here to match the stored vectors.
    Service().Answer({.dim = kept.dims});
  }
  auto searcher = NewSearcherWithPersistence(kept.repo, embedder, 0.5);
  const Context ctx = tenant::WithTenant(Context(), kTenant);
  std::vector<double> ms;
  SearchProfile total;
  int64_t peak = 0;
  size_t hits = 0;
  for (auto _ : state) {
    SearchProfile p;
    // The peak is lowered to the current use before each search, so the difference afterwards is
    // that search's own growth: 40 MiB in use and a peak of 65 MiB count as 25. The largest growth
    // over all searches is reported.
    const int64_t base = ::tovarin::bench::Heap().in_use.load();
    ::tovarin::bench::Heap().peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = searcher->SearchProfiled(ctx, query, 10, 0.7, 0.3, &p);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError(r.error().message().c_str());
    hits = r ? r->size() : 0;
    peak = std::max(peak, ::tovarin::bench::Heap().peak.load() - base);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    total.reading += p.reading;
    total.tokenizing += p.tokenizing;
    total.vector += p.vector;
    total.keyword += p.keyword;
    total.records += p.records;
  }
  // Shares are relative to the five profiled phases added over all searches, not to the wall time,
  // so they sum to 100 even if a search spends time outside them. A zero sum gives 0 for each
  // share instead of dividing by zero.
  const double sum = static_cast<double>((total.reading + total.tokenizing + total.vector + total.keyword + total.records).count());
  auto share = [&](std::chrono::nanoseconds part) { return sum > 0 ? 100.0 * static_cast<double>(part.count()) / sum : 0; };
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["read_pct"] = share(total.reading);
  state.counters["tok_pct"] = share(total.tokenizing);
  state.counters["vec_pct"] = share(total.vector);
  state.counters["kw_pct"] = share(total.keyword);
  state.counters["rec_pct"] = share(total.records);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["dims"] = kept.dims;
}

// One 25 MiB document, about 65,000 chunks, every chunk embedded by the
// loopback service at 1,024 dimensions, stored in a fresh database.
void BM_Add25MiB(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so from here on tmpl is the path of the new
  // folder.
  if (!mkdtemp(tmpl.data())) std::abort();
  auto opened = storage::NewDB(tmpl + "/tovarin.db");
  if (!opened) std::abort();
  storage::DBPtr db = *opened;
  Must(storage::RunMigrations(Context(), *db), "migrate");
  auto repo = storage::NewKnowledgeRepository(db, logging::Logger());
  Service().Answer({.dim = 1024});
  auto embedder = llm::NewOpenAIEmbeddingClient("sk-bench", Service().BaseURL(), "bench-embed", 1024);
  auto engine = NewEngine(repo, embedder, NewSearcherWithPersistence(repo, embedder, 0.5), ChunkConfig{500, 100});
  TextMaker maker(7);
  std::string doc;
  // The document is built before the loop, which keeps its generation out of the time and its
  // memory in the heap baseline. Blank lines separate pairs of chunks, and the resize cuts the
  // overshoot to exactly 26,214,400 bytes.
  while (doc.size() < (size_t{25} << 20)) {
    doc += maker.Chunk();
    doc += maker.Chunk();
    doc += "\n\n";
  }
  doc.resize(size_t{25} << 20);
  const Context ctx = tenant::WithTenant(Context(), kTenant);
  int64_t peak = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t base = ::tovarin::bench::Heap().in_use.load();
    ::tovarin::bench::Heap().peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    auto added = engine->AddDocument(ctx, kTenant, "big", doc, "upload", std::nullopt);
    // Overwritten by each iteration, so it is the whole result only because the case is registered
    // with one iteration.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = std::max(peak, ::tovarin::bench::Heap().peak.load() - base);
    if (!added.ok()) state.SkipWithError(added.err.message().c_str());
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  (void)db->Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

// Registered when the program starts, from the environment.
const bool kRegistered = [] {
  const int64_t searches = EnvInt("TOVARIN_BENCH_KNOWLEDGE_SEARCHES", 20);
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"rare", "zqxrare"}, {"common", "common"}, {"chinese", "数据库设计"}};
  for (int64_t size : Sizes()) {
    for (bool embed : {true, false}) {
      for (const auto& [label, q] : queries) {
        const std::string name = "Search/" + std::to_string(size) + "/" + (embed ? "embedder" : "keywords") + "/" + label;
        benchmark::RegisterBenchmark(name.c_str(), BM_Search, size, embed, q)
            ->Iterations(searches)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  if (EnvInt("TOVARIN_BENCH_KNOWLEDGE_ADD", 1) != 0) {
    benchmark::RegisterBenchmark("Add25MiBDocument", BM_Add25MiB)->Iterations(1)->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
}  // namespace tovarin::knowledge
