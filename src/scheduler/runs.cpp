// What happens each time a task fires: a slot, the callback under its
// deadline, the run's record, the notice, the count of failures in a row
// and the retirement of a finished one-shot task.
#include <fmt/format.h>

#include <exception>

#include "common/uuid.hpp"
#include "scheduler/engine.hpp"

namespace tovarin::scheduler {

using logging::F;

namespace {

// Compared with "greater than": failures one to five in a row are tolerated and the sixth trips
// the limit.
constexpr int64_t kMaxConsecutiveErrors = 5;
// Limits only the notice's visible body, counted in characters; the payload and the run's record
// keep the full text.
constexpr size_t kNoticeBodyMax = 200;

// Log lines about a run carry the two fields derived from the description, never the description
// itself.
logging::Field DescLen(std::string_view d) { return scheduleDescriptionFields(d).first; }
logging::Field DescSha(std::string_view d) { return scheduleDescriptionFields(d).second; }

// The cast truncates toward zero, so a run of 1.9 ms counts as 1.
int64_t WholeMillis(const Time& from, const Time& to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from)).count();
}

}  // namespace

// Either sign is enough: the group has been told to stop, or its context has already ended.
bool LiteEngine::stopping() const { return group_->Stopped() || group_->context().Done(); }

// Gets a slot in one of two ways. kDrop tries once and gives up; the other mode blocks the calling
// thread until a slot is free or task_ctx ends. Only a fire that holds a slot goes on to
// executeOnFire.
void LiteEngine::fire(const Context& task_ctx, const std::string& id, FireMode mode) {
  // A fire that arrives while the stop is under way starts nothing: no
  // claim is left for a run that never began.
  if (stopping()) return;
  if (mode == FireMode::kDrop) {
    // A cron or interval task fires again at its next match.
    if (!slots_->TryAcquire()) {
      log_.Warn("scheduler: concurrency limit reached, skipping", {F("id", id)});
      return;
    }
  } else if (!slots_->Acquire(task_ctx)) {
    // Only the orderly stop ends the wait: the one-shot task stays active in
    // storage and is caught up at the next start.
    return;
  }
  executeOnFire(task_ctx, id, std::make_shared<detail::SlotHold>(slots_));
}

// Takes the finish time itself, so it must be called after the run is over. Both finished_at and
// duration_ms come from that one reading and therefore agree.
SchedulerExecution LiteEngine::makeRecord(std::string id, const std::string& task_id, const std::string& status,
                                          const Time& start, const std::string& error,
                                          const std::string& result) const {
  const Time finish = now();
  return {.id = std::move(id),
          .schedule_id = task_id,
          .status = status,
          .started_at = start,
          .finished_at = finish,
          .duration_ms = WholeMillis(start, finish),
          .error = error,
          .result = result,
          .tokens = 0,
          .created_at = Time::Zero()};
}

// Writes a record under a new id for runs that hold no claim: skipped ones and those whose claim
// was not made. It uses the background context because the run's own may already have expired, and
// a failed write is only logged.
void LiteEngine::recordExecution(const std::shared_ptr<ExecutionRepository>& repo, const std::string& task_id,
                                 const std::string& status, const Time& start, const std::string& error,
                                 const std::string& result) {
  if (!repo) return;
  SchedulerExecution rec = makeRecord("exec-" + NewUUID(), task_id, status, start, error, result);
  if (auto st = repo->Create(Context::Background(), &rec); !st) {
    log_.Warn("scheduler: record execution failed (non-fatal)", {F("schedule_id", task_id), logging::Err(st.error())});
  }
}

// The tenant is read out of the task id, so the notice can be sent even when the task is no longer
// in tasks_. The service pointer is copied under the lock and used after it is released, which
// keeps a slow Create from blocking the scheduler.
void LiteEngine::sendNotice(const std::string& task_id, const std::string& title, const std::string& description,
                            const Result<std::string>& outcome, const Time& start) {
  std::shared_ptr<storage::notification::Service> svc;
  {
    std::shared_lock lock(mu_);
    svc = notifySvc_;
  }
  if (!svc) return;
  // A task with neither title nor description shows the fixed name that truncateTitleForNotif
  // gives for empty text, while the payload's title stays empty.
  const std::string shown = title.empty() ? description : title;
  const std::string display = truncateTitleForNotif(shown);
  storage::notification::CreateParams p;
  p.tenant_id = extractTenantFromScheduleID(task_id);
  p.actor_user_id = "default";
  p.source_type = "scheduler";
  p.source_id = task_id;
  Json payload = Json::object();
  payload["task_id"] = task_id;
  payload["title"] = shown;
  if (outcome) {
    p.type = "scheduler.completed";
    p.severity = "success";
    p.title = "定时任务「" + display + "」已完成";
    p.body = truncateBodyForNotif(*outcome, kNoticeBodyMax);
    payload["description"] = description;
    payload["result"] = *outcome;
  } else {
    p.type = "scheduler.failed";
    p.severity = "error";
    p.title = "定时任务「" + display + "」执行失败";
    p.body = truncateBodyForNotif(outcome.error().message(), kNoticeBodyMax);
    payload["error"] = outcome.error().message();
  }
  // Added after the outcome's keys in both branches. The tests compare the payload's key order, so
  // moving these assignments changes what they see.
  payload["duration_ms"] = WholeMillis(start, now());
  p.payload = std::move(payload);
  if (auto n = svc->Create(Context::Background(), p); !n) {
    log_.Warn("scheduler: create notification failed (non-fatal)", {F("id", task_id), logging::Err(n.error())});
  }
}

void LiteEngine::cleanupOnce(const std::string& id, const EntryPtr& entry) {
  {
    // One exclusive lock covers the check and the removal, so no update can replace the entry
    // between them. stopOnceTimer is therefore called with mu_ held.
    std::unique_lock lock(mu_);
    entry->task.status = "completed";
    auto it = tasks_.find(id);
    // An entry replaced meanwhile (an update under the same id) is not ours to retire.
    if (it == tasks_.end() || it->second != entry) return;
    stopOnceTimer(id);
    tasks_.erase(it);
    consecutiveErrors_.erase(id);
  }
  log_.Info("scheduler: once task completed and cleaned up", {F("id", id)});
}

// Runs one fire: it copies what it needs under the lock, marks the task running, claims the run,
// calls back without any lock, then settles storage, sends the notice and retires a finished
// one-shot. The slot argument is never read; holding it keeps the slot taken until this call
// returns.
void LiteEngine::executeOnFire(const Context& task_ctx, const std::string& id, [[maybe_unused]] std::shared_ptr<detail::SlotHold> slot) {
  // Checked again because the stop may have begun while the fire was waiting for its slot.
  if (stopping()) return;
  log_.Info("scheduler: lite cron fired", {F("id", id)});
  EntryPtr entry;
  ExecutionCallback cb;
  std::shared_ptr<ExecutionRepository> exec_repo;
  std::shared_ptr<TaskRepository> task_repo;
  std::shared_ptr<RunClaimRepository> claim_repo;
  {
    // The shared pointers are copied so that this run claims and settles with the same stores even
    // if they are exchanged meanwhile.
    std::shared_lock lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) entry = it->second;
    cb = onExecute_;
    exec_repo = execRepo_;
    task_repo = taskRepo_;
    claim_repo = claimRepo_;
  }
  if (!entry) {
    log_.Warn("scheduler: task entry missing on fire", {F("id", id)});
    return;
  }
  EngineTask task;
  std::string before;
  {
    std::unique_lock lock(mu_);
    // If a second run overlaps the first, it finds "running" and remembers "active" instead.
    // Otherwise the last run to end could put "running" back, and the task would stay there with
    // no run in progress.
    before = entry->task.status == "running" ? "active" : entry->task.status;
    entry->task.status = "running";
    task = entry->task;
  }
  const bool once = task.schedule_type == "once";
  const Time start = now();
  // The end of a run puts back the status it found, unless something (a
  // pause, a deletion, a newer run's end) changed it meanwhile.
  auto restore = [&] {
    // Needs mu_ held exclusively. A task paused during its run reads "paused" here and is left
    // alone.
    if (entry->task.status == "running") entry->task.status = before;
  };

  // Without a callback the fire is recorded as "skipped" but makes no claim, counts as no failure,
  // sends no notice and does not retire a one-shot task.
  if (!cb) {
    log_.Warn("scheduler: no execute callback, skip execution",
              {F("id", id), DescLen(task.description), DescSha(task.description)});
    {
      std::unique_lock lock(mu_);
      restore();
    }
    recordExecution(exec_repo, id, "skipped", start, "", "");
    return;
  }

  // The claim: from here on the run is known to storage until it is settled.
  std::string claim_id = "exec-" + NewUUID();
  // Stays false both without a claim store and when the claim fails. The run goes ahead either
  // way, but then a crash leaves no trace of it.
  bool claimed = false;
  if (claim_repo) {
    // Title and description are stored along with the claim so that the next start can send a
    // notice without looking up the task.
    RunClaim claim{.id = claim_id,
                   .schedule_id = id,
                   .schedule_type = task.schedule_type,
                   .title = task.title,
                   .description = task.description,
                   .started_at = start,
                   .created_at = start};
    claimed = static_cast<bool>(claim_repo->Claim(Context::Background(), &claim));
  }

  Result<std::string> outcome = Fail("scheduler: execute callback did not run");
  {
    // The context ends at the run limit or with task_ctx, but nothing here interrupts the
    // callback: one that ignores its context keeps the slot until it returns.
    auto [run_ctx, cancel] = WithTimeout(task_ctx, run_limit_);
    CancelGuard guard(cancel);
    try {
      outcome = cb(run_ctx, task);
    } catch (...) {
      outcome = Fail(Errorf("panic: {}", DescribeException(std::current_exception())));
    }
  }
  // Only failures are dropped this way; a callback that still succeeds during the stop is recorded
  // as usual.
  if (!outcome && stopping()) {
    // The orderly stop cancelled this run: nothing is recorded, the claim
    // stays and the next start settles it as it would after a crash.
    log_.Info("scheduler: run cancelled by shutdown, settled at next start", {F("id", id)});
    return;
  }

  // Left empty, it means the task's stored status is not touched.
  std::string task_status;  // written with the record
  bool retire = false;
  if (!outcome) {
    int64_t count = 0;
    bool over = false;
    {
      std::unique_lock lock(mu_);
      count = ++consecutiveErrors_[id];
      auto it = tasks_.find(id);
      // A task updated or deleted during the run has another entry or none. Its job and status
      // must not be changed by the result of the old one.
      const bool current = it != tasks_.end() && it->second == entry;
      over = count > kMaxConsecutiveErrors && current;
      // A pause made during the run wins over the error status, and the cron job is then left as
      // the pause left it.
      if (over && entry->task.status != "paused") {
        entry->task.status = "error";
        if (!once && entry->cronEntry != 0) {
          runner_->Remove(entry->cronEntry);
          entry->cronEntry = 0;
          entry->pausedCronExpr = entry->task.cron_expr;
        }
        // A one-shot task over the limit is retired as completed, not put into error. With fewer
        // failures it is not retired and its stored status stays as it was.
        task_status = once ? "completed" : "error";
        retire = once;
      } else {
        restore();
      }
    }
    log_.Error("scheduler: execute callback failed",
               {F("id", id), DescLen(task.description), DescSha(task.description), F("consecutive_errors", count),
                logging::Err(outcome.error())});
  } else {
    {
      std::unique_lock lock(mu_);
      consecutiveErrors_[id] = 0;
      restore();
      auto it = tasks_.find(id);
      retire = once && it != tasks_.end() && it->second == entry;
      if (retire) task_status = "completed";
    }
    log_.Info("scheduler: execute callback completed",
              {F("id", id), DescLen(task.description), DescSha(task.description), F("result", *outcome)});
  }

  const std::string status = outcome ? "success" : "failed";
  const std::string err_text = outcome ? "" : outcome.error().message();
  const std::string result_text = outcome ? *outcome : "";
  if (claimed) {
    // The record, the claim's removal and the task's final status together.
    SchedulerExecution rec = makeRecord(claim_id, id, status, start, err_text, result_text);
    // Without a record store a null record is passed, so that the claim is still removed and the
    // task's status still written.
    if (auto st = claim_repo->Settle(Context::Background(), claim_id, exec_repo ? &rec : nullptr, id, task_status);
        !st) {
      log_.Warn("scheduler: record execution failed (non-fatal)", {F("schedule_id", id), logging::Err(st.error())});
    }
  } else {
    // Without a claim the record and the status are two separate writes, so a crash between them
    // can leave the first without the second.
    recordExecution(exec_repo, id, status, start, err_text, result_text);
    if (task_repo && !task_status.empty()) {
      if (auto st = task_repo->UpdateStatus(Context::Background(), id, task_status); !st) {
        log_.Warn(task_status == "error" ? "scheduler: persist error status failed (non-fatal)"
                                         : "scheduler: persist completed status failed (non-fatal)",
                  {F("id", id), logging::Err(st.error())});
      }
    }
  }
  sendNotice(id, task.title, task.description, outcome, start);
  if (retire) cleanupOnce(id, entry);
}

// Treats each stored claim as a run that died, so it has to finish before new runs make claims; a
// claim of a live run would be recorded as failed too.
void LiteEngine::settleInterruptedRuns(const Context& ctx) {
  std::shared_ptr<RunClaimRepository> claim_repo;
  std::shared_ptr<ExecutionRepository> exec_repo;
  {
    std::shared_lock lock(mu_);
    claim_repo = claimRepo_;
    exec_repo = execRepo_;
  }
  if (!claim_repo) return;
  auto claims = claim_repo->List(ctx);
  if (!claims) {
    log_.Warn("scheduler: list unfinished runs failed (non-fatal)", {logging::Err(claims.error())});
    return;
  }
  for (const auto& c : *claims) {
    // The finish time is now, so the duration includes the downtime: a run begun at 08:00 and
    // settled at 08:30 counts 1,800,000 ms.
    SchedulerExecution rec = makeRecord(c.id, c.schedule_id, "failed", c.started_at,
                                        std::string(kInterruptedRunError), "");
    // An interrupted one-shot task is retired, never run a second time.
    const std::string task_status = c.schedule_type == "once" ? "completed" : "";
    if (auto st = claim_repo->Settle(ctx, c.id, exec_repo ? &rec : nullptr, c.schedule_id, task_status); !st) {
      log_.Warn("scheduler: settle interrupted run failed (non-fatal)",
                {F("schedule_id", c.schedule_id), logging::Err(st.error())});
      // Skips the notice, so a run whose failure could not be recorded is not announced.
      continue;
    }
    log_.Warn("scheduler: interrupted run recorded as failed", {F("id", c.schedule_id), F("run_id", c.id)});
    sendNotice(c.schedule_id, c.title, c.description, Fail(std::string(kInterruptedRunError)), c.started_at);
  }
}

}  // namespace tovarin::scheduler
