// The knowledge base: the user's documents cut into chunks, each chunk with a
// vector from the embedding service, searched by a mix of vector similarity
// and keywords. The records of documents and chunks, and their storage port,
// are the stores' (storage/knowledge_repository.hpp); this folder adds the
// engine that fills and searches them.
//
//   auto searcher = NewSearcherWithPersistence(repo, embedder, MinScoreFromEnv());
//   auto engine = NewEngine(repo, embedder, searcher, ChunkConfig{500, 100});
//   auto [id, err] = engine->AddDocument(ctx, tenant, title, text, "upload", std::nullopt);
//   if (IsError(err, ErrDuplicate())) { /* id is the document already holding the text */ }
//
// Every call needs the tenant in its call context (tenant::WithTenant).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "llm/embedding.hpp"
#include "storage/knowledge_repository.hpp"

namespace tovarin::knowledge {

using Document = storage::Document;
using Chunk = storage::Chunk;
using SearchResult = storage::SearchResult;
using KnowledgePersistence = storage::KnowledgePersistence;
// The embedding service's client (llm::OpenAIEmbeddingClient in the product);
// the engine uses GenerateEmbeddings, the searcher GenerateEmbedding.
using EmbeddingProvider = llm::EmbeddingClient;
using Metadata = std::map<std::string, Json>;

// "knowledge: document content already exists (duplicate hash)": the one
// value AddDocument returns, unwrapped, with the id of the document that
// already holds the content. Compare by identity (IsError).
const Error& ErrDuplicate();

struct KnowledgeStats {
  static constexpr std::string_view kRecordName = "KnowledgeStats";
  int64_t document_count = 0;
  int64_t chunk_count = 0;
  std::vector<std::string> sources;       // first-seen order; [] when none
  std::map<std::string, int64_t> by_type;  // never filled: {}

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("DocumentCount", "document_count", r.document_count);
    v("ChunkCount", "chunk_count", r.chunk_count);
    v("Sources", "sources", r.sources);
    v("ByType", "by_type", r.by_type);
  }
};

// Bytes; the overlap must be smaller than the size.
struct ChunkConfig {
  static constexpr std::string_view kRecordName = "ChunkConfig";
  int64_t chunk_size = 500;
  int64_t chunk_overlap = 100;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ChunkSize", "chunk_size", r.chunk_size);
    v("ChunkOverlap", "chunk_overlap", r.chunk_overlap);
  }
};

// One scored chunk of the hybrid search.
struct ChunkScore {
  static constexpr std::string_view kRecordName = "ChunkScore";
  std::optional<Chunk> chunk;
  double score = 0;          // the combined score
  double vector_score = 0;   // the raw cosine, -1..1; 0 without a vector part
  double keyword_score = 0;  // the raw keyword score before mapping, >= 0

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Chunk", "chunk", r.chunk);
    v("Score", "score", r.score);
    v("VectorScore", "vector_score", r.vector_score);
    v("KeywordScore", "keyword_score", r.keyword_score);
  }
};

// AddDocument's answer, read as Go's (id, err): on success the new id and
// an ok() error; for a duplicate the existing id and ErrDuplicate itself;
// on other failures no id.
struct AddDocumentResult {
  std::string id;
  Error err;
  bool ok() const { return err.ok(); }
};

class RAGEngine {
 public:
  virtual ~RAGEngine() = default;
  virtual AddDocumentResult AddDocument(const Context& ctx, const std::string& tenant_id, const std::string& title,
                                        const std::string& content, const std::string& source,
                                        const std::optional<Metadata>& metadata) = 0;
  virtual Status DeleteDocument(const Context& ctx, const std::string& doc_id) = 0;
  virtual Result<KnowledgeStats> GetStats(const Context& ctx, const std::string& tenant_id) = 0;
  // top_k of 0 or less means 10; filters may hold "source" (a text).
  virtual Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                                   const Metadata& filters) = 0;
  virtual Status UpdateDocument(const Context& ctx, const std::string& tenant_id, const std::string& doc_id,
                                const std::string& title, const std::string& content) = 0;
};

class HybridSearch {
 public:
  virtual ~HybridSearch() = default;
  // The tenant's chunks ranked for the query, best first, at most top_k
  // (0 or less: 10).
  virtual Result<std::vector<ChunkScore>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                                 double vector_weight, double keyword_weight) = 0;
};

}  // namespace tovarin::knowledge
