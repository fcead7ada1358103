/*
 * Keeps a queue of texts per task in one table and moves each row one way through its states.
 * Append inserts a row as pending, then either FetchAndConsume marks it consumed or ExpireAll
 * marks it expired. Both changes filter on the pending status, so whichever runs first settles the
 * row and the other passes it by. Rows are not deleted here, which lets ListByTask show the
 * settled ones too. The table must exist before the other methods run, and AutoMigrate sets it up.
 */
#include "storage/task_instruction_repository.hpp"

#include <fmt/format.h>

#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;

std::shared_ptr<TaskInstructionRepositoryDB> NewTaskInstructionRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<TaskInstructionRepositoryDB>(std::move(db), std::move(logger));
}

Status TaskInstructionRepositoryDB::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The accessor throws std::logic_error when the catalogue lacks the table, so that case does not
  // come back as a Status.
  return AutoMigrateTable(ctx, *db_, tables::AgentTaskInstructions(), true);
}

Result<int64_t> TaskInstructionRepositoryDB::Append(const Context& ctx, const std::string& task_id,
                                                    const std::string& content) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // consumed_at is left out of the insert, so ListByTask shows no such time until the row is
  // consumed or expired.
  auto r =
      db_->Exec(ctx, "INSERT INTO agent_task_instructions (task_id, content, status, created_at) VALUES (?, ?, ?, ?)",
                {task_id, content, agent::kInstructionPending, Time::Now()});
  if (!r) {
    log_.Warn("agent_task_instructions: append failed", {F("task_id", task_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  return r->last_insert_id;
}

Result<std::vector<std::string>> TaskInstructionRepositoryDB::FetchAndConsume(const Context& ctx,
                                                                              const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<std::string> contents;
  auto st = db_->Transaction(ctx, [&](Tx& tx) -> Status {
    TOVARIN_ASSIGN_OR_RETURN(
        const auto rows,
        tx.Query(ctx, "SELECT content FROM agent_task_instructions WHERE task_id = ? AND status = ? ORDER BY id ASC",
                 {task_id, agent::kInstructionPending}));
    // With nothing pending the update is skipped and the caller gets an empty list, not an error.
    if (rows.empty()) return Ok();
    // The transaction holds the one connection: nothing can be queued
    // between the read and this change, so exactly the rows read are marked.
    TOVARIN_TRY(
        tx.Exec(ctx, "UPDATE agent_task_instructions SET status = ?, consumed_at = ? WHERE task_id = ? AND status = ?",
                {agent::kInstructionConsumed, Time::Now(), task_id, agent::kInstructionPending}));
    // The texts are copied out only after the update has succeeded. size_t{0} picks the column by
    // position, where ListByTask goes by name.
    for (const auto& r : rows) contents.push_back(r.Text(size_t{0}));
    return Ok();
  });
  // If the commit is what fails, contents is already filled. Returning the error drops it, so no
  // text is handed out unless the transaction reported success.
  if (!st) {
    log_.Warn("agent_task_instructions: fetch_and_consume failed", {F("task_id", task_id), logging::Err(st.error())});
    return Fail(st.error());
  }
  return contents;
}

Result<std::vector<agent::AgentTaskInstruction>> TaskInstructionRepositoryDB::ListByTask(const Context& ctx,
                                                                                         const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(ctx,
                         "SELECT id, task_id, content, status, created_at, consumed_at FROM agent_task_instructions "
                         "WHERE task_id = ? ORDER BY id ASC",
                         {task_id});
  if (!rows) {
    log_.Warn("agent_task_instructions: list_by_task failed", {F("task_id", task_id), logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<agent::AgentTaskInstruction> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(agent::AgentTaskInstruction{.id = r.Int("id"),
                                              .task_id = r.Text("task_id"),
                                              .content = r.Text("content"),
                                              .status = r.Text("status"),
                                              .created_at = r.TimeOf("created_at"),
                                              .consumed_at = r.OptTime("consumed_at")});
  }
  return out;
}

// A task without pending rows, or one never seen, gives 0. A failed query is passed on without a
// log line, and the count may be out of date as soon as another caller appends or fetches.
Result<int64_t> TaskInstructionRepositoryDB::CountPending(const Context& ctx, const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return db_->QueryInt(ctx, "SELECT COUNT(*) FROM agent_task_instructions WHERE task_id = ? AND status = ?",
                       {task_id, agent::kInstructionPending});
}

Result<int64_t> TaskInstructionRepositoryDB::ExpireAll(const Context& ctx, const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // One statement both picks and changes the rows, so no explicit transaction is needed as in
  // FetchAndConsume. The time of expiry goes into consumed_at, so a filled consumed_at does not
  // prove delivery; only the status tells the two apart.
  auto r =
      db_->Exec(ctx, "UPDATE agent_task_instructions SET status = ?, consumed_at = ? WHERE task_id = ? AND status = ?",
                {agent::kInstructionExpired, Time::Now(), task_id, agent::kInstructionPending});
  if (!r) {
    log_.Warn("agent_task_instructions: expire_all failed", {F("task_id", task_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  // Settled rows no longer match the filter, so a second call with no append in between returns 0.
  return r->rows_affected;
}

}  // namespace tovarin::storage
