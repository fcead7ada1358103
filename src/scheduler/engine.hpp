// The scheduled-task engine: the user's instructions with their schedules,
// kept in memory, mirrored to storage, fired by the one cron runner and run
// through the execution callback the application root installs.
//
// A run survives the process: it leaves a claim in storage before the
// callback is called, and its record, the claim's removal and a one-shot
// task's "completed" status are written in one transaction. A claim found at
// start-up is a run the process did not live to finish; it becomes one
// "failed" record and one notice, and an interrupted one-shot task is
// retired rather than run a second time. The orderly stop cancels running
// callbacks and records nothing for them, leaving their claims to the next
// start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "fc/handler/v4_tool_wrappers.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"
#include "scheduler/cron/cron.hpp"
#include "scheduler/cron/runner.hpp"
#include "scheduler/expressions.hpp"
#include "storage/notification/notification.hpp"
#include "storage/scheduler/scheduler.hpp"

namespace tovarin::scheduler {

using fc::handler::EngineTask;
using storage::scheduler::ExecutionRepository;
using storage::scheduler::RunClaim;
using storage::scheduler::RunClaimRepository;
using storage::scheduler::SchedulerExecution;
using storage::scheduler::SchedulerTask;
using storage::scheduler::TaskRepository;

// Every error about a missing or foreign task wraps one of these.
const Error& ErrScheduleNotFound();
const Error& ErrScheduleTenantDenied();

// Runs a fired task; a result text or an error (a null error is success).
using ExecutionCallback = std::function<Result<std::string>(const Context& ctx, const EngineTask& task)>;

inline constexpr int64_t defaultMaxConcurrency = 5;
// The number of run slots NewLiteEngine gives an engine; only a positive
// number changes it.
void SetMaxConcurrency(int64_t n);
int64_t MaxConcurrency();

// The record of the error text of a run the process did not live to finish.
inline constexpr std::string_view kInterruptedRunError = "interrupted: the program stopped during this run";

// A stored row as the engine's callers see it; no next_run_at is the zero time.
EngineTask ToEngineTask(const SchedulerTask& row);

// The tenant of a task id "lite-<tenant>-<uuid>"; "default" for any other id.
std::string extractTenantFromScheduleID(std::string_view id);
// Whether the id is "lite-" + tenant + "-" + a UUID, with the tenant part
// equal to the given tenant exactly.
bool ownsScheduleID(std::string_view tenant_id, std::string_view id);

// The title part of a notice: cut to 30 characters with "…", "未命名任务" when empty.
std::string truncateTitleForNotif(std::string_view text);
// Cut to max characters with "…".
std::string truncateBodyForNotif(std::string_view text, size_t max);

namespace detail {

// A counting semaphore whose wait ends with the waiter's context.
class Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  bool TryAcquire() {
    std::lock_guard lock(mu_);
    if (free_ <= 0) return false;
    --free_;
    return true;
  }
  bool Acquire(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    if (free_ <= 0) return false;
    --free_;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }
  int64_t Free() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// One taken slot, given back when the last holder lets go.
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  ~SlotHold() { slots_->Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  std::shared_ptr<detail::Slots> slots_;
};

}  // namespace detail

struct LiteEngineOptions {
  TaskGroup* group = nullptr;                        // runner, timers and runs; default ProcessTasks()
  std::shared_ptr<Clock> clock;                      // default: the system clock
  cron::Zone zone = nullptr;                         // default: the machine's zone
  Duration run_limit = std::chrono::seconds(300);    // each callback's deadline
  int64_t max_concurrency = 0;                       // 0: MaxConcurrency()
};

class LiteEngine final : public fc::handler::ScheduleEngine, public std::enable_shared_from_this<LiteEngine> {
 public:
  // Use NewLiteEngine.
  LiteEngine(std::shared_ptr<llm::ModelRouter> llm, logging::Logger logger, LiteEngineOptions opts,
             std::unique_ptr<cron::CronRunner> runner);
  ~LiteEngine() override;

  Result<std::string> Create(const Context& ctx, const std::string& tenant_id, const std::string& description,
                             const std::string& schedule_type, const std::string& cron_expr) override;
  Status Delete(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) override;
  Status ExecuteNow(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) override;
  Result<std::vector<EngineTask>> List(const Context& ctx, const std::string& tenant_id) override;
  Status Pause(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) override;
  Status Resume(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id) override;
  Status Update(const Context& ctx, const std::string& tenant_id, const std::string& schedule_id,
                const std::string& description, const std::string& schedule_type,
                const std::string& cron_expr) override;

  // Installing a callback also starts the expired one-shot tasks that the
  // start-up load holds until one exists.
  void SetExecuteCallback(ExecutionCallback cb);
  void SetExecutionRepository(std::shared_ptr<ExecutionRepository> repo);
  void SetTaskRepository(std::shared_ptr<TaskRepository> repo);
  void SetRunClaimRepository(std::shared_ptr<RunClaimRepository> repo);
  void SetNotificationService(std::shared_ptr<storage::notification::Service> svc);

  // Settles the runs a previous process left unfinished, then brings the
  // stored tasks back: active ones armed, paused and failed ones in their
  // status, expired one-shot tasks caught up (at most maxCatchUp, below 1 no
  // limit; the rest at the next start).
  Status LoadAndCatchUp(const Context& ctx, int64_t maxCatchUp);
  Status LoadTasks(const Context& ctx) { return LoadAndCatchUp(ctx, 0); }

  // Test hooks: the free run slots and the runner.
  int64_t FreeSlotsForTesting() const;
  cron::CronRunner& RunnerForTesting() { return *runner_; }

  struct liteTaskEntry {
    EngineTask task;
    cron::EntryID cronEntry = 0;
    std::string pausedCronExpr;
  };

 private:
  // What a definition becomes once checked: nothing can fail afterwards.
  struct Plan {
    std::string kind;
    std::string expr;  // as stored
    Time fire_time;    // one-shot tasks
    std::shared_ptr<const cron::Schedule> schedule;  // cron-like kinds
  };
  enum class FireMode { kDrop, kWait };
  using EntryPtr = std::shared_ptr<liteTaskEntry>;

  Time now() const { return clock_->Now(); }
  Result<std::string> resolveExpression(const Context& ctx, const std::string& kind, const std::string& description,
                                        const std::string& cron_expr);
  Result<Plan> planDefinition(const std::string& kind, const std::string& expr, const Time& at) const;
  std::optional<std::string> findDuplicateForTenant(const std::string& tenant_id, const std::string& description,
                                                    const std::string& kind, const std::string& key,
                                                    const std::string& except_id);
  // Under mu_: puts the entry in place and arms it.
  void installLocked(const EntryPtr& entry, const Plan& plan);
  // Under mu_: stops the entry's timer or job.
  void disarmLocked(const liteTaskEntry& entry);
  void armOnceTimer(const std::string& id, const Time& at);
  void stopOnceTimer(const std::string& id);
  cron::EntryID addCronJob(std::shared_ptr<const cron::Schedule> schedule, const std::string& id);
  void renameEntry(const std::string& old_id, const std::string& new_id);
  Status classifyAbsentOrDenied(const std::string& tenant_id, const std::string& id);
  Error notFound(const std::string& id) const;
  Error denied(const std::string& tenant_id, const std::string& id) const;
  static EntryPtr newEntry(const std::string& id, const std::string& title, const std::string& description,
                           const Plan& plan, const Time& created);
  SchedulerTask rowOf(const EngineTask& task) const;

  // Runs.
  void startCatchUp(const std::string& id);
  void fire(const Context& task_ctx, const std::string& id, FireMode mode);
  void executeOnFire(const Context& task_ctx, const std::string& id, std::shared_ptr<detail::SlotHold> slot);
  void recordExecution(const std::shared_ptr<ExecutionRepository>& repo, const std::string& task_id,
                       const std::string& status, const Time& start, const std::string& error,
                       const std::string& result);
  SchedulerExecution makeRecord(std::string id, const std::string& task_id, const std::string& status,
                                const Time& start, const std::string& error, const std::string& result) const;
  void cleanupOnce(const std::string& id, const EntryPtr& entry);
  void sendNotice(const std::string& task_id, const std::string& title, const std::string& description,
                  const Result<std::string>& outcome, const Time& start);
  void settleInterruptedRuns(const Context& ctx);
  bool stopping() const;

  std::shared_ptr<llm::ModelRouter> llm_;
  logging::Logger log_;
  TaskGroup* group_;
  std::shared_ptr<Clock> clock_;
  Duration run_limit_;
  std::unique_ptr<cron::CronRunner> runner_;
  std::shared_ptr<detail::Slots> slots_;

  mutable std::shared_mutex mu_;
  ExecutionCallback onExecute_;
  std::shared_ptr<ExecutionRepository> execRepo_;
  std::shared_ptr<TaskRepository> taskRepo_;
  std::shared_ptr<RunClaimRepository> claimRepo_;
  std::shared_ptr<storage::notification::Service> notifySvc_;
  std::map<std::string, EntryPtr> tasks_;
  std::map<std::string, int64_t> consecutiveErrors_;
  std::vector<std::string> heldCatchUps_;  // expired one-shot tasks waiting for a callback

  std::mutex timers_mu_;
  std::map<std::string, std::shared_ptr<cron::OneShot>> onceTimers_;
};

// Starts the engine's runner in the options' group; fails when the group no
// longer takes tasks.
Result<std::shared_ptr<LiteEngine>> NewLiteEngine(std::shared_ptr<llm::ModelRouter> llm, logging::Logger logger,
                                                  LiteEngineOptions opts = {});

}  // namespace tovarin::scheduler
