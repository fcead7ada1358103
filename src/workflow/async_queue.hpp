// An in-process job queue: callers submit tasks by id, a fixed number of
// workers take them in arrival order and run each through the one worker
// function given to Run, and the queue keeps every task's status, times,
// result and error text until CleanupTerminal drops the finished ones.
//
//   auto q = NewAsyncTaskQueue(TaskWorkersFromEnv());
//   TOVARIN_TRY(q->Run([](AsyncTask& t) -> Status { ... }));   // workers in ProcessTasks()
//   TOVARIN_TRY(q->Submit(std::make_shared<AsyncTask>(AsyncTask{.id = "a", .type = "x"})));
//
// Workers belong to a task group; when the group stops, the queue closes:
// its workers end and a Submit waiting for room fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"

namespace tovarin::workflow {

using AsyncTaskStatus = std::string;
inline constexpr std::string_view kAsyncTaskQueued = "queued";
inline constexpr std::string_view kAsyncTaskRunning = "running";
inline constexpr std::string_view kAsyncTaskDone = "done";
inline constexpr std::string_view kAsyncTaskFailed = "failed";

inline constexpr size_t kAsyncQueueCapacity = 256;
inline constexpr int64_t kMaxTaskWorkers = 8;

struct AsyncTask {
  static constexpr std::string_view kRecordName = "AsyncTask";
  std::string id;
  std::string type;
  AsyncTaskStatus status;
  Time enqueued_at;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  Json result;   // set only by UpdateResult
  std::string error;
  Json payload;  // input for the worker function; never written out

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Type", "type", r.type);
    v("Status", "status", r.status);
    v("EnqueuedAt", "enqueued_at", r.enqueued_at);
    v("StartedAt", "started_at,omitempty", r.started_at);
    v("CompletedAt", "completed_at,omitempty", r.completed_at);
    v("Result", "result,omitempty", r.result);
    v("Error", "error,omitempty", r.error);
    v("Payload", "-", r.payload);
  }
};

using AsyncTaskPtr = std::shared_ptr<AsyncTask>;
// Runs one task; an error (or an exception) marks it "failed".
using AsyncWorkerFunc = std::function<Status(AsyncTask& task)>;

// TOVARIN_TASK_WORKERS when it reads as a number above 0 (at most 8), else 1.
int64_t TaskWorkersFromEnv();

class AsyncTaskQueue {
 public:
  // At least one worker; workers run in tasks (ProcessTasks() when null).
  explicit AsyncTaskQueue(int64_t workers, TaskGroup* tasks = nullptr);
  ~AsyncTaskQueue();
  AsyncTaskQueue(const AsyncTaskQueue&) = delete;
  AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

  // Holds the task as "queued", then waits for room in the queue.
  tovarin::Status Submit(const AsyncTaskPtr& task);
  // A copy of the held task.
  Result<AsyncTask> Status(const std::string& id) const;
  // Copies, in no fixed order; finished ones only with include_terminal.
  std::vector<AsyncTask> List(bool include_terminal) const;
  // Starts the workers once and returns.
  tovarin::Status Run(AsyncWorkerFunc worker);
  int64_t CleanupTerminal();
  int64_t Count() const;
  void UpdateResult(const std::string& id, Json result);
  // Ends the workers (after their current task) and any waiting Submit.
  void Close();

  int64_t workers() const { return workers_; }

 private:
  // What the workers share with the queue; they keep it alive, so a queue
  // dropped while they run leaves them nothing dangling.
  struct Shared;
  static void work(const std::shared_ptr<Shared>& s, const AsyncWorkerFunc& worker);

  int64_t workers_;
  TaskGroup* tasks_;
  std::shared_ptr<Shared> s_;
  std::unordered_map<std::string, AsyncTaskPtr> active_;  // guarded by the shared status lock
  std::mutex startMu_;
  bool started_ = false;
  DoneRegistration onStop_;
};

std::shared_ptr<AsyncTaskQueue> NewAsyncTaskQueue(int64_t workers, TaskGroup* tasks = nullptr);

}  // namespace tovarin::workflow
