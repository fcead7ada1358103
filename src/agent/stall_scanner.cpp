// Watching background tasks that went quiet. A task can be quiet while its
// job still runs here (notices, then convergence to "failed"), or its row
// can say "running" while nobody runs it (reaping after 30 minutes, and at
// start-up every such row of a former process becomes "interrupted"). Also
// the probe tasks with which acceptance environments drive this from outside.
#include <fmt/format.h>

#include <atomic>
#include <unordered_set>

#include "agent/dispatcher.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tovarin::agent {

namespace sa = storage::agent;
using logging::F;

// ---- pace -----------------------------------------------------------------------------

namespace {
// Zero means that no override is set, and the two getters then return the built-in values. Atomics
// let scanner and setter use the counts without a lock.
std::atomic<int64_t> g_scan_override{0};
std::atomic<int64_t> g_stale_override{0};

Duration overrideOf(const std::atomic<int64_t>& v) { return Duration(v.load()); }

// Go's Duration.Round(time.Minute): halves away from zero.
Duration roundToMinute(Duration d) {
  // Doubling the remainder avoids computing half a minute: 89s leaves 29s, and 58 is below 60, so
  // the result is 1m; 90s leaves 30s, and 60 is not below 60, so the result is 2m.
  const int64_t m = std::chrono::duration_cast<Duration>(std::chrono::minutes(1)).count();
  int64_t n = d.count();
  int64_t r = n % m;
  // In C++ the remainder has the sign of the dividend, so it is flipped before the test. For -90s
  // it becomes 30s, and -90s - 60s + 30s gives -2m.
  if (n < 0) {
    r = -r;
    if (r + r < m) return Duration(n + r);
    return Duration(n - m + r);
  }
  if (r + r < m) return Duration(n - r);
  return Duration(n + m - r);
}
}  // namespace

// Takes "<scan>,<stale>", for example "30s,2m". Blank text succeeds and changes nothing. Both
// values are checked in full before either is stored, so a refused text leaves the earlier pace in
// force.
Status SetStuckTuneFromEnv(std::string_view raw) {
  const std::string v = TrimSpace(raw);
  if (v.empty()) return Ok();
  const auto parts = Split(v, ",");
  if (parts.size() != 2) {
    return Fail(fmt::format(
        "TOVARIN_STUCK_TUNE 非法形态 {}：须为 \"<scan>,<stale>\"（如 30s,2m）；不得设置收敛次数", GoQuote(v)));
  }
  auto scan = ParseDuration(TrimSpace(parts[0]));
  if (!scan) {
    return Fail(fmt::format("TOVARIN_STUCK_TUNE scan 档解析失败 {}: {}", GoQuote(parts[0]), scan.error().message()));
  }
  auto stale = ParseDuration(TrimSpace(parts[1]));
  if (!stale) {
    return Fail(
        fmt::format("TOVARIN_STUCK_TUNE stale 档解析失败 {}: {}", GoQuote(parts[1]), stale.error().message()));
  }
  // Zero cannot be allowed, because a stored zero means "no override"; the getters would ignore a
  // negative value as well.
  if (*scan <= Duration::zero() || *stale <= Duration::zero()) {
    return Fail(fmt::format("TOVARIN_STUCK_TUNE 两档均须 > 0，得到 {},{}", FormatDuration(*scan),
                            FormatDuration(*stale)));
  }
  // The pace can just be made faster: a value equal to the built-in one is refused too, here and
  // for the stale threshold.
  if (*scan >= kZombieScanInterval) {
    return Fail(fmt::format("TOVARIN_STUCK_TUNE scan={} 不小于生产原值 {}（只允许缩短）", FormatDuration(*scan),
                            FormatDuration(kZombieScanInterval)));
  }
  if (*stale >= kProgressStaleThreshold) {
    return Fail(fmt::format("TOVARIN_STUCK_TUNE stale={} 不小于生产原值 {}（只允许缩短）", FormatDuration(*stale),
                            FormatDuration(kProgressStaleThreshold)));
  }
  g_scan_override.store(scan->count());
  g_stale_override.store(stale->count());
  return Ok();
}

Duration zombieScanInterval() {
  const Duration o = overrideOf(g_scan_override);
  return o > Duration::zero() ? o : kZombieScanInterval;
}
Duration progressStaleThreshold() {
  const Duration o = overrideOf(g_stale_override);
  return o > Duration::zero() ? o : kProgressStaleThreshold;
}
bool stuckTuneActive() { return g_scan_override.load() > 0 || g_stale_override.load() > 0; }
void resetStuckTuneForTesting() {
  g_scan_override.store(0);
  g_stale_override.store(0);
}

// Gives nothing for text that is empty, not JSON, not an array or an empty array, and the caller
// then falls back to the row's update time.
std::optional<Time> parseLastProgressTime(std::string_view progress_json) {
  if (progress_json.empty()) return std::nullopt;
  auto parsed = ParseJson(progress_json);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  // Looks at the last entry alone, so entries must be appended in time order. If that entry has no
  // readable "ts", earlier ones are not tried.
  const Json& last = parsed->back();
  if (!last.is_object()) return std::nullopt;
  auto ts = last.find("ts");
  if (ts == last.end() || !ts->is_string()) return std::nullopt;
  auto t = ParseRFC3339(ts->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

// ---- the scanner ----------------------------------------------------------------------

Status AsyncWorkerDispatcher::startZombieScanner() {
  // Read once, so a later override does not change the interval of a running scanner. The stale
  // threshold is read again at each check.
  const Duration interval = zombieScanInterval();
  logger_.Info("P0-C: 僵尸扫描器已启动（TP20-D 心跳可观测面）",
               {F("interval", interval), F("stale_threshold", progressStaleThreshold()),
                F("reap_threshold", kZombieReapThreshold), F("override_active", stuckTuneActive())});
  // Derived from the group's context, so stopping the group ends the scanner too.
  auto [ctx, cancel] = WithCancel(group_->context());
  {
    std::lock_guard lk(scan_mu_);
    // A second start is no error: the running scanner stays, and the context just made for this
    // call is cancelled because no job will use it.
    if (scannerRunning_) {
      cancel();
      return Ok();
    }
    scannerRunning_ = true;
    scannerCancel_ = cancel;
  }
  auto ended = [this] {
    std::lock_guard lk(scan_mu_);
    scannerRunning_ = false;
    scan_cv_.notify_all();
  };
  Status st = group_->Go("zombie_scanner", [this, ctx, interval, ended](const Context&) {
    // The destructor resets the running flag on whichever return leaves the loop, so the scanner
    // can be started again afterwards.
    struct onExit {
      std::function<void()> f;
      ~onExit() { f(); }
    } done{ended};
    // Ticks fall on whole intervals from the start; a pass that overruns
    // loses the ticks it covered, as a ticker does.
    SteadyTime next = clock_->SteadyNow() + interval;
    for (;;) {
      const Duration wait = std::chrono::duration_cast<Duration>(next - clock_->SteadyNow());
      // The first pass comes one full interval after the start, not at once. The second test
      // catches a cancellation that arrives just as the sleep ends.
      if (clock_->Sleep(ctx, wait) || ctx.Done()) return;
      const auto reaped = reapZombieTasks();
      logger_.Info("P0-C: 僵尸扫描 tick（TP20-D 心跳）",
                   {F("interval", interval), F("reaped", static_cast<int64_t>(reaped.size()))});
      {
        std::lock_guard lk(scan_mu_);
        // Counted after the pass, so a waiter that sees the number knows that the pass and its
        // writes are over.
        ++scanPasses_;
        scan_cv_.notify_all();
      }
      const SteadyTime now = clock_->SteadyNow();
      // With an interval of 30s, a pass that starts at 30s and ends at 95s moves next to 60s, then
      // 90s, then 120s; the ticks at 60s and 90s are dropped instead of being run in a burst.
      next += interval;
      while (next <= now) next += interval;
    }
  });
  // The guard above exists just inside the job's body, so a refused start must reset the flag
  // here. Otherwise later starts would report success with no scanner running.
  if (!st) ended();
  return st;
}

// The number is a running total, not a count from this call. To see a new pass, a caller has to
// ask for more than have already finished. Returns false on a timeout.
bool AsyncWorkerDispatcher::AwaitZombieScanPasses(int64_t n, Duration timeout) const {
  std::unique_lock lk(scan_mu_);
  return scan_cv_.wait_for(lk, timeout, [&] { return scanPasses_ >= n; });
}

// Makes one pass over the unfinished rows and returns those it reaped. Rows whose job still runs
// in this process go to checkStaleProgressBrief; the others are failed once they are old enough.
// Without a repository the pass does nothing.
std::vector<ZombieTask> AsyncWorkerDispatcher::reapZombieTasks() {
  std::vector<ZombieTask> reaped;
  std::shared_ptr<sa::TaskRepository> repo;
  std::unordered_set<std::string> live;
  {
    // The lock covers just the copy of the live ids. It has to be free again before the rows are
    // handled, because convergeStuckTask takes mu_ itself.
    std::shared_lock lk(mu_);
    repo = taskRepo_;
    for (const auto& [id, e] : pending_) {
      if (!e->done) live.insert(id);
    }
  }
  if (!repo) return reaped;
  const Context ctx = Context::Background();
  const Time now = clock_->Now();
  const Time cutoff = now.Add(-kZombieReapThreshold);
  for (std::string_view status : {sa::kTaskRunning, sa::kTaskPending}) {
    auto list = repo->List(ctx, sa::TaskListFilter{.status = std::string(status), .limit = kZombieScanLimit});
    if (!list) {
      logger_.Warn("P0-C: 僵尸扫描查询失败（本轮跳过）", {F("status", std::string(status)), logging::Err(list.error())});
      // What was reaped under the first status is still returned. The clean-up of the brief counts
      // is skipped and waits for a complete pass.
      return reaped;
    }
    for (const auto& row : list->tasks) {
      if (live.contains(row.task_id)) {
        checkStaleProgressBrief(ctx, row);
        continue;
      }
      // A row updated exactly at the cutoff is already old enough; just a later update spares it.
      if (row.updated_at.After(cutoff)) continue;
      const std::string text = fmt::format("僵尸任务回收：任务状态 {} 超过 {} 无任何更新（执行链路已中断），由后台扫描器收尾",
                                           status, FormatDuration(kZombieReapThreshold));
      const sa::TaskOutcome outcome{.error = text};
      (void)repo->UpdateStatus(ctx, row.task_id, std::string(sa::kTaskFailed), &outcome);
      // A row without a conversation has nowhere to show a brief, but its unconsumed instructions
      // are settled all the same.
      if (!row.conversation_id.empty()) {
        AsyncTaskResult res{.TaskID = row.task_id, .ConvID = row.conversation_id, .Err = Error::New(text)};
        injectTaskBrief(ctx, row.task_id, row.conversation_id, std::string(sa::kTaskFailed), res, &outcome);
      }
      settleUnconsumedInstructions(ctx, row.task_id, row.conversation_id, "任务被系统回收（僵尸任务）");
      const Duration stale = now.Sub(row.updated_at);
      reaped.push_back(ZombieTask{.TaskID = row.task_id, .ConvID = row.conversation_id, .Stale = stale});
      logger_.Warn("P0-C: 僵尸任务已回收",
                   {F("task_id", row.task_id), F("conversation_id", row.conversation_id), F("stale", stale)});
    }
  }
  // Drops the counts of tasks that are no longer live, so the map does not grow with finished
  // work. The map is used without a lock, which relies on passes running one at a time.
  std::erase_if(staleBriefCounts_, [&](const auto& kv) { return !live.contains(kv.first); });
  return reaped;
}

// Handles one live task: quiet for less than the threshold, nothing happens; quiet for longer,
// each pass sends one notice until the limit is reached, and the next such pass converges the
// task. With a limit of N, that is the pass after N delivered notices.
void AsyncWorkerDispatcher::checkStaleProgressBrief(const Context& ctx, const sa::AgentTask& row) {
  // The time of the last progress entry wins over updated_at, which can change for reasons other
  // than progress.
  const Time last = parseLastProgressTime(row.progress_json).value_or(row.updated_at);
  const Duration stale = clock_->Now().Sub(last);
  if (stale < progressStaleThreshold()) return;
  if (staleBriefCounts_[row.task_id] >= kMaxStaleProgressBriefs) {
    convergeStuckTask(ctx, row);
    return;
  }
  auto [sink, notifier] = briefOutlets();
  // Returns without counting, so a task whose notices cannot be delivered does not move towards
  // convergence.
  if (!sink) {
    logger_.Error("P0-C: briefSink 未注入，失联任务进度说明无法回灌主会话",
                  {F("task_id", row.task_id), F("conversation_id", row.conversation_id),
                   F("kind", "stale_progress_brief")});
    return;
  }
  const std::string text = fmt::format("后台任务 {} 仍在执行，但已 {} 无进度更新，可继续等待或停止任务。",
                                       row.task_id, FormatDuration(roundToMinute(stale)));
  auto msg = sink->AppendAssistantBrief(ctx, row.conversation_id, text);
  if (!msg) {
    logger_.Warn("P0-C: 失联任务进度说明落库失败（fail-open，不影响任务执行）",
                 {F("task_id", row.task_id), F("conversation_id", row.conversation_id), logging::Err(msg.error())});
    return;
  }
  // Counted after the notice is stored, so a failed write uses up none of the limit. The notifier
  // follows because it needs the stored message.
  const int count = ++staleBriefCounts_[row.task_id];
  if (notifier) notifier(row.task_id, row.conversation_id, *msg, text, std::string(sa::kTaskRunning));
  logger_.Warn("P0-C: 失联任务已回灌进度说明（终态不变，由 worker 自行收尾）",
               {F("kind", "stale_progress_brief"), F("task_id", row.task_id),
                F("conversation_id", row.conversation_id), F("stale", stale), F("count", static_cast<int64_t>(count))});
}

// Ends a live task that stayed quiet after its notices. The preconditions are checked first, then
// the task is claimed in memory, its job cancelled, the row updated, and last the brief and the
// instructions handled. Nothing is changed until the checks have passed.
void AsyncWorkerDispatcher::convergeStuckTask(const Context& ctx, const sa::AgentTask& row) {
  std::shared_ptr<pendingTask> entry;
  std::shared_ptr<sa::TaskRepository> repo;
  std::shared_ptr<ConversationBriefSink> sink;
  {
    std::shared_lock lk(mu_);
    if (auto it = pending_.find(row.task_id); it != pending_.end()) entry = it->second;
    repo = taskRepo_;
    sink = briefSink_;
  }
  // The entry can have gone since the pass copied the live ids; then there is nothing left to
  // converge.
  if (!entry) return;
  const std::vector<logging::Field> fields{F("task_id", row.task_id), F("conversation_id", row.conversation_id),
                                           F("kind", "stuck_task_converged")};
  // The cast also gives null for a missing repository, so this one test covers both cases.
  auto* cond = dynamic_cast<sa::statusConditionalUpdater*>(repo.get());
  if (cond == nullptr) {
    logger_.Log(logging::Level::kError,
                "TP18-C3: 仓储不支持条件终态更新，卡死任务不收敛（fail-closed：无条件更新无法保证已终态行不被覆盖）",
                fields);
    return;
  }
  // The sink is fetched just for this test; the brief itself goes through injectTaskBrief. Testing
  // before the claim leaves the task running when its end could not be explained to the user.
  if (!sink) {
    logger_.Log(logging::Level::kError, "P0-C: briefSink 未注入，卡死任务不收敛（收敛必须回灌交代）", fields);
    return;
  }
  CancelFunc cancel;
  AsyncTaskResult res;
  {
    std::unique_lock lk(mu_);
    // The task's own settlement or a user's stop came first: its record
    // and its brief stand.
    if (entry->done) return;
    // Set under the same lock as the test above, so just one of the competing settlements can
    // claim the task. It also comes before the cancellation, so a job that wakes up finds its
    // record already taken.
    entry->cancelCalled = true;
    entry->done = true;
    res = AsyncTaskResult{.TaskID = entry->taskID, .ConvID = entry->convID, .Success = false};
    entry->result = res;
    cancel = entry->cancel;
  }
  // Called with mu_ released, since the lock is not recursive and what cancellation sets off may
  // need it.
  if (cancel) cancel();

  const std::string text =
      fmt::format("任务卡死收敛：进程内仍在执行但已 {} 无任何进度更新（失联回灌已达 {} 次上限），由后台扫描器收尾",
                  FormatDuration(kProgressStaleThreshold), kMaxStaleProgressBriefs);
  const sa::TaskOutcome outcome{.error = text};
  // The row and the brief must still be written if the caller's context is cancelled meanwhile.
  const Context wctx = ctx.WithoutCancel();
  // Passes the states that may be replaced, so that a final state written by someone else in the
  // meantime is not overwritten.
  auto n = cond->UpdateStatusIfLive(wctx, row.task_id,
                                    {std::string(sa::kTaskRunning), std::string(sa::kTaskPending)},
                                    std::string(sa::kTaskFailed), &outcome);
  if (!n) {
    logger_.Warn("TP18-C3: 卡死任务条件终态更新失败（fail-open，下轮扫描重试）",
                 {F("task_id", row.task_id), logging::Err(n.error())});
    return;
  }
  logger_.Info("TP18-C3: 卡死任务条件终态更新完成（TP20-D 收敛审计）",
               {F("task_id", row.task_id), F("rows_affected", *n), F("kind", "stuck_task_converged")});
  res.Err = Error::New(text);
  injectTaskBrief(wctx, row.task_id, row.conversation_id, std::string(sa::kTaskFailed), res, &outcome);
  settleUnconsumedInstructions(wctx, row.task_id, row.conversation_id, "任务卡死被系统收敛");
  logger_.Warn("TP18-C3: 卡死任务已收敛为 failed（进程内存活但持续无进度）",
               {F("kind", "stuck_task_converged"), F("task_id", row.task_id),
                F("conversation_id", row.conversation_id)});
}

// ---- start-up recovery ----------------------------------------------------------------

Result<int64_t> AsyncWorkerDispatcher::RecoverInterruptedTasks(const Context& ctx) {
  // Meant for start-up, before new work is dispatched: it does not look at pending_, so it cannot
  // tell a running task of this process from a leftover row.
  std::shared_ptr<sa::TaskRepository> repo;
  {
    std::shared_lock lk(mu_);
    repo = taskRepo_;
  }
  if (!repo) return int64_t{0};
  std::vector<sa::AgentTask> listed;
  // The rows are listed before they are marked, because afterwards they would no longer be found
  // as running or pending. A failed listing returns before anything is marked.
  for (std::string_view status : {sa::kTaskRunning, sa::kTaskPending}) {
    auto list = repo->List(ctx, sa::TaskListFilter{.status = std::string(status), .limit = kZombieScanLimit});
    if (!list) return Fail(list.error());
    for (auto& t : list->tasks) listed.push_back(std::move(t));
  }
  // The listing has a limit for each status and the marking is given none, so the returned number
  // can be higher than the number of briefs.
  TOVARIN_ASSIGN_OR_RETURN(const int64_t marked, repo->MarkInterruptedOnStartup(ctx));
  const sa::TaskOutcome outcome{.error = "进程重启，任务被标记为 interrupted"};
  for (const auto& t : listed) {
    // Skips the instructions as well as the brief, unlike the reaping of a zombie row.
    if (t.conversation_id.empty()) continue;
    AsyncTaskResult res{.TaskID = t.task_id, .ConvID = t.conversation_id, .Err = Error::New(outcome.error)};
    injectTaskBrief(ctx, t.task_id, t.conversation_id, std::string(sa::kTaskInterrupted), res, &outcome);
    settleUnconsumedInstructions(ctx, t.task_id, t.conversation_id, "服务重启，任务未完成");
  }
  if (!listed.empty()) {
    logger_.Info("R1: 重启恢复——已为遗留任务补发「未完成」交代消息",
                 {F("listed", static_cast<int64_t>(listed.size())), F("marked", marked)});
  }
  return marked;
}

// ---- probes ---------------------------------------------------------------------------

std::string AsyncWorkerDispatcher::newProbeTaskID(std::string_view task_type) {
  const Time now = clock_->Now();
  // Leaves out the first six characters of the type; a type of six or fewer gives an empty part.
  const std::string_view kind = task_type.size() > 6 ? task_type.substr(6) : std::string_view();
  // The last part is the low 16 bits of the nanosecond time as four hex digits, which helps to
  // tell apart ids made in the same millisecond: a value of 65537 gives 0001. MarkProbeTaskFailed
  // relies on the "probe-" at the front.
  return fmt::format("probe-{}-{}-{:04x}", kind, now.UnixMilli(), static_cast<uint64_t>(now.UnixNano()) & 0xffffu);
}

Result<std::string> AsyncWorkerDispatcher::dispatchProbeTask(const std::string& conv_id, std::string_view task_type,
                                                             probeJob fn) {
  const std::string id = newProbeTaskID(task_type);
  const std::string conv = conv_id.empty() ? std::string(kProbeDefaultConv) : conv_id;
  // The process group's context: no request's values, and the orderly stop
  // ends the probe like any worker.
  auto [pctx, cancel] = WithCancel(group_->context());
  auto entry = std::make_shared<pendingTask>();
  entry->taskID = id;
  entry->convID = conv;
  entry->taskType = std::string(task_type);
  entry->startedAt = clock_->Now();
  entry->cancel = cancel;
  std::shared_ptr<sa::TaskRepository> repo;
  {
    std::unique_lock lk(mu_);
    // Registered before the row is written and the job started, so a scan that finds the row sees
    // a live task, and a job that ends quickly finds its entry.
    pending_[id] = entry;
    byConv_[conv].push_back(id);
    repo = taskRepo_;
  }
  if (repo) {
    sa::AgentTask row;
    row.task_id = id;
    row.conversation_id = conv;
    row.task_type = std::string(task_type);
    row.status = std::string(sa::kTaskRunning);
    const Context bg = Context::Background();
    // A failed insert does not stop the probe; it then exists in memory alone, where the scan,
    // which starts from rows, does not see it.
    if (auto st = repo->Create(bg, &row); st) {
      (void)repo->AppendProgress(bg, id, "TP20-D 探针任务已派发");
    } else {
      logger_.Warn("TP20-D: 探针任务落库失败（仅内存可见）", {F("task_id", id), logging::Err(st.error())});
    }
  }
  logger_.Info("TP20-D: 探针任务已派发（TOVARIN_TASK_PROBE=1 注入通道）",
               {F("task_id", id), F("conversation_id", conv), F("task_type", std::string(task_type))});
  {
    std::lock_guard lk(bodies_mu_);
    // Counted before the start, so the matching decrement cannot come first and take the number
    // below zero.
    ++bodies_;
  }
  auto body_done = [this] {
    std::lock_guard lk(bodies_mu_);
    if (--bodies_ == 0) bodies_cv_.notify_all();
  };
  // The job's own context argument is ignored in favour of pctx, because that is the one
  // entry->cancel ends.
  Status st = group_->GoWithCallback("probe_task." + id, nullptr, [fn, pctx, id, body_done](const Context&) {
    struct onExit {
      std::function<void()> f;
      ~onExit() { f(); }
    } done{body_done};
    (void)fn(pctx, id);
  });
  if (!st) {
    // The guard that lowers the count sits inside the body, so a refused start has to lower it
    // here.
    body_done();
    return Fail(st.error());
  }
  return id;
}

Result<std::string> AsyncWorkerDispatcher::DispatchProbeStuckTask(const std::string& conv_id) {
  // Waits for cancellation without writing progress, which makes the scan send its notices and
  // then converge the task. The returned error is dropped by the job's wrapper.
  return dispatchProbeTask(conv_id, kProbeStuckType, [](const Context& ctx, const std::string&) -> Status {
    ctx.Wait();
    return Fail(Wrap(ctx.Err(), "probe stuck task stopped"));
  });
}

Result<std::string> AsyncWorkerDispatcher::DispatchProbeHeartbeatTask(const std::string& conv_id, Duration total,
                                                                      Duration interval) {
  // Both bounds are exclusive: an interval of exactly 5m is refused.
  if (interval <= Duration::zero() || interval >= std::chrono::minutes(5)) {
    return Fail(fmt::format("probe heartbeat interval={} 非法：须 0 < interval < 5m（须快于生产失联阈值 10m 的安全余量）",
                            FormatDuration(interval)));
  }
  if (total <= Duration::zero()) {
    return Fail(fmt::format("probe heartbeat total={} 非法：须 > 0", FormatDuration(total)));
  }
  // Settles under the conversation it was registered under, so its brief
  // and its place in the conversation index agree.
  const std::string conv = conv_id.empty() ? std::string(kProbeDefaultConv) : conv_id;
  return dispatchProbeTask(conv_id, kProbeHeartbeatType,
                           [this, conv, total, interval](const Context& ctx, const std::string& id) -> Status {
                             const Time deadline = clock_->Now().Add(total);
                             int64_t count = 0;
                             for (;;) {
                               // Sleeps before the first beat, so even a very short total gives
                               // one beat. A sleep cut short by cancellation ends the job without
                               // settling the task here.
                               if (clock_->Sleep(ctx, interval)) return Fail(ctx.Err());
                               ++count;
                               std::shared_ptr<sa::TaskRepository> repo;
                               {
                                 // Fetched again for each beat, so a repository that is set later
                                 // is picked up.
                                 std::shared_lock lk(mu_);
                                 repo = taskRepo_;
                               }
                               if (repo) {
                                 (void)repo->AppendProgress(
                                     ctx, id, fmt::format("探针心跳 {}（间隔 {}）", count, FormatDuration(interval)));
                               }
                               // Tested after the beat, so the run can go past the total: 60s at
                               // an interval of 25s beats at 25s, 50s and 75s, three times in all.
                               // A total of 50s ends on the second beat.
                               if (!clock_->Now().Before(deadline)) break;
                             }
                             // During an orderly stop the task is not reported as succeeded, even
                             // if its time is up.
                             if (stopping()) return Ok();
                             const std::string text =
                                 fmt::format("probe heartbeat finished（{} 次心跳，间隔 {}，总时长 {}）", count,
                                             FormatDuration(interval), FormatDuration(total));
                             finishProbeTask(ctx, id, conv, std::string(sa::kTaskSucceeded),
                                             sa::TaskOutcome{.result = text});
                             return Ok();
                           });
}

// Settles a probe in the order memory, row, brief. The claim under the lock decides whether this
// call may write at all.
void AsyncWorkerDispatcher::finishProbeTask(const Context& ctx, const std::string& task_id, const std::string& conv_id,
                                            const std::string& status, const sa::TaskOutcome& outcome) {
  std::shared_ptr<sa::TaskRepository> repo;
  AsyncTaskResult res{.TaskID = task_id, .ConvID = conv_id, .Success = status == sa::kTaskSucceeded};
  {
    std::unique_lock lk(mu_);
    auto it = pending_.find(task_id);
    // A stop or a convergence that came first owns the record.
    if (it != pending_.end() && it->second->done) return;
    if (it != pending_.end()) {
      it->second->done = true;
      it->second->result = res;
    }
    if (auto c = byConv_.find(conv_id); c != byConv_.end()) {
      // Takes the task out of its conversation's list and drops a list that becomes empty. The
      // entry in pending_ stays, with its result.
      std::erase(c->second, task_id);
      if (c->second.empty()) byConv_.erase(c);
    }
    repo = taskRepo_;
  }
  // Keeps the final write and the brief going if the probe's context is cancelled after the claim.
  const Context sctx = ctx.WithoutCancel();
  if (repo) (void)repo->UpdateStatus(sctx, task_id, status, &outcome);
  injectTaskBrief(sctx, task_id, conv_id, status, res, &outcome);
}

// Writes the failed state to the row alone. The entry in pending_ is untouched, so the job runs
// on, and a later settlement meets a row that is already final.
Status AsyncWorkerDispatcher::MarkProbeTaskFailed(const Context& ctx, const std::string& task_id,
                                                  const std::string& reason) {
  // The prefix test keeps this entry point away from the rows of real tasks.
  if (!task_id.starts_with("probe-")) {
    return Fail(fmt::format("MarkProbeTaskFailed 只允许操作 probe- 前缀探针任务，得到 {}", GoQuote(task_id)));
  }
  std::shared_ptr<sa::TaskRepository> repo;
  {
    std::shared_lock lk(mu_);
    repo = taskRepo_;
  }
  if (!repo) return Fail("taskRepo 未接线，无法预写终态");
  const sa::TaskOutcome outcome{.error = reason};
  return repo->UpdateStatus(ctx, task_id, std::string(sa::kTaskFailed), &outcome);
}

}  // namespace tovarin::agent
