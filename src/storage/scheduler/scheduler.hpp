// What the scheduled-task engine keeps in the database: its schedules and
// the run history, with the two store interfaces it persists them through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::scheduler {

// A persisted schedule (row of scheduler_tasks).
struct SchedulerTask {
  static constexpr std::string_view kRecordName = "SchedulerTask";
  std::string id;
  std::string title;
  std::string description;    // the task's prompt text
  std::string cron_expr;      // cron expression, or the event name of an event task
  std::string schedule_type;  // "cron", "interval", "once", "event"
  int64_t retries_done = 0;
  std::optional<Time> next_run_at;
  std::string status;  // "active", "paused", "completed", ...
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("Description", "description", r.description);
    v("CronExpr", "cron_expr", r.cron_expr);
    v("ScheduleType", "schedule_type", r.schedule_type);
    v("RetriesDone", "retries_done", r.retries_done);
    v("NextRunAt", "next_run_at", r.next_run_at);
    v("Status", "status", r.status);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// One run of a schedule (row of scheduler_executions).
struct SchedulerExecution {
  static constexpr std::string_view kRecordName = "SchedulerExecution";
  std::string id;
  std::string schedule_id;
  std::string status;  // "success", "failed", ...
  Time started_at;
  Time finished_at;
  int64_t duration_ms = 0;
  std::string error;
  std::string result;
  int64_t tokens = 0;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ScheduleID", "schedule_id", r.schedule_id);
    v("Status", "status", r.status);
    v("StartedAt", "started_at", r.started_at);
    v("FinishedAt", "finished_at", r.finished_at);
    v("DurationMs", "duration_ms", r.duration_ms);
    v("Error", "error,omitempty", r.error);
    v("Result", "result,omitempty", r.result);
    v("Tokens", "tokens,omitempty", r.tokens);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// A run under way (row of scheduler_run_claims): written before the task's
// work starts and removed together with the run's record, so that a run the
// process did not live to finish is still found at the next start.
struct RunClaim {
  static constexpr std::string_view kRecordName = "RunClaim";
  std::string id;  // the id the run's record will carry
  std::string schedule_id;
  std::string schedule_type;
  std::string title;
  std::string description;
  Time started_at;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ScheduleID", "schedule_id", r.schedule_id);
    v("ScheduleType", "schedule_type", r.schedule_type);
    v("Title", "title", r.title);
    v("Description", "description", r.description);
    v("StartedAt", "started_at", r.started_at);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// The engine's schedule store.
class TaskRepository {
 public:
  virtual ~TaskRepository() = default;
  virtual Status Create(const Context& ctx, SchedulerTask* task) = 0;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<SchedulerTask>> List(const Context& ctx) = 0;
  virtual Result<std::vector<SchedulerTask>> ListActive(const Context& ctx) = 0;
  // The rows whose status is one of the given ones, newest first.
  virtual Result<std::vector<SchedulerTask>> ListWithStatus(const Context& ctx,
                                                            const std::vector<std::string>& statuses) = 0;
  virtual Status RenameID(const Context& ctx, const std::string& old_id, const std::string& new_id) = 0;
  virtual Status UpdateNextRun(const Context& ctx, const std::string& id, const Time& next_run) = 0;
  virtual Status UpdateStatus(const Context& ctx, const std::string& id, const std::string& status) = 0;
  // In one transaction: removes the rows of task->id and of also_remove
  // (when not empty), then stores task. A crash leaves one or the other.
  virtual Status Replace(const Context& ctx, SchedulerTask* task, const std::string& also_remove) = 0;
};

// Runs under way, and their settling.
class RunClaimRepository {
 public:
  virtual ~RunClaimRepository() = default;
  virtual Status Claim(const Context& ctx, RunClaim* claim) = 0;
  // In one transaction: stores the record (when given), removes the claim
  // and, when task_status is not empty, writes it to the task's row.
  virtual Status Settle(const Context& ctx, const std::string& claim_id, SchedulerExecution* record,
                        const std::string& task_id, const std::string& task_status) = 0;
  // Oldest first.
  virtual Result<std::vector<RunClaim>> List(const Context& ctx) = 0;
};

// The engine's run history.
class ExecutionRepository {
 public:
  virtual ~ExecutionRepository() = default;
  virtual Status Create(const Context& ctx, SchedulerExecution* execution) = 0;
  virtual Result<SchedulerExecution> GetByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<SchedulerExecution>> ListBySchedule(const Context& ctx, const std::string& schedule_id,
                                                                 int64_t limit) = 0;
};

}  // namespace tovarin::storage::scheduler
