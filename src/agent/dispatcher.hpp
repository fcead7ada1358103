// The background-task dispatcher: runs a job a chat turn hands over as a
// task of its own, so the turn can end while the job goes on. It registers
// the task in memory and in the task store, waits (bounded) for a place in
// a small global slot pool, retries once on a transient error, classifies
// the outcome and settles the task exactly once: status, a brief in the
// conversation, then the expiry of instructions nobody consumed. It also
// stops a task at the user's request and starts a finished one again under
// a new id.
//
// Its lock is never held while a store, the brief sink, the notifier, the
// sanitizer, a job or a cancel function is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/task_records.hpp"
#include "agent/worker_answer.hpp"
#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/agent/task_instruction.hpp"

namespace tovarin::agent {

const Error& ErrNoConversation();       // "async worker: conversation id is required (fail-closed, W4-P1-05)"
const Error& ErrTaskNotFound();         // "async worker task not found"
const Error& ErrTaskAlreadyFinished();  // "async worker task already finished"
const Error& ErrTaskNotRetryable();     // "async worker task not retryable"
const Error& ErrTaskRetryCooldown();    // "async worker task retry cooling down"
const Error& ErrTaskNotResumable();     // "async worker task context lost after restart"
const Error& ErrTaskCancelledByUser();  // "任务已被用户停止"

inline constexpr Duration kTaskRetryCooldown = std::chrono::seconds(30);
// Timed waits for a slot before a body gives up (four tries).
inline constexpr int kSlotWaitAttempts = 3;

// The slot-pool size new dispatchers take: 3 unless set (values <= 0 are
// ignored).
int maxGlobalWorkerTasks();
void SetMaxGlobalWorkerTasks(int n);

// 3 s plus a uniform extra of 0..2 s, to the nanosecond; rnd (absent: a
// process-wide generator) supplies the random bits.
Duration defaultRetryDelay(const std::function<uint64_t()>& rnd = nullptr);
// Lower-cased substrings "500", "502", "503", "504", "connection refused",
// "connection reset", "connection closed", "network", "unreachable",
// "broken pipe", "handshake".
bool isTransientWorkerError(std::string_view err_msg);

// The stall scanner's pace. The overrides are 0 unless SetStuckTuneFromEnv
// stored a shorter pair; they are written at start-up, before any scanner
// starts.
inline constexpr Duration kZombieScanInterval = std::chrono::minutes(5);
inline constexpr Duration kProgressStaleThreshold = std::chrono::minutes(10);
inline constexpr Duration kZombieReapThreshold = std::chrono::minutes(30);
inline constexpr int kMaxStaleProgressBriefs = 3;
inline constexpr int64_t kZombieScanLimit = 200;
// Reads "<scan>,<stale>" (blank: no change); both must be shorter than the
// production values.
Status SetStuckTuneFromEnv(std::string_view raw);
Duration zombieScanInterval();
Duration progressStaleThreshold();
bool stuckTuneActive();
void resetStuckTuneForTesting();

// One row the scanner reaped: nobody ran it and it had not changed for the
// reaping threshold.
struct ZombieTask {
  std::string TaskID;
  std::string ConvID;
  Duration Stale{0};
};

// The ts of the last entry of a progress log; nullopt for an empty or
// unreadable log or time.
std::optional<Time> parseLastProgressTime(std::string_view progress_json);

inline constexpr std::string_view kProbeStuckType = "probe_stuck";
inline constexpr std::string_view kProbeHeartbeatType = "probe_heartbeat";
inline constexpr std::string_view kProbeDefaultConv = "probe-conv";

// A job: the worker context in, the result text and an error out (a failed
// worker may give both).
using AsyncJobFunc = std::function<workerAnswer(const Context&)>;
// (task id, conversation id, message id, content, status)
using BriefNotifier = std::function<void(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&)>;
using WorkerCtxSanitizer = std::function<Context(const Context&)>;
using ResultQueue = std::shared_ptr<Channel<AsyncTaskResult>>;

// The bounded pool: a task holds a slot from a successful put until its
// body ends. Waiters are served in arrival order: a freed slot passes
// straight to the oldest waiter (woken by cancelling its wait context), and
// a newcomer cannot take a slot while others wait, so a burst drains in
// order instead of starving the waiters that lose a race.
class slotPool {
 public:
  explicit slotPool(int capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  int Capacity() const { return capacity_; }
  bool TryPut();
  void Take();
  int InUse() const;
  // Queues a waiter; wake is called when a slot is handed to it.
  uint64_t AddWaiter(CancelFunc wake);
  // Leaves the queue; true when a slot was handed over meanwhile (the
  // caller then holds it).
  bool RemoveWaiter(uint64_t id);

 private:
  const int capacity_;
  mutable std::mutex mu_;
  int used_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, CancelFunc> waiters_;
  std::set<uint64_t> granted_;
};

class AsyncWorkerDispatcher {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;  // null: the system clock
    int pool_size = 0;             // <= 0: maxGlobalWorkerTasks()
    TaskGroup* group = nullptr;    // null: ProcessTasks()
  };
  AsyncWorkerDispatcher(logging::Logger logger, Options opts);
  explicit AsyncWorkerDispatcher(logging::Logger logger) : AsyncWorkerDispatcher(std::move(logger), Options{}) {}
  ~AsyncWorkerDispatcher();
  AsyncWorkerDispatcher(const AsyncWorkerDispatcher&) = delete;
  AsyncWorkerDispatcher& operator=(const AsyncWorkerDispatcher&) = delete;

  void SetTaskRepository(std::shared_ptr<storage::agent::TaskRepository> r);
  void SetInstructionRepository(std::shared_ptr<storage::agent::TaskInstructionRepository> r);
  void SetBriefSink(std::shared_ptr<ConversationBriefSink> sink);
  void SetBriefNotifier(BriefNotifier fn);
  void SetArtifactBodyProvider(std::shared_ptr<TaskArtifactBodyProvider> p);
  void SetAccountIDProvider(std::function<std::string()> fn);
  void SetWorkerCtxSanitizer(WorkerCtxSanitizer fn);
  // The back-off of slot waits and the transient retry (defaultRetryDelay
  // unless replaced; set before the first dispatch).
  void SetRetryDelay(std::function<Duration()> fn);

  // The queue yields exactly one result and is then closed. Without a
  // conversation it already holds ErrNoConversation and nothing starts.
  ResultQueue Dispatch(const Context& ctx, const std::string& task_id, const std::string& conv_id,
                       const std::string& tool_call_id, const std::string& tool_name, bool inherit_cancel,
                       const std::string& task_type, const std::string& model, AsyncJobFunc fn);
  Status CancelTask(const Context& ctx, const std::string& task_id);
  Result<std::string> RetryTask(const Context& ctx, const std::string& task_id);
  Result<AsyncTaskResult> Wait(const std::string& task_id);
  bool IsPendingForConv(const std::string& conv_id) const;
  std::string GetPendingToolCallID(const std::string& conv_id) const;
  int64_t PendingCount() const;
  void CleanupTask(const std::string& task_id);

  // The stall scanner: one task in the group, a pass each scan interval
  // (the first one interval after start) until the group stops or the
  // dispatcher goes.
  Status startZombieScanner();
  // One pass: stale-progress notices and convergence for the tasks running
  // here, reaping for live rows nobody runs.
  std::vector<ZombieTask> reapZombieTasks();
  void checkStaleProgressBrief(const Context& ctx, const storage::agent::AgentTask& row);
  void convergeStuckTask(const Context& ctx, const storage::agent::AgentTask& row);
  // Passes the scanner has finished; waits (up to timeout) for at least n.
  bool AwaitZombieScanPasses(int64_t n, Duration timeout) const;
  // Start-up: every live row of a former process becomes "interrupted", and
  // the newest 200 per status get a brief. Rows marked.
  Result<int64_t> RecoverInterruptedTasks(const Context& ctx);

  // Synthetic tasks for acceptance environments: one that never makes
  // progress and one that reports at a fixed pace and then succeeds.
  using probeJob = std::function<Status(const Context& ctx, const std::string& task_id)>;
  Result<std::string> DispatchProbeStuckTask(const std::string& conv_id);
  Result<std::string> DispatchProbeHeartbeatTask(const std::string& conv_id, Duration total, Duration interval);
  // Only the row of a "probe-" task becomes failed; its entry stays live.
  Status MarkProbeTaskFailed(const Context& ctx, const std::string& task_id, const std::string& reason);
  Result<std::string> dispatchProbeTask(const std::string& conv_id, std::string_view task_type, probeJob fn);
  void finishProbeTask(const Context& ctx, const std::string& task_id, const std::string& conv_id,
                       const std::string& status, const storage::agent::TaskOutcome& outcome);
  std::string newProbeTaskID(std::string_view task_type);

  int PoolCapacity() const { return pool_.Capacity(); }
  int PoolInUse() const { return pool_.InUse(); }

  // The brief writers, also used by the stall scanner and start-up recovery.
  // ctx carries the caller's values without its cancellation.
  void injectTaskBrief(const Context& ctx, const std::string& task_id, const std::string& conv_id,
                       const std::string& db_status, const AsyncTaskResult& res,
                       const storage::agent::TaskOutcome* db_outcome);
  std::string artifactBriefBody(const Context& ctx, const std::string& task_id);
  void settleUnconsumedInstructions(const Context& ctx, const std::string& task_id, const std::string& conv_id,
                                    const std::string& reason);

 private:
  // One task in memory, from dispatch until the process ends (a probe has
  // no tool call, job function or result queue).
  struct pendingTask {
    std::string taskID, convID, toolCallID, toolName, taskType, model;
    Time startedAt;
    ResultQueue resultCh;
    bool done = false;
    std::optional<AsyncTaskResult> result;
    CancelFunc cancel;
    bool cancelCalled = false;
    AsyncJobFunc fn;
    Time lastRetriedAt;
    std::optional<Context> dispatchCtx;
  };
  struct runState;
  void body(const std::shared_ptr<runState>& rs);
  void finishTask(const std::shared_ptr<runState>& rs, std::string status, storage::agent::TaskOutcome outcome,
                  AsyncTaskResult result);
  void workerOnPanic(const std::shared_ptr<runState>& rs, const std::string& failure, const std::string& stack);
  // Waits d on the clock for a slot handed over; true when one was.
  bool slotWait(const Context& worker_ctx, Duration d);
  bool stopping() const;
  // The brief sink and the notifier as wired now.
  std::pair<std::shared_ptr<ConversationBriefSink>, BriefNotifier> briefOutlets() const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<pendingTask>> pending_;
  std::unordered_map<std::string, std::vector<std::string>> byConv_;
  logging::Logger logger_;
  std::shared_ptr<storage::agent::TaskRepository> taskRepo_;
  std::function<std::string()> accountIDFn_;
  slotPool pool_;
  std::shared_ptr<ConversationBriefSink> briefSink_;
  BriefNotifier briefNotifier_;
  std::function<Duration()> retryDelay_;
  WorkerCtxSanitizer workerCtxSanitizer_;
  std::shared_ptr<TaskArtifactBodyProvider> artifactBodyProvider_;
  std::shared_ptr<storage::agent::TaskInstructionRepository> instructionRepo_;
  std::shared_ptr<Clock> clock_;
  TaskGroup* group_;
  // Bodies still running; the destructor stops and waits for them.
  std::mutex bodies_mu_;
  std::condition_variable bodies_cv_;
  int bodies_ = 0;
  // Task id -> stale-progress notices written; only the scanner's task uses it.
  std::unordered_map<std::string, int> staleBriefCounts_;
  CancelFunc scannerCancel_;
  mutable std::mutex scan_mu_;
  mutable std::condition_variable scan_cv_;
  int64_t scanPasses_ = 0;
  bool scannerRunning_ = false;
};

}  // namespace tovarin::agent
