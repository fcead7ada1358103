// The hybrid retriever behind every memory search: the store's keyword
// search, the newest memories of the user as candidates, and a score made of
// keyword hits, vector similarity (when an embedding model is wired) and
// field matches, or of word overlap without one.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "memory/types.hpp"

namespace tovarin::memory {

class hybridRetrieverImpl final : public HybridRetriever {
 public:
  hybridRetrieverImpl(std::shared_ptr<MemoryStorage> storage, std::shared_ptr<EmbeddingClient> embedder,
                      RetrievalWeights weights)
      : storage_(std::move(storage)), embedder_(std::move(embedder)), weights_(weights) {}

  Result<std::vector<MemoryResult>> Retrieve(const Context& ctx, const MemoryQuery* query) override;

 private:
  std::vector<MemoryResult> retrieveWithEmbedding(const Context& ctx, const MemoryQuery& query,
                                                  const std::vector<const Memory*>& candidates, size_t top_k,
                                                  const std::vector<const Memory*>& hits);

  std::shared_ptr<MemoryStorage> storage_;
  std::shared_ptr<EmbeddingClient> embedder_;  // absent: word overlap
  RetrievalWeights weights_;
};

// Without an embedder, with the default weights.
std::shared_ptr<HybridRetriever> NewHybridRetriever(std::shared_ptr<MemoryStorage> storage);
std::shared_ptr<HybridRetriever> NewHybridRetrieverWithEmbedder(std::shared_ptr<MemoryStorage> storage,
                                                                std::shared_ptr<EmbeddingClient> embedder,
                                                                RetrievalWeights weights);

// ---- building blocks, open for tests ----------------------------------------------

// Drops absent entries, every L1 memory and the L2 memories of session.
std::vector<const Memory*> excludeAllL1AndCurrentSessionL2(const std::vector<const Memory*>& memories,
                                                           const std::string& session_id);
// The id, or for a memory without one its layer, a zero byte and its content.
std::string candidateKey(const Memory& m);
// The candidates in order, then each hit whose key is not among them yet.
std::vector<const Memory*> mergeCandidates(const std::vector<const Memory*>& candidates,
                                           const std::vector<const Memory*>& hits);
// Word overlap ranking; the keyword hits with a score come first.
std::vector<MemoryResult> retrieveJaccard(const MemoryQuery& query, const std::vector<const Memory*>& candidates,
                                          size_t top_k, const std::vector<const Memory*>& hits);
// Mean over the words of the best field match: 0.6 content, 1.0 topic,
// 1.5 an entity equal to the word, 0.8 an action; words are lower case.
double keywordScoreFourField(const std::vector<std::string>& words, const Memory& m);
// The set of white-space separated words.
std::set<std::string> stringToSet(const std::string& s);
double jaccardSimilarity(const std::string& s1, const std::string& s2);

}  // namespace tovarin::memory
