/*
 * Runs worker jobs in the background, no more at once than the slot pool holds, and hands results
 * back through a queue. Dispatch registers the task under mu_, writes its row and starts a body;
 * the body waits for a slot, runs the job, retries once on a transient error and ends in
 * finishTask, which takes effect once per task. CancelTask and finishTask settle under mu_,
 * through done and cancelCalled, which of them writes the final status. Finished entries stay in
 * memory for Wait and RetryTask until CleanupTask drops them. The destructor waits for the bodies,
 * since they use the dispatcher.
 */
#include "agent/dispatcher.hpp"

#include <fmt/format.h>

#include <random>

#include "agent/context_keys.hpp"
#include "agent/instruction_fetcher.hpp"
#include "agent/settlement.hpp"
#include "agent/subagent.hpp"
#include "common/text.hpp"
#include "fc/ports.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::agent {

namespace sa = storage::agent;
using logging::F;

// These errors are function-local statics: built on first use, thread-safe, and usable from other
// static initialisers. This one reaches the caller of Dispatch through the queue, not as a return
// value.
const Error& ErrNoConversation() {
  static const Error e = Error::Sentinel("async worker: conversation id is required (fail-closed, W4-P1-05)");
  return e;
}
const Error& ErrTaskNotFound() {
  static const Error e = Error::Sentinel("async worker task not found");
  return e;
}
const Error& ErrTaskAlreadyFinished() {
  static const Error e = Error::Sentinel("async worker task already finished");
  return e;
}
const Error& ErrTaskNotRetryable() {
  static const Error e = Error::Sentinel("async worker task not retryable");
  return e;
}
const Error& ErrTaskRetryCooldown() {
  static const Error e = Error::Sentinel("async worker task retry cooling down");
  return e;
}
// RetryTask gives this when only the database row is left: the job function lived in memory, so
// there is nothing to run again.
const Error& ErrTaskNotResumable() {
  static const Error e = Error::Sentinel("async worker task context lost after restart");
  return e;
}
const Error& ErrTaskCancelledByUser() {
  static const Error e = Error::Sentinel("任务已被用户停止");
  return e;
}

namespace {
// The constructor reads this when opts.pool_size is not positive, so a later change does not
// resize the pool of a dispatcher that already exists.
std::atomic<int> g_max_worker_tasks{3};
}  // namespace

int maxGlobalWorkerTasks() { return g_max_worker_tasks.load(); }
void SetMaxGlobalWorkerTasks(int n) {
  if (n > 0) g_max_worker_tasks.store(n);
}

// Gives 3 to 5 s, spread so that tasks that failed together do not all come back together. The
// remainder is in nanoseconds: bits = 2'000'000'000 gives 3 s + 2 s, and bits = 2'000'000'001
// wraps to 0 and gives 3 s.
Duration defaultRetryDelay(const std::function<uint64_t()>& rnd) {
  constexpr uint64_t kSpan = 2'000'000'000ULL + 1;  // 0..2 s, both ends included
  uint64_t bits = 0;
  if (rnd) {
    bits = rnd();
  } else {
    // One generator serves all threads, and std::mt19937_64 is not thread-safe, hence the lock
    // around the draw.
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lk(mu);
    bits = gen();
  }
  return std::chrono::seconds(3) + Duration(static_cast<int64_t>(bits % kSpan));
}

// Decides by substring of the message alone. Only the message is lowered, so a new mark must be
// written in lower case. "HTTP 503" and "Connection Reset by peer" match; a message that says just
// "timeout" does not.
bool isTransientWorkerError(std::string_view err_msg) {
  if (err_msg.empty()) return false;
  static constexpr std::string_view kMarks[] = {"500",        "502",         "503",         "504",
                                                "connection refused", "connection reset", "connection closed",
                                                "network",    "unreachable", "broken pipe", "handshake"};
  const std::string lower = ToLower(err_msg);
  for (auto m : kMarks) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// ---- slot pool ------------------------------------------------------------------------

bool slotPool::TryPut() {
  std::lock_guard lk(mu_);
  // A newcomer is refused while anyone waits, even with a slot free, so it cannot overtake the
  // queue.
  if (used_ >= capacity_ || !waiters_.empty()) return false;
  ++used_;
  return true;
}

void slotPool::Take() {
  CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      if (used_ > 0) --used_;
    } else {
      // The slot stays in use and passes to the oldest waiter.
      auto it = waiters_.begin();
      // used_ is left alone on a handover. With capacity 3 and all slots used, it stays 3 while
      // the id moves from waiters_ to granted_; lowering it here would let a fourth job in.
      granted_.insert(it->first);
      wake = std::move(it->second);
      waiters_.erase(it);
    }
  }
  // Called after mu_ is released, so whatever the cancel sets off can use the pool without
  // deadlock.
  if (wake) wake();
}

int slotPool::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

uint64_t slotPool::AddWaiter(CancelFunc wake) {
  bool granted_now = false;
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = ++next_;
    // Closes the gap between a failed TryPut and this call: a slot freed in between found no
    // waiter to pass to, so it is taken here instead of being slept past.
    if (used_ < capacity_ && waiters_.empty()) {
      ++used_;
      granted_.insert(id);
      granted_now = true;
    } else {
      waiters_.emplace(id, wake);
    }
  }
  // Cancels the wait before it starts, so the sleep that follows in slotWait ends at once.
  if (granted_now) wake();
  return id;
}

bool slotPool::RemoveWaiter(uint64_t id) {
  std::lock_guard lk(mu_);
  waiters_.erase(id);
  // True means the caller now owns a slot and must give it back with Take. The answer holds even
  // when the grant came just as the wait timed out; ignoring it would lose the slot for good.
  return granted_.erase(id) > 0;
}

// ---- entries --------------------------------------------------------------------------

// What one body and its settlement share.
struct AsyncWorkerDispatcher::runState {
  // Shared ownership keeps the entry alive for a running body after CleanupTask has dropped it
  // from pending_.
  std::shared_ptr<pendingTask> entry;
  // Settlement writes use this context, so stopping the job does not also abort the recording of
  // its end.
  Context callerCtx;  // the dispatch caller's values, no cancellation
  Context workerCtx;
  bool inheritCancel = false;
  // Taken in Dispatch, so the reported duration includes the wait for a slot.
  Time start;
  // Set by the first finishTask; a later one, as from the failure handler, returns without effect.
  std::atomic<bool> settled{false};
};

// The group is borrowed, not owned, and must outlive the dispatcher; without one the process-wide
// group is used.
AsyncWorkerDispatcher::AsyncWorkerDispatcher(logging::Logger logger, Options opts)
    : logger_(std::move(logger)),
      pool_(opts.pool_size > 0 ? opts.pool_size : maxGlobalWorkerTasks()),
      retryDelay_([] { return defaultRetryDelay(); }),
      clock_(opts.clock ? opts.clock : SystemClock()),
      group_(opts.group ? opts.group : &ProcessTasks()) {}

AsyncWorkerDispatcher::~AsyncWorkerDispatcher() {
  {
    std::unique_lock lk(scan_mu_);
    // The scanner is stopped and waited for first, so it is no longer running while the tasks are
    // torn down.
    if (scannerCancel_) scannerCancel_();
    scan_cv_.wait(lk, [&] { return !scannerRunning_; });
  }
  std::vector<CancelFunc> cancels;
  {
    std::unique_lock lk(mu_);
    for (auto& [id, e] : pending_) {
      if (e->cancel) cancels.push_back(e->cancel);
    }
  }
  // The cancels run outside mu_, because a body woken by one takes mu_ on its way to finishTask.
  for (auto& c : cancels) c();
  std::unique_lock lk(bodies_mu_);
  // The bodies capture this, so no member may be destroyed before the count is down to zero.
  bodies_cv_.wait(lk, [&] { return bodies_ == 0; });
}

// The setters may run while tasks are live. The methods copy the pointer under mu_ and use the
// copy after unlocking, so a replaced repository lives on until its last user is done.
void AsyncWorkerDispatcher::SetTaskRepository(std::shared_ptr<sa::TaskRepository> r) {
  std::unique_lock lk(mu_);
  taskRepo_ = std::move(r);
}
void AsyncWorkerDispatcher::SetInstructionRepository(std::shared_ptr<sa::TaskInstructionRepository> r) {
  std::unique_lock lk(mu_);
  instructionRepo_ = std::move(r);
}
void AsyncWorkerDispatcher::SetBriefSink(std::shared_ptr<ConversationBriefSink> sink) {
  std::unique_lock lk(mu_);
  briefSink_ = std::move(sink);
}
void AsyncWorkerDispatcher::SetBriefNotifier(BriefNotifier fn) {
  std::unique_lock lk(mu_);
  briefNotifier_ = std::move(fn);
}
void AsyncWorkerDispatcher::SetArtifactBodyProvider(std::shared_ptr<TaskArtifactBodyProvider> p) {
  std::unique_lock lk(mu_);
  artifactBodyProvider_ = std::move(p);
}
void AsyncWorkerDispatcher::SetAccountIDProvider(std::function<std::string()> fn) {
  std::unique_lock lk(mu_);
  accountIDFn_ = std::move(fn);
}
// Applied in Dispatch before the task's own values are added, so the sanitizer cannot strip the
// task id or the progress repository from the worker's context.
void AsyncWorkerDispatcher::SetWorkerCtxSanitizer(WorkerCtxSanitizer fn) {
  std::unique_lock lk(mu_);
  workerCtxSanitizer_ = std::move(fn);
}
void AsyncWorkerDispatcher::SetRetryDelay(std::function<Duration()> fn) {
  std::unique_lock lk(mu_);
  // An empty function is ignored, which keeps retryDelay_ callable at all times; body calls its
  // copy without a check.
  if (fn) retryDelay_ = std::move(fn);
}

bool AsyncWorkerDispatcher::stopping() const { return group_->Stopped() || group_->context().Done(); }

// ---- Dispatch -------------------------------------------------------------------------

ResultQueue AsyncWorkerDispatcher::Dispatch(const Context& ctx, const std::string& task_id,
                                            const std::string& conv_id, const std::string& tool_call_id,
                                            const std::string& tool_name, bool inherit_cancel,
                                            const std::string& task_type, const std::string& model,
                                            AsyncJobFunc fn) {
  // Room for one result, the only one a task sends, so settlement does not depend on a reader
  // being there.
  auto queue = std::make_shared<Channel<AsyncTaskResult>>(1);
  auto entry = std::make_shared<pendingTask>();
  entry->taskID = task_id;
  entry->convID = conv_id;
  entry->toolCallID = tool_call_id;
  entry->toolName = tool_name;
  entry->taskType = task_type;
  entry->model = model;
  entry->startedAt = clock_->Now();
  entry->resultCh = queue;
  // Kept on the entry so that RetryTask can run the same job again under a new id.
  entry->fn = fn;

  // Without inheritance the job keeps the caller's values but ends only when
  // stopped here or when the process stops.
  const Context base = inherit_cancel ? ctx : Context::Merge(group_->context(), ctx);
  auto [worker_ctx, cancel] = WithCancel(base);
  entry->cancel = cancel;

  WorkerCtxSanitizer sanitizer;
  std::shared_ptr<sa::TaskRepository> repo;
  std::shared_ptr<sa::TaskInstructionRepository> instr;
  std::function<std::string()> account_fn;
  {
    std::unique_lock lk(mu_);
    // Nothing is registered, stored or started for such a task. The lock is dropped before the
    // cancel and the logging, which need no shared state.
    if (conv_id.empty()) {
      lk.unlock();
      cancel();
      logger_.Error("W4-P1-05: 异步任务缺少会话归属，拒绝入队（fail-closed，ErrNoConversation）",
                    {F("task_id", task_id), F("tool_call_id", tool_call_id), F("tool_name", tool_name)});
      queue->TrySend(AsyncTaskResult{.TaskID = task_id,
                                     .ConvID = "",
                                     .ToolCallID = tool_call_id,
                                     .ToolName = tool_name,
                                     .Result = "",
                                     .Success = false,
                                     .Err = ErrNoConversation(),
                                     .DurationMs = 0});
      queue->Close();
      return queue;
    }
    // Registered before the body starts, so CancelTask can stop the task even while it waits for a
    // slot. A repeated id replaces the older entry, which is why finishTask compares entries and
    // not just ids.
    pending_[task_id] = entry;
    byConv_[conv_id].push_back(task_id);
    sanitizer = workerCtxSanitizer_;
    repo = taskRepo_;
    instr = instructionRepo_;
    account_fn = accountIDFn_;
  }

  Context wctx = worker_ctx;
  if (sanitizer) wctx = sanitizer(wctx);
  if (!task_id.empty()) wctx = WithTaskID(wctx, task_id);
  wctx = llmctx::WithTaskAttribution(wctx, task_id, "", "");
  if (!task_id.empty()) wctx = WithArtifactSourceTask(wctx, task_id);
  if (repo) wctx = WithTaskProgressRepo(wctx, repo);
  if (instr && !task_id.empty()) {
    wctx = fc::WithInstructionFetcher(wctx, std::make_shared<taskInstructionFetcher>(instr, task_id));
  }
  {
    std::unique_lock lk(mu_);
    // RetryTask starts from this copy. It is cut from the cancellation, or stopping the first run
    // would also end its retry. The lock is needed because the entry can already be found in
    // pending_.
    entry->dispatchCtx = wctx.WithoutCancel();
  }

  // The row is created before the body starts, so the final status update has a row to change. A
  // failed insert is only logged and the job still runs.
  if (repo) {
    sa::AgentTask row;
    row.task_id = task_id;
    row.conversation_id = conv_id;
    row.task_type = task_type;
    row.status = std::string(sa::kTaskRunning);
    row.model = model;
    row.account_id = account_fn ? account_fn() : "";
    row.title = TaskGoalFromContext(ctx);
    if (auto st = repo->Create(ctx, &row); st) {
      (void)repo->AppendProgress(ctx, task_id, "任务已派发，开始执行");
    } else {
      logger_.Warn("TP-DECOUPLE-P1: agent_tasks 落库失败（任务继续跑，仅内存可见）",
                   {F("task_id", task_id), logging::Err(st.error())});
    }
  }
  logger_.Info("TP-4LAYER-04: 异步 Worker 任务已派发",
               {F("task_id", task_id), F("conversation_id", conv_id), F("tool_call_id", tool_call_id),
                F("tool_name", tool_name), F("task_type", task_type), F("model", model)});

  auto rs = std::make_shared<runState>();
  rs->entry = entry;
  rs->callerCtx = ctx.WithoutCancel();
  rs->workerCtx = wctx;
  rs->inheritCancel = inherit_cancel;
  rs->start = clock_->Now();
  {
    std::lock_guard lk(bodies_mu_);
    // Counted before the start, so a destructor that begins right after this already waits for the
    // body. Both callbacks given to StartSafe balance it through body_done.
    ++bodies_;
  }
  auto body_done = [this] {
    std::lock_guard lk(bodies_mu_);
    // Notified with the lock held: the destructor cannot return from its wait and destroy the
    // condition variable while notify_all is still using it.
    if (--bodies_ == 0) bodies_cv_.notify_all();
  };
  // A throw from the job settles the task as failed (after the slot went
  // back during unwinding). A body that cannot start at all, because the
  // process is stopping, leaves its row live for the next start.
  const std::string name = "async_worker." + task_id;
  StartSafe(
      *group_, name, [body_done](const std::string&, const std::string&, const std::string&) { body_done(); },
      [this, rs, name, body_done] {
        (void)Recover(
            name,
            [this, rs](const std::string&, const std::string& failure, const std::string& stack) {
              workerOnPanic(rs, failure, stack);
            },
            [this, rs] { body(rs); });
        body_done();
      });
  return queue;
}

// ---- the body -------------------------------------------------------------------------

bool AsyncWorkerDispatcher::slotWait(const Context& worker_ctx, Duration d) {
  // The wait ends by timeout, by a grant (Take calls wake) or by the task's own cancel. The sleep
  // result cannot tell these apart, so it is dropped and only RemoveWaiter says whether a slot was
  // won.
  auto [wait_ctx, wake] = WithCancel(worker_ctx);
  const uint64_t id = pool_.AddWaiter(wake);
  (void)clock_->Sleep(wait_ctx, d);
  const bool granted = pool_.RemoveWaiter(id);
  // Releases the wait context on the timeout path too; after a grant it has already been
  // cancelled.
  wake();
  return granted;
}

void AsyncWorkerDispatcher::body(const std::shared_ptr<runState>& rs) {
  auto& e = *rs->entry;
  const Context& wctx = rs->workerCtx;
  auto base_result = [&] {
    return AsyncTaskResult{.TaskID = e.taskID,
                           .ConvID = e.convID,
                           .ToolCallID = e.toolCallID,
                           .ToolName = e.toolName,
                           .Result = "",
                           .Success = false,
                           .Err = Error(),
                           .DurationMs = 0};
  };
  // Tells a stop through CancelTask from the other ways a context ends: the caller giving up or
  // the process stopping.
  auto cancel_called = [&] {
    std::shared_lock lk(mu_);
    return e.cancelCalled;
  };
  std::function<Duration()> delay_fn;
  {
    std::shared_lock lk(mu_);
    delay_fn = retryDelay_;
  }

  // 1. A slot: four tries, three timed waits between them.
  bool got = false;
  // The last round only tries and does not wait. With the default delay of 3 to 5 s per wait, a
  // task gives up after about 9 to 15 s.
  for (int attempt = 0; attempt <= kSlotWaitAttempts; ++attempt) {
    if (pool_.TryPut()) {
      got = true;
      break;
    }
    if (attempt == kSlotWaitAttempts) break;
    // Checked before the cancellation: a task granted a slot and cancelled at the same moment must
    // go on to the release guard, or the slot would never come back.
    if (slotWait(wctx, delay_fn())) {
      got = true;
      break;
    }
    if (wctx.Done()) {
      // Tested first, because the group's stop also ends the worker context and would otherwise be
      // recorded as a cancelled task.
      if (stopping()) return;  // the next start marks the row interrupted
      auto res = base_result();
      if (cancel_called()) {
        res.Err = Error::New("已停止（等待后台槽位时被取消）");
        // The outcome can stay empty: CancelTask writes the row itself, and finishTask skips that
        // step once cancelCalled is set.
        finishTask(rs, std::string(sa::kTaskCancelled), sa::TaskOutcome{}, std::move(res));
      } else {
        // Only a caller-bound context ends otherwise: the caller gave up.
        res.Err = Error::New("任务已被停止");
        finishTask(rs, std::string(sa::kTaskCancelled), sa::TaskOutcome{.error = "任务已被停止"}, std::move(res));
      }
      return;
    }
  }
  // Returning here is allowed without a Take, since no slot is held and the release guard does not
  // exist yet.
  if (!got) {
    const std::string msg = fmt::format(
        "后台任务已满（池容量 {}，多次等待仍无空位）。此为可重试错误：任务内容无需修改，请稍后重新派发同一任务即可。",
        pool_.Capacity());
    logger_.Warn("D1: 后台任务池已满（有界等待后仍满），以可重试错误终态失败",
                 {F("task_id", e.taskID), F("pool_capacity", static_cast<int64_t>(pool_.Capacity())),
                  F("wait_attempts", static_cast<int64_t>(kSlotWaitAttempts))});
    auto res = base_result();
    res.Err = Error::New(msg);
    finishTask(rs, std::string(sa::kTaskFailed), sa::TaskOutcome{.error = msg}, std::move(res));
    return;
  }
  // 2. The slot goes back on every way out, a throw included.
  struct slotRelease {
    // Lives until body returns, so the slot is also held through the retry delay and the
    // settlement.
    slotPool& p;
    ~slotRelease() { p.Take(); }
  } release{pool_};

  // 4. The job.
  workerAnswer out = e.fn ? e.fn(wctx) : workerAnswer{"", Error::New("no job")};
  // An error caused by the shutdown itself must not be stored as the task's failure, so the task
  // is left unsettled, as in the slot wait.
  if (stopping()) return;

  // 5. One retry on a transient error.
  if (!out.err.ok() && isTransientWorkerError(out.err.message())) {
    const Duration d = delay_fn();
    logger_.Info("v4.1: 任务遇真瞬态错误，自动重试 1 次",
                 {F("task_id", e.taskID), logging::Err(out.err), F("delay", d)});
    std::shared_ptr<sa::TaskRepository> repo;
    {
      std::shared_lock lk(mu_);
      repo = taskRepo_;
    }
    if (repo) (void)repo->AppendProgress(wctx, e.taskID, "任务失败（瞬态错误），正在自动重试…");
    if (clock_->Sleep(wctx, d)) {
      if (stopping()) return;
      // A user's stop during the delay prevents the second run; the text and error of the first
      // run become the result.
      if (cancel_called()) {
        auto res = base_result();
        res.Result = out.text;
        res.Err = out.err;
        finishTask(rs, std::string(sa::kTaskCancelled), sa::TaskOutcome{}, std::move(res));
        return;
      }
    }
    // Called without a check for an empty function: that case gave "no job" above, which holds
    // none of the transient marks and so does not get here.
    out = e.fn(wctx);
    if (stopping()) return;
    logger_.Info("v4.1: 自动重试完成", {F("task_id", e.taskID), F("success", out.err.ok())});
  }

  // 6. Classification.
  auto res = base_result();
  res.Result = out.text;
  res.Success = out.err.ok();
  res.Err = out.err;
  std::string status;
  sa::TaskOutcome outcome;
  outcome.result = out.text;
  // The order matters. A stop by the user wins even over a job that succeeded. The end of a
  // caller-bound context counts only together with an error, so a job that finished just before
  // the caller gave up is still a success.
  if (cancel_called() || (!out.err.ok() && wctx.Done() && rs->inheritCancel)) {
    status = sa::kTaskCancelled;
    outcome.error = "任务已被停止";
  } else if (!out.err.ok() && IsCancelSemanticError(out.err)) {
    status = sa::kTaskCancelled;
    outcome.error = out.err.message();
  } else if (!out.err.ok()) {
    status = sa::kTaskFailed;
    outcome.error = out.err.message();
  } else {
    // A success is split by the text alone; res.Success stays true for a partial result as well.
    status = workerResultIsPartial(out.text) ? sa::kTaskPartialSucceeded : sa::kTaskSucceeded;
  }
  finishTask(rs, std::move(status), std::move(outcome), std::move(res));
}

// ---- settlement -----------------------------------------------------------------------

void AsyncWorkerDispatcher::finishTask(const std::shared_ptr<runState>& rs, std::string status,
                                       sa::TaskOutcome outcome, AsyncTaskResult result) {
  // The exchange lets exactly one caller through. If a collaborator throws below, workerOnPanic
  // calls in again and stops here.
  if (rs->settled.exchange(true)) return;
  auto& e = *rs->entry;
  const Context sctx = rs->callerCtx;

  std::shared_ptr<sa::TaskRepository> repo;
  {
    std::shared_lock lk(mu_);
    repo = taskRepo_;
  }
  // Tokens are looked up only when the outcome carries none, so counts that were passed in are not
  // overwritten.
  if (outcome.tokens_in == 0 && outcome.tokens_out == 0) {
    if (outcome.result.empty() && !result.Result.empty()) outcome.result = result.Result;
    attributeTaskTokens(sctx, repo.get(), e.taskID, e.convID, rs->start, outcome, logger_);
  }
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().Sub(rs->start)).count();

  bool cancel_called = false;
  {
    std::unique_lock lk(mu_);
    auto it = pending_.find(e.taskID);
    // CleanupTask may have removed the entry, or a new dispatch with the same id replaced it; then
    // this run must not mark the other one done.
    if (it != pending_.end() && it->second == rs->entry) {
      e.done = true;
      e.result = result;
    }
    // The task leaves only the conversation index. Its entry stays in pending_, where Wait finds
    // the result and RetryTask the job.
    if (auto c = byConv_.find(e.convID); c != byConv_.end()) {
      std::erase(c->second, e.taskID);
      if (c->second.empty()) byConv_.erase(c);
    }
    repo = taskRepo_;
    // Read under the same lock that sets done. Either CancelTask came first, and the row and brief
    // are left to it, or it comes later, finds done and returns ErrTaskAlreadyFinished. Splitting
    // the two steps would let both write.
    cancel_called = e.cancelCalled;
  }

  // The result reaches the queue on every way out, also when a brief
  // collaborator throws (the failure handler then finds the task settled).
  struct sendOnExit {
    // As it fires on return, a reader of the queue gets the result only after the row and the
    // brief below have been dealt with.
    ResultQueue q;
    AsyncTaskResult r;
    ~sendOnExit() {
      q->TrySend(std::move(r));
      q->Close();
    }
  } send{e.resultCh, result};

  if (repo && !cancel_called && !status.empty()) {
    // Runs before the update because it is given the outcome by pointer: whatever it puts there is
    // stored with the status.
    runSettlementChecks(sctx, repo.get(), e.taskID, rs->start, cancel_called, status, &outcome, logger_);
    (void)repo->UpdateStatus(sctx, e.taskID, status, &outcome);
  }
  // Does not depend on the repository: without one, the conversation still gets its brief.
  if (!cancel_called && !status.empty()) {
    injectTaskBrief(sctx, e.taskID, e.convID, status, result, &outcome);
    settleUnconsumedInstructions(sctx, e.taskID, e.convID, fmt::format("任务已终态（{}）", status));
  }
  if (result.Success) {
    logger_.Info("TP-4LAYER-04: 异步 Worker 任务完成",
                 {F("task_id", e.taskID), F("duration_ms", result.DurationMs), F("success", true)});
  } else {
    logger_.Warn("TP-4LAYER-04: 异步 Worker 任务失败",
                 {F("task_id", e.taskID), F("duration_ms", result.DurationMs), logging::Err(result.Err)});
  }
}

void AsyncWorkerDispatcher::workerOnPanic(const std::shared_ptr<runState>& rs, const std::string& failure,
                                          const std::string& stack) {
  // Reached after the stack has unwound, so the job's own answer is gone and the result is built
  // anew from the entry.
  auto& e = *rs->entry;
  const Error err = Error::New("worker panicked: " + failure);
  AsyncTaskResult res{.TaskID = e.taskID,
                      .ConvID = e.convID,
                      .ToolCallID = e.toolCallID,
                      .ToolName = e.toolName,
                      .Result = "",
                      .Success = false,
                      .Err = err,
                      .DurationMs = 0};
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().Sub(rs->start)).count();
  logger_.Error("TP-4LAYER-04: 异步 Worker 任务 panic", {F("task_id", e.taskID), F("duration_ms", res.DurationMs),
                                                          F("panic", failure), F("stack", stack)});
  finishTask(rs, std::string(sa::kTaskFailed), sa::TaskOutcome{.error = err.message()}, std::move(res));
}

// ---- stop, retry and the small queries ------------------------------------------------

Status AsyncWorkerDispatcher::CancelTask(const Context& ctx, const std::string& task_id) {
  CancelFunc cancel;
  std::string conv;
  std::shared_ptr<sa::TaskRepository> repo;
  AsyncTaskResult res;
  {
    std::unique_lock lk(mu_);
    auto it = pending_.find(task_id);
    if (it == pending_.end()) return Fail(ErrTaskNotFound());
    auto& e = *it->second;
    if (e.done) return Fail(ErrTaskAlreadyFinished());
    // Set together with done in one step. This flag makes the body's finishTask leave the row and
    // brief to this call, while done makes the task count as finished at once, although its body
    // may still be running.
    e.cancelCalled = true;
    e.done = true;
    res = AsyncTaskResult{.TaskID = e.taskID,
                          .ConvID = e.convID,
                          .ToolCallID = e.toolCallID,
                          .ToolName = e.toolName,
                          .Result = "",
                          .Success = false,
                          .Err = ErrTaskCancelledByUser(),
                          .DurationMs = 0};
    // Lets Wait return right away instead of blocking until the body ends; finishTask may later
    // replace it with the body's own result.
    e.result = res;
    cancel = e.cancel;
    conv = e.convID;
    repo = taskRepo_;
  }
  // Outside the lock, since the woken body needs mu_ to read cancelCalled.
  if (cancel) cancel();
  // The stop must be recorded in full even if the request that asked for it ends meanwhile.
  const Context sctx = ctx.WithoutCancel();
  const sa::TaskOutcome outcome{.error = "任务已被用户停止"};
  if (repo) (void)repo->UpdateStatus(sctx, task_id, std::string(sa::kTaskCancelled), &outcome);
  injectTaskBrief(sctx, task_id, conv, std::string(sa::kTaskCancelled), res, &outcome);
  settleUnconsumedInstructions(sctx, task_id, conv, "任务已被用户停止");
  logger_.Info("TP-DECOUPLE-P1: 异步 Worker 任务已请求停止", {F("task_id", task_id), F("conversation_id", conv)});
  return {};
}

// A task still in memory is dispatched again under a new id. For one known only from its row
// nothing can be run, and the row's status just picks the error to return.
Result<std::string> AsyncWorkerDispatcher::RetryTask(const Context& ctx, const std::string& task_id) {
  std::unique_lock lk(mu_);
  auto it = pending_.find(task_id);
  if (it != pending_.end()) {
    auto& e = *it->second;
    if (!e.done) return Fail(ErrTaskNotRetryable());
    if (e.result && e.result->Success) return Fail(ErrTaskAlreadyFinished());
    if (!e.fn) return Fail(ErrTaskNotRetryable());
    const Time now = clock_->Now();
    // A zero time means never retried, so the first retry is not held back.
    if (!e.lastRetriedAt.IsZero() && now.Sub(e.lastRetriedAt) < kTaskRetryCooldown) {
      return Fail(ErrTaskRetryCooldown());
    }
    // Stamped on the old entry under the lock, so of two simultaneous requests only one
    // dispatches. The new task has its own entry and starts with no cooldown.
    e.lastRetriedAt = now;
    const Context dctx = e.dispatchCtx ? *e.dispatchCtx : ctx.WithoutCancel();
    const std::string conv = e.convID, call = e.toolCallID, tool = e.toolName, type = e.taskType, model = e.model;
    AsyncJobFunc fn = e.fn;
    // Dispatch locks mu_ itself, so it must be free by then. The fields were copied first because
    // the entry may be removed once the lock is gone.
    lk.unlock();
    // The time keeps repeated retries of one task apart: "t1" becomes "retry-t1-" plus the
    // nanoseconds, and retrying that one adds another prefix and time.
    const std::string new_id = fmt::format("retry-{}-{}", task_id, now.UnixNano());
    logger_.Info("v4.1: 手动重试任务",
                 {F("old_task_id", task_id), F("new_task_id", new_id), F("conversation_id", conv)});
    (void)Dispatch(dctx, new_id, conv, call, tool, false, type, model, std::move(fn));
    return new_id;
  }
  auto repo = taskRepo_;
  lk.unlock();
  if (!repo) return Fail(ErrTaskNotFound());
  auto row = repo->Get(ctx, task_id);
  if (!row) {
    logger_.Warn("R1: retry 冷路径查库失败", {F("task_id", task_id), logging::Err(row.error())});
    return Fail(row.error());
  }
  if (!*row) return Fail(ErrTaskNotFound());
  const auto& t = **row;
  if (t.status == sa::kTaskFailed || t.status == sa::kTaskCancelled || t.status == sa::kTaskInterrupted) {
    logger_.Info("R1: retry 冷路径命中库内终态任务（进程重启后）",
                 {F("task_id", task_id), F("status", t.status), F("conversation_id", t.conversation_id),
                  F("task_type", t.task_type), F("model", t.model)});
    return Fail(ErrTaskNotResumable());
  }
  if (t.status == sa::kTaskSucceeded) return Fail(ErrTaskAlreadyFinished());
  // Remaining states, such as a row still marked running, end here.
  return Fail(ErrTaskNotRetryable());
}

// Blocks without a time limit while the task is unfinished.
Result<AsyncTaskResult> AsyncWorkerDispatcher::Wait(const std::string& task_id) {
  ResultQueue q;
  {
    std::shared_lock lk(mu_);
    auto it = pending_.find(task_id);
    if (it == pending_.end()) return Fail(fmt::format("async worker task not found: {}", task_id));
    if (it->second->done && it->second->result) return *it->second->result;
    // The queue is copied so that the wait holds no lock, and a CleanupTask meanwhile cannot
    // destroy it.
    q = it->second->resultCh;
  }
  if (auto r = q->Receive()) return std::move(*r);
  // The queue carries a single result, so a second waiter can come away empty; the entry still has
  // a copy unless it was cleaned up.
  std::shared_lock lk(mu_);
  auto it = pending_.find(task_id);
  if (it != pending_.end() && it->second->result) return *it->second->result;
  return Fail(fmt::format("async worker task not found: {}", task_id));
}

bool AsyncWorkerDispatcher::IsPendingForConv(const std::string& conv_id) const {
  if (conv_id.empty()) return false;
  std::shared_lock lk(mu_);
  auto c = byConv_.find(conv_id);
  if (c == byConv_.end()) return false;
  for (const auto& id : c->second) {
    auto it = pending_.find(id);
    // The index alone is not enough: a task stopped by CancelTask stays listed until its body
    // settles, but is already done.
    if (it != pending_.end() && !it->second->done) return true;
  }
  return false;
}

std::string AsyncWorkerDispatcher::GetPendingToolCallID(const std::string& conv_id) const {
  std::shared_lock lk(mu_);
  auto c = byConv_.find(conv_id);
  if (c == byConv_.end()) return "";
  // Ids are in order of dispatch, so the oldest unfinished task decides.
  for (const auto& id : c->second) {
    auto it = pending_.find(id);
    if (it != pending_.end() && !it->second->done) return it->second->toolCallID;
  }
  return "";
}

// Includes tasks still waiting for a slot, so the number can exceed the pool's capacity.
int64_t AsyncWorkerDispatcher::PendingCount() const {
  std::shared_lock lk(mu_);
  int64_t n = 0;
  for (const auto& [id, e] : pending_) n += e->done ? 0 : 1;
  return n;
}

// Forgets the task but does not stop it. A body still running keeps its entry through runState and
// sends its result to the queue, but CancelTask, Wait and RetryTask no longer find it in memory.
void AsyncWorkerDispatcher::CleanupTask(const std::string& task_id) {
  std::unique_lock lk(mu_);
  auto it = pending_.find(task_id);
  if (it == pending_.end()) return;
  if (auto c = byConv_.find(it->second->convID); c != byConv_.end()) {
    std::erase(c->second, task_id);
    if (c->second.empty()) byConv_.erase(c);
  }
  pending_.erase(it);
}

}  // namespace tovarin::agent
