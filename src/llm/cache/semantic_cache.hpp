// The semantic response cache: answers kept in memory under a prompt and a
// fingerprint of the request's scope (session, tenant, chat mode, context,
// account), found again by exact prompt, by a near prompt of the same
// fingerprint (longest common subsequence), or by the cosine similarity of
// the cache's own hashed bag-of-words embeddings. The least recently used
// exact keys beyond the maximum size are evicted; entries expire; everything
// under one fingerprint can be dropped at once. A small key-value store with
// expiry sits beside it.
//
// Entries never change once stored, so a lookup compares the entries it
// collected without holding the lock, and may return one that a concurrent
// write has just replaced or evicted.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/metrics.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::llm::cache {

struct SemanticCacheConfig {
  double prefix_threshold = 0.8;   // minimum prefix-layer score
  double vector_threshold = 0.85;  // minimum cosine similarity of the vector layer
  int max_prefix_candidates = 10;  // the prefix matcher's ranked list is cut to this
  int max_vector_candidates = 10;  // checked by Validate only
  int embedding_dim = 64;
  int64_t default_ttl = 3600;  // seconds; for writes without a lifetime
  int context_window = 5;      // checked by Validate only
  int max_size = 10000;        // most exact keys kept; 0 or less: no limit

  // Both thresholds in (0, 1] and the counts above 0.
  bool Validate() const;
};

SemanticCacheConfig DefaultSemanticCacheConfig();

// The scope a cached answer belongs to.
struct Fingerprint {
  std::string session_id;
  std::string tenant_id;
  std::string chat_mode;
  std::string context_hash;
  std::string account_id;

  bool Equals(const Fingerprint& o) const;
  // "Fingerprint{session=…, tenant=…, mode=…, account=…, ctx=<first 8 hex digits of the hash>}"
  std::string String() const;
};

// SHA-256 of the text as 64 lower-case hex digits.
std::string hashString(std::string_view text);
// hashString of the five fields joined with "|".
std::string HashFingerprint(const Fingerprint& f);

struct CacheEntry {
  std::string prompt;
  std::string value;
  std::string prompt_hash;
  std::vector<double> embedding;
  Fingerprint fingerprint;
  std::string fingerprint_hash;
  Time expires_at;  // zero: never
  Time created_at;

  bool IsExpired(const Time& now) const { return !expires_at.IsZero() && now.After(expires_at); }
};

struct SemanticResult {
  bool hit = false;
  std::string value;
  std::string layer;  // "exact", "prefix" or "vector"
  double score = 0;
  std::string prompt;  // the stored prompt that matched
};

struct CacheStats {
  int total_entries = 0;
  int64_t exact_hits = 0;
  int64_t prefix_hits = 0;
  int64_t vector_hits = 0;
  int64_t misses = 0;
};

struct PrefixMatch {
  std::string text;
  double score = 0;
  bool found = false;
};

// Finds the candidate text closest to a prompt by longest common
// subsequence over the longer length, in bytes.
class PrefixMatcher {
 public:
  // threshold 0 or less becomes 0.8; max_candidates 0 or less becomes 10.
  PrefixMatcher(double threshold, int max_candidates);
  // A candidate whose length ratio alone cannot reach the threshold is
  // skipped without being scored.
  PrefixMatch Match(std::string_view prompt, const std::vector<std::string>& candidates) const;

 private:
  double threshold_;
  int max_candidates_;
};

PrefixMatcher NewPrefixMatcher(double threshold, int max_candidates);

// Inside, open for tests.
size_t lcsLength(std::string_view a, std::string_view b);
// Hashed bag of lower-cased words (FNV-1a, 32 bits), normalised; the
// characters stand in for words in a text without any. dim below 1 is 64.
std::vector<double> mockEmbedding(std::string_view text, int dim);
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

class InMemorySemanticCache {
 public:
  // A default logger discards; a null clock is the system clock.
  explicit InMemorySemanticCache(SemanticCacheConfig cfg, logging::Logger log = {},
                                 std::shared_ptr<Clock> clock = nullptr);

  // A miss for an empty prompt. Never fails.
  Result<SemanticResult> SemanticLookup(const Context& ctx, const std::string& prompt, const Fingerprint& fp);
  // ttl_seconds 0 or less: the configured default. Fails only for an empty
  // prompt ("prompt cannot be empty").
  Status SemanticWrite(const Context& ctx, const std::string& prompt, const std::string& value, const Fingerprint& fp,
                       int64_t ttl_seconds);
  Status InvalidateByFingerprint(const Context& ctx, const Fingerprint& fp);
  // The counters, with the entries that have not expired.
  Result<CacheStats> Stats(const Context& ctx);

  // The plain store: no size limit, no recency, no metrics. An expired item
  // reads as absent.
  Result<std::optional<std::string>> Lookup(const Context& ctx, const std::string& key);
  Status Write(const Context& ctx, const std::string& key, const std::string& value, int64_t ttl_seconds);

  // Exact keys held, expired ones included (diagnostics and tests).
  size_t StoredEntries() const;

 private:
  using EntryPtr = std::shared_ptr<const CacheEntry>;
  struct kvItem {
    std::string value;
    Time expires_at;  // zero: never
  };

  void evictLRULocked();
  int countEntriesLocked(const Time& now) const;
  void removeFromFingerprintLocked(const EntryPtr& entry);

  mutable std::shared_mutex mu_;
  SemanticCacheConfig cfg_;
  PrefixMatcher prefix_matcher_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::unordered_map<std::string, EntryPtr> exact_;
  std::unordered_map<std::string, std::vector<EntryPtr>> by_fingerprint_;
  std::unordered_map<std::string, kvItem> kv_store_;
  std::list<std::string> lru_list_;  // most recently used first
  std::unordered_map<std::string, std::list<std::string>::iterator> lru_index_;
  CacheStats stats_;
};

std::shared_ptr<InMemorySemanticCache> NewInMemorySemanticCache(SemanticCacheConfig cfg, logging::Logger log = {},
                                                                std::shared_ptr<Clock> clock = nullptr);

// The cache metrics, registered once in the process registry (on first use;
// every cache's constructor makes sure of it).
struct CacheMetrics {
  CounterFamily* lookup;      // tovarin_cache_lookup_total{layer}
  CounterFamily* write;       // tovarin_cache_write_total
  CounterFamily* invalidate;  // tovarin_cache_invalidate_total
  GaugeFamily* entry_count;   // tovarin_cache_entry_count
  GaugeFamily* hit_rate;      // tovarin_cache_hit_rate{layer}
};
const CacheMetrics& Metrics();

}  // namespace tovarin::llm::cache

namespace tovarin::llm::cache::testing {

// From now on the cache metrics count in a registry of their own, starting
// from zero; returns that registry. The process registry keeps its families.
MetricsRegistry& ResetMetrics();

}  // namespace tovarin::llm::cache::testing
