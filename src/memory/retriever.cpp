/*
 * Finds the memories that best match a query and ranks them. The store's full-text hits are merged
 * with a wider set of the user's memories, and the result is scored by embeddings or, without an
 * embedder or when an embedding call fails, by word overlap. Failed store reads count as empty, so
 * a search returns fewer results rather than an error. Between the steps the memories travel as
 * plain pointers into row vectors owned by the running search, which must stay unchanged until
 * scoring is done.
 */
#include "memory/retriever.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/text.hpp"
#include "storage/vectors.hpp"

namespace tovarin::memory {

namespace {

// Used when a query asks for zero or a negative number of results.
constexpr int64_t kDefaultTopK = 10;
// Asked of the store per layer; it answers at most 100 rows.
constexpr int64_t kCandidateLimit = 1000;

// The pointers refer to the elements of the list itself, so it must outlive them and must not grow
// afterwards.
std::vector<const Memory*> Pointers(const std::vector<Memory>& list) {
  std::vector<const Memory*> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(&m);
  return out;
}

MemoryResult ResultOf(const Memory& m, double score) { return MemoryResult{m, score, m.layer}; }

// Highest score first. The sort is not stable, so memories with equal scores have no guaranteed
// order.
void SortByScore(std::vector<MemoryResult>& results) {
  // Only scores above 0 are kept, so no NaN reaches the comparison.
  std::sort(results.begin(), results.end(),
            [](const MemoryResult& a, const MemoryResult& b) { return a.score > b.score; });
}

std::unordered_set<std::string> HitIDs(const std::vector<const Memory*>& hits) {
  std::unordered_set<std::string> ids;
  for (const Memory* h : hits) {
    if (h) ids.insert(h->id);
  }
  return ids;
}

}  // namespace

std::shared_ptr<HybridRetriever> NewHybridRetriever(std::shared_ptr<MemoryStorage> storage) {
  return std::make_shared<hybridRetrieverImpl>(std::move(storage), nullptr, RetrievalWeights{});
}

std::shared_ptr<HybridRetriever> NewHybridRetrieverWithEmbedder(std::shared_ptr<MemoryStorage> storage,
                                                                std::shared_ptr<EmbeddingClient> embedder,
                                                                RetrievalWeights weights) {
  return std::make_shared<hybridRetrieverImpl>(std::move(storage), std::move(embedder), weights);
}

// A null query or an empty text gives an empty list, not an error.
Result<std::vector<MemoryResult>> hybridRetrieverImpl::Retrieve(const Context& ctx, const MemoryQuery* query) {
  std::vector<MemoryResult> out;
  if (!query || query->query_text.empty()) return out;
  const size_t top_k = static_cast<size_t>(query->top_k > 0 ? query->top_k : kDefaultTopK);

  // The limit applies before the session filter below. With a limit of 10 and three hits filtered
  // out, seven remain, and the search goes on to the candidates to fill up.
  auto searched = storage_->SearchFTS(ctx, query->user_id, query->query_text, static_cast<int64_t>(top_k));
  const bool fts_failed = !searched;
  std::vector<Memory> hit_rows;
  if (searched) hit_rows = std::move(*searched);
  std::vector<const Memory*> hits = Pointers(hit_rows);
  if (!query->session_id.empty()) hits = excludeAllL1AndCurrentSessionL2(hits, query->session_id);

  // Without an embedder, enough hits settle the search: they keep the store's order, all score
  // 1.0, and no candidates are read.
  if (!embedder_ && !fts_failed && hits.size() >= top_k) {
    for (size_t i = 0; i < top_k; ++i) out.push_back(ResultOf(*hits[i], 1.0));
    return out;
  }

  std::vector<Memory> candidate_rows;
  if (!query->memory_layers.empty()) {
    // Each layer is read with its own limit, so a full layer can't crowd out another; one that
    // fails to load is skipped.
    for (const auto& layer : query->memory_layers) {
      auto rows = storage_->Query(ctx, query->user_id, layer, "", kCandidateLimit, 0);
      if (!rows) continue;
      for (auto& m : *rows) candidate_rows.push_back(std::move(m));
    }
  } else if (auto rows = storage_->Query(ctx, query->user_id, "", "", kCandidateLimit, 0)) {
    candidate_rows = std::move(*rows);
  }
  // Taken only now that the rows are complete, because a later push_back could move them and leave
  // the pointers dangling.
  std::vector<const Memory*> candidates = Pointers(candidate_rows);
  if (!query->session_id.empty()) candidates = excludeAllL1AndCurrentSessionL2(candidates, query->session_id);
  // Adds hits that the candidate read did not bring back, so that they are scored too.
  candidates = mergeCandidates(candidates, hits);

  if (embedder_) return retrieveWithEmbedding(ctx, *query, candidates, top_k, hits);
  return retrieveJaccard(*query, candidates, top_k, hits);
}

// Scores by full-text hit, vector similarity and field match. If the query or the missing
// candidates can't be embedded, the whole ranking falls back to word overlap, so the two kinds of
// score never mix in one list.
std::vector<MemoryResult> hybridRetrieverImpl::retrieveWithEmbedding(const Context& ctx, const MemoryQuery& query,
                                                                     const std::vector<const Memory*>& candidates,
                                                                     size_t top_k,
                                                                     const std::vector<const Memory*>& hits) {
  auto query_vec = embedder_->GenerateEmbedding(ctx, query.query_text);
  if (!query_vec) return retrieveJaccard(query, candidates, top_k, hits);

  // A stored vector of the query's length is reused; every other candidate
  // is embedded for this search only (nothing is saved).
  std::vector<const std::vector<double>*> vectors(candidates.size(), nullptr);
  // Positions in the candidate list, parallel to the texts: the k-th vector of the batch belongs
  // to candidate missing[k].
  std::vector<size_t> missing;
  std::vector<std::string> missing_texts;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Memory* c = candidates[i];
    if (c && !c->embedding.empty() && c->embedding.size() == query_vec->size()) {
      vectors[i] = &c->embedding;
    } else {
      missing.push_back(i);
      missing_texts.push_back(c ? c->content : std::string());
    }
  }
  // Declared outside the block because the pointers set inside it are still read in the scoring
  // loop.
  std::vector<std::vector<double>> computed;
  if (!missing.empty()) {
    auto batch = embedder_->GenerateEmbeddings(ctx, missing_texts);
    // A batch of another size could not be matched to its candidates, and a shorter one would be
    // read past its end.
    if (!batch || batch->size() != missing.size()) return retrieveJaccard(query, candidates, top_k, hits);
    computed = std::move(*batch);
    for (size_t k = 0; k < missing.size(); ++k) vectors[missing[k]] = &computed[k];
  }

  // Scales the weights to a sum of 1: 2, 1 and 1 become 0.5, 0.25 and 0.25. If all are zero,
  // dividing by 1 instead avoids 0/0, and every score is then 0, which gives no results.
  double w_sum = weights_.fts_weight + weights_.semantic_weight + weights_.keyword_weight;
  if (w_sum <= 0) w_sum = 1;
  const double w_fts = weights_.fts_weight / w_sum;
  const double w_sem = weights_.semantic_weight / w_sum;
  const double w_kw = weights_.keyword_weight / w_sum;

  const std::vector<std::string> words = Fields(ToLower(query.query_text));
  const auto hit_ids = HitIDs(hits);
  std::vector<MemoryResult> results;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Memory* c = candidates[i];
    if (!c) continue;
    const double fts = hit_ids.contains(c->id) ? 1.0 : 0.0;
    // Maps the cosine from -1..1 to 0..1. A cosine of 0 therefore gives 0.5, which matters when
    // choosing the minimum score compared below.
    const double semantic = query_vec->empty() ? 0.0 : 0.5 * (1 + storage::CosineSim(*query_vec, *vectors[i]));
    const double keyword = keywordScoreFourField(words, *c);
    // A keyword match keeps a candidate even if its similarity is under the minimum.
    if (keyword == 0 && semantic < weights_.semantic_min_score) continue;
    // Importance is a mild boost: 0.5 multiplies by 1.05. With weights 0.5, 0.25 and 0.25, a hit
    // with similarity 0.8 and keyword score 0.6 gets 1.05 * (0.5 + 0.2 + 0.15) = 0.8925.
    const double score = (1 + 0.1 * c->importance) * (fts * w_fts + semantic * w_sem + keyword * w_kw);
    if (score > 0) results.push_back(ResultOf(*c, score));
  }
  SortByScore(results);
  if (results.size() > top_k) results.resize(top_k);
  return results;
}

// The search applies this to hits and candidates alike; filtering only one list would let the
// merge bring a dropped memory back.
std::vector<const Memory*> excludeAllL1AndCurrentSessionL2(const std::vector<const Memory*>& memories,
                                                           const std::string& session_id) {
  std::vector<const Memory*> out;
  for (const Memory* m : memories) {
    if (!m || m->layer == kMemoryLayerL1) continue;
    if (m->layer == kMemoryLayerL2 && m->session_id == session_id) continue;
    out.push_back(m);
  }
  return out;
}

std::string candidateKey(const Memory& m) {
  if (!m.id.empty()) return m.id;
  std::string key = m.layer;
  // Keeps layer and content apart: without it, layer "L1" with "2a" and layer "L12" with "a" would
  // share the key "L12a".
  key.push_back('\0');
  key += m.content;
  return key;
}

std::vector<const Memory*> mergeCandidates(const std::vector<const Memory*>& candidates,
                                           const std::vector<const Memory*>& hits) {
  if (hits.empty()) return candidates;
  std::vector<const Memory*> out = candidates;
  std::unordered_set<std::string> seen;
  for (const Memory* c : candidates) {
    if (c) seen.insert(candidateKey(*c));
  }
  for (const Memory* h : hits) {
    if (!h) continue;
    // The insert succeeds only for a new key, so a hit listed twice is added once, and a candidate
    // is preferred to the hit with the same key.
    if (seen.insert(candidateKey(*h)).second) out.push_back(h);
  }
  return out;
}

std::vector<MemoryResult> retrieveJaccard(const MemoryQuery& query, const std::vector<const Memory*>& candidates,
                                          size_t top_k, const std::vector<const Memory*>& hits) {
  const std::string lower_query = ToLower(query.query_text);
  const std::vector<std::string> words = Fields(lower_query);
  std::vector<MemoryResult> scored;
  for (const Memory* c : candidates) {
    if (!c) continue;
    const double overlap = jaccardSimilarity(lower_query, ToLower(c->content));
    const double keyword = keywordScoreFourField(words, *c);
    // For the query "red car" and the content "red bike", overlap is 1/3 and the keyword score
    // (0.6 + 0) / 2 = 0.3. With importance 0.5 and no other fields that makes 1.05 * (0.233 +
    // 0.09), about 0.34.
    const double score = (1 + 0.1 * c->importance) * (0.7 * overlap + 0.3 * keyword);
    if (score > 0) scored.push_back(ResultOf(*c, score));
  }
  SortByScore(scored);
  const auto hit_ids = HitIDs(hits);
  std::vector<MemoryResult> out;
  std::vector<MemoryResult> others;
  // Splitting the sorted list keeps the score order within both groups. A hit scoring 0.2 thus
  // precedes a non-hit scoring 0.9, and the cut to top_k drops non-hits first.
  for (auto& r : scored) (hit_ids.contains(r.memory.id) ? out : others).push_back(std::move(r));
  for (auto& r : others) out.push_back(std::move(r));
  if (out.size() > top_k) out.resize(top_k);
  return out;
}

double keywordScoreFourField(const std::vector<std::string>& words, const Memory& m) {
  // A query of blanks passes the search's check for empty text but has no words; returning here
  // avoids dividing by zero.
  if (words.empty()) return 0;
  const std::string content = ToLower(m.content);
  const std::string topic = ToLower(m.topic);
  std::vector<std::string> entities;
  for (const auto& e : m.entities) entities.push_back(ToLower(e));
  std::vector<std::string> actions;
  for (const auto& a : m.actions) actions.push_back(ToLower(a));
  double total = 0;
  for (const auto& w : words) {
    // Only the strongest field counts for a word, so the mean lies between 0 and 1.5. If "paris"
    // is an entity and "trip" is just in the content, the result is (1.5 + 0.6) / 2 = 1.05.
    double best = 0;
    if (Contains(content, w)) best = std::max(best, 0.6);
    if (!topic.empty() && Contains(topic, w)) best = std::max(best, 1.0);
    // Entities need equality where the other fields accept a substring, so an entity of several
    // words can't match a single query word.
    if (std::find(entities.begin(), entities.end(), w) != entities.end()) best = std::max(best, 1.5);
    for (const auto& a : actions) {
      if (Contains(a, w)) {
        best = std::max(best, 0.8);
        // Every action match is worth the same, so the first one is enough.
        break;
      }
    }
    total += best;
  }
  return total / static_cast<double>(words.size());
}

// Repeated words collapse into one. Case and punctuation still count, which is why the ranking
// lowers both texts first.
std::set<std::string> stringToSet(const std::string& s) {
  const auto words = Fields(s);
  return std::set<std::string>(words.begin(), words.end());
}

double jaccardSimilarity(const std::string& s1, const std::string& s2) {
  const auto a = stringToSet(s1);
  const auto b = stringToSet(s2);
  // Two empty sets would otherwise divide zero by zero.
  if (a.empty() && b.empty()) return 0;
  size_t shared = 0;
  for (const auto& w : a) shared += b.contains(w) ? 1 : 0;
  // Shared words are in both sizes, so they are subtracted once to get the union: two sets of 2
  // sharing 1 word give 1 / 3.
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

}  // namespace tovarin::memory
