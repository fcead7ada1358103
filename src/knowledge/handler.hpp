// The HTTP surface of the knowledge base: documents and search, mining of
// conversations with its review (confirm, reject, import) and the after-turn
// mining the chat service starts, and the clean-up of duplicate, never
// retrieved and stale documents. Every answer is the response envelope;
// a collaborator's error text goes to the log only.
//
//   auto h = NewKnowledgeHandler(engine, NewMiner(features), repo, edition::GetFeatures());
//   h->SetMiningRepository(mining);
//   h->SetMaintenanceRepository(maintenance);
//   group.GET("/documents", [h](net::Request& c) { h->ListDocuments(c); });
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/orchestrator.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/edition/edition.hpp"
#include "knowledge/miner.hpp"
#include "knowledge/types.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/maintenance_repository.hpp"
#include "storage/mining_repository.hpp"

namespace tovarin::knowledge {

// The creation route's body limit: 25 MiB.
inline constexpr int64_t kCreateDocumentBodyLimit = 26214400;

struct CreateDocumentRequest {
  static constexpr std::string_view kRecordName = "CreateDocumentRequest";
  std::string title;
  std::string content;
  std::string source;
  std::optional<Metadata> metadata;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title, "required,min=1");
    v("Content", "content", r.content, "required,min=1");
    v("Source", "source", r.source);
    v("Metadata", "metadata", r.metadata);
  }
};

struct SearchRequest {
  static constexpr std::string_view kRecordName = "SearchRequest";
  std::string query;
  int64_t top_k = 0;  // 0 or less: 5
  Metadata filters;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Query", "query", r.query, "required,min=1");
    v("TopK", "top_k", r.top_k);
    v("Filters", "filters", r.filters);
  }
};

struct MiningRequest {
  static constexpr std::string_view kRecordName = "MiningRequest";
  std::string session_id;
  std::vector<chat::Message> messages;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SessionID", "session_id", r.session_id, "required");
    v("Messages", "messages", r.messages, "required,min=1");
  }
};

struct importReq {
  static constexpr std::string_view kRecordName = "importReq";
  int64_t limit = 0;  // below 1: 100

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Limit", "limit", r.limit);
  }
};

struct analyzeReq {
  static constexpr std::string_view kRecordName = "analyzeReq";
  std::vector<std::string> kinds;  // empty: duplicate, zero_hit, stale
  int64_t min_age_days = 0;        // 0 or less: 30
  int64_t max_age_days = 0;        // 0 or less: 180
  bool dry_run = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Kinds", "kinds", r.kinds);
    v("MinAgeDays", "min_age_days", r.min_age_days);
    v("MaxAgeDays", "max_age_days", r.max_age_days);
    v("DryRun", "dry_run", r.dry_run);
  }
};

struct compactReq {
  static constexpr std::string_view kRecordName = "compactReq";
  std::vector<std::string> kinds;
  int64_t min_age_days = 0;
  int64_t max_age_days = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Kinds", "kinds", r.kinds);
    v("MinAgeDays", "min_age_days", r.min_age_days);
    v("MaxAgeDays", "max_age_days", r.max_age_days);
  }
};

// What one after-turn mining made: documents, and rows left for review.
struct AutoMineCounts {
  int64_t imported = 0;
  int64_t pending = 0;
};

class KnowledgeHandler {
 public:
  KnowledgeHandler(std::shared_ptr<RAGEngine> rag_engine, std::shared_ptr<ConversationMiner> miner,
                   std::shared_ptr<KnowledgePersistence> persistence, edition::Features features);

  // Start-up only, before the server serves requests.
  void SetMiningRepository(std::shared_ptr<storage::MiningRepository> repo) { mining_repo_ = std::move(repo); }
  void SetMaintenanceRepository(std::shared_ptr<storage::MaintenanceRepository> repo) {
    maintenance_repo_ = std::move(repo);
  }

  const edition::Features& features() const { return features_; }

  // Documents and search.
  void ListDocuments(net::Request& c);
  void CreateDocument(net::Request& c);
  void GetDocument(net::Request& c);
  void DeleteDocument(net::Request& c);
  void Search(net::Request& c);

  // Mining and its review.
  void Mining(net::Request& c);
  void ListMining(net::Request& c);
  void GetMiningStats(net::Request& c);
  void ConfirmMining(net::Request& c);
  void RejectMining(net::Request& c);
  // Confirmed rows without a document become documents (no route of its own).
  void ImportMining(net::Request& c);
  // Mines a finished turn's messages for the tenant; with the edition's
  // AutoImport each new snippet becomes a document at once, else a row
  // waiting for review.
  Result<AutoMineCounts> AutoMineConversation(const Context& ctx, const std::string& tenant_id,
                                              const std::string& session_id,
                                              const std::vector<chat::Message>& messages);

  // Clean-up.
  void MaintenanceAnalyze(net::Request& c);
  void MaintenanceCompact(net::Request& c);

  // "default" unless the edition serves several tenants.
  std::string resolveTenant(const net::Request& c) const;

 private:
  // The path's id; empty answers 400 and gives nullopt.
  static std::optional<std::string> pathID(net::Request& c);
  void setMiningStatus(net::Request& c, const std::string& status, std::string_view log_msg,
                       std::string_view fail_msg);
  // The candidate ids of one kind; nullopt for an unknown kind or a failed
  // query (reported through on_error when given).
  std::optional<std::vector<std::string>> candidates(const Context& ctx, const std::string& tenant,
                                                     const std::string& kind, int64_t min_age_days,
                                                     int64_t max_age_days, const logging::Logger* log);

  std::shared_ptr<RAGEngine> rag_engine_;
  std::shared_ptr<ConversationMiner> miner_;
  std::shared_ptr<KnowledgePersistence> persistence_;
  std::shared_ptr<storage::MiningRepository> mining_repo_;
  std::shared_ptr<storage::MaintenanceRepository> maintenance_repo_;
  const edition::Features features_;
};

std::shared_ptr<KnowledgeHandler> NewKnowledgeHandler(std::shared_ptr<RAGEngine> rag_engine,
                                                      std::shared_ptr<ConversationMiner> miner,
                                                      std::shared_ptr<KnowledgePersistence> persistence,
                                                      const edition::Features& features);

}  // namespace tovarin::knowledge

namespace tovarin::knowledge {

// The handler's twelve routes on the knowledge group ("/api/v1/knowledge"),
// whose own steps (token, tenant) run first. The creation route carries
// its 25 MiB limit and answers a longer body itself.
void MountKnowledgeRoutes(net::RouterGroup& group, const std::shared_ptr<KnowledgeHandler>& h);
// The paths, in mounting order, for the mounting log line.
std::string KnowledgeEndpoints();

}  // namespace tovarin::knowledge
