/*
 * Finds clean-up candidates among one tenant's documents and logs or carries out their removal.
 * The three analyses only read; nothing is deleted until a caller hands ids to CompactDeletes,
 * which takes them as given and does not repeat the analysis. Both modes of CompactDeletes write
 * their record through InsertLog, either directly on the database or inside the deleting
 * transaction. The two analyses by age first replace a count of 0 or less by their default and
 * then get their cut-off from DaysBeforeNow.
 */
#include "storage/maintenance_repository.hpp"

#include <map>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// Takes the first column of each row, so a query handed to it must select the id first. The error
// of a failed query passes through as it is, and the caller adds its own message.
Result<std::vector<std::string>> Ids(const Result<std::vector<Row>>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.Text(size_t{0}));
  return out;
}

// Takes a Querier so that the row can be written on the database or within an open transaction.
// The count is the length of the list: a and b are stored as "a,b" with target_count 2.
Status InsertLog(const Context& ctx, Querier& q, const std::string& tenant_id, const char* action,
                 const std::string& kind, const std::vector<std::string>& doc_ids, const char* note) {
  TOVARIN_TRY(
      q.Exec(ctx,
             "INSERT INTO maintenance_log (id, tenant_id, action, target_kind, target_count, deleted_ids, note, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {NewUUID(), tenant_id, action, kind, static_cast<int64_t>(doc_ids.size()), Join(doc_ids, ","), note,
              Time::Now()}));
  return Ok();
}

// `days` whole days before now. A count reaching past the earliest time
// there is gives that time, so that no row is ever newer than the cut-off
// because the count overflowed.
Time DaysBeforeNow(int64_t days) {
  const Time now = Time::Now();
  constexpr int64_t kSecondsPerDay = 86400;
  // This test has to come before the cast to int below: what passes it is less than the number of
  // whole days since the earliest time, so a huge count is never cut down to a small or negative
  // one.
  if (days >= (now.Unix() - Time::Zero().Unix()) / kSecondsPerDay) return Time::Zero();
  return now.AddDate(0, 0, -static_cast<int>(days));
}

}  // namespace

std::shared_ptr<MaintenanceRepository> NewMaintenanceRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<MaintenanceRepository>(std::move(db), std::move(logger));
}

Result<std::vector<DuplicateCandidate>> MaintenanceRepository::AnalyzeDuplicates(const Context& ctx,
                                                                                 const std::string& tenant_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->ReadQuery(ctx,
                         "SELECT content_hash, id as doc_id FROM knowledge.documents WHERE tenant_id = ? AND "
                         "content_hash IS NOT NULL AND content_hash <> '' ORDER BY created_at ASC",
                         {tenant_id});
  if (!rows) return Fail(Wrap(rows.error(), "查询重复候选失败"));
  // Holds the index of each hash's group in groups; an index stays right when the vector grows and
  // moves its elements. Groups come out in the order of their oldest documents.
  std::map<std::string, size_t> group_of;
  std::vector<DuplicateCandidate> groups;
  for (const auto& r : *rows) {
    const std::string hash = r.Text("content_hash");
    // groups.size() is the index the next group will get. For a hash already known, try_emplace
    // changes nothing and returns the entry with the earlier index.
    auto [it, fresh] = group_of.try_emplace(hash, groups.size());
    if (fresh) groups.push_back(DuplicateCandidate{.content_hash = hash});
    groups[it->second].doc_ids.push_back(r.Text("doc_id"));
  }
  std::vector<DuplicateCandidate> out;
  for (auto& g : groups) {
    if (g.doc_ids.size() < 2) continue;
    // The rows arrive by ascending created_at, so the first id is the oldest. Another ORDER BY
    // would change which document is kept.
    g.keep_doc_id = g.doc_ids.front();
    g.count = static_cast<int64_t>(g.doc_ids.size());
    out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<std::string>> MaintenanceRepository::AnalyzeZeroHit(const Context& ctx, const std::string& tenant_id,
                                                                       int64_t min_age_days) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (min_age_days <= 0) min_age_days = 30;
  const Time cutoff = DaysBeforeNow(min_age_days);
  // The LEFT JOIN keeps documents without chunks; their SUM is NULL, which COALESCE turns into 0.
  // An inner join would lose them.
  auto ids = Ids(db_->ReadQuery(ctx,
                            "SELECT d.id FROM knowledge.documents d LEFT JOIN knowledge.chunks c ON c.document_id = "
                            "d.id WHERE d.tenant_id = ? AND d.created_at < ? GROUP BY d.id HAVING "
                            "COALESCE(SUM(c.retrieval_count), 0) = 0",
                            {tenant_id, cutoff}));
  if (!ids) return Fail(Wrap(ids.error(), "查询零命中候选失败"));
  return ids;
}

Result<std::vector<std::string>> MaintenanceRepository::AnalyzeStale(const Context& ctx, const std::string& tenant_id,
                                                                     int64_t max_age_days) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (max_age_days <= 0) max_age_days = 180;
  const Time cutoff = DaysBeforeNow(max_age_days);
  // A NULL updated_at fails the comparison, so such a row is not a candidate.
  auto ids = Ids(db_->ReadQuery(ctx, "SELECT id FROM knowledge.documents WHERE tenant_id = ? AND updated_at < ?",
                            {tenant_id, cutoff}));
  if (!ids) return Fail(Wrap(ids.error(), "查询陈旧候选失败"));
  return ids;
}

Result<int64_t> MaintenanceRepository::CompactDeletes(const Context& ctx, const std::string& tenant_id,
                                                      const std::vector<std::string>& doc_ids, const std::string& kind,
                                                      bool dry_run) {
  // Answered before the database check, so an empty list succeeds even without a database.
  if (doc_ids.empty()) return 0;
  if (!db_) return Fail(ErrDBNotInitialized());
  const auto count = static_cast<int64_t>(doc_ids.size());
  if (dry_run) {
    if (auto st = InsertLog(ctx, *db_, tenant_id, "analyze", kind, doc_ids, "dry-run"); !st) {
      return Fail(Wrap(st.error(), "记录 analyze 日志失败"));
    }
    return count;
  }
  // Only the given tenant's rows go, whatever ids a caller passes.
  Where chunks;
  chunks.And("tenant_id = ?", {tenant_id}).And(InList("document_id", doc_ids));
  Where docs;
  docs.And("tenant_id = ?", {tenant_id}).And(InList("id", doc_ids));
  // All three steps run on tx, and an error returned from the lambda undoes those before it. A
  // "compact" row therefore exists only together with its deletes; writing it through db_ would
  // break that link.
  auto st = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "DELETE FROM knowledge.chunks" + chunks.SQL(), chunks.args()); !r) {
      return Fail(Wrap(r.error(), "删除分块失败"));
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM knowledge.documents" + docs.SQL(), docs.args()); !r) {
      return Fail(Wrap(r.error(), "删除文档失败"));
    }
    if (auto s = InsertLog(ctx, tx, tenant_id, "compact", kind, doc_ids, ""); !s) {
      return Fail(Wrap(s.error(), "记录 compact 日志失败"));
    }
    return Ok();
  });
  // The lambda has already wrapped the errors of its steps, so the error is passed on unchanged.
  if (!st) return Fail(st.error());
  return count;
}

}  // namespace tovarin::storage
