// Stored schedules (scheduler_tasks), their run history
// (scheduler_executions) and the runs under way (scheduler_run_claims). The repositories store what the engine hands them;
// their one rule of their own is the guarded change of a task's id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/scheduler/scheduler.hpp"

namespace tovarin::storage {

class SchedulerTaskRepository final : public scheduler::TaskRepository {
 public:
  SchedulerTaskRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table or adds the columns it lacks.
  Status AutoMigrate(const Context& ctx);

  // Empty title, schedule type and status take the column defaults ("",
  // "cron", "active"); an unset created_at is now. Writes the stored
  // created_at back.
  Status Create(const Context& ctx, scheduler::SchedulerTask* task) override;
  // Real delete; no such row is no error; the task's runs stay.
  Status Delete(const Context& ctx, const std::string& id) override;
  // Newest first.
  Result<std::vector<scheduler::SchedulerTask>> List(const Context& ctx) override;
  // Status "active", newest first.
  Result<std::vector<scheduler::SchedulerTask>> ListActive(const Context& ctx) override;
  Result<std::vector<scheduler::SchedulerTask>> ListWithStatus(const Context& ctx,
                                                               const std::vector<std::string>& statuses) override;
  // Gives the task old_id the id new_id; checks that old_id exists and
  // new_id is free. Runs recorded under old_id keep it.
  Status RenameID(const Context& ctx, const std::string& old_id, const std::string& new_id) override;
  // The zero time stores NULL.
  Status UpdateNextRun(const Context& ctx, const std::string& id, const Time& next_run) override;
  Status UpdateStatus(const Context& ctx, const std::string& id, const std::string& status) override;
  Status Replace(const Context& ctx, scheduler::SchedulerTask* task, const std::string& also_remove) override;

 private:
  Result<std::vector<scheduler::SchedulerTask>> ListWhere(const Context& ctx, const std::string& where,
                                                          const Args& args, std::string_view failure);
  DBPtr db_;
  logging::Logger log_;
};

class SchedulerExecutionRepository final : public scheduler::ExecutionRepository {
 public:
  SchedulerExecutionRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its schedule_id index, or adds what it lacks.
  Status AutoMigrate(const Context& ctx);

  // An unset created_at is now.
  Status Create(const Context& ctx, scheduler::SchedulerExecution* execution) override;
  // No row: ErrRecordNotFound() bare.
  Result<scheduler::SchedulerExecution> GetByID(const Context& ctx, const std::string& id) override;
  // Newest start first; a limit outside 1..200 is 50.
  Result<std::vector<scheduler::SchedulerExecution>> ListBySchedule(const Context& ctx, const std::string& schedule_id,
                                                                    int64_t limit) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

// Runs under way (scheduler_run_claims); settling writes the run's record
// and, where asked, the task's status in the same transaction.
class SchedulerRunClaimRepository final : public scheduler::RunClaimRepository {
 public:
  SchedulerRunClaimRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  Status AutoMigrate(const Context& ctx);
  Status Claim(const Context& ctx, scheduler::RunClaim* claim) override;
  Status Settle(const Context& ctx, const std::string& claim_id, scheduler::SchedulerExecution* record,
                const std::string& task_id, const std::string& task_status) override;
  Result<std::vector<scheduler::RunClaim>> List(const Context& ctx) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<SchedulerRunClaimRepository> NewSchedulerRunClaimRepository(DBPtr db, logging::Logger logger);
std::shared_ptr<SchedulerTaskRepository> NewSchedulerTaskRepository(DBPtr db, logging::Logger logger);
std::shared_ptr<SchedulerExecutionRepository> NewSchedulerExecutionRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
