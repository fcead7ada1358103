/*
 * Answers a prompt from earlier answers by trying an exact key, then the longest common
 * subsequence, then embedding similarity, stopping at the first layer that matches. A write builds
 * its entry without the lock and then links it under mu_ into exact_, by_fingerprint_, lru_list_
 * and lru_index_; these four describe the same set of entries and have to change together.
 * Rewriting, eviction and invalidation therefore unlink an entry from all four. Lookups copy
 * shared pointers under a shared lock, compare unlocked, and take the exclusive lock briefly for
 * counters and recency. The plain key-value store shares the mutex and the clock but none of the
 * indexes. Counters go through Metrics(), which tests can redirect.
 */
#include "llm/cache/semantic_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "common/text.hpp"
#include "storage/vectors.hpp"

namespace tovarin::llm::cache {

namespace {

// The standard 32-bit FNV parameters; other values would move words to other embedding positions.
constexpr uint32_t kFNVOffset = 2166136261u;
constexpr uint32_t kFNVPrime = 16777619u;

uint32_t FNV1a(std::string_view bytes) {
  uint32_t h = kFNVOffset;
  // The unsigned type matters: where char is signed, a byte from 0x80 up would be sign-extended
  // and disturb the upper bits of the hash. The multiplication wraps modulo 2^32, as the algorithm
  // requires.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime;
  }
  return h;
}

// For log lines and Fingerprint::String; keys use the full hash.
std::string Short(const std::string& hash) { return hash.substr(0, 8); }

// now plus a lifetime in seconds; lifetimes beyond what a duration holds
// (about 292 years) are cut to that rather than wrapping into the past.
Time ExpiryAfter(const Time& now, int64_t seconds) {
  // The conversion truncates, so turning this many seconds back into a Duration cannot overflow.
  // Both callers pass a lifetime above 0.
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  return now.Add(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
}

// Keeps the addresses of families that the registry hands out by reference, so the registry has to
// outlive the returned set.
CacheMetrics RegisterIn(MetricsRegistry& r) {
  return CacheMetrics{
      .lookup = &r.NewCounter("tovarin_cache_lookup_total", "Total number of semantic cache lookups by match layer",
                              {"layer"}),
      .write = &r.NewCounter("tovarin_cache_write_total", "Total number of semantic cache writes"),
      .invalidate = &r.NewCounter("tovarin_cache_invalidate_total", "Total number of semantic cache invalidations"),
      .entry_count = &r.NewGauge("tovarin_cache_entry_count", "Current number of semantic cache entries"),
      .hit_rate = &r.NewGauge("tovarin_cache_hit_rate", "Semantic cache hit rate by layer", {"layer"}),
  };
}

// The metrics in use; replaced only by the test reset. Replaced sets stay
// alive, so a cache that still holds a pointer to one never dangles.
std::atomic<const CacheMetrics*>& CurrentMetrics() {
  // Null means that no reset has happened and the process-wide set applies.
  static std::atomic<const CacheMetrics*> current{nullptr};
  return current;
}

// Fetches the metrics on each call instead of caching them, so caches built before a reset count
// in the new registry afterwards.
void CountLookup(std::string_view layer) { Metrics().lookup->With({std::string(layer)}).Inc(); }

}  // namespace

const CacheMetrics& Metrics() {
  // Initialisation of a function-local static runs once even with concurrent first calls, so the
  // families are registered a single time.
  static const CacheMetrics process = RegisterIn(MetricsRegistry::Default());
  // Pairs with the release store in ResetMetrics: a reader that sees the new pointer also sees the
  // finished set behind it.
  const CacheMetrics* current = CurrentMetrics().load(std::memory_order_acquire);
  return current ? *current : process;
}

}  // namespace tovarin::llm::cache

namespace tovarin::llm::cache::testing {

MetricsRegistry& ResetMetrics() {
  static std::mutex mu;
  // Held by pointer so that growth of the vector does not move a registry whose address is already
  // in use.
  static std::vector<std::unique_ptr<MetricsRegistry>> registries;
  static std::vector<std::unique_ptr<CacheMetrics>> sets;
  (void)Metrics();  // the process registry keeps its one registration
  // Serialises resets while they append to the two vectors; readers go through the atomic pointer
  // and do not take this lock.
  std::lock_guard lk(mu);
  auto& reg = *registries.emplace_back(std::make_unique<MetricsRegistry>());
  CurrentMetrics().store(sets.emplace_back(std::make_unique<CacheMetrics>(RegisterIn(reg))).get(),
                         std::memory_order_release);
  return reg;
}

}  // namespace tovarin::llm::cache::testing

namespace tovarin::llm::cache {

// ---- configuration and fingerprints ----------------------------------------------

bool SemanticCacheConfig::Validate() const {
  // 1 is accepted and 0 is not; NaN fails both comparisons and is rejected too. The lifetime and
  // the maximum size are left out of the check because values of 0 or less have a meaning there.
  auto in_unit = [](double v) { return v > 0 && v <= 1; };
  return in_unit(prefix_threshold) && in_unit(vector_threshold) && max_prefix_candidates > 0 &&
         max_vector_candidates > 0 && embedding_dim > 0 && context_window > 0;
}

SemanticCacheConfig DefaultSemanticCacheConfig() { return SemanticCacheConfig{}; }

std::string hashString(std::string_view text) { return SHA256Hex(text); }

// The result is the first half of each exact key and the whole key of by_fingerprint_, so writing,
// lookup and invalidation must all obtain it here.
std::string HashFingerprint(const Fingerprint& f) {
  return hashString(
      fmt::format("{}|{}|{}|{}|{}", f.session_id, f.tenant_id, f.chat_mode, f.context_hash, f.account_id));
}

bool Fingerprint::Equals(const Fingerprint& o) const {
  return session_id == o.session_id && tenant_id == o.tenant_id && chat_mode == o.chat_mode &&
         context_hash == o.context_hash && account_id == o.account_id;
}

std::string Fingerprint::String() const {
  // The ctx part is cut from the hash of all five fields, so it also changes with the session or
  // the account, not just with context_hash.
  return fmt::format("Fingerprint{{session={}, tenant={}, mode={}, account={}, ctx={}}}", session_id, tenant_id,
                     chat_mode, account_id, Short(HashFingerprint(*this)));
}

// ---- similarity ------------------------------------------------------------------

size_t lcsLength(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a.size() < b.size()) std::swap(a, b);  // b is the shorter: rows of its length
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (char ca : a) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // Equal bytes extend the best result without either of them; otherwise the better result of
      // dropping one of the two carries over.
      cur[j] = ca == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  // The swap at the end of each round leaves the last finished row in prev, not in cur.
  return prev[b.size()];
}

// Counts words per hash bucket and scales the counts to length 1. Word order is lost and different
// words may share a bucket. "A a" puts 2 into one bucket, which becomes 1 after scaling.
std::vector<double> mockEmbedding(std::string_view text, int dim) {
  if (dim < 1) dim = 64;
  std::vector<double> vec(static_cast<size_t>(dim), 0.0);
  const std::string lower = ToLower(text);
  const auto words = Fields(lower);
  if (!words.empty()) {
    for (const auto& w : words) vec[FNV1a(w) % static_cast<uint32_t>(dim)] += 1;
  } else {
    // The loop has no increment of its own: DecodeRune moves i past the character it reads.
    for (size_t i = 0; i < lower.size();) {
      std::string ch;
      AppendRune(ch, DecodeRune(lower, i));
      vec[FNV1a(ch) % static_cast<uint32_t>(dim)] += 1;
    }
  }
  double norm = 0;
  for (double v : vec) norm += v * v;
  norm = std::sqrt(norm);
  // Empty text leaves the vector at zero, and dividing by its norm would fill it with NaN.
  if (norm > 0) {
    for (double& v : vec) v /= norm;
  }
  return vec;
}

// Vectors of different lengths, empty ones and zero ones give 0, so they cannot pass a positive
// threshold.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  return storage::CosineSim(a, b);
}

PrefixMatcher::PrefixMatcher(double threshold, int max_candidates)
    : threshold_(threshold <= 0 ? 0.8 : threshold), max_candidates_(max_candidates <= 0 ? 10 : max_candidates) {}

PrefixMatcher NewPrefixMatcher(double threshold, int max_candidates) {
  return PrefixMatcher(threshold, max_candidates);
}

PrefixMatch PrefixMatcher::Match(std::string_view prompt, const std::vector<std::string>& candidates) const {
  if (prompt.empty() || candidates.empty()) return {};
  // The pointers refer into candidates, which must stay unchanged until the winner is copied out
  // below.
  std::vector<std::pair<double, const std::string*>> kept;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    // At least 1, since the prompt is not empty, so the divisions below are defined.
    const double longer = static_cast<double>(std::max(prompt.size(), c.size()));
    const double shorter = static_cast<double>(std::min(prompt.size(), c.size()));
    // The subsequence is at most as long as the shorter text.
    if (shorter / longer < threshold_) continue;
    const double score = static_cast<double>(lcsLength(prompt, c)) / longer;
    if (score >= threshold_) kept.emplace_back(score, &c);
  }
  if (kept.empty()) return {};
  // Stability decides ties: among equal scores the candidate that comes first in the input wins.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  // The limit is at least 1 after construction, so the front element read below still exists.
  if (kept.size() > static_cast<size_t>(max_candidates_)) kept.resize(static_cast<size_t>(max_candidates_));
  return PrefixMatch{.text = *kept.front().second, .score = kept.front().first, .found = true};
}

// ---- the cache -------------------------------------------------------------------

InMemorySemanticCache::InMemorySemanticCache(SemanticCacheConfig cfg, logging::Logger log, std::shared_ptr<Clock> clock)
    : cfg_(cfg),
      prefix_matcher_(cfg.prefix_threshold, cfg.max_prefix_candidates),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : SystemClock()) {
  (void)Metrics();
}

std::shared_ptr<InMemorySemanticCache> NewInMemorySemanticCache(SemanticCacheConfig cfg, logging::Logger log,
                                                                std::shared_ptr<Clock> clock) {
  return std::make_shared<InMemorySemanticCache>(cfg, std::move(log), std::move(clock));
}

Result<SemanticResult> InMemorySemanticCache::SemanticLookup(const Context&, const std::string& prompt,
                                                             const Fingerprint& fp) {
  if (prompt.empty()) return SemanticResult{};
  const std::string h = HashFingerprint(fp);
  // SemanticWrite and InvalidateByFingerprint build the same key; a change of its form has to be
  // made in all three.
  const std::string key = h + ":" + hashString(prompt);
  // One instant serves the whole lookup, so an entry that has expired for the exact layer cannot
  // reappear as a candidate further down.
  const Time now = clock_->Now();

  // The copied pointer keeps the entry alive after the lock is released, even if a writer evicts
  // it meanwhile.
  EntryPtr exact;
  {
    std::shared_lock lk(mu_);
    if (auto it = exact_.find(key); it != exact_.end()) exact = it->second;
  }
  if (exact && !exact->IsExpired(now)) {
    {
      // A shared lock cannot be upgraded, so the exclusive one is taken afresh. The key may have
      // been evicted in between, which is why the index is searched again.
      std::unique_lock lk(mu_);
      ++stats_.exact_hits;
      if (auto it = lru_index_.find(key); it != lru_index_.end()) {
        // Splicing moves the node without invalidating its iterator, so lru_index_ needs no
        // update.
        lru_list_.splice(lru_list_.begin(), lru_list_, it->second);
      }
    }
    CountLookup("exact");
    return SemanticResult{.hit = true, .value = exact->value, .layer = "exact", .score = 1, .prompt = exact->prompt};
  }

  std::vector<EntryPtr> candidates;
  {
    std::shared_lock lk(mu_);
    if (auto it = by_fingerprint_.find(h); it != by_fingerprint_.end()) {
      for (const auto& e : it->second) {
        if (!e->IsExpired(now)) candidates.push_back(e);
      }
    }
  }
  // Shared by both ways of finding nothing: a scope without live entries, and candidates that fail
  // both comparisons.
  auto miss = [this] {
    {
      std::unique_lock lk(mu_);
      ++stats_.misses;
    }
    CountLookup("miss");
    return SemanticResult{};
  };
  if (candidates.empty()) return miss();

  std::vector<std::string> prompts;
  prompts.reserve(candidates.size());
  for (const auto& e : candidates) prompts.push_back(e->prompt);
  if (auto m = prefix_matcher_.Match(prompt, prompts); m.found) {
    // The matcher returns text, so the entry is found again by its prompt. A rewrite replaces its
    // predecessor, so a prompt occurs once per fingerprint in the index.
    for (const auto& e : candidates) {
      if (e->prompt != m.text) continue;
      {
        std::unique_lock lk(mu_);
        // Unlike an exact hit, a prefix or vector hit changes the counter but not the recency
        // order.
        ++stats_.prefix_hits;
      }
      CountLookup("prefix");
      return SemanticResult{.hit = true, .value = e->value, .layer = "prefix", .score = m.score, .prompt = e->prompt};
    }
  }

  // Uses the same dimension as SemanticWrite; vectors of different lengths would not be
  // comparable.
  const auto embedding = mockEmbedding(prompt, cfg_.embedding_dim);
  EntryPtr best;
  double best_score = 0;
  for (const auto& e : candidates) {
    const double s = cosineSimilarity(embedding, e->embedding);
    // The threshold is inclusive, and the strict comparison keeps the earlier candidate on a tie.
    if (s >= cfg_.vector_threshold && (!best || s > best_score)) {
      best = e;
      best_score = s;
    }
  }
  if (best) {
    {
      std::unique_lock lk(mu_);
      ++stats_.vector_hits;
    }
    CountLookup("vector");
    return SemanticResult{
        .hit = true, .value = best->value, .layer = "vector", .score = best_score, .prompt = best->prompt};
  }
  return miss();
}

// Compares pointers, not contents, so just this entry leaves the list. Needs mu_ held exclusively.
void InMemorySemanticCache::removeFromFingerprintLocked(const EntryPtr& entry) {
  auto it = by_fingerprint_.find(entry->fingerprint_hash);
  if (it == by_fingerprint_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  // Dropping the emptied list keeps scopes without entries from piling up in the map.
  if (list.empty()) by_fingerprint_.erase(it);
}

Status InMemorySemanticCache::SemanticWrite(const Context&, const std::string& prompt, const std::string& value,
                                            const Fingerprint& fp, int64_t ttl_seconds) {
  if (prompt.empty()) return Fail(Error::New("prompt cannot be empty"));
  // If the configured default is 0 or less as well, expires_at stays zero and the entry never
  // expires.
  if (ttl_seconds <= 0) ttl_seconds = cfg_.default_ttl;
  const Time now = clock_->Now();
  auto entry = std::make_shared<CacheEntry>();
  entry->prompt = prompt;
  entry->value = value;
  entry->prompt_hash = hashString(prompt);
  entry->embedding = mockEmbedding(prompt, cfg_.embedding_dim);
  entry->fingerprint = fp;
  entry->fingerprint_hash = HashFingerprint(fp);
  entry->created_at = now;
  if (ttl_seconds > 0) entry->expires_at = ExpiryAfter(now, ttl_seconds);
  const std::string key = entry->fingerprint_hash + ":" + entry->prompt_hash;
  // From here on the entry is const, which is what lets lookups read it without the lock.
  EntryPtr stored = std::move(entry);

  {
    std::unique_lock lk(mu_);
    // A rewrite first unlinks its predecessor. Otherwise the key would stand twice in the recency
    // list and the old answer would remain a candidate for the similarity layers.
    if (auto old = exact_.find(key); old != exact_.end()) {
      if (auto idx = lru_index_.find(key); idx != lru_index_.end()) {
        lru_list_.erase(idx->second);
        lru_index_.erase(idx);
      }
      removeFromFingerprintLocked(old->second);
    }
    exact_[key] = stored;
    by_fingerprint_[stored->fingerprint_hash].push_back(stored);
    lru_list_.push_front(key);
    lru_index_[key] = lru_list_.begin();
    // Runs after the new key has gone to the front, so with a limit of 1 or more the entry just
    // written survives.
    evictLRULocked();
    stats_.total_entries = countEntriesLocked(now);
  }
  Metrics().write->Get().Inc();
  log_.Debug("semantic cache write", {logging::F("fp_hash", Short(stored->fingerprint_hash)),
                                      logging::F("prompt_hash", Short(stored->prompt_hash)),
                                      logging::F("embedding_dim", stored->embedding.size())});
  return Ok();
}

void InMemorySemanticCache::evictLRULocked() {
  // Also keeps a negative limit from turning into a huge number in the cast below.
  if (cfg_.max_size <= 0) return;
  // Expired entries count towards the limit too, and leave by recency like the others.
  while (lru_list_.size() > static_cast<size_t>(cfg_.max_size)) {
    std::string key = std::move(lru_list_.back());
    lru_list_.pop_back();
    lru_index_.erase(key);
    if (auto it = exact_.find(key); it != exact_.end()) {
      // The copy keeps the entry alive once its map element is erased; its fingerprint hash is
      // still needed to unlink it.
      EntryPtr entry = it->second;
      exact_.erase(it);
      removeFromFingerprintLocked(entry);
    }
  }
}

// Walks every stored entry, so the cost grows with the cache. It only reads, so a shared lock is
// enough.
int InMemorySemanticCache::countEntriesLocked(const Time& now) const {
  int n = 0;
  for (const auto& [_, list] : by_fingerprint_) {
    for (const auto& e : list) {
      if (!e->IsExpired(now)) ++n;
    }
  }
  return n;
}

Status InMemorySemanticCache::InvalidateByFingerprint(const Context&, const Fingerprint& fp) {
  const std::string h = HashFingerprint(fp);
  size_t removed = 0;
  {
    std::unique_lock lk(mu_);
    auto it = by_fingerprint_.find(h);
    // An unknown fingerprint is a success that writes no log line.
    if (it == by_fingerprint_.end()) return Ok();
    for (const auto& e : it->second) {
      const std::string key = h + ":" + e->prompt_hash;
      exact_.erase(key);
      if (auto idx = lru_index_.find(key); idx != lru_index_.end()) {
        lru_list_.erase(idx->second);
        lru_index_.erase(idx);
      }
    }
    // Read before the list is erased; expired entries are included in the number.
    removed = it->second.size();
    by_fingerprint_.erase(it);
    stats_.total_entries = countEntriesLocked(clock_->Now());
  }
  log_.Info("cache invalidated by fingerprint", {logging::F("fp_hash", Short(h)), logging::F("removed", removed)});
  return Ok();
}

Result<CacheStats> InMemorySemanticCache::Stats(const Context&) {
  const Time now = clock_->Now();
  std::shared_lock lk(mu_);
  CacheStats out = stats_;
  // The stored total dates from the last write or invalidation, and entries expire without either,
  // so the count is taken anew.
  out.total_entries = countEntriesLocked(now);
  return out;
}

Result<std::optional<std::string>> InMemorySemanticCache::Lookup(const Context&, const std::string& key) {
  const Time now = clock_->Now();
  std::shared_lock lk(mu_);
  auto it = kv_store_.find(key);
  if (it == kv_store_.end()) return std::optional<std::string>();
  const kvItem& item = it->second;
  // An item is still readable at the exact instant of its expiry. An expired one stays in the map,
  // since the shared lock does not permit erasing, until a later Write to the key replaces it.
  if (!item.expires_at.IsZero() && now.After(item.expires_at)) return std::optional<std::string>();
  return std::optional<std::string>(item.value);
}

Status InMemorySemanticCache::Write(const Context&, const std::string& key, const std::string& value,
                                    int64_t ttl_seconds) {
  const Time now = clock_->Now();
  kvItem item{.value = value, .expires_at = {}};
  // A lifetime of 0 or less means no expiry here, whereas SemanticWrite would fall back to the
  // configured default.
  if (ttl_seconds > 0) item.expires_at = ExpiryAfter(now, ttl_seconds);
  std::unique_lock lk(mu_);
  kv_store_[key] = std::move(item);
  return Ok();
}

size_t InMemorySemanticCache::StoredEntries() const {
  std::shared_lock lk(mu_);
  return exact_.size();
}

}  // namespace tovarin::llm::cache
