/*
 * Keeps approval requests in a SQL table and moves them from pending to a final status.
 * SavePending inserts a row, then Resolve or ExpireStalePending closes it; both test for 'pending'
 * inside the UPDATE itself, so a decided row keeps its first outcome. Reads pass through FromRow,
 * which turns a row into the struct. AutoMigrate has to run before the other operations, because
 * they expect the table to exist. With a null db_ the operations return an error at once.
 */
#include "storage/approval_repository.hpp"

#include <fmt/format.h>

#include "storage/catalogue.hpp"
#include "storage/migrate.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;

namespace {

// SavePending binds its fourteen values by position in this order. A new column needs a place
// here, a placeholder and a value there, and a line in FromRow.
constexpr const char* kColumns =
    "approval_id, session_id, task_id, tool, operation, category, risk, status, message, created_at, resolved_at, "
    "authorized_by, expires_at, scope_json";

// Columns are looked up by name, so their order in the SELECT does not matter. The legacy decider
// is set on the returned struct alone; the stored row keeps its empty authorized_by.
PendingApproval FromRow(const Row& r) {
  PendingApproval p;
  p.approval_id = r.Text("approval_id");
  p.session_id = r.Text("session_id");
  p.task_id = r.Text("task_id");
  p.tool = r.Text("tool");
  p.operation = r.Text("operation");
  p.category = r.Text("category");
  p.risk = r.Text("risk");
  p.status = r.Text("status");
  p.message = r.Text("message");
  p.created_at = r.TimeOf("created_at");
  p.resolved_at = r.OptTime("resolved_at");
  p.authorized_by = r.Text("authorized_by");
  p.expires_at = r.OptTime("expires_at");
  p.scope_json = r.Text("scope_json");
  // Rows decided before the decider was recorded.
  if (p.authorized_by.empty() && !p.status.empty() && p.status != "pending") p.authorized_by = "legacy:unknown";
  return p;
}

}  // namespace

const Error& ErrApprovalAlreadyResolved() {
  // The function-local static gives callers one shared object to compare errors with, built on the
  // first call.
  static const Error e = Error::Sentinel("approval request already resolved");
  return e;
}

std::shared_ptr<ApprovalRepository> NewApprovalRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<ApprovalRepository>(std::move(db), std::move(logger));
}

Status ApprovalRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::ApprovalRequests(), true);
}

Status ApprovalRepository::SavePending(const Context& ctx, const PendingApproval* record) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Must come before the copy below, which dereferences the pointer.
  if (!record || record->approval_id.empty()) return Fail("approval_id required");
  const Time now = Time::Now().UTC();
  // Missing times are filled in on a copy, so the caller's record stays as it was.
  PendingApproval row = *record;
  if (row.created_at.IsZero()) row.created_at = now;
  // An empty status counts as undecided, as in FromRow, and leaves resolved_at unset.
  if (!row.resolved_at && !row.status.empty() && row.status != "pending") row.resolved_at = now;
  auto r = db_->Exec(
      ctx,
      fmt::format("INSERT INTO approval_requests ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kColumns),
      {row.approval_id, row.session_id, row.task_id, row.tool, row.operation, row.category, row.risk, row.status,
       row.message, row.created_at, row.resolved_at, row.authorized_by, row.expires_at, row.scope_json});
  if (!r) {
    log_.Warn("approval_requests: create failed", {F("approval_id", row.approval_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

Status ApprovalRepository::Resolve(const Context& ctx, const std::string& approval_id, const std::string& status,
                                   const std::string& message, const std::string& authorized_by) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The UPDATE and the SELECT that explains a miss run in the same transaction.
  auto st = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    std::string sql = "UPDATE approval_requests SET status = ?, message = ?, resolved_at = ?";
    Args args{status, message, Time::Now().UTC()};
    // SQL text and arguments must grow together: four arguments without a decider, five with one,
    // approval_id last in both cases.
    if (!authorized_by.empty()) {
      sql += ", authorized_by = ?";
      args.emplace_back(authorized_by);
    }
    // Testing the status in the UPDATE makes check and change one step. If two deciders race, one
    // changes the row and the other gets zero affected rows.
    sql += " WHERE approval_id = ? AND status = 'pending'";
    args.emplace_back(approval_id);
    TOVARIN_ASSIGN_OR_RETURN(const auto r, tx.Exec(ctx, sql, args));
    if (r.rows_affected > 0) return Ok();
    TOVARIN_ASSIGN_OR_RETURN(
        const auto current,
        tx.QueryRow(ctx, "SELECT status FROM approval_requests WHERE approval_id = ?", {approval_id}));
    if (!current) return Ok();  // unknown id: nothing to decide
    return Fail(
        Wrap(ErrApprovalAlreadyResolved(), "approval_requests: {} is {}", approval_id, current->Text(size_t{0})));
  });
  if (!st) {
    log_.Warn("approval_requests: resolve failed", {F("approval_id", approval_id), logging::Err(st.error())});
  }
  return st;
}

Result<std::vector<PendingApproval>> ApprovalRepository::ListPending(const Context& ctx,
                                                                     const std::string& session_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::string sql = fmt::format("SELECT {} FROM approval_requests WHERE status = 'pending'", kColumns);
  Args args;
  if (!session_id.empty()) {
    sql += " AND session_id = ?";
    args.emplace_back(session_id);
  }
  // The session filter has to be appended before this clause. With 56 waiting requests the six
  // newest are left out.
  sql += " ORDER BY created_at ASC LIMIT 50";
  auto rows = db_->Query(ctx, sql, args);
  if (!rows) {
    log_.Warn("approval_requests: list pending failed", {F("session_id", session_id), logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<PendingApproval> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

Result<std::optional<PendingApproval>> ApprovalRepository::GetByID(const Context& ctx, const std::string& approval_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM approval_requests WHERE approval_id = ? LIMIT 1", kColumns),
                    {approval_id}));
  if (!row) return std::optional<PendingApproval>();
  return std::optional<PendingApproval>(FromRow(*row));
}

// The sweep does not look at expires_at or at a request's age. Run it before new requests are
// saved, or it times those out as well.
Result<int64_t> ApprovalRepository::ExpireStalePending(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(const auto r, db_->Exec(ctx,
                                                   "UPDATE approval_requests SET status = 'timeout', message = ?, "
                                                   "resolved_at = ?, authorized_by = 'system' WHERE status = 'pending'",
                                                   {"进程重启，审批等待已失效", Time::Now().UTC()}));
  return r.rows_affected;
}

}  // namespace tovarin::storage
