// The knowledge engine: adds documents (refusing content the tenant already
// has, by its SHA-256), cuts them into overlapping chunks of at most 500
// bytes, embeds every chunk in one call, and answers searches with each hit's
// document and a snippet around the query.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/types.hpp"

namespace tovarin::knowledge {

class Engine final : public RAGEngine {
 public:
  // persistence is required; embedder may be null (chunks without vectors);
  // searcher is the hybrid search over the same persistence.
  Engine(std::shared_ptr<KnowledgePersistence> persistence, std::shared_ptr<EmbeddingProvider> embedder,
         std::shared_ptr<HybridSearch> searcher, ChunkConfig config);

  // A failed chunk save removes the document just stored, so the same text
  // can be added again.
  AddDocumentResult AddDocument(const Context& ctx, const std::string& tenant_id, const std::string& title,
                                const std::string& content, const std::string& source,
                                const std::optional<Metadata>& metadata) override;
  Status DeleteDocument(const Context& ctx, const std::string& doc_id) override;
  // Counts every document of the tenant, page by page.
  Result<KnowledgeStats> GetStats(const Context& ctx, const std::string& tenant_id) override;
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                           const Metadata& filters) override;
  // An empty content keeps the document's chunks (its stored content did
  // not change); otherwise the chunks are rebuilt, without vectors when
  // the embedding fails.
  Status UpdateDocument(const Context& ctx, const std::string& tenant_id, const std::string& doc_id,
                        const std::string& title, const std::string& content) override;

  const ChunkConfig& config() const { return config_; }
  // The chunk texts of a content (windows and splits on character starts).
  std::vector<std::string> splitChunks(std::string_view content) const;

 private:
  std::vector<Chunk> buildChunks(std::vector<std::string>&& texts, std::vector<std::vector<double>>&& vectors,
                                 const std::string& tenant_id,
                                 const std::string& doc_id, const Metadata& metadata) const;

  std::shared_ptr<KnowledgePersistence> persistence_;
  std::shared_ptr<EmbeddingProvider> embedder_;
  std::shared_ptr<HybridSearch> searcher_;
  ChunkConfig config_;
};

// The engine the application builds once (the config {500, 100}).
std::shared_ptr<Engine> NewEngine(std::shared_ptr<KnowledgePersistence> persistence,
                                  std::shared_ptr<EmbeddingProvider> embedder, std::shared_ptr<HybridSearch> searcher,
                                  ChunkConfig config);

// 64 lower-case hex digits of the SHA-256 of the exact bytes.
std::string contentHash(std::string_view content);

// The snippet of a hit: up to 80 bytes either side of the query's first
// case-insensitive match, with "..." where cut; without a match the first
// 80 bytes and "...". Edges sit on character starts.
std::string highlight(std::string_view content, std::string_view query);

}  // namespace tovarin::knowledge
