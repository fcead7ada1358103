// Candidate knowledge snippets mined from conversations
// (knowledge.mining_results), kept while the user reviews them: pending,
// then confirmed or rejected, then imported once a document was made.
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
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// The snippet stored as JSON in result_data; keys in this order.
struct MiningResultData {
  static constexpr std::string_view kRecordName = "MiningResultData";
  std::string content;
  double confidence = 0;
  std::string source_role;  // the role of the message it came from
  std::string session_id;
  std::string message_id;
  std::string knowledge_type;  // equal to the row's result_type

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("Confidence", "confidence", r.confidence);
    v("SourceRole", "source_role", r.source_role);
    v("SessionID", "session_id", r.session_id);
    v("MessageID", "message_id", r.message_id);
    v("KnowledgeType", "knowledge_type", r.knowledge_type);
  }
};

// One stored candidate. Written as JSON its keys are the field names.
struct MiningResultRow {
  static constexpr std::string_view kRecordName = "MiningResultRow";
  std::string id;
  std::string tenant_id;
  std::optional<std::string> document_id;  // the document made from it
  std::string result_type;
  std::string result_data;  // a MiningResultData as JSON text
  std::string status;       // "pending", "confirmed", "rejected", "imported"
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "", r.id);
    v("TenantID", "", r.tenant_id);
    v("DocumentID", "", r.document_id);
    v("ResultType", "", r.result_type);
    v("ResultData", "", r.result_data);
    v("Status", "", r.status);
    v("CreatedAt", "", r.created_at);
    v("UpdatedAt", "", r.updated_at);
  }
};

struct MiningResultPage {
  std::vector<MiningResultRow> rows;
  int64_t total = 0;  // every matching row, not only the page
};

class MiningRepository {
 public:
  MiningRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // A new pending row; an empty tenant is refused.
  Result<MiningResultRow> Save(const Context& ctx, const std::string& tenant_id,
                               const std::optional<std::string>& doc_id, const std::string& result_type,
                               const MiningResultData& data);
  // nullopt and no error for an unknown id.
  Result<std::optional<MiningResultRow>> Get(const Context& ctx, const std::string& id);
  // The tenant's rows (of one status when given), newest first; limit <= 0
  // is 50, no upper cap; negative offset is 0. Count and page are two reads.
  Result<MiningResultPage> List(const Context& ctx, const std::string& tenant_id, const std::string& status,
                                int64_t limit, int64_t offset);
  // Counts by status; "total", "pending", "confirmed" and "rejected" are
  // always there, and every other status found.
  Result<std::map<std::string, int64_t>> GetStats(const Context& ctx, const std::string& tenant_id);
  // Any status text; an unknown id gives ErrRecordNotFound() itself.
  Status UpdateStatus(const Context& ctx, const std::string& id, const std::string& status);
  // Confirmed rows without a document, oldest first; limit <= 0 is 100.
  Result<std::vector<MiningResultRow>> ListConfirmed(const Context& ctx, const std::string& tenant_id, int64_t limit);
  // Sets the document and the status "imported"; an unknown id gives
  // ErrRecordNotFound() itself.
  Status UpdateDocID(const Context& ctx, const std::string& id, const std::string& doc_id);

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<MiningRepository> NewMiningRepository(DBPtr db, logging::Logger logger);

// Decodes result_data into `out`: "" leaves it empty without an error; on
// an error `out` keeps whatever was decoded.
Status ParseResultData(std::string_view text, MiningResultData& out);

}  // namespace tovarin::storage
