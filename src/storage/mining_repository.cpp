/*
 * Stores mined snippets in one table and reads them back through SQL with bound arguments. Save
 * inserts a row as "pending", UpdateStatus records a decision, ListConfirmed picks up confirmed
 * rows that have no document yet, and UpdateDocID links the document, which takes the row out of
 * that list. Queries that return whole rows select kColumns and go through FromRow, so the two
 * must stay in step. The snippet travels as JSON text: Save encodes it, and ParseResultData
 * decodes it when a caller asks.
 */
#include "storage/mining_repository.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/uuid.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// Save binds its eight values by position in this order, so a column added or moved here needs the
// same change in its placeholders and argument list. FromRow reads by name and does not depend on
// the order.
constexpr const char* kColumns = "id, tenant_id, document_id, result_type, result_data, status, created_at, updated_at";

// A NULL document_id stays nullopt instead of becoming an empty string, so callers can tell a row
// without a document from one that has it.
MiningResultRow FromRow(const Row& r) {
  MiningResultRow m;
  m.id = r.Text("id");
  m.tenant_id = r.Text("tenant_id");
  if (!r.IsNull("document_id")) m.document_id = r.Text("document_id");
  m.result_type = r.Text("result_type");
  m.result_data = r.Text("result_data");
  m.status = r.Text("status");
  m.created_at = r.TimeOf("created_at");
  m.updated_at = r.TimeOf("updated_at");
  return m;
}

std::vector<MiningResultRow> FromRows(const std::vector<Row>& rows) {
  std::vector<MiningResultRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace

std::shared_ptr<MiningRepository> NewMiningRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<MiningRepository>(std::move(db), std::move(logger));
}

Result<MiningResultRow> MiningRepository::Save(const Context& ctx, const std::string& tenant_id,
                                               const std::optional<std::string>& doc_id, const std::string& result_type,
                                               const MiningResultData& data) {
  if (tenant_id.empty()) return Fail("tenant_id is empty");
  if (!db_) return Fail(ErrDBNotInitialized());
  MiningResultRow row;
  row.id = NewUUID();
  row.tenant_id = tenant_id;
  row.document_id = doc_id;
  row.result_type = result_type;
  // The row keeps the encoded text, so the returned row carries the same result_data that was
  // bound to the insert.
  row.result_data = DumpEscaped(ToJson(data));
  row.status = "pending";
  // One clock reading fills both times, so they are equal on a new row; UpdateStatus and
  // UpdateDocID later move updated_at alone.
  row.created_at = row.updated_at = Time::Now();
  // A missing doc_id is bound as SQL NULL, which is what the IS NULL test in ListConfirmed looks
  // for.
  auto r =
      db_->Exec(ctx, fmt::format("INSERT INTO knowledge.mining_results ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kColumns),
                {row.id, row.tenant_id, row.document_id ? Arg(*row.document_id) : Arg::Null(), row.result_type,
                 row.result_data, row.status, row.created_at, row.updated_at});
  if (!r) return Fail(Wrap(r.error(), "保存挖掘结果失败"));
  return row;
}

Result<std::optional<MiningResultRow>> MiningRepository::Get(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row =
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM knowledge.mining_results WHERE id = ? LIMIT 1", kColumns), {id});
  if (!row) return Fail(Wrap(row.error(), "查询挖掘结果失败 (id={})", id));
  // Two levels are checked: the outer result for a failed query, then the inner optional for a
  // query that ran but matched nothing.
  if (!*row) return std::optional<MiningResultRow>();
  return std::optional<MiningResultRow>(FromRow(**row));
}

Result<MiningResultPage> MiningRepository::List(const Context& ctx, const std::string& tenant_id,
                                                const std::string& status, int64_t limit, int64_t offset) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The count and the page are built from this one condition, so total describes the same set of
  // rows that limit and offset cut up.
  Where where;
  where.And("tenant_id = ?", {tenant_id});
  if (!status.empty()) where.And("status = ?", {status});
  MiningResultPage page;
  auto total = db_->QueryInt(ctx, "SELECT count(*) FROM knowledge.mining_results" + where.SQL(), where.args());
  if (!total) return Fail(Wrap(total.error(), "统计挖掘结果失败"));
  page.total = *total;
  if (limit <= 0) limit = 50;
  // The limit and offset follow the condition's arguments because their placeholders come last.
  // With status "pending", limit 0 and offset -5 the bound values are the tenant, "pending", 50
  // and 0.
  auto rows =
      db_->Query(ctx,
                 fmt::format("SELECT {} FROM knowledge.mining_results{} ORDER BY created_at DESC LIMIT ? OFFSET ?",
                             kColumns, where.SQL()),
                 where.ArgsWith({limit, ClampOffset(offset)}));
  if (!rows) return Fail(Wrap(rows.error(), "查询挖掘结果列表失败"));
  page.rows = FromRows(*rows);
  return page;
}

Result<std::map<std::string, int64_t>> MiningRepository::GetStats(const Context& ctx, const std::string& tenant_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(
      ctx, "SELECT status, count(*) as count FROM knowledge.mining_results WHERE tenant_id = ? GROUP BY status",
      {tenant_id});
  if (!rows) return Fail(Wrap(rows.error(), "查询挖掘结果统计失败"));
  // GROUP BY returns no row for a status without entries, so the usual keys start at zero.
  std::map<std::string, int64_t> out{{"total", 0}, {"pending", 0}, {"confirmed", 0}, {"rejected", 0}};
  int64_t total = 0;
  // Statuses beyond the seeded ones get their own key and count towards the sum: 3 pending and 2
  // imported rows give pending 3, imported 2 and total 5.
  for (const auto& r : *rows) {
    const int64_t n = r.Int("count");
    out[r.Text("status")] = n;
    total += n;
  }
  out["total"] = total;
  return out;
}

Status MiningRepository::UpdateStatus(const Context& ctx, const std::string& id, const std::string& status) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = db_->Exec(ctx, "UPDATE knowledge.mining_results SET status = ?, updated_at = ? WHERE id = ?",
                     {status, Time::Now(), id});
  if (!r) return Fail(Wrap(r.error(), "更新挖掘结果状态失败 (id={})", id));
  // An update that matches no row is not a database error, so the affected count is what reveals
  // an unknown id. The error is returned unwrapped, unlike the failure above.
  if (r->rows_affected == 0) return Fail(ErrRecordNotFound());
  return Ok();
}

Result<std::vector<MiningResultRow>> MiningRepository::ListConfirmed(const Context& ctx, const std::string& tenant_id,
                                                                     int64_t limit) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (limit <= 0) limit = 100;
  // Oldest first means a limited batch takes the rows that have waited longest; once UpdateDocID
  // has handled them, the next call moves on to newer ones.
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM knowledge.mining_results WHERE tenant_id = ? AND status = ? AND "
                                     "document_id IS NULL ORDER BY created_at ASC LIMIT ?",
                                     kColumns),
                         {tenant_id, "confirmed", limit});
  if (!rows) return Fail(Wrap(rows.error(), "查询待入库挖掘结果失败"));
  return FromRows(*rows);
}

Status MiningRepository::UpdateDocID(const Context& ctx, const std::string& id, const std::string& doc_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Document and status change in one statement, so no reader finds the link without the
  // "imported" status. Either change alone would already drop the row from ListConfirmed.
  auto r = db_->Exec(ctx,
                     "UPDATE knowledge.mining_results SET document_id = ?, status = 'imported', updated_at = ? "
                     "WHERE id = ?",
                     {doc_id, Time::Now(), id});
  if (!r) return Fail(Wrap(r.error(), "回填 document_id 失败 (id={})", id));
  if (r->rows_affected == 0) return Fail(ErrRecordNotFound());
  return Ok();
}

Status ParseResultData(std::string_view text, MiningResultData& out) {
  // Empty text is not valid JSON, so it returns before the parser and `out` keeps what the caller
  // had in it.
  if (text.empty()) return Ok();
  if (auto st = FromJsonText(text, out); !st) return Fail(Wrap(st.error(), "解析 result_data 失败"));
  return Ok();
}

}  // namespace tovarin::storage
