// Named knowledge bases of the expert agents (knowledge_bases and
// knowledge_documents in the main file) with keyword search through an
// FTS5 trigram table over the documents. The full-text table holds only the
// index (external content, entries keyed by the document's rowid); it is
// derived data, dropped and rebuilt from the documents at every start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

struct KnowledgeBase {
  static constexpr std::string_view kRecordName = "KnowledgeBase";
  std::string id;
  std::string name;
  std::string description;
  std::string owner_agent_id;
  std::string account_id;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("OwnerAgentID", "owner_agent_id", r.owner_agent_id);
    v("AccountID", "account_id", r.account_id);
    v("CreatedAt", "created_at", r.created_at);
  }
};

struct KnowledgeDocument {
  static constexpr std::string_view kRecordName = "KnowledgeDocument";
  std::string id;
  std::string kb_id;
  std::string title;
  std::string content;
  std::string account_id;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("KBID", "kb_id", r.kb_id);
    v("Title", "title", r.title);
    v("Content", "content", r.content);
    v("AccountID", "account_id", r.account_id);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// The agent tools' store of knowledge bases. A base or document that does
// not exist is nullopt without an error.
class KnowledgeBaseStore {
 public:
  virtual ~KnowledgeBaseStore() = default;
  virtual Status AddDocument(const Context& ctx, KnowledgeDocument* doc) = 0;
  virtual Result<int64_t> CountDocuments(const Context& ctx, const std::string& kb_id) = 0;
  virtual Status CreateKB(const Context& ctx, KnowledgeBase* kb) = 0;
  virtual Status DeleteDocument(const Context& ctx, const std::string& doc_id) = 0;
  virtual Status DeleteKB(const Context& ctx, const std::string& kb_id) = 0;
  virtual Result<std::optional<KnowledgeBase>> GetKB(const Context& ctx, const std::string& kb_id) = 0;
  virtual Result<std::optional<KnowledgeBase>> GetKBByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<KnowledgeDocument>> ListDocuments(const Context& ctx, const std::string& kb_id) = 0;
  virtual Result<std::vector<KnowledgeDocument>> Search(const Context& ctx, const std::string& kb_id,
                                                        const std::string& query, int64_t top_k) = 0;
};

// Reads and changes are scoped to the call's account where noted: a
// non-empty account sees its own rows and those bound to no account.
class KnowledgeBaseRepository final : public KnowledgeBaseStore {
 public:
  explicit KnowledgeBaseRepository(DBPtr db) : db_(std::move(db)) {}

  // Makes every stored document findable by Search: when the full-text
  // table is missing, of another definition or out of step with the
  // documents (FTSInStep), drops, creates and rebuilds it, and logs how
  // long that took; otherwise changes nothing. Runs once per start, after
  // the migration.
  Status InitFTS(const Context& ctx);
  // Whether the full-text table exists as InitFTS creates it and indexes
  // exactly the stored documents (by their count, highest and sum of rowids).
  Result<bool> FTSInStep(const Context& ctx);

  // Null: an error. An empty account is the call's; the stored id and time
  // are written back. The caller supplies the id.
  Status CreateKB(const Context& ctx, KnowledgeBase* kb) override;
  // Scoped; "" gives nullopt.
  Result<std::optional<KnowledgeBase>> GetKB(const Context& ctx, const std::string& kb_id) override;
  // Scoped; of several bases of one name the one with the smallest id.
  Result<std::optional<KnowledgeBase>> GetKBByName(const Context& ctx, const std::string& name) override;
  // Removes the base's full-text entries, documents and the base (scoped),
  // each step on its own.
  Status DeleteKB(const Context& ctx, const std::string& kb_id) override;
  // Stores the row, then its full-text entry; a failed entry is left to the
  // next start's rebuild.
  Status AddDocument(const Context& ctx, KnowledgeDocument* doc) override;
  // Removes the full-text entry and the row, within the call's account.
  Status DeleteDocument(const Context& ctx, const std::string& doc_id) override;
  // Scoped, oldest first, all of them.
  Result<std::vector<KnowledgeDocument>> ListDocuments(const Context& ctx, const std::string& kb_id) override;
  Result<int64_t> CountDocuments(const Context& ctx, const std::string& kb_id) override;
  // The query is an FTS5 match expression as given; at most top_k (<= 0:
  // 3) documents of the base, by relevance, within the call's account (or,
  // without one, among the rows bound to no account). A term under three
  // characters matches nothing.
  Result<std::vector<KnowledgeDocument>> Search(const Context& ctx, const std::string& kb_id, const std::string& query,
                                                int64_t top_k) override;

 private:
  DBPtr db_;
};

std::shared_ptr<KnowledgeBaseRepository> NewKnowledgeBaseRepository(DBPtr db);

}  // namespace tovarin::storage
