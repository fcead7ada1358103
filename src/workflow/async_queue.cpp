/*
 * Runs submitted tasks in the background on a fixed number of workers. Submit enters a task in the
 * map of held tasks, then pushes it onto the bounded waiting queue; a worker takes it off, runs it
 * and writes the outcome into the same object, which Status and List copy out. One lock guards the
 * map and the status fields, the other the waiting queue and the closed flag, and no path holds
 * both at once. Closing is final.
 */
#include "workflow/async_queue.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::workflow {

// The bounded queue of waiting tasks and its closed flag.
struct AsyncTaskQueue::Shared {
  // The held-task map and the status fields of every held task.
  std::shared_mutex status_mu;
  // The waiting tasks.
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<AsyncTaskPtr> waiting;
  bool closed = false;

  void Close() {
    {
      // Set under the lock, so a waiter cannot miss the change between its check and its sleep.
      std::lock_guard lock(mu);
      closed = true;
    }
    not_empty.notify_all();
    not_full.notify_all();
  }
};

namespace {

AsyncTask cloneTask(const AsyncTask& t) { return t; }  // Json values copy; times are plain values

bool IsTerminal(const AsyncTaskStatus& status) { return status == kAsyncTaskDone || status == kAsyncTaskFailed; }

}  // namespace

int64_t TaskWorkersFromEnv() {
  const std::string raw = Getenv("TOVARIN_TASK_WORKERS");
  if (raw.empty()) return 1;
  auto n = ParseInt(raw);
  if (!n || *n <= 0) return 1;
  return std::min<int64_t>(*n, kMaxTaskWorkers);
}

AsyncTaskQueue::AsyncTaskQueue(int64_t workers, TaskGroup* tasks)
    : workers_(workers < 1 ? 1 : workers), tasks_(tasks), s_(std::make_shared<Shared>()) {}

AsyncTaskQueue::~AsyncTaskQueue() {
  onStop_.Release();
  // The workers are woken but not waited for; one in the middle of a task finishes it after the
  // queue is gone.
  s_->Close();
}

std::shared_ptr<AsyncTaskQueue> NewAsyncTaskQueue(int64_t workers, TaskGroup* tasks) {
  return std::make_shared<AsyncTaskQueue>(workers, tasks);
}

tovarin::Status AsyncTaskQueue::Submit(const AsyncTaskPtr& task) {
  if (!task || task->id.empty()) return Fail(std::string("task or task.ID is empty"));
  {
    // Entered before waiting for room, so a blocked task already shows as queued and its id is
    // taken. Finished tasks hold their id too, until CleanupTerminal.
    std::unique_lock lock(s_->status_mu);
    if (active_.contains(task->id)) return Fail(fmt::format("task {} already exists", task->id));
    task->status = std::string(kAsyncTaskQueued);
    task->enqueued_at = Time::Now();
    active_[task->id] = task;
  }
  // The status lock must be free by now: a worker needs it to finish its task and come back to
  // make room.
  std::unique_lock lock(s_->mu);
  s_->not_full.wait(lock, [&] { return s_->closed || s_->waiting.size() < kAsyncQueueCapacity; });
  if (s_->closed) {
    // Takes the entry back out, so the refused task is not left listed as queued.
    lock.unlock();
    std::unique_lock held(s_->status_mu);
    active_.erase(task->id);
    return Fail(std::string("AsyncTaskQueue is closed"));
  }
  s_->waiting.push_back(task);
  lock.unlock();
  s_->not_empty.notify_one();
  return Ok();
}

Result<AsyncTask> AsyncTaskQueue::Status(const std::string& id) const {
  std::shared_lock lock(s_->status_mu);
  auto it = active_.find(id);
  if (it == active_.end()) return Fail(fmt::format("task {} not found", id));
  return cloneTask(*it->second);
}

std::vector<AsyncTask> AsyncTaskQueue::List(bool include_terminal) const {
  std::shared_lock lock(s_->status_mu);
  std::vector<AsyncTask> out;
  out.reserve(active_.size());
  for (const auto& [id, t] : active_) {
    if (!include_terminal && IsTerminal(t->status)) continue;
    out.push_back(cloneTask(*t));
  }
  return out;
}

tovarin::Status AsyncTaskQueue::Run(AsyncWorkerFunc worker) {
  if (!worker) return Fail(std::string("worker is nil"));
  std::lock_guard start(startMu_);
  if (started_) return Fail(std::string("AsyncTaskQueue already started"));
  started_ = true;
  TaskGroup& group = tasks_ != nullptr ? *tasks_ : ProcessTasks();
  // The orderly stop ends the group's context: close the queue then.
  std::weak_ptr<Shared> weak = s_;
  // The weak pointer keeps this callback from holding Shared alive.
  onStop_ = group.context().OnDone([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  for (int64_t i = 0; i < workers_; ++i) {
    // Each worker gets its own copy of the function, so state captured by value is not shared
    // between workers.
    TOVARIN_TRY(group.Go(fmt::format("async_task_queue.worker.{}", i),
                         [s = s_, worker](const Context&) { work(s, worker); }));
  }
  return Ok();
}

// Runs until the queue closes (the group's stop closes it).
void AsyncTaskQueue::work(const std::shared_ptr<Shared>& s, const AsyncWorkerFunc& worker) {
  for (;;) {
    AsyncTaskPtr task;
    {
      std::unique_lock lock(s->mu);
      s->not_empty.wait(lock, [&] { return s->closed || !s->waiting.empty(); });
      // Checked before taking a task: whatever still waits at closing is never run and stays
      // "queued".
      if (s->closed) return;
      task = std::move(s->waiting.front());
      s->waiting.pop_front();
    }
    s->not_full.notify_one();
    {
      std::unique_lock lock(s->status_mu);
      task->status = std::string(kAsyncTaskRunning);
      task->started_at = Time::Now();
    }
    std::string error;
    bool failed = false;
    // No lock is held here, so the function may call Status or UpdateResult. Exceptions become a
    // failed status; otherwise one bad task would end this worker's loop.
    try {
      auto st = worker(*task);
      if (!st) {
        failed = true;
        error = st.error().message();
      }
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    } catch (...) {
      failed = true;
      error = "unknown exception";
    }
    // Written under one lock, so a copy never shows a final status without its completion time or
    // error.
    std::unique_lock lock(s->status_mu);
    task->completed_at = Time::Now();
    task->status = std::string(failed ? kAsyncTaskFailed : kAsyncTaskDone);
    task->error = std::move(error);
  }
}

int64_t AsyncTaskQueue::CleanupTerminal() {
  std::unique_lock lock(s_->status_mu);
  return static_cast<int64_t>(std::erase_if(active_, [](const auto& kv) { return IsTerminal(kv.second->status); }));
}

int64_t AsyncTaskQueue::Count() const {
  std::shared_lock lock(s_->status_mu);
  return static_cast<int64_t>(active_.size());
}

// An unknown id is ignored, so a result that comes after the cleanup is dropped.
void AsyncTaskQueue::UpdateResult(const std::string& id, Json result) {
  std::unique_lock lock(s_->status_mu);
  if (auto it = active_.find(id); it != active_.end()) it->second->result = std::move(result);
}

void AsyncTaskQueue::Close() { s_->Close(); }

}  // namespace tovarin::workflow
