// Background tasks whose failures stay inside them. A failure is any
// exception escaping the task's function; the callback gets the task's name,
// the failure value as text and the stack captured where it was thrown.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tovarin {

using FailureCallback =
    std::function<void(const std::string& name, const std::string& failure, const std::string& stack)>;

// Starts fn on a new detached thread guarded by Recover. Returns at once.
void StartSafe(std::string name, FailureCallback on_failure, std::function<void()> fn);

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
