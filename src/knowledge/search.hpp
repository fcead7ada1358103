// The hybrid chunk search: each chunk of the tenant gets a vector part (the
// cosine of its vector with the query's, mapped to 0..1) and a keyword part
// (BM25 over the tenant's chunk texts, mapped to 0..1), mixed by the
// caller's weights. Chunks under the minimum score are dropped unless every
// query word of four or more characters occurs in them literally.
//
// With the stores' repository the chunks are streamed from the table: each
// is tokenized once and its vector scored over the stored bytes, keeping
// per chunk only its length, cosine, the counts of the query's own tokens
// and its exact-hit flag; records are built for the best k alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/types.hpp"

namespace tovarin::knowledge {

// Where one search spent its time, for the benchmark.
struct SearchProfile {
  int64_t candidates = 0;
  std::chrono::nanoseconds reading{0};     // the scan, less the scoring below
  std::chrono::nanoseconds tokenizing{0};  // lower-casing, tokens, exact hits
  std::chrono::nanoseconds vector{0};      // cosines
  std::chrono::nanoseconds keyword{0};     // BM25, mixing, keep rule, ranking
  std::chrono::nanoseconds records{0};     // the query vector and the best k's records
};

class Searcher final : public HybridSearch {
 public:
  // `chunks` is searched only without persistence.
  Searcher(std::vector<Chunk> chunks, std::shared_ptr<EmbeddingProvider> embedder,
           std::shared_ptr<KnowledgePersistence> persistence, double min_score);

  Result<std::vector<ChunkScore>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                         double vector_weight, double keyword_weight) override;
  // The same, filling profile.
  Result<std::vector<ChunkScore>> SearchProfiled(const Context& ctx, const std::string& query, int64_t top_k,
                                                 double vector_weight, double keyword_weight, SearchProfile* profile);

  double min_score() const { return min_score_; }

 private:
  std::vector<Chunk> chunks_;
  std::shared_ptr<EmbeddingProvider> embedder_;
  std::shared_ptr<KnowledgePersistence> persistence_;
  double min_score_;
};

// The searcher the application builds once: over the knowledge repository,
// the embedding client (null: keywords only) and MinScoreFromEnv().
std::shared_ptr<Searcher> NewSearcherWithPersistence(std::shared_ptr<KnowledgePersistence> persistence,
                                                     std::shared_ptr<EmbeddingProvider> embedder, double min_score);

// TOVARIN_KNOWLEDGE_MIN_SCORE, trimmed of Unicode white space, when it is a
// number within 0..1; else 0.5.
double MinScoreFromEnv();

// Lower-cased tokens: runs of letters and decimal digits, and each CJK
// unified ideograph (U+4E00..U+9FFF) on its own. Bad bytes read as U+FFFD
// and separate tokens.
std::vector<std::string> tokenize(std::string_view text);

// BM25 (k1 1.5, b 0.75) of the chunk for the query tokens over all
// candidates, divided by 60; lengths in bytes. Tokenizes every candidate:
// the search computes the same sums once per search instead.
double bm25Score(const std::vector<std::string>& query_tokens, const Chunk& chunk, const std::vector<Chunk>& all,
                 double avg_len);

// storage::CosineSim: 0 for empty vectors, other lengths or no magnitude.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

// Whether every query token of at least 4 characters occurs in the
// lower-cased content (false when there is no such token).
bool exactTokenHit(const std::vector<std::string>& query_tokens, std::string_view content);

}  // namespace tovarin::knowledge
