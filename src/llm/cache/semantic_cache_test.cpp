/*
 * Exercises the semantic cache layer by layer on a clock that moves when a test advances it, so
 * expiry is checked to the second without waiting. Fixture joins the cache with that clock and a
 * log capture, and FP builds scopes that differ in their session. Because a lookup stops at the
 * first layer that matches, the prompts are picked so that the earlier layers cannot answer, and
 * the tests then check the reported layer, score and counters. The last tests cover the
 * process-wide metrics and several tasks using one cache at once.
 */
#include "llm/cache/semantic_cache.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/task_group.hpp"

namespace tovarin::llm::cache {
namespace {

using namespace std::chrono_literals;

// The other four fields are constant, so two fingerprints from here are equal exactly when their
// sessions are.
Fingerprint FP(std::string session) {
  return Fingerprint{.session_id = std::move(session),
                     .tenant_id = "t",
                     .chat_mode = "chat",
                     .context_hash = "c",
                     .account_id = "acc"};
}

// The clock and the log capture are initialised before the constructor body runs, so the cache can
// be built on both there.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  std::shared_ptr<InMemorySemanticCache> cache;
  explicit Fixture(SemanticCacheConfig cfg = DefaultSemanticCacheConfig()) {
    cache = NewInMemorySemanticCache(cfg, logging::NewCaptureLogger(logs), clock);
  }
  SemanticResult Get(const std::string& prompt, const Fingerprint& fp) {
    auto r = cache->SemanticLookup(Context(), prompt, fp);
    EXPECT_TRUE(r);
    return r ? *r : SemanticResult{};
  }
  // The default lifetime of 0 selects the configured one, 3600 seconds unless a test changes it.
  void Put(const std::string& prompt, const std::string& value, const Fingerprint& fp, int64_t ttl = 0) {
    EXPECT_TRUE(cache->SemanticWrite(Context(), prompt, value, fp, ttl));
  }
  CacheStats Stats() { return *cache->Stats(Context()); }
};

TEST(SemanticCacheTest, ExactLayerIsScopedByFingerprint) {
  Fixture f;
  f.Put("what is the capital of France", "Paris", FP("s1"));
  auto hit = f.Get("what is the capital of France", FP("s1"));
  EXPECT_TRUE(hit.hit);
  EXPECT_EQ(hit.layer, "exact");
  EXPECT_EQ(hit.score, 1);
  EXPECT_EQ(hit.value, "Paris");
  EXPECT_EQ(hit.prompt, "what is the capital of France");

  // Every field of the fingerprint separates scopes.
  for (auto other : {FP("s2"), Fingerprint{"s1", "t2", "chat", "c", "acc"}, Fingerprint{"s1", "t", "agent", "c", "acc"},
                     Fingerprint{"s1", "t", "chat", "c2", "acc"}, Fingerprint{"s1", "t", "chat", "c", "acc2"}}) {
    // The prompt is identical, so the fingerprint alone is what keeps the answer from being found.
    auto miss = f.Get("what is the capital of France", other);
    EXPECT_FALSE(miss.hit) << other.String();
    EXPECT_EQ(miss.value, "");
    EXPECT_EQ(miss.layer, "");
  }
  EXPECT_FALSE(f.Get("", FP("s1")).hit);
  auto st = f.Stats();
  // One hit and five misses account for the six lookups with a prompt; lookups do not store
  // anything, so one entry remains.
  EXPECT_EQ(st.exact_hits, 1);
  EXPECT_EQ(st.misses, 5);  // the empty prompt is not counted
  EXPECT_EQ(st.total_entries, 1);

  auto empty = f.cache->SemanticWrite(Context(), "", "v", FP("s1"), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "prompt cannot be empty");
}

TEST(SemanticCacheTest, ExpiryOnTheClock) {
  Fixture f;
  f.Put("short lived", "v1", FP("s"), 1);
  f.Put("default lifetime", "v2", FP("s"), 0);
  // Now equals the expiry time exactly, and an entry expires strictly after it.
  f.clock->Advance(1s);
  EXPECT_TRUE(f.Get("short lived", FP("s")).hit);  // expires only after its time
  f.clock->Advance(1s);
  // The other entry of the scope is still alive and is compared, but it is too different to
  // answer.
  EXPECT_FALSE(f.Get("short lived", FP("s")).hit);
  auto st = f.Stats();
  EXPECT_EQ(st.total_entries, 1);
  EXPECT_EQ(f.cache->StoredEntries(), 2u);  // expired, not removed

  // Together with the 2 seconds already passed this reaches 3600, the last instant at which the
  // default lifetime still holds.
  f.clock->Advance(3600s - 2s);
  EXPECT_TRUE(f.Get("default lifetime", FP("s")).hit);
  f.clock->Advance(1s);
  EXPECT_FALSE(f.Get("default lifetime", FP("s")).hit);  // no candidate left: a miss
  EXPECT_EQ(f.Stats().total_entries, 0);
  EXPECT_EQ(f.cache->StoredEntries(), 2u);

  // A lifetime longer than a duration holds does not wrap into the past.
  f.Put("forever", "v3", FP("s"), INT64_MAX);
  // Fifty years lie well within the roughly 292 to which the lifetime is cut; an expiry that had
  // wrapped into the past would miss here.
  f.clock->Advance(24h * 365 * 50);
  EXPECT_TRUE(f.Get("forever", FP("s")).hit);
}

TEST(SemanticCacheTest, PrefixLayer) {
  Fixture f;
  f.Put("abcdefghij", "ten", FP("s"));
  f.Put("abcd", "four", FP("s"));
  // Same text in another scope: had the scopes leaked, its value could turn up in the cases below.
  f.Put("abcdefghij", "other scope", FP("x"));

  struct Case {
    const char* prompt;
    const char* want_value;  // nullptr: no prefix hit
    double want_score;
  };
  // Scores are matched bytes over the longer length. The cases at exactly 0.8 pass because 8/10
  // and 4/5 round to the same double as the literal 0.8 and the comparison is inclusive.
  const Case cases[] = {
      {"abcdefghiX", "ten", 0.9},  // 9 of 10
      {"abcdefgh", "ten", 0.8},    // length ratio exactly at the threshold
      {"abcdefg", nullptr, 0},     // ratio 0.7: never scored
      {"abXd", nullptr, 0},        // 3 of 4 = 0.75
      {"abcdX", "four", 0.8},      // 4 of 5
  };
  for (const auto& c : cases) {
    auto r = f.Get(c.prompt, FP("s"));
    if (c.want_value) {
      EXPECT_EQ(r.layer, "prefix") << c.prompt;
      EXPECT_EQ(r.value, c.want_value) << c.prompt;
      EXPECT_DOUBLE_EQ(r.score, c.want_score) << c.prompt;
    } else {
      // Rules out the prefix layer without demanding a miss, since what the vector layer does is
      // not the subject here.
      EXPECT_NE(r.layer, "prefix") << c.prompt;
    }
  }
}

TEST(SemanticCacheTest, PrefixMatcher) {
  auto m = NewPrefixMatcher(0, 0);  // defaults: 0.8 and 10
  EXPECT_FALSE(m.Match("", {"a"}).found);
  EXPECT_FALSE(m.Match("a", {}).found);
  // The empty candidate is skipped and the other reaches 3 of 4, or 0.75, below the default
  // threshold.
  EXPECT_FALSE(m.Match("abcd", {"", "abXd"}).found);
  // The scores are 0.8, 0.9 and 1.0, so all three qualify and the best stands last; returning the
  // first match would fail.
  auto best = m.Match("abcdefghij", {"abcdefghXX", "abcdefghiX", "abcdefghij"});
  ASSERT_TRUE(best.found);
  EXPECT_EQ(best.text, "abcdefghij");
  EXPECT_DOUBLE_EQ(best.score, 1.0);

  auto loose = NewPrefixMatcher(0.5, 1);
  // The length ratio of 4 to 8 equals the threshold, so the candidate is scored rather than
  // skipped, and its score is 0.5 as well.
  auto r = loose.Match("aaaa", {"aaaaaaaa"});  // twice the length: 0.5
  ASSERT_TRUE(r.found);
  EXPECT_DOUBLE_EQ(r.score, 0.5);
}

TEST(SemanticCacheTest, VectorLayer) {
  Fixture f;
  f.Put("hello big world again", "v", FP("s"));
  // Same words, other order and case: the prefix layer finds nothing, the
  // embeddings are equal.
  auto r = f.Get("AGAIN World BIG Hello", FP("s"));
  EXPECT_EQ(r.layer, "vector");
  EXPECT_NEAR(r.score, 1.0, 1e-9);
  EXPECT_EQ(r.value, "v");
  EXPECT_EQ(r.prompt, "hello big world again");
  // Equal embeddings do not help across scopes, because candidates come from the list of one
  // fingerprint.
  EXPECT_FALSE(f.Get("AGAIN World BIG Hello", FP("other")).hit);

  // Below the threshold: 3 of 4 words shared gives a cosine of 0.75.
  auto below = f.Get("hello big world tomorrow", FP("s"));
  EXPECT_FALSE(below.hit) << below.layer << " " << below.score;

  auto st = f.Stats();
  EXPECT_EQ(st.vector_hits, 1);
  EXPECT_EQ(st.prefix_hits, 0);
  // The lookup in the other scope and the one below the threshold.
  EXPECT_EQ(st.misses, 2);
}

TEST(SemanticCacheTest, LeastRecentlyUsedEviction) {
  SemanticCacheConfig cfg = DefaultSemanticCacheConfig();
  // Two places for three writes, so the third write evicts exactly one entry.
  cfg.max_size = 2;
  // Each prompt in its own scope, so that only the exact layer can find it.
  struct Case {
    const char* name;
    // Null leaves the order of writing as the order of use.
    const char* touched;  // exact lookup before the third write
    const char* evicted;
  };
  const Case cases[] = {
      {"untouched", nullptr, "one"}, {"first touched", "one", "two"}, {"second touched", "two", "one"}};
  for (const auto& c : cases) {
    Fixture f(cfg);
    f.Put("one", "1", FP("one"));
    f.Put("two", "2", FP("two"));
    if (c.touched) {
      // The exact hit is what moves the key to the front and thereby changes which one is evicted.
      EXPECT_EQ(f.Get(c.touched, FP(c.touched)).layer, "exact") << c.name;
    }
    f.Put("three", "3", FP("three"));
    EXPECT_EQ(f.cache->StoredEntries(), 2u) << c.name;
    // By now nothing more is written, so these lookups may reorder the keys but cannot evict one.
    for (const char* p : {"one", "two", "three"}) {
      EXPECT_EQ(f.Get(p, FP(p)).hit, std::string(p) != c.evicted) << c.name << ": " << p;
    }
  }

  // A prefix hit leaves the order as it is.
  Fixture f(cfg);
  f.Put("abcdefghij", "old", FP("s"));
  f.Put("zz", "newer", FP("s"));
  // Were this hit to refresh the long prompt, the next write would evict "zz" instead and the last
  // two expectations would fail.
  EXPECT_EQ(f.Get("abcdefghiX", FP("s")).layer, "prefix");
  f.Put("yy", "newest", FP("s"));
  EXPECT_FALSE(f.Get("abcdefghij", FP("s")).hit);
  EXPECT_EQ(f.Get("zz", FP("s")).layer, "exact");
}

TEST(SemanticCacheTest, RewriteKeepsOneEntry) {
  SemanticCacheConfig cfg = DefaultSemanticCacheConfig();
  cfg.max_size = 2;
  Fixture f(cfg);
  f.Put("p", "old", FP("s"));
  f.Put("q", "q", FP("s"));
  // Replaces the first answer instead of adding a third entry, and moves p ahead of q in the order
  // of use.
  f.Put("p", "new", FP("s"));  // also the most recent now
  EXPECT_EQ(f.Get("p", FP("s")).value, "new");
  // This count comes from the fingerprint lists and the next one from the exact keys; a leftover
  // of the old p would make them differ.
  EXPECT_EQ(f.Stats().total_entries, 2);
  EXPECT_EQ(f.cache->StoredEntries(), 2u);
  f.Put("r", "r", FP("s"));  // evicts q, not p
  EXPECT_EQ(f.Get("p", FP("s")).value, "new");
  EXPECT_FALSE(f.Get("q", FP("s")).hit);

  ASSERT_TRUE(f.cache->InvalidateByFingerprint(Context(), FP("s")));
  // The two are p and r. An old version of p still in the list would raise the number to 3.
  EXPECT_FALSE(f.logs->Find({"cache invalidated by fingerprint", "\"removed\":2"}).empty());
}

TEST(SemanticCacheTest, InvalidateByFingerprint) {
  Fixture f;
  f.Put("a question", "1", FP("gone"));
  f.Put("another question", "2", FP("gone"));
  // The same prompt as in the dropped scope, which shows that removal goes by the full key and not
  // by the prompt.
  f.Put("a question", "3", FP("kept"));
  ASSERT_TRUE(f.cache->InvalidateByFingerprint(Context(), FP("gone")));
  EXPECT_FALSE(f.Get("a question", FP("gone")).hit);
  EXPECT_FALSE(f.Get("another question", FP("gone")).hit);
  EXPECT_EQ(f.Get("a question", FP("kept")).value, "3");
  EXPECT_EQ(f.Stats().total_entries, 1);
  EXPECT_EQ(f.cache->StoredEntries(), 1u);
  const std::string fp_hash = HashFingerprint(FP("gone")).substr(0, 8);
  EXPECT_FALSE(
      f.logs->Find({"cache invalidated by fingerprint", "\"fp_hash\":\"" + fp_hash + "\"", "\"removed\":2"}).empty());

  // Counting the lines before and after shows that a fingerprint without entries logs nothing.
  auto lines = f.logs->Find({"cache invalidated by fingerprint"}).size();
  ASSERT_TRUE(f.cache->InvalidateByFingerprint(Context(), FP("never written")));
  EXPECT_EQ(f.logs->Find({"cache invalidated by fingerprint"}).size(), lines);
  EXPECT_FALSE(f.logs->Find({"semantic cache write", "\"embedding_dim\":64"}).empty());
}

TEST(SemanticCacheTest, FingerprintAndHashes) {
  const Fingerprint fp{"sess", "ten", "mode", "ctxh", "acct"};
  // Pins the order of the fields and the separator.
  EXPECT_EQ(HashFingerprint(fp), hashString("sess|ten|mode|ctxh|acct"));
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(hashString("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(std::regex_match(
      fp.String(), std::regex(R"(Fingerprint\{session=sess, tenant=ten, mode=mode, account=acct, ctx=[0-9a-f]{8}\})")))
      << fp.String();
  EXPECT_TRUE(fp.Equals(Fingerprint{"sess", "ten", "mode", "ctxh", "acct"}));
  EXPECT_FALSE(fp.Equals(Fingerprint{"sess", "ten", "mode", "ctxh", "acct2"}));
}

TEST(SemanticCacheTest, EmbeddingAndSimilarity) {
  // FNV-1a("a") = 0xe40c292c, and 0x2c = 44.
  auto a = mockEmbedding("A a", 64);
  ASSERT_EQ(a.size(), 64u);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], i == 44 ? 1.0 : 0.0) << i;
  EXPECT_EQ(mockEmbedding("x", 0).size(), 64u);
  auto none = mockEmbedding("", 8);
  // No words and no characters: the vector stays at zero instead of being divided by a zero norm.
  EXPECT_EQ(none, std::vector<double>(8, 0.0));
  auto blank = mockEmbedding(" \t ", 8);  // characters stand in for words
  double sum = 0;
  for (double v : blank) sum += v * v;
  // The squares adding up to 1 show that whitespace yields a normalised vector rather than a zero
  // one.
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // Covers lower-casing beyond ASCII and the independence from word order.
  EXPECT_EQ(mockEmbedding("Über alles", 32), mockEmbedding("alles über", 32));

  // The lengths differ, which gives 0 even though the shared positions agree.
  EXPECT_EQ(cosineSimilarity({1, 0}, {1, 0, 0}), 0);
  EXPECT_EQ(cosineSimilarity({}, {}), 0);
  EXPECT_EQ(cosineSimilarity({0, 0}, {1, 0}), 0);
  EXPECT_NEAR(cosineSimilarity({1, 1}, {2, 2}), 1.0, 1e-12);
  EXPECT_NEAR(cosineSimilarity({1, 0}, {0, 3}), 0.0, 1e-12);

  struct LCS {
    const char* a;
    const char* b;
    size_t want;
  };
  // The pair of 7 and 6 letters is tried both ways round, since the function swaps its arguments
  // to put the longer first.
  for (const auto& c : {LCS{"", "abc", 0}, LCS{"abc", "", 0}, LCS{"abcd", "abXd", 3}, LCS{"ABCBDAB", "BDCABA", 4},
                        LCS{"BDCABA", "ABCBDAB", 4}, LCS{"same", "same", 4}, LCS{"abc", "xyz", 0}}) {
    EXPECT_EQ(lcsLength(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(SemanticCacheTest, PlainStore) {
  Fixture f;
  ASSERT_TRUE(f.cache->Write(Context(), "k", "v", 1));
  ASSERT_TRUE(f.cache->Write(Context(), "forever", "f", 0));
  // The fallback "-" turns an absent value into a plain mismatch instead of an access to an empty
  // optional.
  EXPECT_EQ(f.cache->Lookup(Context(), "k")->value_or("-"), "v");
  EXPECT_FALSE(f.cache->Lookup(Context(), "missing")->has_value());
  f.clock->Advance(2s);
  EXPECT_FALSE(f.cache->Lookup(Context(), "k")->has_value());
  EXPECT_EQ(f.cache->Lookup(Context(), "forever")->value_or("-"), "f");
  // Writing over the expired item gives it a new value and a new expiry.
  ASSERT_TRUE(f.cache->Write(Context(), "k", "again", 10));
  EXPECT_EQ(f.cache->Lookup(Context(), "k")->value_or("-"), "again");
  EXPECT_EQ(f.cache->StoredEntries(), 0u);  // apart from the semantic entries
}

TEST(SemanticCacheTest, ConfigValidate) {
  EXPECT_TRUE(DefaultSemanticCacheConfig().Validate());
  // Pins the default values, so changing one in the header has to be repeated here.
  const SemanticCacheConfig d = DefaultSemanticCacheConfig();
  EXPECT_EQ(d.prefix_threshold, 0.8);
  EXPECT_EQ(d.vector_threshold, 0.85);
  EXPECT_EQ(d.max_prefix_candidates, 10);
  EXPECT_EQ(d.max_vector_candidates, 10);
  EXPECT_EQ(d.embedding_dim, 64);
  EXPECT_EQ(d.default_ttl, 3600);
  EXPECT_EQ(d.context_window, 5);
  EXPECT_EQ(d.max_size, 10000);
  using Edit = void (*)(SemanticCacheConfig&);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    Edit edit;
    bool valid;
  };
  const Case cases[] = {
      {"prefix 0", [](SemanticCacheConfig& c) { c.prefix_threshold = 0; }, false},
      {"prefix 1", [](SemanticCacheConfig& c) { c.prefix_threshold = 1; }, true},
      {"vector above 1", [](SemanticCacheConfig& c) { c.vector_threshold = 1.01; }, false},
      {"no prefix candidates", [](SemanticCacheConfig& c) { c.max_prefix_candidates = 0; }, false},
      {"no vector candidates", [](SemanticCacheConfig& c) { c.max_vector_candidates = 0; }, false},
      {"no dimension", [](SemanticCacheConfig& c) { c.embedding_dim = 0; }, false},
      {"no window", [](SemanticCacheConfig& c) { c.context_window = 0; }, false},
      {"ttl and size unchecked", [](SemanticCacheConfig& c) { c.default_ttl = -1, c.max_size = -1; }, true},
  };
  for (const auto& c : cases) {
    // A fresh default per case, so the single edited field decides the outcome.
    SemanticCacheConfig cfg = DefaultSemanticCacheConfig();
    c.edit(cfg);
    EXPECT_EQ(cfg.Validate(), c.valid) << c.name;
  }
}

TEST(SemanticCacheTest, MetricsRegisteredOnceAndCounted) {
  // Constructing a cache registers the metrics, so the names below exist even when this test runs
  // alone.
  Fixture f;
  auto names = MetricsRegistry::Default().Names();
  for (const char* n : {"tovarin_cache_lookup_total", "tovarin_cache_write_total", "tovarin_cache_invalidate_total",
                        "tovarin_cache_entry_count", "tovarin_cache_hit_rate"}) {
    // Caches built by other tests of the same process must not have registered the names a second
    // time.
    EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
  }
  EXPECT_NE(MetricsRegistry::Default().Text().find("Total number of semantic cache lookups by match layer"),
            std::string::npos);

  // The cache is older than this registry and still counts in it, because the metrics are looked
  // up at each use.
  MetricsRegistry& reg = testing::ResetMetrics();
  f.Put("hello big world again", "v", FP("s"));
  f.Put("abcdefghij", "v", FP("s"));
  (void)f.Get("hello big world again", FP("s"));
  (void)f.Get("abcdefghiX", FP("s"));
  (void)f.Get("again world big hello", FP("s"));
  (void)f.Get("nothing like it", FP("s"));
  (void)f.Get("", FP("s"));
  ASSERT_TRUE(f.cache->InvalidateByFingerprint(Context(), FP("s")));
  auto value = [&reg](const char* name, std::vector<std::string> labels) {
    // Starts at a value that none of the expectations contains, so a failed read cannot pass for a
    // real count.
    double v = -1;
    EXPECT_TRUE(reg.Value(name, labels, v)) << name;
    return v;
  };
  EXPECT_EQ(value("tovarin_cache_write_total", {}), 2);
  // The first four lookups above fall into one layer each, in the order exact, prefix, vector,
  // miss; the empty prompt is not counted.
  for (const char* layer : {"exact", "prefix", "vector", "miss"})
    EXPECT_EQ(value("tovarin_cache_lookup_total", {layer}), 1) << layer;

  // A second reset starts from zero again.
  MetricsRegistry& again = testing::ResetMetrics();
  // Stays at 0 if the new registry has no value for the counter yet, so the result of the read is
  // ignored.
  double writes = 0;
  (void)again.Value("tovarin_cache_write_total", {}, writes);
  EXPECT_EQ(writes, 0);
}

// Writers, readers and invalidations at once keep the cache within its size
// and its counts consistent.
TEST(SemanticCacheTest, ConcurrentUse) {
  SemanticCacheConfig cfg = DefaultSemanticCacheConfig();
  // The loop below uses 120 different pairs of prompt and scope, so 16 places keep eviction busy.
  cfg.max_size = 16;
  Fixture f(cfg);
  TaskGroup tasks("cache-test");
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(tasks.Go("user", [&f, t](const Context&) {
      for (int i = 0; i < 300; ++i) {
        const std::string prompt = "question number " + std::to_string(i % 40);
        const Fingerprint fp = FP("s" + std::to_string(i % 3));
        // In 300 rounds a third are writes whatever t is: 100 writes and 200 lookups per task.
        if ((i + t) % 3 == 0) {
          (void)f.cache->SemanticWrite(Context(), prompt, "v", fp, 0);
        } else {
          (void)f.cache->SemanticLookup(Context(), prompt, fp);
        }
        // Happens four times per task, at t, 97 + t, 194 + t and 291 + t, so the tasks invalidate
        // at different rounds.
        if (i % 97 == t) (void)f.cache->InvalidateByFingerprint(Context(), fp);
      }
    }));
  }
  // The tasks have to be finished before the checks, which compare several readings with each
  // other.
  ASSERT_TRUE(tasks.Stop(30s));
  EXPECT_LE(f.cache->StoredEntries(), 16u);
  // The clock never moves, so nothing has expired and both counts must agree; a difference would
  // mean that the fingerprint lists and the exact keys have drifted apart.
  EXPECT_EQ(static_cast<size_t>(f.Stats().total_entries), f.cache->StoredEntries());
  auto st = f.Stats();
  // Each lookup with a prompt raises exactly one of the four counters, so a lost update would show
  // in the sum.
  EXPECT_EQ(st.exact_hits + st.prefix_hits + st.vector_hits + st.misses, 4 * 200);
}

}  // namespace
}  // namespace tovarin::llm::cache
