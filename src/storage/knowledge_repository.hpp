// The retrieval engine's documents and chunks (knowledge.documents and
// knowledge.chunks), each chunk with its vector in a BLOB column, and a
// vector-only similarity search computed here. The tenant comes from the
// knowledge key space of the call context (tenant::GetFromContext), not
// from the token's identity keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/vector_cache.hpp"

namespace tovarin::storage {

struct Document {
  static constexpr std::string_view kRecordName = "Document";
  std::string id;
  std::string title;
  std::string content;
  std::string source;
  std::string content_hash;  // 64 lower-case hex digits of the content's SHA-256
  std::string tenant_id;
  std::string account_id;
  std::optional<std::map<std::string, Json>> metadata;  // not stored
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("Content", "content", r.content);
    v("Source", "source", r.source);
    v("ContentHash", "content_hash", r.content_hash);
    v("TenantID", "tenant_id", r.tenant_id);
    v("AccountID", "account_id", r.account_id);
    v("Metadata", "metadata", r.metadata);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

struct Chunk {
  static constexpr std::string_view kRecordName = "Chunk";
  std::string id;
  std::string tenant_id;
  std::string account_id;
  std::string document_id;
  std::string content;
  int64_t chunk_index = 0;                              // not stored: 0 when read back
  std::vector<double> embedding;                        // empty: no vector
  std::optional<std::map<std::string, Json>> metadata;  // not stored
  int64_t retrieval_count = 0;
  Time last_retrieved;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TenantID", "tenant_id,omitempty", r.tenant_id);
    v("AccountID", "account_id,omitempty", r.account_id);
    v("DocumentID", "document_id", r.document_id);
    v("Content", "content", r.content);
    v("ChunkIndex", "chunk_index", r.chunk_index);
    v("Embedding", "embedding,omitempty", r.embedding);
    v("Metadata", "metadata", r.metadata);
    v("RetrievalCount", "retrieval_count", r.retrieval_count);
    v("LastRetrieved", "last_retrieved", r.last_retrieved);
  }
};

// One knowledge hit; the vector-only search fills chunk and score.
struct SearchResult {
  static constexpr std::string_view kRecordName = "SearchResult";
  std::optional<Chunk> chunk;
  std::optional<Document> document;
  double score = 0;
  std::string highlight;
  double vector_score = 0;
  double keyword_score = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Chunk", "chunk", r.chunk);
    v("Document", "document", r.document);
    v("Score", "score", r.score);
    v("Highlight", "highlight", r.highlight);
    v("VectorScore", "vector_score", r.vector_score);
    v("KeywordScore", "keyword_score", r.keyword_score);
  }
};

// The retrieval engine's storage.
class KnowledgePersistence {
 public:
  virtual ~KnowledgePersistence() = default;
  virtual Result<int64_t> CountDocuments(const Context& ctx, const std::string& tenant_id) = 0;
  virtual Status DeleteChunksByDocument(const Context& ctx, const std::string& doc_id) = 0;
  virtual Status DeleteDocument(const Context& ctx, const std::string& doc_id) = 0;
  // The id of a document with this hash, or "".
  virtual Result<std::string> ExistsByContentHash(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& content_hash) = 0;
  virtual Result<std::vector<Chunk>> GetAllChunks(const Context& ctx) = 0;
  virtual Result<std::vector<Chunk>> GetChunksByDocument(const Context& ctx, const std::string& doc_id) = 0;
  virtual Result<std::optional<Document>> GetDocument(const Context& ctx, const std::string& doc_id) = 0;
  virtual Status IncrementRetrievalCount(const Context& ctx, const std::vector<std::string>& chunk_ids) = 0;
  virtual Result<std::vector<Document>> ListDocuments(const Context& ctx, const std::string& tenant_id, int64_t limit,
                                                      int64_t offset, const std::string& keyword) = 0;
  // Null entries are skipped; ids and accounts filled in are written back.
  virtual Status SaveChunks(const Context& ctx, const std::vector<Chunk*>& chunks) = 0;
  // Null: an error. The id and account filled in are written back.
  virtual Result<Document> SaveDocument(const Context& ctx, Document* doc) = 0;
  virtual Status UpdateDocument(const Context& ctx, const std::string& doc_id, const std::string& title,
                                const std::string& content) = 0;
};

// "Scoped" below: a call with an account sees its own rows and those bound
// to no account.
class KnowledgeRepository final : public KnowledgePersistence {
 public:
  // The default bound of the vectors kept in memory for the similarity
  // search (the setting TOVARIN_VECTOR_CACHE_MB, in MiB; 0 keeps none).
  static constexpr int64_t kDefaultVectorCacheBytes = int64_t{512} << 20;

  KnowledgeRepository(DBPtr db, logging::Logger logger, int64_t vector_cache_bytes = kDefaultVectorCacheBytes);

  // Stores the record's tenant as given; the result is built from the row.
  Result<Document> SaveDocument(const Context& ctx, Document* doc) override;
  // 100 rows per insert; more than 100 are stored in one transaction, all
  // or none. Then each vector is written on its own; a vector that cannot
  // be written leaves its chunk without one (with a warning).
  Status SaveChunks(const Context& ctx, const std::vector<Chunk*>& chunks) override;
  // Scoped, by id alone.
  Result<std::optional<Document>> GetDocument(const Context& ctx, const std::string& doc_id) override;
  // Scoped; newest first; the keyword is a LIKE substring of title or
  // content (its % and _ act as wildcards); limit <= 0 is 20, at most 100.
  Result<std::vector<Document>> ListDocuments(const Context& ctx, const std::string& tenant_id, int64_t limit,
                                              int64_t offset, const std::string& keyword) override;
  Result<int64_t> CountDocuments(const Context& ctx, const std::string& tenant_id) override;
  // Scoped; within the tenant when one is given.
  Result<std::string> ExistsByContentHash(const Context& ctx, const std::string& tenant_id,
                                          const std::string& content_hash) override;
  // retrieval_count + 1 (in the database) and last_retrieved now, by id.
  Status IncrementRetrievalCount(const Context& ctx, const std::vector<std::string>& chunk_ids) override;
  // The chunks, then the document, in one transaction, within the call's
  // tenant and account. A missing document is no error.
  Status DeleteDocument(const Context& ctx, const std::string& doc_id) override;
  // Title and content when given (a new content also gets its hash), within
  // the call's tenant and account.
  Status UpdateDocument(const Context& ctx, const std::string& doc_id, const std::string& title,
                        const std::string& content) override;
  Status DeleteChunksByDocument(const Context& ctx, const std::string& doc_id) override;
  // Scoped, oldest first, without vectors.
  Result<std::vector<Chunk>> GetChunksByDocument(const Context& ctx, const std::string& doc_id) override;
  // Every chunk of the call's tenant with its vector, oldest first.
  Result<std::vector<Chunk>> GetAllChunks(const Context& ctx) override;

  // A document's chunks with their vectors, by document id alone.
  Result<std::vector<Chunk>> GetChunksByDocumentWithEmbedding(const Context& ctx, const std::string& doc_id);
  // The top_k (<= 0: 10) chunks of the call's tenant most similar to the
  // query by cosine similarity, among those whose vector has the query's
  // length; best first, equal scores in any order, NaN scores last. A
  // failed read (also a call without a tenant) gives an empty list with a
  // warning, never an error. A tenant's vectors are held in memory once
  // read (within the cache bound) until the chunk table changes; past the
  // bound every search scans the table.
  Result<std::vector<SearchResult>> SearchSimilar(const Context& ctx, const std::vector<double>& query, int64_t top_k);
  // The same always by a scan of the table, never from memory. From
  // kStreamSplitRows rows in the table (by row id span) on, the scan is
  // split by row id over the read connections.
  Result<std::vector<SearchResult>> SearchSimilarStreaming(const Context& ctx, const std::vector<double>& query,
                                                           int64_t top_k);
  static constexpr int64_t kStreamSplitRows = 20000;
  void SetStreamSplitRows(int64_t rows) { stream_split_rows_ = rows; }

  // One chunk row read in place, for scans that keep only what they score:
  // the views are valid during the call alone. `row` names the row for
  // GetChunksByRows.
  struct ChunkRowView {
    int64_t row = 0;
    std::string_view id;
    std::string_view document_id;
    std::string_view tenant_id;
    std::string_view content;
    std::string_view embedding;  // the stored vector bytes, as they are
  };
  // Every chunk of the call's tenant, in no fixed order, without a record
  // per row; fn returns false to stop. Without vectors the embedding is
  // left empty and its bytes are not read. Fails as GetAllChunks does.
  Status ForEachChunk(const Context& ctx, const std::function<bool(const ChunkRowView&)>& fn,
                      bool with_vectors = true);
  // The chunks of these rows (from ForEachChunk) within the call's tenant,
  // as GetAllChunks gives them, one entry per row asked: none for a row
  // gone since.
  Result<std::vector<std::optional<Chunk>>> GetChunksByRows(const Context& ctx, const std::vector<int64_t>& rows);

 private:
  // The tenant's vectors from memory, read into it when missing or stale;
  // null when they are over the bound or cannot be read.
  std::shared_ptr<const TenantVectors> CachedVectors(const Context& ctx, const std::string& tenant);
  DBPtr db_;
  logging::Logger log_;
  std::shared_ptr<VectorCache> cache_;
  int64_t stream_split_rows_ = kStreamSplitRows;
};

std::shared_ptr<KnowledgeRepository> NewKnowledgeRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
