// Parallel sub-agent runs: one task per batch entry, all started at once;
// a task waits for its dependencies (holding no slot), then for one of the
// MaxConcurrent slots, then makes its attempts, each one Run of this
// executor under the task's limit inside the batch's.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/subagent_executor.hpp"

namespace tovarin::agent {

struct parallelBatch {
  // The completion table: id → completed; every task that finishes its
  // attempts broadcasts, and so does the end of the batch context, once.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::map<std::string, bool> completed;
  // The slots.
  std::mutex slot_mu;
  std::condition_variable slot_cv;
  int64_t free_slots = 0;
  // Written under its own lock, in finishing order.
  std::mutex progress_mu;
  std::vector<fc::ProgressMessage> progress;
  CancelFunc end_batch;
};

namespace {

void ApplyParallelDefaults(RunParallelOpts& opts) {
  if (opts.max_concurrent <= 0) opts.max_concurrent = runParallelDefaultConcurrent;
  if (opts.max_retries < 0) opts.max_retries = runParallelDefaultRetries;
  if (opts.total_timeout <= Duration::zero()) opts.total_timeout = runParallelDefaultTotal;
  if (opts.per_task_timeout <= Duration::zero()) opts.per_task_timeout = runParallelDefaultPerTask;
}

}  // namespace

ParallelTaskResult subagentExecutorImpl::runParallelTask(const Context& batch_ctx, const RunParallelOpts& opts,
                                                         int64_t index, parallelBatch& b) {
  const RunParallelTask& task = opts.tasks[static_cast<size_t>(index)];
  ParallelTaskResult out;
  out.task_id = task.id;
  out.title = task.title;
  auto ended_before_start = [&](const char* why) {
    out.status = "cancelled";
    out.error = why;
    return out;
  };

  if (!task.depends_on.empty()) {
    std::unique_lock lk(b.done_mu);
    for (;;) {
      bool ready = true;
      for (const auto& dep : task.depends_on) {
        auto it = b.completed.find(dep);
        if (it == b.completed.end() || !it->second) {
          ready = false;
          break;
        }
      }
      if (ready) break;
      // Read under the table's lock, which the batch's end takes before it
      // broadcasts: the end cannot slip in before the wait.
      if (batch_ctx.Done()) return ended_before_start("cancelled before start");
      b.done_cv.wait(lk);
    }
  }
  if (batch_ctx.Done()) return ended_before_start("cancelled before start");

  {
    std::unique_lock lk(b.slot_mu);
    b.slot_cv.wait(lk, [&] { return b.free_slots > 0 || batch_ctx.Done(); });
    if (batch_ctx.Done()) return ended_before_start("cancelled waiting for semaphore");
    --b.free_slots;
  }
  struct SlotRelease {
    parallelBatch& b;
    ~SlotRelease() {
      {
        std::lock_guard lk(b.slot_mu);
        ++b.free_slots;
      }
      b.slot_cv.notify_one();
    }
  } slot{b};

  const Duration limit = task.timeout > Duration::zero() ? task.timeout : opts.per_task_timeout;
  std::optional<SubagentResult> last;
  int64_t attempt = 0;
  for (;; ++attempt) {
    auto [attempt_ctx, end_attempt] = WithClockTimeout(batch_ctx, d_.clock, limit);
    SubagentSpec spec;
    spec.role = task.role;
    spec.model = task.model;
    spec.system_prompt = task.system_prompt;
    spec.task = task.description;
    spec.timeout = limit;
    spec.tools = resolveTaskTools(task.tools);
    spec.on_chunk = [&opts, index](const std::string& type, const std::string& text) {
      if (opts.on_chunk) opts.on_chunk(index, type, text);
    };
    spec.on_tool_event = [&opts, index](const std::string& type, const std::string& name, const std::string& args,
                                        const std::string& result) {
      if (opts.on_tool_event) opts.on_tool_event(index, type, name, args, result);
    };
    Result<SubagentResult> run = Run(attempt_ctx, std::move(spec));
    end_attempt();
    last = run ? std::optional<SubagentResult>(*run) : std::nullopt;

    if (batch_ctx.Done()) {
      if (run && !run->partial_result.empty()) {
        out.status = "partial";
        out.output = run->partial_result;
      } else {
        out.status = "cancelled";
      }
      out.error = "cancelled during execution";
      break;
    }
    if (run && (run->reason == "completed" || run->reason == "timeout")) {
      out.status = "completed";
      out.output = run->output.empty() ? run->partial_result : run->output;
      break;
    }
    if (attempt < opts.max_retries) {
      d_.clock->Sleep(batch_ctx, runParallelRetryDelay);
      continue;
    }
    out.error = !run ? run.error().message() : (!run->error.empty() ? run->error : run->reason);
    if (run && !run->partial_result.empty()) {
      out.status = "partial";
      out.output = run->partial_result;
      out.error += " | 已保留超时前部分输出";
    } else {
      out.status = "failed";
    }
    break;
  }
  out.retries = attempt;
  if (last) out.session_id = last->session_id;

  if (opts.progress_writer && last) {
    std::string text = opts.progress_writer(index, task, *last);
    if (!text.empty()) {
      std::lock_guard lk(b.progress_mu);
      b.progress.push_back(fc::ProgressMessage{
          .task_id = task.id, .title = task.title, .status = out.status, .content = std::move(text)});
    }
  }
  {
    std::lock_guard lk(b.done_mu);
    b.completed[task.id] = out.status == "completed";
  }
  b.done_cv.notify_all();
  if (opts.stop_on_first_success && out.status == "completed") b.end_batch();
  return out;
}

Result<ParallelResult> subagentExecutorImpl::RunParallel(const Context& ctx, RunParallelOpts opts) {
  ApplyParallelDefaults(opts);
  auto [batch_ctx, end_batch] = WithClockTimeout(ctx, d_.clock, opts.total_timeout);
  CancelGuard end_at_return(end_batch);
  DoneRegistration on_stop = tasks().context().OnDone(end_batch);

  // Shared with the wake-up below, which may still run on the thread that
  // ends the batch while this call returns.
  auto shared_batch = std::make_shared<parallelBatch>();
  parallelBatch& b = *shared_batch;
  b.free_slots = opts.max_concurrent;
  b.end_batch = end_batch;
  const size_t n = opts.tasks.size();
  std::vector<ParallelTaskResult> results(n);

  // The batch's end wakes every waiting task once.
  DoneRegistration wake = batch_ctx.OnDone([shared_batch] {
    parallelBatch& pb = *shared_batch;
    { std::lock_guard lk(pb.done_mu); }
    pb.done_cv.notify_all();
    { std::lock_guard lk(pb.slot_mu); }
    pb.slot_cv.notify_all();
  });

  std::mutex left_mu;
  std::condition_variable left_cv;
  size_t left = n;
  // Notified under the lock: once `left` reaches 0 the waiter returns and
  // its stack, the condition variable with it, is gone.
  auto finished = [&] {
    std::lock_guard lk(left_mu);
    --left;
    left_cv.notify_all();
  };
  for (size_t i = 0; i < n; ++i) {
    const Context bc = batch_ctx;
    Status go = tasks().Go(fmt::format("subagent.parallel.{}", i), [&, i, bc](const Context&) {
      struct Finish {
        decltype(finished)& f;
        ~Finish() { f(); }
      } fin{finished};
      results[i] = runParallelTask(bc, opts, static_cast<int64_t>(i), b);
    });
    if (!go) {
      results[i].task_id = opts.tasks[i].id;
      results[i].title = opts.tasks[i].title;
      results[i].status = "cancelled";
      results[i].error = "cancelled before start";
      finished();
    }
  }
  {
    std::unique_lock lk(left_mu);
    left_cv.wait(lk, [&] { return left == 0; });
  }
  wake.Release();

  int64_t completed = 0, failed = 0, partial = 0, cancelled = 0;
  for (const auto& r : results) {
    if (r.status == "completed") ++completed;
    if (r.status == "failed") ++failed;
    if (r.status == "partial") ++partial;
    if (r.status == "cancelled") ++cancelled;
  }
  ParallelResult out;
  out.summary = fmt::format("并行任务完成（成功 {}，失败 {}，部分 {}，取消 {}，共 {}）", completed, failed, partial,
                            cancelled, n);
  out.results = std::move(results);
  {
    std::lock_guard lk(b.progress_mu);
    out.progress = std::move(b.progress);
  }
  return out;
}

}  // namespace tovarin::agent
