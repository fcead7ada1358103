// Owned background tasks. Every thread that outlives the call that started
// it belongs to a TaskGroup: the group hands each task its Context, guards
// it with Recover, reaps it when it returns, and at the end cancels and
// waits for all of them within a deadline, so that the things they use (the
// database above all) are closed only after they have left.
//
//   TaskGroup tasks("scheduler", on_failure, run_ctx);
//   TOVARIN_TRY(tasks.Go("scheduler-tick", [](const Context& ctx) {
//     while (!ctx.WaitFor(std::chrono::seconds(60))) Tick(ctx);
//   }));
//   ...
//   Status st = tasks.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(3));
//
// A task that ignores its context cannot be forced off its thread: Stop
// names it in the error it returns and leaves it to end on its own, rather
// than hang the stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/start_safe.hpp"

namespace tovarin {

using TaskFunc = std::function<void(const Context& ctx)>;

namespace detail {
// Stops the process group (briefly) and gives it a fresh start, for tests
// that stop it on purpose. Not safe while other threads start tasks on it.
void ResetProcessTasksForTesting();
}  // namespace detail

class TaskGroup {
 public:
  // name appears in errors and warnings; on_failure receives the failures of
  // tasks started with Go (absent: swallowed); cancelling parent cancels the
  // group's context.
  explicit TaskGroup(std::string name, FailureCallback on_failure = nullptr, const Context& parent = Context());
  // Stops the group (within a few seconds) when Stop was not called.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own with the group's context and returns at
  // once. Fails, without running fn, once Stop has begun or when no thread
  // could be started.
  Status Go(std::string name, TaskFunc fn);
  // The same with a failure callback of the task's own, used instead of the
  // group's (nullptr swallows the failure).
  Status GoWithCallback(std::string name, FailureCallback on_failure, TaskFunc fn);

  // Ends the group's context. Tasks keep running until they notice; new ones
  // may still start (with an ended context) until Stop.
  void Cancel();
  // Cancels, refuses new tasks, and waits until every task has returned or
  // the deadline has passed. Ok when all returned; otherwise an error that
  // names the tasks still running, which are left to end on their own.
  // Never call it from one of the group's own tasks.
  Status Stop(SteadyTime deadline);
  Status Stop(std::chrono::nanoseconds grace);
  // Waits, without cancelling, until no task runs or the deadline passes;
  // true when none runs.
  bool Wait(SteadyTime deadline) const;

  // Replaces the callback for tasks started with Go from now on.
  void SetFailureCallback(FailureCallback on_failure);

  const std::string& name() const { return name_; }
  // The context every task receives.
  Context context() const;
  bool Stopped() const;
  // Tasks started and not yet returned (abandoned ones excluded).
  size_t Running() const;
  std::vector<std::string> RunningNames() const;

  struct State;

 private:
  friend void detail::ResetProcessTasksForTesting();
  Status Start(std::string name, bool group_callback, FailureCallback on_failure, TaskFunc fn);
  // Stops briefly and begins again with a fresh context (test-only).
  void Restart();

  std::string name_;
  std::shared_ptr<State> state_;
};

// The group for code that has no group of its own (StartSafe uses it). The
// runner stops it in its ordered stop, before the database closes.
TaskGroup& ProcessTasks();

}  // namespace tovarin
