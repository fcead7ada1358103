#include "common/task_group.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/syserror.hpp"

namespace tovarin {

namespace {
// How long a group that was never stopped waits for its tasks when it goes.
constexpr auto kDestroyGrace = std::chrono::seconds(5);
}  // namespace

struct TaskGroup::State {
  State(FailureCallback cb, const Context& parent) : on_failure(std::move(cb)) {
    auto [c, cancel_fn] = WithCancel(parent);
    ctx = c;
    cancel = cancel_fn;
  }
  // Threads are still held here only when the last owner is one of the tasks
  // itself or a stop gave up on them: never join from here.
  ~State() {
    for (pthread_t t : finished) pthread_detach(t);
    for (auto& [id, task] : running) pthread_detach(task.thread);
    if (cancel) cancel();
  }

  // Joins the finished threads that have already exited; keeps the others
  // for the next call. Never blocks. Under mu.
  void ReapExited() {
    std::erase_if(finished, [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; });
  }

  struct Task {
    std::string name;
    pthread_t thread{};
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  FailureCallback on_failure;
  Context ctx;
  CancelFunc cancel;
  bool stopped = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Task> running;
  // Threads whose task has returned, waiting to be joined: by the next
  // start once they have exited, or by Stop. Never more than the tasks that
  // returned since the last start.
  std::vector<pthread_t> finished;
};

namespace {

struct TaskStart {
  std::shared_ptr<TaskGroup::State> state;
  uint64_t id;
  std::string name;
  bool group_callback;
  FailureCallback own_callback;
  TaskFunc fn;
};

void RunTask(TaskStart& t) {
  FailureCallback cb;
  Context ctx;
  {
    std::lock_guard lk(t.state->mu);
    cb = t.group_callback ? t.state->on_failure : std::move(t.own_callback);
    ctx = t.state->ctx;
  }
  Recover(t.name, cb, [&] { t.fn(ctx); });
  // Whatever the function holds goes before the task counts as returned.
  t.fn = nullptr;
  cb = nullptr;

  std::lock_guard lk(t.state->mu);
  auto it = t.state->running.find(t.id);
  if (it != t.state->running.end()) {  // absent: a stop gave up on it and detached it
    t.state->finished.push_back(it->second.thread);
    t.state->running.erase(it);
  }
  t.state->cv.notify_all();
}

void* TaskMain(void* arg) {
  std::unique_ptr<TaskStart> t(static_cast<TaskStart*>(arg));
  RunTask(*t);
  return nullptr;
}

}  // namespace

TaskGroup::TaskGroup(std::string name, FailureCallback on_failure, const Context& parent)
    : name_(std::move(name)), state_(std::make_shared<State>(std::move(on_failure), parent)) {}

TaskGroup::~TaskGroup() {
  if (!Stopped()) (void)Stop(kDestroyGrace);
}

Status TaskGroup::Go(std::string name, TaskFunc fn) { return Start(std::move(name), true, nullptr, std::move(fn)); }

Status TaskGroup::GoWithCallback(std::string name, FailureCallback on_failure, TaskFunc fn) {
  return Start(std::move(name), false, std::move(on_failure), std::move(fn));
}

Status TaskGroup::Start(std::string name, bool group_callback, FailureCallback on_failure, TaskFunc fn) {
  std::shared_ptr<State> s = state_;
  std::lock_guard lk(s->mu);
  if (s->stopped) return Fail(Errorf("task group {} is stopped: task {} not started", name_, name));
  s->ReapExited();
  const uint64_t id = s->next_id++;
  try {
    auto start =
        std::make_unique<TaskStart>(TaskStart{s, id, name, group_callback, std::move(on_failure), std::move(fn)});
    State::Task& task = s->running[id];
    task.name = name;
    // The task waits for this lock before it can sign off, so its entry
    // holds the thread by then.
    if (int rc = pthread_create(&task.thread, nullptr, TaskMain, start.get()); rc != 0) {
      s->running.erase(id);
      return Fail(Errorf("task {}: no thread could be started: {}", name, SysErrorText(rc)));
    }
    (void)start.release();  // the thread owns it now
  } catch (const std::exception& e) {
    s->running.erase(id);
    return Fail(Errorf("task {} not started: {}", name, e.what()));
  }
  return Ok();
}

void TaskGroup::Cancel() {
  CancelFunc cancel;
  {
    std::lock_guard lk(state_->mu);
    cancel = state_->cancel;
  }
  cancel();
}

Status TaskGroup::Stop(std::chrono::nanoseconds grace) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = SteadyTime::max() - now;
  return Stop(grace >= room ? SteadyTime::max() : now + std::chrono::duration_cast<SteadyTime::duration>(grace));
}

Status TaskGroup::Stop(SteadyTime deadline) {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lk(s->mu);
    s->stopped = true;
  }
  Cancel();
  std::vector<std::string> left;
  std::vector<pthread_t> done;
  {
    std::unique_lock lk(s->mu);
    auto all_returned = [&] { return s->running.empty(); };
    if (deadline == SteadyTime::max()) {
      s->cv.wait(lk, all_returned);
    } else {
      s->cv.wait_until(lk, deadline, all_returned);
    }
    for (auto& [id, task] : s->running) {
      left.push_back(task.name);
      pthread_detach(task.thread);
    }
    s->running.clear();
    done.swap(s->finished);
  }
  // Their tasks have returned: each join only waits for the thread's exit.
  for (pthread_t t : done) pthread_join(t, nullptr);
  if (left.empty()) return Ok();
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  return Fail(Errorf("task group {}: {} task(s) still running at the stop deadline, left to end on their own: {}",
                     name_, left.size(), names));
}

bool TaskGroup::Wait(SteadyTime deadline) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, deadline, [&] { return state_->running.empty(); });
}

void TaskGroup::SetFailureCallback(FailureCallback on_failure) {
  std::lock_guard lk(state_->mu);
  state_->on_failure = std::move(on_failure);
}

Context TaskGroup::context() const {
  std::lock_guard lk(state_->mu);
  return state_->ctx;
}

bool TaskGroup::Stopped() const {
  std::lock_guard lk(state_->mu);
  return state_->stopped;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running.size();
}

std::vector<std::string> TaskGroup::RunningNames() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& [id, task] : state_->running) out.push_back(task.name);
  return out;
}

void TaskGroup::Restart() {
  (void)Stop(std::chrono::seconds(2));
  state_ = std::make_shared<State>(nullptr, Context());
}

TaskGroup& ProcessTasks() {
  // A plain static: the program leaves through _exit, so this is destroyed
  // only at the end of test binaries, where its destructor stops the tasks
  // still running.
  static TaskGroup group("process");
  return group;
}

namespace detail {
void ResetProcessTasksForTesting() { ProcessTasks().Restart(); }
}  // namespace detail

}  // namespace tovarin
