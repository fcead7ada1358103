// The memory search of every chat prompt (`Search` of the memory manager) at
// 10,000, 100,000 and 1,000,000 memories of one user, filled as the system
// writes them: per turn an L1 memory and an L3 memory with its vector, and a
// few L2 preferences. Five query classes, without an embedding model and
// with the loopback embedding service. Per size and class: p50 and p95 of
// one search and the shares of the keyword search, the candidate read, the
// embedding calls and the rest (scoring, merging).
//
// The filled databases are kept between runs (bulk inserts of a million rows
// take a while) in $TOVARIN_MEMBENCH_DIR (default: the temp folder's
// "tovarin-memory-search-bench"); TOVARIN_MEMBENCH_CLEAN=1 removes the folder
// at the end. TOVARIN_MEMBENCH_MIN and _MAX bound the sizes (rows),
// TOVARIN_MEMBENCH_ITERS sets the searches per case (20).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/fake_embeddings.hpp"
#include "foundation/middleware/identity.hpp"
#include "llm/embedding.hpp"
#include "memory/manager.hpp"
#include "memory/retriever.hpp"
#include "storage/db.hpp"
#include "storage/memory_embedding_repository.hpp"
#include "storage/memory_repository.hpp"
#include "storage/migrate.hpp"
#include "storage/vectors.hpp"

namespace tovarin::memory {
namespace {

using Clock = std::chrono::steady_clock;
// Stored vectors, the fake service's answers and the embedding client all use this length, so they
// stay comparable. Databases kept from earlier runs still hold vectors of the old length after a
// change here; remove them so they are filled again.
constexpr int kDim = 64;

// A variable that is set but empty counts as unset.
std::filesystem::path BenchDir() {
  if (const char* d = std::getenv("TOVARIN_MEMBENCH_DIR"); d && *d) return d;
  return std::filesystem::temp_directory_path() / "tovarin-memory-search-bench";
}

// Time spent in each collaborator, added up over a run.
struct Shares {
  // Milliseconds. Each benchmark run has its own sums, starting at zero and covering all its
  // iterations.
  double fts = 0, query = 0, embed = 0;
};

// Passes every call on to the real storage and adds the time of Query and SearchFTS to the shares.
// The other calls go through untimed, so what they cost inside a search ends up in scoring_pct.
// The Shares pointer is not owned and must outlive this object.
class TimedStorage final : public MemoryStorage {
 public:
  TimedStorage(std::shared_ptr<MemoryStorage> inner, Shares* s) : inner_(std::move(inner)), s_(s) {}
  Result<std::map<MemoryLayer, int64_t>> CountByLayer(const Context& c, const std::string& u) override {
    return inner_->CountByLayer(c, u);
  }
  Status Delete(const Context& c, const std::string& id) override { return inner_->Delete(c, id); }
  Status IncrementAccess(const Context& c, const std::string& id) override { return inner_->IncrementAccess(c, id); }
  Result<std::vector<Memory>> Query(const Context& c, const std::string& u, const MemoryLayer& l,
                                    const std::string& s, int64_t limit, int64_t offset) override {
    const auto t0 = Clock::now();
    auto r = inner_->Query(c, u, l, s, limit, offset);
    // Added whether or not the call succeeded, so a failed read still counts as time spent.
    s_->query += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r;
  }
  Result<Memory> Save(const Context& c, Memory* m) override { return inner_->Save(c, m); }
  Result<std::vector<Memory>> SearchFTS(const Context& c, const std::string& u, const std::string& q,
                                        int64_t limit) override {
    const auto t0 = Clock::now();
    auto r = inner_->SearchFTS(c, u, q, limit);
    s_->fts += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r;
  }
  Status Update(const Context& c, const std::string& id, const std::string& content, double imp,
                const std::optional<std::map<std::string, Json>>& md) override {
    return inner_->Update(c, id, content, imp, md);
  }
  Status UpdateSidecar(const Context& c, const std::string& id, const std::string& t,
                       const std::vector<std::string>& e, const std::vector<std::string>& a) override {
    return inner_->UpdateSidecar(c, id, t, e, a);
  }
  Status UpdateSidecarBySession(const Context& c, const std::string& u, const std::string& s, const std::string& t,
                                const std::vector<std::string>& e, const std::vector<std::string>& a) override {
    return inner_->UpdateSidecarBySession(c, u, s, t, e, a);
  }

 private:
  std::shared_ptr<MemoryStorage> inner_;
  Shares* s_;
};

// Times single and batch calls into the same sum. If the inner client serves one through the
// other, that inner call does not pass through this wrapper and is not counted twice.
class TimedEmbedder final : public EmbeddingClient {
 public:
  TimedEmbedder(std::shared_ptr<EmbeddingClient> inner, Shares* s) : inner_(std::move(inner)), s_(s) {}
  int Dimensions() const override { return inner_->Dimensions(); }
  Result<std::vector<double>> GenerateEmbedding(const Context& c, const std::string& text) override {
    const auto t0 = Clock::now();
    auto r = inner_->GenerateEmbedding(c, text);
    s_->embed += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r;
  }
  Result<std::vector<std::vector<double>>> GenerateEmbeddings(const Context& c,
                                                              const std::vector<std::string>& texts) override {
    const auto t0 = Clock::now();
    auto r = inner_->GenerateEmbeddings(c, texts);
    s_->embed += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r;
  }
  std::string ModelName() const override { return inner_->ModelName(); }

 private:
  std::shared_ptr<EmbeddingClient> inner_;
  Shares* s_;
};

// Turn texts: everyday English and Chinese; "the" and common Chinese pairs in
// most rows, "zebrafish" in about one turn in 5,000.
const std::vector<std::string> kWords = {"the",   "weather", "report", "meeting", "python",  "travel", "plan",
                                         "budget", "email",  "draft",  "search",  "summary", "music",  "recipe",
                                         "code",  "review",  "slides", "notes",   "invoice", "garden"};
// Two-character words, joined without spaces by TurnText. The Chinese queries in kQueries are made
// of these entries, so changing the list changes what those queries hit.
const std::vector<std::string> kHan = {"我们", "今天", "天气", "会议", "安排", "项目", "报告", "学习",
                                       "时间", "问题", "工作", "需要", "可以", "明天", "数据", "分析"};

// Eight English words, then six Chinese pairs run together. The rare word comes at turns 17, 5017,
// 10017 and so on. Filled passes turn for the question and turn + 1 for the answer, so it lands in
// the answer of turn 16 and the question of turn 17.
std::string TurnText(std::mt19937_64& rng, int64_t turn) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += kWords[rng() % kWords.size()] + " ";
  for (int i = 0; i < 6; ++i) s += kHan[rng() % kHan.size()];
  if (turn % 5000 == 17) s += " zebrafish";
  return s;
}

// A migrated database holding rows memories of one user, made once.
storage::DBPtr Filled(int64_t rows) {
  const auto dir = BenchDir();
  std::filesystem::create_directories(dir);
  const auto path = dir / ("memories-" + std::to_string(rows) + ".db");
  // Must be read before the database is opened, since opening may create the file and the test
  // would then say nothing.
  const bool fresh = !std::filesystem::exists(path);
  auto db = storage::NewDB(path.string());
  // Migrations run on a kept file too, so it follows the current schema before it is searched.
  if (!db || !storage::RunMigrations(Context(), **db)) std::abort();
  // A kept file is used with the rows it has. A change to the fill below shows only after the old
  // file is removed.
  if (!fresh) return *db;
  // The fixed seed, with plain modulo in TurnText instead of a library distribution, gives the
  // same texts each time a database is made.
  std::mt19937_64 rng(42);
  // Turns are one step apart and base lies rows steps back. A turn writes about two rows, so the
  // last turn still falls before now. The times are fixed at the fill, so the memories in a kept
  // database grow older from run to run.
  const Time base = Time::Now().Add(Duration(-rows * int64_t{1000000000}));
  auto st = (*db)->Transaction(Context(), [&](storage::Tx& tx) -> Status {
    int64_t n = 0;
    // The limit is tested once per turn, so the last turn can go one row over. For 10,000 rows,
    // each 50 turns write 101 rows; 4,950 turns make 9,999, and the next turn's L1 and L3 rows
    // bring it to 10,001.
    for (int64_t turn = 0; n < rows; ++turn) {
      const Time at = base.Add(Duration(turn * int64_t{1000000000}));
      const std::string q = TurnText(rng, turn), a = TurnText(rng, turn + 1);
      // Twenty turns share a session: turns 0 to 19 are s0, 20 to 39 are s1.
      const std::string session = "s" + std::to_string(turn / 20);
      // Writes one memory and returns its id. It also advances n, the row count that ends the
      // loop: turn 0 writes m0 (L1), m1 (L3) and m2 (L2), turn 1 goes on with m3.
      auto put = [&](const std::string& layer, const std::string& content, double imp) -> Result<std::string> {
        const std::string id = "m" + std::to_string(n++);
        TOVARIN_TRY(tx.Exec(Context(),
                            "INSERT INTO memory.memories (id, tenant_id, user_id, account_id, memory_type, content, "
                            "importance_score, access_count, created_at, updated_at, session_id, metadata) "
                            "VALUES (?, 'default', 'lite-admin', '', ?, ?, ?, 0, ?, ?, ?, '')",
                            {id, layer, content, imp, at, at, session}));
        return id;
      };
      TOVARIN_TRY(put("L1", "user: " + q + "\nassistant: " + a, 0.5));
      // The id is kept because the embedding row below refers to it. The text holds at most 100
      // bytes of the answer, while the vector is made from the whole answer.
      TOVARIN_ASSIGN_OR_RETURN(const std::string l3, put("L3", "Q: " + q + "\nA: " + a.substr(0, 100), 0.6));
      TOVARIN_TRY(tx.Exec(Context(),
                          "INSERT INTO memory.memory_embeddings (id, memory_id, account_id, embedding, dimensions, "
                          "model, created_at) VALUES (?, ?, '', ?, ?, 'bench', ?)",
                          {"e" + l3, l3, storage::Blob{storage::EncodeVector(fixtures::FakeVector(a, kDim))}, kDim,
                           at}));
      // Since turn is a multiple of 50 here, turn % 20 is 0 or 10, so these rows alternate between
      // "the" and "search".
      if (turn % 50 == 0 && n < rows) TOVARIN_TRY(put("L2", "偏好 tone=formal " + kWords[turn % 20], 0.7));
    }
    return Ok();
  });
  if (!st) {
    std::fprintf(stderr, "fill failed: %s\n", st.error().message().c_str());
    // Without this the next run would find the file, take it for a filled database and measure
    // whatever it holds.
    std::filesystem::remove(path);
    std::abort();
  }
  (void)(*db)->Exec(Context(), "ANALYZE memory");
  return *db;
}

// The benchmark's second argument is an index into this list. It must stay above the BENCHMARK
// line, because Sizes reads its length while the benchmarks are being registered, during static
// initialization in source order. The long query is the first thirteen entries of kHan joined in
// order.
const std::vector<std::pair<std::string, std::string>> kQueries = {
    {"rare_english", "zebrafish"},
    {"common_english", "the"},
    {"chinese_pair", "天气"},
    {"chinese_sentence_16", "我们今天天气会议安排项目报告学习时间问题工作需要可以"},
    {"no_hits", "xylophonequartz"},
};

// The arguments are the row count, the index into kQueries, and 0 or 1 for the embedding client.
// Everything up to the loop is untimed, including a first fill that can take far longer than the
// searches.
void BM_MemorySearch(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const auto& [name, query] = kQueries[static_cast<size_t>(state.range(1))];
  const bool with_embedder = state.range(2) != 0;
  state.SetLabel(name + (with_embedder ? " +embeddings" : ""));

  auto db = Filled(rows);
  auto vectors = storage::NewMemoryEmbeddingRepository(db, logging::Logger());
  auto repo = storage::NewMemoryRepository(db, logging::Logger());
  repo->SetEmbeddingRepo(vectors);
  // Declared before the wrappers that point to it, so it is destroyed after them.
  Shares shares;
  auto timed = std::make_shared<TimedStorage>(repo, &shares);
  // Made in both cases, but only the retriever with an embedder is given its address.
  fixtures::FakeEmbeddingService fake;
  fake.Answer({.dim = kDim});
  std::shared_ptr<HybridRetriever> retriever =
      with_embedder ? NewHybridRetrieverWithEmbedder(
                          timed,
                          std::make_shared<TimedEmbedder>(
                              llm::NewOpenAIEmbeddingClient("sk-bench", fake.BaseURL(), "bench", kDim), &shares),
                          RetrievalWeights{})
                    : NewHybridRetriever(timed);
  // The manager and the retriever share the one timed storage, so reads from either go into the
  // same sums.
  auto manager = NewMemoryManager(timed, retriever, nullptr, nullptr);
  // The owner must match the tenant and user that Filled writes into each row.
  const Context ctx = middleware::WithMemoryOwner(Context(), "default", "lite-admin");

  std::vector<double> times;
  size_t results = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // No stored memory has this session; the filled ones are named s0, s1 and so on.
    auto r = manager->Search(ctx, query, "lite-admin", 5, "current-session");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Keeps the count of the last search only; a failed search counts as 0 but its time is still
    // in times.
    results = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  std::sort(times.begin(), times.end());
  // Picks from the sorted times without interpolation. With 20 searches p50 is index 10 and p95 is
  // index 19, the slowest one. The min keeps the index in range, and Sizes asks for at least one
  // iteration, so times is not empty.
  auto pct = [&](double p) { return times[std::min(times.size() - 1, static_cast<size_t>(p * times.size()))]; };
  double total = 0;
  for (double t : times) total += t;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["fts_pct"] = 100 * shares.fts / total;
  state.counters["query_pct"] = 100 * shares.query / total;
  state.counters["embed_pct"] = 100 * shares.embed / total;
  // What is left of the search time after the three timed shares, so the four percentages add up
  // to 100.
  state.counters["scoring_pct"] = 100 * (total - shares.fts - shares.query - shares.embed) / total;
  state.counters["results"] = static_cast<double>(results);
}

// Both bounds are inclusive: a minimum and maximum of 100000 leave that one size, with ten cases
// (five queries, each without and with embeddings). All three sizes make thirty.
void Sizes(benchmark::internal::Benchmark* b) {
  int64_t min = 0, max = 1000000, iters = 20;
  if (const char* m = std::getenv("TOVARIN_MEMBENCH_MIN"); m && *m) min = std::atoll(m);
  if (const char* m = std::getenv("TOVARIN_MEMBENCH_MAX"); m && *m) max = std::atoll(m);
  // Text that is not a number reads as 0 and is raised to 1.
  if (const char* m = std::getenv("TOVARIN_MEMBENCH_ITERS"); m && *m) iters = std::max<int64_t>(1, std::atoll(m));
  // A fixed count keeps the library from choosing its own, so each case runs exactly this many
  // searches.
  b->Iterations(iters);
  for (int64_t rows : {int64_t{10000}, int64_t{100000}, int64_t{1000000}}) {
    if (rows < min || rows > max) continue;
    for (int64_t q = 0; q < static_cast<int64_t>(kQueries.size()); ++q) {
      for (int64_t e : {0, 1}) b->Args({rows, q, e});
    }
  }
}
BENCHMARK(BM_MemorySearch)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The destructor runs at normal program exit, after the benchmarks have returned; an abort during
// the fill skips it and leaves the folder. Only the exact value "1" removes it. Everything under
// BenchDir goes, so a folder named in TOVARIN_MEMBENCH_DIR should hold nothing else.
struct CleanAtExit {
  ~CleanAtExit() {
    if (const char* c = std::getenv("TOVARIN_MEMBENCH_CLEAN"); c && std::string(c) == "1") {
      // With an error code remove_all reports a failure here instead of throwing out of a
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(BenchDir(), ec);
    }
  }
} clean_at_exit;

}  // namespace
}  // namespace tovarin::memory
