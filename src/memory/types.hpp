// The layered memory's records and interfaces, shared by the manager, the
// retriever, the prompt context and the memory endpoints. The stored records
// (Memory, its layers, the memory and vector stores) belong to the storage;
// the embedding client is the model services' own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "llm/embedding.hpp"
#include "storage/memory_embedding_repository.hpp"
#include "storage/memory_repository.hpp"

namespace tovarin::memory {

using Memory = storage::Memory;
// Any text; the system itself writes "L1" to "L4".
using MemoryLayer = storage::MemoryLayer;
inline constexpr std::string_view kMemoryLayerL1 = storage::kMemoryLayerL1;
inline constexpr std::string_view kMemoryLayerL2 = storage::kMemoryLayerL2;
inline constexpr std::string_view kMemoryLayerL3 = storage::kMemoryLayerL3;
inline constexpr std::string_view kMemoryLayerL4 = storage::kMemoryLayerL4;

using MemoryStorage = storage::MemoryStorage;
using EmbeddingStore = storage::EmbeddingStore;
// A text-embedding model; the model services' clients satisfy it as they are.
using EmbeddingClient = llm::EmbeddingClient;

// One retrieval request.
struct MemoryQuery {
  static constexpr std::string_view kRecordName = "MemoryQuery";
  std::string query_text;
  int64_t top_k = 0;       // 0 or less: 10
  std::string session_id;  // the current conversation; "" for none
  std::string user_id;
  std::vector<MemoryLayer> memory_layers;  // empty: every layer

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("QueryText", "query_text", r.query_text);
    v("TopK", "top_k", r.top_k);
    v("SessionID", "session_id,omitempty", r.session_id);
    v("UserID", "user_id", r.user_id);
    v("MemoryLayers", "memory_layers", r.memory_layers);
  }
};

// One retrieval hit.
struct MemoryResult {
  static constexpr std::string_view kRecordName = "MemoryResult";
  Memory memory;
  double score = 0;
  MemoryLayer layer;  // a copy of the memory's layer

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Memory", "memory", r.memory);
    v("Score", "score", r.score);
    v("Layer", "layer", r.layer);
  }
};

struct RetrievalWeights {
  static constexpr std::string_view kRecordName = "RetrievalWeights";
  double fts_weight = 0.3;
  double semantic_weight = 0.5;
  double keyword_weight = 0.2;
  // Below this semantic score (0.5 × (1 + cosine)) a candidate without a
  // keyword match is dropped.
  double semantic_min_score = 0.72;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("FTSWeight", "", r.fts_weight);
    v("SemanticWeight", "", r.semantic_weight);
    v("KeywordWeight", "", r.keyword_weight);
    v("SemanticMinScore", "", r.semantic_min_score);
  }
};

struct MemoryConfig {
  static constexpr std::string_view kRecordName = "MemoryConfig";
  int64_t max_context_entries = 100;  // L1 memories asked for by GetContext
  int64_t max_history_entries = 1000;
  double auto_promote_threshold = 0.8;
  int64_t auto_promote_min_access = 3;
  int64_t summary_length = 100;  // code points of the shortened answer
  std::chrono::nanoseconds cleanup_interval = std::chrono::minutes(5);
  RetrievalWeights retrieval_weights;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("MaxContextEntries", "", r.max_context_entries);
    v("MaxHistoryEntries", "", r.max_history_entries);
    v("AutoPromoteThreshold", "", r.auto_promote_threshold);
    v("AutoPromoteMinAccess", "", r.auto_promote_min_access);
    v("SummaryLength", "", r.summary_length);
    v("CleanupInterval", "", r.cleanup_interval);
    v("RetrievalWeights", "", r.retrieval_weights);
  }
};

MemoryConfig DefaultMemoryConfig();

// One user preference, read from an L2 memory.
struct Preference {
  static constexpr std::string_view kRecordName = "Preference";
  std::string key;
  std::string value;
  std::string source;
  std::vector<std::string> evidence;
  std::vector<std::string> conflicts;  // "prefB|prefA" per contradiction
  double confidence = 0;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Key", "key", r.key);
    v("Value", "value", r.value);
    v("Source", "source", r.source);
    v("Evidence", "evidence", r.evidence);
    v("Conflicts", "conflicts", r.conflicts);
    v("Confidence", "confidence", r.confidence);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// Two contradictory preferences, each "key=value".
struct PreferenceConflict {
  static constexpr std::string_view kRecordName = "PreferenceConflict";
  std::string pref_a;
  std::string pref_b;
  std::string context;
  bool resolved = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PrefA", "pref_a", r.pref_a);
    v("PrefB", "pref_b", r.pref_b);
    v("Context", "context", r.context);
    v("Resolved", "resolved", r.resolved);
  }
};

struct PreferenceSet {
  static constexpr std::string_view kRecordName = "PreferenceSet";
  std::vector<Preference> preferences;
  std::vector<PreferenceConflict> conflicts;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Preferences", "preferences", r.preferences);
    v("Conflicts", "conflicts", r.conflicts);
  }
};

class HybridRetriever {
 public:
  virtual ~HybridRetriever() = default;
  // Never fails: a failed read or model call only narrows the answer.
  virtual Result<std::vector<MemoryResult>> Retrieve(const Context& ctx, const MemoryQuery* query) = 0;
};

// Declared for the manager; nothing implements or calls them yet.
class MemoryPromoter {
 public:
  virtual ~MemoryPromoter() = default;
  virtual Result<std::vector<Memory>> AutoPromote(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<Memory> Promote(const Context& ctx, const std::string& memory_id, double importance) = 0;
};

class MemoryDemoter {
 public:
  virtual ~MemoryDemoter() = default;
  virtual Result<std::vector<Memory>> AutoDemote(const Context& ctx, const std::string& user_id, Time before) = 0;
  virtual Result<Memory> Demote(const Context& ctx, const std::string& memory_id) = 0;
};

// The background extraction queue; the manager only holds it.
class ExtractionQueue;

class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  virtual Status ClearSession(const Context& ctx, const std::string& session_id) = 0;
  virtual Result<std::string> GetContext(const Context& ctx, const std::string& session_id,
                                         const std::string& user_id) = 0;
  virtual Result<PreferenceSet> GetPreferences(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::vector<MemoryResult>> Retrieve(const Context& ctx, const MemoryQuery* query) = 0;
  virtual Result<std::vector<MemoryResult>> Search(const Context& ctx, const std::string& query,
                                                   const std::string& user_id, int64_t top_k,
                                                   const std::string& session_id) = 0;
  virtual void SetEmbeddingClient(std::shared_ptr<EmbeddingClient> client) = 0;
  virtual void SetEmbeddingStore(std::shared_ptr<EmbeddingStore> store) = 0;
  virtual void SetExtractionQueue(std::shared_ptr<ExtractionQueue> queue) = 0;
  // metadata: absent or empty for none.
  virtual Result<Memory> Store(const Context& ctx, const MemoryLayer& layer, const std::string& content,
                               const std::map<std::string, Json>& metadata) = 0;
  virtual Status StoreConversation(const Context& ctx, const std::string& session_id, const std::string& user_id,
                                   const std::string& user_message, const std::string& assistant_message) = 0;
  virtual Status StoreToolResult(const Context& ctx, const std::string& session_id, const std::string& user_id,
                                 const std::string& tool_name, const std::map<std::string, Json>& params,
                                 const std::string& result) = 0;
};

}  // namespace tovarin::memory
