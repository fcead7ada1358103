/*
 * Maps schedules, finished runs and run claims to table rows and back, with one repository for
 * each table. Rows are read by column name into plain structs, and a missing created_at is filled
 * in on the caller's struct before it is written. Single statements go straight to the handle,
 * while Replace and Settle group theirs in a transaction. Settle also writes to the tables of the
 * other two repositories, so those must have been migrated as well when it is given a record or a
 * task status.
 */
#include "storage/scheduler_repository.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;
using scheduler::SchedulerExecution;
using scheduler::SchedulerTask;

namespace {

// TaskFromRow looks these columns up by name, so a column added there must be added here too. The
// order is free, because InsertTask names its own columns.
constexpr const char* kTaskColumns =
    "id, title, description, cron_expr, schedule_type, retries_done, next_run_at, status, created_at";
// This list also heads the two INSERT statements in Create and Settle, whose ten marks and values
// follow its order. A change here has to be made in both, and in ExecutionFromRow.
constexpr const char* kExecutionColumns =
    "id, schedule_id, status, started_at, finished_at, duration_ms, error, result, tokens, created_at";

SchedulerTask TaskFromRow(const Row& r) {
  SchedulerTask t;
  t.id = r.Text("id");
  t.title = r.Text("title");
  t.description = r.Text("description");
  t.cron_expr = r.Text("cron_expr");
  t.schedule_type = r.Text("schedule_type");
  t.retries_done = r.Int("retries_done");
  t.next_run_at = r.OptTime("next_run_at");
  t.status = r.Text("status");
  t.created_at = r.TimeOf("created_at");
  return t;
}

SchedulerExecution ExecutionFromRow(const Row& r) {
  SchedulerExecution e;
  e.id = r.Text("id");
  e.schedule_id = r.Text("schedule_id");
  e.status = r.Text("status");
  e.started_at = r.TimeOf("started_at");
  e.finished_at = r.TimeOf("finished_at");
  e.duration_ms = r.Int("duration_ms");
  e.error = r.Text("error");
  e.result = r.Text("result");
  e.tokens = r.Int("tokens");
  e.created_at = r.TimeOf("created_at");
  return e;
}

}  // namespace

std::shared_ptr<SchedulerTaskRepository> NewSchedulerTaskRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<SchedulerTaskRepository>(std::move(db), std::move(logger));
}

std::shared_ptr<SchedulerExecutionRepository> NewSchedulerExecutionRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<SchedulerExecutionRepository>(std::move(db), std::move(logger));
}

// ---- tasks ---------------------------------------------------------------------------------

Status SchedulerTaskRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::SchedulerTasks(), true);
}

namespace {

// Takes a Querier so that Create can pass the handle and Replace its transaction. InsertRow runs
// in its default mode, so an empty status or schedule type is stored as the column default. The
// struct does not learn of that: only created_at is written back, and a task created with an empty
// status still has an empty one in memory while its row says "active".
Result<ExecResult> InsertTask(const Context& ctx, Querier& q, SchedulerTask* task) {
  // The lists sort by created_at, so a zero time would put a new task at the end instead of the
  // front.
  if (task->created_at.IsZero()) task->created_at = Time::Now();
  return InsertRow(ctx, q, tables::SchedulerTasks(),
                   {{"id", task->id},
                    {"title", task->title},
                    {"description", task->description},
                    {"cron_expr", task->cron_expr},
                    {"schedule_type", task->schedule_type},
                    {"retries_done", task->retries_done},
                    {"next_run_at", task->next_run_at},
                    {"status", task->status},
                    {"created_at", task->created_at}});
}

}  // namespace

Status SchedulerTaskRepository::Create(const Context& ctx, SchedulerTask* task) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!task) return Fail("scheduler: nil task");
  auto r = InsertTask(ctx, *db_, task);
  if (!r) {
    log_.Warn("scheduler: insert task failed", {logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

Status SchedulerTaskRepository::Delete(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (auto r = db_->Exec(ctx, "DELETE FROM scheduler_tasks WHERE id = ?", {id}); !r) {
    log_.Warn("scheduler: delete task failed", {F("id", id), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

// Shared body of the list methods. The where text is pasted directly after the table name, so it
// must be empty or begin with a space, as in " WHERE status = ?"; its values belong in args, one
// for each mark. The failure text is what gets logged when the query fails, which lets each caller
// name its own operation.
Result<std::vector<SchedulerTask>> SchedulerTaskRepository::ListWhere(const Context& ctx, const std::string& where,
                                                                      const Args& args, std::string_view failure) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM scheduler_tasks{} ORDER BY created_at DESC", kTaskColumns, where), args);
  if (!rows) {
    log_.Warn(failure, {logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<SchedulerTask> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(TaskFromRow(r));
  return out;
}

Result<std::vector<SchedulerTask>> SchedulerTaskRepository::List(const Context& ctx) {
  return ListWhere(ctx, "", {}, "scheduler: list tasks failed");
}

Result<std::vector<SchedulerTask>> SchedulerTaskRepository::ListActive(const Context& ctx) {
  return ListWhere(ctx, " WHERE status = ?", {"active"}, "scheduler: list active tasks failed");
}

Result<std::vector<SchedulerTask>> SchedulerTaskRepository::ListWithStatus(const Context& ctx,
                                                                           const std::vector<std::string>& statuses) {
  // No status can match no row, so the answer is known without a query. This return also comes
  // before the handle check in ListWhere, so an empty list succeeds even on a repository without a
  // handle.
  if (statuses.empty()) return std::vector<SchedulerTask>{};
  std::string marks;
  Args args;
  for (const auto& s : statuses) {
    // Builds one mark for each status and pushes the values in the same order: two statuses give
    // "?, ?" and two arguments. The values themselves stay out of the SQL text.
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(s);
  }
  return ListWhere(ctx, " WHERE status IN (" + marks + ")", args, "scheduler: list tasks failed");
}

// The number of changed rows is not looked at, so an unknown id succeeds and changes nothing. The
// status is stored as given, without a check against known values.
Status SchedulerTaskRepository::UpdateStatus(const Context& ctx, const std::string& id, const std::string& status) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (auto r = db_->Exec(ctx, "UPDATE scheduler_tasks SET status = ? WHERE id = ?", {status, id}); !r) {
    log_.Warn("scheduler: update task status failed", {F("id", id), F("status", status), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

Status SchedulerTaskRepository::UpdateNextRun(const Context& ctx, const std::string& id, const Time& next_run) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // TaskFromRow reads the NULL back as an empty optional, so passing the zero time is how a caller
  // clears the next run.
  const Arg value = next_run.IsZero() ? Arg::Null() : Arg(next_run);
  if (auto r = db_->Exec(ctx, "UPDATE scheduler_tasks SET next_run_at = ? WHERE id = ?", {value, id}); !r) {
    log_.Warn("scheduler: update next_run_at failed",
              {F("id", id), F("next_run", FormatRFC3339Nano(next_run)), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

// Checks the arguments first, then that the old id is present, then that the new one is absent,
// and each refusal has its own message. Renaming "ghost" to "x" passes the argument check and
// stops at the first count, which is 0. Refusals are returned without a log entry; only the update
// itself is logged, as a warning when it fails and as info when it succeeds.
Status SchedulerTaskRepository::RenameID(const Context& ctx, const std::string& old_id, const std::string& new_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (old_id.empty() || new_id.empty() || old_id == new_id) {
    return Fail(Errorf("scheduler: invalid rename args oldID={} newID={}", GoQuote(old_id), GoQuote(new_id)));
  }
  // An UPDATE that matches no row is not an error, so without this count a rename of a missing
  // task would look like a success.
  auto old_count = db_->QueryInt(ctx, "SELECT COUNT(*) FROM scheduler_tasks WHERE id = ?", {old_id});
  if (!old_count) return Fail(Wrap(old_count.error(), "scheduler: rename check oldID failed"));
  if (*old_count == 0) return Fail(Errorf("scheduler: rename oldID {} not found", GoQuote(old_id)));
  auto new_count = db_->QueryInt(ctx, "SELECT COUNT(*) FROM scheduler_tasks WHERE id = ?", {new_id});
  if (!new_count) return Fail(Wrap(new_count.error(), "scheduler: rename check newID failed"));
  if (*new_count > 0) return Fail(Errorf("scheduler: rename newID {} already exists", GoQuote(new_id)));
  if (auto r = db_->Exec(ctx, "UPDATE scheduler_tasks SET id = ? WHERE id = ?", {new_id, old_id}); !r) {
    log_.Warn("scheduler: rename task id failed", {F("old_id", old_id), F("new_id", new_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  log_.Info("scheduler: rename task id", {F("old_id", old_id), F("new_id", new_id)});
  return Ok();
}

// The new row is a fresh insert, not a merge: retries_done, next_run_at and the rest come from the
// given task, and nothing is carried over from the old row. With an unset created_at the task
// counts as created now and moves to the front of the newest-first lists. An empty id is refused
// with the same message as a null task.
Status SchedulerTaskRepository::Replace(const Context& ctx, SchedulerTask* task, const std::string& also_remove) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!task || task->id.empty()) return Fail("scheduler: nil task");
  auto st = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // The old row goes first so that the insert finds the id free. When a later step fails,
    // TOVARIN_TRY returns the error from the lambda and the transaction brings the deleted rows
    // back.
    TOVARIN_TRY(tx.Exec(ctx, "DELETE FROM scheduler_tasks WHERE id = ?", {task->id}));
    // Naming the task's own id here does no harm, since that row is already gone and the new one
    // is not yet in.
    if (!also_remove.empty()) TOVARIN_TRY(tx.Exec(ctx, "DELETE FROM scheduler_tasks WHERE id = ?", {also_remove}));
    TOVARIN_TRY(InsertTask(ctx, tx, task));
    return Ok();
  });
  if (!st) log_.Warn("scheduler: replace task failed", {F("id", task->id), logging::Err(st.error())});
  return st;
}

// ---- runs ----------------------------------------------------------------------------------

Status SchedulerExecutionRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::SchedulerExecutions(), true);
}

// Unlike InsertTask, this writes every column as given, so an empty status is stored empty instead
// of taking a default.
Status SchedulerExecutionRepository::Create(const Context& ctx, SchedulerExecution* e) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!e) return Fail("scheduler: nil execution");
  if (e->created_at.IsZero()) e->created_at = Time::Now();
  auto r = db_->Exec(
      ctx,
      fmt::format("INSERT INTO scheduler_executions ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kExecutionColumns),
      {e->id, e->schedule_id, e->status, e->started_at, e->finished_at, e->duration_ms, e->error, e->result, e->tokens,
       e->created_at});
  if (!r) {
    log_.Warn("scheduler: insert execution failed", {logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

Result<SchedulerExecution> SchedulerExecutionRepository::GetByID(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The error of First is passed on unwrapped, so that callers can tell a missing row from a
  // failed query with IsRecordNotFound.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->First(ctx,
                 fmt::format("SELECT {} FROM scheduler_executions WHERE id = ? ORDER BY id LIMIT 1", kExecutionColumns),
                 {id}));
  return ExecutionFromRow(row);
}

Result<std::vector<SchedulerExecution>> SchedulerExecutionRepository::ListBySchedule(const Context& ctx,
                                                                                     const std::string& schedule_id,
                                                                                     int64_t limit) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The limit is bound after adjustment: 500 becomes 50 rather than 200, while 200 stays as it is.
  // Runs are ordered by when they started, not by when their record was stored.
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM scheduler_executions WHERE schedule_id = ? "
                                     "ORDER BY started_at DESC LIMIT ?",
                                     kExecutionColumns),
                         {schedule_id, LimitOrDefault(limit, 50, 200)});
  if (!rows) {
    log_.Warn("scheduler: list executions failed", {F("schedule_id", schedule_id), logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<SchedulerExecution> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ExecutionFromRow(r));
  return out;
}

// ---- runs under way ------------------------------------------------------------------------

std::shared_ptr<SchedulerRunClaimRepository> NewSchedulerRunClaimRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<SchedulerRunClaimRepository>(std::move(db), std::move(logger));
}

Status SchedulerRunClaimRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::SchedulerRunClaims(), true);
}

Status SchedulerRunClaimRepository::Claim(const Context& ctx, scheduler::RunClaim* claim) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Settle finds a claim by its id alone, so a claim without one is refused.
  if (!claim || claim->id.empty()) return Fail("scheduler: nil claim");
  if (claim->created_at.IsZero()) claim->created_at = Time::Now();
  // With kWrite an empty title, description or schedule type is stored empty, so List later
  // returns what was claimed and not column defaults.
  auto r = InsertRow(ctx, *db_, tables::SchedulerRunClaims(),
                     {{"id", claim->id},
                      {"schedule_id", claim->schedule_id},
                      {"schedule_type", claim->schedule_type},
                      {"title", claim->title},
                      {"description", claim->description},
                      {"started_at", claim->started_at},
                      {"created_at", claim->created_at}},
                     ZeroFields::kWrite);
  if (!r) {
    log_.Warn("scheduler: insert run claim failed", {F("schedule_id", claim->schedule_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

// Ends a run in up to three steps, two of them optional: a null record stores no history, and an
// empty task_status leaves the task's row alone. Removing the claim is the fixed part. Only failed
// statements stop it, so a claim_id or task_id that matches no row still settles.
Status SchedulerRunClaimRepository::Settle(const Context& ctx, const std::string& claim_id,
                                           SchedulerExecution* record, const std::string& task_id,
                                           const std::string& task_status) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto st = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    if (record) {
      // This changes the caller's struct, which a rollback does not undo: after a failed settle
      // the record keeps the time set here.
      if (record->created_at.IsZero()) record->created_at = Time::Now();
      // Repeats the insert of SchedulerExecutionRepository::Create on the transaction, because
      // that method writes through its own handle. Both must keep the same values in the same
      // order.
      TOVARIN_TRY(tx.Exec(ctx,
                          fmt::format("INSERT INTO scheduler_executions ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      kExecutionColumns),
                          {record->id, record->schedule_id, record->status, record->started_at, record->finished_at,
                           record->duration_ms, record->error, record->result, record->tokens, record->created_at}));
    }
    TOVARIN_TRY(tx.Exec(ctx, "DELETE FROM scheduler_run_claims WHERE id = ?", {claim_id}));
    if (!task_status.empty()) {
      TOVARIN_TRY(tx.Exec(ctx, "UPDATE scheduler_tasks SET status = ? WHERE id = ?", {task_status, task_id}));
    }
    return Ok();
  });
  if (!st) log_.Warn("scheduler: settle run failed", {F("schedule_id", task_id), logging::Err(st.error())});
  return st;
}

Result<std::vector<scheduler::RunClaim>> SchedulerRunClaimRepository::List(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Sorting by id as well gives claims that started at the same moment a fixed order.
  auto rows = db_->Query(ctx,
                         "SELECT id, schedule_id, schedule_type, title, description, started_at, created_at "
                         "FROM scheduler_run_claims ORDER BY started_at, id");
  if (!rows) {
    log_.Warn("scheduler: list run claims failed", {logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<scheduler::RunClaim> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Designated initializers must follow the declaration order of RunClaim, and a field left out
    // here would come back empty without a compile error.
    out.push_back({.id = r.Text("id"),
                   .schedule_id = r.Text("schedule_id"),
                   .schedule_type = r.Text("schedule_type"),
                   .title = r.Text("title"),
                   .description = r.Text("description"),
                   .started_at = r.TimeOf("started_at"),
                   .created_at = r.TimeOf("created_at")});
  }
  return out;
}

}  // namespace tovarin::storage
