// Background tasks whose failures stay inside them. A failure is any
// exception escaping the task's function; the callback gets the task's name,
// the failure value as text and the stack captured where it was thrown.
// The tasks belong to a TaskGroup (task_group.hpp), so that they are
// cancelled and waited for at the end instead of running on unowned.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tovarin {

using FailureCallback =
    std::function<void(const std::string& name, const std::string& failure, const std::string& stack)>;

class TaskGroup;

// Starts fn as a task of the process group (ProcessTasks()) guarded by
// Recover, and returns at once. When it cannot start (the group is stopped,
// no thread is left) on_failure hears about it instead.
void StartSafe(std::string name, FailureCallback on_failure, std::function<void()> fn);
// The same in a group of the caller's own.
void StartSafe(TaskGroup& group, std::string name, FailureCallback on_failure, std::function<void()> fn);

// Runs fn under the guard on the calling thread; returns false when it failed.
bool Recover(const std::string& name, const FailureCallback& on_failure, const std::function<void()>& fn);

// The text of a caught exception (what() or "unknown failure").
std::string DescribeException(const std::exception_ptr& e);

// The stack of the last exception thrown on this thread, captured at the
// throw; "" when unavailable.
std::string LastThrowStack();

// The current stack as text.
std::string CurrentStack();

}  // namespace tovarin
