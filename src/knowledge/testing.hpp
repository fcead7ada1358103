// Test doubles of the knowledge area: a storage port that forwards to the
// real repository while keeping what it was handed (and, not being the
// repository, makes the searcher read whole records), and a scratch
// database with the repository and a tenant's call context. Linked only by
// tests and benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/tenant/tenant.hpp"
#include "knowledge/types.hpp"
#include "storage/test_support.hpp"

namespace tovarin::knowledge::testing {

class ForwardingPersistence final : public KnowledgePersistence {
 public:
  explicit ForwardingPersistence(std::shared_ptr<KnowledgePersistence> inner) : inner_(std::move(inner)) {}

  // Copies of the chunks of each SaveChunks call, in order.
  std::vector<std::vector<Chunk>> saved_chunks;
  std::vector<std::string> incremented;

  Result<int64_t> CountDocuments(const Context& ctx, const std::string& tenant_id) override {
    return inner_->CountDocuments(ctx, tenant_id);
  }
  Status DeleteChunksByDocument(const Context& ctx, const std::string& doc_id) override {
    return inner_->DeleteChunksByDocument(ctx, doc_id);
  }
  Status DeleteDocument(const Context& ctx, const std::string& doc_id) override {
    return inner_->DeleteDocument(ctx, doc_id);
  }
  Result<std::string> ExistsByContentHash(const Context& ctx, const std::string& tenant_id,
                                          const std::string& content_hash) override {
    return inner_->ExistsByContentHash(ctx, tenant_id, content_hash);
  }
  Result<std::vector<Chunk>> GetAllChunks(const Context& ctx) override { return inner_->GetAllChunks(ctx); }
  Result<std::vector<Chunk>> GetChunksByDocument(const Context& ctx, const std::string& doc_id) override {
    return inner_->GetChunksByDocument(ctx, doc_id);
  }
  Result<std::optional<Document>> GetDocument(const Context& ctx, const std::string& doc_id) override {
    return inner_->GetDocument(ctx, doc_id);
  }
  Status IncrementRetrievalCount(const Context& ctx, const std::vector<std::string>& chunk_ids) override {
    incremented.insert(incremented.end(), chunk_ids.begin(), chunk_ids.end());
    return inner_->IncrementRetrievalCount(ctx, chunk_ids);
  }
  Result<std::vector<Document>> ListDocuments(const Context& ctx, const std::string& tenant_id, int64_t limit,
                                              int64_t offset, const std::string& keyword) override {
    return inner_->ListDocuments(ctx, tenant_id, limit, offset, keyword);
  }
  Status SaveChunks(const Context& ctx, const std::vector<Chunk*>& chunks) override {
    auto& copy = saved_chunks.emplace_back();
    for (const Chunk* c : chunks) copy.push_back(*c);
    return inner_->SaveChunks(ctx, chunks);
  }
  Result<Document> SaveDocument(const Context& ctx, Document* doc) override { return inner_->SaveDocument(ctx, doc); }
  Status UpdateDocument(const Context& ctx, const std::string& doc_id, const std::string& title,
                        const std::string& content) override {
    return inner_->UpdateDocument(ctx, doc_id, title, content);
  }

 private:
  std::shared_ptr<KnowledgePersistence> inner_;
};

// A migrated scratch database with the knowledge repository.
class KnowledgeDB : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = storage::NewKnowledgeRepository(db_, logging::Logger());
  }

  // A call for the tenant, as the knowledge routes make it.
  static Context For(const std::string& tenant) {
    return tenant::WithTenant(middleware::WithIdentity(Context(), "lite-admin", tenant, "user", "j", ""), tenant);
  }

  // Runs SQL on the scratch database (triggers that make writes fail).
  void Exec(const std::string& sql) {
    auto r = db_->Exec(Context(), sql);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::shared_ptr<storage::KnowledgeRepository> repo_;
};

}  // namespace tovarin::knowledge::testing
