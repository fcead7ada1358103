// Layered user memories (memory.memories): save, paged listing, content and
// sidecar updates, access counting, deletion, per-layer counts and keyword
// search. Every read and every change by id refuses a call whose context
// carries no tenant, so that a caller who forgets to set one cannot reach
// another tenant's memories. Vectors live beside them (memory embeddings)
// and are read back in one batch per result list.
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
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/memory_embedding_repository.hpp"

namespace tovarin::storage {

// A memory layer: "L1" session context, "L2" preferences, "L3" conversation
// history, "L4" behaviour and tool patterns (the column memory_type).
using MemoryLayer = std::string;
inline constexpr std::string_view kMemoryLayerL1 = "L1";
inline constexpr std::string_view kMemoryLayerL2 = "L2";
inline constexpr std::string_view kMemoryLayerL3 = "L3";
inline constexpr std::string_view kMemoryLayerL4 = "L4";

struct Memory {
  static constexpr std::string_view kRecordName = "Memory";
  std::string id;
  std::string user_id;
  std::string session_id;
  std::string tenant_id;
  std::string account_id;
  MemoryLayer layer;
  std::string content;
  std::map<std::string, Json> metadata;  // empty: none
  double importance = 0;
  int64_t access_count = 0;
  Time created_at;
  Time updated_at;
  std::optional<Time> expires_at;
  std::vector<double> embedding;  // empty: the memory has no vector
  // The sidecar: what extraction derives from the text, searched with it.
  std::string topic;
  std::vector<std::string> entities;
  std::vector<std::string> actions;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("UserID", "user_id", r.user_id);
    v("SessionID", "session_id", r.session_id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("AccountID", "account_id", r.account_id);
    v("Layer", "layer", r.layer);
    v("Content", "content", r.content);
    v("Metadata", "metadata,omitempty", r.metadata);
    v("Importance", "importance", r.importance);
    v("AccessCount", "access_count", r.access_count);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
    v("ExpiresAt", "expires_at,omitempty", r.expires_at);
    v("Embedding", "embedding,omitempty", r.embedding);
    v("Topic", "topic,omitempty", r.topic);
    v("Entities", "entities,omitempty", r.entities);
    v("Actions", "actions,omitempty", r.actions);
  }
};

// The memory service's store.
class MemoryStorage {
 public:
  virtual ~MemoryStorage() = default;
  virtual Result<std::map<MemoryLayer, int64_t>> CountByLayer(const Context& ctx, const std::string& user_id) = 0;
  virtual Status Delete(const Context& ctx, const std::string& memory_id) = 0;
  virtual Status IncrementAccess(const Context& ctx, const std::string& memory_id) = 0;
  virtual Result<std::vector<Memory>> Query(const Context& ctx, const std::string& user_id, const MemoryLayer& layer,
                                            const std::string& session_id, int64_t limit, int64_t offset) = 0;
  // Null: an error. Writes the id, tenant and account it filled in back.
  virtual Result<Memory> Save(const Context& ctx, Memory* m) = 0;
  virtual Result<std::vector<Memory>> SearchFTS(const Context& ctx, const std::string& user_id,
                                                const std::string& query, int64_t limit) = 0;
  // A given metadata map replaces the stored one (an empty map clears it);
  // nullopt leaves it as it is.
  virtual Status Update(const Context& ctx, const std::string& memory_id, const std::string& content, double importance,
                        const std::optional<std::map<std::string, Json>>& metadata) = 0;
  virtual Status UpdateSidecar(const Context& ctx, const std::string& memory_id, const std::string& topic,
                               const std::vector<std::string>& entities, const std::vector<std::string>& actions) = 0;
  virtual Status UpdateSidecarBySession(const Context& ctx, const std::string& user_id, const std::string& session_id,
                                        const std::string& topic, const std::vector<std::string>& entities,
                                        const std::vector<std::string>& actions) = 0;
};

class MemoryRepository final : public MemoryStorage {
 public:
  MemoryRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Called once at start-up, before the repository is shared.
  void SetEmbeddingRepo(std::shared_ptr<MemoryEmbeddingRepo> repo) { embeddings_ = std::move(repo); }

  // Inserts a new row: a new id when it has none, tenant and account from
  // the call when the record has none (the empty text without them). Runs
  // without a tenant in the call. The result is the stored row, without a
  // vector.
  Result<Memory> Save(const Context& ctx, Memory* m) override;
  // The tenant's memories, newest first, filtered by user, layer and
  // session when given; limit <= 0 is 20, at most 100; negative offset is 0.
  Result<std::vector<Memory>> Query(const Context& ctx, const std::string& user_id, const MemoryLayer& layer,
                                    const std::string& session_id, int64_t limit, int64_t offset) override;
  Status Update(const Context& ctx, const std::string& memory_id, const std::string& content, double importance,
                const std::optional<std::map<std::string, Json>>& metadata) override;
  // By id, within the call's tenant when it has one (no refusal without).
  Status UpdateSidecar(const Context& ctx, const std::string& memory_id, const std::string& topic,
                       const std::vector<std::string>& entities, const std::vector<std::string>& actions) override;
  // Every L3 memory of the user and session; none matching is success.
  Status UpdateSidecarBySession(const Context& ctx, const std::string& user_id, const std::string& session_id,
                                const std::string& topic, const std::vector<std::string>& entities,
                                const std::vector<std::string>& actions) override;
  // access_count + 1 in the database, so concurrent increments add up.
  Status IncrementAccess(const Context& ctx, const std::string& memory_id) override;
  // The row only; its vector stays.
  Status Delete(const Context& ctx, const std::string& memory_id) override;
  // Layers without rows are absent.
  Result<std::map<MemoryLayer, int64_t>> CountByLayer(const Context& ctx, const std::string& user_id) override;
  // Keyword search over content, topic, entities and actions (see
  // SqliteFTSWords); ranked by matches, then importance, then recency.
  // limit <= 0 is 10, no upper cap.
  Result<std::vector<Memory>> SearchFTS(const Context& ctx, const std::string& user_id, const std::string& query,
                                        int64_t limit) override;
  // The keyword search splits its scan over the read connections from
  // this many rows in the table (by row id span) on.
  static constexpr int64_t kSearchSplitRows = 20000;
  void SetSearchSplitRows(int64_t rows) { split_rows_ = rows; }

 private:
  // Creation times (as stored) that cut the user's memories into spans for
  // a split search; none for one statement.
  std::vector<std::string> SearchCuts(const Context& ctx, const std::string& tenant, const std::string& user_id);
  void FillEmbeddings(const Context& ctx, std::vector<Memory>& memories);
  DBPtr db_;
  logging::Logger log_;
  int64_t split_rows_ = kSearchSplitRows;
  std::shared_ptr<MemoryEmbeddingRepo> embeddings_;
};

std::shared_ptr<MemoryRepository> NewMemoryRepository(DBPtr db, logging::Logger logger);

// ---- search terms ----------------------------------------------------------------

// U+4E00–U+9FFF, U+3400–U+4DBF, U+F900–U+FAFF, U+3040–U+30FF, U+AC00–U+D7AF.
bool IsCJKRune(char32_t r);
bool HasCJKRune(std::string_view s);
// Maximal runs of CJK and of other characters, in order; none for "".
std::vector<std::string> SplitCJKRuns(std::string_view s);
// At most 16 distinct terms of a query, in order of first appearance: the
// lower-cased query cut at white space; CJK runs become overlapping pairs
// (a single CJK character stays itself); quotes and punctuation trimmed
// from both ends.
std::vector<std::string> SqliteFTSWords(std::string_view query);

}  // namespace tovarin::storage
