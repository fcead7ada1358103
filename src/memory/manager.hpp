// The memory manager: writes every finished turn and tool result in its
// fixed shapes, hands searches to the retriever and builds the prompt
// context. The summary of a stored turn is embedded afterwards by a task of
// its own, under its own time limit and off the caller's path.
//
//   auto manager = NewMemoryManager(repo, NewHybridRetriever(repo), nullptr, nullptr);
//   manager->SetEmbeddingClient(client);
//   manager->SetEmbeddingStore(embedding_repo);
//   TOVARIN_TRY(manager->StoreConversation(ctx, session, user, question, answer));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "memory/types.hpp"

namespace tovarin::memory {

inline constexpr std::chrono::seconds kSummaryEmbeddingTimeout{30};

class memoryManagerImpl final : public MemoryManager {
 public:
  memoryManagerImpl(std::shared_ptr<MemoryStorage> storage, std::shared_ptr<HybridRetriever> retriever,
                    std::shared_ptr<MemoryPromoter> promoter, std::shared_ptr<MemoryDemoter> demoter);

  Status ClearSession(const Context& ctx, const std::string& session_id) override;
  Result<std::string> GetContext(const Context& ctx, const std::string& session_id,
                                 const std::string& user_id) override;
  Result<PreferenceSet> GetPreferences(const Context& ctx, const std::string& user_id) override;
  Result<std::vector<MemoryResult>> Retrieve(const Context& ctx, const MemoryQuery* query) override;
  Result<std::vector<MemoryResult>> Search(const Context& ctx, const std::string& query, const std::string& user_id,
                                           int64_t top_k, const std::string& session_id) override;
  void SetEmbeddingClient(std::shared_ptr<EmbeddingClient> client) override { embClient_ = std::move(client); }
  void SetEmbeddingStore(std::shared_ptr<EmbeddingStore> store) override { embStore_ = std::move(store); }
  void SetExtractionQueue(std::shared_ptr<ExtractionQueue> queue) override { extractionQueue_ = std::move(queue); }
  Result<Memory> Store(const Context& ctx, const MemoryLayer& layer, const std::string& content,
                       const std::map<std::string, Json>& metadata) override;
  Status StoreConversation(const Context& ctx, const std::string& session_id, const std::string& user_id,
                           const std::string& user_message, const std::string& assistant_message) override;
  Status StoreToolResult(const Context& ctx, const std::string& session_id, const std::string& user_id,
                         const std::string& tool_name, const std::map<std::string, Json>& params,
                         const std::string& result) override;

  // Start-up only, before the manager is shared: the application keeps one
  // manager and gives it the embedding retriever once a model is there.
  void SetRetriever(std::shared_ptr<HybridRetriever> retriever) { retriever_ = std::move(retriever); }
  // Start-up only: the group that runs the summary embeddings (the process
  // group by default, stopped before the database closes) and their limit.
  void SetBackgroundTasks(TaskGroup* tasks, std::chrono::nanoseconds embedding_timeout = kSummaryEmbeddingTimeout);

  const std::shared_ptr<ExtractionQueue>& extractionQueue() const { return extractionQueue_; }
  const MemoryConfig& config() const { return *config_; }

 private:
  void embedSummary(const std::string& memory_id, const std::string& summary);

  std::shared_ptr<MemoryStorage> storage_;
  std::shared_ptr<HybridRetriever> retriever_;
  std::shared_ptr<MemoryPromoter> promoter_;
  std::shared_ptr<MemoryDemoter> demoter_;
  std::shared_ptr<MemoryConfig> config_;
  std::shared_ptr<EmbeddingClient> embClient_;
  std::shared_ptr<EmbeddingStore> embStore_;
  std::shared_ptr<ExtractionQueue> extractionQueue_;
  TaskGroup* tasks_;
  std::chrono::nanoseconds embeddingTimeout_ = kSummaryEmbeddingTimeout;
};

// With DefaultMemoryConfig and no embedding client, store or queue.
std::shared_ptr<memoryManagerImpl> NewMemoryManager(std::shared_ptr<MemoryStorage> storage,
                                                    std::shared_ptr<HybridRetriever> retriever,
                                                    std::shared_ptr<MemoryPromoter> promoter,
                                                    std::shared_ptr<MemoryDemoter> demoter);

// ---- the prompt context's building blocks, open for tests------------------------------

std::vector<PreferenceConflict> detectConflicts(const std::vector<Preference>& prefs);
// Whether key A=value A and key B=value B are a known contradictory pair
// (either way round, case included).
bool isConflictPair(const std::string& key_a, const std::string& value_a, const std::string& key_b,
                    const std::string& value_b);

}  // namespace tovarin::memory
