// Clean-up of the retrieval engine's documents: three analyses that name
// candidate documents of one tenant (exact duplicates, never retrieved,
// not updated for long), and a compaction that records an analysis or
// deletes the documents with their chunks. Each compaction leaves a row in
// maintenance_log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// Documents of one tenant sharing a content hash, oldest first.
struct DuplicateCandidate {
  static constexpr std::string_view kRecordName = "DuplicateCandidate";
  std::string content_hash;
  std::vector<std::string> doc_ids;
  std::string keep_doc_id;  // the oldest
  int64_t count = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ContentHash", "content_hash", r.content_hash);
    v("DocIDs", "doc_ids", r.doc_ids);
    v("KeepDocID", "keep_doc_id", r.keep_doc_id);
    v("Count", "count", r.count);
  }
};

class MaintenanceRepository {
 public:
  MaintenanceRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // One candidate per content hash held by two or more of the tenant's
  // documents (empty hashes never count).
  Result<std::vector<DuplicateCandidate>> AnalyzeDuplicates(const Context& ctx, const std::string& tenant_id);
  // Documents created more than min_age_days (<= 0: 30) days ago none of
  // whose chunks was ever retrieved, documents without chunks included.
  Result<std::vector<std::string>> AnalyzeZeroHit(const Context& ctx, const std::string& tenant_id,
                                                  int64_t min_age_days);
  // Documents not updated for max_age_days (<= 0: 180) days.
  Result<std::vector<std::string>> AnalyzeStale(const Context& ctx, const std::string& tenant_id, int64_t max_age_days);
  // No ids: 0 and nothing written. A dry run logs an "analyze" row and
  // deletes nothing. Otherwise one transaction deletes the tenant's chunks
  // of those documents, the tenant's documents and logs a "compact" row;
  // a failure rolls all of it back. The count is the number of ids given.
  Result<int64_t> CompactDeletes(const Context& ctx, const std::string& tenant_id,
                                 const std::vector<std::string>& doc_ids, const std::string& kind, bool dry_run);

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<MaintenanceRepository> NewMaintenanceRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
